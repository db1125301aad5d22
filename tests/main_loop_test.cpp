// The periodic steps of a loop turn on a set clock: the queue expiry after the
// datagrams, the timeout pass, and the receipt check with the resend it
// causes in the following turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "master/banlist_delivery.h"
#include "master/list_reload.h"
#include "tests/protocol_fixture.h"

namespace {

const NetAddress server = TestAddress("10.2.0.1", 15300);
const NetAddress launcher = TestAddress("10.1.0.1", 5000);

// Each test is a fresh process whose clock's base is the fake's millisecond 0;
// it starts at the reload's period, so that its first turn runs both periodic
// checks, as a turn long after start-up does.
constexpr std::int32_t testStart = MASTER_LIST_RELOAD_SECONDS;

class MainLoop : public ProtocolTest {
protected:
    void SetUp() override
    {
        ProtocolTest::SetUp();
        fake.now = 0;
        ASSERT_EQ(MASTER_GetClock(), 0);

        start = testStart;
        {
            // The reload of this turn finds no list files.
            ScratchDirectory empty;
            WorkingDirectory inside(empty.path());
            turnAt(start);
        }
        takeConsole();
        takeSent();
        fake.randomNumbers = {0x11111111, 0x22222222, 0x33333333};
    }

    void turnAt(std::int32_t second)
    {
        fake.now = static_cast<std::uint64_t>(second) * 1000;
        MASTER_RunTurn();
        ASSERT_EQ(masterClock, second);
    }

    // Runs the turns up to `last` seconds after the start and returns what
    // they printed and sent, each line marked with its second.
    std::vector<std::string> runUntil(std::int32_t last)
    {
        std::vector<std::string> events;
        for (; turnsRun < last; ) {
            ++turnsRun;
            auto queued = scheduled.find(turnsRun);
            if (queued != scheduled.end())
                for (auto& [from, message] : queued->second)
                    fake.queueMessage(from, message);
            turnAt(start + turnsRun);
            std::istringstream lines(takeConsole());
            for (std::string line; std::getline(lines, line);)
                events.push_back(std::to_string(turnsRun) + " " + line);
            for (const SentMessage& message : takeSent())
                events.push_back(std::to_string(turnsRun) + " sent " + Hex(message.bytes) + " to " +
                                 AddressText(message.to));
        }
        return events;
    }

    void at(std::int32_t second, const NetAddress& from, const Bytes& message)
    {
        scheduled[second].emplace_back(from, message);
    }

    // `count` listed servers on `ip`, ports from 1000, each owed its list;
    // the address texts of the whole set, in its order.
    std::vector<std::string> listOwedServers(const char* ip, std::size_t count,
                                             std::int32_t revision = ListedServer({}).revision)
    {
        for (std::size_t i = 0; i < count; ++i) {
            ServerEntry entry = ListedServer(TestAddress(ip, static_cast<std::uint16_t>(1000 + i)));
            entry.banlistSent = false;
            entry.banlistAcknowledged = false;
            entry.revision = revision;
            serverList.insert(entry);
        }
        std::vector<std::string> order;
        for (auto& [text, entry] : serverList)
            order.push_back(text.text);
        return order;
    }

    std::int32_t start = 0;
    std::int32_t turnsRun = 0;
    std::map<std::int32_t, std::vector<std::pair<NetAddress, Bytes>>> scheduled;
};

TEST_F(MainLoop, AnUnacknowledgedBanListIsResentAtTheFirstCheckThenAfterTwiceTheWaitBefore)
{
    // Beside it: one server that acknowledged, one without the enforcement byte.
    masterClock = start;
    serverList.insert(ListedServer(TestAddress("10.3.0.1", 15300)));
    ServerEntry old = ListedServer(TestAddress("10.4.0.1", 15300));
    old.banlistAcknowledged = false;
    old.hasEnforcementByte = false;
    serverList.insert(old);

    at(1, server, ServerChallenge("abc", 1, 3000));
    at(2, server, VerifyAnswer("abc", 0x11111111));
    runUntil(2);
    EXPECT_EQ(runUntil(40), (std::vector<std::string>{
                                "11 No receipt received from 10.2.0.1:15300. Resending banlist.",
                                "12 -> Banlist sent to 10.2.0.1:15300.",
                                "12 sent CF 61 62 63 00 00 03 to 10.2.0.1:15300",
                                "33 No receipt received from 10.2.0.1:15300. Resending banlist.",
                                "34 -> Banlist sent to 10.2.0.1:15300.",
                                "34 sent CF 61 62 63 00 00 03 to 10.2.0.1:15300",
                            }));
    // Checks run every 11 s: 44, 88, 176, 352 and 704 s later, then every
    // 900 s, which the checks round up to 902.
    auto resends = [](const std::vector<std::string>& events) {
        std::vector<int> seconds;
        for (const std::string& event : events)
            if (event.find(" No receipt received from 10.2.0.1:15300.") != std::string::npos)
                seconds.push_back(std::stoi(event));
        return seconds;
    };
    auto deliveries = [](const std::vector<std::string>& events) {
        std::vector<int> seconds;
        for (const std::string& event : events)
            if (event.find(" -> Banlist sent to 10.2.0.1:15300.") != std::string::npos)
                seconds.push_back(std::stoi(event) - 1);
        return seconds;
    };
    // An announcement every 30 s keeps it listed.
    for (int second = 30; second < 4200; second += 30)
        at(second, server, ServerChallenge("abc", 1, 3000));
    std::vector<std::string> events = runUntil(3210);
    const std::vector<int> schedule = {77, 165, 341, 693, 1397, 2299, 3201};
    EXPECT_EQ(resends(events), schedule);
    EXPECT_EQ(deliveries(events), schedule);

    // A list changed by a reload goes out at once, but the waits stay as they were.
    ServerEntry* listed = serverList.find(server);
    MASTER_OweBanList(*listed);
    events = runUntil(4104);
    EXPECT_EQ(deliveries(events), (std::vector<int>{3210, 4103}));
    EXPECT_EQ(resends(events), std::vector<int>{4103});

    // A receipt starts them again from the first.
    at(4105, server, Receipt("abc"));
    runUntil(4105);
    MASTER_OweBanList(*listed);
    events = runUntil(4160);
    EXPECT_EQ(resends(events), (std::vector<int>{4114, 4136}));
}

TEST_F(MainLoop, ADeliveryInTheTurnOfACheckIsReportedAtOnce)
{
    masterClock = start;
    serverList.insert(ListedServer(server, true, "abc"));
    runUntil(10);
    // As a reload with changed lists leaves it.
    ServerEntry* listed = serverList.find(server);
    listed->banlistSent = false;
    listed->banlistAcknowledged = false;
    EXPECT_EQ(runUntil(13), (std::vector<std::string>{
                                "11 -> Banlist sent to 10.2.0.1:15300.",
                                "11 No receipt received from 10.2.0.1:15300. Resending banlist.",
                                "11 sent CF 61 62 63 00 00 03 to 10.2.0.1:15300",
                                "12 -> Banlist sent to 10.2.0.1:15300.",
                                "12 sent CF 61 62 63 00 00 03 to 10.2.0.1:15300",
                            }));
}

TEST_F(MainLoop, ServersSilentForSixtySecondsAreDropped)
{
    const NetAddress silent = TestAddress("10.3.0.1", 15300);
    at(1, silent, ServerChallenge("never", 1, 3000));
    at(1, server, ServerChallenge("abc", 1, 3000));
    at(2, server, VerifyAnswer("abc", 0x22222222));
    at(3, server, Receipt("abc"));
    at(10, server, ServerChallenge("abc", 1, 3000));
    runUntil(3);

    std::vector<std::string> timeouts;
    for (const std::string& event : runUntil(75))
        if (event.find(" - ") != std::string::npos)
            timeouts.push_back(event);
    EXPECT_EQ(timeouts, (std::vector<std::string>{"61 - Unverified server at 10.3.0.1:15300 timed out.",
                                                  "70 - Server at 10.2.0.1:15300 timed out."}));
    EXPECT_TRUE(serverList.find(server) == nullptr);

    // Silent for 60 seconds, it has to be verified anew.
    at(76, silent, ServerChallenge("never", 1, 3000));
    EXPECT_EQ(runUntil(76), (std::vector<std::string>{
                                "76 + Adding 10.3.0.1:15300 (revision 3000) to the verification list.",
                                "76 sent CE 6E 65 76 65 72 00 33 33 33 33 to 10.3.0.1:15300",
                            }));
}

TEST_F(MainLoop, QueuesExpireAfterTheDatagramsOfTheTurn)
{
    at(1, launcher, LegacyListRequest());
    at(11, launcher, LegacyListRequest());
    at(15, launcher, LegacyListRequest());
    std::vector<std::string> sent;
    for (const std::string& event : runUntil(15))
        if (event.find(" sent ") != std::string::npos)
            sent.push_back(event);
    EXPECT_EQ(sent, (std::vector<std::string>{"1 sent 00 00 00 00 02 to 10.1.0.1:5000",
                                              "11 sent 04 00 00 00 to 10.1.0.1:5000",
                                              "15 sent 00 00 00 00 02 to 10.1.0.1:5000"}));
}

TEST_F(MainLoop, TheListsAreReloadedInTheFirstTurnMoreThan900SecondsOn)
{
    ScratchDirectory lists;
    WorkingDirectory inside(lists.path());
    lists.write("banlist.txt", "10.1.0.1\n");

    auto reloads = [](const std::vector<std::string>& events) {
        std::vector<std::string> found;
        for (const std::string& event : events)
            if (event.find("~ ") != std::string::npos || event.find("Ban lists were changed") != std::string::npos)
                found.push_back(event);
        return found;
    };
    EXPECT_TRUE(reloads(runUntil(900)).empty());

    at(902, launcher, LegacyListRequest());
    std::vector<std::string> events = runUntil(902);
    EXPECT_EQ(reloads(events), (std::vector<std::string>{"901 ~ Reparsing the ban lists...",
                                                         "901 Ban lists were changed since last refresh"}));
    EXPECT_NE(std::find(events.begin(), events.end(), "901 banlist.txt: 1 entry loaded."), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "902 sent 03 00 00 00 to 10.1.0.1:5000"), events.end());
    EXPECT_TRUE(reloads(runUntil(1801)).empty());
    EXPECT_EQ(reloads(runUntil(1802)), (std::vector<std::string>{"1802 ~ Reparsing the ban lists..."}));
}

