// The metrics endpoint's server on POSIX sockets: one thread that serves
// every connection it holds at once from one poll, each with its own
// deadlines, so that a client that says or reads nothing holds no other.
// The thread touches nothing but its own sockets and the text published to
// it under its lock.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/metrics_endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connections taken in at one wake of the thread, at most, before the ones
// it holds are served again: a connect flood cannot starve them.
constexpr int acceptsAWake = 64;

int millisecondsUntil(Clock::time_point deadline, Clock::time_point now)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
}

void closeDescriptor(int& descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

bool wouldBlock(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

std::uint64_t ticks(Clock::time_point at)
{
    return static_cast<std::uint64_t>(at.time_since_epoch().count());
}

// One connection: its head coming in, then its answer going out, then what
// the client still sends read away until it closes (a close with unread
// bytes would reset the connection under the answer).
struct Connection {
    enum class Phase { Head, Answer, Drain };

    int socket = -1;
    MetricsConnection seen{};
    Phase phase = Phase::Head;
    Clock::time_point deadline;
    std::string head;
    std::string answer;
    std::size_t sent = 0;
};

}  // namespace

struct MetricsEndpointServer::State {
    int listener = -1;
    int wake[2] = {-1, -1};  // a byte written here ends the thread
    int connectionMilliseconds = PLATFORM_METRICS_CONNECTION_MILLISECONDS;
    std::thread thread;
    std::mutex mutex;
    std::shared_ptr<const std::string> text;  // under `mutex`
    std::vector<Connection> connections;      // the thread's own

    void answer(Connection& connection, MetricsHead how, Clock::time_point now)
    {
        std::shared_ptr<const std::string> snapshot;
        {
            std::lock_guard<std::mutex> hold(mutex);
            snapshot = text;
        }
        connection.answer = PLATFORM_MetricsAnswer(connection.head, how, snapshot.get());
        connection.head.clear();
        connection.head.shrink_to_fit();
        connection.phase = Connection::Phase::Answer;
        connection.deadline = now + std::chrono::milliseconds(connectionMilliseconds);
        send(connection, now);
    }

    void readHead(Connection& connection, Clock::time_point now)
    {
        char block[1024];
        const std::size_t room = PLATFORM_METRICS_HEAD_LIMIT + 1 - connection.head.size();
        const ssize_t got = ::recv(connection.socket, block, std::min(room, sizeof(block)), 0);
        if (got < 0 && wouldBlock(errno))
            return;
        if (got <= 0) {
            // Ended before its head did: part of a head is no request, and
            // nothing at all (a port probe) gets nothing.
            if (got == 0 && !connection.head.empty())
                answer(connection, MetricsHead::Cut, now);
            else
                closeDescriptor(connection.socket);
            return;
        }
        connection.seen.lastActivity = ticks(now);
        connection.head.append(block, static_cast<std::size_t>(got));
        const std::size_t length = PLATFORM_MetricsHeadLength(connection.head);
        if (length > PLATFORM_METRICS_HEAD_LIMIT ||
            (length == 0 && connection.head.size() > PLATFORM_METRICS_HEAD_LIMIT)) {
            answer(connection, MetricsHead::TooLong, now);
        } else if (length != 0) {
            connection.head.resize(length);
            answer(connection, MetricsHead::Complete, now);
        }
    }

    void send(Connection& connection, Clock::time_point now)
    {
        while (connection.sent < connection.answer.size()) {
            const ssize_t done = ::send(connection.socket, connection.answer.data() + connection.sent,
                                        connection.answer.size() - connection.sent, MSG_NOSIGNAL);
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0 && wouldBlock(errno))
                return;
            if (done <= 0) {
                closeDescriptor(connection.socket);
                return;
            }
            connection.sent += static_cast<std::size_t>(done);
            connection.seen.lastActivity = ticks(now);
        }
        std::string().swap(connection.answer);
        ::shutdown(connection.socket, SHUT_WR);
        connection.phase = Connection::Phase::Drain;
        drain(connection);
    }

    void drain(Connection& connection)
    {
        char block[4096];
        for (;;) {
            const ssize_t got = ::recv(connection.socket, block, sizeof(block), 0);
            if (got > 0)
                continue;
            if (got < 0 && wouldBlock(errno))
                return;
            closeDescriptor(connection.socket);
            return;
        }
    }

    // Takes in what waits at the listener, each new connection in the place
    // of the idlest it competes with when the bounds are reached.
    void acceptWaiting(Clock::time_point now)
    {
        std::vector<MetricsConnection> held;
        for (int taken = 0; taken < acceptsAWake; ++taken) {
            sockaddr_in peer{};
            socklen_t length = sizeof(peer);
            int socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket < 0) {
                // Out of descriptors, say: the listener stays readable, so wait a little rather than spin.
                if (!wouldBlock(errno) && errno != ECONNABORTED) {
                    pollfd stop{wake[0], POLLIN, 0};
                    ::poll(&stop, 1, 100);
                }
                return;
            }
            std::uint32_t address = 0;
            std::memcpy(&address, &peer.sin_addr.s_addr, sizeof(address));
            held.clear();
            for (const Connection& connection : connections)
                held.push_back(connection.seen);
            const int drop = PLATFORM_MetricsConnectionToDrop(held, address);
            if (drop >= 0) {
                closeDescriptor(connections[static_cast<std::size_t>(drop)].socket);
                connections.erase(connections.begin() + drop);
            }
            Connection& added = connections.emplace_back();
            added.socket = socket;
            added.seen = {address, ticks(now), ticks(now)};
            added.deadline = now + std::chrono::milliseconds(connectionMilliseconds);
        }
    }

    void closeAll()
    {
        for (Connection& connection : connections)
            closeDescriptor(connection.socket);
        connections.clear();
    }

    void run()
    {
        std::vector<pollfd> waits;
        for (;;) {
            Clock::time_point now = Clock::now();
            waits.clear();
            waits.push_back({wake[0], POLLIN, 0});
            waits.push_back({listener, POLLIN, 0});
            int timeout = -1;
            for (const Connection& connection : connections) {
                const short events = connection.phase == Connection::Phase::Answer ? POLLOUT : POLLIN;
                waits.push_back({connection.socket, events, 0});
                const int left = millisecondsUntil(connection.deadline, now);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            const int ready = ::poll(waits.data(), waits.size(), timeout);
            if (ready < 0 && errno != EINTR) {
                closeAll();
                return;
            }
            if (waits[0].revents != 0) {
                closeAll();
                return;
            }
            now = Clock::now();
            for (std::size_t index = 0; ready > 0 && index < connections.size(); ++index) {
                Connection& connection = connections[index];
                if (waits[index + 2].revents == 0 || connection.socket < 0)
                    continue;
                switch (connection.phase) {
                case Connection::Phase::Head:
                    readHead(connection, now);
                    break;
                case Connection::Phase::Answer:
                    send(connection, now);
                    break;
                case Connection::Phase::Drain:
                    drain(connection);
                    break;
                }
            }
            // Silent past its bound: nothing more is owed to it.
            for (Connection& connection : connections)
                if (connection.socket >= 0 && now >= connection.deadline)
                    closeDescriptor(connection.socket);
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const Connection& connection) { return connection.socket < 0; }),
                              connections.end());
            if (ready > 0 && waits[1].revents != 0)
                acceptWaiting(now);
        }
    }
};

