// The dispatcher: every gate in its order with its answer, line and queue, the
// road of a game server from challenge to receipt, and how long a refusal lasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "master/banlist_delivery.h"
#include "platform/text.h"
#include "tests/protocol_fixture.h"

namespace {

// The two stand-alone senders sit in different ranges, 10.1 and 10.2, so a pattern such as
// 10.1.*.* or 10.2.*.* in a list covers one of them and leaves the other alone.
const NetAddress launcher = TestAddress("10.1.0.1", 5000);
const NetAddress server = TestAddress("10.2.0.1", 15300);
// All four bytes differ and both halves are non-zero, so a wrong byte order or a number cut to 16
// bits shows at once: it goes out as EF CD AB 89, and its low half alone would be 0xCDEF.
constexpr std::uint32_t number = 0x89ABCDEF;

// The expected replies are the whole message in hex, as takeRepliesTo hands them back, so a
// missing or an extra byte fails the comparison as well as a wrong one.
const std::string banned = "03 00 00 00";
const std::string ignored = "04 00 00 00";
const std::string wrongVersion = "05 00 00 00";
const std::string emptyList = "00 00 00 00 02";
const std::string emptyParts = "06 00 00 00 00 08 00 02";
// One byte CE, the name "abc" with its closing zero, then the drawn number with its lowest byte
// first.
const std::string verifyAbc = "CE 61 62 63 00 EF CD AB 89";
const std::string verificationLine = "+ Adding 10.2.0.1:15300 (revision 3000) to the verification list.\n";

// The verification list's bounds as the guide gives them, written out so
// that a change of either fails the tests of the list's limits.
constexpr std::size_t mostPending = 65536;
// Together the two bounds leave 64 bytes a name when the list is full (4194304 / 65536). The tests
// of long names reach this bound long before the list is full, those with short names reach the
// other one first.
constexpr std::size_t mostPendingIdBytes = 4 * 1024 * 1024;

class Dispatcher : public ProtocolTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, then the one number that the next verification draws. Once
        // the numbers given here are used up the fake hands out 0, so a test that needs a second
        // known number must give it itself.
        ProtocolTest::SetUp();
        fake.randomNumbers = {number};
    }

    // Steps 1, 3 and 4 of a loop turn: the clock, the datagrams, the expiry.
    void turn(std::int32_t second)
    {
        // Datagrams are handled before the expiry, so an entry that runs out in a second still
        // counts for the datagrams of that second. An entry of ten seconds made in turn 0 still
        // refuses in turn 10 and is gone in turn 11; with the expiry first, the limits checked
        // further down would shift by one second.
        masterClock = second;
        handleQueued();
        floodQueue.expireAddresses(masterClock);
        ignoreQueue.expireAddresses(masterClock);
        shortIgnoreQueue.expireAddresses(masterClock);
    }

    // Servers already listed on the IP of `server`, on other ports.
    static void fillServerIp(int count)
    {
        // Ports start at 20000, so `server` itself (port 15300) is not among them and its
        // challenge is that of a newcomer to a crowded IP. Ten are enough to be refused, nine are
        // not.
        for (int i = 0; i < count; ++i)
            serverList.insert(ListedServer(TestAddress("10.2.0.1", static_cast<std::uint16_t>(20000 + i))));
    }

    // A pending verification of "abc" from `server`; past the bound on
    // pending names, only the name's hash is kept.
    static void pendingVerification(bool hashed = false)
    {
        // The entry goes straight into the list, past the dispatcher, so it leaves no reply and no
        // console line for a case to account for.
        ServerEntry entry;
        entry.address = server;
        entry.idString = hashed ? "" : "abc";
        entry.idStringHashed = hashed;
        // Exactly one of the two forms is filled: either the name with a hash of 0, or an empty
        // name with the flag and the hash that ignores letter case.
        entry.idStringHash = hashed ? TEXT_HashNoCase("abc") : 0;
        entry.banlistSent = true;
        entry.hasEnforcementByte = true;
        // Differs from the number the next challenge would draw, so the two verifications cannot
        // be mistaken for each other.
        entry.verificationNumber = 1;
        verificationList.insert(entry);
    }
};

// Which of the three queues hold an IP. The cases fill it by position, so the order of the members
// is part of their meaning: {true, false, true} is flood and short ignore, and {} is none of them.
struct Queues {
    bool flood = false;
    bool ignore = false;
    bool shortIgnore = false;
    bool operator==(const Queues&) const = default;
};

// Words for the failure message: GoogleTest has no printer for this struct and would show its raw
// bytes.
std::string Describe(const Queues& queues)
{
    return std::string("flood ") + (queues.flood ? "yes" : "no") + ", ignore " + (queues.ignore ? "yes" : "no") +
           ", short ignore " + (queues.shortIgnore ? "yes" : "no");
}

