// The two server-list replies byte for byte: the visibility rule, the grouping
// by IP, the part-size rule, and the lists too long for their bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "master/server_list.h"
#include "network/udp.h"
#include "platform/turn_output.h"
#include "tests/protocol_fixture.h"

namespace {

// Fills the global registry with chosen servers, asks the master for its two list replies and
// checks the datagrams that the fake platform recorded. The short helpers of the fixture do the
// filling, sending and reading back. Expected contents come either from bytes written out by hand
// or from a walk over the registry itself, whose order the replies must keep. The later tests
// change the registry between or during sends, to show that a kept reply is neither stale nor
// altered while it waits to leave. Tests that loop over cases reset the protocol state first,
// since registry, send buffer and console record are shared.
const NetAddress launcher = TestAddress("10.9.9.9", 5000);

struct Server {
    const char* ip;
    std::uint16_t port;
    bool enforces = true;
};

using Shape = std::vector<std::vector<std::size_t>>;  // ports per block, per part

// The list helpers can be static because they write to the global serverList; the send helpers
// need the fixture's own fake, which records what went out.
class ServerLists : public ProtocolTest {
protected:
    static void list(const std::vector<Server>& servers)
    {
        for (const Server& server : servers)
            serverList.insert(ListedServer(TestAddress(server.ip, server.port), server.enforces));
    }

    // `count` servers on one IP, on ports 10000 and up; every `hiddenEvery`th is hidden.
    static void listOnIp(const char* ip, int count, int hiddenEvery = 0)
    {
        // Each server needs a port of its own to be an address of its own, so count must stay
        // below 55537 or the 16-bit port wraps.
        for (int i = 0; i < count; ++i) {
            // The test for zero comes first, so the default hides nobody and never divides by
            // zero. With hiddenEvery 4, servers 3, 7, 11 and so on are hidden: 100 out of 400.
            bool hidden = hiddenEvery > 0 && i % hiddenEvery == hiddenEvery - 1;
            serverList.insert(ListedServer(TestAddress(ip, static_cast<std::uint16_t>(10000 + i)), !hidden));
        }
    }

    // One server on each of `count` IPs.
    static void listManyIps(int count)
    {
        for (int i = 0; i < count; ++i) {
            NetAddress address = TestAddress("10.0.0.0", 15300);
            // The number is spread over the last three octets, so addresses stay distinct up to
            // 2^24 servers. For example, i = 37119 is 0x90FF and gives 10.0.144.255.
            address.octets[1] = static_cast<std::uint8_t>(i >> 16);
            address.octets[2] = static_cast<std::uint8_t>(i >> 8);
            address.octets[3] = static_cast<std::uint8_t>(i);
            serverList.insert(ListedServer(address));
        }
    }

    Bytes sendSingle()
    {
        NETWORK_ClearBuffer(&sendBuffer);
        MASTER_SendServerList(launcher);
        // Taking the messages also empties the record, so the next helper sees only its own sends.
        std::vector<SentMessage> sent = takeSent();
        EXPECT_EQ(sent.size(), 1u);
        // An empty result stands for nothing sent, so the failure above is reported without
        // indexing an empty vector.
        return sent.empty() ? Bytes{} : sent[0].bytes;
    }

    // The parts, checked for their numbers and end codes.
    std::vector<ListPart> sendParts()
    {
        NETWORK_ClearBuffer(&sendBuffer);
        MASTER_SendServerListParts(launcher);
        std::vector<ListPart> parts;
        for (const SentMessage& message : takeSent()) {
            EXPECT_TRUE(NETWORK_CompareAddress(message.to, launcher, false));
            parts.push_back(ParseListPart(message.bytes));
        }
        // Numbers must run from 0 without a gap and only the last part may carry the list's end
        // code, so this helper suits only replies of which no part was lost.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].number, static_cast<int>(i));
            EXPECT_EQ(parts[i].endCode, i + 1 == parts.size() ? REPLY_LIST_END : REPLY_PART_END) << "part " << i;
        }
        return parts;
    }

