// The metrics endpoint: its HTTP, apart from any socket (how far a request
// head has come, and the whole answer to it), and on POSIX the server that
// the system's platform runs it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

// A request head longer than this is refused: a scraper's is a few hundred bytes.
constexpr std::size_t PLATFORM_METRICS_HEAD_LIMIT = 4096;
// What one connection may take, its reads and writes together; the next
// client waits at most this long behind one that says or reads nothing.
constexpr int PLATFORM_METRICS_CONNECTION_MILLISECONDS = 2000;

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
// serves one connection at a time within `connectionMilliseconds`.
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
