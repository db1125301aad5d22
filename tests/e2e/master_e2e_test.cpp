// Scenarios against the real binary over loopback UDP: start-up, the port
// fallback, the road of a game server, the road of a launcher, and the ban
// lists read from the working directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include "platform/console.h"
#include "tests/e2e/master_process.h"

namespace {

const std::vector<std::string> onLoopback = {"x", "-useip", "127.0.0.1"};

Bytes LegacyListRequest()
{
    return Long(199);
}

Bytes ListPartsRequest()
{
    return Long(5660028) + Short(2);
}

// The fields follow one another without padding: four bytes, the id with its closing zero, one
// byte, two bytes. Challenge("beta", 1, 100) is 4 + 5 + 1 + 2 = 12 bytes.
Bytes Challenge(const std::string& id, std::uint8_t enforcement, std::int32_t revision)
{
    return Long(5660020) + Text(id) + Bytes{enforcement} + Short(revision);
}

std::string PeerText(const char* ip, const Peer& peer)
{
    return std::string(ip) + ":" + std::to_string(peer.port());
}

// Verifies a game server and returns the ban-list datagram it was sent.
std::optional<Bytes> VerifyServer(MasterProcess& master, Peer& server, const std::string& id, std::int32_t revision)
{
    // Enforcement is fixed at 1 here, so what differs between callers is the id and the revision,
    // and the revision decides which form the final reply takes.
    server.send(master.port, Challenge(id, 1, revision));
    auto verify = server.receive();
    // The answer must be the byte 206, the id with its closing zero and four more bytes, which
    // makes 1 + 5 + 1 + 4 = 11 for "alpha". A timeout and a reply of another shape both end as
    // nullopt, so callers cannot tell them apart.
    if (!verify || verify->size() != 1 + id.size() + 1 + 4 || (*verify)[0] != 206)
        return std::nullopt;
    // The last four bytes go back exactly as they came, so their byte order does not matter here.
    Bytes number(verify->end() - 4, verify->end());
    server.send(master.port, Long(5660029) + Text(id) + number);
    return server.receive();
}

TEST(MasterEndToEnd, StartsInOrderAndSurvivesMalformedDatagrams)
{
    MasterProcess master(onLoopback);
    ASSERT_TRUE(master.waitUntilStarted());

    std::vector<std::string> expectedStart = {"=== M O R V A N E L | Master ===", "Revision: 120527-1046",
                                              "Port: 15300", ""};
    // Asserted before the comparison, since begin() + 4 would run past the end of a shorter
    // vector.
    ASSERT_GE(master.lines().size(), expectedStart.size());
    EXPECT_EQ(std::vector<std::string>(master.lines().begin(), master.lines().begin() + 4), expectedStart);
    EXPECT_EQ(master.lines()[4], "Winsock initialization succeeded!");
    // lines() holds all that was read, so back() also tells that nothing followed the final
    // start-up line in the chunk that carried it.
    EXPECT_EQ(master.lines().back(), "=== Master server started! ===");
    EXPECT_NE(std::find(master.lines().begin(), master.lines().end(),
                        "Note: Servers that do not enforce our ban list are hidden."),
              master.lines().end());
    EXPECT_NE(std::find(master.lines().begin(), master.lines().end(),
                        "IP address 127.0.0.1:" + std::to_string(master.port)),
              master.lines().end());

    Peer junk("127.0.0.2");
    // The fixed seed gives the same twenty datagrams on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // UDP allows a datagram without payload, so the master really receives a message of length
    // zero here.
    junk.sendRaw(master.port, {});
    junk.sendRaw(master.port, Bytes(30000, 0x41));
    junk.sendRaw(master.port, Bytes(8200, 0x00));  // decodes to more than the receive buffer holds
    for (int i = 0; i < 20; ++i) {
        // Sizes run from 1 to 600 bytes. These go out through sendRaw(), so the bytes are whatever
        // the generator gives and need not be a valid compressed message.
        Bytes datagram(1 + random() % 600);
        for (auto& byte : datagram)
            byte = static_cast<std::uint8_t>(random());
        junk.sendRaw(master.port, datagram);
    }

    // An address of its own keeps this answer independent of how the master treats the sender of
    // the junk.
    Peer launcher("127.0.0.3");
    launcher.send(master.port, LegacyListRequest());
    auto reply = launcher.receive();
    ASSERT_TRUE(reply.has_value());
    // With no server listed the reply is Long(0) followed directly by the closing 2. A listed
    // server would add seven bytes between them.
    EXPECT_EQ(*reply, (Bytes{0, 0, 0, 0, 2}));
    EXPECT_TRUE(master.alive());
}

TEST(MasterEndToEnd, MovesToAFreePortWhenTheDefaultIsTaken)
{
    int holder = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(15300);
    // Bound to all local addresses, the holder clashes with the master on 15300 whichever address
    // the master binds.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // If another program holds the port already, it is taken all the same.
    ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address));

    MasterProcess master(onLoopback);
    ASSERT_TRUE(master.waitUntilStarted());
    // Stays 0 when no line matches, because sscanf leaves its argument alone then, and the
    // comparison with 15300 below fails as it should.
    int boundPort = 0;
    for (const std::string& line : master.lines())
        std::sscanf(line.c_str(), "NETWORK_Construct: Couldn't bind to 15300. Binding to %d instead...", &boundPort);
    EXPECT_GT(boundPort, 15300);
    // The port comes from two separate lines, the bind message and the address line, and both must
    // name the same one.
    EXPECT_EQ(master.port, boundPort);

    Peer launcher("127.0.0.4");
    launcher.send(master.port, LegacyListRequest());
    EXPECT_TRUE(launcher.receive().has_value());
    ::close(holder);
}

