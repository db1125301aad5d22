#include "master/banlist_delivery.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "banlist/ban_lists.h"
#include "master/dispatcher.h"
#include "master/master.h"
#include "master/metrics.h"
#include "network/udp.h"
#include "platform/console.h"

namespace {

constexpr std::uint32_t partBufferSize = 8192;

// The short texts of a list's entries ("10.0.*.*"), each with its 0 byte,
// one after another: made once for each version of the list, not once for
// every server served.
class ShortTexts {
public:
    const ShortTexts& of(const IPList& list)
    {
        if (built_ && version_ == list.version())
            return *this;
        std::string bytes;
        starts_.clear();
        const IPListEntries& entries = list.entries();
        bytes.reserve(entries.size() * 12);
        starts_.reserve(entries.size() + 1);
        for (std::size_t index = 0; index < entries.size(); ++index) {
            starts_.push_back(static_cast<std::uint32_t>(bytes.size()));
            for (int octet = 0; octet < 4; ++octet) {
                if (octet > 0)
                    bytes.push_back('.');
                const char* text = entries.octetText(index, octet);
                for (int i = 0; i < 3 && text[i] != '\0'; ++i)
                    bytes.push_back(text[i]);
            }
            bytes.push_back('\0');
        }
        starts_.push_back(static_cast<std::uint32_t>(bytes.size()));
        // A reload loads every list anew: a delivery under way goes on unless
        // what it carries changed.
        if (!built_ || bytes != bytes_)
            ++generation_;
        bytes_.swap(bytes);
        version_ = list.version();
        built_ = true;
        return *this;
    }

    // Changes only when the texts do.
    std::uint32_t generation() const { return generation_; }