TEST_F(MainLoop, AReloadRequestReloadsInTheNextTurnAndRestartsTheCount)
{
    ScratchDirectory lists;
    WorkingDirectory inside(lists.path());
    runUntil(299);
    lists.write("banlist.txt", "10.1.0.1\n");
    fake.reloadRequests = 1;
    at(301, launcher, LegacyListRequest());
    std::vector<std::string> events = runUntil(301);
    EXPECT_EQ(events.front(), "300 ~ Reparsing the ban lists...");
    EXPECT_NE(std::find(events.begin(), events.end(), "300 Ban lists were changed since last refresh"),
              events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "301 sent 03 00 00 00 to 10.1.0.1:5000"), events.end());

    auto reloadLines = [](const std::vector<std::string>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const std::string& event) { return event.find(" ~ ") != std::string::npos; });
    };
    EXPECT_EQ(reloadLines(runUntil(1200)), 0);
    EXPECT_EQ(reloadLines(runUntil(1201)), 1);
}

// While the files are read aside the loop goes on with the lists in use, waits
// briefly for datagrams so that it sees each file's end soon, and puts each
// new list in place, with its lines, in the first turn after its file was
// read; requests in between meet the lists already in place.
TEST_F(MainLoop, AReloadAsideLeavesTheListsInUseUntilTheTurnAfterEachFile)
{
    ScratchDirectory lists;
    WorkingDirectory inside(lists.path());
    lists.write("banlist.txt", "10.1.0.1\n");
    fake.holdAside = true;
    fake.reloadRequests = 1;
    at(2, launcher, LegacyListRequest());
    EXPECT_EQ(runUntil(2), (std::vector<std::string>{"1 ~ Reparsing the ban lists...",
                                                     "2 -> Sending server list to 10.1.0.1:5000.",
                                                     "2 sent 00 00 00 00 02 to 10.1.0.1:5000"}));
    EXPECT_EQ(fake.lastWaitTimeout, MASTER_WAIT_DURING_LOAD);

    fake.runHeldAside();
    at(4, launcher, LegacyListRequest());
    EXPECT_EQ(runUntil(4),
              (std::vector<std::string>{
                  "3 banlist.txt: 1 entry loaded.",
                  "4 * Received challenge from banned IP (10.1.0.1:5000). Ignoring for 10 seconds.",
                  "4 sent 03 00 00 00 to 10.1.0.1:5000"}));
    EXPECT_EQ(fake.lastWaitTimeout, MASTER_WAIT_DURING_LOAD);

    std::vector<std::string> events;
    for (std::int32_t second = 5; second <= 7; ++second) {
        fake.runHeldAside();
        for (std::string& event : runUntil(second))
            events.push_back(std::move(event));
    }
    const std::string missing = " REASON: ENOENT: A component of filename does not name an existing file or "
                                "filename is an empty string.";
    EXPECT_EQ(events, (std::vector<std::string>{
                          "5 IPFileParser::parseIPList: Couldn't open file: whitelist.txt!", "5" + missing,
                          "6 IPFileParser::parseIPList: Couldn't open file: multiserver_whitelist.txt!", "6" + missing,
                          "7 IPFileParser::parseIPList: Couldn't open file: blocklist.txt!", "7" + missing, "7 ",
                          "7 Ban list: 1 banned IPs, 0 blocked IPs, 0 exemptions.", "7 Multi-server exceptions: 0.",
                          "7 Ban lists were changed since last refresh"}));
    EXPECT_FALSE(MASTER_ListReloadRunning());
    runUntil(8);
    EXPECT_EQ(fake.lastWaitTimeout, 1000);
}

