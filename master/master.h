// Program start-up and the main loop: the start-up lines, the positional
// options and the port, the master clock and one turn of the endless loop.
#pragma once

#include <cstdint>

#include "network/net_buffer.h"

constexpr std::uint16_t MASTER_DEFAULT_PORT = 15300;
constexpr std::uint32_t MASTER_SEND_BUFFER_SIZE = 8192;

// What the drain of one loop turn may do before the turn goes on with its
// periodic work: datagrams taken in plus datagrams sent in answer (the
// ban-list deliveries have a budget of their own). What is left
// waits for the next turn, whose wait then returns at once; so the clock is
// read at least every few tens of milliseconds however hard the socket is hit.
constexpr std::uint64_t MASTER_DRAIN_BUDGET = 2048;
// A turn that reloads the lists drains this much and leaves the deliveries due
// to the next turn, so that the reload's time is not added to theirs.
constexpr std::uint64_t MASTER_RELOAD_TURN_DRAIN_BUDGET = 256;

// Whole seconds since the clock's first reading, sampled once per loop turn.
extern std::int32_t masterClock;
extern bool hideBanIgnoringServers;
extern NetBuffer sendBuffer;

// Whole seconds since the first reading, on a 64-bit millisecond base that does
// not wrap within the life of the process.
class SecondsClock {
public:
    std::int32_t read(std::uint64_t milliseconds);

private:
    bool haveBase_ = false;
    std::uint64_t base_ = 0;
};

std::int32_t MASTER_GetClock();
// Back to the state of a fresh process: the loop's time bases, its work left
// and its turn's output (written first, when a turn left it open).
void MASTER_ResetLoop();
// Back to the state of a fresh process: the design's globals and every
// module's private state. The buffers are freed, as a fresh process has none
// until start-up; the lists are empty; the console's writer thread is stopped
// (after writing what waits) and the next line starts a new one.
void MASTER_ResetProcess();

// How long a stop waits for the lines still waiting to reach a slow reader.
constexpr int MASTER_STOP_DRAIN_MILLISECONDS = 10000;

// MASTER_Startup's result when the loop is to follow.
constexpr int MASTER_STARTED = -1;
// Starts the master: MASTER_STARTED. A command line that asks only for the
// version or the usage, or a port that cannot be meant, is answered with its
// line (nothing bound, no banner) and the process's exit status is returned.
int MASTER_Startup(int argc, const char* const* argv);
void MASTER_RunTurn();
// The operator asked the master to end (taken after each turn, and kept).
bool MASTER_StopRequested();
// The end of a master asked to end, after the turn it was asked in: the
// service manager is told, the endpoint closed, one line says the master
// stopped, and every line still waiting is written; the exit status, 0.
int MASTER_Stop();
