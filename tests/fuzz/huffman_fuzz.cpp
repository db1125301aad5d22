// The packet codec on arbitrary bytes. Every input is decoded as a datagram,
// into a destination of exactly the size it needs and of one byte less, and
// compared with a plain walk of the tree; and every input of up to one send
// buffer is encoded, compared bit for bit with the codes of the table, and
// decoded back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "network/huffman.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::int32_t largestMessage = 8192;
constexpr std::int32_t receiveCapacity = 21846;

bool streamBit(const std::uint8_t* payload, std::int64_t index)
{
    return (payload[index >> 3] >> (index & 7)) & 1;
}

// The decoder as the format reads, one bit and one node at a time, with no
// limit on the destination; false where a code runs past the datagram's end.
std::vector<std::uint8_t> referenceDecode(const std::uint8_t* source, std::int32_t length)
{
    std::vector<std::uint8_t> message;
    if (length <= 0)
        return message;
    if (source[0] == 255)
        return std::vector<std::uint8_t>(source + 1, source + length);
    const std::uint8_t* payload = source + 1;
    const std::int64_t available = 8 * static_cast<std::int64_t>(length - 1);
    const std::int64_t valid = available - source[0];
    std::int64_t k = 0;
    while (k < valid) {
        const HuffmanNode* node = HUFFMAN_Root();
        while (node->child0 != nullptr) {
            if (k >= available)
                return message;  // an unfinished last code stores nothing
            node = streamBit(payload, k++) ? node->child1 : node->child0;
        }
        message.push_back(node->byteValue);
    }
    return message;
}

// Decodes into a heap block of exactly `capacity` bytes, so that a write past
// it is caught, and returns what the decoder said.
bool decodeInto(const std::uint8_t* source, std::int32_t length, std::int32_t capacity,
                std::vector<std::uint8_t>& message)
{
    std::unique_ptr<std::uint8_t[]> destination(new std::uint8_t[static_cast<std::size_t>(capacity)]);
    std::int32_t resultLength = -7;
    bool fitted = HUFFMAN_Decode(source, destination.get(), length, &resultLength, capacity);
    FUZZ_CHECK(resultLength >= 0 && resultLength <= capacity, "length %d for capacity %d", resultLength, capacity);
    if (!fitted)
        FUZZ_CHECK(resultLength == 0, "a refused message still reports %d bytes", resultLength);
    message.assign(destination.get(), destination.get() + resultLength);
    return fitted;
}

void checkDecode(const std::uint8_t* data, std::int32_t size)
{
    const std::vector<std::uint8_t> expected = referenceDecode(data, size);
    const auto needed = static_cast<std::int32_t>(expected.size());
    std::vector<std::uint8_t> message;

    FUZZ_CHECK(decodeInto(data, size, needed, message), "refused a message of %d bytes into exactly that room", needed);
    FUZZ_CHECK(message == expected, "decoded %zu bytes, the tree walk gives %d (or they differ)", message.size(), needed);
    if (needed > 0)
        FUZZ_CHECK(!decodeInto(data, size, needed - 1, message), "a %d-byte message was cut to fit %d bytes", needed,
                   needed - 1);

    // As the receive path does it.
    const bool fits = needed <= receiveCapacity;
    FUZZ_CHECK(decodeInto(data, size, receiveCapacity, message) == fits, "the receive buffer's answer for %d bytes",
               needed);
    if (fits)
        FUZZ_CHECK(message == expected, "the receive buffer got other bytes");
}

void checkRoundTrip(const std::uint8_t* data, std::int32_t length)
{
    const HuffmanCode* codes = HUFFMAN_Codes();
    const std::int32_t room = std::max(length + 1, 1 + (10 * length + 7) / 8);
    std::unique_ptr<std::uint8_t[]> datagram(new std::uint8_t[static_cast<std::size_t>(room)]);
    std::int32_t encoded = -7;
    HUFFMAN_Encode(data, datagram.get(), length, &encoded);
    FUZZ_CHECK(encoded >= 1 && encoded <= length + 1, "encoded %d bytes for %d", encoded, length);

    std::int64_t bits = 0;
    for (std::int32_t i = 0; i < length; ++i)
        bits += codes[data[i]].length;
    const std::int64_t compressed = 1 + (bits + 7) / 8;
    if (compressed < length + 1) {
        FUZZ_CHECK(encoded == compressed, "compressed size %d, the codes give %lld", encoded,
                   static_cast<long long>(compressed));
        FUZZ_CHECK(datagram[0] == 8 * (compressed - 1) - bits, "unused-bit count %d", datagram[0]);
        std::int64_t at = 0;
        for (std::int32_t i = 0; i < length; ++i) {
            const HuffmanCode code = codes[data[i]];
            for (std::int32_t j = code.length - 1; j >= 0; --j, ++at)
                FUZZ_CHECK(streamBit(datagram.get() + 1, at) == (((code.bits >> j) & 1) != 0),
                           "stream bit %lld (byte %d of the message)", static_cast<long long>(at), i);
        }
    } else {
        FUZZ_CHECK(encoded == length + 1 && datagram[0] == 255, "stored form expected: %d bytes, marker %d", encoded,
                   datagram[0]);
        FUZZ_CHECK(length == 0 || std::memcmp(datagram.get() + 1, data, static_cast<std::size_t>(length)) == 0,
                   "stored bytes differ");
    }

    std::vector<std::uint8_t> message;
    FUZZ_CHECK(decodeInto(datagram.get(), encoded, length, message), "the message does not fit its own length %d",
               length);
    FUZZ_CHECK(message.size() == static_cast<std::size_t>(length) &&
                   (length == 0 || std::memcmp(message.data(), data, static_cast<std::size_t>(length)) == 0),
               "round trip of %d bytes gave %zu other bytes", length, message.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (HUFFMAN_Root() == nullptr)
        HUFFMAN_Construct(huffmanFrequencies);
    // Datagrams of the size the socket hands on, and somewhat more.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(size, 2 * receiveCapacity));
    checkDecode(data, length);
    checkRoundTrip(data, std::min(length, largestMessage));
    return 0;
}
