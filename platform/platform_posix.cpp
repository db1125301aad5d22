// The platform layer on POSIX sockets, the monotonic clock and getrandom().
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <linux/sock_diag.h>
#endif

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "platform/metrics_endpoint.h"
#include "platform/platform.h"

namespace {

constexpr int receiveBufferSize = static_cast<int>(PLATFORM_RECEIVE_BUFFER_ASKED);
// Set by the signal handler. No reset, like the rest of the system platform:
// it stands for the operating system, whose sockets and signals a process
// reset in a test cannot make fresh (the tests run on the fake platform).
volatile sig_atomic_t reloadRequested = 0;
volatile sig_atomic_t stopRequested = 0;

void onHangup(int)
{
    reloadRequested = 1;
}

void onStop(int)
{
    stopRequested = 1;
}

sockaddr_in toSocketAddress(const std::uint8_t octets[4], std::uint16_t portNetOrder)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = portNetOrder;
    std::memcpy(&address.sin_addr.s_addr, octets, 4);
    return address;
}

class PosixPlatform final : public Platform {
public:
    bool startSockets() override { return true; }

    PlatformSocket openUdpSocket() override
    {
        int handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (handle < 0)
            return PLATFORM_INVALID_SOCKET;
        // Room for a burst before the loop reads it; best effort, beyond the
        // system's limit only with the right to exceed it.
        int size = receiveBufferSize;
        if (::setsockopt(handle, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
            ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // A batch of long replies handed over at once needs as much room to leave.
        if (::setsockopt(handle, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
            ::setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        return handle;
    }

    bool setBroadcast(PlatformSocket socket) override
    {
        int one = 1;
        return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) == 0;
    }

    bool bindSocket(PlatformSocket socket, const std::uint8_t octets[4], std::uint16_t portNetOrder) override
    {
        sockaddr_in address = toSocketAddress(octets, portNetOrder);
        return ::bind(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    bool setNonBlocking(PlatformSocket socket) override
    {
        int flags = ::fcntl(static_cast<int>(socket), F_GETFL, 0);
        return flags >= 0 && ::fcntl(static_cast<int>(socket), F_SETFL, flags | O_NONBLOCK) == 0;
    }

    bool waitReadable(PlatformSocket socket, int timeoutMilliseconds) override
    {
        // A negative descriptor is ignored by poll, so without a usable socket
        // the wait still lasts its time-out and the loop keeps its heartbeat.
        pollfd waiting{static_cast<int>(socket), POLLIN, 0};
        timespec timeout{timeoutMilliseconds / 1000, static_cast<long>(timeoutMilliseconds % 1000) * 1000000L};
        // The hang-up signal is let in only here, so one that comes during a
        // turn ends the next wait at once instead of being missed by it.
        int ready = ::ppoll(&waiting, 1, &timeout, watching_ ? &waitMask_ : nullptr);
        if (ready < 0 && errno != EINTR)
            ::usleep(static_cast<useconds_t>(timeoutMilliseconds) * 1000u);
        return ready > 0 && (waiting.revents & POLLIN) != 0;
    }

    std::int32_t receiveFrom(PlatformSocket socket, std::uint8_t* buffer, std::int32_t capacity,
                             std::uint8_t octets[4], std::uint16_t* portNetOrder) override
    {
#if defined(__linux__)
        return batchOf(static_cast<int>(socket)).take(static_cast<int>(socket), buffer, capacity, octets, portNetOrder);
#else
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        std::memset(&from, 0, sizeof(from));
        ssize_t length = ::recvfrom(static_cast<int>(socket), buffer, static_cast<std::size_t>(capacity), 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0)
            return -1;
        std::memcpy(octets, &from.sin_addr.s_addr, 4);
        *portNetOrder = from.sin_port;
        return static_cast<std::int32_t>(length);
#endif
    }

#if defined(__linux__)
    bool peekSender(PlatformSocket socket, int ahead, std::uint8_t octets[4], std::uint16_t* portNetOrder) override
    {
        return batchOf(static_cast<int>(socket)).peek(ahead, octets, portNetOrder);
    }
#endif

    std::int32_t sendTo(PlatformSocket socket, const std::uint8_t* bytes, std::int32_t length,
                        const std::uint8_t octets[4], std::uint16_t portNetOrder) override
    {
        sockaddr_in to = toSocketAddress(octets, portNetOrder);
        ssize_t sent = ::sendto(static_cast<int>(socket), bytes, static_cast<std::size_t>(length), 0,
                                reinterpret_cast<sockaddr*>(&to), sizeof(to));
        return sent < 0 ? -1 : static_cast<std::int32_t>(sent);
    }

    std::int64_t receiveBufferGranted(PlatformSocket socket) override
    {
        int size = 0;
        socklen_t length = sizeof(size);
        if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
            return -1;
#if defined(__linux__)
        // Linux reports twice what it grants for data, the rest being its own bookkeeping.
        return size / 2;
#else
        return size;
#endif
    }

#if defined(__linux__)
    std::int64_t receiveDrops(PlatformSocket socket) override
    {
        std::uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof(memory);
        if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
            length < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t))
            return -1;
        return memory[SK_MEMINFO_DROPS];
    }

    int sendBatch(PlatformSocket socket, const OutgoingDatagram* datagrams, int count) override
    {
        constexpr int most = 64;
        return PLATFORM_SendInBatches(
            *this, socket, datagrams, count, most, [socket](const OutgoingDatagram* chunk, int size) {
                mmsghdr headers[most];
                iovec vectors[most];
                sockaddr_in to[most];
                for (int i = 0; i < size; ++i) {
                    const OutgoingDatagram& datagram = chunk[i];
                    to[i] = toSocketAddress(datagram.octets, datagram.portNetOrder);
                    vectors[i] = {const_cast<std::uint8_t*>(datagram.bytes), static_cast<std::size_t>(datagram.length)};
                    std::memset(&headers[i], 0, sizeof(headers[i]));
                    headers[i].msg_hdr.msg_name = &to[i];
                    headers[i].msg_hdr.msg_namelen = sizeof(to[i]);
                    headers[i].msg_hdr.msg_iov = &vectors[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                }
                return ::sendmmsg(static_cast<int>(socket), headers, static_cast<unsigned>(size), 0);
            });
    }
#endif

    bool socketPort(PlatformSocket socket, std::uint16_t* portNetOrder) override
    {
        sockaddr_in name;
        socklen_t nameLength = sizeof(name);
        if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&name), &nameLength) != 0)
            return false;
        *portNetOrder = name.sin_port;
        return true;
    }

    SocketError lastSocketError() override
    {
        int code = errno;
        return {PLATFORM_ClassifySocketError(code), code};
    }

    int errorNumber() override { return errno; }
    const char* errorText(int number) override { return std::strerror(number); }

    bool hostName(char* buffer, std::size_t size) override { return ::gethostname(buffer, size) == 0; }

    bool parseDottedAddress(const char* text, std::uint8_t octets[4]) override
    {
        in_addr_t value = ::inet_addr(text);
        if (value == INADDR_NONE)
            return false;
        std::memcpy(octets, &value, 4);
        return true;
    }

    bool resolveHostName(const char* name, std::uint8_t octets[4]) override
    {
        // The name service's own first address, in the order it gives them
        // (getaddrinfo would sort them by its own preferences first).
        hostent entry;
        hostent* answer = nullptr;
        int error = 0;
        std::vector<char> scratch(1024);
        for (;;) {
            int result = ::gethostbyname_r(name, &entry, scratch.data(), scratch.size(), &answer, &error);
            if (result != ERANGE || scratch.size() >= 1024 * 1024)
                break;
            scratch.resize(scratch.size() * 2);
        }
        if (answer == nullptr || answer->h_addrtype != AF_INET || answer->h_length != 4 ||
            answer->h_addr_list[0] == nullptr)
            return false;
        std::memcpy(octets, answer->h_addr_list[0], 4);
        return true;
    }

    HostLookup resolveHostNameWithin(const char* name, std::uint8_t octets[4], int timeoutMilliseconds) override
    {
        return PLATFORM_LookUpAside(*this, name, octets, timeoutMilliseconds);
    }

    std::uint64_t milliseconds() override
    {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    }

    std::uint32_t strongRandom32() override
    {
        // Drawn a block at a time: one system call for many verifications.
        if (randomUsed_ == randomBlock_.size()) {
            auto* bytes = reinterpret_cast<unsigned char*>(randomBlock_.data());
            const std::size_t wanted = randomBlock_.size() * sizeof(std::uint32_t);
            std::size_t filled = 0;
            while (filled < wanted) {
                ssize_t got = ::getrandom(bytes + filled, wanted - filled, 0);
                if (got > 0)
                    filled += static_cast<std::size_t>(got);
                else if (errno != EINTR)
                    break;
            }
            if (filled < wanted) {
                // A guessable number would let a forged sender pass verification.
                std::random_device fallback;
                return static_cast<std::uint32_t>(fallback());
            }
            randomUsed_ = 0;
        }
        std::uint32_t value = randomBlock_[randomUsed_];
        randomBlock_[randomUsed_++] = 0;  // a number handed out is not kept
        return value;
    }

    // Straight to the descriptor, not through stdio: a write that waits on
    // its reader then holds no lock that exit() would wait for.
    void writeConsole(const char* text, std::size_t length) override
    {
        while (length > 0) {
            ssize_t done = ::write(STDOUT_FILENO, text, length);
            if (done > 0) {
                text += done;
                length -= static_cast<std::size_t>(done);
            } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A descriptor inherited non-blocking: wait for room instead.
                pollfd room{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&room, 1, -1);
            } else if (done < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // a reader gone away or a full disk: the text is lost, as it would be
            }
        }
    }

