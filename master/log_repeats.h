// The lines the master prints once for every datagram of an outsider, which a
// flood of datagrams turns into a flood of lines: with MORVANEL_LOG_REPEATS=N
// at most N of each kind are printed in a clock second; the rest are counted,
// and one line tells how many of which kinds were left out once that second
// has passed. Unset, every line is printed. Reload lines, errors, servers
// added and timed out, ban-list deliveries and receipts are never held back.
#pragma once

#include <cstdint>

enum class RepeatedLine : int {
    Banned,          // "* Received challenge from banned IP ..."
    Blocked,         // "* Received server challenge from blocked IP ..."
    UnknownCode,     // "* Received unknown challenge ..."
    FloodQueueFull,  // "WARNING! The IP flood queue is full."
    ExtraLauncher,   // "* Extra launcher challenge from ..."
    ListSent,        // "-> Sending server list to ..."
    ListCut,         // "* Server list to ... cut to ..."
    TooManyServers,  // "* More than 10 servers received from ..."
    OldServer,       // "* Received server challenge from old server ..."
    Count,
};

// The largest N taken; more would never hold a line back.
constexpr long MASTER_MOST_LOG_REPEATS = 1000000;

// Reads MORVANEL_LOG_REPEATS; a value that is no whole number from 0 to
// MASTER_MOST_LOG_REPEATS is said on the console, and every line is printed.
void MASTER_StartLogRepeats();
// Whether a line of this kind is printed now (at clock second masterClock);
// if not, it is counted for the second's line.
bool MASTER_MayPrint(RepeatedLine kind);
// Once a second has passed in which lines were left out: its line. Called at
// the start of each loop turn; at the stop, `untilNow` tells the second
// under way too.
void MASTER_TellRepeats(bool untilNow = false);
// The lines of each kind left out since start-up, and the kind's name.
std::uint64_t MASTER_LinesSummed(RepeatedLine kind);
const char* MASTER_RepeatedLineName(RepeatedLine kind);
// The console writer for the flood rings: their line goes through the bound.
void MASTER_WriteFloodQueueLine(const char* text);
// Back to the state of a fresh process.
void MASTER_ResetLogRepeats();
