// The fixed Huffman code of every datagram: the frequency table, the tree build
// with its exact tie-breaks and float rounding, the code table, and the encoder
// and decoder that work in the caller's arrays without allocating.
#include "network/huffman.h"

#include <cstddef>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/console.h"

namespace {

constexpr int SYMBOL_COUNT = 256;
constexpr std::uint8_t STORED_MARKER = 255;
constexpr std::uint8_t INNER_NODE_VALUE = 255;

constexpr std::uint8_t bitMasks[] = {1, 2, 4, 8, 16, 32, 64, 128};
static_assert(sizeof(bitMasks) == 8, "one mask per bit of a byte");

// The decoder resolves this many stream bits with one look-up; 10 is the longest
// code of the fixed table, so with it the tree is never walked.
constexpr int DECODE_TABLE_BITS = 10;
constexpr int DECODE_TABLE_SIZE = 1 << DECODE_TABLE_BITS;

struct DecodeEntry {
    std::uint8_t byteValue;
    std::uint8_t length;  // 0: the code is longer than DECODE_TABLE_BITS; walk the tree
};
static_assert(DECODE_TABLE_BITS < 256, "an entry's length fits its byte");

// The fast path loads eight bytes and resolves this many codes from them: at
// least 57 bits remain after the bit offset within the first byte.
constexpr int CODES_PER_WINDOW = 5;
static_assert(CODES_PER_WINDOW * DECODE_TABLE_BITS <= 64 - 7, "a window covers its codes");

constexpr int CODES_PER_STORE = 4;

// The code, built by HUFFMAN_Construct from a constant table of frequencies
// and only read after: a constant of the process once built, not state, so
// the process reset leaves it (a rebuild gives the very same code).
struct HuffmanTables {
    HuffmanNode* root = nullptr;
    HuffmanCode codes[SYMBOL_COUNT];
    // Each code in stream order (first bit lowest), so the encoder appends whole codes.
    std::uint32_t streamOrder[SYMBOL_COUNT];
    // The longest code; with codes this short the encoder appends several at once.
    std::int32_t longest = 0;
    DecodeEntry decode[DECODE_TABLE_SIZE];
};
HuffmanTables tables;
constexpr std::int32_t SHORT_CODE_LIMIT = (64 - 7) / CODES_PER_STORE;

bool getBit(const std::uint8_t* payload, std::int64_t index)
{
    return (payload[index >> 3] & bitMasks[index & 7]) != 0;
}

void freeSubtree(HuffmanNode* node)
{
    if (node->child1 != nullptr) {
        freeSubtree(node->child1);
        delete node->child1;
        node->child1 = nullptr;
    }
    if (node->child0 != nullptr) {
        freeSubtree(node->child0);
        delete node->child0;
        node->child0 = nullptr;
    }
}

void assignCodes(const HuffmanNode* node, std::int32_t depth, std::uint32_t code)
{
    if (node == nullptr) {
        CONSOLE_Write("no huff node");
        return;
    }
    if (node->child0 == nullptr) {
        tables.codes[node->byteValue].bits = code;
        tables.codes[node->byteValue].length = depth;
        return;
    }
    if (node->child1 == nullptr)
        CONSOLE_Write("no one in node");
    // Deeper codes lose their leading bits; only a malformed table gets here.
    if (depth >= 32)
        CONSOLE_Write("compression screwd");
    assignCodes(node->child0, depth + 1, code << 1);
    assignCodes(node->child1, depth + 1, (code << 1) | 1u);
}

std::uint32_t reverseBits(std::uint32_t bits, std::int32_t length)
{
    std::uint32_t reversed = 0;
    for (std::int32_t i = 0; i < length && i < 32; ++i) {
        reversed = (reversed << 1) | (bits & 1u);
        bits >>= 1;
    }
    return reversed;
}

// Every entry is filled by walking the tree with the entry's index as the next
// bits, so the table agrees with the tree whatever shape it has.
void fillDecodeTable()
{
    for (int index = 0; index < DECODE_TABLE_SIZE; ++index) {
        const HuffmanNode* node = tables.root;
        int used = 0;
        while (node->child0 != nullptr && used < DECODE_TABLE_BITS) {
            node = (index >> used) & 1 ? node->child1 : node->child0;
            ++used;
        }
        if (node->child0 == nullptr)
            tables.decode[index] = {node->byteValue, static_cast<std::uint8_t>(used)};
        else
            tables.decode[index] = {0, 0};
    }
}

void clearTables()
{
    std::memset(tables.codes, 0, sizeof(tables.codes));
    std::memset(tables.streamOrder, 0, sizeof(tables.streamOrder));
    tables.longest = 0;
    std::memset(tables.decode, 0, sizeof(tables.decode));
}

// Spelled out byte by byte so that compilers fold each into one move.
void storeLittleEndian64(std::uint8_t* out, std::uint64_t value)
{
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
    out[4] = static_cast<std::uint8_t>(value >> 32);
    out[5] = static_cast<std::uint8_t>(value >> 40);
    out[6] = static_cast<std::uint8_t>(value >> 48);
    out[7] = static_cast<std::uint8_t>(value >> 56);
}

std::uint64_t loadLittleEndian64(const std::uint8_t* in)
{
    return static_cast<std::uint64_t>(in[0]) | static_cast<std::uint64_t>(in[1]) << 8 |
           static_cast<std::uint64_t>(in[2]) << 16 | static_cast<std::uint64_t>(in[3]) << 24 |
           static_cast<std::uint64_t>(in[4]) << 32 | static_cast<std::uint64_t>(in[5]) << 40 |
           static_cast<std::uint64_t>(in[6]) << 48 | static_cast<std::uint64_t>(in[7]) << 56;
}

// The same as one move where the host is little-endian.
inline std::uint64_t loadWord(const std::uint8_t* in)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t value;
        std::memcpy(&value, in, sizeof(value));
        return value;
    } else {
        return loadLittleEndian64(in);
    }
}

