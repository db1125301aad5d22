/*
 * Keeps a ring of senders in arrival order and, beside it, a count of ring entries per IP. Adding
 * an address updates both, and dropping or expiring one takes its IP out of the count, so lookups
 * read the counts alone. Lookups ignore the clock: an entry matches until expireAddresses()
 * removes it or a full ring drops it.
 */
#include "master/flood_queue.h"

#include "network/hash.h"
#include "platform/prefetch.h"

namespace {
// How long a sender stays in each ring, in seconds.
constexpr std::int32_t floodLifetime = 10;
constexpr std::int32_t ignoreLifetime = 10;
constexpr std::int32_t shortIgnoreLifetime = 3;
}  // namespace

IPFloodQueue floodQueue(floodLifetime);
IPFloodQueue ignoreQueue(ignoreLifetime);
IPFloodQueue shortIgnoreQueue(shortIgnoreLifetime);

void MASTER_ResetFloodQueues()
{
    // A new seed moves every home slot, so the counts are replaced along with it.
    floodQueue = IPFloodQueue(floodLifetime);
    ignoreQueue = IPFloodQueue(ignoreLifetime);
    shortIgnoreQueue = IPFloodQueue(shortIgnoreLifetime);
}

IPFloodQueue::IPFloodQueue(std::int32_t lifetime)
    : lifetime_(lifetime), seed_(static_cast<std::uint32_t>(NETWORK_RandomSeed()))
{
}

std::size_t IPFloodQueue::CountPolicy::home(std::uint32_t ip, std::size_t slotCount) const
{
    return NETWORK_Lowbias32(ip ^ seed) & (slotCount - 1);
}

OpenTable<IPFloodQueue::CountPolicy> IPFloodQueue::counts() const
{
    return OpenTable<CountPolicy>(const_cast<IPCount*>(counts_), countSlots, CountPolicy{seed_});
}

void IPFloodQueue::countIn(std::uint32_t ip)
{
    IPCount& slot = counts().place(ip);
    if (slot.count == 0)
        slot = {ip, 1};
    else
        ++slot.count;
}

void IPFloodQueue::countOut(std::uint32_t ip)
{
    // Every IP counted out was counted in by its entry.
    IPCount& slot = *counts().find(ip);
    // An IP added twice goes from 2 to 1 here and still matches.
    if (--slot.count == 0)
        counts().erase(slot);
}

void IPFloodQueue::addAddress(const NetAddress& address, std::int32_t now, ConsoleWriter output)
{
    entries_[tail_] = {address, now + lifetime_};
    countIn(NETWORK_IpNumber(address));
    tail_ = next(tail_);
    // Equal indices mean empty, so one slot stays unused: with head_ at 0, the 512th add wraps
    // tail_ to 0 and entry 0 is dropped, leaving 511.
    if (tail_ == head_) {
        if (output != nullptr)
            output("WARNING! The IP flood queue is full.\n");
        countOut(NETWORK_IpNumber(entries_[head_].address));
        head_ = next(head_);
    }
}

bool IPFloodQueue::addressExists(const NetAddress& address) const
{
    return counts().find(NETWORK_IpNumber(address)) != nullptr;
}

void IPFloodQueue::prefetch(const NetAddress& address) const
{
    PLATFORM_Prefetch(counts().homeSlot(NETWORK_IpNumber(address)));
}

void IPFloodQueue::expireAddresses(std::int32_t now)
{
    // One lifetime for the whole ring keeps expiry times in order while the clock does not go
    // back, so the first live entry ends the walk.
    while (head_ != tail_ && now >= entries_[head_].expireTime) {
        countOut(NETWORK_IpNumber(entries_[head_].address));
        head_ = next(head_);
    }
}
