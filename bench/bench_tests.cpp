// The bench's reply readers against the master's own writers on generated
// registries and lists, so that a wrong bench cannot report a good figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "banlist/ban_lists.h"
#include "bench/ceiling.h"
#include "master/banlist_delivery.h"
#include "banlist/ip_list.h"
#include "bench/list_files.h"
#include "bench/load_engine.h"
#include "bench/master_datagrams.h"
#include "bench/master_runner.h"
#include "bench/reply_parsers.h"
#include "bench/scenarios.h"
#include "bench/soak.h"
#include "bench/workloads.h"
#include "master/dispatcher.h"
#include "master/master.h"
#include "master/server_list.h"
#include "master/server_registry.h"
#include "tests/fake_platform.h"

namespace {

using namespace bench;
using Messages = std::vector<std::vector<std::uint8_t>>;

// Splits the host-order address from its highest byte down: 0x7F000002 becomes 127, 0, 0, 2. The
// port is stored in network order, as the master keeps it.
NetAddress netAddressOf(const ServerAddress& server)
{
    NetAddress address{};
    for (int i = 0; i < 4; ++i)
        address.octets[i] = static_cast<std::uint8_t>(server.ip >> (24 - 8 * i));
    address.port = NETWORK_HostToNetworkShort(server.port);
    return address;
}

// What a test knows of the servers it put into the master's global serverList: `all` in order of
// insertion with the hidden ones, `listed` without them and in the order the master's reply should
// have.
struct Registry {
    std::vector<ServerAddress> all;
    std::vector<ServerAddress> listed;  // in list order
};

// Runs of servers on shared IPs, some hidden, one IP past a block's 255 ports.
Registry randomRegistry(std::mt19937& random, int ips, bool withCrowdedIp)
{
    Registry registry;
    std::set<std::pair<std::uint32_t, std::uint16_t>> seen;
    // The list is global, so servers of an earlier round would otherwise show up in this round's
    // replies.
    serverList.clear();
    for (int n = 0; n < ips; ++n) {
        std::uint32_t ip = (static_cast<std::uint32_t>(random() % 3 + 9) << 24) | (random() % 4096);
        int ports = withCrowdedIp && n == 0 ? 300 : static_cast<int>(random() % 12) + 1;
        for (int p = 0; p < ports; ++p) {
            ServerAddress server{ip, static_cast<std::uint16_t>(1 + random() % 65535)};
            // A repeated address and port is skipped, so that the expected list names each server
            // once.
            if (!seen.insert({server.ip, server.port}).second)
                continue;
            ServerEntry entry;
            entry.address = netAddressOf(server);
            // About one server in seven does not enforce the ban list. The fixture turns
            // hideBanIgnoringServers on, so such servers belong in `all` but must be absent from a
            // reply.
            entry.enforcesBanList = random() % 7 != 0;
            serverList.insert(entry);
            registry.all.push_back(server);
            if (entry.enforcesBanList)
                registry.listed.push_back(server);
        }
    }
    // The servers were drawn in random order; the readers compare position by position, so the
    // expected ones are put in list order first.
    registry.listed = BENCH_ListOrder(registry.listed);
    return registry;
}

// Feeds every message; all but the last must ask for more.
ReadStatus feedAll(ReplyReader& reader, const Messages& messages)
{
    // Stops at the first message that does not ask for more. If that is the last one, its status
    // is the result, whatever it is. If it is an earlier one, the result is Wrong: a reader that
    // calls three messages complete after the second has failed as well.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ReadStatus status = reader.feed(messages[i].data(), static_cast<std::int32_t>(messages[i].size()));
        if (status != ReadStatus::More || i + 1 == messages.size())
            return i + 1 == messages.size() ? status : ReadStatus::Wrong;
    }
    // Reached when there are no messages at all; a reply that never came must not count as
    // complete.
    return ReadStatus::More;
}

// The master's writers work on global lists and one global send buffer. The tests fill those
// lists, call a writer under a FakePlatform that collects what is sent, and feed the result to a
// reader. TearDown empties the lists again, so no test sees the servers or bans of another.
class BenchReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        BENCH_EnsureCodec();
        // The buffer outlives the fixture; it is set up by the first test that finds it without
        // storage and reused by the later ones.
        if (sendBuffer.storage == nullptr)
            NETWORK_InitBuffer(&sendBuffer, MASTER_SEND_BUFFER_SIZE, NET_BUFFER_WRITE);
        // Without this the servers that ignore the ban list would appear in the replies, and
        // `listed` would be too short.
        hideBanIgnoringServers = true;
    }
    void TearDown() override
    {
        serverList.clear();
        banList.setEntries({});
        whiteList.setEntries({});
    }

    Messages listReply(bool parts)
    {
        // A new FakePlatform for each reply, so its messages are those of this one call.
        FakePlatform fake;
        NETWORK_ClearBuffer(&sendBuffer);
        if (parts)
            MASTER_SendServerListParts(TestAddress("127.0.0.2", 4000));
        else
            MASTER_SendServerList(TestAddress("127.0.0.2", 4000));
        return fake.sentMessages();
    }

    // The revision decides the form of the delivery: the tests below use 2907 and up for the parts
    // and 2906 and down for the single message.
    Messages banlistReply(const std::string& idString, std::int32_t revision)
    {
        FakePlatform fake;
        ServerEntry server;
        server.address = TestAddress("127.0.0.3", 5000);
        server.idString = idString;
        server.revision = revision;
        MASTER_SendBanList(server);
        return fake.sentMessages();
    }

    // A fixed seed, and a new fixture for each test: a test draws the same data on each run, so a
    // failure can be repeated.
    std::mt19937 random{20261221};
};

// Both list replies are read for the same registry: the one in parts, which must hold every listed
// server, and the legacy one, which is expected to hold the beginning of the list.
TEST_F(BenchReaders, ReadListsAsTheMasterWritesThem)
{
    for (int round = 0; round < 30; ++round) {
        // From 0 to 399 IPs, so an empty list can occur. Every fifth round asks for a crowded IP
        // with up to 300 ports, which does not fit in one block and has to be split.
        Registry registry = randomRegistry(random, static_cast<int>(random() % 400), round % 5 == 0);
        Messages parts = listReply(true);
        PartsListReader partsReader(registry.listed);
        EXPECT_EQ(feedAll(partsReader, parts), ReadStatus::Complete) << partsReader.error();
        // The reader's own count of parts must agree with the number sent, since a reader could
        // get the servers right and still miscount.
        EXPECT_EQ(partsReader.parts, static_cast<int>(parts.size()));

        std::vector<ServerAddress> first = registry.listed;
        // The legacy reply is expected to stop after 1169 servers. The random registries fall on
        // both sides of that number, so short lists and cut ones are both read.
        first.resize(std::min<std::size_t>(first.size(), 1169));
        LegacyListReader legacyReader(first);
        EXPECT_EQ(feedAll(legacyReader, listReply(false)), ReadStatus::Complete) << legacyReader.error();
    }
}

