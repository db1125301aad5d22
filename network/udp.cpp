#include "network/udp.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "network/huffman.h"
#include "platform/console.h"
#include "platform/platform.h"

NetBuffer receiveBuffer;

namespace {

PlatformSocket masterSocket = PLATFORM_INVALID_SOCKET;
std::uint16_t localPort = 0;
std::uint8_t datagramBuffer[NETWORK_DATAGRAM_BUFFER_SIZE];
NetAddress senderAddress{};
std::uint64_t launchCount = 0;
std::vector<std::vector<std::uint8_t>>* capture = nullptr;

// Sends gathered while batching: their bytes one after another in `sendArea`.
struct PendingSend {
    const std::uint8_t* kept;  // bytes the caller keeps until the flush, or null for sendArea's
    std::size_t offset;
    std::int32_t length;
    NetAddress address;
    std::uint64_t consoleMark;
};
constexpr std::size_t mostPendingSends = 64;
constexpr std::size_t sendAreaLimit = 256 * 1024;
bool batchingSends = false;
std::vector<std::uint8_t> sendArea;
std::vector<PendingSend> pendingSends;
std::vector<OutgoingDatagram> outgoing;

// What start-up asked for, kept for another try when no port could be bound.
std::uint16_t requestedPort = 0;
std::uint8_t requestedAddress[4] = {0, 0, 0, 0};
std::string requestedText;
bool haveRequestedText = false;
bool socketBound = false;
// The host's own address, as its name resolved at start-up.
bool hostAddressKnown = false;
NetAddress hostAddress{};
std::int32_t lastBindTry = 0;
constexpr std::int32_t bindRetrySeconds = 60;

void flushSends();

// Either form of the largest message that a write buffer holds fits the datagram area.
constexpr std::int32_t largestMessage = 8192;
static_assert(1 + (10 * largestMessage + 7) / 8 <= NETWORK_DATAGRAM_BUFFER_SIZE);
static_assert(NETWORK_RECEIVE_BUFFER_SIZE < static_cast<std::uint32_t>(NETWORK_DATAGRAM_BUFFER_SIZE));

PlatformSocket network_AllocateSocket()
{
    PlatformSocket socket = PLATFORM_Get().openUdpSocket();
    if (socket == PLATFORM_INVALID_SOCKET)
        NETWORK_PrintError("network_AllocateSocket: Couldn't create socket!");
    return socket;
}

bool NETWORK_TryBindPort(std::uint16_t port, const std::uint8_t address[4])
{
    Platform& platform = PLATFORM_Get();
    platform.setBroadcast(masterSocket);
    return platform.bindSocket(masterSocket, address, NETWORK_HostToNetworkShort(port));
}

bool isAnyAddress(const std::uint8_t address[4])
{
    return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
}

// Tries every other port upwards from the requested one, wrapping at 65535 to 0
// (any free port); with a bind address that cannot be had, a second pass goes
// over all interfaces. False when no port at all could be had.
bool bindWithFallback(std::uint8_t bindAddress[4], const char* bindAddressText)
{
    if (NETWORK_TryBindPort(localPort, bindAddress))
        return true;
    bool requestedAddress = true;
    std::uint16_t candidate = static_cast<std::uint16_t>(localPort + 1);
    for (;;) {
        if (NETWORK_TryBindPort(candidate, bindAddress)) {
            if (requestedAddress) {
                CONSOLE_Printf("NETWORK_Construct: Couldn't bind to %d. Binding to %d instead...\n", localPort,
                               candidate);
                localPort = candidate;
            } else {
                NETWORK_PrintError(
                    CONSOLE_Format("NETWORK_Construct: Couldn't bind socket to IP %s, using the default IP instead:\n",
                                   bindAddressText)
                        .c_str());
            }
            return true;
        }
        if (candidate == localPort) {
            if (isAnyAddress(bindAddress)) {
                NETWORK_PrintError(CONSOLE_Format("NETWORK_Construct: Couldn't bind socket to port: %d\n", localPort).c_str());
                return false;
            }
            std::memset(bindAddress, 0, 4);
            requestedAddress = false;
        }
        candidate = static_cast<std::uint16_t>(candidate + 1);
    }
}

// Steps 9 and 10 of start-up: the address to report and the closing line.
void reportAddress(const std::uint8_t bindAddress[4], const char* bindAddressText)
{
    NetAddress reported{};
    if (!isAnyAddress(bindAddress) && bindAddressText != nullptr) {
        if (!NETWORK_StringToAddress(bindAddressText, &reported))
            std::memcpy(reported.octets, bindAddress, 4);
        reported.port = NETWORK_HostToNetworkShort(localPort);
    } else {
        reported = NETWORK_GetLocalAddress();
    }
    CONSOLE_Printf("IP address %s\n", NETWORK_AddressToString(reported));
    CONSOLE_Write("UDP Initialized.\n");
}

}  // namespace

