// The platform layer on Windows Sockets 1.1, the multimedia timer and the
// system's preferred random generator.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <mmsystem.h>

#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/platform.h"

namespace {

sockaddr_in toSocketAddress(const std::uint8_t octets[4], std::uint16_t portNetOrder)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = portNetOrder;
    std::memcpy(&address.sin_addr.s_addr, octets, 4);
    return address;
}

SOCKET handleOf(PlatformSocket socket)
{
    return socket == PLATFORM_INVALID_SOCKET ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}

// Set by the console's control handler, taken by the loop after its turn.
volatile LONG stopRequested = 0;

BOOL WINAPI onConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ::InterlockedExchange(&stopRequested, 1);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        // The process ends once this returns: the loop gets the time a
        // turn and the last lines take.
        ::InterlockedExchange(&stopRequested, 1);
        ::Sleep(3000);
        return TRUE;
    default:
        return FALSE;
    }
}

// Windows Sockets keeps its error apart from errno; the callers print errno's
// text after a failed call, so each failure copies the code across.
bool failed()
{
    errno = ::WSAGetLastError();
    return false;
}

class Win32Platform final : public Platform {
public:
    bool startSockets() override
    {
        WSADATA data;
        bool started = ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
        if (started)
            started_ = true;
        return started;
    }

    PlatformSocket openUdpSocket() override
    {
        SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (handle == INVALID_SOCKET) {
            failed();
            return PLATFORM_INVALID_SOCKET;
        }
        // Room for a burst before the loop reads it; best effort.
        int size = static_cast<int>(PLATFORM_RECEIVE_BUFFER_ASKED);
        ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
        return static_cast<PlatformSocket>(handle);
    }

    std::int64_t receiveBufferGranted(PlatformSocket socket) override
    {
        int size = 0;
        int length = sizeof(size);
        if (::getsockopt(handleOf(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) != 0)
            return -1;
        return size;
    }

    bool setBroadcast(PlatformSocket socket) override
    {
        BOOL one = TRUE;
        if (::setsockopt(handleOf(socket), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one),
                         sizeof(one)) != 0)
            return failed();
        return true;
    }