TEST_F(BenchReaders, RefuseListsThatAreNotExactlyTheExpectedOnes)
{
    Registry registry = randomRegistry(random, 300, false);
    Messages parts = listReply(true);
    // The faults below change the first and second parts and the last one separately, which needs
    // at least three parts.
    ASSERT_GT(parts.size(), 2u);
    std::vector<ServerAddress> missing = registry.listed;
    // Here the reply stays whole and the expectation is changed: the reader meets a server that it
    // was not told of.
    missing.erase(missing.begin() + 17);
    std::vector<ServerAddress> swapped = registry.listed;
    // The same servers with two neighbours exchanged; a reader that compared sets would let this
    // pass.
    std::swap(swapped[3], swapped[4]);

    struct Case {
        const char* what;
        Messages messages;
        const std::vector<ServerAddress>* expected;
    };
    // Each variant starts from an untouched copy, so that a refusal can be put down to its single
    // fault.
    Messages dropped = parts;
    dropped.erase(dropped.begin() + 1);
    Messages reordered = parts;
    std::swap(reordered[0], reordered[1]);
    Messages truncated = parts;
    truncated.back().pop_back();
    Messages flipped = parts;
    // One bit of the second part changes while its length stays the same, so the reader has to
    // notice it by content.
    flipped[1][9] ^= 0x40;
    Messages extra = parts;
    extra.back().push_back(0);
    std::vector<Case> cases = {
        {"a part missing", dropped, &registry.listed},     {"parts out of order", reordered, &registry.listed},
        {"the end byte cut", truncated, &registry.listed}, {"a port changed", flipped, &registry.listed},
        {"a byte after the end", extra, &registry.listed}, {"a server not expected", parts, &missing},
        {"another order", parts, &swapped},
    };
    for (const Case& c : cases) {
        PartsListReader reader(*c.expected);
        // Anything but Complete is right here. A reply with its end cut off may leave the reader
        // asking for more, while a changed one is Wrong.
        EXPECT_NE(feedAll(reader, c.messages), ReadStatus::Complete) << c.what;
    }

    Messages legacy = listReply(false);
    LegacyListReader shorter(missing);
    // The missing server is the 18th, well within what the legacy message holds, so this reader
    // has to meet the gap too.
    EXPECT_EQ(feedAll(shorter, legacy), ReadStatus::Wrong);
    // The lowest bit of a byte inside the first message is flipped; the expected list is the true
    // one this time.
    legacy[0][8] ^= 1;
    LegacyListReader damaged(registry.listed);
    EXPECT_EQ(feedAll(damaged, legacy), ReadStatus::Wrong);
}

// Gives an address such as "57.*.12.200": the first octet is 1 to 126 and never a wildcard, so no
// text covers the 127 addresses of the load; each other octet is a wildcard about one time in
// nine.
std::string randomText(std::mt19937& random)
{
    auto octet = [&] { return random() % 9 == 0 ? std::string("*") : std::to_string(random() % 256); };
    return std::to_string(1 + random() % 126) + "." + octet() + "." + octet() + "." + octet();
}

// Builds the list straight from texts, without a file. Each field takes up to three characters,
// enough for "255" or "*", and the dots are skipped by the format. The entries start zeroed, so
// they have no comment and no expiration.
IPList listOfTexts(const std::vector<std::string>& texts)
{
    std::vector<IPListEntry> entries;
    for (const std::string& text : texts) {
        IPListEntry entry{};
        std::sscanf(text.c_str(), "%3[^.].%3[^.].%3[^.].%3s", entry.octetTexts[0], entry.octetTexts[1],
                    entry.octetTexts[2], entry.octetTexts[3]);
        entries.push_back(entry);
    }
    IPList list;
    list.setEntries(entries);
    return list;
}

// The same lists are delivered in both forms, and each form is read by its own reader, which
// compares the entries with the texts they were made from.
TEST_F(BenchReaders, ReadBanListsAsTheMasterDeliversThem)
{
    for (int round = 0; round < 24; ++round) {
        BanLists lists;
        // Rounds 0, 6, 12 and 18 have no bans and rounds 1, 5, 9 and so on have no exemptions, so
        // each list is also delivered empty beside one that was drawn at random.
        int bans = round % 6 == 0 ? 0 : static_cast<int>(random() % 3000);
        int exemptions = round % 4 == 1 ? 0 : static_cast<int>(random() % 2000);
        for (int i = 0; i < bans; ++i)
            lists.bans.push_back(randomText(random));
        for (int i = 0; i < exemptions; ++i)
            lists.exemptions.push_back(randomText(random));
        banList = listOfTexts(lists.bans);
        whiteList = listOfTexts(lists.exemptions);
        // Every third round uses an empty ID string, which the delivery has to carry as well.
        std::string idString = round % 3 == 0 ? "" : "server " + std::to_string(random());

        BanlistPartsReader parts(idString, lists);
        // The revision runs from 2907 to 2930 here and from 2906 down to 2883 for the single
        // message below, so round 0 tests the two values right at the boundary.
        Messages delivered = banlistReply(idString, 2907 + round);
        EXPECT_EQ(feedAll(parts, delivered), ReadStatus::Complete) << parts.error();
        EXPECT_EQ(parts.parts, static_cast<int>(delivered.size()));

        BanlistMessageReader single(idString, lists);
        EXPECT_EQ(feedAll(single, banlistReply(idString, 2906 - round)), ReadStatus::Complete) << single.error();
    }
}

TEST_F(BenchReaders, RefuseBanListsThatDifferFromTheFiles)
{
    BanLists lists;
    // Odd numbers go to the bans and even ones to the exemptions, 750 each.
    for (int i = 0; i < 1500; ++i)
        (i % 2 ? lists.bans : lists.exemptions).push_back(randomText(random));
    banList = listOfTexts(lists.bans);
    whiteList = listOfTexts(lists.exemptions);
    Messages parts = banlistReply("id", 3000);
    // Two of the variants take out a part from inside the delivery, which needs parts both before
    // and after it.
    ASSERT_GT(parts.size(), 3u);

    BanLists changed = lists;
    changed.bans[400] = "126.1.1.1";
    BanLists fewer = lists;
    fewer.exemptions.pop_back();
    Messages dropped = parts;
    // The third part is lost; everything after it arrives one place too early.
    dropped.erase(dropped.begin() + 2);
    Messages early = parts;
    // The part before the last is lost and the last one still comes, so the end of the delivery
    // alone must not satisfy the reader.
    early.erase(early.end() - 2);

    // The first three readers expect other contents than were sent: one changed ban, one exemption
    // fewer, another ID string. Those must be Wrong. With a lost part it is enough that the reader
    // does not report Complete.
    EXPECT_EQ(feedAll(*std::make_unique<BanlistPartsReader>("id", changed), parts), ReadStatus::Wrong);
    EXPECT_EQ(feedAll(*std::make_unique<BanlistPartsReader>("id", fewer), parts), ReadStatus::Wrong);
    EXPECT_EQ(feedAll(*std::make_unique<BanlistPartsReader>("other", lists), parts), ReadStatus::Wrong);
    EXPECT_NE(feedAll(*std::make_unique<BanlistPartsReader>("id", lists), dropped), ReadStatus::Complete);
    EXPECT_NE(feedAll(*std::make_unique<BanlistPartsReader>("id", lists), early), ReadStatus::Complete);

    // The single message holds what fits; it must be the lists' beginning.
    Messages single = banlistReply("id", 2000);
    EXPECT_EQ(feedAll(*std::make_unique<BanlistMessageReader>("id", lists), single), ReadStatus::Complete);
    BanLists firstChanged = lists;
    // The first ban is changed because the single message is cut to what fits, and a difference
    // further back might not be in it.
    firstChanged.bans[0] = "126.1.1.1";
    EXPECT_EQ(feedAll(*std::make_unique<BanlistMessageReader>("id", firstChanged), single), ReadStatus::Wrong);
}

