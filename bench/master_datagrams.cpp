#include "bench/master_datagrams.h"

#include <cstring>

#include "banlist/ban_lists.h"
#include "master/banlist_delivery.h"
#include "master/dispatcher.h"
#include "master/master.h"
#include "master/server_list.h"
#include "master/server_registry.h"
#include "network/huffman.h"
#include "network/net_buffer.h"
#include "network/udp.h"
#include "platform/platform.h"
#include "query/requests.h"

namespace bench {

namespace {

// Stands in for the system while the master's writers run in this process:
// keeps every datagram they send and nothing they print.
class CapturingPlatform final : public Platform {
public:
    std::vector<Bytes> sent;

    bool startSockets() override { return true; }
    // No method of this class looks at the handle, so its value has no effect here.
    PlatformSocket openUdpSocket() override { return 3; }
    bool setBroadcast(PlatformSocket) override { return true; }
    bool bindSocket(PlatformSocket, const std::uint8_t*, std::uint16_t) override { return true; }
    bool setNonBlocking(PlatformSocket) override { return true; }
    // With receiveFrom() and lastSocketError() this presents a socket on which nothing has
    // arrived.
    bool waitReadable(PlatformSocket, int) override { return false; }
    std::int32_t receiveFrom(PlatformSocket, std::uint8_t*, std::int32_t, std::uint8_t*, std::uint16_t*) override
    {
        return -1;
    }
    std::int32_t sendTo(PlatformSocket, const std::uint8_t* bytes, std::int32_t length, const std::uint8_t*,
                        std::uint16_t) override
    {
        // Copies the bytes, as the buffer belongs to the caller. Returning the full length reports
        // a complete send.
        sent.emplace_back(bytes, bytes + length);
        return length;
    }
    bool socketPort(PlatformSocket, std::uint16_t* port) override
    {
        *port = 0;
        return true;
    }
    SocketError lastSocketError() override { return {SocketCondition::WouldBlock, 0}; }
    int errorNumber() override { return 0; }
    const char* errorText(int) override { return ""; }
    bool hostName(char* buffer, std::size_t size) override
    {
        std::strncpy(buffer, "localhost", size);
        return true;
    }
    bool parseDottedAddress(const char*, std::uint8_t*) override { return false; }
    bool resolveHostName(const char*, std::uint8_t*) override { return false; }
    // The clock stands still and the random number is constant, so neither makes two captures of
    // the same input differ.
    std::uint64_t milliseconds() override { return 0; }
    std::uint32_t strongRandom32() override { return 0; }
    void writeConsole(const char*, std::size_t) override {}
};

// Runs `write` with the capturing platform in place and the master's send
// buffer ready, and returns what it sent.
template <typename Write>
std::vector<Bytes> capture(Write write)
{
    BENCH_EnsureCodec();
    CapturingPlatform platform;
    PLATFORM_Install(&platform);
    // sendBuffer is set up on first use and kept; clearing it on each call keeps an earlier
    // message out of this one.
    if (sendBuffer.storage == nullptr)
        NETWORK_InitBuffer(&sendBuffer, MASTER_SEND_BUFFER_SIZE, NET_BUFFER_WRITE);
    NETWORK_ClearBuffer(&sendBuffer);
    write();
    // `platform` is a local object, so it must be uninstalled before the function returns and
    // destroys it.
    PLATFORM_Install(nullptr);
    return platform.sent;
}

// Takes the address from its highest byte down: 0x7F000001 becomes octets 127, 0, 0, 1. The port
// is stored in network byte order.
NetAddress netAddress(const ServerAddress& address)
{
    NetAddress net{};
    for (int i = 0; i < 4; ++i)
        net.octets[i] = static_cast<std::uint8_t>(address.ip >> (24 - 8 * i));
    net.port = NETWORK_HostToNetworkShort(address.port);
    return net;
}

// The master's functions need an addressee, but the capture keeps only the bytes, so this address
// is not recorded.
const NetAddress recipient = netAddress({(127u << 24) | 1u, 20000});

// Replaces whatever the global list held; the caller clears it again after the capture.
void fillServerList(const std::vector<ServerAddress>& listed)
{
    serverList.clear();
    for (const ServerAddress& address : listed) {
        ServerEntry entry;
        entry.address = netAddress(address);
        entry.enforcesBanList = true;
        entry.hasEnforcementByte = true;
        serverList.insert(entry);
    }
}

// Splits each text at its dots, so "10.20.*.7" gives "10", "20", "*" and "7". At most three
// characters of a part are copied into the zeroed entry. If the dots run out, `start` moves to the
// end of the text and the remaining parts stay empty.
IPList listOf(const std::vector<std::string>& texts)
{
    std::vector<IPListEntry> entries;
    entries.reserve(texts.size());
    for (const std::string& text : texts) {
        IPListEntry entry{};
        std::size_t start = 0;
        for (int octet = 0; octet < 4; ++octet) {
            std::size_t dot = text.find('.', start);
            std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            std::strncpy(entry.octetTexts[octet], part.c_str(), 3);
            start = dot == std::string::npos ? text.size() : dot + 1;
        }
        entries.push_back(entry);
    }
    IPList list;
    list.setEntries(std::move(entries));
    return list;
}

}  // namespace

void BENCH_EnsureCodec()
{
    query::QUERY_EnsureCodec();
}

Bytes BENCH_Encode(const Bytes& message)
{
    return query::QUERY_Encode(message);
}

bool BENCH_Decode(const std::uint8_t* datagram, std::uint32_t length, Bytes& out)
{
    return query::QUERY_Decode(datagram, length, out, length * 3 + 16);
}

bool BENCH_SameDatagram(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b, std::uint32_t bLength)
{
    // Two empty datagrams count as equal, and a[0] is not read when there is no first byte.
    if (aLength != bLength || aLength == 0)
        return aLength == bLength;
    if (a[0] == 255 || a[0] > 7)
        return std::memcmp(a, b, aLength) == 0;
    // A first byte of 0 to 7 is the number of high bits in the last byte that do not count. With 3
    // the mask is 0x1F, so last bytes 0xA5 and 0x05 are equal. All earlier bytes must match
    // exactly.
    std::uint8_t used = static_cast<std::uint8_t>(0xFFu >> a[0]);
    return std::memcmp(a, b, aLength - 1) == 0 && ((a[aLength - 1] ^ b[aLength - 1]) & used) == 0;
}

Bytes BENCH_LauncherLegacyRequest()
{
    return BENCH_Encode(query::QUERY_LauncherLegacyRequest());
}

Bytes BENCH_LauncherPartsRequest()
{
    return BENCH_Encode(query::QUERY_LauncherPartsRequest());
}

Bytes BENCH_ServerChallenge(const std::string& idString, std::int32_t revision, std::int32_t enforcement)
{
    return BENCH_Encode(query::QUERY_ServerChallenge(idString, revision, enforcement));
}

Bytes BENCH_VerifyAnswer(const std::string& idString, std::uint32_t number)
{
    return BENCH_Encode(query::QUERY_VerifyAnswer(idString, number));
}

Bytes BENCH_BanlistReceipt(const std::string& idString)
{
    return BENCH_Encode(query::QUERY_BanlistReceipt(idString));
}

Bytes BENCH_UnknownRequest()
{
    return BENCH_Encode(Bytes{1});
}

std::vector<Bytes> BENCH_MasterLegacyList(const std::vector<ServerAddress>& listed)
{
    fillServerList(listed);
    auto sent = capture([] { MASTER_SendServerList(recipient); });
    serverList.clear();
    return sent;
}

std::vector<Bytes> BENCH_MasterPartsList(const std::vector<ServerAddress>& listed)
{
    fillServerList(listed);
    auto sent = capture([] { MASTER_SendServerListParts(recipient); });
    serverList.clear();
    return sent;
}

// The entry is passed directly, so the global server list is not touched.
std::vector<Bytes> BENCH_MasterVerify(const std::string& idString, std::uint32_t number)
{
    ServerEntry entry;
    entry.address = recipient;
    entry.idString = idString;
    entry.verificationNumber = number;
    return capture([&] { MASTER_SendVerification(entry); });
}

// The ban and exemption texts go into the master's global lists for the duration of the capture.
// Both are emptied afterwards, so nothing carries over to a later call.
std::vector<Bytes> BENCH_MasterBanlist(const std::string& idString, std::int32_t revision, const BanLists& lists)
{
    banList = listOf(lists.bans);
    whiteList = listOf(lists.exemptions);
    ServerEntry entry;
    entry.address = recipient;
    entry.idString = idString;
    entry.revision = revision;
    auto sent = capture([&] { MASTER_SendBanList(entry); });
    banList = IPList();
    whiteList = IPList();
    return sent;
}

}  // namespace bench