TEST(MasterEndToEnd, GameServerIsVerifiedListedAndAcknowledgesTheBanList)
{
    MasterProcess master(onLoopback);
    ASSERT_TRUE(master.waitUntilStarted());

    Peer server("127.0.0.5");
    auto banlist = VerifyServer(master, server, "alpha", 3000);
    ASSERT_TRUE(banlist.has_value());
    // Both lists are empty in this directory, so after the id there is only the opening 0 and the
    // closing 3. The test with list files shows what stands between them.
    EXPECT_EQ(*banlist, (Bytes{207} + Text("alpha") + Bytes{0, 3}));
    const std::string serverText = PeerText("127.0.0.5", server);
    EXPECT_TRUE(master.waitForLine("+ Adding " + serverText + " (revision 3000) to the server list."));
    EXPECT_TRUE(master.waitForLine("-> Banlist sent to " + serverText + "."));

    // The receipt names the server in capitals although it was verified as "alpha"; the test
    // expects the master to match them regardless of case.
    server.send(master.port, Long(5660030) + Text("ALPHA"));
    EXPECT_TRUE(master.waitForLine(serverText + " acknowledged receipt of the banlist."));

    // A second server on the same IP and an old-revision one elsewhere.
    Peer sibling("127.0.0.5");
    auto single = VerifyServer(master, sibling, "beta", 100);
    ASSERT_TRUE(single.has_value());
    // Revision 100 is answered in the 205 form, the id and two zero Longs, where revision 3000 got
    // the 207 form.
    EXPECT_EQ(*single, (Bytes{205} + Text("beta") + Long(0) + Long(0)));

    Peer launcher("127.0.0.6");
    launcher.send(master.port, LegacyListRequest());
    auto list = launcher.receive();
    ASSERT_TRUE(list.has_value());
    // Four bytes of Long(0), two entries of seven bytes and the closing 2 make 19. Each entry
    // opens with the marker 1, which is why index 4 is checked below.
    ASSERT_EQ(list->size(), 4u + 2 * 7 + 1);
    EXPECT_EQ((*list)[4], 1);
    EXPECT_EQ(list->back(), 2);

    // The same launcher asking again at once gets Long(4) in place of a list. Tests that need a
    // real list therefore use an address that has not asked that master before.
    launcher.send(master.port, LegacyListRequest());
    EXPECT_EQ(launcher.receive(), Long(4));
    EXPECT_TRUE(master.waitForLine("* Extra launcher challenge from " + PeerText("127.0.0.6", launcher)));

    // The multi-part form groups both servers of the IP into one block.
    Peer browser("127.0.0.7");
    browser.send(master.port, ListPartsRequest());
    auto parts = browser.receive();
    ASSERT_TRUE(parts.has_value());
    Bytes header = Long(6) + Bytes{0, 8, 2, 127, 0, 0, 5};
    // Eleven header bytes, two for each of the two servers and two closing bytes make 17. The four
    // bytes in the middle are counted but not compared.
    ASSERT_EQ(parts->size(), header.size() + 4 + 2);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), parts->begin()));
    EXPECT_EQ((*parts)[parts->size() - 2], 0);
    EXPECT_EQ(parts->back(), 2);

    Peer oldBrowser("127.0.0.8");
    // The same request with 3 in place of 2 is refused with a bare Long(5), without any list.
    oldBrowser.send(master.port, Long(5660028) + Short(3));
    EXPECT_EQ(oldBrowser.receive(), Long(5));
    EXPECT_TRUE(master.alive());
}

