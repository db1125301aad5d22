// The query tool against the real master on loopback: each verb's output and
// status on a master with known servers and lists, and each failure: nothing
// listening, a refused source, and a stand-in master that answers wrongly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "query/requests.h"
#include "tests/e2e/master_process.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> onLoopback = {"x", "-useip", "127.0.0.1"};

// The tool to run: MORVANEL_QUERY_COMMAND (words split at spaces, e.g.
// "wine build-win/morvanel-query.exe"), or the one built here.
std::vector<std::string> toolCommand()
{
    return E2E_CommandWords("MORVANEL_QUERY_COMMAND", MORVANEL_QUERY_PATH);
}

struct Finished {
    int status = -1;  // the exit status; -1 when it had to be stopped
    std::string out;
    std::string err;
    long peakKib = 0;  // the most memory the process held, as the system counts it
};

// One run of the tool, started at once and read to its end by finish(),
// which stops it if it outlives a bound far above any wait it is given.
class ToolRun {
public:
    explicit ToolRun(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> words = toolCommand();
        words.insert(words.end(), arguments.begin(), arguments.end());
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            ::close(out[1]);
            ::close(err[1]);
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    Finished finish()
    {
        Finished result;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool outOpen = out_ >= 0;
        bool errOpen = err_ >= 0;
        while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(fds, 2, 200) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0)
                    continue;
                char buffer[4096];
                ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (got <= 0) {
                    (i == 0 ? outOpen : errOpen) = false;
                    fds[i].fd = -1;
                    continue;
                }
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            }
            if (!outOpen)
                out_ = -1;
            if (!errOpen)
                err_ = -1;
        }
        if (outOpen || errOpen)
            ::kill(pid_, SIGKILL);
        int status = 0;
        rusage usage{};
        ::wait4(pid_, &status, 0, &usage);
        result.peakKib = usage.ru_maxrss;
        pid_ = -1;
        if (!outOpen && !errOpen && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        // Wine's consoles write CR LF.
        for (std::string* text : {&result.out, &result.err})
            text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
        return result;
    }

    ~ToolRun()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

Finished runTool(const std::vector<std::string>& arguments)
{
    return ToolRun(arguments).finish();
}

