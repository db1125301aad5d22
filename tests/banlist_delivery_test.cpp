// The ban list sent to one server: the single message of old revisions, the
// parts of newer ones with their size accounting, and the flags and line of
// every delivery.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "master/banlist_delivery.h"
#include "tests/protocol_fixture.h"

namespace {

const NetAddress address = TestAddress("10.0.0.1", 15300);
// A delivery prints this line once, however many datagrams or calls it takes.
const std::string sentLine = "-> Banlist sent to 10.0.0.1:15300.\n";

// Entry texts of 7 characters, "0.0.0.0" onwards, all different.
std::vector<std::string> ShortTexts(int first, int count)
{
    std::vector<std::string> texts;
    for (int i = first; i < first + count; ++i)
        texts.push_back(std::to_string(i / 1000 % 10) + "." + std::to_string(i / 100 % 10) + "." +
                        std::to_string(i / 10 % 10) + "." + std::to_string(i % 10));
    return texts;
}

void SetTexts(IPList& list, const std::vector<std::string>& texts)
{
    std::vector<IPListEntry> entries;
    for (const std::string& text : texts)
        entries.push_back(TestIPListEntry(text));
    list.setEntries(std::move(entries));
}

// A part taken apart. The -1 of number and endCode means not read, as no byte of a message has
// that value.
struct BanlistPart {
    int number = -1;
    std::vector<std::pair<int, std::string>> entries;  // kind, text
    int endCode = -1;
};

// Reads a part for a server whose idString is `idString`, failing the test
// where its bytes are not a well-formed part.
BanlistPart ParseBanlistPart(const Bytes& bytes, const std::string& idString)
{
    BanlistPart part;
    // A part opens with its type byte, the idString and a 0 byte; the 0 is there even if the
    // idString is empty.
    Bytes header = {TO_SERVER_BANLIST_PART};
    header.insert(header.end(), idString.begin(), idString.end());
    header.push_back(0);
    // At least two bytes must follow the header, the part number and the end code: an empty part
    // such as CF 00 00 03 has just those.
    if (bytes.size() < header.size() + 2 || !std::equal(header.begin(), header.end(), bytes.begin())) {
        ADD_FAILURE() << "not a part: " << Hex(bytes);
        return part;
    }
    std::size_t at = header.size();
    part.number = bytes[at++];
    // The last byte is kept back for the end code, so the loop runs only while at least two bytes
    // remain. In CF 00 00 03 `at` is 3 after the number, 3 + 1 is not below 4, and the part has no
    // entries.
    while (at + 1 < bytes.size()) {
        int kind = bytes[at++];
        std::string text;
        while (at < bytes.size() && bytes[at] != 0)
            text += static_cast<char>(bytes[at++]);
        ++at;
        part.entries.emplace_back(kind, text);
    }
    // After a text cut off without its 0 byte, `at` is beyond the last byte, which fails here and
    // leaves endCode at -1.
    EXPECT_EQ(at + 1, bytes.size()) << "part does not end after its last text";
    part.endCode = at < bytes.size() ? bytes[at] : -1;
    return part;
}

// The one message of old revisions taken apart: no part number, kinds or end code, just two
// counted runs of texts.
struct SingleMessage {
    std::vector<std::string> bans;
    std::vector<std::string> exemptions;
};

// Reads a TO_SERVER_BANLIST for a server whose idString is `idString`: every
// count must be followed by exactly that many texts, and nothing after them.
SingleMessage ParseSingleMessage(const Bytes& bytes, const std::string& idString)
{
    SingleMessage message;
    std::size_t at = 0;
    // Reads up to the next 0 byte and steps over it. A message that ends first gives a failure and
    // leaves `at` beyond the end, which stops the loops below.
    auto text = [&] {
        std::string value;
        while (at < bytes.size() && bytes[at] != 0)
            value += static_cast<char>(bytes[at++]);
        EXPECT_LT(at, bytes.size()) << "text without its 0 byte";
        ++at;
        return value;
    };
    // A count is 4 bytes, lowest first: 01 00 00 00 is 1. If fewer are left, `at` moves to the end
    // and 0 is returned, so no text is read on the strength of it.
    auto count = [&] {
        if (at + 4 > bytes.size()) {
            ADD_FAILURE() << "count missing at " << at;
            at = bytes.size();
            return 0u;
        }
        // The top byte is made unsigned before the shift; as a promoted int, 0x80 or more shifted
        // by 24 would reach the sign bit.
        std::uint32_t value = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                              (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
        at += 4;
        return value;
    };
    EXPECT_EQ(bytes.at(at++), TO_SERVER_BANLIST);
    // An empty idString is left out altogether here, without even a 0 byte, unlike in a part. Two
    // empty lists therefore make 9 bytes: the type byte and two counts of 4.
    if (!idString.empty()) {
        EXPECT_EQ(text(), idString);
    }
    for (std::uint32_t n = count(); n > 0 && at < bytes.size(); --n)
        message.bans.push_back(text());
    for (std::uint32_t n = count(); n > 0 && at < bytes.size(); --n)
        message.exemptions.push_back(text());
    EXPECT_EQ(at, bytes.size()) << "bytes after the exemptions";
    return message;
}

class BanlistDelivery : public ProtocolTest {
protected:
    // Delivers to a stored server, as the registry does, and checks what
    // every delivery leaves behind.
    std::vector<Bytes> deliver(const std::string& idString, std::int32_t revision)
    {
        ServerEntry entry = ListedServer(address, true, idString.c_str());
        entry.revision = revision;
        entry.banlistSent = false;
        // Set beforehand so that the check below shows the delivery clearing it: a receipt for an
        // earlier list does not stand for this one.
        entry.banlistAcknowledged = true;
        ServerEntry* stored = serverList.insert(entry);
        MASTER_SendBanList(*stored);
        EXPECT_TRUE(stored->banlistSent);
        EXPECT_FALSE(stored->banlistAcknowledged);
        std::vector<Bytes> messages;
        for (const SentMessage& message : takeSent()) {
            EXPECT_TRUE(NETWORK_CompareAddress(message.to, address, false));
            messages.push_back(message.bytes);
        }
        return messages;
    }

    // Delivers at the lowest revision that is sent parts, and checks that the last part alone ends
    // with BANLIST_END and the others with BANLIST_PART_END.
    std::vector<BanlistPart> deliverParts(const std::string& idString)
    {
        std::vector<BanlistPart> parts;
        for (const Bytes& bytes : deliver(idString, MASTER_BANLIST_PARTS_REVISION))
            parts.push_back(ParseBanlistPart(bytes, idString));
        for (std::size_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(parts[i].endCode, i + 1 == parts.size() ? BANLIST_END : BANLIST_PART_END) << "part " << i;
        return parts;
    }
};

TEST_F(BanlistDelivery, MessagesByteForByte)
{
    // `messages` holds the expected bytes in hex. For one ban in parts they read: CF the type, 00
    // the end of the empty idString, 00 the part number, 00 the kind of entry, the text with its 0
    // byte, and 03 the end code. Revision 2907 is the first to get this form; 2906 and below, -1
    // included, get the single message.
    struct Case {
        const char* name;
        std::vector<IPListEntry> bans;
        std::vector<IPListEntry> exemptions;
        std::string idString;
        std::int32_t revision;
        std::vector<std::string> messages;
    } cases[] = {
        {"empty lists in parts", {}, {}, "", 2907, {"CF 00 00 03"}},
        {"empty lists in one message", {}, {}, "", 2906, {"CD 00 00 00 00 00 00 00 00"}},
        {"a negative revision is an old one", {}, {}, "", -1, {"CD 00 00 00 00 00 00 00 00"}},
        {"one ban in parts", {TestIPListEntry("1.2.3.4")}, {}, "", 3000, {"CF 00 00 00 31 2E 32 2E 33 2E 34 00 03"}},
        {"one ban in one message",
         {TestIPListEntry("1.2.3.4")},
         {},
         "",
         2906,
         {"CD 01 00 00 00 31 2E 32 2E 33 2E 34 00 00 00 00 00"}},
        {"the idString in parts", {}, {}, "abc", 2907, {"CF 61 62 63 00 00 03"}},
        {"the idString in one message", {}, {}, "abc", 0, {"CD 61 62 63 00 00 00 00 00 00 00 00 00"}},
        {"bans before exemptions, in parts",
         {TestIPListEntry("1.2.3.4")},
         {TestIPListEntry("10.0.*.*")},
         "",
         2907,
         {"CF 00 00 00 31 2E 32 2E 33 2E 34 00 01 31 30 2E 30 2E 2A 2E 2A 00 03"}},
        {"bans before exemptions, in one message",
         {TestIPListEntry("1.2.3.4")},
         {TestIPListEntry("10.0.*.*")},
         "",
         2906,
         {"CD 01 00 00 00 31 2E 32 2E 33 2E 34 00 01 00 00 00 31 30 2E 30 2E 2A 2E 2A 00"}},
        {"only the octet texts travel, duplicates too",
         {TestIPListEntry("1.2.3.4", "a comment", LocalSeconds(2030, 12, 31, 23, 59)), TestIPListEntry("1.2.3.4")},
         {},
         "",
         2906,
         {"CD 02 00 00 00 31 2E 32 2E 33 2E 34 00 31 2E 32 2E 33 2E 34 00 00 00 00 00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProtocolState();
        banList.setEntries(c.bans);
        whiteList.setEntries(c.exemptions);
        std::vector<std::string> messages;
        for (const Bytes& bytes : deliver(c.idString, c.revision))
            messages.push_back(Hex(bytes));
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(takeConsole(), sentLine);
    }
}

TEST_F(BanlistDelivery, ThreeHundredBansGoInThreeParts)
{
    std::vector<std::string> bans = ShortTexts(0, 300);
    SetTexts(banList, bans);
    std::vector<Bytes> messages = deliver("", 2907);
    ASSERT_EQ(messages.size(), 3u);
    // An entry in a part takes 9 bytes: kind, 7 characters, 0. With type, idString end, number and
    // end code that makes 4 + 127 * 9 = 1147 bytes for a full part and 4 + 46 * 9 = 418 for the
    // last.
    EXPECT_EQ(messages[0].size(), 1147u);
    EXPECT_EQ(messages[1].size(), 1147u);
    EXPECT_EQ(messages[2].size(), 418u);

    std::vector<std::string> carried;
    const std::size_t counts[] = {127, 127, 46};
    for (std::size_t i = 0; i < 3; ++i) {
        BanlistPart part = ParseBanlistPart(messages[i], "");
        EXPECT_EQ(part.number, static_cast<int>(i));
        EXPECT_EQ(part.entries.size(), counts[i]);
        EXPECT_EQ(part.endCode, i == 2 ? BANLIST_END : BANLIST_PART_END);
        for (auto& [kind, text] : part.entries) {
            EXPECT_EQ(kind, BANLIST_ENTRY_BAN);
            carried.push_back(text);
        }
    }
    EXPECT_EQ(carried, bans);
    EXPECT_EQ(takeConsole(), sentLine);
}

TEST_F(BanlistDelivery, PartSizeRuleAtItsBoundaries)
{
    // What a part may hold is counted as the idString's length plus 2, then each text with its 0
    // byte; the sum must stay below 1024. The kind byte of an entry is not in that sum. An entry
    // that fails the test opens the next part without a further test, so with an idString of 1014
    // the first part stays empty and each later one holds a single entry.
    struct Case {
        std::size_t idLength;
        int bans;
        int exemptions;
        std::vector<std::size_t> entriesPerPart;
    } cases[] = {
        {0, 127, 0, {127}},
        {0, 128, 0, {127, 1}},
        {0, 127, 1, {127, 1}},  // the exemption opens the next part
        {0, 200, 60, {127, 127, 6}},
        {5, 128, 0, {127, 1}},       // 7 + 127 * 8 = 1023 fits
        {6, 128, 0, {126, 2}},       // 8 + 127 * 8 = 1024
        {1013, 3, 0, {1, 1, 1}},     // 1015 + 8 = 1023 fits
        {1014, 3, 0, {0, 1, 1, 1}},  // 1016 + 8 = 1024: the first part goes out empty
    };
    for (const Case& c : cases) {
        std::string idString(c.idLength, 'x');
        SCOPED_TRACE("idString of " + std::to_string(c.idLength) + ", " + std::to_string(c.bans) + " bans, " +
                     std::to_string(c.exemptions) + " exemptions");
        ResetProtocolState();
        std::vector<std::string> bans = ShortTexts(0, c.bans);
        // Starts at 5000 so that no exemption has the text of a ban, and a mix-up of the two lists
        // would show.
        std::vector<std::string> exemptions = ShortTexts(5000, c.exemptions);
        SetTexts(banList, bans);
        SetTexts(whiteList, exemptions);

        std::vector<BanlistPart> parts = deliverParts(idString);
        std::vector<std::size_t> entriesPerPart;
        std::vector<std::pair<int, std::string>> carried;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].number, static_cast<int>(i));
            entriesPerPart.push_back(parts[i].entries.size());
            carried.insert(carried.end(), parts[i].entries.begin(), parts[i].entries.end());
        }
        EXPECT_EQ(entriesPerPart, c.entriesPerPart);
        // Bans first, then exemptions, in one unbroken run over the parts: 200 bans and 60
        // exemptions give parts of 127, 127 and 6, the second holding both kinds.
        std::vector<std::pair<int, std::string>> expected;
        for (const std::string& text : bans)
            expected.emplace_back(BANLIST_ENTRY_BAN, text);
        for (const std::string& text : exemptions)
            expected.emplace_back(BANLIST_ENTRY_EXEMPTION, text);
        EXPECT_EQ(carried, expected);
    }
}

TEST_F(BanlistDelivery, PartNumbersWrapAfter255)
{
    SetTexts(banList, ShortTexts(0, 256));
    // With this idString each ban needs a part of its own after an empty first one, so 256 bans
    // make 257 parts. The number is one byte: the last part, at index 256, is numbered 0 again.
    std::vector<BanlistPart> parts = deliverParts(std::string(1014, 'x'));
    ASSERT_EQ(parts.size(), 257u);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].number, static_cast<int>(i % 256));
        EXPECT_EQ(parts[i].entries.size(), i == 0 ? 0u : 1u);
    }
}

