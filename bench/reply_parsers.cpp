/*
 * Checks the decoded messages of the master against what the load expects. feed() takes one
 * message, reads it through a stream laid over the caller's bytes, and answers Complete, More when
 * further parts are due, or Wrong with the reason kept by wrong(). The readers of multi-part
 * replies keep their part count and their findings between calls, so parts must be fed in the
 * order sent. Every message has to be used up exactly, and lists are compared with their order.
 */
#include "bench/reply_parsers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "master/banlist_delivery.h"
#include "master/dispatcher.h"
#include "network/net_buffer.h"

namespace bench {

namespace {

// Copies nothing, so the message must outlive the stream. The const_cast is there because the
// stream's pointers are not const; the readers here only read through them.
BufferStream streamOver(const std::uint8_t* message, std::int32_t length)
{
    auto* start = const_cast<std::uint8_t*>(message);
    return {start, start + length};
}

bool atEnd(const BufferStream& stream)
{
    return stream.position == stream.end;
}

// NETWORK_ReadString keeps its text in one static buffer, which the load's
// threads would share; this reads the same bytes into the caller's string.
bool readText(BufferStream* stream, std::string& text)
{
    text.clear();
    for (;;) {
        std::int32_t c = NETWORK_ReadByte(stream);
        // -1 is the end of the data and 0 the end of the text, so a text without its closing zero
        // is refused.
        if (c == -1)
            return false;
        if (c == 0)
            return true;
        text.push_back(static_cast<char>(c));
    }
}

std::uint32_t readIp(BufferStream* stream, bool& ok)
{
    std::uint32_t ip = 0;
    for (int i = 0; i < 4; ++i) {
        std::int32_t octet = NETWORK_ReadByte(stream);
        ok = ok && octet != -1;
        ip = (ip << 8) | static_cast<std::uint32_t>(octet & 0xFF);
    }
    return ip;
}

std::string describe(const std::vector<ServerAddress>& got, const std::vector<ServerAddress>& expected)
{
    // Stops at the end of the shorter list, so when one list begins the other, the position told
    // is the shorter one's length.
    auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    std::size_t at = static_cast<std::size_t>(mismatch.first - got.begin());
    std::string text = "list of " + std::to_string(got.size()) + " servers, expected " +
                       std::to_string(expected.size()) + "; first difference at " + std::to_string(at);
    // When `got` ran out first there is no server to name.
    if (mismatch.first != got.end())
        text += " (got " + BENCH_AddressText(*mismatch.first) + ")";
    return text;
}

bool isPrefix(const std::vector<std::string>& got, const std::vector<std::string>& expected)
{
    // The sizes are compared first because std::equal, given only three iterators, would read past
    // the end of a shorter `expected`.
    return got.size() <= expected.size() && std::equal(got.begin(), got.end(), expected.begin());
}

}  // namespace

std::string BENCH_AddressText(const ServerAddress& address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", address.ip >> 24, (address.ip >> 16) & 0xFF,
                  (address.ip >> 8) & 0xFF, address.ip & 0xFF, address.port);
    return text;
}

std::vector<ServerAddress> BENCH_ListOrder(std::vector<ServerAddress> servers)
{
    std::vector<std::pair<std::string, ServerAddress>> keyed;
    keyed.reserve(servers.size());
    for (const ServerAddress& server : servers)
        keyed.emplace_back(BENCH_AddressText(server), server);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i)
        servers[i] = keyed[i].second;
    return servers;
}

ReadStatus ReplyReader::wrong(std::string reason)
{
    error_ = std::move(reason);
    return ReadStatus::Wrong;
}

ReadStatus LegacyListReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    if (NETWORK_ReadLong(&stream) != REPLY_LIST_BEGIN)
        return wrong("list reply does not begin with REPLY_LIST_BEGIN");
    // The whole list comes in one message, so each call starts afresh.
    servers.clear();
    for (;;) {
        // Data that ends without RELY_LIST_END gives -1 here, which is reported as a bad entry
        // code.
        std::int32_t code = NETWORK_ReadByte(&stream);
        if (code == REPLY_LIST_END)
            break;
        if (code != REPLY_LIST_ENTRY)
            return wrong("list entry code " + std::to_string(code) + " after " + std::to_string(servers.size()) +
                         " servers");
        bool ok = true;
        std::uint32_t ip = readIp(&stream, ok);
        std::int32_t port = NETWORK_ReadShort(&stream);
        if (!ok || port == -1)
            return wrong("list entry cut short");
        servers.push_back({ip, static_cast<std::uint16_t>(port)});
    }
    if (!atEnd(stream))
        return wrong("bytes after REPLY_LIST_END");
    if (servers != expected_)
        return wrong(describe(servers, expected_));
    return ReadStatus::Complete;
}

