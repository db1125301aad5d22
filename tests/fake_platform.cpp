/*
 * Plays the operating system from plain fields in memory. Constructing a FakePlatform installs it,
 * so it has to outlive the code under test that calls it. Receives draw on `incoming`, sends
 * append to `sent`, and failures set by a test come out as return values plus lastError_. Time is
 * the field `now`, which moves only when a test or a simulated look-up or wait adds to it; no call
 * here sleeps except a console write held by the reader. Recordings that grow past a bound go
 * through pastBound(), which makes the caller refuse.
 */
#include "tests/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "network/huffman.h"
#include "platform/console.h"

NetAddress TestAddress(const char* dotted, std::uint16_t hostPort)
{
    // Numbers missing from the text stay 0, so "10.1" gives 10.1.0.0. No range is checked: 300 is
    // cut to its low byte, 44.
    NetAddress address{};
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    address.octets[0] = static_cast<std::uint8_t>(a);
    address.octets[1] = static_cast<std::uint8_t>(b);
    address.octets[2] = static_cast<std::uint8_t>(c);
    address.octets[3] = static_cast<std::uint8_t>(d);
    address.port = NETWORK_HostToNetworkShort(hostPort);
    return address;
}

void TEST_SetVariable(const char* name, const char* value)
{
#ifdef _WIN32
    // _putenv_s removes a variable given an empty value, so on Windows an empty string and null do
    // the same, while setenv below keeps an empty variable.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name)
{
    TEST_SetVariable(name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    // A value the variable had before the scope is not put back; with nested scopes on one name,
    // the inner one's end leaves it unset for the outer.
    TEST_SetVariable(name_.c_str(), nullptr);
}

void (*FakePlatform::boundPassed)(const std::string& what) = [](const std::string& what) {
    std::fprintf(stderr, "FakePlatform: %s\n", what.c_str());
    std::abort();
};

bool FakePlatform::pastBound(const std::string& what)
{
    // The flag is set before the call, so a handler that throws or comes back here is not told
    // twice. A handler that returns lets the caller go on to refuse.
    if (!boundTold_) {
        boundTold_ = true;
        boundPassed(what);
    }
    // The count is shared by all bounds. Refusals 1 to 1000 return true and the 1001st throws, but
    // only on the thread that built the object: an exception leaving another thread's function
    // would end the process.
    if (++refusalsPastBound_ > mostRefusalsPastABound && std::this_thread::get_id() == testThread_)
        throw std::length_error("FakePlatform: refused " + std::to_string(mostRefusalsPastABound) +
                                " times past its bound, and still asked: " + what);
    return true;
}

FakePlatform::FakePlatform()
{
    PLATFORM_Install(this);
}

FakePlatform::~FakePlatform()
{
    // The console's thread must be out of this platform before it goes.
    if (slowConsoleReader) {
        // A write held by the reader waits in writeConsole, so the release must come before the
        // drain, which would otherwise wait for a write that cannot finish.
        releaseConsoleReader();
        CONSOLE_Drain(10000);
    }
    PLATFORM_Install(nullptr);
}

void FakePlatform::queueMessage(const NetAddress& from, const std::vector<std::uint8_t>& message)
{
    // The tree is shared by the process and built by whoever needs it first; one that already
    // stands is kept.
    if (HUFFMAN_Root() == nullptr)
        HUFFMAN_Construct(huffmanFrequencies);
    // The encoder is told no capacity, so the room is set aside beforehand: 36 bytes for a message
    // of 10. The resize then cuts it to the length written.
    std::vector<std::uint8_t> datagram(message.size() * 2 + 16);
    std::int32_t length = 0;
    HUFFMAN_Encode(message.data(), datagram.data(), static_cast<std::int32_t>(message.size()), &length);
    datagram.resize(static_cast<std::size_t>(length));
    incoming.push_back({from, datagram});
}

std::vector<std::vector<std::uint8_t>> FakePlatform::sentMessages() const
{
    std::vector<std::vector<std::uint8_t>> messages;
    for (const Datagram& datagram : sent) {
        std::vector<std::uint8_t> message(datagram.bytes.size() * 4 + 16);
        std::int32_t length = 0;
        HUFFMAN_Decode(datagram.bytes.data(), message.data(), static_cast<std::int32_t>(datagram.bytes.size()),
                       &length, static_cast<std::int32_t>(message.size()));
        message.resize(static_cast<std::size_t>(length));
        messages.push_back(message);
    }
    return messages;
}

std::string FakePlatform::takeConsole()
{
    // The swap leaves `console` empty, so the byte bound in writeConsole starts afresh after a
    // take.
    std::string text;
    text.swap(console);
    return text;
}

bool FakePlatform::startSockets() { return socketsStart; }

PlatformSocket FakePlatform::openUdpSocket()
{
    // Repeated opens give the same number. The calls here compare a socket only with
    // PLATFORM_INVALID_SOCKET or ignore it.
    return socketOpens ? 3 : PLATFORM_INVALID_SOCKET;
}

bool FakePlatform::setBroadcast(PlatformSocket socket) { return socket != PLATFORM_INVALID_SOCKET; }

bool FakePlatform::bindSocket(PlatformSocket socket, const std::uint8_t octets[4], std::uint16_t portNetOrder)
{
    std::uint32_t address;
    std::memcpy(&address, octets, 4);
    std::uint16_t port = NETWORK_NetworkToHostShort(portNetOrder);
    // Address 0 stands for all interfaces and passes onlyBindableAddress. Both sides of that
    // comparison are in network order. Looking a port up in portTaken adds a false entry for one
    // not yet there.
    bool refused = socket == PLATFORM_INVALID_SOCKET || anyBindFails || portTaken[port] ||
                   (address != 0 && onlyBindableAddress && *onlyBindableAddress != address);
    if (refused) {
        lastError_ = {SocketCondition::Other, 98};
        return false;
    }
    binds.emplace_back(address, port);
    // Port 0 asks the system to choose, so socketPort() then tells 49152, while `binds` keeps the
    // 0 that was asked for.
    boundPort_ = port == 0 ? 49152 : port;
    return true;
}

bool FakePlatform::setNonBlocking(PlatformSocket socket) { return socket != PLATFORM_INVALID_SOCKET && nonBlockingWorks; }

bool FakePlatform::waitReadable(PlatformSocket, int timeoutMilliseconds)
{
    ++waits;
    lastWaitTimeout = timeoutMilliseconds;
    // Answers at once and leaves `now` alone, whatever the timeout. Only queued datagrams count:
    // with receiveErrors filled and `incoming` empty this is still false.
    return !incoming.empty();
}

std::int32_t FakePlatform::receiveFrom(PlatformSocket, std::uint8_t* buffer, std::int32_t capacity,
                                       std::uint8_t octets[4], std::uint16_t* portNetOrder)
{
    if (!receiveErrors.empty()) {
        lastError_ = receiveErrors.front();
        receiveErrors.pop_front();
        return -1;
    }
    if (incoming.empty()) {
        lastError_ = {SocketCondition::WouldBlock, 11};
        return -1;
    }
    Datagram datagram = incoming.front();
    incoming.pop_front();
    ++received;
    // As with UDP, a datagram longer than the buffer is cut and its rest is lost: 1500 bytes into
    // a buffer of 1000 return 1000, and the next call gives the next datagram. An empty datagram
    // returns 0, which is not an error.
    auto length = static_cast<std::int32_t>(datagram.bytes.size());
    if (length > capacity)
        length = capacity;
    if (length > 0)
        std::memcpy(buffer, datagram.bytes.data(), static_cast<std::size_t>(length));
    std::memcpy(octets, datagram.address.octets, 4);
    *portNetOrder = datagram.address.port;
    return length;
}

std::int32_t FakePlatform::sendTo(PlatformSocket, const std::uint8_t* bytes, std::int32_t length,
                                  const std::uint8_t octets[4], std::uint16_t portNetOrder)
{
    // The number goes up for failed attempts too, so an entry under 2 fails the third call. A
    // failure found here leaves sendErrors untouched for later sends.
    auto failure = sendFailures.find(sendAttempts++);
    if (failure != sendFailures.end()) {
        lastError_ = failure->second;
        return -1;
    }
    if (!sendErrors.empty()) {
        lastError_ = sendErrors.front();
        sendErrors.pop_front();
        return -1;
    }
    // A smaller `sent` than last counted means a test took datagrams out, so the bytes are summed
    // again. If 5 were counted and the test cleared them, the sum restarts at 0.
    if (sent.size() < sentCounted_) {
        sentBytes_ = 0;
        for (const Datagram& kept : sent)
            sentBytes_ += kept.bytes.size();
    }
    // Checked before anything is recorded, so `sent` stays within both bounds. pastBound() runs
    // only once a bound is met, and returns true unless it throws.
    if ((sent.size() >= mostSentDatagrams || sentBytes_ + static_cast<std::size_t>(length) > mostSentBytes) &&
        pastBound("more than " + std::to_string(sent.size()) + " datagrams (" + std::to_string(sentBytes_) +
                  " bytes) sent and not taken: a send loop that does not end?")) {
        lastError_ = {SocketCondition::Other, 105};
        return -1;
    }
    sentBytes_ += static_cast<std::size_t>(length);
    sentCounted_ = sent.size() + 1;
    Datagram datagram;
    std::memcpy(datagram.address.octets, octets, 4);
    datagram.address.port = portNetOrder;
    datagram.bytes.assign(bytes, bytes + length);
    sent.push_back(datagram);
    // Pairs with `sent` by index, which holds only while a test takes entries from both or
    // neither.
    receivedBeforeSend.push_back(received);
    return length;
}

int FakePlatform::sendBatch(PlatformSocket socket, const OutgoingDatagram* datagrams, int count)
{
    if (batchStops.empty())
        return Platform::sendBatch(socket, datagrams, count);
    return PLATFORM_SendInBatches(*this, socket, datagrams, count, count, [&](const OutgoingDatagram* chunk, int size) {
        for (int i = 0; i < size; ++i) {
            // sendAttempts is the number of the attempt about to be made. With batchStops holding
            // 2 and a first chunk of four, attempts 0 and 1 go out and 2 is returned. Erasing
            // makes a stop work once; one that falls on a chunk's first datagram is passed over
            // and stays in the set.
            if (i > 0 && batchStops.erase(sendAttempts) != 0)
                return i;
            // Only a failure at the first datagram returns -1. A later one returns the count sent
            // before it, though sendTo() has already set lastError_ and used up the attempt.
            if (sendTo(socket, chunk[i].bytes, chunk[i].length, chunk[i].octets, chunk[i].portNetOrder) < 0)
                return i == 0 ? -1 : i;
        }
        return size;
    });
}

bool FakePlatform::peekSender(PlatformSocket, int ahead, std::uint8_t octets[4], std::uint16_t* portNetOrder)
{
    // `ahead` counts from 1, the datagram the next receive would take.
    if (!receivesAhead || ahead < 1 || static_cast<std::size_t>(ahead) > incoming.size())
        return false;
    const Datagram& datagram = incoming[static_cast<std::size_t>(ahead - 1)];
    std::memcpy(octets, datagram.address.octets, 4);
    *portNetOrder = datagram.address.port;
    return true;
}

bool FakePlatform::socketPort(PlatformSocket, std::uint16_t* portNetOrder)
{
    if (!socketNameWorks)
        return false;
    *portNetOrder = NETWORK_HostToNetworkShort(boundPort_);
    return true;
}

SocketError FakePlatform::lastSocketError() { return lastError_; }

int FakePlatform::errorNumber() { return errorNumberValue; }

const char* FakePlatform::errorText(int number)
{
    // One buffer serves all calls, so a text is good only until the next call.
    static char text[64];
    std::snprintf(text, sizeof(text), "error text %d", number);
    return text;
}

bool FakePlatform::hostName(char* buffer, std::size_t size)
{
    std::snprintf(buffer, size, "%s", hostNameText.c_str());
    return true;
}

bool FakePlatform::parseDottedAddress(const char* text, std::uint8_t octets[4])
{
    // An entry here wins over the four-number form; one that does not hold exactly four bytes is
    // passed over.
    if (auto other = otherDottedForms.find(text); other != otherDottedForms.end() && other->second.size() == 4) {
        std::memcpy(octets, other->second.data(), 4);
        return true;
    }
    unsigned parts[4];
    char tail;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255)
            return false;
        octets[i] = static_cast<std::uint8_t>(parts[i]);
    }
    return !(parts[0] == 255 && parts[1] == 255 && parts[2] == 255 && parts[3] == 255);
}

