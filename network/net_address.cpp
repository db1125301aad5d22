/*
 * Converts IPv4 addresses between text and a NetAddress, whose port is held in network byte order,
 * and compares them. Parsing works on a local copy: the port is cut off at the first colon, the
 * rest is tried as a dotted address, and failing that is looked up as a host name, with or without
 * a time limit. The caller's address is written only once all of that has succeeded.
 */
#include "network/net_address.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {
constexpr std::size_t addressTextSize = 64;
constexpr std::size_t workingCopySize = 128;

// atoi's reading, kept modulo 65536 without atoi's overflow on long digit runs.
std::uint16_t portFromText(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    // Unsigned arithmetic wraps modulo 2^32, a multiple of 65536, so the low 16 bits stay right
    // however many digits follow: "65537" gives 1 and "-1" gives 65535.
    std::uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
    return static_cast<std::uint16_t>(negative ? 0u - value : value);
}
}  // namespace

std::uint16_t NETWORK_HostToNetworkShort(std::uint16_t value)
{
    // Laying the high byte first in memory gives network order on any host: 0x1234 becomes the
    // bytes 12 34, which a little-endian host reads back as 0x3412.
    std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
    std::uint16_t result;
    std::memcpy(&result, bytes, 2);
    return result;
}

std::uint16_t NETWORK_NetworkToHostShort(std::uint16_t value)
{
    std::uint8_t bytes[2];
    std::memcpy(bytes, &value, 2);
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

namespace {
// Decimal digits without leading zeros (at most five); returns the end.
char* writeDecimal(char* out, unsigned value)
{
    // Five places hold the largest port, 65535; to_chars adds no terminator, so the caller must.
    return std::to_chars(out, out + 5, value).ptr;
}
}  // namespace

std::size_t NETWORK_FormatAddress(const NetAddress& address, char out[NETWORK_ADDRESS_TEXT_SIZE])
{
    // Every address is printed on the busiest paths: no format to parse.
    char* end = out;
    for (int i = 0; i < 4; ++i) {
        end = writeDecimal(end, address.octets[i]);
        *end++ = i < 3 ? '.' : ':';
    }
    end = writeDecimal(end, NETWORK_NetworkToHostShort(address.port));
    *end = '\0';
    return static_cast<std::size_t>(end - out);
}

const char* NETWORK_AddressToString(const NetAddress& address)
{
    // The text returned, valid until the next call: not state, as nothing
    // reads it back across calls, so no reset clears it.
    static char text[addressTextSize];
    NETWORK_FormatAddress(address, text);
    return text;
}

namespace {

// A time limit below 0 means none.
bool stringToAddress(const char* text, NetAddress* out, int timeoutMilliseconds, bool* timedOut)
{
    if (timedOut != nullptr)
        *timedOut = false;
    // At most 127 characters pass, leaving room for the terminator in the copy below.
    if (text == nullptr || std::strlen(text) >= workingCopySize)
        return false;
    char copy[workingCopySize];
    std::strcpy(copy, text);

    // Text without a colon keeps port 0.
    std::uint16_t port = 0;
    if (char* colon = std::strchr(copy, ':')) {
        *colon = '\0';
        port = portFromText(colon + 1);
    }

    std::uint8_t octets[4];
    Platform& platform = PLATFORM_Get();
    if (!platform.parseDottedAddress(copy, octets)) {
        if (timeoutMilliseconds < 0) {
            if (!platform.resolveHostName(copy, octets))
                return false;
        } else {
            HostLookup lookup = platform.resolveHostNameWithin(copy, octets, timeoutMilliseconds);
            if (lookup != HostLookup::Found) {
                // Lets the caller tell an expired limit from a lookup that failed otherwise.
                if (timedOut != nullptr)
                    *timedOut = lookup == HostLookup::TimedOut;
                return false;
            }
        }
    }

    std::memcpy(out->octets, octets, 4);
    out->port = NETWORK_HostToNetworkShort(port);
    return true;
}

}  // namespace

bool NETWORK_StringToAddress(const char* text, NetAddress* out)
{
    return stringToAddress(text, out, -1, nullptr);
}

bool NETWORK_StringToAddressWithin(const char* text, NetAddress* out, int timeoutMilliseconds, bool* timedOut)
{
    // A negative limit becomes 0 here, since passed on it would select the unlimited lookup.
    return stringToAddress(text, out, timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds, timedOut);
}

bool NETWORK_CompareAddress(const NetAddress& a, const NetAddress& b, bool ignorePort)
{
    if (std::memcmp(a.octets, b.octets, 4) != 0)
        return false;
    return ignorePort || a.port == b.port;
}
