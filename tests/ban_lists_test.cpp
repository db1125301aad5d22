/*
 * Checks how the four ban list files are loaded: what the console prints, which lists end up in
 * use and when servers are marked for a new delivery. The tests work in a scratch directory that
 * is also the working directory, and compare the console text drained after a reload. Tests of a
 * load spread over several turns make the fake platform hold its background tasks, then alternate
 * between running the held read and calling MASTER_FinishListReload(), which puts the result in
 * place. The lists and server sets are global, so the fixture resets them around each test.
 */
#include "banlist/ban_lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "banlist/ip_file_parser.h"
#include "master/list_reload.h"
#include "master/master.h"
#include "master/metrics.h"
#include "master/server_registry.h"
#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

// In the order a load reads them, which is also the order of their lines on the console.
const char* const listFiles[] = {"banlist.txt", "whitelist.txt", "multiserver_whitelist.txt", "blocklist.txt"};
// Printed at the end of a load only if the ban list or the whitelist came out different.
const char* const changeLine = "Ban lists were changed since last refresh\n";

std::string MissingFileText(const std::string& fileName)
{
    return "IPFileParser::parseIPList: Couldn't open file: " + fileName +
           "!\nREASON: ENOENT: A component of filename does not name an existing file or filename is an empty "
           "string.\n";
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The lists and sets are globals that other tests share, so each test starts
// from and leaves behind the state of a fresh process.
class BanListsTest : public ::testing::Test {
protected:
    void SetUp() override { MASTER_ResetProcess(); }
    void TearDown() override { MASTER_ResetProcess(); }

    std::string reload()
    {
        // Runs the load of all four files before it returns. Draining the console afterwards means
        // each call gives only what was printed since the last drain.
        MASTER_ReloadLists();
        return fake.takeConsole();
    }

    // Lets the held task of the file being read run, then the loop's turn
    // after it; what that turn printed.
    std::string nextFile()
    {
        // Just one read may be waiting: the next is started by MASTER_FinishListReload(), not by
        // the read itself.
        EXPECT_EQ(fake.heldAside.size(), 1u);
        fake.runHeldAside();
        // The next file is read only once this one is in place.
        EXPECT_TRUE(fake.heldAside.empty());
        MASTER_FinishListReload();
        return fake.takeConsole();
    }

    void removeListFiles()
    {
        // The error_code overload reports a failure instead of throwing, so files that a case did
        // not write do no harm.
        std::error_code ignored;
        for (const char* name : listFiles)
            std::filesystem::remove(directory.path() / name, ignored);
    }

    // Servers whose lists were delivered and acknowledged.
    void addServers()
    {
        for (const char* dotted : {"1.0.0.1", "1.0.0.2"}) {
            ServerEntry server;
            server.address = TestAddress(dotted, 10666);
            server.banlistSent = true;
            server.banlistAcknowledged = true;
            serverList.insert(server);
        }
        // Still being verified: its marks are set just like those of the listed servers, to show
        // that a change of the lists leaves them alone.
        ServerEntry pending;
        pending.address = TestAddress("2.0.0.1", 10666);
        pending.banlistSent = true;
        pending.banlistAcknowledged = true;
        verificationList.insert(pending);
    }

    // Order matters: `inside` is built from the path of `directory`, so it must come after it, and
    // it is destroyed first.
    FakePlatform fake;
    ScratchDirectory directory;
    WorkingDirectory inside{directory.path()};
};

TEST_F(BanListsTest, NoFilesGiveFourFailuresEmptyCountsAndNoChange)
{
    // No change line: lists that were empty before the load and are empty after it count as the
    // same, even though all four files failed.
    EXPECT_EQ(reload(), MissingFileText("banlist.txt") + MissingFileText("whitelist.txt") +
                            MissingFileText("multiserver_whitelist.txt") + MissingFileText("blocklist.txt") +
                            "\nBan list: 0 banned IPs, 0 blocked IPs, 0 exemptions.\n"
                            "Multi-server exceptions: 0.\n");
}

TEST_F(BanListsTest, FirstLoadPrintsEachListInOrderThenTheSummary)
{
    directory.write("banlist.txt", "1.1.1.1\n2.2.2.*:spam\n");
    directory.write("whitelist.txt", "2.2.2.2\n");
    directory.write("blocklist.txt", "3.3.3.3\n4.4.4.4\n");

    EXPECT_EQ(reload(), "banlist.txt: 2 entries loaded.\n"
                        "whitelist.txt: 1 entry loaded.\n" +
                            MissingFileText("multiserver_whitelist.txt") +
                            "blocklist.txt: 2 entries loaded.\n"
                            "\nBan list: 2 banned IPs, 2 blocked IPs, 1 exemptions.\n"
                            "Multi-server exceptions: 0.\n" +
                            changeLine);
    EXPECT_TRUE(banList.contains(TestAddress("2.2.2.9", 0)));
    EXPECT_TRUE(whiteList.contains(TestAddress("2.2.2.2", 0)));
    EXPECT_TRUE(blockList.contains(TestAddress("4.4.4.4", 0)));
}

TEST_F(BanListsTest, ChangesOfTheListsSentToServersMarkEveryVerifiedServer)
{
    struct Case {
        const char* name;
        const char* file;
        std::string before;
        std::optional<std::string> after;  // none: the file is deleted
        bool changed;
    };
    const Case cases[] = {
        {"same file again", "banlist.txt", "1.1.1.1\n2.2.2.2\n", "1.1.1.1\n2.2.2.2\n", false},
        {"lines swapped", "banlist.txt", "1.1.1.1\n2.2.2.2\n", "2.2.2.2\n1.1.1.1\n", true},
        {"entry added", "banlist.txt", "1.1.1.1\n", "1.1.1.1\n2.2.2.2\n", true},
        {"duplicate added", "banlist.txt", "1.1.1.1\n", "1.1.1.1\n1.1.1.1\n", true},
        {"entry removed", "banlist.txt", "1.1.1.1\n2.2.2.2\n", "2.2.2.2\n", true},
        {"octet text rewritten", "banlist.txt", "10.0.0.1\n", "010.0.0.1\n", true},
        {"comments edited", "banlist.txt", "1.1.1.1:old\n2.2.2.2\n", "1.1.1.1:new\n2.2.2.2:added\n", false},
        {"spaces, remarks and comment lines", "banlist.txt", "1.1.1.1\n2.2.2.2\n",
         "// header\n\n   1.1.1.1\r\n: note\n2.2.2.2//remark\n", false},
        {"date added", "banlist.txt", "1.1.1.1\n", "1.1.1.1<1/1/13 0:00>\n", true},
        {"date moved by a minute", "banlist.txt", "1.1.1.1<1/1/13 0:00>\n", "1.1.1.1<1/1/13 0:01>\n", true},
        {"date written differently", "banlist.txt", "1.1.1.1<1/1/13 0:00>\n", "1.1.1.1<01/01/2013 00:00>:x\n",
         false},
        {"date that cannot be shown added", "banlist.txt", "1.1.1.1\n", "1.1.1.1<1/1/-1950 0:00>\n", false},
        {"date that cannot be shown dropped", "banlist.txt", "1.1.1.1<1/1/-1950 0:00>\n", "1.1.1.1\n", false},
        {"one date that cannot be shown for another", "banlist.txt", "1.1.1.1<1/1/-1950 0:00>\n",
         "1.1.1.1<7/7/-1999 7:07>\n", false},
        {"date for one that cannot be shown", "banlist.txt", "1.1.1.1<1/1/13 0:00>\n", "1.1.1.1<1/1/-1950 0:00>\n",
         true},
        {"exemption gains a date that cannot be shown", "whitelist.txt", "1.1.1.1\n2.2.2.2\n",
         "1.1.1.1\n2.2.2.2<12/31/-1901 23:59>\n", false},
        {"exemptions swapped", "whitelist.txt", "1.1.1.1\n2.2.2.2\n", "2.2.2.2\n1.1.1.1\n", true},
        {"exemption comment edited", "whitelist.txt", "1.1.1.1:a\n", "1.1.1.1:b\n", false},
        {"whitelist deleted", "whitelist.txt", "1.1.1.1\n", std::nullopt, true},
        {"ban list deleted", "banlist.txt", "1.1.1.1\n", std::nullopt, true},
        {"empty ban list deleted", "banlist.txt", "// nothing yet\n", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A full reset for each case, as the loop runs inside one test and the fixture's own reset
        // comes only around it.
        MASTER_ResetProcess();
        removeListFiles();
        directory.write(c.file, c.before);
        reload();
        // Added after the first load, which is itself a change when the file has entries and would
        // clear the marks set here.
        addServers();

        if (c.after)
            directory.write(c.file, *c.after);
        else
            removeListFiles();
        EXPECT_EQ(Contains(reload(), changeLine), c.changed);

        for (auto& [address, server] : serverList) {
            SCOPED_TRACE(address.text);
            EXPECT_EQ(server.banlistSent, !c.changed);
            EXPECT_EQ(server.banlistAcknowledged, !c.changed);
        }
        // Unlike listed servers, those awaiting verification keep their marks whether or not the
        // lists changed.
        for (auto& [address, server] : verificationList) {
            EXPECT_TRUE(server.banlistSent);
            EXPECT_TRUE(server.banlistAcknowledged);
        }
    }
}

TEST_F(BanListsTest, BlockAndMultiServerListsChangeOnlyTheSummary)
{
    for (const char* name : listFiles)
        directory.write(name, "1.1.1.1\n");
    reload();
    addServers();

    directory.write("blocklist.txt", "1.1.1.1\n2.2.2.2\n");
    directory.write("multiserver_whitelist.txt", "3.3.3.3\n1.1.1.1\n2.2.2.2\n");
    // The summary counts 2 blocked IPs and 3 exceptions, yet there is no change line: these two
    // lists are not among those sent to servers.
    EXPECT_EQ(reload(), "banlist.txt: 1 entry loaded.\n"
                        "whitelist.txt: 1 entry loaded.\n"
                        "multiserver_whitelist.txt: 3 entries loaded.\n"
                        "blocklist.txt: 2 entries loaded.\n"
                        "\nBan list: 1 banned IPs, 2 blocked IPs, 1 exemptions.\n"
                        "Multi-server exceptions: 3.\n");
    for (auto& [address, server] : serverList)
        EXPECT_TRUE(server.banlistSent && server.banlistAcknowledged) << address.text;
}

TEST_F(BanListsTest, AFailedLoadDoesNotStopTheOthers)
{
    std::string tooMany;
    // Runs 65537 times, one line more than a list may hold.
    for (int i = 0; i <= 65536; ++i)
        tooMany += "1.2.3.4\n";
    directory.write("banlist.txt", tooMany);
    directory.write("blocklist.txt", "3.3.3.3\n");

    // The list that overflowed is still put in place with 65536 entries: it prints the warning
    // instead of a loaded line, counts in the summary and makes the load a change.
    EXPECT_EQ(reload(), "parseNextLine: WARNING! Maximum number of IPs (65536) exceeded!\n" +
                            MissingFileText("whitelist.txt") + MissingFileText("multiserver_whitelist.txt") +
                            "blocklist.txt: 1 entry loaded.\n"
                            "\nBan list: 65536 banned IPs, 1 blocked IPs, 0 exemptions.\n"
                            "Multi-server exceptions: 0.\n" +
                            changeLine);
}

// The files are read aside one at a time: until the loop puts a file's list in
// place, the list in use, the servers' marks and the console stay as they
// were, and the next file is read only after that, so that no more than one
// list is held beyond those in use. The summary, the marks and the metrics
// come once, after the last.
TEST_F(BanListsTest, ALoadPutsOneListInPlaceAtATimeAndTheSummaryAfterTheLast)
{
    directory.write("banlist.txt", "1.1.1.1\n");
    directory.write("whitelist.txt", "5.5.5.5\n");
    reload();
    addServers();
    directory.write("banlist.txt", "2.2.2.2\n");
    directory.write("whitelist.txt", "6.6.6.6\n");

    // From here the reads wait in heldAside until runHeldAside() is called, which lets the test
    // look at the state between a read and its installation.
    fake.holdAside = true;
    const std::uint64_t started = fake.now;
    MASTER_StartListReload("~ Reparsing the ban lists...\n");
    EXPECT_TRUE(MASTER_ListReloadRunning());
    EXPECT_EQ(fake.takeConsole(), "~ Reparsing the ban lists...\n");
    // Finishing before the read has run must change nothing and start no second read.
    MASTER_FinishListReload();
    ASSERT_EQ(fake.heldAside.size(), 1u);
    EXPECT_FALSE(MASTER_ListReloadDone());
    EXPECT_EQ(fake.takeConsole(), "");

    fake.runHeldAside();
    EXPECT_TRUE(MASTER_ListReloadDone());
    // The file has been read, but the old ban list stays in use until the loop's next turn.
    EXPECT_TRUE(banList.contains(TestAddress("1.1.1.1", 0)));
    EXPECT_EQ(fake.takeConsole(), "");

    // The clock moves by 10 before each of the four files is put in place, so the duration checked
    // at the end is 40.
    fake.now += 10;
    MASTER_FinishListReload();
    EXPECT_EQ(fake.takeConsole(), "banlist.txt: 1 entry loaded.\n");
    EXPECT_FALSE(banList.contains(TestAddress("1.1.1.1", 0)));
    EXPECT_TRUE(banList.contains(TestAddress("2.2.2.2", 0)));
    EXPECT_TRUE(whiteList.contains(TestAddress("5.5.5.5", 0)));
    EXPECT_TRUE(MASTER_ListReloadRunning());
    for (auto& [address, server] : serverList)
        EXPECT_TRUE(server.banlistSent && server.banlistAcknowledged) << address.text;

    // Read after the ban list is in place, so this edit is what the load finds.
    directory.write("whitelist.txt", "7.7.7.7\n");
    fake.now += 10;
    EXPECT_EQ(nextFile(), "whitelist.txt: 1 entry loaded.\n");
    EXPECT_TRUE(whiteList.contains(TestAddress("7.7.7.7", 0)));
    fake.now += 10;
    EXPECT_EQ(nextFile(), MissingFileText("multiserver_whitelist.txt"));
    for (auto& [address, server] : serverList)
        EXPECT_TRUE(server.banlistSent && server.banlistAcknowledged) << address.text;

    // The last file: its lines are followed in the same turn by the summary and the change line,
    // and the listed servers lose both marks.
    fake.now += 10;
    EXPECT_EQ(nextFile(), MissingFileText("blocklist.txt") +
                              "\nBan list: 1 banned IPs, 0 blocked IPs, 1 exemptions.\n"
                              "Multi-server exceptions: 0.\n" +
                              changeLine);
    EXPECT_FALSE(MASTER_ListReloadRunning());
    EXPECT_TRUE(fake.heldAside.empty());
    EXPECT_EQ(masterCounters.lastReloadMilliseconds, fake.now - started);
    for (auto& [address, server] : serverList)
        EXPECT_FALSE(server.banlistSent || server.banlistAcknowledged) << address.text;
    for (auto& [address, server] : verificationList)
        EXPECT_TRUE(server.banlistSent && server.banlistAcknowledged) << address.text;
}

// A list that was in use is freed as soon as its file's list replaces it.
TEST_F(BanListsTest, TheListReplacedIsFreedAtOnce)
{
    directory.write("banlist.txt", "1.1.1.1\n2.2.2.2\n");
    parseBanLists();
    fake.takeConsole();
    directory.write("banlist.txt", "3.3.3.3\n");

    BanListLoad load;
    // Drives the two halves of a load by hand: reading fills load.list and installing puts it in
    // banList. Afterwards load.list is empty, so neither the old list's 2 entries nor a second
    // copy of the new one is held.
    loadNextBanList(load);
    EXPECT_EQ(load.list.size(), 1u);
    EXPECT_FALSE(installNextBanList(load));
    EXPECT_EQ(banList.size(), 1u);
    EXPECT_EQ(load.list.size(), 0u);
    EXPECT_TRUE(load.changed);
    EXPECT_EQ(fake.takeConsole(), "banlist.txt: 1 entry loaded.\n");
}

// Requests made while a load runs give one more load once it is in place, so
// that an edit the running load may have missed is read.
TEST_F(BanListsTest, RequestsDuringALoadGiveOneMoreLoadAfterIt)
{
    fake.holdAside = true;
    MASTER_StartListReload("first\n");
    MASTER_StartListReload("second\n");
    EXPECT_EQ(fake.takeConsole(), "first\n");
    std::string console = nextFile();
    MASTER_StartListReload("third\n");
    console += nextFile();
    console += nextFile();

    // The fourth file is run by hand and not through nextFile(), to leave a gap between the read
    // and its installation for the edit below.
    fake.runHeldAside();
    // Edited after the running load read the files.
    directory.write("banlist.txt", "1.1.1.1\n");
    // Puts the last list in place and at once starts the load that was asked for meanwhile. That
    // load prints its own fixed line: neither "second" nor "third" appears.
    MASTER_FinishListReload();
    console += fake.takeConsole();
    EXPECT_EQ(console, MissingFileText("banlist.txt") + MissingFileText("whitelist.txt") +
                           MissingFileText("multiserver_whitelist.txt") + MissingFileText("blocklist.txt") +
                           "\nBan list: 0 banned IPs, 0 blocked IPs, 0 exemptions.\n"
                           "Multi-server exceptions: 0.\n"
                           "~ Reparsing the ban lists...\n");
    EXPECT_TRUE(MASTER_ListReloadRunning());
    console.clear();
    // The two requests are merged into one load: after its four files nothing is running or
    // waiting.
    for (int file = 0; file < 4; ++file)
        console += nextFile();
    EXPECT_TRUE(Contains(console, "banlist.txt: 1 entry loaded.\n"));
    EXPECT_EQ(console.find("~ Reparsing"), std::string::npos);
    EXPECT_TRUE(banList.contains(TestAddress("1.1.1.1", 0)));
    EXPECT_FALSE(MASTER_ListReloadRunning());
    EXPECT_TRUE(fake.heldAside.empty());
}

// The four files share one bound on names that time out; names that answer
// cost nothing, however many.
TEST_F(BanListsTest, TheFourFilesShareTheBoundOnNamesThatTimeOut)
{
    std::string manyNames;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "host" + std::to_string(i) + ".example";
        // Gives every name its own address: host300 becomes 10.0.1.44.
        fake.hosts[name] = {10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)};
        // Slow but answered: 400 look-ups at 20 add up to 8000, well past the 1000 that the last
        // look-up was allowed, and still none is given up.
        fake.lookupDelays[name] = 20;
        manyNames += name + "\n";
    }
    fake.silentHosts = {"silent1.example", "silent2.example", "silent3.example"};
    directory.write("banlist.txt", manyNames + "silent1.example\nsilent2.example\n");
    directory.write("whitelist.txt", "silent3.example\nhost1.example\n7.7.7.7\n");
    directory.write("multiserver_whitelist.txt", "host2.example\n");
    directory.write("blocklist.txt", "host3.example\n");

    const std::string late = " took too long: no entry from it in this load.\n";
    EXPECT_EQ(reload(), "parseNextLine: WARNING! Looking up silent1.example" + late +
                            "parseNextLine: WARNING! Looking up silent2.example" + late +
                            "banlist.txt: 400 entries loaded.\n"
                            "parseNextLine: WARNING! Looking up silent3.example" + late +
                            "parseNextLine: WARNING! Name look-ups gave up after 3 timed out: no entry from the "
                            "other names in this load.\n"
                            "whitelist.txt: 1 entry loaded.\n"
                            "\nBan list: 400 banned IPs, 0 blocked IPs, 1 exemptions.\n"
                            "Multi-server exceptions: 0.\n" +
                            changeLine);
    EXPECT_EQ(fake.lookupLimits.size(), 403u);
    EXPECT_EQ(fake.lookupLimits.back(), 1000);
}

