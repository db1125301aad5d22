/*
 * Keeps the sets of servers, each a map ordered by address text with a hash index that holds
 * iterators into it. Insertions and removals must update the map, the index, the count per IP and
 * the idString total together, and they raise the generation by which others notice a change. A
 * queue of stamped records remembers the order of insertion; removals leave their records in it,
 * to be skipped later. The free functions add entries with their console line and drop the silent
 * ones.
 */
#include "master/server_registry.h"

#include <charconv>
#include <cstring>

#include "master/banlist_delivery.h"
#include "master/metrics.h"
#include "network/hash.h"
#include "platform/console.h"
#include "platform/prefetch.h"
#include "platform/text.h"

ServerSet serverList;
ServerSet verificationList;

// Address texts are digits, dots and a colon, which have no case: their byte
// order is the case-insensitive order, and far quicker to find.
bool AddressTextLess::operator()(const AddressKey& a, const AddressKey& b) const
{
    // Servers of one IP share the text up to the colon and so sort side by side. The order is not
    // numeric: port 80 comes before port 9.
    return std::strcmp(a.text, b.text) < 0;
}

ServerSet::ServerSet() : byAddress_(NETWORK_RandomSeed()), perIp_(NETWORK_RandomSeed()) {}

// The pointer stays good until that entry is removed, as map nodes do not move. The address and
// idString must not be changed through it: the key, the index and idStringBytes_ were derived from
// them.
ServerEntry* ServerSet::find(const NetAddress& address)
{
    iterator* found = byAddress_.find(NETWORK_IpAndPortNumber(address));
    return found == nullptr ? nullptr : &(*found)->second;
}

void ServerSet::prefetchIndex(const NetAddress& address) const
{
    byAddress_.prefetch(NETWORK_IpAndPortNumber(address));
}

void ServerSet::prefetchEntry(const NetAddress& address) const
{
    // This reads the index slot itself, hence the earlier prefetchIndex. Two places are fetched
    // because the entry's later fields lie well beyond its start.
    if (const iterator* found = byAddress_.find(NETWORK_IpAndPortNumber(address))) {
        const ServerEntry& entry = (*found)->second;
        PLATFORM_Prefetch(&entry);
        PLATFORM_Prefetch(&entry.verificationNumber);
    }
}

ServerEntry* ServerSet::insert(const ServerEntry& entry)
{
    const std::uint64_t key = NETWORK_IpAndPortNumber(entry.address);
    if (byAddress_.find(key) != nullptr)
        return nullptr;
    auto [position, inserted] = entries_.emplace(AddressKey(entry.address), entry);
    if (!inserted)
        return nullptr;
    byAddress_.insert(key, position);
    // The first server on an IP starts from 0 and makes it 1; later ones raise the count already
    // there.
    ++*perIp_.insert(NETWORK_IpNumber(entry.address), 0).first;
    idStringBytes_ += entry.idString.size();
    ++generation_;
    // Replaces whatever stamp the caller's entry carried. Stamps start at 1 and are not reused,
    // even after clear().
    position->second.insertedAs = ++nextStamp_;
    // With 100 entries the sweep runs at 1224 records and leaves at most 99, the new entry's
    // record being added after it. Sweeps are thus rare, and the queue stays bounded however often
    // servers come and go.
    if (insertions_.size() >= 2 * entries_.size() + 1024) {
        std::deque<std::pair<std::uint64_t, std::uint64_t>> live;
        for (const auto& record : insertions_) {
            const iterator* stored = byAddress_.find(record.first);
            if (stored != nullptr && (*stored)->second.insertedAs == record.second)
                live.push_back(record);
        }
        insertions_.swap(live);
    }
    insertions_.emplace_back(key, nextStamp_);
    return &position->second;
}

