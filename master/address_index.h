// A flat open-addressed map from a numeric address key (an IP, or an IP and a
// port) to a small value: one probe into a dense array where a node-based
// hash map takes two or three cache misses, which is most of the cost of a
// listed server's repeated challenge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.key == key)
                return &slot.value;
            if (slot.key == empty)
                return nullptr;
        }
    }
    const Value* find(std::uint64_t key) const { return const_cast<AddressIndex*>(this)->find(key); }

    // Starts fetching the slot where a search for `key` begins.
    void prefetch(std::uint64_t key) const
    {
        if (!slots_.empty())
            PLATFORM_Prefetch(&slots_[home(key)]);
    }

    // The stored value for `key`, made from `value` when there was none; the
    // flag says whether it was made.
    std::pair<Value*, bool> insert(std::uint64_t key, const Value& value)
    {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.key == key)
                return {&slot.value, false};
            if (slot.key == empty) {
                slot.key = key;
                slot.value = value;
                ++count_;
                return {&slot.value, true};
            }
        }
    }

    bool erase(std::uint64_t key)
    {
        if (count_ == 0)
            return false;
        std::size_t hole = home(key);
        for (;; hole = (hole + 1) & mask_) {
            if (slots_[hole].key == key)
                break;
            if (slots_[hole].key == empty)
                return false;
        }
        // Later keys of the run move back into the hole unless that would put
        // them before their home slot, so that no search ever stops short.
        for (std::size_t next = (hole + 1) & mask_;; next = (next + 1) & mask_) {
            Slot& slot = slots_[next];
            if (slot.key == empty)
                break;
            const std::size_t want = home(slot.key);
            if (((next - want) & mask_) >= ((next - hole) & mask_)) {
                slots_[hole] = slot;
                hole = next;
            }
        }
        slots_[hole].key = empty;
        --count_;
        return true;
    }

    void clear()
    {
        slots_.clear();
        mask_ = 0;
        count_ = 0;
    }

    std::size_t size() const { return count_; }

private:
    // No address key uses the top bits.
    static constexpr std::uint64_t empty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key = empty;
        Value value{};
    };

    std::size_t home(std::uint64_t key) const
    {
        key ^= seed_;
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        key *= 0xc4ceb9fe1a85ec53ULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key) & mask_;
    }

    void grow()
    {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const Slot& slot : old)
            if (slot.key != empty)
                insert(slot.key, slot.value);
    }

    std::uint64_t seed_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};
