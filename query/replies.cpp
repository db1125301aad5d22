/*
 * Checks the master's replies byte by byte and collects the servers, ban entries or verification
 * number they carry. A feed wraps its message in a BufferStream, makes sure with left() that
 * enough bytes remain before a fixed-size read, and leaves through wrong() at the first mismatch.
 * Readers of one-message replies never answer More. The two part readers keep their part count and
 * lists from one feed to the next, so one object serves one reply and its parts must be fed in
 * number order. After Wrong, the collected data may be partial.
 */
#include "query/replies.h"

#include "banlist/ip_list.h"
#include "master/banlist_delivery.h"
#include "master/dispatcher.h"
#include "master/server_list.h"
#include "network/net_address.h"
#include "network/net_buffer.h"

namespace query {

namespace {

// The most a master sends, past which a reply is no master's: a part of the
// list filled to its limit, with its end bytes; a ban list of two full lists
// in parts of one entry each, after a first part that the longest idStrings
// leave empty.
constexpr std::int32_t mostListPartBytes = MASTER_LIST_PART_LIMIT + 3;
constexpr int mostBanlistParts = 2 * static_cast<int>(IPLIST_MOST_ENTRIES) + 1;

// The stream points into the message without copying it, so the message must outlive the stream.
BufferStream streamOver(const std::uint8_t* message, std::int32_t length)
{
    // BufferStream takes non-const pointers; the cast is for its type alone, as the code here only
    // reads through the stream.
    auto* start = const_cast<std::uint8_t*>(message);
    return {start, start + length};
}

// Counted rather than read: a stored 0xFFFF or 0xFFFFFFFF reads as -1 too,
// and port 65535 is a port like any other.
std::ptrdiff_t left(const BufferStream& stream)
{
    return stream.end - stream.position;
}

// NETWORK_ReadString keeps its text in one static buffer and stops quietly
// at the end of the data; this needs the terminating 0 and keeps the text.
bool readText(BufferStream* stream, std::string& text)
{
    // On false the text holds whatever came before the data ran out. A lone 0 byte gives true with
    // an empty text, so callers that need content test for that themselves.
    text.clear();
    for (;;) {
        std::int32_t c = NETWORK_ReadByte(stream);
        if (c == -1)
            return false;
        if (c == 0)
            return true;
        text.push_back(static_cast<char>(c));
    }
}

// The first byte is the most significant: 10, 0, 0, 1 gives 0x0A000001, which is host order. The
// caller must have checked that four bytes remain, since the mask turns an end-of-data -1 into
// 0xFF.
std::uint32_t readIp(BufferStream* stream)
{
    std::uint32_t ip = 0;
    for (int i = 0; i < 4; ++i)
        ip = (ip << 8) | static_cast<std::uint32_t>(NETWORK_ReadByte(stream) & 0xFF);
    return ip;
}

std::uint16_t readPort(BufferStream* stream)
{
    // Masking brings a port that was read as a negative number back into range: -1 becomes 65535.
    // As in readIp, the caller checks the length first.
    return static_cast<std::uint16_t>(NETWORK_ReadShort(stream) & 0xFFFF);
}

// One signed 64-bit parameter serves the int, size_t and pointer-difference counts used in the
// messages.
std::string decimal(std::int64_t value)
{
    return std::to_string(value);
}

}  // namespace

std::string QUERY_AddressText(const ServerAddress& address)
{
    const NetAddress net = {{static_cast<std::uint8_t>(address.ip >> 24), static_cast<std::uint8_t>(address.ip >> 16),
                             static_cast<std::uint8_t>(address.ip >> 8), static_cast<std::uint8_t>(address.ip)},
                            NETWORK_HostToNetworkShort(address.port)};
    char text[NETWORK_ADDRESS_TEXT_SIZE];
    return {text, NETWORK_FormatAddress(net, text)};
}

Refusal QUERY_Refusal(const std::uint8_t* message, std::int32_t length)
{
    // A list reply also begins with a four-byte code, but more bytes follow it; only a message of
    // exactly four bytes can be a refusal. Four bytes with any other code give None.
    if (length != 4)
        return Refusal::None;
    BufferStream stream = streamOver(message, length);
    switch (NETWORK_ReadLong(&stream)) {
    case REPLY_BANNED:
        return Refusal::Banned;
    case REPLY_IGNORED:
        return Refusal::Ignored;
    case REPLY_WRONG_VERSION:
        return Refusal::WrongVersion;
    default:
        return Refusal::None;
    }
}

const char* QUERY_RefusalName(Refusal refusal)
{
    // There is no default case, so a compiler can warn when a new Refusal has no name here.
    switch (refusal) {
    case Refusal::Banned:
        return "banned";
    case Refusal::Ignored:
        return "ignored";
    case Refusal::WrongVersion:
        return "wrong version";
    case Refusal::None:
        break;
    }
    return "none";
}

// Stores the reason and gives back Wrong, so that a reader can record the error and leave in one
// return statement.
ReadStatus ReplyReader::wrong(std::string reason)
{
    error_ = std::move(reason);
    return ReadStatus::Wrong;
}

ReadStatus LegacyListReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    // Each feed stands alone: entries from an earlier message are dropped first.
    servers.clear();
    if (left(stream) < 4 || NETWORK_ReadLong(&stream) != REPLY_LIST_BEGIN)
        return wrong("the list does not begin with REPLY_LIST_BEGIN");
    for (;;) {
        if (left(stream) < 1)
            return wrong("the list is cut short after " + decimal(servers.size()) + " servers (no REPLY_LIST_END)");
        std::int32_t code = NETWORK_ReadByte(&stream);
        if (code == REPLY_LIST_END)
            break;
        if (code != REPLY_LIST_ENTRY)
            return wrong("entry code " + decimal(code) + " after " + decimal(servers.size()) + " servers");
        // After its code byte an entry holds four bytes of IP and two of port. Two servers thus
        // make a message of 4 + 2 * 7 + 1 = 19 bytes.
        if (left(stream) < 6)
            return wrong("entry " + decimal(servers.size()) + " is cut short");
        std::uint32_t ip = readIp(&stream);
        servers.push_back({ip, readPort(&stream)});
    }
    if (left(stream) != 0)
        return wrong(decimal(left(stream)) + " bytes after REPLY_LIST_END");
    return ReadStatus::Complete;
}

