// Short-lived rings of recently seen senders, matched by IP alone: launchers
// that were just served, banned and blocked senders, and senders to ignore.
#pragma once

#include <cstdint>

#include "network/net_address.h"
#include "platform/console.h"

struct IPFloodQueueEntry {
    NetAddress address;
    std::int32_t expireTime;
};

class IPFloodQueue {
public:
    static constexpr std::int32_t slots = 512;
    static_assert((slots & (slots - 1)) == 0, "the ring advances by masking");

    explicit IPFloodQueue(std::int32_t lifetime) : lifetime_(lifetime) {}

    // A full ring drops its oldest entry, with a warning on `output` if given.
    void addAddress(const NetAddress& address, std::int32_t now, ConsoleWriter output);
    bool addressExists(const NetAddress& address) const;
    void expireAddresses(std::int32_t now);

private:
    static std::int32_t next(std::int32_t index) { return (index + 1) & (slots - 1); }

    IPFloodQueueEntry entries_[slots] = {};
    std::int32_t head_ = 0;
    std::int32_t tail_ = 0;
    std::int32_t lifetime_;
};

extern IPFloodQueue floodQueue;
extern IPFloodQueue ignoreQueue;
extern IPFloodQueue shortIgnoreQueue;
