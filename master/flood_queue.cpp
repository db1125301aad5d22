#include "master/flood_queue.h"

IPFloodQueue floodQueue(10);
IPFloodQueue ignoreQueue(10);
IPFloodQueue shortIgnoreQueue(3);

void IPFloodQueue::addAddress(const NetAddress& address, std::int32_t now, ConsoleWriter output)
{
    entries_[tail_] = {address, now + lifetime_};
    tail_ = next(tail_);
    if (tail_ == head_) {
        if (output != nullptr)
            output("WARNING! The IP flood queue is full.\n");
        head_ = next(head_);
    }
}

bool IPFloodQueue::addressExists(const NetAddress& address) const
{
    for (std::int32_t index = head_; index != tail_; index = next(index)) {
        if (NETWORK_CompareAddress(entries_[index].address, address, true))
            return true;
    }
    return false;
}

void IPFloodQueue::expireAddresses(std::int32_t now)
{
    while (head_ != tail_ && now >= entries_[head_].expireTime)
        head_ = next(head_);
}