TEST(MasterEndToEnd, EnforcesTheListFilesOfTheWorkingDirectory)
{
    MasterProcess master(onLoopback, {{"banlist.txt", "// banned hosts\r\n127.0.0.9\r\n127.0.0.10:friend\r\n"},
                                      {"whitelist.txt", "127.0.0.10\n"},
                                      {"blocklist.txt", "127.0.0.11\n"}});
    ASSERT_TRUE(master.waitUntilStarted());
    for (const char* line : {"banlist.txt: 2 entries loaded.", "whitelist.txt: 1 entry loaded.",
                             "blocklist.txt: 1 entry loaded.", "Ban list: 2 banned IPs, 1 blocked IPs, 1 exemptions.",
                             "Multi-server exceptions: 0.", "Ban lists were changed since last refresh"})
        EXPECT_NE(std::find(master.lines().begin(), master.lines().end(), line), master.lines().end()) << line;

    Peer banned("127.0.0.9");
    banned.send(master.port, LegacyListRequest());
    EXPECT_EQ(banned.receive(), Long(3));
    EXPECT_TRUE(master.waitForLine("* Received challenge from banned IP (" + PeerText("127.0.0.9", banned) + ")"));

    // Banned and whitelisted at once, this launcher is served. It has to ask before "delta" is
    // verified below, because the expected reply is the empty list.
    Peer exempt("127.0.0.10");
    exempt.send(master.port, LegacyListRequest());
    EXPECT_EQ(exempt.receive(), (Bytes{0, 0, 0, 0, 2}));

    Peer blocked("127.0.0.11");
    // A blocked host is turned away at its first challenge with Long(3), so no verification number
    // is sent to it.
    blocked.send(master.port, Challenge("gamma", 1, 3000));
    EXPECT_EQ(blocked.receive(), Long(3));

    // A verified server is sent the ban list and its exemption.
    Peer server("127.0.0.12");
    auto banlist = VerifyServer(master, server, "delta", 3000);
    ASSERT_TRUE(banlist.has_value());
    EXPECT_EQ(*banlist, (Bytes{207} + Text("delta") + Bytes{0, 0} + Text("127.0.0.9") + Bytes{0} + Text("127.0.0.10") +
                         Bytes{1} + Text("127.0.0.10") + Bytes{3}));
    EXPECT_TRUE(master.alive());
}

TEST(MasterEndToEnd, AHangUpSignalReloadsTheListsAtOnce)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "the hang-up signal is a POSIX request";
    MasterProcess master(onLoopback);
    ASSERT_TRUE(master.waitUntilStarted());

    Peer launcher("127.0.0.13");
    // Served once before the ban, so the refusal further down can only come from the reloaded
    // file.
    launcher.send(master.port, LegacyListRequest());
    EXPECT_EQ(launcher.receive(), (Bytes{0, 0, 0, 0, 2}));

    master.writeFile("banlist.txt", "127.0.0.13\n");
    // Taken before the signal is sent, so the one-second limit at the end covers the reload as
    // well as the refusal.
    auto signalled = std::chrono::steady_clock::now();
    master.signal(SIGHUP);
    ASSERT_TRUE(master.waitForLine("~ Reparsing the ban lists...", std::chrono::milliseconds(1000)));
    // The same text was printed during start-up, but waitForLine() has already gone past that
    // line, so this finds the one from the reload.
    ASSERT_TRUE(master.waitForLine("Ban lists were changed since last refresh", std::chrono::milliseconds(1000)));
    launcher.send(master.port, LegacyListRequest());
    // An immediate repeat from an unbanned launcher would get Long(4). Long(3) shows that the ban
    // is checked first.
    EXPECT_EQ(launcher.receive(std::chrono::milliseconds(1000)), Long(3));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(1000));
    EXPECT_TRUE(master.alive());
}

TEST(MasterEndToEnd, ALogReaderThatGoesAwayDoesNotStopTheMaster)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "broken pipes are a POSIX matter";
    MasterProcess master(onLoopback);
    // Waiting for the banner alone, not the whole start-up, lets the pipe be closed while the
    // master may still be printing.
    ASSERT_TRUE(master.waitForLine("=== M O R V A N E L | Master ==="));
    master.closeOutput();
    // The master goes on writing its start-up lines and one per request into
    // a pipe nobody reads; it must keep serving all the same.
    std::uint16_t port = master.systemPort();
    ASSERT_NE(port, 0);
    for (const char* address : {"127.0.0.14", "127.0.0.15"}) {
        Peer launcher(address);
        launcher.send(port, LegacyListRequest());
        EXPECT_EQ(launcher.receive(), (Bytes{0, 0, 0, 0, 2})) << address;
    }
    EXPECT_TRUE(master.alive());
}