// Checks the request's number and ID string and that nothing follows them.
TEST_F(BenchReaders, ReadTheVerificationRequest)
{
    FakePlatform fake;
    ServerEntry entry;
    entry.address = TestAddress("127.0.0.4", 6000);
    entry.idString = "abc";
    // The highest bit is set, so a number that was cut or sign-extended on the way would not
    // compare equal.
    entry.verificationNumber = 0xDEADBEEF;
    MASTER_SendVerification(entry);
    Messages sent = fake.sentMessages();
    VerifyReader reader("abc");
    ASSERT_EQ(feedAll(reader, sent), ReadStatus::Complete) << reader.error();
    EXPECT_EQ(reader.number, 0xDEADBEEFu);
    // "abd" has the length of "abc", so the reader has to compare the characters and not just the
    // size.
    VerifyReader other("abd");
    EXPECT_EQ(feedAll(other, sent), ReadStatus::Wrong);
    // One surplus byte after a request that is right up to there.
    sent[0].push_back(0);
    VerifyReader longer("abc");
    EXPECT_EQ(feedAll(longer, sent), ReadStatus::Wrong);
}

// Compares two series of datagrams in their encoded form. The counts must agree first; then each
// pair is compared with BENCH_SameDatagram, because the unused bits at the end of an encoded
// datagram may differ between two writings of the same message.
bool same(const std::vector<Bytes>& a, const std::vector<Bytes>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!BENCH_SameDatagram(a[i].data(), static_cast<std::uint32_t>(a[i].size()), b[i].data(),
                                static_cast<std::uint32_t>(b[i].size())))
            return false;
    }
    return true;
}

// The ceiling answers with what the master's writers send, byte for byte but
// for the unused bits of a last byte.
TEST_F(BenchReaders, CeilingDatagramsAreTheMastersOwn)
{
    Registry registry = randomRegistry(random, 500, true);
    // Both captures are asked for all servers, including those the random registry marked as
    // ignoring the ban list.
    std::vector<Bytes> captured = BENCH_MasterPartsList(registry.all);
    std::vector<Bytes> legacy = BENCH_MasterLegacyList(registry.all);
    for (const ServerAddress& server : registry.all) {
        ServerEntry entry;
        entry.address = netAddressOf(server);
        // Each server goes in as enforcing the ban list; otherwise the hiding would keep some out
        // of the master's reply and the comparison with the captures would fail.
        entry.enforcesBanList = true;
        serverList.insert(entry);
    }
    // Takes the raw datagrams from `sent`, not the decoded messages, because the ceiling's replies
    // are compared as they go over the wire.
    auto sentBy = [&](bool parts) {
        FakePlatform fake;
        NETWORK_ClearBuffer(&sendBuffer);
        parts ? MASTER_SendServerListParts(TestAddress("127.0.0.2", 4000))
              : MASTER_SendServerList(TestAddress("127.0.0.2", 4000));
        std::vector<Bytes> bytes;
        for (const auto& datagram : fake.sent)
            bytes.push_back(datagram.bytes);
        return bytes;
    };
    EXPECT_TRUE(same(captured, sentBy(true)));
    EXPECT_TRUE(same(legacy, sentBy(false)));

    BanLists lists;
    for (int i = 0; i < 900; ++i)
        lists.bans.push_back(randomText(random));
    std::vector<Bytes> delivery = BENCH_MasterBanlist("id", 3000, lists);
    // The exemptions stay empty on both sides: `lists` has none and whiteList is not filled in
    // this test.
    banList = listOfTexts(lists.bans);
    FakePlatform fake;
    ServerEntry server;
    server.address = TestAddress("127.0.0.3", 5000);
    server.idString = "id";
    server.revision = 3000;
    MASTER_SendBanList(server);
    std::vector<Bytes> sent;
    for (const auto& datagram : fake.sent)
        sent.push_back(datagram.bytes);
    EXPECT_TRUE(same(delivery, sent));
}

// A repeat of the reference reply is taken as read; any other reply is read in full.
TEST_F(BenchReaders, ReferenceRepliesStillCatchADifferentReply)
{
    Registry registry = randomRegistry(random, 200, false);
    std::vector<Bytes> reply = BENCH_MasterPartsList(registry.all);
    ASSERT_GT(reply.size(), 2u);
    std::vector<ServerAddress> expected = BENCH_ListOrder(registry.all);
    // The factory gives a new reader for the same expected list whenever a reply has to be read in
    // full. It refers to `expected`, which therefore has to outlive `replies`.
    ReferenceReplies replies([&] { return std::make_unique<PartsListReader>(expected); });
    // Feeds one reply as one transaction. The Transaction is new each time while `replies` is
    // shared, so what was learnt from the first reply is at hand for the later ones.
    auto run = [&](const std::vector<Bytes>& datagrams) {
        Transaction t;
        ReadStatus status = ReadStatus::More;
        std::string error;
        for (const Bytes& datagram : datagrams) {
            // InDatagram wants bytes that may be written to, so each datagram is copied and the
            // reply stays usable for the next run.
            Bytes copy = datagram;
            InDatagram in{0, 0, 0, static_cast<std::uint32_t>(copy.size()), copy.data()};
            status = replies.feed(t, in, error);
            if (status != ReadStatus::More)
                break;
        }
        return status;
    };
    EXPECT_EQ(run(reply), ReadStatus::Complete);
    // The second run can be matched against the first; its result has to be the same.
    EXPECT_EQ(run(reply), ReadStatus::Complete);
    std::vector<Bytes> other = reply;
    // The second part is replaced by a copy of the third: each datagram is known from the
    // reference, but not in this place.
    other[1] = reply[2];
    EXPECT_EQ(run(other), ReadStatus::Wrong);
    // The end is missing. Every datagram matches so far, yet the reply must stay unfinished and
    // not be taken for the reference.
    std::vector<Bytes> shortened(reply.begin(), reply.end() - 1);
    EXPECT_EQ(run(shortened), ReadStatus::More);
}

// The generated files read back, with the product's parser, as the texts the
// bench expects; none of them matches an address of the load.
TEST(BenchListFiles, ReadBackAsWritten)
{
    std::filesystem::path directory = BENCH_MakeTemporaryDirectory("morvanel-bench-test-");
    BanLists lists = BENCH_WriteListFiles(directory, 3000, true);
    IPList bans, exemptions, multi, blocks;
    ASSERT_TRUE(bans.load((directory / "banlist.txt").string()));
    ASSERT_TRUE(exemptions.load((directory / "whitelist.txt").string()));
    ASSERT_TRUE(multi.load((directory / "multiserver_whitelist.txt").string()));
    ASSERT_TRUE(blocks.load((directory / "blocklist.txt").string()));
    // The sizes are asserted, since the loops below use one index for both sides.
    ASSERT_EQ(bans.size(), lists.bans.size());
    ASSERT_EQ(exemptions.size(), lists.exemptions.size());
    EXPECT_EQ(multi.size(), 3000u);
    EXPECT_EQ(blocks.size(), 3000u);
    int dated = 0, commented = 0, wildcards = 0;
    for (std::size_t i = 0; i < bans.size(); ++i) {
        EXPECT_EQ(bans.entryText(i, false, false, false), lists.bans[i]);
        // Dates, comments and wildcards are counted because the texts compared above leave out the
        // first two. The checks after the loops make sure that the files hold some of each;
        // without any, the reading back would prove little.
        dated += bans.entryAt(i).expiration != 0;
        commented += bans.entryAt(i).comment[0] != '\0';
        wildcards += lists.bans[i].find('*') != std::string::npos;
    }
    for (std::size_t i = 0; i < exemptions.size(); ++i)
        EXPECT_EQ(exemptions.entryText(i, false, false, false), lists.exemptions[i]);
    EXPECT_GT(dated, 0);
    EXPECT_GT(commented, 0);
    EXPECT_GT(wildcards, 0);
    // One particular address has to be among the bans exactly once.
    EXPECT_EQ(std::count(lists.bans.begin(), lists.bans.end(), "126.254.253.252"), 1);
    // A sample of senders: the first two, one from the middle and a high number, each in several
    // blocks. If a list matched one of them, the master could treat that sender differently and
    // the load would measure something else.
    for (std::uint32_t n : {0u, 1u, 777u, 62499u}) {
        for (std::uint32_t block : {1u, 10u, 60u, 110u, 160u, 250u}) {
            std::uint32_t ip = BENCH_Sender(block, n);
            NetAddress address = netAddressOf({ip, 1});
            EXPECT_EQ(address.octets[0], 127);
            for (const IPList* list : {&bans, &exemptions, &multi, &blocks})
                EXPECT_FALSE(list->contains(address));
        }
    }
    std::filesystem::remove_all(directory);
}