inline void storeWord(std::uint8_t* out, std::uint64_t value)
{
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(out, &value, sizeof(value));
    else
        storeLittleEndian64(out, value);
}

// Appends up to 32 bits at a time, first stream bit lowest, and flushes whole
// bytes. Far from the end it stores eight bytes at once, with zeros ahead that
// later codes overwrite; those stores stay clear of the last byte, whose unused
// bits keep what the destination held.
struct BitWriter {
    std::uint8_t* out;
    std::uint8_t* lastByte;
    std::uint64_t pending = 0;
    int pendingBits = 0;

    static_assert(7 + 32 <= 64, "a partial byte and a whole code fit the queue");

    void append(std::uint32_t bits, int count)
    {
        pending |= static_cast<std::uint64_t>(bits) << pendingBits;
        pendingBits += count;
        if (lastByte - out >= 8) {
            storeLittleEndian64(out, pending);
            const int whole = pendingBits & ~7;
            out += whole >> 3;
            pending >>= whole;
            pendingBits -= whole;
            return;
        }
        while (pendingBits >= 8) {
            *out++ = static_cast<std::uint8_t>(pending);
            pending >>= 8;
            pendingBits -= 8;
        }
    }

    void finish()
    {
        if (pendingBits == 0)
            return;
        const std::uint8_t keep = static_cast<std::uint8_t>(0xFFu << pendingBits);
        *out = static_cast<std::uint8_t>((*out & keep) | (pending & ~keep));
    }
};

void writeStored(const std::uint8_t* source, std::uint8_t* destination, std::int32_t length,
                 std::int32_t* resultLength)
{
    destination[0] = STORED_MARKER;
    if (length > 0)
        std::memcpy(destination + 1, source, static_cast<std::size_t>(length));
    *resultLength = length + 1;
}

