// The metrics endpoint's server on POSIX sockets. Its thread touches nothing
// but its own sockets and the text published to it under its lock.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/metrics_endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void closeDescriptor(int& descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

}  // namespace

struct MetricsEndpointServer::State {
    int listener = -1;
    int wake[2] = {-1, -1};  // a byte written here ends the thread's waits
    int connectionMilliseconds = PLATFORM_METRICS_CONNECTION_MILLISECONDS;
    std::thread thread;
    std::mutex mutex;
    std::shared_ptr<const std::string> text;  // under `mutex`

    // Waits for `events` on `descriptor` until the deadline; false at the
    // deadline or when woken to stop.
    bool waitFor(int descriptor, short events, Clock::time_point deadline)
    {
        for (;;) {
            pollfd waits[2] = {{descriptor, events, 0}, {wake[0], POLLIN, 0}};
            const int ready = ::poll(waits, 2, millisecondsUntil(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || waits[1].revents != 0)
                return false;
            return true;
        }
    }

    void serve(int connection)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(connectionMilliseconds);
        std::string head;
        MetricsHead how = MetricsHead::Cut;
        char block[1024];
        while (how == MetricsHead::Cut) {
            if (!waitFor(connection, POLLIN, deadline))
                return;  // silent until the deadline: nothing is owed to it
            const std::size_t room = PLATFORM_METRICS_HEAD_LIMIT + 1 - head.size();
            const ssize_t got = ::recv(connection, block, room < sizeof(block) ? room : sizeof(block), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (got <= 0)
                break;
            head.append(block, static_cast<std::size_t>(got));
            const std::size_t length = PLATFORM_MetricsHeadLength(head);
            if (length > PLATFORM_METRICS_HEAD_LIMIT || (length == 0 && head.size() > PLATFORM_METRICS_HEAD_LIMIT)) {
                how = MetricsHead::TooLong;
            } else if (length != 0) {
                head.resize(length);
                how = MetricsHead::Complete;
            }
        }
        if (head.empty())
            return;

        std::shared_ptr<const std::string> snapshot;
        {
            std::lock_guard<std::mutex> hold(mutex);
            snapshot = text;
        }
        const std::string answer = PLATFORM_MetricsAnswer(head, how, snapshot.get());
        std::size_t sent = 0;
        while (sent < answer.size()) {
            if (!waitFor(connection, POLLOUT, deadline))
                return;
            const ssize_t done = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (done < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (done <= 0)
                return;
            sent += static_cast<std::size_t>(done);
        }
        // What the client sent beyond the head is read away before the close,
        // which would otherwise reset the connection under the answer.
        ::shutdown(connection, SHUT_WR);
        while (waitFor(connection, POLLIN, deadline)) {
            const ssize_t got = ::recv(connection, block, sizeof(block), 0);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                break;
        }
    }

    void run()
    {
        for (;;) {
            pollfd waits[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int ready = ::poll(waits, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || waits[1].revents != 0)
                return;
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (connection < 0) {
                // Out of descriptors, say: the listener stays readable, so wait a little rather than spin.
                if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                    pollfd stop{wake[0], POLLIN, 0};
                    if (::poll(&stop, 1, 100) > 0)
                        return;
                }
                continue;
            }
            serve(connection);
            closeDescriptor(connection);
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
        ::listen(state.listener, 16) != 0)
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
