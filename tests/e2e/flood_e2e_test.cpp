// The real binary under a flood of forged server challenges: challenges from
// tens of thousands of made-up 127.x.y.z senders that never answer fill the
// verification list, and real servers must still get in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "network/huffman.h"
#include "tests/e2e/master_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// One wildcard-bound socket that sends from any source in 127.0.0.0/8, so
// that every forged challenge comes from a sender the master has not seen.
class ForgedSenders {
public:
    ForgedSenders()
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof(any));
        // The master's answers to the made-up senders land here, unread.
        int small = 4096;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    ~ForgedSenders() { ::close(socket_); }
    ForgedSenders(const ForgedSenders&) = delete;
    ForgedSenders& operator=(const ForgedSenders&) = delete;

    // Sends `datagram` to the master from 127.b.c.d, the `index`th forged sender.
    bool send(std::uint16_t masterPort, std::uint32_t index, const Bytes& datagram)
    {
        sockaddr_in master{};
        master.sin_family = AF_INET;
        master.sin_port = htons(masterPort);
        master.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::uint32_t source = (127u << 24) | ((16u << 16) + (index & 0xFFFFFu));
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec part{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
        msghdr message{};
        message.msg_name = &master;
        message.msg_namelen = sizeof(master);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(source);
        std::memcpy(CMSG_DATA(header), &info, sizeof(info));
        return ::sendmsg(socket_, &message, 0) == static_cast<ssize_t>(datagram.size());
    }

private:
    int socket_ = -1;
};

Bytes Encoded(const Bytes& message)
{
    Bytes datagram(message.size() * 2 + 16);
    std::int32_t length = 0;
    HUFFMAN_Encode(message.data(), datagram.data(), static_cast<std::int32_t>(message.size()), &length);
    datagram.resize(static_cast<std::size_t>(length));
    return datagram;
}

Bytes Challenge(const std::string& id)
{
    return Long(5660020) + Text(id) + Bytes{1} + Short(3000);
}

TEST(MasterUnderFlood, RealServersGetInWhileForgedChallengesFillTheVerificationList)
{
    MasterProcess master({"x", "-useip", "127.0.0.1"});
    ASSERT_TRUE(master.waitUntilStarted());
    ForgedSenders forged;
    Peer codecReady("127.0.0.2");  // a peer builds the codec that the datagrams below need
    const Bytes forgedChallenge = Encoded(Challenge("forged"));
    std::uint32_t nextForged = 0;
    // A steady flood at a pace the master takes in even under an emulator:
    // one forged challenge every 50 microseconds on average.
    auto flood = [&](std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            for (int i = 0; i < 50; ++i)
                forged.send(master.port, nextForged++, forgedChallenge);
            std::this_thread::sleep_for(std::chrono::microseconds(2500));
            // Keeps the log flowing: a line for every forged challenge.
            for (int chunk = 0; chunk < 16; ++chunk)
                master.waitForLine("\x01", std::chrono::milliseconds(1));
        }
    };
    std::size_t searched = 0;
    auto logged = [&](const std::string& text) {
        for (; searched < master.lines().size(); ++searched) {
            if (master.lines()[searched].find(text) != std::string::npos)
                return true;
        }
        return false;
    };

    // Fill the list: the master tells when it is full.
    bool full = false;
    for (int round = 0; round < 600 && !full; ++round) {
        flood(std::chrono::milliseconds(100));
        full = logged("* Verification list full (65536 pending)");
    }
    ASSERT_TRUE(full) << "forged challenges sent: " << nextForged;
    // What the fill left in the master's socket is taken in before the real
    // servers come: under an emulator that backlog alone can outlast both of
    // a server's announcements. The list stays full (a pending verification
    // lasts a minute), and the flood goes on around each server below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // Real servers, one after another, with the flood going on around them:
    // each must be verified on its first or second announcement, within 2 s.
    int listed = 0;
    constexpr int servers = 20;
    for (int n = 0; n < servers; ++n) {
        const std::string address = "127.0.3." + std::to_string(n + 1);
        Peer server(address.c_str());
        const std::string id = "real" + std::to_string(n);
        const auto started = Clock::now();
        std::optional<Bytes> banlist;
        for (int announcement = 0; announcement < 2 && !banlist; ++announcement) {
            server.send(master.port, Challenge(id));
            flood(std::chrono::milliseconds(20));
            auto verify = server.receive(std::chrono::milliseconds(900));
            if (!verify || verify->size() != 1 + id.size() + 1 + 4 || (*verify)[0] != 206)
                continue;
            flood(std::chrono::milliseconds(20));  // the answer comes after a round trip
            Bytes number(verify->end() - 4, verify->end());
            server.send(master.port, Long(5660029) + Text(id) + number);
            banlist = server.receive(std::chrono::milliseconds(900));
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        if (banlist && took <= std::chrono::milliseconds(2000))
            ++listed;
        else
            ADD_FAILURE() << address << " not listed within 2 s (took " << took.count() << " ms)";
        flood(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(listed, servers);
    EXPECT_TRUE(master.alive());
}

}  // namespace
