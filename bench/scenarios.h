// The scenarios of the load bench: each runs against the master and against
// the ceiling in the same way and gives one line of figures.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/list_files.h"
#include "bench/load_engine.h"
#include "bench/master_runner.h"

namespace bench {

struct Population;

struct Options {
    std::string master;
    int servers = 1000;
    int entries = 65536;
    double duration = 5;
    // The master's and the ceiling's measures of a scenario alternate in this
    // many rounds, which share the duration: a slow stretch of the host then
    // falls on both rather than on one.
    int rounds = 3;
    // A second shared master with empty lists takes its turn in the same
    // rounds, so that full lists are weighed against none under the same load.
    bool againstEmpty = false;
    // A second master from this path (the same full lists, the same listed
    // servers) takes its turn in the same rounds, so that two builds are
    // weighed against each other under the same load; empty: none.
    std::string againstMaster;
    double timeout = 60;         // bound of every phase, seconds
    // Bound of registering the listed servers of the shared master: each of a
    // current revision is owed the whole ban list in parts, about 150 s for
    // 10,000 servers with four full lists.
    double setupTimeout = 600;
    // The shared master's listed servers announce an old revision (one ban-list
    // message each) in place of a current one (the whole delivery in parts).
    bool listedOld = false;
    int core = 0;
    std::vector<int> loadCores;
    std::vector<std::string> scenarios;
    std::string plot;
};

struct Figures {
    std::string scenario;
    int servers = 0;
    double master = 0;
    double ceiling = 0;
    double masterCpu = 0;
    double empty = -1;  // the master with empty lists, when measured
    double other = -1;  // the other master (--against-master), when measured
    double longestTurnMs = -1;  // the master's longest turn over the scenario, when told
    bool generatorLimit = false;
    bool passed = true;
    std::string reason;
    void fail(const std::string& why)
    {
        if (passed)
            reason = why;
        passed = false;
    }
};

const std::vector<std::string>& BENCH_AllScenarios();

// What a run measured: a rate over a window, the CPU share of the thing measured.
struct Measure {
    double rate = 0;
    double cpu = 0;  // of one core
    bool ok = true;
    std::string reason;
    // What the rate and the share come from, so that rounds can be summed.
    double count = 0;
    double span = 0;
    double cpuSeconds = 0;
};

// The sides that take turns in a scenario's rounds.
enum class Side { Master, Empty, Other, Ceiling };

// What a scenario measured on each side, every side's rounds summed.
struct Sides {
    Measure master;
    Measure empty;  // the master with empty lists, when there is one
    Measure other;  // the other master, when there is one
    Measure ceiling;
    bool withEmpty = false;
    bool withOther = false;
};

// The order of the sides in round `round`: the master, the master with empty
// lists and the other master (each when given), then the ceiling, each round
// beginning one side further on, so that no side always comes first or after
// the same one.
std::vector<Side> BENCH_SideOrder(int round, bool withEmpty, bool withOther);

// Measures the sides in turn, `rounds` of each, and sums each side's rounds.
Sides BENCH_Alternate(int rounds, bool withEmpty, bool withOther, const std::function<Measure(Side)>& measure);

// The same for a shared scenario: the master under test, its twin with empty
// lists and the other master (each when not null) measured by `onMaster`,
// the ceiling by `onCeiling`.
Sides BENCH_AlternateMasters(int rounds, MasterRunner& master, MasterRunner* empty, MasterRunner* other,
                             const std::function<Measure(MasterRunner&)>& onMaster,
                             const std::function<Measure()>& onCeiling);

// Puts the sides' rates into the figures; a side that failed fails them.
void BENCH_Record(Figures& figures, const Sides& sides);

class Bench {
public:
    explicit Bench(Options options);
    ~Bench();
    Figures run(const std::string& scenario, int servers);
    // Stops the shared master; peakRssKib() then covers every master started.
    void finish();
    long peakRssKib() const { return peakRss_; }

private:
    struct Shared;
    Figures heartbeat(int servers);
    Figures ignored(int servers);
    Figures verify(int servers);
    Figures list(int servers, bool parts);
    Figures registration(int servers);
    Figures banChange(int servers);
    Figures restart(int servers);
    Figures startup(int servers);

    Shared* shared(int servers, Figures& figures);
    // `listedAt`: the ports of the masters where the same servers registered
    // before, which they keep announcing themselves to meanwhile.
    bool startAndRegister(MasterRunner& runner, const BanLists& lists, const Population& population,
                          const std::vector<std::uint16_t>& listedAt,
                          const char* which, std::string& failure);
    bool refreshServers(MasterRunner& runner, const Population& population);
    void retireShared();
    std::size_t window() const;
    std::int32_t listedRevision() const;
    void retire(std::unique_ptr<MasterRunner>& runner);

    Options options_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::unique_ptr<Shared> shared_;
    long peakRss_ = 0;
};

std::string BENCH_FormatLine(const Figures& figures, int entries);

// The longest wait between `from`, the answers within [from, to] (in order) and `to`, in seconds.
double BENCH_LongestGap(const std::vector<Clock::time_point>& answers, Clock::time_point from, Clock::time_point to);

// What one side of `restart` saw, from the first announcement on.
struct RestartSide {
    std::uint64_t served = 0;  // servers that had their whole list and acknowledged it
    double everyServer = 0;    // seconds until the last of them acknowledged it
    double gap = 0;            // the longest wait for an answer to the probe launcher, seconds
    double cpuSeconds = 0;
    std::uint64_t errors = 0;
    std::string firstError;
    std::string probeError;
    bool finalListed = false;  // a list asked at the end held exactly every server
    std::string finalOutcome;
    std::uint64_t socketDrops = 0;  // what its socket dropped over the phase
    std::uint64_t reverified = 0;   // verifications asked again before a server's list came
};

struct RestartObservation {
    RestartSide master;
    RestartSide ceiling;
    double longestTurnMs = -1;
};

// The restart's figures (servers served a second on each side) and verdict:
// every server had its whole list on both sides, every reply was right and
// the final list held every server.
Figures BENCH_JudgeRestart(const RestartObservation& seen, int servers);
// Its "#" line of times: every server's, the probe's longest gap and the longest turn.
std::string BENCH_RestartNote(const RestartObservation& seen);

}  // namespace bench
