// The figures the master offers for monitoring, after a scripted exchange.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "master/metrics.h"
#include "tests/protocol_fixture.h"

namespace {

// Feeds the master a scripted exchange on a fake platform and reads its figures back, from the
// text it builds or from the file it writes. The file's path and interval come from environment
// variables that MASTER_StartMetrics reads, so the tests set them, start, and clear them at once.
// MASTER_NoteTurn then supplies turn lengths, and MASTER_WriteMetricsIfDue gets the time as an
// argument, so no test has to wait. These settings outlive a test, which is why the file tests end
// by starting the metrics again with the variables unset.
class Metrics : public ProtocolTest {
protected:
    void SetUp() override
    {
        ProtocolTest::SetUp();
        // Fixes the number drawn for a server's verification, so that the script can answer with
        // the same 0x01020304.
        fake.randomNumbers = {0x01020304};
    }

    // The sample line of `name` (with its labels), or nothing.
    static std::string sample(const std::string& text, const std::string& name)
    {
        // The newline in front ties the name to the start of a line, which passes over the "#
        // TYPE" lines, and the space behind it keeps a name from matching a longer one. A sample
        // on the very first line would not be found.
        std::size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos)
            return {};
        // The search starts one further on, because `at` is itself a newline.
        std::size_t end = text.find('\n', at + 1);
        return text.substr(at + 1, end - at - 1);
    }
};

// Most messages come from an address of their own, so that one sender's refusal does not swallow
// the next message and each gate can be expected to count exactly 1.
TEST_F(Metrics, CountEveryRoadAndRefusal)
{
    const NetAddress launcher = TestAddress("10.1.0.1", 5000);
    const NetAddress server = TestAddress("10.2.0.1", 15300);
    SetList(banList, {"10.3.*.*"});
    SetList(blockList, {"10.4.0.1"});

    // The clock stands still for the whole exchange, so no queue entry ages between two messages.
    masterClock = 5;
    receive(launcher, LegacyListRequest());
    receive(launcher, LegacyListRequest());  // a repeat: REPLY_IGNORED
    receive(launcher, ListRequest(2));       // now silently ignored
    // Version 2 from a new sender is answered in parts; version 3 on the next line is refused as
    // the wrong version.
    receive(TestAddress("10.5.0.1", 1), ListRequest(2));
    receive(TestAddress("10.5.0.2", 1), ListRequest(3));
    receive(TestAddress("10.3.0.9", 1), LegacyListRequest());
    receive(TestAddress("10.4.0.1", 1), ServerChallenge("x", 1, 3000));
    receive(TestAddress("10.6.0.1", 1), Message().longValue(12345));
    receive(TestAddress("10.7.0.1", 1), Message().longValue(CHALLENGE_SERVER).text("old"));
    receive(server, ServerChallenge("abc", 1, 3000));
    // The answer repeats the server's string and the fixed number, which moves it from pending to
    // listed. The last challenge below gets no answer and remains the one pending server.
    receive(server, VerifyAnswer("abc", 0x01020304));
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
             "morvanel_flood_queue_entries{queue=\"flood\"} 5",
             "morvanel_flood_queue_entries{queue=\"ignore\"} 1",
             "morvanel_flood_queue_entries{queue=\"short_ignore\"} 1",
         }) {
        // Everything before the last space is the name with its labels, so the number in the
        // expected line plays no part in the search. An absent sample comes back empty and fails
        // the comparison.
        std::string name(line, std::string(line).rfind(' '));
        EXPECT_EQ(sample(text, name), line);
    }
    // Every family is told before its samples, once.
    EXPECT_NE(text.find("# TYPE morvanel_refusals_total counter\n"), std::string::npos);
    // First and last occurrence at the same place means there is one. Both would also agree if
    // there were none, which the line before rules out.
    EXPECT_EQ(text.find("# TYPE morvanel_refusals_total"), text.rfind("# TYPE morvanel_refusals_total"));
    EXPECT_EQ(text.back(), '\n');
}

