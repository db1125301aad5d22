// The metrics endpoint of the real binary over loopback TCP: its text, its
// refusals, and that a client that says nothing holds up no launcher.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/master_process.h"

namespace {

const std::vector<std::string> onLoopback = {"x", "-useip", "127.0.0.1"};

int Connect(std::uint16_t port)
{
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// The whole answer to `head`, read until the master closes (within 10 s).
std::string Fetch(std::uint16_t port, const std::string& head)
{
    const int socket = Connect(port);
    if (socket < 0)
        return {};
    (void)::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer;
    char block[4096];
    for (;;) {
        pollfd wait{socket, POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0)
            break;
        const ssize_t got = ::recv(socket, block, sizeof(block), 0);
        if (got <= 0)
            break;
        answer.append(block, static_cast<std::size_t>(got));
    }
    ::close(socket);
    return answer;
}

std::string Get(std::uint16_t port, const std::string& path = "/metrics")
{
    return Fetch(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Starts a master with MORVANEL_METRICS_LISTEN set to `listen`.
std::unique_ptr<MasterProcess> StartWithEndpoint(const char* listen)
{
    ::setenv("MORVANEL_METRICS_LISTEN", listen, 1);
    auto master = std::make_unique<MasterProcess>(onLoopback);
    ::unsetenv("MORVANEL_METRICS_LISTEN");
    return master;
}

// The port of the "Metrics served at" line; 0 when none came.
std::uint16_t EndpointPort(MasterProcess& master)
{
    const std::string prefix = "Metrics served at http://127.0.0.1:";
    auto line = master.waitForLine(prefix);
    if (!line || line->rfind(prefix, 0) != 0)
        return 0;
    return static_cast<std::uint16_t>(std::atoi(line->c_str() + prefix.size()));
}

Bytes Challenge(const std::string& id)
{
    return Long(5660020) + Text(id) + Bytes{1} + Short(3000);
}

bool VerifyServer(MasterProcess& master, Peer& server, const std::string& id)
{
    server.send(master.port, Challenge(id));
    auto verify = server.receive();
    if (!verify || verify->size() != 1 + id.size() + 1 + 4 || (*verify)[0] != 206)
        return false;
    Bytes number(verify->end() - 4, verify->end());
    server.send(master.port, Long(5660029) + Text(id) + number);
    return server.receive().has_value();
}

bool Has(const std::string& text, const std::string& line)
{
    return text.find("\n" + line + "\n") != std::string::npos;
}

// A master started with its endpoint on a port the system chose: the
// endpoint's port, 0 when the start or its line did not come.
std::uint16_t StartedWithEndpoint(std::unique_ptr<MasterProcess>& master)
{
    master = StartWithEndpoint("127.0.0.1:0");
    return master->waitUntilStarted() ? EndpointPort(*master) : 0;
}

TEST(MetricsEndToEnd, TheEndpointServesTheFiguresAndRefusesOtherPaths)
{
    auto master = StartWithEndpoint("127.0.0.1:0");
    ASSERT_TRUE(master->waitUntilStarted());
    if (MasterProcess::emulated()) {
        EXPECT_TRUE(master->waitForLine("* MORVANEL_METRICS_LISTEN: the metrics endpoint is not available"));
        return;
    }
    const std::uint16_t port = EndpointPort(*master);
    ASSERT_NE(port, 0);

    Peer server("127.0.0.41");
    ASSERT_TRUE(VerifyServer(*master, server, "metered"));
    // The text is renewed every clock second: the listing shows within a few.
    std::string answer;
    for (int attempt = 0; attempt < 100 && !Has(answer, "morvanel_servers_listed 1"); ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = Get(port);
    }
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    for (const std::string line : {"morvanel_servers_listed 1", "morvanel_verifications_started_total 1",
                                   "morvanel_verifications_completed_total 1", "morvanel_banlist_deliveries_total 1",
                                   "morvanel_list_file_read{file=\"banlist.txt\"} 0"})
        EXPECT_TRUE(Has(answer, line)) << line << "\n" << answer;
    EXPECT_TRUE(Has(answer, "morvanel_udp_port " + std::to_string(master->port))) << answer;
    EXPECT_NE(answer.find("\nmorvanel_build_info{version=\""), std::string::npos);

    EXPECT_EQ(Get(port, "/").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(Fetch(port, "PUT /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
    EXPECT_TRUE(master->alive());
}

// While a client holds the endpoint saying nothing, and another waits behind
// it, launchers are answered at once; both clients are dealt with after.
TEST(MetricsEndToEnd, AClientThatSaysNothingHoldsUpNoLauncher)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "the endpoint is a POSIX matter";
    std::unique_ptr<MasterProcess> master;
    const std::uint16_t port = StartedWithEndpoint(master);
    ASSERT_NE(port, 0);

    const int silent = Connect(port);
    ASSERT_GE(silent, 0);
    std::string behind;
    std::thread waiting([&] { behind = Get(port); });
    for (int i = 0; i < 5; ++i) {
        const std::string address = "127.0.0." + std::to_string(50 + i);
        Peer launcher(address.c_str());
        launcher.send(master->port, Long(199));
        EXPECT_EQ(launcher.receive(), (Bytes{0, 0, 0, 0, 2})) << address;
    }
    waiting.join();
    EXPECT_EQ(behind.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << behind;
    // The silent one was closed at its bound, unanswered.
    char byte;
    pollfd wait{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);
    EXPECT_TRUE(master->alive());
}

// Fifty clients from as many addresses connect and say nothing, and more
// keep connecting: a scrape is answered while all fifty are still held open,
// and launchers meanwhile.
TEST(MetricsEndToEnd, HeldConnectionsKeepNoScrapeWaiting)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "the endpoint is a POSIX matter";
    std::unique_ptr<MasterProcess> master;
    const std::uint16_t port = StartedWithEndpoint(master);
    ASSERT_NE(port, 0);
    auto connectFrom = [port](const std::string& from) {
        int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << from;
        return socket;
    };
    std::vector<int> silent;
    for (int i = 0; i < 50; ++i)
        silent.push_back(connectFrom("127.0.3." + std::to_string(i + 1)));
    // Others from one address come and go, silent too.
    for (int i = 0; i < 20; ++i)
        ::close(connectFrom("127.0.4.1"));
    for (int round = 0; round < 3; ++round) {
        const std::string answer = Get(port);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        Peer launcher(("127.0.0." + std::to_string(70 + round)).c_str());
        launcher.send(master->port, Long(199));
        EXPECT_EQ(launcher.receive(), (Bytes{0, 0, 0, 0, 2}));
    }
    for (std::size_t i = 0; i < silent.size(); ++i) {
        char byte;
        EXPECT_LT(::recv(silent[i], &byte, 1, MSG_DONTWAIT), 0) << "silent client " << i << " was let go";
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << i;
        ::close(silent[i]);
    }
    EXPECT_TRUE(master->alive());
}

// A port already taken: the master says so and goes on without the endpoint.
TEST(MetricsEndToEnd, APortTakenIsToldAndTheMasterGoesOn)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "the endpoint is a POSIX matter";
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    auto master = StartWithEndpoint(listen.c_str());
    ASSERT_TRUE(master->waitUntilStarted());
    EXPECT_TRUE(master->waitForLine("* Metrics endpoint " + listen +
                                    " could not be opened: Address already in use. The master goes on without it."));
    Peer launcher("127.0.0.60");
    launcher.send(master->port, Long(199));
    EXPECT_EQ(launcher.receive(), (Bytes{0, 0, 0, 0, 2}));
    ::close(taken);
}

}  // namespace
