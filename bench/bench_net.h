// The load's sockets: wildcard-bound UDP sockets that send from any 127.x.y.z
// source (IP_PKTINFO) and tell, for each datagram received, which local
// address it was sent to; batched with sendmmsg and recvmmsg.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// Host-order IPv4 addresses; every one the bench uses lies in 127.0.0.0/8.
constexpr std::uint32_t Loopback(std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return (127u << 24) | (b << 16) | (c << 8) | d;
}
constexpr std::uint32_t LOOPBACK_MASTER = Loopback(0, 0, 1);

struct OutDatagram {
    std::uint32_t source;  // chosen local address
    std::uint32_t destination;
    std::uint16_t port;  // destination, host order
    const std::uint8_t* bytes;
    std::uint32_t length;
};

struct InDatagram {
    std::uint32_t local;   // the address it was sent to
    std::uint32_t sender;
    std::uint16_t senderPort;
    std::uint32_t length;
    std::uint8_t* bytes;
};

constexpr std::uint32_t DATAGRAM_CAPACITY = 9000;
constexpr int BATCH = 64;

class UdpSocket {
public:
    // Bound to `bindAddress` (0 for the wildcard) and an ephemeral port.
    // `receiveBuffer` 0 keeps the system's default size; `pktinfo` asks for
    // the local address of each datagram received.
    UdpSocket(std::uint32_t bindAddress, int receiveBuffer, bool pktinfo);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    // How many of `count` went out (all, unless the socket refused).
    int send(const OutDatagram* datagrams, int count);
    bool sendOne(const OutDatagram& datagram) { return send(&datagram, 1) == 1; }
    // Receives up to BATCH datagrams without waiting; they stay valid until the next call.
    int receive(std::vector<InDatagram>& out);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::uint8_t> storage_;
};

// Waits until one of the sockets is readable or the time-out passes.
bool BENCH_WaitReadable(const std::vector<int>& fds, int timeoutMilliseconds);

}  // namespace bench
