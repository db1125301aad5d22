// The figures the master offers for monitoring, after a scripted exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <ctime>
#include <functional>
#include <vector>

#include "master/metrics.h"
#include "tests/protocol_fixture.h"

namespace {

// The tests drive the master by datagrams or by its start and write calls, then compare single
// lines of MASTER_MetricsText(). The lists, counters, clock and fake platform are shared by
// everything in the process, so a test that loops over cases resets them at the top of each round
// and puts back at its end what it changed.
class Metrics : public ProtocolTest {
protected:
    void SetUp() override
    {
        ProtocolTest::SetUp();
        // Set after the base set-up, so that it is the value that stands. The tests' VerifyAnswer
        // messages repeat this number to get a server listed; 0x01020305 is the wrong answer to
        // it.
        fake.randomNumbers = {0x01020304};
    }

    // The sample line of `name` (with its labels), or nothing.
    static std::string sample(const std::string& text, const std::string& name)
    {
        // The newline in front ties the match to the start of a line, and the space behind it to
        // the whole name. A search for morvanel_udp_port thus passes over its HELP and TYPE lines,
        // where a space precedes the name, and over any longer name that begins alike.
        std::size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos)
            return {};
        // The search begins one past `at`, which is itself a newline; from `at` it would end where
        // it started.
        std::size_t end = text.find('\n', at + 1);
        return text.substr(at + 1, end - at - 1);
    }
};

// Each datagram takes one road through the master, and the counts below are the sum of them all. A
// datagram added here shifts the gauges and totals, often more than one.
TEST_F(Metrics, CountEveryRoadAndRefusal)
{
    const NetAddress launcher = TestAddress("10.1.0.1", 5000);
    const NetAddress server = TestAddress("10.2.0.1", 15300);
    SetList(banList, {"10.3.*.*"});
    SetList(blockList, {"10.4.0.1"});

    // The test does not move the clock during the exchange, so the launcher's second request comes
    // with no time passed since its first and counts as a repeat.
    masterClock = 5;
    receive(launcher, LegacyListRequest());
    receive(launcher, LegacyListRequest());  // a repeat: REPLY_IGNORED
    receive(launcher, ListRequest(2));       // now silently ignored
    // From here each refusal comes from an address of its own, because the launcher's is ignored
    // by now and would be counted under that gate, whatever it sent.
    receive(TestAddress("10.5.0.1", 1), ListRequest(2));
    receive(TestAddress("10.5.0.2", 1), ListRequest(3));
    receive(TestAddress("10.3.0.9", 1), LegacyListRequest());
    receive(TestAddress("10.4.0.1", 1), ServerChallenge("x", 1, 3000));
    receive(TestAddress("10.6.0.1", 1), Message().longValue(12345));
    receive(TestAddress("10.7.0.1", 1), Message().longValue(CHALLENGE_SERVER).text("old"));
    // The same address challenges and then answers with the number the fake handed out, which
    // makes it the one listed server.
    receive(server, ServerChallenge("abc", 1, 3000));
    receive(server, VerifyAnswer("abc", 0x01020304));
    // This challenge gets no answer, so it stays pending: two verifications started, one
    // completed.
    receive(TestAddress("10.8.0.1", 1), ServerChallenge("def", 1, 3000));

    const std::string text = MASTER_MetricsText();
    for (const char* line : {
             "morvanel_servers_listed 1",
             "morvanel_servers_pending_verification 1",
             "morvanel_list_entries{list=\"banlist\"} 1",
             "morvanel_list_entries{list=\"blocklist\"} 1",
             "morvanel_list_replies_total{form=\"single\"} 1",
             "morvanel_list_replies_total{form=\"parts\"} 1",
             "morvanel_banlist_deliveries_total 1",
             "morvanel_refusals_total{gate=\"ignored\"} 1",
             "morvanel_refusals_total{gate=\"banned\"} 1",
             "morvanel_refusals_total{gate=\"blocked\"} 1",
             "morvanel_refusals_total{gate=\"repeat\"} 1",
             "morvanel_refusals_total{gate=\"wrong_version\"} 1",
             "morvanel_refusals_total{gate=\"old_server\"} 1",
             "morvanel_refusals_total{gate=\"unknown_code\"} 1",
             "morvanel_refusals_total{gate=\"too_many_servers\"} 0",
             "morvanel_verifications_started_total 2",
             "morvanel_verifications_completed_total 1",
             "morvanel_flood_queue_entries{queue=\"flood\"} 5",
             "morvanel_flood_queue_entries{queue=\"ignore\"} 1",
             "morvanel_flood_queue_entries{queue=\"short_ignore\"} 1",
         }) {
        // The name is all before the last space, labels included: "morvanel_servers_listed 1"
        // gives its first 23 characters. If the sample is absent, sample() returns an empty string
        // and the comparison fails.
        std::string name(line, std::string(line).rfind(' '));
        EXPECT_EQ(sample(text, name), line);
    }
    // Every family is told before its samples, once.
    EXPECT_NE(text.find("# TYPE morvanel_refusals_total counter\n"), std::string::npos);
    // The first and the last place found are the same only if the line occurs once.
    EXPECT_EQ(text.find("# TYPE morvanel_refusals_total"), text.rfind("# TYPE morvanel_refusals_total"));
    EXPECT_EQ(text.back(), '\n');
}

