// The metrics endpoint: its HTTP, apart from any socket (how far a request
// head has come, and the whole answer to it), and on POSIX the server that
// the system's platform runs it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

// A request head longer than this is refused: a scraper's is a few hundred bytes.
constexpr std::size_t PLATFORM_METRICS_HEAD_LIMIT = 4096;
// How long a connection has for its request head, and then again for taking
// its answer; a client that says or reads nothing is closed at its bound.
// Connections are served side by side: none waits behind another.
constexpr int PLATFORM_METRICS_CONNECTION_MILLISECONDS = 2000;
// The connections held at once, from one address and from all: a new one
// past either bound takes the place of the idlest it competes with (the one
// that has sent or taken nothing for longest, the oldest of those alike), so
// that clients who connect and say nothing cannot keep a scraper out.
constexpr std::size_t PLATFORM_METRICS_MOST_CONNECTIONS = 64;
constexpr std::size_t PLATFORM_METRICS_MOST_PER_ADDRESS = 8;

// What the endpoint knows of a connection it holds, to choose which gives way.
struct MetricsConnection {
    std::uint32_t address;       // the client's IPv4 address, as the socket gives it
    std::uint64_t opened;        // when it was taken in, and when it last sent or took
    std::uint64_t lastActivity;  // bytes, on one clock
};
// With a new connection from `address` to take in, the index in `held` of
// the one that gives way for it, or -1 when there is room for both.
int PLATFORM_MetricsConnectionToDrop(std::span<const MetricsConnection> held, std::uint32_t address);

// How a request head ended: with its empty line, past the limit, or cut short
// by the client's end of the connection.
enum class MetricsHead { Complete, TooLong, Cut };

// The length of the head at the start of `received`, up to and with its empty
// line (CR LF or a bare LF); 0 while that has not come.
std::size_t PLATFORM_MetricsHeadLength(std::string_view received);

// The whole answer, closing the connection, to `head`: the text for GET (and
// its head alone for HEAD) of /metrics, 404 for another path, 405 for another
// method, 400 for anything that is no request, 431 for a head past the limit,
// 503 while `text` is null (nothing published yet).
std::string PLATFORM_MetricsAnswer(std::string_view head, MetricsHead how, const std::string* text);

#if !defined(_WIN32)
// The endpoint on POSIX sockets: a listener and a thread of its own that
// serves every connection it holds at once, each within
// `connectionMilliseconds` for its head and as long again for its answer.
class MetricsEndpointServer {
public:
    MetricsEndpointServer();
    ~MetricsEndpointServer();  // stops
    MetricsEndpointServer(const MetricsEndpointServer&) = delete;
    MetricsEndpointServer& operator=(const MetricsEndpointServer&) = delete;

    Platform::EndpointStart start(const std::uint8_t octets[4], std::uint16_t portNetOrder,
                                  std::uint16_t* boundPortNetOrder, int* errorNumber,
                                  int connectionMilliseconds = PLATFORM_METRICS_CONNECTION_MILLISECONDS);
    void publish(std::string text);
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};
#endif
