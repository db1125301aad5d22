// The console log in front of a reader that stops: the loop's writes return
// at once, the lines that fit the pending ring come out whole and in order,
// and the ones beyond it are counted in one line once the reader catches up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/turn_output.h"
#include "tests/fake_platform.h"

namespace {

// The most the log holds for a reader that has stopped, as the guide gives
// it: written out here, so that a change of the bound fails these tests.
constexpr std::size_t pendingLimit = 4 * 1024 * 1024;
constexpr std::size_t lineLength = 64;
constexpr std::size_t linesThatFit = pendingLimit / lineLength;
static_assert(pendingLimit % lineLength == 0, "whole lines fill the ring exactly");

// A line of exactly lineLength bytes that tells its number.
std::string Line(std::size_t number)
{
    char text[lineLength + 1];
    std::snprintf(text, sizeof(text), "line %010zu ", number);
    std::string line(text);
    line.resize(lineLength - 1, '.');
    return line + "\n";
}

std::string Lines(std::size_t first, std::size_t count)
{
    std::string text;
    for (std::size_t i = first; i < first + count; ++i)
        text += Line(i);
    return text;
}

// A loop turn's output that holds only lines (its sends, if any, would go
// nowhere, each told by `refusedSendLine`).
struct OpenTurn {
    explicit OpenTurn(RefusedSendLine refusedSendLine = nullptr)
    {
        output.open(PLATFORM_INVALID_SOCKET, refusedSendLine);
    }
    void close() { output.close(); }
    TurnOutput output;
};

// One loop turn that prints the given lines.
void Turn(const std::string& lines)
{
    OpenTurn turn;
    for (std::size_t at = 0; at < lines.size(); at += lineLength)
        CONSOLE_Write(lines.substr(at, lineLength).c_str());
    turn.close();
}

std::string Notice(std::uint64_t count)
{
    return "WARNING! Console output too slow: " + std::to_string(count) +
           (count == 1 ? " line was left out.\n" : " lines were left out.\n");
}

// Megabytes of log compared without GoogleTest's diff, which is quadratic:
// the first place where they part, and a little of each side there.
::testing::AssertionResult SameText(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, parting at byte " << at << ":\n  got      \""
                                         << actual.substr(from, 160) << "\"\n  expected \""
                                         << expected.substr(from, 160) << "\"";
}

class SlowReader : public ::testing::Test {
protected:
    SlowReader() { fake.slowConsoleReader = true; }

    // Lets the reader go and takes everything written so far.
    std::string resume()
    {
        fake.releaseConsoleReader();
        EXPECT_TRUE(CONSOLE_Drain(10000));
        return fake.takeConsole();
    }

    // Loop turns of at most a thousand lines each, numbered from `first`.
    void turns(std::size_t first, std::size_t count)
    {
        for (std::size_t done = 0; done < count;) {
            std::size_t now = std::min<std::size_t>(1000, count - done);
            Turn(Lines(first + done, now));
            done += now;
        }
    }