TEST_F(BanlistDelivery, AFailedSendStillCountsAsADelivery)
{
    SetTexts(banList, ShortTexts(0, 300));
    // Only the first datagram fails, so parts 1 and 2 still go out; part 0 is not sent again, and
    // the server is marked as sent all the same.
    fake.sendErrors.push_back({SocketCondition::Other, 1});
    std::vector<Bytes> messages = deliver("", 2907);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(ParseBanlistPart(messages[0], "").number, 1);
    EXPECT_EQ(ParseBanlistPart(messages[1], "").number, 2);
    // The sent line comes before the error, so it is printed ahead of the first datagram.
    EXPECT_EQ(takeConsole(), sentLine + "NETWORK_LaunchPacket: Error #1\n");
}

// A delivery spread over calls that may each send a few datagrams sends the
// very datagrams of the whole delivery at once, in order, with one line.
TEST_F(BanlistDelivery, ADeliveryCutAtAnyLimitGoesOnToTheSameDatagrams)
{
    struct Case {
        std::size_t idLength;
        int bans;
        int exemptions;
        std::uint64_t limit;
    } cases[] = {
        {0, 300, 0, 1},      // cut after every full part
        {0, 300, 0, 2},      // the last call sends the last part alone
        {0, 200, 60, 1},     // a cut where the exemptions begin
        {1014, 5, 3, 1},     // the empty first part, then one entry a part
        {1014, 5, 3, 3},
        {1013, 4, 0, 2},
        {2047, 3, 2, 2},     // the longest idString a server can send
        {0, 10, 0, 1},       // one part: whole in the first call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("idString of " + std::to_string(c.idLength) + ", " + std::to_string(c.bans) + " bans, " +
                     std::to_string(c.exemptions) + " exemptions, " + std::to_string(c.limit) + " a call");
        ResetProtocolState();
        SetTexts(banList, ShortTexts(0, c.bans));
        SetTexts(whiteList, ShortTexts(5000, c.exemptions));
        const std::string idString(c.idLength, 'x');
        // The whole delivery in one go is the yardstick. The server is then taken out and put in
        // afresh, since the first delivery has marked it as sent.
        std::vector<Bytes> whole = deliver(idString, MASTER_BANLIST_PARTS_REVISION);
        serverList.clear();
        takeConsole();

        ServerEntry entry = ListedServer(address, true, idString.c_str());
        entry.banlistSent = false;
        entry.banlistAcknowledged = false;
        ServerEntry* stored = serverList.insert(entry);
        std::vector<Bytes> spread;
        std::size_t calls = 0;
        // The bound on calls ends the loop if a delivery never reports that it is done; one
        // datagram a call is the slowest pace among the limits.
        for (bool done = false; !done && calls <= whole.size(); ++calls) {
            done = MASTER_ContinueBanList(*stored, c.limit);
            std::vector<SentMessage> sent = takeSent();
            EXPECT_LE(sent.size(), c.limit);
            // The mark is set only by the call that sends the last part.
            EXPECT_EQ(stored->banlistSent, done);
            if (!done) {
                EXPECT_EQ(sent.size(), c.limit);
                // A receipt while the parts go out is one for an earlier list.
                stored->banlistAcknowledged = true;
            }
            for (const SentMessage& message : sent)
                spread.push_back(message.bytes);
        }
        // Division rounded up: 3 parts at 2 a call take (3 + 2 - 1) / 2 = 2 calls. A delivery
        // whose last call fills its limit needs no empty call to end it.
        EXPECT_EQ(calls, (whole.size() + c.limit - 1) / c.limit);
        EXPECT_EQ(spread, whole);
        EXPECT_FALSE(stored->banlistAcknowledged);
        EXPECT_EQ(takeConsole(), sentLine);
    }
}

