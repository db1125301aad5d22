// The handling of every received datagram: the gates in their order and the
// five requests of the protocol, with the table of message codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "master/server_registry.h"
#include "network/net_buffer.h"

enum MessageCode : std::int32_t {
    CHALLENGE_LAUNCHER_LEGACY = 199,
    CHALLENGE_LAUNCHER = 5660028,
    CHALLENGE_SERVER = 5660020,
    CHALLENGE_SERVER_VERIFY = 5660029,
    CHALLENGE_BANLIST_RECEIPT = 5660030,

    REPLY_LIST_BEGIN = 0,    // long
    REPLY_LIST_ENTRY = 1,    // byte
    REPLY_LIST_END = 2,      // byte
    REPLY_BANNED = 3,        // long
    REPLY_IGNORED = 4,       // long
    REPLY_WRONG_VERSION = 5, // long
    REPLY_PART_BEGIN = 6,    // long
    REPLY_PART_END = 7,      // byte
    REPLY_SERVER_BLOCK = 8,  // byte

    TO_SERVER_BANLIST = 205,       // byte
    TO_SERVER_VERIFY = 206,        // byte
    TO_SERVER_BANLIST_PART = 207,  // byte
};

constexpr std::int32_t MASTER_LAUNCHER_PROTOCOL_VERSION = 2;
constexpr int MASTER_MAX_SERVERS_PER_IP = 10;
// Pending verifications held at most: far above what real servers need (all
// of them re-announcing after a restart), and a bound on what a stream of
// forged challenges can make the master keep. When it is reached the one
// pending longest gives way: a forged entry lasts only until this many newer
// challenges have come in, while a real server answers within its round trip.
constexpr std::size_t MASTER_MAX_PENDING_VERIFICATIONS = 65536;
// And at most this much of their idStrings' text (each up to 2047
// characters); beyond it a pending entry keeps only a hash of its idString,
// so that forged long names cannot push real servers out sooner.
constexpr std::size_t MASTER_MAX_PENDING_ID_BYTES = 4 * 1024 * 1024;

// Handles one datagram from `sender`, read from `stream`, at clock second `now`.
void MASTER_HandleDatagram(BufferStream* stream, const NetAddress& sender, std::int32_t now);
// Starts fetching what handling a datagram from `sender` reads first, for a
// datagram still to come: its handling then waits less on memory. Lookups
// that need one fetch before the next go in steps 0 and 1, the second for a
// datagram nearer than the first.
void MASTER_PrefetchFor(const NetAddress& sender, int step);
void MASTER_SendVerification(const ServerEntry& entry);
// Back to the state of a fresh process.
void MASTER_ResetDispatcher();