// Walks one code from stream bit *position. False when the datagram's bits end
// before a leaf is reached.
bool walkOneCode(const std::uint8_t* payload, std::int64_t* position, std::int64_t availableBits,
                 std::uint8_t* byteValue)
{
    const HuffmanNode* node = tables.root;
    std::int64_t k = *position;
    while (node->child0 != nullptr) {
        if (k >= availableBits)
            return false;
        node = getBit(payload, k) ? node->child1 : node->child0;
        ++k;
    }
    *position = k;
    *byteValue = node->byteValue;
    return true;
}

}  // namespace

const float huffmanFrequencies[256] = {
    0.14473692f, 0.01147017f, 0.00167522f, 0.03831121f, 0.00356579f, 0.03811315f, 0.00178254f, 0.00199644f,
    0.00183511f, 0.00225716f, 0.0021124f,  0.00308829f, 0.00172852f, 0.00186608f, 0.00215921f, 0.00168891f,
    0.00168603f, 0.00218586f, 0.00284414f, 0.00161833f, 0.00196043f, 0.00151029f, 0.00173932f, 0.0021837f,
    0.00934121f, 0.0022053f,  0.00381211f, 0.00185456f, 0.00194675f, 0.00161977f, 0.0018668f,  0.00182071f,
    0.06421956f, 0.00537786f, 0.00514019f, 0.00487155f, 0.00493925f, 0.00503143f, 0.00514019f, 0.0045352f,
    0.00454241f, 0.00485642f, 0.00422407f, 0.00593387f, 0.0045813f,  0.00343687f, 0.00342823f, 0.00531592f,
    0.0032489f,  0.00333388f, 0.00308613f, 0.00293776f, 0.00258918f, 0.00259278f, 0.00377105f, 0.00267488f,
    0.00227516f, 0.00415997f, 0.00248763f, 0.00301555f, 0.00220962f, 0.0020699f,  0.00270369f, 0.00231694f,
    0.00273826f, 0.00450928f, 0.0038438f,  0.00504728f, 0.00221251f, 0.00376961f, 0.0023299f,  0.00312574f,
    0.00291688f, 0.00280236f, 0.00252436f, 0.00229461f, 0.00294353f, 0.00241201f, 0.0036659f,  0.0019986f,
    0.00257838f, 0.0022586f,  0.00260646f, 0.00187256f, 0.00266552f, 0.00242641f, 0.0021945f,  0.00192082f,
    0.00182071f, 0.0218593f,  0.00157439f, 0.00164353f, 0.00161401f, 0.00187544f, 0.00186248f, 0.03338637f,
    0.00186968f, 0.00172132f, 0.00148509f, 0.00177749f, 0.0014462f,  0.00192442f, 0.00169683f, 0.00209439f,
    0.00209439f, 0.00259062f, 0.00194531f, 0.00182359f, 0.00159096f, 0.00145196f, 0.00128199f, 0.00158376f,
    0.00171412f, 0.00243433f, 0.00345704f, 0.00156359f, 0.001457f,   0.00157007f, 0.00232342f, 0.00154198f,
    0.0014073f,  0.00288807f, 0.0015283f,  0.00151246f, 0.00250203f, 0.0022442f,  0.00161761f, 0.00714383f,
    0.08188576f, 0.00802537f, 0.00119484f, 0.00123805f, 0.05632671f, 0.00305156f, 0.00105584f, 0.00105368f,
    0.00099246f, 0.00090459f, 0.00109473f, 0.00115379f, 0.00261223f, 0.00105656f, 0.00124381f, 0.00100326f,
    0.0012755f,  0.00089739f, 0.00162481f, 0.0010083f,  0.00097229f, 0.00078864f, 0.0010724f,  0.00084409f,
    0.0026576f,  0.00116891f, 0.00073102f, 0.00075695f, 0.00093916f, 0.0010688f,  0.00086786f, 0.001856f,
    0.00608367f, 0.001336f,   0.00075695f, 0.00122077f, 0.00566955f, 0.00108249f, 0.00259638f, 0.00077063f,
    0.00166586f, 0.00090387f, 0.00087074f, 0.00084914f, 0.00130935f, 0.00162409f, 0.00085922f, 0.0009334f,
    0.00093844f, 0.00087722f, 0.00108249f, 0.00098598f, 0.00095933f, 0.00427593f, 0.00496661f, 0.00102775f,
    0.00159312f, 0.00118404f, 0.00114947f, 0.00104936f, 0.00154342f, 0.00140082f, 0.00115883f, 0.00110769f,
    0.00161112f, 0.00169107f, 0.00107816f, 0.00142747f, 0.00279804f, 0.00085922f, 0.00116315f, 0.00119484f,
    0.00128559f, 0.00146204f, 0.00130215f, 0.00101551f, 0.00091756f, 0.00161184f, 0.00236375f, 0.00131872f,
    0.0021412f,  0.00088875f, 0.0013857f,  0.0021196f,  0.0009406f,  0.00088083f, 0.00094564f, 0.00090243f,
    0.0010616f,  0.00088659f, 0.00114514f, 0.00095861f, 0.00108753f, 0.00124165f, 0.00427016f, 0.00159384f,
    0.00170547f, 0.00104431f, 0.00091395f, 0.00095789f, 0.00134681f, 0.00095213f, 0.00105944f, 0.00094132f,
    0.00141883f, 0.00102127f, 0.00101911f, 0.00082105f, 0.00158448f, 0.00102631f, 0.00087938f, 0.0013929f,
    0.00114658f, 0.00095501f, 0.00161329f, 0.00126542f, 0.00113218f, 0.00123661f, 0.00101695f, 0.0011293f,
    0.00317976f, 0.00085346f, 0.0010119f,  0.00189849f, 0.00105728f, 0.00186824f, 0.00092908f, 0.00160896f,
};
static_assert(sizeof(huffmanFrequencies) / sizeof(huffmanFrequencies[0]) == SYMBOL_COUNT,
              "one weight per byte value");