bool FakePlatform::resolveHostName(const char* name, std::uint8_t octets[4])
{
    auto found = hosts.find(name);
    if (found == hosts.end() || found->second.size() != 4)
        return false;
    std::memcpy(octets, found->second.data(), 4);
    return true;
}

std::uint64_t FakePlatform::milliseconds() { return now; }

std::uint32_t FakePlatform::strongRandom32()
{
    if (randomNumbers.empty())
        return 0;
    std::uint32_t value = randomNumbers.front();
    randomNumbers.pop_front();
    return value;
}

void FakePlatform::writeConsole(const char* text, std::size_t length)
{
    if (slowConsoleReader) {
        // The lock is held only for the wait. The predicate lets a write straight through when the
        // reader is not held, and guards against spurious wake-ups.
        std::unique_lock<std::mutex> hold(readerMutex_);
        readerReleased_.wait(hold, [this] { return !readerHeld_; });
    }
    // Text that would pass the bound is dropped whole, and the write is not counted in
    // consoleWrites.
    if (console.size() + length > mostConsoleBytes &&
        pastBound("more than " + std::to_string(console.size()) +
                  " bytes printed and not taken: a loop of lines that does not end?"))
        return;
    console.append(text, length);
    if (!slowConsoleReader)  // the loop's thread sends meanwhile otherwise
        sentBeforeWrite.push_back(sent.size());
    ++consoleWrites;
    consoleWriter = std::this_thread::get_id();
}

