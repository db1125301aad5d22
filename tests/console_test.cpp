// The console log in front of a reader that stops: the loop's writes return
// at once, the lines that fit the pending ring come out whole and in order,
// and the ones beyond it are counted in one line once the reader catches up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/turn_output.h"
#include "tests/fake_platform.h"

namespace {

constexpr std::size_t lineLength = 64;
constexpr std::size_t linesThatFit = CONSOLE_PENDING_LIMIT / lineLength;
static_assert(CONSOLE_PENDING_LIMIT % lineLength == 0, "whole lines fill the ring exactly");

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
    // and nothing after it is kept until the reader has caught up.
    const std::string shortLine = Line(100).substr(0, lineLength / 2) + "\n";
    OpenTurn turn;
    CONSOLE_Write(shortLine.c_str());
    CONSOLE_Write(Lines(101, 2).c_str());
    turn.close();
    Turn(Lines(200, 2));
    EXPECT_TRUE(SameText(resume(), Lines(0, linesThatFit - 2) + shortLine + Line(101) + Notice(3)));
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
