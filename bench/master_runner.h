// The master under test: started in a temporary directory with the bench's
// list files, pinned to one core, its console going to a file that is read
// as it grows; and what the kernel says about it (CPU time, peak memory, the
// drops of its socket).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

class MasterRunner {
public:
    MasterRunner(std::string binary, int core);
    ~MasterRunner();  // stops the master it started and removes the directory
    MasterRunner(const MasterRunner&) = delete;
    MasterRunner& operator=(const MasterRunner&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    // Starts the master; false (with error()) when it did not start.
    bool start();
    // Waits for the "IP address" line, then the end of the start-up summary.
    bool waitStarted(std::chrono::milliseconds timeout);
    bool alive();
    void stop();

    // Counts the lines holding `text` written since `offset`, and moves `offset` on.
    std::size_t countLines(const std::string& text, std::uintmax_t& offset);
    std::uintmax_t logSize();

    // The longest turn of the master's loop (without its wait) that its
    // metrics file has told since the last call, in milliseconds; -1 when the
    // file told none. The file is written every second and read every 100 ms,
    // so a figure may reach up to a second back before the last call.
    double takeLongestTurn();
    // How long the master's last load of the lists took, from the same file; -1 when unknown.
    double lastReloadMilliseconds();

    std::uint16_t port = 0;
    pid_t pid = -1;
    // The CPU time the process used in all, once it has ended and been
    // reaped here; -1 before. Finer than BENCH_ProcessCpuSeconds' clock ticks.
    double cpuSecondsAtExit = -1;
    Clock::time_point started;
    Clock::time_point addressLine;  // when the "IP address" line was seen
    Clock::time_point summaryEnd;   // when "=== Master server started! ===" was seen
    const std::string& error() const { return error_; }

private:
    void noteExit(const rusage& usage);
    void watchMetrics();

    std::string binary_;
    int core_;
    std::filesystem::path directory_;
    std::string error_;
    std::thread watcher_;
    std::atomic<bool> watching_{false};
    std::mutex figuresLock_;
    double longestTurn_ = -1;
    double lastReload_ = -1;
};

// utime + stime of a process, in seconds.
double BENCH_ProcessCpuSeconds(pid_t pid);
// VmHWM of a process, in KiB; 0 when unknown.
long BENCH_PeakRssKib(pid_t pid);

struct SocketQueue {
    bool found = false;
    std::uint64_t queuedBytes = 0;  // rx_queue
    std::uint64_t drops = 0;
};
// The row of /proc/net/udp whose local port is `port`.
SocketQueue BENCH_SocketQueue(std::uint16_t port);

void BENCH_PinThread(int core);
std::filesystem::path BENCH_MakeTemporaryDirectory(const char* prefix);

}  // namespace bench
