// Throughput of the packet codec on 1 KB messages: a server-list reply (its
// addresses and ports barely compress, so it usually goes out stored), bytes drawn
// with the code's own weights (the compressed path throughout), and random bytes.
#include "network/huffman.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t MESSAGE_BYTES = 1024;

// Blocks of one IP and its ports, as a multi-part server-list reply carries them.
Bytes serverListMessage()
{
    // The fixed seed gives the encode and the decode benchmark the same message on every run.
    std::mt19937 random(15300);
    const std::uint8_t prefixes[][2] = {{85, 214}, {192, 168}, {62, 75}, {203, 0}};
    Bytes message = {6, 0, 0, 0, 0, 8};
    // The condition leaves room for the largest block (a count, four address bytes, four ports of
    // two bytes) and the two closing bytes. A block may still start at 1009 bytes, since 1009 + 15
    // = 1024, so the finished message is 1012 to 1024 bytes long.
    while (message.size() + 5 + 2 * 4 + 2 <= MESSAGE_BYTES) {
        const int ports = 1 + static_cast<int>(random() % 4);
        const auto& prefix = prefixes[random() % 4];
        message.insert(message.end(), {static_cast<std::uint8_t>(ports), prefix[0], prefix[1],
                                       static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())});
        for (int i = 0; i < ports; ++i) {
            const int port = 15300 + i;
            // Ports go low byte first: 15300 is 0x3BC4, written as C4 then 3B.
            message.push_back(static_cast<std::uint8_t>(port & 0xFF));
            message.push_back(static_cast<std::uint8_t>(port >> 8));
        }
    }
    message.push_back(0);
    message.push_back(2);
    return message;
}

Bytes randomMessage()
{
    std::mt19937 random(2907);
    Bytes message(MESSAGE_BYTES);
    for (std::uint8_t& byte : message)
        byte = static_cast<std::uint8_t>(random());
    return message;
}

Bytes weightedMessage()
{
    std::mt19937 random(199);
    // Draws an index with a probability proportional to its table entry, and the index is the byte
    // value itself.
    std::discrete_distribution<int> weights(std::begin(huffmanFrequencies), std::end(huffmanFrequencies));
    Bytes message(MESSAGE_BYTES);
    for (std::uint8_t& byte : message)
        byte = static_cast<std::uint8_t>(weights(random));
    return message;
}

// Builds the code only when no tree exists yet. Both benchmarks call it ahead of their timed loop,
// so the construction is never measured.
void ensureCode()
{
    if (HUFFMAN_Root() == nullptr)
        HUFFMAN_Construct(huffmanFrequencies);
}

void BM_HuffmanEncode(benchmark::State& state, Bytes (*makeMessage)())
{
    ensureCode();
    const Bytes message = makeMessage();
    // One leading byte plus ten bits for each message byte, rounded up: 1024 bytes give 1 + 1280 =
    // 1281.
    Bytes datagram(1 + (10 * message.size() + 7) / 8);
    std::int32_t length = 0;
    for (auto _ : state) {
        HUFFMAN_Encode(message.data(), datagram.data(), static_cast<std::int32_t>(message.size()), &length);
        // Together with ClobberMemory this makes the compiler treat the output as read, so it
        // cannot drop the encoder's writes.
        benchmark::DoNotOptimize(datagram.data());
        benchmark::ClobberMemory();
    }
    // Counts message bytes, not datagram bytes, so the rates of stored and compressed messages can
    // be compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.size()));
    state.counters["datagram_bytes"] = length;
}

void BM_HuffmanDecode(benchmark::State& state, Bytes (*makeMessage)())
{
    ensureCode();
    const Bytes message = makeMessage();
    Bytes datagram(1 + (10 * message.size() + 7) / 8);
    std::int32_t datagramLength = 0;
    HUFFMAN_Encode(message.data(), datagram.data(), static_cast<std::int32_t>(message.size()), &datagramLength);
    Bytes decoded(message.size());
    std::int32_t length = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HUFFMAN_Decode(datagram.data(), decoded.data(), datagramLength, &length,
                                                static_cast<std::int32_t>(decoded.size())));
        benchmark::ClobberMemory();
    }
    // Compared once after the loop, to keep the check out of the timing.
    if (decoded != message)
        state.SkipWithError("decoded message differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_HuffmanEncode, server_list, serverListMessage);
BENCHMARK_CAPTURE(BM_HuffmanEncode, weighted, weightedMessage);
BENCHMARK_CAPTURE(BM_HuffmanEncode, random, randomMessage);
BENCHMARK_CAPTURE(BM_HuffmanDecode, server_list, serverListMessage);
BENCHMARK_CAPTURE(BM_HuffmanDecode, weighted, weightedMessage);
BENCHMARK_CAPTURE(BM_HuffmanDecode, random, randomMessage);