    std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    const char* text(std::size_t index) const { return bytes_.data() + starts_[index]; }
    // Without the 0 byte.
    std::uint32_t length(std::size_t index) const { return starts_[index + 1] - starts_[index] - 1; }

private:
    bool built_ = false;
    std::uint64_t version_ = 0;
    std::uint32_t generation_ = 0;
    std::string bytes_;
    std::vector<std::uint32_t> starts_;
};

// Every part counts what it holds against this (see BanlistPartWriter::fits).
constexpr std::uint32_t largestPartSize = 1024;

// Where one part's entries begin: the first entry, and the offsets of its
// bytes and bits in the entries' stream.
struct PartStart {
    std::uint32_t entry;
    std::uint32_t byte;
    std::uint64_t bit;
};

// The parts of a delivery for idStrings of one length: the room after the
// head decides where they split. One start a part and one beyond the last.
struct PartLayout {
    std::uint32_t idLength = 0;
    std::uint64_t lastUse = 0;
    std::vector<PartStart> starts;
};

// The parts of a delivery differ between servers only in their heads: the
// entries (kind byte, text and 0 byte each, bans then exemptions) are encoded
// once for each version of the lists, and each part's bits are laid behind
// the server's own encoded head.
struct EncodedEntries {
    bool built = false;
    std::uint32_t banGeneration = 0;
    std::uint32_t exemptionGeneration = 0;
    HuffmanBits bits;
    std::vector<PartLayout> layouts;  // at most mostLayouts, the least used replaced
    std::uint64_t uses = 0;
    HuffmanBits head;  // the head of the server being served, without its part number
};
constexpr std::size_t mostLayouts = 4;

struct DeliveryState {
    ShortTexts banTexts;
    ShortTexts exemptionTexts;
    EncodedEntries encoded;
    // The timeout pass: the second of its last walk, and whether it has
    // walked at all.
    bool walked = false;
    std::int32_t lastWalk = 0;
    // Every datagram of a delivery sent so far, and the count when the last
    // pass ended: the registrations since and this pass share the budget.
    std::uint64_t sent = 0;
    std::uint64_t windowStart = 0;
    // Whether the walk of this pass still delivers, or the budget is spent.
    bool delivering = true;
    // The last pass left servers due, or servers were owed a list since.
    bool pending = false;
    bool owed = true;
    // Where the deliveries that the budget put off begin: the next pass serves
    // from there round the set once, so a server still waiting for its turn
    // goes ahead of servers marked again since (by the receipt check) and none
    // waits for ever behind them.
    bool putOff = false;
    AddressKey cursor;
    std::int32_t lastReceiptCheck = 0;
    // The allowances of the addresses that drew of theirs and have not
    // grown it back whole: what is left, and the second it was last reckoned.
    struct Allowance {
        std::int64_t bytes;
        std::int32_t second;
    };
    std::unordered_map<std::uint32_t, Allowance> allowances;
};
DeliveryState delivery;

// How many of the texts, from the first, fit into `room` bytes; `room` is
// reduced by what they take.
std::size_t textsThatFit(const ShortTexts& texts, std::int64_t& room)
{
    std::size_t count = 0;
    for (; count < texts.size(); ++count) {
        auto length = static_cast<std::int64_t>(texts.length(count)) + 1;
        if (length > room)
            break;
        room -= length;
    }
    return count;
}

void writeTexts(const ShortTexts& texts, std::size_t count)
{
    NETWORK_WriteLong(&sendBuffer.stream, static_cast<std::int32_t>(count));
    for (std::size_t index = 0; index < count; ++index)
        NETWORK_WriteLBuffer(&sendBuffer.stream, texts.text(index), static_cast<std::int32_t>(texts.length(index)) + 1);
}

// One message carries both lists; the counts announce exactly the texts that
// fit, so a server is never told of more entries than it gets.
void sendSingleMessage(const ServerEntry& server)
{
    const ShortTexts& bans = delivery.banTexts.of(banList);
    const ShortTexts& exemptions = delivery.exemptionTexts.of(whiteList);

    NETWORK_ClearBuffer(&sendBuffer);
    NETWORK_WriteByte(&sendBuffer.stream, TO_SERVER_BANLIST);
    std::int64_t room = static_cast<std::int64_t>(sendBuffer.capacity) - 1 - 4 - 4;
    if (!server.idString.empty()) {
        NETWORK_WriteString(&sendBuffer.stream, server.idString.c_str());
        room -= static_cast<std::int64_t>(server.idString.size()) + 1;
    }
    std::size_t bansSent = textsThatFit(bans, room);
    std::size_t exemptionsSent = bansSent == bans.size() ? textsThatFit(exemptions, room) : 0;
    writeTexts(bans, bansSent);
    writeTexts(exemptions, exemptionsSent);
    NETWORK_SendMessage(&sendBuffer, server.address);
    if (bansSent < bans.size() || exemptionsSent < exemptions.size())
        CONSOLE_Printf("* Banlist to %s cut to %d of %d bans and %d of %d exemptions: no more fit one message.\n",
                       NETWORK_AddressToString(server.address), static_cast<int>(bansSent),
                       static_cast<int>(bans.size()), static_cast<int>(exemptionsSent),
                       static_cast<int>(exemptions.size()));
}

void announce(ServerEntry& server)
{
    // Not sent until it has gone whole (a server fresh from the verification
    // list comes with it true).
    server.banlistSent = false;
    server.banlistAcknowledged = false;
    ++masterCounters.banlistDeliveries;
    CONSOLE_Printf("-> Banlist sent to %s.\n", NETWORK_AddressToString(server.address));
}

void finishDelivery(ServerEntry& server)
{
    server.deliveryUnderWay = false;
    server.banlistSent = true;
    // A receipt that came while the parts went out was for an earlier list.
    server.banlistAcknowledged = false;
}

// The entry at `index` of a delivery: the bans first, then the exemptions.
struct DeliveryEntry {
    const char* text;
    std::uint32_t length;
    std::uint8_t kind;
};

DeliveryEntry entryAt(const ShortTexts& bans, const ShortTexts& exemptions, std::size_t index)
{
    if (index < bans.size())
        return {bans.text(index), bans.length(index), BANLIST_ENTRY_BAN};
    const std::size_t at = index - bans.size();
    return {exemptions.text(at), exemptions.length(at), BANLIST_ENTRY_EXEMPTION};
}

// The bits an entry takes coded: its kind, its text and the text's 0 byte.
std::uint64_t entryBits(const HuffmanCode* codes, const DeliveryEntry& entry)
{
    std::uint64_t bits = codes[entry.kind].length;
    for (std::uint32_t i = 0; i <= entry.length; ++i)
        bits += codes[static_cast<std::uint8_t>(entry.text[i])].length;
    return bits;
}

// The entries' codes for the lists as they are now.
EncodedEntries& encodedEntries(const ShortTexts& bans, const ShortTexts& exemptions)
{
    EncodedEntries& encoded = delivery.encoded;
    if (encoded.built && encoded.banGeneration == bans.generation() &&
        encoded.exemptionGeneration == exemptions.generation())
        return encoded;
    encoded.built = true;
    encoded.banGeneration = bans.generation();
    encoded.exemptionGeneration = exemptions.generation();
    encoded.layouts.clear();
    encoded.bits = HuffmanBits{};
    // The exact size first: a vector grown as it fills would briefly hold
    // twice the stream.
    const HuffmanCode* codes = HUFFMAN_Codes();
    const std::size_t total = bans.size() + exemptions.size();
    std::uint64_t streamBits = 0;
    for (std::size_t index = 0; index < total; ++index)
        streamBits += entryBits(codes, entryAt(bans, exemptions, index));
    encoded.bits.bytes.reserve((streamBits + 7) / 8 + 8);
    for (std::size_t index = 0; index < total; ++index) {
        const DeliveryEntry entry = entryAt(bans, exemptions, index);
        HUFFMAN_AppendCodes(&encoded.bits, &entry.kind, 1);
        HUFFMAN_AppendCodes(&encoded.bits, reinterpret_cast<const std::uint8_t*>(entry.text),
                            static_cast<std::int32_t>(entry.length) + 1);
    }
    return encoded;
}

// Where the parts split for an idString of `idLength`, as the writer's size
// test splits them; null for a split into so many parts (a head that leaves
// little room) that keeping it would cost more than the parts are worth.
const PartLayout* partLayout(EncodedEntries& encoded, const ShortTexts& bans, const ShortTexts& exemptions,
                             std::uint32_t idLength)
{
    ++encoded.uses;
    for (PartLayout& layout : encoded.layouts)
        if (layout.idLength == idLength) {
            layout.lastUse = encoded.uses;
            return layout.starts.empty() ? nullptr : &layout;
        }
    PartLayout* layout = nullptr;
    if (encoded.layouts.size() < mostLayouts) {
        layout = &encoded.layouts.emplace_back();
    } else {
        layout = &encoded.layouts.front();
        for (PartLayout& other : encoded.layouts)
            if (other.lastUse < layout->lastUse)
                layout = &other;
    }
    layout->idLength = idLength;
    layout->lastUse = encoded.uses;
    layout->starts.clear();

    const HuffmanCode* codes = HUFFMAN_Codes();
    const std::size_t total = bans.size() + exemptions.size();
    // A head that leaves room for fewer than 64 bytes of entries is served by
    // the writer alone.
    if (idLength + 2 + 64 > largestPartSize - 1) {
        layout->starts.shrink_to_fit();
        return nullptr;
    }
    std::uint32_t partSize = idLength + 2;
    std::uint32_t byte = 0;
    std::uint64_t bit = 0;
    layout->starts.push_back({0, 0, 0});
    for (std::size_t index = 0; index < total; ++index) {
        const DeliveryEntry entry = entryAt(bans, exemptions, index);
        if (partSize + entry.length + 1 > largestPartSize - 1) {
            layout->starts.push_back({static_cast<std::uint32_t>(index), byte, bit});
            partSize = idLength + 2;
        }
        partSize += entry.length + 1;
        bit += entryBits(codes, entry);
        byte += entry.length + 2;
    }
    layout->starts.push_back({static_cast<std::uint32_t>(total), byte, bit});
    return layout;
}

enum class Laid { Not, Whole, Stopped };

// The parts from where the delivery stands, laid behind the server's head,
// as the writer's loop in sendParts writes them; a part whose compressed
// form would not win goes through the writer. Laid::Not, with nothing sent,
// when no layout serves the server's idString.
Laid sendLaidParts(ServerEntry& server, const ShortTexts& bans, const ShortTexts& exemptions,
                   std::uint64_t datagramLimit)
{
    EncodedEntries& encoded = encodedEntries(bans, exemptions);
    const PartLayout* layout = partLayout(encoded, bans, exemptions, static_cast<std::uint32_t>(server.idString.size()));
    if (layout == nullptr || server.deliveryPart + 1 >= layout->starts.size() ||
        layout->starts[server.deliveryPart].entry != server.deliveryEntry)
        return Laid::Not;
    const std::uint8_t code = TO_SERVER_BANLIST_PART;
    encoded.head.bytes.clear();
    encoded.head.count = 0;
    HUFFMAN_AppendCodes(&encoded.head, &code, 1);
    HUFFMAN_AppendCodes(&encoded.head, reinterpret_cast<const std::uint8_t*>(server.idString.c_str()),
                        static_cast<std::int32_t>(server.idString.size()) + 1);
    const std::int32_t headBytes = static_cast<std::int32_t>(server.idString.size()) + 2;
    const std::size_t parts = layout->starts.size() - 1;
    std::uint64_t sent = 0;
    for (std::size_t part = server.deliveryPart; part < parts; ++part) {
        const PartStart& start = layout->starts[part];
        const PartStart& end = layout->starts[part + 1];
        const bool last = part + 1 == parts;
        const std::uint8_t ending = last ? BANLIST_END : BANLIST_PART_END;
        const HuffmanPiece pieces[] = {
            {&encoded.head, 0, encoded.head.count, headBytes, 0},
            {nullptr, 0, 0, 1, static_cast<std::uint8_t>(part)},
            {&encoded.bits, start.bit, end.bit - start.bit, static_cast<std::int32_t>(end.byte - start.byte), 0},
            {nullptr, 0, 0, 1, ending},
        };
        if (!NETWORK_SendPieces(pieces, 4, server.address)) {
            BanlistPartWriter writer(server, static_cast<std::int32_t>(part));
            writer.startPart();
            for (std::uint32_t index = start.entry; index < end.entry; ++index) {
                const DeliveryEntry entry = entryAt(bans, exemptions, index);
                writer.writeEntry(entry.text, entry.length, entry.kind);
            }
            if (last)
                writer.finish();
            else
                writer.endPart();
        }
        if (last)
            return Laid::Whole;
        if (++sent >= datagramLimit) {
            server.deliveryPart = static_cast<std::uint32_t>(part + 1);
            server.deliveryEntry = end.entry;
            return Laid::Stopped;
        }
    }
    return Laid::Whole;
}

// True when the last part has gone; otherwise the delivery stops after
// `datagramLimit` whole parts and its entry stores where it goes on.
bool sendParts(ServerEntry& server, std::uint64_t datagramLimit)
{
    const ShortTexts& bans = delivery.banTexts.of(banList);
    const ShortTexts& exemptions = delivery.exemptionTexts.of(whiteList);
    const std::uint32_t lists = bans.generation() + exemptions.generation();
    // A delivery cut short is not finished with lists that have changed since
    // (their texts are gone, and the server would only be sent the new ones
    // after): it ends where it stopped, and a new one begins from part 0.
    if (!server.deliveryUnderWay || server.deliveryLists != lists) {
        server.deliveryUnderWay = true;
        server.deliveryPart = 0;
        server.deliveryEntry = 0;
        server.deliveryLists = lists;
        announce(server);
    }
    const Laid laid = sendLaidParts(server, bans, exemptions, datagramLimit);
    if (laid != Laid::Not)
        return laid == Laid::Whole;
    // A part begun where the last pass stopped takes its first entry
    // untested, as the part after a full one always does.
    bool untested = server.deliveryEntry != 0 || server.deliveryPart != 0;
    BanlistPartWriter writer(server, static_cast<std::int32_t>(server.deliveryPart));
    writer.startPart();
    std::uint64_t sent = 0;
    const std::size_t total = bans.size() + exemptions.size();
    for (std::size_t index = server.deliveryEntry; index < total; ++index) {
        const DeliveryEntry entry = entryAt(bans, exemptions, index);
        if (!untested && !writer.fits(entry.length)) {
            writer.endPart();
            if (++sent >= datagramLimit) {
                server.deliveryPart = static_cast<std::uint32_t>(writer.partNumber());
                server.deliveryEntry = static_cast<std::uint32_t>(index);
                return false;
            }
            writer.startPart();
        }
        untested = false;
        writer.writeEntry(entry.text, entry.length, entry.kind);
    }
    writer.finish();
    return true;
}

}  // namespace