ReadStatus PartsListReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    // Built before `parts` is raised, so that every error below names the part being read and not
    // the next one.
    const std::string part = "part " + decimal(parts);
    if (left(stream) < 4 || NETWORK_ReadLong(&stream) != REPLY_PART_BEGIN)
        return wrong(part + " does not begin with REPLY_PART_BEGIN");
    if (left(stream) < 1)
        return wrong(part + " is cut short before its number");
    std::int32_t partNumber = NETWORK_ReadByte(&stream);
    // `parts` is both the count of parts accepted and the number expected next; a repeated,
    // skipped or reordered part is therefore refused.
    if (partNumber != parts)
        return wrong("part number " + decimal(partNumber) + " came, not " + decimal(parts));
    if (left(stream) < 1 || NETWORK_ReadByte(&stream) != REPLY_SERVER_BLOCK)
        return wrong(part + " lacks REPLY_SERVER_BLOCK");
    // What a master puts in a part, so that a sender cannot make the list
    // grow past what 256 real parts hold.
    if (length > mostListPartBytes)
        return wrong(part + " is " + decimal(length) + " bytes long, more than a master's part (at most " +
                     decimal(mostListPartBytes) + ")");
    // Raised before the blocks are read: a part that fails further down still counts, and the
    // servers of its earlier blocks stay in the list.
    ++parts;
    for (;;) {
        if (left(stream) < 1)
            return wrong(part + " is cut short inside its blocks");
        std::int32_t count = NETWORK_ReadByte(&stream);
        if (count == 0)
            break;
        // A block is its count, one IP and `count` ports, which suits several servers on one host.
        // A count of 3 needs 4 + 6 = 10 more bytes. A count of 0 has already ended the loop above.
        if (left(stream) < 4 + 2 * count)
            return wrong(part + ": a block of " + decimal(count) + " servers is cut short");
        std::uint32_t ip = readIp(&stream);
        for (std::int32_t i = 0; i < count; ++i)
            servers.push_back({ip, readPort(&stream)});
    }
    if (left(stream) < 1)
        return wrong(part + " is cut short before its end byte");
    std::int32_t end = NETWORK_ReadByte(&stream);
    if (left(stream) != 0)
        return wrong(part + " has " + decimal(left(stream)) + " bytes after its end byte");
    // `parts` already includes this part, so 256 here means that part 255 has just been read.
    if (end == REPLY_PART_END) {
        // The part number is one byte: a list goes in 256 parts at most.
        if (parts == 256)
            return wrong("part 255 announces more parts, past the last part number");
        return ReadStatus::More;
    }
    if (end != REPLY_LIST_END)
        return wrong(part + " ends with " + decimal(end));
    return ReadStatus::Complete;
}

