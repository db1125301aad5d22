/*
 * Runs the bench's scenarios and turns each into Figures: the lanes load a master process and then
 * a ceiling on the same core, and their rates are set side by side. Most scenarios get a master
 * with N registered servers from Bench::shared, which starts, refreshes and replaces it;
 * ban-change, restart and startup start their own. measureFlood and measureClosedLoop make the
 * Measures, BENCH_Alternate interleaves and sums the rounds, and BENCH_Record stores rates and
 * failures. Restart goes through BENCH_JudgeRestart instead. The master's socket drops are read
 * around the load, since a lost request would falsify a rate.
 */
#include "bench/scenarios.h"

#include <sched.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/ceiling.h"
#include "bench/list_files.h"
#include "bench/workloads.h"
#include "master/dispatcher.h"

namespace bench {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr std::size_t verifyPerRun = 16384;  // the master will hold at most 65,536 pending verifications
constexpr std::size_t registerPerRun = 4096;
constexpr int ignoredSenders = 400;  // the ignore ring keeps 511
constexpr double ignoredLongest = 6;  // seconds: an ignore entry lives 10
constexpr double refreshEvery = 20;   // seconds: a listed server is dropped after 60 of silence
// banChange sends this value's low byte first, written out by hand as B1 57 7E 00, so the two must
// be changed together.
constexpr std::int32_t broadcastTrigger = 0x7E57B1;
// After the registrations, until the master has been silent this long: its
// resends to servers whose receipt came after a receipt check are over.
constexpr std::chrono::milliseconds settle{2000};
// Requests in flight over all lanes: the master's socket holds 256 small
// datagrams by default, and none may be dropped.
constexpr std::size_t requestsInFlight = 192;
// Bounds list(), where one request brings many datagrams. With 20 datagrams a reply and 4 lanes it
// allows 8000 / 20 / 4 = 100 requests a lane, so the 48 of window() decide; with 100 datagrams a
// reply it allows 20, and this bound decides.
constexpr std::size_t datagramsInFlight = 8000;

// The default `end` is evaluated at each call, so with one argument this is the time passed until
// now. It is negative when `end` lies before `start`, which refreshServers has to allow for.
double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now())
{
    return Seconds(end - start).count();
}

Clock::time_point after(double seconds)
{
    // The cast is needed because a duration in double seconds does not convert by itself to the
    // clock's whole ticks.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// The bounds of a phase in which every server waits for its whole list: it may
// take as long as the phase, and all may wait at once.
ClosedLoopLimits phaseLimits(long long servers, double timeout)
{
    ClosedLoopLimits limits;
    // One more than all servers together, so that even a single lane owning every server is not
    // held back by the window.
    limits.window = static_cast<std::size_t>(servers) + 1;
    limits.stopStarting = after(timeout);
    limits.deadline = after(timeout);
    limits.replyTimeout = std::chrono::milliseconds(static_cast<long>(timeout * 1000));
    return limits;
}

}  // namespace

// The listed servers seen in three ways: `all` in the order they were made, `perLane` as slot and
// IP of each lane's own servers, found by Lane::index, and `listOrder` as a launcher must be told
// them. The probes keep a reference to `listOrder`, so a Population must outlive them.
struct Population {
    std::vector<ServerAddress> all;
    std::vector<std::vector<FloodSender>> perLane;
    std::vector<ServerAddress> listOrder;
};

namespace {

// The rounds of one side as one measure: their counts over their summed time.
Measure combine(const std::vector<Measure>& rounds)
{
    // Longer rounds weigh more than in a mean of the rates: 100 in 1 s and 100 in 3 s make 200 / 4
    // = 50 a second, where the mean of 100 and 33 would be about 67. The CPU share is weighted in
    // the same way.
    Measure total;
    for (const Measure& round : rounds) {
        total.count += round.count;
        total.span += round.span;
        total.cpuSeconds += round.cpuSeconds;
        // One failed round fails the whole side, with the first failure's reason; its count and
        // time still enter the sums.
        if (!round.ok && total.ok) {
            total.ok = false;
            total.reason = round.reason;
        }
    }
    // A side without rounds or without measured time gets the rate 0 instead of a division by
    // zero.
    total.rate = total.span > 0 ? total.count / total.span : 0;
    total.cpu = total.cpuSeconds / std::max(total.span, 1e-3);
    return total;
}

}  // namespace

// Each round begins one side further on, so that the first place does not stay with one side. With
// all four, round 1 runs Empty, Other, Ceiling, Master, and round 4 is like round 0 again. With
// two sides the order simply swaps every round.
std::vector<Side> BENCH_SideOrder(int round, bool withEmpty, bool withOther)
{
    std::vector<Side> sides{Side::Master};
    if (withEmpty)
        sides.push_back(Side::Empty);
    if (withOther)
        sides.push_back(Side::Other);
    sides.push_back(Side::Ceiling);
    std::rotate(sides.begin(), sides.begin() + round % static_cast<int>(sides.size()), sides.end());
    return sides;
}

Sides BENCH_Alternate(int rounds, bool withEmpty, bool withOther, const std::function<Measure(Side)>& measure)
{
    // The sides take turns within a round instead of running all their rounds in a row, so a
    // machine that slows down or speeds up during the scenario affects them alike. `measure` is
    // called once for each side and round, one after the other, never two at a time.
    std::vector<Measure> masters, empties, others, ceilings;
    for (int round = 0; round < rounds; ++round) {
        for (Side side : BENCH_SideOrder(round, withEmpty, withOther)) {
            Measure taken = measure(side);
            switch (side) {
            case Side::Master:
                masters.push_back(taken);
                break;
            case Side::Empty:
                empties.push_back(taken);
                break;
            case Side::Other:
                others.push_back(taken);
                break;
            case Side::Ceiling:
                ceilings.push_back(taken);
                break;
            }
        }
    }
    // The flags travel with the sums, because BENCH_Record reads `empty` and `other` only where
    // they are set.
    Sides sides;
    sides.master = combine(masters);
    sides.withEmpty = withEmpty;
    if (withEmpty)
        sides.empty = combine(empties);
    sides.withOther = withOther;
    if (withOther)
        sides.other = combine(others);
    sides.ceiling = combine(ceilings);
    return sides;
}

Sides BENCH_AlternateMasters(int rounds, MasterRunner& master, MasterRunner* empty, MasterRunner* other,
                             const std::function<Measure(MasterRunner&)>& onMaster,
                             const std::function<Measure()>& onCeiling)
{
    // Whether a pointer is null decides if its side takes part at all. The dereferences below rest
    // on that: Side::Empty comes up only when `empty` is set, and Side::Other only when `other`
    // is.
    return BENCH_Alternate(rounds, empty != nullptr, other != nullptr, [&](Side side) {
        switch (side) {
        case Side::Master:
            return onMaster(master);
        case Side::Empty:
            return onMaster(*empty);
        case Side::Other:
            return onMaster(*other);
        case Side::Ceiling:
            break;
        }
        return onCeiling();
    });
}

void BENCH_Record(Figures& figures, const Sides& sides)
{
    figures.master = sides.master.rate;
    figures.ceiling = sides.ceiling.rate;
    figures.masterCpu = sides.master.cpu;
    // A ceiling that used less than 80% of its core was waiting for the load, so its rate tells
    // what the lanes could send rather than what the core could answer. A share of 0.65 sets the
    // flag, 0.8 does not.
    figures.generatorLimit = sides.ceiling.cpu < 0.8;
    if (!sides.master.ok)
        figures.fail("master: " + sides.master.reason);
    if (!sides.ceiling.ok)
        figures.fail("ceiling: " + sides.ceiling.reason);
    // The twins' rates are written only when those sides ran; BENCH_FormatLine leaves out a rate
    // that is negative.
    if (sides.withEmpty) {
        figures.empty = sides.empty.rate;
        if (!sides.empty.ok)
            figures.fail("master with empty lists: " + sides.empty.reason);
    }
    if (sides.withOther) {
        figures.other = sides.other.rate;
        if (!sides.other.ok)
            figures.fail("other master: " + sides.other.reason);
    }
}

