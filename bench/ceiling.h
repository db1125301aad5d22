// The bare ceiling: one thread and one socket, pinned to the master's core,
// doing the least a scenario needs: receive only, or answer each datagram
// with the very datagrams the master would send for it, batched with
// recvmmsg and sendmmsg.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "bench/bench_net.h"
#include "bench/master_datagrams.h"

namespace bench {

// The receive buffer the master asks for (forced where it may), so that both
// absorb the same bursts.
constexpr int CEILING_RECEIVE_BUFFER = 4 * 1024 * 1024;

struct CeilingProgram {
    enum class Mode {
        ReceiveOnly,
        AnswerEach,  // `answer` to every datagram, unread
        ByCode,      // the request's code, decoded, picks the answer from `byCode`
    } mode = Mode::ReceiveOnly;
    std::vector<Bytes> answer;
    std::map<std::int32_t, std::vector<Bytes>> byCode;
    // A request of `untilKnownCode` is answered only until its sender has sent
    // one of `knownByCode`, as the master answers a server's challenge only
    // while it does not know the server (0: every time).
    std::int32_t untilKnownCode = 0;
    std::int32_t knownByCode = 0;
    // A request with this code makes the ceiling send `broadcast` to every one
    // of `targets`, as a reload makes the master deliver to every server; it
    // keeps answering between two targets.
    std::int32_t broadcastCode = 0;
    std::vector<Bytes> broadcast;
    std::vector<ServerAddress> targets;
};

class Ceiling {
public:
    Ceiling(int core, CeilingProgram program);
    ~Ceiling();  // stops the thread
    Ceiling(const Ceiling&) = delete;
    Ceiling& operator=(const Ceiling&) = delete;

    std::uint16_t port() const { return socket_.port(); }
    // The thread's CPU time so far, in seconds.
    double cpuSeconds() const;
    std::uint64_t received() const { return received_.load(); }
    void stop();

private:
    void run();
    // Queues the replies to one request; flush() sends all queued in one batch.
    void answer(const InDatagram& request, const std::vector<Bytes>& replies);
    void flush();
    void sendBroadcast();
    // The byCode answer to a request of `code`, or nothing.
    void answerByCode(const InDatagram& request, std::int32_t code);

    int core_;
    CeilingProgram program_;
    UdpSocket socket_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> received_{0};
    std::vector<OutDatagram> out_;
    std::set<std::uint64_t> known_;  // senders that sent knownByCode
    std::thread thread_;
};

}  // namespace bench
