// The real binary as a service manager runs it: the command lines answered
// alone, the port from the environment, the messages to the manager's
// socket, and the priorities of the lines on the journal's stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/master_process.h"

// Starts the real master binary and checks what can be seen from outside: exit status, output,
// replies and notification messages. Tests that need an exact environment or raw output go through
// a child forked here, whose output is a pipe or a file. The others set variables in the test's
// own environment and use MasterProcess, so a variable must be set before the master is
// constructed and stay in scope while it starts. Waits run against a deadline on the steady clock,
// so a master that hangs makes a test fail instead of blocking it. Sockets, children and scratch
// directories belong to objects whose destructors release them, even when an ASSERT leaves a test
// early.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Keeps the master on loopback, where the peers and the held ports of these tests are; the bind
// error expected without the port scan names this same address.
const std::vector<std::string> onLoopback = {"x", "-useip", "127.0.0.1"};

// The master, as MasterProcess starts it, with its output on the descriptor
// given and the environment with the variables given (an empty value removes
// one); stopped, if it still runs, and its directory removed at the end.
class Child {
public:
    // Everything that allocates happens before the fork, so the child has only dup2, chdir and
    // execvpe left to do. The caller keeps its own copy of `output` and must close it, or a reader
    // of a pipe would never see its end.
    Child(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables,
          int output)
        : directory_(E2E_ScratchDirectory("morvanel-daemon-"))
    {
        std::vector<std::string> words = E2E_MasterCommand();
        // The child changes directory before it executes, so a relative path such as build/master
        // would no longer resolve. A word without a slash stays as it is, for execvpe to look up
        // in PATH.
        for (std::string& word : words) {
            if (word.find('/') != std::string::npos && word[0] != '/')
                word = std::filesystem::absolute(word).string();
        }
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment;
        // Inherited entries whose name is in `variables` are left out first, so the loop below can
        // add the new value without leaving two entries of one name. With an empty value nothing
        // is added back, which is how a variable is removed.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (variables.count(text.substr(0, text.find('='))) == 0)
                environment.push_back(text);
        }
        for (const auto& [name, value] : variables) {
            if (!value.empty())
                environment.push_back(name + "=" + value);
        }
        // The pointers lead into the strings of `words`, and those of envp into `environment`;
        // neither vector may change from here until the exec. Both arrays need the null pointer at
        // their end.
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string where = directory_.string();
        pid_ = ::fork();
        // In the child, _exit ends the process without flushing stdio buffers or running exit
        // handlers copied from the test. Status 126 means the directory could not be entered and
        // 127 that the program could not be executed, so neither can pass for the statuses 0 and 1
        // the tests expect.
        if (pid_ == 0) {
            ::dup2(output, STDOUT_FILENO);
            if (::chdir(where.c_str()) != 0)
                ::_exit(126);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    ~Child()
    {
        // After exitStatus has reaped the child, or when the fork failed, pid_ is -1. The check
        // matters because kill with -1 addresses every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // The exit status, or nothing when it still runs at the deadline.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout = startupTimeout)
    {
        // Polls every 10 ms, and at least once even with a timeout of zero. waitpid may succeed
        // only once for a child, so pid_ is reset as soon as it does.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137,
                // which cannot be confused with a normal status 0 or 1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    void signal(int number) { ::kill(pid_, number); }
    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    pid_t pid_ = -1;
};

// All the master writes to a pipe until it ends (or the deadline), and its exit status.
struct Finished {
    // Empty when the pipe could not be made or the master still ran after the final wait;
    // comparing it with a number then fails the expectation.
    std::optional<int> status;
    std::string output;
};

// Reads while the master runs, since one that fills the pipe would block and never end. The write
// end is closed here right after the fork, so that read returns 0 once the master has ended.
Finished runToEnd(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return {};
    Finished finished;
    {
        Child child(arguments, variables, ends[1]);
        ::close(ends[1]);
        const auto deadline = std::chrono::steady_clock::now() + startupTimeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd waiting{ends[0], POLLIN, 0};
            // The check for zero or less has to come before poll, which takes a negative timeout
            // as no limit at all.
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[4096];
            const ssize_t got = ::read(ends[0], chunk, sizeof(chunk));
            if (got <= 0)
                break;
            finished.output.append(chunk, static_cast<std::size_t>(got));
        }
        finished.status = child.exitStatus(5000ms);
    }
    ::close(ends[0]);
    // The Windows build ends its lines as its console does.
    std::erase(finished.output, '\r');
    return finished;
}

// A UDP port of 127.0.0.1 held for the test's length, taken from those the system hands out.
class HeldPort {
public:
    // Binding to port 0 lets the system choose a free port, and getsockname then tells which one
    // it was. While the socket stays open, the master cannot bind the same address and port.
    HeldPort()
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { release(); }
    // May be called more than once: the descriptor is reset to -1, so the destructor does not
    // close a number that may by then belong to another file.
    void release()
    {
        if (socket_ >= 0)
            ::close(socket_);
        socket_ = -1;
    }
    std::uint16_t port = 0;

private:
    int socket_ = -1;
};

// Sets a variable of the test process for one scope, for the masters started within it to inherit.
// At the end the variable is unset, whatever it held before. Only the pointer to the name is kept,
// so the name must outlive the object; the tests pass literals.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedVariable() { ::unsetenv(name_); }

private:
    const char* name_;
};

// Reads the clock that the MONOTONIC_USEC stamp of a reload refers to, so the two can be compared
// directly. 12 s and 345678901 ns give 12345678, the rest below a microsecond being dropped.
std::uint64_t monotonicMicroseconds()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

TEST(DaemonEndToEnd, TheVersionOrTheUsageAloneIsPrintedAndTheMasterEnds)
{
    const Finished version = runToEnd({"--version"}, {});
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so a banner or any log line beside the version would fail
    // here.
    EXPECT_EQ(version.output, "morvanel-master " MORVANEL_VERSION "\n");

    const Finished help = runToEnd({"--help"}, {});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the usage; the same form is used for prefixes further down.
    EXPECT_EQ(help.output.rfind("Usage: morvanel-master", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("MORVANEL_PORT"), std::string::npos);
    EXPECT_EQ(help.output.find("=== M O R V A N E L | Master ==="), std::string::npos);
}

// SIGTERM and SIGINT end the master at the end of its turn: every line
// before the stop is written, the stop's line is the last, and the status 0.
TEST(DaemonEndToEnd, ATermOrInterruptSignalEndsTheMasterCleanly)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "POSIX signals";
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        MasterProcess master(onLoopback);
        ASSERT_TRUE(master.waitUntilStarted());
        Peer launcher("127.0.0.80");
        launcher.send(master.port, Long(199));
        // The reply shows that the request was handled before the signal goes out, so its log line
        // must be among those written before the stop.
        ASSERT_TRUE(launcher.receive());
        master.signal(number);
        EXPECT_EQ(master.waitForExit(std::chrono::seconds(20)), 0);
        // back() on an empty vector is undefined, hence an assertion that leaves the test rather
        // than an expectation.
        ASSERT_FALSE(master.lines().empty());
        EXPECT_EQ(master.lines().back(), "=== Master server stopped. ===");
        EXPECT_NE(std::find(master.lines().begin(), master.lines().end(), "-> Sending server list to 127.0.0.80:" +
                                                                              std::to_string(launcher.port()) + "."),
                  master.lines().end());
    }
}

