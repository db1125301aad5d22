#include "network/udp.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "network/huffman.h"
#include "platform/console.h"
#include "platform/platform.h"

NetBuffer receiveBuffer;

namespace {

constexpr std::int32_t bindRetrySeconds = 60;

struct UdpState {
    PlatformSocket socket = PLATFORM_INVALID_SOCKET;
    std::uint16_t localPort = 0;
    // One datagram as it travels, encoded: the one taken in, or the one being sent.
    std::vector<std::uint8_t> datagram = std::vector<std::uint8_t>(NETWORK_DATAGRAM_BUFFER_SIZE);
    NetAddress senderAddress{};
    std::uint64_t sendCount = 0;
    std::uint64_t sentBytes = 0;

    // What start-up asked for, kept for another try when no port could be bound.
    std::uint16_t requestedPort = 0;
    std::uint8_t requestedAddress[4] = {0, 0, 0, 0};
    std::string requestedText;
    bool haveRequestedText = false;
    bool socketBound = false;
    bool exactly = false;  // no other port, no other address, no retry
    std::int64_t receiveBuffer = -1;  // as the system granted it, -1 unknown
    std::int32_t lastBindTry = 0;
    // The host's own address, as its name resolved at start-up.
    bool hostAddressKnown = false;
    NetAddress hostAddress{};

