// The recording platform's own bounds: each fails the test by an assertion
// at the first thing past it, and a loop that goes on regardless is ended,
// so that a runaway in the code under test costs neither the memory nor the
// time of the machine. Every loop here is bounded on its own too.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "tests/fake_platform.h"

namespace {

const std::uint8_t loopback[4] = {127, 0, 0, 1};

// Sends datagrams of `length` bytes until one is refused, `tries` at most:
// how many were sent.
std::size_t SendUntilRefused(FakePlatform& fake, std::int32_t length, std::size_t tries)
{
    static const std::vector<std::uint8_t> bytes(65536, 7);
    std::size_t sent = 0;
    while (sent < tries && fake.sendTo(3, bytes.data(), length, loopback, 5000) == length)
        ++sent;
    return sent;
}

TEST(RecordingPlatformBounds, SendsStopAtTheMostDatagramsOrBytesUntilTheTestTakesThem)
{
    struct Case {
        const char* name;
        std::int32_t length;
        std::size_t most;
    } cases[] = {
        {"datagrams", 1, FakePlatform::mostSentDatagrams},
        {"bytes", 65536, FakePlatform::mostSentBytes / 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform fake;
        std::size_t sent = 0;
        EXPECT_NONFATAL_FAILURE(sent = SendUntilRefused(fake, c.length, c.most + 10),
                                "a send loop that does not end?");
        EXPECT_EQ(sent, c.most);
        EXPECT_EQ(fake.sent.size(), c.most);
        fake.sent.clear();
        EXPECT_EQ(SendUntilRefused(fake, c.length, 1), 1u) << "taken out, they make room again";
    }
}

TEST(RecordingPlatformBounds, ConsoleTextStopsAtItsMost)
{
    FakePlatform fake;
    fake.console.reserve(FakePlatform::mostConsoleBytes);
    fake.console.assign(FakePlatform::mostConsoleBytes - 3, '.');
    EXPECT_NONFATAL_FAILURE(fake.writeConsole("four", 4), "a loop of lines that does not end?");
    EXPECT_EQ(fake.console.size(), FakePlatform::mostConsoleBytes - 3);
}

TEST(RecordingPlatformBounds, TasksThatSetEachOtherGoingStopAtTheMostARun)
{
    FakePlatform fake;
    fake.holdAside = true;
    std::size_t runs = 0;
    std::function<void()> task = [&] {
        if (++runs < FakePlatform::mostHeldTasksARun + 10)
            fake.runAside(task);
    };
    fake.runAside(task);
    EXPECT_NONFATAL_FAILURE(fake.runHeldAside(), "tasks that set each other going?");
    EXPECT_EQ(runs, FakePlatform::mostHeldTasksARun);
}

TEST(RecordingPlatformBounds, ALoopThatGoesOnPastABoundIsEndedByAnException)
{
    FakePlatform fake;
    EXPECT_NONFATAL_FAILURE(SendUntilRefused(fake, 1, FakePlatform::mostSentDatagrams + 1),
                            "a send loop that does not end?");
    const auto sendRegardless = [&fake] {
        const std::uint8_t byte = 0;
        for (int i = 0; i <= FakePlatform::mostRefusalsPastABound; ++i)
            fake.sendTo(3, &byte, 1, loopback, 5000);
    };
    EXPECT_THROW(sendRegardless(), std::length_error);
}

}  // namespace
