// The metrics endpoint: the answer to each kind of request head, and on POSIX
// the server itself over loopback TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/metrics_endpoint.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

const std::string published = "# HELP x_total X.\n# TYPE x_total counter\nx_total 3\n";

struct Parsed {
    std::string status;  // the status line
    std::string headers; // the header lines, each ending in CR LF
    std::string body;
};

Parsed Parse(const std::string& answer)
{
    Parsed parsed;
    const std::size_t line = answer.find("\r\n");
    const std::size_t end = answer.find("\r\n\r\n");
    if (line == std::string::npos || end == std::string::npos)
        return {answer, {}, {}};
    parsed.status = answer.substr(0, line);
    parsed.headers = answer.substr(line, end + 2 - line);  // from the status line's CR LF to the last header's
    parsed.body = answer.substr(end + 4);
    return parsed;
}

TEST(MetricsEndpoint, EachRequestGetsItsAnswer)
{
    const char* text = "text/plain; charset=utf-8";
    const char* metrics = "text/plain; version=0.0.4; charset=utf-8";
    struct Case {
        std::string head;
        MetricsHead how;
        bool havePublished;
        const char* status;
        const char* type;
        bool withBody;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", MetricsHead::Complete, true,
         "HTTP/1.1 200 OK", metrics, true},
        {"GET /metrics HTTP/1.0\n\n", MetricsHead::Complete, true, "HTTP/1.1 200 OK", metrics, true},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 200 OK", metrics, true},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 200 OK", metrics, false},
        {"GET / HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 404 Not Found", text, true},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 404 Not Found", text, true},
        {"GET /Metrics HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 404 Not Found", text, true},
        {"GET /metricsx HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 404 Not Found", text, true},
        {"HEAD /other HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 404 Not Found", text, false},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", MetricsHead::Complete, true,
         "HTTP/1.1 405 Method Not Allowed", text, true},
        {"get /metrics HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 405 Method Not Allowed", text, true},
        {"GET /metrics HTTP/2.0\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 400 Bad Request", text, true},
        {"GET /metrics\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 400 Bad Request", text, true},
        {"GET  /metrics HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 400 Bad Request", text, true},
        {"GET /metrics HTTP/1.1 \r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 400 Bad Request", text, true},
        {"GET metrics HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 400 Bad Request", text, true},
        {"G(T /metrics HTTP/1.1\r\n\r\n", MetricsHead::Complete, true, "HTTP/1.1 400 Bad Request", text, true},
        {std::string("\x16\x03\x01\x00\xa5\x01\n\n", 8), MetricsHead::Complete, true, "HTTP/1.1 400 Bad Request", text,
         true},
        {"GET /metrics HTTP/1.1\r\nHost", MetricsHead::Cut, true, "HTTP/1.1 400 Bad Request", text, true},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'x'), MetricsHead::TooLong, true,
         "HTTP/1.1 431 Request Header Fields Too Large", text, true},
        {"GET /metrics HTTP/1.1\r\n\r\n", MetricsHead::Complete, false, "HTTP/1.1 503 Service Unavailable", text,
         true},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", MetricsHead::Complete, false, "HTTP/1.1 503 Service Unavailable", text,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 40));
        const Parsed answer = Parse(PLATFORM_MetricsAnswer(c.head, c.how, c.havePublished ? &published : nullptr));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.headers.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos)
            << answer.headers;
        EXPECT_NE(answer.headers.find("\r\nConnection: close\r\n"), std::string::npos) << answer.headers;
        if (c.withBody) {
            EXPECT_EQ(answer.body == published, std::string(c.status) == "HTTP/1.1 200 OK");
            EXPECT_NE(answer.body, "");
        } else {
            EXPECT_EQ(answer.body, "");
        }
        // The length is the body's, also where HEAD leaves the body out: that of the same GET.
        std::string asGet = c.head;
        if (!c.withBody)
            asGet.replace(0, 4, "GET");
        const std::size_t length =
            Parse(PLATFORM_MetricsAnswer(asGet, c.how, c.havePublished ? &published : nullptr)).body.size();
        EXPECT_NE(answer.headers.find("\r\nContent-Length: " + std::to_string(length) + "\r\n"), std::string::npos)
            << answer.headers;
        const bool allows = answer.headers.find("\r\nAllow: GET, HEAD\r\n") != std::string::npos;
        EXPECT_EQ(allows, std::string(c.status).find(" 405 ") != std::string::npos) << answer.headers;
    }
}

