/*
 * Checks the master's decoded replies against the servers and ban lists the load expects, on top
 * of the query readers that judge the messages themselves. Each feed() hands the message to its
 * inner reader first, copies what that gathered into the public fields, passes on its error if
 * there is one, and then compares the content. Expected lists are held by reference, so they must
 * outlive the reader. The server lists are compared in the order BENCH_ListOrder gives, which
 * sorts by address text.
 */
#include "bench/reply_parsers.h"

#include <algorithm>

namespace bench {

namespace {

// Of two lists where one begins with the whole of the other, the difference is told at the shorter
// one's length. Got A,B against A,B,C reads "first difference at 2", without an address because
// got has none there.
std::string describe(const std::vector<ServerAddress>& got, const std::vector<ServerAddress>& expected)
{
    auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    std::size_t at = static_cast<std::size_t>(mismatch.first - got.begin());
    std::string text = "list of " + std::to_string(got.size()) + " servers, expected " +
                       std::to_string(expected.size()) + "; first difference at " + std::to_string(at);
    if (mismatch.first != got.end())
        text += " (got " + BENCH_AddressText(*mismatch.first) + ")";
    return text;
}

bool isPrefix(const std::vector<std::string>& got, const std::vector<std::string>& expected)
{
    // The size test has to come first: std::equal with three iterators would otherwise read past
    // the end of expected.
    return got.size() <= expected.size() && std::equal(got.begin(), got.end(), expected.begin());
}

// The first of `got` that is not where `expected` has it, from `from` on.
std::string firstDifference(const char* what, const std::vector<std::string>& got,
                            const std::vector<std::string>& expected, std::size_t from)
{
    // Starting at `from` lets a long delivery be checked part by part without comparing the
    // earlier texts again. A text beyond the end of expected is a difference, but a got that is
    // merely shorter is not; the caller compares the sizes at the end.
    for (std::size_t at = from; at < got.size(); ++at)
        if (at >= expected.size() || expected[at] != got[at])
            return std::string(what) + " " + std::to_string(at) + " is " + got[at];
    return {};
}

}  // namespace

std::string BENCH_AddressText(const ServerAddress& address)
{
    return query::QUERY_AddressText(address);
}

std::vector<ServerAddress> BENCH_ListOrder(std::vector<ServerAddress> servers)
{
    // The texts are made once per server rather than in every comparison. The order is that of
    // text, not of numbers: port 10 comes before port 9 on the same IP.
    std::vector<std::pair<std::string, ServerAddress>> keyed;
    keyed.reserve(servers.size());
    for (const ServerAddress& server : servers)
        keyed.emplace_back(BENCH_AddressText(server), server);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i)
        servers[i] = keyed[i].second;
    return servers;
}

ReadStatus LegacyListReader::feed(const std::uint8_t* message, std::int32_t length)
{
    ReadStatus status = reader_.feed(message, length);
    servers = reader_.servers;
    if (status == ReadStatus::Wrong)
        return wrong(reader_.error());
    // No reply is ever left open here: whatever the inner reader does not call wrong must already
    // be the whole list.
    if (servers != expected_)
        return wrong(describe(servers, expected_));
    return ReadStatus::Complete;
}

ReadStatus PartsListReader::feed(const std::uint8_t* message, std::int32_t length)
{
    ReadStatus status = reader_.feed(message, length);
    parts = reader_.parts;
    // Copied once the reply is done, not with every part of a long list.
    if (status == ReadStatus::More) {
        // Until the last part, only the number of servers is checked. More than expected cannot be
        // right, with or without someOf_, so that reply ends at once.
        if (reader_.servers.size() <= expected_.size())
            return ReadStatus::More;
        servers = reader_.servers;
        return wrong(describe(servers, expected_));
    }
    servers = reader_.servers;
    if (status == ReadStatus::Wrong)
        return wrong(reader_.error());
    if (someOf_) {
        // `next` only moves forward, so each server must stand after the one matched before it.
        // Expected A,B,C,D accepts A,C but refuses C,A, and also A,A.
        std::size_t next = 0;
        for (const ServerAddress& server : servers) {
            while (next < expected_.size() && !(expected_[next] == server))
                ++next;
            if (next == expected_.size())
                return wrong(BENCH_AddressText(server) + " is not one of the expected servers, or out of their order");
            ++next;
        }
        return ReadStatus::Complete;
    }
    if (servers != expected_)
        return wrong(describe(servers, expected_));
    return ReadStatus::Complete;
}

ReadStatus BanlistMessageReader::feed(const std::uint8_t* message, std::int32_t length)
{
    ReadStatus status = reader_.feed(message, length);
    received = reader_.received;
    if (status == ReadStatus::Wrong)
        return wrong(reader_.error());
    if (!isPrefix(received.bans, expected_.bans) || !isPrefix(received.exemptions, expected_.exemptions))
        return wrong("TO_SERVER_BANLIST texts differ from the lists");
    // Cut only where the next text would not have fitted the 8192-byte message.
    auto room = static_cast<std::int64_t>(8192) - length;
    if (received.bans.size() < expected_.bans.size()) {
        if (!received.exemptions.empty())
            return wrong("TO_SERVER_BANLIST sends exemptions before all bans");
        // One byte is added to the text's length: a ban of 20 characters would have fitted into 21
        // bytes of room, not into 20.
        if (static_cast<std::int64_t>(expected_.bans[received.bans.size()].size()) + 1 <= room)
            return wrong("TO_SERVER_BANLIST cut although more bans fitted");
    } else if (received.exemptions.size() < expected_.exemptions.size() &&
               static_cast<std::int64_t>(expected_.exemptions[received.exemptions.size()].size()) + 1 <= room) {
        return wrong("TO_SERVER_BANLIST cut although more exemptions fitted");
    }
    return ReadStatus::Complete;
}

ReadStatus BanlistPartsReader::feed(const std::uint8_t* message, std::int32_t length)
{
    // Both counts must be read before the inner reader takes the message, as they mark where its
    // new texts begin.
    std::size_t bansBefore = reader_.received.bans.size();
    std::size_t exemptionsBefore = reader_.received.exemptions.size();
    ReadStatus status = reader_.feed(message, length);
    parts = reader_.parts;
    const BanLists& got = reader_.received;
    if (status != ReadStatus::More)
        received = got;  // once the delivery is done, not with every part
    if (status == ReadStatus::Wrong)
        return wrong(reader_.error());
    std::string difference = firstDifference("ban", got.bans, expected_.bans, bansBefore);
    if (difference.empty())
        difference = firstDifference("exemption", got.exemptions, expected_.exemptions, exemptionsBefore);
    if (!difference.empty())
        return wrong(difference);
    if (status == ReadStatus::More)
        return ReadStatus::More;
    // Every text has matched its place by now, so equal counts mean equal lists.
    if (received.bans.size() != expected_.bans.size() || received.exemptions.size() != expected_.exemptions.size())
        return wrong("ban list delivery ended after " + std::to_string(received.bans.size()) + " bans and " +
                     std::to_string(received.exemptions.size()) + " exemptions");
    return ReadStatus::Complete;
}

}  // namespace bench
