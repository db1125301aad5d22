#include "bench/load_engine.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <thread>
#include <unordered_map>

namespace bench {

namespace {

// 32 MiB for each socket, so that replies can wait in the kernel while the lane's thread is busy
// sending.
constexpr int laneReceiveBuffer = 32 << 20;
// A power of two, so the 32-bit launcher cursor can wrap around without breaking the cycle of
// addresses.
constexpr std::uint32_t launcherPool = 1024;

std::uint64_t keyOf(int slot, std::uint32_t ip)
{
    return (static_cast<std::uint64_t>(slot) << 32) | ip;
}

}  // namespace

// Both low octets run from 1 to 250: n = 0 ends in .1.1, n = 251 in .2.2 and n = 62499 in
// .250.250. From 62500 on the addresses repeat, so a caller that needs distinct senders must stay
// below that.
std::uint32_t BENCH_Sender(std::uint32_t block, std::uint32_t n)
{
    n %= 250u * 250u;
    return Loopback(block, 1 + n / 250, 1 + n % 250);
}

// Sockets and descriptors are filled in the same order, so a slot number indexes both.
Lane::Lane(int laneIndex, int laneCore) : index(laneIndex), core(laneCore)
{
    for (int slot = 0; slot <= LAUNCHER_SLOT; ++slot) {
        sockets.push_back(std::make_unique<UdpSocket>(0, laneReceiveBuffer, true));
        fds.push_back(sockets.back()->fd());
    }
}

bool Lane::send(int slot, std::uint32_t ip, const Bytes& datagram)
{
    return sockets[slot]->sendOne({ip, LOOPBACK_MASTER, target, datagram.data(), static_cast<std::uint32_t>(datagram.size())});
}

bool Lane::sendTo(std::uint16_t port, int slot, std::uint32_t ip, const Bytes& datagram)
{
    return sockets[slot]->sendOne({ip, LOOPBACK_MASTER, port, datagram.data(), static_cast<std::uint32_t>(datagram.size())});
}

// Copies the datagram, so the caller may reuse its buffer at once.
void Lane::queue(int slot, std::uint32_t ip, const Bytes& datagram)
{
    pending_[slot].sources.push_back(ip);
    pending_[slot].datagrams.push_back(datagram);
}

// The batch holds pointers into the queued copies, so those are cleared only after the send. Order
// is kept within a slot but not between slots, as the slots are sent one after another.
void Lane::flush()
{
    std::vector<OutDatagram> out;
    for (std::size_t slot = 0; slot < pending_.size(); ++slot) {
        Pending& p = pending_[slot];
        if (p.datagrams.empty())
            continue;
        out.clear();
        for (std::size_t i = 0; i < p.datagrams.size(); ++i)
            out.push_back({p.sources[i], LOOPBACK_MASTER, target, p.datagrams[i].data(),
                           static_cast<std::uint32_t>(p.datagrams[i].size())});
        sockets[slot]->send(out.data(), static_cast<int>(out.size()));
        p.sources.clear();
        p.datagrams.clear();
    }
}

// Each target has its own cursor, so requests to one master do not use up the addresses of
// another.
std::uint32_t Lane::nextLauncher()
{
    std::uint32_t& cursor = launcherCursors[target];
    return BENCH_Sender(BLOCK_LAUNCHER + static_cast<std::uint32_t>(index), cursor++ % launcherPool);
}

void Lane::drain()
{
    std::vector<InDatagram> batch;
    for (auto& socket : sockets) {
        while (socket->receive(batch) > 0) {
        }
    }
}

// The text is kept only while no error has been counted. A count of 0 leaves it open to
// replacement, and merge() then ignores it.
void LaneResult::error(const std::string& text, std::uint64_t count)
{
    if (errors == 0)
        firstError = text;
    errors += count;
}

void LaneResult::merge(const LaneResult& other)
{
    sent += other.sent;
    completed += other.completed;
    strays += other.strays;
    // The text has to be chosen before the counts are added, since the test relies on errors still
    // being 0.
    if (other.errors > 0 && errors == 0)
        firstError = other.firstError;
    errors += other.errors;
    if (other.lastDone > lastDone)
        lastDone = other.lastDone;
}

// Clears only the transaction's progress; the shared reference stays for the next reply.
void ReferenceReplies::reset(Transaction& transaction) const
{
    transaction.reader.reset();
    transaction.index = 0;
    transaction.raws.clear();
}

// While a transaction matches the reference, only its index moves and nothing is decoded. At the
// first difference it gets a reader and stays with it to the end.
ReadStatus ReferenceReplies::feed(Transaction& t, const InDatagram& datagram, std::string& error)
{
    if (!t.reader && have_ && t.index < reference_.size()) {
        const Bytes& expected = reference_[t.index];
        if (BENCH_SameDatagram(expected.data(), static_cast<std::uint32_t>(expected.size()), datagram.bytes,
                               datagram.length)) {
            ++t.index;
            return t.index == reference_.size() ? ReadStatus::Complete : ReadStatus::More;
        }
    }
    if (!t.reader) {
        t.reader = factory_();
        // The new reader has not seen the datagrams that were merely compared, so they are
        // replayed first. If two of three matched and the third differs, it reads reference
        // datagrams 0 and 1 and then the new one.
        for (std::size_t k = 0; k < t.index; ++k) {
            BENCH_Decode(reference_[k].data(), static_cast<std::uint32_t>(reference_[k].size()), scratch_);
            t.reader->feed(scratch_.data(), static_cast<std::int32_t>(scratch_.size()));
        }
    }
    // Until a reference exists the encoded bytes are collected, because later datagrams are
    // compared in that form.
    if (!have_)
        t.raws.emplace_back(datagram.bytes, datagram.bytes + datagram.length);
    ++t.index;
    if (!BENCH_Decode(datagram.bytes, datagram.length, scratch_)) {
        error = "a reply that does not decode";
        return ReadStatus::Wrong;
    }
    ReadStatus status = t.reader->feed(scratch_.data(), static_cast<std::int32_t>(scratch_.size()));
    if (status == ReadStatus::Wrong)
        error = t.reader->error();
    // The first transaction to complete supplies the reference; others that were being read at the
    // time finish with their own readers.
    if (status == ReadStatus::Complete && !have_) {
        reference_ = std::move(t.raws);
        have_ = true;
    }
    return status;
}

// Each turn refills the window, checks the limits, sends what is queued and then reads all that
// has arrived. Only this thread touches the open transactions, so they need no lock.
LaneResult BENCH_RunClosedLoop(Lane& lane, Workload& work, const ClosedLoopLimits& limits)
{
    LaneResult result;
    std::unordered_map<std::uint64_t, Transaction> open;
    std::vector<InDatagram> batch;
    bool exhausted = false;
    // Served transactions stay in `open` but leave the window: with 10 open, 6 of them served and
    // a window of 8, four more may start.
    std::size_t served = 0;
    auto lastExpiry = Clock::now();
    auto lastHeard = lastExpiry;
    for (;;) {
        auto now = Clock::now();
        while (!exhausted && now < limits.stopStarting && open.size() - served < limits.window) {
            Transaction transaction;
            if (!work.begin(lane, transaction)) {
                exhausted = true;
                break;
            }
            ++result.sent;
            transaction.deadline = now + limits.replyTimeout;
            // The key can be built only after begin(), which fills in the slot and address.
            std::uint64_t key = keyOf(transaction.slot, transaction.ip);
            if (!open.emplace(key, std::move(transaction)).second)
                result.error("a sender was reused while its transaction was open");
        }
        // lastHeard starts at the loop's start, so even a run without any reply lasts at least
        // `linger`.
        if (open.size() == served && (exhausted || now >= limits.stopStarting) &&
            now - lastHeard >= limits.linger)
            break;
        if (now >= limits.deadline) {
            result.error("replies still missing at the phase's time limit", open.size() - served);
            break;
        }
        // The scan visits every open transaction, so it runs at most about every 20 ms, and a
        // timeout may be noticed that much late.
        if (now - lastExpiry > std::chrono::milliseconds(20)) {
            lastExpiry = now;
            for (auto it = open.begin(); it != open.end();) {
                if (!it->second.served && now > it->second.deadline) {
                    result.error("no reply within " + std::to_string(limits.replyTimeout.count()) + " ms");
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Comes before the flush so that whatever idle() queues leaves in the same turn.
        work.idle(lane, now);
        lane.flush();
        pollfd waits[LAUNCHER_SLOT + 1];
        for (int slot = 0; slot <= LAUNCHER_SLOT; ++slot)
            waits[slot] = {lane.fds[static_cast<std::size_t>(slot)], POLLIN, 0};
        // Waits 1 ms at most, so the limits and idle() get their turn even when nothing arrives.
        if (::poll(waits, LAUNCHER_SLOT + 1, 1) <= 0)
            continue;
        for (int slot = 0; slot <= LAUNCHER_SLOT; ++slot) {
            if ((waits[slot].revents & POLLIN) == 0)
                continue;
            while (lane.sockets[slot]->receive(batch) > 0) {
                now = Clock::now();
                lastHeard = now;
                for (const InDatagram& datagram : batch) {
                    if (datagram.sender != LOOPBACK_MASTER || datagram.senderPort != lane.target) {
                        ++result.strays;
                        continue;
                    }
                    auto found = open.find(keyOf(slot, datagram.local));
                    if (found == open.end()) {
                        result.error("a reply to no open request (a late, repeated or stray datagram)");
                        continue;
                    }
                    std::string error;
                    switch (work.reply(lane, found->second, datagram, error)) {
                    case Step::Continue:
                        // Each step renews the deadline, so the timeout bounds the wait for the
                        // next reply and not the whole transaction.
                        found->second.deadline = now + limits.replyTimeout;
                        break;
                    case Step::Served:
                        if (!found->second.served) {
                            ++result.completed;
                            result.lastDone = now;
                            found->second.served = true;
                            ++served;
                        }
                        break;
                    case Step::Done:
                        ++result.completed;
                        result.lastDone = now;
                        open.erase(found);
                        break;
                    case Step::Wrong:
                        result.error(error);
                        open.erase(found);
                        break;
                    }
                }
            }
        }
    }
    // The loop can end before its own flush, so datagrams queued by the last replies are sent here
    // and do not stay for the next run.
    lane.flush();
    return result;
}

LaneResult BENCH_RunFlood(Lane& lane, const std::vector<FloodSource>& sources, const Bytes& datagram,
                          Clock::time_point stop)
{
    LaneResult result;
    if (sources.empty())
        return result;
    // Sources grouped by socket, each group cycled to fill whole batches.
    std::vector<std::pair<UdpSocket*, std::vector<OutDatagram>>> groups;
    for (const FloodSource& source : sources) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == source.socket; });
        if (group == groups.end()) {
            groups.emplace_back(source.socket, std::vector<OutDatagram>());
            group = groups.end() - 1;
        }
        group->second.push_back({source.ip, LOOPBACK_MASTER, lane.target, datagram.data(),
                                 static_cast<std::uint32_t>(datagram.size())});
    }
    // Repeats a short group from its start until it fills a batch: three sources become 0 1 2 0 1
    // 2 and so on. Every group has at least one source, so out[i] exists.
    for (auto& group : groups) {
        std::vector<OutDatagram>& out = group.second;
        for (std::size_t i = 0; out.size() < static_cast<std::size_t>(BATCH); ++i)
            out.push_back(out[i]);
    }
    std::vector<std::size_t> cursors(groups.size(), 0);
    std::vector<InDatagram> batch;
    for (std::uint64_t round = 0;; ++round) {
        // The clock and the sockets are looked at once in 64 rounds, to leave the thread's time to
        // sending. Round 0 is included, so a `stop` already past sends nothing.
        if ((round & 63) == 0) {
            if (Clock::now() >= stop)
                break;
            for (auto& socket : lane.sockets) {
                socket->receive(batch);
                for (const InDatagram& datagram : batch) {
                    if (datagram.sender == LOOPBACK_MASTER && datagram.senderPort == lane.target)
                        result.error("an answer to a datagram that gets none");
                    else
                        ++result.strays;
                }
            }
        }
        std::size_t g = round % groups.size();
        std::vector<OutDatagram>& out = groups[g].second;
        std::size_t first = cursors[g];
        // A batch is cut at the end of the list and the next one starts from the front: with 100
        // entries and batches of 64, it sends 64, then 36, then begins again at 0.
        int count = static_cast<int>(std::min<std::size_t>(BATCH, out.size() - first));
        result.sent += static_cast<std::uint64_t>(groups[g].first->send(out.data() + first, count));
        cursors[g] = (first + static_cast<std::size_t>(count)) % out.size();
    }
    return result;
}

LaneResult BENCH_OnLanes(std::vector<std::unique_ptr<Lane>>& lanes, const std::function<LaneResult(Lane&)>& body,
                         const std::function<void()>& ready)
{
    // Sized before the threads start, so each can write its own element without a lock.
    std::vector<LaneResult> results(lanes.size());
    std::vector<std::thread> threads;
    std::atomic<std::size_t> drained{0};
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        threads.emplace_back([&, i] {
            BENCH_PinThread(lanes[i]->core);
            lanes[i]->drain();
            ++drained;
            while (!go)
                std::this_thread::yield();
            results[i] = body(*lanes[i]);
        });
    }
    // No lane starts until all are drained, so one lane's traffic cannot be thrown away by another
    // that is still emptying its sockets.
    while (drained < lanes.size())
        std::this_thread::yield();
    if (ready)
        ready();
    go = true;
    // The joins must come before the merge, as they make each thread's result visible here.
    for (auto& thread : threads)
        thread.join();
    LaneResult total;
    for (const LaneResult& result : results)
        total.merge(result);
    return total;
}

}  // namespace bench