// The order of the gates is pinned by the cases in which a sender would be stopped by two of them
// at once: the reply, the console line and the queue then tell which one came first. A new gate
// needs such a case against each neighbour, since a case that meets one gate alone says nothing
// about order.
TEST_F(Dispatcher, EveryGateInItsOrder)
{
    // Each case is one datagram and everything it may leave behind. An empty `console` or
    // `replies` is a claim of its own, that nothing was said or sent, and `verifications` includes
    // what `arrange` put in: 1 after the old-server case means that the pending entry was left
    // alone.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        NetAddress sender;
        Bytes message;
        std::vector<std::string> replies;
        std::string console;
        Queues queues;  // the sender's memberships afterwards
        std::size_t verifications;
    } cases[] = {
        {"ignored sender is dropped silently", [] { ignoreQueue.addAddress(server, 0, nullptr); }, server,
         ServerChallenge("abc", 1, 3000), {}, "", {false, true, false}, 0},
        {"short-ignored sender is dropped silently", [] { shortIgnoreQueue.addAddress(launcher, 0, nullptr); },
         launcher, LegacyListRequest(), {}, "", {false, false, true}, 0},
        {"ignore comes before the ban",
         [] {
             // The ignored address has port 1 while the launcher sends from port 5000, so the case
             // also shows that the queue goes by IP. Were the ban asked first, the sender would
             // get an answer instead of silence.
             SetList(banList, {"10.1.*.*"});
             ignoreQueue.addAddress(TestAddress("10.1.0.1", 1), 0, nullptr);
         },
         launcher, LegacyListRequest(), {}, "", {false, true, false}, 0},
        {"banned IP, whatever it sends", [] { SetList(banList, {"10.1.0.1"}); }, launcher, Message().byte(7),
         {banned}, "* Received challenge from banned IP (10.1.0.1:5000). Ignoring for 10 seconds.\n",
         {true, false, false}, 0},
        {"banned server", [] { SetList(banList, {"10.2.*.*"}); }, server, ServerChallenge("abc", 1, 3000),
         {banned}, "* Received challenge from banned IP (10.2.0.1:15300). Ignoring for 10 seconds.\n",
         {true, false, false}, 0},
        {"banned but whitelisted",
         [] {
             // The white list has a pattern and the ban list the single IP: an exact ban does not
             // outweigh a wider white entry.
             SetList(banList, {"10.1.0.1"});
             SetList(whiteList, {"10.1.0.*"});
         },
         launcher, LegacyListRequest(), {emptyList}, "-> Sending server list to 10.1.0.1:5000.\n",
         {true, false, false}, 0},
        {"datagram too short for a code", [] {}, launcher, Message().byte(1).byte(2).byte(3), {},
         "* Received unknown challenge (-1) from 10.1.0.1:5000. Ignoring for 10 seconds...\n", {false, true, false},
         0},
        {"unknown code", [] {}, launcher, Message().longValue(-12345), {},
         "* Received unknown challenge (-12345) from 10.1.0.1:5000. Ignoring for 10 seconds...\n",
         {false, true, false}, 0},
        {"repeated legacy request", [] { floodQueue.addAddress(launcher, 0, nullptr); }, launcher,
         LegacyListRequest(), {ignored}, "* Extra launcher challenge from 10.1.0.1:5000. Ignoring for 3 seconds.\n",
         {true, false, true}, 0},
        {"repeat test comes before the version", [] { floodQueue.addAddress(launcher, 0, nullptr); }, launcher,
         ListRequest(3), {ignored}, "* Extra launcher challenge from 10.1.0.1:5000. Ignoring for 3 seconds.\n",
         {true, false, true}, 0},
        {"launcher version 3", [] {}, launcher, ListRequest(3), {wrongVersion}, "", {}, 0},
        {"launcher without a version", [] {}, launcher, Message().longValue(CHALLENGE_LAUNCHER), {wrongVersion}, "",
         {}, 0},
        {"legacy launcher", [] {}, launcher, LegacyListRequest(), {emptyList},
         "-> Sending server list to 10.1.0.1:5000.\n", {true, false, false}, 0},
        {"launcher version 2", [] {}, launcher, ListRequest(2), {emptyParts},
         "-> Sending server list to 10.1.0.1:5000.\n", {true, false, false}, 0},
        {"blocked IP may still ask for the list", [] { SetList(blockList, {"10.1.0.1"}); }, launcher, ListRequest(2),
         {emptyParts}, "-> Sending server list to 10.1.0.1:5000.\n", {true, false, false}, 0},
        {"blocked server", [] { SetList(blockList, {"10.2.0.*"}); }, server, ServerChallenge("abc", 1, 3000),
         {banned}, "* Received server challenge from blocked IP (10.2.0.1:15300). Ignoring for 10 seconds.\n",
         {true, false, false}, 0},
        {"blocked but whitelisted server",
         [] {
             SetList(blockList, {"10.2.0.1"});
             SetList(whiteList, {"10.2.0.1"});
         },
         server, ServerChallenge("abc", 1, 3000), {verifyAbc}, verificationLine, {}, 1},
        {"ten servers on the IP", [] { fillServerIp(10); }, server, ServerChallenge("abc", 1, 3000), {},
         "* More than 10 servers received from 10.2.0.1:15300. Ignoring request...\n", {}, 0},
        {"nine servers on the IP", [] { fillServerIp(9); }, server, ServerChallenge("abc", 1, 3000), {verifyAbc},
         verificationLine, {}, 1},
        {"twelve servers on a multi-server IP",
         [] {
             // Twelve is past the point where the IP would be refused, so only the entry in the
             // multi-server list can let the challenge through.
             fillServerIp(12);
             SetList(multiServerWhiteList, {"10.2.0.1"});
         },
         server, ServerChallenge("abc", 1, 3000), {verifyAbc}, verificationLine, {}, 1},
        {"server count comes before the old-server test", [] { fillServerIp(10); }, server,
         Message().longValue(CHALLENGE_SERVER).text("abc"), {},
         "* More than 10 servers received from 10.2.0.1:15300. Ignoring request...\n", {}, 0},
        {"old server", [] {}, server, Message().longValue(CHALLENGE_SERVER).text("abc"), {},
         "* Received server challenge from old server (10.2.0.1:15300). Ignoring IP for 10 seconds.\n",
         {true, false, false}, 0},
        {"old-server test comes before the pending verification", [] { pendingVerification(); }, server,
         Message().longValue(CHALLENGE_SERVER).text("abc"), {},
         "* Received server challenge from old server (10.2.0.1:15300). Ignoring IP for 10 seconds.\n",
         {true, false, false}, 1},
        {"pending verification stands", [] { pendingVerification(); }, server, ServerChallenge("abc", 1, 3000), {},
         "", {}, 1},
        {"pending verification stands, letter case aside", [] { pendingVerification(); }, server,
         ServerChallenge("ABC", 1, 3000), {}, "", {}, 1},
        {"pending verification of another idString gives way", [] { pendingVerification(); }, server,
         ServerChallenge("abd", 1, 3000), {"CE 61 62 64 00 EF CD AB 89"}, verificationLine, {}, 1},
        {"hashed pending verification stands, letter case aside", [] { pendingVerification(true); }, server,
         ServerChallenge("ABC", 1, 3000), {}, "", {}, 1},
        {"hashed pending verification of another idString gives way", [] { pendingVerification(true); }, server,
         ServerChallenge("abd", 1, 3000), {"CE 61 62 64 00 EF CD AB 89"}, verificationLine, {}, 1},
        {"new server", [] {}, server, ServerChallenge("abc", 1, 3000), {verifyAbc}, verificationLine, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset comes before `arrange`, or it would wipe what the case sets up, and the number
        // is given again because the case before may have drawn it.
        ResetProtocolState();
        fake.randomNumbers = {number};
        c.arrange();
        // Counted after `arrange`, so that the check at the end holds for the cases that fill the
        // IP too: no single datagram here adds a server to the list or takes one out.
        std::size_t listed = serverList.size();
        receive(c.sender, c.message);
        EXPECT_EQ(takeRepliesTo(c.sender), c.replies);
        EXPECT_EQ(takeConsole(), c.console);
        // Asked after the datagram was handled and without an expiry in between, so this is what
        // the gate itself did, plus what `arrange` put in.
        Queues queues{floodQueue.addressExists(c.sender), ignoreQueue.addressExists(c.sender),
                      shortIgnoreQueue.addressExists(c.sender)};
        EXPECT_EQ(queues, c.queues) << Describe(queues);
        EXPECT_EQ(verificationList.size(), c.verifications);
        EXPECT_EQ(serverList.size(), listed);
    }
}

