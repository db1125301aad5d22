// The fixed Huffman code that every datagram in either direction is packed
// with. The tree is built once at start-up from a constant table of byte
// frequencies; peers build the very same code, so the build is bit-exact.
#pragma once

#include <cstdint>
#include <vector>

struct HuffmanNode {
    HuffmanNode* child0;  // reached by a 0 bit; null in a leaf
    HuffmanNode* child1;  // reached by a 1 bit; null in a leaf
    std::uint8_t byteValue;
    float weight;
};

struct HuffmanCode {
    std::uint32_t bits;  // right-aligned; the most significant of `length` bits goes first
    std::int32_t length;
};

extern const float huffmanFrequencies[256];

// The code table, valid after HUFFMAN_Construct.
const HuffmanCode* HUFFMAN_Codes();
const HuffmanNode* HUFFMAN_Root();

void HUFFMAN_Construct(const float* frequencies);
void HUFFMAN_Destruct();

void HUFFMAN_PutBit(std::int32_t index, std::uint8_t* payload, std::int32_t value);
std::int32_t HUFFMAN_GetBit(std::int32_t index, const std::uint8_t* payload);

// Writes the datagram for `length` message bytes: the compressed form when it is
// smaller, else the stored form behind the byte 255. `destination` holds at least
// the larger of length + 1 and 1 + ceil(10 * length / 8) bytes.
void HUFFMAN_Encode(const std::uint8_t* source, std::uint8_t* destination, std::int32_t length,
                    std::int32_t* resultLength);

// Decodes a datagram of `length` bytes into at most `capacity` bytes. Returns
// false, with *resultLength 0, when the message would not fit; a code left
// unfinished at the datagram's last byte stores nothing.
bool HUFFMAN_Decode(const std::uint8_t* source, std::uint8_t* destination, std::int32_t length,
                    std::int32_t* resultLength, std::int32_t capacity);

// Codes encoded once and laid, whole or in runs, behind others of another
// message (HUFFMAN_EncodePieces): the stream bits in order, the first lowest.
struct HuffmanBits {
    std::vector<std::uint8_t> bytes;  // eight bytes beyond the last bit, so runs are read whole words at a time
    std::uint64_t count = 0;
};
// Appends the codes of `length` bytes.
void HUFFMAN_AppendCodes(HuffmanBits* bits, const std::uint8_t* source, std::int32_t length);

// One piece of a message: `count` stream bits of `bits` from bit `start`,
// standing for `bytes` message bytes; or, with `bits` null, the one byte `byte`.
struct HuffmanPiece {
    const HuffmanBits* bits;
    std::uint64_t start;
    std::uint64_t count;
    std::int32_t bytes;
    std::uint8_t byte;
};
// Writes into `destination` exactly what HUFFMAN_Encode writes there for the
// message the pieces stand for, one after another, when its compressed form
// wins; false, with nothing written, when the stored form would go instead.
bool HUFFMAN_EncodePieces(const HuffmanPiece* pieces, std::int32_t count, std::uint8_t* destination,
                          std::int32_t* resultLength);
