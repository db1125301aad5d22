// The registry: the order of the sets, the adding of entries with its lines,
// and the timeout pass with the deliveries it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "master/banlist_delivery.h"
#include "platform/text.h"
#include "tests/protocol_fixture.h"

namespace {

using ServerRegistry = ProtocolTest;

// Walks the set in its own iteration order, so a comparison with an expected vector checks the
// order of the entries as well as which ones are there.
std::vector<std::string> Texts(ServerSet& set)
{
    std::vector<std::string> texts;
    for (auto& [key, entry] : set)
        texts.push_back(AddressText(entry.address));
    return texts;
}

// Fills in the address alone; a test that depends on another field sets it afterwards, and the
// rest keep the defaults of ServerEntry.
ServerEntry Entry(const char* ip, std::uint16_t port)
{
    ServerEntry entry;
    entry.address = TestAddress(ip, port);
    return entry;
}

TEST_F(ServerRegistry, OrdersByAddressTextSoThatEachIpIsOneRun)
{
    ServerSet set;
    for (auto [ip, port] : {std::pair{"10.0.0.1", 15300}, {"10.0.0.1", 9999}, {"10.0.0.10", 20100}})
        set.insert(Entry(ip, static_cast<std::uint16_t>(port)));
    EXPECT_EQ(Texts(set), (std::vector<std::string>{"10.0.0.10:20100", "10.0.0.1:15300", "10.0.0.1:9999"}));

    // IPs that are prefixes of one another, with ports of every length.
    for (const char* ip : {"10.0.0.1", "10.0.0.100", "10.0.0.11", "10.0.0.2", "10.0.0.10"})
        for (std::uint16_t port : {1, 15300, 9999, 65535, 80})
            set.insert(Entry(ip, port));
    std::map<std::string, int> runs;
    std::string previousIp;
    for (auto& [key, entry] : set) {
        std::string text = AddressText(entry.address);
        std::string ip = text.substr(0, text.find(':'));
        // previousIp starts out empty, so the first entry opens a run too.
        if (ip != previousIp)
            ++runs[ip];
        previousIp = ip;
    }
    EXPECT_EQ(runs.size(), 5u);
    for (auto& [ip, count] : runs)
        EXPECT_EQ(count, 1) << ip << " is split into several runs";
}

// An insert under an address already held is refused with null and leaves the stored entry as it
// was, while the same IP on another port is an entry of its own.
TEST_F(ServerRegistry, AddressAndPortTogetherAreTheKey)
{
    ServerSet set;
    ServerEntry first = Entry("10.0.0.1", 15300);
    first.idString = "first";
    ASSERT_NE(set.insert(first), nullptr);
    ASSERT_NE(set.insert(Entry("10.0.0.1", 15301)), nullptr);

    // Differs from the stored entry in idString and revision but not in address, so a set that
    // compared more than the address would accept it.
    ServerEntry again = Entry("10.0.0.1", 15300);
    again.idString = "second";
    again.revision = 7;
    EXPECT_EQ(set.insert(again), nullptr);
    EXPECT_EQ(set.size(), 2u);

    ServerEntry* stored = set.find(TestAddress("10.0.0.1", 15300));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->idString, "first");
    // Written through the pointer and read back through a second lookup, which shows that find
    // hands out the stored entry and not a copy.
    stored->banlistAcknowledged = true;
    EXPECT_TRUE(set.find(TestAddress("10.0.0.1", 15300))->banlistAcknowledged);
    EXPECT_EQ(set.find(TestAddress("10.0.0.2", 15300)), nullptr);

    set.remove(TestAddress("10.0.0.1", 15300));
    EXPECT_EQ(Texts(set), std::vector<std::string>{"10.0.0.1:15301"});
}

