// The query tool's readers against the master's own writers, on generated
// lists; and each way a reply can be wrong, refused whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "master/server_list.h"
#include "query/replies.h"
#include "query/requests.h"
#include "tests/protocol_fixture.h"

namespace {

using query::BanLists;
using query::ReadStatus;
using query::ServerAddress;

// The list replies that the tests draw by calling the master's send functions directly go to this
// address. messages() keeps the bytes alone, so no expectation depends on who the recipient is.
const NetAddress launcher = TestAddress("10.9.9.9", 5000);

using Messages = std::vector<Bytes>;

// Feeds the messages in order; the status after the last one fed (or after
// the one that ended or broke the reply), and how many were fed.
ReadStatus feedAll(query::ReplyReader& reader, const Messages& messages, std::size_t* fed = nullptr)
{
    // With no messages at all the status stays More and the count 0, so a master that sent nothing
    // fails a test that expects Complete.
    ReadStatus status = ReadStatus::More;
    std::size_t count = 0;
    for (const Bytes& message : messages) {
        // Counted before the feed, so the message that completes or breaks the reply is included.
        // A count equal to the number of messages therefore means that the reader finished on the
        // last one and not earlier.
        ++count;
        status = reader.feed(message.data(), static_cast<std::int32_t>(message.size()));
        if (status != ReadStatus::More)
            break;
    }
    if (fed)
        *fed = count;
    return status;
}

// Puts a master's address into the form the readers report: the IP as a number with the first
// octet highest, and the port turned from network to host order. Without the port's conversion the
// lists could not be compared with ==.
ServerAddress serverAddress(const NetAddress& address)
{
    return {NETWORK_IpNumber(address), NETWORK_NetworkToHostShort(address.port)};
}

std::string entryText(std::mt19937& random)
{
    std::uniform_int_distribution<int> octet(0, 255);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // The test of i comes first, so the first two octets are always numbers and draw nothing
        // for the wildcard. The last two are decided independently, which also yields texts such
        // as "10.20.*.7".
        bool wildcard = i >= 2 && random() % 5 == 0;
        text += (i ? "." : "") + (wildcard ? std::string("*") : std::to_string(octet(random)));
    }
    return text;
}

// Repeated texts are not filtered out. The tests compare the received list with this one text by
// text, so its order and its duplicates count.
std::vector<std::string> entries(std::mt19937& random, std::size_t count)
{
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i)
        texts.push_back(entryText(random));
    return texts;
}

// Goes through the same setEntries as the fixture's SetList, but takes texts made at run time,
// which an initializer list of literals cannot hold.
void setList(IPList& list, const std::vector<std::string>& texts)
{
    std::vector<IPListEntry> stored;
    for (const std::string& text : texts)
        stored.push_back(TestIPListEntry(text));
    list.setEntries(std::move(stored));
}

class QueryReaders : public ProtocolTest {
protected:
    // The servers as the master holds and lists them, in the order it tells them.
    std::vector<ServerAddress> listRandomServers(std::mt19937& random, int ips, int mostPerIp)
    {
        // Filled after the insertions by walking serverList itself, because the replies are
        // compared in order and the order of insertion need not be the order in which the
        // container is walked.
        std::vector<ServerAddress> listed;
        std::uniform_int_distribution<int> perIp(1, mostPerIp);
        for (int i = 0; i < ips; ++i) {
            // The last two octets are i / 256 and i % 256, so different i give different IPs
            // whatever the random second octet is: i = 300 ends in "1.44". The servers of one i
            // thus share an IP that no other i uses.
            std::string ip = "10." + std::to_string(random() % 256) + "." + std::to_string(i / 256) + "." +
                             std::to_string(i % 256);
            for (int n = perIp(random); n > 0; --n) {
                auto port = static_cast<std::uint16_t>(1 + random() % 65535);
                // About one server in seven does not enforce the ban list, so the lists are also
                // drawn from a registry with servers of both kinds.
                bool enforces = random() % 7 != 0;
                ServerEntry server = ListedServer(TestAddress(ip.c_str(), port), enforces);
                // A port drawn twice for one IP is the same server, so it is skipped. An IP may
                // therefore end with fewer servers than perIp gave.
                if (serverList.find(server.address) != nullptr)
                    continue;
                serverList.insert(server);
            }
        }
        // MASTER_IsListed decides here what belongs in the expected list, so a server it turns
        // down is expected in neither reply.
        for (auto& [text, server] : serverList)
            if (MASTER_IsListed(server))
                listed.push_back(serverAddress(server.address));
        return listed;
    }

