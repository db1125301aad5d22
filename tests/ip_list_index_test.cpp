// The list's index against the plain walk over its entries, on generated
// lists of every kind of octet text and on many addresses, and within the
// rooms it is given; and the compact storage giving back every entry as it
// was put in.
#include "banlist/ip_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "banlist/ip_file_parser.h"
#include "platform/text.h"
#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

// The first entry whose four octet texts match, walking the list from the
// start: what the index must always give.
std::size_t WalkFind(const IPList& list, const char octetTexts[4][4])
{
    for (std::size_t index = 0; index < list.size(); ++index) {
        IPListEntry entry = list.entryAt(index);
        bool all = true;
        for (int octet = 0; octet < 4 && all; ++octet)
            all = entry.octetTexts[octet][0] == '*' || TEXT_CompareNoCase(entry.octetTexts[octet], octetTexts[octet]) == 0;
        if (all)
            return index;
    }
    return list.size();
}

// Octet texts as list files hold them: mostly plain numbers from a small
// range (so that entries and addresses meet), wildcards, and texts that look
// like numbers but never match one.
std::string OctetText(std::mt19937& random)
{
    static const char* const odd[] = {"010", "00", "4 ", " 4", "", "abc", "AB", "256", "999", "+1", "-0", "1a", "*x", "**"};
    switch (random() % 10) {
    case 0:
    case 1:
        return "*";
    case 2:
        return odd[random() % std::size(odd)];
    default:
        return std::to_string(random() % 6 == 0 ? random() % 256 : random() % 4);
    }
}

IPListEntry RandomEntry(std::mt19937& random)
{
    std::string dotted;
    for (int octet = 0; octet < 4; ++octet)
        dotted += (octet > 0 ? "." : "") + OctetText(random);
    return TestIPListEntry(dotted);
}

std::vector<IPListEntry> RandomEntries(std::mt19937& random, std::size_t count)
{
    std::vector<IPListEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        if (!entries.empty() && random() % 8 == 0)
            entries.push_back(entries[random() % entries.size()]);  // a duplicate
        else
            entries.push_back(RandomEntry(random));
    }
    return entries;
}

NetAddress RandomAddress(std::mt19937& random)
{
    NetAddress address = TestAddress("0.0.0.0", static_cast<std::uint16_t>(random()));
    for (auto& octet : address.octets)
        octet = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 256 : random() % 4);
    return address;
}

std::string AddressText(const NetAddress& address)
{
    return std::to_string(address.octets[0]) + "." + std::to_string(address.octets[1]) + "." +
           std::to_string(address.octets[2]) + "." + std::to_string(address.octets[3]);
}

// The octet texts of a dotted address.
struct TestOctets {
    explicit TestOctets(const char* dotted) { IPList::addressToOctetTexts(TestAddress(dotted, 0), texts); }
    using Texts = const char (*)[4];
    operator Texts() const { return texts; }
    char texts[4][4];
};

void ExpectIndexMatchesWalk(const IPList& list, std::mt19937& random, int lookups)
{
    for (int i = 0; i < lookups; ++i) {
        NetAddress address = RandomAddress(random);
        char octetTexts[4][4];
        IPList::addressToOctetTexts(address, octetTexts);
        std::size_t expected = WalkFind(list, octetTexts);
        ASSERT_EQ(list.findEntry(octetTexts), expected) << AddressText(address);
        ASSERT_EQ(list.contains(address), expected < list.size()) << AddressText(address);
    }
}

TEST(IPListIndexTest, FindsWhatTheWalkFindsOnGeneratedLists)
{
    std::mt19937 random(20261221);
    for (std::size_t size : {0u, 1u, 2u, 7u, 60u, 500u, 3000u}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("size " + std::to_string(size) + ", round " + std::to_string(round));
            IPList list;
            list.setEntries(RandomEntries(random, size));
            ExpectIndexMatchesWalk(list, random, 2000);
        }
    }
}