TEST_F(MainLoop, ATurnStopsDrainingAtItsBudgetAndTheNextWaitReturnsAtOnce)
{
    const NetAddress noisy = TestAddress("10.5.0.1", 7000);
    at(1, noisy, Bytes{1, 2});  // an unknown code: the sender is ignored from here on
    runUntil(1);
    for (std::uint64_t i = 0; i < MASTER_DRAIN_BUDGET + 5; ++i)
        fake.queueMessage(noisy, Bytes{1, 2, 3, 4, 5});
    at(2, launcher, LegacyListRequest());
    runUntil(2);
    EXPECT_EQ(fake.lastWaitTimeout, 1000);
    // The launcher's request stands behind what the budget left for the next turn.
    EXPECT_EQ(fake.incoming.size(), 6u);
    EXPECT_EQ(runUntil(3), (std::vector<std::string>{"3 -> Sending server list to 10.1.0.1:5000.",
                                                     "3 sent 00 00 00 00 02 to 10.1.0.1:5000"}));
    EXPECT_EQ(fake.lastWaitTimeout, 0);
    runUntil(4);
    EXPECT_EQ(fake.lastWaitTimeout, 1000);
}

TEST_F(MainLoop, ATurnThatReloadsDrainsLittleAndDeliversWhatIsDueBeforeTheReload)
{
    ScratchDirectory lists;
    WorkingDirectory inside(lists.path());
    const NetAddress noisy = TestAddress("10.5.0.1", 7000);
    runUntil(1);
    // The operator's signal, then the periodic reload 901 s after it.
    struct Case {
        const char* name;
        std::int32_t second;
        bool signal;
    };
    for (const Case& c : {Case{"signal", start + 2, true}, Case{"periodic", start + 903, false}}) {
        SCOPED_TRACE(c.name);
        // Two servers due, in set order 10.7.0.10 before 10.7.0.1.
        const NetAddress due[] = {TestAddress("10.7.0.10", 1000), TestAddress("10.7.0.1", 1000)};
        for (const NetAddress& address : due) {
            ServerEntry entry = ListedServer(address);
            entry.lastHeard = c.second - 1;
            MASTER_OweBanList(*serverList.insert(entry));
        }
        for (std::uint64_t i = 0; i < MASTER_RELOAD_TURN_DRAIN_BUDGET + 5; ++i)
            fake.queueMessage(noisy, Bytes{1, 2, 3, 4, 5});
        fake.reloadRequests = c.signal ? 1 : 0;

        // The timeout pass comes before the reload, and its deliveries with it.
        turnAt(c.second);
        std::string console = takeConsole();
        const std::size_t first = console.find("-> Banlist sent to 10.7.0.10:1000.\n");
        const std::size_t second = console.find("-> Banlist sent to 10.7.0.1:1000.\n");
        ASSERT_NE(first, std::string::npos) << console;
        EXPECT_LT(first, second) << console;
        EXPECT_LT(second, console.find("~ Reparsing the ban lists...\n")) << console;
        std::vector<SentMessage> sent = takeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_TRUE(NETWORK_CompareAddress(sent[0].to, due[0], false));
        EXPECT_TRUE(NETWORK_CompareAddress(sent[1].to, due[1], false));
        EXPECT_EQ(fake.incoming.size(), 5u);

        // The next turn, at once, takes the rest; the servers have their
        // lists, and get them again only when this turn's receipt check (due
        // in the periodic case) found them unacknowledged.
        const bool checked = console.find("No receipt received from 10.7.0.1:1000.") != std::string::npos;
        EXPECT_EQ(checked, !c.signal);
        turnAt(c.second);
        EXPECT_EQ(fake.lastWaitTimeout, 0);
        EXPECT_TRUE(fake.incoming.empty());
        console = takeConsole();
        EXPECT_EQ(console.find("Banlist sent to") != std::string::npos, checked) << console;
        EXPECT_EQ(takeSent().size(), checked ? 2u : 0u);
        serverList.clear();
    }
}

TEST_F(MainLoop, DeliveriesDueTogetherAreSpreadOverTurnsInOrder)
{
    // One datagram per delivery: empty lists, and a revision that takes parts
    // or one that takes the list in a single message. Each case in turns
    // between two receipt checks.
    struct Case {
        std::int32_t revision;
        std::int32_t second;
    } cases[] = {{3000, 11}, {MASTER_BANLIST_PARTS_REVISION - 1, 23}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        runUntil(c.second);
        masterClock = start + c.second;
        const std::size_t servers = MASTER_DELIVERY_BUDGET + 3;
        std::vector<std::string> order = listOwedServers("10.7.0.1", servers, c.revision);

        std::vector<std::string> events = runUntil(c.second + 2);
        auto deliveries = [](const std::vector<std::string>& events, std::int32_t second) {
            std::vector<std::string> served;
            for (const std::string& event : events) {
                const std::string mark = std::to_string(second) + " -> Banlist sent to ";
                if (event.rfind(mark, 0) == 0)
                    served.push_back(event.substr(mark.size(), event.size() - mark.size() - 1));
            }
            return served;
        };
        std::vector<std::string> first = deliveries(events, c.second + 1);
        ASSERT_EQ(first.size(), MASTER_DELIVERY_BUDGET);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), order.begin()));
        std::vector<std::string> second = deliveries(events, c.second + 2);
        EXPECT_EQ(second, std::vector<std::string>(order.end() - 3, order.end()));
        EXPECT_EQ(fake.lastWaitTimeout, 0);
        serverList.clear();
    }
}

