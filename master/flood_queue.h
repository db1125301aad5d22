// Short-lived rings of recently seen senders, matched by IP alone: launchers
// that were just served, banned and blocked senders, and senders to ignore.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/net_address.h"
#include "network/open_table.h"
#include "platform/console.h"

struct IPFloodQueueEntry {
    NetAddress address;
    std::int32_t expireTime;
};

class IPFloodQueue {
public:
    static constexpr std::int32_t slots = 512;
    static_assert((slots & (slots - 1)) == 0, "the ring advances by masking");

    explicit IPFloodQueue(std::int32_t lifetime);

    // A full ring drops its oldest entry, with a warning on `output` if given.
    void addAddress(const NetAddress& address, std::int32_t now, ConsoleWriter output);
    bool addressExists(const NetAddress& address) const;
    // Starts fetching where addressExists() will look for `address`.
    void prefetch(const NetAddress& address) const;
    void expireAddresses(std::int32_t now);
    // The live entries, at most slots - 1.
    std::int32_t size() const { return (tail_ - head_) & (slots - 1); }

private:
    static std::int32_t next(std::int32_t index) { return (index + 1) & (slots - 1); }

    // Beside the ring, how many of its live entries each IP has, so that a
    // membership test is one probe instead of a walk: a table twice the size
    // of the ring, never more than half full.
    struct IPCount {
        std::uint32_t ip;
        std::uint32_t count;  // 0: a free slot
    };
    static constexpr std::uint32_t countSlots = 2 * slots;
    static_assert((countSlots & (countSlots - 1)) == 0, "a home is the low bits of the hash");

    struct CountPolicy {
        using Key = std::uint32_t;
        using Slot = IPCount;
        static bool isFree(const IPCount& slot) { return slot.count == 0; }
        static std::uint32_t keyOf(const IPCount& slot) { return slot.ip; }
        static void makeFree(IPCount& slot) { slot = {0, 0}; }
        std::size_t home(std::uint32_t ip, std::size_t slotCount) const;
        std::uint32_t seed;
    };
    OpenTable<CountPolicy> counts() const;
    void countIn(std::uint32_t ip);
    void countOut(std::uint32_t ip);

    IPFloodQueueEntry entries_[slots] = {};
    std::int32_t head_ = 0;
    std::int32_t tail_ = 0;
    std::int32_t lifetime_;
    IPCount counts_[countSlots] = {};
    std::uint32_t seed_;
};

extern IPFloodQueue floodQueue;
extern IPFloodQueue ignoreQueue;
extern IPFloodQueue shortIgnoreQueue;

// Back to the state of a fresh process: the three rings empty, with new seeds.
void MASTER_ResetFloodQueues();
