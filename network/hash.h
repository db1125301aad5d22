// The hash behind the tables that index addresses, and the seed that keeps
// senders from choosing where their keys land.
#pragma once

#include <cstdint>

// Chris Wellons' "lowbias32", the best two-multiply 32-bit integer hash his
// hash prospector found (github.com/skeeto/hash-prospector): every input bit
// moves about half the output bits, so the low bits alone make a good slot.
constexpr std::uint32_t NETWORK_Lowbias32(std::uint32_t value)
{
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    return value;
}

// Senders choose their addresses: a table keyed by them mixes this into its
// hash, so that they cannot pile their keys onto one run of slots. The
// steady clock, with the system's random device over it when there is one.
std::uint64_t NETWORK_RandomSeed();