    // An exit handler, once registered, stays for the life of the process.
    bool codecFreedAtExit = false;
};
UdpState udp;

// Either form of the largest message that a write buffer holds fits the datagram area.
constexpr std::int32_t largestMessage = 8192;
static_assert(1 + (10 * largestMessage + 7) / 8 <= NETWORK_DATAGRAM_BUFFER_SIZE);
static_assert(NETWORK_RECEIVE_BUFFER_SIZE < static_cast<std::uint32_t>(NETWORK_DATAGRAM_BUFFER_SIZE));

PlatformSocket allocateSocket()
{
    Platform& platform = PLATFORM_Get();
    PlatformSocket socket = platform.openUdpSocket();
    if (socket == PLATFORM_INVALID_SOCKET) {
        NETWORK_PrintError("network_AllocateSocket: Couldn't create socket!");
        return socket;
    }
    // A burst past a smaller buffer is dropped before the loop can read it.
    udp.receiveBuffer = platform.receiveBufferGranted(socket);
    if (udp.receiveBuffer >= 0 && udp.receiveBuffer < PLATFORM_RECEIVE_BUFFER_ASKED)
        CONSOLE_Printf("WARNING! The socket's receive buffer is %lld bytes, not the %lld asked for: a burst "
                       "beyond it is dropped (raise the system's limit, net.core.rmem_max on Linux).\n",
                       static_cast<long long>(udp.receiveBuffer), static_cast<long long>(PLATFORM_RECEIVE_BUFFER_ASKED));
    return socket;
}

bool tryBindPort(std::uint16_t port, const std::uint8_t address[4])
{
    Platform& platform = PLATFORM_Get();
    platform.setBroadcast(udp.socket);
    return platform.bindSocket(udp.socket, address, NETWORK_HostToNetworkShort(port));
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
    if (tryBindPort(udp.localPort, bindAddress))
        return true;
    if (udp.exactly) {
        Platform& platform = PLATFORM_Get();
        NETWORK_PrintError(CONSOLE_Format("NETWORK_Construct: Couldn't bind socket to %s:%d: %s. "
                                          "MORVANEL_PORT_SCAN=no: the master does not start.",
                                          bindAddressText != nullptr ? bindAddressText : "0.0.0.0", udp.localPort,
                                          platform.errorText(platform.lastSocketError().code))
                               .c_str());
        return false;
    }
    bool onRequestedAddress = true;
    std::uint16_t candidate = static_cast<std::uint16_t>(udp.localPort + 1);
    for (;;) {
        if (tryBindPort(candidate, bindAddress)) {
            if (onRequestedAddress) {
                CONSOLE_Printf("NETWORK_Construct: Couldn't bind to %d. Binding to %d instead...\n", udp.localPort,
                               candidate);
                udp.localPort = candidate;
            } else {
                NETWORK_PrintError(
                    CONSOLE_Format("NETWORK_Construct: Couldn't bind socket to IP %s, using the default IP instead:\n",
                                   bindAddressText)
                        .c_str());
            }
            return true;
        }
        if (candidate == udp.localPort) {
            if (isAnyAddress(bindAddress)) {
                NETWORK_PrintError(
                    CONSOLE_Format("NETWORK_Construct: Couldn't bind socket to port: %d\n", udp.localPort).c_str());
                return false;
            }
            std::memset(bindAddress, 0, 4);
            onRequestedAddress = false;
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
        reported.port = NETWORK_HostToNetworkShort(udp.localPort);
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
    if (!udp.codecFreedAtExit)
        udp.codecFreedAtExit = std::atexit(HUFFMAN_Destruct) == 0;

    if (platform.startSockets())
        CONSOLE_Write("Winsock initialization succeeded!\n");
    else
        NETWORK_PrintError("Winsock initialization failed!\n");

    std::uint8_t bindAddress[4] = {0, 0, 0, 0};
    if (bindAddressText != nullptr && !platform.parseDottedAddress(bindAddressText, bindAddress)) {
        NETWORK_PrintError(CONSOLE_Format("NETWORK_Construct: %s is not a valid IP address\n", bindAddressText).c_str());
        std::memset(bindAddress, 0, 4);
    }

    udp.requestedPort = port;
    std::memcpy(udp.requestedAddress, bindAddress, 4);
    udp.haveRequestedText = bindAddressText != nullptr;
    udp.requestedText = udp.haveRequestedText ? bindAddressText : "";
    udp.lastBindTry = 0;
    udp.hostAddressKnown = false;

    udp.localPort = port;
    udp.socket = allocateSocket();
    udp.socketBound = bindWithFallback(bindAddress, bindAddressText);
    if (udp.exactly && !udp.socketBound)
        return;

    if (!platform.setNonBlocking(udp.socket))
        CONSOLE_Printf("network_AllocateSocket: ioctl FIONBIO: %s", platform.errorText(platform.errorNumber()));

    NETWORK_InitBuffer(&receiveBuffer, NETWORK_RECEIVE_BUFFER_SIZE, NET_BUFFER_READ);
    NETWORK_ClearBuffer(&receiveBuffer);

    reportAddress(bindAddress, bindAddressText);
}

void NETWORK_BindExactly(bool exactly)
{
    udp.exactly = exactly;
}

void NETWORK_RetryBind(std::int32_t now)
{
    if (udp.socketBound || udp.exactly || now - udp.lastBindTry < bindRetrySeconds)
        return;
    udp.lastBindTry = now;
    Platform& platform = PLATFORM_Get();
    if (udp.socket == PLATFORM_INVALID_SOCKET) {
        udp.socket = allocateSocket();
        if (udp.socket != PLATFORM_INVALID_SOCKET && !platform.setNonBlocking(udp.socket))
            CONSOLE_Printf("network_AllocateSocket: ioctl FIONBIO: %s", platform.errorText(platform.errorNumber()));
    }
    if (udp.socket == PLATFORM_INVALID_SOCKET)
        return;
    std::uint8_t bindAddress[4];
    std::memcpy(bindAddress, udp.requestedAddress, 4);
    const char* text = udp.haveRequestedText ? udp.requestedText.c_str() : nullptr;
    udp.localPort = udp.requestedPort;
    udp.socketBound = bindWithFallback(bindAddress, text);
    if (udp.socketBound)
        reportAddress(bindAddress, text);
}

std::uint16_t NETWORK_BoundPort()
{
    if (!udp.socketBound)
        return 0;
    // A scan that wrapped to 0 took whatever port the system gave.
    std::uint16_t port = 0;
    if (udp.localPort == 0 && PLATFORM_Get().socketPort(udp.socket, &port))
        return NETWORK_NetworkToHostShort(port);
    return udp.localPort;
}

bool NETWORK_SocketBound()
{
    return udp.socketBound;
}

NetAddress NETWORK_GetLocalAddress()
{
    Platform& platform = PLATFORM_Get();
    // A host whose own name does not resolve in time is reported as 0.0.0.0.
    // Looked up once per start-up: a later report (a port found by the
    // loop's retry) takes what start-up found, and the loop never waits.
    if (!udp.hostAddressKnown) {
        udp.hostAddress = NetAddress{};
        char name[512];
        if (!platform.hostName(name, sizeof(name)))
            name[0] = '\0';
        name[sizeof(name) - 1] = '\0';
        NETWORK_StringToAddressWithin(name, &udp.hostAddress, NETWORK_NAME_LOOKUP_LIMIT, nullptr);
        udp.hostAddressKnown = true;
    }
    NetAddress address = udp.hostAddress;

    std::uint16_t port = 0;
    if (!platform.socketPort(udp.socket, &port))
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
    if (platform.peekSender(udp.socket, 1, next.octets, &next.port))
        timeoutMilliseconds = 0;
    platform.waitReadable(udp.socket, timeoutMilliseconds);
}

std::int64_t NETWORK_ReceiveDrops()
{
    return PLATFORM_Get().receiveDrops(udp.socket);
}

std::uint64_t NETWORK_SendCount()
{
    return udp.sendCount;
}

std::int64_t NETWORK_ReceiveBufferBytes()
{
    return udp.receiveBuffer;
}

std::uint64_t NETWORK_SentBytes()
{
    return udp.sentBytes;
}

std::int32_t NETWORK_GetPackets()
{
    Platform& platform = PLATFORM_Get();
    NetAddress from{};
    // Before asking the system for more, the answers to what it gave last
    // time leave: a peer waiting for its answer is not kept waiting while
    // others' datagrams are handled.
    TurnOutput* output = PLATFORM_TurnOutput();
    NetAddress next{};
    if (output != nullptr && output->holdsDatagrams() && !platform.peekSender(udp.socket, 1, next.octets, &next.port))
        output->writeDatagrams();
    std::int32_t length =
        platform.receiveFrom(udp.socket, udp.datagram.data(), NETWORK_DATAGRAM_BUFFER_SIZE, from.octets, &from.port);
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
    if (!HUFFMAN_Decode(udp.datagram.data(), receiveBuffer.storage, length, &decoded,
                        static_cast<std::int32_t>(receiveBuffer.capacity)))
        return 0;
    receiveBuffer.stream.position = receiveBuffer.storage;
    receiveBuffer.size = decoded;
    receiveBuffer.stream.end = receiveBuffer.storage + decoded;
    udp.senderAddress = from;
    return decoded;
}

NetAddress NETWORK_GetSenderAddress()
{
    return udp.senderAddress;
}

bool NETWORK_PeekSender(int ahead, NetAddress* address)
{
    *address = NetAddress{};
    return PLATFORM_Get().peekSender(udp.socket, ahead, address->octets, &address->port);
}

namespace {
// Encodes the message written into `buffer` into the datagram area; 0 for an
// empty message, which is never sent.
std::int32_t encodeIntoDatagram(NetBuffer* buffer)
{
    std::int32_t length = NETWORK_BufferLength(buffer);
    buffer->size = length;
    if (length <= 0)
        return 0;
    std::int32_t encoded = 0;
    HUFFMAN_Encode(buffer->storage, udp.datagram.data(), length, &encoded);
    return encoded;
}
}  // namespace

void NETWORK_SendMessage(NetBuffer* buffer, const NetAddress& address)
{
    const std::int32_t encoded = encodeIntoDatagram(buffer);
    if (encoded > 0)
        NETWORK_SendEncoded(udp.datagram.data(), encoded, address);
}

bool NETWORK_SendPieces(const HuffmanPiece* pieces, std::int32_t count, const NetAddress& address)
{
    // Encoded where HUFFMAN_Encode would write it, so that the unused bits of
    // the last byte are the very ones it would leave there.
    std::int32_t encoded = 0;
    if (!HUFFMAN_EncodePieces(pieces, count, udp.datagram.data(), &encoded))
        return false;
    NETWORK_SendEncoded(udp.datagram.data(), encoded, address);
    return true;
}

std::int32_t NETWORK_EncodeMessage(NetBuffer* buffer, std::vector<std::uint8_t>* datagram)
{
    const std::int32_t encoded = encodeIntoDatagram(buffer);
    datagram->assign(udp.datagram.data(), udp.datagram.data() + encoded);
    return encoded;
}

namespace {

// The line for a failed send, empty for one that would block. Its wording
// keeps the name the send once had: operators' filters look for it.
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

std::string refusedSendLine(const SocketError& error, const std::uint8_t octets[4], std::uint16_t portNetOrder)
{
    NetAddress address{};
    std::memcpy(address.octets, octets, 4);
    address.port = portNetOrder;
    return sendErrorText(error, address);
}

void sendEncoded(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address, bool kept)
{
    ++udp.sendCount;
    udp.sentBytes += static_cast<std::uint64_t>(length);
    if (TurnOutput* output = PLATFORM_TurnOutput()) {
        output->addDatagram(bytes, length, address.octets, address.port, kept);
        return;
    }
    Platform& platform = PLATFORM_Get();
    if (platform.sendTo(udp.socket, bytes, length, address.octets, address.port) >= 0)
        return;
    std::string line = sendErrorText(platform.lastSocketError(), address);
    if (!line.empty())
        CONSOLE_Write(line.c_str());
}

}  // namespace

void NETWORK_SendEncoded(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address)
{
    sendEncoded(bytes, length, address, false);
}

void NETWORK_SendKept(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address)
{
    sendEncoded(bytes, length, address, true);
}

void NETWORK_OpenTurnOutput(TurnOutput* output)
{
    output->open(udp.socket, refusedSendLine);
}

void NETWORK_ResetUdp()
{
    const bool codecFreedAtExit = udp.codecFreedAtExit;
    udp = UdpState{};
    udp.codecFreedAtExit = codecFreedAtExit;
}