// Binary mode keeps the bytes as they were written. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a failed comparison and not as an error of its own.
std::string ReadWhole(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The receive buffer the system granted, when it tells.
TEST_F(Metrics, TheReceiveBufferGrantedIsAGauge)
{
    // Until the platform tells a size the sample is left out altogether, not given as 0.
    EXPECT_EQ(sample(MASTER_MetricsText(), "morvanel_udp_receive_buffer_bytes"), "");
    // The size has to be in the fake before the socket is built again, since the construction is
    // where it is picked up. The receive buffer of the set-up is given back first.
    fake.grantedReceiveBuffer = 212992;
    NETWORK_FreeBuffer(&receiveBuffer);
    NETWORK_Construct(MASTER_DEFAULT_PORT, nullptr);
    EXPECT_EQ(sample(MASTER_MetricsText(), "morvanel_udp_receive_buffer_bytes"),
              "morvanel_udp_receive_buffer_bytes 212992");
}

// The file is written at start-up and then once an interval; each write tells
// the longest turn since the one before it.
TEST_F(Metrics, TheLongestTurnIsToldOncePerWriteAtTheIntervalAsked)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "morvanel-metrics-test.prom";
    struct Case {
        // Null leaves the variable unset, which is a different case from the empty string.
        const char* interval;
        std::int32_t expected;
    };
    // 0, 3601, a number with a letter behind it and an empty value all fall back to 60 seconds, as
    // if nothing had been set.
    for (const Case& c : {Case{nullptr, 60}, Case{"5", 5}, Case{"1", 1}, Case{"0", 60}, Case{"3601", 60},
                          Case{"5s", 60}, Case{"", 60}}) {
        // Without this, a case that wrote nothing could pass on the file of the case before it.
        std::filesystem::remove(file);
        TEST_SetVariable("MORVANEL_METRICS_FILE", file.string().c_str());
        TEST_SetVariable("MORVANEL_METRICS_INTERVAL", c.interval);
        MASTER_StartMetrics();
        // The settings are taken in by MASTER_StartMetrics(), so the variables can go at once. The
        // writes below still follow them, and a failing assertion leaves nothing set for other
        // tests.
        TEST_SetVariable("MORVANEL_METRICS_FILE", nullptr);
        TEST_SetVariable("MORVANEL_METRICS_INTERVAL", nullptr);
        const std::string label = c.interval != nullptr ? c.interval : "(unset)";

        // Turns are noted in milliseconds and told in seconds: the longest, 120, becomes 0.12. It
        // stands in the middle so that neither the first nor the last turn could be taken for it.
        MASTER_NoteTurn(30);
        MASTER_NoteTurn(120);
        MASTER_NoteTurn(5);
        // The first write after a start is due whatever the clock says; the interval is counted
        // from here.
        MASTER_WriteMetricsIfDue(100);
        EXPECT_EQ(sample(ReadWhole(file), "morvanel_turn_longest_seconds"), "morvanel_turn_longest_seconds 0.12")
            << label;

        MASTER_NoteTurn(7);
        // One second short of the interval nothing is written. With 60 the file of second 100
        // still stands at 159 and is replaced at 160; with 1 this call falls in the same second as
        // the first write.
        MASTER_WriteMetricsIfDue(100 + c.expected - 1);
        EXPECT_NE(ReadWhole(file).find("morvanel_turn_longest_seconds 0.12\n"), std::string::npos) << label;
        MASTER_WriteMetricsIfDue(100 + c.expected);
        // 0.007 and not 0.12: the write at 100 cleared the longest turn, so only the 7 ms noted
        // since then counts.
        EXPECT_EQ(sample(ReadWhole(file), "morvanel_turn_longest_seconds"), "morvanel_turn_longest_seconds 0.007")
            << label;
    }
    std::filesystem::remove(file);
    // With both variables unset, this start leaves no metrics file configured for the tests that
    // follow.
    MASTER_StartMetrics();
}