const HuffmanCode* HUFFMAN_Codes()
{
    return tables.codes;
}

const HuffmanNode* HUFFMAN_Root()
{
    return tables.root;
}

namespace {
// The tree that the scan below builds, for weights whose sums all stay under
// its bound: each pass's choice of the scan (the lightest, then the next, the
// lower slot first among equals) is the order of (weight, slot), which a heap
// gives without a look at every slot.
HuffmanNode* buildByHeap(HuffmanNode* const (&slots)[SYMBOL_COUNT])
{
    struct Live {
        float weight;
        int slot;
        HuffmanNode* node;
    };
    const auto later = [](const Live& a, const Live& b) {
        return a.weight > b.weight || (a.weight == b.weight && a.slot > b.slot);
    };
    Live live[SYMBOL_COUNT];
    for (int i = 0; i < SYMBOL_COUNT; ++i)
        live[i] = {slots[i]->weight, i, slots[i]};
    Live* end = live + SYMBOL_COUNT;
    std::make_heap(live, end, later);
    HuffmanNode* root = nullptr;
    while (end - live > 1) {
        std::pop_heap(live, end--, later);
        const Live lightest = *end;
        std::pop_heap(live, end--, later);
        const Live second = *end;
        root = new HuffmanNode{second.node, lightest.node, INNER_NODE_VALUE, lightest.weight + second.weight};
        *end++ = {root->weight, lightest.slot, root};
        std::push_heap(live, end, later);
    }
    return root;
}
}  // namespace