// One call takes one part; `parts` and `servers` carry over to the next. The full comparison waits
// for the part that ends with REPLY_LIST_END.
ReadStatus PartsListReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    if (NETWORK_ReadLong(&stream) != REPLY_PART_BEGIN)
        return wrong("part " + std::to_string(parts) + " does not begin with REPLY_PART_BEGIN");
    std::int32_t number = NETWORK_ReadByte(&stream);
    // A lost, repeated or reordered part shows here, as its number differs from the count of parts
    // taken so far.
    if (number != parts)
        return wrong("part number " + std::to_string(number) + " where " + std::to_string(parts) + " was due");
    if (NETWORK_ReadByte(&stream) != REPLY_SERVER_BLOCK)
        return wrong("part " + std::to_string(parts) + " lacks REPLY_SERVER_BLOCK");
    ++parts;
    for (;;) {
        // Each block is a count, one IP and that many ports, so a count of 3 adds three servers
        // with the same IP. A count of 0 closes the blocks.
        std::int32_t count = NETWORK_ReadByte(&stream);
        if (count == -1)
            return wrong("part cut inside its blocks");
        if (count == 0)
            break;
        bool ok = true;
        std::uint32_t ip = readIp(&stream, ok);
        for (std::int32_t i = 0; i < count; ++i) {
            std::int32_t port = NETWORK_ReadShort(&stream);
            // Only noted here; the block is refused after its last port, and the reader then ends
            // as Wrong.
            if (port == -1)
                ok = false;
            servers.push_back({ip, static_cast<std::uint16_t>(port)});
        }
        if (!ok)
            return wrong("server block cut short");
    }
    // If the end byte is missing, `end` is -1 and the stream is at its end, so the part fails
    // below with "part ends with -1".
    std::int32_t end = NETWORK_ReadByte(&stream);
    if (!atEnd(stream))
        return wrong("part does not end after its end byte");
    if (end == REPLY_PART_END) {
        // More servers than expected can no longer come right, so there is no need to wait for the
        // last part.
        if (servers.size() > expected_.size())
            return wrong(describe(servers, expected_));
        return ReadStatus::More;
    }
    if (end != REPLY_LIST_END)
        return wrong("part ends with " + std::to_string(end));
    // Accepts any selection of the expected servers that keeps their order. With A, B, C, D
    // expected, B, D passes: `next` goes to 1, then 2, then 3. D, B fails, because the search does
    // not go back, and so does a server listed twice but expected once.
    if (someOf_) {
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

ReadStatus VerifyReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    if (NETWORK_ReadByte(&stream) != TO_SERVER_VERIFY)
        return wrong("reply to a new server's challenge is not TO_SERVER_VERIFY");
    std::string idString;
    if (!readText(&stream, idString) || idString != idString_)
        return wrong("TO_SERVER_VERIFY carries another idString");
    // Keeps the place before the number, so that its length can be checked first and its value
    // read afterwards.
    BufferStream before = stream;
    NETWORK_ReadLong(&stream);
    // The number may be any 32-bit value, -1 included, so only the count of bytes tells whether it
    // is whole.
    if (stream.position != stream.end || before.end - before.position != 4)
        return wrong("TO_SERVER_VERIFY is not idString and a 32-bit number");
    number = static_cast<std::uint32_t>(NETWORK_ReadLong(&before));
    return ReadStatus::Complete;
}

