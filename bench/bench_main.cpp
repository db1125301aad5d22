// morvanel-bench: starts the master with generated list files, drives it and
// a bare ceiling server with the same load, and prints one line per scenario.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/plot.h"
#include "bench/scenarios.h"
#include "bench/soak.h"

#ifndef MORVANEL_MASTER_PATH
// The fallback is a bare name; with no slash in it, parse takes it as it stands, whereas a path
// given with --master is made absolute.
#define MORVANEL_MASTER_PATH "morvanel-master"
#endif

namespace {

using bench::Options;

// The cap holds for the default choice of load cores alone; a list given with --load-cores may be
// longer.
constexpr std::size_t maxDefaultLoadCores = 4;

// Gives the CPU numbers this process may run on, in ascending order. The result is never empty,
// which parse relies on when it takes cores.back() as the master's core.
std::vector<int> allowedCores()
{
    std::vector<int> cores;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cores.push_back(cpu);
        }
    }
    // If the affinity call fails, for instance because the machine has more CPUs than a cpu_set_t
    // can hold, core 0 stands in.
    if (cores.empty())
        cores.push_back(0);
    return cores;
}

// Cuts at commas and drops empty parts: "a,,b," gives a and b, and an empty text gives an empty
// vector.
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// "0,2-5" -> 0 2 3 4 5
std::vector<int> coreList(const std::string& text)
{
    std::vector<int> cores;
    for (const std::string& part : split(text)) {
        std::size_t dash = part.find('-');
        // atoi stops at the first character that is not a digit, so "2-5" gives 2 here and the
        // text after the dash gives 5. A single number is a range of one, and a reversed range
        // such as "5-2" adds nothing. Repeats are kept.
        int first = std::atoi(part.c_str());
        int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
        for (int core = first; core <= last; ++core)
            cores.push_back(core);
    }
    return cores;
}

void usage()
{
    std::printf("usage: morvanel-bench [--master PATH] [--servers N] [--entries E] [--duration S] [--timeout S]\n"
                "                      [--setup-timeout S] [--core C] [--load-cores LIST] [--scenarios a,b,...]\n"
                "                      [--rounds N] [--against-empty] [--against-master PATH] [--plot FILE.png]\n"
                "                      [--listed-revision current|old] [--soak SECONDS [--soak-rate DATAGRAMS_PER_S]]\n"
                "scenarios: startup heartbeat ignored verify list-legacy list-parts register ban-change restart\n"
                "--listed-revision: the listed servers announce a current revision (the whole ban list in parts\n"
                "  each, the default) or an old one (one ban-list message each)\n"
                "--against-empty: a twin of the master with empty lists takes its turn in the same rounds\n"
                "  (heartbeat, ignored, verify, list-legacy, list-parts); their lines end empty=N/s full_vs_empty=R\n"
                "--against-master PATH: the master at PATH, with the same full lists and listed servers, takes its\n"
                "  turn in the same rounds of the same scenarios; their lines end other=N/s this_vs_other=R\n"
                "  (this master's rate over the other's); it may be given with --against-empty or alone\n");
}

// Fills the options in three steps: defaults, then the command line, then the load cores and the
// checks, which need the final values. False means that the run must not start, and the message or
// the usage has then been printed already. That includes --help, so main exits with 2 for it as
// well.
bool parse(int argc, char** argv, Options& options, bench::SoakOptions& soak)
{
    std::vector<int> cores = allowedCores();
    // The master and the ceiling take the last core, the load the others.
    options.core = cores.back();
    options.master = MORVANEL_MASTER_PATH;
    options.scenarios = bench::BENCH_AllScenarios();
    std::string loadCores;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h")
            return usage(), false;
        // The one option besides help that takes no value; it has to be handled before the next
        // argument is claimed as a value below.
        if (option == "--against-empty") {
            options.againstEmpty = true;
            continue;
        }
        // Reached for unknown options too: an unknown word in last place is told that it needs a
        // value, elsewhere that it is unknown.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", option.c_str());
            return false;
        }
        // Moves past the value, so the loop does not read it as an option of its own.
        std::string value = argv[++i];
        // Each master runs in a directory of its own: a path is taken from here.
        if (option == "--master")
            options.master = std::filesystem::absolute(value).string();
        else if (option == "--against-master")
            options.againstMaster = std::filesystem::absolute(value).string();
        else if (option == "--servers")
            options.servers = std::atoi(value.c_str());
        else if (option == "--entries")
            options.entries = std::atoi(value.c_str());
        else if (option == "--duration")
            options.duration = std::atof(value.c_str());
        else if (option == "--timeout")
            options.timeout = std::atof(value.c_str());
        else if (option == "--setup-timeout")
            options.setupTimeout = std::atof(value.c_str());
        else if (option == "--core")
            options.core = std::atoi(value.c_str());
        else if (option == "--load-cores")
            loadCores = value;
        else if (option == "--scenarios")
            options.scenarios = split(value);
        else if (option == "--rounds")
            options.rounds = std::atoi(value.c_str());
        else if (option == "--listed-revision") {
            // Checked on the spot, because the options keep just a flag and a misspelt word could
            // not be told from "current" later.
            if (value != "current" && value != "old") {
                std::fprintf(stderr, "--listed-revision is current or old\n");
                return false;
            }
            options.listedOld = value == "old";
        }
        else if (option == "--plot")
            options.plot = value;
        else if (option == "--soak")
            soak.seconds = std::atof(value.c_str());
        else if (option == "--soak-rate")
            soak.rate = std::atof(value.c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return usage(), false;
        }
    }
    // Done after the loop because the default depends on --core, which may stand anywhere on the
    // command line. With cores 0 to 7 allowed and the master on 7, the load gets 0, 1, 2 and 3;
    // with --core 2 it gets 0, 1, 3 and 4.
    if (!loadCores.empty()) {
        options.loadCores = coreList(loadCores);
    } else {
        // More senders than a few only contend for the one socket under test
        // and lower both figures.
        for (int core : cores) {
            if (core != options.core && options.loadCores.size() < maxDefaultLoadCores)
                options.loadCores.push_back(core);
        }
        // With one allowed core, the load has to share it with the master.
        if (options.loadCores.empty())
            options.loadCores.push_back(options.core);
    }
    // Names are checked before anything is started, so a misspelt last scenario does not surface
    // after the others have run.
    for (const std::string& scenario : options.scenarios) {
        bool known = false;
        for (const std::string& name : bench::BENCH_AllScenarios())
            known = known || name == scenario;
        if (!known) {
            std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
            return false;
        }
    }
    // atoi and atof give 0 for text that is not a number, so "--rounds x" is refused here while
    // "--servers x" means 0 servers. A soak of 0 seconds is accepted and leaves main on the
    // scenarios.
    if (options.servers < 0 || options.servers > 100000 || options.entries < 0 || options.entries > 65536 ||
        options.duration <= 0 || options.rounds < 1 || options.rounds > 20 || options.timeout <= 0 || options.setupTimeout <= 0 || soak.seconds < 0 ||
        soak.rate <= 0) {
        std::fprintf(stderr, "--servers runs 0 to 100000, --entries 0 to 65536, --rounds 1 to 20, durations and rates above 0\n");
        return false;
    }
    return true;
}