    bool consoleWritesMayWait() override { return true; }

    void prepareProcess() override
    {
        if (watching_)
            return;
        for (int descriptor = 0; descriptor <= 2; ++descriptor) {
            if (::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
                // open() takes the lowest free number, which is this one.
                int opened = ::open("/dev/null", O_RDWR);
                if (opened >= 0 && opened != descriptor)
                    ::close(opened);
            }
        }
        ::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
        // The lists are built on the thread that reads them: in an arena of
        // its own, what their building leaves free would serve that thread
        // alone, while one arena gives it back to the loop.
        ::mallopt(M_ARENA_MAX, 1);
#endif
        journal_ = standardOutputIsJournal();
        // The operator's signals are let in only in the wait for datagrams: a
        // reload or a stop asked for during a turn is taken at its end.
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = onHangup;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGHUP, &action, nullptr) != 0)
            return;
        action.sa_handler = onStop;
        if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0)
            return;
        sigset_t watched;
        sigemptyset(&watched);
        for (int signal : {SIGHUP, SIGTERM, SIGINT})
            sigaddset(&watched, signal);
        sigset_t previous;
        ::sigprocmask(SIG_BLOCK, &watched, &previous);
        waitMask_ = previous;
        for (int signal : {SIGHUP, SIGTERM, SIGINT})
            sigdelset(&waitMask_, signal);
        watching_ = true;
    }

    bool takeReloadRequest() override
    {
        if (reloadRequested == 0)
            return false;
        reloadRequested = 0;
        return true;
    }

    bool takeStopRequest() override
    {
        if (stopRequested == 0)
            return false;
        stopRequested = 0;
        return true;
    }

    EndpointStart startMetricsEndpoint(const std::uint8_t octets[4], std::uint16_t portNetOrder,
                                       std::uint16_t* boundPortNetOrder, int* errorNumber) override
    {
        return metricsEndpoint_.start(octets, portNetOrder, boundPortNetOrder, errorNumber);
    }
    void publishMetrics(std::string text) override { metricsEndpoint_.publish(std::move(text)); }
    void stopMetricsEndpoint() override { metricsEndpoint_.stop(); }

    bool consoleIsJournal() override { return journal_; }

    bool openServiceNotifier() override
    {
        if (notifySocket_ >= 0)
            ::close(notifySocket_);
        notifySocket_ = -1;
        const char* name = std::getenv("NOTIFY_SOCKET");
        if (name == nullptr || *name == '\0') {
            ::unsetenv("NOTIFY_SOCKET");
            return false;
        }
        const std::size_t length = std::strlen(name);
        std::memset(&notifyAddress_, 0, sizeof(notifyAddress_));
        notifyAddress_.sun_family = AF_UNIX;
        // A path, or "@name" in the abstract namespace, whose first byte is 0;
        // a path needs room for its 0 behind it, an abstract name has none.
        if ((name[0] == '/' && length < sizeof(notifyAddress_.sun_path)) ||
            (name[0] == '@' && length <= sizeof(notifyAddress_.sun_path))) {
            std::memcpy(notifyAddress_.sun_path, name, length);
            if (name[0] == '@')
                notifyAddress_.sun_path[0] = '\0';
            notifyAddressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/'));
            notifySocket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            notifyError_ = notifySocket_ < 0 ? errno : 0;
        } else {
            notifyError_ = EAFNOSUPPORT;
        }
        ::unsetenv("NOTIFY_SOCKET");
        return true;
    }

    bool notifyServiceManager(const char* text) override
    {
        if (notifySocket_ < 0) {
            errno = notifyError_;
            return false;
        }
        const std::size_t length = std::strlen(text);
        // A manager that is slow to read must not hold the loop.
        const ssize_t sent = ::sendto(notifySocket_, text, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&notifyAddress_), notifyAddressLength_);
        return sent == static_cast<ssize_t>(length);
    }

    std::uint64_t microseconds() override
    {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    }