BanlistPartWriter::BanlistPartWriter(const ServerEntry& server, std::int32_t firstPartNumber)
    : partNumber_(firstPartNumber), server_(server)
{
    NETWORK_InitBuffer(&buffer_, partBufferSize, NET_BUFFER_WRITE);
    NETWORK_ClearBuffer(&buffer_);
}

BanlistPartWriter::~BanlistPartWriter()
{
    NETWORK_FreeBuffer(&buffer_);
}

void BanlistPartWriter::startPart()
{
    NETWORK_ClearBuffer(&buffer_);
    NETWORK_WriteByte(&buffer_.stream, TO_SERVER_BANLIST_PART);
    NETWORK_WriteString(&buffer_.stream, server_.idString.c_str());
    NETWORK_WriteByte(&buffer_.stream, partNumber_);
    ++partNumber_;
    partSize_ = static_cast<std::uint32_t>(server_.idString.size()) + 2;
}

void BanlistPartWriter::addEntry(const char* text, std::int32_t kind)
{
    addEntry(text, static_cast<std::uint32_t>(std::strlen(text)), kind);
}

void BanlistPartWriter::addEntry(const char* text, std::uint32_t length, std::int32_t kind)
{
    if (!fits(length)) {
        endPart();
        startPart();
    }
    writeEntry(text, length, kind);
}

