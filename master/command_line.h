// What start-up reads before it binds anything: a command line that asks only
// for the version or the usage, and the port the operator chose.
#pragma once

#include <cstdint>

// The text printed instead of running for a command line of exactly
// "--version" or "--help", as written; null for every other command line,
// which start-up reads as it always has.
const char* MASTER_CommandLineAnswer(int argc, const char* const* argv);

// The first port to try, from MORVANEL_PORT's value: `fallback` when it is
// unset (null) or empty; false when it is anything but a whole number from 1
// to 65535, written in digits alone.
bool MASTER_ReadPort(const char* text, std::uint16_t fallback, std::uint16_t* port);
