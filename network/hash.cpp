/*
 * Builds the table seed from clock ticks; two 32-bit device draws are XORed in only if both
 * succeed.
 */
#include "network/hash.h"

#include <chrono>
#include <random>

std::uint64_t NETWORK_RandomSeed()
{
    auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        seed ^= (static_cast<std::uint64_t>(device()) << 32) | device();
    } catch (...) {
        // The clock alone then.
    }
    return seed;
}