bool BanlistPartWriter::fits(std::uint32_t length) const
{
    return partSize_ + length + 1 <= static_cast<std::uint32_t>(maxPartSize_ - 1);
}

void BanlistPartWriter::endPart()
{
    NETWORK_WriteByte(&buffer_.stream, BANLIST_PART_END);
    NETWORK_SendMessage(&buffer_, server_.address);
}

void BanlistPartWriter::writeEntry(const char* text, std::uint32_t length, std::int32_t kind)
{
    NETWORK_WriteByte(&buffer_.stream, kind);
    // The text and its 0 byte, as NETWORK_WriteString writes a text this short.
    NETWORK_WriteLBuffer(&buffer_.stream, text, static_cast<std::int32_t>(length) + 1);
    partSize_ += length + 1;
}

void BanlistPartWriter::finish()
{
    NETWORK_WriteByte(&buffer_.stream, BANLIST_END);
    NETWORK_SendMessage(&buffer_, server_.address);
}

bool MASTER_ContinueBanList(ServerEntry& server, std::uint64_t datagramLimit)
{
    const std::uint64_t before = NETWORK_SendCount();
    bool whole = true;
    if (server.revision < MASTER_BANLIST_PARTS_REVISION) {
        sendSingleMessage(server);
        announce(server);
    } else {
        whole = sendParts(server, datagramLimit == 0 ? 1 : datagramLimit);
    }
    delivery.sent += NETWORK_SendCount() - before;
    if (whole)
        finishDelivery(server);
    return whole;
}