TEST_F(BanlistDelivery, ListsChangedWhileADeliveryGoesOutStartItAgainFromPartZero)
{
    // Either list changed restarts it: the exemptions travel in the same parts.
    struct Case {
        const char* name;
        std::vector<std::string> bans;
        std::vector<std::string> exemptions;
    } cases[] = {
        {"the bans changed", ShortTexts(1000, 130), {}},
        {"the exemptions changed", ShortTexts(0, 300), ShortTexts(5000, 130)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProtocolState();
        SetTexts(banList, ShortTexts(0, 300));
        ServerEntry entry = ListedServer(address, true, "");
        entry.banlistSent = false;
        ServerEntry* stored = serverList.insert(entry);
        ASSERT_FALSE(MASTER_ContinueBanList(*stored, 1));
        EXPECT_EQ(ParseBanlistPart(takeSent().at(0).bytes, "").number, 0);

        // Loaded anew with the same texts: the delivery goes on.
        SetTexts(banList, ShortTexts(0, 300));
        ASSERT_FALSE(MASTER_ContinueBanList(*stored, 1));
        BanlistPart part = ParseBanlistPart(takeSent().at(0).bytes, "");
        // 127 bans went in part 0, so part 1 opens with ban 127. What was loaded anew is judged by
        // its texts, not by the fact of the load.
        EXPECT_EQ(part.number, 1);
        EXPECT_EQ(part.entries.front().second, ShortTexts(127, 1).front());
        EXPECT_EQ(takeConsole(), sentLine);

        // Changed: the new lists from their start, as a delivery of their own;
        // a receipt that came meanwhile was not for them.
        SetTexts(banList, c.bans);
        SetTexts(whiteList, c.exemptions);
        stored->banlistAcknowledged = true;
        // A limit of 5 is enough for either case in one call: 130 bans make 2 parts, and 300 bans
        // with 130 exemptions make 4.
        ASSERT_TRUE(MASTER_ContinueBanList(*stored, 5));
        EXPECT_TRUE(stored->banlistSent);
        EXPECT_FALSE(stored->banlistAcknowledged);
        std::vector<std::string> carried;
        int number = 0;
        for (const SentMessage& message : takeSent()) {
            part = ParseBanlistPart(message.bytes, "");
            EXPECT_EQ(part.number, number++);
            for (auto& [kind, text] : part.entries)
                carried.push_back(text);
        }
        std::vector<std::string> changed = c.bans;
        changed.insert(changed.end(), c.exemptions.begin(), c.exemptions.end());
        EXPECT_EQ(carried, changed);
        EXPECT_EQ(takeConsole(), sentLine);
    }
}

TEST_F(BanlistDelivery, OneMessageCarriesOnlyWholeTextsAndCountsThem)
{
    // Texts of 15 and 14 characters take 16 and 15 bytes.
    std::vector<std::string> exactFit = ShortTexts(0, 1019);
    exactFit.push_back("100.100.100.100");
    exactFit.push_back("100.100.100.10");
    // 15 bytes left when the long text comes: the cut falls there, and no
    // shorter text after it slips in.
    std::vector<std::string> longTextAtTheEdge = ShortTexts(0, 1021);
    longTextAtTheEdge.push_back("100.100.100.100");
    longTextAtTheEdge.push_back("1.1.1.1");
    // One byte short of the whole buffer: a one-character idString takes two.
    std::vector<std::string> oneShortOfTheEdge = ShortTexts(0, 1019);
    oneShortOfTheEdge.push_back("100.100.100.100");
    oneShortOfTheEdge.push_back("100.100.100.1");
    struct Case {
        const char* name;
        std::string idString;
        std::vector<std::string> bans;
        std::vector<std::string> exemptions;
        // How many texts are expected from the start of each list. 1000 bans leave 8192 - 9 - 8000
        // = 183 bytes, room for 22 exemptions of 8; an idString of 10 characters takes 11 of
        // those, leaving room for 21.
        std::size_t bansCarried;
        std::size_t exemptionsCarried;
    } cases[] = {
        {"exactly 8192 bytes", "", exactFit, {}, 1021, 0},
        {"one exemption too many", "", exactFit, ShortTexts(5000, 1), 1021, 0},
        {"cut at the first text that does not fit", "", longTextAtTheEdge, ShortTexts(5000, 1), 1021, 0},
        {"bans beyond the buffer", "", ShortTexts(0, 1200), ShortTexts(5000, 5), 1022, 0},
        {"exemptions beyond the buffer", "", ShortTexts(0, 1000), ShortTexts(5000, 100), 1000, 22},
        {"the idString takes its room", "0123456789", ShortTexts(0, 1000), ShortTexts(5000, 100), 1000, 21},
        {"the idString's 0 byte takes its room", "a", oneShortOfTheEdge, {}, 1020, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProtocolState();
        SetTexts(banList, c.bans);
        SetTexts(whiteList, c.exemptions);
        std::vector<Bytes> messages = deliver(c.idString, 2906);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_LE(messages[0].size(), 8192u);
        SingleMessage message = ParseSingleMessage(messages[0], c.idString);
        EXPECT_EQ(message.bans, std::vector<std::string>(c.bans.begin(), c.bans.begin() + c.bansCarried));
        EXPECT_EQ(message.exemptions, std::vector<std::string>(c.exemptions.begin(),
                                                               c.exemptions.begin() + c.exemptionsCarried));
        std::string cutLine;
        if (c.bansCarried < c.bans.size() || c.exemptionsCarried < c.exemptions.size())
            cutLine = "* Banlist to 10.0.0.1:15300 cut to " + std::to_string(c.bansCarried) + " of " +
                      std::to_string(c.bans.size()) + " bans and " + std::to_string(c.exemptionsCarried) + " of " +
                      std::to_string(c.exemptions.size()) + " exemptions: no more fit one message.\n";
        EXPECT_EQ(takeConsole(), cutLine + sentLine);
    }
}

TEST_F(BanlistDelivery, EveryEntryGoesAsItsTextFromTheListAsItIsNow)
{
    // Odd texts included ("010", "4 ", "*x", ""), and the lists change between
    // deliveries: each delivery carries the lists of its moment.
    std::mt19937 random(7);
    // At most three characters each. They are copied straight into the entries, without the parser
    // that reads files, so odd texts reach the delivery.
    const char* const octets[] = {"1", "22", "255", "*", "*x", "010", "4 ", "", "abc"};
    auto randomList = [&](IPList& list) {
        std::vector<IPListEntry> entries;
        for (int i = 0, n = static_cast<int>(random() % 400); i < n; ++i) {
            IPListEntry entry{};
            for (auto& octet : entry.octetTexts)
                std::strcpy(octet, octets[random() % (sizeof(octets) / sizeof(octets[0]))]);
            entries.push_back(entry);
        }
        list.setEntries(entries);
    };
    auto expected = [](const IPList& list, int kind) {
        std::vector<std::pair<int, std::string>> texts;
        for (std::size_t index = 0; index < list.size(); ++index)
            texts.emplace_back(kind, list.entryText(index, false, false, false));
        return texts;
    };
    for (int round = 0; round < 20; ++round) {
        randomList(banList);
        // In rounds 0, 3, 6 and so on the ban list changes alone, so a delivery that reused texts
        // of the old bans would show.
        if (round % 3 != 0)
            randomList(whiteList);
        std::vector<std::pair<int, std::string>> carried;
        for (const BanlistPart& part : deliverParts("id"))
            carried.insert(carried.end(), part.entries.begin(), part.entries.end());
        std::vector<std::pair<int, std::string>> wanted = expected(banList, BANLIST_ENTRY_BAN);
        std::vector<std::pair<int, std::string>> exemptions = expected(whiteList, BANLIST_ENTRY_EXEMPTION);
        wanted.insert(wanted.end(), exemptions.begin(), exemptions.end());
        EXPECT_EQ(carried, wanted) << "round " << round;
        serverList.clear();
        takeConsole();
    }
}

// A list file edited in one character, its length kept, and reloaded: the
// change is seen, every listed server is marked, and what each revision then
// receives carries the new text, however the old one was kept for sending.
TEST_F(BanlistDelivery, AnEditThatKeepsTheTextsLengthIsDeliveredToEveryRevision)
{
    ScratchDirectory lists;
    WorkingDirectory inside(lists.path());
    // A name in a file is loaded as its address, so the edit from aa to ab shows up in the
    // delivery as 10.0.0.2.
    fake.hosts["aa.example"] = {10, 0, 0, 1};
    fake.hosts["ab.example"] = {10, 0, 0, 2};
    struct Case {
        const char* name;
        const char* file;
        std::string before;
        std::string after;
        std::vector<std::string> texts;  // of the list edited, after
    } cases[] = {
        {"the last digit of a three-digit octet", "banlist.txt", "9.9.9.9\n1.2.3.123\n", "9.9.9.9\n1.2.3.124\n",
         {"9.9.9.9", "1.2.3.124"}},
        {"the first digit of a three-digit octet", "banlist.txt", "123.2.3.4\n", "223.2.3.4\n", {"223.2.3.4"}},
        {"a wildcard for a digit", "banlist.txt", "1.2.3.4\n", "1.2.3.*\n", {"1.2.3.*"}},
        {"a digit for a wildcard", "whitelist.txt", "10.*.0.1\n", "10.7.0.1\n", {"10.7.0.1"}},
        {"a name's letter", "banlist.txt", "aa.example\n", "ab.example\n", {"10.0.0.2"}},
    };
    // One revision below the first that gets parts, so each case checks both forms.
    const NetAddress oldRevision = TestAddress("10.0.0.2", 15300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProtocolState();
        for (const char* name : {"banlist.txt", "whitelist.txt"})
            lists.write(name, "");
        lists.write(c.file, c.before);
        MASTER_ReloadLists();
        // Both servers get the lists before the edit: whatever a delivery
        // keeps of them is made from the old texts.
        ServerEntry* servers[2];
        int index = 0;
        for (const auto& [to, revision] : {std::pair{address, MASTER_BANLIST_PARTS_REVISION},
                                           std::pair{oldRevision, MASTER_BANLIST_PARTS_REVISION - 1}}) {
            ServerEntry entry = ListedServer(to, true, "abc");
            entry.revision = revision;
            servers[index] = serverList.insert(entry);
            MASTER_SendBanList(*servers[index++]);
        }
        takeSent();
        // Both servers count as up to date before the edit, so cleared flags afterwards can come
        // only from the reload.
        for (ServerEntry* server : servers)
            MASTER_NoteReceipt(*server);
        takeConsole();

        lists.write(c.file, c.after);
        MASTER_ReloadLists();
        EXPECT_NE(takeConsole().find("Ban lists were changed since last refresh\n"), std::string::npos);
        for (ServerEntry* server : servers) {
            EXPECT_FALSE(server->banlistSent) << AddressText(server->address);
            EXPECT_FALSE(server->banlistAcknowledged) << AddressText(server->address);
        }
        // This pass delivers the new lists to the servers the reload marked, one after the other
        // as the two lines show.
        MASTER_RunTimeoutPass(masterClock);
        EXPECT_EQ(takeConsole(), sentLine + "-> Banlist sent to 10.0.0.2:15300.\n");

        std::vector<std::string> parts;
        SingleMessage single;
        for (const SentMessage& message : takeSent()) {
            if (NETWORK_CompareAddress(message.to, address, false)) {
                for (const auto& [kind, text] : ParseBanlistPart(message.bytes, "abc").entries)
                    parts.push_back(text);
            } else {
                single = ParseSingleMessage(message.bytes, "abc");
            }
        }
        EXPECT_EQ(parts, c.texts) << "in parts";
        // The single message keeps the lists apart, so the one edited has to be picked; in parts
        // the kind can be ignored because the other list is empty.
        EXPECT_EQ(std::string(c.file) == "banlist.txt" ? single.bans : single.exemptions, c.texts)
            << "in one message";
    }
}

}  // namespace

namespace {

// Entry texts as lists hold them: one to three characters an octet, some
// octets wildcards, duplicates possible.
std::vector<std::string> RandomTexts(std::mt19937& random, std::size_t count)
{
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        for (int octet = 0; octet < 4; ++octet) {
            if (octet > 0)
                text += '.';
            // About one octet in eight is a wildcard. Of the numbers about half are drawn from
            // below 10 and half from below 256, which mixes entry texts of 7 to 15 characters.
            text += random() % 8 == 0 ? std::string("*") : std::to_string(random() % (random() % 2 ? 256 : 10));
        }
        texts.push_back(text);
    }
    return texts;
}

// An idString of `length`: printable, or with bytes of the longest codes (whose
// parts then go stored), never a 0 byte.
std::string RandomIdString(std::mt19937& random, std::size_t length, bool longCodes)
{
    std::string text(length, ' ');
    // Long codes come from 0x80 to 0xFE, printable characters from 0x21 to 0x7E: 0x21 + 0x5D is
    // the highest.
    for (char& c : text)
        c = static_cast<char>(longCodes ? 0x80 + random() % 0x7F : 0x21 + random() % 0x5E);
    return text;
}

// Compares two ways to the same datagrams: the delivery the master makes, and the plain
// BanlistPartWriter fed entry by entry. The comparison is of the encoded bytes on the wire, unused
// bits included. load() must come first, because written() reads the copies kept here while
// delivered() reads the global lists.
class LaidParts : public BanlistDelivery {
protected:
    void load(const std::vector<std::string>& bans, const std::vector<std::string>& exemptions)
    {
        SetTexts(banList, bans);
        SetTexts(whiteList, exemptions);
        bans_ = bans;
        exemptions_ = exemptions;
    }

    // The datagram area left as a long stored message leaves it, so that the
    // unused bits of every last byte start out alike on both sides.
    void prime(std::uint32_t seed)
    {
        std::mt19937 random(seed);
        NetBuffer buffer;
        NETWORK_InitBuffer(&buffer, 8192, NET_BUFFER_WRITE);
        NETWORK_ClearBuffer(&buffer);
        // Bytes of 0x80 and up from a seeded generator: the same seed gives both sides the same
        // leftovers.
        for (int i = 0; i < 8000; ++i)
            NETWORK_WriteByte(&buffer.stream, static_cast<std::int32_t>(0x80 + random() % 0x80));
        NETWORK_SendMessage(&buffer, TestAddress("10.9.9.9", 1));
        NETWORK_FreeBuffer(&buffer);
        fake.sent.clear();
    }

    // The datagrams on the wire since the last call.
    std::vector<Bytes> takeWire()
    {
        std::vector<Bytes> wire;
        for (const FakePlatform::Datagram& datagram : fake.sent) {
            EXPECT_TRUE(NETWORK_CompareAddress(datagram.address, address, false));
            wire.push_back(datagram.bytes);
        }
        fake.sent.clear();
        return wire;
    }

    // The delivery as the master makes it, `limit` datagrams a call.
    std::vector<Bytes> delivered(const std::string& idString, std::int32_t revision, std::uint64_t limit,
                                 std::uint32_t seed)
    {
        serverList.clear();
        ServerEntry entry = ListedServer(address, true, idString.c_str());
        entry.revision = revision;
        entry.banlistSent = false;
        ServerEntry* stored = serverList.insert(entry);
        // After the server is in place and right before the first datagram, as anything sent in
        // between would change the leftovers.
        prime(seed);
        std::vector<Bytes> wire;
        // High enough for the longest list at one datagram a call, and there to end the loop if
        // the delivery never finishes; the check after the loop reports that.
        for (int calls = 0; calls < 200000; ++calls) {
            const bool done = MASTER_ContinueBanList(*stored, limit);
            for (Bytes& bytes : takeWire())
                wire.push_back(std::move(bytes));
            if (done)
                break;
        }
        EXPECT_TRUE(stored->banlistSent);
        return wire;
    }

    // The simple form: every entry through the writer's size test, every
    // part encoded whole.
    std::vector<Bytes> written(const std::string& idString, std::uint32_t seed)
    {
        ServerEntry server = ListedServer(address, true, idString.c_str());
        prime(seed);
        // The writer needs its calls in this order: startPart() before the entries, finish() to
        // send the last part. Bans go before exemptions, as in the delivery.
        BanlistPartWriter writer(server);
        writer.startPart();
        for (const std::string& text : bans_)
            writer.addEntry(text.c_str(), BANLIST_ENTRY_BAN);
        for (const std::string& text : exemptions_)
            writer.addEntry(text.c_str(), BANLIST_ENTRY_EXEMPTION);
        writer.finish();
        return takeWire();
    }

    void expectAsWritten(const std::string& idString, std::uint64_t limit, std::uint32_t seed)
    {
        // Both sides are primed with the same seed. The sizes are asserted first, which keeps the
        // index below within both lists.
        const std::vector<Bytes> expected = written(idString, seed);
        const std::vector<Bytes> actual = delivered(idString, MASTER_BANLIST_PARTS_REVISION, limit, seed);
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
            ASSERT_EQ(Hex(actual[i]), Hex(expected[i])) << "part " << i << " of " << actual.size();
    }

    std::vector<std::string> bans_;
    std::vector<std::string> exemptions_;
};

}  // namespace

