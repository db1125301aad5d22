// The one seam between the master and the operating system: the UDP socket,
// the host's names, the millisecond clock, the strong random source, the
// console, the reading of list files and local time. platform_posix.cpp and platform_win32.cpp implement it with the same
// results; tests install a recording fake through PLATFORM_Install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

using PlatformSocket = std::intptr_t;
constexpr PlatformSocket PLATFORM_INVALID_SOCKET = -1;

// What a failed socket call means to the transport, whatever the OS calls it.
enum class SocketCondition {
    WouldBlock,          // nothing waiting, or the send would block
    ConnectionReset,     // an earlier datagram of ours was refused by its receiver
    AccessDenied,
    AddressNotAvailable,
    HostUnreachable,
    Other,
};

struct OutgoingDatagram {
    const std::uint8_t* bytes;
    std::int32_t length;
    std::uint8_t octets[4];
    std::uint16_t portNetOrder;
};

enum class HostLookup {
    Found,
    NotFound,
    TimedOut,
};

struct SocketError {
    SocketCondition condition;
    int code;  // the platform's own error number, printed as it stands
};

// The receive buffer a UDP socket is opened with, for a burst to wait in
// until the loop reads it: what the system grants may be less.
constexpr std::int64_t PLATFORM_RECEIVE_BUFFER_ASKED = 4 * 1024 * 1024;

class Platform {
public:
    virtual ~Platform() = default;

    // Sockets. Addresses are four octets in dotted order and a port in network
    // byte order, as NetAddress holds them.
    virtual bool startSockets() = 0;
    virtual PlatformSocket openUdpSocket() = 0;
    virtual bool setBroadcast(PlatformSocket socket) = 0;
    virtual bool bindSocket(PlatformSocket socket, const std::uint8_t octets[4], std::uint16_t portNetOrder) = 0;
    virtual bool setNonBlocking(PlatformSocket socket) = 0;
    // True when the socket became readable within the time-out.
    virtual bool waitReadable(PlatformSocket socket, int timeoutMilliseconds) = 0;
    // The datagram's length, or -1 with lastSocketError() telling why.
    virtual std::int32_t receiveFrom(PlatformSocket socket, std::uint8_t* buffer, std::int32_t capacity,
                                     std::uint8_t octets[4], std::uint16_t* portNetOrder) = 0;
    // The bytes sent, or -1 with lastSocketError() telling why.
    virtual std::int32_t sendTo(PlatformSocket socket, const std::uint8_t* bytes, std::int32_t length,
                                const std::uint8_t octets[4], std::uint16_t portNetOrder) = 0;
    // The sender of the datagram `ahead` places after the one last received,
    // when the platform has already taken it in; false when it cannot tell.
    virtual bool peekSender(PlatformSocket, int /*ahead*/, std::uint8_t /*octets*/[4], std::uint16_t* /*portNetOrder*/)
    {
        return false;
    }
    // Sends the datagrams in order and returns how many went out before the
    // first that failed (count when none did); lastSocketError() tells why
    // that one failed. The platform may hand them to the system together.
    virtual int sendBatch(PlatformSocket socket, const struct OutgoingDatagram* datagrams, int count);
    virtual bool socketPort(PlatformSocket socket, std::uint16_t* portNetOrder) = 0;
    virtual SocketError lastSocketError() = 0;

    // The C library's error number and its text.
    virtual int errorNumber() = 0;
    virtual const char* errorText(int errorNumber) = 0;

    // Names. parseDottedAddress fails exactly where inet_addr gives INADDR_NONE.
    virtual bool hostName(char* buffer, std::size_t size) = 0;
    virtual bool parseDottedAddress(const char* text, std::uint8_t octets[4]) = 0;
    virtual bool resolveHostName(const char* name, std::uint8_t octets[4]) = 0;
    // The same look-up within a time limit. The system's platforms run it
    // aside, and a look-up that outlives the limit is left to end on its own;
    // this default waits for resolveHostName.
    virtual HostLookup resolveHostNameWithin(const char* name, std::uint8_t octets[4], int timeoutMilliseconds);

