#include "master/dispatcher.h"

#include "banlist/ban_lists.h"
#include "master/flood_queue.h"
#include "master/master.h"
#include "master/metrics.h"
#include "master/server_list.h"
#include "network/udp.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// The turn (its clock second) of the last warning that the verification list is full.
std::int32_t lastFullWarning = 0;
bool warnedFull = false;

void addToQueue(IPFloodQueue& queue, const NetAddress& sender)
{
    queue.addAddress(sender, masterClock, CONSOLE_Write);
}

void sendBareReply(std::int32_t code, const NetAddress& recipient)
{
    NETWORK_ClearBuffer(&sendBuffer);
    NETWORK_WriteLong(&sendBuffer.stream, code);
    NETWORK_LaunchPacket(&sendBuffer, recipient);
}

bool sameIdString(const std::string& stored, const std::string& received)
{
    return TEXT_CompareNoCase(stored.c_str(), received.c_str()) == 0;
}

void handleLauncherRequest(std::int32_t code, BufferStream* stream, const NetAddress& sender)
{
    NETWORK_ClearBuffer(&sendBuffer);
    if (floodQueue.addressExists(sender)) {
        NETWORK_WriteLong(&sendBuffer.stream, REPLY_IGNORED);
        NETWORK_LaunchPacket(&sendBuffer, sender);
        CONSOLE_Printf("* Extra launcher challenge from %s. Ignoring for 3 seconds.\n",
                       NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_REPEAT];
        addToQueue(shortIgnoreQueue, sender);
        return;
    }
    if (code == CHALLENGE_LAUNCHER && NETWORK_ReadShort(stream) != MASTER_LAUNCHER_PROTOCOL_VERSION) {
        NETWORK_WriteLong(&sendBuffer.stream, REPLY_WRONG_VERSION);
        NETWORK_LaunchPacket(&sendBuffer, sender);
        ++masterCounters.refusals[GATE_WRONG_VERSION];
        return;
    }
    CONSOLE_Printf("-> Sending server list to %s.\n", NETWORK_AddressToString(sender));
    addToQueue(floodQueue, sender);
    if (code == CHALLENGE_LAUNCHER_LEGACY) {
        ++masterCounters.singleListReplies;
        MASTER_SendServerList(sender);
    } else {
        ++masterCounters.partListReplies;
        MASTER_SendServerListParts(sender);
    }
}

int serversOnIp(const NetAddress& sender)
{
    return static_cast<int>(serverList.serversOnIp(sender));
}

void handleServerChallenge(BufferStream* stream, const NetAddress& sender)
{
    if (!whiteList.contains(sender) && blockList.contains(sender)) {
        sendBareReply(REPLY_BANNED, sender);
        CONSOLE_Printf("* Received server challenge from blocked IP (%s). Ignoring for 10 seconds.\n",
                       NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_BLOCKED];
        addToQueue(floodQueue, sender);
        return;
    }

    ServerEntry request;
    request.address = sender;
    request.idString = NETWORK_ReadString(stream);
    std::int32_t enforcement = NETWORK_ReadByte(stream);
    request.revision = NETWORK_ReadShort(stream);
    request.enforcesBanList = enforcement != 0;
    request.hasEnforcementByte = enforcement != -1;

    if (ServerEntry* known = serverList.find(sender)) {
        if (sameIdString(known->idString, request.idString)) {
            known->lastHeard = masterClock;
            if (known->enforcesBanList != request.enforcesBanList) {
                known->enforcesBanList = request.enforcesBanList;
                MASTER_NoteVisibilityChange();
            }
        }
        return;
    }

    if (serversOnIp(sender) >= MASTER_MAX_SERVERS_PER_IP && !multiServerWhiteList.contains(sender)) {
        CONSOLE_Printf("* More than 10 servers received from %s. Ignoring request...\n",
                       NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_TOO_MANY_SERVERS];
        return;
    }

    if (!request.hasEnforcementByte) {
        CONSOLE_Printf("* Received server challenge from old server (%s). Ignoring IP for 10 seconds.\n",
                       NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_OLD_SERVER];
        addToQueue(floodQueue, sender);
        return;
    }

    if (verificationList.find(sender) != nullptr)
        return;

    if (verificationList.size() >= MASTER_MAX_PENDING_VERIFICATIONS ||
        verificationList.idStringBytes() + request.idString.size() > MASTER_MAX_PENDING_ID_BYTES) {
        ++masterCounters.refusals[GATE_VERIFICATION_FULL];
        if (lastFullWarning != masterClock || !warnedFull) {
            CONSOLE_Printf("* Verification list full (%d pending): ignoring challenges of new servers.\n",
                           static_cast<int>(verificationList.size()));
            lastFullWarning = masterClock;
            warnedFull = true;
        }
        return;
    }

    request.verificationNumber = PLATFORM_Get().strongRandom32();
    request.banlistSent = true;
    MASTER_SendVerification(request);
    MASTER_AddServerEntry(request, verificationList);
}