// Contrast with the server list below: here the entry gets its time and a console line, but no
// datagram goes out and its ban list flags are left alone.
TEST_F(ServerRegistry, AddingToTheVerificationListStampsAndLogsOnly)
{
    masterClock = 42;
    ServerEntry entry = Entry("10.0.0.1", 15300);
    entry.revision = -1;
    // Set beforehand so that the check on the stored entry can tell a flag that was kept from one
    // that was reset.
    entry.banlistSent = true;
    MASTER_AddServerEntry(entry, verificationList, masterClock);

    EXPECT_EQ(takeConsole(), "+ Adding 10.0.0.1:15300 (revision -1) to the verification list.\n");
    EXPECT_TRUE(takeSent().empty());
    ServerEntry* stored = verificationList.find(entry.address);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->lastHeard, 42);
    EXPECT_TRUE(stored->banlistSent);
    EXPECT_TRUE(serverList.empty());
}

// Adding to the server list goes on to a delivery, which shows in three places: a second console
// line, one datagram to the server, and the two ban list flags of the stored entry.
TEST_F(ServerRegistry, AddingToTheServerListDeliversTheBanList)
{
    masterClock = 42;
    ServerEntry entry = Entry("10.0.0.1", 15300);
    entry.revision = 3000;
    entry.idString = "abc";
    // Starts as true so that the test can see the delivery clear it: a newly sent list has yet to
    // be acknowledged.
    entry.banlistAcknowledged = true;
    MASTER_AddServerEntry(entry, serverList, masterClock);

    EXPECT_EQ(takeConsole(),
              "+ Adding 10.0.0.1:15300 (revision 3000) to the server list.\n-> Banlist sent to 10.0.0.1:15300.\n");
    // The bytes 61 62 63 are the entry's idString "abc" in ASCII, so the datagram carries the id
    // the entry was added with.
    EXPECT_EQ(takeRepliesTo(entry.address), std::vector<std::string>{"CF 61 62 63 00 00 03"});
    ServerEntry* stored = serverList.find(entry.address);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->lastHeard, 42);
    EXPECT_TRUE(stored->banlistSent);
    EXPECT_FALSE(stored->banlistAcknowledged);
}

TEST_F(ServerRegistry, AddingAnAddressTheSetHoldsChangesNothing)
{
    masterClock = 10;
    MASTER_AddServerEntry(ListedServer(TestAddress("10.0.0.1", 15300)), serverList, masterClock);
    // Both results are taken and dropped here, so that the checks below see just what the second
    // add produces.
    takeConsole();
    takeSent();

    masterClock = 20;
    MASTER_AddServerEntry(ListedServer(TestAddress("10.0.0.1", 15300)), serverList, masterClock);
    EXPECT_EQ(takeConsole(), "ERROR: Adding new entry to the set failed. This should not happen!\n");
    EXPECT_TRUE(takeSent().empty());
    // Still 10 and not 20: a refused add doesn't refresh the time of the entry already stored, so
    // it can't be used to keep a server listed.
    EXPECT_EQ(serverList.find(TestAddress("10.0.0.1", 15300))->lastHeard, 10);
}

// The limit is inclusive. With lastHeard at 100, clock 159 makes 59 seconds of silence and the
// server stays; clock 160 makes 60 and it goes. Both lists follow the same limit, and the server
// list is handled first, as the order of the console lines shows.
TEST_F(ServerRegistry, ServersSilentForSixtySecondsTimeOut)
{
    struct Case {
        std::int32_t clock;
        bool staysListed;
    } cases[] = {{100, true}, {159, true}, {160, false}, {1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock);
        ResetProtocolState();
        masterClock = 100;
        // Inserted straight into the set rather than through MASTER_AddServerEntry, which would
        // write its own console lines and start a delivery.
        serverList.insert(ListedServer(TestAddress("10.0.0.1", 15300)));
        verificationList.insert(ListedServer(TestAddress("10.0.0.2", 15300)));
        masterClock = c.clock;
        MASTER_RunTimeoutPass(c.clock);
        EXPECT_EQ(serverList.size() == 1, c.staysListed);
        EXPECT_EQ(verificationList.size() == 1, c.staysListed);
        EXPECT_EQ(takeConsole(), c.staysListed ? ""
                                               : "- Server at 10.0.0.1:15300 timed out.\n"
                                                 "- Unverified server at 10.0.0.2:15300 timed out.\n");
    }
    EXPECT_TRUE(takeSent().empty());
}

