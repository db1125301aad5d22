#include "master/banlist_delivery.h"

#include <cstring>
#include <string>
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
        bytes_.clear();
        starts_.clear();
        const IPListEntries& entries = list.entries();
        bytes_.reserve(entries.size() * 12);
        starts_.reserve(entries.size() + 1);
        for (std::size_t index = 0; index < entries.size(); ++index) {
            starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
            for (int octet = 0; octet < 4; ++octet) {
                if (octet > 0)
                    bytes_.push_back('.');
                const char* text = entries.octetText(index, octet);
                for (int i = 0; i < 3 && text[i] != '\0'; ++i)
                    bytes_.push_back(text[i]);
            }
            bytes_.push_back('\0');
        }
        starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
        version_ = list.version();
        built_ = true;
        return *this;
    }

    std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    const char* text(std::size_t index) const { return bytes_.data() + starts_[index]; }
    // Without the 0 byte.
    std::uint32_t length(std::size_t index) const { return starts_[index + 1] - starts_[index] - 1; }

private:
    bool built_ = false;
    std::uint64_t version_ = 0;
    std::string bytes_;
    std::vector<std::uint32_t> starts_;
};

ShortTexts banTexts;
ShortTexts exemptionTexts;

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
    const ShortTexts& bans = banTexts.of(banList);
    const ShortTexts& exemptions = exemptionTexts.of(whiteList);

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
    NETWORK_LaunchPacket(&sendBuffer, server.address);
    if (bansSent < bans.size() || exemptionsSent < exemptions.size())
        CONSOLE_Printf("* Banlist to %s cut to %d of %d bans and %d of %d exemptions: no more fit one message.\n",
                       NETWORK_AddressToString(server.address), static_cast<int>(bansSent),
                       static_cast<int>(bans.size()), static_cast<int>(exemptionsSent),
                       static_cast<int>(exemptions.size()));
}

void sendParts(const ServerEntry& server)
{
    const ShortTexts& bans = banTexts.of(banList);
    const ShortTexts& exemptions = exemptionTexts.of(whiteList);
    BanlistPartWriter writer(server);
    writer.startPart();
    for (std::size_t index = 0; index < bans.size(); ++index)
        writer.addEntry(bans.text(index), bans.length(index), BANLIST_ENTRY_BAN);
    for (std::size_t index = 0; index < exemptions.size(); ++index)
        writer.addEntry(exemptions.text(index), exemptions.length(index), BANLIST_ENTRY_EXEMPTION);
    writer.finish();
}

}  // namespace

BanlistPartWriter::BanlistPartWriter(const ServerEntry& server) : server_(server)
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
    if (partSize_ + length + 1 > static_cast<std::uint32_t>(maxPartSize_ - 1)) {
        NETWORK_WriteByte(&buffer_.stream, BANLIST_PART_END);
        NETWORK_LaunchPacket(&buffer_, server_.address);
        startPart();
    }
    NETWORK_WriteByte(&buffer_.stream, kind);
    // The text and its 0 byte, as NETWORK_WriteString writes a text this short.
    NETWORK_WriteLBuffer(&buffer_.stream, text, static_cast<std::int32_t>(length) + 1);
    partSize_ += length + 1;
}

void BanlistPartWriter::finish()
{
    NETWORK_WriteByte(&buffer_.stream, BANLIST_END);
    NETWORK_LaunchPacket(&buffer_, server_.address);
}

void MASTER_SendBanList(ServerEntry& server)
{
    if (server.revision < MASTER_BANLIST_PARTS_REVISION)
        sendSingleMessage(server);
    else
        sendParts(server);
    server.banlistSent = true;
    server.banlistAcknowledged = false;
    ++masterCounters.banlistDeliveries;
    CONSOLE_Printf("-> Banlist sent to %s.\n", NETWORK_AddressToString(server.address));
}