TEST(IPListIndexTest, TextsNoAddressHasAreMatchedAsTheWalkDoes)
{
    // "AB" against "ab", "010" against "010": only findEntry with texts can ask this.
    std::mt19937 random(7);
    IPList list;
    list.setEntries(RandomEntries(random, 400));
    static const char* const texts[] = {"0", "1", "2", "3", "255", "010", "ab", "AB", "4 ", "", "*", "256", "00"};
    for (int i = 0; i < 5000; ++i) {
        char octetTexts[4][4] = {};
        for (auto& octet : octetTexts)
            std::strcpy(octet, texts[random() % std::size(texts)]);
        ASSERT_EQ(list.findEntry(octetTexts), WalkFind(list, octetTexts))
            << octetTexts[0] << "|" << octetTexts[1] << "|" << octetTexts[2] << "|" << octetTexts[3];
    }
}

TEST(IPListIndexTest, EveryPatternOfWildcardsAndTheFirstOfDuplicates)
{
    // Each of the 16 patterns of 1.2.3.4 twice, behind two entries that never
    // match: dropping the front pattern in turn, its follower must win.
    std::vector<IPListEntry> patterns;
    const char* const fixed[] = {"1", "2", "3", "4"};
    for (int pattern = 15; pattern >= 0; --pattern) {
        std::string dotted;
        for (int octet = 0; octet < 4; ++octet)
            dotted += std::string(octet > 0 ? "." : "") + ((pattern & (1 << octet)) != 0 ? "*" : fixed[octet]);
        patterns.push_back(TestIPListEntry(dotted));
        patterns.push_back(TestIPListEntry(dotted));
    }
    const char* const probes[] = {"1.2.3.4", "1.2.3.5", "9.2.3.4", "1.9.9.4", "9.9.9.9", "0.0.0.0"};
    for (std::size_t first = 0; first < patterns.size(); first += 2) {
        std::vector<IPListEntry> entries = {TestIPListEntry("010.2.3.4"), TestIPListEntry("1.2.3.4 ")};
        entries.insert(entries.end(), patterns.begin() + static_cast<std::ptrdiff_t>(first), patterns.end());
        IPList list;
        list.setEntries(entries);
        EXPECT_EQ(list.findEntry(TestOctets("1.2.3.4")), 2u) << DescribeEntry(entries[2]);
        for (const char* probe : probes) {
            char octetTexts[4][4];
            IPList::addressToOctetTexts(TestAddress(probe, 0), octetTexts);
            EXPECT_EQ(list.findEntry(octetTexts), WalkFind(list, octetTexts)) << probe << " from " << first;
        }
    }
}