TEST_F(LaidParts, EveryIdStringLengthAndListGetsTheWritersBytes)
{
    std::mt19937 random(15300);
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 70; ++length)
        lengths.push_back(length);
    // Among these are the edges of the size test. 1005 + 2 + 16 = 1023 still takes the longest
    // text of 15 characters and 1006 does not; 1013 + 2 + 8 = 1023 still takes the shortest of 7
    // and 1014 does not.
    for (std::size_t length : {127, 128, 255, 256, 500, 900, 956, 957, 958, 959, 1004, 1005, 1006, 1013, 1014,
                               1015, 1500, 2047})
        lengths.push_back(length);
    const std::size_t sizes[][2] = {{0, 0}, {1, 0}, {0, 1}, {300, 0}, {120, 140}, {2000, 700}, {20000, 6000}};
    for (const auto& size : sizes) {
        ResetProtocolState();
        const std::vector<std::string> bans = RandomTexts(random, size[0]);
        const std::vector<std::string> exemptions = RandomTexts(random, size[1]);
        load(bans, exemptions);
        for (std::size_t length : lengths) {
            // The longest idStrings with the smaller lists: one entry a part.
            if (length > 1000 && size[0] + size[1] > 300)
                continue;
            // The part numbers wrap past 255 in the longest lists.
            if (size[0] > 2000 && length % 300 != 0 && length != 1 && length != 956)
                continue;
            // With 20000 bans only the lengths 0, 1, 900 and 956 get here. About a quarter of the
            // runs use long codes.
            const bool longCodes = random() % 4 == 0;
            SCOPED_TRACE(std::to_string(size[0]) + " bans, " + std::to_string(size[1]) + " exemptions, idString of " +
                         std::to_string(length) + (longCodes ? " long codes" : ""));
            // About one run in three is cut at 1 to 4 datagrams a call, the others go out in a
            // single call; the bytes must be the same.
            const std::uint64_t limit = random() % 3 == 0 ? 1 + random() % 4 : UINT64_MAX;
            expectAsWritten(RandomIdString(random, length, longCodes), limit, random());
        }
    }
}

