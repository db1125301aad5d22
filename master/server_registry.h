// The registry of game servers: the verified servers that launchers are told
// about and the servers awaiting their verification answer, each an ordered set
// keyed by the address text; the adding of entries and the timeout pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "master/address_index.h"
#include "network/net_address.h"

struct ServerEntry {
    NetAddress address;
    std::int32_t lastHeard = 0;
    bool banlistSent = false;
    bool banlistAcknowledged = false;
    bool enforcesBanList = false;
    bool hasEnforcementByte = false;
    // A delivery in parts that the budget cut short: where it goes on.
    bool deliveryUnderWay = false;
    std::int32_t revision = 0;
    std::string idString;
    std::uint32_t verificationNumber = 0;
    // A pending verification made while the pending idStrings filled their
    // bound keeps only TEXT_HashNoCase of its idString, and no text: forged
    // challenges with long names then cost the master no more than short ones.
    bool idStringHashed = false;
    std::uint64_t idStringHash = 0;
    // Stamped by the set on insertion: which of two entries came first.
    std::uint64_t insertedAs = 0;
    std::uint32_t deliveryPart = 0;   // the number of its next part
    std::uint32_t deliveryEntry = 0;  // its next entry, the bans then the exemptions
    std::uint32_t deliveryLists = 0;  // the lists' contents it carries
    // Resends of a list not acknowledged: the time of the last one, and the
    // wait before the next (0 while none has been made since the receipt or
    // the registration).
    std::int32_t lastResend = 0;
    std::int32_t resendWait = 0;
    // The server acknowledged the last list it was sent whole: its next
    // delivery (of changed lists) draws nothing of its address's allowance.
    bool acknowledgedLast = false;
};

// An entry's address text, kept inline in the set's node: a search down the
// ordered entries then reads no second allocation at each step.
struct AddressKey {
    char text[NETWORK_ADDRESS_TEXT_SIZE] = {};  // "" orders before every address
    AddressKey() = default;
    explicit AddressKey(const NetAddress& address) { NETWORK_FormatAddress(address, text); }
};

// Orders address texts as the C library's case-insensitive comparison does
// (for the texts of addresses, which have no letters).
struct AddressTextLess {
    bool operator()(const AddressKey& a, const AddressKey& b) const;
};

// Holds its own copies; changes made through it act on the stored entry. All
// servers of one IP form one unbroken run in its order. Lookups go by the
// numeric address through a flat index beside the ordered entries, which keeps
// the order of the address texts; iterators stay valid while other entries
// are removed.
class ServerSet {
public:
    using Storage = std::map<AddressKey, ServerEntry, AddressTextLess>;
    using iterator = Storage::iterator;

    ServerSet();
    // The index refers into the entries: a copy would refer into the original's.
    ServerSet(const ServerSet&) = delete;
    ServerSet& operator=(const ServerSet&) = delete;

    ServerEntry* find(const NetAddress& address);
    // Start fetching, for a datagram still to come, what find() reads: the
    // index slot first, then (once that has arrived) the entry.
    void prefetchIndex(const NetAddress& address) const;
    void prefetchEntry(const NetAddress& address) const;
    // The stored copy, or null when the set holds that address already.
    ServerEntry* insert(const ServerEntry& entry);
    void remove(const NetAddress& address);
    iterator erase(iterator position);
    // Removes the entry that has been in the set longest; false when empty.
    bool removeOldest();
    void clear();
    // Changes with every insertion and removal.
    std::uint64_t generation() const { return generation_; }
    // How many entries have the IP of `address`, whatever their ports.
    std::size_t serversOnIp(const NetAddress& address) const;
    // The characters of all the entries' idStrings (which never change once stored).
    std::size_t idStringBytes() const { return idStringBytes_; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    // The first entry whose address text is not before `key`'s.
    iterator lowerBound(const AddressKey& key) { return entries_.lower_bound(key); }

private:
    void forget(const NetAddress& address);

    Storage entries_;
    AddressIndex<iterator> byAddress_;  // IP and port
    AddressIndex<std::size_t> perIp_;   // IPs with at least one entry
    std::uint64_t generation_ = 0;
    std::size_t idStringBytes_ = 0;
    // Address keys and stamps in the order of insertion; a record whose entry
    // has left (or was stored again since) is skipped, and such records are
    // swept out once they outnumber the entries.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> insertions_;
    std::uint64_t nextStamp_ = 0;
};

extern ServerSet serverList;
extern ServerSet verificationList;

// An entry not heard from for this many seconds is dropped by the timeout pass.
constexpr std::int32_t MASTER_SERVER_TIMEOUT_SECONDS = 60;

// Stores a copy of `entry` in `set`, heard at `now`, with its line; a server
// new to the server list gets its ban list.
void MASTER_AddServerEntry(const ServerEntry& entry, ServerSet& set, std::int32_t now);
// What the timeout pass does with an entry that stays.
using ServerVisitor = void (*)(ServerSet::iterator position);
// Drops the entries of `set` silent for MASTER_SERVER_TIMEOUT_SECONDS at `now`,
// each with its line, and hands each entry that stays to `stays`, in the
// set's order, so that what it prints falls between the removals' lines.
void MASTER_TimeOutServers(ServerSet& set, std::int32_t now, ServerVisitor stays = nullptr);
// Back to the state of a fresh process: both sets empty.
void MASTER_ResetServerRegistry();