// A null value removes the variable, so that a test can tell an unset one from an empty one where
// the platform allows it.
void SetVariable(const char* name, const char* value)
{
#ifdef _WIN32
    // On Windows an empty value removes the variable, so null and "" come to the same there. The
    // tests expect the same interval for both.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string ReadWhole(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The file is written at start-up and then once an interval; each write tells
// the longest turn since the one before it.
TEST_F(Metrics, TheLongestTurnIsToldOncePerWriteAtTheIntervalAsked)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "morvanel-metrics-test.prom";
    struct Case {
        const char* interval;
        std::int32_t expected;
    };
    // Whole numbers within range are taken as they are; 0, 3601, "5s", an empty text and an unset
    // variable fall back to 60.
    for (const Case& c : {Case{nullptr, 60}, Case{"5", 5}, Case{"1", 1}, Case{"0", 60}, Case{"3601", 60},
                          Case{"5s", 60}, Case{"", 60}}) {
        // Removes the file of the previous case, whose text could otherwise pass for this one's.
        std::filesystem::remove(file);
        SetVariable("MORVANEL_METRICS_FILE", file.string().c_str());
        SetVariable("MORVANEL_METRICS_INTERVAL", c.interval);
        MASTER_StartMetrics();
        // The settings have been read by now, and clearing them here keeps them from reaching a
        // later start.
        SetVariable("MORVANEL_METRICS_FILE", nullptr);
        SetVariable("MORVANEL_METRICS_INTERVAL", nullptr);
        const std::string label = c.interval != nullptr ? c.interval : "(unset)";

        // The longest turn stands in the middle, so neither the first nor the last value could
        // pass for it. 120 ms are written as 0.12 seconds.
        MASTER_NoteTurn(30);
        MASTER_NoteTurn(120);
        MASTER_NoteTurn(5);
        MASTER_WriteMetricsIfDue(100);
        EXPECT_EQ(sample(ReadWhole(file), "morvanel_turn_longest_seconds"), "morvanel_turn_longest_seconds 0.12")
            << label;

        MASTER_NoteTurn(7);
        // One second too early: at the default of 60, a call at 159 leaves the file alone and one
        // at 160 writes it.
        MASTER_WriteMetricsIfDue(100 + c.expected - 1);
        EXPECT_NE(ReadWhole(file).find("morvanel_turn_longest_seconds 0.12\n"), std::string::npos) << label;
        MASTER_WriteMetricsIfDue(100 + c.expected);
        // The write at 100 cleared the 120 ms, so the 7 ms noted since are now the longest.
        EXPECT_EQ(sample(ReadWhole(file), "morvanel_turn_longest_seconds"), "morvanel_turn_longest_seconds 0.007")
            << label;
    }
    std::filesystem::remove(file);
    MASTER_StartMetrics();
}

// A file that cannot be written is said once, with the path and the reason,
// and once more when it works again; nothing half-written stays beside it.
TEST_F(Metrics, AFileThatCannotBeWrittenIsToldOnceAndItsRecoveryToo)
{
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "morvanel-metrics-failing";
    // Leftovers of an earlier run would let the first write succeed.
    std::filesystem::remove_all(directory);
    const std::filesystem::path file = directory / "metrics.prom";
    SetVariable("MORVANEL_METRICS_FILE", file.string().c_str());
    // With an interval of 1, each call below, one second after the last, is due and does try to
    // write.
    SetVariable("MORVANEL_METRICS_INTERVAL", "1");
    MASTER_StartMetrics();
    SetVariable("MORVANEL_METRICS_FILE", nullptr);
    SetVariable("MORVANEL_METRICS_INTERVAL", nullptr);
    const std::string failed = "* Metrics file " + file.string() + " could not be written: ";
    const std::string again = "* Metrics file " + file.string() + " is written again.\n";

    // No directory: told once, however many writes fail.
    MASTER_WriteMetricsIfDue(10);
    std::string console = fake.takeConsole();
    // Searching backwards from position 0 can match only there, so this tests how the text begins.
    // The reason that follows is left open, as it depends on the system.
    EXPECT_EQ(console.rfind(failed, 0), 0u) << console;
    EXPECT_EQ(console.back(), '\n');
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(console.find('\n'), console.size() - 1) << console;
    MASTER_WriteMetricsIfDue(11);
    EXPECT_EQ(fake.takeConsole(), "");

    std::filesystem::create_directory(directory);
    MASTER_WriteMetricsIfDue(12);
    // The first success after a failure is told; the next one, at 13, is silent.
    EXPECT_EQ(fake.takeConsole(), again);
    EXPECT_NE(ReadWhole(file).find("morvanel_servers_listed 0\n"), std::string::npos);
    MASTER_WriteMetricsIfDue(13);
    EXPECT_EQ(fake.takeConsole(), "");

    // A directory in the file's place: the text written beside it goes too.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    // With an entry inside, the directory cannot be removed as an empty one could, so the new file
    // cannot take its place.
    std::filesystem::create_directory(file / "keep");
    MASTER_WriteMetricsIfDue(14);
    console = fake.takeConsole();
    // The recovery in between ended the silence, so a new failure is told again.
    EXPECT_EQ(console.rfind(failed, 0), 0u) << console;
    std::filesystem::path scratch = file;
    // Appends to the file name itself, giving metrics.prom.new beside the file; the slash operator
    // would look inside it.
    scratch += ".new";
    EXPECT_FALSE(std::filesystem::exists(scratch));
    std::filesystem::remove_all(file);
    MASTER_WriteMetricsIfDue(15);
    EXPECT_EQ(fake.takeConsole(), again);

    std::filesystem::remove_all(directory);
    MASTER_StartMetrics();
}

}  // namespace
