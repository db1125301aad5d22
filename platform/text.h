// Text helpers shared by every subsystem.
#pragma once

#include <cstdint>

// Compares as the C library's case-insensitive comparison does: byte by byte
// after lowering ASCII letters; <0, 0 or >0.
int TEXT_CompareNoCase(const char* a, const char* b);

// A 64-bit hash of the text with ASCII letters lowered: texts that
// TEXT_CompareNoCase finds equal hash alike.
std::uint64_t TEXT_HashNoCase(const char* text);

// A text of decimal digits alone, at least one and at most `maxDigits` (19
// at most, which any value fits): true with their value in `value`.
bool TEXT_ReadDigits(const char* text, int maxDigits, std::uint64_t* value);
