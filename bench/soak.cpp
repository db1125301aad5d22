/*
 * Puts a running master server under a long, paced mix of valid, malformed and unwelcome datagrams
 * and judges whether it still serves exact lists, keeps its timers and holds its memory steady.
 * BENCH_RunSoak goes through set-up, flood, watch, report and judgement in that order, passing the
 * state on in SoakSetup, SoakFlood and SoakWatch. Each lane's thread sends its share of the flood,
 * while one probe thread plays well-behaved clients beside them and checks what comes back. The
 * threads share their results without locks, so observe joins them before it reads those. A failed
 * set-up prints its reason and ends the run with a failing exit code.
 */
#include "bench/soak.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "bench/list_files.h"
#include "bench/workloads.h"
#include "master/dispatcher.h"
#include "network/net_buffer.h"
#include "network/udp.h"

namespace bench {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr double announceEvery = 20;  // the listed servers; the master drops one after 60 s of silence
constexpr double probeEvery = 5;      // the probe server and the probe launcher
constexpr double probeLimit = 1;      // a probe list comes whole within this
constexpr double probeGiveUp = 3;     // after which it counts as missing
constexpr double settledAfter = 30;   // seconds of flood after which memory holds still
constexpr long growthLimitKib = 1024;
constexpr double receiptCheckEvery = 11;  // clock seconds between the master's receipt checks
// Must equal the number of checks BENCH_JudgeSoak pushes whatever the length of the run: the final
// list, the probe lists, memory and the master being alive.
constexpr int soakChecksAlways = 4;  // the checks of every run, failed all when the set-up fails
// Passed to the registration stage as its linger time.
constexpr std::chrono::milliseconds settle{2000};

// One /16 of senders for each kind of the flood (see SenderBlock for the others).
enum SoakBlock : std::uint32_t {
    // The later names count up from here, so BLOCK_BANNED is 215 and BLOCK_BLOCKED is 216. setUp
    // turns those two numbers into the wildcards of the list files, which is what makes their
    // senders banned or blocked.
    BLOCK_GARBAGE = 210,
    BLOCK_TINY,
    BLOCK_OVERSIZED,
    BLOCK_PAST_LIMIT,
    BLOCK_UNKNOWN,
    BLOCK_BANNED,
    BLOCK_BLOCKED,
    BLOCK_WRONG_VERSION,
    BLOCK_BOGUS_VERIFY,
    BLOCK_BOGUS_RECEIPT,
    BLOCK_FRESH_LAUNCHER,
    BLOCK_PROBE_SERVER = 251,
};

// Indexes kindTable, the pools and the counters, so the order here must be the order of the rows
// in kindTable. A kind added in one place only would shift names, blocks and shares against each
// other.
enum Kind {
    GARBAGE,
    TINY,
    OVERSIZED,
    PAST_LIMIT,
    UNKNOWN,
    BANNED,
    BLOCKED,
    WRONG_VERSION,
    BOGUS_VERIFY,
    BOGUS_RECEIPT,
    HEARTBEAT,
    FRESH_LIST,
    // The number of kinds, used as an array size and loop bound; it has to stay last.
    KINDS
};

// A row ties a kind to the name it is reported under, the block its senders come from and its
// share of the schedule. The shares now add up to 1000, but makeSchedule takes whatever sum it
// finds as the length of the schedule.
struct KindRow {
    const char* name;
    std::uint32_t block;  // 0: the listed servers
    int perThousand;
};

// Cheap kinds most, the dear ones (a whole list, a long decode, a large copy) a few.
const std::array<KindRow, KINDS> kindTable = {{
    {"garbage", BLOCK_GARBAGE, 150},
    {"tiny", BLOCK_TINY, 100},
    {"oversized", BLOCK_OVERSIZED, 2},
    {"past_limit", BLOCK_PAST_LIMIT, 3},
    {"unknown", BLOCK_UNKNOWN, 120},
    {"banned", BLOCK_BANNED, 100},
    {"blocked", BLOCK_BLOCKED, 60},
    {"wrong_version", BLOCK_WRONG_VERSION, 80},
    {"bogus_verify", BLOCK_BOGUS_VERIFY, 100},
    {"bogus_receipt", BLOCK_BOGUS_RECEIPT, 80},
    {"heartbeat", 0, 185},
    {"fresh_list", BLOCK_FRESH_LAUNCHER, 20},
}};

// The default for `end` is evaluated at each call, so leaving it out measures up to now. An `end`
// before `start` gives a negative number.
double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now())
{
    return Seconds(end - start).count();
}