// A file that cannot be written is said once, with the path and the reason,
// and once more when it works again; nothing half-written stays beside it.
TEST_F(Metrics, AFileThatCannotBeWrittenIsToldOnceAndItsRecoveryToo)
{
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "morvanel-metrics-failing";
    // Leftovers of an earlier run would let the first write succeed; the directory must be missing
    // for it to fail.
    std::filesystem::remove_all(directory);
    const std::filesystem::path file = directory / "metrics.prom";
    TEST_SetVariable("MORVANEL_METRICS_FILE", file.string().c_str());
    // An interval of 1 makes every call below due, as each comes one second after the last.
    TEST_SetVariable("MORVANEL_METRICS_INTERVAL", "1");
    MASTER_StartMetrics();
    TEST_SetVariable("MORVANEL_METRICS_FILE", nullptr);
    TEST_SetVariable("MORVANEL_METRICS_INTERVAL", nullptr);
    // The reason at the end of the line differs between systems, so only the part up to it is
    // compared.
    const std::string failed = "* Metrics file " + file.string() + " could not be written: ";
    const std::string again = "* Metrics file " + file.string() + " is written again.\n";

    // No directory: told once, however many writes fail.
    MASTER_WriteMetricsIfDue(10);
    std::string console = fake.takeConsole();
    // Looking backwards from position 0 can match only at the very start: this asks whether the
    // text begins with `failed`.
    EXPECT_EQ(console.rfind(failed, 0), 0u) << console;
    EXPECT_EQ(console.back(), '\n');
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(console.find('\n'), console.size() - 1) << console;
    // This write is due and fails as well, but the failure has been told already.
    MASTER_WriteMetricsIfDue(11);
    EXPECT_EQ(fake.takeConsole(), "");

    std::filesystem::create_directory(directory);
    MASTER_WriteMetricsIfDue(12);
    // Unlike the failure, the recovery line has no system text in it and is compared whole.
    EXPECT_EQ(fake.takeConsole(), again);
    EXPECT_NE(ReadWhole(file).find("morvanel_servers_listed 0\n"), std::string::npos);
    MASTER_WriteMetricsIfDue(13);
    EXPECT_EQ(fake.takeConsole(), "");

    // A directory in the file's place: the text written beside it goes too.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    // The entry inside keeps the directory from being empty, so it can be neither replaced by the
    // finished file nor removed as an empty one.
    std::filesystem::create_directory(file / "keep");
    MASTER_WriteMetricsIfDue(14);
    console = fake.takeConsole();
    // The recovery at 12 ended the first failure, so this one is a new failure and is told again.
    EXPECT_EQ(console.rfind(failed, 0), 0u) << console;
    std::filesystem::path scratch = file;
    // Appending with += adds to the last name itself and gives metrics.prom.new beside the file;
    // the / operator would have named an entry inside it.
    scratch += ".new";
    EXPECT_FALSE(std::filesystem::exists(scratch));
    std::filesystem::remove_all(file);
    MASTER_WriteMetricsIfDue(15);
    EXPECT_EQ(fake.takeConsole(), again);

    std::filesystem::remove_all(directory);
    MASTER_StartMetrics();
}

