/*
 * Sends and receives UDP datagrams in batches of up to 64 per system call, converting between the
 * host-order addresses of the callers and the network order of the kernel. The constructor opens
 * and binds the socket and sets aside one slot of storage per datagram of a batch. Sending can
 * name a source address for each datagram through a control message, and receiving reads the local
 * address back the same way. Received datagrams point into the socket's storage, so they must be
 * used before the next receive and while the socket lives.
 */
#include "bench/bench_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bench {

namespace {

sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = htonl(address);
    name.sin_port = htons(port);
    return name;
}

constexpr std::size_t controlSize = CMSG_SPACE(sizeof(in_pktinfo));

}  // namespace

// If the socket cannot be made or bound, fd_ is -1, valid() is false and no storage is set aside,
// so callers must ask valid() first.
UdpSocket::UdpSocket(std::uint32_t bindAddress, int receiveBuffer, bool pktinfo)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd_ < 0)
        return;
    int on = 1;
    if (pktinfo)
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    if (receiveBuffer > 0) {
        // A reply of hundreds of parts arrives at once; the forced size needs root.
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer)) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &receiveBuffer, sizeof(receiveBuffer));
        // The ceiling's socket is sized like the master's; its sends stay at the default.
    }
    // Port 0 lets the kernel pick a free port; getsockname below is how port() learns which one.
    sockaddr_in name = socketAddress(bindAddress, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&name), sizeof(name)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    socklen_t length = sizeof(name);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&name), &length);
    port_ = ntohs(name.sin_port);
    // 64 slots of 9000 bytes, 576000 in all, sized once so that the pointers given out by receive
    // stay valid.
    storage_.resize(static_cast<std::size_t>(BATCH) * DATAGRAM_CAPACITY);
}

UdpSocket::~UdpSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Sends in order and blocks while the send buffer is full. 150 datagrams go as 64, 64 and 22; if
// the kernel takes just 40 of a batch, the next turn starts again at the 41st.
int UdpSocket::send(const OutDatagram* datagrams, int count)
{
    int done = 0;
    while (done < count) {
        int batch = count - done < BATCH ? count - done : BATCH;
        mmsghdr headers[BATCH];
        iovec vectors[BATCH];
        sockaddr_in names[BATCH];
        alignas(cmsghdr) std::uint8_t controls[BATCH][controlSize];
        for (int i = 0; i < batch; ++i) {
            const OutDatagram& d = datagrams[done + i];
            names[i] = socketAddress(d.destination, d.port);
            vectors[i] = {const_cast<std::uint8_t*>(d.bytes), d.length};
            msghdr& h = headers[i].msg_hdr;
            std::memset(&h, 0, sizeof(h));
            h.msg_name = &names[i];
            h.msg_namelen = sizeof(names[i]);
            h.msg_iov = &vectors[i];
            h.msg_iovlen = 1;
            // With source 0 no control message is attached and the kernel picks the source
            // address.
            if (d.source != 0) {
                std::memset(controls[i], 0, controlSize);
                h.msg_control = controls[i];
                h.msg_controllen = controlSize;
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo info{};
                // On sending, ipi_spec_dst is the source address to use; the interface index stays
                // 0, which leaves the route to the kernel.
                info.ipi_spec_dst.s_addr = htonl(d.source);
                std::memcpy(CMSG_DATA(c), &info, sizeof(info));
            }
        }
        int sent = ::sendmmsg(fd_, headers, static_cast<unsigned>(batch), 0);
        // sendmmsg reports an error only when the first datagram of the call fails. After a
        // partial batch the loop therefore tries the refused one first, and the error shows here.
        if (sent <= 0)
            return done;
        done += sent;
    }
    return done;
}

int UdpSocket::receive(std::vector<InDatagram>& out)
{
    out.clear();
    mmsghdr headers[BATCH];
    iovec vectors[BATCH];
    sockaddr_in names[BATCH];
    alignas(cmsghdr) std::uint8_t controls[BATCH][controlSize + 64];
    for (int i = 0; i < BATCH; ++i) {
        vectors[i] = {storage_.data() + static_cast<std::size_t>(i) * DATAGRAM_CAPACITY, DATAGRAM_CAPACITY};
        // Rebuilt for each call, because recvmmsg overwrites the name and control lengths with
        // what it received.
        msghdr& h = headers[i].msg_hdr;
        std::memset(&h, 0, sizeof(h));
        h.msg_name = &names[i];
        h.msg_namelen = sizeof(names[i]);
        h.msg_iov = &vectors[i];
        h.msg_iovlen = 1;
        h.msg_control = controls[i];
        h.msg_controllen = sizeof(controls[i]);
    }
    int got = ::recvmmsg(fd_, headers, BATCH, MSG_DONTWAIT, nullptr);
    // An empty queue and an error look the same to the caller: 0 and an empty vector.
    if (got <= 0)
        return 0;
    for (int i = 0; i < got; ++i) {
        msghdr& h = headers[i].msg_hdr;
        InDatagram d{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                // ipi_addr is the destination in the datagram's header. Without pktinfo no such
                // message comes and local stays 0.
                d.local = ntohl(info.ipi_addr.s_addr);
            }
        }
        d.sender = ntohl(names[i].sin_addr.s_addr);
        d.senderPort = ntohs(names[i].sin_port);
        // A datagram longer than its slot is cut, and this is the length that was kept.
        d.length = headers[i].msg_len;
        d.bytes = static_cast<std::uint8_t*>(vectors[i].iov_base);
        out.push_back(d);
    }
    return got;
}

// Watches the first 64 sockets at most. An error on a socket also counts as readable; a time-out
// or an interrupted wait gives false.
bool BENCH_WaitReadable(const std::vector<int>& fds, int timeoutMilliseconds)
{
    pollfd waits[64];
    std::size_t count = fds.size() < 64 ? fds.size() : 64;
    for (std::size_t i = 0; i < count; ++i)
        waits[i] = {fds[i], POLLIN, 0};
    return ::poll(waits, count, timeoutMilliseconds) > 0;
}

}  // namespace bench