// If A is stored with stamp 1 and removed, B stored with 2 and A again with 3, the record of A
// with 1 no longer matches and is dropped, and B is removed as the oldest.
bool ServerSet::removeOldest()
{
    while (!insertions_.empty()) {
        const auto [key, stamp] = insertions_.front();
        insertions_.pop_front();
        const iterator* stored = byAddress_.find(key);
        if (stored != nullptr && (*stored)->second.insertedAs == stamp) {
            erase(*stored);
            return true;
        }
    }
    return false;
}

void ServerSet::forget(const NetAddress& address)
{
    byAddress_.erase(NETWORK_IpAndPortNumber(address));
    std::size_t* count = perIp_.find(NETWORK_IpNumber(address));
    // A count that reaches 0 is erased, so the index holds no IPs without servers.
    if (count != nullptr && --*count == 0)
        perIp_.erase(NETWORK_IpNumber(address));
}

void ServerSet::remove(const NetAddress& address)
{
    iterator* found = byAddress_.find(NETWORK_IpAndPortNumber(address));
    if (found == nullptr)
        return;
    // Copied because found points into the index slot that forget() erases.
    const iterator position = *found;
    forget(address);
    idStringBytes_ -= position->second.idString.size();
    entries_.erase(position);
    ++generation_;
}

ServerSet::iterator ServerSet::erase(iterator position)
{
    // The address is read from the entry itself, so the entry may leave the map only at the end.
    forget(position->second.address);
    idStringBytes_ -= position->second.idString.size();
    ++generation_;
    return entries_.erase(position);
}

void ServerSet::clear()
{
    entries_.clear();
    byAddress_.clear();
    perIp_.clear();
    insertions_.clear();
    idStringBytes_ = 0;
    // Raised, not set back to 0, so that a reply built before the clearing cannot match a later
    // generation by chance.
    ++generation_;
}

std::size_t ServerSet::serversOnIp(const NetAddress& address) const
{
    const std::size_t* count = perIp_.find(NETWORK_IpNumber(address));
    return count == nullptr ? 0 : *count;
}

void MASTER_AddServerEntry(const ServerEntry& entry, ServerSet& set, std::int32_t now)
{
    ServerEntry* stored = set.insert(entry);
    if (stored == nullptr) {
        CONSOLE_Write("ERROR: Adding new entry to the set failed. This should not happen!\n");
        return;
    }
    stored->lastHeard = now;
    char address[NETWORK_ADDRESS_TEXT_SIZE];
    const std::size_t addressLength = NETWORK_FormatAddress(stored->address, address);
    char revision[16];
    // The longest value, -2147483648, has 11 characters, so 16 always suffice. No terminator is
    // written; the length goes along instead.
    const std::size_t revisionLength =
        static_cast<std::size_t>(std::to_chars(revision, revision + sizeof(revision), stored->revision).ptr - revision);
    const bool listed = &set == &serverList;
    CONSOLE_WriteParts({"+ Adding ", {address, addressLength}, " (revision ", {revision, revisionLength},
                        listed ? ") to the server list.\n" : ") to the verification list.\n"});
    if (listed)
        MASTER_DeliverAtRegistration(*stored);
}

void MASTER_TimeOutServers(ServerSet& set, std::int32_t now, ServerVisitor stays)
{
    // The format below reads as %s followed by "erver", so these pieces complete to "Unverified
    // server" and "Server".
    const char* kind = &set == &verificationList ? "Unverified s" : "S";
    for (auto position = set.begin(); position != set.end();) {
        ServerEntry& server = position->second;
        // A server last heard at 100 stays at 159 and is dropped at 160.
        if (now - server.lastHeard >= MASTER_SERVER_TIMEOUT_SECONDS) {
            CONSOLE_Printf("- %server at %s timed out.\n", kind, NETWORK_AddressToString(server.address));
            if (&set == &serverList)
                ++masterCounters.serversTimedOut;
            position = set.erase(position);
            continue;
        }
        // The visitor must leave this entry in the set, as the loop steps on from it.
        if (stays != nullptr)
            stays(position);
        ++position;
    }
}

void MASTER_ResetServerRegistry()
{
    serverList.clear();
    verificationList.clear();
}