TEST(IPListIndexTest, OctetsAtTheirEdgesMatchAsTheWalkDoes)
{
    // 0 and 255 are the values a key's packing, a shift or a sentinel gets
    // wrong; generated lists rarely hold them. Each octet position gets each
    // edge, in exact entries and in entries with the other octets wildcards,
    // and every address made of edges and near-edges is asked.
    const char* const values[] = {"0", "1", "254", "255"};
    struct Case {
        const char* name;
        const char* other;  // the text of every octet but the edge's
    } cases[] = {{"exact", "1"}, {"wildcards around", "*"}, {"edge among 255s", "255"}, {"edge among 0s", "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IPListEntry> entries;
        for (int position = 0; position < 4; ++position) {
            for (const char* edge : {"0", "255"}) {
                std::string dotted;
                for (int octet = 0; octet < 4; ++octet)
                    dotted += std::string(octet > 0 ? "." : "") + (octet == position ? edge : c.other);
                entries.push_back(TestIPListEntry(dotted));
            }
        }
        entries.push_back(TestIPListEntry("255.255.255.255"));
        entries.push_back(TestIPListEntry("0.0.0.0"));
        // All of them, then the last two alone, so that those are once the first that matches.
        for (std::size_t first : {std::size_t{0}, entries.size() - 2}) {
            IPList list;
            list.setEntries(std::vector<IPListEntry>(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end()));
            for (const char* a : values)
                for (const char* b : values)
                    for (const char* d : values)
                        for (const char* e : values) {
                            const std::string dotted = std::string(a) + "." + b + "." + d + "." + e;
                            TestOctets octets(dotted.c_str());
                            const std::size_t expected = WalkFind(list, octets);
                            ASSERT_EQ(list.findEntry(octets), expected) << dotted << " from " << first;
                            ASSERT_EQ(list.contains(TestAddress(dotted.c_str(), 0)), expected < list.size()) << dotted;
                        }
        }
    }
}

TEST(IPListIndexTest, AReloadOrNewEntriesReplaceTheIndex)
{
    IPList list;
    list.setEntries({TestIPListEntry("1.2.3.4"), TestIPListEntry("5.6.*.*")});
    EXPECT_TRUE(list.contains(TestAddress("5.6.7.8", 0)));
    list.setEntries({TestIPListEntry("9.9.9.9")});
    EXPECT_FALSE(list.contains(TestAddress("5.6.7.8", 0)));
    EXPECT_FALSE(list.contains(TestAddress("1.2.3.4", 0)));
    EXPECT_TRUE(list.contains(TestAddress("9.9.9.9", 0)));
    list.setEntries({});
    EXPECT_FALSE(list.contains(TestAddress("9.9.9.9", 0)));
}

// The plain walk again, over octet texts taken out once, so that it can be
// asked about lists of thousands of entries many times.
class WalkReference {
public:
    explicit WalkReference(const std::vector<IPListEntry>& entries)
    {
        for (const IPListEntry& entry : entries) {
            Texts texts{};
            std::memcpy(texts.octets, entry.octetTexts, sizeof(texts.octets));
            texts_.push_back(texts);
        }
    }
    std::size_t find(const char octetTexts[4][4]) const
    {
        for (std::size_t index = 0; index < texts_.size(); ++index) {
            bool all = true;
            for (int octet = 0; octet < 4 && all; ++octet) {
                const char* text = texts_[index].octets[octet];
                all = text[0] == '*' || TEXT_CompareNoCase(text, octetTexts[octet]) == 0;
            }
            if (all)
                return index;
        }
        return texts_.size();
    }

private:
    struct Texts {
        char octets[4][4];
    };
    std::vector<Texts> texts_;
};

// Entries over the whole range of octet values, each of a pattern of
// wildcards the case allows; some never match, some repeat an earlier entry.
struct KeySetCase {
    const char* name;
    std::size_t size;
    std::uint32_t patterns;  // bit p: entries of pattern p (bit i of p: octet i is a wildcard), each as likely
    unsigned neverPercent;   // entries with an octet text no address has
    unsigned repeatPercent;  // entries that repeat an earlier one
    unsigned firstOctets;    // the first two octets take this many values each (0 for any)
};

std::vector<IPListEntry> KeySetEntries(const KeySetCase& c, std::mt19937& random)
{
    std::vector<IPListEntry> entries;
    for (std::size_t i = 0; i < c.size; ++i) {
        if (!entries.empty() && random() % 100 < c.repeatPercent) {
            entries.push_back(entries[random() % entries.size()]);
            continue;
        }
        int pattern = 0;
        for (int left = static_cast<int>(random() % std::popcount(c.patterns)); left >= 0; ++pattern)
            left -= static_cast<int>((c.patterns >> pattern) & 1);
        --pattern;
        std::string dotted;
        for (int octet = 0; octet < 4; ++octet) {
            std::string text;
            if ((pattern & (1 << octet)) != 0)
                text = "*";
            else if (octet < 2 && c.firstOctets != 0)
                text = std::to_string(random() % c.firstOctets);
            else
                text = std::to_string(random() % 256);
            dotted += (octet > 0 ? "." : "") + text;
        }
        if (random() % 100 < c.neverPercent)
            dotted += "x";  // "4x" and the like: kept as written, never a plain number
        entries.push_back(TestIPListEntry(dotted));
    }
    return entries;
}

// The addresses that tell a right index from a wrong one: those of the
// entries (wildcards filled at random) and their neighbours, others in the
// /16s the entries use, and any at all.
std::vector<NetAddress> ProbesFor(const std::vector<IPListEntry>& entries, std::mt19937& random, std::size_t count)
{
    std::vector<NetAddress> probes;
    auto octetOf = [&](const char* text) {
        return static_cast<std::uint8_t>(text[0] == '*' ? random() % 256 : std::strtoul(text, nullptr, 10) % 256);
    };
    while (probes.size() < count) {
        NetAddress address = TestAddress("0.0.0.0", 0);
        if (entries.empty() || random() % 4 == 0) {
            for (auto& octet : address.octets)
                octet = static_cast<std::uint8_t>(random());
        } else {
            const IPListEntry& entry = entries[random() % entries.size()];
            for (int octet = 0; octet < 4; ++octet)
                address.octets[octet] = octetOf(entry.octetTexts[octet]);
            switch (random() % 4) {
            case 0:
                address.octets[3] = static_cast<std::uint8_t>(address.octets[3] + 1);
                break;
            case 1:
                address.octets[2] = static_cast<std::uint8_t>(random());
                address.octets[3] = static_cast<std::uint8_t>(random());
                break;
            default:
                break;
            }
        }
        probes.push_back(address);
    }
    return probes;
}

constexpr std::uint32_t anyPattern = 0xFFFF;

TEST(IPListIndexTest, FindsWhatTheWalkFindsOnKeySetsOfEveryKind)
{
    // Sizes about the steps where the tables and the filter grow (a filter
    // block for every 32 keys; tables shorter than the build's 8-slot window
    // for 4 keys or fewer), lists of one /16, and lists where a few keys
    // come back many times.
    const KeySetCase cases[] = {
        {"empty", 0, anyPattern, 0, 0, 0},
        {"one entry", 1, anyPattern, 0, 0, 0},
        {"one fixed entry", 1, 1u << 0, 0, 0, 0},
        {"one entry that never matches", 1, 1u << 0, 100, 0, 0},
        {"short tables", 5, anyPattern, 10, 20, 0},
        {"six fixed", 6, 1u << 0, 0, 0, 0},
        {"31 fixed", 31, 1u << 0, 0, 10, 0},
        {"32 fixed", 32, 1u << 0, 0, 10, 0},
        {"33 fixed", 33, 1u << 0, 0, 10, 0},
        {"65 of every pattern", 65, anyPattern, 5, 10, 0},
        {"1025 fixed", 1025, 1u << 0, 0, 10, 0},
        {"1025 of every pattern", 1025, anyPattern, 5, 10, 0},
        {"last octet wildcards", 2000, 1u << 8, 0, 10, 0},
        {"two last octets wildcards", 2000, 1u << 12, 0, 10, 0},
        {"first octet wildcards", 2000, 1u << 1, 0, 10, 0},
        {"all of one /16", 3000, 1u << 0, 0, 5, 1},
        {"a few /16s", 4097, anyPattern, 5, 10, 3},
        {"few keys many times", 4000, 1u << 0, 0, 97, 0},
        {"never matching among many", 3000, anyPattern, 40, 10, 0},
        {"as lists mostly are", 6000, 1u << 0 | 1u << 8 | 1u << 12, 1, 3, 0},
        {"large", 20000, anyPattern, 2, 12, 0},
    };
    std::mt19937 random(20270103);
    for (const KeySetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<IPListEntry> entries = KeySetEntries(c, random);
        const WalkReference reference(entries);
        IPList list;
        list.setEntries(entries);
        ASSERT_EQ(list.size(), entries.size());
        for (const NetAddress& address : ProbesFor(entries, random, std::max<std::size_t>(2000, 2 * c.size))) {
            char octetTexts[4][4];
            IPList::addressToOctetTexts(address, octetTexts);
            const std::size_t expected = reference.find(octetTexts);
            ASSERT_EQ(list.findEntry(octetTexts), expected) << AddressText(address);
            ASSERT_EQ(list.contains(address), expected < list.size()) << AddressText(address);
        }
    }
}

void ExpectAnswersOfTheWalk(const IPList& list, const std::vector<IPListEntry>& entries,
                            const std::vector<NetAddress>& probes)
{
    const WalkReference reference(entries);
    for (const NetAddress& address : probes) {
        char octetTexts[4][4];
        IPList::addressToOctetTexts(address, octetTexts);
        const std::size_t expected = reference.find(octetTexts);
        ASSERT_EQ(list.findEntry(octetTexts), expected) << AddressText(address);
        ASSERT_EQ(list.contains(address), expected < list.size()) << AddressText(address);
    }
}

TEST(IPListIndexTest, ManySmallListsAnswerAsTheWalkForEachOfTheirEntries)
{
    // Two tables of a dozen keys up, one after the other: enough of them
    // that some fill their last slots, where a key's search goes on at the
    // table's front and never into the next table.
    std::mt19937 random(31);
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const KeySetCase c{"small", 30 + random() % 120, 1u << 0 | 1u << 8, 0, 5, 0};
        const std::vector<IPListEntry> entries = KeySetEntries(c, random);
        IPList list;
        list.setEntries(entries);
        ExpectAnswersOfTheWalk(list, entries, ProbesFor(entries, random, 4 * entries.size()));
    }
}

