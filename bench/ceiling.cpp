/*
 * Runs one worker thread that owns a loopback UDP socket and answers requests from replies
 * prepared in advance. Each batch received is counted, then, depending on the mode, dropped,
 * answered alike for every datagram, or decoded and answered by its leading code. Replies gather
 * in out_ and leave together on flush(). A broadcast request is held back until its batch has been
 * answered.
 */
#include "bench/ceiling.h"

#include <pthread.h>
#include <time.h>

#include "bench/master_runner.h"
#include "network/net_buffer.h"

namespace bench {

Ceiling::Ceiling(int core, CeilingProgram program)
    : core_(core), program_(std::move(program)), socket_(LOOPBACK_MASTER, CEILING_RECEIVE_BUFFER, false)
{
    // Started in the body, once every member is constructed, because run() uses the socket and
    // program at once.
    thread_ = std::thread([this] { run(); });
}

Ceiling::~Ceiling()
{
    stop();
}

void Ceiling::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

// Measures the worker's CPU time, not the caller's, so call it before stop() joins the thread. A
// failed clock lookup yields 0.
double Ceiling::cpuSeconds() const
{
    clockid_t clock;
    timespec now{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Ceiling::answer(const InDatagram& request, const std::vector<Bytes>& replies)
{
    // Entries point into the reply bytes held by program_, so those must stay unchanged until
    // flush().
    for (const Bytes& reply : replies)
        out_.push_back({0, request.sender, request.senderPort, reply.data(), static_cast<std::uint32_t>(reply.size())});
}

void Ceiling::answerByCode(const InDatagram& request, std::int32_t code)
{
    auto found = program_.byCode.find(code);
    if (found == program_.byCode.end())
        return;
    // A sender that has sent knownByCode no longer gets replies to untilKnownCode. Code 0 bypasses
    // this gate.
    if (code != 0 && (code == program_.untilKnownCode || code == program_.knownByCode)) {
        // Packs address and port into one key: 0x7F000001 with port 0x1388 gives 0x7F0000011388.
        std::uint64_t sender = (static_cast<std::uint64_t>(request.sender) << 16) | request.senderPort;
        if (code == program_.knownByCode)
            known_.insert(sender);
        else if (known_.count(sender) != 0)
            return;
    }
    answer(request, found->second);
}

void Ceiling::flush()
{
    if (!out_.empty())
        socket_.send(out_.data(), static_cast<int>(out_.size()));
    out_.clear();
}

void Ceiling::sendBroadcast()
{
    std::vector<InDatagram> batch;
    for (const ServerAddress& target : program_.targets) {
        out_.clear();
        for (const Bytes& reply : program_.broadcast)
            out_.push_back({0, target.ip, target.port, reply.data(), static_cast<std::uint32_t>(reply.size())});
        flush();
        // Launchers are answered between two deliveries, as a paced master would.
        if (socket_.receive(batch) > 0) {
            received_ += batch.size();
            for (const InDatagram& request : batch) {
                Bytes message;
                if (!BENCH_Decode(request.bytes, request.length, message) || message.size() < 4)
                    continue;
                BufferStream stream{message.data(), message.data() + message.size()};
                // A broadcast request arriving here is looked up like any other code, so it cannot
                // start a nested broadcast.
                answerByCode(request, NETWORK_ReadLong(&stream));
            }
        }
        // Sends these replies now, since the next target begins by clearing out_.
        flush();
    }
}

void Ceiling::run()
{
    BENCH_PinThread(core_);
    std::vector<InDatagram> batch;
    std::vector<int> fds{socket_.fd()};
    Bytes message;
    while (!stopping_) {
        if (socket_.receive(batch) == 0) {
            BENCH_WaitReadable(fds, 20);
            continue;
        }
        received_ += batch.size();
        if (program_.mode == CeilingProgram::Mode::ReceiveOnly)
            continue;
        // A flag, so three broadcast requests in one batch cause a single broadcast.
        bool broadcastDue = false;
        for (const InDatagram& request : batch) {
            if (program_.mode == CeilingProgram::Mode::AnswerEach) {
                answer(request, program_.answer);
                continue;
            }

            // The code takes four bytes, so shorter messages are skipped, though already counted
            // in received_.
            if (!BENCH_Decode(request.bytes, request.length, message) || message.size() < 4)
                continue;
            BufferStream stream{message.data(), message.data() + message.size()};
            std::int32_t code = NETWORK_ReadLong(&stream);
            if (code == program_.broadcastCode && code != 0) {
                broadcastDue = true;
                continue;
            }
            answerByCode(request, code);
        }
        flush();
        // After the batch: the broadcast receives into the storage the batch points into.
        if (broadcastDue)
            sendBroadcast();
    }
}

}  // namespace bench