namespace {

// Ten servers an IP, one on each port slot of the lane that owns the IP.
Population populationOf(const std::vector<std::unique_ptr<Lane>>& lanes, int servers)
{
    // The IPs go round the lanes, and each is filled before the next begins. With ten slots, 25
    // servers on 2 lanes make IP 0 with ten on lane 0, IP 1 with ten on lane 1, and IP 2 with the
    // last five on lane 0.
    Population population;
    population.perLane.resize(lanes.size());
    for (int first = 0, ipIndex = 0; first < servers; first += SERVER_SLOTS, ++ipIndex) {
        Lane& lane = *lanes[static_cast<std::size_t>(ipIndex) % lanes.size()];
        std::uint32_t ip = BENCH_Sender(BLOCK_LISTED, static_cast<std::uint32_t>(ipIndex));
        for (int slot = 0; slot < SERVER_SLOTS && first + slot < servers; ++slot) {
            population.all.push_back(lane.address(slot, ip));
            population.perLane[static_cast<std::size_t>(lane.index)].push_back({slot, ip});
        }
    }
    // Servers of one slot, and so of one socket, come to stand together; the stable sort keeps
    // their IPs in the order they were made. restart() sorts its own copy the other way, by IP
    // first.
    for (auto& senders : population.perLane)
        std::stable_sort(senders.begin(), senders.end(), [](const FloodSender& a, const FloodSender& b) { return a.slot < b.slot; });
    population.listOrder = BENCH_ListOrder(population.all);
    return population;
}

bool waitDrained(std::uint16_t port, double limit)
{
    // Polls the kernel's queue of the port every 2 ms. A socket that is not found counts as
    // drained, so a process that has ended does not use up the limit; the callers learn of its end
    // in other ways. With a limit of 0 this returns false without looking.
    auto deadline = after(limit);
    while (Clock::now() < deadline) {
        SocketQueue queue = BENCH_SocketQueue(port);
        if (!queue.found || queue.queuedBytes == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Every lane floods, whichever lane owns the senders' sockets.
std::vector<std::vector<FloodSource>> spread(std::vector<std::unique_ptr<Lane>>& lanes,
                                             const std::vector<std::vector<FloodSender>>& senders)
{
    // Each sender is first paired with its owner's socket, since only that is bound to the
    // sender's port slot. Dealing the pairs out afterwards means that several lanes may send on
    // the same socket at once.
    std::vector<FloodSource> all;
    for (std::size_t owner = 0; owner < senders.size(); ++owner) {
        for (const FloodSender& sender : senders[owner])
            all.push_back({lanes[owner]->sockets[static_cast<std::size_t>(sender.slot)].get(), sender.ip});
    }
    std::vector<std::vector<FloodSource>> shares(lanes.size());
    if (all.empty())
        return shares;
    // Where there are fewer sources than lanes they are used again, so that no lane stands idle: 3
    // sources on 4 lanes give the last lane source 0. Without any source the shares stay empty,
    // which also avoids the remainder by zero below.
    std::size_t total = std::max(all.size(), lanes.size());
    for (std::size_t i = 0; i < total; ++i)
        shares[i % lanes.size()].push_back(all[i % all.size()]);
    return shares;
}

Measure measureFlood(std::vector<std::unique_ptr<Lane>>& lanes, std::uint16_t port,
                     const std::vector<std::vector<FloodSender>>& senders, const Bytes& datagram, double duration,
                     double timeout, const std::function<double()>& cpu)
{
    // The shares are built before the clock starts, so that the work of dealing them out is not
    // counted. The drops and the CPU time are read before the first datagram for the same reason:
    // only differences over the window are used.
    std::vector<std::vector<FloodSource>> shares = spread(lanes, senders);
    Measure measure;
    SocketQueue before = BENCH_SocketQueue(port);
    double cpuBefore = cpu();
    auto start = Clock::now();
    auto stop = after(duration);
    LaneResult result = BENCH_OnLanes(lanes, [&](Lane& lane) {
        lane.target = port;
        return BENCH_RunFlood(lane, shares[static_cast<std::size_t>(lane.index)], datagram, stop);
    });
    // What its socket still holds is handled before the window closes.
    if (!waitDrained(port, timeout)) {
        measure.ok = false;
        measure.reason = "its socket still held datagrams " + std::to_string(static_cast<int>(timeout)) +
                         " s after the load stopped";
    }
    // The window closes after the drain, because the datagrams of the backlog are counted and so
    // the time spent on them must be too.
    double window = secondsSince(start);
    SocketQueue afterwards = BENCH_SocketQueue(port);
    // A flood waits for no replies, so what was handled is worked out as what was sent less what
    // the kernel dropped at the target's socket. With 1,000,000 sent, 200,000 dropped and a window
    // of 2 s the rate is 400,000 a second. Drops are the normal case here and no failure, unlike
    // in measureClosedLoop.
    double absorbed = static_cast<double>(result.sent) - static_cast<double>(afterwards.drops - before.drops);
    measure.rate = absorbed / window;
    measure.cpuSeconds = cpu() - cpuBefore;
    measure.cpu = measure.cpuSeconds / window;
    measure.count = absorbed;
    measure.span = window;
    // Checked last, so send errors replace the reason of a drain that took too long.
    if (result.errors > 0) {
        measure.ok = false;
        measure.reason = std::to_string(result.errors) + " errors: " + result.firstError;
    }
    return measure;
}

using WorkFactory = std::function<std::unique_ptr<Workload>(Lane&)>;

Measure measureClosedLoop(std::vector<std::unique_ptr<Lane>>& lanes, std::uint16_t port, const WorkFactory& make,
                          std::size_t window, double duration, double timeout, const std::function<double()>& cpu,
                          LaneResult* details = nullptr, std::chrono::milliseconds linger = {},
                          bool patient = false)
{
    // Counts finished exchanges instead of datagrams sent. `make` is called once for each lane,
    // inside the lane's own run, so the lanes do not share a Workload; what it captures is shared
    // by all of them.
    Measure measure;
    SocketQueue before = BENCH_SocketQueue(port);
    double cpuBefore = cpu();
    auto start = Clock::now();
    ClosedLoopLimits limits;
    limits.window = window;
    // After `duration` nothing new is begun, but what is open may still finish until the deadline,
    // which is never the earlier of the two: 2 s of load with a timeout of 30 s may run for 30 s.
    // The set-up passes the same bound for both, so servers may start to register up to the end.
    limits.stopStarting = after(duration);
    limits.deadline = after(std::max(duration, timeout));
    limits.linger = linger;
    // Registrations wait behind the master's paced deliveries: only the phase bounds them.
    if (patient)
        limits.replyTimeout = std::chrono::milliseconds(static_cast<long>(timeout * 1000));
    LaneResult result = BENCH_OnLanes(lanes, [&](Lane& lane) {
        lane.target = port;
        std::unique_ptr<Workload> work = make(lane);
        return BENCH_RunClosedLoop(lane, *work, limits);
    });
    // The time ends with the last completion and not when the lanes return, so lingering or
    // waiting for a late reply does not lower the rate. When nothing was completed there is no
    // such moment, and the time until now is taken.
    auto end = result.lastDone > start ? result.lastDone : Clock::now();
    double span = secondsSince(start, end);
    measure.rate = span > 0 ? static_cast<double>(result.completed) / span : 0;
    measure.cpuSeconds = cpu() - cpuBefore;
    measure.cpu = measure.cpuSeconds / std::max(span, 1e-3);
    measure.count = static_cast<double>(result.completed);
    measure.span = span;
    SocketQueue afterwards = BENCH_SocketQueue(port);
    // Only one reason is kept, the likeliest cause first. A request dropped at the socket also
    // turns up as a missing reply, so the drops are named before the errors, and an empty result
    // is named only when neither explains it.
    if (afterwards.drops != before.drops) {
        measure.ok = false;
        measure.reason = "its socket dropped " + std::to_string(afterwards.drops - before.drops) + " requests";
    } else if (result.errors > 0) {
        measure.ok = false;
        measure.reason = std::to_string(result.errors) + " errors: " + result.firstError;
    } else if (result.completed == 0) {
        measure.ok = false;
        measure.reason = "nothing completed";
    }
    // Left-over datagrams of an earlier master or ceiling are told but do not fail the measure.
    if (result.strays > 0)
        std::printf("# %llu datagrams came from an earlier target during the run and were left unread\n",
                    static_cast<unsigned long long>(result.strays));
    if (details != nullptr)
        *details = result;
    return measure;
}

std::function<double()> processCpu(pid_t pid)
{
    // The pid is copied into the function, so it does not depend on the MasterRunner it came from.
    // The value is a running total, of which the measures take differences.
    return [pid] { return BENCH_ProcessCpuSeconds(pid); };
}

// The scenarios that have no twin: the master and the ceiling alone.
void record(Figures& figures, const Measure& master, const Measure& ceiling)
{
    Sides sides;
    sides.master = master;
    sides.ceiling = ceiling;
    BENCH_Record(figures, sides);
}

// A ratio with two decimals, 0 where there is nothing to divide by.
std::string ratioText(double part, double whole)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", whole > 0 ? part / whole : 0.0);
    return text;
}

std::string rateText(double rate)
{
    char text[32];
    // Small rates keep two decimals, since whole numbers would lose much of them: 3.456 gives
    // "3.46", while 1234.6 gives "1235". An exact 0 is printed without decimals.
    if (rate >= 100 || rate == 0)
        std::snprintf(text, sizeof(text), "%.0f", rate);
    else
        std::snprintf(text, sizeof(text), "%.2f", rate);
    return text;
}

}  // namespace

// What the sharing scenarios keep between them, valid for one number of servers. A failure stays
// here too, so that later scenarios with the same number report it at once. `stale` and a
// different number of servers both make Bench::shared start afresh.
struct Bench::Shared {
    std::unique_ptr<MasterRunner> runner;
    BanLists lists;
    std::unique_ptr<MasterRunner> empty;  // the same servers, no list entries (--against-empty)
    BanLists emptyLists;
    std::unique_ptr<MasterRunner> other;  // another build, the same lists and servers (--against-master)
    BanLists otherLists;
    int servers = 0;
    Population population;
    bool failed = false;
    std::string failure;
    Clock::time_point lastRefresh;
    bool stale = false;  // servers were added that the lists do not expect
};

const std::vector<std::string>& BENCH_AllScenarios()
{
    // The names must be spelled as in Bench::run, which compares them one by one. Being a static
    // local, the list is built on the first call and the reference stays valid until the program
    // ends.
    static const std::vector<std::string> all = {"startup",     "heartbeat", "ignored",  "verify",
                                                 "list-legacy", "list-parts", "register", "ban-change",
                                                 "restart"};
    return all;
}

Bench::Bench(Options options) : options_(std::move(options))
{
    BENCH_EnsureCodec();
    // One lane for each load core, up to MAX_LANES; further cores are left unused. Lane i stands
    // at lanes_[i], and the rest of the code relies on that when it uses Lane::index to find a
    // lane's senders, shares and offsets.
    int count = std::min<int>(static_cast<int>(options_.loadCores.size()), MAX_LANES);
    for (int i = 0; i < count; ++i)
        lanes_.push_back(std::make_unique<Lane>(i, options_.loadCores[static_cast<std::size_t>(i)]));
}

Bench::~Bench()
{
    finish();
}

void Bench::finish()
{
    // May be called more than once, as the destructor does after an explicit call: the second time
    // shared_ is empty. Calling it earlier takes the shared masters' peak memory into peakRss_
    // while the Bench still exists.
    if (shared_)
        retireShared();
}

std::int32_t Bench::listedRevision() const
{
    return options_.listedOld ? OLD_REVISION : PARTS_REVISION;
}

std::size_t Bench::window() const
{
    // An equal share of the 192 requests, so 4 lanes get 48 each, and never fewer than 2. The
    // division needs at least one lane, and so at least one load core.
    return std::max<std::size_t>(2, requestsInFlight / lanes_.size());
}

void Bench::retireShared()
{
    retire(shared_->runner);
    retire(shared_->empty);
    retire(shared_->other);
    shared_.reset();
}

void Bench::retire(std::unique_ptr<MasterRunner>& runner)
{
    if (!runner)
        return;
    // The peak can be read only while the process exists, so it has to come before the reset,
    // which stops the master. peakRss_ keeps the highest value over all masters retired here, the
    // twins included.
    if (runner->alive())
        peakRss_ = std::max(peakRss_, BENCH_PeakRssKib(runner->pid));
    runner.reset();
}

Figures Bench::run(const std::string& scenario, int servers)
{
    std::printf("# %s: %d servers, %d entries a list\n", scenario.c_str(), servers, options_.entries);
    std::fflush(stdout);
    Figures figures;
    // The result is thrown away: the call only moves the mark, so that the figure taken after the
    // scenario does not tell of turns from before it.
    if (shared_ && shared_->runner)
        shared_->runner->takeLongestTurn();
    if (scenario == "heartbeat")
        figures = heartbeat(servers);
    else if (scenario == "ignored")
        figures = ignored(servers);
    else if (scenario == "verify")
        figures = verify(servers);
    else if (scenario == "list-legacy")
        figures = list(servers, false);
    else if (scenario == "list-parts")
        figures = list(servers, true);
    else if (scenario == "register")
        figures = registration(servers);
    else if (scenario == "ban-change")
        figures = banChange(servers);
    else if (scenario == "restart")
        figures = restart(servers);
    else if (scenario == "startup")
        figures = startup(servers);
    else
        figures.fail("unknown scenario");
    // The three scenarios named here run masters of their own. Asking the shared one after them
    // would report the turns of a master that took no part, even where they left the figure unset.
    if (figures.longestTurnMs < 0 && scenario != "ban-change" && scenario != "restart" &&
        scenario != "startup" && shared_ && shared_->runner)
        figures.longestTurnMs = shared_->runner->takeLongestTurn();
    figures.scenario = scenario;
    figures.servers = servers;
    return figures;
}

// The master with N listed servers that most scenarios share. Its servers
// announce a current revision, so each registration carries the whole ban
// list in parts, as real servers' do (with --listed-revision old, one
// ban-list message each).
bool Bench::startAndRegister(MasterRunner& runner, const BanLists& lists, const Population& population,
                             const std::vector<std::uint16_t>& listedAt,
                             const char* which, std::string& failure)
{
    // The list files must be in the runner's directory before this is called, as the master is
    // started here.
    auto started = Clock::now();
    if (!runner.start() || !runner.waitStarted(std::chrono::milliseconds(static_cast<long>(options_.timeout * 1000)))) {
        failure = std::string("start-up") + which + ": " + runner.error();
        return false;
    }
    const auto servers = static_cast<std::uint64_t>(population.all.size());
    LaneResult result;
    // A measurement of which only the count and the errors are used, which is why the CPU function
    // returns 0. With `settle` the lanes go on listening after the last registration, so late
    // resends do not run into the scenario's own load.
    Measure setup = measureClosedLoop(
        lanes_, runner.port,
        [&](Lane& lane) {
            return std::make_unique<RegisterWork>(population.perLane[static_cast<std::size_t>(lane.index)],
                                                  listedRevision(), lists, listedAt);
        },
        // A whole delivery is about 1.7 MB: a few a lane fill its sockets' buffers enough.
        options_.listedOld ? 8 : 4, options_.setupTimeout, options_.setupTimeout, [] { return 0.0; }, &result, settle, true);
    std::printf("# registered %llu of %llu servers%s in %.1f s\n", static_cast<unsigned long long>(result.completed),
                static_cast<unsigned long long>(servers), which, secondsSince(started));
    // Both conditions are needed: setup.ok also covers requests dropped at the master's socket,
    // and the count catches servers that were never finished.
    if (setup.ok && result.completed == servers)
        return true;
    failure = "only " + std::to_string(result.completed) + " of the " + std::to_string(servers) + " listed servers" +
              which + " registered within the " + std::to_string(static_cast<int>(options_.setupTimeout)) + " s bound";
    // Errors beyond the registrations still open when the bound came.
    if (result.errors > servers - result.completed)
        failure += " (" + result.firstError + ")";
    return false;
}

bool Bench::refreshServers(MasterRunner& runner, const Population& population)
{
    // A paced round of challenges, each absorbed before the next few go out.
    auto deadline = after(options_.timeout);
    // The same challenge goes out from each listed server; the master's replies, if any, are not
    // looked at here.
    Bytes challenge = BENCH_ServerChallenge(BENCH_ID_STRING, listedRevision());
    SocketQueue before = BENCH_SocketQueue(runner.port);
    int sent = 0;
    for (auto& lane : lanes_) {
        lane->target = runner.port;
        for (const FloodSender& server : population.perLane[static_cast<std::size_t>(lane->index)]) {
            lane->send(server.slot, server.ip, challenge);
            // Pausing after every 128 keeps the burst at half of the 256 small datagrams the
            // master's socket holds by default. The result of this wait is not used, as the final
            // wait and the drop count decide.
            if (++sent % 128 == 0)
                waitDrained(runner.port, secondsSince(Clock::now(), deadline));
        }
    }
    // The time left may be negative by now and is raised to 0, in which case the refresh counts as
    // failed.
    bool drained = waitDrained(runner.port, std::max(0.0, secondsSince(Clock::now(), deadline)));
    SocketQueue afterwards = BENCH_SocketQueue(runner.port);
    // A challenge dropped by the kernel gives no error to its sender, so the drop count is the
    // only sign that some server was not refreshed.
    return drained && afterwards.drops == before.drops;
}

// The master with N listed servers that most scenarios share (and, with
// --against-empty, its twin with empty lists; with --against-master, the
// other master with the same lists and servers), its servers registered by
// startAndRegister.
Bench::Shared* Bench::shared(int servers, Figures& figures)
{
    // Twins that were not asked for count as alive; each one that was asked for must be running,
    // or the set is of no use.
    auto alive = [](const Shared& s) {
        return s.runner->alive() && (!s.empty || s.empty->alive()) && (!s.other || s.other->alive());
    };
    // A set whose set-up failed is kept on purpose while the number of servers stays the same: the
    // next scenario then reports the failure at once instead of spending the set-up time again. A
    // master that exited after a good set-up is replaced.
    if (shared_ && (shared_->servers != servers || shared_->stale || (!shared_->failed && !alive(*shared_))))
        retireShared();
    if (!shared_) {
        shared_ = std::make_unique<Shared>();
        Shared& s = *shared_;
        s.servers = servers;
        s.runner = std::make_unique<MasterRunner>(options_.master, options_.core);
        // The files are written before registerAt starts the master. The returned lists are what
        // each registration is checked against, so each master keeps its own.
        s.lists = BENCH_WriteListFiles(s.runner->directory(), options_.entries);
        if (options_.againstEmpty) {
            s.empty = std::make_unique<MasterRunner>(options_.master, options_.core);
            s.emptyLists = BENCH_WriteListFiles(s.empty->directory(), 0);
        }
        if (!options_.againstMaster.empty()) {
            s.other = std::make_unique<MasterRunner>(options_.againstMaster, options_.core);
            s.otherLists = BENCH_WriteListFiles(s.other->directory(), options_.entries);
        }
        s.population = populationOf(lanes_, servers);
        // Taken before the registrations, since the earliest servers have been listed the longest.
        // A set-up of 25 s is thus followed by a refresh below before the scenario begins.
        s.lastRefresh = Clock::now();
        // The servers keep announcing themselves to the masters where they
        // registered already, however long the next master's registration takes.
        std::vector<std::uint16_t> listedAt;
        // A port is added only once its master has every server. The first registration therefore
        // finds the list empty, the second also announces to the first master, and the third to
        // both.
        auto registerAt = [&](MasterRunner& runner, const BanLists& lists, const char* which) {
            if (!startAndRegister(runner, lists, s.population, listedAt, which, s.failure))
                return false;
            listedAt.push_back(runner.port);
            return true;
        };
        // The first failure ends the chain, so the later masters are not started and s.failure is
        // the reason of the one that failed.
        s.failed = !registerAt(*s.runner, s.lists, "") || (s.empty && !registerAt(*s.empty, s.emptyLists, " with empty lists")) ||
                   (s.other && !registerAt(*s.other, s.otherLists, " of the other master"));
    }
    Shared& s = *shared_;
    // Catches a master that registered everything and then exited before the scenario could use
    // it.
    if (!s.failed && !alive(s)) {
        s.failed = true;
        s.failure = "the master exited";
    }
    // The figures already carry the reason when null is returned, so callers only have to return
    // them.
    if (s.failed) {
        figures.fail(s.failure);
        return nullptr;
    }
    // No refresh is made up to 20 s after the last one, which still leaves 40 of the 60 seconds
    // before the master drops a silent server.
    if (secondsSince(s.lastRefresh) > refreshEvery) {
        auto started = Clock::now();
        bool refreshed = refreshServers(*s.runner, s.population) && (!s.empty || refreshServers(*s.empty, s.population)) &&
                         (!s.other || refreshServers(*s.other, s.population));
        std::printf("# refreshed %zu listed servers in %.1f s\n", s.population.all.size(), secondsSince(started));
        if (!refreshed) {
            s.failed = true;
            s.failure = "the listed servers' refresh did not get through in time";
            figures.fail(s.failure);
            return nullptr;
        }
        // The start of the round is kept rather than its end, because the server refreshed first
        // is also the first to run out.
        s.lastRefresh = started;
    }
    return &s;
}

Figures Bench::heartbeat(int servers)
{
    Figures figures;
    Shared* s = shared(servers, figures);
    if (s == nullptr)
        return figures;
    // The listed servers themselves are the senders, so the flood also keeps them listed while it
    // runs.
    Bytes challenge = BENCH_ServerChallenge(BENCH_ID_STRING, listedRevision());
    // The duration belongs to a side and is split over its rounds: 9 s in 3 rounds make three
    // windows of 3 s each for the master, and as many for the ceiling.
    const double duration = options_.duration / options_.rounds;
    // Created once for all rounds, so its start is in no window. It needs no program to answer
    // with, as the flood does not wait for replies.
    Ceiling ceiling(options_.core, {});
    BENCH_Record(figures, BENCH_AlternateMasters(
                        options_.rounds, *s->runner, s->empty.get(), s->other.get(),
                        [&](MasterRunner& runner) {
                            return measureFlood(lanes_, runner.port, s->population.perLane, challenge, duration,
                                                options_.timeout, processCpu(runner.pid));
                        },
                        [&] {
                            return measureFlood(lanes_, ceiling.port(), s->population.perLane, challenge, duration,
                                                options_.timeout, [&] { return ceiling.cpuSeconds(); });
                        }));
    return figures;
}

Figures Bench::ignored(int servers)
{
    Figures figures;
    Shared* s = shared(servers, figures);
    if (s == nullptr)
        return figures;
    std::vector<std::vector<FloodSender>> senders(lanes_.size());
    // Rounded down so that the ring cannot overflow: 3 lanes get 133 senders each, 399 in all,
    // below its 511 entries. Each lane takes its IPs from a block of its own, so no two lanes
    // share a sender.
    int perLane = std::max(1, ignoredSenders / static_cast<int>(lanes_.size()));
    for (auto& lane : lanes_) {
        for (int n = 0; n < perLane; ++n)
            senders[static_cast<std::size_t>(lane->index)].push_back(
                {LAUNCHER_SLOT, BENCH_Sender(BLOCK_IGNORED + static_cast<std::uint32_t>(lane->index), static_cast<std::uint32_t>(n))});
    }
    Bytes unknown = BENCH_UnknownRequest();
    // Every side's rounds together stay within the ignore entries' life,
    // which the master counts in whole seconds of its clock.
    const double sideCount = 2 + (s->empty ? 1 : 0) + (s->other ? 1 : 0);
    // With both twins there are four sides, so a side gets at most 6 / 4 = 1.5 s, which in 3
    // rounds is 0.5 s each. The rest of the entries' 10 s is left for the priming and the drains.
    const double duration = std::min(options_.duration, ignoredLongest / sideCount) / options_.rounds;
    // Each sender first earns its place in the ignore ring of each master.
    std::vector<MasterRunner*> masters{s->runner.get()};
    if (s->empty)
        masters.push_back(s->empty.get());
    if (s->other)
        masters.push_back(s->other.get());
    std::vector<std::uintmax_t> offsets;
    // One request from each sender to each master, and the master's own log shows that it was
    // taken. Masters are primed one after the other, each on its port.
    for (MasterRunner* runner : masters) {
        offsets.push_back(runner->logSize());
        std::size_t primed = 0, expected = 0;
        for (auto& lane : lanes_) {
            lane->target = runner->port;
            for (const FloodSender& sender : senders[static_cast<std::size_t>(lane->index)]) {
                lane->send(sender.slot, sender.ip, unknown);
                ++expected;
            }
        }
        auto deadline = after(10);
        while (primed < expected && Clock::now() < deadline) {
            // countLines moves the offset past what it has counted, so the polls add up without
            // counting a line twice, and the check after the run goes on from the same place.
            primed += runner->countLines("Received unknown challenge", offsets.back());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (primed < expected) {
            figures.fail("only " + std::to_string(primed) + " of " + std::to_string(expected) +
                         " senders reached the ignore queue in 10 s");
            return figures;
        }
    }
    Ceiling ceiling(options_.core, {});
    Sides sides = BENCH_AlternateMasters(
        options_.rounds, *s->runner, s->empty.get(), s->other.get(),
        [&](MasterRunner& runner) {
            return measureFlood(lanes_, runner.port, senders, unknown, duration, options_.timeout, processCpu(runner.pid));
        },
        [&] {
            return measureFlood(lanes_, ceiling.port(), senders, unknown, duration, options_.timeout,
                                [&] { return ceiling.cpuSeconds(); });
        });
    for (std::size_t i = 0; i < masters.size(); ++i) {
        // Another line since the priming means that the master treated a sender as new again,
        // because its ignore entry had ended. The rate would then mix ignored with answered
        // requests, so that side is failed.
        if (std::size_t again = masters[i]->countLines("Received unknown challenge", offsets[i]); again > 0) {
            // The runner's address tells which side it was. A twin that was not asked for is null
            // and matches nothing, as the list holds only real runners.
            Measure& measure = masters[i] == s->runner.get()  ? sides.master
                               : masters[i] == s->empty.get() ? sides.empty
                                                              : sides.other;
            measure.ok = false;
            measure.reason = std::to_string(again) + " ignored senders left the ignore queue during the run";
        }
    }
    // Recorded only now, after the log check, so that a side failed by it is reported as such.
    BENCH_Record(figures, sides);
    return figures;
}

Figures Bench::verify(int servers)
{
    Figures figures;
    Shared* s = shared(servers, figures);
    if (s == nullptr)
        return figures;
    // With 4 lanes and 4 rounds each lane starts 16384 / 16 = 1024 verifications a round. A side's
    // rounds together then stay at 16384, well under what the master will hold pending.
    std::size_t perLane = std::max<std::size_t>(1, verifyPerRun / lanes_.size() / static_cast<std::size_t>(options_.rounds));
    WorkFactory make = [&](Lane&) { return std::make_unique<VerifyWork>(perLane); };
    // The ceiling sends the same ready-made message for every request, so its rate is that of
    // receiving and sending alone.
    CeilingProgram program;
    program.mode = CeilingProgram::Mode::AnswerEach;
    program.answer = BENCH_MasterVerify(BENCH_ID_STRING, 0x9E3779B9u);
    Ceiling ceiling(options_.core, program);
    BENCH_Record(figures, BENCH_AlternateMasters(
                        options_.rounds, *s->runner, s->empty.get(), s->other.get(),
                        [&](MasterRunner& runner) {
                            // The full duration is passed in every round, not a share of it as in
                            // heartbeat(), because the number of verifications ends a round and
                            // the time is only a bound.
                            return measureClosedLoop(lanes_, runner.port, make, window(), options_.duration,
                                                     options_.timeout, processCpu(runner.pid));
                        },
                        [&] {
                            return measureClosedLoop(lanes_, ceiling.port(), make, window(), options_.duration,
                                                     options_.timeout, [&] { return ceiling.cpuSeconds(); });
                        }));
    return figures;
}

Figures Bench::list(int servers, bool parts)
{
    Figures figures;
    Shared* s = shared(servers, figures);
    if (s == nullptr)
        return figures;
    // The single datagram holds the first 1,169 servers.
    std::vector<ServerAddress> expected = s->population.listOrder;
    // The cut follows the launchers' order, so the servers kept are the first by address text.
    // With 2000 servers the legacy reply must hold exactly the first 1,169.
    if (!parts && expected.size() > 1169)
        expected.resize(1169);
    // PartsListReader and LegacyListReader keep a reference to the list they are given, so
    // `expected` has to live until the last round is over and must not change in between.
    WorkFactory make = [&](Lane&) { return std::make_unique<ListWork>(parts, expected); };
    CeilingProgram program;
    program.mode = CeilingProgram::Mode::AnswerEach;
    // Built once, before the rounds: the ceiling does not assemble the list for each request. The
    // number of datagrams in it also sets the window.
    program.answer = parts ? BENCH_MasterPartsList(s->population.all) : BENCH_MasterLegacyList(s->population.all);
    // Long replies in flight are bounded too, by the lanes' receive buffers.
    std::size_t window = std::min(this->window(), std::max<std::size_t>(1, datagramsInFlight / program.answer.size() / lanes_.size()));
    const double duration = options_.duration / options_.rounds;
    Ceiling ceiling(options_.core, program);
    BENCH_Record(figures, BENCH_AlternateMasters(
                        options_.rounds, *s->runner, s->empty.get(), s->other.get(),
                        [&](MasterRunner& runner) {
                            return measureClosedLoop(lanes_, runner.port, make, window, duration, options_.timeout,
                                                     processCpu(runner.pid));
                        },
                        [&] {
                            return measureClosedLoop(lanes_, ceiling.port(), make, window, duration, options_.timeout,
                                                     [&] { return ceiling.cpuSeconds(); });
                        }));
    return figures;
}

Figures Bench::registration(int servers)
{
    Figures figures;
    Shared* s = shared(servers, figures);
    if (s == nullptr)
        return figures;
    // There are no rounds here, as each would add servers and so change the master it measures:
    // the master runs once, then the ceiling. 4 lanes register 1024 new servers each.
    std::size_t perLane = std::max<std::size_t>(1, registerPerRun / lanes_.size());
    WorkFactory make = [&](Lane&) { return std::make_unique<RegisterWork>(perLane, PARTS_REVISION, s->lists); };
    // The new servers stay listed: the next scenario that shares the master starts a fresh one.
    s->stale = true;
    Measure master = measureClosedLoop(lanes_, s->runner->port, make, 4, options_.duration, options_.timeout,
                                       processCpu(s->runner->pid));
    // Answers the two steps of a registration by the code of the request: the challenge with a
    // verification message, the verification with the whole ban list in parts, as RegisterWork
    // expects them.
    CeilingProgram program;
    program.mode = CeilingProgram::Mode::ByCode;
    program.byCode[CHALLENGE_SERVER] = BENCH_MasterVerify(BENCH_ID_STRING, 0x9E3779B9u);
    program.byCode[CHALLENGE_SERVER_VERIFY] = BENCH_MasterBanlist(BENCH_ID_STRING, PARTS_REVISION, s->lists);
    Ceiling ceiling(options_.core, program);
    Measure bare = measureClosedLoop(lanes_, ceiling.port(), make, 4, options_.duration, options_.timeout,
                                     [&] { return ceiling.cpuSeconds(); });
    record(figures, master, bare);
    return figures;
}

namespace {

// A launcher asking for the parts list every 10 ms, each time from a new
// address; keeps the time of every complete answer. With `someOf`, a list may
// hold any of the expected servers (one still filling up).
class Probe {
public:
    // The thread starts in the body, after every member has been initialised, as run() uses them
    // at once. `expected` is kept by reference and must live until stop().
    Probe(std::uint16_t port, const std::vector<ServerAddress>& expected, int core, bool someOf = false)
        : port_(port), expected_(expected), core_(core), someOf_(someOf), socket_(0, 32 << 20, true)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Probe() { stop(); }
    // Has to be called before `answers`, `errors` and `firstError` are read: the probe's thread
    // writes them without a lock, and only the join makes them safe to read. A second call, as
    // from the destructor, finds nothing to join.
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Clock::time_point> answers;
    std::uint64_t errors = 0;
    std::string firstError;

private:
    void run()
    {
        BENCH_PinThread(core_);
        Bytes request = BENCH_LauncherPartsRequest();
        // Requests still unanswered, by the address they were sent from. A reply comes back to
        // that address, so d.local finds its reader even when several long lists arrive mixed
        // together.
        std::map<std::uint32_t, PartsListReader> open;
        std::vector<InDatagram> batch;
        std::vector<int> fds{socket_.fd()};
        Bytes message;
        auto nextSend = Clock::now();
        std::uint32_t n = 0;
        while (!stopping_) {
            auto now = Clock::now();
            if (now >= nextSend) {
                std::uint32_t ip = BENCH_Sender(BLOCK_PROBE, n++);
                socket_.sendOne({ip, LOOPBACK_MASTER, port_, request.data(), static_cast<std::uint32_t>(request.size())});
                open.emplace(ip, PartsListReader(expected_, someOf_));
                // Counted from the time the request was due and not from now, so a late turn is
                // made up by the next ones and the pace stays at 100 requests a second.
                nextSend += std::chrono::milliseconds(10);
            }
            while (socket_.receive(batch) > 0) {
                for (const InDatagram& d : batch) {
                    auto found = open.find(d.local);
                    // An answer that is complete or wrong is removed from `open`, so a further
                    // datagram to its address is counted as stray, too.
                    if (found == open.end() || !BENCH_Decode(d.bytes, d.length, message)) {
                        fail("a stray datagram to the probe");
                        continue;
                    }
                    ReadStatus status = found->second.feed(message.data(), static_cast<std::int32_t>(message.size()));
                    if (status == ReadStatus::Complete)
                        answers.push_back(Clock::now());
                    if (status == ReadStatus::Wrong)
                        fail(found->second.error());
                    if (status != ReadStatus::More)
                        open.erase(found);
                }
            }
            // The short wait bounds how late the next request goes out and how long stop() has to
            // wait when nothing arrives.
            BENCH_WaitReadable(fds, 1);
        }
    }
    void fail(const std::string& text)
    {
        // Only the first error's text is kept, as later ones often follow from it; the count takes
        // in all.
        if (errors++ == 0)
            firstError = text;
    }

    std::uint16_t port_;
    const std::vector<ServerAddress>& expected_;
    int core_;
    bool someOf_;
    UdpSocket socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

double BENCH_LongestGap(const std::vector<Clock::time_point>& answers, Clock::time_point from, Clock::time_point to)
{
    // The stretches before the first and after the last answer count as well. From 0 to 1000 ms
    // with answers at 100 and 400 the gaps are 100, 300 and 600, so the result is 600; without
    // answers it is the whole 1000. The answers must be in order of time, as the probe stores
    // them, because the loop ends at the first one past `to`.
    double longest = 0;
    Clock::time_point previous = from;
    for (Clock::time_point answer : answers) {
        if (answer < from)
            continue;
        if (answer > to)
            break;
        longest = std::max(longest, secondsSince(previous, answer));
        previous = answer;
    }
    return std::max(longest, secondsSince(previous, to));
}

namespace {

// Asks for the list once from a fresh address and waits up to `limit`
// seconds for all of it, which must hold exactly `expected`.
bool askFinalList(std::uint16_t port, const std::vector<ServerAddress>& expected, double limit, std::string& outcome)
{
    UdpSocket socket(0, 32 << 20, true);
    // A probe numbers its addresses from 0 and would need 610 s at one every 10 ms to reach this
    // one. A late reply to a probe is therefore not taken for the answer to this request.
    const std::uint32_t ip = BENCH_Sender(BLOCK_PROBE, 61000);
    Bytes request = BENCH_LauncherPartsRequest();
    auto asked = Clock::now();
    socket.sendOne({ip, LOOPBACK_MASTER, port, request.data(), static_cast<std::uint32_t>(request.size())});
    PartsListReader reader(expected);
    std::vector<InDatagram> batch;
    Bytes message;
    auto deadline = after(limit);
    while (Clock::now() < deadline) {
        BENCH_WaitReadable({socket.fd()}, 10);
        while (socket.receive(batch) > 0) {
            for (const InDatagram& d : batch) {
                // Unlike the probe, which counts errors and goes on, this gives up at the first
                // bad datagram. `outcome` is filled on every way out, with the server count and
                // time on success.
                if (d.local != ip || !BENCH_Decode(d.bytes, d.length, message)) {
                    outcome = "a stray datagram or one that does not decode";
                    return false;
                }
                ReadStatus status = reader.feed(message.data(), static_cast<std::int32_t>(message.size()));
                if (status == ReadStatus::Wrong) {
                    outcome = reader.error();
                    return false;
                }
                if (status == ReadStatus::Complete) {
                    outcome = std::to_string(reader.servers.size()) + " servers in " +
                              std::to_string(static_cast<int>(secondsSince(asked) * 1000)) + " ms";
                    return true;
                }
            }
        }
    }
    outcome = "no whole list within " + std::to_string(static_cast<int>(limit)) + " s";
    return false;
}

}  // namespace

// N servers of the parts revision, every list at E entries; banlist.txt gets
// one entry replaced and the master a SIGHUP.
Figures Bench::banChange(int servers)
{
    Figures figures;
    // The shared masters are pinned to the same core and would take time from the one measured
    // here, so they are stopped first.
    if (shared_)
        retireShared();
    auto runner = std::make_unique<MasterRunner>(options_.master, options_.core);
    BanLists lists = BENCH_WriteListFiles(runner->directory(), options_.entries);
    Population population = populationOf(lanes_, servers);
    int probeCore = options_.loadCores.empty() ? options_.core : options_.loadCores.front();
    if (!runner->start() || !runner->waitStarted(std::chrono::milliseconds(static_cast<long>(options_.timeout * 1000)))) {
        figures.fail("start-up: " + runner->error());
        return figures;
    }
    LaneResult setup;
    // The returned measure is not used; the set-up is judged by the lanes' details below. Here any
    // error fails it, as every server has to be in place to await the new list.
    measureClosedLoop(
        lanes_, runner->port,
        [&](Lane& lane) {
            return std::make_unique<RegisterWork>(population.perLane[static_cast<std::size_t>(lane.index)],
                                                  PARTS_REVISION, lists);
        },
        4, options_.setupTimeout, options_.setupTimeout, [] { return 0.0; }, &setup, settle, true);
    if (setup.errors > 0 || setup.completed != static_cast<std::uint64_t>(servers)) {
        figures.fail("only " + std::to_string(setup.completed) + " of the " + std::to_string(servers) +
                     " servers registered within the " + std::to_string(static_cast<int>(options_.setupTimeout)) +
                     " s bound" + (setup.errors > static_cast<std::uint64_t>(servers) - setup.completed ? " (" + setup.firstError + ")"
                                                                                      : std::string()));
        retire(runner);
        return figures;
    }
    // The file changes now, but the new lists are awaited only from the signal on. The call gives
    // the new bans; the exemptions are taken over from the first lists, since their file is left
    // as it was.
    BanLists changed = BENCH_RewriteBanlist(runner->directory(), options_.entries, true);
    changed.exemptions = lists.exemptions;

    // Runs the same course against either side, so that the figures can be compared: the probe
    // first, then the lanes waiting for their deliveries, then the trigger. Only `trigger` and
    // `cpu` differ between master and ceiling.
    auto deliver = [&](std::uint16_t port, const std::function<void()>& trigger, const std::function<double()>& cpu,
                       double& gap, double& everyServer) {
        Measure measure;
        Probe probe(port, population.listOrder, probeCore);
        // Gives the probe time to have answers coming in before the trigger, so that the gap
        // measured is one in a running stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double cpuBefore = cpu();
        Clock::time_point start;
        // Every server waits from the signal on: only the phase bounds the wait.
        ClosedLoopLimits limits = phaseLimits(servers, options_.timeout);
        LaneResult result = BENCH_OnLanes(lanes_, [&](Lane& lane) {
            lane.target = port;
            AwaitDeliveryWork work(population.perLane[static_cast<std::size_t>(lane.index)], changed);
            return BENCH_RunClosedLoop(lane, work, limits);
        }, [&] {
            // Set right before the trigger, so that preparing the lanes is not part of the
            // delivery time.
            start = Clock::now();
            trigger();
        });
        auto end = result.lastDone > start ? result.lastDone : Clock::now();
        if (result.strays > 0)
            std::printf("# %llu datagrams came from an earlier target during the run and were left unread\n",
                        static_cast<unsigned long long>(result.strays));
        // The probe goes on for 200 ms after the last delivery, and the gap is measured to that
        // same point, so a pause still open when the last server was done is not cut short.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        probe.stop();
        everyServer = secondsSince(start, end);
        gap = BENCH_LongestGap(probe.answers, start, end + std::chrono::milliseconds(200));
        measure.rate = everyServer > 0 ? static_cast<double>(result.completed) / everyServer : 0;
        measure.cpu = (cpu() - cpuBefore) / std::max(everyServer, 1e-3);
        // The lanes' errors are named before the probe's, and a count that falls short only when
        // neither reported anything.
        if (result.errors > 0)
            measure.ok = false, measure.reason = std::to_string(result.errors) + " errors: " + result.firstError;
        else if (probe.errors > 0)
            measure.ok = false, measure.reason = "probe launcher: " + probe.firstError;
        else if (result.completed != static_cast<std::uint64_t>(servers))
            measure.ok = false, measure.reason = "not every server got its new list";
        return measure;
    };

    double masterGap = 0, masterAll = 0, bareGap = 0, bareAll = 0;
    pid_t pid = runner->pid;
    MasterRunner& watched = *runner;
    // Taking the longest turn just before the signal discards those of the registrations, so the
    // figure read later covers the reload and its deliveries.
    Measure master = deliver(
        runner->port, [pid, &watched] { watched.takeLongestTurn(), ::kill(pid, SIGHUP); }, processCpu(pid), masterGap,
        masterAll);
    // The file is written every second: wait for the one that covers the last turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Set here because Bench::run does not ask the shared master for this scenario.
    figures.longestTurnMs = runner->takeLongestTurn();
    const double reload = runner->lastReloadMilliseconds();
    // Starting at 0 searches the whole log. Without the line the signal led to no reload, and this
    // replaces whatever reason the missing deliveries gave.
    std::uintmax_t offset = 0;
    if (runner->countLines("~ Reparsing the ban lists...", offset) == 0)
        master.ok = false, master.reason = "no reload after SIGHUP";

    // The ceiling knows no registrations: it gets the servers' addresses as targets and sends them
    // the finished parts when the trigger code arrives, while it answers the probe's requests from
    // a ready-made list.
    CeilingProgram program;
    program.mode = CeilingProgram::Mode::ByCode;
    program.byCode[CHALLENGE_LAUNCHER] = BENCH_MasterPartsList(population.all);
    program.broadcastCode = broadcastTrigger;
    program.broadcast = BENCH_MasterBanlist(BENCH_ID_STRING, PARTS_REVISION, changed);
    program.targets = population.all;
    Ceiling ceiling(options_.core, program);
    Measure bare = deliver(
        ceiling.port(),
        [&] {
            // The target must be set here, as this callback may run before the lane's own work has
            // set it. The sender's number 62000 keeps it apart from the probe's addresses and from
            // the one of askFinalList.
            lanes_.front()->target = ceiling.port();
            lanes_.front()->send(LAUNCHER_SLOT, BENCH_Sender(BLOCK_PROBE, 62000), BENCH_Encode({0xB1, 0x57, 0x7E, 0x00}) /* broadcastTrigger */);
        },
        [&] { return ceiling.cpuSeconds(); }, bareGap, bareAll);
    std::printf("# ban-change: longest gap in answers to the probe launcher %.0f ms, every server had its new list "
                "after %.0f ms (ceiling: %.0f ms, %.0f ms); the master's longest turn %.0f ms, its reload %.0f ms\n",
                masterGap * 1000, masterAll * 1000, bareGap * 1000, bareAll * 1000, figures.longestTurnMs, reload);
    record(figures, master, bare);
    retire(runner);
    return figures;
}

// The master starts with four full lists and N servers of a current revision
// announce within its first 20 s, evenly spread, then every 20 s: the time
// until every one has its whole list and acknowledged it, against the ceiling
// answering the same announcements with the same datagrams; a probe launcher
// asks every 10 ms throughout, and a last list must hold every server.
Figures Bench::restart(int servers)
{
    if (shared_)
        retireShared();
    RestartObservation seen;
    auto runner = std::make_unique<MasterRunner>(options_.master, options_.core);
    BanLists lists = BENCH_WriteListFiles(runner->directory(), options_.entries);
    Population population = populationOf(lanes_, servers);
    int probeCore = options_.loadCores.empty() ? options_.core : options_.loadCores.front();
    // Each lane's servers announce IP by IP, so that the deliveries they are
    // owed fall on each of the lane's sockets in turn rather than piling up
    // in one socket's buffer.
    std::vector<std::vector<FloodSender>> announcing = population.perLane;
    std::vector<std::size_t> counts;
    for (auto& senders : announcing) {
        std::sort(senders.begin(), senders.end(), [](const FloodSender& a, const FloodSender& b) {
            return a.ip != b.ip ? a.ip < b.ip : a.slot < b.slot;
        });
        counts.push_back(senders.size());
    }
    // The offsets match `announcing` by lane and by position, so the senders must not be reordered
    // after this line.
    const auto offsets = BENCH_SpreadAnnouncements(counts, std::chrono::seconds(20));

    // Runs the course against one side and only notes what was seen; BENCH_JudgeRestart decides
    // later what counts as a failure. Both sides get the same announcements at the same offsets.
    auto phase = [&](std::uint16_t port, const std::function<double()>& cpu, RestartSide& side) {
        // The probe asks while the servers are still arriving, so it has to accept a partial list;
        // the complete one is asked for at the end.
        Probe probe(port, population.listOrder, probeCore, true);
        SocketQueue before = BENCH_SocketQueue(port);
        // Atomic because the lanes each add their own count as they finish.
        std::atomic<std::uint64_t> reverified{0};
        double cpuBefore = cpu();
        Clock::time_point start;
        // A server waits for its list from its first announcement: only the phase bounds the wait.
        ClosedLoopLimits limits = phaseLimits(servers, options_.timeout);
        LaneResult result = BENCH_OnLanes(lanes_, [&](Lane& lane) {
            lane.target = port;
            const auto index = static_cast<std::size_t>(lane.index);
            RestartWork work(announcing[index], offsets[index], start, lists);
            LaneResult done = BENCH_RunClosedLoop(lane, work, limits);
            reverified += work.reverified;
            return done;
        }, [&] { start = Clock::now(); });
        auto end = result.lastDone > start ? result.lastDone : Clock::now();
        // Read before the extra 200 ms and the final list, so that neither is charged to the
        // phase.
        side.cpuSeconds = cpu() - cpuBefore;
        side.socketDrops = BENCH_SocketQueue(port).drops - before.drops;
        side.reverified = reverified;
        if (result.strays > 0)
            std::printf("# %llu datagrams came from an earlier target during the run and were left unread\n",
                        static_cast<unsigned long long>(result.strays));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        probe.stop();
        side.served = result.completed;
        side.everyServer = secondsSince(start, end);
        side.gap = BENCH_LongestGap(probe.answers, start, end + std::chrono::milliseconds(200));
        side.errors = result.errors;
        side.firstError = result.firstError;
        if (probe.errors > 0)
            side.probeError = probe.firstError;
        // Asked once the probe has stopped, and without someOf: now every server must be in the
        // list, in order, within 5 s.
        side.finalListed = askFinalList(port, population.listOrder, 5, side.finalOutcome);
    };

    if (!runner->start() || !runner->waitStarted(std::chrono::milliseconds(static_cast<long>(options_.timeout * 1000)))) {
        Figures figures;
        figures.fail("start-up: " + runner->error());
        return figures;
    }
    // Drops the turns of the start-up, including the first load of the lists, from the figure
    // taken after the phase.
    runner->takeLongestTurn();
    phase(runner->port, processCpu(runner->pid), seen.master);
    std::printf("# restart: the master served %llu of %d servers, the last after %.0f ms (%llu errors%s%s)\n",
                static_cast<unsigned long long>(seen.master.served), servers, seen.master.everyServer * 1000,
                static_cast<unsigned long long>(seen.master.errors), seen.master.errors > 0 ? ": " : "",
                seen.master.firstError.c_str());
    std::fflush(stdout);
    // The file is written every second: wait for the one that covers the last turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    seen.longestTurnMs = runner->takeLongestTurn();
    // Has to be asked before the runner is retired. The answer is used only at the end, where an
    // exit fails the figures even when every server had been served.
    const bool alive = runner->alive();
    // Its resends would only crowd the ceiling's core.
    retire(runner);

    // Offers the same steps as a master: a challenge brings a verification message, the
    // verification the whole ban list in parts, and a launcher's request the full server list,
    // which is complete from the start.
    CeilingProgram program;
    program.mode = CeilingProgram::Mode::ByCode;
    program.byCode[CHALLENGE_SERVER] = BENCH_MasterVerify(BENCH_ID_STRING, 0x9E3779B9u);
    program.untilKnownCode = CHALLENGE_SERVER;
    program.knownByCode = CHALLENGE_SERVER_VERIFY;
    program.byCode[CHALLENGE_SERVER_VERIFY] = BENCH_MasterBanlist(BENCH_ID_STRING, PARTS_REVISION, lists);
    program.byCode[CHALLENGE_LAUNCHER] = BENCH_MasterPartsList(population.all);
    {
        Ceiling ceiling(options_.core, program);
        phase(ceiling.port(), [&] { return ceiling.cpuSeconds(); }, seen.ceiling);
    }
    std::printf("%s\n", BENCH_RestartNote(seen).c_str());
    Figures figures = BENCH_JudgeRestart(seen, servers);
    if (!alive)
        figures.fail("master: it exited");
    return figures;
}

Figures BENCH_JudgeRestart(const RestartObservation& seen, int servers)
{
    Figures figures;
    figures.scenario = "restart";
    figures.servers = servers;
    // Works from the noted values alone, without a process or socket. Each side gets at most one
    // reason, the first that applies, and both are always judged. The gap, the drops and the
    // repeated verifications fail nothing; they only appear in the note.
    auto judge = [&](const RestartSide& side, const std::string& which) {
        if (side.errors > 0)
            figures.fail(which + ": " + std::to_string(side.errors) + " errors: " + side.firstError);
        else if (!side.probeError.empty())
            figures.fail(which + ": probe launcher: " + side.probeError);
        else if (side.served != static_cast<std::uint64_t>(servers))
            figures.fail(which + ": only " + std::to_string(side.served) + " of the " + std::to_string(servers) +
                         " servers had their whole list");
        else if (!side.finalListed)
            figures.fail(which + ": the final list: " + side.finalOutcome);
    };
    judge(seen.master, "master");
    judge(seen.ceiling, "ceiling");
    // Servers a second until the last one was served: 1000 servers after 20 s give 50. No time
    // measured gives 0.
    auto rate = [](const RestartSide& side) {
        return side.everyServer > 0 ? static_cast<double>(side.served) / side.everyServer : 0;
    };
    figures.master = rate(seen.master);
    figures.ceiling = rate(seen.ceiling);
    figures.masterCpu = seen.master.cpuSeconds / std::max(seen.master.everyServer, 1e-3);
    // The same bound of 80% as in BENCH_Record, here worked out from CPU time and phase length.
    figures.generatorLimit = seen.ceiling.cpuSeconds / std::max(seen.ceiling.everyServer, 1e-3) < 0.8;
    figures.longestTurnMs = seen.longestTurnMs;
    return figures;
}

std::string BENCH_RestartNote(const RestartObservation& seen)
{
    // The outcomes may hold a reader's error text of any length; snprintf cuts what does not fit
    // instead of writing past the buffer.
    char text[2048];
    std::snprintf(text, sizeof(text),
                  "# restart: every server had its whole list after %.0f ms (ceiling: %.0f ms); longest gap in answers "
                  "to the probe launcher %.0f ms (ceiling: %.0f ms); the master's longest turn %.0f ms; the final "
                  "list: %s (ceiling: %s); its socket dropped %llu datagrams (ceiling: %llu), %llu servers were "
                  "asked to verify again (ceiling: %llu)",
                  seen.master.everyServer * 1000, seen.ceiling.everyServer * 1000, seen.master.gap * 1000,
                  seen.ceiling.gap * 1000, seen.longestTurnMs, seen.master.finalOutcome.c_str(),
                  seen.ceiling.finalOutcome.c_str(), static_cast<unsigned long long>(seen.master.socketDrops),
                  static_cast<unsigned long long>(seen.ceiling.socketDrops),
                  static_cast<unsigned long long>(seen.master.reverified),
                  static_cast<unsigned long long>(seen.ceiling.reverified));
    return text;
}

namespace {
// Moves the thread to `core` and keeps it busy there for a while.
void warmCore(int core)
{
    // The thread stays pinned to this core afterwards, so the caller has to move it away before
    // the master starts there.
    BENCH_PinThread(core);
    const auto until = Clock::now() + std::chrono::milliseconds(30);
    while (Clock::now() < until) {
    }
}
}  // namespace

// Four list files of E entries: the time to the "IP address" line and to the
// end of the summary. The ceiling reads the same four files and binds a
// socket. Each round starts the master once and runs the ceiling once; a
// side's figure is its rounds' count over their summed time, as elsewhere.
Figures Bench::startup(int)
{
    Figures figures;
    // The thread is moved below; the scenarios after this one find it where it was.
    cpu_set_t before;
    const bool haveBefore = ::sched_getaffinity(0, sizeof(before), &before) == 0;
    // Restores the core set on every way out, the early return after a failed start included. It
    // refers to `before`, which is declared earlier and so still exists when the destructor runs.
    // If the set could not be read, nothing is put back.
    struct Restore {
        const cpu_set_t& set;
        bool have;
        ~Restore()
        {
            if (have)
                ::sched_setaffinity(0, sizeof(set), &set);
        }
    } restore{before, haveBefore};
    const int rounds = std::max(1, options_.rounds);
    double addressSum = 0, summarySum = 0, bareSum = 0, cpuSum = 0;
    // The high starting value makes the first counted round set the minimum.
    double summaryLeast = 1e9, summaryMost = 0;
    // A first round is not counted, only shown: the first start-up after the
    // machine idled also pays for its memory coming back (on a virtual
    // machine, pages the host took back while it idled, slower by far in
    // large pages), which measures the idling more than either side.
    double firstSummary = 0, firstBare = 0;
    std::size_t bytes = 0;
    // Round -1 is the one that is not counted: 3 rounds make four passes, of which three enter the
    // sums.
    for (int round = -1; round < rounds; ++round) {
        // A new runner for each pass, with a directory of its own. It has to live to the end of
        // the pass, because the ceiling reads the list files from that directory after the master
        // has stopped.
        MasterRunner runner(options_.master, options_.core);
        BENCH_WriteListFiles(runner.directory(), options_.entries);
        // Files written long before, as a master's lists are: their write-back
        // does not run beside the start-up timed.
        ::sync();
        // Each side starts on a core kept busy just before: a core that has
        // idled (here while the files were written) runs slower for a while,
        // which would count against whichever side follows the idling.
        warmCore(options_.core);
        // The bench waits on a load core, out of the master's way.
        BENCH_PinThread(options_.loadCores.empty() ? -1 : options_.loadCores.front());
        if (!runner.start() ||
            !runner.waitStarted(std::chrono::milliseconds(static_cast<long>(options_.timeout * 1000)))) {
            figures.fail("start-up: " + runner.error());
            return figures;
        }
        const double address = secondsSince(runner.started, runner.addressLine);
        const double summary = secondsSince(runner.started, runner.summaryEnd);
        // Read before stop(), as the process must still exist for it.
        peakRss_ = std::max(peakRss_, BENCH_PeakRssKib(runner.pid));
        runner.stop();
        // cpuSecondsAtExit is set only once the process has been reaped, so stop() must come
        // first. A value of -1, when it stayed unknown, counts as 0.
        if (round >= 0) {
            addressSum += address;
            summarySum += summary;
            summaryLeast = std::min(summaryLeast, summary);
            summaryMost = std::max(summaryMost, summary);
            // Counted once it has ended: the system's clock ticks are too coarse
            // for a start-up of a few milliseconds. It idles from its summary to its end.
            cpuSum += std::max(runner.cpuSecondsAtExit, 0.0);
        } else {
            firstSummary = summary;
        }

        // The ceiling on the master's core, as in every scenario.
        warmCore(options_.core);
        // The ceiling runs in this very thread, which warmCore has just pinned to the master's
        // core; the master is gone by now, so nothing shares it.
        auto start = Clock::now();
        // Reset in each pass, so the printed number is the size of the four files once and not a
        // sum over the rounds.
        bytes = 0;
        for (const char* name : {"banlist.txt", "whitelist.txt", "multiserver_whitelist.txt", "blocklist.txt"}) {
            std::ifstream file(runner.directory() / name, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            bytes += text.size();
        }
        // Port 0 lets the system choose a free one. The socket is closed at the end of the pass,
        // after the time has been read, so closing it is not counted.
        UdpSocket socket(LOOPBACK_MASTER, 0, false);
        (round >= 0 ? bareSum : firstBare) += secondsSince(start);
    }
    figures.masterCpu = cpuSum / std::max(summarySum, 1e-3);
    std::printf("# startup: a first round, not counted: end of the summary after %.1f ms (ceiling: %.1f ms)\n",
                firstSummary * 1000, firstBare * 1000);
    std::printf("# startup: %d round%s: \"IP address\" line after %.1f ms, end of the summary after %.1f ms "
                "(%.1f to %.1f) (ceiling: %zu bytes read and a socket bound in %.1f ms)\n",
                rounds, rounds == 1 ? "" : "s", addressSum / rounds * 1000, summarySum / rounds * 1000,
                summaryLeast * 1000, summaryMost * 1000, bytes, bareSum / rounds * 1000);
    // Given as start-ups a second so that more is better, as with the other scenarios: 3 rounds of
    // 20 ms each make 3 / 0.06 = 50.
    figures.master = rounds / summarySum;
    figures.ceiling = rounds / bareSum;
    return figures;
}

std::string BENCH_FormatLine(const Figures& f, int entries)
{
    // Taken from the exact rates and not from the printed ones, so dividing the two numbers in the
    // line may give a slightly different result.
    const std::string ratio = ratioText(f.master, f.ceiling);
    std::string line = "scenario=" + f.scenario + " servers=" + std::to_string(f.servers) +
                       " entries=" + std::to_string(entries) + " master=" + rateText(f.master) +
                       "/s ceiling=" + rateText(f.ceiling) + "/s ratio=" + ratio +
                       " master_cpu=" + std::to_string(static_cast<int>(std::lround(f.masterCpu * 100))) + "%";
    // Optional fields appear only when they were measured, and a negative value means they were
    // not. A longest turn of 0 ms is therefore still printed.
    if (f.longestTurnMs >= 0)
        line += " longest_turn_ms=" + std::to_string(static_cast<long>(std::lround(f.longestTurnMs)));
    if (f.empty >= 0) {
        line += " empty=" + rateText(f.empty) + "/s full_vs_empty=" + ratioText(f.master, f.empty);
    }
    if (f.other >= 0)
        line += " other=" + rateText(f.other) + "/s this_vs_other=" + ratioText(f.master, f.other);
    // Startup puts no load from the lanes on either side, so a limit set by the load would mean
    // nothing there.
    if (f.generatorLimit && f.scenario != "startup")
        line += " limit=generator";
    // Comes last, after the rates, which are printed for a failed scenario as well.
    if (!f.passed)
        line += " failed";
    return line;
}

}  // namespace bench