// Follows the two optional fields after the name into the pending entry. Each may be missing, and
// a missing or half-present revision must not be read as some other number.
TEST_F(Dispatcher, ChallengeFieldsMakeTheVerificationEntry)
{
    // The revision is a signed 16-bit value: 40000 is stored as 40000 - 65536 = -25536. With no
    // revision, or with one byte of it, the entry holds -1 and not the stray 7. Any enforcement
    // byte but 0 counts as enforcing, as 9 and 255 show.
    struct Case {
        Message tail;  // what follows the idString
        bool enforces;
        std::int32_t revision;
    } cases[] = {
        {Message().byte(1).shortValue(3000), true, 3000},
        {Message().byte(0).shortValue(3000), false, 3000},
        {Message().byte(255).shortValue(40000), true, -25536},
        {Message().byte(9), true, -1},
        {Message().byte(1).byte(7), true, -1},  // half a revision
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.tail));
        ResetProtocolState();
        fake.randomNumbers = {number};
        masterClock = 77;
        Bytes message = Message().longValue(CHALLENGE_SERVER).text("abc");
        // The tail is added after the closing zero of the name, so its first byte is read as the
        // enforcement byte.
        message.insert(message.end(), c.tail.bytes().begin(), c.tail.bytes().end());
        receive(server, message);

        EXPECT_EQ(takeRepliesTo(server), std::vector<std::string>{verifyAbc});
        EXPECT_EQ(takeConsole(), "+ Adding 10.2.0.1:15300 (revision " + std::to_string(c.revision) +
                                     ") to the verification list.\n");
        ServerEntry* entry = verificationList.find(server);
        // ASSERT rather than EXPECT, because the checks below follow the pointer.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->idString, "abc");
        EXPECT_EQ(entry->enforcesBanList, c.enforces);
        EXPECT_TRUE(entry->hasEnforcementByte);
        EXPECT_EQ(entry->revision, c.revision);
        EXPECT_EQ(entry->verificationNumber, number);
        // The time of the challenge, taken from the loop's clock and not from the system's.
        EXPECT_EQ(entry->lastHeard, 77);
        // The flag is already set on a pending entry, although the only message sent so far is the
        // verification. Entries that the tests build by hand set it too, to look like those the
        // dispatcher makes.
        EXPECT_TRUE(entry->banlistSent);
        EXPECT_FALSE(entry->banlistAcknowledged);
    }
}

// One server's whole life in order: challenge, answer, receipt, further challenges. Each step
// relies on the state the one before left, and the clock moves on between them so that `lastHeard`
// tells which datagram touched the entry last.
TEST_F(Dispatcher, TheRoadOfAGameServer)
{
    masterClock = 5;
    receive(server, ServerChallenge("abc", 1, 3000));
    EXPECT_EQ(takeRepliesTo(server), std::vector<std::string>{verifyAbc});
    takeConsole();

    masterClock = 6;
    // The answer's name is in capitals while the challenge's was not: it is accepted, and both the
    // ban list message and the listed entry keep the spelling of the challenge.
    receive(server, VerifyAnswer("ABC", number));
    EXPECT_EQ(takeRepliesTo(server), std::vector<std::string>{"CF 61 62 63 00 00 03"});
    EXPECT_EQ(takeConsole(),
              "+ Adding 10.2.0.1:15300 (revision 3000) to the server list.\n-> Banlist sent to 10.2.0.1:15300.\n");
    EXPECT_TRUE(verificationList.empty());
    // The pointer is used through the rest of the test. That works because none of the later steps
    // adds a server to the list or removes one; a step that did would need a new find().
    ServerEntry* listed = serverList.find(server);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->idString, "abc");
    // The second of the answer, not of the challenge in second 5.
    EXPECT_EQ(listed->lastHeard, 6);
    EXPECT_TRUE(listed->banlistSent);
    EXPECT_FALSE(listed->banlistAcknowledged);

    masterClock = 7;
    receive(server, Receipt("aBc"));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(takeConsole(), "10.2.0.1:15300 acknowledged receipt of the banlist.\n");
    EXPECT_TRUE(listed->banlistAcknowledged);
    EXPECT_TRUE(listed->banlistSent);

    // Further challenges keep it listed and say whether it enforces the ban list.
    masterClock = 30;
    // Of a listed server's challenge only the time and the enforcement byte are taken over: the
    // revision stays 3000 though 3500 was sent, the name keeps its spelling, and the receipt given
    // earlier still stands.
    receive(server, ServerChallenge("ABC", 0, 3500));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(takeConsole(), "");
    EXPECT_EQ(listed->lastHeard, 30);
    EXPECT_FALSE(listed->enforcesBanList);
    EXPECT_EQ(listed->revision, 3000);
    EXPECT_EQ(listed->idString, "abc");
    EXPECT_TRUE(listed->banlistAcknowledged);

    // One with another idString changes nothing.
    masterClock = 40;
    receive(server, ServerChallenge("abd", 1, 3000));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(takeConsole(), "");
    // Still 30 and not 40, and the enforcement byte 1 of this challenge was not taken over either:
    // a name that does not match leaves the whole entry as it was.
    EXPECT_EQ(listed->lastHeard, 30);
    EXPECT_FALSE(listed->enforcesBanList);
}