TEST_F(MainLoop, ADeliveryCutAtTheBudgetGoesOnFirstInTheNextPass)
{
    std::vector<IPListEntry> bans;
    for (int i = 0; i < 300; ++i)
        bans.push_back(TestIPListEntry("1.2.3.4"));
    banList.setEntries(bans);  // three parts a delivery
    runUntil(10);
    masterClock = start + 10;
    const std::size_t servers = MASTER_DELIVERY_BUDGET / 3 + 10;
    std::vector<std::string> order = listOwedServers("10.8.0.1", servers);
    // Silent for the timeout in the next pass, the one that resumes.
    ServerEntry unverified = ListedServer(TestAddress("10.9.0.1", 15300));
    unverified.lastHeard = start + 12 - MASTER_SERVER_TIMEOUT_SECONDS;
    verificationList.insert(unverified);
    auto partsTo = [](const std::vector<SentMessage>& sent, const std::string& address) {
        std::vector<int> numbers;
        for (const SentMessage& message : sent)
            if (AddressText(message.to) == address)
                numbers.push_back(message.bytes.at(4));  // after CF, "id" and its 0
        return numbers;
    };
    auto served = [](const std::string& console) {
        std::vector<std::string> addresses;
        std::istringstream lines(console);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("-> Banlist sent to ", 0) == 0)
                addresses.push_back(line.substr(19, line.size() - 20));
        return addresses;
    };

    turnAt(start + 11);
    const std::size_t whole = MASTER_DELIVERY_BUDGET / 3;
    const std::string& cut = order[whole];
    std::vector<SentMessage> sent = takeSent();
    EXPECT_EQ(sent.size(), MASTER_DELIVERY_BUDGET);
    EXPECT_EQ(partsTo(sent, cut), (std::vector<int>{0, 1}));
    EXPECT_TRUE(MASTER_DeliveriesPending());
    // The receipt check of this turn reports the servers served whole and
    // those still waiting for their turn, not the one still going out.
    std::string console = takeConsole();
    std::vector<std::string> started = served(console);
    ASSERT_EQ(started.size(), whole + 1);
    EXPECT_TRUE(std::equal(started.begin(), started.end(), order.begin()));
    std::size_t reported = 0;
    for (std::size_t at = 0; (at = console.find("No receipt received from ", at)) != std::string::npos; ++at)
        ++reported;
    EXPECT_EQ(reported, servers - 1);
    EXPECT_EQ(console.find("No receipt received from " + cut), std::string::npos);
    EXPECT_NE(console.find("No receipt received from " + order.back()), std::string::npos);

    // The cut delivery goes on with its last part before anything else, with
    // no second line; then the servers still waiting, then round the set.
    turnAt(start + 12);
    sent = takeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(AddressText(sent.front().to), cut);
    EXPECT_EQ(partsTo(sent, cut), std::vector<int>{2});
    console = takeConsole();
    EXPECT_NE(console.find("- Unverified server at 10.9.0.1:15300 timed out.\n"), std::string::npos);
    EXPECT_EQ(verificationList.find(unverified.address), nullptr);
    std::vector<std::string> next = served(console);
    const auto waiting = static_cast<std::ptrdiff_t>(servers - whole - 1);
    ASSERT_GT(next.size(), static_cast<std::size_t>(waiting));
    EXPECT_EQ(std::vector<std::string>(next.begin(), next.begin() + waiting),
              std::vector<std::string>(order.end() - waiting, order.end()));
    EXPECT_EQ(next[static_cast<std::size_t>(waiting)], order.front());
    EXPECT_TRUE(serverList.find(TestAddress("10.8.0.1", static_cast<std::uint16_t>(1000 + whole)))->banlistSent);
}

// A server listed while deliveries wait for their turn waits behind them,
// though its second has budget left, and the pass of a later turn of that
// second serves them from where they stopped, then it. Once none waits, a
// server listed gets its list at once again, before the answers behind its
// own, and the loop waits for datagrams again; a pass that finds servers owed
// within the second of the last serves them in the set's order.
TEST_F(MainLoop, AServerListedWhileDeliveriesWaitForTheirTurnGoesBehindThem)
{
    // One datagram per delivery; both servers to be listed order before the
    // servers due.
    const NetAddress later = TestAddress("10.2.0.2", 15300);
    at(11, server, ServerChallenge("abc", 1, 3000));
    at(11, later, ServerChallenge("abd", 1, 3000));
    runUntil(11);
    takeConsole();
    masterClock = start + 11;
    const std::size_t servers = MASTER_DELIVERY_BUDGET + 3;
    std::vector<std::string> order = listOwedServers("10.7.0.1", servers);
    auto sentTo = [](const std::string& address) { return "-> Banlist sent to " + address + ".\n"; };

    turnAt(start + 12);
    takeConsole();
    ASSERT_EQ(takeSent().size(), MASTER_DELIVERY_BUDGET);
    fake.queueMessage(server, VerifyAnswer("abc", 0x11111111));
    turnAt(start + 12);
    std::string expected = "+ Adding 10.2.0.1:15300 (revision 3000) to the server list.\n";
    for (auto waiting = order.end() - 3; waiting != order.end(); ++waiting)
        expected += sentTo(*waiting);
    EXPECT_EQ(takeConsole(), expected + sentTo("10.2.0.1:15300"));
    EXPECT_EQ(takeSent().size(), 4u);

    fake.queueMessage(later, VerifyAnswer("abd", 0x22222222));
    fake.queueMessage(launcher, LegacyListRequest());
    turnAt(start + 13);
    EXPECT_EQ(fake.lastWaitTimeout, 1000);
    const std::string console = takeConsole();
    EXPECT_EQ(console.rfind("+ Adding 10.2.0.2:15300 (revision 3000) to the server list.\n" +
                                sentTo("10.2.0.2:15300") + "-> Sending server list to 10.1.0.1:5000.\n",
                            0),
              0u)
        << console;
    takeSent();

    MASTER_OweBanList(*serverList.find(TestAddress("10.7.0.1", static_cast<std::uint16_t>(1000 + servers - 1))));
    MASTER_OweBanList(*serverList.find(server));
    turnAt(start + 13);
    EXPECT_EQ(takeConsole(), sentTo("10.2.0.1:15300") + sentTo(order.back()));
}

// With an idString of 1014 characters every part carries one entry: a
// registration sends what the budget allows, the passes the rest, each at
// most the budget, and the receipt check leaves the server alone until its
// list has gone whole.
TEST_F(MainLoop, ALongDeliveryAtRegistrationIsSpreadOverTurnsAtTheBudget)
{
    const std::string idString(1014, 'i');
    struct Case {
        std::size_t bans;  // parts: one more than the entries
        std::vector<std::size_t> perTurn;
    } cases[] = {
        // One budget a turn, the registration's and the pass's together.
        {MASTER_DELIVERY_BUDGET - 2, {MASTER_DELIVERY_BUDGET}},
        {2 * MASTER_DELIVERY_BUDGET - 2, {MASTER_DELIVERY_BUDGET, MASTER_DELIVERY_BUDGET}},
        {2 * MASTER_DELIVERY_BUDGET - 1, {MASTER_DELIVERY_BUDGET, MASTER_DELIVERY_BUDGET, 1}},
    };
    std::int32_t second = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bans) + " bans");
        std::vector<IPListEntry> bans(c.bans, TestIPListEntry("1.2.3.4"));
        banList.setEntries(bans);
        SetList(whiteList, {"5.6.7.8"});
        // The turn of the answer is one of a receipt check.
        second = (second / 11 + 2) * 11 - 1;
        fake.randomNumbers = {0x44444444};
        at(second, server, ServerChallenge(idString, 1, 3000));
        runUntil(second);
        takeConsole();
        fake.queueMessage(server, VerifyAnswer(idString, 0x44444444));
        std::vector<Bytes> parts;
        std::vector<std::size_t> perTurn;
        std::string console;
        for (std::size_t turn = 0; turn <= c.perTurn.size() && parts.size() < c.bans + 2; ++turn) {
            turnAt(start + second + 1);
            std::vector<SentMessage> sent = takeSent();
            perTurn.push_back(sent.size());
            for (const SentMessage& message : sent)
                parts.push_back(message.bytes);
            console += takeConsole();
        }
        EXPECT_EQ(perTurn, c.perTurn);
        ASSERT_EQ(parts.size(), c.bans + 2);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::size_t header = 1 + idString.size() + 1;
            ASSERT_GT(parts[i].size(), header + 1);
            EXPECT_EQ(parts[i][header], i % 256);
            EXPECT_EQ(parts[i].size(), i == 0 ? header + 2 : header + 11);
            EXPECT_EQ(parts[i].back(), i + 1 == parts.size() ? BANLIST_END : BANLIST_PART_END);
            if (i + 1 == parts.size()) {
                EXPECT_EQ(parts[i][header + 1], BANLIST_ENTRY_EXEMPTION);
            }
        }
        // Reported at once by the check of the turn only when it went whole in it.
        const std::string report = "No receipt received from 10.2.0.1:15300. Resending banlist.\n";
        EXPECT_EQ(console, "+ Adding 10.2.0.1:15300 (revision 3000) to the server list.\n"
                           "-> Banlist sent to 10.2.0.1:15300.\n" +
                               (c.perTurn.size() == 1 ? report : ""));
        EXPECT_EQ(serverList.find(server)->banlistSent, c.perTurn.size() > 1);
        turnsRun = second + 1;
        if (c.perTurn.size() > 1) {
            // Its first resend then comes at the next check.
            runUntil(second + 12);
            EXPECT_EQ(takeConsole(), "");
            EXPECT_FALSE(serverList.find(server)->banlistSent);
        }
        serverList.clear();
        takeSent();
        takeConsole();
        second = turnsRun;
    }
}

