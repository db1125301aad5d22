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

std::uint16_t NETWORK_HostToNetworkShort(std::uint16_t value);
std::uint16_t NETWORK_NetworkToHostShort(std::uint16_t value);