std::string coreText(const std::vector<int>& cores)
{
    std::string text;
    for (int core : cores)
        text += (text.empty() ? "" : ",") + std::to_string(core);
    return text;
}

}  // namespace

// Exits with 0 when nothing failed, 1 when a scenario, a plot point or the plot itself failed, and
// 2 when parse refused. A soak returns its own status.
int main(int argc, char** argv)
{
    Options options;
    bench::SoakOptions soak;
    if (!parse(argc, argv, options, soak))
        return 2;
    std::printf("# master %s; master and ceiling on core %d, load on cores %s\n", options.master.c_str(), options.core,
                coreText(options.loadCores).c_str());
    if (!options.againstMaster.empty())
        std::printf("# other master %s, on core %d too, in the same rounds\n", options.againstMaster.c_str(), options.core);
    // Output to a pipe or a file is buffered in full; without the flush the heading would not show
    // until much later in a long run.
    std::fflush(stdout);
    // A soak takes the place of the scenarios and the plot; neither runs after it.
    if (soak.seconds > 0)
        return bench::BENCH_RunSoak(options, soak);

    bench::Bench bench(options);
    int passed = 0, failed = 0;
    for (const std::string& scenario : options.scenarios) {
        // A failed scenario does not end the run: its reason and its line are printed, it is
        // counted, and the next one starts.
        bench::Figures figures = bench.run(scenario, options.servers);
        if (!figures.passed)
            std::printf("# %s failed: %s\n", scenario.c_str(), figures.reason.c_str());
        std::printf("%s\n", bench::BENCH_FormatLine(figures, options.entries).c_str());
        std::fflush(stdout);
        (figures.passed ? passed : failed)++;
    }

    // The plot measures eight points of its own, four server counts for each of two scenarios,
    // whatever --servers and --scenarios say. They count towards the exit status like the
    // scenarios above, and failed points are handed to the plot too.
    if (!options.plot.empty()) {
        std::vector<bench::Figures> points;
        for (int servers : {100, 1000, 10000, 100000}) {
            for (const char* scenario : {"list-parts", "heartbeat"}) {
                bench::Figures figures = bench.run(scenario, servers);
                if (!figures.passed)
                    std::printf("# %s failed: %s\n", scenario, figures.reason.c_str());
                std::printf("%s\n", bench::BENCH_FormatLine(figures, options.entries).c_str());
                std::fflush(stdout);
                (figures.passed ? passed : failed)++;
                points.push_back(figures);
            }
        }
        std::string error;
        std::string title = "Lists of " + std::to_string(options.entries) + " entries; master and ceiling on core " +
                            std::to_string(options.core) + ", load on cores " + coreText(options.loadCores);
        if (bench::BENCH_Plot(points, options.plot, title, error)) {
            std::printf("# plot written to %s\n", options.plot.c_str());
        } else {
            std::printf("# plot failed: %s\n", error.c_str());
            // A plot that could not be written makes the exit status 1 even if every measurement
            // passed.
            ++failed;
        }
    }

    bench.finish();
    std::printf("peak_rss_kib=%ld\n", bench.peakRssKib());
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
