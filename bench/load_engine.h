// The load: lanes of one thread each, pinned to the load cores, each with its
// own sockets (one per server port slot, one for launchers) and its own
// senders in 127.0.0.0/8. A closed loop keeps a window of transactions open
// and reads every reply strictly; a flood sends one datagram from many senders
// as fast as the lane can.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "bench/master_datagrams.h"
#include "bench/master_runner.h"

namespace bench {

constexpr int SERVER_SLOTS = 10;  // the master takes at most 10 servers an IP
constexpr int LAUNCHER_SLOT = SERVER_SLOTS;
constexpr int MAX_LANES = 48;

// Second octets of the senders, one /16 per role (and per lane where it says).
enum SenderBlock : std::uint32_t {
    BLOCK_LISTED = 1,
    BLOCK_VERIFY = 10,    // + lane
    BLOCK_REGISTER = 60,  // + lane
    BLOCK_LAUNCHER = 110, // + lane
    BLOCK_IGNORED = 160,  // + lane
    BLOCK_PROBE = 250,
};

// The n-th sender of a /16, avoiding the .0 and .255 ends.
std::uint32_t BENCH_Sender(std::uint32_t block, std::uint32_t n);

class Lane {
public:
    Lane(int index, int core);
    int index;
    int core;
    std::vector<std::unique_ptr<UdpSocket>> sockets;  // SERVER_SLOTS server slots, then the launcher's
    std::vector<int> fds;
    std::uint16_t target = 0;  // the port under test on 127.0.0.1
    std::map<std::uint16_t, std::uint32_t> launcherCursors;  // by target: each has a ring of its own
    std::uint32_t verifyCursor = 0;
    std::uint32_t registerCursor = 0;

    ServerAddress address(int slot, std::uint32_t ip) const { return {ip, sockets[slot]->port()}; }
    bool send(int slot, std::uint32_t ip, const Bytes& datagram);
    // The same to another port than the target's, at once.
    bool sendTo(std::uint16_t port, int slot, std::uint32_t ip, const Bytes& datagram);
    // Kept until flush(), which sends each socket's datagrams in one batch.
    void queue(int slot, std::uint32_t ip, const Bytes& datagram);
    void flush();
    // A launcher address that left the target's 511-entry flood ring: 1,023
    // of this lane's requests to the same target came after its last one.
    std::uint32_t nextLauncher();
    // Empties the sockets of what an earlier run left in them.
    void drain();

private:
    struct Pending {
        std::vector<std::uint32_t> sources;
        std::vector<Bytes> datagrams;
    };
    std::vector<Pending> pending_ = std::vector<Pending>(LAUNCHER_SLOT + 1);
};

struct Transaction {
    std::uint32_t ip = 0;
    int slot = 0;
    int stage = 0;
    bool served = false;
    Clock::time_point deadline;
    // Reply checking (see ReferenceReplies).
    std::unique_ptr<ReplyReader> reader;
    std::size_t index = 0;
    std::vector<Bytes> raws;
};

// Served: done, but the transaction stays open to take what more comes to it
// (the master's resends) and no longer counts against the window.
enum class Step { Continue, Done, Served, Wrong };

class Workload {
public:
    virtual ~Workload() = default;
    // Sets up (and usually sends the first message of) a new transaction; false when none is left.
    virtual bool begin(Lane& lane, Transaction& transaction) = 0;
    virtual Step reply(Lane& lane, Transaction& transaction, const InDatagram& datagram, std::string& error) = 0;
    // Called on every turn of the loop.
    virtual void idle(Lane&, Clock::time_point) {}
};

// Every reply of a run repeats the first complete valid one byte for byte
// (the registry does not change during a run), so a datagram equal to the
// reference's is taken as read; any other is decoded and read in full, after
// the reference's earlier datagrams.
class ReferenceReplies {
public:
    using Factory = std::function<std::unique_ptr<ReplyReader>()>;
    explicit ReferenceReplies(Factory factory) : factory_(std::move(factory)) {}
    ReadStatus feed(Transaction& transaction, const InDatagram& datagram, std::string& error);
    void reset(Transaction& transaction) const;

private:
    Factory factory_;
    std::vector<Bytes> reference_;
    bool have_ = false;
    Bytes scratch_;
};

struct LaneResult {
    std::uint64_t sent = 0;
    std::uint64_t completed = 0;
    std::uint64_t errors = 0;
    // Datagrams from an earlier target (a master's late resends), not replies of the run.
    std::uint64_t strays = 0;
    std::string firstError;
    Clock::time_point lastDone{};
    void error(const std::string& text, std::uint64_t count = 1);
    void merge(const LaneResult& other);
};

struct ClosedLoopLimits {
    std::size_t window = 4;
    Clock::time_point stopStarting;  // no new transaction after this
    Clock::time_point deadline;      // open transactions then count as missing replies
    std::chrono::milliseconds replyTimeout{10000};
    // Once every transaction is served, keep reading until nothing came for this long.
    std::chrono::milliseconds linger{0};
};

LaneResult BENCH_RunClosedLoop(Lane& lane, Workload& work, const ClosedLoopLimits& limits);

struct FloodSender {
    int slot;
    std::uint32_t ip;
};
// A sender of a flood, on the socket of whichever lane owns its port.
struct FloodSource {
    UdpSocket* socket;
    std::uint32_t ip;
};
// Sends `datagram` from the sources in turn, a batch from one socket at a
// time, until `stop`; any datagram that comes back to the lane is an error.
LaneResult BENCH_RunFlood(Lane& lane, const std::vector<FloodSource>& sources, const Bytes& datagram,
                          Clock::time_point stop);

// Runs `body` on one thread per lane, each pinned to its lane's core, and
// merges their results. Each lane first empties its sockets; `ready` runs
// once all have, before any body starts.
LaneResult BENCH_OnLanes(std::vector<std::unique_ptr<Lane>>& lanes, const std::function<LaneResult(Lane&)>& body,
                         const std::function<void()>& ready = {});

}  // namespace bench
