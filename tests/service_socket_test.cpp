// The system platform's side of the service manager's socket: both forms of
// its address, the variable gone from the environment once read, and an
// address it cannot use told by the sends.
#include "platform/platform.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

// A manager's socket at `name` (a path, or "@name" in the abstract namespace).
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& name)
    {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~ManagerSocket() { ::close(socket_); }

    std::optional<std::string> receive()
    {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) <= 0)
            return std::nullopt;
        char message[512];
        const ssize_t got = ::recv(socket_, message, sizeof(message), 0);
        return got < 0 ? std::nullopt : std::optional<std::string>(std::string(message, static_cast<std::size_t>(got)));
    }

    bool bound = false;

private:
    int socket_ = -1;
};

TEST(ServiceSocket, BothFormsOfTheAddressAreReachedAndTheVariableIsGone)
{
    ScratchDirectory directory;
    std::random_device seed;
    const std::string abstract = "@morvanel-test-" + std::to_string(seed()) + std::to_string(::getpid());
    for (const std::string& name : {(directory.path() / "notify").string(), abstract}) {
        SCOPED_TRACE(name);
        ManagerSocket manager(name);
        ASSERT_TRUE(manager.bound);
        ScopedEnvironment variable("NOTIFY_SOCKET", name.c_str());
        Platform& platform = PLATFORM_System();
        ASSERT_TRUE(platform.openServiceNotifier());
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_TRUE(platform.notifyServiceManager("READY=1\nSTATUS=up"));
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=up");
        EXPECT_TRUE(platform.notifyServiceManager("WATCHDOG=1"));
        EXPECT_EQ(manager.receive(), "WATCHDOG=1");
    }
}

TEST(ServiceSocket, WithoutAUsableAddressNothingIsSent)
{
    Platform& platform = PLATFORM_System();
    {
        ScopedEnvironment variable("NOTIFY_SOCKET", nullptr);
        EXPECT_FALSE(platform.openServiceNotifier());
    }
    {
        ScopedEnvironment variable("NOTIFY_SOCKET", "");
        EXPECT_FALSE(platform.openServiceNotifier());
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    }
    ScratchDirectory directory;
    for (const std::string& name : {std::string("relative/notify"), "/" + std::string(200, 'x'),
                                    (directory.path() / "nobody-listens").string()}) {
        SCOPED_TRACE(name);
        ScopedEnvironment variable("NOTIFY_SOCKET", name.c_str());
        EXPECT_TRUE(platform.openServiceNotifier()) << "given, so the sends tell that it cannot be reached";
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        errno = 0;
        EXPECT_FALSE(platform.notifyServiceManager("READY=1"));
        EXPECT_NE(platform.errorNumber(), 0);
    }
}

// The loop sends from its own thread: a manager that reads nothing makes the
// sends fail once its queue is full, and never holds the loop.
TEST(ServiceSocket, AManagerThatDoesNotReadNeverHoldsTheSender)
{
    ScratchDirectory directory;
    const std::string name = (directory.path() / "notify").string();
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound);
    ScopedEnvironment variable("NOTIFY_SOCKET", name.c_str());
    Platform& platform = PLATFORM_System();
    ASSERT_TRUE(platform.openServiceNotifier());
    int failed = 0;
    for (int i = 0; i < 100000 && failed == 0; ++i) {
        if (!platform.notifyServiceManager("WATCHDOG=1"))
            ++failed;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(manager.receive(), "WATCHDOG=1") << "what went before is there";
}

// The manager compares the time of a reload's message with its own, to the microsecond.
TEST(ServiceSocket, TheMonotonicMicrosecondsAgreeWithTheMillisecondsAndAreFiner)
{
    Platform& platform = PLATFORM_System();
    const std::uint64_t before = platform.milliseconds();
    const std::uint64_t micro = platform.microseconds();
    const std::uint64_t after = platform.milliseconds();
    EXPECT_GE(micro / 1000, before);
    EXPECT_LE(micro / 1000, after);
    bool finer = false;
    for (int i = 0; i < 1000000 && !finer; ++i)
        finer = platform.microseconds() % 1000 != 0;
    EXPECT_TRUE(finer);
}

// The manager gives a path from the root, or a name in the abstract
// namespace: a relative one is not looked for from the working directory.
TEST(ServiceSocket, ARelativeAddressIsNotUsed)
{
    ScratchDirectory directory;
    WorkingDirectory inside(directory.path());
    ManagerSocket manager("notify");
    ASSERT_TRUE(manager.bound);
    ScopedEnvironment variable("NOTIFY_SOCKET", "notify");
    Platform& platform = PLATFORM_System();
    ASSERT_TRUE(platform.openServiceNotifier());
    EXPECT_FALSE(platform.notifyServiceManager("READY=1"));
}

}  // namespace
#endif