bool FakePlatform::consoleWritesMayWait()
{
    return slowConsoleReader;
}

void FakePlatform::holdConsoleReader()
{
    std::lock_guard<std::mutex> hold(readerMutex_);
    readerHeld_ = true;
}

void FakePlatform::releaseConsoleReader()
{
    std::lock_guard<std::mutex> hold(readerMutex_);
    readerHeld_ = false;
    readerReleased_.notify_all();
}

bool FakePlatform::takeReloadRequest()
{
    if (reloadRequests == 0)
        return false;
    --reloadRequests;
    return true;
}

bool FakePlatform::takeStopRequest()
{
    if (stopRequests == 0)
        return false;
    --stopRequests;
    return true;
}

Platform::EndpointStart FakePlatform::startMetricsEndpoint(const std::uint8_t octets[4], std::uint16_t portNetOrder,
                                                           std::uint16_t* boundPortNetOrder, int* errorNumber)
{
    std::uint32_t address;
    std::memcpy(&address, octets, 4);
    // Recorded before the answer is given, so refused starts are listed too.
    endpointStarts.emplace_back(address, NETWORK_NetworkToHostShort(portNetOrder));
    *boundPortNetOrder = endpointPort != 0 ? NETWORK_HostToNetworkShort(endpointPort) : portNetOrder;
    *errorNumber = endpointError;
    return endpointAnswer;
}

