// IPv4 addresses with a UDP port: the text form, parsing and comparison.
#pragma once

#include <cstddef>
#include <cstdint>

struct NetAddress {
    std::uint8_t octets[4];  // dotted order
    std::uint16_t port;      // network byte order, as the socket API holds it
};

// "%i.%i.%i.%i:%i" in one static buffer that the next call overwrites.
const char* NETWORK_AddressToString(const NetAddress& address);
// The same text into `out`, terminated; returns its length.
constexpr std::size_t NETWORK_ADDRESS_TEXT_SIZE = 22;  // "255.255.255.255:65535"
std::size_t NETWORK_FormatAddress(const NetAddress& address, char out[NETWORK_ADDRESS_TEXT_SIZE]);

// A dotted address or a host name, with an optional ":port". Returns false and
// leaves `out` alone when the host does not resolve or the text is too long.
bool NETWORK_StringToAddress(const char* text, NetAddress* out);
// The time a name's look-up gets where a silent name service must not hold
// the master (the host's own name, the names in the list files).
constexpr int NETWORK_NAME_LOOKUP_LIMIT = 2000;  // milliseconds
// The same with a time limit on a name's look-up; `timedOut` tells whether a
// false result came from the limit.
bool NETWORK_StringToAddressWithin(const char* text, NetAddress* out, int timeoutMilliseconds, bool* timedOut);

bool NETWORK_CompareAddress(const NetAddress& a, const NetAddress& b, bool ignorePort);

// The IP as one number, first octet highest (10.1.2.3 is 0x0A010203), so that
// masking off low bytes leaves a prefix: the one conversion for every index
// and comparison by IP.
constexpr std::uint32_t NETWORK_IpNumber(const NetAddress& address)
{
    return (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
           (std::uint32_t{address.octets[2]} << 8) | address.octets[3];
}
// The IP and the port as one number: the IP number above the port (as the
// address holds it, network byte order), which takes the low 16 bits.
constexpr std::uint64_t NETWORK_IpAndPortNumber(const NetAddress& address)
{
    return (std::uint64_t{NETWORK_IpNumber(address)} << 16) | address.port;
}

std::uint16_t NETWORK_HostToNetworkShort(std::uint16_t value);
std::uint16_t NETWORK_NetworkToHostShort(std::uint16_t value);