// The cast is needed because a count of seconds held in a double does not convert to the clock's
// own duration by itself. What is finer than a clock tick is cut off.
Clock::time_point after(Clock::time_point from, double seconds)
{
    return from + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// Builds an unencoded message by letting `write` fill a temporary buffer. The bytes are copied out
// before the buffer is freed, so the result stands on its own; callers pass it to BENCH_Encode
// before sending.
template <typename Write>
Bytes message(Write write)
{
    NetBuffer buffer;
    // Room for 131072 bytes, far more than the few fields written by the callers here.
    NETWORK_InitBuffer(&buffer, 1 << 17, NET_BUFFER_WRITE);
    NETWORK_ClearBuffer(&buffer);
    write(&buffer.stream);
    Bytes bytes(buffer.storage, buffer.storage + NETWORK_BufferLength(&buffer));
    NETWORK_FreeBuffer(&buffer);
    return bytes;
}

// Takes the generator by reference, so each call moves it on and the order of the calls in
// makePools decides what every pool holds.
Bytes randomBytes(std::mt19937& random, std::size_t length)
{
    Bytes bytes(length);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// A datagram under the receive limit whose message is far over it: a long
// run of the byte with the shortest code.
Bytes pastLimitDatagram()
{
    // Finds the byte that encodes shortest by encoding a run of 4096 of each value and comparing
    // sizes. On a tie the lower value stays, as only a strictly smaller size replaces it.
    std::size_t shortest = 0;
    std::uint8_t value = 0;
    for (int candidate = 0; candidate < 256; ++candidate) {
        std::size_t size = BENCH_Encode(Bytes(4096, static_cast<std::uint8_t>(candidate))).size();
        if (shortest == 0 || size < shortest)
            shortest = size, value = static_cast<std::uint8_t>(candidate);
    }
    // Starts at four times the receive limit and comes down 1024 bytes at a time, so the first
    // datagram that fits is the one with the longest message of the lengths tried. No length at or
    // under the limit is tried, which keeps the message past it.
    for (std::size_t length = 4 * NETWORK_RECEIVE_BUFFER_SIZE; length > NETWORK_RECEIVE_BUFFER_SIZE; length -= 1024) {
        Bytes datagram = BENCH_Encode(Bytes(length, value));
        // Both conditions must hold: the encoded form is below the receive limit, and its first
        // byte is not 255. A candidate failing either is passed over for a shorter one.
        if (datagram.size() < NETWORK_RECEIVE_BUFFER_SIZE && datagram[0] != 255)
            return datagram;
    }
    // Reached when no length qualifies; the pool then holds one empty datagram.
    return {};
}

// Ready-made datagrams for each kind, built once so that the flood spends no time encoding. The
// lanes share them and queue pointers to their bytes, so nothing may change them while the flood
// runs.
struct Pools {
    std::array<std::vector<Bytes>, KINDS> datagrams;
};

Pools makePools()
{
    // The fixed seed gives the same random datagrams on every run, so that two runs can be
    // compared.
    std::mt19937 random(0x50A4);
    Pools pools;
    auto& d = pools.datagrams;
    // Lengths run from 4 to 403 bytes, which leaves the lengths of 1 to 3 bytes to the tiny kind.
    for (int i = 0; i < 64; ++i)
        d[GARBAGE].push_back(randomBytes(random, 4 + random() % 400));
    // Sixteen datagrams each of 1, 2 and 3 bytes, as i % 3 goes round.
    for (int i = 0; i < 48; ++i)
        d[TINY].push_back(randomBytes(random, 1 + i % 3));
    // Begins one byte past the receive limit, the smallest size that no longer fits, and goes up
    // from there.
    for (std::size_t length : {NETWORK_RECEIVE_BUFFER_SIZE + 1, 24000u, 32768u, 65000u})
        d[OVERSIZED].push_back(randomBytes(random, length));
    d[PAST_LIMIT].push_back(pastLimitDatagram());
    for (std::int32_t code : {12345, -7, 0, 198, 200, 5660021, 5660031, CHALLENGE_LAUNCHER + 1000})
        d[UNKNOWN].push_back(BENCH_Encode(message([&](BufferStream* s) {
            NETWORK_WriteLong(s, code);
            NETWORK_WriteString(s, "soak");
        })));
    // These are well-formed requests, one of a launcher and one of a server. What makes them
    // banned is the sender's block, through the list setUp writes, and not their content.
    d[BANNED].push_back(BENCH_LauncherPartsRequest());
    d[BANNED].push_back(BENCH_ServerChallenge(BENCH_ID_STRING, OLD_REVISION));
    // As with the banned kind, the messages are well formed and the sender's block decides; the
    // second one announces another revision.
    d[BLOCKED].push_back(BENCH_ServerChallenge("blocked", OLD_REVISION));
    d[BLOCKED].push_back(BENCH_ServerChallenge(BENCH_ID_STRING, PARTS_REVISION));
    for (std::int32_t version : {0, 1, 3, 999, -1})
        d[WRONG_VERSION].push_back(BENCH_Encode(message([&](BufferStream* s) {
            NETWORK_WriteLong(s, CHALLENGE_LAUNCHER);
            NETWORK_WriteShort(s, version);
        })));
    // Odd entries carry the benchmark's id string and even ones a different string; each has a
    // random number in place of one the master handed out.
    for (int i = 0; i < 16; ++i)
        d[BOGUS_VERIFY].push_back(BENCH_VerifyAnswer(i % 2 ? BENCH_ID_STRING : "bogus", random()));
    d[BOGUS_RECEIPT].push_back(BENCH_BanlistReceipt(BENCH_ID_STRING));
    d[BOGUS_RECEIPT].push_back(BENCH_BanlistReceipt("bogus"));
    // A receipt cut short: the code alone, with no id string after it.
    d[BOGUS_RECEIPT].push_back(BENCH_Encode(message([](BufferStream* s) { NETWORK_WriteLong(s, CHALLENGE_BANLIST_RECEIPT); })));
    // The same announcement the listed servers register with. runFlood also takes this first entry
    // for their regular rounds, so the pool must not be empty.
    d[HEARTBEAT].push_back(BENCH_ServerChallenge(BENCH_ID_STRING, OLD_REVISION));
    d[FRESH_LIST].push_back(BENCH_LauncherPartsRequest());
    return pools;
}

// The kinds in a fixed shuffled order, each as often as its share.
std::vector<int> makeSchedule()
{
    // Lays each kind down as often as its share before shuffling, so one pass over the schedule
    // holds the exact mix: of 1000 entries, 185 are heartbeats and 2 are oversized.
    std::vector<int> schedule;
    for (int kind = 0; kind < KINDS; ++kind)
        schedule.insert(schedule.end(), static_cast<std::size_t>(kindTable[kind].perThousand), kind);
    // A generator of its own with a fixed seed, so the order does not depend on how many random
    // numbers makePools drew.
    std::shuffle(schedule.begin(), schedule.end(), std::mt19937(0x50A4));
    return schedule;
}

// Reads the resident memory of a process from its status file under /proc. Zero means that no
// figure was found, as when the process is gone, and BENCH_JudgeSoak fails the memory check on a
// zero.
long residentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The offset of 6 skips "VmRSS:"; atol passes over the blanks and stops at the unit, so
        // "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Answers a ban list the master resends with the receipt it waits for.
bool isBanlist(const InDatagram& d, Bytes& scratch)
{
    // Only the test is made here; sending the receipt is left to the caller, and for the mute
    // server the caller sends none. The decoded message stays in `scratch`. The check for an empty
    // message must come before its first byte is read.
    return BENCH_Decode(d.bytes, d.length, scratch) && !scratch.empty() &&
           (scratch[0] == TO_SERVER_BANLIST || scratch[0] == TO_SERVER_BANLIST_PART);
}

// What one lane counted. runFlood fills a local copy and returns it, so no two threads add to the
// same counters; report sums them afterwards.
struct FloodResult {
    std::array<std::uint64_t, KINDS> sent{};
    std::uint64_t bytesSent = 0;
    // Datagrams handed to a socket's send but not accepted. They are still part of `sent`, which
    // counts at queueing.
    std::uint64_t sendFailures = 0;
    std::uint64_t announcements = 0;
    std::uint64_t replies = 0;
    std::uint64_t replyBytes = 0;
    std::uint64_t banlistResends = 0;
    std::uint64_t skipped = 0;  // not sent: the lane was held up
};

// One lane's share of the flood, paced to `rate` a second in bursts of a
// millisecond, with its listed servers announcing every 20 s from their own
// sockets. What comes back is read and counted; a resent ban list is
// acknowledged.
FloodResult runFlood(Lane& lane, int lanes, const std::vector<FloodSender>& servers, const Pools& pools,
                     const std::vector<int>& schedule, double rate, Clock::time_point start, Clock::time_point stop)
{
    BENCH_PinThread(lane.core);
    FloodResult result;
    // One queue for each server slot and a last one for the launcher socket, which also carries
    // every kind of the flood except heartbeats. Entries point at bytes owned elsewhere, so those
    // bytes have to live until the next flush.
    std::array<std::vector<OutDatagram>, LAUNCHER_SLOT + 1> out;
    std::array<std::uint32_t, KINDS> counters{};
    std::vector<InDatagram> batch;
    const Bytes& challenge = pools.datagrams[HEARTBEAT][0];
    Bytes receipt = BENCH_BanlistReceipt(BENCH_ID_STRING), scratch;
    // Each lane enters the schedule 97 places after the one before, so that they do not send the
    // same kind in step. `announced` starts at its end value, meaning that no round of
    // announcements is under way.
    std::size_t cursor = static_cast<std::size_t>(lane.index) * 97, heartbeat = 0, announced = servers.size();
    Clock::time_point nextAnnounce = start;
    std::uint64_t total = 0;
    // All lanes wait for the same start. It also keeps the elapsed time below from being negative,
    // which would not survive the conversion to an unsigned count.
    std::this_thread::sleep_until(start);

    // Sends what each socket has queued and empties the queues whether or not all of it was
    // accepted. A refused datagram is counted and not tried again.
    auto flush = [&] {
        for (int slot = 0; slot <= LAUNCHER_SLOT; ++slot) {
            auto& queue = out[static_cast<std::size_t>(slot)];
            if (queue.empty())
                continue;
            int sent = lane.sockets[static_cast<std::size_t>(slot)]->send(queue.data(), static_cast<int>(queue.size()));
            result.sendFailures += queue.size() - static_cast<std::size_t>(sent);
            queue.clear();
        }
    };
    // Queues one datagram without copying its bytes. When a queue reaches BATCH entries all the
    // queues are sent, so none grows past that size.
    auto add = [&](int slot, std::uint32_t ip, const Bytes& datagram) {
        auto& queue = out[static_cast<std::size_t>(slot)];
        queue.push_back({ip, LOOPBACK_MASTER, lane.target, datagram.data(), static_cast<std::uint32_t>(datagram.size())});
        if (queue.size() == static_cast<std::size_t>(BATCH))
            flush();
    };

    for (auto now = Clock::now(); now < stop; now = Clock::now()) {
        // The listed servers' announcements, a few dozen a millisecond.
        if (announced == servers.size() && now >= nextAnnounce) {
            // A new round begins only when the last one is finished. The next time is counted from
            // the planned one and not from now, so a late start does not push back the rounds
            // after it.
            announced = 0;
            nextAnnounce = after(nextAnnounce, announceEvery);
        }
        // At most 50 a pass keeps a round from becoming a burst of its own: 2000 servers on a lane
        // are spread over 40 passes.
        for (int n = 0; n < 50 && announced < servers.size(); ++n, ++announced) {
            add(servers[announced].slot, servers[announced].ip, challenge);
            ++result.announcements;
        }
        // How many datagrams should have gone out since the start. Working from the total elapsed
        // time keeps rounding in single passes from adding up.
        auto due = static_cast<std::uint64_t>(rate * secondsSince(start, now));
        // A lane that was held up does not catch up in one burst: the master
        // would meet that burst, not the set rate.
        auto most = static_cast<std::uint64_t>(rate * 0.002) + BATCH;
        // At 50000 a second `most` is 100 plus BATCH. If the lane is 40 further behind than that,
        // 40 go to `skipped` and `total` moves up by 40, leaving exactly `most` to send. So
        // `total` holds the sent and the skipped together.
        if (due > total + most)
            result.skipped += due - most - total, total = due - most;
        for (; total < due; ++total) {
            int kind = schedule[cursor++ % schedule.size()];
            // A lane without listed servers has nobody to send a heartbeat for, and the modulo
            // below would divide by zero. The datagram is sent and counted as garbage instead,
            // which keeps the rate.
            if (kind == HEARTBEAT && servers.empty())
                kind = GARBAGE;
            const auto& pool = pools.datagrams[static_cast<std::size_t>(kind)];
            // Counts within the kind, and so chooses both the next datagram of the pool and the
            // next sender of the block.
            std::uint32_t n = counters[static_cast<std::size_t>(kind)]++;
            const Bytes& datagram = pool[n % pool.size()];
            if (kind == HEARTBEAT) {
                // Goes round the lane's own servers, through the socket of their slot, so the
                // master sees the address that registered.
                const FloodSender& server = servers[heartbeat++ % servers.size()];
                add(server.slot, server.ip, datagram);
            } else {
                // Lanes take turns through each block, so no two send as the same IP.
                std::uint32_t ip = BENCH_Sender(kindTable[static_cast<std::size_t>(kind)].block,
                                                n * static_cast<std::uint32_t>(lanes) + static_cast<std::uint32_t>(lane.index));
                add(LAUNCHER_SLOT, ip, datagram);
            }
            ++result.sent[static_cast<std::size_t>(kind)];
            result.bytesSent += datagram.size();
        }
        // Whatever did not fill a batch goes out before the wait, or it would sit in the queue for
        // the length of it.
        flush();
        pollfd waits[LAUNCHER_SLOT + 1];
        // The poll sets the pace: it sleeps up to a millisecond when nothing arrives, and the next
        // pass sends what came due meanwhile.
        for (int slot = 0; slot <= LAUNCHER_SLOT; ++slot)
            waits[slot] = {lane.fds[static_cast<std::size_t>(slot)], POLLIN, 0};
        ::poll(waits, LAUNCHER_SLOT + 1, 1);
        for (int slot = 0; slot <= LAUNCHER_SLOT; ++slot) {
            if ((waits[slot].revents & POLLIN) == 0)
                continue;
            // Reads until the socket is empty, so that replies do not pile up in its buffer from
            // one pass to the next.
            while (lane.sockets[static_cast<std::size_t>(slot)]->receive(batch) > 0) {
                for (const InDatagram& d : batch) {
                    ++result.replies;
                    result.replyBytes += d.length;
                    // Replies on the launcher socket are counted but never decoded, which would
                    // cost the lane time it needs for sending. The slot test comes first for that
                    // reason.
                    if (slot != LAUNCHER_SLOT && isBanlist(d, scratch)) {
                        ++result.banlistResends;
                        add(slot, d.local, receipt);
                    }
                }
            }
        }
        // Sends the receipts queued above before the loop can end, as nothing is flushed after it.
        flush();
    }
    return result;
}

// The probe server (registered before the flood, announcing every 5 s) and the
// probe launcher (a fresh address every 5 s, the whole list read strictly).
class Probes {
public:
    Probes(std::uint16_t port, const BanLists& lists)
        : port_(port), lists_(lists), server_(0, 4 << 20, true), launcher_(0, 32 << 20, true)
    {
    }
    // Destroying a thread that is still joinable would end the program. If the probes are running,
    // this blocks until they are through.
    ~Probes() { join(); }
    ServerAddress serverAddress() const { return {serverIp_, server_.port()}; }
    // Registered beside the probe server, both hidden from the lists: one goes
    // on announcing but never acknowledges its ban list, the other falls
    // silent once registered.
    ServerAddress muteAddress() const { return {muteIp_, mute_.port()}; }
    ServerAddress quitterAddress() const { return {quitterIp_, quitter_.port()}; }
    Clock::time_point quitterHeard;  // when the master last heard the silent server
    // Appended to by the probe thread with no lock, so it may be read only after join. The same
    // holds for the counters below.
    std::vector<Clock::time_point> muteResends;  // when the mute server was sent its ban list again

    // Registers the three one after another and stops at the first failure. Each has the whole of
    // `limit` for itself, so a limit of 10 s can take up to 30 s. It must come before start, whose
    // thread reads the same sockets.
    bool registerServer(double limit, std::string& error)
    {
        return registerOn(server_, serverIp_, 1, true, limit, error) &&
               registerOn(mute_, muteIp_, 0, false, limit, error) &&
               registerOn(quitter_, quitterIp_, 0, true, limit, error);
    }

    // Registers the server of `ip` on `socket`: with enforcement 0 it is never
    // shown in a list. Without `acknowledge` it sends no receipt for its ban list.
    bool registerOn(UdpSocket& socket, std::uint32_t ip, std::int32_t enforcement, bool acknowledge, double limit,
                    std::string& error)
    {
        // Goes through the whole exchange on the calling thread: announce, answer the verification
        // request, read the ban list, acknowledge it. Each message is sent once, so one lost on
        // the way shows as a failure at the deadline.
        auto deadline = after(Clock::now(), limit);
        Bytes challenge = BENCH_ServerChallenge(BENCH_ID_STRING, OLD_REVISION, enforcement), scratch;
        send(socket, ip, challenge);
        // 0 while waiting for the verification request, 1 while reading the ban list. It also
        // tells which of the two was missing when time runs out.
        int stage = 0;
        BanlistMessageReader banlist(BENCH_ID_STRING, lists_);
        std::vector<InDatagram> batch;
        while (Clock::now() < deadline) {
            BENCH_WaitReadable({socket.fd()}, 10);
            while (socket.receive(batch) > 0) {
                for (const InDatagram& d : batch) {
                    if (!BENCH_Decode(d.bytes, d.length, scratch)) {
                        error = "a reply that does not decode";
                        return false;
                    }
                    if (stage == 0) {
                        VerifyReader verify(BENCH_ID_STRING);
                        // The request has to be whole in a single message; a reply that would need
                        // more counts as an error here.
                        if (verify.feed(scratch.data(), static_cast<std::int32_t>(scratch.size())) != ReadStatus::Complete) {
                            error = verify.error();
                            return false;
                        }
                        send(socket, ip, BENCH_VerifyAnswer(BENCH_ID_STRING, verify.number));
                        // The silence of this server is measured from this moment, and nothing is
                        // announced for it later.
                        if (ip == quitterIp_)
                            quitterHeard = Clock::now();
                        stage = 1;
                        continue;
                    }
                    ReadStatus status = banlist.feed(scratch.data(), static_cast<std::int32_t>(scratch.size()));
                    if (status == ReadStatus::Wrong) {
                        error = banlist.error();
                        return false;
                    }
                    // Leaving out the receipt for the mute server is what makes the master send
                    // the list again, and those resends are how its receipt check is timed.
                    if (status == ReadStatus::Complete) {
                        if (acknowledge)
                            send(socket, ip, BENCH_BanlistReceipt(BENCH_ID_STRING));
                        return true;
                    }
                }
            }
        }
        error = stage == 0 ? "no verification request" : "no whole ban list";
        return false;
    }

    // `expected` is kept by address and not copied, so it must outlive the thread and stay
    // unchanged while it runs.
    void start(const std::vector<ServerAddress>& expected, Clock::time_point begin, Clock::time_point stop, int core)
    {
        expected_ = &expected;
        // The times and the core are captured by value, since the parameters are gone when start
        // returns.
        thread_ = std::thread([=, this] { run(begin, stop, core); });
    }
    // Does nothing when the thread was never started or was already joined, so both observe and
    // the destructor may call it.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Asks once more from a fresh address and waits up to `limit` for the whole list.
    bool finalList(double limit, std::string& outcome)
    {
        // Uses the launcher socket and the address counter of the probe thread, so it may run only
        // after join. It also needs the expected list that start set.
        Asked pending{Clock::now(), PartsListReader(*expected_)};
        std::uint32_t ip = BENCH_Sender(BLOCK_PROBE, next_++);
        send(launcher_, ip, BENCH_LauncherPartsRequest());
        auto deadline = after(pending.at, limit);
        std::vector<InDatagram> batch;
        Bytes scratch;
        while (Clock::now() < deadline) {
            BENCH_WaitReadable({launcher_.fd()}, 10);
            while (launcher_.receive(batch) > 0) {
                for (const InDatagram& d : batch) {
                    // A reply to some earlier request can still be waiting in the socket; the
                    // address it was sent to tells it apart from this one.
                    if (d.local != ip)
                        continue;
                    if (!BENCH_Decode(d.bytes, d.length, scratch)) {
                        outcome = "a reply that does not decode";
                        return false;
                    }
                    ReadStatus status = pending.reader.feed(scratch.data(), static_cast<std::int32_t>(scratch.size()));
                    if (status == ReadStatus::Wrong) {
                        outcome = pending.reader.error();
                        return false;
                    }
                    if (status == ReadStatus::Complete) {
                        outcome = std::to_string(pending.reader.servers.size()) + " servers in " +
                                  std::to_string(static_cast<int>(secondsSince(pending.at) * 1000)) + " ms";
                        return true;
                    }
                }
            }
        }
        outcome = "no whole list within " + std::to_string(static_cast<int>(limit)) + " s";
        return false;
    }

    // Once the thread has ended, every request asked is counted in exactly one of whole, late,
    // missing and wrong.
    int asked = 0;
    int whole = 0;  // complete, exact and in time
    int late = 0;
    int missing = 0;
    int wrong = 0;
    // In seconds. A missing list counts with the give-up time of 3 s, while a wrong one is left
    // out.
    double slowest = 0;
    std::string firstError;
    int announcements = 0;
    int banlistResends = 0;

private:
    // A request under way: when it was sent, and the reader that has taken in the parts so far.
    struct Asked {
        Clock::time_point at;
        PartsListReader reader;
    };

    void send(UdpSocket& socket, std::uint32_t ip, const Bytes& datagram)
    {
        socket.sendOne({ip, LOOPBACK_MASTER, port_, datagram.data(), static_cast<std::uint32_t>(datagram.size())});
    }
    // Keeps the first text only, since later failures often follow from it. Any text at all makes
    // the probe check fail, even when every list was whole.
    void fail(const std::string& text)
    {
        if (firstError.empty())
            firstError = text;
    }

    // Body of the probe thread. Each pass sends what is due, reads the four sockets and then gives
    // up on requests that are too old.
    void run(Clock::time_point begin, Clock::time_point stop, int core)
    {
        BENCH_PinThread(core);
        Bytes challenge = BENCH_ServerChallenge(BENCH_ID_STRING, OLD_REVISION);
        Bytes muteChallenge = BENCH_ServerChallenge(BENCH_ID_STRING, OLD_REVISION, 0);
        Bytes request = BENCH_LauncherPartsRequest();
        Bytes receipt = BENCH_BanlistReceipt(BENCH_ID_STRING);
        Bytes scratch;
        // Requests not yet judged, by the address they were sent from. Each has an address of its
        // own, so the destination of a reply is enough to find its reader.
        std::map<std::uint32_t, Asked> open;
        std::vector<InDatagram> batch;
        // The launcher asks halfway between two of the server's announcements.
        Clock::time_point nextAnnounce = begin, nextAsk = after(begin, probeEvery / 2);
        auto now = Clock::now();
        // Nothing new is sent after `stop`, but the loop goes on until every open request is
        // judged, which takes little more than 3 s at most.
        while (now < stop || !open.empty()) {
            // The mute server announces along with the probe server, so that it stays registered
            // and goes on being sent its list. In a run of 60 s this happens at 0, 5 and so on up
            // to 55 s, 12 times.
            if (now < stop && now >= nextAnnounce) {
                send(server_, serverIp_, challenge);
                send(mute_, muteIp_, muteChallenge);
                ++announcements;
                nextAnnounce = after(nextAnnounce, probeEvery);
            }
            // The first request goes out 2.5 s into the flood and the next at 7.5 s, so 60 s hold
            // 12 of them. A run shorter than 2.5 s asks none, and BENCH_JudgeSoak fails a run
            // without requests.
            if (now < stop && now >= nextAsk) {
                std::uint32_t ip = BENCH_Sender(BLOCK_PROBE, next_++);
                open.emplace(ip, Asked{now, PartsListReader(*expected_)});
                send(launcher_, ip, request);
                ++asked;
                nextAsk = after(nextAsk, probeEvery);
            }
            BENCH_WaitReadable({server_.fd(), launcher_.fd(), mute_.fd()}, 5);
            while (mute_.receive(batch) > 0) {
                for (const InDatagram& d : batch) {
                    if (isBanlist(d, scratch))
                        muteResends.push_back(Clock::now());
                    else
                        fail("the mute server was sent something other than a ban list");
                }
            }
            // What reaches the silent server is read and thrown away. Its socket is left out of
            // the wait above, as nothing depends on its timing.
            while (quitter_.receive(batch) > 0) {
            }
            while (server_.receive(batch) > 0) {
                for (const InDatagram& d : batch) {
                    if (isBanlist(d, scratch)) {
                        ++banlistResends;
                        send(server_, serverIp_, receipt);
                    } else {
                        fail("the probe server was sent something other than a ban list");
                    }
                }
            }
            while (launcher_.receive(batch) > 0) {
                for (const InDatagram& d : batch) {
                    auto found = open.find(d.local);
                    if (found == open.end())
                        continue;  // the rest of a reply already judged
                    // A reply that does not decode never reaches the reader, so the reader has no
                    // error text of its own. The message below tells the two cases apart by that.
                    ReadStatus status = BENCH_Decode(d.bytes, d.length, scratch)
                                            ? found->second.reader.feed(scratch.data(), static_cast<std::int32_t>(scratch.size()))
                                            : ReadStatus::Wrong;
                    if (status == ReadStatus::More)
                        continue;
                    if (status == ReadStatus::Wrong) {
                        ++wrong;
                        fail("probe list " + std::to_string(found->second.reader.parts) + ": " +
                             (found->second.reader.error().empty() ? "a reply that does not decode"
                                                                   : found->second.reader.error()));
                    } else {
                        // A list whole after 0.8 s counts as whole, and one after 1.4 s is late
                        // even though its content is right.
                        double took = secondsSince(found->second.at);
                        slowest = std::max(slowest, took);
                        if (took <= probeLimit) {
                            ++whole;
                        } else {
                            ++late;
                            fail("a probe list took " + std::to_string(static_cast<int>(took * 1000)) + " ms");
                        }
                    }
                    // Once judged, the request is gone, and further datagrams to its address are
                    // ignored by the lookup above.
                    open.erase(found);
                }
            }
            // Taken after the sockets were read, so a list that has just become whole is counted
            // as such before its age is looked at.
            now = Clock::now();
            for (auto it = open.begin(); it != open.end();) {
                if (secondsSince(it->second.at, now) > probeGiveUp) {
                    ++missing;
                    fail("a probe list was not whole " + std::to_string(static_cast<int>(probeGiveUp)) + " s after its request");
                    slowest = std::max(slowest, probeGiveUp);
                    // Erasing invalidates the iterator, so the loop goes on from the one that
                    // erase returns.
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    std::uint16_t port_;
    const BanLists& lists_;
    UdpSocket server_;
    UdpSocket launcher_;
    UdpSocket mute_{0, 4 << 20, true};
    UdpSocket quitter_{0, 1 << 20, true};
    std::uint32_t serverIp_ = Loopback(BLOCK_PROBE_SERVER, 1, 1);
    std::uint32_t muteIp_ = Loopback(BLOCK_PROBE_SERVER, 1, 2);
    std::uint32_t quitterIp_ = Loopback(BLOCK_PROBE_SERVER, 1, 3);
    std::uint32_t next_ = 0;
    // Null until start is called.
    const std::vector<ServerAddress>* expected_ = nullptr;
    std::thread thread_;
};

std::string addressText(const ServerAddress& address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", address.ip >> 24, (address.ip >> 16) & 0xFF,
                  (address.ip >> 8) & 0xFF, address.ip & 0xFF, static_cast<unsigned>(address.port));
    return text;
}

std::string kib(long value)
{
    return std::to_string(value) + " KiB";
}

// What the set-up hands to the flood: the master running with its lists, the
// lanes and the listed servers each lane announces, the probes registered.
// Built in place and never moved: the probes and the flood's threads keep
// references into it.
struct SoakSetup {
    std::vector<std::unique_ptr<Lane>> lanes;
    int probeCore = -1;
    std::unique_ptr<MasterRunner> runner;
    BanLists lists;
    std::vector<std::vector<FloodSender>> perLane;
    // Declared after the runner and the lists, and so destroyed before them; the probes keep a
    // reference to the lists.
    std::unique_ptr<Probes> probes;
    std::vector<ServerAddress> expected;  // the final list, in list order
};

// The flood under way: what its lanes send and what they found, and when it
// began and ends. Built in place and never moved, as the lanes' threads write
// into it.
struct SoakFlood {
    Pools pools;
    std::vector<int> schedule;
    // One entry a lane, sized before the threads start. Growing it later would move the entries
    // while the threads write into them.
    std::vector<FloodResult> results;
    std::vector<std::thread> threads;
    SocketQueue queueBefore;
    double cpuBefore = 0;
    long rssStart = 0;
    std::uintmax_t logBefore = 0;
    double reference = 0;  // seconds into the flood from which memory must hold still
    bool shortRun = false;
    Clock::time_point start;
    Clock::time_point stop;
};

// What the watch over the flood and the readings after it saw, beside the
// figures the judgement takes (SoakObservation).
struct SoakWatch {
    double floodSeconds = 0;
    double cpu = 0;
    SocketQueue queueAfter;
    std::uint64_t deepestQueue = 0;
    // Looks, one about every 100 ms, at which the socket's drop count had changed since the look
    // before. It shows whether the drops were spread out or came together.
    int droppingTenths = 0;
    long rssPeakAfter = 0;
    double longestTurn = 0;
    std::size_t timedOut = 0;
    double shortest = 0;
    double longest = 0;
    // Empty until the timeout line is seen in the log. As the log is read about every 100 ms, the
    // time can be late by about that much.
    std::optional<Clock::time_point> quitterGone;
    SoakObservation judged;
};

// Starts the master with full lists, registers the listed servers and the
// probes. False, with `why`, when any of it failed.
bool setUp(const Options& options, SoakSetup& setup, std::string& why)
{
    // One lane for each load core, up to MAX_LANES; further cores are left unused.
    int count = std::min<int>(static_cast<int>(options.loadCores.size()), MAX_LANES);
    for (int i = 0; i < count; ++i)
        setup.lanes.push_back(std::make_unique<Lane>(i, options.loadCores[static_cast<std::size_t>(i)]));
    // The probe thread shares the first lane's core instead of taking one from the master.
    setup.probeCore = options.loadCores.empty() ? -1 : options.loadCores.front();

    setup.runner = std::make_unique<MasterRunner>(options.master, options.core);
    MasterRunner& runner = *setup.runner;
    auto wildcard = [](std::uint32_t block) { return "127." + std::to_string(block) + ".*.*"; };
    // The lists go into the runner's directory before the master is started. The wildcards come
    // out as "127.215.*.*" for the bans and "127.216.*.*" for the blocked block.
    setup.lists = BENCH_WriteListFilesWith(runner.directory(), options.entries, {wildcard(BLOCK_BANNED)},
                                           {wildcard(BLOCK_BLOCKED)});
    auto setupStart = Clock::now();
    if (!runner.start() || !runner.waitStarted(std::chrono::milliseconds(static_cast<long>(options.timeout * 1000)))) {
        why = "start-up: " + runner.error();
        return false;
    }

    // The listed servers, ten an IP, as the shared scenarios register them.
    std::vector<ServerAddress> all;
    auto& lanes = setup.lanes;
    setup.perLane.resize(lanes.size());
    // IPs are dealt to the lanes in turn, and all servers of an IP stay on one lane. With 25
    // servers and two lanes, the IPs hold 10, 10 and 5, so the first lane gets 15 servers and the
    // second 10.
    for (int first = 0, ipIndex = 0; first < options.servers; first += SERVER_SLOTS, ++ipIndex) {
        Lane& lane = *lanes[static_cast<std::size_t>(ipIndex) % lanes.size()];
        std::uint32_t ip = BENCH_Sender(BLOCK_LISTED, static_cast<std::uint32_t>(ipIndex));
        for (int slot = 0; slot < SERVER_SLOTS && first + slot < options.servers; ++slot) {
            // `all` collects the addresses as the lists should show them, and perLane the slot and
            // IP the lane needs to send as that server.
            all.push_back(lane.address(slot, ip));
            setup.perLane[static_cast<std::size_t>(lane.index)].push_back({slot, ip});
        }
    }
    ClosedLoopLimits limits;
    limits.window = 8;
    limits.stopStarting = after(Clock::now(), options.setupTimeout);
    // Starting and finishing have the same end, and the reply timeout below is as long as the
    // whole stage.
    limits.deadline = limits.stopStarting;
    limits.linger = settle;
    limits.replyTimeout = std::chrono::milliseconds(static_cast<long>(options.setupTimeout * 1000));
    // Each lane registers its own servers through the sockets it will flood from, so later
    // heartbeats come from the registered addresses. The target can be set only now that the
    // master has its port.
    LaneResult registered = BENCH_OnLanes(lanes, [&](Lane& lane) {
        lane.target = runner.port;
        RegisterWork work(setup.perLane[static_cast<std::size_t>(lane.index)], OLD_REVISION, setup.lists);
        return BENCH_RunClosedLoop(lane, work, limits);
    });
    // Both tests are needed: servers may be missing when time runs out without any error having
    // been counted.
    if (registered.errors > 0 || registered.completed != static_cast<std::uint64_t>(options.servers)) {
        why = "only " + std::to_string(registered.completed) + " of " + std::to_string(options.servers) +
              " servers registered" + (registered.errors > 0 ? " (" + registered.firstError + ")" : "");
        return false;
    }
    setup.probes = std::make_unique<Probes>(runner.port, setup.lists);
    std::string error;
    if (!setup.probes->registerServer(options.timeout, error)) {
        why = "the probe server: " + error;
        return false;
    }
    // Only the probe server joins the expected list. The mute and the silent server registered
    // with enforcement 0 and must not show up in it.
    all.push_back(setup.probes->serverAddress());
    setup.expected = BENCH_ListOrder(all);
    std::printf("# set-up: master started, %d servers and the probe server registered in %.1f s\n", options.servers,
                secondsSince(setupStart));
    // Makes the line visible before the long flood even when the output goes to a pipe or a file.
    std::fflush(stdout);
    return true;
}

// Starts the flood on every lane and the probes beside it; the first readings
// of the master are taken just before.
void startFlood(SoakSetup& setup, const SoakOptions& soak, SoakFlood& flood)
{
    MasterRunner& runner = *setup.runner;
    // Building the pools encodes a good many messages, so it is done before the first readings and
    // outside the timed part.
    flood.pools = makePools();
    flood.schedule = makeSchedule();
    // A run under 60 s takes its memory reference at the middle: 40 s gives 20 s. Longer ones take
    // it at 30 s.
    flood.shortRun = soak.seconds < 2 * settledAfter;
    flood.reference = flood.shortRun ? soak.seconds / 2 : settledAfter;
    flood.queueBefore = BENCH_SocketQueue(runner.port);
    flood.cpuBefore = BENCH_ProcessCpuSeconds(runner.pid);
    flood.rssStart = residentKib(runner.pid);
    flood.logBefore = runner.logSize();
    // The value is dropped on purpose; the one reported is taken in observe after the flood.
    runner.takeLongestTurn();
    // Lies 50 ms ahead so that the threads can be created and wait for the same moment.
    flood.start = Clock::now() + std::chrono::milliseconds(50);
    flood.stop = after(flood.start, soak.seconds);
    setup.probes->start(setup.expected, flood.start, flood.stop, setup.probeCore);
    auto& lanes = setup.lanes;
    flood.results.resize(lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        lanes[i]->target = runner.port;
        lanes[i]->drain();
        // `i` and the rate are copied, as the loop goes on while the thread starts; the set-up and
        // the flood are shared by reference. A rate of 100000 over four lanes gives each 25000.
        flood.threads.emplace_back([&setup, &flood, rate = soak.rate, i] {
            auto& lanes = setup.lanes;
            flood.results[i] = runFlood(*lanes[i], static_cast<int>(lanes.size()), setup.perLane[i], flood.pools,
                                        flood.schedule, rate / static_cast<double>(lanes.size()), flood.start,
                                        flood.stop);
        });
    }
}

// Watches the master every 100 ms until the flood ends (its socket, the
// silent server's timeout, memory once it should hold still), then takes the
// readings after it: CPU, memory once the socket is empty, the longest turn,
// the timeouts, the resends to the mute server, a last list, whether the
// master lives.
void observe(SoakSetup& setup, const Options& options, SoakFlood& flood, SoakWatch& watch)
{
    MasterRunner& runner = *setup.runner;
    Probes& probes = *setup.probes;
    SoakObservation& judged = watch.judged;
    judged.reference = flood.reference;
    auto referenceAt = after(flood.start, flood.reference);
    const std::string quitterLine = "- Server at " + addressText(probes.quitterAddress()) + " timed out.";
    // Begins at the log's size before the flood, so lines from the set-up are not taken for this
    // timeout.
    std::uintmax_t quitterOffset = flood.logBefore;
    std::uint64_t lastDrops = flood.queueBefore.drops;
    while (Clock::now() < flood.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SocketQueue queue = BENCH_SocketQueue(runner.port);
        watch.deepestQueue = std::max(watch.deepestQueue, queue.queuedBytes);
        // Adds one when the count moved, however many datagrams were dropped.
        watch.droppingTenths += queue.drops != lastDrops;
        lastDrops = queue.drops;
        if (!watch.quitterGone && runner.countLines(quitterLine, quitterOffset) > 0)
            watch.quitterGone = Clock::now();
        if (Clock::now() >= referenceAt) {
            long rss = residentKib(runner.pid);
            // The first reading at or after the reference time is kept. A zero means that no
            // figure was found, so the next look tries again.
            if (judged.rssReference == 0)
                judged.rssReference = rss;
            watch.rssPeakAfter = std::max(watch.rssPeakAfter, rss);
        }
    }
    // Only after this are the lanes' results complete and free to read. The flood's length is
    // measured after it too, so it includes the lanes' last pass.
    for (auto& thread : flood.threads)
        thread.join();
    watch.floodSeconds = secondsSince(flood.start);
    watch.cpu = BENCH_ProcessCpuSeconds(runner.pid) - flood.cpuBefore;
    watch.queueAfter = BENCH_SocketQueue(runner.port);
    // Waits for requests still open past the end of the flood. From here on the probe's counters
    // can be read and finalList may use its socket.
    probes.join();
    // What the socket still holds is handled before memory is read again.
    for (auto deadline = after(Clock::now(), options.timeout); Clock::now() < deadline;) {
        // Ends as soon as the queue is empty or the socket is no longer found, and otherwise when
        // the timeout runs out.
        SocketQueue queue = BENCH_SocketQueue(runner.port);
        if (!queue.found || queue.queuedBytes == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    judged.rssEnd = residentKib(runner.pid);
    watch.rssPeakAfter = std::max(watch.rssPeakAfter, judged.rssEnd);
    // The metrics file is written every second: the one after the flood covers its last turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    watch.longestTurn = runner.takeLongestTurn();
    std::uintmax_t logOffset = flood.logBefore;
    // The prefix also matches the line of the silent server, so that one is taken off the count
    // when it was seen.
    watch.timedOut = runner.countLines("- Server at ", logOffset) - (watch.quitterGone ? 1 : 0);
    // The receipt check runs every 11 clock seconds: the intervals between the
    // mute server's resends during the flood.
    auto& intervals = judged.resendIntervals;
    // Starts at 1 because an interval needs two resends. Resends at 11, 33 and 77 s give intervals
    // of 22 and 44 s.
    for (std::size_t i = 1; i < probes.muteResends.size(); ++i) {
        if (probes.muteResends[i - 1] >= flood.start)
            intervals.push_back(secondsSince(probes.muteResends[i - 1], probes.muteResends[i]));
    }
    watch.shortest = intervals.empty() ? 0 : *std::min_element(intervals.begin(), intervals.end());
    watch.longest = intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());
    judged.quitterDropped = watch.quitterGone.has_value();
    judged.silence = watch.quitterGone ? secondsSince(probes.quitterHeard, *watch.quitterGone) : 0;
    // Asked when the flood is over and the queue has been waited for, so the list shows what the
    // master kept. The check for life comes after it and so covers this last request as well.
    judged.finalListed = probes.finalList(5, judged.finalOutcome);
    judged.alive = runner.alive();
    judged.probesAsked = probes.asked;
    judged.probesWhole = probes.whole;
    judged.probeError = probes.firstError;
}

// The "#" lines of what was sent, what came back, and what the master, the
// timers, the probes and memory showed.
void report(SoakSetup& setup, const SoakFlood& flood, const SoakWatch& watch)
{
    // Runs after observe has joined the threads, as it reads their results directly.
    MasterRunner& runner = *setup.runner;
    const Probes& probes = *setup.probes;
    const SoakObservation& judged = watch.judged;
    FloodResult total;
    for (const FloodResult& r : flood.results) {
        for (int kind = 0; kind < KINDS; ++kind)
            total.sent[static_cast<std::size_t>(kind)] += r.sent[static_cast<std::size_t>(kind)];
        total.bytesSent += r.bytesSent;
        total.sendFailures += r.sendFailures;
        total.announcements += r.announcements;
        total.replies += r.replies;
        total.replyBytes += r.replyBytes;
        total.banlistResends += r.banlistResends;
        total.skipped += r.skipped;
    }
    std::uint64_t sent = 0;
    std::string mix;
    for (int kind = 0; kind < KINDS; ++kind) {
        sent += total.sent[static_cast<std::size_t>(kind)];
        // Gives a list such as "garbage=150 tiny=100", with no blank before the first entry.
        mix += std::string(mix.empty() ? "" : " ") + kindTable[static_cast<std::size_t>(kind)].name + "=" +
               std::to_string(total.sent[static_cast<std::size_t>(kind)]);
    }
    const double floodSeconds = watch.floodSeconds;
    // The datagrams and bytes of this line are those of the schedule. The regular announcements
    // are counted apart and come in the next line.
    std::printf("# flood: %llu datagrams in %.1f s (%.0f/s) on %zu lanes, %llu bytes, %llu left out where a lane "
                "was held up; %s\n",
                static_cast<unsigned long long>(sent), floodSeconds, static_cast<double>(sent) / floodSeconds,
                setup.lanes.size(), static_cast<unsigned long long>(total.bytesSent),
                static_cast<unsigned long long>(total.skipped), mix.c_str());
    std::printf("# flood: %llu announcements of the listed servers (every %.0f s), %llu sends refused by the system; "
                "%llu replies came back, %llu bytes; %llu ban lists resent to listed servers\n",
                static_cast<unsigned long long>(total.announcements), announceEvery,
                static_cast<unsigned long long>(total.sendFailures), static_cast<unsigned long long>(total.replies),
                static_cast<unsigned long long>(total.replyBytes), static_cast<unsigned long long>(total.banlistResends));
    // Processor time against elapsed time: 45 s used over 60 s shows as 75% of a core.
    std::printf("# master: %.0f%% of a core over the flood; its socket dropped %llu datagrams, in %d of the %d "
                "tenths of a second; it held at most %llu bytes when looked at\n",
                100 * watch.cpu / floodSeconds,
                static_cast<unsigned long long>(watch.queueAfter.drops - flood.queueBefore.drops), watch.droppingTenths,
                static_cast<int>(floodSeconds * 10), static_cast<unsigned long long>(watch.deepestQueue));
    std::printf("# master: its longest turn %.0f ms; %zu listed servers timed out during the flood\n", watch.longestTurn,
                watch.timedOut);
    // The four characters kept of the silence turn "60.312000" into "60.3". The temporary string
    // lives until printf returns, so passing its c_str here is sound.
    std::printf("# timers: %zu resends to the server that never acknowledges, %zu intervals between them during the "
                "flood, from %.1f s to %.1f s; the server that fell silent %s\n",
                probes.muteResends.size(), judged.resendIntervals.size(), watch.shortest, watch.longest,
                watch.quitterGone
                    ? ("timed out " + std::to_string(judged.silence).substr(0, 4) + " s after it was last heard").c_str()
                    : "did not time out during the run");
    std::printf("# probes: %d announcements of the probe server, %d lists asked, %d whole, exact and within %.0f ms, "
                "%d late, %d wrong, %d missing; slowest %.0f ms; %d ban lists resent to it\n",
                probes.announcements, probes.asked, probes.whole, probeLimit * 1000, probes.late, probes.wrong,
                probes.missing, probes.slowest * 1000, probes.banlistResends);
    // The peak is asked for only while the master lives, as a process that is gone has none to
    // read; 0 is shown then.
    std::printf("# memory: VmRSS %s when the flood began, %s after %.0f s of it%s, %s at the end (highest since %s); "
                "VmHWM %s\n",
                kib(flood.rssStart).c_str(), kib(judged.rssReference).c_str(), flood.reference,
                flood.shortRun ? " (the middle: the run is shorter than 60 s)" : "", kib(judged.rssEnd).c_str(),
                kib(watch.rssPeakAfter).c_str(), kib(judged.alive ? BENCH_PeakRssKib(runner.pid) : 0).c_str());
}

}  // namespace

// Works from the observation alone and touches neither the master nor the probes, so it can be
// given any values. A run gets four checks, a fifth from 35 s and a sixth from 65 s.
std::vector<SoakCheck> BENCH_JudgeSoak(const SoakObservation& seen, double seconds, int servers)
{
    std::vector<SoakCheck> checks;
    checks.push_back({seen.finalListed, "the final list holds exactly the probe server and the " +
                                            std::to_string(servers) + " listed servers that kept announcing (" +
                                            seen.finalOutcome + ")"});
    // A run without requests fails, and so does one with any error text, even if every list was
    // whole in time.
    checks.push_back({seen.probesAsked > 0 && seen.probesWhole == seen.probesAsked && seen.probeError.empty(),
                      std::to_string(seen.probesWhole) + " of " + std::to_string(seen.probesAsked) +
                          " probe lists whole, exact and within 1 s" +
                          (seen.probeError.empty() ? "" : " (" + seen.probeError + ")")});
    // May be negative when memory shrank, which passes.
    long growth = seen.rssEnd - seen.rssReference;
    // Both readings must be there, as a zero would make the growth meaningless. The limit itself
    // is too much: 1023 KiB passes and 1024 fails.
    checks.push_back({seen.rssReference > 0 && seen.rssEnd > 0 && growth < growthLimitKib,
                      "VmRSS grew by " + std::to_string(growth) + " KiB from " +
                          std::to_string(static_cast<int>(seen.reference)) + " s into the flood to its end (limit " +
                          std::to_string(growthLimitKib) + " KiB)"});
    checks.push_back({seen.alive, seen.alive ? "the master is alive at the end" : "the master is not alive at the end"});
    // The timers are judged where the run is long enough to show them.
    // Each resend to the mute server waits twice as long as the one before
    // (up to 900 s), on the receipt check's cadence of 11 clock seconds.
    if (seconds >= 3 * receiptCheckEvery + 2) {
        const auto& intervals = seen.resendIntervals;
        // Without a single interval there is nothing to show the timer worked, so the check fails.
        bool doubling = !intervals.empty();
        for (std::size_t i = 0; i < intervals.size() && doubling; ++i) {
            // An interval must lie within 1.5 s of a whole number of 11 s steps. 22.6 s is 0.6 s
            // off two steps and passes; 25 s is 3 s off and fails.
            const double steps = intervals[i] / receiptCheckEvery;
            doubling = std::abs(steps - std::round(steps)) * receiptCheckEvery <= 1.5 && intervals[i] <= 914;
            // The first interval has none before it to compare with. After one of 22.4 s, 44.1 s
            // is 0.7 s off the double and passes, while another 22 s fails.
            if (i > 0 && intervals[i - 1] < 890)
                doubling = doubling && std::abs(intervals[i] - 2 * intervals[i - 1]) <= 3;
        }
        checks.push_back({doubling, "the receipt check kept its time: " + std::to_string(intervals.size()) +
                                        " intervals between resends, each twice the one before on the 11 s cadence"});
    }
    if (seconds >= 65) {
        // Both ends are included. A server never seen to time out has a silence of 0, but the flag
        // fails it first.
        checks.push_back({seen.quitterDropped && seen.silence >= 59 && seen.silence <= 62,
                          "the timeout kept its time: the silent server was dropped 59 to 62 s after it was last heard"});
    }
    return checks;
}

// Gives one line for each check and ends with the counts, such as "5 passed, 1 failed". No checks
// at all gives "0 passed, 0 failed".
std::string BENCH_SoakVerdicts(const std::vector<SoakCheck>& checks)
{
    std::string text;
    int passed = 0, failed = 0;
    for (const SoakCheck& check : checks) {
        text += std::string("# ") + (check.passed ? "passed" : "FAILED") + ": " + check.what + "\n";
        (check.passed ? passed : failed)++;
    }
    return text + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed\n";
}

int BENCH_RunSoak(const Options& options, const SoakOptions& soak)
{
    // Comes first because building the pools and registering both encode messages.
    BENCH_EnsureCodec();
    std::printf("# soak: %.0f s of flood at %.0f datagrams/s, %d listed servers, %d entries a list\n", soak.seconds,
                soak.rate, options.servers, options.entries);
    std::fflush(stdout);

    // Declared before the flood and so destroyed after it, since the flood's threads refer to
    // both.
    SoakSetup setup;
    std::string why;
    if (!setUp(options, setup, why)) {
        std::printf("# soak failed in its set-up: %s\n", why.c_str());
        // Keeps the form of the last line of BENCH_SoakVerdicts, so whatever reads the output
        // finds the counts in the same place.
        std::printf("0 passed, %d failed\n", soakChecksAlways);
        return 1;
    }
    SoakFlood flood;
    startFlood(setup, soak, flood);
    SoakWatch watch;
    observe(setup, options, flood, watch);
    report(setup, flood, watch);

    std::vector<SoakCheck> checks = BENCH_JudgeSoak(watch.judged, soak.seconds, options.servers);
    std::fputs(BENCH_SoakVerdicts(checks).c_str(), stdout);
    bool allPassed = std::all_of(checks.begin(), checks.end(), [](const SoakCheck& check) { return check.passed; });
    // The exit code is 0 only when every check passed.
    return allPassed ? 0 : 1;
}

}  // namespace bench