    FakePlatform fake;
};

TEST_F(SlowReader, LinesComeOutInOrderWhileTheReaderKeepsUp)
{
    CONSOLE_Write("before the loop\n");
    Turn(Lines(0, 3));
    CONSOLE_Printf("between %d turns\n", 2);
    Turn(Lines(3, 2));
    EXPECT_TRUE(CONSOLE_Drain(10000));
    EXPECT_EQ(fake.takeConsole(), "before the loop\n" + Lines(0, 3) + "between 2 turns\n" + Lines(3, 2));
}

// Tests read the recording console right after a turn: a console that never
// waits is written in the turn, even once the thread is there.
TEST_F(SlowReader, AConsoleThatNeverWaitsIsWrittenByTheLoopItself)
{
    CONSOLE_Write("through the thread\n");
    ASSERT_TRUE(CONSOLE_Drain(10000));
    EXPECT_NE(fake.consoleWriter, std::this_thread::get_id());
    fake.slowConsoleReader = false;
    Turn(Line(1));
    EXPECT_EQ(fake.takeConsole(), "through the thread\n" + Line(1));
    EXPECT_EQ(fake.consoleWriter, std::this_thread::get_id());
}

// The ring counts what the thread is writing as well, so the limit is exact
// however much of it the thread took before the reader stopped.
TEST_F(SlowReader, KeepsExactlyTheRingAndCountsTheRest)
{
    struct Case {
        const char* name;
        std::size_t lines;
        std::uint64_t leftOut;
    };
    for (const Case& c : {Case{"a full ring", linesThatFit, 0}, Case{"one line beyond", linesThatFit + 1, 1},
                          Case{"many beyond", linesThatFit + 2500, 2500}}) {
        SCOPED_TRACE(c.name);
        fake.holdConsoleReader();
        turns(0, c.lines);
        EXPECT_TRUE(fake.console.empty()) << "the turns returned while the reader was held";
        std::string expected = Lines(0, linesThatFit);
        if (c.leftOut != 0)
            expected += Notice(c.leftOut);
        EXPECT_TRUE(SameText(resume(), expected));
        Turn(Lines(7, 1));
        EXPECT_TRUE(CONSOLE_Drain(10000));
        EXPECT_EQ(fake.takeConsole(), Line(7)) << "later lines flow again";
    }
}

TEST_F(SlowReader, ABatchAtTheEdgeKeepsTheWholeLinesThatFit)
{
    fake.holdConsoleReader();
    turns(0, linesThatFit - 2);
    // Two lines of room: the short line and the next fit, the third does not,
    // and nothing after it is kept until the reader has caught up, not even
    // a line short enough for the room still left.
    const std::string shortLine = Line(100).substr(0, lineLength / 2) + "\n";
    OpenTurn turn;
    CONSOLE_Write(shortLine.c_str());
    CONSOLE_Write(Lines(101, 2).c_str());
    turn.close();
    Turn(Lines(200, 2));
    Turn("short\n");
    EXPECT_TRUE(SameText(resume(), Lines(0, linesThatFit - 2) + shortLine + Line(101) + Notice(4)));
}

TEST_F(SlowReader, ALineCutOffMidwayIsCountedOnceAndNeverHalfWritten)
{
    fake.holdConsoleReader();
    turns(0, linesThatFit - 1);
    OpenTurn first;
    CONSOLE_Write(std::string(lineLength + 6, 'x').c_str());  // a line begun that finds no room
    first.close();
    EXPECT_TRUE(SameText(resume(), Lines(0, linesThatFit - 1))) << "nothing is told before the line has ended";
    OpenTurn second;
    CONSOLE_Write(" and its end\n");
    CONSOLE_Write("the next line\n");
    second.close();
    EXPECT_TRUE(CONSOLE_Drain(10000));
    EXPECT_EQ(fake.takeConsole(), Notice(1) + "the next line\n");
}

// A send the system refuses is told where it was asked for, however late in
// the turn the refusal comes: lines asked for after it follow its line.
TEST_F(SlowReader, ARefusedSendsLineGoesToItsPlaceAmongTheTurnsLines)
{
    fake.holdConsoleReader();
    const std::uint8_t octets[4] = {10, 0, 0, 1};
    const std::uint8_t byte = 1;
    OpenTurn turn([](const SocketError&, const std::uint8_t*, std::uint16_t) { return std::string("second\n"); });
    fake.sendFailures[fake.sendAttempts] = {SocketCondition::Other, 22};
    CONSOLE_Write("first\n");
    turn.output.addDatagram(&byte, 1, octets, 5000, false);
    CONSOLE_Write("third\n");
    turn.output.writeDatagrams();
    CONSOLE_Write("fourth\n");
    turn.close();
    EXPECT_EQ(resume(), "first\nsecond\nthird\nfourth\n");
    EXPECT_TRUE(fake.sent.empty());
}

// A reset is a fresh process: the writer thread ends once its lines are out,
// and the next line that may wait starts another.
TEST_F(SlowReader, AResetEndsTheWriterAfterItsLinesAndTheNextLineStartsAnother)
{
    CONSOLE_Write("before the reset\n");
    CONSOLE_ResetConsole();
    EXPECT_EQ(fake.takeConsole(), "before the reset\n") << "written before the reset returned";
    const int writesBefore = fake.consoleWrites;
    CONSOLE_Write("after it\n");
    ASSERT_TRUE(CONSOLE_Drain(10000));
    EXPECT_EQ(fake.takeConsole(), "after it\n");
    EXPECT_EQ(fake.consoleWrites, writesBefore + 1);
    EXPECT_NE(fake.consoleWriter, std::this_thread::get_id());
}

// Every line with the journal's priority in front.
std::string Marked(const std::string& lines, char priority = '6')
{
    std::string marked;
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        end = end == std::string::npos ? lines.size() : end + 1;
        marked += std::string{'<', priority, '>'} + lines.substr(at, end - at);
        at = end;
    }
    return marked;
}