    Messages partsReply()
    {
        // The reply is taken at once, which empties the record of sent messages. A list asked for
        // afterwards then starts with its own first message.
        MASTER_SendServerListParts(launcher);
        return messages();
    }

    Messages singleReply()
    {
        MASTER_SendServerList(launcher);
        return messages();
    }

    // Sets the global ban and exemption lists and has the master deliver them to one server at a
    // fixed address. The tests reset the protocol state before they call it a second time, so that
    // address is new to the registry on each call.
    Messages banlistDelivery(const std::string& idString, std::int32_t revision, const BanLists& lists)
    {
        setList(banList, lists.bans);
        setList(whiteList, lists.exemptions);
        ServerEntry* stored = serverList.insert(ListedServer(TestAddress("10.1.1.1", 4000), true, idString.c_str()));
        // Set on the stored entry before sending, since the revision picks the form of the
        // delivery: one message for 2906, numbered parts from 2907. ListedServer alone would leave
        // 3000.
        stored->revision = revision;
        MASTER_SendBanList(*stored);
        return messages();
    }

    // Takes whatever was sent since the last taking, in order and without the recipients. Messages
    // left untaken by an earlier step would stand in front of the reply under test.
    Messages messages()
    {
        Messages result;
        for (const SentMessage& sent : takeSent())
            result.push_back(sent.bytes);
        return result;
    }
};

TEST_F(QueryReaders, ReadListsAsTheMasterWritesThem)
{
    // A fixed seed makes the generator repeat its numbers on each run, so a list that fails comes
    // up again. The shapes share one generator, so a shape's servers depend on those before it in
    // the table.
    std::mt19937 random(7);
    // Empty; one IP; many small runs (several parts); long runs of one IP
    // (blocks cut at 255 ports); thousands, past what one datagram holds.
    const struct {
        int ips;
        int mostPerIp;
    } shapes[] = {{0, 1}, {1, 1}, {3, 4}, {200, 3}, {4, 600}, {3000, 2}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.ips) + " IPs of up to " + std::to_string(shape.mostPerIp));
        // Without the reset the servers of the shape before would stay in the registry, and the
        // lists would no longer have the size that the trace names.
        ResetProtocolState();
        std::vector<ServerAddress> listed = listRandomServers(random, shape.ips, shape.mostPerIp);

        Messages parts = partsReply();
        query::PartsListReader partsReader;
        std::size_t fed = 0;
        // An assertion rather than an expectation, because the servers read from a reply that
        // broke off say nothing about the rest. It covers the shape without servers too: an empty
        // list still has to arrive as a complete reply.
        ASSERT_EQ(feedAll(partsReader, parts, &fed), ReadStatus::Complete) << partsReader.error();
        EXPECT_EQ(fed, parts.size());
        EXPECT_EQ(partsReader.parts, static_cast<int>(parts.size()));
        EXPECT_EQ(partsReader.servers, listed);

        Messages single = singleReply();
        ASSERT_EQ(single.size(), 1u);
        query::LegacyListReader singleReader;
        ASSERT_EQ(feedAll(singleReader, single), ReadStatus::Complete) << singleReader.error();
        // An entry takes 7 bytes: its code, four octets and the port. After the 4 bytes of the
        // begin code, 1169 entries and the end byte make 4 + 8183 + 1 = 8188 bytes, while one more
        // entry would pass 8192. A longer list is expected cut to its first 1169 servers.
        std::vector<ServerAddress> fitting(listed.begin(), listed.begin() + std::min<std::size_t>(listed.size(), 1169));
        EXPECT_EQ(singleReader.servers, fitting);
        // A list must not be mistaken for a refusal, not even the empty one, whose begin code and
        // end byte make 5 bytes, one more than a refusal has.
        EXPECT_EQ(query::QUERY_Refusal(single[0].data(), static_cast<std::int32_t>(single[0].size())),
                  query::Refusal::None);
    }
}