    // A monotonic millisecond count that does not wrap within the process.
    virtual std::uint64_t milliseconds() = 0;
    // 32 bits from the operating system's cryptographically strong source.
    virtual std::uint32_t strongRandom32() = 0;

    // Writes to standard output at once, unbuffered, so that a pipe sees every
    // line as it is written; the whole text, unless the output has failed.
    virtual void writeConsole(const char* text, std::size_t length) = 0;
    // True when writeConsole may wait on its reader (a pipe or a terminal
    // nobody reads, a file on a stalled disk). The console then calls it from
    // a thread of its own, one call at a time, and never from the loop.
    virtual bool consoleWritesMayWait() { return false; }

    // Datagrams the system dropped for want of room before the socket was
    // read, or -1 where the system does not tell.
    virtual std::int64_t receiveDrops(PlatformSocket) { return -1; }
    // The receive buffer the system gave a socket that openUdpSocket asked
    // PLATFORM_RECEIVE_BUFFER_ASKED of, in bytes; -1 where it does not tell.
    virtual std::int64_t receiveBufferGranted(PlatformSocket) { return -1; }

    // The metrics endpoint: a TCP listener of its own thread that answers
    // GET /metrics with the text last published, one connection at a time,
    // each bounded in time, so the loop never waits on a client. One at a
    // time; a second start stops the first. Unsupported where the system has
    // none; Failed with the C library's error number when the address cannot
    // be had. `boundPortNetOrder` gets the port bound (the system's choice for 0).
    enum class EndpointStart { Started, Unsupported, Failed };
    virtual EndpointStart startMetricsEndpoint(const std::uint8_t /*octets*/[4], std::uint16_t /*portNetOrder*/,
                                               std::uint16_t* /*boundPortNetOrder*/, int* /*errorNumber*/)
    {
        return EndpointStart::Unsupported;
    }
    // Replaces the text the endpoint serves; only a swap under a lock.
    virtual void publishMetrics(std::string /*text*/) {}
    // Closes the listener and ends its thread.
    virtual void stopMetricsEndpoint() {}

    // Readies the process before anything else runs: standard streams that
    // were closed are opened on the null device (so no socket takes their
    // numbers), a log reader that goes away does not end the process, and the
    // operator's reload request (SIGHUP on POSIX; none on Windows) is watched,
    // cutting the socket wait short when it comes.
    virtual void prepareProcess() {}
    // True once for every request made since the last call.
    virtual bool takeReloadRequest() { return false; }
    // The operator asked the process to end (SIGTERM or SIGINT on POSIX); the
    // request stays until taken, and a wait for datagrams ends at once for it.
    virtual bool takeStopRequest() { return false; }

    // True when standard output is the system journal's stream, whose lines
    // may then start with their priority ("<3>" for an error). Told from
    // what prepareProcess found; false where there is no such journal.
    virtual bool consoleIsJournal() { return false; }

    // The service manager's notification socket. Opening it reads the
    // address that the manager gave the process and removes it from the
    // environment, so that nothing the process starts takes the manager's
    // messages for its own; true when there was one (the sends then tell
    // whether it can be reached). Called once, before anything runs aside.
    virtual bool openServiceNotifier() { return false; }
    // Sends one message ("READY=1", "WATCHDOG=1", ...) without waiting;
    // false when it did not go, errorNumber() telling why.
    virtual bool notifyServiceManager(const char* /*text*/) { return false; }
    // The monotonic clock in microseconds, on the base the service manager
    // reads its own (CLOCK_MONOTONIC on POSIX).
    virtual std::uint64_t microseconds() { return milliseconds() * 1000u; }

    // Reads the next bytes of a file that PLATFORM_OpenRegularFile opened,
    // at most `capacity`, as the C library reads a text file. 0 at the end
    // of the file, or after a read error, which sets `errorNumber` to the C
    // library's error number (never to 0).
    virtual std::size_t readFile(std::FILE* file, char* buffer, std::size_t capacity, int* errorNumber);
    // Whether the processor shuffles bytes by a table (SSSE3), which reads
    // an address's octets at once; asked once a list file.
    virtual bool byteShuffles();

