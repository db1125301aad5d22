#include "tests/e2e/master_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "network/huffman.h"

// The master to start: MORVANEL_MASTER_COMMAND (words split at spaces, e.g.
// "wine build-win/morvanel-master.exe"), or the binary built beside this suite.
std::vector<std::string> E2E_CommandWords(const char* variable, const char* fallback)
{
    std::vector<std::string> words;
    if (const char* command = std::getenv(variable); command != nullptr && *command != '\0') {
        std::istringstream split(command);
        for (std::string word; split >> word;)
            words.push_back(word);
    } else {
        words.emplace_back(fallback);
    }
    return words;
}

std::vector<std::string> E2E_MasterCommand()
{
    return E2E_CommandWords("MORVANEL_MASTER_COMMAND", MORVANEL_MASTER_PATH);
}

std::filesystem::path E2E_ScratchDirectory(const std::string& prefix)
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
        if (std::filesystem::create_directory(candidate))
            return candidate;
    }
}

namespace {

void ensureCodec()
{
    // The tree is global to the process, so later peers find it and do not build it again.
    if (HUFFMAN_Root() == nullptr)
        HUFFMAN_Construct(huffmanFrequencies);
}

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero because poll() takes a negative timeout as a wait without end.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

MasterProcess::MasterProcess(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& files, MasterOutput output,
                             const std::function<void(const std::filesystem::path&)>& prepare)
    : directory_(E2E_ScratchDirectory("morvanel-e2e-"))
{
    for (const auto& [name, content] : files) {
        std::ofstream file(directory_ / name, std::ios::binary);
        file << content;
    }
    if (prepare)
        prepare(directory_);

    std::vector<std::string> words = E2E_MasterCommand();
    // A relative command is meant from where the suite was started.
    for (std::string& word : words) {
        if (word.find('/') != std::string::npos && word[0] != '/')
            word = std::filesystem::absolute(word).string();
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0 && devnull != STDIN_FILENO) {
            ::dup2(devnull, STDIN_FILENO);
            ::close(devnull);
        }
        if (::chdir(directory_.c_str()) != 0)
            ::_exit(126);
        if (output == MasterOutput::Closed)
            ::close(STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    output_ = pipeEnds[0];
}

MasterProcess::~MasterProcess()
{
    // alive() reaps a master that has ended and forgets its id, after which
    // there is nothing left to wait for (waiting on -1 would wait for any child).
    if (alive()) {
        ::kill(pid_, SIGTERM);
        // About two seconds to end by itself before it is killed.
        for (int i = 0; i < 100 && alive(); ++i)
            ::usleep(20000);
        if (alive()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (output_ >= 0)
        ::close(output_);
    // The overload with an error code does not throw, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void MasterProcess::signal(int number)
{
    // kill() with -1 would signal every process the user may reach.
    if (pid_ > 0)
        ::kill(pid_, number);
}

void MasterProcess::writeFile(const std::string& name, const std::string& content)
{
    // Written beside and renamed, so the master never reads half a file.
    auto scratch = directory_ / (name + ".new");
    {
        // The inner block closes the file, and so flushes it, before the rename.
        std::ofstream file(scratch, std::ios::binary);
        file << content;
    }
    std::filesystem::rename(scratch, directory_ / name);
}

void MasterProcess::closeOutput()
{
    if (output_ >= 0)
        ::close(output_);
    // Makes readSome() give up and keeps the destructor from closing the descriptor again.
    output_ = -1;
}

std::string MasterProcess::descriptorTarget(int descriptor) const
{
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(descriptor),
                                                error);
    return error ? std::string() : target.string();
}

std::uint16_t MasterProcess::systemPort(std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        // Collected anew in each round, since the master may not have opened its socket yet.
        std::vector<std::string> inodes;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
            std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            // For "socket:[12345]" the prefix is 8 characters and 14 - 9 leaves 5, which gives
            // "12345".
            if (target.rfind("socket:[", 0) == 0)
                inodes.push_back(target.substr(8, target.size() - 9));
        }
        std::ifstream table("/proc/net/udp");
        std::string line;
        // The first line of the table holds the column titles.
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
            for (const std::string& wanted : inodes) {
                // The local column is a hexadecimal address and port, so "0100007F:3BC4" gives
                // 0x3BC4, which is 15300.
                if (inode == wanted && local.size() > 5)
                    return static_cast<std::uint16_t>(std::stoul(local.substr(local.size() - 4), nullptr, 16));
            }
        }
        ::usleep(20000);
    } while (std::chrono::steady_clock::now() < deadline);
    return 0;
}

std::optional<std::string> MasterProcess::readFile(const std::string& name) const
{
    std::ifstream file(directory_ / name, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool MasterProcess::emulated()
{
    return E2E_MasterCommand().size() > 1;
}

bool MasterProcess::alive()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        pid_ = -1;
        if (WIFEXITED(status))
            exitStatus_ = WEXITSTATUS(status);
        return false;
    }
    return result == 0;
}

bool MasterProcess::readSome(std::chrono::steady_clock::time_point deadline)
{
    if (output_ < 0)
        return false;
    pollfd waiting{output_, POLLIN, 0};
    // Waits only for the time left, so several reads together keep to the caller's single
    // deadline.
    if (::poll(&waiting, 1, remainingMilliseconds(deadline)) <= 0)
        return false;
    char chunk[4096];
    ssize_t got = ::read(output_, chunk, sizeof(chunk));
    if (got <= 0)
        return false;
    pending_.append(chunk, static_cast<std::size_t>(got));
    // A chunk can end in the middle of a line. The rest stays in pending_ until its newline
    // arrives with a later chunk.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines_.push_back(line);
        pending_.erase(0, end + 1);
    }
    return true;
}

