// The console log: every line of the program goes through here to the
// platform's standard output.
#pragma once

#include <string>

#if defined(__GNUC__)
#define CONSOLE_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))
#else
#define CONSOLE_PRINTF_FORMAT(a, b)
#endif

// The type of an optional output that a caller hands down (null for none).
using ConsoleWriter = void (*)(const char* text);

void CONSOLE_Write(const char* text);
void CONSOLE_Printf(const char* format, ...) CONSOLE_PRINTF_FORMAT(1, 2);
// printf into a text of any length: texts quoted from outside are kept whole.
std::string CONSOLE_Format(const char* format, ...) CONSOLE_PRINTF_FORMAT(1, 2);
