#include "bench/workloads.h"

#include <algorithm>

#include "master/dispatcher.h"

namespace bench {

namespace {

// The factories capture `lists` by reference, so the BanLists must outlive the work that holds
// them. Revision 2906 gets the single-message reader, 2907 and above the one for parts.
ReferenceReplies::Factory banlistReader(std::int32_t revision, const BanLists& lists)
{
    if (revision < 2907)
        return [&lists] { return std::make_unique<BanlistMessageReader>(BENCH_ID_STRING, lists); };
    return [&lists] { return std::make_unique<BanlistPartsReader>(BENCH_ID_STRING, lists); };
}

// Any status other than More or Complete counts as Wrong.
Step stepOf(ReadStatus status)
{
    return status == ReadStatus::More ? Step::Continue : status == ReadStatus::Complete ? Step::Done : Step::Wrong;
}

// A part of a server's ban list: once the list is whole, the server
// acknowledges it and waits for a resend.
Step readDelivery(Lane& lane, Transaction& t, const InDatagram& datagram, ReferenceReplies& delivery,
                  const Bytes& receipt, std::uint64_t& redelivered, std::string& error)
{
    Step step = stepOf(delivery.feed(t, datagram, error));
    // A list still short of parts, or a faulty one, leaves here without a receipt.
    if (step != Step::Done)
        return step;
    lane.queue(t.slot, t.ip, receipt);
    delivery.reset(t);
    // Counted before this step's Served is returned: a list that completes while t.served is still
    // false adds nothing, so the first delivery is not taken for a resend.
    redelivered += t.served;
    return Step::Served;
}

// A registering server's first reply is the verification: read it strictly,
// answer it, and wait for the ban list from then on.
Step answerVerification(Lane& lane, Transaction& t, const InDatagram& datagram, ReferenceReplies& delivery,
                        std::string& error)
{
    Bytes message;
    VerifyReader reader(BENCH_ID_STRING);
    // The verification must be whole in one datagram: a reader that asks for more is refused here
    // too.
    if (!BENCH_Decode(datagram.bytes, datagram.length, message) ||
        reader.feed(message.data(), static_cast<std::int32_t>(message.size())) != ReadStatus::Complete) {
        // When decoding fails the reader was never fed and has no error of its own, hence the
        // general text.
        error = reader.error().empty() ? "a reply that does not decode" : reader.error();
        return Step::Wrong;
    }
    // From stage 1 on, datagrams go to the ban list reader, which must start afresh for this
    // transaction.
    t.stage = 1;
    delivery.reset(t);
    lane.queue(t.slot, t.ip, BENCH_VerifyAnswer(BENCH_ID_STRING, reader.number));
    return Step::Continue;
}

}  // namespace

// The count comes from the member, not from the parameter that was just moved from; this relies on
// servers_ being declared before count_.
RegisterWork::RegisterWork(std::vector<FloodSender> servers, std::int32_t revision, const BanLists& lists)
    : servers_(std::move(servers)), count_(servers_.size()), fresh_(false), revision_(revision),
      challenge_(BENCH_ServerChallenge(BENCH_ID_STRING, revision)), receipt_(BENCH_BanlistReceipt(BENCH_ID_STRING)),
      delivery_(banlistReader(revision, lists))
{
}

RegisterWork::RegisterWork(std::vector<FloodSender> servers, std::int32_t revision, const BanLists& lists,
                           const std::vector<std::uint16_t>& listedAt)
    : RegisterWork(std::move(servers), revision, lists)
{
    for (std::uint16_t port : listedAt)
        elsewhere_.emplace_back(port, Keepalive(Clock::now()));
}

RegisterWork::RegisterWork(std::size_t count, std::int32_t revision, const BanLists& lists)
    : count_(count), fresh_(true), revision_(revision), challenge_(BENCH_ServerChallenge(BENCH_ID_STRING, revision)),
      receipt_(BENCH_BanlistReceipt(BENCH_ID_STRING)), delivery_(banlistReader(revision, lists))
{
}

bool RegisterWork::begin(Lane& lane, Transaction& t)
{
    if (next_ == count_)
        return false;
    ++next_;
    if (fresh_) {
        // The cursor belongs to the lane, so a later work on the same lane goes on with new
        // senders. Slots vary fastest: if SERVER_SLOTS were 8, n = 19 would give slot 3 and
        // address number 2. Adding the lane's index to the block keeps lanes with equal cursors
        // apart.
        std::uint32_t n = lane.registerCursor++;
        t.slot = static_cast<int>(n % SERVER_SLOTS);
        t.ip = BENCH_Sender(BLOCK_REGISTER + static_cast<std::uint32_t>(lane.index), n / SERVER_SLOTS);
    } else {
        t.slot = servers_[next_ - 1].slot;
        t.ip = servers_[next_ - 1].ip;
    }
    t.stage = 0;
    lane.queue(t.slot, t.ip, challenge_);
    return true;
}

Step RegisterWork::reply(Lane& lane, Transaction& t, const InDatagram& datagram, std::string& error)
{
    if (t.stage == 0)
        return answerVerification(lane, t, datagram, delivery_, error);
    Step step = readDelivery(lane, t, datagram, delivery_, receipt_, redelivered, error);
    // Only the first whole list enters the server for the keepalive; adding it on resends too
    // would make it announce itself several times a round.
    if (step == Step::Served && !t.served)
        registered_.push_back({t.slot, t.ip});
    return step;
}

void Keepalive::idle(Lane& lane, Clock::time_point now, const std::vector<FloodSender>& servers,
                     const Bytes& challenge, std::uint16_t port)
{
    if (next_ == 0 && now < nextRound_)
        return;
    if (next_ == 0)
        nextRound_ = now + std::chrono::seconds(20);
    for (int sent = 0; sent < 4 && next_ < servers.size(); ++sent, ++next_) {
        if (port != 0)
            lane.sendTo(port, servers[next_].slot, servers[next_].ip, challenge);
        else
            lane.queue(servers[next_].slot, servers[next_].ip, challenge);
    }
    if (next_ == servers.size())
        next_ = 0;
}

void RegisterWork::idle(Lane& lane, Clock::time_point now)
{
    keepalive_.idle(lane, now, registered_, challenge_);
    for (auto& [port, keepalive] : elsewhere_)
        keepalive.idle(lane, now, servers_, challenge_, port);
}

VerifyWork::VerifyWork(std::size_t count) : count_(count), challenge_(BENCH_ServerChallenge(BENCH_ID_STRING, PARTS_REVISION))
{
}

bool VerifyWork::begin(Lane& lane, Transaction& t)
{
    if (started_ == count_)
        return false;
    ++started_;
    std::uint32_t n = lane.verifyCursor++;
    t.slot = static_cast<int>(n % SERVER_SLOTS);
    t.ip = BENCH_Sender(BLOCK_VERIFY + static_cast<std::uint32_t>(lane.index), n / SERVER_SLOTS);
    lane.queue(t.slot, t.ip, challenge_);
    return true;
}

// The exchange ends at the verification: no answer is queued, so these servers never go on to a
// ban list.
Step VerifyWork::reply(Lane&, Transaction&, const InDatagram& datagram, std::string& error)
{
    Bytes message;
    VerifyReader reader(BENCH_ID_STRING);
    if (!BENCH_Decode(datagram.bytes, datagram.length, message)) {
        error = "a reply that does not decode";
        return Step::Wrong;
    }
    Step step = stepOf(reader.feed(message.data(), static_cast<std::int32_t>(message.size())));
    error = reader.error();
    return step;
}

// `expected` is captured by reference and must outlive the work. The two lambdas have different
// types, so each is wrapped in a Factory to give the conditional one common type.
ListWork::ListWork(bool parts, const std::vector<ServerAddress>& expected)
    : request_(parts ? BENCH_LauncherPartsRequest() : BENCH_LauncherLegacyRequest()),
      replies_(parts ? ReferenceReplies::Factory([&expected] { return std::make_unique<PartsListReader>(expected); })
                     : ReferenceReplies::Factory([&expected] { return std::make_unique<LegacyListReader>(expected); }))
{
}

// Never runs out of requests, so the end of the run must be decided by the caller.
bool ListWork::begin(Lane& lane, Transaction& t)
{
    t.slot = LAUNCHER_SLOT;
    t.ip = lane.nextLauncher();
    lane.queue(t.slot, t.ip, request_);
    return true;
}

Step ListWork::reply(Lane&, Transaction& t, const InDatagram& datagram, std::string& error)
{
    Step step = stepOf(replies_.feed(t, datagram, error));
    // Only the error text changes, the step stays Wrong. The length test spares longer datagrams a
    // second decoding.
    if (step == Step::Wrong && datagram.length <= 6) {
        Bytes message;
        if (BENCH_Decode(datagram.bytes, datagram.length, message) && message.size() == 4 && message[0] == 4)
            error = "REPLY_IGNORED: a launcher was still in the flood ring";
    }
    return step;
}

AwaitDeliveryWork::AwaitDeliveryWork(std::vector<FloodSender> servers, const BanLists& lists)
    : servers_(std::move(servers)), challenge_(BENCH_ServerChallenge(BENCH_ID_STRING, PARTS_REVISION)),
      receipt_(BENCH_BanlistReceipt(BENCH_ID_STRING)), delivery_(banlistReader(PARTS_REVISION, lists))
{
}

void AwaitDeliveryWork::idle(Lane& lane, Clock::time_point now)
{
    keepalive_.idle(lane, now, servers_, challenge_);
}

// Sends nothing: the transaction just waits for the master's delivery, and the challenge serves
// only the keepalive.
bool AwaitDeliveryWork::begin(Lane&, Transaction& t)
{
    if (next_ == servers_.size())
        return false;
    t.slot = servers_[next_].slot;
    t.ip = servers_[next_].ip;
    ++next_;
    return true;
}

Step AwaitDeliveryWork::reply(Lane& lane, Transaction& t, const InDatagram& datagram, std::string& error)
{
    return readDelivery(lane, t, datagram, delivery_, receipt_, redelivered, error);
}

// Servers and offsets are matched by position, so each server needs its own offset.
RestartWork::RestartWork(std::vector<FloodSender> servers, std::vector<Clock::duration> offsets, Clock::time_point start,
                         const BanLists& lists)
    : servers_(std::move(servers)), offsets_(std::move(offsets)), start_(start),
      challenge_(BENCH_ServerChallenge(BENCH_ID_STRING, PARTS_REVISION)), receipt_(BENCH_BanlistReceipt(BENCH_ID_STRING)),
      delivery_(banlistReader(PARTS_REVISION, lists))
{
}

bool RestartWork::begin(Lane&, Transaction& t)
{
    if (opened_ == servers_.size())
        return false;
    t.slot = servers_[opened_].slot;
    t.ip = servers_[opened_].ip;
    t.stage = 0;
    ++opened_;
    return true;
}

void RestartWork::idle(Lane& lane, Clock::time_point now)
{
    if (servers_.empty())
        return;
    // A few a turn: the master's socket holds 256 small datagrams, and a lane
    // busy reading deliveries catches up on its next turns.
    for (int sent = 0; sent < 8; ++sent) {
        // Due times count from start_, not from the last sending, so a late turn does not shift
        // later rounds: an offset of 3 s in round 2 is due at 43 s. Stopping at the first server
        // not yet due relies on the offsets rising.
        if (now < start_ + offsets_[nextAnnouncement_] + round_ * std::chrono::seconds(20))
            return;
        const FloodSender& server = servers_[nextAnnouncement_];
        lane.queue(server.slot, server.ip, challenge_);
        ++announced;
        if (++nextAnnouncement_ == servers_.size())
            nextAnnouncement_ = 0, ++round_;
    }
}

Step RestartWork::reply(Lane& lane, Transaction& t, const InDatagram& datagram, std::string& error)
{
    if (t.stage == 0)
        return answerVerification(lane, t, datagram, delivery_, error);
    if (t.index == 0) {
        Bytes message;
        if (BENCH_Decode(datagram.bytes, datagram.length, message) && !message.empty() && message[0] == TO_SERVER_VERIFY) {
            if (t.served) {
                error = "a server that had its list was asked to verify again: the master had dropped it";
                return Step::Wrong;
            }
            // Its answer was lost (a full socket): the master asks again on
            // a later announcement, once the pending one has given way.
            t.stage = 0;
            ++reverified;
            // With the stage back at 0 this call takes the verification branch, so it goes only
            // one level deep.
            return reply(lane, t, datagram, error);
        }
    }
    return readDelivery(lane, t, datagram, delivery_, receipt_, redelivered, error);
}

std::vector<std::vector<Clock::duration>> BENCH_SpreadAnnouncements(const std::vector<std::size_t>& perLane,
                                                                     Clock::duration period)
{
    std::size_t total = 0, longest = 0;
    for (std::size_t count : perLane)
        total += count, longest = std::max(longest, count);
    // Each lane gets an entry, empty if it has no servers, so the result can be indexed by lane.
    std::vector<std::vector<Clock::duration>> offsets(perLane.size());
    std::size_t k = 0;
    for (std::size_t j = 0; j < longest; ++j) {
        for (std::size_t lane = 0; lane < perLane.size(); ++lane) {
            // Two lanes with 2 and 1 servers over 9 s: the first lane gets 0 s and 6 s, the second
            // 3 s. Since k only grows, each lane's offsets rise, as RestartWork::idle needs.
            // Multiplying before dividing keeps rounding errors from adding up, and a total of 0
            // never gets here because `longest` is then 0 as well.
            if (j < perLane[lane])
                offsets[lane].push_back(period * static_cast<long>(k++) / static_cast<long>(total));
        }
    }
    return offsets;
}

}  // namespace bench