// The sides that take turns in a scenario's rounds: every side begins a
// round in turn, and the master, its empty twin and the other master keep
// their places in the cycle.
TEST(BenchRounds, EachRoundBeginsOneSideFurtherOn)
{
    using S = Side;
    struct Case {
        int round;
        bool withEmpty, withOther;
        std::vector<Side> order;
    };
    // The starting side moves on by one each round and wraps at the number of sides: two sides are
    // back at the start in round 2, four sides in round 4. The relative order stays master, empty,
    // other, ceiling, with the absent ones left out.
    const Case cases[] = {
        {0, false, false, {S::Master, S::Ceiling}},
        {1, false, false, {S::Ceiling, S::Master}},
        {2, false, false, {S::Master, S::Ceiling}},
        {0, true, false, {S::Master, S::Empty, S::Ceiling}},
        {1, true, false, {S::Empty, S::Ceiling, S::Master}},
        {2, true, false, {S::Ceiling, S::Master, S::Empty}},
        {0, false, true, {S::Master, S::Other, S::Ceiling}},
        {1, false, true, {S::Other, S::Ceiling, S::Master}},
        {2, false, true, {S::Ceiling, S::Master, S::Other}},
        {0, true, true, {S::Master, S::Empty, S::Other, S::Ceiling}},
        {1, true, true, {S::Empty, S::Other, S::Ceiling, S::Master}},
        {3, true, true, {S::Ceiling, S::Master, S::Empty, S::Other}},
        {4, true, true, {S::Master, S::Empty, S::Other, S::Ceiling}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("round " + std::to_string(c.round) + (c.withEmpty ? " empty" : "") + (c.withOther ? " other" : ""));
        EXPECT_EQ(BENCH_SideOrder(c.round, c.withEmpty, c.withOther), c.order);
    }
}

// Each side measured at a rate of its own: every figure comes from its own
// side, the rounds are taken in the alternating order, and the line gives the
// other master's rate and this master's over it.
TEST(BenchRounds, EachSidesRateReachesItsOwnFigure)
{
    // Four different rates, so a figure filled from the wrong side shows at once.
    auto rateOf = [](Side side) {
        switch (side) {
        case Side::Master:
            return 100.0;
        case Side::Empty:
            return 200.0;
        case Side::Other:
            return 400.0;
        case Side::Ceiling:
            break;
        }
        return 800.0;
    };
    for (bool withEmpty : {false, true}) {
        SCOPED_TRACE(withEmpty ? "with the empty twin" : "alone");
        std::vector<Side> taken;
        // Counts the turns of all sides, not the rounds; the span of a turn is 1 or 2 by whether
        // this number is even or odd.
        int round = 0;
        Sides sides = BENCH_Alternate(3, withEmpty, true, [&](Side side) {
            taken.push_back(side);
            Measure measure;
            // The rounds differ in length: the side's rate is its counts over its summed time.
            measure.span = 1 + round++ % 2;
            // The count grows with the span, so the rate over any sum of turns is still exactly
            // the side's own. Adding up rates or dividing by the number of rounds would give
            // something else.
            measure.count = rateOf(side) * measure.span;
            // The ceiling is kept busy 90% of its time, enough for generatorLimit to stay false,
            // and the masters 50%, which has to come out as masterCpu 0.5.
            measure.cpuSeconds = measure.span * (side == Side::Ceiling ? 0.9 : 0.5);
            return measure;
        });
        std::vector<Side> expected;
        // The order of the turns is rebuilt round by round from BENCH_SideOrder, which the test
        // above checks by hand.
        for (int r = 0; r < 3; ++r) {
            std::vector<Side> order = BENCH_SideOrder(r, withEmpty, true);
            expected.insert(expected.end(), order.begin(), order.end());
        }
        EXPECT_EQ(taken, expected);
        Figures figures;
        figures.scenario = "heartbeat";
        figures.servers = 10;
        BENCH_Record(figures, sides);
        EXPECT_TRUE(figures.passed);
        EXPECT_DOUBLE_EQ(figures.master, 100);
        EXPECT_DOUBLE_EQ(figures.other, 400);
        EXPECT_DOUBLE_EQ(figures.ceiling, 800);
        EXPECT_DOUBLE_EQ(figures.masterCpu, 0.5);
        EXPECT_FALSE(figures.generatorLimit);
        // -1 stands for a side that took no part.
        EXPECT_DOUBLE_EQ(figures.empty, withEmpty ? 200 : -1);
        // 100 over 200 gives 0.50 and 100 over 400 gives 0.25. Without the twin, the other
        // master's part follows directly on the master's CPU share.
        const std::string ending = withEmpty ? " empty=200/s full_vs_empty=0.50 other=400/s this_vs_other=0.25"
                                             : " master_cpu=50% other=400/s this_vs_other=0.25";
        const std::string line = BENCH_FormatLine(figures, 1000);
        // Takes the end of the line for comparison; the min keeps the start from going below 0
        // when the line is shorter than the ending.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), ending.size())), ending) << line;
    }
}

// Each master is measured on its own side: the other master's rounds go to
// its figure, never to the master under test's or the empty twin's.
TEST(BenchRounds, EachMasterIsMeasuredOnItsOwnSide)
{
    MasterRunner master("unused", 0), empty("unused", 0), other("unused", 0);
    for (MasterRunner* twin : {static_cast<MasterRunner*>(nullptr), &empty}) {
        SCOPED_TRACE(twin ? "with the empty twin" : "alone");
        std::vector<std::string> taken;
        auto measured = [](double rate) {
            Measure measure;
            measure.count = rate;
            measure.span = 1;
            return measure;
        };
        Sides sides = BENCH_AlternateMasters(
            2, master, twin, &other,
            [&](MasterRunner& runner) {
                taken.push_back(&runner == &master ? "master" : &runner == &empty ? "empty" : "other");
                return measured(&runner == &master ? 1 : &runner == &empty ? 2 : 3);
            },
            [&] {
                taken.push_back("ceiling");
                return measured(4);
            });
        EXPECT_EQ(sides.master.rate, 1);
        EXPECT_EQ(sides.other.rate, 3);
        EXPECT_EQ(sides.ceiling.rate, 4);
        EXPECT_EQ(sides.withEmpty, twin != nullptr);
        EXPECT_TRUE(sides.withOther);
        if (twin) {
            EXPECT_EQ(sides.empty.rate, 2);
        }
        const std::vector<std::string> expected =
            twin ? std::vector<std::string>{"master", "empty", "other", "ceiling", "empty", "other", "ceiling", "master"}
                 : std::vector<std::string>{"master", "other", "ceiling", "other", "ceiling", "master"};
        EXPECT_EQ(taken, expected);
    }
}

// A side that failed in any round fails the scenario, and says which side.
TEST(BenchRounds, AFailedSideFailsTheScenario)
{
    // Each side fails once in its turn, so every wording of the reason is seen.
    for (Side failing : {Side::Master, Side::Empty, Side::Other, Side::Ceiling}) {
        int calls = 0;
        Sides sides = BENCH_Alternate(2, true, true, [&](Side side) {
            Measure measure;
            measure.count = 10;
            measure.span = 1;
            // The counter advances for the failing side alone, because && stops before it for the
            // others. The side passes in the first round and fails in the second, so one good
            // round must not hide the bad one.
            if (side == failing && calls++ == 1) {
                measure.ok = false;
                measure.reason = "no reply";
            }
            return measure;
        });
        Figures figures;
        BENCH_Record(figures, sides);
        EXPECT_FALSE(figures.passed);
        const char* which = failing == Side::Master  ? "master: no reply"
                            : failing == Side::Empty ? "master with empty lists: no reply"
                            : failing == Side::Other ? "other master: no reply"
                                                     : "ceiling: no reply";
        EXPECT_EQ(figures.reason, which);
        // The line has to say so too, for a reader who sees nothing else.
        EXPECT_NE(BENCH_FormatLine(figures, 0).find(" failed"), std::string::npos);
    }
    // Without the twins, no figure of theirs and nothing of them on the line.
    Sides sides = BENCH_Alternate(2, false, false, [](Side) { return Measure{1, 0, true, "", 5, 1, 0}; });
    Figures figures;
    BENCH_Record(figures, sides);
    EXPECT_TRUE(figures.passed);
    // -1 marks a figure that was not measured; 0 would look like a side that answered nothing.
    EXPECT_EQ(figures.other, -1);
    EXPECT_EQ(figures.empty, -1);
    const std::string line = BENCH_FormatLine(figures, 0);
    EXPECT_EQ(line.find("other="), std::string::npos);
    EXPECT_EQ(line.find("empty="), std::string::npos);
}

// A list still filling up: any of the expected servers in their order, and
// nothing else.
TEST_F(BenchReaders, ReadAListThatHoldsSomeOfTheExpectedServers)
{
    for (int round = 0; round < 12; ++round) {
        Registry registry = randomRegistry(random, 1 + static_cast<int>(random() % 300), round % 4 == 0);
        Messages parts = listReply(true);
        // The expected servers: those listed, and more that are not (yet).
        std::vector<ServerAddress> more = registry.listed;
        // Fifty servers on 12.0.x.x, where the random registry has none, so none of them can be in
        // the reply. Their ports run from 1 to 50, so no two are the same server.
        for (int n = 0; n < 50; ++n)
            more.push_back({(12u << 24) | static_cast<std::uint32_t>(random() % 4096), static_cast<std::uint16_t>(1 + n)});
        // The mixture has to be in list order again, since the reader goes through the expected
        // servers in order even when it may skip some.
        more = BENCH_ListOrder(more);
        PartsListReader someOf(more, true);
        EXPECT_EQ(feedAll(someOf, parts), ReadStatus::Complete) << someOf.error();
        // The exact reader still wants exactly them.
        PartsListReader exact(more);
        // Without the flag the fifty absent servers are an error, even in a round where nothing
        // was listed.
        EXPECT_EQ(feedAll(exact, parts), ReadStatus::Wrong);
        // The checks from here on need at least one listed server.
        if (registry.listed.empty())
            continue;
        // A server told twice is one too many, though it is expected.
        const ServerAddress first = registry.listed.front();
        // Writes a one-part reply by hand: the opening, part number 0, and one block that gives
        // the first server's IP from the highest octet down and its port as many times as asked.
        // The master's writer could not be used, because its list would not hold the same server
        // twice.
        auto oneBlock = [&](int ports) {
            std::vector<std::uint8_t> part(64);
            BufferStream out{part.data(), part.data() + part.size()};
            NETWORK_WriteLong(&out, REPLY_PART_BEGIN);
            NETWORK_WriteByte(&out, 0);
            NETWORK_WriteByte(&out, REPLY_SERVER_BLOCK);
            NETWORK_WriteByte(&out, ports);
            for (int shift = 24; shift >= 0; shift -= 8)
                NETWORK_WriteByte(&out, static_cast<std::int32_t>((first.ip >> shift) & 0xFF));
            for (int p = 0; p < ports; ++p)
                NETWORK_WriteShort(&out, first.port);
            NETWORK_WriteByte(&out, 0);
            NETWORK_WriteByte(&out, REPLY_LIST_END);
            // The part was made with room to spare and is cut here to what was written; left-over
            // zero bytes would follow the end marker and spoil the reply.
            part.resize(static_cast<std::size_t>(out.position - part.data()));
            return Messages{part};
        };
        PartsListReader once(registry.listed, true), repeated(registry.listed, true);
        // One server of the many is a valid partial list; the same bytes with the port given twice
        // are not.
        EXPECT_EQ(feedAll(once, oneBlock(1)), ReadStatus::Complete) << once.error();
        EXPECT_EQ(feedAll(repeated, oneBlock(2)), ReadStatus::Wrong);
        // One listed server that is not expected, or the expected in another order.
        std::vector<ServerAddress> fewer = registry.listed;
        // Any one listed server is taken out of the expectation, so the full reply names one that
        // is not expected.
        fewer.erase(fewer.begin() + static_cast<long>(random() % fewer.size()));
        PartsListReader missing(fewer, true);
        EXPECT_EQ(feedAll(missing, parts), ReadStatus::Wrong);
        // A list of one reads the same in both directions, so the reversed order needs two.
        if (registry.listed.size() > 1) {
            std::vector<ServerAddress> reversed(registry.listed.rbegin(), registry.listed.rend());
            PartsListReader outOfOrder(reversed, true);
            EXPECT_EQ(feedAll(outOfOrder, parts), ReadStatus::Wrong);
        }
    }
}

// A restarting server: the verification answered, the whole list read and
// acknowledged, a resend read too; a verification asked once it had its
// list means it was dropped.
TEST_F(BenchReaders, ARestartingServerReadsItsListAndNoticesADrop)
{
    BanLists lists;
    for (int i = 0; i < 900; ++i)
        lists.bans.push_back(randomText(random));
    for (int i = 0; i < 300; ++i)
        lists.exemptions.push_back(randomText(random));
    std::vector<Bytes> delivery = BENCH_MasterBanlist(BENCH_ID_STRING, PARTS_REVISION, lists);
    std::vector<Bytes> verify = BENCH_MasterVerify(BENCH_ID_STRING, 77);
    // The last check feeds the second part first, so there has to be a second part.
    ASSERT_GT(delivery.size(), 1u);
    Lane lane(0, 0);
    const std::uint32_t ip = BENCH_Sender(BLOCK_LISTED, 0);
    auto start = Clock::now();
    // One server with slot 3, whose first announcement is due one second after the start.
    RestartWork work({{3, ip}}, {std::chrono::seconds(1)}, start, lists);
    Transaction t;
    // There is one transaction for each server and no more: the first call succeeds, the second
    // has no server left.
    ASSERT_TRUE(work.begin(lane, t));
    EXPECT_FALSE(work.begin(lane, t = Transaction()));
    // The transaction was replaced in the call above, so its slot and address are put back by hand
    // before replies are fed to it.
    t.slot = 3;
    t.ip = ip;
    // Wraps bytes as a datagram from the master to this server's address. The cast only satisfies
    // the type of the pointer.
    auto in = [&](const Bytes& bytes) {
        return InDatagram{ip, LOOPBACK_MASTER, 1, static_cast<std::uint32_t>(bytes.size()), const_cast<std::uint8_t*>(bytes.data())};
    };
    std::string error;
    // The verification does not finish the transaction; the server still waits for its list.
    EXPECT_EQ(work.reply(lane, t, in(verify[0]), error), Step::Continue) << error;
    // The answer was lost: asked again before the list came, it answers again.
    EXPECT_EQ(work.reply(lane, t, in(verify[0]), error), Step::Continue) << error;
    // The first request is the normal one and is not counted; the repeat is.
    EXPECT_EQ(work.reverified, 1u);
    // The first pass is the delivery and the second the same parts again. Each part but the last
    // asks to go on, and the last gives Served in both passes.
    for (int resend = 0; resend < 2; ++resend) {
        SCOPED_TRACE(resend ? "the resend" : "the delivery");
        for (std::size_t i = 0; i + 1 < delivery.size(); ++i)
            ASSERT_EQ(work.reply(lane, t, in(delivery[i]), error), Step::Continue) << error;
        EXPECT_EQ(work.reply(lane, t, in(delivery.back()), error), Step::Served) << error;
        // The test marks the transaction as served itself, so that the next parts are met as a
        // resend and a later verification as a drop.
        t.served = true;
    }
    EXPECT_EQ(work.redelivered, 1u);
    // The same request that was fine before the list came is now an error: the master would not
    // ask a server that it still knew.
    EXPECT_EQ(work.reply(lane, t, in(verify[0]), error), Step::Wrong);
    EXPECT_NE(error.find("dropped"), std::string::npos) << error;

    // A part that is not the delivery's is wrong, at any point of it.
    RestartWork other({{3, ip}}, {std::chrono::seconds(1)}, start, lists);
    Transaction u;
    ASSERT_TRUE(other.begin(lane, u));
    EXPECT_EQ(other.reply(lane, u, in(verify[0]), error), Step::Continue);
    // The verification was in order, but the delivery starts with its second part, and that is
    // refused at once.
    EXPECT_EQ(other.reply(lane, u, in(delivery[1]), error), Step::Wrong);
}

// The announcements: the first of each server at its offset, then every 20 s.
TEST(BenchRestart, EachServerAnnouncesAtItsMomentThenEvery20Seconds)
{
    Lane lane(0, 0);
    using std::chrono::seconds;
    std::vector<FloodSender> servers;
    for (std::uint32_t n = 0; n < 3; ++n)
        servers.push_back({static_cast<int>(n), BENCH_Sender(BLOCK_LISTED, n)});
    // The start lies an hour ahead, so the real clock plays no part; the moments below are handed
    // to idle() directly.
    auto start = Clock::now() + std::chrono::hours(1);
    RestartWork work(servers, {seconds(0), seconds(5), seconds(10)}, start, BanLists());
    struct Moment {
        Clock::duration at;
        std::uint64_t announced;
    };
    // The counts are running totals. At 26 s the first server has announced at 0 and 20, the
    // second at 5 and 25, the third at 10: five. From 31 s to 65 s the announcements at 40, 45,
    // 50, 60 and 65 are due, so one late call has to catch up on five and reach 11.
    const Moment moments[] = {
        {-std::chrono::milliseconds(1), 0}, {seconds(0), 1}, {seconds(4), 1}, {seconds(5), 2},  {seconds(10), 3},
        {seconds(19), 3},                   {seconds(20), 4}, {seconds(26), 5}, {seconds(31), 6}, {seconds(65), 11},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(std::chrono::duration<double>(moment.at).count());
        work.idle(lane, start + moment.at);
        EXPECT_EQ(work.announced, moment.announced);
    }
}

// The ceiling answers a server's challenge until the server has answered
// the verification, as the master answers only a server it does not know;
// other codes every time.
TEST(BenchRestart, TheCeilingAnswersAServersChallengeUntilItKnowsTheServer)
{
    BENCH_EnsureCodec();
    CeilingProgram program;
    program.mode = CeilingProgram::Mode::ByCode;
    program.byCode[CHALLENGE_SERVER] = BENCH_MasterVerify(BENCH_ID_STRING, 5);
    // The challenge is answered until the sender has sent the other code; from then on its
    // challenges get nothing.
    program.untilKnownCode = CHALLENGE_SERVER;
    program.knownByCode = CHALLENGE_SERVER_VERIFY;
    // Three bytes, shorter than any verification request, so that the two answers can be told
    // apart by length.
    program.byCode[CHALLENGE_SERVER_VERIFY] = {BENCH_Encode({1, 2, 3})};
    Ceiling ceiling(0, program);
    // Bound to the wildcard with pktinfo on, so one socket can send as both a and b and can tell
    // whose answer came back.
    UdpSocket socket(0, 1 << 20, true);
    const std::uint32_t a = BENCH_Sender(BLOCK_PROBE, 1), b = BENCH_Sender(BLOCK_PROBE, 2);
    Bytes challenge = BENCH_ServerChallenge(BENCH_ID_STRING, PARTS_REVISION);
    Bytes answer = BENCH_VerifyAnswer(BENCH_ID_STRING, 5);
    // a: asked twice before it answers, then known; b: answers after its first.
    const std::pair<std::uint32_t, const Bytes*> sent[] = {
        {a, &challenge}, {a, &challenge}, {b, &challenge}, {a, &answer}, {b, &answer},
        {a, &challenge}, {b, &challenge}, {a, &answer},    {b, &challenge},
    };
    std::map<std::uint32_t, int> verifies, others;
    std::vector<InDatagram> batch;
    Bytes message;
    // Reads until the time is up even when something has come, so that an answer too many is
    // counted as well.
    auto read = [&](int milliseconds) {
        for (auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds); Clock::now() < deadline;) {
            BENCH_WaitReadable({socket.fd()}, 5);
            while (socket.receive(batch) > 0) {
                for (const InDatagram& d : batch) {
                    ASSERT_TRUE(BENCH_Decode(d.bytes, d.length, message));
                    // The address the answer was sent to says which of the two servers it was for.
                    ++(message.size() > 3 ? verifies : others)[d.local];
                }
            }
        }
    };
    // One at a time: the order the ceiling reads them in is the order sent.
    for (const auto& [ip, datagram] : sent) {
        socket.sendOne({ip, LOOPBACK_MASTER, ceiling.port(), datagram->data(), static_cast<std::uint32_t>(datagram->size())});
        read(30);
    }
    // A last wait for answers that are slow; the counts are compared after it.
    read(200);
    // a challenged twice before it answered and b once, which makes the requests 2 and 1. The
    // challenges after that, one from a and two from b, add nothing. The answers to the
    // verification are given each time: two for a and one for b.
    EXPECT_EQ(verifies, (std::map<std::uint32_t, int>{{a, 2}, {b, 1}}));
    EXPECT_EQ(others, (std::map<std::uint32_t, int>{{a, 2}, {b, 1}}));
}

