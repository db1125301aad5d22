#include "bench/workloads.h"

namespace bench {

namespace {

ReferenceReplies::Factory banlistReader(std::int32_t revision, const BanLists& lists)
{
    if (revision < 2907)
        return [&lists] { return std::make_unique<BanlistMessageReader>(BENCH_ID_STRING, lists); };
    return [&lists] { return std::make_unique<BanlistPartsReader>(BENCH_ID_STRING, lists); };
}

Step stepOf(ReadStatus status)
{
    return status == ReadStatus::More ? Step::Continue : status == ReadStatus::Complete ? Step::Done : Step::Wrong;
}

}  // namespace

RegisterWork::RegisterWork(std::vector<FloodSender> servers, std::int32_t revision, const BanLists& lists)
    : servers_(std::move(servers)), count_(servers_.size()), fresh_(false), revision_(revision),
      challenge_(BENCH_ServerChallenge(BENCH_ID_STRING, revision)), receipt_(BENCH_BanlistReceipt(BENCH_ID_STRING)),
      delivery_(banlistReader(revision, lists))
{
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
    if (t.stage == 0) {
        Bytes message;
        VerifyReader reader(BENCH_ID_STRING);
        if (!BENCH_Decode(datagram.bytes, datagram.length, message) ||
            reader.feed(message.data(), static_cast<std::int32_t>(message.size())) != ReadStatus::Complete) {
            error = reader.error().empty() ? "a reply that does not decode" : reader.error();
            return Step::Wrong;
        }
        t.stage = 1;
        delivery_.reset(t);
        lane.queue(t.slot, t.ip, BENCH_VerifyAnswer(BENCH_ID_STRING, reader.number));
        return Step::Continue;
    }
    Step step = stepOf(delivery_.feed(t, datagram, error));
    if (step != Step::Done)
        return step;
    lane.queue(t.slot, t.ip, receipt_);
    delivery_.reset(t);
    redelivered += t.served;
    if (!t.served)
        registered_.push_back({t.slot, t.ip});
    return Step::Served;
}

void Keepalive::idle(Lane& lane, Clock::time_point now, const std::vector<FloodSender>& servers,
                     const Bytes& challenge)
{
    if (next_ == 0 && now < nextRound_)
        return;
    if (next_ == 0)
        nextRound_ = now + std::chrono::seconds(20);
    for (int sent = 0; sent < 4 && next_ < servers.size(); ++sent, ++next_)
        lane.queue(servers[next_].slot, servers[next_].ip, challenge);
    if (next_ == servers.size())
        next_ = 0;
}

void RegisterWork::idle(Lane& lane, Clock::time_point now)
{
    keepalive_.idle(lane, now, registered_, challenge_);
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

ListWork::ListWork(bool parts, const std::vector<ServerAddress>& expected)
    : request_(parts ? BENCH_LauncherPartsRequest() : BENCH_LauncherLegacyRequest()),
      replies_(parts ? ReferenceReplies::Factory([&expected] { return std::make_unique<PartsListReader>(expected); })
                     : ReferenceReplies::Factory([&expected] { return std::make_unique<LegacyListReader>(expected); }))
{
}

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
    Step step = stepOf(delivery_.feed(t, datagram, error));
    if (step != Step::Done)
        return step;
    lane.queue(t.slot, t.ip, receipt_);
    delivery_.reset(t);
    redelivered += t.served;
    return Step::Served;
}

}  // namespace bench
