// The command lines answered without starting, and the port the environment asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/master.h"
#include "network/udp.h"
#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

// Printed at the head of the console on a real start, so the tests take its presence at position
// 0, or its absence, as the sign of whether the master started.
const std::string banner = "=== M O R V A N E L | Master ===\n";

struct Started {
    int status;
    std::string console;
};

// Start-up in an empty directory, so that no list file is found.
Started startUp(FakePlatform& fake, std::vector<const char*> arguments)
{
    // Locals are destroyed in reverse order, so `inside` goes before the directory it was given.
    ScratchDirectory directory;
    MASTER_ResetProcess();
    WorkingDirectory inside(directory.path());
    // Fills the `argv[0]` slot, so callers list only real arguments; the vector is a by-value
    // copy, which leaves the caller's table untouched.
    arguments.insert(arguments.begin(), "morvanel-master");
    const int status = MASTER_Startup(static_cast<int>(arguments.size()), arguments.data());
    // The console is taken before the second reset, so the result holds nothing that reset might
    // print.
    Started started{status, fake.takeConsole()};
    MASTER_ResetProcess();
    return started;
}

TEST(CommandLine, TheVersionOrTheUsageAloneIsPrintedWithoutStarting)
{
    FakePlatform fake;
    // With a listening service manager, the zero opens and empty notifications below show that the
    // early exit came first, not that nobody was there to notify.
    fake.serviceManagerListens = true;
    const Started version = startUp(fake, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.console, "morvanel-master " MORVANEL_VERSION "\n");

    const Started help = startUp(fake, {"--help"});
    EXPECT_EQ(help.status, 0);
    // `rfind` with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(help.console.rfind("Usage: morvanel-master [FIRST [-useip ADDRESS]]\n", 0), 0u) << help.console;
    for (const char* told : {"-DontHideBanIgnoringServers", "-useip ADDRESS", "--version", "MORVANEL_PORT",
                             "MORVANEL_METRICS_FILE", "MORVANEL_METRICS_INTERVAL", "MORVANEL_METRICS_LISTEN",
                             "NOTIFY_SOCKET", "WATCHDOG_USEC", "JOURNAL_STREAM", "SIGHUP"})
        EXPECT_NE(help.console.find(told), std::string::npos) << told;
    EXPECT_EQ(help.console.find(banner), std::string::npos);

    EXPECT_TRUE(fake.binds.empty());
    EXPECT_EQ(fake.serviceNotifierOpens, 0);
    EXPECT_TRUE(fake.notifications.empty());
}

TEST(CommandLine, EveryOtherCommandLineStartsTheMaster)
{
    // The two options count only when alone and spelled exactly: a second argument on either side,
    // one dash, another letter case or a trailing space each lead to a normal start.
    const std::vector<std::vector<const char*>> commandLines = {
        {},
        {"--version", "x"},
        {"x", "--version"},
        {"-version"},
        {"--VERSION"},
        {"--Help"},
        {"-help"},
        {"--help", "-useip", "10.0.0.5"},
        {"--version "},
    };
    for (const auto& arguments : commandLines) {
        // The empty row has no `arguments[0]` to read.
        SCOPED_TRACE(arguments.empty() ? "(none)" : arguments[0]);
        FakePlatform fake;
        const Started started = startUp(fake, arguments);
        EXPECT_EQ(started.status, MASTER_STARTED);
        EXPECT_EQ(started.console.rfind(banner, 0), 0u);
        EXPECT_EQ(fake.binds.size(), 1u);
    }
}

TEST(CommandLine, ThePortFromTheEnvironmentIsTheFirstTriedAndShown)
{
    struct Case {
        const char* value;  // null: unset
        // Unset and empty both give 15300, 1 and 65535 are the ends of the range, and leading
        // zeros stay decimal: "0016000" is 16000.
        std::uint16_t port;
    } cases[] = {
        {nullptr, 15300}, {"", 15300}, {"16000", 16000}, {"1", 1}, {"65535", 65535}, {"0016000", 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        ScopedEnvironment port("MORVANEL_PORT", c.value);
        FakePlatform fake;
        const Started started = startUp(fake, {});
        EXPECT_EQ(started.status, MASTER_STARTED);
        EXPECT_NE(started.console.find(banner + "Revision: 120527-1046\nPort: " + std::to_string(c.port) + "\n\n"),
                  std::string::npos)
            << started.console;
        // Asserted rather than expected, because `binds[0]` must not be read from an empty list.
        ASSERT_EQ(fake.binds.size(), 1u);
        EXPECT_EQ(fake.binds[0].second, c.port);
    }
}

TEST(CommandLine, TheFallbackScanGoesUpwardFromThePortAsked)
{
    ScopedEnvironment port("MORVANEL_PORT", "16000");
    FakePlatform fake;
    // With 16000 and 16001 taken, the scan ends at 16002, while the console still shows 16000 as
    // the port asked. Refused tries are not recorded in `binds`, hence the single entry.
    fake.portTaken[16000] = true;
    fake.portTaken[16001] = true;
    const Started started = startUp(fake, {});
    EXPECT_NE(started.console.find("Port: 16000\n"), std::string::npos);
    EXPECT_NE(started.console.find("NETWORK_Construct: Couldn't bind to 16000. Binding to 16002 instead...\n"),
              std::string::npos)
        << started.console;
    ASSERT_EQ(fake.binds.size(), 1u);
    EXPECT_EQ(fake.binds[0].second, 16002);
}

TEST(CommandLine, APortThatIsNotAWholePortNumberStopsTheStartWithItsLine)
{
    // "18446744073709567616" is 2^64 + 16000, which would pass as 16000 if the parser let a 64-bit
    // value wrap. "0x3bc4" is 15300 in hexadecimal, and "16O00" holds a letter O.
    for (const char* value :
         {"0", "00", "65536", "99999999999999999999", "18446744073709567616", "-1", "+16000", "16000 ", " 16000", "16O00", "0x3bc4", "abc"}) {
        SCOPED_TRACE(value);
        ScopedEnvironment port("MORVANEL_PORT", value);
        FakePlatform fake;
        fake.serviceManagerListens = true;
        // These arguments are given so that the refusal is shown to hold on a fuller command line
        // too.
        const Started started = startUp(fake, {"-DontHideBanIgnoringServers", "-useip", "10.0.0.5"});
        EXPECT_EQ(started.status, 1);
        // The value is echoed unchanged between quotes, so stray spaces stay visible in the
        // message.
        EXPECT_EQ(started.console, std::string("\\cdMORVANEL_PORT=\"") + value +
                                       "\" is not a port number from 1 to 65535: the master does not start.\n");
        EXPECT_TRUE(fake.binds.empty());
        EXPECT_TRUE(fake.notifications.empty());
    }
}

}  // namespace