// The program's lines of every kind, each with the priority the journal is to show.
const struct {
    const char* line;
    char priority;
} lineKinds[] = {
    {"\\cdNETWORK_Construct: Couldn't bind socket to port: 15300\n", '3'},
    {"\\cdMORVANEL_PORT=\"x\" is not a port number from 1 to 65535: the master does not start.\n", '3'},
    {"ERROR: Adding new entry to the set failed. This should not happen!\n", '3'},
    {"IPFileParser::parseIPList: Couldn't open file: banlist.txt!\n", '3'},
    {"REASON: ENOENT: A component of filename does not name an existing file or filename is an empty string.\n", '3'},
    {"NETWORK_LaunchPacket: Error #13, WSAEACCES: Permission denied for address: 10.0.0.1:5000\n", '3'},
    {"NETWORK_LaunchPacket: Error #22\n", '3'},
    {"NETWORK_GetPackets: WARNING!: Error #12: Cannot allocate memory\n", '3'},
    {"NETWORK_GetLocalAddress: Error getting socket name: Bad file descriptor\n", '3'},
    {"network_AllocateSocket: ioctl FIONBIO: Bad file descriptor\n", '3'},
    {"NETWORK_WriteLong: Overflow!\n", '3'},
    {"* Metrics file /var/lib/m.prom could not be written: No space left on device\n", '3'},
    {"compression screwd\n", '3'},
    {"WARNING! The IP flood queue is full.\n", '4'},
    {"WARNING! The socket's receive buffer is 212992 bytes, not the 4194304 asked for: a burst beyond it is dropped "
     "(raise the system's limit, net.core.rmem_max on Linux).\n",
     '4'},
    {"* Repeated lines left out in the second before: 3 like \"* Received unknown challenge\"\n", '4'},
    {"WARNING! Console output too slow: 3 lines were left out.\n", '4'},
    {"parseNextLine: WARNING! Failure to read the ban expiration date! (2 fields read)\n", '4'},
    {"parseNextLine: WARNING! Looking up a.example took too long: no entry from it in this load.\n", '4'},
    {"parseBanLists: WARNING! 12 more lines of this load were left out of the log.\n", '4'},
    {"NETWORK_Construct: Couldn't bind to 15300. Binding to 15301 instead...\n", '4'},
    {"NETWORK_WriteString: String exceeds 2048 characters!\n", '4'},
    {"* Banlist to 10.0.0.1:15300 cut to 3 of 5 bans and 0 of 0 exemptions: no more fit one message.\n", '4'},
    {"* Server list to 10.0.0.1:5000 cut to 3 of 5 servers: no more fit one datagram.\n", '4'},
    {"* Verification list full (4096 pending): the longest pending give way to new servers.\n", '4'},
    {"* Notification to the service manager failed: Connection refused\n", '4'},
    {"* Metrics file /var/lib/m.prom is written again.\n", '6'},
    {"* Metrics endpoint 127.0.0.1:9250 could not be opened: Address already in use. The master goes on without "
     "it.\n",
     '3'},
    {"* MORVANEL_METRICS_LISTEN=9250 is not an IPv4 address and port such as 127.0.0.1:9250: the master goes on "
     "without it.\n",
     '3'},
    {"* MORVANEL_METRICS_LISTEN: the metrics endpoint is not available on this system (MORVANEL_METRICS_FILE is).\n",
     '3'},
    {"Metrics served at http://127.0.0.1:9250/metrics\n", '6'},
    {"* Received challenge from banned IP (10.0.0.1:5000). Ignoring for 10 seconds.\n", '6'},
    {"-> Sending server list to 10.0.0.1:5000.\n", '6'},
    {"No receipt received from 10.0.0.1:15300. Resending banlist.\n", '6'},
    {"banlist.txt: 3 entries loaded.\n", '6'},
    {"IP address 127.0.0.1:15300\n", '6'},
    {"Ban lists were changed since last refresh\n", '6'},
    {"\n", '6'},
    {"=== Master server started! ===\n", '6'},
};

