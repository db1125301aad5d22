// The soak: the master with full lists and listed servers under a mixed,
// paced flood for a set time, watched by a probe server and a probe launcher.
#pragma once

#include <string>
#include <vector>

#include "bench/scenarios.h"

namespace bench {

struct SoakOptions {
    double seconds = 0;     // 0: no soak
    // Flood datagrams a second over all lanes: on the 15-CPU machine of the
    // bench/README.md the master spends about 60% of its core on it.
    double rate = 50000;
};

// What the soak saw that its checks judge.
struct SoakObservation {
    bool finalListed = false;  // a last list held exactly the listed servers and the probe server
    std::string finalOutcome;
    int probesAsked = 0;
    int probesWhole = 0;  // complete, exact and in time
    std::string probeError;  // the first fault of a probe list, empty when none
    double reference = 0;  // seconds into the flood from which memory must hold still
    long rssReference = 0;  // VmRSS then, KiB (0: not read)
    long rssEnd = 0;  // VmRSS at the end, KiB (0: not read)
    bool alive = false;
    std::vector<double> resendIntervals;  // seconds between the mute server's resends during the flood
    bool quitterDropped = false;  // the silent server timed out during the run
    double silence = 0;  // seconds from when it was last heard to its timeout
};

struct SoakCheck {
    bool passed = false;
    std::string what;
};

// The soak's checks on what it saw in a run of `seconds`, in the order they
// are told: four always, the timers' where the run is long enough to show them.
std::vector<SoakCheck> BENCH_JudgeSoak(const SoakObservation& seen, double seconds, int servers);

// The checks' lines, "# passed: ..." or "# FAILED: ..." each, then "N passed, M failed".
std::string BENCH_SoakVerdicts(const std::vector<SoakCheck>& checks);

// Runs the soak, printing its figures on "#" lines and "N passed, M failed"
// last; returns the exit status (0 only when every check passed).
int BENCH_RunSoak(const Options& options, const SoakOptions& soak);

}  // namespace bench