private:
#if defined(__linux__)
    // Takes in up to `slots` datagrams with one call and hands them out one at
    // a time, as recvfrom would. A slot holds the largest UDP payload, so
    // nothing is cut. Its first bytes lie in a small dense head, the rest in a
    // tail only long datagrams reach: the heads of a batch share few cache
    // sets and pages, where slots of 64 KiB each would all fall in one set.
    class ReceiveBatch {
    public:
        std::int32_t take(int socket, std::uint8_t* buffer, std::int32_t capacity, std::uint8_t octets[4],
                          std::uint16_t* portNetOrder)
        {
            if (next_ == count_ && !fill(socket))
                return -1;
            const int slot = next_++;
            std::size_t length = headers_[slot].msg_len;
            if (length > static_cast<std::size_t>(capacity))
                length = static_cast<std::size_t>(capacity);
            const std::size_t inHead = length < headSize ? length : headSize;
            std::memcpy(buffer, heads_.get() + static_cast<std::size_t>(slot) * headSize, inHead);
            if (length > inHead)
                std::memcpy(buffer + inHead, tails_.get() + static_cast<std::size_t>(slot) * tailSize, length - inHead);
            std::memcpy(octets, &from_[slot].sin_addr.s_addr, 4);
            *portNetOrder = from_[slot].sin_port;
            return static_cast<std::int32_t>(length);
        }

        bool peek(int ahead, std::uint8_t octets[4], std::uint16_t* portNetOrder) const
        {
            const int slot = next_ - 1 + ahead;
            if (next_ == 0 || ahead < 1 || slot >= count_)
                return false;
            std::memcpy(octets, &from_[slot].sin_addr.s_addr, 4);
            *portNetOrder = from_[slot].sin_port;
            return true;
        }

    private:
        static constexpr int slots = 64;
        static constexpr std::size_t headSize = 2048;
        static constexpr std::size_t tailSize = 65536 - headSize;

        bool fill(int socket)
        {
            if (!heads_) {
                heads_ = std::make_unique<std::uint8_t[]>(slots * headSize);
                tails_ = std::make_unique<std::uint8_t[]>(slots * tailSize);
                for (int i = 0; i < slots; ++i) {
                    vectors_[i][0] = {heads_.get() + static_cast<std::size_t>(i) * headSize, headSize};
                    vectors_[i][1] = {tails_.get() + static_cast<std::size_t>(i) * tailSize, tailSize};
                }
            }
            for (int i = 0; i < slots; ++i) {
                std::memset(&headers_[i], 0, sizeof(headers_[i]));
                headers_[i].msg_hdr.msg_name = &from_[i];
                headers_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
                headers_[i].msg_hdr.msg_iov = vectors_[i];
                headers_[i].msg_hdr.msg_iovlen = 2;
            }
            next_ = count_ = 0;
            int got = ::recvmmsg(socket, headers_, slots, MSG_DONTWAIT, nullptr);
            if (got <= 0) {
                // recvmmsg gives 0 only for a zero-length slot count; treat it as nothing waiting.
                if (got == 0)
                    errno = EAGAIN;
                return false;
            }
            count_ = got;
            return true;
        }

        std::unique_ptr<std::uint8_t[]> heads_;
        std::unique_ptr<std::uint8_t[]> tails_;
        mmsghdr headers_[slots];
        iovec vectors_[slots][2];
        sockaddr_in from_[slots];
        int count_ = 0;
        int next_ = 0;
    };
    // One a socket: what one has taken in belongs to it alone.
    std::map<int, std::unique_ptr<ReceiveBatch>> batches_;
    // The batch asked for last: the loop asks for the same one several times a datagram.
    int lastSocket_ = -1;
    ReceiveBatch* lastBatch_ = nullptr;

    ReceiveBatch& batchOf(int socket)
    {
        if (socket != lastSocket_ || lastBatch_ == nullptr) {
            std::unique_ptr<ReceiveBatch>& batch = batches_[socket];
            if (!batch)
                batch = std::make_unique<ReceiveBatch>();
            lastSocket_ = socket;
            lastBatch_ = batch.get();
        }
        return *lastBatch_;
    }
