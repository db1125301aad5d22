#include "master/flood_queue.h"

#include <chrono>
#include <cstring>
#include <random>

#include "platform/prefetch.h"

IPFloodQueue floodQueue(10);
IPFloodQueue ignoreQueue(10);
IPFloodQueue shortIgnoreQueue(3);

namespace {
std::uint32_t ipOf(const NetAddress& address)
{
    std::uint32_t ip;
    std::memcpy(&ip, address.octets, sizeof(ip));
    return ip;
}

// Senders choose their addresses: a seed they do not know keeps them from
// piling their IPs onto one run of the count table.
std::uint32_t randomSeed()
{
    std::uint32_t seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        seed ^= device();
    } catch (...) {
        // The clock alone then.
    }
    return seed;
}
}  // namespace

IPFloodQueue::IPFloodQueue(std::int32_t lifetime) : lifetime_(lifetime), seed_(randomSeed()) {}

std::uint32_t IPFloodQueue::home(std::uint32_t ip) const
{
    std::uint32_t hash = ip ^ seed_;
    hash ^= hash >> 16;
    hash *= 0x7feb352dU;
    hash ^= hash >> 15;
    hash *= 0x846ca68bU;
    hash ^= hash >> 16;
    return hash & (countSlots - 1);
}

void IPFloodQueue::countIn(std::uint32_t ip)
{
    for (std::uint32_t slot = home(ip);; slot = (slot + 1) & (countSlots - 1)) {
        if (counts_[slot].count == 0) {
            counts_[slot] = {ip, 1};
            return;
        }
        if (counts_[slot].ip == ip) {
            ++counts_[slot].count;
            return;
        }
    }
}

void IPFloodQueue::countOut(std::uint32_t ip)
{
    std::uint32_t slot = home(ip);
    while (counts_[slot].ip != ip || counts_[slot].count == 0)
        slot = (slot + 1) & (countSlots - 1);
    if (--counts_[slot].count != 0)
        return;

    // The freed slot must not cut the run of a later IP off from its home:
    // move such an IP back into it, and go on from where it was.
    std::uint32_t freed = slot;
    for (std::uint32_t probe = (freed + 1) & (countSlots - 1); counts_[probe].count != 0;
         probe = (probe + 1) & (countSlots - 1)) {
        std::uint32_t wanted = home(counts_[probe].ip);
        // Whether `wanted` lies cyclically in (freed, probe]: then the IP can stay.
        bool staysReachable = freed < probe ? (wanted > freed && wanted <= probe) : (wanted > freed || wanted <= probe);
        if (!staysReachable) {
            counts_[freed] = counts_[probe];
            freed = probe;
        }
    }
    counts_[freed] = {0, 0};
}

void IPFloodQueue::addAddress(const NetAddress& address, std::int32_t now, ConsoleWriter output)
{
    entries_[tail_] = {address, now + lifetime_};
    countIn(ipOf(address));
    tail_ = next(tail_);
    if (tail_ == head_) {
        if (output != nullptr)
            output("WARNING! The IP flood queue is full.\n");
        countOut(ipOf(entries_[head_].address));
        head_ = next(head_);
    }
}

bool IPFloodQueue::addressExists(const NetAddress& address) const
{
    const std::uint32_t ip = ipOf(address);
    for (std::uint32_t slot = home(ip); counts_[slot].count != 0; slot = (slot + 1) & (countSlots - 1)) {
        if (counts_[slot].ip == ip)
            return true;
    }
    return false;
}

void IPFloodQueue::prefetch(const NetAddress& address) const
{
    PLATFORM_Prefetch(&counts_[home(ipOf(address))]);
}

void IPFloodQueue::expireAddresses(std::int32_t now)
{
    while (head_ != tail_ && now >= entries_[head_].expireTime) {
        countOut(ipOf(entries_[head_].address));
        head_ = next(head_);
    }
}