TEST_F(MainLoop, AFailedSendIsReportedAmongTheLinesWhereItWasAsked)
{
    // Enough launchers, all taken in at once, that the sends of the turn go
    // to the system in several batches; two of them fail, one in each of the
    // first two batches.
    fake.receivesAhead = true;
    const int launchers = 100;
    for (int i = 0; i < launchers; ++i) {
        NetAddress address = TestAddress("10.20.0.0", 5000);
        address.octets[3] = static_cast<std::uint8_t>(i);
        at(1, address, LegacyListRequest());
    }
    fake.sendFailures[fake.sendAttempts + 3] = {SocketCondition::HostUnreachable, 113};
    fake.sendFailures[fake.sendAttempts + 70] = {SocketCondition::Other, 5};
    std::vector<std::string> expected;
    for (int i = 0; i < launchers; ++i) {
        const std::string address = "10.20.0." + std::to_string(i) + ":5000";
        expected.push_back("1 -> Sending server list to " + address + ".");
        if (i == 3)
            expected.push_back("1 NETWORK_LaunchPacket: Error #113, WSAEHOSTUNREACH: Address " + address + " unreachable");
        if (i == 70)
            expected.push_back("1 NETWORK_LaunchPacket: Error #5");
    }
    std::vector<std::string> events = runUntil(1);
    std::vector<std::string> lines;
    std::size_t sent = 0;
    for (const std::string& event : events)
        (event.find(" sent ") == std::string::npos ? lines.push_back(event) : void(++sent));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(sent, static_cast<std::size_t>(launchers - 2));
}

// The answers to what one receive from the system brought leave before the
// next one: with every datagram taken in ahead they wait for the batch to
// fill or the turn to end, without that each goes before the next is read.
TEST_F(MainLoop, AnswersLeaveBeforeTheSystemIsAskedForMoreDatagrams)
{
    for (const bool ahead : {false, true}) {
        fake.receivesAhead = ahead;
        const int before = fake.received;
        const std::size_t sentBefore = fake.sent.size();
        for (int i = 0; i < 3; ++i) {
            NetAddress address = TestAddress(ahead ? "10.21.0.0" : "10.22.0.0", 5000);
            address.octets[3] = static_cast<std::uint8_t>(i);
            fake.queueMessage(address, LegacyListRequest());
        }
        turnAt(start + 1);
        std::vector<int> seen(fake.receivedBeforeSend.begin() + static_cast<std::ptrdiff_t>(sentBefore),
                              fake.receivedBeforeSend.end());
        for (int& count : seen)
            count -= before;
        const std::vector<int> expected = ahead ? std::vector<int>{3, 3, 3} : std::vector<int>{1, 2, 3};
        EXPECT_EQ(seen, expected) << ahead;
    }
}

TEST_F(MainLoop, AResendMarkedByTheReceiptCheckGoesInTheNextTurnOfTheSameSecond)
{
    runUntil(10);
    masterClock = start + 10;
    ServerEntry entry = ListedServer(server);
    entry.banlistAcknowledged = false;
    serverList.insert(entry);
    turnAt(start + 11);
    EXPECT_EQ(takeConsole(), "No receipt received from 10.2.0.1:15300. Resending banlist.\n");
    turnAt(start + 11);  // a busy loop turns many times a second
    EXPECT_EQ(takeConsole(), "-> Banlist sent to 10.2.0.1:15300.\n");
    EXPECT_EQ(takeSent().size(), 1u);
}