MetricsEndpointServer::MetricsEndpointServer() : state_(std::make_unique<State>()) {}

MetricsEndpointServer::~MetricsEndpointServer()
{
    stop();
}

Platform::EndpointStart MetricsEndpointServer::start(const std::uint8_t octets[4], std::uint16_t portNetOrder,
                                                      std::uint16_t* boundPortNetOrder, int* errorNumber,
                                                      int connectionMilliseconds)
{
    stop();
    State& state = *state_;
    auto fail = [&state, errorNumber](int code) {
        *errorNumber = code;
        closeDescriptor(state.listener);
        closeDescriptor(state.wake[0]);
        closeDescriptor(state.wake[1]);
        return Platform::EndpointStart::Failed;
    };

    state.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (state.listener < 0)
        return fail(errno);
    // A restart finds the port again while the last run's connections linger.
    int one = 1;
    ::setsockopt(state.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = portNetOrder;
    std::memcpy(&address.sin_addr.s_addr, octets, 4);
    if (::bind(state.listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(state.listener, SOMAXCONN) != 0)
        return fail(errno);
    socklen_t length = sizeof(address);
    if (::getsockname(state.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(errno);
    if (::pipe2(state.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(errno);
    state.connectionMilliseconds = connectionMilliseconds;
    try {
        state.thread = std::thread([&state] { state.run(); });
    } catch (const std::system_error&) {
        return fail(EAGAIN);
    }
    *boundPortNetOrder = address.sin_port;
    return Platform::EndpointStart::Started;
}

void MetricsEndpointServer::publish(std::string text)
{
    auto fresh = std::make_shared<const std::string>(std::move(text));
    // The text it replaces is freed outside the lock.
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->text.swap(fresh);
}

void MetricsEndpointServer::stop()
{
    State& state = *state_;
    if (state.thread.joinable()) {
        const char stopNow = 0;
        while (::write(state.wake[1], &stopNow, 1) < 0 && errno == EINTR) {
        }
        state.thread.join();
    }
    closeDescriptor(state.listener);
    closeDescriptor(state.wake[0]);
    closeDescriptor(state.wake[1]);
    std::lock_guard<std::mutex> hold(state.mutex);
    state.text.reset();
}