    static Shape shapeOf(const std::vector<ListPart>& parts)
    {
        Shape shape;
        for (const ListPart& part : parts) {
            // The inner vector is added before the blocks are read, so a part without blocks still
            // shows up in the shape.
            shape.emplace_back();
            for (const ListBlock& block : part.blocks)
                shape.back().push_back(block.ports.size());
        }
        return shape;
    }

    // "ip:port" of every server that a reply carries, in the order it carries them.
    static std::vector<std::string> carried(const std::vector<ListPart>& parts)
    {
        std::vector<std::string> texts;
        for (const ListPart& part : parts)
            for (const ListBlock& block : part.blocks)
                for (std::uint16_t port : block.ports)
                    texts.push_back(block.ip + ":" + std::to_string(port));
        return texts;
    }

    // What a reply should carry, taken from the registry in its own order. It leaves out servers
    // that ignore the ban list, so it matches only replies made while those are hidden. The limit
    // counts visible servers, which gives the expected front piece of a list that was cut.
    static std::vector<std::string> listedTexts(std::size_t limit = SIZE_MAX)
    {
        std::vector<std::string> texts;
        for (auto& [key, server] : serverList)
            if (server.enforcesBanList && texts.size() < limit)
                texts.push_back(AddressText(server.address));
        return texts;
    }
};