TEST_F(MainLoop, ServersMarkedByAReloadAreServedByTheNextTurnOfTheSameSecond)
{
    ScratchDirectory lists;
    WorkingDirectory inside(lists.path());
    runUntil(1);
    masterClock = start + 1;
    serverList.insert(ListedServer(server, true, "abc"));
    lists.write("banlist.txt", "10.1.0.1\n");
    fake.reloadRequests = 1;
    turnAt(start + 1);
    const std::string console = takeConsole();
    EXPECT_NE(console.find("Ban lists were changed since last refresh\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("-> Banlist sent"), std::string::npos) << console;
    EXPECT_TRUE(takeSent().empty());
    turnAt(start + 1);
    EXPECT_EQ(takeConsole(), "-> Banlist sent to 10.2.0.1:15300.\n");
    EXPECT_EQ(takeSent().size(), 1u);
}

// One entry a part (an idString of 1014 characters): the registration sends
// the budget's worth, and the pass of the same turn goes on with it, though
// the turn comes within the second of the last pass.
TEST_F(MainLoop, ARegistrationCutAtTheBudgetGoesOnInTheNextTurnWithinTheSecondOfTheLastPass)
{
    const std::string idString(1014, 'i');
    banList.setEntries(std::vector<IPListEntry>(2 * MASTER_DELIVERY_BUDGET - 2, TestIPListEntry("1.2.3.4")));
    SetList(whiteList, {"5.6.7.8"});
    fake.randomNumbers = {0x44444444};
    at(1, server, ServerChallenge(idString, 1, 3000));
    runUntil(1);
    fake.queueMessage(server, VerifyAnswer(idString, 0x44444444));
    turnAt(start + 1);
    EXPECT_EQ(takeSent().size(), MASTER_DELIVERY_BUDGET);
    EXPECT_EQ(takeConsole(), "+ Adding 10.2.0.1:15300 (revision 3000) to the server list.\n"
                             "-> Banlist sent to 10.2.0.1:15300.\n");
    EXPECT_FALSE(serverList.find(server)->banlistSent);
    EXPECT_EQ(fake.lastWaitTimeout, 1000);
    turnAt(start + 1);
    EXPECT_EQ(fake.lastWaitTimeout, 0);  // the turn before left work
    EXPECT_EQ(takeSent().size(), MASTER_DELIVERY_BUDGET);
    EXPECT_EQ(takeConsole(), "");
    EXPECT_TRUE(serverList.find(server)->banlistSent);
}

// Each turn has the whole budget, also one whose pass, within the second of
// the last and with nothing due, has nothing to do: servers listed in turns
// of one second each get a list of the budget's length at once. A server
// listed once the turn's deliveries have sent the budget exactly gets not a
// datagram in that turn and its list whole in the next.
TEST_F(MainLoop, EachTurnWithinASecondHasTheWholeDeliveryBudget)
{
    const std::string idString(1014, 'i');  // one entry a part
    banList.setEntries(std::vector<IPListEntry>(MASTER_DELIVERY_BUDGET - 2, TestIPListEntry("1.2.3.4")));
    SetList(whiteList, {"5.6.7.8"});
    const NetAddress servers[] = {server, TestAddress("10.2.0.2", 15300), TestAddress("10.2.0.3", 15300)};
    const std::uint32_t numbers[] = {0x44444444, 0x55555555, 0x66666666};
    fake.randomNumbers = {numbers[0], numbers[1], numbers[2]};
    for (const NetAddress& address : servers)
        at(1, address, ServerChallenge(idString, 1, 3000));
    runUntil(1);
    takeConsole();
    takeSent();
    // What each turn sends to each server.
    auto turn = [&](std::vector<int> answering) {
        for (int i : answering)
            fake.queueMessage(servers[i], VerifyAnswer(idString, numbers[i]));
        turnAt(start + 1);
        std::vector<std::size_t> counts(3);
        for (const SentMessage& message : takeSent())
            for (int i = 0; i < 3; ++i)
                counts[i] += NETWORK_CompareAddress(message.to, servers[i], false) ? 1 : 0;
        return counts;
    };
    const std::size_t budget = 2048;  // the guide's figure, so that a change of the budget fails here
    EXPECT_EQ(turn({0}), (std::vector<std::size_t>{budget, 0, 0}));
    EXPECT_EQ(turn({1, 2}), (std::vector<std::size_t>{0, budget, 0}));
    EXPECT_EQ(turn({}), (std::vector<std::size_t>{0, 0, budget}));
    for (const NetAddress& address : servers) {
        const ServerEntry* listed = serverList.find(address);
        ASSERT_NE(listed, nullptr);
        EXPECT_TRUE(listed->banlistSent);
    }
}

}  // namespace

namespace {

// The deliveries that registrations begin count against the turn's delivery
// budget, not the drain's: the turn takes in every answer and the launcher's
// request behind them, sends at most the budget of ban lists, and the servers
// registered once it is spent wait for the next turns, behind the delivery cut
// at the budget, whether they order after it in the set or before it.
TEST_F(MainLoop, RegistrationsShareTheTurnsDeliveryBudgetAndTheDrainGoesOn)
{
    const std::string idString(1014, 'i');  // one entry a part
    const std::size_t parts = 1000 + 2;
    banList.setEntries(std::vector<IPListEntry>(1000, TestIPListEntry("1.2.3.4")));
    SetList(whiteList, {"5.6.7.8"});
    auto countTo = [](const std::vector<SentMessage>& sent, const NetAddress& address) {
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const SentMessage& message) {
            return NETWORK_CompareAddress(message.to, address, false);
        }));
    };
    struct Case {
        const char* lastListed;
        std::int32_t second;
        NetAddress asking;  // one launcher a case, not taken for a flood
    } cases[] = {{"10.2.0.0", 1, launcher}, {"10.2.0.4", 3, TestAddress("10.1.0.2", 5000)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastListed);
        const std::int32_t second = c.second;
        const NetAddress servers[] = {TestAddress("10.2.0.1", 15300), TestAddress("10.2.0.2", 15300),
                                      TestAddress("10.2.0.3", 15300), TestAddress(c.lastListed, 15300)};
        const std::uint32_t numbers[] = {0x44444444, 0x55555555, 0x66666666, 0x77777777};
        fake.randomNumbers = {numbers[0], numbers[1], numbers[2], numbers[3]};
        for (const NetAddress& address : servers)
            at(second, address, ServerChallenge(idString, 1, 3000));
        runUntil(second);
        takeConsole();
        takeSent();
        for (int i = 0; i < 4; ++i)
            fake.queueMessage(servers[i], VerifyAnswer(idString, numbers[i]));
        fake.queueMessage(c.asking, LegacyListRequest());

        turnAt(start + second + 1);
        EXPECT_TRUE(fake.incoming.empty());
        std::vector<SentMessage> sent = takeSent();
        EXPECT_EQ(countTo(sent, c.asking), 1u);
        EXPECT_EQ(sent.size(), MASTER_DELIVERY_BUDGET + 1);
        EXPECT_EQ(countTo(sent, servers[0]), parts);
        EXPECT_EQ(countTo(sent, servers[1]), parts);
        EXPECT_EQ(countTo(sent, servers[2]), MASTER_DELIVERY_BUDGET - 2 * parts);
        EXPECT_EQ(countTo(sent, servers[3]), 0u);
        const std::string waiting = "-> Banlist sent to " + AddressText(servers[3]) + ".\n";
        std::string console = takeConsole();
        EXPECT_NE(console.find("-> Sending server list to " + AddressText(c.asking) + ".\n"), std::string::npos)
            << console;
        EXPECT_NE(console.find("-> Banlist sent to 10.2.0.3:15300.\n"), std::string::npos) << console;
        EXPECT_EQ(console.find(waiting), std::string::npos) << console;
        EXPECT_EQ(fake.lastWaitTimeout, 1000);

        // The cut delivery goes on first, then the server that waited.
        turnAt(start + second + 1);
        EXPECT_EQ(fake.lastWaitTimeout, 0);
        sent = takeSent();
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(NETWORK_CompareAddress(sent.front().to, servers[2], false));
        EXPECT_EQ(countTo(sent, servers[2]), 3 * parts - MASTER_DELIVERY_BUDGET);
        EXPECT_EQ(countTo(sent, servers[3]), parts);
        EXPECT_EQ(takeConsole(), waiting);
        for (const NetAddress& address : servers) {
            const ServerEntry* listed = serverList.find(address);
            ASSERT_NE(listed, nullptr);
            EXPECT_TRUE(listed->banlistSent);
        }
        serverList.clear();
        turnsRun = second + 1;
    }
}