    bool bindSocket(PlatformSocket socket, const std::uint8_t octets[4], std::uint16_t portNetOrder) override
    {
        sockaddr_in address = toSocketAddress(octets, portNetOrder);
        if (::bind(handleOf(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            return failed();
        return true;
    }

    bool setNonBlocking(PlatformSocket socket) override
    {
        u_long one = 1;
        if (::ioctlsocket(handleOf(socket), FIONBIO, &one) != 0)
            return failed();
        return true;
    }

    bool waitReadable(PlatformSocket socket, int timeoutMilliseconds) override
    {
        // Without a usable socket the wait still lasts its time-out, so that
        // the loop keeps its one-second turn instead of spinning.
        if (socket == PLATFORM_INVALID_SOCKET) {
            ::Sleep(static_cast<DWORD>(timeoutMilliseconds));
            return false;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(handleOf(socket), &readable);
        timeval timeout;
        timeout.tv_sec = timeoutMilliseconds / 1000;
        timeout.tv_usec = (timeoutMilliseconds % 1000) * 1000;
        // The first argument is ignored by Windows Sockets.
        int ready = ::select(0, &readable, nullptr, nullptr, &timeout);
        if (ready == SOCKET_ERROR)
            ::Sleep(static_cast<DWORD>(timeoutMilliseconds));
        return ready > 0;
    }

    std::int32_t receiveFrom(PlatformSocket socket, std::uint8_t* buffer, std::int32_t capacity,
                             std::uint8_t octets[4], std::uint16_t* portNetOrder) override
    {
        sockaddr_in from;
        int fromLength = sizeof(from);
        std::memset(&from, 0, sizeof(from));
        int length = ::recvfrom(handleOf(socket), reinterpret_cast<char*>(buffer), capacity, 0,
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length == SOCKET_ERROR)
            return -1;
        std::memcpy(octets, &from.sin_addr.s_addr, 4);
        *portNetOrder = from.sin_port;
        return length;
    }

    std::int32_t sendTo(PlatformSocket socket, const std::uint8_t* bytes, std::int32_t length,
                        const std::uint8_t octets[4], std::uint16_t portNetOrder) override
    {
        sockaddr_in to = toSocketAddress(octets, portNetOrder);
        int sent = ::sendto(handleOf(socket), reinterpret_cast<const char*>(bytes), length, 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        return sent == SOCKET_ERROR ? -1 : sent;
    }

    bool socketPort(PlatformSocket socket, std::uint16_t* portNetOrder) override
    {
        sockaddr_in name;
        int nameLength = sizeof(name);
        if (::getsockname(handleOf(socket), reinterpret_cast<sockaddr*>(&name), &nameLength) != 0)
            return failed();
        *portNetOrder = name.sin_port;
        return true;
    }

    SocketError lastSocketError() override
    {
        int code = ::WSAGetLastError();
        errno = code;
        return {PLATFORM_ClassifySocketError(code), code};
    }

    int errorNumber() override { return errno; }
    const char* errorText(int number) override { return std::strerror(number); }

    bool hostName(char* buffer, std::size_t size) override
    {
        ensureStarted();
        if (::gethostname(buffer, static_cast<int>(size)) != 0)
            return failed();
        return true;
    }

    bool parseDottedAddress(const char* text, std::uint8_t octets[4]) override
    {
        unsigned long value = ::inet_addr(text);
        if (value == INADDR_NONE)
            return false;
        std::uint32_t address = static_cast<std::uint32_t>(value);
        std::memcpy(octets, &address, 4);
        return true;
    }

    bool resolveHostName(const char* name, std::uint8_t octets[4]) override
    {
        ensureStarted();
        const hostent* host = ::gethostbyname(name);
        if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list[0] == nullptr)
            return false;
        std::memcpy(octets, host->h_addr_list[0], 4);
        return true;
    }

    HostLookup resolveHostNameWithin(const char* name, std::uint8_t octets[4], int timeoutMilliseconds) override
    {
        return PLATFORM_LookUpAside(*this, name, octets, timeoutMilliseconds);
    }

    std::uint64_t milliseconds() override
    {
        // timeGetTime wraps after about 49.7 days. The unsigned difference
        // from the last reading stays right across a wrap as long as the
        // readings are closer than that, which the main loop's turn of at
        // most a second or so ensures.
        DWORD reading = ::timeGetTime();
        if (!clockStarted_) {
            clockStarted_ = true;
            lastReading_ = reading;
            total_ = reading;
        }
        total_ += static_cast<DWORD>(reading - lastReading_);
        lastReading_ = reading;
        return total_;
    }

    std::uint32_t strongRandom32() override
    {
        std::uint32_t value = 0;
        if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof(value),
                                             BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return value;
        // A guessable number would let a forged sender pass verification.
        std::random_device fallback;
        return static_cast<std::uint32_t>(fallback());
    }

    // Straight to the descriptor, not through stdio: a write that waits on
    // its reader (or on a console window where text is being selected) then
    // holds no lock that exit() would wait for. The descriptor's text mode
    // still ends each line with CR LF.
    void writeConsole(const char* text, std::size_t length) override
    {
        const int output = _fileno(stdout);
        while (length > 0) {
            const unsigned piece = length > 65536 ? 65536u : static_cast<unsigned>(length);
            int done = ::_write(output, text, piece);
            if (done <= 0)
                return;  // a reader gone away or a full disk: the text is lost, as it would be
            text += done;
            length -= static_cast<std::size_t>(done);
        }
    }

    bool consoleWritesMayWait() override { return true; }

    void prepareProcess() override { ::SetConsoleCtrlHandler(onConsoleControl, TRUE); }

    bool takeStopRequest() override { return ::InterlockedExchange(&stopRequested, 0) != 0; }

private:
    // The name look-ups need Windows Sockets running even when asked for
    // before the transport starts, as the list files may be.
    void ensureStarted()
    {
        if (!started_)
            startSockets();
    }

    bool started_ = false;
    bool clockStarted_ = false;
    DWORD lastReading_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace

SocketCondition PLATFORM_ClassifySocketError(int code)
{
    switch (code) {
    case WSAEWOULDBLOCK:
        return SocketCondition::WouldBlock;
    case WSAECONNRESET:
        return SocketCondition::ConnectionReset;
    case WSAEACCES:
        return SocketCondition::AccessDenied;
    case WSAEADDRNOTAVAIL:
        return SocketCondition::AddressNotAvailable;
    case WSAEHOSTUNREACH:
        return SocketCondition::HostUnreachable;
    default:
        return SocketCondition::Other;
    }
}

std::FILE* PLATFORM_OpenRegularFile(const char* name, int* errorNumber, bool* notRegular)
{
    *notRegular = false;
    // Windows opens no FIFO by name, and refuses to open a directory as a
    // file; what else is not a plain file (a device such as NUL or CON) is
    // refused once open.
    DWORD attributes = ::GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *notRegular = true;
        return nullptr;
    }
    std::FILE* file = std::fopen(name, "r");
    if (file == nullptr) {
        *errorNumber = errno;
        return nullptr;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    struct _stat64 status;
    if (::GetFileType(handle) != FILE_TYPE_DISK || ::_fstat64(::_fileno(file), &status) != 0 ||
        (status.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        *notRegular = true;
        return nullptr;
    }
    return file;
}

std::uint64_t PLATFORM_FileSize(std::FILE* file)
{
    struct _stat64 status;
    if (::_fstat64(::_fileno(file), &status) != 0 || status.st_size < 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

void PLATFORM_PrepareWrites(void*, std::size_t) {}

// Large pages need a privilege that a service is not given: no rooms here,
// and the arrays take their memory as any other.
std::size_t PLATFORM_LargePageSize()
{
    return 0;
}

PlatformRoom PLATFORM_ReserveRoom(std::size_t)
{
    return {};
}

void PLATFORM_ReleaseRoom(PlatformRoom) {}

void PLATFORM_ReadTimeZone()
{
    // The runtime reads the zone at its first conversion and keeps it, as
    // its localtime does: nothing to read here.
}

bool PLATFORM_LocalTime(std::int64_t seconds, std::tm* local)
{
    const auto time = static_cast<std::time_t>(seconds);
    return ::localtime_s(local, &time) == 0;
}

Platform& PLATFORM_System()
{
    // It stands for the operating system: no reset, a process reset in a
    // test leaves it (the tests run on the fake platform).
    static Win32Platform system;
    return system;
}