TEST(IPListIndexTest, ARebuiltIndexKeepsNothingOfTheListBefore)
{
    // The same list given entries again and again, growing and shrinking:
    // the addresses of the entries before must be answered by the new ones.
    const std::size_t sizes[] = {3000, 10, 0, 1, 500, 4000, 7, 2000, 2001, 64, 9000};
    std::mt19937 random(8);
    IPList list;
    std::vector<IPListEntry> before;
    for (std::size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const KeySetCase c{"rebuilt", size, anyPattern, 5, 10, 0};
        const std::vector<IPListEntry> entries = KeySetEntries(c, random);
        list.setEntries(entries);
        std::vector<NetAddress> probes = ProbesFor(before, random, 2 * before.size() + 200);
        const std::vector<NetAddress> own = ProbesFor(entries, random, 2 * entries.size() + 200);
        probes.insert(probes.end(), own.begin(), own.end());
        ExpectAnswersOfTheWalk(list, entries, probes);
        before = entries;
    }
}

TEST(IPListIndexTest, TheSameEntriesInAnotherOrderAnswerWithTheirNewIndexes)
{
    // Rebuilt over the same slots with the same keys: every slot that the
    // keys take is the same, so only what is written afresh tells the new
    // indexes from the old.
    std::mt19937 random(12);
    for (std::size_t size : {2u, 3u, 5u, 12u, 40u, 300u}) {
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE("size " + std::to_string(size) + ", round " + std::to_string(round));
            const KeySetCase c{"reordered", size, 1u << 0 | 1u << 8, 0, 0, 0};
            std::vector<IPListEntry> entries = KeySetEntries(c, random);
            IPList list;
            list.setEntries(entries);
            for (int order = 0; order < 3; ++order) {
                if (order == 0)
                    std::reverse(entries.begin(), entries.end());
                else
                    std::shuffle(entries.begin(), entries.end(), random);
                list.setEntries(entries);
                ExpectAnswersOfTheWalk(list, entries, ProbesFor(entries, random, 3 * entries.size()));
            }
        }
    }
}