// A verification counts as started when its number goes out and as completed
// when the server's answer lists it: no other road counts.
TEST_F(Metrics, VerificationsCountWhenTheNumberGoesOutAndWhenTheAnswerListsTheServer)
{
    const NetAddress server = TestAddress("10.2.0.1", 15300);
    struct Case {
        // Names the case in the trace, and "blocked" also switches on the block list entry below,
        // so that text cannot be changed here alone.
        const char* road;
        // All are received in this order from the one address above. A second challenge, while
        // pending or once listed, starts nothing new, and a second answer completes nothing more.
        std::vector<Bytes> messages;
        int started;
        int completed;
    } cases[] = {
        {"challenge", {ServerChallenge("abc", 1, 3000)}, 1, 0},
        {"challenge twice while pending", {ServerChallenge("abc", 1, 3000), ServerChallenge("abc", 1, 3000)}, 1, 0},
        {"answered", {ServerChallenge("abc", 1, 3000), VerifyAnswer("abc", 0x01020304)}, 1, 1},
        {"answered in another case", {ServerChallenge("abc", 1, 3000), VerifyAnswer("ABC", 0x01020304)}, 1, 1},
        {"answered twice",
         {ServerChallenge("abc", 1, 3000), VerifyAnswer("abc", 0x01020304), VerifyAnswer("abc", 0x01020304)},
         1,
         1},
        {"listed, then challenging again",
         {ServerChallenge("abc", 1, 3000), VerifyAnswer("abc", 0x01020304), ServerChallenge("abc", 1, 3000)},
         1,
         1},
        {"wrong number", {ServerChallenge("abc", 1, 3000), VerifyAnswer("abc", 0x01020305)}, 1, 0},
        {"wrong name", {ServerChallenge("abc", 1, 3000), VerifyAnswer("abd", 0x01020304)}, 1, 0},
        {"answer without a challenge", {VerifyAnswer("abc", 0)}, 0, 0},
        {"old server", {Message().longValue(CHALLENGE_SERVER).text("abc")}, 0, 0},
        {"blocked", {ServerChallenge("abc", 1, 3000)}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        // The counters must start from 0 in every case, as the expected figures are totals. The
        // random number is set after the reset so that each case has it to hand out.
        ResetProtocolState();
        fake.randomNumbers = {0x01020304};
        // The message is the same as in the "challenge" case; only this entry makes the difference
        // between 1 started and 0.
        if (std::string(c.road) == "blocked")
            SetList(blockList, {"10.2.0.1"});
        for (const Bytes& message : c.messages)
            receive(server, message);
        const std::string text = MASTER_MetricsText();
        EXPECT_EQ(sample(text, "morvanel_verifications_started_total"),
                  "morvanel_verifications_started_total " + std::to_string(c.started));
        EXPECT_EQ(sample(text, "morvanel_verifications_completed_total"),
                  "morvanel_verifications_completed_total " + std::to_string(c.completed));
    }
}

// Only listed servers count as timed out, and only at 60 seconds of silence.
TEST_F(Metrics, TimedOutCountsListedServersSilentForSixtySeconds)
{
    // Around the bound, 59 seconds of silence do not count and 60 do. The first and last rows have
    // a pending server silent for 60 and 600 seconds with a count of 0, which shows that pending
    // ones are left out.
    struct Case {
        std::int32_t listedSilence;
        std::int32_t pendingSilence;
        int timedOut;
    } cases[] = {{59, 60, 0}, {60, 60, 1}, {61, 0, 1}, {0, 600, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listedSilence);
        ResetProtocolState();
        masterClock = 1000;
        // The time is set on the entry the list holds, through what insert() returns. With the
        // clock at 1000, a silence of 60 means last heard at 940.
        serverList.insert(ListedServer(TestAddress("10.2.0.1", 1)))->lastHeard = masterClock - c.listedSilence;
        // A second listed server, heard just now, must not be counted: a pass that dropped the
        // whole list would give 2 in the rows that expect 1.
        serverList.insert(ListedServer(TestAddress("10.2.0.2", 1)))->lastHeard = masterClock;
        ServerEntry pending = ListedServer(TestAddress("10.3.0.1", 1));
        verificationList.insert(pending)->lastHeard = masterClock - c.pendingSilence;
        MASTER_RunTimeoutPass(masterClock);
        MASTER_RunTimeoutPass(masterClock);  // what is gone is not counted again
        EXPECT_EQ(sample(MASTER_MetricsText(), "morvanel_servers_timed_out_total"),
                  "morvanel_servers_timed_out_total " + std::to_string(c.timedOut));
    }
}

// What start-up leaves in the text: the version, the start time, the port
// bound, and which list files could be read.
TEST_F(Metrics, StartUpTellsTheVersionTheStartThePortAndTheFilesRead)
{
    struct Case {
        const char* road;
        // Runs before the start-up and fills the directory that the master will then find itself
        // in.
        std::function<void(const ScratchDirectory&)> prepare;
        std::vector<std::string> samples;
    } cases[] = {
        {"no files, the default port",
         [](const ScratchDirectory&) {},
         {"morvanel_udp_port 15300", "morvanel_list_file_read{file=\"banlist.txt\"} 0",
          "morvanel_list_file_read{file=\"whitelist.txt\"} 0",
          "morvanel_list_file_read{file=\"multiserver_whitelist.txt\"} 0",
          "morvanel_list_file_read{file=\"blocklist.txt\"} 0"}},
        {"some files, one a directory, the next port",
         [this](const ScratchDirectory& lists) {
             // With 15300 taken, the start-up moves on to the next port, and the gauge tells
             // 15301.
             fake.portTaken[15300] = true;
             lists.write("banlist.txt", "10.1.0.1\n");
             // An empty file still counts as read, with a 1, while a directory under a list's name
             // gives the same 0 as a missing file.
             lists.write("multiserver_whitelist.txt", "");
             std::filesystem::create_directory(lists.path() / "whitelist.txt");
         },
         {"morvanel_udp_port 15301", "morvanel_list_file_read{file=\"banlist.txt\"} 1",
          "morvanel_list_file_read{file=\"whitelist.txt\"} 0",
          "morvanel_list_file_read{file=\"multiserver_whitelist.txt\"} 1",
          "morvanel_list_file_read{file=\"blocklist.txt\"} 0"}},
        {"every file",
         [](const ScratchDirectory& lists) {
             for (const char* name : {"banlist.txt", "whitelist.txt", "multiserver_whitelist.txt", "blocklist.txt"})
                 lists.write(name, "10.1.0.1\n");
         },
         {"morvanel_list_file_read{file=\"banlist.txt\"} 1", "morvanel_list_file_read{file=\"whitelist.txt\"} 1",
          "morvanel_list_file_read{file=\"multiserver_whitelist.txt\"} 1",
          "morvanel_list_file_read{file=\"blocklist.txt\"} 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        // MASTER_Startup() runs once a case in the same process, so what the case before it left
        // behind has to go first, the taken port included.
        MASTER_ResetProcess();
        fake.portTaken.clear();
        ScratchDirectory lists;
        c.prepare(lists);
        // The start time cannot be known exactly, so it is held between two readings of the same
        // clock. Both ends are allowed, as whole seconds are often equal.
        const auto before = static_cast<std::int64_t>(std::time(nullptr));
        {
            // The list files are looked for in the working directory. The braces end this object
            // before `lists`, whose directory it stands in, is destroyed.
            WorkingDirectory inside(lists.path());
            const char* arguments[] = {"morvanel-master"};
            MASTER_Startup(1, arguments);
        }
        const auto after = static_cast<std::int64_t>(std::time(nullptr));
        const std::string text = MASTER_MetricsText();
        EXPECT_EQ(sample(text, "morvanel_build_info{version=\"" MORVANEL_VERSION "\"}"),
                  "morvanel_build_info{version=\"" MORVANEL_VERSION "\"} 1");
        const std::string started = sample(text, "morvanel_start_timestamp_seconds");
        // A missing sample must end the test here, because std::stoll throws on text without a
        // number.
        ASSERT_FALSE(started.empty());
        const std::int64_t startTime = std::stoll(started.substr(started.find(' ') + 1));
        EXPECT_GE(startTime, before);
        EXPECT_LE(startTime, after);
        for (const std::string& line : c.samples)
            EXPECT_EQ(sample(text, line.substr(0, line.rfind(' '))), line);
    }
    // The start-ups print to the console; their lines are taken away unread.
    fake.takeConsole();
}

// The port told is the one the socket has: the one asked for, the system's
// choice where the scan wrapped round to 0, or none.
TEST_F(Metrics, TheUdpPortIsTheOneTheSocketHas)
{
    struct Case {
        const char* road;
        // "the next free one" takes only 15300 itself; "the system's choice" takes everything from
        // 15300 up, so the scan runs past 65535 to port 0 and the fake answers with 49152.
        std::uint16_t firstTaken;  // ports from here up to 65535 refuse a bind; 0: none do
        bool allFail;
        const char* line;
    } cases[] = {
        {"the port asked for", 0, false, "morvanel_udp_port 15300"},
        {"the next free one", 15300, false, "morvanel_udp_port 15301"},
        {"the system's choice", 15300, false, "morvanel_udp_port 49152"},
        {"none", 0, true, "morvanel_udp_port 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        MASTER_ResetProcess();
        fake.portTaken.clear();
        if (c.firstTaken != 0) {
            // Two cases begin at 15300 and only the road tells them apart, so its wording here and
            // in the table must stay the same.
            const bool upToTheEnd = std::string(c.road) == "the system's choice";
            // The counter is wider than a port on purpose: in 16 bits, 65535 plus one is 0 again
            // and the loop would not end.
            for (std::uint32_t port = c.firstTaken; port <= (upToTheEnd ? 65535u : c.firstTaken); ++port)
                fake.portTaken[static_cast<std::uint16_t>(port)] = true;
        }
        fake.anyBindFails = c.allFail;
        NETWORK_Construct(MASTER_DEFAULT_PORT, nullptr);
        EXPECT_EQ(sample(MASTER_MetricsText(), "morvanel_udp_port"), c.line);
    }
    // The last case leaves this true, and every later bind would fail.
    fake.anyBindFails = false;
    fake.portTaken.clear();
    fake.takeConsole();
}

// Every family has its HELP (with a text) and TYPE lines before its samples,
// once, and a counter's name ends in _total.
TEST_F(Metrics, EveryFamilyIsToldOnceBeforeItsSamples)
{
    // One pass over the lines, with `help` and `type` holding the family told last. Each TYPE line
    // is checked against the HELP before it and each sample against the TYPE before it, so the
    // order of the lines is tested along with their content.
    std::istringstream lines(MASTER_MetricsText());
    std::vector<std::string> families;
    std::string help, type, line;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The name starts after the 7 characters of the prefix and ends at the next space.
            // With no space the rest of the line is taken as the name, and the next check then
            // fails.
            help = line.substr(7, line.find(' ', 7) - 7);
            // Prefix, name and one space make up the right-hand side; a line that is longer has
            // some help text.
            EXPECT_GT(line.size(), 7 + help.size() + 1) << "no help text: " << line;
            ASSERT_EQ(std::find(families.begin(), families.end(), help), families.end()) << help;
            families.push_back(help);
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream fields(line.substr(7));
            std::string kind;
            fields >> type >> kind;
            EXPECT_EQ(type, help);
            EXPECT_TRUE(kind == "gauge" || kind == "counter") << line;
            // Comparing the two truths tests both directions: a counter must end in _total and a
            // gauge must not. The length is checked first because size() - 6 would wrap round for
            // a shorter name, and compare() would throw.
            EXPECT_EQ(kind == "counter", type.size() > 6 && type.compare(type.size() - 6, 6, "_total") == 0) << line;
            continue;
        }
        // The name ends at a brace or a space, whichever comes first, so samples with and without
        // labels are both cut to the family name. A sample ahead of any TYPE line is compared with
        // an empty string and fails.
        const std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_EQ(name, type) << line;
    }
    // The loop above would be content with a text that has no lines at all; these families must be
    // there.
    for (const char* family : {"morvanel_build_info", "morvanel_start_timestamp_seconds", "morvanel_udp_port",
                               "morvanel_list_file_read", "morvanel_servers_timed_out_total",
                               "morvanel_verifications_started_total", "morvanel_verifications_completed_total"})
        EXPECT_NE(std::find(families.begin(), families.end(), family), families.end()) << family;
}

// MORVANEL_METRICS_LISTEN: what is asked of the platform and what is said.
TEST_F(Metrics, TheEndpointOpensOnlyForAnAddressAndPortAndSaysWhatCameOfIt)
{
    const std::uint32_t loopback = 0x0100007F;  // 127.0.0.1 in net order, as the fake records it
    struct Case {
        const char* value;
        Platform::EndpointStart answer;
        std::uint16_t portGiven;  // by the system, for port 0
        // If false, the platform must not have been called, and the address and port of the row
        // are not looked at.
        bool asked;
        std::uint32_t address;
        std::uint16_t port;
        std::string line;
    };
    // The end of the line for every value refused. The front repeats the value just as it was
    // given, down to a trailing space.
    const std::string refused = " is not an IPv4 address and port such as 127.0.0.1:9250: the master goes on "
                                "without its metrics endpoint.\n";
    const Platform::EndpointStart started = Platform::EndpointStart::Started;
    // Unset and empty both mean no endpoint and say nothing. Port 0 is accepted, and the line then
    // names the port the system gave. Leading zeros are refused in the port and in the address
    // alike. 18446744073709551617 is 2 to the 64th plus 1: a 64-bit sum would wrap to 1, which is
    // a valid port.
    const Case cases[] = {
        {nullptr, started, 0, false, 0, 0, ""},
        {"", started, 0, false, 0, 0, ""},
        {"127.0.0.1:9250", started, 0, true, loopback, 9250, "Metrics served at http://127.0.0.1:9250/metrics\n"},
        {"localhost:9250", started, 0, true, loopback, 9250, "Metrics served at http://127.0.0.1:9250/metrics\n"},
        {"0.0.0.0:65535", started, 0, true, 0, 65535, "Metrics served at http://0.0.0.0:65535/metrics\n"},
        {"10.20.30.255:1", started, 0, true, 0xFF1E140A, 1, "Metrics served at http://10.20.30.255:1/metrics\n"},
        {"127.0.0.1:0", started, 41234, true, loopback, 0, "Metrics served at http://127.0.0.1:41234/metrics\n"},
        {"127.0.0.1:9250", Platform::EndpointStart::Unsupported, 0, true, loopback, 9250,
         "* MORVANEL_METRICS_LISTEN: the metrics endpoint is not available on this system (MORVANEL_METRICS_FILE "
         "is).\n"},
        {"127.0.0.1:9250", Platform::EndpointStart::Failed, 0, true, loopback, 9250,
         "* Metrics endpoint 127.0.0.1:9250 could not be opened: error text 98. The master goes on without it.\n"},
        {":9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=:9250" + refused},
        {"9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=9250" + refused},
        {"127.0.0.1", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.1" + refused},
        {"127.0.0.1:", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.1:" + refused},
        {"127.0.0.1:65536", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.1:65536" + refused},
        {"127.0.0.1:100000", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.1:100000" + refused},
        {"127.0.0.1:09250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.1:09250" + refused},
        {"127.0.0.1:9250 ", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.1:9250 " + refused},
        {"127.0.0.1:-1", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.1:-1" + refused},
        {"256.0.0.1:9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=256.0.0.1:9250" + refused},
        {"127.0.0.01:9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.01:9250" + refused},
        {"127.0.1:9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.1:9250" + refused},
        {"127.0.0.1.1:9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=127.0.0.1.1:9250" + refused},
        {"1270.0.0.1:9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=1270.0.0.1:9250" + refused},
        {"example.org:9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=example.org:9250" + refused},
        {"localhostx:9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=localhostx:9250" + refused},
        {"[::1]:9250", started, 0, false, 0, 0, "* MORVANEL_METRICS_LISTEN=[::1]:9250" + refused},
        // Digits enough to wrap a 64-bit number round to a small one.
        {"127.0.0.1:18446744073709551617", started, 0, false, 0, 0,
         "* MORVANEL_METRICS_LISTEN=127.0.0.1:18446744073709551617" + refused},
        {"127.0.0.18446744073709551617:1", started, 0, false, 0, 0,
         "* MORVANEL_METRICS_LISTEN=127.0.0.18446744073709551617:1" + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // Ends what the case before it started; the fake's records and its next answer are then
        // set before MASTER_StartMetrics() asks for them.
        MASTER_ResetMetrics();
        fake.endpointStarts.clear();
        fake.endpointAnswer = c.answer;
        // Set for every row, but seen only where the start fails, as "error text 98".
        fake.endpointError = 98;
        fake.endpointPort = c.portGiven;
        // Taken after the reset and before the start, so that the comparison below sees only what
        // the start printed.
        fake.takeConsole();
        TEST_SetVariable("MORVANEL_METRICS_LISTEN", c.value);
        MASTER_StartMetrics();
        TEST_SetVariable("MORVANEL_METRICS_LISTEN", nullptr);
        EXPECT_EQ(fake.takeConsole(), c.line);
        if (!c.asked) {
            EXPECT_TRUE(fake.endpointStarts.empty());
            continue;
        }
        // Must hold before the first element is looked at.
        ASSERT_EQ(fake.endpointStarts.size(), 1u);
        EXPECT_EQ(fake.endpointStarts[0].first, c.address);
        EXPECT_EQ(fake.endpointStarts[0].second, c.port);
    }
    // Puts the fake's usual answer back before a last start without the variable, which leaves no
    // endpoint open.
    fake.endpointAnswer = Platform::EndpointStart::Started;
    fake.endpointPort = 0;
    MASTER_StartMetrics();
}

// The endpoint is handed the file's text, once every clock second, and is
// closed with the process's reset; one that did not open is handed nothing.
TEST_F(Metrics, TheEndpointGetsTheFilesTextOnceAClockSecond)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "morvanel-metrics-endpoint.prom";
    std::filesystem::remove(file);
    TEST_SetVariable("MORVANEL_METRICS_FILE", file.string().c_str());
    TEST_SetVariable("MORVANEL_METRICS_LISTEN", "127.0.0.1:9250");
    MASTER_StartMetrics();
    // Only the file's variable goes now. The other stays set to the end, as the second start below
    // has to ask for the endpoint again.
    TEST_SetVariable("MORVANEL_METRICS_FILE", nullptr);

    // The first call is due for both the file and the endpoint, and both get the same text.
    MASTER_WriteMetricsIfDue(0);
    ASSERT_EQ(fake.published.size(), 1u);
    EXPECT_EQ(fake.published[0], ReadWhole(file));
    // The changed counter shows which text is which: nothing is handed over again in second 0, and
    // the text of second 1 has the 7.
    masterCounters.datagramsReceived = 7;
    MASTER_WriteMetricsIfDue(0);
    EXPECT_EQ(fake.published.size(), 1u);
    MASTER_WriteMetricsIfDue(1);
    ASSERT_EQ(fake.published.size(), 2u);
    EXPECT_NE(fake.published[1].find("\nmorvanel_datagrams_received_total 7\n"), std::string::npos);
    MASTER_WriteMetricsIfDue(1);
    // Going from 1 to 3 hands over one text, not two: a second that was passed over is not made up
    // for.
    MASTER_WriteMetricsIfDue(3);
    EXPECT_EQ(fake.published.size(), 3u);
    // The file, due every minute, is not written for the endpoint's sake.
    EXPECT_EQ(ReadWhole(file), fake.published[0]);

    EXPECT_EQ(fake.endpointStops, 0);
    MASTER_ResetProcess();
    EXPECT_EQ(fake.endpointStops, 1);
    // A new second, but the endpoint was closed by the reset, so the count stays at 3.
    MASTER_WriteMetricsIfDue(4);
    EXPECT_EQ(fake.published.size(), 3u);

    fake.endpointAnswer = Platform::EndpointStart::Failed;
    MASTER_StartMetrics();
    MASTER_WriteMetricsIfDue(5);
    // The endpoint did not open this time, so there is nothing to close, and the stops stay at the
    // 1 from the reset before.
    MASTER_ResetMetrics();
    EXPECT_EQ(fake.published.size(), 3u);
    EXPECT_EQ(fake.endpointStops, 1);
    TEST_SetVariable("MORVANEL_METRICS_LISTEN", nullptr);
    fake.endpointAnswer = Platform::EndpointStart::Started;
    std::filesystem::remove(file);
    // Both variables are unset by now, so this start leaves neither a file nor an endpoint behind
    // for other tests.
    MASTER_StartMetrics();
}

}  // namespace