#endif
    MetricsEndpointServer metricsEndpoint_;

    // The journal names its stream "DEVICE:INODE" (both decimal) in the
    // environment; standard output is that stream only while its device and
    // inode are those, not once it was redirected elsewhere.
    static bool standardOutputIsJournal()
    {
        const char* stream = std::getenv("JOURNAL_STREAM");
        if (stream == nullptr)
            return false;
        unsigned long long device = 0;
        unsigned long long inode = 0;
        char tail = 0;
        if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &tail) != 2)
            return false;
        struct stat status;
        return ::fstat(STDOUT_FILENO, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
               static_cast<unsigned long long>(status.st_ino) == inode;
    }

    bool watching_ = false;
    bool journal_ = false;
    int notifySocket_ = -1;
    int notifyError_ = 0;
    sockaddr_un notifyAddress_{};
    socklen_t notifyAddressLength_ = 0;
    sigset_t waitMask_;
    std::array<std::uint32_t, 256> randomBlock_{};
    std::size_t randomUsed_ = randomBlock_.size();
};

}  // namespace

SocketCondition PLATFORM_ClassifySocketError(int code)
{
    switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return SocketCondition::WouldBlock;
    case ECONNREFUSED:
        return SocketCondition::ConnectionReset;
    case EACCES:
        return SocketCondition::AccessDenied;
    case EADDRNOTAVAIL:
        return SocketCondition::AddressNotAvailable;
    case EHOSTUNREACH:
        return SocketCondition::HostUnreachable;
    default:
        return SocketCondition::Other;
    }
}