std::optional<std::string> MasterProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // examined_ lives on between calls and moves past the match too, so waits must follow the
        // order of printing. A line already passed can still be found through lines().
        for (; examined_ < lines_.size(); ++examined_) {
            if (lines_[examined_].find(text) != std::string::npos)
                return lines_[examined_++];
        }
        // Lines already read are searched before the deadline is looked at, so they are found even
        // with a timeout of zero.
        if (std::chrono::steady_clock::now() >= deadline || !readSome(deadline))
            return std::nullopt;
    }
}

std::optional<int> MasterProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The output ends when the process does (the suite holds no copy of its end).
    while (std::chrono::steady_clock::now() < deadline && readSome(deadline)) {
    }
    while (alive() && std::chrono::steady_clock::now() < deadline)
        ::usleep(10000);
    if (alive())
        return std::nullopt;
    return exitStatus_;
}

bool MasterProcess::waitUntilStarted()
{
    auto address = waitForLine("IP address ", startupTimeout);
    if (!address)
        return false;
    std::size_t colon = address->rfind(':');
    if (colon == std::string::npos)
        return false;
    port = static_cast<std::uint16_t>(std::atoi(address->c_str() + colon + 1));
    // Has a time limit of its own, so the whole start-up may take up to twice startupTimeout.
    return waitForLine("=== Master server started! ===", startupTimeout).has_value();
}

Peer::Peer(const char* loopbackAddress)
{
    ensureCodec();
    socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the system choose a free one, which port() reads back.
    local.sin_port = 0;
    ::inet_pton(AF_INET, loopbackAddress, &local.sin_addr);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
}

Peer::~Peer()
{
    if (socket_ >= 0)
        ::close(socket_);
}

std::uint16_t Peer::port() const
{
    sockaddr_in name{};
    socklen_t length = sizeof(name);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&name), &length);
    return ntohs(name.sin_port);
}

void Peer::sendRaw(std::uint16_t masterPort, const Bytes& datagram)
{
    sockaddr_in master{};
    master.sin_family = AF_INET;
    master.sin_port = htons(masterPort);
    master.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&master), sizeof(master));
}

void Peer::send(std::uint16_t masterPort, const Bytes& message)
{
    // Room for the encoder to write into; the datagram is then cut to the length it reports.
    Bytes datagram(message.size() * 2 + 16);
    std::int32_t length = 0;
    HUFFMAN_Encode(message.data(), datagram.data(), static_cast<std::int32_t>(message.size()), &length);
    datagram.resize(static_cast<std::size_t>(length));
    sendRaw(masterPort, datagram);
}

std::optional<Bytes> Peer::receive(std::chrono::milliseconds timeout)
{
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    // Larger than any UDP payload, so a reply is not cut short.
    Bytes datagram(131072);
    ssize_t got = ::recv(socket_, datagram.data(), datagram.size(), 0);
    if (got <= 0)
        return std::nullopt;
    Bytes message(static_cast<std::size_t>(got) * 4 + 16);
    std::int32_t length = 0;
    HUFFMAN_Decode(datagram.data(), message.data(), static_cast<std::int32_t>(got), &length,
                   static_cast<std::int32_t>(message.size()));
    message.resize(static_cast<std::size_t>(length));
    return message;
}

Bytes Long(std::int32_t value)
{
    // Lowest byte first: Long(5660020) is 116, 93, 86, 0.
    auto bits = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 24)};
}

Bytes Short(std::int32_t value)
{
    // Only the low 16 bits are kept, so Short(3000) is 184, 11.
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

Bytes Text(const std::string& text)
{
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
