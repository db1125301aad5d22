// The turn's ordered output at its bounds: the points at which it writes to
// the system before the turn ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/turn_output.h"
#include "tests/fake_platform.h"

namespace {

constexpr PlatformSocket testSocket = 3;
const std::uint8_t peer[4] = {10, 0, 0, 1};

std::string refusedLine(const SocketError& error, const std::uint8_t*, std::uint16_t)
{
    return "refused #" + std::to_string(error.code) + "\n";
}

class Output : public ::testing::Test {
protected:
    void SetUp() override { output.open(testSocket, refusedLine); }
    void TearDown() override { PLATFORM_ResetTurnOutput(); }

    FakePlatform fake;
    TurnOutput output;
};

// The datagrams are held until the one that reaches a bound, which writes
// them all; bytes the caller keeps do not count toward the copied bytes.
TEST_F(Output, WritesItsDatagramsAtTheDatagramThatReachesABound)
{
    struct Case {
        const char* name;
        std::size_t size;
        bool kept;
        std::size_t held;  // datagrams held before the one that writes them all; 0 for none written
        std::size_t added;
    } cases[] = {
        {"the most datagrams", 1, false, TurnOutput::mostDatagrams - 1, TurnOutput::mostDatagrams},
        {"the most copied bytes", 8192, false, TurnOutput::mostCopiedBytes / 8192 - 1,
         TurnOutput::mostCopiedBytes / 8192},
        {"kept bytes", 8192, true, 0, TurnOutput::mostCopiedBytes / 8192 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.sent.clear();
        const std::vector<std::uint8_t> bytes(c.size, 7);
        for (std::size_t i = 1; i <= c.added; ++i) {
            output.addDatagram(bytes.data(), static_cast<std::int32_t>(bytes.size()), peer, 5000, c.kept);
            const bool writes = c.held != 0 && i == c.held + 1;
            EXPECT_EQ(fake.sent.size(), writes ? i : 0u) << "after datagram " << i;
            if (writes)
                break;
        }
        output.writeDatagrams();
        EXPECT_FALSE(output.holdsDatagrams());
    }
}

// The text is written with the datagrams ahead of it once it reaches its
// bound, the lines of refused sends counted in it.
TEST_F(Output, TheTextBoundCountsTheLinesOfRefusedSends)
{
    const std::uint8_t byte = 1;
    fake.sendFailures[fake.sendAttempts] = {SocketCondition::Other, 22};
    output.addDatagram(&byte, 1, peer, 5000, false);
    output.writeDatagrams();
    const std::string refusal = "refused #22\n";
    const std::string almost(TurnOutput::mostText - refusal.size() - 1, 'x');
    output.addText(almost);
    EXPECT_EQ(fake.console, "");
    output.addDatagram(&byte, 1, peer, 5001, false);
    output.addText("\n");
    EXPECT_EQ(fake.console, refusal + almost + "\n");
    EXPECT_EQ(fake.sent.size(), 1u);
    ASSERT_EQ(fake.sentBeforeWrite.size(), 1u);
    EXPECT_EQ(fake.sentBeforeWrite[0], 1u) << "the datagram ahead of the text went first";
    output.close();
    EXPECT_FALSE(output.isOpen());
    EXPECT_EQ(PLATFORM_TurnOutput(), nullptr);
}

}  // namespace