// A challenge forged from a server's address with another idString holds its
// place only until the server's next challenge: to keep the server out, a
// forger must land a challenge between each of the server's challenges and
// its answer, within the server's round trip.
TEST_F(Dispatcher, AForgedChallengeHoldsAServersPlaceOnlyUntilItsNextChallenge)
{
    // Each letter is one datagram, played in order from the same address. In "SFA" the server
    // draws 0x1001, the forged challenge replaces its entry and draws 0x1002, and the answer with
    // 0x1001 finds an entry of another name. In "SFASA" the next S takes the place back with
    // 0x1003, which the last answer carries.
    struct Case {
        const char* events;  // S: the server's challenge, F: a forged one, A: the server's answer
        bool listed;
    } cases[] = {
        {"FSA", true},      // forged before the server's challenge
        {"FFSA", true},     // the forger's repeats change nothing
        {"SFA", false},     // forged within the round trip: the answer's number is the old one
        {"SFASA", true},    // ... until the server's next challenge
        {"SFASFA", false},  // forged within every round trip
        {"SASFA", true},    // once listed, forged challenges are ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        ResetProtocolState();
        // Six different numbers, more than the four challenges of the longest row, so an answer
        // with an outdated number cannot match by chance.
        fake.randomNumbers = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006};
        masterClock = 100;
        std::uint32_t lastNumber = 0;  // the number of the last verification sent with the server's name
        for (const char* event = c.events; *event != '\0'; ++event) {
            if (*event == 'A')
                receive(server, VerifyAnswer("abc", lastNumber));
            else
                receive(server, ServerChallenge(*event == 'S' ? "abc" : "forged", 1, 3000));
            // The server learns only the numbers sent with its own name. A verification for
            // "forged" differs in length and in content, so it is passed over and `lastNumber`
            // stays what the server last saw.
            const Bytes head = Message().byte(TO_SERVER_VERIFY).text("abc");
            for (const SentMessage& sent : takeSent()) {
                if (sent.bytes.size() == head.size() + 4 && std::equal(head.begin(), head.end(), sent.bytes.begin()))
                    std::memcpy(&lastNumber, sent.bytes.data() + head.size(), 4);
            }
        }
        EXPECT_EQ(serverList.find(server) != nullptr, c.listed);
        const ServerEntry* pending = verificationList.find(server);
        // A server is either pending or listed, not both: a right answer moves the entry, and
        // where it failed the forged entry is the one left in place.
        EXPECT_EQ(pending != nullptr, !c.listed);
        if (pending != nullptr)
            EXPECT_EQ(pending->idString, "forged");
    }
}