// A datagram that the drain drops (empty, or too long for the buffer)
// ends the turn's drain; those taken in behind it wait in the
// program, not in the socket, and the next turn takes them without waiting.
TEST_F(MainLoop, DatagramsLeftBehindADroppedOneAreTakenWithoutWaiting)
{
    fake.receivesAhead = true;
    const NetAddress listed = TestAddress("10.3.0.1", 15300);
    masterClock = start - 59;
    serverList.insert(ListedServer(listed, true, "abc"));
    const NetAddress junk = TestAddress("10.5.0.1", 1);
    const std::vector<Bytes> dropped = {{}, Bytes(21846, 0x41), Bytes(30000, 0x01)};
    for (int i = 0; i < 10; ++i)
        fake.incoming.push_back({junk, dropped[i % dropped.size()]});
    fake.queueMessage(listed, ServerChallenge("abc", 1, 3000));
    fake.queueMessage(launcher, LegacyListRequest());

    int turns = 0;
    while (!fake.incoming.empty() && turns < 20) {
        turnAt(start);
        ++turns;
        EXPECT_EQ(fake.lastWaitTimeout, 0) << "turn " << turns;
    }
    EXPECT_EQ(turns, 11);  // one a dropped datagram, and the last for what follows them
    EXPECT_EQ(takeConsole(), "-> Sending server list to 10.1.0.1:5000.\n");
    ASSERT_NE(serverList.find(listed), nullptr);
    EXPECT_EQ(serverList.find(listed)->lastHeard, start);
    turnAt(start + 1);
    EXPECT_NE(serverList.find(listed), nullptr);
    EXPECT_EQ(fake.lastWaitTimeout, 1000);  // nothing is left: the wait is the usual one
}

// The budgets by their values: a datagram taken in and one sent in answer
// each count, so a flood of list requests ends a turn's drain as soon as a
// flood of ignored datagrams does.
TEST_F(MainLoop, TheDrainBudgetCountsTheDatagramsTakenInAndThoseSentInAnswer)
{
    ScratchDirectory lists;
    WorkingDirectory inside(lists.path());
    const NetAddress noisy = TestAddress("10.5.0.1", 7000);
    at(1, noisy, Bytes{1, 2});  // an unknown code: the sender is ignored from here on
    runUntil(1);
    struct Case {
        const char* name;
        bool requests;
        bool reload;
        int taken;
        std::size_t sent;
    } cases[] = {
        {"ignored", false, false, 2048, 0},
        {"list requests", true, false, 1024, 1024},
        {"ignored, reloading", false, true, 256, 0},
        {"list requests, reloading", true, true, 128, 128},
    };
    std::int32_t second = start + 2;
    int net = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++net;
        for (int i = 0; i < 3000; ++i) {
            const std::string from = "10." + std::to_string(10 + net) + "." + std::to_string(i / 256) + "." +
                                     std::to_string(i % 256);
            if (c.requests)
                fake.queueMessage(TestAddress(from.c_str(), 5000), LegacyListRequest());
            else
                fake.queueMessage(noisy, Bytes{1, 2, 3, 4, 5});
        }
        fake.reloadRequests = c.reload ? 1 : 0;
        const int before = fake.received;
        turnAt(second++);
        EXPECT_EQ(fake.received - before, c.taken);
        EXPECT_EQ(takeSent().size(), c.sent);
        EXPECT_EQ(fake.incoming.size(), static_cast<std::size_t>(3000 - c.taken));
        fake.incoming.clear();
        takeConsole();
    }
}

// A listed server that flips what the list shows before every request makes
// each kept reply anew at most twice a drain: the turn's later requests get
// the reply as last built, the next turn's first the list as it is.
TEST_F(MainLoop, AKeptReplyIsBuiltAnewAtMostTwiceADrain)
{
    masterClock = start;
    for (int i = 0; i < 5; ++i)
        serverList.insert(ListedServer(TestAddress("10.2.0.1", static_cast<std::uint16_t>(2000 + i)), true, "abc"));
    const NetAddress flipper = TestAddress("10.2.0.1", 2000);
    // The servers each reply lists, a line a reply, for one form or the other.
    auto listed = [this](bool parts) {
        std::vector<std::size_t> counts;
        for (const SentMessage& message : takeSent()) {
            if (parts) {
                std::size_t servers = 0;
                for (const ListBlock& block : ParseListPart(message.bytes).blocks)
                    servers += block.ports.size();
                counts.push_back(servers);
            } else {
                counts.push_back((message.bytes.size() - 5) / 7);
            }
        }
        return counts;
    };
    for (bool parts : {false, true}) {
        SCOPED_TRACE(parts ? "parts" : "one datagram");
        // Each request from a launcher of its own, after the flip: 4, 5, 4, 5
        // servers as they are; the third and fourth get the second's list.
        for (int i = 0; i < 4; ++i) {
            fake.queueMessage(flipper, ServerChallenge("abc", i % 2 == 0 ? 0 : 1, 3000));
            fake.queueMessage(TestAddress(("10.1." + std::to_string(parts) + "." + std::to_string(i)).c_str(), 6000),
                              parts ? ListRequest(MASTER_LAUNCHER_PROTOCOL_VERSION) : LegacyListRequest());
        }
        turnAt(start + 1 + parts);
        EXPECT_EQ(listed(parts), (std::vector<std::size_t>{4, 5, 5, 5}));
        // The flipper stands at 5 now; the next turn's first request sees a flip.
        fake.queueMessage(flipper, ServerChallenge("abc", 0, 3000));
        fake.queueMessage(TestAddress(("10.1." + std::to_string(parts) + ".9").c_str(), 6000),
                          parts ? ListRequest(MASTER_LAUNCHER_PROTOCOL_VERSION) : LegacyListRequest());
        turnAt(start + 1 + parts);
        EXPECT_EQ(listed(parts), (std::vector<std::size_t>{4}));
        fake.queueMessage(flipper, ServerChallenge("abc", 1, 3000));
        turnAt(start + 1 + parts);
        takeConsole();
    }
    // Outside a drain every request sees the list as it is.
    for (int i = 0; i < 4; ++i) {
        receive(flipper, ServerChallenge("abc", i % 2 == 0 ? 0 : 1, 3000));
        receive(TestAddress(("10.1.3." + std::to_string(i)).c_str(), 7000), LegacyListRequest());
    }
    EXPECT_EQ(listed(false), (std::vector<std::size_t>{4, 5, 4, 5}));
}

// The guide's figures for what deliveries nobody asked for may draw of one address.
constexpr std::int64_t allowance = 64 * 1024 * 1024;
constexpr std::int64_t allowanceRate = 256 * 1024;

