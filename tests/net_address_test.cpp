// Address texts, parsing through the platform's resolver, and comparison.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "network/net_address.h"
#include "tests/fake_platform.h"

namespace {

// Checks how addresses become text and numbers, how text becomes an address, and how two addresses
// compare. The tests keep the two byte orders apart: the port is stored in network order and
// printed in host order, while the IP number has its first octet highest. Parsing goes through the
// fake platform's host table, so no real lookup takes place. Text and parsing are checked against
// each other, since parsed addresses are judged by their printed form.
TEST(NetAddress, TextIsDottedOctetsAndTheHostOrderPort)
{
    EXPECT_STREQ(NETWORK_AddressToString(TestAddress("192.168.1.20", 15300)), "192.168.1.20:15300");
    EXPECT_STREQ(NETWORK_AddressToString(TestAddress("255.0.0.255", 65535)), "255.0.0.255:65535");
    EXPECT_STREQ(NETWORK_AddressToString(TestAddress("0.0.0.0", 0)), "0.0.0.0:0");
}

TEST(NetAddress, TextMatchesThePrintfFormOverEveryDigitCount)
{
    // Octets and ports of each length, and their edges, against the format it replaces.
    const unsigned octets[] = {0, 1, 9, 10, 99, 100, 199, 200, 255};
    const unsigned ports[] = {0, 7, 10, 99, 100, 999, 1000, 9999, 10000, 15300, 65535};
    // A fixed seed gives the same addresses in each run, so a failure can be repeated.
    std::uint32_t mix = 1;
    for (unsigned port : ports) {
        for (int n = 0; n < 300; ++n) {
            NetAddress address{};
            for (auto& octet : address.octets) {
                mix = mix * 1664525u + 1013904223u;
                // The upper bits are used because the low bits of such a generator repeat after a
                // few steps. The 9 is the number of entries in `octets` and must change with it.
                octet = static_cast<std::uint8_t>(octets[(mix >> 16) % 9]);
            }
            // The formatter expects the port in network order and turns it back for printing.
            address.port = NETWORK_HostToNetworkShort(static_cast<std::uint16_t>(port));
            char expected[64];
            std::snprintf(expected, sizeof(expected), "%i.%i.%i.%i:%i", address.octets[0], address.octets[1],
                          address.octets[2], address.octets[3], static_cast<int>(port));
            char text[NETWORK_ADDRESS_TEXT_SIZE];
            EXPECT_EQ(NETWORK_FormatAddress(address, text), std::strlen(expected));
            EXPECT_STREQ(text, expected);
            EXPECT_STREQ(NETWORK_AddressToString(address), expected);
        }
    }
}

// 70000 - 65536 = 4464. 99999999999999 leaves 16383, which shows that the number is not first cut
// to the largest 32-bit value, as that would give 65535. A missing or non-numeric port is 0.
TEST(NetAddress, StringToAddressTakesThePortModulo65536)
{
    FakePlatform fake;
    fake.hosts["gameserver.example"] = {10, 9, 8, 7};
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3:0"},
        {"10.1.2.3:15300", "10.1.2.3:15300"},
        {"10.1.2.3:x", "10.1.2.3:0"},
        {"10.1.2.3:70000", "10.1.2.3:4464"},
        {"10.1.2.3:99999999999999", "10.1.2.3:16383"},
        {"gameserver.example:20", "10.9.8.7:20"},
    };
    for (const Case& c : cases) {
        NetAddress address{};
        ASSERT_TRUE(NETWORK_StringToAddress(c.text, &address)) << c.text;
        EXPECT_STREQ(NETWORK_AddressToString(address), c.expected) << c.text;
    }
}

TEST(NetAddress, UnresolvableAndOverlongTextsLeaveTheAddressAlone)
{
    FakePlatform fake;
    // Both names, of 127 and 128 characters, are in the host table, so the longer one can fail
    // only by its length.
    std::string longName(127, 'a');
    fake.hosts[longName] = {1, 2, 3, 4};
    fake.hosts[longName + "a"] = {5, 6, 7, 8};

    NetAddress address = TestAddress("9.9.9.9", 9);
    EXPECT_FALSE(NETWORK_StringToAddress("no.such.host", &address));
    EXPECT_FALSE(NETWORK_StringToAddress((longName + "a").c_str(), &address));
    // Both failed calls were handed this address, and it still holds the value it began with.
    EXPECT_STREQ(NETWORK_AddressToString(address), "9.9.9.9:9");
    EXPECT_TRUE(NETWORK_StringToAddress(longName.c_str(), &address));
    EXPECT_STREQ(NETWORK_AddressToString(address), "1.2.3.4:0");
}

TEST(NetAddress, ComparisonCanIgnoreThePort)
{
    NetAddress a = TestAddress("10.1.2.3", 1000);
    NetAddress b = TestAddress("10.1.2.3", 2000);
    // The last argument says whether the port is ignored; a different octet still counts when it
    // is.
    EXPECT_TRUE(NETWORK_CompareAddress(a, b, true));
    EXPECT_FALSE(NETWORK_CompareAddress(a, b, false));
    EXPECT_TRUE(NETWORK_CompareAddress(a, a, false));
    EXPECT_FALSE(NETWORK_CompareAddress(a, TestAddress("10.1.2.4", 1000), true));
}

TEST(NetAddress, NumbersPutTheFirstOctetHighestAndThePortBelow)
{
    const NetAddress address = TestAddress("10.1.2.3", 0x1234);
    EXPECT_EQ(NETWORK_IpNumber(address), 0x0A010203u);
    // The port goes into the low 16 bits as stored, in network order, so on a little-endian
    // machine 0x1234 appears there as 0x3412.
    EXPECT_EQ(NETWORK_IpAndPortNumber(address), (std::uint64_t{0x0A010203u} << 16) | address.port);
    // Masking low bytes leaves the prefix, which the list index relies on.
    EXPECT_EQ(NETWORK_IpNumber(address) & 0xFFFF0000u, NETWORK_IpNumber(TestAddress("10.1.0.0", 0)));
    // Numeric order follows dotted order: 0x09FFFFFF comes before 0x0A000000.
    EXPECT_LT(NETWORK_IpNumber(TestAddress("9.255.255.255", 0)), NETWORK_IpNumber(TestAddress("10.0.0.0", 0)));
}

}  // namespace
