// The process reset: whatever a test left in the loop and the dispatcher, the
// next turn after MASTER_ResetProcess behaves as the first of a fresh process.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "master/dispatcher.h"
#include "master/list_reload.h"
#include "master/master.h"
#include "tests/protocol_fixture.h"

namespace {

class ProcessReset : public ProtocolTest {
protected:
    // One turn at `milliseconds` of the fake's clock, in a directory without list files.
    void turnAtMillisecond(std::uint64_t milliseconds)
    {
        ScratchDirectory empty;
        WorkingDirectory inside(empty.path());
        fake.now = milliseconds;
        MASTER_RunTurn();
    }

    // A sender of its own for each number below the verification list's bound.
    static NetAddress forgedSender(std::size_t i)
    {
        NetAddress address = TestAddress("10.6.0.0", static_cast<std::uint16_t>(1 + (i >> 16)));
        address.octets[2] = static_cast<std::uint8_t>(i >> 8);
        address.octets[3] = static_cast<std::uint8_t>(i);
        return address;
    }

    static void fillPendingVerifications()
    {
        for (std::size_t i = 0; i < MASTER_MAX_PENDING_VERIFICATIONS; ++i) {
            ServerEntry entry;
            entry.address = forgedSender(i);
            entry.banlistSent = true;
            entry.hasEnforcementByte = true;
            verificationList.insert(entry);
        }
    }
};

TEST_F(ProcessReset, TheLoopStartsAfreshWhateverTheLastTurnLeft)
{
    // A turn that reloads drains at most MASTER_RELOAD_TURN_DRAIN_BUDGET
    // datagrams and leaves the rest as work for the next turn.
    const std::uint64_t late = 5'000'000;
    turnAtMillisecond(late);
    for (std::uint64_t i = 0; i < MASTER_RELOAD_TURN_DRAIN_BUDGET + 10; ++i)
        fake.queueMessage(TestAddress("10.1.0.1", 5000), Bytes{0, 0, 0, 0});
    turnAtMillisecond(late + MASTER_LIST_RELOAD_SECONDS * 1000);
    ASSERT_FALSE(fake.incoming.empty());

    ResetProtocolState();
    fake.incoming.clear();
    // The clock's base is its first reading after the reset; the first turn
    // waits the full second, and the reload comes a whole period later.
    turnAtMillisecond(late * 3);
    EXPECT_EQ(masterClock, 0);
    EXPECT_EQ(fake.lastWaitTimeout, 1000);
    turnAtMillisecond(late * 3 + (MASTER_LIST_RELOAD_SECONDS - 1) * 1000);
    EXPECT_EQ(masterClock, MASTER_LIST_RELOAD_SECONDS - 1);
    EXPECT_EQ(takeConsole().find("~ Reparsing the ban lists..."), std::string::npos);
    turnAtMillisecond(late * 3 + MASTER_LIST_RELOAD_SECONDS * 1000);
    EXPECT_NE(takeConsole().find("~ Reparsing the ban lists..."), std::string::npos);
}

TEST_F(ProcessReset, TheFullVerificationListIsToldOfAgainInTheSameSecond)
{
    const std::string warning =
        "* Verification list full (65536 pending): the longest pending give way to new servers.\n";
    for (int process = 0; process < 2; ++process) {
        SCOPED_TRACE(process);
        ResetProtocolState();
        fake.randomNumbers = {0x11111111};
        fillPendingVerifications();
        receive(TestAddress("10.2.0.1", 15300), ServerChallenge("abc", 1, 3000));
        EXPECT_EQ(takeConsole().rfind(warning, 0), 0u);
    }
}

}  // namespace