TEST_F(LaidParts, OldRevisionsStillGetTheOneMessage)
{
    std::mt19937 random(2906);
    load(RandomTexts(random, 50), RandomTexts(random, 5));
    for (std::int32_t revision : {0, MASTER_BANLIST_PARTS_REVISION - 1}) {
        serverList.clear();
        const std::vector<Bytes> messages = deliver("abc", revision);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].at(0), TO_SERVER_BANLIST);
    }
    for (std::int32_t revision : {MASTER_BANLIST_PARTS_REVISION, MASTER_BANLIST_PARTS_REVISION + 1, 32767})
        EXPECT_EQ(delivered("abc", revision, MASTER_DELIVERY_BUDGET, 2), written("abc", 2));
}

TEST_F(LaidParts, NewListsAndManyIdStringLengthsAreNeverServedFromAnOldEncoding)
{
    std::mt19937 random(907);
    std::vector<std::string> bans = RandomTexts(random, 400);
    std::vector<std::string> exemptions = RandomTexts(random, 100);
    // More lengths than the layouts kept, in turns, so that each is made
    // again after another took its place.
    const std::size_t lengths[] = {0, 3, 17, 64, 200, 3, 950, 0, 17, 64, 200, 950, 1};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A change made at the end of a round takes effect here in the next: round 1 has the
        // changed ban, round 2 the changed exemption, round 3 the longer list.
        load(bans, exemptions);
        for (std::size_t length : lengths)
            expectAsWritten(std::string(length, 'i'), UINT64_MAX, random());
        // A ban changed, an exemption changed, one list longer, or the
        // same texts loaded anew.
        switch (round) {
        case 0:
            // Edited in place with the number of entries kept, so a list's length cannot tell old
            // from new.
            bans[random() % bans.size()] = "1.2.3.4";
            break;
        case 1:
            exemptions[random() % exemptions.size()] = "99.*.*.*";
            break;
        case 2:
            bans.push_back("5.6.7.8");
            break;
        default:
            break;
        }
    }
}

