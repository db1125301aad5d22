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
        if (difference != 0 || *left == '\0')
            return difference;
    }
}
