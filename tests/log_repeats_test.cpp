// The lines printed once for every outsider's datagram, held to a number of
// each kind a clock second under MORVANEL_LOG_REPEATS, the rest counted and
// told once the second has passed; the lines that are never held back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "master/log_repeats.h"
#include "master/metrics.h"
#include "tests/protocol_fixture.h"

namespace {

const std::string unknownLine = "* Received unknown challenge (-12345) from ";
const std::string bannedLine = "* Received challenge from banned IP (";

class LogRepeats : public ProtocolTest {
protected:
    // N a kind a second, as start-up reads it.
    void bound(const char* value)
    {
        ScopedEnvironment variable("MORVANEL_LOG_REPEATS", value);
        MASTER_StartLogRepeats();
    }

    // `count` datagrams of an unknown code and `count` from banned
    // addresses, each from a sender of its own, at clock second `second`.
    void flood(std::int32_t second, int count)
    {
        masterClock = second;
        MASTER_TellRepeats();
        for (int i = 0; i < count; ++i) {
            receive(TestAddress(("10.8." + std::to_string(second % 256) + "." + std::to_string(i)).c_str(), 5000),
                    Message().longValue(-12345));
            receive(TestAddress(("10.9." + std::to_string(second % 256) + "." + std::to_string(i)).c_str(), 5000),
                    Message().longValue(-12345));
        }
    }

    static std::size_t count(const std::string& text, const std::string& line)
    {
        std::size_t found = 0;
        for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at)
            ++found;
        return found;
    }

    void SetUp() override
    {
        ProtocolTest::SetUp();
        SetList(banList, {"10.9.*.*"});
    }
};

TEST_F(LogRepeats, AtMostNOfEachKindASecondAndOneLineForTheRest)
{
    struct Case {
        const char* value;
        int datagrams;  // of each kind, in one second
        std::size_t printed;
        std::string told;  // the next second's line
    } cases[] = {
        {"2", 5, 2, "* Repeated lines left out in the second before: 3 like \"* Received challenge from banned IP\", 3 "
                    "like \"* Received unknown challenge\"\n"},
        {"2", 2, 2, ""},  // exactly N: nothing left out, no line
        {"2", 3, 2, "* Repeated lines left out in the second before: 1 like \"* Received challenge from banned IP\", 1 "
                    "like \"* Received unknown challenge\"\n"},
        {"0", 2, 0, "* Repeated lines left out in the second before: 2 like \"* Received challenge from banned IP\", 2 "
                    "like \"* Received unknown challenge\"\n"},
        {nullptr, 30, 30, ""},  // unset: every line
        {"", 30, 30, ""},
        {"1000000", 30, 30, ""},  // the largest taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value == nullptr ? "unset" : c.value) + ", " + std::to_string(c.datagrams));
        ResetProtocolState();
        SetList(banList, {"10.9.*.*"});
        bound(c.value);
        flood(100, c.datagrams);
        const std::string first = takeConsole();
        EXPECT_EQ(first.find("MORVANEL_LOG_REPEATS="), std::string::npos) << "taken as it is";
        EXPECT_EQ(count(first, unknownLine), c.printed) << first;
        EXPECT_EQ(count(first, bannedLine), c.printed) << first;
        EXPECT_EQ(first.find("Repeated lines"), std::string::npos) << "told only once the second has passed";
        // The second's line comes at the first turn of a later second, before its own lines.
        flood(102, 1);
        const std::string next = takeConsole();
        EXPECT_EQ(next.substr(0, c.told.size()), c.told);
        EXPECT_EQ(count(next, unknownLine), c.value != nullptr && std::string(c.value) == "0" ? 0u : 1u) << next;
    }
}

