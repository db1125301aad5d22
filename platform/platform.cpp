#include "platform/platform.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {
// The seam's choice, not state: whoever installs a platform removes it, and a
// process reset in a test keeps the fake the test installed.
Platform* installed = nullptr;

// The tasks run aside that have not ended. Never destroyed: a task may still
// run while the process exits. No reset: it counts threads that really run,
// which a reset cannot end.
struct AsideTasks {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

AsideTasks& asideTasks()
{
    static AsideTasks* tasks = new AsideTasks;
    return *tasks;
}
}  // namespace

Platform& PLATFORM_Get()
{
    return installed ? *installed : PLATFORM_System();
}

int Platform::sendBatch(PlatformSocket socket, const OutgoingDatagram* datagrams, int count)
{
    for (int i = 0; i < count; ++i) {
        if (sendTo(socket, datagrams[i].bytes, datagrams[i].length, datagrams[i].octets, datagrams[i].portNetOrder) < 0)
            return i;
    }
    return count;
}

std::size_t Platform::readFile(std::FILE* file, char* buffer, std::size_t capacity, int* errorNumber)
{
    // One block at a time takes the stream's lock once, not once a character.
    const std::size_t length = std::fread(buffer, 1, capacity, file);
    if (length < capacity && std::ferror(file)) {
        *errorNumber = errno != 0 ? errno : EIO;
        return 0;
    }
    return length;
}

bool Platform::byteShuffles()
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // One question to the processor, asked when first needed: the compiler's
    // own feature check asks dozens at start-up, each costly in a virtual machine.
    static const bool shuffles = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
    }();
    return shuffles;
#else
    return false;
#endif
}

int PLATFORM_SendInBatches(Platform& platform, PlatformSocket socket, const OutgoingDatagram* datagrams, int count,
                           int most, const std::function<int(const OutgoingDatagram*, int)>& system)
{
    int done = 0;
    while (done < count) {
        const int chunk = count - done < most ? count - done : most;
        const int sent = system(datagrams + done, chunk);
        if (sent < 0)
            return done;
        done += sent;
        if (sent < chunk) {
            const OutgoingDatagram& next = datagrams[done];
            if (platform.sendTo(socket, next.bytes, next.length, next.octets, next.portNetOrder) < 0)
                return done;
            ++done;
        }
    }
    return count;
}

HostLookup Platform::resolveHostNameWithin(const char* name, std::uint8_t octets[4], int)
{
    return resolveHostName(name, octets) ? HostLookup::Found : HostLookup::NotFound;
}

HostLookup PLATFORM_LookUpAside(Platform& platform, const char* name, std::uint8_t octets[4], int timeoutMilliseconds)
{
    // Shared with the thread, which may outlive this call.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool found = false;
        std::uint8_t octets[4] = {};
        std::string name;
    };
    auto lookup = std::make_shared<Lookup>();
    lookup->name = name;
    try {
        std::thread([lookup, &platform] {
            std::uint8_t answer[4];
            bool found = platform.resolveHostName(lookup->name.c_str(), answer);
            std::lock_guard<std::mutex> hold(lookup->mutex);
            lookup->found = found;
            std::memcpy(lookup->octets, answer, 4);
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: look it up here, without the limit.
        return platform.resolveHostName(name, octets) ? HostLookup::Found : HostLookup::NotFound;
    }
    std::unique_lock<std::mutex> hold(lookup->mutex);
    if (!lookup->finished.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds), [&] { return lookup->done; }))
        return HostLookup::TimedOut;
    if (!lookup->found)
        return HostLookup::NotFound;
    std::memcpy(octets, lookup->octets, 4);
    return HostLookup::Found;
}

void Platform::runAside(std::function<void()> task)
{
    AsideTasks& tasks = asideTasks();
    {
        std::lock_guard<std::mutex> hold(tasks.mutex);
        ++tasks.running;
    }
    auto finish = [&tasks] {
        std::lock_guard<std::mutex> hold(tasks.mutex);
        --tasks.running;
        tasks.ended.notify_all();
    };
    // Shared, so that it is still at hand here when no thread can be had.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    try {
        std::thread([shared, finish] {
            (*shared)();
            finish();
        }).detach();
    } catch (const std::system_error&) {
        (*shared)();
        finish();
    }
}

bool Platform::waitAside(int timeoutMilliseconds)
{
    AsideTasks& tasks = asideTasks();
    std::unique_lock<std::mutex> hold(tasks.mutex);
    return tasks.ended.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds),
                                [&tasks] { return tasks.running == 0; });
}

void PLATFORM_Install(Platform* platform)
{
    installed = platform;
}