TEST(BenchRestart, TheFirstAnnouncementsAreSpreadEvenly)
{
    const Clock::duration period = std::chrono::seconds(20);
    // The number of servers for each lane: one lane, uneven lanes, a lane without servers, a large
    // run and no lanes at all.
    for (const std::vector<std::size_t>& perLane :
         std::vector<std::vector<std::size_t>>{{10}, {3, 3, 2, 2}, {5, 0, 1}, {2500, 2500, 2500, 2500}, {}}) {
        std::size_t total = 0;
        for (std::size_t count : perLane)
            total += count;
        auto offsets = BENCH_SpreadAnnouncements(perLane, period);
        ASSERT_EQ(offsets.size(), perLane.size());
        std::vector<Clock::duration> all;
        for (std::size_t lane = 0; lane < perLane.size(); ++lane) {
            ASSERT_EQ(offsets[lane].size(), perLane[lane]);
            // Each lane's own offsets have to rise, so that a lane can take its servers in their
            // order.
            EXPECT_TRUE(std::is_sorted(offsets[lane].begin(), offsets[lane].end()));
            all.insert(all.end(), offsets[lane].begin(), offsets[lane].end());
        }
        // The spread is judged over all lanes together; the offsets of one lane leave gaps that
        // the others fill.
        std::sort(all.begin(), all.end());
        // Server k of the merged order starts at k parts of the period out of the total: 10
        // servers start 2 s apart, 10000 servers 2 ms apart. With no servers the loop does not
        // run, so there is no division by 0.
        for (std::size_t k = 0; k < all.size(); ++k)
            EXPECT_EQ(all[k], period * static_cast<long>(k) / static_cast<long>(total));
    }
}