// At clock 160 the five servers have been silent for 70, 10, 110, 60 and 10 seconds. Removals at
// the front, and two in a row, check that the walk carries on correctly after erasing the entry it
// stands on.
TEST_F(ServerRegistry, TimeoutPassRemovesInOrderAndServesTheServersThatStay)
{
    struct Server {
        const char* ip;
        std::int32_t lastHeard;
        bool banlistSent;
    } servers[] = {
        {"10.0.0.1", 90, false},   // timed out: removed without a delivery
        {"10.0.0.2", 150, false},  // stays: served
        {"10.0.0.3", 50, true},    // timed out
        {"10.0.0.4", 100, false},  // timed out, last of a run of removals
        {"10.0.0.5", 150, true},   // stays: already served
    };
    for (const Server& server : servers) {
        ServerEntry entry = ListedServer(TestAddress(server.ip, 15300));
        entry.lastHeard = server.lastHeard;
        entry.banlistSent = server.banlistSent;
        serverList.insert(entry);
    }
    masterClock = 160;
    MASTER_RunTimeoutPass(masterClock);

    // The delivery line stands between the timeout lines, so removing and serving happen in a
    // single walk in address order, not in two passes.
    EXPECT_EQ(takeConsole(),
              "- Server at 10.0.0.1:15300 timed out.\n"
              "-> Banlist sent to 10.0.0.2:15300.\n"
              "- Server at 10.0.0.3:15300 timed out.\n"
              "- Server at 10.0.0.4:15300 timed out.\n");
    EXPECT_EQ(Texts(serverList), (std::vector<std::string>{"10.0.0.2:15300", "10.0.0.5:15300"}));
    EXPECT_EQ(takeRepliesTo(TestAddress("10.0.0.2", 15300)).size(), 1u);
    ServerEntry* served = serverList.find(TestAddress("10.0.0.2", 15300));
    EXPECT_TRUE(served->banlistSent);
    EXPECT_FALSE(served->banlistAcknowledged);
    EXPECT_TRUE(serverList.find(TestAddress("10.0.0.5", 15300))->banlistAcknowledged);
}

// The set against a map keyed by the address text in the C library's
// case-insensitive order, on random insertions, removals (by address and by
// iterator) and lookups over IPs and ports that make texts of every length.
// The oldest entry is the one stored longest, even after many more have come
// and gone (their records are swept out along the way).
TEST_F(ServerRegistry, TheOldestEntryOutlastsEveryChurnBehindIt)
{
    ServerSet set;
    set.insert(Entry("10.0.0.2", 1));
    set.insert(Entry("10.0.0.1", 1));
    // Each round stores an entry on one of seven ports and removes it again, so the loop leaves
    // the set with just the two entries from before it, however many records of age it caused.
    for (int i = 0; i < 5000; ++i) {
        set.insert(Entry("10.0.0.3", static_cast<std::uint16_t>(i % 7)));
        set.remove(TestAddress("10.0.0.3", static_cast<std::uint16_t>(i % 7)));
    }
    set.insert(Entry("10.0.0.3", 1));
    set.insert(Entry("10.0.0.2", 2));
    set.remove(TestAddress("10.0.0.2", 1));
    set.insert(Entry("10.0.0.2", 1));  // stored again: now the youngest
    const NetAddress oldestFirst[] = {TestAddress("10.0.0.1", 1), TestAddress("10.0.0.3", 1),
                                      TestAddress("10.0.0.2", 2), TestAddress("10.0.0.2", 1)};
    for (std::size_t i = 0; i < std::size(oldestFirst); ++i) {
        ASSERT_TRUE(set.removeOldest());
        // After removal number i, counted from 0, the entries up to i must be gone and the later
        // ones still present, so a wrong choice is caught at the step that makes it.
        for (std::size_t j = 0; j < std::size(oldestFirst); ++j)
            EXPECT_EQ(set.find(oldestFirst[j]) == nullptr, j <= i) << i << " " << AddressText(oldestFirst[j]);
    }
    EXPECT_FALSE(set.removeOldest());
    EXPECT_TRUE(set.empty());
}