void HUFFMAN_Construct(const float* frequencies)
{
    HUFFMAN_Destruct();
    if (frequencies == nullptr)
        return;

    HuffmanNode* slots[SYMBOL_COUNT];
    for (int i = 0; i < SYMBOL_COUNT; ++i)
        slots[i] = new HuffmanNode{nullptr, nullptr, static_cast<std::uint8_t>(i), frequencies[i]};

    HuffmanNode* root = nullptr;
    // Weights below 1e27 in size keep every sum of up to 256 of them below
    // the scan's bound of 1e30: no pass can fail, and the heap chooses as it would.
    if (std::all_of(frequencies, frequencies + SYMBOL_COUNT, [](float weight) { return std::fabs(weight) < 1e27f; })) {
        root = buildByHeap(slots);
    } else {
        for (int pass = 0; pass < SYMBOL_COUNT - 1; ++pass) {
            // Peers break ties the same way: the lower slot wins, comparisons strict.
            float lightestWeight = 1e30f;
            float secondWeight = 1e30f;
            int lightest = -1;
            int second = -1;
            for (int slot = 0; slot < SYMBOL_COUNT; ++slot) {
                if (slots[slot] == nullptr)
                    continue;
                const float weight = slots[slot]->weight;
                if (weight < lightestWeight) {
                    secondWeight = lightestWeight;
                    second = lightest;
                    lightestWeight = weight;
                    lightest = slot;
                } else if (weight < secondWeight) {
                    secondWeight = weight;
                    second = slot;
                }
            }
            if (lightest < 0)
                CONSOLE_Printf("minatl: %d", lightest);
            if (second < 0)
                CONSOLE_Printf("minat2: %d", second);
            if (lightest < 0 || second < 0) {
                // A weight at or above 1e30, or not a number: no usable code. Leave no tree,
                // so the encoder sends stored and the decoder refuses compressed datagrams.
                for (HuffmanNode*& node : slots) {
                    if (node != nullptr) {
                        freeSubtree(node);
                        delete node;
                        node = nullptr;
                    }
                }
                return;
            }
            const float sum = slots[lightest]->weight + slots[second]->weight;
            root = new HuffmanNode{slots[second], slots[lightest], INNER_NODE_VALUE, sum};
            slots[lightest] = root;
            slots[second] = nullptr;
        }
    }

    tables.root = root;
    assignCodes(tables.root, 0, 0);
    tables.longest = 0;
    for (int i = 0; i < SYMBOL_COUNT; ++i) {
        tables.streamOrder[i] = reverseBits(tables.codes[i].bits, tables.codes[i].length);
        tables.longest = std::max(tables.longest, tables.codes[i].length);
    }
    fillDecodeTable();
}

void HUFFMAN_Destruct()
{
    if (tables.root != nullptr) {
        freeSubtree(tables.root);
        delete tables.root;
        tables.root = nullptr;
    }
    clearTables();
}

void HUFFMAN_PutBit(std::int32_t index, std::uint8_t* payload, std::int32_t value)
{
    if (index < 0)
        return;
    if (value != 0)
        payload[index >> 3] |= bitMasks[index & 7];
    else
        payload[index >> 3] &= static_cast<std::uint8_t>(~bitMasks[index & 7]);
}

std::int32_t HUFFMAN_GetBit(std::int32_t index, const std::uint8_t* payload)
{
    if (index < 0)
        return 0;
    return getBit(payload, index) ? 1 : 0;
}