    // Work that must not hold the loop (the reload of the lists): the
    // system's platforms run `task` on a thread of its own, or here and now
    // when no thread can be had. The task must touch nothing the loop uses.
    virtual void runAside(std::function<void()> task);
    // Waits at most the time given for every task run aside to end; true
    // when none is left running.
    virtual bool waitAside(int timeoutMilliseconds);
};

// The operating system's implementation, one per OS.
Platform& PLATFORM_System();

// sendBatch over a system call that sends up to `most` datagrams at once and
// returns how many went, or -1 (lastSocketError() telling why) when the first
// of them failed. When it stops short it says nothing of why the next one
// failed, so that one is tried alone, for its own error; the rest go on.
int PLATFORM_SendInBatches(Platform& platform, PlatformSocket socket, const OutgoingDatagram* datagrams, int count,
                           int most, const std::function<int(const OutgoingDatagram*, int)>& system);

// Opens a file for reading as text, only when it is a regular file: a FIFO, a
// device, a socket or a directory is refused without blocking (and without
// being read), with `notRegular` set. Null on failure, with `errorNumber` the
// C library's error number otherwise.
std::FILE* PLATFORM_OpenRegularFile(const char* name, int* errorNumber, bool* notRegular);
// The size in bytes of a file that PLATFORM_OpenRegularFile opened; 0 when it
// cannot be told. Its reading position stays where it was.
std::uint64_t PLATFORM_FileSize(std::FILE* file);

// Makes the pages that [start, start + bytes) lies in ready to be written, as
// writing them would (their contents stay), in one call instead of a fault a
// page. Nothing where the system cannot.
void PLATFORM_PrepareWrites(void* start, std::size_t bytes);

// Room for large arrays that are written in one go and read often:
// `bytes` of zeroed memory whose pages become resident as they are first
// written, in large pages (PLATFORM_LargePageSize; the room a whole number of
// them): one fault, and one page zeroed at once, instead of a fault each
// 4 KiB. Null start where the system has no large pages, or no memory.
struct PlatformRoom {
    void* start = nullptr;
    std::size_t bytes = 0;
};
PlatformRoom PLATFORM_ReserveRoom(std::size_t bytes);
void PLATFORM_ReleaseRoom(PlatformRoom room);
// The size of the large pages a room is made of; 0 where the system has none
// to give, and rooms are not worth making.
std::size_t PLATFORM_LargePageSize();

// A room, released with its owner.
class MemoryRoom {
public:
    MemoryRoom() = default;
    explicit MemoryRoom(std::size_t bytes) : room_(PLATFORM_ReserveRoom(bytes)) {}
    ~MemoryRoom() { PLATFORM_ReleaseRoom(room_); }
    MemoryRoom(MemoryRoom&& other) noexcept : room_(other.room_) { other.room_ = {}; }
    MemoryRoom& operator=(MemoryRoom&& other) noexcept
    {
        std::swap(room_, other.room_);
        return *this;
    }
    MemoryRoom(const MemoryRoom&) = delete;
    MemoryRoom& operator=(const MemoryRoom&) = delete;

    char* start() const { return static_cast<char*>(room_.start); }
    std::size_t bytes() const { return room_.bytes; }

private:
    PlatformRoom room_;
};

// Reads the local time zone afresh where the C library's own local time
// conversion would (tzset on POSIX; the Windows runtime reads it once, at its
// first conversion): PLATFORM_LocalTime alone does not look at it again.
void PLATFORM_ReadTimeZone();
// Seconds since 1970 as local broken-down time in the zone last read; false
// when the system cannot convert them. Safe beside other threads.
bool PLATFORM_LocalTime(std::int64_t seconds, std::tm* local);

// Runs platform.resolveHostName on a thread of its own and waits for it at
// most the time given; the platform must outlive the look-up (the system's do).
HostLookup PLATFORM_LookUpAside(Platform& platform, const char* name, std::uint8_t octets[4], int timeoutMilliseconds);

// How this OS's socket error numbers map onto the conditions above.
SocketCondition PLATFORM_ClassifySocketError(int code);

// The platform in use: the system's unless a test installed another.
Platform& PLATFORM_Get();
void PLATFORM_Install(Platform* platform);  // nullptr restores the system's
