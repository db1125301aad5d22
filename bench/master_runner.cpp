#include "bench/master_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Both names are relative to directory_. The child changes into it, so it can be given metricsName
// as it stands, while the bench puts directory_ in front.
constexpr const char* logName = "master.log";
constexpr const char* metricsName = "metrics.prom";

// The value of a sample without labels, or -1.
double metricValue(const std::string& text, const std::string& name)
{
    // The newline and the space pin the name to a whole sample, so a longer name or a "# HELP"
    // line does not match. A sample on the very first line is not found either.
    std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos)
        return -1;
    // The 2 skips the newline and the space: for "\nx 0.25" and the name "x", the number starts at
    // 0 + 1 + 2 = 3.
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

// False means the end of the file came before a newline; `line` then holds the piece read so far,
// which the caller has to keep.
bool readLine(std::FILE* file, std::string& line)
{
    line.clear();
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\n')
            return true;
        line.push_back(static_cast<char>(c));
    }
    return false;
}

}  // namespace

std::filesystem::path BENCH_MakeTemporaryDirectory(const char* prefix)
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    // create_directory returns false for a directory that exists already, so the loop ends only
    // with one newly made here; other failures throw.
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
        if (std::filesystem::create_directory(candidate))
            return candidate;
    }
}

// A negative core leaves the scheduling as it is. Otherwise the calling thread is pinned, not the
// whole process.
void BENCH_PinThread(int core)
{
    if (core < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    ::sched_setaffinity(0, sizeof(set), &set);
}

MasterRunner::MasterRunner(std::string binary, int core)
    : binary_(std::move(binary)), core_(core), directory_(BENCH_MakeTemporaryDirectory("morvanel-bench-"))
{
}

MasterRunner::~MasterRunner()
{
    stop();
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

bool MasterRunner::start()
{
    // Everything the child needs is made here: between vfork and exec it
    // shares this process's memory and may only make system calls.
    const std::string log = (directory_ / logName).string();
    const std::string directory = directory_.string();
    std::vector<std::string> environment = {std::string("MORVANEL_METRICS_FILE=") + metricsName,
                                            "MORVANEL_METRICS_INTERVAL=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "MORVANEL_METRICS_FILE=", 22) != 0 &&
            std::strncmp(*variable, "MORVANEL_METRICS_INTERVAL=", 26) != 0)
            environment.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(binary_.c_str()), nullptr};
    cpu_set_t set;
    CPU_ZERO(&set);
    if (core_ >= 0)
        CPU_SET(core_, &set);

    // vfork, not fork: the bench's own address space is not copied, so the
    // time measured from here is the master's start and not the bench's.
    started = Clock::now();
    pid = ::vfork();
    if (pid == 0) {
        // A bench that is killed takes its master with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (core_ >= 0)
            ::sched_setaffinity(0, sizeof(set), &set);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::dup2(in, STDIN_FILENO);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        error_ = "fork failed";
        return false;
    }
    watching_ = true;
    watcher_ = std::thread([this] { watchMetrics(); });
    return true;
}

void MasterRunner::watchMetrics()
{
    const std::filesystem::path path = directory_ / metricsName;
    while (watching_) {
        std::ifstream file(path, std::ios::binary);
        if (file) {
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const double turn = metricValue(text, "morvanel_turn_longest_seconds");
            const double reload = metricValue(text, "morvanel_last_reload_duration_seconds");
            // Taken only after the file is read and parsed, so callers do not wait on file access.
            std::lock_guard<std::mutex> hold(figuresLock_);
            // Turns keep their maximum until taken, reloads only the latest value: turns of 0.002,
            // 0.005 and 0.001 s leave 5 ms. A -1 changes neither figure.
            if (turn >= 0)
                longestTurn_ = std::max(longestTurn_, turn * 1000);
            if (reload >= 0)
                lastReload_ = reload * 1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

double MasterRunner::takeLongestTurn()
{
    std::lock_guard<std::mutex> hold(figuresLock_);
    const double longest = longestTurn_;
    // Reset under the same lock as the read, so no figure from the watcher is lost in between.
    longestTurn_ = -1;
    return longest;
}

double MasterRunner::lastReloadMilliseconds()
{
    std::lock_guard<std::mutex> hold(figuresLock_);
    return lastReload_;
}

bool MasterRunner::waitStarted(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string path = (directory_ / logName).string();
    std::FILE* file = nullptr;
    bool haveAddress = false;
    std::string line, partial;
    while (Clock::now() < deadline) {
        if (!alive()) {
            error_ = "the master exited during start-up";
            break;
        }
        if (file == nullptr)
            file = std::fopen(path.c_str(), "r");
        bool progressed = false;
        while (file != nullptr) {
            bool whole = readLine(file, line);
            partial += line;
            if (!whole) {
                std::clearerr(file);
                break;
            }
            progressed = true;
            if (!haveAddress && partial.rfind("IP address ", 0) == 0) {
                addressLine = Clock::now();
                port = static_cast<std::uint16_t>(std::atoi(partial.c_str() + partial.rfind(':') + 1));
                haveAddress = port != 0;
            }
            if (haveAddress && partial.find("=== Master server started! ===") != std::string::npos) {
                summaryEnd = Clock::now();
                std::fclose(file);
                return true;
            }
            partial.clear();
        }
        // Polled finely: the start-up it times takes a few milliseconds.
        if (!progressed)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (file != nullptr)
        std::fclose(file);
    if (error_.empty())
        error_ = haveAddress ? "no end of the start-up summary in time" : "no \"IP address\" line in time";
    return false;
}

bool MasterRunner::alive()
{
    if (pid <= 0)
        return false;
    int status = 0;
    rusage usage{};
    pid_t result = ::wait4(pid, &status, WNOHANG, &usage);
    if (result == pid) {
        noteExit(usage);
        return false;
    }
    return result == 0;
}

void MasterRunner::stop()
{
    watching_ = false;
    if (watcher_.joinable())
        watcher_.join();
    if (pid <= 0)
        return;
    if (alive()) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && alive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (alive())
            ::kill(pid, SIGKILL);
    }
    rusage usage{};
    if (pid > 0 && ::wait4(pid, nullptr, 0, &usage) == pid)
        noteExit(usage);
    pid = -1;
}

void MasterRunner::noteExit(const rusage& usage)
{
    // Every thread's time, the ones that ended early among them, in microseconds.
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    cpuSecondsAtExit = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    pid = -1;
}

std::uintmax_t MasterRunner::logSize()
{
    std::error_code ignored;
    // On failure file_size returns the largest std::uintmax_t, not 0.
    return std::filesystem::file_size(directory_ / logName, ignored);
}

std::size_t MasterRunner::countLines(const std::string& text, std::uintmax_t& offset)
{
    std::ifstream file(directory_ / logName, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::size_t count = 0;
    std::string line;
    while (std::getline(file, line)) {
        if (file.eof())
            break;  // a line still being written is counted next time
        // The 1 is the newline. From offset 100, "abc\n" followed by an unfinished "de" moves it
        // to 104, where the next call begins.
        offset += line.size() + 1;
        if (line.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

double BENCH_ProcessCpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is the only sure mark.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state on: utime and stime are the 12th and 13th.
    for (int index = 0; index < 13 && fields >> field; ++index) {
        if (index == 11)
            utime = std::stoull(field);
        if (index == 12)
            stime = std::stoull(field);
    }
    // Clock ticks to seconds: 250 ticks at 100 a second are 2.5.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long BENCH_PeakRssKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

SocketQueue BENCH_SocketQueue(std::uint16_t port)
{
    SocketQueue queue;
    std::ifstream table("/proc/net/udp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs, pointer, drops;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >>
            refs >> pointer >> drops;
        std::size_t colon = local.find(':');
        // Addresses and ports are in hexadecimal: port 15300 appears as 3BC4.
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        queue.found = true;
        // The column is tx_queue:rx_queue in hexadecimal, while drops is decimal. Both are summed,
        // as several sockets can share a port.
        queue.queuedBytes += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        queue.drops += std::stoull(drops);
    }
    return queue;
}

}  // namespace bench
