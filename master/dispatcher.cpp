#include "master/dispatcher.h"

#include "banlist/ban_lists.h"
#include "master/banlist_delivery.h"
#include "master/flood_queue.h"
#include "master/log_repeats.h"
#include "master/master.h"
#include "master/metrics.h"
#include "master/server_list.h"
#include "network/udp.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/prefetch.h"
#include "platform/text.h"

namespace {

// Which of the four lists hold an IP, kept for the IPs seen lately: listed
// servers and launchers come back again and again, and index lookups into
// lists of 65,536 entries cost more than the rest of their handling. Each list
// is asked only once a gate needs its answer (most datagrams need the ban
// list's alone), and everything kept is worked out anew once any list has
// changed.
class ListMembershipCache {
public:
    enum : std::uint8_t { WHITE = 1, BANNED = 2, BLOCKED = 4, MULTI = 8 };

    // Whether the list that `which` stands for holds the IP.
    bool holds(const NetAddress& address, std::uint8_t which)
    {
        const std::uint32_t ip = NETWORK_IpNumber(address);
        Slot& slot = slots_[slotOf(ip)];
        if (!keeps(slot, ip)) {
            slot.ip = ip;
            slot.lists = listsVersion();
            slot.known = 0;
            slot.verdict = 0;
        }
        if ((slot.known & which) == 0) {
            slot.known |= which;
            if (listOf(which).contains(address))
                slot.verdict |= which;
        }
        return (slot.verdict & which) != 0;
    }

    void prefetchSlot(const NetAddress& address) const
    {
        PLATFORM_Prefetch(&slots_[slotOf(NETWORK_IpNumber(address))]);
    }

    // For an IP whose verdict is not kept (a fresh launcher, say), starts
    // fetching what the lookups of the ban and block lists will read: the
    // white lists are asked only for IPs that those hold, or that have many servers.
    void prefetchLists(const NetAddress& address) const
    {
        const std::uint32_t ip = NETWORK_IpNumber(address);
        if (keeps(slots_[slotOf(ip)], ip))
            return;
        banList.prefetch(address);
        blockList.prefetch(address);
    }

private:
    static constexpr int slotBits = 12;
    static const IPList& listOf(std::uint8_t which)
    {
        switch (which) {
        case WHITE:
            return whiteList;
        case BANNED:
            return banList;
        case BLOCKED:
            return blockList;
        default:
            return multiServerWhiteList;
        }
    }
    // Every change of a list gives it a version no list had before, so the sum only grows.
    static std::uint64_t listsVersion()
    {
        return whiteList.version() + banList.version() + blockList.version() + multiServerWhiteList.version();
    }
    // Knuth's multiplicative hash: the top bits of the IP times 2^32 / phi.
    static constexpr std::uint32_t knuthMultiplier = 2654435761u;
    static std::uint32_t slotOf(std::uint32_t ip) { return (ip * knuthMultiplier) >> (32 - slotBits); }
    struct Slot {
        std::uint64_t lists = 0;  // no list ever has the version sum 0
        std::uint32_t ip = 0;
        std::uint8_t known = 0;    // the lists asked so far
        std::uint8_t verdict = 0;  // those of them that hold the IP
    };
    // Whether the slot holds what was worked out for `ip` from the lists as they are.
    static bool keeps(const Slot& slot, std::uint32_t ip) { return slot.ip == ip && slot.lists == listsVersion(); }