TEST_F(QueryReaders, ReadBanListsAsTheMasterDeliversThem)
{
    std::mt19937 random(11);
    // Both empty; bans alone; exemptions alone; many parts; a list past 256 parts.
    const struct {
        std::size_t bans;
        std::size_t exemptions;
    } shapes[] = {{0, 0}, {1, 0}, {0, 3}, {300, 40}, {40000, 5}};
    for (const auto& shape : shapes) {
        for (const std::string idString : {"", "server one"}) {
            // The two revisions stand on either side of the change of form: 2906 still gets the
            // whole list in one message, 2907 is the first to get parts.
            for (std::int32_t revision : {2906, 2907}) {
                SCOPED_TRACE(std::to_string(shape.bans) + " bans, " + std::to_string(shape.exemptions) +
                             " exemptions, revision " + std::to_string(revision) + ", id \"" + idString + "\"");
                ResetProtocolState();
                BanLists lists{entries(random, shape.bans), entries(random, shape.exemptions)};
                Messages delivered = banlistDelivery(idString, revision, lists);
                if (revision < 2907) {
                    ASSERT_EQ(delivered.size(), 1u);
                    query::BanlistMessageReader reader(idString);
                    ASSERT_EQ(feedAll(reader, delivered), ReadStatus::Complete) << reader.error();
                    // The one message holds as many as fit in 8192 bytes.
                    if (shape.bans < 1000) {
                        // At most 340 texts of up to 15 characters and a 0 make 5440 bytes, so the
                        // small shapes must arrive whole. The 40000 bans need at least 8 bytes
                        // each and cannot.
                        EXPECT_EQ(reader.received.bans, lists.bans);
                        EXPECT_EQ(reader.received.exemptions, lists.exemptions);
                    } else {
                        // Compares the texts that arrived with the same number from the front of
                        // the list: what does not fit is dropped from the end, and the order is
                        // kept.
                        EXPECT_TRUE(std::equal(reader.received.bans.begin(), reader.received.bans.end(),
                                               lists.bans.begin()));
                    }
                } else {
                    query::BanlistPartsReader reader(idString);
                    std::size_t fed = 0;
                    ASSERT_EQ(feedAll(reader, delivered, &fed), ReadStatus::Complete) << reader.error();
                    EXPECT_EQ(fed, delivered.size());
                    // A part carries its number in one byte, which starts again at 0 after 255.
                    // The reader's own count has to go on past 256, as the 40000 bans require.
                    EXPECT_EQ(reader.parts, static_cast<int>(delivered.size()));
                    EXPECT_EQ(reader.received.bans, lists.bans);
                    EXPECT_EQ(reader.received.exemptions, lists.exemptions);
                }
            }
        }
    }
}