TEST(JournalConsole, EachLineStartsWithItsPriorityOnlyWhenTheOutputIsTheJournal)
{
    std::string plain;
    std::string marked;
    for (const auto& kind : lineKinds) {
        plain += kind.line;
        marked += std::string{'<', kind.priority, '>'} + kind.line;
    }
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "elsewhere");
        const std::string expected = journal ? marked : plain;
        FakePlatform fake;
        fake.consoleJournal = journal;
        for (const auto& kind : lineKinds)
            CONSOLE_Write(kind.line);
        EXPECT_EQ(fake.takeConsole(), expected) << "a line a write";
        CONSOLE_Write(plain.c_str());
        EXPECT_EQ(fake.takeConsole(), expected) << "all lines in one write";
        std::string backwards;
        std::string backwardsExpected;
        for (auto kind = std::rbegin(lineKinds); kind != std::rend(lineKinds); ++kind) {
            backwards += kind->line;
            backwardsExpected += (journal ? std::string{'<', kind->priority, '>'} : std::string()) + kind->line;
        }
        CONSOLE_Write(backwards.c_str());
        EXPECT_EQ(fake.takeConsole(), backwardsExpected) << "each line told by itself, not by those after it";
        OpenTurn turn;
        for (const auto& kind : lineKinds)
            CONSOLE_Write(kind.line);
        turn.close();
        EXPECT_EQ(fake.takeConsole(), expected) << "a turn's lines";
        CONSOLE_ResetConsole();
    }
}

// A line handed over in pieces has one mark, told by its first piece.
TEST(JournalConsole, ALineWrittenInPiecesHasOneMark)
{
    FakePlatform fake;
    fake.consoleJournal = true;
    CONSOLE_Write("network_AllocateSocket: ioctl FIONBIO: Bad file descriptor");
    CONSOLE_Write("IP address 127.0.0.1:15300\nUDP ");
    OpenTurn turn;
    CONSOLE_Write("Initialized.\n\\cdWinsock ");
    turn.close();
    CONSOLE_Printf("initialization failed!\n%s\n", "WARNING! The IP flood queue is full.");
    EXPECT_EQ(fake.takeConsole(),
              "<3>network_AllocateSocket: ioctl FIONBIO: Bad file descriptorIP address 127.0.0.1:15300\n"
              "<6>UDP Initialized.\n<3>\\cdWinsock initialization failed!\n<4>WARNING! The IP flood queue is full.\n");
    CONSOLE_Write("a line left open");
    CONSOLE_ResetConsole();
    CONSOLE_Write("after a reset\n");
    EXPECT_EQ(fake.takeConsole(), "<6>a line left open<6>after a reset\n") << "a fresh process starts a line";
    CONSOLE_ResetConsole();
}