void handleVerification(BufferStream* stream, const NetAddress& sender)
{
    std::string idString = NETWORK_ReadString(stream);
    auto number = static_cast<std::uint32_t>(NETWORK_ReadLong(stream));

    ServerEntry* pending = verificationList.find(sender);
    if (pending == nullptr || !sameIdString(pending->idString, idString) || pending->verificationNumber != number)
        return;
    // The stored entry goes away with the removal, so the set takes a copy first.
    MASTER_AddServerEntry(*pending, serverList);
    verificationList.remove(sender);
}

void handleReceipt(BufferStream* stream, const NetAddress& sender)
{
    std::string idString = NETWORK_ReadString(stream);
    ServerEntry* server = serverList.find(sender);
    if (server == nullptr || !sameIdString(server->idString, idString))
        return;
    server->banlistAcknowledged = true;
    CONSOLE_Printf("%s acknowledged receipt of the banlist.\n", NETWORK_AddressToString(sender));
}

}  // namespace

void MASTER_SendVerification(const ServerEntry& entry)
{
    NETWORK_ClearBuffer(&sendBuffer);
    NETWORK_WriteByte(&sendBuffer.stream, TO_SERVER_VERIFY);
    NETWORK_WriteString(&sendBuffer.stream, entry.idString.c_str());
    NETWORK_WriteLong(&sendBuffer.stream, static_cast<std::int32_t>(entry.verificationNumber));
    NETWORK_LaunchPacket(&sendBuffer, entry.address);
}

void MASTER_HandleDatagram(BufferStream* stream)
{
    const NetAddress sender = NETWORK_GetSenderAddress();

    if (ignoreQueue.addressExists(sender) || shortIgnoreQueue.addressExists(sender)) {
        while (NETWORK_ReadByte(stream) != -1) {
        }
        ++masterCounters.refusals[GATE_IGNORED];
        return;
    }

    if (!whiteList.contains(sender) && banList.contains(sender)) {
        sendBareReply(REPLY_BANNED, sender);
        CONSOLE_Printf("* Received challenge from banned IP (%s). Ignoring for 10 seconds.\n",
                       NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_BANNED];
        addToQueue(floodQueue, sender);
        return;
    }

    std::int32_t code = NETWORK_ReadLong(stream);
    switch (code) {
    case CHALLENGE_LAUNCHER_LEGACY:
    case CHALLENGE_LAUNCHER:
        handleLauncherRequest(code, stream, sender);
        break;
    case CHALLENGE_SERVER:
        handleServerChallenge(stream, sender);
        break;
    case CHALLENGE_SERVER_VERIFY:
        handleVerification(stream, sender);
        break;
    case CHALLENGE_BANLIST_RECEIPT:
        handleReceipt(stream, sender);
        break;
    default:
        CONSOLE_Printf("* Received unknown challenge (%d) from %s. Ignoring for 10 seconds...\n", code,
                       NETWORK_AddressToString(sender));
        addToQueue(ignoreQueue, sender);
        ++masterCounters.refusals[GATE_UNKNOWN_CODE];
        break;
    }
}