// What a load prints is kept for the loop within a bound, so that no file
// can fill the memory with lines; what the bound leaves out is counted.
TEST_F(BanListsTest, TheLinesOfALoadAreKeptWithinABound)
{
    const std::string warning = "parseNextLine: WARNING! Failure to read the ban expiration date! (0 fields read)\n";
    // As many whole warnings as fit the limit; the division drops a remainder too short for one
    // more.
    const std::size_t kept = ListLoadContext::lineLimit / warning.size();
    std::string badDates;
    // Each line still yields an entry although its date cannot be read, which is why the summary
    // counts them all.
    for (std::size_t i = 0; i < kept + 3; ++i)
        badDates += "1.1.1.1<x\n";
    directory.write("banlist.txt", badDates);
    directory.write("whitelist.txt", "");
    directory.write("multiserver_whitelist.txt", "");
    directory.write("blocklist.txt", "1.1.1.1<x\n3.3.3.3\n");

    std::string keptLines;
    for (std::size_t i = 0; i < kept; ++i)
        keptLines += warning;
    // The kept lines apart from the rest: GoogleTest's diff of a megabyte of
    // lines would take gigabytes.
    const std::string printed = reload();
    ASSERT_TRUE(printed.starts_with(keptLines))
        << "not the " << kept << " lines kept, in " << printed.size() << " bytes printed";
    // 6 lines are left out: the 3 extra date warnings and the loaded line of banlist.txt, then the
    // date warning and the loaded line of blocklist.txt. The two empty files print none, and the
    // summary is not subject to the bound.
    EXPECT_EQ(printed.substr(keptLines.size()),
              "parseBanLists: WARNING! 6 more lines of this load were left out of the log.\n"
              "\nBan list: " + std::to_string(kept + 3) + " banned IPs, 2 blocked IPs, 0 exemptions.\n"
              "Multi-server exceptions: 0.\n" + changeLine);
}

}  // namespace