// Ten servers on one address that never acknowledge, each owed a list of
// about 6 MB (one entry a part): their first deliveries and resends draw the
// address's allowance and then its rate, and no more; servers on another
// address, or that acknowledge, or on a multi-server address, are served at
// once meanwhile.
TEST_F(MainLoop, DeliveriesNobodyAcknowledgesDrawAtMostTheirAddresssAllowance)
{
    const std::string idString(1014, 'i');  // one entry a part
    banList.setEntries(std::vector<IPListEntry>(6000, TestIPListEntry("1.2.3.4")));
    SetList(multiServerWhiteList, {"10.9.0.1"});
    masterClock = start;
    auto addServers = [&](const char* ip, int count) {
        for (int i = 0; i < count; ++i) {
            ServerEntry entry = ListedServer(TestAddress(ip, static_cast<std::uint16_t>(1000 + i)), true,
                                             idString.c_str());
            entry.banlistSent = false;
            entry.banlistAcknowledged = false;
            MASTER_OweBanList(*serverList.insert(entry));
        }
    };
    addServers("10.7.0.1", 10);  // never acknowledge
    addServers("10.8.0.1", 1);   // acknowledges every list
    addServers("10.9.0.1", 10);  // multi-server, never acknowledges
    std::map<std::string, std::int64_t> drawn;  // by IP
    const int seconds = 120;
    for (int second = 1; second <= seconds; ++second) {
        for (auto& [key, server] : serverList)
            server.lastHeard = start + second;
        // Many turns a second, as under load.
        for (int turn = 0; turn < 4; ++turn) {
            turnAt(start + second);
            for (const FakePlatform::Datagram& datagram : fake.sent) {
                std::string ip = AddressText(datagram.address);
                drawn[ip.substr(0, ip.find(':'))] += static_cast<std::int64_t>(datagram.bytes.size());
            }
            fake.sent.clear();
            takeConsole();
        }
        if (ServerEntry* acknowledging = serverList.find(TestAddress("10.8.0.1", 1000));
            acknowledging->banlistSent && !acknowledging->banlistAcknowledged)
            MASTER_NoteReceipt(*acknowledging);
    }
    // A turn's budget of datagrams of one entry each may pass the allowance's end.
    const std::int64_t overshoot = 2048 * 1100;
    EXPECT_GE(drawn["10.7.0.1"], allowance + allowanceRate * (seconds - 2));
    EXPECT_LE(drawn["10.7.0.1"], allowance + allowanceRate * seconds + overshoot);
    // The others: every list and resend as the backoff alone gives them, at
    // once (ten multi-server lists a resend each at 11, 33 and 77 s; one list
    // for the one that acknowledges).
    const std::int64_t delivery = drawn["10.8.0.1"];
    EXPECT_GT(delivery, 6000 * 1000);
    EXPECT_EQ(drawn["10.9.0.1"], 10 * 4 * delivery);

    // A server of the spent address whose list went out whole and whose
    // receipt came gets the next (the lists changed) at once.
    const std::int32_t now = start + seconds;
    auto bytesTo = [this](const NetAddress& address) {
        std::int64_t bytes = 0;
        for (const FakePlatform::Datagram& datagram : fake.sent)
            if (NETWORK_CompareAddress(datagram.address, address, false))
                bytes += static_cast<std::int64_t>(datagram.bytes.size());
        fake.sent.clear();
        return bytes;
    };
    ServerEntry entry = ListedServer(TestAddress("10.7.0.1", 2000), true, idString.c_str());
    entry.acknowledgedLast = false;
    ServerEntry* acknowledging = serverList.insert(entry);
    MASTER_NoteReceipt(*acknowledging);
    MASTER_OweBanList(*acknowledging);
    for (int turn = 0; turn < 4; ++turn)
        turnAt(now);
    EXPECT_EQ(bytesTo(acknowledging->address), delivery);
    EXPECT_TRUE(acknowledging->banlistSent);
    takeConsole();

    // Its list not acknowledged, the resend draws of the spent allowance and
    // waits; the lists still waiting for the allowance are not told of again.
    std::set<std::string> waiting;
    for (auto& [key, server] : serverList)
        if (NETWORK_CompareAddress(server.address, acknowledging->address, true) && !server.banlistSent &&
            !server.deliveryUnderWay)
            waiting.insert(AddressText(server.address));
    ASSERT_FALSE(waiting.empty()) << "some list of the spent address waits";
    MASTER_StartReceiptChecks(now - MASTER_RECEIPT_CHECK_SECONDS);
    MASTER_CheckReceipts(now);
    const std::string checked = takeConsole();
    EXPECT_NE(checked.find("No receipt received from 10.7.0.1:2000. Resending banlist.\n"), std::string::npos)
        << checked;
    for (const std::string& address : waiting)
        EXPECT_EQ(checked.find("from " + address + "."), std::string::npos) << address << " told again";
    for (int turn = 0; turn < 4; ++turn)
        turnAt(now);
    EXPECT_EQ(bytesTo(acknowledging->address), 0);
    EXPECT_FALSE(acknowledging->banlistSent);
}

// One hang-up signal is one reload: its lists are put in place once, and the
// turns after it drain and deliver at the full budgets again.
TEST_F(MainLoop, OneReloadRequestReloadsOnceAndTheTurnsAfterItWorkAtTheFullBudgets)
{
    ScratchDirectory lists;
    WorkingDirectory inside(lists.path());
    lists.write("banlist.txt", "10.1.0.1\n");
    runUntil(20);
    fake.reloadRequests = 1;
    const NetAddress noisy = TestAddress("10.5.0.1", 7000);
    at(21, noisy, Bytes{1, 2});
    std::vector<std::string> events = runUntil(21);

    for (std::size_t i = 0; i < 2048 + 3; ++i) {
        ServerEntry entry = ListedServer(TestAddress("10.7.0.1", static_cast<std::uint16_t>(1000 + i)));
        entry.lastHeard = start + 21;
        MASTER_OweBanList(*serverList.insert(entry));
    }
    for (int i = 0; i < 3000; ++i)
        fake.queueMessage(noisy, Bytes{1, 2, 3, 4, 5});
    const int before = fake.received;
    turnAt(start + 22);
    EXPECT_EQ(fake.received - before, 2048);
    EXPECT_EQ(takeSent().size(), 2048u);
    fake.incoming.clear();
    std::string console = takeConsole();
    for (int second = 23; second <= 25; ++second) {
        turnAt(start + second);
        console += takeConsole();
    }
    takeSent();
    for (const std::string& event : events)
        console += event.substr(event.find(' ') + 1) + "\n";
    auto count = [&console](const std::string& line) {
        std::size_t found = 0;
        for (std::size_t at = 0; (at = console.find(line, at)) != std::string::npos; ++at)
            ++found;
        return found;
    };
    EXPECT_EQ(count("~ Reparsing the ban lists...\n"), 1u);
    EXPECT_EQ(count("Ban list: 1 banned IPs, 0 blocked IPs, 0 exemptions.\n"), 1u);
    EXPECT_EQ(count("Ban lists were changed since last refresh\n"), 1u);
    serverList.clear();
}

}  // namespace