void MASTER_SendBanList(ServerEntry& server)
{
    MASTER_ContinueBanList(server, UINT64_MAX);
}

namespace {

// What the deliveries since the last pass have used of the turn's budget.
std::uint64_t budgetUsed()
{
    return delivery.sent - delivery.windowStart;
}

std::uint32_t ipOf(const NetAddress& address)
{
    std::uint32_t ip;
    std::memcpy(&ip, address.octets, 4);
    return ip;
}

// Whether a delivery to the server draws of its address's allowance.
bool drawsAllowance(const ServerEntry& server)
{
    return !server.acknowledgedLast && !multiServerWhiteList.contains(server.address);
}

// What the address has left at `now`, grown back since it was last reckoned;
// an address whose allowance has grown back whole is forgotten.
std::int64_t allowanceLeft(std::uint32_t ip, std::int32_t now)
{
    auto found = delivery.allowances.find(ip);
    if (found == delivery.allowances.end())
        return MASTER_DELIVERY_ALLOWANCE;
    DeliveryState::Allowance& allowance = found->second;
    if (now > allowance.second) {
        const std::int64_t grown = static_cast<std::int64_t>(now - allowance.second) * MASTER_DELIVERY_ALLOWANCE_RATE;
        allowance.bytes = std::min(MASTER_DELIVERY_ALLOWANCE, allowance.bytes + grown);
        allowance.second = now;
    }
    if (allowance.bytes < MASTER_DELIVERY_ALLOWANCE)
        return allowance.bytes;
    delivery.allowances.erase(found);
    return MASTER_DELIVERY_ALLOWANCE;
}

// A delivery that draws of its address's allowance goes on only while some is left.
bool mayDeliver(const ServerEntry& server, std::int32_t now)
{
    return !drawsAllowance(server) || allowanceLeft(ipOf(server.address), now) > 0;
}

// MASTER_ContinueBanList, its bytes charged to the address when they count:
// the last datagrams may take the allowance below 0, which then waits longer.
bool continueDelivery(ServerEntry& server, std::uint64_t datagramLimit, std::int32_t now)
{
    const bool draws = drawsAllowance(server);
    const std::uint64_t before = NETWORK_SentBytes();
    const bool whole = MASTER_ContinueBanList(server, datagramLimit);
    if (draws) {
        const auto bytes = static_cast<std::int64_t>(NETWORK_SentBytes() - before);
        const std::uint32_t ip = ipOf(server.address);
        const std::int64_t left = allowanceLeft(ip, now);
        delivery.allowances[ip] = {left - bytes, now};
    }
    return whole;
}

// False once the budget is spent, the server then waiting for the next pass
// with its delivery not begun or cut after a whole part. A server whose
// address has no allowance left is passed by: a pass of a later second
// comes back to it.
bool deliverIfDue(ServerSet::iterator position)
{
    ServerEntry& server = position->second;
    if (server.banlistSent || !mayDeliver(server, delivery.lastWalk))
        return true;
    const std::uint64_t used = budgetUsed();
    if (used < MASTER_DELIVERY_BUDGET && continueDelivery(server, MASTER_DELIVERY_BUDGET - used, delivery.lastWalk))
        return true;
    delivery.cursor = position->first;
    delivery.putOff = true;
    delivery.pending = true;
    return false;
}

// Each listed server the timeout pass keeps, in order: served while the budget
// lasts, and once it is spent, counted as waiting.
void deliverOnTheWay(ServerSet::iterator position)
{
    if (delivery.delivering)
        delivery.delivering = deliverIfDue(position);
    else if (!position->second.banlistSent)
        delivery.pending = true;
}

// Within the second of the last walk nothing can time out that did not then
// (lastHeard never lies ahead of the clock), so under load, when turns come
// many a second, the sets are walked again only for deliveries, and only from
// where they stand.
void runTimeoutPass(std::int32_t now)
{
    const bool sameSecond = delivery.walked && now == delivery.lastWalk;
    if (sameSecond && !delivery.pending && !delivery.owed)
        return;
    delivery.walked = true;
    delivery.lastWalk = now;
    delivery.owed = false;
    delivery.pending = false;
    // With deliveries put off by the last pass, this pass delivers from where
    // the last one stopped, after its timeouts.
    const bool resume = delivery.putOff;
    if (!sameSecond) {
        delivery.delivering = !resume;
        MASTER_TimeOutServers(serverList, now, deliverOnTheWay);
        if (!resume) {
            MASTER_TimeOutServers(verificationList, now);
            return;
        }
    }
    delivery.putOff = false;
    const ServerSet::iterator start = resume ? serverList.lowerBound(delivery.cursor) : serverList.begin();
    bool budgetLeft = true;
    for (auto position = start; position != serverList.end() && budgetLeft; ++position)
        budgetLeft = deliverIfDue(position);
    for (auto position = serverList.begin(); position != start && budgetLeft; ++position)
        budgetLeft = deliverIfDue(position);
    if (!sameSecond)
        MASTER_TimeOutServers(verificationList, now);
}

}  // namespace