TEST_F(ServerLists, BothRepliesByteForByte)
{
    struct Case {
        const char* name;
        std::vector<Server> servers;
        bool hide;
        std::string single;
        std::string parts;
    } cases[] = {
        {"no servers", {}, true, "00 00 00 00 02", "06 00 00 00 00 08 00 02"},
        {"only a hidden server", {{"10.0.0.1", 15300, false}}, true, "00 00 00 00 02", "06 00 00 00 00 08 00 02"},
        {"hidden servers shown", {{"10.0.0.1", 15300, false}}, false, "00 00 00 00 01 0A 00 00 01 C4 3B 02",
         "06 00 00 00 00 08 01 0A 00 00 01 C4 3B 00 02"},
        {"a hidden server inside its run",
         {{"10.0.0.1", 20100}, {"10.0.0.1", 20101, false}, {"10.0.0.1", 9999}},
         true,
         "00 00 00 00 01 0A 00 00 01 84 4E 01 0A 00 00 01 0F 27 02",
         "06 00 00 00 00 08 02 0A 00 00 01 84 4E 0F 27 00 02"},
        {"runs in text order, a wholly hidden IP gets no block",
         {{"10.0.0.1", 15300, false}, {"10.0.0.1", 9999, false}, {"10.0.0.10", 20100}, {"192.168.0.2", 1}},
         true,
         "00 00 00 00 01 0A 00 00 0A 84 4E 01 C0 A8 00 02 01 00 02",
         "06 00 00 00 00 08 01 0A 00 00 0A 84 4E 01 C0 A8 00 02 01 00 00 02"},
        {"the same servers all shown",
         {{"10.0.0.1", 15300, false}, {"10.0.0.1", 9999, false}, {"10.0.0.10", 20100}, {"192.168.0.2", 1}},
         false,
         "00 00 00 00 01 0A 00 00 0A 84 4E 01 0A 00 00 01 C4 3B 01 0A 00 00 01 0F 27 01 C0 A8 00 02 01 00 02",
         "06 00 00 00 00 08 01 0A 00 00 0A 84 4E 02 0A 00 00 01 C4 3B 0F 27 01 C0 A8 00 02 01 00 00 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProtocolState();
        hideBanIgnoringServers = c.hide;
        list(c.servers);
        EXPECT_EQ(Hex(sendSingle()), c.single);
        NETWORK_ClearBuffer(&sendBuffer);
        // Sent directly rather than through sendParts, because the raw bytes are compared here and
        // not the parsed blocks.
        MASTER_SendServerListParts(launcher);
        EXPECT_EQ(takeRepliesTo(launcher), std::vector<std::string>{c.parts});
        EXPECT_EQ(takeConsole(), "");
    }
}

// The cases hold the limit from both sides: 1023 counted bytes stay in one part, 1024 open the
// next. The count leaves out the two closing bytes, so a part of 1023 is 1025 bytes long in its
// datagram. Two blocks of 252 ports cannot share the first part but can share a later one, whose
// header counts one byte less.
TEST_F(ServerLists, ABlockGoesWholeIntoThePartThatCanTakeIt)
{
    // Block sizes are 5 + 2k; the first part counts 6 header bytes, later ones 5.
    struct Case {
        std::vector<int> portsPerIp;
        Shape shape;
    } cases[] = {
        {{167, 167, 167}, {{167, 167, 167}}},           // 6 + 3 * 339 = 1023
        {{167, 167, 168}, {{167, 167}, {168}}},         // 1025
        {{252, 252}, {{252}, {252}}},                   // 6 + 2 * 509 = 1024
        {{252, 252, 252}, {{252}, {252, 252}}},         // 5 + 2 * 509 = 1023
        {{252, 252, 252, 1}, {{252}, {252, 252}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.portsPerIp));
        ResetProtocolState();
        // These texts sort in the order written, so the blocks come in the order of portsPerIp. A
        // case can have at most as many entries as there are addresses here.
        const char* ips[] = {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5"};
        for (std::size_t i = 0; i < c.portsPerIp.size(); ++i)
            listOnIp(ips[i], c.portsPerIp[i]);
        std::vector<ListPart> parts = sendParts();
        EXPECT_EQ(shapeOf(parts), c.shape);
        EXPECT_EQ(carried(parts), listedTexts());
    }
}

// Ten ports make a block of 5 + 2 * 10 = 25 bytes. Forty give 6 + 1000 = 1006 counted bytes and
// one more would give 1031, past the limit, so 100 blocks split into 40, 40 and 20.
TEST_F(ServerLists, BlocksOfTwentyFiveBytesFillFortyToAPart)
{
    for (int ip = 0; ip < 100; ++ip)
        listOnIp(("10.0.2." + std::to_string(ip)).c_str(), 10);
    NETWORK_ClearBuffer(&sendBuffer);
    MASTER_SendServerListParts(launcher);
    std::vector<SentMessage> sent = takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes.size(), 6u + 40 * 25 + 2);
    EXPECT_EQ(sent[1].bytes.size(), 6u + 40 * 25 + 2);
    EXPECT_EQ(sent[2].bytes.size(), 6u + 20 * 25 + 2);
    std::vector<ListPart> parts;
    for (const SentMessage& message : sent)
        parts.push_back(ParseListPart(message.bytes));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].number, static_cast<int>(i));
        EXPECT_EQ(parts[i].endCode, i == 2 ? REPLY_LIST_END : REPLY_PART_END);
    }
    EXPECT_EQ(carried(parts), listedTexts());
}

TEST_F(ServerLists, AFailedSendLeavesTheOtherPartsToGo)
{
    for (int ip = 0; ip < 100; ++ip)
        listOnIp(("10.0.2." + std::to_string(ip)).c_str(), 10);
    // One queued error fails one send, the first, so part 0 is lost. The remaining parts keep
    // their numbers 1 and 2, which is why sendParts, which expects a start at 0, is not used here.
    fake.sendErrors.push_back({SocketCondition::Other, 1});
    NETWORK_ClearBuffer(&sendBuffer);
    MASTER_SendServerListParts(launcher);
    std::vector<SentMessage> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ParseListPart(sent[0].bytes).number, 1);
    EXPECT_EQ(ParseListPart(sent[1].bytes).number, 2);
    EXPECT_EQ(takeConsole(), "NETWORK_LaunchPacket: Error #1\n");
}

