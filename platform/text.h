// Text helpers shared by every subsystem.
#pragma once

// Compares as the C library's case-insensitive comparison does: byte by byte
// after lowering ASCII letters; <0, 0 or >0.
int TEXT_CompareNoCase(const char* a, const char* b);