void FakePlatform::publishMetrics(std::string text)
{
    published.push_back(std::move(text));
}

void FakePlatform::stopMetricsEndpoint()
{
    ++endpointStops;
}

std::size_t FakePlatform::readFile(std::FILE* file, char* buffer, std::size_t capacity, int* errorNumber)
{
    if (fileReadLimit != 0 && capacity > fileReadLimit)
        capacity = fileReadLimit;
    // Reads are trimmed to end exactly at the mark. With a limit of 4 and a failure after 10, a
    // long file gives 4, 4 and 2 bytes, then 0 with the error number. A mark of 0 fails the first
    // read.
    if (fileReadFailsAfter) {
        if (fileBytesRead_ >= *fileReadFailsAfter) {
            *errorNumber = fileReadError;
            return 0;
        }
        capacity = std::min(capacity, *fileReadFailsAfter - fileBytesRead_);
    }
    const std::size_t length = Platform::readFile(file, buffer, capacity, errorNumber);
    fileBytesRead_ += length;
    return length;
}

HostLookup FakePlatform::resolveHostNameWithin(const char* name, std::uint8_t octets[4], int timeoutMilliseconds)
{
    lookupLimits.push_back(timeoutMilliseconds);
    if (silentHosts.count(name) != 0) {
        now += static_cast<std::uint64_t>(timeoutMilliseconds);
        return HostLookup::TimedOut;
    }
    // A delay equal to the limit is still answered. A delay of 300 under a limit of 200 moves the
    // clock by 200 and times out; under 300 it moves it by 300 and looks the name up.
    if (auto delay = lookupDelays.find(name); delay != lookupDelays.end()) {
        if (delay->second > timeoutMilliseconds) {
            now += static_cast<std::uint64_t>(timeoutMilliseconds);
            return HostLookup::TimedOut;
        }
        now += static_cast<std::uint64_t>(delay->second);
    }
    return resolveHostName(name, octets) ? HostLookup::Found : HostLookup::NotFound;
}