// A block's count is a single byte, so it holds at most 255 ports and the rest go into another
// block of the same IP. With 600 servers the blocks are 255, 255 and 90: two full ones need 6 + 2
// * 515 = 1036 bytes, so the second opens a new part, where the 90 still fit.
TEST_F(ServerLists, AnIpWithMoreServersThanABlockCountsGetsSeveralBlocks)
{
    struct Case {
        int servers;
        int hiddenEvery;
        Shape shape;
    } cases[] = {
        {255, 0, {{255}}},
        {256, 0, {{255, 1}}},
        {400, 4, {{255, 45}}},  // 300 listed
        {600, 0, {{255}, {255, 90}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.servers);
        ResetProtocolState();
        listOnIp("10.0.3.1", c.servers, c.hiddenEvery);
        std::vector<ListPart> parts = sendParts();
        EXPECT_EQ(shapeOf(parts), c.shape);
        for (const ListPart& part : parts)
            for (const ListBlock& block : part.blocks)
                EXPECT_EQ(block.ip, "10.0.3.1");
        EXPECT_EQ(carried(parts), listedTexts());
        EXPECT_EQ(takeConsole(), "");
    }
}

// 145 blocks count 6 + 145 * 7 = 1021 bytes and one more would pass 1023. The part number is one
// byte, which ends the list at 256 * 145 = 37120 servers. The launcher's address is written out in
// the expected console lines, so the two must change together.
TEST_F(ServerLists, AListBeyondTheLastPartNumberEndsWithPart255)
{
    // One-port blocks of 7 bytes: 145 to a part, so 256 parts carry 37120 servers.
    struct Case {
        int servers;
        std::string console;
    } cases[] = {
        {37120, ""},
        {37121, "* Server list to 10.9.9.9:5000 cut to 37120 of 37121 servers: no more fit 256 parts.\n"},
        {37200, "* Server list to 10.9.9.9:5000 cut to 37120 of 37200 servers: no more fit 256 parts.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.servers);
        ResetProtocolState();
        listManyIps(c.servers);
        std::vector<ListPart> parts = sendParts();
        ASSERT_EQ(parts.size(), 256u);
        EXPECT_EQ(parts.back().number, 255);
        EXPECT_EQ(carried(parts), listedTexts(37120));
        EXPECT_EQ(takeConsole(), c.console);
    }
}

// 1169 entries make 4 + 7 * 1169 + 1 = 8188 bytes; one more would make 8195 and is dropped whole,
// so the end byte always has its place.
TEST_F(ServerLists, ASingleDatagramCarriesWholeEntriesAndItsEndByte)
{
    struct Case {
        int listed;
        int hidden;
        std::size_t entries;
        std::string console;
    } cases[] = {
        {1169, 0, 1169, ""},
        {1169, 30, 1169, ""},
        {1170, 0, 1169, "* Server list to 10.9.9.9:5000 cut to 1169 of 1170 servers: no more fit one datagram.\n"},
        {1500, 0, 1169, "* Server list to 10.9.9.9:5000 cut to 1169 of 1500 servers: no more fit one datagram.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        ResetProtocolState();
        listManyIps(c.listed + c.hidden);
        // Hidden servers spread over the list take no room.
        int index = 0;
        for (auto& [key, server] : serverList) {
            // Hides the servers at 0, 39, 78 and so on until c.hidden are hidden; 30 of them reach
            // index 1131 of 1199. The flags change before this case's first request, so no reply
            // of this case was built from the old ones.
            if (index % 39 == 0 && index / 39 < c.hidden)
                server.enforcesBanList = false;
            ++index;
        }

        Bytes reply = sendSingle();
        // Fatal on a mismatch, since the loop below indexes the reply by this exact length.
        ASSERT_EQ(reply.size(), 4 + 7 * c.entries + 1);
        EXPECT_EQ(Hex(Bytes(reply.begin(), reply.begin() + 4)), "00 00 00 00");
        EXPECT_EQ(reply.back(), REPLY_LIST_END);
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < c.entries; ++i) {
            const std::uint8_t* entry = &reply[4 + 7 * i];
            ASSERT_EQ(entry[0], REPLY_LIST_ENTRY);
            texts.push_back(std::to_string(entry[1]) + "." + std::to_string(entry[2]) + "." +
                            std::to_string(entry[3]) + "." + std::to_string(entry[4]) + ":" +
                            std::to_string(entry[5] | (entry[6] << 8)));
        }
        // The same order as the registry, so a cut list loses its tail and nothing from the
        // middle.
        EXPECT_EQ(texts, listedTexts(c.entries));
        EXPECT_EQ(takeConsole(), c.console);
    }
}

TEST_F(ServerLists, BlockHelpers)
{
    // An empty block must take no bytes at all: a count of 0 written into a part would read as the
    // end of its blocks.
    std::vector<std::uint16_t> none;
    std::vector<std::uint16_t> two = {NETWORK_HostToNetworkShort(15300), NETWORK_HostToNetworkShort(1)};
    EXPECT_EQ(MASTER_ServerBlockSize(none), 0);
    EXPECT_EQ(MASTER_ServerBlockSize(two), 9);

    NETWORK_ClearBuffer(&sendBuffer);
    MASTER_WriteServerBlock(TestAddress("1.2.3.4", 0), none, &sendBuffer.stream);
    EXPECT_EQ(NETWORK_BufferLength(&sendBuffer), 0);
    MASTER_WriteServerBlock(TestAddress("1.2.3.4", 0), two, &sendBuffer.stream);
    EXPECT_EQ(Hex(Bytes(sendBuffer.storage, sendBuffer.storage + NETWORK_BufferLength(&sendBuffer))),
              "02 01 02 03 04 C4 3B 01 00");
}

TEST_F(ServerLists, RepliesKeptBetweenChangesMatchFreshOnes)
{
    // Each round changes the registry or what launchers may see, the way the
    // master does, then asks for both replies: once as kept, once built anew.
    std::mt19937 random(20261221);
    // Outside the 10.0.x.x range that randomServer draws from, so adding and removing it can never
    // touch a server of the test.
    const NetAddress keep = TestAddress("10.200.0.1", 1);
    // Only 3 * 4 IPs and 300 ports, so that many servers share an IP and inserts and removals
    // sometimes meet an address already listed.
    auto randomServer = [&]() {
        NetAddress address = TestAddress("10.0.0.0", 0);
        address.octets[2] = static_cast<std::uint8_t>(random() % 3);
        address.octets[3] = static_cast<std::uint8_t>(random() % 4);
        address.port = NETWORK_HostToNetworkShort(static_cast<std::uint16_t>(1000 + random() % 300));
        return address;
    };
    auto bothReplies = [&]() {
        NETWORK_ClearBuffer(&sendBuffer);
        MASTER_SendServerList(launcher);
        NETWORK_ClearBuffer(&sendBuffer);
        MASTER_SendServerListParts(launcher);
        std::vector<std::string> replies;
        for (const SentMessage& message : takeSent())
            replies.push_back(Hex(message.bytes));
        // The console is compared too, so a cut reply must report the same numbers whether kept or
        // new. Anything that the round's change itself sent or printed would also show, as a
        // difference from the second call.
        replies.push_back(takeConsole());
        return replies;
    };
    for (int round = 0; round < 300; ++round) {
        switch (random() % 5) {
        case 0:
        case 1:
            for (int i = 0, n = 1 + random() % 40; i < n; ++i)
                serverList.insert(ListedServer(randomServer(), random() % 3 != 0));
            break;
        case 2:
            for (int i = 0, n = 1 + random() % 20; i < n; ++i)
                serverList.remove(randomServer());
            break;
        case 3:
            // A listed server's challenge that says whether it enforces the ban list.
            for (auto& [text, server] : serverList) {
                if (random() % 4 == 0) {
                    // Same id text and revision as ListedServer gives, so only the enforcement
                    // flag can change. The registry is being walked meanwhile, so the challenge
                    // has to update the entry in place.
                    fake.queueMessage(server.address, ServerChallenge("id", random() % 2, 3000));
                    handleQueued();
                }
            }
            break;
        case 4:
            // Changes no server, yet changes what both replies must show, so a kept reply cannot
            // depend on the registry alone.
            hideBanIgnoringServers = !hideBanIgnoringServers;
            break;
        }
        std::vector<std::string> kept = bothReplies();
        // The pair leaves the contents as they were but counts as a change, which forces the
        // second call to build anew. A kept reply that missed this round's change then differs
        // from it.
        serverList.insert(ListedServer(keep));
        serverList.remove(keep);
        EXPECT_EQ(kept, bothReplies()) << "round " << round << ", " << serverList.size() << " servers";
    }
}

}  // namespace

TEST_F(ServerLists, ARegistryChangeWithinASendBatchLeavesEarlierRepliesAsTheyWere)
{
    // Gathered sends carry the kept reply without a copy: a rebuild while they
    // wait must not reach into them.
    const NetAddress second = TestAddress("10.9.9.10", 5000);
    list({{"10.0.0.1", 1000}, {"10.0.0.2", 1000}});
    const Bytes before = sendSingle();
    const std::vector<ListPart> partsBefore = sendParts();
    serverList.insert(ListedServer(TestAddress("10.0.0.3", 1000)));
    const Bytes after = sendSingle();
    serverList.remove(TestAddress("10.0.0.3", 1000));
    // Guards the test itself: with equal replies the comparisons below could not tell an old one
    // from a rebuilt one.
    ASSERT_NE(before, after);

    TurnOutput output;
    NETWORK_OpenTurnOutput(&output);
    MASTER_SendServerList(launcher);
    MASTER_SendServerListParts(launcher);
    serverList.insert(ListedServer(TestAddress("10.0.0.3", 1000)));
    // Needs the three-server reply while the two-server ones may still be waiting, and goes to
    // another address so that the datagrams can be told apart.
    MASTER_SendServerList(second);
    output.close();

    std::vector<SentMessage> sent = takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(NETWORK_CompareAddress(sent[0].to, launcher, false));
    EXPECT_EQ(Hex(sent[0].bytes), Hex(before));
    // Two blocks, one for each IP listed when it was sent; a third would mean the later insert had
    // reached into it.
    EXPECT_EQ(ParseListPart(sent[1].bytes).blocks.size(), partsBefore[0].blocks.size());
    EXPECT_TRUE(NETWORK_CompareAddress(sent[2].to, second, false));
    EXPECT_EQ(Hex(sent[2].bytes), Hex(after));
}

TEST_F(ServerLists, ARebuildToTheSameSizeWithinATurnLeavesEarlierRepliesAsTheyWere)
{
    // A rebuilt reply of the same size is likely to take the very memory of
    // the old one: the datagrams still held must have left before.
    list({{"10.0.0.1", 1000}, {"10.0.0.2", 1000}});
    const Bytes single = sendSingle();
    ASSERT_EQ(sendParts().size(), 1u);
    // Sent a second time because sendParts gives back only parsed parts, and the raw bytes are
    // needed for the comparison.
    MASTER_SendServerListParts(launcher);
    const Bytes part = takeSent().at(0).bytes;

    TurnOutput output;
    NETWORK_OpenTurnOutput(&output);
    MASTER_SendServerList(launcher);
    MASTER_SendServerListParts(launcher);
    // One server out and one in keeps the single reply at 4 + 2 * 7 + 1 = 19 bytes, with only the
    // last octet of one address different.
    serverList.remove(TestAddress("10.0.0.2", 1000));
    serverList.insert(ListedServer(TestAddress("10.0.0.3", 1000)));
    MASTER_SendServerList(launcher);
    MASTER_SendServerListParts(launcher);
    output.close();

    std::vector<SentMessage> sent = takeSent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(Hex(sent[0].bytes), Hex(single));
    EXPECT_EQ(Hex(sent[1].bytes), Hex(part));
    // Different bytes of equal length show that a rebuild took place and that it had the size this
    // test depends on.
    EXPECT_NE(Hex(sent[2].bytes), Hex(single));
    EXPECT_EQ(sent[2].bytes.size(), single.size());
}
