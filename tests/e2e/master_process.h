// Drives the real master binary: starts it in a temporary directory with the
// given list files, reads its console lines from a pipe, and acts as game
// servers and launchers on 127.x.y.z addresses. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::milliseconds startupTimeout{30000};
constexpr std::chrono::milliseconds replyTimeout{5000};

// The words of the command in the environment variable `variable`, split at
// spaces; `fallback` alone when it is unset or empty.
std::vector<std::string> E2E_CommandWords(const char* variable, const char* fallback);

// The master to start: MORVANEL_MASTER_COMMAND (words split at spaces, e.g.
// "wine build-win/morvanel-master.exe"), or the binary built beside this suite.
std::vector<std::string> E2E_MasterCommand();

// A fresh directory of the system's temporary folder, named PREFIX and a random number.
std::filesystem::path E2E_ScratchDirectory(const std::string& prefix);

// Where the master's standard output goes.
enum class MasterOutput {
    Pipe,    // read by the suite
    Closed,  // descriptor 1 closed before the master starts
};

class MasterProcess {
public:
    // Arguments after the program name; files written into the working directory first.
    // `prepare` may put what files cannot be (links, FIFOs) into the directory first.
    MasterProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& files = {},
                  MasterOutput output = MasterOutput::Pipe,
                  const std::function<void(const std::filesystem::path&)>& prepare = {});
    ~MasterProcess();
    MasterProcess(const MasterProcess&) = delete;
    MasterProcess& operator=(const MasterProcess&) = delete;

    // Reads lines until one contains `text`; returns it, or nothing at the deadline.
    std::optional<std::string> waitForLine(const std::string& text,
                                           std::chrono::milliseconds timeout = replyTimeout);
    // Waits for the start-up to end and takes the port from the "IP address" line.
    bool waitUntilStarted();
    bool alive();
    // Reads the master's output to its end and waits for it to end: its exit
    // status, or nothing when it did not end by the deadline or a signal ended it.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = replyTimeout);
    // Sends a POSIX signal to the master's process (not meaningful under wine).
    void signal(int number);
    // Writes a file into the master's working directory, replacing it whole.
    void writeFile(const std::string& name, const std::string& content);
    // A file of the master's working directory, whole; nothing when there is none.
    std::optional<std::string> readFile(const std::string& name) const;
    // Whether the master runs through an emulator rather than natively.
    static bool emulated();
    // Stops reading the master's output, as a log reader that goes away.
    void closeOutput();
    // What one of the master's descriptors refers to ("/dev/null", "socket:[...]").
    std::string descriptorTarget(int descriptor) const;
    // The UDP port of the master's socket as the system lists it, for a master
    // whose output cannot be read; 0 when none is found by the deadline.
    std::uint16_t systemPort(std::chrono::milliseconds timeout = startupTimeout) const;

    std::uint16_t port = 0;
    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    std::filesystem::path directory_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;  // once reaped, when it exited rather than was killed
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t examined_ = 0;
};

// One peer of the master on its own loopback address.
class Peer {
public:
    explicit Peer(const char* loopbackAddress);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(std::uint16_t masterPort, const Bytes& message);  // compressed first, as the wire wants
    void sendRaw(std::uint16_t masterPort, const Bytes& datagram);
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = replyTimeout);  // decoded
    std::uint16_t port() const;

private:
    int socket_ = -1;
};

// Message building for the tests.
Bytes Long(std::int32_t value);
Bytes Short(std::int32_t value);
Bytes Text(const std::string& text);
Bytes operator+(Bytes a, const Bytes& b);