TEST_F(QueryReaders, ReadTheVerificationRequestAndTheRefusals)
{
    // The entry is passed to the sender directly and never enters the registry, so the number is
    // the one chosen here and not one the master drew.
    ServerEntry entry = ListedServer(TestAddress("10.1.1.1", 4000), true, "abc");
    entry.verificationNumber = 0xFFFFFFFFu;  // reads as -1, yet is a number like any other
    MASTER_SendVerification(entry);
    Messages verify = messages();
    query::VerifyReader reader("abc");
    ASSERT_EQ(feedAll(reader, verify), ReadStatus::Complete) << reader.error();
    EXPECT_EQ(reader.number, 0xFFFFFFFFu);
    // The same message read for a server of another idString: one differing letter is enough to
    // make the answer wrong.
    query::VerifyReader other("abd");
    EXPECT_EQ(feedAll(other, verify), ReadStatus::Wrong);

    // A refusal is exactly four bytes, compared as one number. A byte more or less is none, and
    // neither is REPLY_BANNED + 0x100, whose lowest byte is still that of REPLY_BANNED. A reader
    // that looked at the first byte alone would fail these rows.
    const struct {
        Bytes message;
        query::Refusal refusal;
    } refusals[] = {
        {Message().longValue(REPLY_BANNED), query::Refusal::Banned},
        {Message().longValue(REPLY_IGNORED), query::Refusal::Ignored},
        {Message().longValue(REPLY_WRONG_VERSION), query::Refusal::WrongVersion},
        {Message().longValue(REPLY_BANNED).byte(0), query::Refusal::None},
        {Message().byte(REPLY_BANNED).byte(0).byte(0), query::Refusal::None},
        {Message().longValue(REPLY_PART_BEGIN), query::Refusal::None},
        {Message().longValue(REPLY_BANNED + 0x100), query::Refusal::None},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(query::QUERY_Refusal(c.message.data(), static_cast<std::int32_t>(c.message.size())), c.refusal)
            << Hex(c.message);
}

TEST_F(QueryReaders, APortOf65535IsReadAsAPort)
{
    // Both bytes of this port are 0xFF, which is -1 as a signed 16-bit number. A reader that
    // widened it with its sign, or kept -1 for "no port", would lose the server.
    serverList.insert(ListedServer(TestAddress("10.1.2.3", 65535)));
    query::PartsListReader parts;
    ASSERT_EQ(feedAll(parts, partsReply()), ReadStatus::Complete) << parts.error();
    query::LegacyListReader single;
    ASSERT_EQ(feedAll(single, singleReply()), ReadStatus::Complete) << single.error();
    const std::vector<ServerAddress> expected = {{0x0A010203u, 65535}};
    EXPECT_EQ(parts.servers, expected);
    EXPECT_EQ(single.servers, expected);
}

// A valid reply, changed in one way; the reader must refuse it, and say where.
struct Damage {
    const char* name;
    // Gets the whole list of messages and not one of them, so that a damage can also drop, repeat
    // or swap messages.
    std::function<void(Messages&)> change;
    const char* reason;  // part of the error text
};

Bytes& last(Messages& messages)
{
    // Returns a reference, so that a change made through it reaches the list. The list must not be
    // empty.
    return messages.back();
}

// Each damage of a valid reply fed to a fresh reader: refused with its
// reason, or, for a reply merely cut at a message's end ("no more"), not
// yet whole.
template <class Reader, class... Arguments>
void ExpectEachRefused(std::span<const Damage> damages, const Messages& valid, const Arguments&... arguments)
{
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Each damage works on its own copy, so the changes do not add up and valid serves the
        // next row unchanged.
        Messages changed = valid;
        damage.change(changed);
        // A reader remembers the part number it expects and what it has read so far, so one that
        // has been through a damaged reply cannot judge the next. The arguments are those its
        // constructor needs, such as the idString.
        Reader reader(arguments...);
        const ReadStatus status = feedAll(reader, changed);
        if (std::string(damage.reason) == "no more") {
            EXPECT_EQ(status, ReadStatus::More);
            continue;
        }
        EXPECT_EQ(status, ReadStatus::Wrong);
        // The status alone would also pass if the reader stumbled over something else. The text
        // ties the refusal to the damage that was made.
        EXPECT_NE(reader.error().find(damage.reason), std::string::npos) << reader.error();
    }
}

