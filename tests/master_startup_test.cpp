// Start-up: the lines in their order, the positional options, the clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "banlist/ban_lists.h"
#include "master/list_reload.h"
#include "master/master.h"
#include "network/udp.h"
#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

// Runs start-up in an empty directory, so that no list file is found.
std::string startUp(FakePlatform& fake, std::vector<const char*> arguments, int* status = nullptr)
{
    // A directory of its own: tests run side by side must not remove each other's.
    ScratchDirectory directory;
    // State from an earlier run in the same process would otherwise carry over, since globals such
    // as hideBanIgnoringServers and banList outlive a test.
    MASTER_ResetProcess();
    auto previous = std::filesystem::current_path();
    // The list files are named by relative paths, so the working directory decides which ones
    // start-up sees. It is changed before MASTER_Startup and put back before the scratch directory
    // goes out of scope.
    std::filesystem::current_path(directory.path());
    // Takes the place of argv[0], so the first element a test passes becomes argv[1]. The option
    // tests count positions from there.
    arguments.insert(arguments.begin(), "morvanel-master");
    const int result = MASTER_Startup(static_cast<int>(arguments.size()), arguments.data());
    if (status != nullptr)
        *status = result;
    std::filesystem::current_path(previous);
    // Both buffers are freed whether or not start-up succeeded, so a test that goes on to run the
    // loop has to make them again.
    NETWORK_FreeBuffer(&receiveBuffer);
    NETWORK_FreeBuffer(&sendBuffer);
    // Taking the text also empties it: a later takeConsole() on the same fake gives only what was
    // printed after start-up.
    return fake.takeConsole();
}

TEST(MasterStartup, PrintsItsLinesInOrder)
{
    FakePlatform fake;
    fake.hosts["testhost"] = {192, 168, 0, 5};
    const std::string missing =
        ": Couldn't open file: %!\nREASON: ENOENT: A component of filename does not name an existing file or "
        "filename is an empty string.\n";
    std::string failures;
    for (const char* file : {"banlist.txt", "whitelist.txt", "multiserver_whitelist.txt", "blocklist.txt"}) {
        // The shared text holds a single % where the file name belongs, so the first pass gives
        // "Couldn't open file: banlist.txt!". The order of the names is the order in which the
        // files must be loaded, because the whole console is compared exactly.
        std::string line = "IPFileParser::parseIPList" + missing;
        failures += line.replace(line.find('%'), 1, file);
    }
    EXPECT_EQ(startUp(fake, {}),
              "=== M O R V A N E L | Master ===\nRevision: 120527-1046\nPort: 15300\n\n"
              "Winsock initialization succeeded!\nIP address 192.168.0.5:15300\nUDP Initialized.\n"
              "Initializing ban list...\n" +
                  failures +
                  "\nBan list: 0 banned IPs, 0 blocked IPs, 0 exemptions.\nMulti-server exceptions: 0.\n"
                  "Note: Servers that do not enforce our ban list are hidden.\n\n=== Master server started! ===\n");
    EXPECT_EQ(sendBuffer.capacity, 0u);  // freed by the helper above; start-up made it 8192
}

TEST(MasterStartup, OptionsAreRecognisedOnlyAtTheirPositions)
{
    struct Case {
        std::vector<const char*> arguments;
        bool hidden;
        bool bindsTenZeroZeroFive;
    } cases[] = {
        {{}, true, false},
        {{"-useip", "10.0.0.5"}, true, false},
        {{"-dontHIDEbanignoringservers", "-USEIP", "10.0.0.5"}, false, true},
        {{"x", "-useip", "10.0.0.5"}, true, true},
        {{"x", "-useip"}, true, false},
        {{"-DontHideBanIgnoringServers"}, false, false},
        {{"-DontHideBanIgnoringServers", "-useip", "10.0.0.5", "extra"}, false, true},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        std::string console = startUp(fake, c.arguments);
        SCOPED_TRACE(c.arguments.size());
        EXPECT_EQ(hideBanIgnoringServers, c.hidden);
        EXPECT_NE(console.find(c.hidden ? "Note: Servers that do not enforce our ban list are hidden.\n"
                                        : "Note: Servers that do not enforce our ban list are shown.\n"),
                  std::string::npos);
        // Fatal on failure, because the next line indexes the first bind.
        ASSERT_EQ(fake.binds.size(), 1u);
        EXPECT_EQ(fake.binds[0].first, c.bindsTenZeroZeroFive ? 0x0500000Au : 0u);
    }
    // The last case leaves this global false; tests that follow expect the default.
    hideBanIgnoringServers = true;
}