// An index given a room of every size up to what roomFor says it takes, on a
// cache line and off one: wherever it goes it answers as the walk, writes
// nothing outside the room, and takes the room once it is that large. The
// sizes step by a slot, so that a room a slot short of the index, or short
// of its filter, is among them.
TEST(IPListIndexTest, AnIndexKeepsWithinTheRoomItIsGiven)
{
    const KeySetCase cases[] = {
        {"one fixed entry", 1, 1u << 0, 0, 0, 0},
        {"none behind the filter", 40, 1u << 1 | 1u << 3, 0, 10, 0},
        {"two tables", 70, 1u << 0 | 1u << 8, 0, 10, 0},
        {"every pattern", 300, anyPattern, 5, 10, 0},
    };
    constexpr unsigned char untouched = 0xA5;
    constexpr std::size_t watched = 128;  // bytes on either side of the room
    constexpr std::size_t cacheLine = 64;
    std::mt19937 random(41);
    for (const KeySetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<IPListEntry> entries = KeySetEntries(c, random);
        IPListEntries stored;
        for (const IPListEntry& entry : entries)
            stored.push_back(entry);
        const IPListEntries::MatchKeys keys = stored.takeMatchKeys();
        const WalkReference reference(entries);
        std::vector<std::pair<std::uint32_t, std::size_t>> answers;
        for (const NetAddress& address : ProbesFor(entries, random, 300)) {
            char octetTexts[4][4];
            IPList::addressToOctetTexts(address, octetTexts);
            answers.emplace_back(NETWORK_IpNumber(address), reference.find(octetTexts));
        }

        const std::size_t most = IPListIndex::roomFor(entries.size());
        std::vector<unsigned char> buffer(watched + cacheLine + most + cacheLine + watched);
        unsigned char* const afterWatched = buffer.data() + watched;
        unsigned char* const onALine =
            afterWatched + (cacheLine - reinterpret_cast<std::uintptr_t>(afterWatched) % cacheLine) % cacheLine;
        IPListIndex index;  // the same one throughout, between the heap and rooms
        for (std::size_t offLine : {0, 4}) {
            for (std::size_t bytes = 0; bytes <= most; bytes += 8) {
                SCOPED_TRACE("a room of " + std::to_string(bytes) + " bytes, " + std::to_string(offLine) +
                             " past a cache line");
                std::fill(buffer.begin(), buffer.end(), untouched);
                unsigned char* const start = onALine + offLine;
                index.build(keys, {reinterpret_cast<char*>(start), bytes});
                bool used = false;
                for (const unsigned char* at = buffer.data(); at != buffer.data() + buffer.size(); ++at) {
                    if (at < start || at >= start + bytes) {
                        ASSERT_EQ(*at, untouched) << "written at " << at - start << " from the room's start";
                    } else {
                        used = used || *at != untouched;
                    }
                }
                if (offLine == 0 && bytes == most) {
                    EXPECT_TRUE(used) << "roomFor's room left unused";
                }
                for (const auto& [address, first] : answers)
                    ASSERT_EQ(index.find(address, entries.size()), first) << address;
            }
        }
    }
}