ReadStatus VerifyReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    if (left(stream) < 1 || NETWORK_ReadByte(&stream) != TO_SERVER_VERIFY)
        return wrong("the answer to the challenge is not TO_SERVER_VERIFY");
    std::string idString;
    if (!readText(&stream, idString))
        return wrong("TO_SERVER_VERIFY is cut short in its idString");
    if (idString != idString_)
        return wrong("TO_SERVER_VERIFY carries another idString");
    // Testing for exactly 4 catches both a missing number and trailing bytes; `number` stays
    // untouched unless the whole message is right.
    if (left(stream) != 4)
        return wrong("TO_SERVER_VERIFY holds " + decimal(left(stream)) + " bytes after its idString, not 4");
    // The cast keeps all 32 bits: a number read as -1 is stored as 4294967295.
    number = static_cast<std::uint32_t>(NETWORK_ReadLong(&stream));
    return ReadStatus::Complete;
}

ReadStatus BanlistMessageReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    received = {};
    if (left(stream) < 1 || NETWORK_ReadByte(&stream) != TO_SERVER_BANLIST)
        return wrong("the ban list message is not TO_SERVER_BANLIST");
    std::string text;
    // With an empty idString_ the message is expected to have no idString field at all, and the
    // first count follows the code byte directly. The other readers that take an idString always
    // read the field.
    if (!idString_.empty()) {
        if (!readText(&stream, text))
            return wrong("TO_SERVER_BANLIST is cut short in its idString");
        if (text != idString_)
            return wrong("TO_SERVER_BANLIST carries another idString");
    }
    // Both lists have the same layout, a four-byte count and then that many texts, with the bans
    // first.
    for (std::vector<std::string>* list : {&received.bans, &received.exemptions}) {
        const char* what = list == &received.bans ? "bans" : "exemptions";
        if (left(stream) < 4)
            return wrong(std::string("TO_SERVER_BANLIST is cut short before its count of ") + what);
        // A stored 0xFFFFFFFF reads as -1 and is refused as negative. The upper bound refuses an
        // impossible count before the loop starts: 13 texts cannot fit in 12 bytes.
        std::int32_t count = NETWORK_ReadLong(&stream);
        // Every text takes one byte at least.
        if (count < 0 || count > left(stream))
            return wrong("TO_SERVER_BANLIST announces " + decimal(count) + " " + what + " in " +
                         decimal(left(stream)) + " bytes");
        for (std::int32_t i = 0; i < count; ++i) {
            if (!readText(&stream, text))
                return wrong("TO_SERVER_BANLIST announces " + decimal(count) + " " + what + " and carries " +
                             decimal(list->size()));
            if (text.empty())
                return wrong(std::string("TO_SERVER_BANLIST holds an empty entry among its ") + what);
            list->push_back(text);
        }
    }
    if (left(stream) != 0)
        return wrong(decimal(left(stream)) + " bytes after the exemptions of TO_SERVER_BANLIST");
    return ReadStatus::Complete;
}

