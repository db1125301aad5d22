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

// While a loop turn's output is open (platform/turn_output.h), the lines go
// into it, to be written with the turn's datagrams in the order they were
// asked for; outside a turn every line is written at once.

void CONSOLE_Write(const char* text);
// Writes the pieces as one text: the lines printed for most datagrams are
// put together this way, without a format to parse.
void CONSOLE_WriteParts(std::initializer_list<std::string_view> pieces);
void CONSOLE_Printf(const char* format, ...) CONSOLE_PRINTF_FORMAT(1, 2);
// printf into a text of any length: texts quoted from outside are kept whole.
std::string CONSOLE_Format(const char* format, ...) CONSOLE_PRINTF_FORMAT(1, 2);

// Hands text to the log now, past any turn's output: the turn's output
// writes its text through here.
void CONSOLE_HandOver(const char* text, std::size_t length);

// The lines the bound above left out since the writer started.
std::uint64_t CONSOLE_LinesLeftOut();

// Waits until every line handed over has been written, at most the time given;
// false when some are still waiting. At exit this runs by itself, for a while.
bool CONSOLE_Drain(int timeoutMilliseconds);

// Back to the state of a fresh process. The writer thread, when there is one,
// ends once it has written what it holds (so its reader must not be held).
void CONSOLE_ResetConsole();
