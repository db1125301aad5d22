// A flat open-addressed map from a numeric address key (an IP, or an IP and a
// port) to a small value: one probe into a dense array where a node-based
// hash map takes two or three cache misses, which is most of the cost of a
// listed server's repeated challenge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "network/hash.h"
#include "network/open_table.h"
#include "platform/prefetch.h"

template <typename Value>
class AddressIndex {
public:
    // Servers choose their addresses: a seed they do not know keeps them from
    // piling their entries into one run of slots.
    explicit AddressIndex(std::uint64_t seed) : seed_(seed) {}

    Value* find(std::uint64_t key)
    {
        if (count_ == 0)
            return nullptr;
        Slot* slot = table().find(key);
        return slot == nullptr ? nullptr : &slot->value;
    }
    const Value* find(std::uint64_t key) const { return const_cast<AddressIndex*>(this)->find(key); }

    // Starts fetching the slot where a search for `key` begins.
    void prefetch(std::uint64_t key) const
    {
        if (!slots_.empty())
            PLATFORM_Prefetch(table().homeSlot(key));
    }

    // The stored value for `key`, made from `value` when there was none; the
    // flag says whether it was made.
    std::pair<Value*, bool> insert(std::uint64_t key, const Value& value)
    {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        Slot& slot = table().place(key);
        if (slot.key == key)
            return {&slot.value, false};
        slot.key = key;
        slot.value = value;
        ++count_;
        return {&slot.value, true};
    }

    bool erase(std::uint64_t key)
    {
        if (count_ == 0)
            return false;
        Slot* slot = table().find(key);
        if (slot == nullptr)
            return false;
        table().erase(*slot);
        --count_;
        return true;
    }

    void clear()
    {
        slots_.clear();
        count_ = 0;
    }

    std::size_t size() const { return count_; }

private:
    // No address key uses the top bits.
    static constexpr std::uint64_t empty = ~std::uint64_t{0};
    static constexpr std::size_t firstSlotCount = 16;
    struct Slot {
        std::uint64_t key = empty;
        Value value{};
    };

    // Never more than half full, so that searches stay short; the slot count
    // is a power of two, and a home is the low bits of the seeded hash.
    struct Policy {
        using Key = std::uint64_t;
        using Slot = AddressIndex::Slot;
        static bool isFree(const Slot& slot) { return slot.key == empty; }
        static Key keyOf(const Slot& slot) { return slot.key; }
        static void makeFree(Slot& slot) { slot.key = empty; }
        // The key's 48 bits go through the one 32-bit hash in two rounds: the
        // IP first, then the port over the IP's hash.
        std::size_t home(Key key, std::size_t slotCount) const
        {
            const auto ip = static_cast<std::uint32_t>(key >> 16);
            const auto port = static_cast<std::uint32_t>(key & 0xFFFF);
            const auto seedLow = static_cast<std::uint32_t>(seed);
            const auto seedHigh = static_cast<std::uint32_t>(seed >> 32);
            return NETWORK_Lowbias32(NETWORK_Lowbias32(ip ^ seedLow) ^ port ^ seedHigh) & (slotCount - 1);
        }
        std::uint64_t seed;
    };

    OpenTable<Policy> table() const
    {
        return OpenTable<Policy>(const_cast<Slot*>(slots_.data()), slots_.size(), Policy{seed_});
    }

    void grow()
    {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? firstSlotCount : old.size() * 2, Slot{});
        count_ = 0;
        for (const Slot& slot : old)
            if (slot.key != empty)
                insert(slot.key, slot.value);
    }

    std::uint64_t seed_;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};
