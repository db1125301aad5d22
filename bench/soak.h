// The soak: the master with full lists and listed servers under a mixed,
// paced flood for a set time, watched by a probe server and a probe launcher.
#pragma once

#include "bench/scenarios.h"

namespace bench {

struct SoakOptions {
    double seconds = 0;     // 0: no soak
    // Flood datagrams a second over all lanes: on the 15-CPU machine of the
    // README the master spends about 60% of its core on it.
    double rate = 50000;
};

// Runs the soak, printing its figures on "#" lines and "N passed, M failed"
// last; returns the exit status (0 only when every check passed).
int BENCH_RunSoak(const Options& options, const SoakOptions& soak);

}  // namespace bench