// Each case is one datagram that comes close to the right answer. It must change nothing at all,
// and must not bring a penalty either, since a real server may share the IP.
TEST_F(Dispatcher, OnlyTheRightAnswerMovesAPendingServer)
{
    struct Case {
        const char* name;
        NetAddress sender;
        Bytes message;
    } cases[] = {
        {"wrong number", server, VerifyAnswer("abc", number + 1)},
        {"number differing in its high bits", server, VerifyAnswer("abc", number & 0xFFFF)},
        {"no number", server, Message().longValue(CHALLENGE_SERVER_VERIFY).text("abc")},
        {"other idString", server, VerifyAnswer("abcd", number)},
        {"other port of the same IP", TestAddress("10.2.0.1", 15301), VerifyAnswer("abc", number)},
        {"receipt from a server being verified", server, Receipt("abc")},
        {"the challenge again", server, ServerChallenge("abc", 1, 3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProtocolState();
        fake.randomNumbers = {number};
        masterClock = 1;
        // The challenge's own reply and line are taken away here, so that the empty checks below
        // speak of the case's datagram alone.
        receive(server, ServerChallenge("abc", 1, 3000));
        takeSent();
        takeConsole();

        // The clock moves to 2 so that a `lastHeard` still at 1 proves that the entry was not
        // renewed. For the repeated challenge this matters most: repeating it does not keep an
        // unanswered verification alive.
        masterClock = 2;
        receive(c.sender, c.message);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_EQ(takeConsole(), "");
        EXPECT_TRUE(serverList.empty());
        // Must hold before the next line follows what find() returns.
        ASSERT_EQ(verificationList.size(), 1u);
        EXPECT_EQ(verificationList.find(server)->lastHeard, 1);
        EXPECT_FALSE(floodQueue.addressExists(c.sender));
        EXPECT_FALSE(ignoreQueue.addressExists(c.sender));
    }
}

TEST_F(Dispatcher, ReceiptNeedsTheListedServersIdString)
{
    serverList.insert(ListedServer(server, true, "abc"));
    // Cleared by hand so that the test starts from a known state, whatever the helper sets in a
    // server it makes.
    serverList.find(server)->banlistAcknowledged = false;

    // First the right address with a wrong name, then the right name from another port of the same
    // IP: neither may set the flag, which shows that a receipt is matched by IP, port and name
    // together.
    receive(server, Receipt("abcd"));
    receive(TestAddress("10.2.0.1", 1), Receipt("abc"));
    EXPECT_EQ(takeConsole(), "");
    EXPECT_FALSE(serverList.find(server)->banlistAcknowledged);

    receive(server, Receipt("ABC"));
    EXPECT_EQ(takeConsole(), "10.2.0.1:15300 acknowledged receipt of the banlist.\n");
    EXPECT_TRUE(serverList.find(server)->banlistAcknowledged);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(Dispatcher, EachNewVerificationDrawsItsOwnNumber)
{
    fake.randomNumbers = {0x01020304, 0xA0B0C0D0};
    const NetAddress other = TestAddress("10.3.0.1", 15300);
    // Both are queued before the loop runs, so they are handled in one go, in the order they
    // arrived, and draw the numbers in that order.
    fake.queueMessage(server, ServerChallenge("a", 1, 3000));
    fake.queueMessage(other, ServerChallenge("b", 1, 3000));
    handleQueued();

    std::vector<SentMessage> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Hex(sent[0].bytes), "CE 61 00 04 03 02 01");
    EXPECT_EQ(Hex(sent[1].bytes), "CE 62 00 D0 C0 B0 A0");
    EXPECT_EQ(AddressText(sent[1].to), "10.3.0.1:15300");

    // Both answer with the second number. It lists only the server it was drawn for, so a number
    // seen by one sender is of no use for another's entry.
    receive(other, VerifyAnswer("b", 0xA0B0C0D0));
    receive(server, VerifyAnswer("a", 0xA0B0C0D0));
    EXPECT_NE(serverList.find(other), nullptr);
    EXPECT_EQ(serverList.find(server), nullptr);
}

// Being listed does not let a server past the ban or the block list. Both refusals carry the same
// bytes, so one expectation serves both rounds.
TEST_F(Dispatcher, BanAndBlockStopTheChallengesOfListedServers)
{
    for (IPList* list : {&banList, &blockList}) {
        ResetProtocolState();
        masterClock = 10;
        serverList.insert(ListedServer(server, true, "abc"));
        SetList(*list, {"10.2.0.1"});
        masterClock = 20;
        receive(server, ServerChallenge("abc", 1, 3000));
        EXPECT_EQ(takeRepliesTo(server), std::vector<std::string>{banned});
        // The refused challenge came in second 20, but the entry keeps the time it had before.
        EXPECT_EQ(serverList.find(server)->lastHeard, 10);
        takeConsole();
    }
}

TEST_F(Dispatcher, AListedServerIsRefreshedWhateverItsIpHolds)
{
    // The listed ports are 20000 to 20009, and the challenge comes from 20003, one of them. With
    // ten servers on the IP a newcomer would be turned away, so the search for a listed server
    // must come before the count.
    fillServerIp(10);
    masterClock = 50;
    receive(TestAddress("10.2.0.1", 20003), ServerChallenge("id", 1, 3000));
    EXPECT_EQ(takeConsole(), "");
    EXPECT_EQ(serverList.find(TestAddress("10.2.0.1", 20003))->lastHeard, 50);
}

TEST_F(Dispatcher, AListedServersRepeatedChallengeSetsWhetherLaunchersSeeIt)
{
    // A repeat that leaves out the enforcement byte reads it as -1, which counts
    // as enforcing: the server stays visible while non-enforcing ones are hidden.
    struct Case {
        // `idString` is the name the server is listed under and must match the one in `repeat`, or
        // the challenge would be passed over. In the last row the message ends after the letter,
        // without a closing zero, and still reads as "a".
        const char* name;
        const char* idString;
        Bytes repeat;
        bool listed;
    };
    const Case cases[] = {
        {"enforcement byte 1", "abc", ServerChallenge("abc", 1, 3000), true},
        {"enforcement byte 0", "abc", ServerChallenge("abc", 0, 3000), false},
        {"no enforcement byte", "abc", Message().longValue(CHALLENGE_SERVER).text("abc"), true},
        {"idString cut by the end", "a", Message().longValue(CHALLENGE_SERVER).byte('a'), true},
    };
    for (const Case& c : cases) {
        ResetProtocolState();
        serverList.insert(ListedServer(server, true, c.idString));
        // A list first, so that a stale copy of it would show.
        receive(TestAddress("10.9.0.1", 1), LegacyListRequest());
        takeSent();
        receive(server, c.repeat);
        // A second launcher with an IP of its own: the first one's IP is now in the flood queue,
        // and a repeat from there would be refused instead of getting a list.
        receive(TestAddress("10.9.0.2", 1), LegacyListRequest());
        const std::string listedServer = "00 00 00 00 01 0A 02 00 01 C4 3B 02";
        EXPECT_EQ(takeRepliesTo(TestAddress("10.9.0.2", 1)),
                  std::vector<std::string>{c.listed ? listedServer : emptyList})
            << c.name;
        takeConsole();
    }
}

// A sender of its own for each number below the list's bound.
NetAddress ForgedSender(std::size_t i)
{
    NetAddress address = TestAddress("10.6.0.0", static_cast<std::uint16_t>(1 + (i >> 16)));
    address.octets[2] = static_cast<std::uint8_t>(i >> 8);
    address.octets[3] = static_cast<std::uint8_t>(i);
    return address;
}

// Pending verifications from the first `count` forged senders, oldest first.
void FillPending(std::size_t count, const std::string& idString = "")
{
    // Inserted directly, so that tens of thousands of entries cost no replies and no console
    // lines. The order of insertion is their age: the first sender is the first to be pushed out.
    for (std::size_t i = 0; i < count; ++i) {
        ServerEntry entry;
        entry.address = ForgedSender(i);
        entry.idString = idString;
        entry.banlistSent = true;
        entry.hasEnforcementByte = true;
        verificationList.insert(entry);
    }
}

TEST_F(Dispatcher, AFullVerificationListMakesRoomByItsLongestPending)
{
    FillPending(mostPending);
    const std::string warning =
        "* Verification list full (65536 pending): the longest pending give way to new servers.\n";
    // The warning is tied to the clock's second, so the test sets it explicitly: 777 for the first
    // two newcomers, of which only the first brings the warning, and 778 for the third, which
    // brings it again.
    masterClock = 777;
    receive(server, ServerChallenge("abc", 1, 3000));
    EXPECT_EQ(takeRepliesTo(server), std::vector<std::string>{verifyAbc});
    EXPECT_EQ(takeConsole(), warning + verificationLine);
    // One entry went for the one that came, so the size stays at the bound, and only the oldest is
    // gone.
    EXPECT_EQ(verificationList.size(), mostPending);
    EXPECT_EQ(verificationList.find(ForgedSender(0)), nullptr);
    EXPECT_NE(verificationList.find(ForgedSender(1)), nullptr);

    // At most one warning a second; each newcomer pushes out the next oldest.
    const NetAddress other = TestAddress("10.2.0.2", 15300);
    receive(other, ServerChallenge("abc", 1, 3000));
    // The number is 0 because the fixture gave a single number and the first newcomer drew it.
    EXPECT_EQ(takeRepliesTo(other), std::vector<std::string>{"CE 61 62 63 00 00 00 00 00"});
    EXPECT_EQ(takeConsole(), "+ Adding 10.2.0.2:15300 (revision 3000) to the verification list.\n");
    EXPECT_EQ(verificationList.find(ForgedSender(1)), nullptr);
    masterClock = 778;
    receive(TestAddress("10.2.0.3", 15300), ServerChallenge("abc", 1, 3000));
    EXPECT_EQ(takeConsole(), warning + "+ Adding 10.2.0.3:15300 (revision 3000) to the verification list.\n");

    // The real servers, which answer, are listed; the pushed-out entry's answer does nothing.
    receive(server, VerifyAnswer("abc", number));
    // The name is the one the entry was made with; the answer comes to nothing because the entry
    // itself is no longer there.
    receive(ForgedSender(0), VerifyAnswer("", 0));
    EXPECT_NE(serverList.find(server), nullptr);
    EXPECT_EQ(serverList.find(ForgedSender(0)), nullptr);
    EXPECT_EQ(serverList.size(), 1u);
}

TEST_F(Dispatcher, AServerAnsweringBeforeAListfulOfForgedChallengesIsListed)
{
    // Between the challenge and its answer the flood sends as many forged
    // challenges as the list holds, less one, or exactly as many.
    struct Case {
        // The server's own entry is the oldest. With 65535 forged ones after it the list is
        // exactly full and nothing is pushed out; the 65536th takes the server's place. The name
        // "forged" needs only 6 bytes, so the bound on name bytes is not reached.
        std::size_t forged;
        bool listed;
    } cases[] = {{mostPending - 1, true}, {mostPending, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forged);
        ResetProtocolState();
        fake.randomNumbers = {number};
        masterClock = 100 + static_cast<std::int32_t>(c.forged % 2);
        receive(server, ServerChallenge("abc", 1, 3000));
        for (std::size_t i = 0; i < c.forged; ++i) {
            receive(ForgedSender(i), ServerChallenge("forged", 1, 3000));
            // Empties the fake's records now and then, as each challenge adds a message and a line
            // and nobody reads them here.
            if (i % 4096 == 0) {
                fake.sent.clear();
                fake.console.clear();
            }
        }
        // Emptied once more before the answer, so that the count of sent messages below is about
        // the answer alone.
        fake.sent.clear();
        fake.console.clear();
        receive(server, VerifyAnswer("abc", number));
        EXPECT_EQ(serverList.find(server) != nullptr, c.listed);
        // In the first case the server leaves a full list for the server list, 65536 - 1. In the
        // second its answer finds no entry, and the list stays full.
        EXPECT_EQ(verificationList.size(), c.listed ? mostPending - 1 : mostPending);
        EXPECT_EQ(takeSent().size(), c.listed ? 1u : 0u);  // the ban list
    }
}

TEST_F(Dispatcher, PastTheBoundOnPendingNamesOnlyTheirHashIsKept)
{
    const std::string longName(2047, 'n');
    // 4194304 / 2047 is 2049 whole names, which take 4194303 bytes and leave a single one.
    const std::size_t fit = mostPendingIdBytes / longName.size();
    FillPending(fit, longName);
    // What is left (one character) still keeps a name that short as it is.
    ASSERT_EQ(mostPendingIdBytes - fit * longName.size(), 1u);
    masterClock = 779;
    const NetAddress shortNamed = TestAddress("10.2.0.2", 15300);
    // Drawn in the order of the challenges: the short-named server gets `number`, the long-named
    // one `number + 1`. The answers below depend on this.
    fake.randomNumbers = {number, number + 1};
    // The name of one character fills the bound to its last byte and is still kept, so the bound
    // itself is allowed. The next name, of 2000 characters, no longer fits and only its hash
    // stays.
    receive(shortNamed, ServerChallenge("a", 1, 3000));
    const std::string name = "Long" + std::string(1996, 'n');
    receive(server, ServerChallenge(name, 1, 3000));
    EXPECT_EQ(takeConsole(), "+ Adding 10.2.0.2:15300 (revision 3000) to the verification list.\n" + verificationLine);
    std::vector<SentMessage> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes.size(), 1 + name.size() + 1 + 4);  // the whole name goes out
    EXPECT_EQ(verificationList.find(shortNamed)->idString, "a");
    EXPECT_FALSE(verificationList.find(shortNamed)->idStringHashed);
    EXPECT_TRUE(verificationList.find(server)->idStringHashed);
    EXPECT_EQ(verificationList.find(server)->idString, "");
    // A hashed name counts nothing toward the bound, so the sum stands exactly at it with the
    // long-named server pending.
    EXPECT_EQ(verificationList.idStringBytes(), mostPendingIdBytes);

    // The name is still checked, letter case aside, and the number too.
    receive(server, VerifyAnswer(name.substr(1), number + 1));
    receive(server, VerifyAnswer(name, number));
    EXPECT_TRUE(serverList.empty());
    receive(server, VerifyAnswer("LONG" + name.substr(4), number + 1));
    ServerEntry* listed = serverList.find(server);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->idString, "LONG" + name.substr(4));  // as the answer gives it
    EXPECT_FALSE(listed->idStringHashed);
    EXPECT_EQ(verificationList.find(server), nullptr);
    EXPECT_EQ(takeConsole(), "+ Adding 10.2.0.1:15300 (revision 3000) to the server list.\n"
                             "-> Banlist sent to 10.2.0.1:15300.\n");
}

