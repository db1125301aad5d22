// The closed-loop workloads of the scenarios: whole registrations, new
// servers' challenges, launchers' list requests, and servers awaiting a
// delivery of the ban list.
#pragma once

#include <string>
#include <vector>

#include "bench/load_engine.h"

namespace bench {

constexpr std::int32_t OLD_REVISION = 2906;    // gets the ban list in one message
constexpr std::int32_t PARTS_REVISION = 3000;  // gets it in parts
const std::string BENCH_ID_STRING = "morvanel-bench";

// Keeps servers listed through a long run: every 20 s each of them announces
// itself again, a few per turn (the master's socket holds 256 small datagrams).
class Keepalive {
public:
    explicit Keepalive(Clock::time_point firstRound) : nextRound_(firstRound) {}
    // To the lane's target, or to `port` when it is not 0.
    void idle(Lane& lane, Clock::time_point now, const std::vector<FloodSender>& servers, const Bytes& challenge,
              std::uint16_t port = 0);

private:
    std::size_t next_ = 0;
    Clock::time_point nextRound_;
};

// Registers the given servers, or `count` fresh ones from the lane's register
// block: challenge, verification answer, the whole ban list, receipt. A
// registered server reads and acknowledges every later delivery as well.
class RegisterWork final : public Workload {
public:
    RegisterWork(std::vector<FloodSender> servers, std::int32_t revision, const BanLists& lists);
    // The same, while the same servers, registered at the masters on `listedAt`
    // before, announce themselves there every 20 s too, so that none of them
    // falls silent there for the time this registration takes.
    RegisterWork(std::vector<FloodSender> servers, std::int32_t revision, const BanLists& lists,
                 const std::vector<std::uint16_t>& listedAt);
    RegisterWork(std::size_t count, std::int32_t revision, const BanLists& lists);
    bool begin(Lane& lane, Transaction& transaction) override;
    Step reply(Lane& lane, Transaction& transaction, const InDatagram& datagram, std::string& error) override;
    // A long registration keeps the servers it registered listed: every 20 s
    // each announces itself again, a few per turn.
    void idle(Lane& lane, Clock::time_point now) override;
    std::uint64_t redelivered = 0;

private:
    std::vector<FloodSender> servers_;
    std::vector<FloodSender> registered_;
    Keepalive keepalive_{Clock::now()};
    std::vector<std::pair<std::uint16_t, Keepalive>> elsewhere_;
    std::size_t next_ = 0;
    std::size_t count_;
    bool fresh_;
    std::int32_t revision_;
    Bytes challenge_, receipt_;
    ReferenceReplies delivery_;
};

// Challenges of new servers, each answered with TO_SERVER_VERIFY.
class VerifyWork final : public Workload {
public:
    explicit VerifyWork(std::size_t count);
    bool begin(Lane& lane, Transaction& transaction) override;
    Step reply(Lane& lane, Transaction& transaction, const InDatagram& datagram, std::string& error) override;

private:
    std::size_t count_;
    std::size_t started_ = 0;
    Bytes challenge_;
};

// List requests from launchers that the flood ring has forgotten.
class ListWork final : public Workload {
public:
    ListWork(bool parts, const std::vector<ServerAddress>& expected);
    bool begin(Lane& lane, Transaction& transaction) override;
    Step reply(Lane& lane, Transaction& transaction, const InDatagram& datagram, std::string& error) override;

private:
    Bytes request_;
    ReferenceReplies replies_;
};

// Listed servers waiting for their new ban list after a reload; each reads
// and acknowledges it, and every resend of it.
class AwaitDeliveryWork final : public Workload {
public:
    AwaitDeliveryWork(std::vector<FloodSender> servers, const BanLists& lists);
    bool begin(Lane& lane, Transaction& transaction) override;
    Step reply(Lane& lane, Transaction& transaction, const InDatagram& datagram, std::string& error) override;
    // A long redelivery keeps the servers listed that wait for it: every 20 s
    // each announces itself again, a few per turn.
    void idle(Lane& lane, Clock::time_point now) override;
    std::uint64_t redelivered = 0;

private:
    std::vector<FloodSender> servers_;
    std::size_t next_ = 0;
    Keepalive keepalive_{Clock::now() + std::chrono::seconds(20)};
    Bytes challenge_;
    Bytes receipt_;
    ReferenceReplies delivery_;
};

// Servers that start with the master: each announces first at its own moment
// after `start` (its offset), then every 20 s, whatever it is waiting for; it
// answers the verification, reads the whole ban list in parts and
// acknowledges it, and every resend of it. A verification asked again before
// the list came is answered again; asked of a server that already had its
// list, it means the master dropped the server: an error.
class RestartWork final : public Workload {
public:
    RestartWork(std::vector<FloodSender> servers, std::vector<Clock::duration> offsets, Clock::time_point start,
                const BanLists& lists);
    bool begin(Lane& lane, Transaction& transaction) override;
    Step reply(Lane& lane, Transaction& transaction, const InDatagram& datagram, std::string& error) override;
    void idle(Lane& lane, Clock::time_point now) override;
    std::uint64_t announced = 0;
    std::uint64_t reverified = 0;  // verifications asked again before the list came
    std::uint64_t redelivered = 0;

private:
    std::vector<FloodSender> servers_;
    std::vector<Clock::duration> offsets_;  // rising
    Clock::time_point start_;
    std::size_t opened_ = 0;
    std::size_t nextAnnouncement_ = 0;
    int round_ = 0;
    Bytes challenge_;
    Bytes receipt_;
    ReferenceReplies delivery_;
};

// The moment of each server's first announcement after the start, spread
// evenly over `period`: the lanes' servers taken in turn, the first of each
// lane, then the second of each, and so on.
std::vector<std::vector<Clock::duration>> BENCH_SpreadAnnouncements(const std::vector<std::size_t>& perLane,
                                                                     Clock::duration period);

}  // namespace bench
