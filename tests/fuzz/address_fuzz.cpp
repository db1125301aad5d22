// Address texts: NETWORK_StringToAddress on arbitrary text, against the
// resolver seam's answers (a fixed table, no look-ups), and the round trip of
// NETWORK_AddressToString through it for any address.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "network/net_address.h"
#include "tests/fake_platform.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Built on the first call and not destroyed, so the fake stays installed across all inputs of the
// run.
FakePlatform& platform()
{
    static FakePlatform* fake = [] {
        auto* made = new FakePlatform();
        made->hosts["localhost"] = {127, 0, 0, 1};
        made->hosts["master.example"] = {192, 0, 2, 1};
        made->hosts["a"] = {203, 0, 113, 9};
        // The trailing space makes the dotted parser refuse this text, so it must reach the host
        // table and give an address other than 10.0.0.1.
        made->hosts["10.0.0.1 "] = {198, 51, 100, 7};
        // inet_addr cannot tell this address from its failure; the name
        // service answers a dotted text itself.
        made->hosts["255.255.255.255"] = {255, 255, 255, 255};
        return made;
    }();
    return *fake;
}

// atoi's leading digits, kept modulo 65536.
std::uint16_t expectedPort(const char* text)
{
    // The same white space that atoi skips: the blank and the characters from tab to carriage
    // return.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    std::uint32_t value = 0;
    // Reducing at every digit keeps the value from overflowing on long numbers without changing
    // the result modulo 65536: "65537" gives 1.
    for (; *text >= '0' && *text <= '9'; ++text)
        value = (value * 10 + static_cast<std::uint32_t>(*text - '0')) & 0xFFFF;
    // A minus sign wraps around, so "-1" gives 65535.
    return static_cast<std::uint16_t>(negative ? (0x10000 - value) & 0xFFFF : value);
}

bool sameAddress(const NetAddress& a, const NetAddress& b)
{
    return std::memcmp(a.octets, b.octets, 4) == 0 && a.port == b.port;
}

void checkText(const std::string& text)
{
    // A recognisable filling, so that a failed parse that still writes to its output is noticed.
    const NetAddress untouched{{1, 2, 3, 4}, 0x5555};
    NetAddress out = untouched;
    const bool parsed = NETWORK_StringToAddress(text.c_str(), &out);

    // What the text should give, from the seam's own answers.
    bool expected = false;
    NetAddress model = untouched;
    // Texts of 128 characters or more are expected to be refused, whatever they hold.
    if (text.size() < 128) {
        std::string host = text;
        std::uint16_t port = 0;
        // The first colon splits the text: "a:80:9" is host "a" with port 80, as the digits end at
        // the second colon.
        std::size_t colon = text.find(':');
        if (colon != std::string::npos) {
            host = text.substr(0, colon);
            port = expectedPort(text.c_str() + colon + 1);
        }
        std::uint8_t octets[4];
        // The dotted form is tried before the host table. It may write some octets and then
        // refuse, so the model takes them over only after a success.
        expected = platform().parseDottedAddress(host.c_str(), octets) || platform().resolveHostName(host.c_str(), octets);
        if (expected) {
            std::memcpy(model.octets, octets, 4);
            model.port = NETWORK_HostToNetworkShort(port);
        }
    }
    FUZZ_CHECK(parsed == expected, "\"%s\" parsed %d, expected %d", text.c_str(), parsed, expected);
    // Holds for refused texts too, where both sides must still carry the filling.
    FUZZ_CHECK(sameAddress(out, model), "\"%s\" gave %s", text.c_str(), NETWORK_AddressToString(out));

    NetAddress within = untouched;
    // Starts as true so that the call has to clear it. The fake has no silent or delayed hosts
    // here, so no look-up can run out of time.
    bool timedOut = true;
    const bool parsedWithin = NETWORK_StringToAddressWithin(text.c_str(), &within, 2000, &timedOut);
    FUZZ_CHECK(parsedWithin == parsed && sameAddress(within, out) && !timedOut,
               "\"%s\": the look-up with a time limit answers otherwise", text.c_str());
}

void checkRoundTrip(const NetAddress& address)
{
    // Copied into a string so that later conversions in this function cannot change it.
    const std::string text = NETWORK_AddressToString(address);
    unsigned a, b, c, d, port;
    char tail;
    // Exactly five conversions: a sixth would mean that something follows the port.
    FUZZ_CHECK(std::sscanf(text.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) == 5,
               "not in the address form: \"%s\"", text.c_str());
    char canonical[64];
    std::snprintf(canonical, sizeof(canonical), "%u.%u.%u.%u:%u", address.octets[0], address.octets[1],
                  address.octets[2], address.octets[3], NETWORK_NetworkToHostShort(address.port));
    FUZZ_CHECK(text == canonical, "\"%s\" instead of \"%s\"", text.c_str(), canonical);

    NetAddress back{};
    FUZZ_CHECK(NETWORK_StringToAddress(text.c_str(), &back), "\"%s\" does not read back", text.c_str());
    FUZZ_CHECK(sameAddress(back, address), "\"%s\" reads back as %s", text.c_str(), NETWORK_AddressToString(back));
    FUZZ_CHECK(NETWORK_CompareAddress(back, address, false) && NETWORK_CompareAddress(back, address, true),
               "an address unequal to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The fake must be installed before the first address call below, or look-ups would not go to
    // its table.
    platform();
    FuzzInput input(data, size);

    // The first six bytes as an address and a port, the whole input as a text.
    NetAddress address{};
    for (std::uint8_t& octet : address.octets)
        octet = input.byte();
    address.port = input.shortValue();
    checkRoundTrip(address);

    // The cap of 300 lies well above the 128-character limit, so overlong texts are tried too.
    std::string text(reinterpret_cast<const char*>(data), size < 300 ? size : 300);
    text = text.c_str();  // a C text ends at its first NUL
    checkText(text);

    NetAddress parsed{};
    if (NETWORK_StringToAddress(text.c_str(), &parsed)) {
        checkRoundTrip(parsed);
        NetAddress otherPort = parsed;
        // Flipping the lowest bit yields a port that differs from the original for any value.
        otherPort.port = static_cast<std::uint16_t>(parsed.port ^ 1);
        FUZZ_CHECK(NETWORK_CompareAddress(parsed, otherPort, true) && !NETWORK_CompareAddress(parsed, otherPort, false),
                   "the port is not ignored, or not compared, as asked");
    }
    // Discards whatever was printed, so the recorded text does not grow from one input to the
    // next.
    platform().takeConsole();
    return 0;
}
