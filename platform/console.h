// The console log: every line of the program goes through here to the
// platform's standard output. Where the platform's writes may wait on a slow
// reader, a thread of the console's own does them, from a bounded buffer, so
// that the loop never waits on the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#if defined(__GNUC__)
#define CONSOLE_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))
#else
#define CONSOLE_PRINTF_FORMAT(a, b)
#endif

// The most the log holds for a reader that has fallen behind, counted from the
// first byte not yet written. The lines that find no room are counted, not
// kept, and one line tells how many once the reader has caught up.
constexpr std::size_t CONSOLE_PENDING_LIMIT = 4 * 1024 * 1024;

// The type of an optional output that a caller hands down (null for none).
using ConsoleWriter = void (*)(const char* text);

void CONSOLE_Write(const char* text);
// Writes the pieces as one text: the lines printed for most datagrams are
// put together this way, without a format to parse.
void CONSOLE_WriteParts(std::initializer_list<std::string_view> pieces);
void CONSOLE_Printf(const char* format, ...) CONSOLE_PRINTF_FORMAT(1, 2);
// printf into a text of any length: texts quoted from outside are kept whole.
std::string CONSOLE_Format(const char* format, ...) CONSOLE_PRINTF_FORMAT(1, 2);

// Between these two, lines are gathered and written together (in one write,
// or more when they pile up), so that a busy loop turn costs one write to the
// log instead of one per line. Outside them every line is written at once.
void CONSOLE_BeginBatch();
void CONSOLE_EndBatch();

// The place in the log after everything printed so far. A line can be put in
// at such a place later, as long as the batch holding it was not written yet
// (it goes at the end otherwise): so a send that is carried out late still
// reports its failure where the send was asked for.
std::uint64_t CONSOLE_Mark();
void CONSOLE_InsertAt(std::uint64_t mark, const std::string& text);
// Runs before a batch is written, so that late lines still make it in.
void CONSOLE_SetBeforeWrite(void (*hook)());

// Waits until every line handed over has been written, at most the time given;
// false when some are still waiting. At exit this runs by itself, for a while.
bool CONSOLE_Drain(int timeoutMilliseconds);
