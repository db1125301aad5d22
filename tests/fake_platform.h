// A recording stand-in for the operating system: tests queue incoming
// datagrams, set the clock and the random numbers, inject socket errors, and
// read back every datagram sent and every byte printed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/net_address.h"
#include "platform/platform.h"

NetAddress TestAddress(const char* dotted, std::uint16_t hostPort);

// Sets an environment variable (null: removes it) for its lifetime, then
// removes it; the master reads its settings there.
// Sets an environment variable for the process (null removes it).
void TEST_SetVariable(const char* name, const char* value);

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
};

class FakePlatform final : public Platform {
public:
    struct Datagram {
        NetAddress address;  // the sender of a queued datagram, the recipient of a sent one
        std::vector<std::uint8_t> bytes;
    };

    FakePlatform();   // installs itself
    ~FakePlatform() override;  // restores the system's platform

    // What the recording holds at most, far above what any test needs, so
    // that a loop that does not end fails its test by an assertion instead of
    // taking the machine's memory: past a bound, sends are refused and console
    // text is dropped, and the test is failed through `boundPassed`; a loop
    // that goes on regardless is ended by an exception on the test's thread
    // once it has been refused `mostRefusalsPastABound` times more.
    static constexpr std::size_t mostSentDatagrams = std::size_t{1} << 18;
    static constexpr std::size_t mostSentBytes = std::size_t{64} << 20;
    static constexpr std::size_t mostConsoleBytes = std::size_t{64} << 20;
    static constexpr std::size_t mostHeldTasksARun = 100000;
    static constexpr int mostRefusalsPastABound = 1000;
    // How a passed bound fails the test: GoogleTest's binaries make it a
    // failed assertion (tests/fake_platform_gtest.cpp); elsewhere, as in the
    // fuzz harnesses, it stops the process.
    static void (*boundPassed)(const std::string& what);

    // What the tests control.
    std::uint64_t now = 0;                    // milliseconds
    std::deque<std::uint32_t> randomNumbers;  // drawn in order; 0 once empty
    bool socketsStart = true;
    bool socketOpens = true;
    bool nonBlockingWorks = true;
    bool socketNameWorks = true;
    std::map<std::uint16_t, bool> portTaken;  // host-order ports that refuse a bind
    bool anyBindFails = false;
    std::optional<std::uint32_t> onlyBindableAddress;  // refuse binds to every other specific address
    std::deque<Datagram> incoming;
    std::deque<SocketError> receiveErrors;    // returned before any queued datagram
    std::deque<SocketError> sendErrors;       // each fails one send
    std::map<int, SocketError> sendFailures;  // by the number of the send attempt, counted from 0
    int sendAttempts = 0;
    // Send attempts before which a batch stops short, as the system's does,
    // with a count and no fresh error (never at a batch's first datagram).
    std::set<int> batchStops;
    std::map<std::string, std::vector<std::uint8_t>> hosts;  // names the resolver knows
    std::set<std::string> silentHosts;  // names whose look-up takes its whole time limit and more
    std::vector<int> lookupLimits;      // the limit given to each timed look-up
    std::map<std::string, int> lookupDelays;  // names answered after this many milliseconds (if within the limit)
    // Texts the address conversion takes without a look-up beyond the
    // four-number form, as inet_addr takes "1.2.3" or "10".
    std::map<std::string, std::vector<std::uint8_t>> otherDottedForms;
    // Tasks run aside wait in heldAside until runHeldAside() when set; they run at once otherwise.
    bool holdAside = false;
    std::deque<std::function<void()>> heldAside;
    std::vector<int> asideWaits;  // the limit given to each waitAside
    // When set, a wait for held tasks runs the first of them if it ends
    // within the wait, each taking this many milliseconds of the clock.
    std::optional<int> heldTaskMilliseconds;
    std::string hostNameText = "testhost";
    int errorNumberValue = 0;
    int reloadRequests = 0;  // operator's reload requests not yet taken
    int stopRequests = 0;    // operator's stop requests not yet taken
    std::int64_t grantedReceiveBuffer = -1;  // what receiveBufferGranted tells
    // When set, each file read gives at most this many bytes, as a system
    // may give fewer than were asked for.
    std::size_t fileReadLimit = 0;
    // When set, the processor is taken to have no byte shuffles, whatever it has.
    bool withoutByteShuffles = false;
    // When set, file reads fail with this error number once this many bytes
    // of the file have been read.
    std::optional<std::size_t> fileReadFailsAfter;
    int fileReadError = 5;
    // The queued datagrams count as taken in from the system already, as a
    // batched receive leaves them: peekSender() tells their senders.
    bool receivesAhead = false;
    // What a start of the metrics endpoint answers, with its error number,
    // and the port it binds (host order; 0: the one asked for).
    EndpointStart endpointAnswer = EndpointStart::Started;
    int endpointError = 0;
    std::uint16_t endpointPort = 0;

    // Standard output is the journal's stream.
    bool consoleJournal = false;
    // The service manager gave the process its socket; the sends to it fail
    // with this error number while it is not 0.
    bool serviceManagerListens = false;
    int notifyError = 0;
    // Added to the clock's milliseconds for its microseconds.
    std::uint64_t extraMicroseconds = 0;

