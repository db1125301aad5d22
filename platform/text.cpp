/*
 * Compares and hashes bytes after lowering them through one shared function, so texts that compare
 * equal also hash alike, whatever the C locale; digits are read by hand as well.
 */
#include "platform/text.h"

namespace {
int lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
}  // namespace

int TEXT_CompareNoCase(const char* a, const char* b)
{
    const auto* left = reinterpret_cast<const unsigned char*>(a);
    const auto* right = reinterpret_cast<const unsigned char*>(b);
    for (;; ++left, ++right) {
        int difference = lower(*left) - lower(*right);
        // With no difference, a zero on the left means both texts ended together.
        if (difference != 0 || *left == '\0')
            return difference;
    }
}

std::uint64_t TEXT_HashNoCase(const char* text)
{
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const auto* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        hash ^= static_cast<std::uint64_t>(lower(*c));
        hash *= 1099511628211ull;
    }
    return hash;
}

bool TEXT_ReadDigits(const char* text, int maxDigits, std::uint64_t* value)
{
    std::uint64_t number = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
        // A digit past the limit fails before it is added, so 19 digits at most cannot overflow
        // the sum.
        if (digits == maxDigits)
            return false;
        number = number * 10 + static_cast<std::uint64_t>(*text - '0');
    }
    if (digits == 0 || *text != '\0')
        return false;
    *value = number;
    return true;
}
