// The cost of the hot paths of the directory: server-list replies over a large
// registry, a listed server's repeated challenge, and the ban gate against a
// full ban list. Sends go to a platform that discards them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "banlist/ban_lists.h"
#include "master/dispatcher.h"
#include "master/master.h"
#include "master/server_list.h"
#include "master/server_registry.h"
#include "network/huffman.h"
#include "network/udp.h"
#include "platform/platform.h"

namespace {

// Answers every call at once; keeps nothing of what is sent or printed.
class DiscardingPlatform final : public Platform {
public:
    bool startSockets() override { return true; }
    PlatformSocket openUdpSocket() override { return 3; }
    bool setBroadcast(PlatformSocket) override { return true; }
    bool bindSocket(PlatformSocket, const std::uint8_t*, std::uint16_t) override { return true; }
    bool setNonBlocking(PlatformSocket) override { return true; }
    bool waitReadable(PlatformSocket, int) override { return true; }
    // Hands out the one datagram set in `pending`, then nothing.
    std::int32_t receiveFrom(PlatformSocket, std::uint8_t* buffer, std::int32_t, std::uint8_t* octets,
                             std::uint16_t* port) override
    {
        // Together with the WouldBlock of lastSocketError() this reads as an empty queue, not as a
        // broken socket.
        if (pending.empty())
            return -1;
        // The buffer's size is not looked at, so whoever fills `pending` has to keep it within the
        // receive buffer.
        std::memcpy(buffer, pending.data(), pending.size());
        std::memcpy(octets, from.octets, 4);
        *port = from.port;
        auto length = static_cast<std::int32_t>(pending.size());
        // Emptied after one delivery, so a caller that reads until nothing is left stops at its
        // second call.
        pending.clear();
        return length;
    }
    std::int32_t sendTo(PlatformSocket, const std::uint8_t*, std::int32_t length, const std::uint8_t*,
                        std::uint16_t) override
    {
        sentBytes += static_cast<std::uint64_t>(length);
        // Reports the whole datagram as sent, so the sender sees a success.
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
    bool hostName(char* buffer, std::size_t) override
    {
        std::strcpy(buffer, "127.0.0.1");
        return true;
    }
    bool parseDottedAddress(const char*, std::uint8_t* octets) override
    {
        std::memset(octets, 0, 4);
        return false;
    }
    bool resolveHostName(const char*, std::uint8_t*) override { return false; }
    // Time stands still: nothing measured by this clock grows old during a run.
    std::uint64_t milliseconds() override { return 0; }
    // A constant, so that runs do not differ by chance.
    std::uint32_t strongRandom32() override { return 4; }
    void writeConsole(const char*, std::size_t) override {}

    std::uint64_t sentBytes = 0;
    std::vector<std::uint8_t> pending;  // stored form: 255, then the message
    NetAddress from{};
};

DiscardingPlatform platform;

NetAddress address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port)
{
    // Swaps the two bytes of the port: 5000 is 0x1388 and is stored as 0x8813, which on a
    // little-endian machine lies in memory in network order.
    return NetAddress{{a, b, c, d}, static_cast<std::uint16_t>((port >> 8) | (port << 8))};
}

// Runs at the start of each benchmark function, which the library may call several times. The
// platform, the network and the send buffer are set up once per process; the registry is rebuilt
// each time with exactly `servers` entries.
void setUp(int servers)
{
    static bool started = false;
    if (!started) {
        // Comes first, so that the network code finds this platform and not a real one when it
        // opens its socket.
        PLATFORM_Install(&platform);
        NETWORK_Construct(15300, nullptr);
        NETWORK_InitBuffer(&sendBuffer, MASTER_SEND_BUFFER_SIZE, NET_BUFFER_WRITE);
        started = true;
    }
    serverList.clear();
    for (int i = 0; i < servers; ++i) {
        ServerEntry server;
        // Three servers an IP, as hosts commonly run.
        server.address = address(10, static_cast<std::uint8_t>(i / 3 / 256), static_cast<std::uint8_t>(i / 3 % 256),
                                 1, static_cast<std::uint16_t>(20100 + i % 3));
        server.enforcesBanList = true;
        server.hasEnforcementByte = true;
        serverList.insert(server);
    }
}

void BM_SingleDatagramList(benchmark::State& state)
{
    setUp(static_cast<int>(state.range(0)));
    NetAddress launcher = address(127, 0, 0, 2, 5000);
    for (auto _ : state) {
        // The send buffer is one global that lasts from round to round; clearing it gives each
        // reply an empty one.
        NETWORK_ClearBuffer(&sendBuffer);
        MASTER_SendServerList(launcher);
    }
    // Counts the registry's servers as items: 10 rounds over 1000 servers are 10000, so rates can
    // be compared between sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SingleDatagramList)->Arg(100)->Arg(1000);

void BM_MultiPartList(benchmark::State& state)
{
    setUp(static_cast<int>(state.range(0)));
    NetAddress launcher = address(127, 0, 0, 2, 5000);
    for (auto _ : state) {
        // Cleared inside the timed loop, as in the single-datagram case, so the two figures
        // include the same extra cost.
        NETWORK_ClearBuffer(&sendBuffer);
        MASTER_SendServerListParts(launcher);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MultiPartList)->Arg(100)->Arg(1000)->Arg(10000);

// A listed server's challenge: the gates, the lookup and the refresh.
void BM_ListedServerChallenge(benchmark::State& state)
{
    setUp(static_cast<int>(state.range(0)));
    // A reference into the registry, so the entry that the sender address below belongs to is also
    // the one read after the loop.
    ServerEntry& listed = serverList.begin()->second;
    // Has to equal the name spelled out in the challenge, for the datagram to come from the server
    // that is listed.
    listed.idString = "server";
    std::vector<std::uint8_t> challenge = {0x74, 0x5D, 0x56, 0x00, 's', 'e', 'r', 'v', 'e', 'r', 0, 1, 0xD0, 0x0B};
    platform.pending = {255};
    platform.pending.insert(platform.pending.end(), challenge.begin(), challenge.end());
    platform.from = listed.address;
    // One real receive sets the address that NETWORK_GetSenderAddress() returns in the loop. If
    // nothing was taken in, the error keeps the loop from running, so no meaningless figure is
    // reported.
    if (NETWORK_GetPackets() == 0)
        state.SkipWithError("the challenge was not taken in");
    for (auto _ : state) {
        // Handling the datagram moves the stream on, so each round restores the bytes and both
        // ends of it. Receiving and decoding thereby stay out of the measured time.
        std::memcpy(receiveBuffer.storage, challenge.data(), challenge.size());
        receiveBuffer.stream.position = receiveBuffer.storage;
        receiveBuffer.stream.end = receiveBuffer.storage + challenge.size();
        MASTER_HandleDatagram(&receiveBuffer.stream, NETWORK_GetSenderAddress(), masterClock);
    }
    benchmark::DoNotOptimize(listed.lastHeard);
}
BENCHMARK(BM_ListedServerChallenge)->Arg(1000)->Arg(10000);

// A new server's challenge: the gates, the count of servers on its IP, and its
// verification entry, which is taken out again so that the next one is new too.
void BM_NewServerChallenge(benchmark::State& state)
{
    setUp(static_cast<int>(state.range(0)));
    // The list is global; an entry left from before would spoil the check for emptiness at the
    // end.
    verificationList.clear();
    std::vector<std::uint8_t> challenge = {0x74, 0x5D, 0x56, 0x00, 's', 'e', 'r', 'v', 'e', 'r', 0, 1, 0xD0, 0x0B};
    std::vector<std::uint8_t> stored = {255};
    stored.insert(stored.end(), challenge.begin(), challenge.end());
    std::uint32_t next = 0;
    for (auto _ : state) {
        // Outside the listed servers' 10.0.0.0/16 .. 10.13.0.0/16.
        NetAddress sender = address(10, 200, static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next),
                                    static_cast<std::uint16_t>(20000 + next % 7));
        ++next;
        platform.from = sender;
        platform.pending = stored;
        // Here the receive is inside the timed loop, unlike for the listed server, because the
        // sender changes every round and is taken from the received datagram.
        NETWORK_GetPackets();
        MASTER_HandleDatagram(&receiveBuffer.stream, NETWORK_GetSenderAddress(), masterClock);
        verificationList.remove(sender);
    }
    // An entry still there means that the removal missed its key and later rounds ran against a
    // growing list.
    if (!verificationList.empty())
        state.SkipWithError("a challenge was left pending");
}
BENCHMARK(BM_NewServerChallenge)->Arg(10000);

// The ban gate against a full ban list, for an address it does not hold.
void BM_BanListScan(benchmark::State& state)
{
    setUp(0);
    std::vector<IPListEntry> entries(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        IPListEntry& entry = entries[i];
        // Zeroes the whole entry first, so that whatever is not written below is empty.
        std::memset(&entry, 0, sizeof(entry));
        std::snprintf(entry.octetTexts[0], 4, "%d", 11 + static_cast<int>(i % 200));
        std::snprintf(entry.octetTexts[1], 4, "%d", static_cast<int>(i / 200 % 256));
        std::strcpy(entry.octetTexts[2], "*");
        std::strcpy(entry.octetTexts[3], "*");
    }
    banList.setEntries(entries);
    NetAddress sender = address(10, 0, 0, 1, 5000);
    for (auto _ : state)
        benchmark::DoNotOptimize(banList.contains(sender));
    // The ban list is global too; emptying it keeps these entries out of benchmarks that run
    // later.
    banList.setEntries({});
}
BENCHMARK(BM_BanListScan)->Arg(1000)->Arg(65536);

}  // namespace

