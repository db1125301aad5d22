// The console log in front of a reader that stops: the loop's writes return
// at once, the lines that fit the pending ring come out whole and in order,
// and the ones beyond it are counted in one line once the reader catches up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console.h"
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

// One loop turn that prints the given lines.
void Turn(const std::string& lines)
{
    CONSOLE_BeginBatch();
    for (std::size_t at = 0; at < lines.size(); at += lineLength)
        CONSOLE_Write(lines.substr(at, lineLength).c_str());
    CONSOLE_EndBatch();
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
    CONSOLE_BeginBatch();
    CONSOLE_Write(shortLine.c_str());
    CONSOLE_Write(Lines(101, 2).c_str());
    CONSOLE_EndBatch();
    Turn(Lines(200, 2));
    EXPECT_TRUE(SameText(resume(), Lines(0, linesThatFit - 2) + shortLine + Line(101) + Notice(3)));
}

TEST_F(SlowReader, ALineCutOffMidwayIsCountedOnceAndNeverHalfWritten)
{
    fake.holdConsoleReader();
    turns(0, linesThatFit - 1);
    CONSOLE_BeginBatch();
    CONSOLE_Write(std::string(lineLength + 6, 'x').c_str());  // a line begun that finds no room
    CONSOLE_EndBatch();
    EXPECT_TRUE(SameText(resume(), Lines(0, linesThatFit - 1))) << "nothing is told before the line has ended";
    CONSOLE_BeginBatch();
    CONSOLE_Write(" and its end\n");
    CONSOLE_Write("the next line\n");
    CONSOLE_EndBatch();
    EXPECT_TRUE(CONSOLE_Drain(10000));
    EXPECT_EQ(fake.takeConsole(), Notice(1) + "the next line\n");
}

TEST_F(SlowReader, ALateLineGoesToItsPlaceUntilItsBatchIsHandedOver)
{
    fake.holdConsoleReader();
    CONSOLE_BeginBatch();
    CONSOLE_Write("first\n");
    const std::uint64_t mark = CONSOLE_Mark();
    CONSOLE_Write("third\n");
    CONSOLE_InsertAt(mark, "second\n");
    CONSOLE_EndBatch();
    CONSOLE_BeginBatch();
    CONSOLE_Write("fourth\n");
    CONSOLE_InsertAt(mark, "fifth, too late for its place\n");
    CONSOLE_EndBatch();
    EXPECT_EQ(resume(), "first\nsecond\nthird\nfourth\nfifth, too late for its place\n");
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
            CONSOLE_BeginBatch();
            CONSOLE_Write("in a turn cut short\n");
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "^started\\|in a turn cut short\\|$");
}

}  // namespace
