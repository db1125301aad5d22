#include "master/server_registry.h"

#include "banlist/banlist_delivery.h"
#include "master/master.h"
#include "network/udp.h"
#include "platform/console.h"
#include "platform/text.h"

ServerSet serverList;
ServerSet verificationList;

namespace {
std::uint64_t deliveriesStart = 0;
bool deliveriesPending = false;

// The set's key; the static text of NETWORK_AddressToString is copied out at once.
std::string addressText(const NetAddress& address)
{
    return NETWORK_AddressToString(address);
}
}  // namespace

bool AddressTextLess::operator()(const std::string& a, const std::string& b) const
{
    return TEXT_CompareNoCase(a.c_str(), b.c_str()) < 0;
}

ServerEntry* ServerSet::find(const NetAddress& address)
{
    auto found = entries_.find(addressText(address));
    return found == entries_.end() ? nullptr : &found->second;
}

ServerEntry* ServerSet::insert(const ServerEntry& entry)
{
    auto [position, inserted] = entries_.emplace(addressText(entry.address), entry);
    if (!inserted)
        return nullptr;
    ++generation_;
    return &position->second;
}

void ServerSet::remove(const NetAddress& address)
{
    if (entries_.erase(addressText(address)) != 0)
        ++generation_;
}

void MASTER_AddServerEntry(const ServerEntry& entry, ServerSet& set)
{
    ServerEntry* stored = set.insert(entry);
    if (stored == nullptr) {
        CONSOLE_Write("ERROR: Adding new entry to the set failed. This should not happen!\n");
        return;
    }
    stored->lastHeard = masterClock;
    if (&set == &serverList) {
        CONSOLE_Printf("+ Adding %s (revision %d) to the server list.\n", NETWORK_AddressToString(stored->address),
                       stored->revision);
        MASTER_SendBanList(*stored);
    } else {
        CONSOLE_Printf("+ Adding %s (revision %d) to the verification list.\n",
                       NETWORK_AddressToString(stored->address), stored->revision);
    }
}

void MASTER_TimeOutServers(ServerSet& set)
{
    const char* kind = &set == &verificationList ? "Unverified s" : "S";
    for (auto position = set.begin(); position != set.end();) {
        ServerEntry& server = position->second;
        if (masterClock - server.lastHeard >= 60) {
            CONSOLE_Printf("- %server at %s timed out.\n", kind, NETWORK_AddressToString(server.address));
            position = set.erase(position);
            continue;
        }
        if (!server.banlistSent) {
            if (NETWORK_LaunchCount() - deliveriesStart < MASTER_DELIVERY_BUDGET)
                MASTER_SendBanList(server);
            else
                deliveriesPending = true;
        }
        ++position;
    }
}

void MASTER_CheckTimeouts()
{
    deliveriesStart = NETWORK_LaunchCount();
    deliveriesPending = false;
    MASTER_TimeOutServers(serverList);
    MASTER_TimeOutServers(verificationList);
}

bool MASTER_DeliveriesPending()
{
    return deliveriesPending;
}