TEST(DaemonEndToEnd, APortThatIsNoPortNumberEndsTheStartWithStatusOne)
{
    // The value begins with a valid number, so a parser that stops at the first non-digit would
    // accept it as 15300. The refusal must also be the entire output, which means it comes before
    // the banner.
    const Finished refused = runToEnd(onLoopback, {{"MORVANEL_PORT", "15300x"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output,
              "\\cdMORVANEL_PORT=\"15300x\" is not a port number from 1 to 65535: the master does not start.\n");
}

TEST(DaemonEndToEnd, ThePortFromTheEnvironmentIsTheFirstTriedThenTheOnesAbove)
{
    HeldPort held;
    {
        ScopedVariable port("MORVANEL_PORT", std::to_string(held.port));
        MasterProcess master(onLoopback);
        ASSERT_TRUE(master.waitUntilStarted());
        // The third line still names the port asked for; the move to another port shows only in
        // the later message and in the port finally bound.
        EXPECT_EQ(master.lines()[2], "Port: " + std::to_string(held.port));
        EXPECT_GT(master.port, held.port);
        const std::string moved = "NETWORK_Construct: Couldn't bind to " + std::to_string(held.port) +
                                  ". Binding to " + std::to_string(master.port) + " instead...";
        EXPECT_NE(std::find(master.lines().begin(), master.lines().end(), moved), master.lines().end());
        Peer launcher("127.0.0.41");
        launcher.send(master.port, Long(199));
        // A reply on the new port proves that the master really serves there and does not merely
        // report it.
        EXPECT_EQ(launcher.receive(), (Bytes{0, 0, 0, 0, 2}));
    }
    // The first master and its variable are gone with the block above, so once this socket is
    // closed the port is free and must be bound as asked, without moving up.
    held.release();
    ScopedVariable port("MORVANEL_PORT", std::to_string(held.port));
    MasterProcess master(onLoopback);
    ASSERT_TRUE(master.waitUntilStarted());
    EXPECT_EQ(master.port, held.port);
}

// With MORVANEL_PORT_SCAN=no the port asked for is the only one: taken, the
// start ends with status 1 and one error line; free, it is bound as asked.
// Another value is refused as MORVANEL_PORT's are.
TEST(DaemonEndToEnd, WithoutThePortScanATakenPortEndsTheStart)
{
    HeldPort held;
    const Finished refused = runToEnd(onLoopback, {{"MORVANEL_PORT", std::to_string(held.port)},
                                                   {"MORVANEL_PORT_SCAN", "no"}});
    EXPECT_EQ(refused.status, 1);
    std::vector<std::string> errors;
    // Collects each stretch from an error mark to the end of its line, and `++at` steps past the
    // mark just found. If the last line has no newline, the length becomes huge and substr takes
    // the rest of the text.
    for (std::size_t at = 0; (at = refused.output.find("\\cd", at)) != std::string::npos; ++at)
        errors.push_back(refused.output.substr(at, refused.output.find('\n', at) - at));
    ASSERT_EQ(errors.size(), 1u) << refused.output;
    // Only the beginning is compared, up to the colon before the system's own reason, whose
    // wording is not fixed here.
    EXPECT_EQ(errors[0].rfind("\\cdNETWORK_Construct: Couldn't bind socket to 127.0.0.1:" + std::to_string(held.port) +
                                  ": ",
                              0),
              0u)
        << errors[0];
    EXPECT_NE(errors[0].find("MORVANEL_PORT_SCAN=no: the master does not start."), std::string::npos) << errors[0];
    EXPECT_EQ(refused.output.find("Binding to"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("=== Master server started! ==="), std::string::npos);

    // No port is set in this run: the unclear value alone must stop the start, again with nothing
    // else printed.
    const Finished unclear = runToEnd(onLoopback, {{"MORVANEL_PORT_SCAN", "maybe"}});
    EXPECT_EQ(unclear.status, 1);
    EXPECT_EQ(unclear.output, "\\cdMORVANEL_PORT_SCAN=\"maybe\" is neither yes nor no: the master does not start.\n");

    held.release();
    ScopedVariable port("MORVANEL_PORT", std::to_string(held.port));
    ScopedVariable exact("MORVANEL_PORT_SCAN", "no");
    MasterProcess master(onLoopback);
    ASSERT_TRUE(master.waitUntilStarted());
    EXPECT_EQ(master.port, held.port);
}

// The manager's side of the notification socket: a datagram socket in a
// folder of the test's own.
class NotifySocket {
public:
    // A constructor cannot report a failed bind, so it leaves the result in `bound`, which each
    // test asserts before starting a master. `path` is the value to put into NOTIFY_SOCKET.
    NotifySocket() : directory_(E2E_ScratchDirectory("morvanel-daemon-"))
    {
        path = (directory_ / "notify").string();
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // In the abstract namespace: the name after its first byte, 0, which the
    // environment writes as "@"; it takes `length` bytes of the address in all.
    explicit NotifySocket(std::size_t length) : directory_(E2E_ScratchDirectory("morvanel-daemon-"))
    {
        std::string name = "morvanel-notify-" + std::to_string(::getpid()) + "-" + directory_.filename().string();
        // Pads or cuts the name so that, with the leading 0 byte, it fills `length` bytes: for 48
        // the name has 47 characters. `length` must be from 1 to the size of sun_path.
        name.resize(length - 1, 'n');
        path = "@" + name;
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copied from the second byte on; the first stays 0 from the initialisation, which is what
        // marks an abstract name. The address length given to bind ends exactly at the name's last
        // byte, since any further zeros would count as part of the name.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        bound = ::bind(socket_, reinterpret_cast<sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) == 0;
    }
    ~NotifySocket()
    {
        ::close(socket_);
        std::error_code ignored;
        // Closing a socket bound to a path leaves its file behind, so the file goes with the
        // directory. An abstract name has no file and ends with the socket.
        std::filesystem::remove_all(directory_, ignored);
    }

    // The next message, or nothing at the deadline.
    std::optional<std::string> receive(std::chrono::milliseconds timeout)
    {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        char message[4096];
        const ssize_t got = ::recv(socket_, message, sizeof(message), 0);
        return got < 0 ? std::nullopt : std::optional<std::string>(std::string(message, static_cast<std::size_t>(got)));
    }

    // Messages until one starts with `start`; it, or nothing at the deadline.
    std::optional<std::string> waitFor(const std::string& start, std::vector<std::string>* seen = nullptr,
                                       std::chrono::milliseconds timeout = startupTimeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            std::optional<std::string> message = receive(left);
            if (!message)
                return std::nullopt;
            if (seen != nullptr)
                seen->push_back(*message);
            if (message->rfind(start, 0) == 0)
                return message;
        }
    }

    std::string path;
    bool bound = false;

private:
    std::filesystem::path directory_;
    int socket_ = -1;
};

TEST(DaemonEndToEnd, TheServiceManagerHearsReadyStatusHeartbeatsAndEachReload)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "the service manager's socket is a POSIX matter";
    NotifySocket manager;
    ASSERT_TRUE(manager.bound);
    ScopedVariable socket("NOTIFY_SOCKET", manager.path);
    ScopedVariable watchdog("WATCHDOG_USEC", "400000");
    // Two bans and one exemption make the status line show both the plural and the singular. The
    // watchdog time above is 400000 microseconds, or 0.4 s, so three heartbeats fit easily within
    // their deadlines.
    MasterProcess master(onLoopback, {{"banlist.txt", "192.0.2.1\n192.0.2.2\n"}, {"whitelist.txt", "192.0.2.2\n"}});
    std::vector<std::string> seen;
    const auto ready = manager.waitFor("READY=1", &seen);
    ASSERT_TRUE(ready.has_value());
    ASSERT_TRUE(master.waitUntilStarted());
    const std::string port = "port " + std::to_string(master.port) + "; ";
    EXPECT_EQ(*ready, "READY=1\nSTATUS=" + port +
                          "0 servers listed; lists: 2 bans, 1 exemption, 0 multi-server exemptions, 0 blocks");
    for (int beat = 0; beat < 3; ++beat)
        EXPECT_TRUE(manager.waitFor("WATCHDOG=1", &seen, 5000ms).has_value()) << "beat " << beat;

    // The file has to be changed before the signal, because the reload it triggers is what reads
    // the list again; the count must then fall from 2 bans to 1.
    master.writeFile("banlist.txt", "192.0.2.1\n");
    // Taken before the signal, as `heard` is taken after the message arrives; the master's own
    // stamp must lie between the two, which rules out one from another clock or in another unit.
    const std::uint64_t signalled = monotonicMicroseconds();
    master.signal(SIGHUP);
    const auto reloading = manager.waitFor("RELOADING=1", &seen, 5000ms);
    const std::uint64_t heard = monotonicMicroseconds();
    ASSERT_TRUE(reloading.has_value());
    const std::string stamp = "\nMONOTONIC_USEC=";
    // The stamp must follow directly, at position 11, the length of RELOADING=1. If it is absent,
    // find gives npos and the assertion stops the test before substr and stoull use the position.
    ASSERT_EQ(reloading->find(stamp), std::string("RELOADING=1").size()) << *reloading;
    const std::uint64_t stamped = std::stoull(reloading->substr(reloading->find(stamp) + stamp.size()));
    EXPECT_GE(stamped, signalled);
    EXPECT_LE(stamped, heard);
    const auto readyAgain = manager.waitFor("READY=1", &seen, 5000ms);
    ASSERT_TRUE(readyAgain.has_value());
    EXPECT_EQ(*readyAgain, "READY=1\nSTATUS=" + port +
                               "0 servers listed; lists: 1 ban, 1 exemption, 0 multi-server exemptions, 0 blocks");
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", &seen, 5000ms).has_value());
    EXPECT_TRUE(master.alive());
    master.signal(SIGTERM);
    EXPECT_TRUE(manager.waitFor("STOPPING=1", &seen, 5000ms).has_value());
    EXPECT_EQ(master.waitForExit(std::chrono::seconds(20)), 0);
    // Everything received up to the stop is checked against the known forms, so an unexpected or
    // malformed message fails even though no wait above asked for it.
    for (const std::string& message : seen) {
        EXPECT_TRUE(message == "WATCHDOG=1" || message == "STOPPING=1" || message.rfind("READY=1\nSTATUS=", 0) == 0 ||
                    message.rfind("STATUS=", 0) == 0 || message.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0)
            << message;
    }
}

// A name in the abstract namespace is the address's bytes after the family,
// up to the whole of them, with no 0 behind it.
TEST(DaemonEndToEnd, TheServiceManagerIsHeardAtANameInTheAbstractNamespace)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "the service manager's socket is a POSIX matter";
    // The short name tests that the address ends with the name and not with the field; the longest
    // fills sun_path completely, leaving no room for a 0 at its end.
    for (std::size_t length : {std::size_t{48}, sizeof(sockaddr_un::sun_path)}) {
        SCOPED_TRACE(length);
        NotifySocket manager(length);
        ASSERT_TRUE(manager.bound);
        ScopedVariable socket("NOTIFY_SOCKET", manager.path);
        MasterProcess master(onLoopback);
        const auto ready = manager.waitFor("READY=1");
        ASSERT_TRUE(ready.has_value());
        ASSERT_TRUE(master.waitUntilStarted());
        EXPECT_EQ(*ready, "READY=1\nSTATUS=port " + std::to_string(master.port) +
                              "; 0 servers listed; lists: 0 bans, 0 exemptions, 0 multi-server exemptions, 0 blocks");
        EXPECT_TRUE(master.alive());
    }
}

// What the master wrote into a file, once it holds `text` (or at the deadline).
std::string waitForText(const std::filesystem::path& file, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + startupTimeout;
    std::string content;
    do {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        content = read.str();
        if (content.find(text) != std::string::npos)
            break;
        ::usleep(20000);
    } while (std::chrono::steady_clock::now() < deadline);
    return content;
}

// Empty lines are kept, while a newline at the very end adds none: "a\n\nb\n" gives "a", "" and
// "b". The journal test relies on this for its fourth line.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);)
        lines.push_back(line);
    return lines;
}

