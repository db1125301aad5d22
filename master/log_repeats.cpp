/*
 * Counts lines by kind within one clock second and decides whether the next may still be printed.
 * MASTER_MayPrint keeps the counts in `repeats`; a line asked for in a new second, or
 * MASTER_TellRepeats if the loop gets there first, closes the old second through tell(). Only
 * MASTER_StartLogRepeats switches the bound on, so until it has run each line passes.
 */
#include "master/log_repeats.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "master/master.h"
#include "platform/console.h"

namespace {

constexpr int kindCount = static_cast<int>(RepeatedLine::Count);

struct Kind {
    const char* name;   // the metrics label
    const char* start;  // how its lines begin, for the second's line
};
// Indexed by the RepeatedLine value, so the rows must keep the enum's order; a row left out at the
// end would leave null pointers for tell() and the metrics to read.
constexpr Kind kinds[kindCount] = {
    {"banned", "* Received challenge from banned IP"},
    {"blocked", "* Received server challenge from blocked IP"},
    {"unknown_code", "* Received unknown challenge"},
    {"flood_queue_full", "WARNING! The IP flood queue is full."},
    {"extra_launcher", "* Extra launcher challenge"},
    {"list_sent", "-> Sending server list"},
    {"list_cut", "* Server list to"},
    {"too_many_servers", "* More than 10 servers received"},
    {"old_server", "* Received server challenge from old server"},
};

struct RepeatsState {
    bool bounded = false;
    long most = 0;
    // Clock second 0 is a real second, so `second` alone cannot tell an open count from none.
    bool counting = false;  // a second is under way
    std::int32_t second = 0;
    std::uint64_t printed[kindCount] = {};
    std::uint64_t leftOut[kindCount] = {};
    // tell() leaves these alone, as they feed a metrics counter that must not fall.
    std::uint64_t summed[kindCount] = {};
};
RepeatsState repeats;

// The second's line, when it left lines out, and a fresh count.
void tell()
{
    std::string line;
    for (int kind = 0; kind < kindCount; ++kind) {
        if (repeats.leftOut[kind] == 0)
            continue;
        line += line.empty() ? "" : ", ";
        line += std::to_string(repeats.leftOut[kind]) + " like \"" + kinds[kind].start + "\"";
    }
    if (!line.empty())
        CONSOLE_Write(("* Repeated lines left out in the second before: " + line + "\n").c_str());
    for (int kind = 0; kind < kindCount; ++kind) {
        repeats.printed[kind] = 0;
        repeats.leftOut[kind] = 0;
    }
}

}  // namespace

void MASTER_StartLogRepeats()
{
    repeats = RepeatsState{};
    const char* text = std::getenv("MORVANEL_LOG_REPEATS");
    if (text == nullptr || text[0] == '\0')
        return;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // strtol by itself takes leading blanks and a sign, so the first character must be a digit;
    // errno catches a number too large for a long.
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value > MASTER_MOST_LOG_REPEATS) {
        CONSOLE_Printf("* MORVANEL_LOG_REPEATS=%s is not a whole number from 0 to %ld: every line is printed.\n", text,
                       MASTER_MOST_LOG_REPEATS);
        return;
    }
    repeats.bounded = true;
    repeats.most = value;
}

bool MASTER_MayPrint(RepeatedLine kind)
{
    if (!repeats.bounded)
        return true;
    if (!repeats.counting || repeats.second != masterClock) {
        tell();
        repeats.counting = true;
        repeats.second = masterClock;
    }
    const int index = static_cast<int>(kind);
    // With `most` at 2, the first two lines of a kind pass and the third raises leftOut and summed
    // to 1. With 0, none passes.
    if (repeats.printed[index] < static_cast<std::uint64_t>(repeats.most)) {
        ++repeats.printed[index];
        return true;
    }
    ++repeats.leftOut[index];
    ++repeats.summed[index];
    return false;
}

void MASTER_TellRepeats(bool untilNow)
{
    // Without this, the line about a second would wait until some later line asked to be printed.
    if (repeats.counting && (untilNow || repeats.second != masterClock)) {
        tell();
        repeats.counting = false;
    }
}

std::uint64_t MASTER_LinesSummed(RepeatedLine kind)
{
    return repeats.summed[static_cast<int>(kind)];
}

const char* MASTER_RepeatedLineName(RepeatedLine kind)
{
    return kinds[static_cast<int>(kind)].name;
}

void MASTER_WriteFloodQueueLine(const char* text)
{
    if (MASTER_MayPrint(RepeatedLine::FloodQueueFull))
        CONSOLE_Write(text);
}

void MASTER_ResetLogRepeats()
{
    repeats = RepeatsState{};
}