// Each kind is held as itself: with N = 1, one of its lines a second is
// printed, and the rest are told under its own start and summed under its own kind.
TEST_F(LogRepeats, EachKindIsHeldToldAndSummedAsItself)
{
    // Each line's cause from a sender of its own: the refusals put senders in the flood ring.
    auto on = [](const char* net) {
        return [net](int i) { return TestAddress((net + std::to_string(i)).c_str(), 5000); };
    };
    auto ports = [](int i) { return TestAddress("10.4.0.1", static_cast<std::uint16_t>(100 + i)); };
    struct Case {
        RepeatedLine kind;
        const char* name;  // its metrics label
        std::string start;
        std::function<NetAddress(int)> sender;
        Bytes message;
        int times;  // from each sender
    } cases[] = {
        {RepeatedLine::Banned, "banned", "* Received challenge from banned IP", on("10.9.0."),
         ServerChallenge("a", 1, 3000), 1},
        {RepeatedLine::Blocked, "blocked", "* Received server challenge from blocked IP", on("10.6.0."),
         ServerChallenge("a", 1, 3000), 1},
        {RepeatedLine::UnknownCode, "unknown_code", "* Received unknown challenge", on("10.8.0."),
         Message().longValue(-12345), 1},
        {RepeatedLine::ExtraLauncher, "extra_launcher", "* Extra launcher challenge", on("10.5.0."),
         LegacyListRequest(), 2},
        {RepeatedLine::ListSent, "list_sent", "-> Sending server list", on("10.5.0."), LegacyListRequest(), 1},
        {RepeatedLine::TooManyServers, "too_many_servers", "* More than 10 servers received", ports,
         ServerChallenge("a", 1, 3000), 1},
        {RepeatedLine::OldServer, "old_server", "* Received server challenge from old server", on("10.3.0."),
         Message().longValue(CHALLENGE_SERVER).text("a"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        ResetProtocolState();
        SetList(banList, {"10.9.*.*"});
        SetList(blockList, {"10.6.*.*"});
        for (int i = 0; i < MASTER_MAX_SERVERS_PER_IP; ++i)
            serverList.insert(ListedServer(TestAddress("10.4.0.1", static_cast<std::uint16_t>(1 + i))));
        bound("1");
        masterClock = 700;
        for (int i = 0; i < 3; ++i)
            for (int time = 0; time < c.times; ++time)
                receive(c.sender(i), c.message);
        EXPECT_EQ(count(takeConsole(), c.start), 1u);
        masterClock = 701;
        MASTER_TellRepeats();
        EXPECT_NE(takeConsole().find("2 like \"" + c.start + "\""), std::string::npos);
        EXPECT_EQ(MASTER_LinesSummed(c.kind), 2u);
        const std::string text = MASTER_MetricsText();
        EXPECT_NE(text.find("morvanel_log_lines_summed_total{kind=\"" + std::string(c.name) + "\"} 2\n"),
                  std::string::npos);
        takeSent();
    }
}

// Launchers from fresh addresses, more than the flood ring holds: their list
// lines and the ring's warnings are held like the refusals.
TEST_F(LogRepeats, ListRepliesAndTheFullFloodRingAreHeldToo)
{
    auto requests = [this](std::int32_t second) {
        masterClock = second;
        MASTER_TellRepeats();
        for (int i = 0; i < 600; ++i)
            receive(TestAddress(("10.5." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str(), 5000),
                    LegacyListRequest());
        return takeConsole();
    };
    const std::string all = requests(500);
    const std::size_t sent = count(all, "-> Sending server list to ");
    const std::size_t full = count(all, "WARNING! The IP flood queue is full.\n");
    ASSERT_EQ(sent, 600u);
    ASSERT_GT(full, 1u);
    takeSent();
    ResetProtocolState();
    bound("1");
    const std::string held = requests(600);
    EXPECT_EQ(count(held, "-> Sending server list to "), 1u);
    EXPECT_EQ(count(held, "WARNING! The IP flood queue is full.\n"), 1u);
    masterClock = 601;
    MASTER_TellRepeats();
    EXPECT_EQ(takeConsole(), "* Repeated lines left out in the second before: " + std::to_string(full - 1) +
                                 " like \"WARNING! The IP flood queue is full.\", " + std::to_string(sent - 1) +
                                 " like \"-> Sending server list\"\n");
    EXPECT_EQ(takeSent().size(), 600u) << "every request still answered";
}

// Reload lines, errors, servers added and timed out, deliveries and receipts
// are never held back, however many come in the second.
TEST_F(LogRepeats, WhatMustBeSeenIsNeverHeldBack)
{
    bound("1");
    masterClock = 200;
    flood(200, 3);
    const int servers = 5;
    for (int i = 0; i < servers; ++i) {
        const NetAddress server = TestAddress("10.2.0.1", static_cast<std::uint16_t>(2000 + i));
        fake.randomNumbers = {static_cast<std::uint32_t>(0x100 + i)};
        receive(server, ServerChallenge("abc", 1, 3000));
        receive(server, VerifyAnswer("abc", static_cast<std::uint32_t>(0x100 + i)));
        receive(server, Receipt("abc"));
    }
    masterClock = 260;
    MASTER_RunTimeoutPass(masterClock);
    MASTER_ReloadLists();
    const std::string console = takeConsole();
    EXPECT_EQ(count(console, "to the verification list.\n"), 5u);
    EXPECT_EQ(count(console, "to the server list.\n"), 5u);
    EXPECT_EQ(count(console, "-> Banlist sent to "), 5u);
    EXPECT_EQ(count(console, " acknowledged receipt of the banlist.\n"), 5u);
    EXPECT_EQ(count(console, " timed out.\n"), 5u);
    EXPECT_EQ(count(console, "IPFileParser::parseIPList: Couldn't open file: "), 4u);
    EXPECT_EQ(count(console, "Multi-server exceptions: 0.\n"), 1u);
    EXPECT_EQ(count(console, unknownLine), 1u);
}

// The stop tells the second under way before its last line.
TEST_F(LogRepeats, TheStopTellsTheSecondUnderWay)
{
    bound("1");
    flood(300, 3);
    takeConsole();
    EXPECT_EQ(MASTER_Stop(), 0);
    EXPECT_EQ(takeConsole(), "* Repeated lines left out in the second before: 2 like \"* Received challenge from "
                             "banned IP\", 2 like \"* Received unknown challenge\"\n=== Master server stopped. ===\n");
}

TEST_F(LogRepeats, TheSummedLinesAreCountedByKindAndAValueThatIsNoNumberIsSaid)
{
    bound("1");
    flood(300, 4);
    fake.takeConsole();
    MASTER_TellRepeats(true);  // as the stop does: the second under way
    EXPECT_EQ(fake.takeConsole(), "* Repeated lines left out in the second before: 3 like \"* Received challenge from "
                                  "banned IP\", 3 like \"* Received unknown challenge\"\n");
    const std::string text = MASTER_MetricsText();
    EXPECT_NE(text.find("morvanel_log_lines_summed_total{kind=\"unknown_code\"} 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("morvanel_log_lines_summed_total{kind=\"banned\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("morvanel_log_lines_summed_total{kind=\"list_sent\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("morvanel_log_lines_left_out_total 0\n"), std::string::npos);

    std::int32_t second = 400;
    for (const char* value : {"x", "-1", "1000001", "5 ", "0x10"}) {
        SCOPED_TRACE(value);
        bound(value);
        EXPECT_EQ(fake.takeConsole(), std::string("* MORVANEL_LOG_REPEATS=") + value +
                                          " is not a whole number from 0 to 1000000: every line is printed.\n");
        flood(second++, 3);
        EXPECT_EQ(count(fake.takeConsole(), unknownLine), 3u);
    }
}

}  // namespace