class IPListIndexFileTest : public ::testing::Test {
protected:
    FakePlatform fake;
    ScratchDirectory directory;
    WorkingDirectory inside{directory.path()};
};

TEST_F(IPListIndexFileTest, ALoadedFileIsIndexedAsItsEntriesRead)
{
    std::mt19937 random(99);
    for (int round = 0; round < 4; ++round) {
        std::string file;
        for (const IPListEntry& entry : RandomEntries(random, 2000)) {
            for (int octet = 0; octet < 4; ++octet)
                file += std::string(octet > 0 ? "." : "") + entry.octetTexts[octet];
            // Dates too, which the common-line path reads with the address.
            if (random() % 4 == 0)
                file += random() % 2 == 0 ? "<1/2/2031 3:04>" : "<12/31/2027 23:59>";
            file += random() % 3 == 0 ? ":a comment\n" : "\n";
        }
        directory.write("list.txt", file);
        IPList list;
        list.load("list.txt");
        fake.takeConsole();
        ASSERT_GT(list.size(), 1000u);
        ExpectIndexMatchesWalk(list, random, 3000);
    }
}

// A list file of `entries`, each line with a date or a comment of up to
// `commentMost` characters, or neither, at random.
std::string ListFileOf(const std::vector<IPListEntry>& entries, std::mt19937& random, std::size_t commentMost)
{
    std::string file;
    for (const IPListEntry& entry : entries) {
        for (int octet = 0; octet < 4; ++octet)
            file += std::string(octet > 0 ? "." : "") + entry.octetTexts[octet];
        switch (random() % 4) {
        case 0:
            file += "<1/2/2031 3:04>";
            break;
        case 1:
            file += ":" + std::string(random() % (commentMost + 1), static_cast<char>('a' + random() % 26));
            break;
        default:
            break;
        }
        file += "\n";
    }
    return file;
}

// Lists of files as long as they come (addresses only: a name would be
// looked up), which are kept with their index in
// a room of large pages where the system has them: read, reread into the
// same list (larger, smaller, of long lines that leave the room mostly
// empty), given more entries than the room holds, moved and copied, each
// answering as the plain reading of its file and the walk over it.
TEST_F(IPListIndexFileTest, ListsOfTheMostEntriesAnswerAsTheirFilesRead)
{
    std::mt19937 random(20270103);
    struct Round {
        const char* name;
        KeySetCase keys;
        std::size_t commentMost;
    };
    const Round rounds[] = {
        {"the most entries", {"", 65536, anyPattern, 0, 12, 0}, 12},
        {"as lists mostly are", {"", 65536, 1u << 0 | 1u << 8 | 1u << 12, 0, 3, 0}, 20},
        {"fewer entries", {"", 50000, anyPattern, 0, 12, 40}, 6},
        {"long lines, few entries", {"", 12000, anyPattern, 0, 12, 0}, 127},
        {"the most again", {"", 65536, 1u << 0, 0, 5, 0}, 0},
    };
    IPList list;
    std::vector<IPListEntry> read;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        directory.write("list.txt", ListFileOf(KeySetEntries(round.keys, random), random, round.commentMost));
        ASSERT_TRUE(list.load("list.txt"));
        IPFileParser parser;
        parser.maxEntries = 65536;
        ASSERT_TRUE(parser.parseIPList("list.txt", read));
        fake.takeConsole();
        ASSERT_EQ(list.size(), read.size());
        ASSERT_EQ(DescribeEntries(list), DescribeEntries(read));
        ExpectAnswersOfTheWalk(list, read, ProbesFor(read, random, 3000));
    }

    // Past what the room was made for.
    std::vector<IPListEntry> more = KeySetEntries({"", 70000, anyPattern, 2, 12, 0}, random);
    list.setEntries(more);
    ExpectAnswersOfTheWalk(list, more, ProbesFor(more, random, 2000));

    // Read again, then moved away from, and copied from before it goes.
    ASSERT_TRUE(list.load("list.txt"));
    fake.takeConsole();
    IPList moved = std::move(list);
    list = IPList();
    ExpectAnswersOfTheWalk(moved, read, ProbesFor(read, random, 2000));
    IPListEntries copy = moved.entries().withoutComments();
    moved = IPList();
    ASSERT_EQ(copy.size(), read.size());
    for (std::size_t index = 0; index < read.size(); ++index) {
        char texts[4][4];
        copy.octetTexts(index, texts);
        ASSERT_EQ(std::memcmp(texts, read[index].octetTexts, sizeof(texts)), 0) << index;
        ASSERT_EQ(copy.expiration(index), read[index].expiration) << index;
    }
}