void MASTER_OweBanList(ServerEntry& server)
{
    server.banlistSent = false;
    server.banlistAcknowledged = false;
    delivery.owed = true;
}

void MASTER_DeliverAtRegistration(ServerEntry& server)
{
    // Behind servers that wait for their turn, or with the budget spent, the
    // delivery waits in order for the timeout passes.
    const std::uint64_t used = budgetUsed();
    if (delivery.putOff || used >= MASTER_DELIVERY_BUDGET || !mayDeliver(server, masterClock)) {
        MASTER_OweBanList(server);
        return;
    }
    if (continueDelivery(server, MASTER_DELIVERY_BUDGET - used, masterClock))
        return;
    // Cut at the budget: the passes go on from it, ahead of the servers
    // listed behind it in this turn, wherever they stand in the set.
    delivery.cursor = AddressKey(server.address);
    delivery.putOff = true;
    delivery.owed = true;
}

std::uint64_t MASTER_DeliveryDatagrams()
{
    return delivery.sent;
}

void MASTER_RunTimeoutPass(std::int32_t now)
{
    runTimeoutPass(now);
    // The registrations from now on and the next pass share the next budget.
    delivery.windowStart = delivery.sent;
}

bool MASTER_DeliveriesPending()
{
    return delivery.pending;
}