TEST(MasterEndToEnd, AClosedStandardOutputIsNotTakenByTheSocket)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "descriptors are a POSIX matter";
    // A new descriptor takes the lowest free number, so with 1 closed the master's socket could
    // land there and receive the console text.
    MasterProcess master(onLoopback, {}, MasterOutput::Closed);
    // A port is found only once the socket exists, so descriptor 1 is examined after the moment at
    // which it could have been taken.
    std::uint16_t port = master.systemPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(master.descriptorTarget(1), "/dev/null");
    Peer launcher("127.0.0.16");
    launcher.send(port, LegacyListRequest());
    EXPECT_EQ(launcher.receive(), (Bytes{0, 0, 0, 0, 2}));
    EXPECT_TRUE(master.alive());
}

TEST(MasterEndToEnd, MetricsAreWrittenOnlyWhenAskedFor)
{
    ::setenv("MORVANEL_METRICS_FILE", "metrics.prom", 1);
    // The child copies the environment when it is forked in the constructor, so the variable needs
    // to be set only around this line. The second master starts after it is removed.
    MasterProcess asked(onLoopback, {{"banlist.txt", "192.0.2.1\n192.0.2.2\n"}});
    ::unsetenv("MORVANEL_METRICS_FILE");
    MasterProcess unasked(onLoopback);
    ASSERT_TRUE(asked.waitUntilStarted());
    ASSERT_TRUE(unasked.waitUntilStarted());

    std::optional<std::string> metrics;
    // Up to 100 looks with 20 ms between them allow the file about two seconds to appear.
    for (int attempt = 0; attempt < 100 && !metrics; ++attempt) {
        metrics = asked.readFile("metrics.prom");
        if (!metrics)
            ::usleep(20000);
    }
    ASSERT_TRUE(metrics.has_value());
    // The newlines on both sides tie the match to a whole line, so a value such as 05 would not
    // pass for 0.
    EXPECT_NE(metrics->find("\nmorvanel_servers_listed 0\n"), std::string::npos) << *metrics;
    EXPECT_NE(metrics->find("\nmorvanel_list_entries{list=\"banlist\"} 2\n"), std::string::npos) << *metrics;
    // Once metrics.prom is there, no half-written companion may be left beside it.
    EXPECT_FALSE(asked.readFile("metrics.prom.new").has_value());
    EXPECT_FALSE(unasked.readFile("metrics.prom").has_value());
}

TEST(MasterEndToEnd, AListNameThatIsNoRegularFileIsRefusedWithoutHangingTheStart)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "FIFOs and device links are a POSIX matter";
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
        {"a FIFO", [](const std::filesystem::path& directory) {
             // Opening a FIFO for reading normally blocks until somebody opens it for writing,
             // which nobody does here.
             ASSERT_EQ(::mkfifo((directory / "banlist.txt").c_str(), 0600), 0);
         }},
        {"a link to an endless device", [](const std::filesystem::path& directory) {
             // /dev/zero never reports an end, so a loader that reads until the end of the file
             // would not return.
             std::filesystem::create_symlink("/dev/zero", directory / "banlist.txt");
         }},
    };
    for (const auto& [name, prepare] : cases) {
        // The ordinary whitelist shows that refusing one list does not keep the others from
        // loading.
        MasterProcess master(onLoopback, {{"whitelist.txt", "192.0.2.1\n"}}, MasterOutput::Pipe, prepare);
        ASSERT_TRUE(master.waitUntilStarted()) << name;
        EXPECT_NE(std::find(master.lines().begin(), master.lines().end(),
                            "REASON: UNKNOWN"),
                  master.lines().end())
            << name;
        EXPECT_NE(std::find(master.lines().begin(), master.lines().end(), "whitelist.txt: 1 entry loaded."),
                  master.lines().end())
            << name;
        Peer launcher("127.0.0.17");
        launcher.send(master.port, LegacyListRequest());
        EXPECT_EQ(launcher.receive(), (Bytes{0, 0, 0, 0, 2})) << name;
    }
}

