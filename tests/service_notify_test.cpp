// The messages to the service manager: READY once the socket is bound and
// the lists are in place, RELOADING and READY around each reload, the status
// when it changed, the heartbeat at its pace, and a failing socket told once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "banlist/ban_lists.h"
#include "master/list_reload.h"
#include "master/master.h"
#include "master/service_notify.h"
#include "network/udp.h"
#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"
#include "tests/protocol_fixture.h"

namespace {

// Runs the master against a fake platform that records the messages sent to the service manager. A
// test sets the fake's clock, faults and requests, starts the master, then takes turns at chosen
// milliseconds and compares what each turn sent. Taking the messages also empties the record, so
// an expectation sees only what was sent since the last take. The final test uses the protocol
// fixture instead, to list servers and read the status text directly.
const std::string emptyStatus =
    "port 15300; 0 servers listed; lists: 0 bans, 0 exemptions, 0 multi-server exemptions, 0 blocks";
// READY and the status travel in one message, a line each.
const std::string readyEmpty = "READY=1\nSTATUS=" + emptyStatus;

// A master started under a service manager in a directory without list
// files, its clock at 0 when start-up ends unless the load was held.
class ServiceNotify : public ::testing::Test {
protected:
    // Set before startUp, since the notifier is opened there; a test without a manager turns it
    // off again first.
    void SetUp() override { fake.serviceManagerListens = true; }
    // Runs before the fixture's members are destroyed, so the master is reset while the fake
    // platform still exists.
    void TearDown() override { MASTER_ResetProcess(); }

    // Resets the master first, so one test can start it several times, as the loops over cases do.
    void startUp()
    {
        MASTER_ResetProcess();
        WorkingDirectory inside(directory.path());
        const char* argv[] = {"morvanel-master"};
        ASSERT_EQ(MASTER_Startup(1, argv), MASTER_STARTED);
    }

    // A turn at the millisecond given; the messages it sent.
    std::vector<std::string> turnAt(std::uint64_t millisecond)
    {
        fake.now = millisecond;
        // Turns may load lists too, so each runs in the same scratch directory as the start.
        WorkingDirectory inside(directory.path());
        MASTER_RunTurn();
        return takeNotifications();
    }

    std::vector<std::string> takeNotifications()
    {
        std::vector<std::string> taken;
        taken.swap(fake.notifications);
        return taken;
    }

    static std::string reloading(std::uint64_t microseconds)
    {
        return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(microseconds);
    }