void NETWORK_PrintError(const char* text)
{
    CONSOLE_Printf("\\cd%s\n", text);
}

void NETWORK_Construct(std::uint16_t port, const char* bindAddressText)
{
    Platform& platform = PLATFORM_Get();

    HUFFMAN_Construct(huffmanFrequencies);
    static const bool destructAtExit = std::atexit(HUFFMAN_Destruct) == 0;
    (void)destructAtExit;

    if (platform.startSockets())
        CONSOLE_Write("Winsock initialization succeeded!\n");
    else
        NETWORK_PrintError("Winsock initialization failed!\n");

    std::uint8_t bindAddress[4] = {0, 0, 0, 0};
    if (bindAddressText != nullptr && !platform.parseDottedAddress(bindAddressText, bindAddress)) {
        NETWORK_PrintError(CONSOLE_Format("NETWORK_Construct: %s is not a valid IP address\n", bindAddressText).c_str());
        std::memset(bindAddress, 0, 4);
    }

    requestedPort = port;
    std::memcpy(requestedAddress, bindAddress, 4);
    haveRequestedText = bindAddressText != nullptr;
    requestedText = haveRequestedText ? bindAddressText : "";
    lastBindTry = 0;
    hostAddressKnown = false;

    localPort = port;
    masterSocket = network_AllocateSocket();
    socketBound = bindWithFallback(bindAddress, bindAddressText);

    if (!platform.setNonBlocking(masterSocket))
        CONSOLE_Printf("network_AllocateSocket: ioctl FIONBIO: %s", platform.errorText(platform.errorNumber()));

    NETWORK_InitBuffer(&receiveBuffer, NETWORK_RECEIVE_BUFFER_SIZE, NET_BUFFER_READ);
    NETWORK_ClearBuffer(&receiveBuffer);

    reportAddress(bindAddress, bindAddressText);
}

void NETWORK_RetryBind(std::int32_t now)
{
    if (socketBound || now - lastBindTry < bindRetrySeconds)
        return;
    lastBindTry = now;
    Platform& platform = PLATFORM_Get();
    if (masterSocket == PLATFORM_INVALID_SOCKET) {
        masterSocket = network_AllocateSocket();
        if (masterSocket != PLATFORM_INVALID_SOCKET && !platform.setNonBlocking(masterSocket))
            CONSOLE_Printf("network_AllocateSocket: ioctl FIONBIO: %s", platform.errorText(platform.errorNumber()));
    }
    if (masterSocket == PLATFORM_INVALID_SOCKET)
        return;
    std::uint8_t bindAddress[4];
    std::memcpy(bindAddress, requestedAddress, 4);
    const char* text = haveRequestedText ? requestedText.c_str() : nullptr;
    localPort = requestedPort;
    socketBound = bindWithFallback(bindAddress, text);
    if (socketBound)
        reportAddress(bindAddress, text);
}