void MASTER_StartReceiptChecks(std::int32_t now)
{
    delivery.lastReceiptCheck = now;
}

void MASTER_CheckReceipts(std::int32_t now)
{
    if (now - delivery.lastReceiptCheck < MASTER_RECEIPT_CHECK_SECONDS)
        return;
    // The resend itself happens in the next turn's timeout pass. Each resend of
    // a list that went out whole waits twice as long as the one before, so a
    // server that never acknowledges draws ever less; a list still waiting
    // for its turn is due already and its line costs no wait. A delivery
    // still going out is left to finish: begun again at every check, a long
    // one would never end.
    // A list that waits for its address's allowance is due already, and
    // told of when it was made due.
    for (auto& [text, server] : serverList) {
        if (server.banlistAcknowledged || !server.hasEnforcementByte || server.deliveryUnderWay)
            continue;
        if (server.banlistSent ? !MASTER_TakeResend(server, now) : !mayDeliver(server, now))
            continue;
        // A list that went out whole and was not acknowledged: its resend draws of the allowance.
        if (server.banlistSent)
            server.acknowledgedLast = false;
        MASTER_OweBanList(server);
        ++masterCounters.banlistResends;
        CONSOLE_Printf("No receipt received from %s. Resending banlist.\n", NETWORK_AddressToString(server.address));
    }
    delivery.lastReceiptCheck = now;
}

bool MASTER_TakeResend(ServerEntry& server, std::int32_t now)
{
    if (server.resendWait != 0 && now - server.lastResend < server.resendWait)
        return false;
    const std::int32_t wait = server.resendWait == 0 ? MASTER_FIRST_RESEND_WAIT : server.resendWait;
    server.resendWait = wait >= MASTER_LONGEST_RESEND_WAIT / 2 ? MASTER_LONGEST_RESEND_WAIT : 2 * wait;
    server.lastResend = now;
    return true;
}

void MASTER_NoteReceipt(ServerEntry& server)
{
    server.banlistAcknowledged = true;
    server.acknowledgedLast = true;
    server.resendWait = 0;
}

void MASTER_ResetDelivery()
{
    delivery = DeliveryState{};
}