void FakePlatform::runAside(std::function<void()> task)
{
    if (holdAside)
        heldAside.push_back(std::move(task));
    else
        task();
}

bool FakePlatform::waitAside(int timeoutMilliseconds)
{
    asideWaits.push_back(timeoutMilliseconds);
    if (heldAside.empty())
        return true;
    // At most one task runs in a call, and true is returned even if others are still held.
    if (heldTaskMilliseconds && *heldTaskMilliseconds <= timeoutMilliseconds) {
        now += static_cast<std::uint64_t>(*heldTaskMilliseconds);
        // Taken off the queue before it runs, so a task that itself waits for held work does not
        // find itself there.
        std::function<void()> task = std::move(heldAside.front());
        heldAside.pop_front();
        task();
        return true;
    }
    now += static_cast<std::uint64_t>(timeoutMilliseconds);
    return false;
}

void FakePlatform::runHeldAside()
{
    // Goes on until the queue is empty, including tasks added meanwhile. After 100000 in one call
    // it stops and leaves the rest held.
    for (std::size_t run = 0; !heldAside.empty(); ++run) {
        if (run == mostHeldTasksARun && pastBound("more than " + std::to_string(run) +
                                                  " tasks run aside in one run: tasks that set each other going?"))
            return;
        std::function<void()> task = std::move(heldAside.front());
        heldAside.pop_front();
        task();
    }
}

bool FakePlatform::consoleIsJournal() { return consoleJournal; }

bool FakePlatform::openServiceNotifier()
{
    ++serviceNotifierOpens;
    return serviceManagerListens;
}

bool FakePlatform::notifyServiceManager(const char* text)
{
    notifications.emplace_back(text);
    if (notifyError == 0)
        return true;
    // Set only on failure, so errorNumber() keeps its earlier value after a successful send.
    errorNumberValue = notifyError;
    return false;
}

// With `now` at 5 and 250 extra this gives 5250.
std::uint64_t FakePlatform::microseconds() { return now * 1000 + extraMicroseconds; }