TEST(IPListEntriesTest, GiveBackEveryEntryAsItWasPutIn)
{
    std::mt19937 random(5);
    std::vector<IPListEntry> entries = RandomEntries(random, 3000);
    for (IPListEntry& entry : entries) {
        switch (random() % 4) {
        case 0:
            break;  // no comment, no date
        case 1: {
            std::string comment(random() % 128, 'c');
            for (char& c : comment)
                c = static_cast<char>(' ' + random() % 95);
            std::strcpy(entry.comment, comment.c_str());
            break;
        }
        case 2:
            entry.expiration = static_cast<std::int64_t>(random()) * 7 - 1;
            break;
        default:
            std::strcpy(entry.comment, ":<>/");
            entry.expiration = -1;
            break;
        }
    }
    IPList list;
    list.setEntries(entries);
    ASSERT_EQ(list.size(), entries.size());
    EXPECT_EQ(DescribeEntries(list), DescribeEntries(entries));
}

// Entries reserved for in rooms of large pages, list after list in the same
// storage, each larger than the room before could hold (a list file's
// entries never outgrow one large page, so they are put in here): every
// entry reads back, and the index built behind them finds each.
TEST(IPListEntriesTest, AListLargerThanTheRoomBeforeGetsARoomOfItsOwn)
{
    auto octetsOf = [](std::uint32_t number, char (&texts)[4][4]) {
        std::memset(texts, 0, sizeof(texts));
        for (int octet = 0; octet < 4; ++octet)
            std::snprintf(texts[octet], sizeof(texts[octet]), "%u", (number >> (8 * (3 - octet))) & 0xFFU);
    };
    constexpr std::uint32_t first = 0x0A000000;  // 10.0.0.0, an entry an address from there on
    IPListEntries entries;
    for (const std::size_t size : {100000, 300000, 70000}) {
        SCOPED_TRACE("a list of " + std::to_string(size));
        entries.clear();
        entries.reserve(size, 0, size);
        char texts[4][4];
        for (std::size_t index = 0; index < size; ++index) {
            octetsOf(first + static_cast<std::uint32_t>(index), texts);
            entries.push_back(texts, 0, nullptr, 0);
        }
        ASSERT_EQ(entries.size(), size);
        for (std::size_t index = 0; index < size; ++index) {
            char expected[4][4];
            octetsOf(first + static_cast<std::uint32_t>(index), expected);
            entries.octetTexts(index, texts);
            ASSERT_EQ(std::memcmp(texts, expected, sizeof(texts)), 0) << index;
        }
        IPListIndex index;
        index.build(entries.takeMatchKeys(), entries.indexRoom());
        for (std::size_t at = 0; at < size; ++at)
            ASSERT_EQ(index.find(first + static_cast<std::uint32_t>(at), size), at);
        ASSERT_EQ(index.find(first + static_cast<std::uint32_t>(size), size), size);
        ASSERT_EQ(index.find(first - 1, size), size);
    }
}

}  // namespace