// Through the writer's thread, in front of a reader that stops: the lines
// kept and the notice each have one mark, however the ring cut the text, and
// a line begun in one write and ended in the next keeps its one mark.
TEST_F(SlowReader, TheJournalsMarksSurviveTheRingsCuts)
{
    fake.consoleJournal = true;
    fake.holdConsoleReader();
    turns(0, linesThatFit - 1);
    OpenTurn first;
    CONSOLE_Write(std::string(lineLength + 6, 'x').c_str());  // a line begun that finds no room
    first.close();
    EXPECT_TRUE(SameText(resume(), Marked(Lines(0, linesThatFit - 1))));
    OpenTurn second;
    CONSOLE_Write(" and its end\n");
    CONSOLE_Write("the next line\n");
    second.close();
    EXPECT_TRUE(CONSOLE_Drain(10000));
    EXPECT_EQ(fake.takeConsole(), Marked(Notice(1), '4') + Marked("the next line\n"));

    fake.holdConsoleReader();
    Turn(Line(100) + "\\cd a line begun");
    EXPECT_EQ(resume(), Marked(Line(100)) + "<3>\\cd a line begun");
    Turn(" and ended\n" + Line(300));
    EXPECT_TRUE(CONSOLE_Drain(10000));
    EXPECT_EQ(fake.takeConsole(), " and ended\n" + Marked(Line(300)));
}

// A line whose start was kept and whose end found no room is ended where it
// was cut: the notice is a line of its own, with its own mark in the journal.
// A start that fills the ring to its last byte is kept too.
TEST_F(SlowReader, ALineCutAfterItsStartWasKeptEndsBeforeTheNotice)
{
    for (auto [journal, roomLeft] : {std::pair{false, 4}, std::pair{true, 4}, std::pair{false, 0}, std::pair{true, 0}}) {
        SCOPED_TRACE(std::string(journal ? "journal, " : "elsewhere, ") + std::to_string(roomLeft) + " bytes left");
        const std::string begun = "\\cd" + std::string(lineLength - static_cast<std::size_t>(roomLeft) - 3, 'y');
        fake.consoleJournal = journal;
        fake.holdConsoleReader();
        turns(0, linesThatFit - 1);
        Turn(begun);
        Turn(" and its end\n");
        Turn("the next line\n");
        const std::string expected = journal ? Marked(Lines(0, linesThatFit - 1)) + "<3>" + begun + "\n" +
                                                   Marked(Notice(2), '4')
                                             : Lines(0, linesThatFit - 1) + begun + "\n" + Notice(2);
        EXPECT_TRUE(SameText(resume(), expected));
        Turn("a later line\n");
        EXPECT_TRUE(CONSOLE_Drain(10000));
        EXPECT_EQ(fake.takeConsole(), journal ? Marked("a later line\n") : "a later line\n");
        CONSOLE_ResetConsole();
    }
}

// Never freed: it must outlive the exit that the test makes.
FakePlatform* exitingPlatform = nullptr;

void ShowConsoleOnStderr()
{
    std::string shown = exitingPlatform->console;
    for (char& c : shown) {
        if (c == '\n')
            c = '|';  // one line on stderr, whatever its line ends
    }
    std::fputs(shown.c_str(), stderr);
}

TEST(ConsoleAtExit, LinesStillWaitingReachTheReaderBeforeTheProcessEnds)
{
    // A fresh process, so that the console's thread begins in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            exitingPlatform = new FakePlatform;
            exitingPlatform->slowConsoleReader = true;
            std::atexit(ShowConsoleOnStderr);
            exitingPlatform->holdConsoleReader();
            CONSOLE_Write("started\n");
            // Runs before the console's own wait at exit, set up with its first line.
            std::atexit([] { exitingPlatform->releaseConsoleReader(); });
            (new TurnOutput)->open(PLATFORM_INVALID_SOCKET, nullptr);
            CONSOLE_Write("in a turn cut short\n");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "^started\\|in a turn cut short\\|$");
}

}  // namespace