NetAddress NETWORK_GetLocalAddress()
{
    Platform& platform = PLATFORM_Get();
    // A host whose own name does not resolve in time is reported as 0.0.0.0.
    // Looked up once per start-up: a later report (a port found by the
    // loop's retry) takes what start-up found, and the loop never waits.
    if (!hostAddressKnown) {
        hostAddress = NetAddress{};
        char name[512];
        if (!platform.hostName(name, sizeof(name)))
            name[0] = '\0';
        name[sizeof(name) - 1] = '\0';
        NETWORK_StringToAddressWithin(name, &hostAddress, NETWORK_NAME_LOOKUP_LIMIT, nullptr);
        hostAddressKnown = true;
    }
    NetAddress address = hostAddress;

    std::uint16_t port = 0;
    if (!platform.socketPort(masterSocket, &port))
        CONSOLE_Printf("NETWORK_GetLocalAddress: Error getting socket name: %s",
                       platform.errorText(platform.errorNumber()));
    address.port = port;
    return address;
}

void NETWORK_WaitForPackets(int timeoutMilliseconds)
{
    // Datagrams the last batch took in and a drain left (it ends at a dropped
    // one) are waiting already, though the socket may be empty.
    Platform& platform = PLATFORM_Get();
    NetAddress next{};
    if (platform.peekSender(masterSocket, 1, next.octets, &next.port))
        timeoutMilliseconds = 0;
    platform.waitReadable(masterSocket, timeoutMilliseconds);
}

std::int64_t NETWORK_ReceiveDrops()
{
    return PLATFORM_Get().receiveDrops(masterSocket);
}

std::uint64_t NETWORK_LaunchCount()
{
    return launchCount;
}

std::int32_t NETWORK_GetPackets()
{
    Platform& platform = PLATFORM_Get();
    NetAddress from{};
    // Before asking the system for more, the answers to what it gave last
    // time leave: a peer waiting for its answer is not kept waiting while
    // others' datagrams are handled.
    NetAddress next{};
    if (!pendingSends.empty() && !platform.peekSender(masterSocket, 1, next.octets, &next.port))
        flushSends();
    std::int32_t length =
        platform.receiveFrom(masterSocket, datagramBuffer, NETWORK_DATAGRAM_BUFFER_SIZE, from.octets, &from.port);
    if (length < 0) {
        SocketError error = platform.lastSocketError();
        if (error.condition != SocketCondition::WouldBlock && error.condition != SocketCondition::ConnectionReset)
            CONSOLE_Printf("NETWORK_GetPackets: WARNING!: Error #%d: %s\n", error.code,
                           platform.errorText(error.code));
        return 0;
    }
    if (length == 0)
        return 0;
    if (static_cast<std::uint32_t>(length) >= receiveBuffer.capacity)
        return 0;

    std::int32_t decoded = 0;
    if (!HUFFMAN_Decode(datagramBuffer, receiveBuffer.storage, length, &decoded,
                        static_cast<std::int32_t>(receiveBuffer.capacity)))
        return 0;
    receiveBuffer.stream.position = receiveBuffer.storage;
    receiveBuffer.size = decoded;
    receiveBuffer.stream.end = receiveBuffer.storage + decoded;
    senderAddress = from;
    return decoded;
}

NetAddress NETWORK_GetSenderAddress()
{
    return senderAddress;
}

bool NETWORK_PeekSender(int ahead, NetAddress* address)
{
    *address = NetAddress{};
    return PLATFORM_Get().peekSender(masterSocket, ahead, address->octets, &address->port);
}

void NETWORK_LaunchPacket(NetBuffer* buffer, const NetAddress& address)
{
    std::int32_t length = NETWORK_BufferLength(buffer);
    buffer->size = length;
    if (length <= 0)
        return;

    std::int32_t encoded = 0;
    HUFFMAN_Encode(buffer->storage, datagramBuffer, length, &encoded);
    if (capture != nullptr) {
        capture->emplace_back(datagramBuffer, datagramBuffer + encoded);
        return;
    }
    NETWORK_LaunchEncoded(datagramBuffer, encoded, address);
}