void HUFFMAN_Encode(const std::uint8_t* source, std::uint8_t* destination, std::int32_t length,
                    std::int32_t* resultLength)
{
    if (length < 0)
        length = 0;
    if (tables.root == nullptr) {
        writeStored(source, destination, length, resultLength);
        return;
    }
    // The size is known before anything is written: the compressed form wins only
    // when it fits in length - 1 payload bytes, and the stored form needs no more
    // room than length + 1 bytes whatever the codes.
    std::int64_t streamBits = 0;
    for (std::int32_t i = 0; i < length; ++i)
        streamBits += tables.codes[source[i]].length;
    const std::int64_t payloadBytes = (streamBits + 7) / 8;
    if (1 + payloadBytes >= static_cast<std::int64_t>(length) + 1) {
        writeStored(source, destination, length, resultLength);
        return;
    }

    BitWriter writer{destination + 1, destination + payloadBytes};
    std::int32_t i = 0;
    if (tables.longest <= SHORT_CODE_LIMIT) {
        // Four codes and the partial byte before them fit one 64-bit store,
        // while at least 8 bytes of room are left for it.
        for (; i + CODES_PER_STORE <= length && writer.lastByte - writer.out >= 8; i += CODES_PER_STORE) {
            for (int k = 0; k < CODES_PER_STORE; ++k) {
                const std::uint8_t byte = source[i + k];
                writer.pending |= static_cast<std::uint64_t>(tables.streamOrder[byte]) << writer.pendingBits;
                writer.pendingBits += tables.codes[byte].length;
            }
            storeLittleEndian64(writer.out, writer.pending);
            const int whole = writer.pendingBits & ~7;
            writer.out += whole >> 3;
            writer.pending = whole == 64 ? 0 : writer.pending >> whole;
            writer.pendingBits -= whole;
        }
    }
    for (; i < length; ++i) {
        const std::uint8_t byte = source[i];
        const std::int32_t codeLength = tables.codes[byte].length;
        // Codes past 32 bits (a malformed table only) have lost their leading bits: send zeros.
        for (std::int32_t lost = codeLength - 32; lost > 0; lost -= 32)
            writer.append(0, lost < 32 ? lost : 32);
        writer.append(tables.streamOrder[byte], codeLength < 32 ? codeLength : 32);
    }
    writer.finish();
    destination[0] = static_cast<std::uint8_t>(8 * payloadBytes - streamBits);
    *resultLength = static_cast<std::int32_t>(1 + payloadBytes);
}

bool HUFFMAN_Decode(const std::uint8_t* source, std::uint8_t* destination, std::int32_t length,
                    std::int32_t* resultLength, std::int32_t capacity)
{
    *resultLength = 0;
    if (length <= 0)
        return true;
    if (source[0] == STORED_MARKER) {
        const std::int32_t messageLength = length - 1;
        if (messageLength > capacity)
            return false;
        if (messageLength > 0)
            std::memcpy(destination, source + 1, static_cast<std::size_t>(messageLength));
        *resultLength = messageLength;
        return true;
    }
    if (tables.root == nullptr)
        return false;

    const std::uint8_t* payload = source + 1;
    const std::int64_t payloadBytes = static_cast<std::int64_t>(length) - 1;
    const std::int64_t availableBits = 8 * payloadBytes;
    // The test against the valid bit count is made between codes only: a code
    // that has begun is finished from the unused bits of the last byte.
    const std::int64_t validBits = availableBits - source[0];
    const std::int64_t limit = capacity > 0 ? capacity : 0;
    std::int64_t written = 0;
    std::int64_t k = 0;

    auto store = [&](std::uint8_t byteValue) {
        if (written >= limit)
            return false;
        destination[written++] = byteValue;
        return true;
    };

    // While eight whole bytes lie ahead, one look-up resolves a code; longer
    // codes and the tail of the datagram walk the tree.
    const std::int64_t fastEnd = availableBits - 64;
    while (k < validBits) {
        if (k <= fastEnd) {
            std::uint64_t window = loadLittleEndian64(payload + (k >> 3)) >> (k & 7);
            bool longCode = false;
            for (int i = 0; i < CODES_PER_WINDOW && k < validBits; ++i) {
                const DecodeEntry entry = tables.decode[window & (DECODE_TABLE_SIZE - 1)];
                if (entry.length == 0) {
                    longCode = true;
                    break;
                }
                window >>= entry.length;
                k += entry.length;
                if (!store(entry.byteValue))
                    return false;
            }
            if (!longCode)
                continue;
        }
        std::uint8_t byteValue;
        if (!walkOneCode(payload, &k, availableBits, &byteValue))
            break;
        if (!store(byteValue))
            return false;
    }
    *resultLength = static_cast<std::int32_t>(written);
    return true;
}