TEST_F(Dispatcher, MoreThanTheBoundOnPendingNamesPassesThroughOverTime)
{
    // Rounds of long-named servers that leave the verification list one
    // road or the other, more names in all than the bound holds: a newcomer
    // after them must still keep its name.
    const std::string longName(2000, 'n');
    // 700 names of 2000 characters are 1400000 bytes, well below the bound, so within one round no
    // name is hashed. Bytes left behind by earlier rounds would add up to 4200000 after three,
    // past the bound of 4194304.
    const std::size_t perRound = 700;  // 1.4 MB a round
    struct Case {
        const char* road;
        bool answer;  // else they time out
    } cases[] = {{"verified", true}, {"timed out", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        ResetProtocolState();
        // With no numbers given the fake draws 0 each time, which is why the answers below can all
        // carry 0.
        fake.randomNumbers.clear();  // every number 0
        for (int round = 0; round < 4; ++round) {
            masterClock = 1000 + 100 * round;
            for (std::size_t i = 0; i < perRound; ++i)
                receive(ForgedSender(i), ServerChallenge(longName, 1, 3000));
            // Checked in every round, so bytes not given back show in the round after, and the
            // message names it.
            ASSERT_EQ(verificationList.idStringBytes(), perRound * longName.size()) << "round " << round;
            if (c.answer) {
                for (std::size_t i = 0; i < perRound; ++i)
                    receive(ForgedSender(i), VerifyAnswer(longName, 0));
                ASSERT_EQ(serverList.size(), perRound);
                // The next round uses the same senders. Were they still listed, their challenges
                // would only refresh them and the verification list would stay empty.
                serverList.clear();
            } else {
                // The clock goes on by 60 seconds, after which the timeout pass drops every entry
                // of this round.
                masterClock += 60;
                MASTER_RunTimeoutPass(masterClock);
            }
            fake.sent.clear();
            fake.console.clear();
            ASSERT_TRUE(verificationList.empty());
            EXPECT_EQ(verificationList.idStringBytes(), 0u) << "round " << round;
        }
        receive(server, ServerChallenge(longName, 1, 3000));
        ASSERT_NE(verificationList.find(server), nullptr);
        EXPECT_FALSE(verificationList.find(server)->idStringHashed);
        EXPECT_EQ(verificationList.find(server)->idString, longName);
    }
}

TEST_F(Dispatcher, ANameThatGivesWayTakesItsBytesWithIt)
{
    // A full list whose names fill the bound exactly: the newcomer's entry
    // pushes out the oldest, whose bytes make room for the newcomer's name.
    const std::string name(mostPendingIdBytes / mostPending, 'n');
    ASSERT_EQ(name.size() * mostPending, mostPendingIdBytes);
    FillPending(mostPending, name);
    masterClock = 500;
    // The port follows from the name's length: 1064 for 64 bytes, 1003 for "abc", then 1064 again.
    // The third challenge therefore has the address and the name of the first, whose entry is
    // still pending and stands.
    for (const std::string& newName : {name, std::string("abc"), name}) {
        const NetAddress newcomer = TestAddress("10.2.0.9", static_cast<std::uint16_t>(1000 + newName.size()));
        receive(newcomer, ServerChallenge(newName, 1, 3000));
        ASSERT_NE(verificationList.find(newcomer), nullptr) << newName.size();
        EXPECT_FALSE(verificationList.find(newcomer)->idStringHashed) << newName.size();
    }
    EXPECT_EQ(verificationList.size(), mostPending);
    // The first newcomer put 64 bytes in place of 64, the second put 3 in place of 64, and the
    // third changed nothing: 4194304 - 64 + 3.
    EXPECT_EQ(verificationList.idStringBytes(), mostPendingIdBytes - name.size() + 3);
}

TEST_F(Dispatcher, ASenderIsJudgedByTheListsAsTheyAreNow)
{
    // The same senders again and again, while the lists change under them.
    const NetAddress other = TestAddress("10.1.0.2", 5000);
    // A fixed seed, so that each run goes through the same rounds and a failing round number can
    // be reproduced.
    std::mt19937 random(99);
    for (int round = 0; round < 200; ++round) {
        const bool isBanned = random() % 2 != 0;
        const bool white = random() % 2 != 0;
        // The ban covers both launchers and the white entry only 10.1.0.1. The second sender is
        // the control: its answer must follow the ban alone, whatever the white list holds in that
        // round.
        SetList(banList, isBanned ? std::initializer_list<const char*>{"10.1.0.*"} : std::initializer_list<const char*>{});
        SetList(whiteList, white ? std::initializer_list<const char*>{"10.1.0.1"} : std::initializer_list<const char*>{});
        // Both senders must be out of the flood queue by now, or a request that is not banned
        // would be refused as a repeat instead of getting its list.
        masterClock = 1000 + 100 * round;  // every queue entry of the round before has gone
        for (IPFloodQueue* queue : {&floodQueue, &ignoreQueue, &shortIgnoreQueue})
            queue->expireAddresses(masterClock);
        receive(launcher, LegacyListRequest());
        EXPECT_EQ(takeRepliesTo(launcher), std::vector<std::string>{isBanned && !white ? banned : emptyList})
            << "round " << round;
        receive(other, LegacyListRequest());
        EXPECT_EQ(takeRepliesTo(other), std::vector<std::string>{isBanned ? banned : emptyList}) << "round " << round;
        takeConsole();
    }
}

TEST_F(Dispatcher, TwoIpsOfOneKeptSlotKeepTheirOwnVerdicts)
{
    // The verdict cache's slot of an IP, written out again here only to pick
    // IPs that share one: the cache cannot be seen from outside, and with a
    // pair from separate slots the cases below would prove nothing.
    auto slotOf = [](std::uint32_t ip) { return (ip * 2654435761u) >> 20; };
    auto ipOf = [](const NetAddress& address) {
        return (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
               (std::uint32_t{address.octets[2]} << 8) | address.octets[3];
    };
    NetAddress partner = launcher;
    // Steps before it tests, so the partner cannot be the launcher itself. When the last octet
    // wraps from 255 to 0, the one before it goes up by one.
    do {
        if (++partner.octets[3] == 0)
            ++partner.octets[2];
    } while (slotOf(ipOf(partner)) != slotOf(ipOf(launcher)));
    // The text is "ip:port", and a list takes the IP alone, so it is cut at the colon. It is kept
    // in a variable because SetList gets a pointer into it.
    const std::string partnerText = NETWORK_AddressToString(partner);
    const std::string partnerIp = partnerText.substr(0, partnerText.find(':'));

    struct Case {
        const char* name;
        // The two flags give all four pairings: either of the two IPs is the banned one, and
        // either the banned or the clean one asks first, so a verdict taken over from the other IP
        // would show both as a wrong ban and as a wrong list.
        bool firstBanned;  // the launcher's IP banned, else its partner's
        bool bannedFirst;  // the banned one asks first
    } cases[] = {
        {"banned after a clean one", true, false},
        {"clean after a banned one", true, true},
        {"banned partner after a clean one", false, false},
        {"clean after a banned partner", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProtocolState();
        SetList(banList, {c.firstBanned ? "10.1.0.1" : partnerIp.c_str()});
        const NetAddress bannedOne = c.firstBanned ? launcher : partner;
        const NetAddress cleanOne = c.firstBanned ? partner : launcher;
        // In the second round both IPs ask again after each has had the slot, so what the first
        // round left there is put to the test too.
        for (int round = 0; round < 2; ++round) {
            masterClock = 1000 * (round + 1);  // the queues of the round before have gone
            for (IPFloodQueue* queue : {&floodQueue, &ignoreQueue, &shortIgnoreQueue})
                queue->expireAddresses(masterClock);
            for (const NetAddress& sender : c.bannedFirst ? std::vector{bannedOne, cleanOne}
                                                          : std::vector{cleanOne, bannedOne}) {
                receive(sender, LegacyListRequest());
                EXPECT_EQ(takeRepliesTo(sender),
                          std::vector<std::string>{NETWORK_CompareAddress(sender, bannedOne, false) ? banned : emptyList})
                    << AddressText(sender) << ", round " << round;
            }
            takeConsole();
        }
    }
}

TEST_F(Dispatcher, EachGateAsksTheListsItNeedsWhateverTheSenderAskedBefore)
{
    // What was kept of an IP after one kind of datagram must not answer for a
    // list that the next kind needs: a launcher's request asks the ban list,
    // a server's challenge the block list too, and the white and multi-server
    // lists only matter behind them.
    std::mt19937 random(20261221);
    // Sets a list to one of three forms and tells whether it covers `server`: empty, its exact IP,
    // or a wildcard behind an entry that does not match, so that the search must go past the first
    // entry.
    auto pick = [&](IPList& list) {
        const int form = static_cast<int>(random() % 3);
        SetList(list, form == 0   ? std::initializer_list<const char*>{}
                      : form == 1 ? std::initializer_list<const char*>{"10.2.0.1"}
                                  : std::initializer_list<const char*>{"10.9.9.9", "10.2.*.*"});
        return form != 0;
    };
    for (int round = 0; round < 300; ++round) {
        ResetProtocolState();
        const bool isBanned = pick(banList), blocked = pick(blockList), white = pick(whiteList);
        const bool multi = pick(multiServerWhiteList);
        const bool crowded = random() % 2 != 0;
        if (crowded)
            fillServerIp(10);
        // Bit 0 chooses the kind of datagram for steps 0 and 2, bit 1 for steps 1 and 3. Order 1
        // is list, challenge, list, challenge; order 0 is four challenges and order 3 four list
        // requests.
        const unsigned order = random() % 4;
        for (unsigned step = 0; step < 4; ++step) {
            // Nothing is queued, so this only moves the clock and lets the queues expire. Steps
            // lie 100 seconds apart and rounds 1000, so no refusal of one step reaches the next.
            turn(1000 * round + 100 * static_cast<int>(step));
            const bool asksForTheList = ((order >> (step % 2)) & 1) != 0;
            fake.randomNumbers = {number};
            // A verification still pending from an earlier step would make the next challenge go
            // unanswered, and its number has been drawn, so both are set anew before each step.
            verificationList.clear();
            receive(server, asksForTheList ? LegacyListRequest() : ServerChallenge("abc", 1, 3000));
            // The gates in the dispatcher's own order, each with the list that lifts it: the white
            // list for ban and block, the multi-server list for the crowded IP. The block and the
            // crowd are asked only of a server's challenge. An empty text stands for no reply.
            std::string expected = isBanned && !white     ? banned
                                   : asksForTheList       ? emptyList
                                   : blocked && !white    ? banned
                                   : crowded && !multi    ? ""
                                                          : verifyAbc;
            if (asksForTheList && !(isBanned && !white) && crowded)
                expected = "";  // the list then carries the servers: only its being sent is checked
            std::vector<std::string> replies = takeRepliesTo(server);
            SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(step));
            // Here the empty text has its other meaning, a list whose bytes are not compared; for
            // a challenge it still means that nothing may be sent.
            if (asksForTheList && expected.empty()) {
                EXPECT_EQ(replies.size(), 1u);
            } else {
                EXPECT_EQ(replies, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
            }
            takeConsole();
        }
    }
}

// Shows the edge of the ten seconds: the request of second 0 still counts in second 10, because
// that turn handles its datagrams before it expires the entry, and a request in second 11 gets a
// list again.
TEST_F(Dispatcher, ARepeatedLauncherIsRefusedWhileItsListIsFresh)
{
    struct Case {
        std::int32_t repeatSecond;
        std::string reply;
    } cases[] = {{1, ignored}, {9, ignored}, {10, ignored}, {11, emptyList}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repeatSecond);
        ResetProtocolState();
        fake.queueMessage(launcher, LegacyListRequest());
        turn(0);
        // The turns in between are empty but needed, since the expiry runs once in each of them,
        // as in the real loop.
        for (std::int32_t second = 1; second < c.repeatSecond; ++second)
            turn(second);
        takeSent();
        takeConsole();
        // Another port of the same IP is refused like the first one: the repeat is judged by IP.
        fake.queueMessage(TestAddress("10.1.0.1", 5001), LegacyListRequest());
        turn(c.repeatSecond);
        EXPECT_EQ(takeRepliesTo(TestAddress("10.1.0.1", 5001)), std::vector<std::string>{c.reply});
    }
}

TEST_F(Dispatcher, ARepeatSilencesTheLauncherForThreeSeconds)
{
    fake.queueMessage(launcher, LegacyListRequest());
    turn(0);
    // The repeat comes in second 1, so its three seconds end with the turn of second 4, which
    // still drops its datagrams.
    fake.queueMessage(launcher, LegacyListRequest());
    turn(1);
    EXPECT_EQ(takeRepliesTo(launcher), (std::vector<std::string>{emptyList, ignored}));
    takeConsole();

    for (std::int32_t second = 2; second <= 4; ++second) {
        fake.queueMessage(launcher, LegacyListRequest());
        // A datagram of another kind is dropped as well: the silence holds for the IP and is
        // tested before the code is looked at.
        fake.queueMessage(launcher, ServerChallenge("abc", 1, 3000));
        turn(second);
    }
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(takeConsole(), "");

    // The silence is over, so there is an answer again, but the IP is still in the flood queue,
    // and the answer is the refusal and not the list.
    fake.queueMessage(launcher, LegacyListRequest());
    turn(5);
    EXPECT_EQ(takeRepliesTo(launcher), std::vector<std::string>{ignored});
}

TEST_F(Dispatcher, AnUnknownCodeSilencesTheIpForTenSeconds)
{
    // One byte is too short for a code and counts as an unknown one. It comes from port 7, yet the
    // server on port 15300 of the same IP is silenced with it.
    fake.queueMessage(TestAddress("10.2.0.1", 7), Message().byte(0));
    turn(0);
    takeConsole();
    // A challenge arrives in each of the ten seconds. Dropped datagrams do not prolong the
    // silence: if they did, the one in second 11 would go unanswered too.
    for (std::int32_t second = 1; second <= 10; ++second) {
        fake.queueMessage(server, ServerChallenge("abc", 1, 3000));
        turn(second);
    }
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(takeConsole(), "");

    fake.queueMessage(server, ServerChallenge("abc", 1, 3000));
    turn(11);
    EXPECT_EQ(takeRepliesTo(server), std::vector<std::string>{verifyAbc});
}

// The ban is answered ahead of the repeat test, so the flood entry made by the first refusal does
// not silence the next. Two datagrams in each of three seconds give six answers, and the receipt
// gets the same one as the list request.
TEST_F(Dispatcher, ABannedIpIsAnsweredEveryTime)
{
    SetList(banList, {"10.1.0.1"});
    for (std::int32_t second = 0; second < 3; ++second) {
        fake.queueMessage(launcher, LegacyListRequest());
        fake.queueMessage(launcher, Receipt("x"));
        turn(second);
    }
    EXPECT_EQ(takeRepliesTo(launcher), std::vector<std::string>(6, banned));
}

}  // namespace
