// This OS's socket error numbers against the transport's conditions, and the
// system platform itself: clock, random source, one loopback datagram, and
// rooms of large pages.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#ifndef _WIN32
#include <csignal>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

struct ErrorCase {
    int code;
    SocketCondition condition;
};

// The numbers are written out on Windows: the transport's messages print
// them, so they must be the documented Windows Sockets codes.
const ErrorCase errorCases[] = {
#ifdef _WIN32
    {10035, SocketCondition::WouldBlock},
    {10054, SocketCondition::ConnectionReset},
    {10013, SocketCondition::AccessDenied},
    {10049, SocketCondition::AddressNotAvailable},
    {10065, SocketCondition::HostUnreachable},
    {10051, SocketCondition::Other},
    {10022, SocketCondition::Other},  // WSAEINVAL
    {10048, SocketCondition::Other},  // WSAEADDRINUSE
    {10040, SocketCondition::Other},  // WSAEMSGSIZE
    // The C library's numbers mean nothing to Windows Sockets.
    {EAGAIN, SocketCondition::Other},
    {EWOULDBLOCK, SocketCondition::Other},
    {EACCES, SocketCondition::Other},
#else
    {EAGAIN, SocketCondition::WouldBlock},
    {EWOULDBLOCK, SocketCondition::WouldBlock},
    {ECONNREFUSED, SocketCondition::ConnectionReset},
    {EACCES, SocketCondition::AccessDenied},
    {EADDRNOTAVAIL, SocketCondition::AddressNotAvailable},
    {EHOSTUNREACH, SocketCondition::HostUnreachable},
    {ENETUNREACH, SocketCondition::Other},  // only a host that cannot be reached has a line of its own
    {EINVAL, SocketCondition::Other},
    {EADDRINUSE, SocketCondition::Other},
    {EMSGSIZE, SocketCondition::Other},
    {ECONNRESET, SocketCondition::Other},  // not produced for UDP here; refusals come as ECONNREFUSED
    {10035, SocketCondition::Other},
    {10054, SocketCondition::Other},
#endif
    {0, SocketCondition::Other},
    {-1, SocketCondition::Other},
};

TEST(PlatformErrors, EachCodeMapsToItsCondition)
{
    for (const ErrorCase& errorCase : errorCases)
        EXPECT_EQ(PLATFORM_ClassifySocketError(errorCase.code), errorCase.condition) << "code " << errorCase.code;
}

TEST(SystemPlatform, MillisecondsNeverGoBack)
{
    Platform& platform = PLATFORM_System();
    std::uint64_t previous = platform.milliseconds();
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t now = platform.milliseconds();
        ASSERT_GE(now, previous) << "reading " << i;
        previous = now;
    }
}

TEST(SystemPlatform, StrongRandomNumbersVary)
{
    Platform& platform = PLATFORM_System();
    std::uint32_t first = platform.strongRandom32();
    bool varied = false;
    for (int i = 1; i < 16 && !varied; ++i)
        varied = platform.strongRandom32() != first;
    EXPECT_TRUE(varied);
}

