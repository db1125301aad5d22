#include "master/address_index.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

// The flat index against a node-based map on random insertions, removals and
// lookups. Few keys over many rounds keep runs of slots long and wrapping
// round the array's end, where a removal that moves keys back goes wrong
// first; many keys exercise the growth.
TEST(AddressIndex, BehavesAsAHashMapOnRandomSequences)
{
    for (const std::uint64_t keySpace : {40u, 700u, 50000u}) {
        std::mt19937_64 random(keySpace);
        AddressIndex<std::uint32_t> index(random());
        std::unordered_map<std::uint64_t, std::uint32_t> model;
        for (int step = 0; step < 200000; ++step) {
            const std::uint64_t key = (random() % keySpace) * 0x10001u;
            switch (random() % 3) {
            case 0: {
                const auto value = static_cast<std::uint32_t>(step);
                auto [stored, made] = index.insert(key, value);
                auto [modelled, modelMade] = model.emplace(key, value);
                ASSERT_EQ(made, modelMade);
                ASSERT_EQ(*stored, modelled->second);
                break;
            }
            case 1:
                ASSERT_EQ(index.erase(key), model.erase(key) == 1);
                break;
            default: {
                const std::uint32_t* found = index.find(key);
                auto modelled = model.find(key);
                ASSERT_EQ(found != nullptr, modelled != model.end());
                if (found != nullptr) {
                    ASSERT_EQ(*found, modelled->second);
                }
            }
            }
            ASSERT_EQ(index.size(), model.size());
            if (step % 4999 == 0) {
                for (const auto& [stored, value] : model) {
                    const std::uint32_t* found = index.find(stored);
                    ASSERT_NE(found, nullptr) << stored;
                    ASSERT_EQ(*found, value);
                }
            }
        }
        index.clear();
        EXPECT_EQ(index.size(), 0u);
        EXPECT_EQ(index.find(0), nullptr);
        EXPECT_FALSE(index.erase(0));
        EXPECT_TRUE(index.insert(0, 7).second);
    }
}

}  // namespace