TEST(MetricsEndpoint, TheHeadEndsAtItsFirstEmptyLine)
{
    struct Case {
        std::string received;
        std::size_t length;
    } cases[] = {
        {"", 0},
        {"GET / HTTP/1.1\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\n\n", 16},
        {"GET / HTTP/1.1\r\nHost: a\n\r\nbody", 26},
        {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 18},
        {"\n\n", 2},
        {"\r\n\r\n", 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PLATFORM_MetricsHeadLength(c.received), c.length) << c.received;
}

// The bounds as the guide gives them: 64 connections held, 8 from one address.
TEST(MetricsEndpoint, ANewConnectionPastABoundTakesThePlaceOfTheIdlestItCompetesWith)
{
    auto held = [](std::size_t count, std::uint32_t address) {
        std::vector<MetricsConnection> connections;
        for (std::size_t i = 0; i < count; ++i)
            connections.push_back({address + static_cast<std::uint32_t>(i), 100 + i, 1000 + i});
        return connections;
    };
    struct Case {
        const char* name;
        std::vector<MetricsConnection> held;
        std::uint32_t address;
        int dropped;
    };
    std::vector<MetricsConnection> sevenOfOne(7, MetricsConnection{5, 0, 0});
    std::vector<MetricsConnection> eightOfOne = sevenOfOne;
    eightOfOne.push_back({5, 0, 0});
    for (std::size_t i = 0; i < eightOfOne.size(); ++i)
        eightOfOne[i] = {5, 10 + i, i == 3 ? 1u : 50 + i};  // the fourth has been idle longest
    std::vector<MetricsConnection> alike = held(64, 1);
    for (MetricsConnection& connection : alike)
        connection.lastActivity = 7;  // idle alike: the oldest gives way
    alike[9].opened = 3;
    std::vector<MetricsConnection> fullWithEight = held(56, 100);
    for (std::size_t i = 0; i < 8; ++i)
        fullWithEight.push_back({5, 1, 2000 + i});
    const Case cases[] = {
        {"room", held(63, 1), 900, -1},
        {"all held", held(64, 1), 900, 0},
        {"seven of one address", sevenOfOne, 5, -1},
        {"eight of one address", eightOfOne, 5, 3},
        {"eight of another address", eightOfOne, 6, -1},
        {"all held, idle alike", alike, 900, 9},
        {"all held, eight of the newcomer's address", fullWithEight, 5, 56},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PLATFORM_MetricsConnectionToDrop(c.held, c.address), c.dropped) << c.name;
}

#if !defined(_WIN32)
// A client of the server on 127.0.0.1, from 127.0.0.1 or another loopback
// address, every wait bounded.
class Client {
public:
    explicit Client(std::uint16_t port, const char* from = nullptr)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // Whether the server still holds the connection: nothing to read yet, no close.
    bool heldOpen() const
    {
        char byte;
        const ssize_t got = ::recv(socket_, &byte, 1, MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    ~Client() { ::close(socket_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int socketForTest() const { return socket_; }
    void send(const std::string& bytes) { (void)::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the server closes, or what came within 10 s.
    std::string readAll()
    {
        std::string all;
        char block[4096];
        for (;;) {
            pollfd wait{socket_, POLLIN, 0};
            if (::poll(&wait, 1, 10000) <= 0)
                return all;
            const ssize_t got = ::recv(socket_, block, sizeof(block), 0);
            if (got <= 0) {
                closedCleanly_ = got == 0;
                return all;
            }
            all.append(block, static_cast<std::size_t>(got));
        }
    }
    // The last readAll() ended at the server's orderly close, not at a reset or the time limit.
    bool closedCleanly() const { return closedCleanly_; }

private:
    int socket_ = -1;
    bool connected_ = false;
    bool closedCleanly_ = false;
};

class MetricsServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::uint8_t loopback[4] = {127, 0, 0, 1};
        std::uint16_t bound = 0;
        int error = 0;
        // A short bound on each connection keeps the silent clients' cases quick.
        ASSERT_EQ(server.start(loopback, 0, &bound, &error, 300), Platform::EndpointStart::Started) << error;
        port = ntohs(bound);
        ASSERT_NE(port, 0);
    }

    std::string get(const std::string& head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    {
        Client client(port);
        EXPECT_TRUE(client.connected());
        client.send(head);
        return client.readAll();
    }

    MetricsEndpointServer server;
    std::uint16_t port = 0;
};

TEST_F(MetricsServer, ServesTheTextLastPublished)
{
    EXPECT_EQ(Parse(get()).status, "HTTP/1.1 503 Service Unavailable");
    server.publish(published);
    Parsed answer = Parse(get());
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, published);
    server.publish("y 1\n");
    EXPECT_EQ(Parse(get()).body, "y 1\n");
    EXPECT_EQ(Parse(get("GET /other HTTP/1.1\r\n\r\n")).status, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(Parse(get("DELETE /metrics HTTP/1.1\r\n\r\n")).status, "HTTP/1.1 405 Method Not Allowed");
}

// The head may come in pieces, and what follows it is read away before the close.
TEST_F(MetricsServer, AHeadInPiecesAndBytesBehindItAreAnswered)
{
    server.publish(published);
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send("GET /met");
    client.send("rics HTTP/1.1\r\n");
    client.send("\r\nand more bytes that are no part of any request");
    const Parsed answer = Parse(client.readAll());
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, published);

    // Far more than the head's bound behind it, all sent before the answer is read.
    Client eager(port);
    ASSERT_TRUE(eager.connected());
    eager.send("GET /metrics HTTP/1.1\r\n\r\n" + std::string(256 * 1024, 'x'));
    EXPECT_EQ(Parse(eager.readAll()).body, published);
    EXPECT_TRUE(eager.closedCleanly());
}

TEST_F(MetricsServer, AHeadPastTheLimitIsRefused)
{
    server.publish(published);
    const std::string within = "GET /metrics HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    const std::string longest = within + std::string(PLATFORM_METRICS_HEAD_LIMIT - within.size() - end.size(), 'x') + end;
    EXPECT_EQ(Parse(get(longest)).status, "HTTP/1.1 200 OK");
    const std::string tooLong = within + std::string(PLATFORM_METRICS_HEAD_LIMIT - within.size() - end.size() + 1, 'x') + end;
    EXPECT_EQ(Parse(get(tooLong)).status, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(Parse(get(std::string(64 * 1024, 'G'))).status, "HTTP/1.1 431 Request Header Fields Too Large");
}

// Clients that say nothing, or only part of a head, are dropped at their
// bound, as is one that does not close once answered; the one behind them is served.
TEST_F(MetricsServer, SilentClientsHoldTheNextOneOnlyForTheirBound)
{
    server.publish(published);
    Client silent(port);
    Client partial(port);
    Client deaf(port);  // asks, and neither reads nor closes
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(partial.connected());
    ASSERT_TRUE(deaf.connected());
    partial.send("GET /metrics HTTP/1.1\r\n");
    deaf.send("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Parse(get()).body, published);
    EXPECT_EQ(silent.readAll(), "");
    EXPECT_EQ(partial.readAll(), "");
    EXPECT_EQ(Parse(deaf.readAll()).body, published);
}

// A client that ends its side after part of a head is answered as no
// request; one that ends it at once, as a port probe does, gets nothing.
TEST_F(MetricsServer, AHeadCutShortIsNoRequestAndNoHeadGetsNothing)
{
    server.publish(published);
    struct Case {
        const char* sent;
        const char* status;  // "": no answer at all
    } cases[] = {{"GET /metrics HT", "HTTP/1.1 400 Bad Request"}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Client client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.sent);
        ::shutdown(client.socketForTest(), SHUT_WR);
        const std::string answer = client.readAll();
        EXPECT_EQ(answer.empty() ? "" : Parse(answer).status, c.status) << answer;
        EXPECT_TRUE(client.closedCleanly());
    }
}

// A stop ends the connection being served at once, however long its bound:
// the loop's thread may be the one that stops it.
TEST(MetricsServerStop, EndsTheConnectionBeingServed)
{
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    MetricsEndpointServer server;
    std::uint16_t bound = 0;
    int error = 0;
    ASSERT_EQ(server.start(loopback, 0, &bound, &error, 24 * 3600 * 1000), Platform::EndpointStart::Started);
    Client waiting(ntohs(bound));
    ASSERT_TRUE(waiting.connected());
    waiting.send("GET /metrics HTTP/1.1\r\n");
    // Time for the server to take the connection in; the test holds either way.
    ::usleep(100 * 1000);
    server.stop();
    EXPECT_EQ(waiting.readAll(), "");
    EXPECT_TRUE(waiting.closedCleanly());
}

// Connections are served side by side: fifty clients from as many
// addresses that say nothing, held open, keep no scrape waiting; past the
// bounds, the idlest gives way to the newcomer.
TEST(MetricsServerHeld, SilentClientsHoldNoScrapeAndTheIdlestGiveWayAtTheBounds)
{
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    MetricsEndpointServer server;
    std::uint16_t bound = 0;
    int error = 0;
    // Bounds far longer than the test: a silent client is closed only to make room.
    ASSERT_EQ(server.start(loopback, 0, &bound, &error, 600 * 1000), Platform::EndpointStart::Started) << error;
    const std::uint16_t port = ntohs(bound);
    server.publish(published);
    auto scrape = [port] {
        Client client(port);
        EXPECT_TRUE(client.connected());
        client.send("GET /metrics HTTP/1.1\r\n\r\n");
        return Parse(client.readAll()).body;
    };

    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 50; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        silent.push_back(std::make_unique<Client>(port, from.c_str()));
        ASSERT_TRUE(silent.back()->connected());
    }
    EXPECT_EQ(scrape(), published);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(silent[static_cast<std::size_t>(i)]->heldOpen()) << "silent client " << i;

    // Eight from one address are held; a ninth takes the first one's place.
    std::vector<std::unique_ptr<Client>> sameAddress;
    for (int i = 0; i < 9; ++i) {
        sameAddress.push_back(std::make_unique<Client>(port, "127.0.2.1"));
        ASSERT_TRUE(sameAddress.back()->connected());
        EXPECT_EQ(scrape(), published);  // each taken in before the next comes
    }
    EXPECT_EQ(sameAddress[0]->readAll(), "");
    EXPECT_TRUE(sameAddress[0]->closedCleanly());
    for (int i = 1; i < 9; ++i)
        EXPECT_TRUE(sameAddress[static_cast<std::size_t>(i)]->heldOpen()) << "client " << i << " of one address";

    // 58 held now; six more fill the 64, and each one after takes the place
    // of the idlest, the oldest silent ones first.
    for (int i = 50; i < 58; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        silent.push_back(std::make_unique<Client>(port, from.c_str()));
        ASSERT_TRUE(silent.back()->connected());
    }
    EXPECT_EQ(silent[0]->readAll(), "");
    EXPECT_EQ(silent[1]->readAll(), "");
    EXPECT_TRUE(silent[2]->heldOpen());
    EXPECT_TRUE(silent[57]->heldOpen());
    EXPECT_EQ(scrape(), published);
}

// A server on 127.0.0.1 whose bounds are far longer than any test: a
// connection is closed only to make room, or by its client.
class HeldServer {
public:
    HeldServer(int connectionMilliseconds = 600 * 1000)
    {
        const std::uint8_t loopback[4] = {127, 0, 0, 1};
        std::uint16_t bound = 0;
        int error = 0;
        started = server.start(loopback, 0, &bound, &error, connectionMilliseconds) == Platform::EndpointStart::Started;
        port = ntohs(bound);
        server.publish(published);
    }
    std::string scrape()
    {
        Client client(port);
        EXPECT_TRUE(client.connected());
        client.send("GET /metrics HTTP/1.1\r\n\r\n");
        return Parse(client.readAll()).body;
    }

    MetricsEndpointServer server;
    bool started = false;
    std::uint16_t port = 0;
};

// Once the answer is out, the server ends its side at once: a client that
// reads until the end needs no bound to pass.
TEST(MetricsServerHeld, TheServerEndsItsSideOnceTheAnswerIsOut)
{
    HeldServer held;
    ASSERT_TRUE(held.started);
    Client client(held.port);
    ASSERT_TRUE(client.connected());
    client.send("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Parse(client.readAll()).body, published);
    EXPECT_TRUE(client.closedCleanly()) << "the end came only with the client's time limit";
}

// A client that has sent part of its head is not idle: at the bound on one
// address the idlest silent one gives way, not the oldest.
TEST(MetricsServerHeld, AClientThatSendsIsNotTheIdlest)
{
    HeldServer held;
    ASSERT_TRUE(held.started);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(held.port, "127.0.3.1"));
        ASSERT_TRUE(clients.back()->connected());
        EXPECT_EQ(held.scrape(), published);  // each taken in before the next comes
    }
    clients[0]->send("GET /met");
    EXPECT_EQ(held.scrape(), published);  // read by the server before the newcomer comes
    Client newcomer(held.port, "127.0.3.1");
    ASSERT_TRUE(newcomer.connected());
    EXPECT_EQ(held.scrape(), published);
    EXPECT_TRUE(clients[0]->heldOpen());
    for (int i = 2; i < 8; ++i)
        EXPECT_TRUE(clients[static_cast<std::size_t>(i)]->heldOpen()) << "client " << i;
    EXPECT_EQ(clients[1]->readAll(), "");
    EXPECT_TRUE(clients[1]->closedCleanly());
}


TEST_F(MetricsServer, APortInUseFailsWithItsErrorAndAStoppedServerListensNoMore)
{
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    MetricsEndpointServer second;
    std::uint16_t bound = 0;
    int error = 0;
    EXPECT_EQ(second.start(loopback, htons(port), &bound, &error), Platform::EndpointStart::Failed);
    EXPECT_EQ(error, EADDRINUSE);

    server.stop();
    Client refused(port);
    EXPECT_FALSE(refused.connected());
    // Stopped, the port can be had again.
    EXPECT_EQ(second.start(loopback, htons(port), &bound, &error), Platform::EndpointStart::Started) << error;
    EXPECT_EQ(ntohs(bound), port);
}
#endif

}  // namespace