// One datagram between two sockets of the system platform on 127.0.0.1,
// then an empty non-blocking receive that must read as nothing waiting. The
// layer has no close (the master never closes its socket), so the two sockets
// last as long as the test process.
TEST(SystemPlatform, LoopbackDatagramKeepsBytesSenderAndPort)
{
    Platform& platform = PLATFORM_System();
    ASSERT_TRUE(platform.startSockets());
    std::uint8_t loopback[4];
    ASSERT_TRUE(platform.parseDottedAddress("127.0.0.1", loopback));
    const std::uint8_t expected[4] = {127, 0, 0, 1};
    ASSERT_EQ(std::memcmp(loopback, expected, 4), 0);

    PlatformSocket receiver = platform.openUdpSocket();
    PlatformSocket sender = platform.openUdpSocket();
    ASSERT_NE(receiver, PLATFORM_INVALID_SOCKET);
    ASSERT_NE(sender, PLATFORM_INVALID_SOCKET);
    for (PlatformSocket socket : {receiver, sender}) {
        EXPECT_TRUE(platform.setBroadcast(socket));
        ASSERT_TRUE(platform.bindSocket(socket, loopback, 0));  // any free port
        ASSERT_TRUE(platform.setNonBlocking(socket));
    }
    std::uint16_t receiverPort = 0;
    std::uint16_t senderPort = 0;
    ASSERT_TRUE(platform.socketPort(receiver, &receiverPort));
    ASSERT_TRUE(platform.socketPort(sender, &senderPort));
    ASSERT_NE(receiverPort, 0);

    const std::uint8_t message[] = {0x00, 0xFF, 0x10, 0x80, 0x7F};
    ASSERT_EQ(platform.sendTo(sender, message, sizeof(message), loopback, receiverPort),
              static_cast<std::int32_t>(sizeof(message)));
    // Two more at once, which come out in order after the first.
    const std::uint8_t second[] = {0x02};
    const std::uint8_t third[] = {0x03, 0x03};
    OutgoingDatagram more[] = {{second, 1, {127, 0, 0, 1}, receiverPort}, {third, 2, {127, 0, 0, 1}, receiverPort}};
    ASSERT_EQ(platform.sendBatch(sender, more, 2), 2);
    // Bounded by the select time-out alone; the datagram is normally there at once.
    bool readable = false;
    for (int attempt = 0; attempt < 50 && !readable; ++attempt)
        readable = platform.waitReadable(receiver, 100);
    ASSERT_TRUE(readable);

    std::uint8_t buffer[64];
    std::uint8_t from[4] = {};
    std::uint16_t fromPort = 0;
    ASSERT_EQ(platform.receiveFrom(receiver, buffer, sizeof(buffer), from, &fromPort),
              static_cast<std::int32_t>(sizeof(message)));
    EXPECT_EQ(std::memcmp(buffer, message, sizeof(message)), 0);
    EXPECT_EQ(std::memcmp(from, expected, 4), 0);
    EXPECT_EQ(fromPort, senderPort);
    for (const auto& [bytes, length] : {std::pair{second, 1}, std::pair{third, 2}}) {
        std::int32_t got = -1;
        for (int attempt = 0; attempt < 50 && got < 0; ++attempt) {
            platform.waitReadable(receiver, 100);
            got = platform.receiveFrom(receiver, buffer, sizeof(buffer), from, &fromPort);
        }
        ASSERT_EQ(got, length);
        EXPECT_EQ(std::memcmp(buffer, bytes, static_cast<std::size_t>(length)), 0);
    }

    EXPECT_EQ(platform.receiveFrom(receiver, buffer, sizeof(buffer), from, &fromPort), -1);
    EXPECT_EQ(platform.lastSocketError().condition, SocketCondition::WouldBlock);

    // A send to port 0 stops a batch short, where the system may give no
    // error of its own: the count and the error are that datagram's.
    OutgoingDatagram stopped[] = {{second, 1, {127, 0, 0, 1}, receiverPort},
                                  {third, 2, {127, 0, 0, 1}, 0},
                                  {second, 1, {127, 0, 0, 1}, receiverPort}};
    ASSERT_EQ(platform.sendBatch(sender, stopped, 3), 1);
    const SocketError error = platform.lastSocketError();
    EXPECT_NE(error.condition, SocketCondition::WouldBlock);
    EXPECT_NE(error.code, 0);
}

// The timed look-up: a resolver that does not answer in time is left behind,
// one that answers is taken at its word, and the system's own knows localhost.
class SilentResolver final : public Platform {
public:
    bool startSockets() override { return true; }
    PlatformSocket openUdpSocket() override { return PLATFORM_INVALID_SOCKET; }
    bool setBroadcast(PlatformSocket) override { return false; }
    bool bindSocket(PlatformSocket, const std::uint8_t*, std::uint16_t) override { return false; }
    bool setNonBlocking(PlatformSocket) override { return false; }
    bool waitReadable(PlatformSocket, int) override { return false; }
    std::int32_t receiveFrom(PlatformSocket, std::uint8_t*, std::int32_t, std::uint8_t*, std::uint16_t*) override
    {
        return -1;
    }
    std::int32_t sendTo(PlatformSocket, const std::uint8_t*, std::int32_t, const std::uint8_t*, std::uint16_t) override
    {
        return -1;
    }
    bool socketPort(PlatformSocket, std::uint16_t*) override { return false; }
    SocketError lastSocketError() override { return {SocketCondition::Other, 0}; }
    int errorNumber() override { return 0; }
    const char* errorText(int) override { return ""; }
    bool hostName(char*, std::size_t) override { return false; }
    bool parseDottedAddress(const char*, std::uint8_t*) override { return false; }
    bool resolveHostName(const char*, std::uint8_t octets[4]) override
    {
        std::unique_lock<std::mutex> hold(mutex);
        released.wait(hold, [&] { return answer; });
        octets[0] = 192, octets[1] = 0, octets[2] = 2, octets[3] = 1;
        done = true;
        released.notify_all();
        return true;
    }
    std::uint64_t milliseconds() override { return 0; }
    std::uint32_t strongRandom32() override { return 0; }
    void writeConsole(const char*, std::size_t) override {}

