// What the master counts for monitoring, and the file it writes them to when
// the operator asks for one (MORVANEL_METRICS_FILE): the text format that
// monitoring collectors read from a file, replaced whole every minute.
#pragma once

#include <cstdint>
#include <string>

// The gates that refuse or drop a datagram, as the metrics name them.
enum MasterGate : int {
    GATE_IGNORED,            // sender in an ignore queue: dropped silently
    GATE_BANNED,             // REPLY_BANNED to a banned IP
    GATE_BLOCKED,            // REPLY_BANNED to a blocked server
    GATE_REPEAT,             // REPLY_IGNORED to a repeated launcher
    GATE_WRONG_VERSION,      // REPLY_WRONG_VERSION
    GATE_TOO_MANY_SERVERS,   // an 11th server on one IP
    GATE_OLD_SERVER,         // a challenge without the enforcement byte
    GATE_UNKNOWN_CODE,       // an unknown message code
    GATE_VERIFICATION_FULL,  // a new server while the verification list is full
    GATE_COUNT,
};

struct MasterCounters {
    std::uint64_t datagramsReceived = 0;
    std::uint64_t singleListReplies = 0;
    std::uint64_t partListReplies = 0;
    std::uint64_t banlistDeliveries = 0;
    std::uint64_t banlistResends = 0;  // servers marked by the receipt check
    std::uint64_t refusals[GATE_COUNT] = {};
    std::int64_t lastReloadTime = 0;  // seconds since 1970, 0 before the first load
    std::uint64_t lastReloadMilliseconds = 0;
    // The longest turn's work (all but its wait for datagrams) since the file was last written.
    std::uint64_t longestTurnMilliseconds = 0;
};

extern MasterCounters masterCounters;

// Reads MORVANEL_METRICS_FILE, without which nothing is ever written, and
// MORVANEL_METRICS_INTERVAL, the seconds between writes (1 to 3600, 60 by default).
void MASTER_StartMetrics();
// Writes the file right after start-up and then every interval of clock seconds.
void MASTER_WriteMetricsIfDue(std::int32_t now);
// Back to the state of a fresh process.
void MASTER_ResetMetrics();
// Counts a turn's work in the longest since the last write.
void MASTER_NoteTurn(std::uint64_t milliseconds);
// The file's whole text.
std::string MASTER_MetricsText();