// MORVANEL_PORT_SCAN: unset, empty or yes, the scan of old past a taken
// port; no, the port and address asked for or no start at all, told in one
// error line, and no later retry.
TEST(MasterStartup, WithoutThePortScanTheMasterBindsWhatWasAskedForOrDoesNotStart)
{
    const std::string exactly = "MORVANEL_PORT_SCAN=no: the master does not start.\n";
    // A null scan leaves the variable unset, which is distinct from empty. The arrange function
    // prepares the fake before start-up. Only successful binds are listed: with 15300 taken, a
    // scan shows just {0, 15301}, and a refused start shows none.
    struct Case {
        const char* scan;
        std::vector<const char*> arguments;
        void (*arrange)(FakePlatform&);
        int status;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> binds;  // address (net order), port
        std::string told;  // a part of the console
    } cases[] = {
        {nullptr, {}, [](FakePlatform& f) { f.portTaken[15300] = true; }, MASTER_STARTED, {{0, 15301}},
         "Binding to 15301 instead...\n"},
        {"", {}, [](FakePlatform& f) { f.portTaken[15300] = true; }, MASTER_STARTED, {{0, 15301}},
         "Binding to 15301 instead...\n"},
        {"YES", {}, [](FakePlatform& f) { f.portTaken[15300] = true; }, MASTER_STARTED, {{0, 15301}},
         "Binding to 15301 instead...\n"},
        {"no", {}, [](FakePlatform&) {}, MASTER_STARTED, {{0, 15300}}, "IP address 192.168.0.5:15300\n"},
        {"No", {}, [](FakePlatform& f) { f.portTaken[15300] = true; }, 1, {},
         "Winsock initialization succeeded!\n\\cdNETWORK_Construct: Couldn't bind socket to 0.0.0.0:15300: error "
         "text 98. " + exactly},
        {"no", {"x", "-useip", "10.0.0.5"}, [](FakePlatform& f) { f.onlyBindableAddress = 0x01020304u; }, 1, {},
         "Winsock initialization succeeded!\n\\cdNETWORK_Construct: Couldn't bind socket to 10.0.0.5:15300: error "
         "text 98. " + exactly},
        {"maybe", {}, [](FakePlatform&) {}, 1, {},
         "MORVANEL_PORT_SCAN=\"maybe\" is neither yes nor no: the master does not start.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scan == nullptr ? "unset" : c.scan);
        FakePlatform fake;
        fake.hosts["testhost"] = {192, 168, 0, 5};
        c.arrange(fake);
        // Set before start-up and kept until the end of the iteration, so the retries below run
        // under the same setting.
        ScopedEnvironment scan("MORVANEL_PORT_SCAN", c.scan);
        int status = 0;
        const std::string console = startUp(fake, c.arguments, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fake.binds, c.binds);
        EXPECT_NE(console.find(c.told), std::string::npos) << console;
        if (c.status != 1)
            continue;
        // The refusal is the last line: no socket reported, no lists loaded.
        EXPECT_EQ(console.substr(console.size() - c.told.size()), c.told) << console;
        // The "maybe" case is refused for its value, not for a failed bind, so the retry check is
        // left out for it.
        if (c.told.find(exactly) == std::string::npos)
            continue;
        // The port is still taken, or the address still not bindable, so a retry that scanned
        // would show up as a bind on another port, and one that failed aloud would show up on the
        // console. Both must stay empty.
        NETWORK_RetryBind(60);
        NETWORK_RetryBind(600);
        EXPECT_TRUE(fake.binds.empty());
        EXPECT_EQ(fake.takeConsole(), "");
    }
}

// The bound is for the four files together: with each taking 10 s, three
// are in place when it is spent, and the fourth is left to the loop.
TEST(MasterStartup, TheFirstLoadsFourFilesShareOneBound)
{
    FakePlatform fake;
    fake.hosts["testhost"] = {192, 168, 0, 5};
    fake.holdAside = true;
    // Each wait uses up 10000 of the shared 30000 ms, so the waits offered shrink to 30000, 20000
    // and 10000, and nothing is left for a fourth.
    fake.heldTaskMilliseconds = 10000;
    const std::string console = startUp(fake, {});
    EXPECT_EQ(fake.asideWaits, (std::vector<int>{30000, 20000, 10000}));
    EXPECT_TRUE(MASTER_ListReloadRunning());
    // The summary is printed only once all four lists are in place, so its absence shows that the
    // load is still open.
    EXPECT_EQ(console.find("Ban list:"), std::string::npos);
    EXPECT_NE(console.find("multiserver_whitelist.txt"), std::string::npos) << console;  // the third file
    EXPECT_EQ(console.find("blocklist.txt"), std::string::npos) << console;
    // The held task has to run first; MASTER_FinishListReload then puts its result in place and
    // prints the summary.
    fake.runHeldAside();
    MASTER_FinishListReload();
    EXPECT_FALSE(MASTER_ListReloadRunning());
    EXPECT_NE(fake.takeConsole().find("Ban list:"), std::string::npos);
}

// Start-up waits for its first load within a bound; a load not done by then
// is put in place by the loop, its lines coming when it is.
TEST(MasterStartup, TheFirstLoadIsWaitedForWithinABound)
{
    FakePlatform fake;
    fake.hosts["testhost"] = {192, 168, 0, 5};
    fake.holdAside = true;
    const std::string console = startUp(fake, {});
    // Here the first file's load never finishes within the wait, so that one wait spends the whole
    // bound and no other file is waited for.
    EXPECT_EQ(fake.asideWaits, std::vector<int>{30000});
    EXPECT_NE(console.find("Initializing ban list...\nNote: Servers that do not enforce our ban list are hidden.\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("Ban list:"), std::string::npos);

    ScratchDirectory lists;
    // Declared after the scratch directory, so it is destroyed first and the process has left the
    // directory before that is removed. The held load reads its file only when run, which is why a
    // banlist.txt written now is still found.
    WorkingDirectory inside(lists.path());
    lists.write("banlist.txt", "1.1.1.1\n");
    // startUp() freed the buffers, so they are made again before the loop takes its turns.
    NETWORK_InitBuffer(&receiveBuffer, 21846, NET_BUFFER_READ);
    NETWORK_InitBuffer(&sendBuffer, MASTER_SEND_BUFFER_SIZE, NET_BUFFER_WRITE);
    std::string later;
    // One file per pass: the held task loads it, and the turn puts it in place and sets the next
    // one going, so one task is held again. The limit of four keeps a reload that never ends from
    // hanging the test.
    for (int file = 0; file < 4 && fake.heldAside.size() == 1; ++file) {
        fake.runHeldAside();
        MASTER_RunTurn();
        later += fake.takeConsole();
        // The first list is in force after one turn, without waiting for the other three.
        if (file == 0) {
            EXPECT_TRUE(banList.contains(TestAddress("1.1.1.1", 0)));
        }
    }
    NETWORK_FreeBuffer(&receiveBuffer);
    NETWORK_FreeBuffer(&sendBuffer);
    EXPECT_FALSE(MASTER_ListReloadRunning());
    EXPECT_NE(later.find("banlist.txt: 1 entry loaded.\n"), std::string::npos) << later;
    EXPECT_NE(later.find("Ban list: 1 banned IPs"), std::string::npos) << later;
    banList = IPList();
}

TEST(MasterClock, CountsWholeSecondsFromTheFirstReadingWithoutWrapping)
{
    // Parts of a second are dropped: 999 ms gives 0 and 1999 ms gives 1. The last base lies just
    // below 2^32, so adding 0x2000 (8192 ms) crosses it and must still give 8. Fifty days is
    // 4,320,000,000 ms, more than 32 bits hold, though its 4,320,000 seconds fit the result.
    struct Case {
        std::uint64_t base;
        std::vector<std::pair<std::uint64_t, std::int32_t>> readings;  // after the base
    } cases[] = {
        {0, {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {11000, 11}}},
        {123456, {{0, 0}, {500, 0}, {901000, 901}}},
        {0xFFFFF000u, {{0, 0}, {0x2000, 8}, {50ull * 24 * 3600 * 1000, 50 * 24 * 3600}}},
    };
    for (const Case& c : cases) {
        // A new clock for each case, because the first reading fixes its zero point.
        SecondsClock clock;
        EXPECT_EQ(clock.read(c.base), 0);
        for (auto [after, seconds] : c.readings)
            EXPECT_EQ(clock.read(c.base + after), seconds) << c.base << "+" << after;
    }
}

}  // namespace