TEST(BenchRestart, TheLongestGapRunsFromTheStartToTheEnd)
{
    auto t0 = Clock::now();
    // Negative values are moments before t0.
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    struct Case {
        const char* what;
        std::vector<int> answers;
        int from, to;
        double gap;  // ms
    };
    // The start and the end count as edges of a gap, so silence before the first answer or after
    // the last is not lost. In the last case the answer at 900 ms lies outside the window, and the
    // gap runs from 20 to its end at 100 ms.
    const Case cases[] = {
        {"no answer at all", {}, 0, 500, 500},
        {"answers evenly", {10, 20, 30, 40, 50}, 0, 60, 10},
        {"a long wait in the middle", {10, 20, 270, 280}, 0, 290, 250},
        {"a long wait before the first", {300, 310}, 0, 320, 300},
        {"a long wait after the last", {10, 20}, 0, 420, 400},
        {"answers before the start count for nothing", {-500, -5, 90}, 0, 100, 90},
        {"answers after the end count for nothing", {10, 20, 900}, 0, 100, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Clock::time_point> answers;
        for (int ms : c.answers)
            answers.push_back(at(ms));
        // The function gives seconds, the cases are in milliseconds.
        EXPECT_NEAR(BENCH_LongestGap(answers, at(c.from), at(c.to)) * 1000, c.gap, 1e-6);
    }
}

RestartObservation goodRestart()
{
    RestartObservation seen;
    // All 200 servers served after 40 s, a longest gap of 0.035 s, 30 s of CPU time and no errors.
    // The ceiling's figures in the next line are 25 s, 0.012 s and 24 s.
    seen.master = {200, 40, 0.035, 30, 0, "", "", true, "200 servers in 3 ms"};
    seen.ceiling = {200, 25, 0.012, 24, 0, "", "", true, "200 servers in 1 ms"};
    seen.longestTurnMs = 42;
    seen.master.socketDrops = 7;
    seen.master.reverified = 3;
    return seen;
}

TEST(BenchRestart, AGoodRunGivesEachSidesRateAndItsTimes)
{
    Figures figures = BENCH_JudgeRestart(goodRestart(), 200);
    EXPECT_TRUE(figures.passed) << figures.reason;
    // The rates are servers over seconds: 200 over 40 gives 5 and 200 over 25 gives 8. Their ratio
    // of 0.625 is printed as 0.62, and 30 s of CPU in 40 s are 75%.
    EXPECT_EQ(BENCH_FormatLine(figures, 65536),
              "scenario=restart servers=200 entries=65536 master=5.00/s ceiling=8.00/s ratio=0.62 master_cpu=75% "
              "longest_turn_ms=42");
    EXPECT_EQ(BENCH_RestartNote(goodRestart()),
              "# restart: every server had its whole list after 40000 ms (ceiling: 25000 ms); longest gap in answers "
              "to the probe launcher 35 ms (ceiling: 12 ms); the master's longest turn 42 ms; the final list: 200 "
              "servers in 3 ms (ceiling: 200 servers in 1 ms); its socket dropped 7 datagrams (ceiling: 0), 3 servers were "
              "asked to verify again (ceiling: 0)");
    // A ceiling busy less than 80% of its time: the load set its figure.
    RestartObservation idle = goodRestart();
    // 19 s in 25 s are 76%. The run still passes, but its ceiling is marked as set by the load
    // generator.
    idle.ceiling.cpuSeconds = 19;
    EXPECT_TRUE(BENCH_JudgeRestart(idle, 200).generatorLimit);
}

// Each fault fails the scenario and says which side and what.
TEST(BenchRestart, EachFaultFailsTheRunWithItsReason)
{
    struct Case {
        const char* fault;
        std::function<void(RestartObservation&)> make;
        const char* reason;
    };
    // The number served has to be exact, so one too many fails just like one too few. The faults
    // are spread over both sides, to see that the reason names the right one.
    const Case cases[] = {
        {"a server of the master's never had its list", [](RestartObservation& s) { s.master.served = 199; },
         "master: only 199 of the 200 servers had their whole list"},
        {"one more served than there are", [](RestartObservation& s) { s.master.served = 201; },
         "master: only 201 of the 200 servers had their whole list"},
        {"a server of the ceiling's never had its list", [](RestartObservation& s) { s.ceiling.served = 0; },
         "ceiling: only 0 of the 200 servers had their whole list"},
        {"a wrong reply", [](RestartObservation& s) { s.master.errors = 2, s.master.firstError = "part 3 is out"; },
         "master: 2 errors: part 3 is out"},
        {"a wrong probe list", [](RestartObservation& s) { s.master.probeError = "a server too many"; },
         "master: probe launcher: a server too many"},
        {"a dropped server missing from the final list",
         [](RestartObservation& s) { s.master.finalListed = false, s.master.finalOutcome = "a server too few"; },
         "master: the final list: a server too few"},
        {"the ceiling's final list", [](RestartObservation& s) { s.ceiling.finalListed = false, s.ceiling.finalOutcome = "none"; },
         "ceiling: the final list: none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        RestartObservation seen = goodRestart();
        // One fault on top of a run that is otherwise good, so the reason can come from nothing
        // else.
        c.make(seen);
        Figures figures = BENCH_JudgeRestart(seen, 200);
        EXPECT_FALSE(figures.passed);
        EXPECT_EQ(figures.reason, c.reason);
        EXPECT_NE(BENCH_FormatLine(figures, 0).find(" failed"), std::string::npos);
    }
}

// What a soak of 70 s that went well sees.
SoakObservation goodSoak()
{
    // The values lie well inside each limit: 201 servers are the 200 listed and the probe, the
    // memory grew by 100 KiB, the intervals are 2 and 4 times 11 s, and the silence of 60.2 s is
    // between 59 and 62.
    SoakObservation seen;
    seen.finalListed = true;
    seen.finalOutcome = "201 servers in 0 ms";
    seen.probesAsked = 14;
    seen.probesWhole = 14;
    seen.reference = 30;
    seen.rssReference = 8000;
    seen.rssEnd = 8100;
    seen.alive = true;
    seen.resendIntervals = {22, 44};
    seen.quitterDropped = true;
    seen.silence = 60.2;
    return seen;
}

// Turns the checks into one character each, in their order, so that a single comparison shows
// which passed, which failed and how many there were.
std::string verdicts(const std::vector<SoakCheck>& checks)
{
    std::string text;
    for (const SoakCheck& check : checks)
        text += check.passed ? '+' : '-';
    return text;
}

TEST(BenchSoakJudgement, AGoodRunPassesEveryCheckWithItsWords)
{
    std::vector<SoakCheck> checks = BENCH_JudgeSoak(goodSoak(), 70, 200);
    // Six checks are asserted because the lines below index them, and a shorter run would give
    // fewer.
    ASSERT_EQ(verdicts(checks), "++++++");
    EXPECT_EQ(checks[0].what, "the final list holds exactly the probe server and the 200 listed servers that kept "
                              "announcing (201 servers in 0 ms)");
    EXPECT_EQ(checks[1].what, "14 of 14 probe lists whole, exact and within 1 s");
    EXPECT_EQ(checks[2].what, "VmRSS grew by 100 KiB from 30 s into the flood to its end (limit 1024 KiB)");
    EXPECT_EQ(checks[3].what, "the master is alive at the end");
    EXPECT_EQ(checks[4].what, "the receipt check kept its time: 2 intervals between resends, each twice the one "
                              "before on the 11 s cadence");
    EXPECT_EQ(checks[5].what, "the timeout kept its time: the silent server was dropped 59 to 62 s after it was last heard");
}

// Each check fails on its own fault, and only that one.
TEST(BenchSoakJudgement, EachFaultFailsItsOwnCheck)
{
    struct Case {
        const char* fault;
        std::function<void(SoakObservation&)> make;
        const char* verdicts;
    };
    // The limits are tried from both sides. Growth of 1023 KiB passes and 1024 fails; a reading of
    // 0 fails as not taken. After 21 s the next interval should be 42: 44.5 is within 3 s of it,
    // 45.3 is not. 46.5 is close enough to twice 22 but too far from the 11 s steps at 44 and 55.
    // 891 and 902 are such steps and may repeat at the cap; 924 is a step too, but beyond it.
    const Case cases[] = {
        {"the final list was wrong", [](SoakObservation& s) { s.finalListed = false; }, "-+++++"},
        {"no probe list was asked", [](SoakObservation& s) { s.probesAsked = s.probesWhole = 0; }, "+-++++"},
        {"a probe list was late", [](SoakObservation& s) { s.probesWhole = 13; }, "+-++++"},
        {"a probe list was wrong", [](SoakObservation& s) { s.probeError = "probe list 2: a server too many"; }, "+-++++"},
        {"memory grew just under the limit", [](SoakObservation& s) { s.rssEnd = s.rssReference + 1023; }, "++++++"},
        {"memory grew by the limit", [](SoakObservation& s) { s.rssEnd = s.rssReference + 1024; }, "++-+++"},
        {"memory was never read settled", [](SoakObservation& s) { s.rssReference = 0, s.rssEnd = 900; }, "++-+++"},
        {"memory was not read at the end", [](SoakObservation& s) { s.rssEnd = 0; }, "++-+++"},
        {"the master died", [](SoakObservation& s) { s.alive = false; }, "+++-++"},
        {"no resend in the flood", [](SoakObservation& s) { s.resendIntervals.clear(); }, "++++-+"},
        {"resends on the cadence, doubling", [](SoakObservation& s) { s.resendIntervals = {21, 43, 88, 177}; }, "++++++"},
        {"resends that do not double", [](SoakObservation& s) { s.resendIntervals = {22, 22}; }, "++++-+"},
        {"doubling just within 3 s", [](SoakObservation& s) { s.resendIntervals = {21, 44.5}; }, "++++++"},
        {"doubling off by 3.3 s on the cadence", [](SoakObservation& s) { s.resendIntervals = {21, 45.3}; }, "++++-+"},
        {"a resend off the cadence", [](SoakObservation& s) { s.resendIntervals = {24}; }, "++++-+"},
        {"a resend that doubles off the cadence", [](SoakObservation& s) { s.resendIntervals = {22, 46.5}; }, "++++-+"},
        {"resends held at the cap", [](SoakObservation& s) { s.resendIntervals = {891, 902, 902}; }, "++++++"},
        {"a resend past the cap", [](SoakObservation& s) { s.resendIntervals = {924}; }, "++++-+"},
        {"the silent server never dropped", [](SoakObservation& s) { s.quitterDropped = false; }, "+++++-"},
        {"dropped too soon", [](SoakObservation& s) { s.silence = 58.9; }, "+++++-"},
        {"dropped at the earliest", [](SoakObservation& s) { s.silence = 59; }, "++++++"},
        {"dropped at the latest", [](SoakObservation& s) { s.silence = 62; }, "++++++"},
        {"dropped too late", [](SoakObservation& s) { s.silence = 62.1; }, "+++++-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Built anew for each case, so that one case's fault does not carry over to the next.
        SoakObservation seen = goodSoak();
        c.make(seen);
        EXPECT_EQ(verdicts(BENCH_JudgeSoak(seen, 70, 200)), c.verdicts);
    }
    SoakObservation dead = goodSoak();
    dead.alive = false;
    // The wording changes with the verdict here, where the other checks give their figures either
    // way.
    EXPECT_EQ(BENCH_JudgeSoak(dead, 70, 200)[3].what, "the master is not alive at the end");
    SoakObservation wrong = goodSoak();
    wrong.probeError = "a probe list took 1500 ms";
    // The first error found is added in brackets behind the count.
    wrong.probesWhole = 13;
    EXPECT_EQ(BENCH_JudgeSoak(wrong, 70, 200)[1].what,
              "13 of 14 probe lists whole, exact and within 1 s (a probe list took 1500 ms)");
}

TEST(BenchSoakJudgement, TheVerdictsAreToldOneALineThenCounted)
{
    // The lines keep the order of the checks, and the failed one stands out in capitals among the
    // others.
    EXPECT_EQ(BENCH_SoakVerdicts({{true, "the master is alive at the end"},
                                  {false, "3 of 4 probe lists whole, exact and within 1 s"},
                                  {true, "VmRSS grew by 0 KiB"}}),
              "# passed: the master is alive at the end\n"
              "# FAILED: 3 of 4 probe lists whole, exact and within 1 s\n"
              "# passed: VmRSS grew by 0 KiB\n"
              "2 passed, 1 failed\n");
}

// The timers are judged only where the run is long enough to show them.
TEST(BenchSoakJudgement, TheTimersAreJudgedInLongRunsOnly)
{
    // Both timer checks are made to fail, so that each shows as a minus from the moment it is
    // judged at all.
    SoakObservation seen = goodSoak();
    seen.resendIntervals.clear();
    seen.quitterDropped = false;
    // Below 35 s neither timer is judged and four checks remain. From 35 s the resends are judged,
    // from 65 s the drop of the silent server too; 34.9 and 64.9 show that the limits themselves
    // are included.
    for (auto [seconds, expected] : std::vector<std::pair<double, const char*>>{
             {20, "++++"}, {34.9, "++++"}, {35, "++++-"}, {64.9, "++++-"}, {65, "++++--"}}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(verdicts(BENCH_JudgeSoak(seen, seconds, 200)), expected);
    }
}

}  // namespace