void NETWORK_CaptureLaunches(std::vector<std::vector<std::uint8_t>>* into)
{
    capture = into;
}

namespace {

// The line for a failed send, empty for one that would block.
std::string sendErrorText(const SocketError& error, const NetAddress& address)
{
    const char* text = NETWORK_AddressToString(address);
    switch (error.condition) {
    case SocketCondition::WouldBlock:
        return {};
    case SocketCondition::AccessDenied:
        return CONSOLE_Format("NETWORK_LaunchPacket: Error #%d, WSAEACCES: Permission denied for address: %s\n",
                              error.code, text);
    case SocketCondition::AddressNotAvailable:
        return CONSOLE_Format("NETWORK_LaunchPacket: Error #%d, WSAEADDRENOTAVAIL: Address %s not available\n",
                              error.code, text);
    case SocketCondition::HostUnreachable:
        return CONSOLE_Format("NETWORK_LaunchPacket: Error #%d, WSAEHOSTUNREACH: Address %s unreachable\n",
                              error.code, text);
    default:
        return CONSOLE_Format("NETWORK_LaunchPacket: Error #%d\n", error.code);
    }
}

void flushSends()
{
    if (pendingSends.empty())
        return;
    Platform& platform = PLATFORM_Get();
    outgoing.clear();
    for (const PendingSend& send : pendingSends) {
        const std::uint8_t* bytes = send.kept != nullptr ? send.kept : sendArea.data() + send.offset;
        OutgoingDatagram datagram{bytes, send.length, {}, send.address.port};
        std::memcpy(datagram.octets, send.address.octets, 4);
        outgoing.push_back(datagram);
    }
    // Each failure's line goes where the send was asked for; the lines put in
    // before it move the later places on.
    std::uint64_t shift = 0;
    const int count = static_cast<int>(outgoing.size());
    for (int next = 0; next < count;) {
        next += platform.sendBatch(masterSocket, outgoing.data() + next, count - next);
        if (next == count)
            break;
        std::string line = sendErrorText(platform.lastSocketError(), pendingSends[next].address);
        CONSOLE_InsertAt(pendingSends[next].consoleMark + shift, line);
        shift += line.size();
        ++next;
    }
    pendingSends.clear();
    sendArea.clear();
}

}  // namespace

void NETWORK_BeginSendBatch()
{
    static const bool hooked = (CONSOLE_SetBeforeWrite(flushSends), true);
    (void)hooked;
    batchingSends = true;
}

void NETWORK_EndSendBatch()
{
    flushSends();
    batchingSends = false;
}

namespace {
void launchEncoded(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address, bool kept)
{
    ++launchCount;
    if (batchingSends) {
        if (kept) {
            pendingSends.push_back({bytes, 0, length, address, CONSOLE_Mark()});
        } else {
            pendingSends.push_back({nullptr, sendArea.size(), length, address, CONSOLE_Mark()});
            sendArea.insert(sendArea.end(), bytes, bytes + length);
        }
        if (pendingSends.size() >= mostPendingSends || sendArea.size() >= sendAreaLimit)
            flushSends();
        return;
    }
    Platform& platform = PLATFORM_Get();
    if (platform.sendTo(masterSocket, bytes, length, address.octets, address.port) >= 0)
        return;
    std::string line = sendErrorText(platform.lastSocketError(), address);
    if (!line.empty())
        CONSOLE_Write(line.c_str());
}
}  // namespace

void NETWORK_LaunchEncoded(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address)
{
    launchEncoded(bytes, length, address, false);
}

void NETWORK_LaunchKept(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address)
{
    launchEncoded(bytes, length, address, true);
}

void NETWORK_FlushSends()
{
    flushSends();
}