// The log's reader stops while a listed server keeps announcing and fills the
// log with receipts, and launchers keep asking: the master must answer them
// all, keep the server, and once reading resumes tell exactly how many lines
// it left out, then go on.
TEST(MasterEndToEnd, ALogReaderThatStopsHoldsNothingUp)
{
    MasterProcess master(onLoopback);
    ASSERT_TRUE(master.waitUntilStarted());
    Peer server("127.0.0.18");
    ASSERT_TRUE(VerifyServer(master, server, "epsilon", 3000).has_value());
    const std::string serverText = PeerText("127.0.0.18", server);
    const Bytes receipt = Long(5660030) + Text("epsilon");
    server.send(master.port, receipt);
    ASSERT_TRUE(master.waitForLine(serverText + " acknowledged receipt of the banlist."));
    // Index of the first line not read yet; the tally at the end starts from here.
    const std::size_t stalledFrom = master.lines().size();

    // From here on nothing is read until the master has printed well beyond
    // what the pipe and its own buffer hold. Each burst is followed by a
    // launcher, whose answer also tells that the burst was taken in whole;
    // fewer launchers than the flood ring holds, which would warn of them.
    constexpr int burst = 250;
    const std::string receiptLine = serverText + " acknowledged receipt of the banlist.";
    // The number of lines that fill the console buffer, plus 20000 to overrun the pipe as well.
    // With a five-digit port a line is 53 characters and a newline, so the surplus alone is
    // 1,080,000 bytes.
    const std::size_t receiptsWanted = CONSOLE_PENDING_LIMIT / (receiptLine.size() + 1) + 20000;
    std::size_t receipts = 0;
    int launchers = 0;
    while (receipts < receiptsWanted) {
        for (int i = 0; i < burst; ++i)
            server.send(master.port, receipt);
        receipts += burst;
        // The repeated challenge keeps the server announcing. It must print nothing, since the
        // tally below accepts no line for it.
        server.send(master.port, Challenge("epsilon", 1, 3000));
        const std::string address = "127.1." + std::to_string(launchers / 200) + "." + std::to_string(launchers % 200 + 1);
        Peer launcher(address.c_str());
        launcher.send(master.port, LegacyListRequest());
        auto list = launcher.receive();
        ASSERT_TRUE(list.has_value()) << "launcher " << launchers << " unanswered after " << receipts << " receipts";
        // Twelve bytes mean exactly one entry, so the server has neither dropped out nor been
        // listed twice.
        ASSERT_EQ(list->size(), 4u + 7 + 1) << "the server is listed";
        EXPECT_EQ((*list)[4], 1);
        ++launchers;
    }
    EXPECT_EQ(master.lines().size(), stalledFrom) << "nothing was read meanwhile";

    // The backlog has to be drained before the notice comes through, hence a much longer limit
    // than for an ordinary reply.
    auto notice = master.waitForLine("WARNING! Console output too slow: ", std::chrono::seconds(60));
    ASSERT_TRUE(notice.has_value());
    unsigned long long leftOut = 0;
    ASSERT_EQ(std::sscanf(notice->c_str(), "WARNING! Console output too slow: %llu lines were left out.", &leftOut), 1)
        << *notice;
    EXPECT_GT(leftOut, 0u);

    // Output arrives in order, so waiting for this launcher's line brings everything printed
    // before it into lines() for the tally.
    Peer lastLauncher("127.0.0.19");
    lastLauncher.send(master.port, LegacyListRequest());
    ASSERT_TRUE(lastLauncher.receive().has_value());
    ASSERT_TRUE(master.waitForLine("-> Sending server list to " + PeerText("127.0.0.19", lastLauncher) + "."));

    // Every line printed meanwhile was read or counted, and nothing else came.
    std::size_t receiptLines = 0, listLines = 0, notices = 0;
    for (std::size_t i = stalledFrom; i < master.lines().size(); ++i) {
        const std::string& line = master.lines()[i];
        if (line == receiptLine)
            ++receiptLines;
        else if (line.rfind("-> Sending server list to 127.", 0) == 0)
            ++listLines;
        else if (line == *notice)
            ++notices;
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    EXPECT_EQ(notices, 1u);
    // One line for each receipt, one for each launcher and one for the last launcher. With 25000
    // receipts there are 100 launchers, and the lines read and left out must add up to 25101.
    EXPECT_EQ(receiptLines + listLines + leftOut, receipts + launchers + 1);
    EXPECT_EQ(master.lines().back(), "-> Sending server list to " + PeerText("127.0.0.19", lastLauncher) + ".");
    EXPECT_TRUE(master.alive());
}

}  // namespace