TEST_F(QueryReaders, AListReplyChangedInAnyWayIsWrongNeverWhole)
{
    // Three parts of blocks of one server each.
    for (int i = 0; i < 300; ++i)
        serverList.insert(
            ListedServer(TestAddress(("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200)).c_str(), 7)));
    // A block of one server takes 7 bytes, and a part of at most 1026 bytes spends 8 on its header
    // and end, which leaves room for 145 blocks. Two parts hold 290 of the 300 servers, so a third
    // is needed.
    const Messages reply = partsReply();
    // The damages below index up to m[2] without a check, and the expected part numbers rely on
    // this count.
    ASSERT_EQ(reply.size(), 3u);

    // Bytes 0 to 3 are the begin code, 4 the number, 5 the block mark and 6 the first block's
    // count. A part ends with a count of 0 and the end code, so taking 4 bytes off removes the
    // last port whole, and 3 leaves half of it. With the count at byte 6 raised to 2, the block
    // takes the next block's count 1 and octet 10 as a second port, and everything after is read
    // out of step.
    const Damage damages[] = {
        {"the first part cut by a byte", [](Messages& m) { m[0].pop_back(); }, "part 0"},
        {"the last part cut by a byte", [](Messages& m) { last(m).pop_back(); }, "cut short before its end byte"},
        {"a part cut inside a block", [](Messages& m) { m[1].resize(m[1].size() - 4); }, "cut short"},
        {"a part cut inside its last port", [](Messages& m) { m[1].resize(m[1].size() - 3); },
         "part 1: a block of 1 servers is cut short"},
        {"a part cut to its header", [](Messages& m) { m[1].resize(6); }, "cut short inside its blocks"},
        {"a part cut before its number", [](Messages& m) { m[1].resize(4); }, "before its number"},
        {"parts out of order", [](Messages& m) { std::swap(m[1], m[2]); }, "part number 2 came, not 1"},
        {"a part lost", [](Messages& m) { m.erase(m.begin() + 1); }, "part number 2 came, not 1"},
        {"a part twice", [](Messages& m) { m.insert(m.begin() + 1, m[0]); }, "part number 0 came, not 1"},
        {"a count above its ports", [](Messages& m) { m[0][6] = 2; }, ""},
        {"an unknown end code", [](Messages& m) { last(m).back() = 9; }, "ends with 9"},
        {"a last part that announces more", [](Messages& m) { last(m).back() = REPLY_PART_END; }, "no more"},
        {"a byte after the end", [](Messages& m) { m[1].push_back(0); }, "1 bytes after its end byte"},
        {"a wrong begin code", [](Messages& m) { m[0][0] = REPLY_LIST_BEGIN; }, "REPLY_PART_BEGIN"},
        {"no block mark", [](Messages& m) { m[2][5] = REPLY_LIST_ENTRY; }, "REPLY_SERVER_BLOCK"},
    };
    ExpectEachRefused<query::PartsListReader>(damages, reply);

    // One datagram: entries to REPLY_LIST_END and nothing after.
    const Messages single = singleReply();
    // The begin code fills bytes 0 to 3 and each entry 7 more, so 4 + 7 is the code of the second
    // entry, and one server has been read when it fails. Taking 2 bytes off removes the end byte
    // and half of the last port; that entry is number 299, counted from 0.
    const Damage singleDamages[] = {
        {"cut before its end", [](Messages& m) { m[0].pop_back(); }, "no REPLY_LIST_END"},
        {"cut inside an entry", [](Messages& m) { m[0].resize(m[0].size() - 3); }, "is cut short"},
        {"cut inside the last port", [](Messages& m) { m[0].resize(m[0].size() - 2); }, "entry 299 is cut short"},
        {"an unknown entry code", [](Messages& m) { m[0][4 + 7] = 9; }, "entry code 9 after 1 servers"},
        {"a byte after the end", [](Messages& m) { m[0].push_back(2); }, "1 bytes after REPLY_LIST_END"},
        {"a wrong begin code", [](Messages& m) { m[0][0] = REPLY_PART_BEGIN; }, "REPLY_LIST_BEGIN"},
        {"cut inside its begin code", [](Messages& m) { m[0].resize(3); }, "REPLY_LIST_BEGIN"},
    };
    ExpectEachRefused<query::LegacyListReader>(singleDamages, single);
}

TEST_F(QueryReaders, AListOf256PartsIsTheMostThatCanBeRead)
{
    query::PartsListReader reader;
    // A part without servers: the count 0 stands where the first block would begin, and the last
    // byte announces another part, as the status More below confirms.
    const Bytes middle = Message().longValue(REPLY_PART_BEGIN).byte(0).byte(REPLY_SERVER_BLOCK).byte(0).byte(7);
    for (int part = 0; part < 255; ++part) {
        Bytes message = middle;
        // Byte 4 is the part's number, and the loop sends 0 to 254 in order. None of these parts
        // may complete or break the reply.
        message[4] = static_cast<std::uint8_t>(part);
        ASSERT_EQ(reader.feed(message.data(), static_cast<std::int32_t>(message.size())), ReadStatus::More)
            << reader.error();
    }
    Bytes past = middle;
    // Number 255 is the last that one byte can hold, so a part that bears it and still announces
    // another is wrong. The server list's numbers do not start again at 0, as those of the ban
    // list do.
    past[4] = 255;
    EXPECT_EQ(reader.feed(past.data(), static_cast<std::int32_t>(past.size())), ReadStatus::Wrong);
    EXPECT_NE(reader.error().find("past the last part number"), std::string::npos) << reader.error();
}

// A reply past what a master sends is wrong, however well formed, so that a
// sender cannot make the tool hold more than the fullest real reply: the
// most a master sends is read whole, one entry, byte or part more is not.
TEST_F(QueryReaders, AReplyPastWhatAMasterSendsIsWrong)
{
    // Two full lists of the longest texts, as the master delivers them.
    const std::vector<std::string> longest(65536, "255.255.255.255");
    // Both lists are full at once, and each text has the longest form, 15 characters. This is the
    // upper end that must still be read whole, before the cases below go one step past it.
    const Messages full = banlistDelivery("id", 2907, {longest, longest});
    query::BanlistPartsReader whole("id");
    ASSERT_EQ(feedAll(whole, full), ReadStatus::Complete) << whole.error();
    EXPECT_EQ(whole.received.bans.size(), 65536u);
    EXPECT_EQ(whole.received.exemptions.size(), 65536u);

    // A part of its own before the last: one ban more, one exemption more,
    // or an entry a character longer than any a master holds.
    auto part = [](int number, std::uint8_t kind, const std::string& text) {
        // Laid out as the master's parts are: code, "id" and its 0, the number, then one entry and
        // the end byte. BANLIST_PART_END says that more parts follow, which lets the part stand in
        // front of a full delivery.
        return Bytes(Message().byte(TO_SERVER_BANLIST_PART).text("id").byte(number & 0xFF).byte(kind).text(text).byte(
            BANLIST_PART_END));
    };
    const struct {
        const char* name;
        std::vector<std::string> bans;
        std::vector<std::string> exemptions;
        Bytes extra;
        std::string error;
    } cases[] = {
        {"a ban more", longest, {}, part(0, BANLIST_ENTRY_BAN, "1.2.3.4"), "more than 65536 bans"},
        {"an exemption more", {}, longest, part(0, BANLIST_ENTRY_EXEMPTION, "1.2.3.4"), "more than 65536 exemptions"},
        {"an entry too long", {}, {}, part(0, BANLIST_ENTRY_BAN, "255.255.255.2555"),
         "an entry of 16 characters, longer than a master's (at most 15)"},
    };
    // The list opposite the one that overflows is left empty. An exemption sent ahead of bans
    // would be refused for the order of its entries before any count was reached.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProtocolState();
        Messages delivered = banlistDelivery("id", 2907, {c.bans, c.exemptions});
        query::BanlistPartsReader reader("id");
        // The extra part goes first; the master's parts follow, numbered on.
        Messages fed = {c.extra};
        for (std::size_t i = 0; i < delivered.size(); ++i) {
            Bytes message = delivered[i];
            // Byte 4 is the number, after the code and the three bytes of "id" with its 0. The
            // extra part has taken number 0, so each delivered part moves up by one, and the cast
            // wraps it: the part at i = 255 gets 0.
            message[4] = static_cast<std::uint8_t>(i + 1);
            fed.push_back(message);
        }
        // In the case of the entry that is too long, only the extra part is fed, so the refusal
        // can come from nothing but that entry.
        if (c.bans.empty() && c.exemptions.empty())
            fed.resize(1);
        EXPECT_EQ(feedAll(reader, fed), ReadStatus::Wrong);
        EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
    }

    // Parts of one entry, or none, come at most two full lists and one more.
    query::BanlistPartsReader parts("id");
    // This is 131073: one part for each of the 131072 entries of two full lists, and one beyond
    // them. The loop feeds exactly that many parts and each must be accepted.
    const int mostParts = 2 * 65536 + 1;
    for (int number = 0; number < mostParts; ++number) {
        const Bytes empty = Message().byte(TO_SERVER_BANLIST_PART).text("id").byte(number & 0xFF).byte(BANLIST_PART_END);
        ASSERT_EQ(parts.feed(empty.data(), static_cast<std::int32_t>(empty.size())), ReadStatus::More)
            << number << ": " << parts.error();
    }
    // Its number, 131073 & 0xFF = 1, is the one due next, and its end byte closes the reply
    // properly. The number of parts is all that is left to refuse.
    const Bytes past = Message().byte(TO_SERVER_BANLIST_PART).text("id").byte(mostParts & 0xFF).byte(BANLIST_END);
    EXPECT_EQ(parts.feed(past.data(), static_cast<std::int32_t>(past.size())), ReadStatus::Wrong);
    EXPECT_NE(parts.error().find("more parts than a master sends"), std::string::npos) << parts.error();

    // A part of the list holds at most 1026 bytes: blocks of 252 and 252
    // servers fill it, blocks of 200, 200 and 102 pass it by one byte.
    auto listPart = [](std::initializer_list<int> blocks) {
        Message message;
        message.longValue(REPLY_PART_BEGIN).byte(0).byte(REPLY_SERVER_BLOCK);
        for (int count : blocks) {
            // A block costs 5 bytes for its count and IP and 2 for each port. With the 8 bytes of
            // header and end, 252 and 252 servers make 8 + 10 + 1008 = 1026, and 200, 200 and 102
            // make 8 + 15 + 1004 = 1027. Ports come in pairs of bytes, so it takes an odd number
            // of blocks to reach an odd size.
            message.byte(count).byte(10).byte(0).byte(0).byte(1);
            for (int i = 0; i < count; ++i)
                message.shortValue(1000 + i);
        }
        // The 0 stands in the place of a block's count and ends the blocks; the code after it ends
        // the whole list.
        return Bytes(message.byte(0).byte(REPLY_LIST_END));
    };
    const Bytes fullest = listPart({252, 252});
    const Bytes tooLong = listPart({200, 200, 102});
    // The sizes are checked first, because the feeds below pass 1026 and 1027 as plain numbers and
    // the limit is tested to the byte.
    ASSERT_EQ(fullest.size(), 1026u);
    ASSERT_EQ(tooLong.size(), 1027u);
    query::PartsListReader fits;
    EXPECT_EQ(fits.feed(fullest.data(), 1026), ReadStatus::Complete) << fits.error();
    EXPECT_EQ(fits.servers.size(), 504u);
    query::PartsListReader passes;
    EXPECT_EQ(passes.feed(tooLong.data(), 1027), ReadStatus::Wrong);
    EXPECT_NE(passes.error().find("1027 bytes long, more than a master's part (at most 1026)"), std::string::npos)
        << passes.error();
}

TEST_F(QueryReaders, ABanListChangedInAnyWayIsWrongNeverWhole)
{
    std::mt19937 random(3);
    const BanLists lists{entries(random, 300), entries(random, 20)};
    const Messages parts = banlistDelivery("id", 2907, lists);
    // Losing the second part must make number 2 come after 0, so there has to be a third.
    ASSERT_GE(parts.size(), 3u);
    // Where the part's entries begin: code, "id", its 0, the number.
    const std::size_t firstEntry = 1 + 3 + 1;

    const Damage partDamages[] = {
        {"a part cut by its end byte", [](Messages& m) { m[0].pop_back(); }, "cut short before its end byte"},
        {"a part cut inside an entry", [](Messages& m) { m[1].resize(m[1].size() - 3); }, "entry is cut short"},
        {"a part cut in its idString", [](Messages& m) { m[1].resize(2); }, "in its idString"},
        {"a part cut before its number", [](Messages& m) { m[1].resize(4); }, "before its number"},
        {"parts out of order", [](Messages& m) { std::swap(m[0], m[1]); }, "number 1 came, not 0"},
        {"a part lost", [](Messages& m) { m.erase(m.begin() + 1); }, "number 2 came, not 1"},
        {"an unknown entry kind", [](Messages& m) { m[0][firstEntry] = 9; }, "the code 9"},
        {"a ban after an exemption", [&lists](Messages& m) { last(m)[last(m).size() - 2 - lists.exemptions.back().size() - 1] = 0; },
         "comes after an exemption"},
        {"an empty entry", [](Messages& m) { m[0].insert(m[0].begin() + firstEntry, {0, 0}); }, "empty entry"},
        {"another idString", [](Messages& m) { m[1][1] = 'x'; }, "another idString"},
        {"a wrong message code", [](Messages& m) { m[0][0] = TO_SERVER_BANLIST; }, "not TO_SERVER_BANLIST_PART"},
        {"a byte after the end", [](Messages& m) { m[1].push_back(3); }, "1 bytes after its end byte"},
        {"the last part announcing more", [](Messages& m) { last(m).back() = BANLIST_PART_END; }, "no more"},
    };
    ExpectEachRefused<query::BanlistPartsReader>(partDamages, parts, "id");

    // Clears the server and the lists of the first delivery, so that the second comes from a
    // registry where its address is new.
    ResetProtocolState();
    // The message is 36 bytes long: the code, "id" with its 0, the ban count at 4, two texts of 8
    // bytes, the exemption count at 24 and one text of 8. The exemption count is thus 12 bytes
    // from the end, the offset used by two of the damages below.
    const BanLists small{{"1.2.3.4", "5.6.7.*"}, {"9.9.9.9"}};
    const Messages single = banlistDelivery("id", 2906, small);
    ASSERT_EQ(single.size(), 1u);
    const std::size_t banCount = 1 + 3;  // after the code and "id"
    // The counts are four bytes, lowest first, so banCount + 3 is the highest: 0x7F there makes a
    // count far beyond the message, 0x80 a negative one. A ban count of 1 leaves "5.6." to be read
    // as the exemption count, 0x2E362E35.
    const Damage singleDamages[] = {
        {"a ban count above its texts", [](Messages& m) { m[0][banCount] = 3; }, ""},
        {"a ban count below its texts", [](Messages& m) { m[0][banCount] = 1; }, ""},
        {"an exemption count above its texts", [](Messages& m) { m[0][m[0].size() - 12] = 2; }, "exemptions"},
        {"a count past the message", [](Messages& m) { m[0][banCount + 3] = 0x7F; }, "bytes"},
        {"a negative count", [](Messages& m) { m[0][banCount + 3] = 0x80; }, "announces -"},
        {"cut before the exemptions' count", [](Messages& m) { m[0].resize(m[0].size() - 12); }, "count of exemptions"},
        {"cut inside the last text", [](Messages& m) { m[0].pop_back(); }, "carries 0"},
        {"a byte after the exemptions", [](Messages& m) { m[0].push_back(0); }, "1 bytes after the exemptions"},
        {"another idString", [](Messages& m) { m[0][2] = 'x'; }, "another idString"},
        {"a wrong message code", [](Messages& m) { m[0][0] = TO_SERVER_BANLIST_PART; }, "not TO_SERVER_BANLIST"},
        {"an empty entry",
         [](Messages& m) { m[0] = Message().byte(TO_SERVER_BANLIST).text("id").longValue(1).text("").longValue(0); },
         "empty entry among its bans"},
    };
    ExpectEachRefused<query::BanlistMessageReader>(singleDamages, single, "id");
}

TEST_F(QueryReaders, TheRequestsAreTheOnesTheMasterServes)
{
    // Each request, written by the tool's writers and encoded, is handled by
    // the master as its own kind.
    const NetAddress server = TestAddress("10.3.3.3", 6000);
    // Here the revision comes before the enforcement byte, the other way round from the fixture's
    // ServerChallenge. The checks on the listed server below would notice the two being swapped.
    receive(server, query::QUERY_ServerChallenge("tool", 2907, 0));
    Messages verify = messages();
    ASSERT_EQ(verify.size(), 1u);
    query::VerifyReader reader("tool");
    ASSERT_EQ(feedAll(reader, verify), ReadStatus::Complete) << reader.error();
    // The answer has to return the number just read from the verification request, since the
    // master enters the server in serverList only through this exchange.
    receive(server, query::QUERY_VerifyAnswer("tool", reader.number));
    const ServerEntry* listed = serverList.find(server);
    ASSERT_NE(listed, nullptr);
    EXPECT_FALSE(listed->enforcesBanList);
    EXPECT_EQ(listed->revision, 2907);
    query::BanlistPartsReader banlist("tool");
    // The verified server is sent the ban list without asking for it, and as revision 2907 it gets
    // parts. They are taken here so that they do not mix with the list replies below.
    EXPECT_EQ(feedAll(banlist, messages()), ReadStatus::Complete) << banlist.error();
    receive(server, query::QUERY_BanlistReceipt("tool"));
    // Looked up again after the receipt, so the check sees the entry as the registry holds it now.
    EXPECT_TRUE(serverList.find(server)->banlistAcknowledged);

    // Put straight into the registry, with the enforcement that ListedServer gives by default. It
    // is the one server the two replies below should show.
    serverList.insert(ListedServer(TestAddress("10.4.4.4", 7000)));
    receive(TestAddress("10.5.5.5", 1), query::QUERY_LauncherPartsRequest());
    query::PartsListReader parts;
    EXPECT_EQ(feedAll(parts, messages()), ReadStatus::Complete) << parts.error();
    EXPECT_EQ(parts.servers.size(), 1u);  // the tool's own server is hidden
    receive(TestAddress("10.5.5.6", 1), query::QUERY_LauncherLegacyRequest());
    query::LegacyListReader single;
    EXPECT_EQ(feedAll(single, messages()), ReadStatus::Complete) << single.error();
    // Both forms of the list must tell the same servers, though they were asked for by different
    // requests and read by different readers.
    EXPECT_EQ(single.servers, parts.servers);

    // And the codec round trip the tool puts them through.
    Bytes message = query::QUERY_ServerChallenge("tool", 2907, 0);
    Bytes datagram = query::QUERY_Encode(message);
    Bytes decoded;
    ASSERT_TRUE(query::QUERY_Decode(datagram.data(), static_cast<std::uint32_t>(datagram.size()), decoded, 64));
    EXPECT_EQ(decoded, message);
    // The last argument bounds the decoded size. The text "tool" with its 0 alone takes 5 bytes,
    // so a bound of 4 must make the decoding fail, while 64 leaves ample room.
    EXPECT_FALSE(query::QUERY_Decode(datagram.data(), static_cast<std::uint32_t>(datagram.size()), decoded, 4));
}

}  // namespace
