// The one open-addressed table and the hashes behind the indexes by address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "network/hash.h"
#include "network/open_table.h"

namespace {

// Keys with homes the test chooses, so that runs collide and wrap round the
// end on purpose: a key's home is key / 100.
struct Slot {
    std::uint32_t key = 0;
    bool used = false;
};
struct ChosenHomes {
    using Key = std::uint32_t;
    using Slot = ::Slot;
    static bool isFree(const Slot& slot) { return !slot.used; }
    static Key keyOf(const Slot& slot) { return slot.key; }
    static void makeFree(Slot& slot) { slot = Slot{}; }
    std::size_t home(Key key, std::size_t slotCount) const { return (key / 100) % slotCount; }
};

constexpr std::uint32_t keyAt(std::size_t home, std::uint32_t n) { return static_cast<std::uint32_t>(home) * 100 + n; }

void put(const OpenTable<ChosenHomes>& table, std::uint32_t key)
{
    Slot& slot = table.place(key);
    slot.key = key;
    slot.used = true;
}

// Every key is found, and sits where a search from its home meets it before
// any free slot.
void expectHolds(const std::vector<Slot>& slots, const std::map<std::uint32_t, bool>& keys)
{
    const OpenTable<ChosenHomes> table(const_cast<Slot*>(slots.data()), slots.size(), {});
    std::size_t used = 0;
    for (const Slot& slot : slots)
        used += slot.used ? 1 : 0;
    ASSERT_EQ(used, keys.size());
    for (const auto& [key, unused] : keys) {
        const Slot* found = table.find(key);
        ASSERT_NE(found, nullptr) << key;
        ASSERT_EQ(found->key, key);
    }
}

TEST(OpenTable, ARunThatWrapsRoundTheEndKeepsEveryKeyAfterRemovals)
{
    // Eight slots; homes 6 and 7 take six keys, which run on into 0 to 3.
    struct Case {
        const char* name;
        std::vector<std::uint32_t> removed;
    } cases[] = {
        {"the first of the run", {keyAt(6, 0)}},
        {"one before the end", {keyAt(6, 1)}},
        {"the one on the last slot", {keyAt(7, 0)}},
        {"one past the wrap", {keyAt(6, 2)}},
        {"the last of the run", {keyAt(7, 2)}},
        {"all of home 6", {keyAt(6, 0), keyAt(6, 1), keyAt(6, 2)}},
        {"every key", {keyAt(7, 2), keyAt(6, 0), keyAt(7, 1), keyAt(6, 2), keyAt(7, 0), keyAt(6, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Slot> slots(8);
        const OpenTable<ChosenHomes> table(slots.data(), slots.size(), {});
        std::map<std::uint32_t, bool> keys;
        for (std::uint32_t key : {keyAt(6, 0), keyAt(6, 1), keyAt(7, 0), keyAt(6, 2), keyAt(7, 1), keyAt(7, 2)}) {
            put(table, key);
            keys[key] = true;
        }
        // A key of home 1 lands behind the wrapped run, on slot 4; slot 5 stays free.
        put(table, keyAt(1, 0));
        keys[keyAt(1, 0)] = true;
        EXPECT_EQ(slots[4].key, keyAt(1, 0));
        EXPECT_FALSE(slots[5].used);
        EXPECT_EQ(table.find(keyAt(4, 0)), nullptr);
        EXPECT_EQ(table.find(keyAt(0, 9)), nullptr);
        ASSERT_NO_FATAL_FAILURE(expectHolds(slots, keys));
        for (std::uint32_t key : c.removed) {
            Slot* slot = table.find(key);
            ASSERT_NE(slot, nullptr) << key;
            table.erase(*slot);
            keys.erase(key);
            EXPECT_EQ(table.find(key), nullptr);
            ASSERT_NO_FATAL_FAILURE(expectHolds(slots, keys));
        }
        // The freed slots take keys again.
        for (std::uint32_t key : c.removed) {
            put(table, key);
            keys[key] = true;
        }
        ASSERT_NO_FATAL_FAILURE(expectHolds(slots, keys));
    }
}

// Against an ordered map on random sequences, in tables of odd sizes with
// homes crowded into a few slots, never more than one slot short of full.
TEST(OpenTable, BehavesAsASetOnRandomSequences)
{
    for (const std::size_t slotCount : {1u, 2u, 7u, 16u, 61u}) {
        SCOPED_TRACE("slots " + std::to_string(slotCount));
        std::mt19937 random(static_cast<unsigned>(slotCount));
        std::vector<Slot> slots(slotCount);
        const OpenTable<ChosenHomes> table(slots.data(), slots.size(), {});
        std::map<std::uint32_t, bool> keys;
        const std::size_t homes = slotCount < 4 ? slotCount : slotCount / 3;
        for (int step = 0; step < 20000; ++step) {
            const std::size_t home = slotCount - 1 - random() % homes;  // the homes nearest the end
            const std::uint32_t key = keyAt(home, random() % 6);
            const bool present = keys.count(key) != 0;
            if (random() % 2 == 0 && !present && keys.size() + 1 < slotCount) {
                put(table, key);
                keys[key] = true;
            } else if (present && random() % 2 == 0) {
                Slot* slot = table.find(key);
                ASSERT_NE(slot, nullptr) << "step " << step;
                table.erase(*slot);
                keys.erase(key);
            } else {
                ASSERT_EQ(table.find(key) != nullptr, present) << "step " << step;
            }
            ASSERT_NO_FATAL_FAILURE(expectHolds(slots, keys)) << "step " << step;
        }
    }
}

// The hash is the published one, not merely some mixing: the values were
// worked out apart from this code.
TEST(Hash, Lowbias32GivesItsPublishedValues)
{
    struct Case {
        std::uint32_t in, out;
    } cases[] = {{0, 0}, {1, 0x688990c0u}, {0x0A010203u, 0xb17ad5dbu}, {0xFFFFFFFFu, 0x6768824au}};
    for (const Case& c : cases)
        EXPECT_EQ(NETWORK_Lowbias32(c.in), c.out) << std::hex << c.in;
}

// Seeds drawn back to back differ in their high halves too, and none is the
// clock's reading with a few low bits changed: a sender who knows when the
// master started must not be able to work a seed out.
TEST(Hash, SeedsDrawnBackToBackShareNoHighHalfWithEachOtherOrTheClock)
{
    std::vector<std::uint64_t> seeds;
    std::vector<std::uint64_t> clocks;
    for (int i = 0; i < 8; ++i) {
        clocks.push_back(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        seeds.push_back(NETWORK_RandomSeed());
    }
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(seeds[i] >> 32, clocks[i] >> 32) << std::hex << seeds[i] << " at " << clocks[i];
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(seeds[i] >> 32, seeds[j] >> 32) << std::hex << seeds[i] << " after " << seeds[j];
    }
}

// The flood queue keys its table by a seed's low half alone, so that half
// must not follow the clock either: low halves that only count the time
// between draws rise from one seed to the next, while random ones come out
// in rising order only once in 16! runs.
TEST(Hash, TheLowHalvesOfSeedsDrawnBackToBackDoNotRiseWithTheClock)
{
    std::vector<std::uint32_t> lowHalves;
    for (int i = 0; i < 16; ++i)
        lowHalves.push_back(static_cast<std::uint32_t>(NETWORK_RandomSeed()));
    EXPECT_FALSE(std::is_sorted(lowHalves.begin(), lowHalves.end()))
        << std::hex << lowHalves.front() << " to " << lowHalves.back();
}

}  // namespace
