/*
 * Reads the head of an HTTP request, builds the reply to it as one string, and picks which held
 * connection gives way to a new one. Nothing here keeps state or touches a socket, so each result
 * rests on the arguments alone. The server asks PLATFORM_MetricsHeadLength after each read until
 * it is non-zero, cuts its bytes to that length and passes them to PLATFORM_MetricsAnswer. There
 * the checks run from request line to method to path to text, and the first that fails decides the
 * status.
 */
#include "platform/metrics_endpoint.h"

namespace {

constexpr std::string_view metricsPath = "/metrics";

bool isTokenCharacter(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The view ends before the literal's terminator, so a NUL byte is not found and is refused.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!isTokenCharacter(c))
            return false;
    return true;
}

// A request target in origin form: a slash, then visible characters only.
bool isTarget(std::string_view text)
{
    if (text.empty() || text[0] != '/')
        return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    return true;
}

// `extraHeaders` goes in as it stands, so each header in it must bring its own CR LF.
// Content-Length counts `body` even when `withBody` is false.
std::string answer(const char* status, std::string_view extraHeaders, const char* type, std::string_view body,
                   bool withBody)
{
    std::string text = "HTTP/1.1 ";
    text += status;
    text += "\r\nContent-Type: ";
    text += type;
    text += "\r\nContent-Length: ";
    text += std::to_string(body.size());
    text += "\r\n";
    text += extraHeaders;
    text += "Connection: close\r\n\r\n";
    if (withBody)
        text += body;
    return text;
}

// An answer to HEAD has the headers of the body it leaves out.
std::string refusal(const char* status, std::string_view body, std::string_view extraHeaders = {},
                    bool withBody = true)
{
    return answer(status, extraHeaders, "text/plain; charset=utf-8", body, withBody);
}

}  // namespace

std::size_t PLATFORM_MetricsHeadLength(std::string_view received)
{
    // The first empty line ends the head, whichever line ends are used.
    for (std::size_t at = received.find('\n'); at != std::string_view::npos; at = received.find('\n', at + 1)) {
        // In "a\r\n\r\n" the first newline is at 2 and the next two bytes are CR LF, so the length
        // is 5. With the last byte still to come the bounds checks fail and the result is 0; the
        // next call scans from the start again.
        if (at + 1 < received.size() && received[at + 1] == '\n')
            return at + 2;
        if (at + 2 < received.size() && received[at + 1] == '\r' && received[at + 2] == '\n')
            return at + 3;
    }
    return 0;
}

std::string PLATFORM_MetricsAnswer(std::string_view head, MetricsHead how, const std::string* text)
{
    if (how == MetricsHead::TooLong)
        return refusal("431 Request Header Fields Too Large", "The request head is too long.\n");
    const std::size_t lineEnd = head.find('\n');
    if (how != MetricsHead::Complete || lineEnd == std::string_view::npos)
        return refusal("400 Bad Request", "No request.\n");
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);

    // METHOD SP TARGET SP HTTP/1.x, one space each.
    const std::size_t first = line.find(' ');
    // A missing first space is carried into `second`, so the one test below covers both.
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return refusal("400 Bad Request", "No request.\n");
    const std::string_view method = line.substr(0, first);
    // For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, which gives 8 characters from 4. A
    // doubled space leaves the target empty, and a third one ends up in the version; both are
    // refused below.
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    // The size is tested first, so that `version[7]` exists when it is read.
    const bool http1 = version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= '0' &&
                       version[7] <= '9';
    if (!isToken(method) || !isTarget(target) || !http1)
        return refusal("400 Bad Request", "No request.\n");

    const bool headOnly = method == "HEAD";
    if (method != "GET" && !headOnly)
        return refusal("405 Method Not Allowed", "Only GET and HEAD are answered.\n", "Allow: GET, HEAD\r\n");
    // Without a '?' find gives npos and the whole target is kept; "/metrics?x=1" becomes
    // "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != metricsPath)
        return refusal("404 Not Found", "The metrics are at /metrics.\n", {}, !headOnly);
    // Tested after the path, so a wrong path gets 404 even before any text is published.
    if (text == nullptr)
        return refusal("503 Service Unavailable", "No metrics yet.\n", {}, !headOnly);
    return answer("200 OK", {}, "text/plain; version=0.0.4; charset=utf-8", *text, !headOnly);
}

int PLATFORM_MetricsConnectionToDrop(std::span<const MetricsConnection> held, std::uint32_t address)
{
    // The idlest of those for which `competes` holds, the oldest of equals.
    auto idlest = [&held](auto competes) {
        int chosen = -1;
        for (std::size_t index = 0; index < held.size(); ++index) {
            const MetricsConnection& connection = held[index];
            if (!competes(connection))
                continue;
            if (chosen < 0) {
                chosen = static_cast<int>(index);
                continue;
            }
            const MetricsConnection& best = held[static_cast<std::size_t>(chosen)];
            // On a full tie the earlier index stays chosen.
            if (connection.lastActivity < best.lastActivity ||
                (connection.lastActivity == best.lastActivity && connection.opened < best.opened))
                chosen = static_cast<int>(index);
        }
        return chosen;
    };
    std::size_t sameAddress = 0;
    for (const MetricsConnection& connection : held)
        sameAddress += connection.address == address ? 1 : 0;
    // This bound comes first: an address already holding 8 loses one of its own, even when all 64
    // places are taken, and pushes out no other client.
    if (sameAddress >= PLATFORM_METRICS_MOST_PER_ADDRESS)
        return idlest([address](const MetricsConnection& connection) { return connection.address == address; });
    if (held.size() >= PLATFORM_METRICS_MOST_CONNECTIONS)
        return idlest([](const MetricsConnection&) { return true; });
    return -1;
}