TEST(DaemonEndToEnd, OnTheJournalsStreamEachLineStartsWithItsPriority)
{
    if (MasterProcess::emulated())
        GTEST_SKIP() << "the journal is a POSIX matter";
    const std::filesystem::path folder = E2E_ScratchDirectory("morvanel-daemon-");
    // With this port taken, every start has exactly one move to report, which supplies the line of
    // warning priority.
    HeldPort held;
    // The journal's stream, then one that differs from it in its inode, then
    // in its device, then a name of it with more behind.
    for (int differs : {0, 1, 2, 3}) {
        const bool matching = differs == 0;
        SCOPED_TRACE(differs);
        const std::filesystem::path log = folder / ("output" + std::to_string(differs) + ".log");
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(output, 0);
        struct stat status;
        ASSERT_EQ(::fstat(output, &status), 0);
        // JOURNAL_STREAM holds the device and inode of the stream, joined by a colon. For device
        // 2049 and inode 77 the four rounds give 2049:77, 2049:78, 2050:77 and 2049:77:0, and only
        // the first names the log file that is the master's output.
        const std::string stream =
            std::to_string(status.st_dev + (differs == 2)) + ":" + std::to_string(status.st_ino + (differs == 1)) +
            (differs == 3 ? ":0" : "");
        Child master(onLoopback, {{"JOURNAL_STREAM", stream}, {"MORVANEL_PORT", std::to_string(held.port)}}, output);
        ::close(output);
        // The newline is part of the awaited text, so the last line is complete when the file is
        // split. The child is killed at the end of each round, so the next one starts against a
        // fresh master.
        const std::string text = waitForText(log, "=== Master server started! ===\n");
        const std::vector<std::string> lines = linesOf(text);
        ASSERT_GE(lines.size(), 10u) << text;
        const std::string warning = "NETWORK_Construct: Couldn't bind to " + std::to_string(held.port) + ". Binding";
        const std::string error = "IPFileParser::parseIPList: Couldn't open file: banlist.txt!";
        if (!matching) {
            EXPECT_EQ(lines[0], "=== M O R V A N E L | Master ===");
            EXPECT_EQ(lines[3], "");
            // Without a match no line may carry a mark, so a single '<' anywhere in the output is
            // a failure.
            EXPECT_EQ(text.find('<'), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(lines[0], "<6>=== M O R V A N E L | Master ===");
        // Even an empty line carries its mark; in the rounds above the same line has to be
        // entirely empty.
        EXPECT_EQ(lines[3], "<6>");
        EXPECT_EQ(lines.back(), "<6>=== Master server started! ===");
        int marked[10] = {};
        for (const std::string& line : lines) {
            // The length is asserted first because the next check reads three characters.
            ASSERT_GE(line.size(), 3u);
            ASSERT_TRUE(line[0] == '<' && (line[1] == '3' || line[1] == '4' || line[1] == '6') && line[2] == '>')
                << line;
            EXPECT_EQ(line.find('<', 1), std::string::npos) << "one mark a line: " << line;
            // The digit serves as the index: a line starting with <4> raises marked[4].
            ++marked[line[1] - '0'];
            if (line.find(warning) != std::string::npos) {
                EXPECT_EQ(line.substr(0, 3), "<4>") << line;
            }
            if (line.find(error) != std::string::npos || line.find("REASON: ") != std::string::npos) {
                EXPECT_EQ(line.substr(0, 3), "<3>") << line;
            }
        }
        EXPECT_EQ(marked[4], 1) << text;
        // The child's scratch directory holds no list files, so each of the four gives an error
        // line and a reason line, 4 × 2 = 8. The loop knows only the text for banlist.txt, and
        // this count covers the other three.
        EXPECT_EQ(marked[3], 8) << "four files that cannot be opened, each with its reason:\n" << text;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