    // What the tests read back.
    std::vector<std::string> notifications;  // every message to the service manager, sent or failed
    int serviceNotifierOpens = 0;
    std::vector<Datagram> sent;  // compressed, as on the wire
    std::vector<int> receivedBeforeSend;  // for each sent datagram, how many had been received by then
    int received = 0;
    std::string console;
    // For each console write (without the slow reader), how many datagrams had been sent by then.
    std::vector<std::size_t> sentBeforeWrite;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> binds;  // successful: address (net order) and host-order port
    int waits = 0;
    int lastWaitTimeout = -1;  // milliseconds, as the last wait was given
    // The metrics endpoint: each start's address (net order) and host-order
    // port, the texts published, the stops.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> endpointStarts;
    std::vector<std::string> published;
    int endpointStops = 0;

    // A console whose writes may wait, as on a pipe: the console then writes
    // from a thread of its own, and each write waits while the reader is held.
    // `console` is then read only after CONSOLE_Drain.
    bool slowConsoleReader = false;
    void holdConsoleReader();
    void releaseConsoleReader();
    int consoleWrites = 0;  // writes that reached the reader
    std::thread::id consoleWriter;  // the thread of the last of them

    // Queues a message: compressed first, as a peer would send it.
    void queueMessage(const NetAddress& from, const std::vector<std::uint8_t>& message);
    // The sent datagrams decoded back into messages.
    std::vector<std::vector<std::uint8_t>> sentMessages() const;
    std::string takeConsole();
    // Runs the held tasks in order (and those they run aside in turn).
    void runHeldAside();

    bool startSockets() override;
    PlatformSocket openUdpSocket() override;
    bool setBroadcast(PlatformSocket socket) override;
    bool bindSocket(PlatformSocket socket, const std::uint8_t octets[4], std::uint16_t portNetOrder) override;
    bool setNonBlocking(PlatformSocket socket) override;
    bool waitReadable(PlatformSocket socket, int timeoutMilliseconds) override;
    std::int32_t receiveFrom(PlatformSocket socket, std::uint8_t* buffer, std::int32_t capacity,
                             std::uint8_t octets[4], std::uint16_t* portNetOrder) override;
    std::int32_t sendTo(PlatformSocket socket, const std::uint8_t* bytes, std::int32_t length,
                        const std::uint8_t octets[4], std::uint16_t portNetOrder) override;
    int sendBatch(PlatformSocket socket, const OutgoingDatagram* datagrams, int count) override;
    bool peekSender(PlatformSocket socket, int ahead, std::uint8_t octets[4], std::uint16_t* portNetOrder) override;
    bool socketPort(PlatformSocket socket, std::uint16_t* portNetOrder) override;
    SocketError lastSocketError() override;
    int errorNumber() override;
    const char* errorText(int errorNumber) override;
    bool hostName(char* buffer, std::size_t size) override;
    bool parseDottedAddress(const char* text, std::uint8_t octets[4]) override;
    bool resolveHostName(const char* name, std::uint8_t octets[4]) override;
    HostLookup resolveHostNameWithin(const char* name, std::uint8_t octets[4], int timeoutMilliseconds) override;
    std::uint64_t milliseconds() override;
    std::uint32_t strongRandom32() override;
    void writeConsole(const char* text, std::size_t length) override;
    bool consoleWritesMayWait() override;
    bool takeReloadRequest() override;
    bool takeStopRequest() override;
    std::int64_t receiveBufferGranted(PlatformSocket) override { return grantedReceiveBuffer; }
    EndpointStart startMetricsEndpoint(const std::uint8_t octets[4], std::uint16_t portNetOrder,
                                       std::uint16_t* boundPortNetOrder, int* errorNumber) override;
    void publishMetrics(std::string text) override;
    void stopMetricsEndpoint() override;
    bool consoleIsJournal() override;
    bool openServiceNotifier() override;
    bool notifyServiceManager(const char* text) override;
    std::uint64_t microseconds() override;
    std::size_t readFile(std::FILE* file, char* buffer, std::size_t capacity, int* errorNumber) override;
    bool byteShuffles() override { return !withoutByteShuffles && Platform::byteShuffles(); }
    void runAside(std::function<void()> task) override;
    bool waitAside(int timeoutMilliseconds) override;

private:
    // Fails the test once, at the first bound passed; true, for the caller
    // to refuse what passed it.
    bool pastBound(const std::string& what);

    std::thread::id testThread_ = std::this_thread::get_id();
    bool boundTold_ = false;
    int refusalsPastBound_ = 0;
    // The bytes of `sent`, counted as it grows; worked out again when a test took datagrams out.
    std::size_t sentBytes_ = 0;
    std::size_t sentCounted_ = 0;
    SocketError lastError_{SocketCondition::Other, 0};
    std::uint16_t boundPort_ = 0;
    std::mutex readerMutex_;
    std::condition_variable readerReleased_;
    bool readerHeld_ = false;
    std::size_t fileBytesRead_ = 0;  // by all file reads, for fileReadFailsAfter
};