ReadStatus BanlistMessageReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    if (NETWORK_ReadByte(&stream) != TO_SERVER_BANLIST)
        return wrong("ban list message is not TO_SERVER_BANLIST");
    std::string text;
    // An empty idString_ means that the message is expected without that text, and nothing is read
    // for it.
    if (!idString_.empty() && (!readText(&stream, text) || text != idString_))
        return wrong("TO_SERVER_BANLIST carries another idString");
    // Both lists have the same form, a count and then that many texts, with the bans first.
    for (std::vector<std::string>* list : {&received.bans, &received.exemptions}) {
        std::int32_t count = NETWORK_ReadLong(&stream);
        // Covers the -1 of a message that ends here as well as a negative count.
        if (count < 0)
            return wrong("TO_SERVER_BANLIST count missing");
        list->clear();
        for (std::int32_t i = 0; i < count; ++i) {
            if (!readText(&stream, text))
                return wrong("TO_SERVER_BANLIST announces more texts than it carries");
            list->push_back(text);
        }
    }
    if (!atEnd(stream))
        return wrong("bytes after the exemptions of TO_SERVER_BANLIST");
    // A shorter list is accepted at this point, since the message may have been cut; whether the
    // cut was due is settled below.
    if (!isPrefix(received.bans, expected_.bans) || !isPrefix(received.exemptions, expected_.exemptions))
        return wrong("TO_SERVER_BANLIST texts differ from the lists");
    // Cut only where the next text would not have fitted the 8192-byte message.
    auto room = static_cast<std::int64_t>(8192) - length;
    if (received.bans.size() < expected_.bans.size()) {
        if (!received.exemptions.empty())
            return wrong("TO_SERVER_BANLIST sends exemptions before all bans");
        // The 1 is the text's ending zero. At a length of 8180 the room is 12: a next ban of 11
        // characters would have fitted, so the cut is wrong, while one of 12 characters justifies
        // it.
        if (static_cast<std::int64_t>(expected_.bans[received.bans.size()].size()) + 1 <= room)
            return wrong("TO_SERVER_BANLIST cut although more bans fitted");
    } else if (received.exemptions.size() < expected_.exemptions.size() &&
               static_cast<std::int64_t>(expected_.exemptions[received.exemptions.size()].size()) + 1 <= room) {
        return wrong("TO_SERVER_BANLIST cut although more exemptions fitted");
    }
    return ReadStatus::Complete;
}

// Compares each text as it arrives, so that an error names the exact entry. Bans and exemptions
// add up over the parts, and an entry does not continue into the next part.
ReadStatus BanlistPartsReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    if (NETWORK_ReadByte(&stream) != TO_SERVER_BANLIST_PART)
        return wrong("ban list part is not TO_SERVER_BANLIST_PART");
    std::string text;
    if (!readText(&stream, text) || text != idString_)
        return wrong("ban list part carries another idString");
    std::int32_t number = NETWORK_ReadByte(&stream);
    // The number travels in one byte, so part 256 carries 0 again; `parts` itself goes on
    // counting.
    if (number != (parts & 0xFF))
        return wrong("ban list part number " + std::to_string(number) + " where " + std::to_string(parts & 0xFF) +
                     " was due");
    ++parts;
    for (;;) {
        std::int32_t kind = NETWORK_ReadByte(&stream);
        if (kind == BANLIST_ENTRY_BAN || kind == BANLIST_ENTRY_EXEMPTION) {
            if (!readText(&stream, text))
                return wrong("ban list entry cut short");
            if (kind == BANLIST_ENTRY_BAN) {
                // Once an exemption has come, the bans must be over, in this part and in later
                // ones.
                if (!received.exemptions.empty())
                    return wrong("ban after an exemption");
                // The size is tested first, so that a surplus ban is refused before it is used as
                // an index.
                if (received.bans.size() >= expected_.bans.size() || expected_.bans[received.bans.size()] != text)
                    return wrong("ban " + std::to_string(received.bans.size()) + " is " + text);
                received.bans.push_back(text);
            } else {
                std::size_t at = received.exemptions.size();
                if (at >= expected_.exemptions.size() || expected_.exemptions[at] != text)
                    return wrong("exemption " + std::to_string(at) + " is " + text);
                received.exemptions.push_back(text);
            }
            continue;
        }
        // Whatever is not an entry must be the last byte of the part; only then is it looked at as
        // an end code.
        if (!atEnd(stream))
            return wrong("ban list part does not end after its end byte");
        if (kind == BANLIST_PART_END)
            return ReadStatus::More;
        if (kind != BANLIST_END)
            return wrong("ban list part ends with " + std::to_string(kind));
        // Comparing the counts is enough, as every text was checked against its place on arrival.
        if (received.bans.size() != expected_.bans.size() || received.exemptions.size() != expected_.exemptions.size())
            return wrong("ban list delivery ended after " + std::to_string(received.bans.size()) + " bans and " +
                         std::to_string(received.exemptions.size()) + " exemptions");
        return ReadStatus::Complete;
    }
}

}  // namespace bench