std::FILE* PLATFORM_OpenRegularFile(const char* name, int* errorNumber, bool* notRegular)
{
    *notRegular = false;
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    int descriptor = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        *errorNumber = errno;
        return nullptr;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        *notRegular = true;
        return nullptr;
    }
    int flags = ::fcntl(descriptor, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(descriptor, "r");
    if (file == nullptr) {
        *errorNumber = errno;
        ::close(descriptor);
    }
    return file;
}

std::uint64_t PLATFORM_FileSize(std::FILE* file)
{
    struct stat status;
    if (::fstat(::fileno(file), &status) != 0 || status.st_size < 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

void PLATFORM_PrepareWrites(void* start, std::size_t bytes)
{
#if defined(__linux__)
    // Since Linux 5.14; an older kernel refuses it, and the pages fault in as written.
    constexpr int populateWrite = 23;  // MADV_POPULATE_WRITE
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes + page - 1) & ~(page - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, populateWrite);
#else
    (void)start;
    (void)bytes;
#endif
}

std::size_t PLATFORM_LargePageSize()
{
#if defined(__linux__) && defined(__x86_64__) && defined(MADV_HUGEPAGE)
    // The size of the kernel's transparent huge pages here. Where they are
    // turned off, a room takes its small pages as they are written, and
    // only address space is lost to the rounding.
    return std::size_t{2} << 20;
#else
    return 0;
#endif
}

PlatformRoom PLATFORM_ReserveRoom(std::size_t bytes)
{
    const std::size_t large = PLATFORM_LargePageSize();
    if (large == 0 || bytes == 0 || bytes > SIZE_MAX / 2 - large)
        return {};
    const std::size_t size = (bytes + large - 1) / large * large;
    // Mapped with a large page's worth more, so that a start on a large
    // page's bound is within it; what lies outside is given back.
    const std::size_t mapped = size + large;
    void* const at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return {};
    const auto first = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t start = (first + large - 1) & ~(std::uintptr_t{large} - 1);
    if (start > first)
        ::munmap(at, start - first);
    if (first + mapped > start + size)
        ::munmap(reinterpret_cast<void*>(start + size), first + mapped - (start + size));
#if defined(MADV_HUGEPAGE)
    // Refused where the kernel has no such pages: the room is then made of small ones.
    ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
    return {reinterpret_cast<void*>(start), size};
}

void PLATFORM_ReleaseRoom(PlatformRoom room)
{
    if (room.start != nullptr)
        ::munmap(room.start, room.bytes);
}

void PLATFORM_ReadTimeZone()
{
    tzset();
}

bool PLATFORM_LocalTime(std::int64_t seconds, std::tm* local)
{
    // Not localtime's shared result, which another thread may overwrite; and
    // glibc's localtime_r does not read the zone again, as localtime does.
    const auto time = static_cast<std::time_t>(seconds);
    return localtime_r(&time, local) != nullptr;
}

Platform& PLATFORM_System()
{
    // It stands for the operating system: no reset, a process reset in a
    // test leaves it (the tests run on the fake platform).
    static PosixPlatform system;
    return system;
}
