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

std::string shortText(const IPList& list, std::size_t index)
{
    return list.entryText(index, false, false, false);
}

std::vector<std::string> shortTexts(const IPList& list)
{
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index)
        texts.push_back(shortText(list, index));
    return texts;
}

// How many of the texts, from the first, fit into `room` bytes; `room` is
// reduced by what they take.
std::size_t textsThatFit(const std::vector<std::string>& texts, std::int64_t& room)
{
    std::size_t count = 0;
    for (; count < texts.size(); ++count) {
        auto length = static_cast<std::int64_t>(texts[count].size()) + 1;
        if (length > room)
            break;
        room -= length;
    }
    return count;
}

void writeTexts(const std::vector<std::string>& texts, std::size_t count)
{
    NETWORK_WriteLong(&sendBuffer.stream, static_cast<std::int32_t>(count));
    for (std::size_t index = 0; index < count; ++index)
        NETWORK_WriteString(&sendBuffer.stream, texts[index].c_str());
}

// One message carries both lists; the counts announce exactly the texts that
// fit, so a server is never told of more entries than it gets.
void sendSingleMessage(const ServerEntry& server)
{
    const std::vector<std::string> banTexts = shortTexts(banList);
    const std::vector<std::string> exemptionTexts = shortTexts(whiteList);

    NETWORK_ClearBuffer(&sendBuffer);
    NETWORK_WriteByte(&sendBuffer.stream, TO_SERVER_BANLIST);
    std::int64_t room = static_cast<std::int64_t>(sendBuffer.capacity) - 1 - 4 - 4;
    if (!server.idString.empty()) {
        NETWORK_WriteString(&sendBuffer.stream, server.idString.c_str());
        room -= static_cast<std::int64_t>(server.idString.size()) + 1;
    }
    std::size_t bans = textsThatFit(banTexts, room);
    std::size_t exemptions = bans == banTexts.size() ? textsThatFit(exemptionTexts, room) : 0;
    writeTexts(banTexts, bans);
    writeTexts(exemptionTexts, exemptions);
    NETWORK_LaunchPacket(&sendBuffer, server.address);
    if (bans < banTexts.size() || exemptions < exemptionTexts.size())
        CONSOLE_Printf("* Banlist to %s cut to %d of %d bans and %d of %d exemptions: no more fit one message.\n",
                       NETWORK_AddressToString(server.address), static_cast<int>(bans),
                       static_cast<int>(banTexts.size()), static_cast<int>(exemptions),
                       static_cast<int>(exemptionTexts.size()));
}

void sendParts(const ServerEntry& server)
{
    BanlistPartWriter writer(server);
    writer.startPart();
    for (std::size_t index = 0; index < banList.size(); ++index)
        writer.addEntry(shortText(banList, index).c_str(), BANLIST_ENTRY_BAN);
    for (std::size_t index = 0; index < whiteList.size(); ++index)
        writer.addEntry(shortText(whiteList, index).c_str(), BANLIST_ENTRY_EXEMPTION);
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
    auto length = static_cast<std::uint32_t>(std::strlen(text));
    if (partSize_ + length + 1 > static_cast<std::uint32_t>(maxPartSize_ - 1)) {
        NETWORK_WriteByte(&buffer_.stream, BANLIST_PART_END);
        NETWORK_LaunchPacket(&buffer_, server_.address);
        startPart();
    }
    NETWORK_WriteByte(&buffer_.stream, kind);
    NETWORK_WriteString(&buffer_.stream, text);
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
