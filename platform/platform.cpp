#include "platform/platform.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {
Platform* installed = nullptr;
}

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

void PLATFORM_Install(Platform* platform)
{
    installed = platform;
}