    std::mutex mutex;
    std::condition_variable released;
    bool answer = false;
    bool done = false;
};

TEST(SystemPlatform, ALookUpAsideKeepsItsTimeLimit)
{
    SilentResolver resolver;
    std::uint8_t octets[4] = {9, 9, 9, 9};
    EXPECT_EQ(PLATFORM_LookUpAside(resolver, "silent.example", octets, 20), HostLookup::TimedOut);
    EXPECT_EQ(octets[0], 9);
    {
        // Let the look-up left behind end before the resolver goes away.
        std::unique_lock<std::mutex> hold(resolver.mutex);
        resolver.answer = true;
        resolver.released.notify_all();
        resolver.released.wait_for(hold, std::chrono::seconds(10), [&] { return resolver.done; });
    }
    EXPECT_EQ(PLATFORM_LookUpAside(resolver, "answering.example", octets, 10000), HostLookup::Found);
    const std::uint8_t expected[4] = {192, 0, 2, 1};
    EXPECT_EQ(std::memcmp(octets, expected, 4), 0);

    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(PLATFORM_System().resolveHostNameWithin("localhost", octets, 10000), HostLookup::Found);
    EXPECT_EQ(std::memcmp(octets, loopback, 4), 0);
}

#ifdef __linux__
// The address space the process has mapped, in pages; read without the C
// library's buffers, which would take some of it.
std::size_t MappedPages()
{
    char text[128] = {};
    const int file = ::open("/proc/self/statm", O_RDONLY);
    if (file < 0)
        return 0;
    const ssize_t got = ::read(file, text, sizeof(text) - 1);
    ::close(file);
    return got > 0 ? std::strtoull(text, nullptr, 10) : 0;
}
#endif

// A room is whole large pages from a large page's bound, zeroed and
// writable to its last byte; while it lasts it keeps no more address space
// than its own (give or take what else the process maps meanwhile), and its
// release gives all of it back.
TEST(SystemPlatform, ARoomIsWholeLargePagesAndGivesBackAllItTook)
{
    const std::size_t large = PLATFORM_LargePageSize();
    if (large == 0) {
        EXPECT_EQ(PLATFORM_ReserveRoom(4096).start, nullptr);
        return;
    }
    EXPECT_EQ(PLATFORM_ReserveRoom(0).start, nullptr);
    for (const std::size_t bytes : {std::size_t{1}, large - 1, large, large + 1, 3 * large + 4096}) {
        SCOPED_TRACE("a room of " + std::to_string(bytes) + " bytes");
#ifdef __linux__
        const std::size_t before = MappedPages();
#endif
        const PlatformRoom room = PLATFORM_ReserveRoom(bytes);
#ifdef __linux__
        const std::size_t during = MappedPages();
#endif
        ASSERT_NE(room.start, nullptr);
        EXPECT_EQ(room.bytes, (bytes + large - 1) / large * large);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(room.start) % large, 0U);
        auto* const at = static_cast<unsigned char*>(room.start);
        for (std::size_t page = 0; page < room.bytes; page += large) {
            EXPECT_EQ(at[page], 0) << page;
            EXPECT_EQ(at[page + large - 1], 0) << page;
            at[page] = 1;
            at[page + large - 1] = 1;
        }
        PLATFORM_ReleaseRoom(room);
#ifdef __linux__
        const std::size_t after = MappedPages();
        // What else the process maps meanwhile (a sanitizer's own memory, a
        // thread of an earlier test) is a few pages; what a room would keep
        // of its alignment slack is up to a large page.
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t slack = large / page / 4;
        const std::size_t roomPages = room.bytes / page;
        EXPECT_GE(during + slack, before + roomPages);
        EXPECT_LE(during, before + roomPages + slack);
        EXPECT_LE(after, before + slack);
#endif
    }
}

#ifndef _WIN32
// The operator's hang-up is one reload request: taken once, then gone until
// the next one.
TEST(SystemPlatform, AHangUpIsOneReloadRequestTakenOnce)
{
    Platform& platform = PLATFORM_System();
    platform.prepareProcess();
    EXPECT_FALSE(platform.takeReloadRequest());
    ASSERT_EQ(std::raise(SIGHUP), 0);  // held back until a wait lets it in
    platform.waitReadable(PLATFORM_INVALID_SOCKET, 100);
    EXPECT_TRUE(platform.takeReloadRequest());
    EXPECT_FALSE(platform.takeReloadRequest());
    EXPECT_FALSE(platform.takeReloadRequest());
}
#endif

}  // namespace