std::string target(std::uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

bool matches(const std::string& text, const std::string& pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

std::string escaped(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

Bytes Challenge(const std::string& id, std::uint8_t enforcement, std::int32_t revision)
{
    return Long(5660020) + Text(id) + Bytes{enforcement} + Short(revision);
}

// Takes a game server through its verification; true once it is listed.
bool RegisterServer(MasterProcess& master, Peer& server, const std::string& id, std::uint8_t enforcement)
{
    server.send(master.port, Challenge(id, enforcement, 3000));
    auto verify = server.receive();
    if (!verify || verify->size() != 1 + id.size() + 1 + 4 || (*verify)[0] != 206)
        return false;
    Bytes number(verify->end() - 4, verify->end());
    server.send(master.port, Long(5660029) + Text(id) + number);
    if (!server.receive())
        return false;
    server.send(master.port, Long(5660030) + Text(id));
    return true;
}

class ScratchDirectory {
public:
    ScratchDirectory() : path(E2E_ScratchDirectory("morvanel-query-")) {}
    ~ScratchDirectory() { std::filesystem::remove_all(path); }
    void write(const std::string& name, const std::string& content) const
    {
        std::ofstream(path / name, std::ios::binary) << content;
    }
    const std::filesystem::path path;
};

std::string lines(const std::vector<std::string>& texts)
{
    std::string text;
    for (const std::string& line : texts)
        text += line + "\n";
    return text;
}

// Wine's sockets send from 127.0.0.1 whatever address they are bound to.
bool toolEmulated()
{
    const char* command = std::getenv("MORVANEL_QUERY_COMMAND");
    return command != nullptr && std::strstr(command, "wine") != nullptr;
}

// A master that lists 150 servers, one on each of 150 IPs (150 blocks of 7
// bytes: two parts), and holds one more that launchers are not told of.
struct ListedMaster {
    ListedMaster() : master(onLoopback)
    {
        if (!master.waitUntilStarted())
            return;
        for (int i = 1; i <= 150; ++i) {
            const std::string ip = "127.0.1." + std::to_string(i);
            servers.push_back(std::make_unique<Peer>(ip.c_str()));
            if (!RegisterServer(master, *servers.back(), "s" + std::to_string(i), 1))
                return;
            expected.push_back(ip + ":" + std::to_string(servers.back()->port()));
        }
        Peer hidden("127.0.2.1");
        ready = RegisterServer(master, hidden, "hidden", 0);
        std::sort(expected.begin(), expected.end());
    }

    MasterProcess master;
    std::vector<std::unique_ptr<Peer>> servers;
    std::vector<std::string> expected;
    bool ready = false;
};

TEST(QueryEndToEnd, ListAndCheckAMasterWhoseListComesInParts)
{
    // Each request comes from a host the master has not heard from: natively
    // from another loopback address, under wine to a master of its own.
    std::unique_ptr<ListedMaster> listed;
    int source = 0;
    auto asked = [&](const std::string& verb, std::vector<std::string> options, bool newHost = true) {
        if (newHost) {
            ++source;
            if (!listed || toolEmulated())
                listed = std::make_unique<ListedMaster>();
        }
        std::vector<std::string> words = {verb, target(listed->master.port)};
        if (!toolEmulated())
            options.insert(options.end(), {"--source", "127.0.0." + std::to_string(source)});
        words.insert(words.end(), options.begin(), options.end());
        return runTool(words);
    };
    auto masterText = [&] { return escaped(target(listed->master.port)); };

    const Finished parts = asked("list", {});
    ASSERT_TRUE(listed->ready);
    EXPECT_EQ(parts.status, 0) << parts.err;
    EXPECT_EQ(parts.out, lines(listed->expected));
    EXPECT_TRUE(matches(parts.err, "150 servers in 2 parts from " + masterText() + " in [0-9]+ ms\n")) << parts.err;

    const Finished single = asked("list", {"--single"});
    ASSERT_TRUE(listed->ready);
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(single.out, lines(listed->expected));
    EXPECT_TRUE(matches(single.err, "150 servers in 1 part from " + masterText() + " in [0-9]+ ms\n")) << single.err;

    const Finished json = asked("list", {"--json"});
    ASSERT_TRUE(listed->ready);
    EXPECT_EQ(json.status, 0) << json.err;
    std::string servers150;
    for (const std::string& server : listed->expected)
        servers150 += (servers150.empty() ? "\"" : ",\"") + server + "\"";
    EXPECT_TRUE(matches(json.out, R"(\{"verb":"list","master":")" + masterText() +
                                      R"(","form":"parts","servers":\[)" + escaped(servers150) +
                                      R"(\],"count":150,"parts":2,"milliseconds":[0-9]+,"mayBeCut":false\}
)"))
        << json.out;

    const Finished few = asked("check", {"--min-servers", "151"});
    ASSERT_TRUE(listed->ready);
    EXPECT_EQ(few.status, 1);
    EXPECT_TRUE(matches(few.out, "WARNING - 150 servers listed, fewer than 151, list whole in [0-9]+ ms \\| .*\n"))
        << few.out;

    const Finished ok = asked("check", {"--min-servers", "150"});
    ASSERT_TRUE(listed->ready);
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(matches(ok.out, "OK - 150 servers listed, list whole in ([0-9]+) ms \\| servers=150;150:;;0 "
                                "parts=2;;;0 time=[0-9]+ms;;;0\n"))
        << ok.out;
    EXPECT_EQ(ok.err, "");

    // Asked again within 10 s: the master ignores the host.
    const Finished again = asked("check", {}, false);
    EXPECT_EQ(again.status, 3);
    EXPECT_EQ(again.out,
              "UNKNOWN - " + target(listed->master.port) + " ignores this host: it asked again within 10 s\n");
    // And then drops its requests without a word for 3 s.
    const Finished silenced = asked("list", {"--timeout", "0.5"}, false);
    EXPECT_EQ(silenced.status, 2);
    EXPECT_EQ(silenced.out, "");
    EXPECT_EQ(silenced.err, "morvanel-query: no server list from " + target(listed->master.port) + " within 0.5 s\n");

    const Finished checkJson = asked("check", {"--json"});
    ASSERT_TRUE(listed->ready);
    EXPECT_EQ(checkJson.status, 0);
    EXPECT_TRUE(matches(checkJson.out, R"(\{"verb":"check","master":")" + masterText() +
                                           R"(","status":"OK","code":0,"message":"OK - 150 servers listed, list whole in [0-9]+ ms \| [^"]*","count":150,"parts":2,"milliseconds":[0-9]+,"minServers":1\}
)"))
        << checkJson.out;
    EXPECT_TRUE(listed->master.alive());
}

TEST(QueryEndToEnd, BanlistInPartsAndInOneMessageComparedWithTheFiles)
{
    std::vector<std::string> bans;
    for (int i = 0; i < 300; ++i)
        bans.push_back("10." + std::to_string(i / 100) + "." + std::to_string(i % 100) + (i % 7 ? ".9" : ".*"));
    const std::vector<std::string> exemptions = {"10.0.0.9", "192.168.*.*", "172.16.5.4"};
    const std::string banFile = "// the bans\n" + lines(bans);
    const std::string exemptionFile = lines(exemptions);
    MasterProcess master(onLoopback, {{"banlist.txt", banFile}, {"whitelist.txt", exemptionFile}});
    ASSERT_TRUE(master.waitUntilStarted());
    const std::string masterText = escaped(target(master.port));
    const std::string listed = "// bans (banlist.txt): 300\n" + lines(bans) + "// exemptions (whitelist.txt): 3\n" +
                               lines(exemptions);

    const Finished parts = runTool({"banlist", target(master.port)});
    EXPECT_EQ(parts.status, 0) << parts.err;
    EXPECT_EQ(parts.out, listed);
    EXPECT_TRUE(matches(parts.err, "300 bans and 3 exemptions in [3-9] parts from " + masterText +
                                       ", verified in [0-9]+ ms, delivered in [0-9]+ ms\n"))
        << parts.err;
    EXPECT_TRUE(master.waitForLine(" acknowledged receipt of the banlist."));

    const Finished single = runTool({"banlist", target(master.port), "--revision", "2906"});
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(single.out, listed);
    EXPECT_TRUE(matches(single.err, "300 bans and 3 exemptions in one message from .*\n")) << single.err;
    EXPECT_TRUE(master.waitForLine(" (revision 2906) to the server list."));

    ScratchDirectory same;
    same.write("banlist.txt", banFile);
    same.write("whitelist.txt", exemptionFile);
    const Finished alike = runTool({"banlist", target(master.port), "--diff", same.path.string()});
    EXPECT_EQ(alike.status, 0) << alike.err;
    EXPECT_EQ(alike.out, "");

    ScratchDirectory changed;
    std::vector<std::string> otherBans(bans.begin() + 1, bans.end());
    otherBans.push_back("10.200.0.1");
    changed.write("banlist.txt", lines(otherBans));
    changed.write("whitelist.txt", exemptionFile);
    const Finished differ = runTool({"banlist", target(master.port), "--diff", changed.path.string()});
    EXPECT_EQ(differ.status, 1) << differ.err;
    EXPECT_EQ(differ.out, "--- " + (changed.path / "banlist.txt").string() + "\n+++ bans from " +
                              target(master.port) + "\n-10.200.0.1\n+" + bans[0] + "\n");

    const Finished json = runTool({"banlist", target(master.port), "--json", "--diff", changed.path.string()});
    EXPECT_EQ(json.status, 1) << json.err;
    EXPECT_NE(json.out.find(R"("counts":{"bans":300,"exemptions":3})"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("exemptions":["10.0.0.9","192.168.*.*","172.16.5.4"])"), std::string::npos);
    EXPECT_NE(json.out.find(R"("bans":{"onlyInFile":["10.200.0.1"],"onlyFromMaster":[")" + bans[0] + "\"]}"),
              std::string::npos)
        << json.out;

    const Finished missing =
        runTool({"banlist", target(master.port), "--diff", (same.path / "nothing here").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("banlist.txt"), std::string::npos) << missing.err;

    // The tool's own announcements enforce nothing: launchers never see them.
    const Finished list = runTool({"list", target(master.port), "--source", "127.0.0.9"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "");
    EXPECT_TRUE(master.alive());
}

TEST(QueryEndToEnd, ARefusedSourceOrNothingListeningIsAFailureOfItsOwn)
{
    // The tool's host, 127.0.0.1, banned by one master and blocked by another.
    MasterProcess banning(onLoopback, {{"banlist.txt", "127.0.0.1\n"}});
    ASSERT_TRUE(banning.waitUntilStarted());
    MasterProcess blocking(onLoopback, {{"blocklist.txt", "127.0.0.1\n"}});
    ASSERT_TRUE(blocking.waitUntilStarted());
    const std::string banned = target(banning.port);
    const std::string blocked = target(blocking.port);

    // A port that nothing listens on: one just given up.
    std::uint16_t silent = 0;
    {
        Peer taken("127.0.0.1");
        silent = taken.port();
    }
    const std::string nowhere = target(silent);
    const std::string noAnswer = "(no [a-z ]+ from " + escaped(nowhere) + " within 0\\.5 s.*|nothing listening at " +
                                 escaped(nowhere) + ".*)";
    const std::string refusal = " refuses this host: it is banned \\(or blocked from running servers\\)";

    const struct {
        std::vector<std::string> arguments;
        int status;
        bool onStandardOutput;
        std::string line;  // a pattern
    } cases[] = {
        {{"list", banned}, 2, false, "morvanel-query: " + escaped(banned) + refusal},
        {{"check", banned}, 3, true, "UNKNOWN - " + escaped(banned) + refusal},
        {{"banlist", banned}, 2, false, "morvanel-query: " + escaped(banned) + refusal},
        // A blocked host may ask for the list, but runs no server; and once
        // its server was refused, its requests are ignored for a while.
        {{"list", blocked}, 0, false, "0 servers in 1 part from " + escaped(blocked) + " in [0-9]+ ms"},
        {{"banlist", blocked}, 2, false, "morvanel-query: " + escaped(blocked) + refusal},
        {{"list", nowhere, "--timeout", "0.5"}, 2, false, "morvanel-query: " + noAnswer},
        {{"check", nowhere, "--timeout", "0.5"}, 2, true, "CRITICAL - " + noAnswer},
        {{"banlist", nowhere, "--timeout", "0.5"}, 2, false, "morvanel-query: " + noAnswer},
        {{"check", "no-such-host.invalid"}, 3, true, "UNKNOWN - .*no-such-host\\.invalid.*"},
        {{"check"}, 3, true, "UNKNOWN - no HOST\\[:PORT\\] given"},
        {{"list", banned, "--timeout", "x"}, 2, false, "morvanel-query: --timeout x: .*"},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const std::string& word : c.arguments)
            words += " " + word;
        SCOPED_TRACE(words);
        const Finished run = runTool(c.arguments);
        EXPECT_EQ(run.status, c.status);
        const std::string& shown = c.onStandardOutput ? run.out : run.err;
        const std::string first = shown.substr(0, shown.find('\n'));
        EXPECT_TRUE(matches(first, c.line)) << shown;
        if (!c.onStandardOutput) {
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_TRUE(banning.alive());
    EXPECT_TRUE(blocking.alive());
}

// A master that answers wrongly: it reads each request and sends back the
// datagrams it is told to.
class StandIn {
public:
    StandIn()
    {
        query::QUERY_EnsureCodec();
        socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t length = sizeof(local);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
    }
    ~StandIn() { ::close(socket_); }

    // The next request, decoded; empty after 20 s without one.
    Bytes receive()
    {
        pollfd fd = {socket_, POLLIN, 0};
        if (::poll(&fd, 1, 20000) <= 0)
            return {};
        std::uint8_t datagram[2048];
        socklen_t length = sizeof(peer_);
        ssize_t got = ::recvfrom(socket_, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&peer_), &length);
        Bytes message;
        if (got <= 0 || !query::QUERY_Decode(datagram, static_cast<std::uint32_t>(got), message, 65536))
            return {};
        return message;
    }

    void send(const Bytes& message)
    {
        Bytes datagram = query::QUERY_Encode(message);
        ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof(peer_));
    }

    // The same from another port of the same host: no answer of this master.
    void sendFromElsewhere(const Bytes& message)
    {
        Bytes datagram = query::QUERY_Encode(message);
        int socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ::sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof(peer_));
        ::close(socket);
    }

    std::uint16_t port = 0;

private:
    int socket_ = -1;
    sockaddr_in peer_{};
};

Bytes Part(int number, const Bytes& blocks, int end)
{
    return Long(6) + Bytes{static_cast<std::uint8_t>(number), 8} + blocks + Bytes{0, static_cast<std::uint8_t>(end)};
}

const Bytes oneBlock = Bytes{1, 127, 0, 3, 1} + Short(20000);

// Parts past what a master sends, each well formed: 70 parts of 1,000 bans,
// and a part of the list one byte longer than a master's longest.
std::vector<Bytes> ThousandBanParts(int count)
{
    Bytes bans;
    for (int i = 0; i < 1000; ++i)
        bans = bans + Bytes{0} + Text("255.255.255.255");
    std::vector<Bytes> parts;
    for (int part = 0; part < count; ++part)
        parts.push_back(Bytes{207} + Text("ID") + Bytes{static_cast<std::uint8_t>(part)} + bans + Bytes{2});
    return parts;
}

Bytes PartOf1027Bytes()
{
    Bytes blocks;
    for (int count : {200, 200, 102}) {
        blocks = blocks + Bytes{static_cast<std::uint8_t>(count), 10, 0, 0, 1};
        for (int i = 0; i < count; ++i)
            blocks = blocks + Short(1000 + i);
    }
    return Long(6) + Bytes{0, 8} + blocks + Bytes{0, 2};
}

// A reply wrong in any way, or past what a master sends however well formed,
// ends the run with status 2 as soon as it is seen, whatever time is left,
// the tool holding little memory meanwhile.
TEST(QueryEndToEnd, AStandInThatAnswersWronglyGivesAnErrorNeverAPartOfTheList)
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;  // after the verb's target
        bool server;                          // answers as to a game server: verification first
        std::vector<Bytes> answers;
        int status;
        std::string line;  // a pattern, the first line of what the failure shows
        std::vector<Bytes> strays = {};  // sent first, from another port
        std::string out = "";
    } cases[] = {
        {"datagrams from another port are not the master's", {"list"}, false, {Part(0, oneBlock, 2)}, 0,
         "1 servers in 1 part from .*", {Long(3), Part(0, {}, 2)}, "127.0.3.1:20000\n"},
        {"a part cut short", {"list"}, false, {Long(6) + Bytes{0, 8, 1, 127, 0, 0}}, 2,
         "morvanel-query: malformed reply from .*: part 0: a block of 1 servers is cut short"},
        {"parts out of order", {"list"}, false, {Part(1, oneBlock, 2), Part(0, oneBlock, 7)}, 2,
         "morvanel-query: malformed reply from .*: part number 1 came, not 0"},
        {"a part that never comes", {"list", "--timeout", "0.5"}, false, {Part(0, oneBlock, 7)}, 2,
         "morvanel-query: no part 1 of the server list from .* within 0\\.5 s"},
        {"a wrong code", {"check"}, false, {Long(0) + Bytes{2}}, 2,
         "CRITICAL - malformed reply from .*: part 0 does not begin with REPLY_PART_BEGIN"},
        {"the wrong version", {"check"}, false, {Long(5)}, 2,
         "CRITICAL - .* answers that this launcher's protocol version is wrong"},
        {"one datagram cut short", {"list", "--single"}, false, {Long(0) + Bytes{1, 127, 0, 0, 3} + Short(1)}, 2,
         "morvanel-query: malformed reply from .*: the list is cut short after 1 servers \\(no REPLY_LIST_END\\)"},
        {"a count that disagrees", {"banlist", "--revision", "2906"}, true,
         {Bytes{205} + Text("ID") + Long(3) + Text("1.2.3.4") + Text("5.6.7.8")}, 2,
         "morvanel-query: malformed ban list from .*: TO_SERVER_BANLIST announces 3 bans and carries 2"},
        {"ban list parts out of order", {"banlist"}, true,
         {Bytes{207} + Text("ID") + Bytes{1, 0} + Text("1.2.3.4") + Bytes{3}}, 2,
         "morvanel-query: malformed ban list from .*: ban list part number 1 came, not 0"},
        {"a wrong code in a ban list part", {"banlist"}, true, {Bytes{207} + Text("ID") + Bytes{0, 9}}, 2,
         "morvanel-query: malformed ban list from .*: ban list part 0 holds the code 9 in place of an entry or its "
         "end"},
        {"a verification for another server", {"banlist"}, true, {}, 2,
         "morvanel-query: malformed reply from .*: TO_SERVER_VERIFY carries another idString"},
        {"a ban list of more than 65536 bans", {"banlist", "--timeout", "600"}, true, ThousandBanParts(70), 2,
         "morvanel-query: malformed ban list from .*: ban list part 65 holds more than 65536 bans, more than a "
         "master sends"},
        {"a part of the list past a master's", {"list", "--timeout", "600"}, false, {PartOf1027Bytes()}, 2,
         "morvanel-query: malformed reply from .*: part 0 is 1027 bytes long, more than a master's part \\(at most "
         "1026\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn master;
        std::vector<std::string> arguments = {c.arguments[0], target(master.port)};
        arguments.insert(arguments.end(), c.arguments.begin() + 1, c.arguments.end());
        ToolRun tool(arguments);
        Bytes request = master.receive();
        ASSERT_FALSE(request.empty());
        if (c.server) {
            // The challenge: its code, the idString, enforcement 0, the revision.
            ASSERT_EQ(Bytes(request.begin(), request.begin() + 4), Long(5660020));
            std::string id(request.begin() + 4, std::find(request.begin() + 4, request.end(), 0));
            ASSERT_EQ(request.size(), 4 + id.size() + 1 + 1 + 2);
            EXPECT_EQ(request[request.size() - 3], 0);
            if (c.answers.empty()) {
                master.send(Bytes{206} + Text(id + "x") + Long(1));
            } else {
                master.send(Bytes{206} + Text(id) + Long(77));
                ASSERT_EQ(master.receive(), Long(5660029) + Text(id) + Long(77));
            }
            for (Bytes answer : c.answers) {
                // The idString the answer was written with is the tool's own.
                auto at = std::search(answer.begin(), answer.end(), std::begin("ID"), std::begin("ID") + 2);
                answer.erase(at, at + 2);
                answer.insert(at, id.begin(), id.end());
                master.send(answer);
                // Paced, so that none is lost before the tool reads it.
                std::this_thread::sleep_for(2ms);
            }
        } else {
            for (const Bytes& stray : c.strays)
                master.sendFromElsewhere(stray);
            for (const Bytes& answer : c.answers)
                master.send(answer);
        }
        const Finished run = tool.finish();
        EXPECT_EQ(run.status, c.status);
        const bool check = c.arguments[0] == "check";
        const std::string& shown = check ? run.out : run.err;
        EXPECT_TRUE(matches(shown.substr(0, shown.find('\n')), c.line)) << shown;
        if (!check) {
            EXPECT_EQ(run.out, c.out);
        }
        if (std::getenv("MORVANEL_QUERY_COMMAND") == nullptr) {
            EXPECT_LT(run.peakKib, 64 * 1024) << "the tool's peak memory";
        }
    }
}

// The master cuts a list that fills every part number: the list that comes
// in that many parts is told as one that may be cut, as the one-datagram
// form is when full; one part fewer is whole.
TEST(QueryEndToEnd, AListInAsManyPartsAsThereAreNumbersMayBeCut)
{
    const struct {
        int parts;
        bool json;
        bool mayBeCut;
    } cases[] = {{256, false, true}, {256, true, true}, {255, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.parts) + (c.json ? " parts, json" : " parts"));
        StandIn master;
        std::vector<std::string> arguments = {"list", target(master.port)};
        if (c.json)
            arguments.push_back("--json");
        ToolRun tool(arguments);
        ASSERT_FALSE(master.receive().empty());
        for (int part = 0; part < c.parts; ++part)
            master.send(Part(part, oneBlock, part + 1 == c.parts ? 2 : 7));
        const Finished run = tool.finish();
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string count = std::to_string(c.parts);
        const std::string summary = count + " servers in " + count + " parts from .* in [0-9]+ ms\n";
        const std::string warning = "morvanel-query: the list came in 256 parts, as many as the part numbers "
                                    "allow: it may be cut\n";
        EXPECT_TRUE(matches(run.err, summary + (c.mayBeCut ? escaped(warning) : ""))) << run.err;
        if (c.json) {
            EXPECT_NE(run.out.find(std::string("\"mayBeCut\":") + (c.mayBeCut ? "true" : "false")), std::string::npos)
                << run.out;
        }
    }
}

}  // namespace