TEST_F(LaidParts, PartsEitherSideOfWhereTheStoredFormWins)
{
    // idStrings of short and long codes mixed so that the part's codes fill
    // as many bytes as it has, or one fewer: the first goes stored, the
    // second compressed.
    load({"1.2.3.4", "10.*.*.*"}, {"5.6.7.8"});
    const HuffmanCode* codes = HUFFMAN_Codes();
    // Counts of the combinations tried, by side: 0 for codes that fill as many bytes as the
    // message, 1 for codes one byte shorter.
    int found[2] = {0, 0};
    for (std::size_t length = 1; length <= 80; ++length) {
        for (std::size_t longOnes = 0; longOnes <= length; ++longOnes) {
            std::string idString(length - longOnes, ' ');
            idString += std::string(longOnes, '\xFF');
            // The part as it is before encoding, laid out by hand to measure it. At most 80 + 2 +
            // 8 + 9 + 8 = 107 counts towards the size limit, so it is a single part with number 0.
            Bytes message = {TO_SERVER_BANLIST_PART};
            message.insert(message.end(), idString.begin(), idString.end());
            message.push_back(0);
            message.push_back(0);
            for (const std::string& text : {bans_[0], bans_[1], exemptions_[0]}) {
                message.push_back(text == exemptions_[0] ? BANLIST_ENTRY_EXEMPTION : BANLIST_ENTRY_BAN);
                message.insert(message.end(), text.begin(), text.end());
                message.push_back(0);
            }
            message.push_back(BANLIST_END);
            std::int64_t bits = 0;
            for (std::uint8_t byte : message)
                bits += codes[byte].length;
            // Whole bytes for the bits, rounded up: 17 bits take (17 + 7) / 8 = 3 bytes.
            const std::int64_t payload = (bits + 7) / 8;
            const std::int64_t side = static_cast<std::int64_t>(message.size()) - payload;
            if (side != 0 && side != 1)
                continue;
            SCOPED_TRACE("idString of " + std::to_string(length) + ", " + std::to_string(longOnes) + " long codes");
            ++found[side];
            expectAsWritten(idString, UINT64_MAX, static_cast<std::uint32_t>(length));
        }
    }
    // Without these a change of the codes could leave no combination at the border, and the test
    // would pass with nothing compared.
    EXPECT_GT(found[0], 0);
    EXPECT_GT(found[1], 0);
}
