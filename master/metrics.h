// What the master counts for monitoring, and where it offers them when the
// operator asks: a file (MORVANEL_METRICS_FILE) in the text format that
// monitoring collectors read, replaced whole every minute, and an HTTP
// endpoint (MORVANEL_METRICS_LISTEN) that serves the same text, renewed every
// clock second.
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
    std::uint64_t serversTimedOut = 0;         // listed servers dropped for their silence
    std::uint64_t verificationsStarted = 0;    // verification numbers sent to new servers
    std::uint64_t verificationsCompleted = 0;  // servers that answered theirs and were listed
    std::int64_t startTime = 0;                // seconds since 1970
    std::int64_t lastReloadTime = 0;  // seconds since 1970, 0 before the first load
    std::uint64_t lastReloadMilliseconds = 0;
    // The longest turn's work (all but its wait for datagrams) since the file was last written.
    std::uint64_t longestTurnMilliseconds = 0;
};

extern MasterCounters masterCounters;

// Reads MORVANEL_METRICS_FILE, without which nothing is ever written, and
// MORVANEL_METRICS_INTERVAL, the seconds between writes (1 to 3600, 60 by
// default); and MORVANEL_METRICS_LISTEN, an IPv4 address and port such as
// 127.0.0.1:9250 (localhost stands for 127.0.0.1; port 0 lets the system
// choose), without which no endpoint is opened. A value that is none, or an
// endpoint that cannot be opened, is said on the console and the master goes
// on without it.
void MASTER_StartMetrics();
// Writes the file right after start-up and then every interval of clock
// seconds, and hands the endpoint the same text once every clock second.
void MASTER_WriteMetricsIfDue(std::int32_t now);
// Back to the state of a fresh process: the endpoint, if open, is closed.
void MASTER_ResetMetrics();
// The address and port (host order) of a MORVANEL_METRICS_LISTEN value; false for anything else.
bool MASTER_ParseListenAddress(const char* text, std::uint8_t octets[4], std::uint16_t* port);
// Counts a turn's work in the longest since the last write.
void MASTER_NoteTurn(std::uint64_t milliseconds);
// The file's whole text.
std::string MASTER_MetricsText();