void HUFFMAN_AppendCodes(HuffmanBits* bits, const std::uint8_t* source, std::int32_t length)
{
    std::vector<std::uint8_t>& bytes = bits->bytes;
    std::uint64_t count = bits->count;
    for (std::int32_t i = 0; i < length; ++i) {
        const std::int32_t codeLength = tables.codes[source[i]].length;
        const std::uint64_t end = count + static_cast<std::uint64_t>(codeLength);
        if (bytes.size() < (end + 7) / 8 + 8)
            bytes.resize((end + 7) / 8 + 8, 0);
        // Codes past 32 bits (a malformed table only) are zeros ahead of their last 32 bits.
        std::uint64_t at = count + static_cast<std::uint64_t>(codeLength > 32 ? codeLength - 32 : 0);
        std::uint64_t code = tables.streamOrder[source[i]];
        std::uint8_t* out = bytes.data() + (at >> 3);
        storeLittleEndian64(out, loadLittleEndian64(out) | code << (at & 7));
        count = end;
    }
    bits->count = count;
    if (bytes.size() < (count + 7) / 8 + 8)
        bytes.resize((count + 7) / 8 + 8, 0);
}

bool HUFFMAN_EncodePieces(const HuffmanPiece* pieces, std::int32_t count, std::uint8_t* destination,
                          std::int32_t* resultLength)
{
    if (tables.root == nullptr)
        return false;
    std::int64_t streamBits = 0;
    std::int64_t length = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        streamBits += pieces[i].bits != nullptr ? static_cast<std::int64_t>(pieces[i].count)
                                                : tables.codes[pieces[i].byte].length;
        length += pieces[i].bits != nullptr ? pieces[i].bytes : 1;
    }
    const std::int64_t payloadBytes = (streamBits + 7) / 8;
    // The test of HUFFMAN_Encode, which a message of no bytes also takes.
    if (1 + payloadBytes >= length + 1)
        return false;

    BitWriter writer{destination + 1, destination + payloadBytes};
    for (std::int32_t i = 0; i < count; ++i) {
        const HuffmanPiece& piece = pieces[i];
        if (piece.bits == nullptr) {
            const std::int32_t codeLength = tables.codes[piece.byte].length;
            for (std::int32_t lost = codeLength - 32; lost > 0; lost -= 32)
                writer.append(0, lost < 32 ? lost : 32);
            writer.append(tables.streamOrder[piece.byte], codeLength < 32 ? codeLength : 32);
            continue;
        }
        // From any bit offset, a word read at the run's byte holds at least 57
        // of its bits: 56 at a time, and the partial byte ahead of them, make
        // one store while 8 bytes of room are left before the last byte.
        const std::uint8_t* in = piece.bits->bytes.data();
        std::uint64_t at = piece.start;
        std::uint64_t left = piece.count;
        constexpr std::uint64_t run = 56;
        while (left >= run && writer.lastByte - writer.out >= 8) {
            const std::uint64_t word = loadWord(in + (at >> 3)) >> (at & 7);
            writer.pending |= (word & ((std::uint64_t{1} << run) - 1)) << writer.pendingBits;
            writer.pendingBits += static_cast<int>(run);
            storeWord(writer.out, writer.pending);
            const int whole = writer.pendingBits & ~7;
            writer.out += whole >> 3;
            writer.pending >>= whole;
            writer.pendingBits -= whole;
            at += run;
            left -= run;
        }
        while (left > 0) {
            const int take = left < 32 ? static_cast<int>(left) : 32;
            const std::uint64_t word = loadWord(in + (at >> 3)) >> (at & 7);
            writer.append(static_cast<std::uint32_t>(word & ((std::uint64_t{1} << take) - 1)), take);
            at += static_cast<std::uint64_t>(take);
            left -= static_cast<std::uint64_t>(take);
        }
    }
    writer.finish();
    destination[0] = static_cast<std::uint8_t>(8 * payloadBytes - streamBits);
    *resultLength = static_cast<std::int32_t>(1 + payloadBytes);
    return true;
}