    FakePlatform fake;
    ScratchDirectory directory;
};

using Messages = std::vector<std::string>;

TEST_F(ServiceNotify, NothingIsSentWithoutAServiceManager)
{
    // An interval is given, yet the wait stays at its full 1000 below: without a manager no
    // heartbeat shortens it.
    ScopedEnvironment watchdog("WATCHDOG_USEC", "2000000");
    fake.serviceManagerListens = false;
    startUp();
    fake.reloadRequests = 1;
    for (std::uint64_t at : {1000, 2000, 3000})
        turnAt(at);
    EXPECT_TRUE(fake.notifications.empty());
    // Opened once at the start and not tried again by the turns.
    EXPECT_EQ(fake.serviceNotifierOpens, 1);
    EXPECT_EQ(fake.lastWaitTimeout, 1000);
}

TEST_F(ServiceNotify, ReadyWithTheStatusOnceTheSocketIsBoundAndTheListsInPlace)
{
    startUp();
    EXPECT_EQ(takeNotifications(), Messages{readyEmpty});
    EXPECT_EQ(fake.serviceNotifierOpens, 1);
    EXPECT_EQ(turnAt(1000), Messages{});
    EXPECT_EQ(turnAt(5000), Messages{}) << "ready once, and the status did not change";
}

TEST_F(ServiceNotify, ReadyWaitsForAFirstLoadThatEndsInALaterTurn)
{
    fake.holdAside = true;
    startUp();  // waits its bound for the first file, then goes on
    // The status goes out alone, because READY has to wait for the load.
    EXPECT_EQ(takeNotifications(), Messages{"STATUS=" + emptyStatus});
    ASSERT_TRUE(MASTER_ListReloadRunning());
    // Start-up moved the clock while it waited for the held load, so the turns count on from
    // there, not from 0.
    std::uint64_t at = fake.now;
    Messages sent;
    // Each pass lets the held work run and then takes a turn. The check at the top covers every
    // turn but the last, whose messages are compared after the loop. The limit of 8 ends the test
    // if the load never finishes.
    for (int turn = 0; turn < 8 && MASTER_ListReloadRunning(); ++turn) {
        EXPECT_EQ(sent, Messages{}) << "turn " << turn;
        fake.runHeldAside();
        at += 200;
        sent = turnAt(at);
    }
    EXPECT_FALSE(MASTER_ListReloadRunning());
    EXPECT_EQ(sent, Messages{readyEmpty});
}

TEST_F(ServiceNotify, ReadyWaitsForTheSocketToBeBound)
{
    fake.anyBindFails = true;
    startUp();
    EXPECT_EQ(takeNotifications(),
              Messages{"STATUS=no port yet; 0 servers listed; lists: 0 bans, 0 exemptions, 0 multi-server exemptions, "
                       "0 blocks"});
    EXPECT_FALSE(NETWORK_SocketBound());
    // At 30 seconds the port is still not bound and the status has not changed, so there is
    // nothing to send.
    EXPECT_EQ(turnAt(30000), Messages{});
    fake.anyBindFails = false;
    EXPECT_EQ(turnAt(60000), Messages{readyEmpty}) << "the retry of the bind";
}

// A reload is announced with the monotonic time in microseconds, and READY
// follows once every load asked for is in place, however many turns that takes.
TEST_F(ServiceNotify, EachReloadIsAnnouncedAndReadyFollowsOnceItsListsAreInPlace)
{
    startUp();
    takeNotifications();
    // Added to the clock's milliseconds: 2000 ms gives 2000 * 1000 + 321 = 2000321.
    fake.extraMicroseconds = 321;
    fake.reloadRequests = 1;
    EXPECT_EQ(turnAt(2000), (Messages{reloading(2000321), readyEmpty})) << "a load done within its turn";

    fake.holdAside = true;
    fake.reloadRequests = 1;
    EXPECT_EQ(turnAt(3000), Messages{reloading(3000321)});
    fake.reloadRequests = 1;  // while the load runs: one more follows it
    // The second request is announced at once, although the first load still runs, and no READY
    // comes between the two.
    EXPECT_EQ(turnAt(3100), Messages{reloading(3100321)});
    std::uint64_t at = 3100;
    Messages sent;
    // Two loads have to end here, one after the other, hence more turns than for a single one. A
    // READY after the first load alone would fail the check at the top.
    for (int turn = 0; turn < 16 && MASTER_ListReloadRunning(); ++turn) {
        EXPECT_EQ(sent, Messages{}) << "turn " << turn;
        fake.runHeldAside();
        at += 100;
        sent = turnAt(at);
    }
    EXPECT_FALSE(MASTER_ListReloadRunning());
    EXPECT_EQ(sent, Messages{readyEmpty});

    fake.holdAside = false;
    // Nobody asks for this reload: it falls due by the time passed, and is announced like the
    // others.
    const std::uint64_t periodic = (MASTER_LIST_RELOAD_SECONDS + 3) * 1000u;
    EXPECT_EQ(turnAt(periodic), (Messages{reloading(periodic * 1000 + 321), readyEmpty}));
}

// A stop asked for during a turn is taken after it, and kept; the stop tells
// the manager, closes the endpoint and says so in one last line.
TEST_F(ServiceNotify, AStopIsTakenAfterTheTurnAndToldAsTheLastLine)
{
    startUp();
    takeNotifications();
    // Drops the start-up text, so the console can be compared whole at the end.
    fake.takeConsole();
    EXPECT_FALSE(MASTER_StopRequested());
    fake.stopRequests = 1;
    turnAt(1000);
    EXPECT_TRUE(MASTER_StopRequested());
    EXPECT_TRUE(MASTER_StopRequested()) << "kept once taken";
    EXPECT_EQ(fake.stopRequests, 0);
    // Compared as a difference, so stops counted earlier do not matter.
    const int stopsBefore = fake.endpointStops;
    EXPECT_EQ(MASTER_Stop(), 0);
    EXPECT_EQ(takeNotifications(), Messages{"STOPPING=1"});
    EXPECT_EQ(fake.endpointStops, stopsBefore + 1);
    EXPECT_EQ(fake.takeConsole(), "=== Master server stopped. ===\n");
}

// A master that was never ready stops without STOPPING: its lists still
// loading, or no port bound.
TEST_F(ServiceNotify, NoStoppingIsSentBeforeTheMasterWasReady)
{
    // Each pass holds back one of the two conditions for READY and lets the other be met.
    for (bool loading : {false, true}) {
        SCOPED_TRACE(loading ? "loading" : "no port");
        fake.holdAside = loading;
        fake.anyBindFails = !loading;
        startUp();
        turnAt(fake.now + 100);
        EXPECT_EQ(MASTER_Stop(), 0);
        // Other messages, such as a bare status, are allowed here; only STOPPING must be absent.
        for (const std::string& message : takeNotifications())
            EXPECT_EQ(message.find("STOPPING"), std::string::npos) << message;
    }
}

TEST_F(ServiceNotify, NoReloadIsAnnouncedBeforeTheMasterWasReady)
{
    fake.holdAside = true;
    startUp();
    takeNotifications();
    fake.reloadRequests = 1;
    // With READY still owed for the first load, a reload asked for now adds no message of its own.
    EXPECT_EQ(turnAt(fake.now + 100), Messages{});
}

TEST_F(ServiceNotify, TheStatusIsSentWhenItChangedAtMostOnceASecond)
{
    startUp();
    takeNotifications();
    SetList(banList, {"10.0.0.1"});
    // The status went out at 0 with READY, so at 999 the second has not passed and the change
    // waits until 1000.
    EXPECT_EQ(turnAt(999), Messages{});
    const std::string oneBan = "1 ban, 0 exemptions, 0 multi-server exemptions, 0 blocks";
    EXPECT_EQ(turnAt(1000), Messages{"STATUS=port 15300; 0 servers listed; lists: " + oneBan});
    SetList(whiteList, {"10.0.0.2"});
    EXPECT_EQ(turnAt(1500), Messages{});
    EXPECT_EQ(turnAt(1999), Messages{});
    EXPECT_EQ(turnAt(2000), Messages{"STATUS=port 15300; 0 servers listed; lists: 1 ban, 1 exemption, 0 multi-server "
                                     "exemptions, 0 blocks"});
    EXPECT_EQ(turnAt(3000), Messages{});
    SetList(whiteList, {});
    // The comparison is with the status sent last, not with all earlier ones: this text already
    // went out at 1000, but the one at 2000 differs, so it is sent again.
    EXPECT_EQ(turnAt(4500), Messages{"STATUS=port 15300; 0 servers listed; lists: " + oneBan}) << "back as it was before";
}

// WATCHDOG_USEC sets the pace: half the interval, never more than a second;
// the loop's wait ends when the next heartbeat is due.
TEST_F(ServiceNotify, TheHeartbeatGoesFromTheLoopAtItsPace)
{
    // The pace is half the interval, cut to whole milliseconds and kept between 1 and 1000:
    // 1999999 microseconds give 999, 30000000 are capped at 1000, and 1500 would give 0 but are
    // raised to 1. Text that is not entirely a positive number, even with one trailing blank,
    // gives no heartbeat.
    struct Case {
        const char* interval;
        int pace;  // milliseconds; 0: no heartbeat
    } cases[] = {
        {nullptr, 0}, {"", 0},         {"0", 0},         {"abc", 0},     {"-5", 0},  {"5000000 ", 0},
        {"600000", 300}, {"1999999", 999}, {"2000000", 1000}, {"30000000", 1000}, {"1500", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval != nullptr ? c.interval : "(unset)");
        ScopedEnvironment watchdog("WATCHDOG_USEC", c.interval);
        // The case before moved the clock on, and the times below count from a start at 0.
        fake.now = 0;
        startUp();
        const Messages started = takeNotifications();
        if (c.pace == 0) {
            EXPECT_EQ(started, Messages{readyEmpty});
            EXPECT_EQ(turnAt(1000), Messages{});
            EXPECT_EQ(fake.lastWaitTimeout, 1000);
            EXPECT_EQ(turnAt(5000), Messages{});
            continue;
        }
        // The first heartbeat goes out at the start, right after READY, and the pace counts from
        // it.
        EXPECT_EQ(started, (Messages{readyEmpty, "WATCHDOG=1"}));
        const std::uint64_t pace = static_cast<std::uint64_t>(c.pace);
        EXPECT_EQ(turnAt(pace - 1), Messages{});
        EXPECT_EQ(fake.lastWaitTimeout, 1) << "the wait ends when the heartbeat is due";
        EXPECT_EQ(turnAt(pace), Messages{"WATCHDOG=1"});
        // The turn waits before it sends. The clock already stands at the due time, so nothing is
        // left to wait; had the heartbeat gone first, the wait would be a full pace.
        EXPECT_EQ(fake.lastWaitTimeout, 0);
        // For a pace of 300 this is the turn at 450: the next heartbeat is due at 600, so the wait
        // is 150.
        EXPECT_EQ(turnAt(pace + pace / 2), Messages{});
        EXPECT_EQ(fake.lastWaitTimeout, c.pace - c.pace / 2);
        EXPECT_EQ(turnAt(3 * pace), Messages{"WATCHDOG=1"});
        EXPECT_EQ(turnAt(3 * pace + 10000), Messages{"WATCHDOG=1"}) << "one for a long turn, not one per pace missed";
    }
}

TEST_F(ServiceNotify, ASendThatFailsIsToldOnceAndTheNextAreStillTried)
{
    ScopedEnvironment watchdog("WATCHDOG_USEC", "2000000");
    // The fake reports a failure for each send but still records the message, which lets the test
    // see that later ones are tried.
    fake.notifyError = 111;
    startUp();
    const std::string console = fake.takeConsole();
    const std::string line = "* Notification to the service manager failed: error text 111\n";
    EXPECT_NE(console.find(line), std::string::npos) << console;
    // The first and the last place found are the same, so the line stands there once although two
    // sends failed.
    EXPECT_EQ(console.find(line), console.rfind(line));
    EXPECT_EQ(takeNotifications(), (Messages{readyEmpty, "WATCHDOG=1"}));
    fake.reloadRequests = 1;
    // All three in one turn, in this order: the reload is announced, its end is told, and the
    // heartbeat comes last.
    EXPECT_EQ(turnAt(1000), (Messages{reloading(1000000), readyEmpty, "WATCHDOG=1"}));
    EXPECT_EQ(turnAt(2000), Messages{"WATCHDOG=1"});
    EXPECT_EQ(fake.takeConsole().find("service manager"), std::string::npos);
}

// Takes the protocol fixture for its way of handing datagrams to the master, which the tests above
// do not need.
class ServiceStatus : public ProtocolTest {};

TEST_F(ServiceStatus, CountsTheServersListedAndEachList)
{
    SetList(banList, {"10.3.*.*", "10.3.0.1"});
    SetList(whiteList, {"10.3.0.2"});
    SetList(multiServerWhiteList, {"10.5.0.1", "10.5.0.2", "10.5.0.3"});
    SetList(blockList, {"10.4.0.1"});
    EXPECT_EQ(MASTER_ServiceStatus(),
              "port 15300; 0 servers listed; lists: 2 bans, 1 exemption, 3 multi-server exemptions, 1 block");

    for (std::uint32_t n = 1; n <= 2; ++n) {
        // Both servers share one address and differ by port, 15301 and 15302, and are counted
        // separately.
        const NetAddress server = TestAddress("10.2.0.1", static_cast<std::uint16_t>(15300 + n));
        // Fixes the number the master draws for its challenge, so that the answer two lines below
        // can repeat it; for the first server that is 0x01020305.
        fake.randomNumbers = {0x01020304 + n};
        receive(server, ServerChallenge("abc", 1, 3000));
        receive(server, VerifyAnswer("abc", 0x01020304 + n));
        // "port 15300; " takes 12 characters, so the cut begins at the count. "2 servers listed;"
        // fills the 17 characters, and the singular is one shorter, so the blank after it is
        // included.
        EXPECT_EQ(MASTER_ServiceStatus().substr(12, 17), n == 1 ? "1 server listed; " : "2 servers listed;");
    }
    // The servers already listed stay counted when a list is emptied, and zero takes the plural.
    SetList(blockList, {});
    EXPECT_EQ(MASTER_ServiceStatus(),
              "port 15300; 2 servers listed; lists: 2 bans, 1 exemption, 3 multi-server exemptions, 0 blocks");
}

}  // namespace