    Slot slots_[1 << slotBits];
};

struct DispatcherState {
    ListMembershipCache listMembership;
    // The turn (its clock second) of the last warning that the verification list is full.
    std::int32_t lastFullWarning = 0;
    bool warnedFull = false;
};
DispatcherState dispatcher;

// Banned or blocked (`which`), and not let through by the white list.
bool refusedBy(const NetAddress& sender, std::uint8_t which)
{
    ListMembershipCache& membership = dispatcher.listMembership;
    return membership.holds(sender, which) && !membership.holds(sender, ListMembershipCache::WHITE);
}

void addToQueue(IPFloodQueue& queue, const NetAddress& sender, std::int32_t now)
{
    queue.addAddress(sender, now, MASTER_WriteFloodQueueLine);
}

void sendBareReply(std::int32_t code, const NetAddress& recipient)
{
    NETWORK_ClearBuffer(&sendBuffer);
    NETWORK_WriteLong(&sendBuffer.stream, code);
    NETWORK_SendMessage(&sendBuffer, recipient);
}

bool sameIdString(const std::string& stored, const char* received)
{
    return TEXT_CompareNoCase(stored.c_str(), received) == 0;
}

// Whether a pending verification was made for this idString (letter case
// aside), by its text or, past the bound on pending names, by its hash.
bool pendingFor(const ServerEntry& pending, const char* idString)
{
    if (pending.idStringHashed)
        return pending.idStringHash == TEXT_HashNoCase(idString);
    return sameIdString(pending.idString, idString);
}

void handleLauncherRequest(std::int32_t code, BufferStream* stream, const NetAddress& sender, std::int32_t now)
{
    NETWORK_ClearBuffer(&sendBuffer);
    if (floodQueue.addressExists(sender)) {
        NETWORK_WriteLong(&sendBuffer.stream, REPLY_IGNORED);
        NETWORK_SendMessage(&sendBuffer, sender);
        if (MASTER_MayPrint(RepeatedLine::ExtraLauncher))
            CONSOLE_Printf("* Extra launcher challenge from %s. Ignoring for 3 seconds.\n",
                           NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_REPEAT];
        addToQueue(shortIgnoreQueue, sender, now);
        return;
    }
    if (code == CHALLENGE_LAUNCHER && NETWORK_ReadShort(stream) != MASTER_LAUNCHER_PROTOCOL_VERSION) {
        NETWORK_WriteLong(&sendBuffer.stream, REPLY_WRONG_VERSION);
        NETWORK_SendMessage(&sendBuffer, sender);
        ++masterCounters.refusals[GATE_WRONG_VERSION];
        return;
    }
    char text[NETWORK_ADDRESS_TEXT_SIZE];
    const std::size_t length = NETWORK_FormatAddress(sender, text);
    if (MASTER_MayPrint(RepeatedLine::ListSent))
        CONSOLE_WriteParts({"-> Sending server list to ", {text, length}, ".\n"});
    addToQueue(floodQueue, sender, now);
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

void handleServerChallenge(BufferStream* stream, const NetAddress& sender, std::int32_t now)
{
    if (refusedBy(sender, ListMembershipCache::BLOCKED)) {
        sendBareReply(REPLY_BANNED, sender);
        if (MASTER_MayPrint(RepeatedLine::Blocked))
            CONSOLE_Printf("* Received server challenge from blocked IP (%s). Ignoring for 10 seconds.\n",
                           NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_BLOCKED];
        addToQueue(floodQueue, sender, now);
        return;
    }

    // The idString stays in the reader's buffer until an entry is made of it:
    // a listed server's repeated challenge, the commonest datagram, copies nothing.
    const char* idString = NETWORK_ReadString(stream);
    const std::int32_t enforcement = NETWORK_ReadByte(stream);
    const std::int32_t revision = NETWORK_ReadShort(stream);
    const bool enforcesBanList = enforcement != 0;

    if (ServerEntry* known = serverList.find(sender)) {
        if (sameIdString(known->idString, idString)) {
            known->lastHeard = now;
            if (known->enforcesBanList != enforcesBanList) {
                known->enforcesBanList = enforcesBanList;
                MASTER_NoteVisibilityChange();
            }
        }
        return;
    }

    ServerEntry request;
    request.address = sender;
    request.idString = idString;
    request.revision = revision;
    request.enforcesBanList = enforcesBanList;
    request.hasEnforcementByte = enforcement != -1;

    if (serversOnIp(sender) >= MASTER_MAX_SERVERS_PER_IP &&
        !dispatcher.listMembership.holds(sender, ListMembershipCache::MULTI)) {
        if (MASTER_MayPrint(RepeatedLine::TooManyServers))
            CONSOLE_Printf("* More than 10 servers received from %s. Ignoring request...\n",
                           NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_TOO_MANY_SERVERS];
        return;
    }

    if (!request.hasEnforcementByte) {
        if (MASTER_MayPrint(RepeatedLine::OldServer))
            CONSOLE_Printf("* Received server challenge from old server (%s). Ignoring IP for 10 seconds.\n",
                           NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_OLD_SERVER];
        addToQueue(floodQueue, sender, now);
        return;
    }

    if (const ServerEntry* pending = verificationList.find(sender)) {
        if (pendingFor(*pending, idString))
            return;
        // Another idString from the same address: a challenge forged before
        // the server's own would otherwise hold its place until it times out,
        // since the server's answer carries its own idString. The newest
        // challenge gets a verification of its own, so a forger must win the
        // race against every one of the server's round trips.
        verificationList.remove(sender);
    }

    // A full list makes room: the pending verification that has waited
    // longest gives way. A real server answers within its round trip, a
    // forged entry is never answered, so a flood of forged challenges pushes
    // out mostly its own.
    if (verificationList.size() >= MASTER_MAX_PENDING_VERIFICATIONS) {
        ++masterCounters.refusals[GATE_VERIFICATION_FULL];
        if (dispatcher.lastFullWarning != now || !dispatcher.warnedFull) {
            CONSOLE_Printf("* Verification list full (%d pending): the longest pending give way to new servers.\n",
                           static_cast<int>(verificationList.size()));
            dispatcher.lastFullWarning = now;
            dispatcher.warnedFull = true;
        }
        verificationList.removeOldest();
    }

    request.verificationNumber = PLATFORM_Get().strongRandom32();
    request.banlistSent = true;
    MASTER_SendVerification(request);
    ++masterCounters.verificationsStarted;
    if (verificationList.idStringBytes() + request.idString.size() > MASTER_MAX_PENDING_ID_BYTES) {
        request.idStringHashed = true;
        request.idStringHash = TEXT_HashNoCase(request.idString.c_str());
        request.idString.clear();
    }
    MASTER_AddServerEntry(request, verificationList, now);
}

void handleVerification(BufferStream* stream, const NetAddress& sender, std::int32_t now)
{
    const char* idString = NETWORK_ReadString(stream);
    auto number = static_cast<std::uint32_t>(NETWORK_ReadLong(stream));

    ServerEntry* pending = verificationList.find(sender);
    if (pending == nullptr || pending->verificationNumber != number)
        return;
    if (!pending->idStringHashed) {
        if (!sameIdString(pending->idString, idString))
            return;
        // The stored entry goes away with the removal, so the set takes a copy first.
        MASTER_AddServerEntry(*pending, serverList, now);
    } else {
        // A matching hash stands for the name, which is then taken as the
        // answer gives it: the number, which only the server at that address
        // has seen, is what proves the answer.
        if (pending->idStringHash != TEXT_HashNoCase(idString))
            return;
        ServerEntry verified = *pending;
        verified.idString = idString;
        verified.idStringHashed = false;
        verified.idStringHash = 0;
        MASTER_AddServerEntry(verified, serverList, now);
    }
    ++masterCounters.verificationsCompleted;
    verificationList.remove(sender);
}

void handleReceipt(BufferStream* stream, const NetAddress& sender)
{
    const char* idString = NETWORK_ReadString(stream);
    ServerEntry* server = serverList.find(sender);
    if (server == nullptr || !sameIdString(server->idString, idString))
        return;
    MASTER_NoteReceipt(*server);
    CONSOLE_Printf("%s acknowledged receipt of the banlist.\n", NETWORK_AddressToString(sender));
}

}  // namespace

void MASTER_SendVerification(const ServerEntry& entry)
{
    NETWORK_ClearBuffer(&sendBuffer);
    NETWORK_WriteByte(&sendBuffer.stream, TO_SERVER_VERIFY);
    NETWORK_WriteString(&sendBuffer.stream, entry.idString.c_str());
    NETWORK_WriteLong(&sendBuffer.stream, static_cast<std::int32_t>(entry.verificationNumber));
    NETWORK_SendMessage(&sendBuffer, entry.address);
}

void MASTER_PrefetchFor(const NetAddress& sender, int step)
{
    switch (step) {
    case 0:
        serverList.prefetchIndex(sender);
        dispatcher.listMembership.prefetchSlot(sender);
        for (const IPFloodQueue* queue : {&ignoreQueue, &shortIgnoreQueue, &floodQueue})
            queue->prefetch(sender);
        break;
    default:
        serverList.prefetchEntry(sender);
        dispatcher.listMembership.prefetchLists(sender);
        break;
    }
}

void MASTER_HandleDatagram(BufferStream* stream, const NetAddress& sender, std::int32_t now)
{
    if (ignoreQueue.addressExists(sender) || shortIgnoreQueue.addressExists(sender)) {
        while (NETWORK_ReadByte(stream) != -1) {
        }
        ++masterCounters.refusals[GATE_IGNORED];
        return;
    }

    if (refusedBy(sender, ListMembershipCache::BANNED)) {
        sendBareReply(REPLY_BANNED, sender);
        if (MASTER_MayPrint(RepeatedLine::Banned))
            CONSOLE_Printf("* Received challenge from banned IP (%s). Ignoring for 10 seconds.\n",
                           NETWORK_AddressToString(sender));
        ++masterCounters.refusals[GATE_BANNED];
        addToQueue(floodQueue, sender, now);
        return;
    }

    std::int32_t code = NETWORK_ReadLong(stream);
    switch (code) {
    case CHALLENGE_LAUNCHER_LEGACY:
    case CHALLENGE_LAUNCHER:
        handleLauncherRequest(code, stream, sender, now);
        break;
    case CHALLENGE_SERVER:
        handleServerChallenge(stream, sender, now);
        break;
    case CHALLENGE_SERVER_VERIFY:
        handleVerification(stream, sender, now);
        break;
    case CHALLENGE_BANLIST_RECEIPT:
        handleReceipt(stream, sender);
        break;
    default:
        if (MASTER_MayPrint(RepeatedLine::UnknownCode))
            CONSOLE_Printf("* Received unknown challenge (%d) from %s. Ignoring for 10 seconds...\n", code,
                           NETWORK_AddressToString(sender));
        addToQueue(ignoreQueue, sender, now);
        ++masterCounters.refusals[GATE_UNKNOWN_CODE];
        break;
    }
}

void MASTER_ResetDispatcher()
{
    dispatcher = DispatcherState{};
}