// Lists grow over successive feeds and are never cleared here, so the limits and the order of bans
// and exemptions hold for the whole reply, not just for one part.
ReadStatus BanlistPartsReader::feed(const std::uint8_t* message, std::int32_t length)
{
    BufferStream stream = streamOver(message, length);
    const std::string part = "ban list part " + decimal(parts);
    if (left(stream) < 1 || NETWORK_ReadByte(&stream) != TO_SERVER_BANLIST_PART)
        return wrong(part + " is not TO_SERVER_BANLIST_PART");
    std::string text;
    if (!readText(&stream, text))
        return wrong(part + " is cut short in its idString");
    if (text != idString_)
        return wrong(part + " carries another idString");
    if (left(stream) < 1)
        return wrong(part + " is cut short before its number");
    std::int32_t partNumber = NETWORK_ReadByte(&stream);
    // The number on the wire is one byte and wraps, while `parts` keeps counting: part 256 carries
    // 0 and part 300 carries 44.
    if (partNumber != (parts & 0xFF))
        return wrong("ban list part number " + decimal(partNumber) + " came, not " + decimal(parts & 0xFF));
    // Since the wrapped number cannot bound the reply, the full count does. The test comes before
    // the increment, so exactly mostBanlistParts parts are accepted.
    if (parts == mostBanlistParts)
        return wrong("ban list part " + decimal(parts) + " comes after " + decimal(mostBanlistParts) +
                     ", more parts than a master sends");
    ++parts;
    for (;;) {
        if (left(stream) < 1)
            return wrong(part + " is cut short before its end byte");
        std::int32_t kind = NETWORK_ReadByte(&stream);
        if (kind == BANLIST_ENTRY_BAN || kind == BANLIST_ENTRY_EXEMPTION) {
            if (!readText(&stream, text))
                return wrong(part + ": an entry is cut short");
            if (text.empty())
                return wrong(part + " holds an empty entry");
            if (text.size() > IPLIST_LONGEST_TEXT)
                return wrong(part + " holds an entry of " + decimal(static_cast<std::int64_t>(text.size())) +
                             " characters, longer than a master's (at most " +
                             decimal(static_cast<std::int64_t>(IPLIST_LONGEST_TEXT)) + ")");
            std::vector<std::string>& entries = kind == BANLIST_ENTRY_BAN ? received.bans : received.exemptions;
            // `received` spans the parts, so a ban is also refused when the exemption came in an
            // earlier part.
            if (kind == BANLIST_ENTRY_BAN && !received.exemptions.empty())
                return wrong(part + ": the ban " + text + " comes after an exemption");
            // Tested before the push, and lists grow by one entry at a time, so equality is
            // enough: a full list is accepted and the next entry refused.
            if (entries.size() == IPLIST_MOST_ENTRIES)
                return wrong(part + " holds more than " + decimal(IPLIST_MOST_ENTRIES) +
                             (kind == BANLIST_ENTRY_BAN ? " bans" : " exemptions") + ", more than a master sends");
            entries.push_back(text);
            continue;
        }
        if (kind != BANLIST_PART_END && kind != BANLIST_END)
            return wrong(part + " holds the code " + decimal(kind) + " in place of an entry or its end");
        if (left(stream) != 0)
            return wrong(part + " has " + decimal(left(stream)) + " bytes after its end byte");
        // A part may reach this point without any entry; its end byte alone decides whether
        // another part is due.
        return kind == BANLIST_END ? ReadStatus::Complete : ReadStatus::More;
    }
}

}  // namespace query