// idStringBytes is a running total of the set, so each way of taking an entry out has to subtract
// that entry's bytes. The ids "a", "bb" and "ccc" have different lengths, so that subtracting the
// wrong entry's bytes would show in the total.
TEST_F(ServerRegistry, AnEntryTakesItsIdStringBytesWithItByEveryRoad)
{
    struct Case {
        const char* road;
        std::function<void(ServerSet&)> leave;  // takes out the entry of 10.0.0.1
        std::size_t left;                       // the bytes of the entries that stay
    } cases[] = {
        {"remove", [](ServerSet& set) { set.remove(TestAddress("10.0.0.1", 1)); }, 2 + 3},
        {"erase", [](ServerSet& set) { set.erase(set.begin()); }, 2 + 3},
        {"given way", [](ServerSet& set) { set.removeOldest(); }, 2 + 3},
        {"given way twice", [](ServerSet& set) { set.removeOldest(), set.removeOldest(); }, 3},
        {"clear", [](ServerSet& set) { set.clear(); }, 0},
        {"timed out",
         [](ServerSet& set) {
             set.find(TestAddress("10.0.0.2", 1))->lastHeard = masterClock - 59;
             set.find(TestAddress("10.0.0.3", 1))->lastHeard = masterClock - 59;
             MASTER_TimeOutServers(set, masterClock);
         },
         2 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        ResetProtocolState();
        masterClock = 100;
        for (const auto& [ip, idString] : {std::pair{"10.0.0.1", "a"}, {"10.0.0.2", "bb"}, {"10.0.0.3", "ccc"}}) {
            ServerEntry entry = Entry(ip, 1);
            entry.idString = idString;
            entry.lastHeard = 40;
            verificationList.insert(entry);
        }
        // 1 + 2 + 3: the lengths of the ids, with no terminators counted.
        ASSERT_EQ(verificationList.idStringBytes(), 6u);
        c.leave(verificationList);
        takeConsole();
        EXPECT_EQ(verificationList.find(TestAddress("10.0.0.1", 1)), nullptr);
        EXPECT_EQ(verificationList.idStringBytes(), c.left);
    }
}

TEST_F(ServerRegistry, BehavesAsAMapOfAddressTextsOnRandomSequences)
{
    // Gives the model the order the set is expected to keep, so that the two can be compared entry
    // by entry and not just by content.
    struct TextLess {
        bool operator()(const std::string& a, const std::string& b) const
        {
            return TEXT_CompareNoCase(a.c_str(), b.c_str()) < 0;
        }
    };
    // A fixed seed, so that a failing sequence comes back on the next run and can be traced by its
    // step.
    std::mt19937 random(1221);
    const char* const ips[] = {"10.0.0.1", "10.0.0.10", "10.0.0.100", "10.0.0.11", "10.0.0.2", "1.0.0.1",
                               "100.0.0.1", "255.255.255.255", "0.0.0.0", "10.0.1.0"};
    // Ten IPs and twelve ports make 120 addresses for 20000 steps, few enough that duplicate
    // inserts and successful removals and lookups come up often.
    const std::uint16_t ports[] = {0, 1, 9, 10, 80, 99, 100, 999, 1000, 15300, 15301, 65535};
    auto randomAddress = [&] {
        return TestAddress(ips[random() % std::size(ips)], ports[random() % std::size(ports)]);
    };

    ServerSet set;
    std::map<std::string, ServerEntry, TextLess> model;
    std::deque<std::string> insertionOrder;  // of the entries the model holds
    // The text must be in the deque, since erasing end() is undefined. Both callers see to it: one
    // calls after the model really lost the entry, the other with an entry the set holds.
    auto forgetOrder = [&](const std::string& text) {
        insertionOrder.erase(std::find(insertionOrder.begin(), insertionOrder.end(), text));
    };
    for (int step = 0; step < 20000; ++step) {
        const NetAddress address = randomAddress();
        const std::string text = AddressText(address);
        // Taken before the operation. The cases below expect the generation to change when an
        // entry came or went, and to stay the same after a refused insert, a removal that found
        // nothing, or a lookup.
        const std::uint64_t generation = set.generation();
        switch (random() % 6) {
        case 5: {
            // The oldest entry gives way, however often others came and went since.
            const bool removed = set.removeOldest();
            ASSERT_EQ(removed, !insertionOrder.empty());
            if (removed) {
                // The address is read from the model, so this has to run before the model drops
                // the entry.
                EXPECT_EQ(set.find(model.at(insertionOrder.front()).address), nullptr) << insertionOrder.front();
                model.erase(insertionOrder.front());
                insertionOrder.pop_front();
            }
            break;
        }
        case 0:
        case 1: {
            ServerEntry entry = Entry(ips[0], 0);
            entry.address = address;
            // The step makes the id unique, so a refused insert that overwrote the stored entry
            // would show up in a later lookup.
            entry.idString = "id" + std::to_string(step);
            // emplace leaves an existing key untouched, the same rule the set is held to for
            // duplicates.
            bool inserted = model.emplace(text, entry).second;
            if (inserted)
                insertionOrder.push_back(text);
            ServerEntry* stored = set.insert(entry);
            ASSERT_EQ(stored != nullptr, inserted) << text;
            if (stored != nullptr) {
                EXPECT_EQ(stored->idString, entry.idString);
            }
            EXPECT_EQ(set.generation() != generation, inserted);
            break;
        }
        case 2: {
            bool removed = model.erase(text) != 0;
            if (removed)
                forgetOrder(text);
            set.remove(address);
            EXPECT_EQ(set.generation() != generation, removed);
            break;
        }
        case 3: {
            // Removal through an iterator, as the timeout pass does, keeps the others' iterators.
            if (set.empty())
                break;
            std::size_t skip = random() % set.size();
            auto position = set.begin();
            std::advance(position, static_cast<std::ptrdiff_t>(skip));
            auto following = std::next(position);
            // Read before the erase, with an empty text standing for the end. The erase must then
            // return an iterator to this same entry.
            std::string expectedNext = following == set.end() ? "" : AddressText(following->second.address);
            // The model and the deque are updated first because they need the text of the entry,
            // and position can't be used once it is erased.
            model.erase(AddressText(position->second.address));
            forgetOrder(AddressText(position->second.address));
            auto after = set.erase(position);
            ASSERT_EQ(after == set.end() ? "" : AddressText(after->second.address), expectedNext);
            EXPECT_NE(set.generation(), generation);
            break;
        }
        default: {
            ServerEntry* found = set.find(address);
            auto modelled = model.find(text);
            ASSERT_EQ(found != nullptr, modelled != model.end()) << text;
            if (found != nullptr) {
                EXPECT_EQ(found->idString, modelled->second.idString);
            }
            EXPECT_EQ(set.generation(), generation);
            break;
        }
        }

        ASSERT_EQ(set.size(), model.size());
        // Counted afresh over the whole model, as a check on the count per IP that the set gives
        // for the address of this step, whether or not that address is stored.
        std::size_t onIp = 0;
        for (auto& [key, entry] : model)
            onIp += NETWORK_CompareAddress(entry.address, address, true) ? 1 : 0;
        ASSERT_EQ(set.serversOnIp(address), onIp) << text;
        // The full order is compared at steps 0, 97, 194 and so on, since it builds the texts of
        // all entries; size and count per IP are checked at every step.
        if (step % 97 == 0) {
            std::vector<std::string> expected;
            for (auto& [key, entry] : model)
                expected.push_back(key);
            ASSERT_EQ(Texts(set), expected);
        }
    }
    // Clearing has to empty the lookup and the count per IP along with the entries themselves.
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.serversOnIp(TestAddress(ips[0], 0)), 0u);
    EXPECT_EQ(set.find(TestAddress(ips[0], 0)), nullptr);
}

}  // namespace
