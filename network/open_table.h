// Open addressing with linear probing, the one table behind the indexes by
// address (the registry's, the flood rings' counts, the lists'): a key's
// search begins at its home slot and goes on to the next, wrapping at the
// end, until it meets the key or a free slot, mostly within the cache line it
// began in. A removal moves later keys of the run back instead of leaving a
// marker, so that no search stops short and no slot stays dead.
//
// The table is a view over slots its user keeps (a growing array, a fixed
// one, or one run of a shared array). The user's policy says what a slot
// holds and where a key's home is:
//   using Key = ...;  using Slot = ...;
//   static bool isFree(const Slot&);
//   static Key keyOf(const Slot&);  // of a slot that is not free
//   static void makeFree(Slot&);
//   std::size_t home(Key, std::size_t slotCount) const;  // below slotCount
#pragma once

#include <cstddef>

template <typename Policy>
class OpenTable {
public:
    using Key = typename Policy::Key;
    using Slot = typename Policy::Slot;

    // `slotCount` is at least 1, and a search must meet a free slot: the
    // user keeps at least one free.
    OpenTable(Slot* slots, std::size_t slotCount, const Policy& policy)
        : slots_(slots), slotCount_(slotCount), policy_(policy)
    {
    }

    // The slot holding `key`, or null.
    Slot* find(Key key) const { return findFrom(homeOf(key), key); }
    // The same from the key's home, worked out before.
    Slot* findFrom(std::size_t home, Key key) const
    {
        for (std::size_t at = home;; at = next(at)) {
            Slot& slot = slots_[at];
            if (Policy::isFree(slot))
                return nullptr;
            if (Policy::keyOf(slot) == key)
                return &slot;
        }
    }

    // The slot holding `key`, or else the free slot where it belongs, for
    // the caller to fill.
    Slot& place(Key key) const { return placeFrom(homeOf(key), key); }
    // The same from the key's home, worked out before (to fetch it ahead).
    Slot& placeFrom(std::size_t home, Key key) const
    {
        for (std::size_t at = home;; at = next(at)) {
            Slot& slot = slots_[at];
            if (Policy::isFree(slot) || Policy::keyOf(slot) == key)
                return slot;
        }
    }

    // Frees a slot that holds a key. A later key of its run moves back into
    // the hole unless that would put it before its home, and the hole moves
    // on to where it was.
    void erase(Slot& slot) const
    {
        std::size_t hole = static_cast<std::size_t>(&slot - slots_);
        for (std::size_t at = next(hole); !Policy::isFree(slots_[at]); at = next(at)) {
            const std::size_t home = homeOf(Policy::keyOf(slots_[at]));
            if (stepsFrom(home, at) >= stepsFrom(hole, at)) {
                slots_[hole] = slots_[at];
                hole = at;
            }
        }
        Policy::makeFree(slots_[hole]);
    }

    // Where a search for `key` begins (to fetch it ahead).
    Slot* homeSlot(Key key) const { return &slots_[homeOf(key)]; }

private:
    std::size_t homeOf(Key key) const { return policy_.home(key, slotCount_); }
    std::size_t next(std::size_t at) const { return ++at == slotCount_ ? 0 : at; }
    // How many steps forward, wrapping at the end, lead from `from` to `to`.
    std::size_t stepsFrom(std::size_t from, std::size_t to) const
    {
        return to >= from ? to - from : to + slotCount_ - from;
    }

    Slot* slots_;
    std::size_t slotCount_;
    Policy policy_;
};
