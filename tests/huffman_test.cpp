// The packet codec against known codes and datagrams, the plain tree walk as a
// reference decoder, and buffers that end exactly where the codec may stop.
#include "network/huffman.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/fake_platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Walks the text by index, reading two digits as one byte and skipping spaces, so "C7 00" gives
// C7, 00. Testing `i + 1 < size` keeps empty text out of the loop without an unsigned underflow; a
// single digit left at the end is dropped.
Bytes hexBytes(const std::string& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == ' ')
            continue;
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        // Steps over the second digit of the pair; the loop's own increment then passes the first.
        ++i;
    }
    return bytes;
}

std::string hexText(const Bytes& bytes)
{
    std::string text;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char part[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(part, sizeof(part), text.empty() ? "%02X" : " %02X", byte);
        text += part;
    }
    return text;
}

Bytes repeated(std::size_t count, std::uint8_t value)
{
    return Bytes(count, value);
}

// Writes a code in stream order: the first bit sent is the highest of the `length` low bits. With
// bits 7 and length 4 the text is "0111", so leading zeros that the number alone would hide are
// kept.
std::string codeText(const HuffmanCode& code)
{
    std::string text;
    for (std::int32_t i = code.length - 1; i >= 0; --i)
        text += (code.bits >> i) & 1u ? '1' : '0';
    return text;
}

// Encodes into a destination of the size the encoder's contract asks for,
// filled with `fill` so that bytes and bits the encoder leaves alone show.
Bytes encode(const Bytes& message, std::uint8_t fill = 0)
{
    const std::size_t length = message.size();
    // Ten bits is the longest code of the fixed table, hence the second term. For 4 bytes that is
    // max(5, 1 + 47 / 8) = 6, and for an empty message max(1, 1) = 1, so the first byte has a
    // place even then.
    Bytes destination(std::max(length + 1, 1 + (10 * length + 7) / 8), fill);
    // Starts at a value no encoder result can have, so a length that was not written fails the
    // first check below.
    std::int32_t resultLength = -1;
    HUFFMAN_Encode(message.data(), destination.data(), static_cast<std::int32_t>(length), &resultLength);
    EXPECT_GE(resultLength, 1);
    EXPECT_LE(resultLength, static_cast<std::int32_t>(length) + 1);
    // The checks above record a failure but let the function go on, so a negative length is raised
    // to 0 here; cast to size_t it would ask for an enormous vector.
    destination.resize(static_cast<std::size_t>(std::max(resultLength, 0)));
    return destination;
}

// Outcome of either decoder. Equality covers both fields, so a refusal matches only another
// refusal with the same message, which by the rules here is an empty one.
struct Decoded {
    bool ok;
    Bytes message;
};

bool operator==(const Decoded& a, const Decoded& b)
{
    return a.ok == b.ok && a.message == b.message;
}

// GoogleTest uses this to print a mismatch, showing the refusal flag and the bytes in hex.
std::ostream& operator<<(std::ostream& out, const Decoded& decoded)
{
    return out << (decoded.ok ? "ok [" : "refused [") << hexText(decoded.message) << "]";
}

constexpr std::size_t GUARD_BYTES = 64;
// A decoder that happened to write this very value behind the capacity would go unnoticed in that
// run.
constexpr std::uint8_t GUARD_VALUE = 0xA5;

// The datagram lies in an exact-size vector, so a read past it trips the
// address sanitizer; the destination has a guard region behind `capacity`.
Decoded decode(const Bytes& datagram, std::int32_t capacity)
{
    Bytes destination(static_cast<std::size_t>(capacity) + GUARD_BYTES, GUARD_VALUE);
    std::int32_t resultLength = -1;
    const bool ok = HUFFMAN_Decode(datagram.data(), destination.data(), static_cast<std::int32_t>(datagram.size()),
                                   &resultLength, capacity);
    EXPECT_TRUE(std::all_of(destination.begin() + capacity, destination.end(),
                            [](std::uint8_t byte) { return byte == GUARD_VALUE; }))
        << "wrote past capacity " << capacity;
    EXPECT_GE(resultLength, 0);
    EXPECT_LE(resultLength, capacity);
    // A refusal has to report length 0, so a caller can't take the bytes stored before the
    // overflow for a message.
    if (!ok) {
        EXPECT_EQ(resultLength, 0);
    }
    // EXPECT does not return, so a wrong length could still arrive here; clamping keeps the
    // iterators below inside the buffer.
    resultLength = std::clamp(resultLength, 0, capacity);
    return {ok, Bytes(destination.begin(), destination.begin() + resultLength)};
}

// One bit at a time down the tree, with the same rules as the codec: the valid
// bit count is tested between codes only, a code cut off by the datagram's end
// stores nothing, and a message beyond capacity is refused.
Decoded referenceDecode(const Bytes& datagram, std::int32_t capacity)
{
    if (datagram.empty())
        return {true, {}};
    // 255 in front marks a stored message: the rest is copied as it is, and only its size is held
    // against the capacity. Any other value counts unused bits at the end of the stream.
    if (datagram[0] == 255) {
        if (static_cast<std::int64_t>(datagram.size()) - 1 > capacity)
            return {false, {}};
        return {true, Bytes(datagram.begin() + 1, datagram.end())};
    }
    const HuffmanNode* root = HUFFMAN_Root();
    if (root == nullptr)
        return {false, {}};
    const std::uint8_t* payload = datagram.data() + 1;
    const std::int64_t available = 8 * (static_cast<std::int64_t>(datagram.size()) - 1);
    // Goes negative when the first byte claims more bits than there are: FE with two payload bytes
    // gives 16 - 254 = -238. The loop then doesn't run and the result is an accepted empty
    // message, which is why signed 64-bit arithmetic is used.
    const std::int64_t valid = available - datagram[0];
    Decoded decoded{true, {}};
    std::int64_t k = 0;
    while (k < valid) {
        const HuffmanNode* node = root;
        // The walk is bounded by `available`, not `valid`, so a code begun before the valid end
        // may finish in the unused bits. For 07 02 one bit is valid, yet the three bits 010 are
        // read and give byte 00.
        while (node->child0 != nullptr && k < available)
            node = HUFFMAN_GetBit(static_cast<std::int32_t>(k++), payload) ? node->child1 : node->child0;
        // Still on an inner node, so the payload ran out inside a code: what was decoded before it
        // stands and the result is still ok.
        if (node->child0 != nullptr)
            break;
        // Tested only once a whole code has been read. A full message followed by a cut-off code
        // is therefore accepted, while one more complete code turns the result into a refusal with
        // no bytes.
        if (static_cast<std::int64_t>(decoded.message.size()) >= capacity)
            return {false, {}};
        decoded.message.push_back(node->byteValue);
    }
    return decoded;
}

// A multi-part server-list reply: blocks of an IP and its ports, about 1 KB.
Bytes serverListMessage(std::mt19937& random)
{
    Bytes message = {6, 0, 0, 0, 0, 8};
    // Keeps room for the largest block, one count byte, four address bytes and four ports of two
    // bytes, plus the two closing bytes, so the message never exceeds 1024 bytes.
    while (message.size() + 5 + 2 * 4 + 2 <= 1024) {
        const int ports = 1 + static_cast<int>(random() % 4);
        message.push_back(static_cast<std::uint8_t>(ports));
        const std::uint8_t prefixes[][2] = {{85, 214}, {192, 168}, {62, 75}, {203, 0}};
        const auto& prefix = prefixes[random() % 4];
        // Elements of a braced list are evaluated left to right, so the two random draws come in a
        // fixed order and a seed always gives the same address.
        message.insert(message.end(), {prefix[0], prefix[1], static_cast<std::uint8_t>(random()),
                                       static_cast<std::uint8_t>(random())});
        for (int i = 0; i < ports; ++i) {
            const int port = 15300 + i;
            // Ports go low byte first: 15300 is 0x3BC4 and is laid down as C4 3B.
            message.push_back(static_cast<std::uint8_t>(port & 0xFF));
            message.push_back(static_cast<std::uint8_t>(port >> 8));
        }
    }
    message.push_back(0);
    message.push_back(2);
    return message;
}

// Takes the low eight bits of one draw for each byte. With the fixed seeds used here, inserting a
// draw anywhere shifts all messages generated after it.
Bytes randomMessage(std::mt19937& random, std::size_t length)
{
    Bytes message(length);
    for (std::uint8_t& byte : message)
        byte = static_cast<std::uint8_t>(random());
    return message;
}

// Bytes drawn with the code's own weights: the messages it compresses best.
Bytes weightedMessage(std::mt19937& random, std::size_t length)
{
    // An index drawn here is the byte value itself, since the table holds one weight for each
    // byte. The standard leaves the drawing method to the library, so the messages may differ
    // between standard libraries even with the same seed.
    std::discrete_distribution<int> weights(std::begin(huffmanFrequencies), std::end(huffmanFrequencies));
    Bytes message(length);
    for (std::uint8_t& byte : message)
        byte = static_cast<std::uint8_t>(weights(random));
    return message;
}

// Gives each test the code of the fixed table, whatever ran before. The code is global state, and
// some tests here destroy it or build it from other weights, so it is built anew on both sides of
// a test.
class HuffmanTest : public ::testing::Test {
protected:
    void SetUp() override { HUFFMAN_Construct(huffmanFrequencies); }
    // Other suites share the process-wide code.
    void TearDown() override { HUFFMAN_Construct(huffmanFrequencies); }
};

// Pins single codes in stream order, from the 3-bit code of 0x00 to the 10-bit code of 0xC7. Both
// ends of a connection derive the code from the table, so a change in any of these strings would
// make existing datagrams unreadable.
TEST_F(HuffmanTest, KnownCodes)
{
    const struct {
        std::uint8_t byte;
        const char* code;
    } cases[] = {
        {0x00, "010"},       {0x20, "0111"},      {0x80, "0000"},       {0x84, "1010"},
        {0x03, "00100"},     {0x01, "110111"},    {0xC7, "0001110110"}, {0xCD, "110000000"},
        {0xCF, "111110000"}, {0xFF, "110000011"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeText(HUFFMAN_Codes()[c.byte]), c.code) << "byte " << int(c.byte);
}

// Siblings share all bits but the last. The code of 0xC7 is 0001110110, so 0x82 has to be
// 0001110111; a build that broke ties the other way would swap the two without changing any code
// length.
TEST_F(HuffmanTest, EqualWeightsGoToTheLowerSlotAsLightest)
{
    // Each pair was merged with the later slot as child0 (bit 0) and the lightest,
    // earlier slot as child1: 0x9B/0x9A in the first pass, 0xC7/0x82 in the 38th.
    const struct {
        std::uint8_t child0;
        std::uint8_t child1;
    } siblings[] = {{0x9B, 0x9A}, {0xC7, 0x82}};
    for (const auto& pair : siblings) {
        const HuffmanCode zero = HUFFMAN_Codes()[pair.child0];
        const HuffmanCode one = HUFFMAN_Codes()[pair.child1];
        EXPECT_EQ(zero.length, one.length);
        EXPECT_EQ(zero.bits & 1u, 0u) << "byte " << int(pair.child0);
        EXPECT_EQ(one.bits, zero.bits | 1u) << "byte " << int(pair.child1);
    }
}

// The tree as a scan of every slot builds it, pass by pass: the lightest,
// then the next, the lower slot first among equals, the lightest the 1 bit.
std::string ScannedTree(const float* weights)
{
    struct Node {
        int child0 = -1, child1 = -1, byte = -1;
        float weight = 0;
    };
    std::vector<Node> nodes;
    // Each slot holds the index of a node still to be merged, or -1 once its node has been
    // absorbed. A merged node takes over the slot of its lightest child, which decides its rank in
    // later ties.
    int slots[256];
    for (int i = 0; i < 256; ++i) {
        nodes.push_back({-1, -1, i, weights[i]});
        slots[i] = i;
    }
    for (int pass = 0; pass < 255; ++pass) {
        // Only weights strictly below 1e30 can be picked. When fewer than two such nodes remain, a
        // pass can't merge and the result is "none".
        float lightestWeight = 1e30f, secondWeight = 1e30f;
        int lightest = -1, second = -1;
        for (int slot = 0; slot < 256; ++slot) {
            if (slots[slot] < 0)
                continue;
            const float weight = nodes[static_cast<std::size_t>(slots[slot])].weight;
            // The strict comparisons make the lower slot win among equals. With weights 1, 1, 1
            // slot 0 becomes the lightest, slot 1 the second, and slot 2 displaces neither.
            if (weight < lightestWeight) {
                // The former lightest moves down to second place before it is overwritten; in the
                // other order the runner-up would be lost.
                secondWeight = lightestWeight;
                second = lightest;
                lightestWeight = weight;
                lightest = slot;
            } else if (weight < secondWeight) {
                secondWeight = weight;
                second = slot;
            }
        }
        if (lightest < 0 || second < 0)
            return "none";
        const Node& one = nodes[static_cast<std::size_t>(slots[lightest])];
        const Node& zero = nodes[static_cast<std::size_t>(slots[second])];
        // `one` and `zero` refer into the vector that grows here. Their sum is formed before
        // push_back can move the storage, and neither may be used after this statement.
        nodes.push_back({slots[second], slots[lightest], -1, one.weight + zero.weight});
        slots[lightest] = static_cast<int>(nodes.size()) - 1;
        slots[second] = -1;
    }
    // Held in a std::function so that the lambda can call itself by name.
    std::function<std::string(int)> text = [&](int at) -> std::string {
        const Node& node = nodes[static_cast<std::size_t>(at)];
        return node.byte >= 0 ? std::to_string(node.byte) : "(" + text(node.child0) + " " + text(node.child1) + ")";
    };
    // 255 merges added to 256 leaves make 511 nodes, and the last one appended, index 510, is the
    // root.
    return text(static_cast<int>(nodes.size()) - 1);
}

// Text of the codec's own tree. A node without child0 counts as a leaf, and a null root gives
// "none", the word ScannedTree uses when no tree can be built.
std::string BuiltTree(const HuffmanNode* node)
{
    if (node == nullptr)
        return "none";
    return node->child0 == nullptr ? std::to_string(node->byteValue)
                                   : "(" + BuiltTree(node->child0) + " " + BuiltTree(node->child1) + ")";
}

TEST_F(HuffmanTest, TreesOfGeneratedWeightsAreThoseOfTheScan)
{
    // Weights with many ties (a few values), zeros, negatives, a wide range,
    // near and past the bounds the build looks at, and the fixed table itself.
    std::mt19937 random(4242);
    std::vector<std::vector<float>> tables = {std::vector<float>(huffmanFrequencies, huffmanFrequencies + 256),
                                              std::vector<float>(256, 1.0f), std::vector<float>(256, 0.0f)};
    for (int table = 0; table < 70; ++table) {
        std::vector<float> weights(256);
        for (float& weight : weights) {
            // Ten tables of each kind. The large weights of case 4 and of the default lie just
            // below and just above 1e27; even 256 of them add up to less than 3e29, so those
            // tables still yield a tree, whereas two of 6e29 in case 5 already sum to 1.2e30.
            switch (table % 7) {
            case 0: weight = static_cast<float>(random() % 4); break;
            case 1: weight = static_cast<float>(random() % 1000) / 1000.0f; break;
            case 2: weight = std::ldexp(1.0f, static_cast<int>(random() % 10) - 5); break;
            case 3: weight = static_cast<float>(static_cast<int>(random() % 7) - 3); break;
            case 4: weight = random() % 2 ? 9.9e26f : 1e-3f; break;
            case 5: weight = random() % 3 == 0 ? 6e29f : 1.0f; break;  // sums past 1e30: no code
            default: weight = random() % 50 == 0 ? 1.1e27f : static_cast<float>(random() % 5); break;
            }
        }
        tables.push_back(weights);
    }
    for (std::size_t table = 0; table < tables.size(); ++table) {
        HUFFMAN_Construct(tables[table].data());
        // Stops at the first differing table, since the codec's tree is replaced on each round and
        // later output would only bury the index that matters.
        ASSERT_EQ(BuiltTree(HUFFMAN_Root()), ScannedTree(tables[table].data())) << "table " << table;
    }
}

TEST_F(HuffmanTest, CodeLengthsAndCompleteTree)
{
    std::vector<int> lengthCounts(33, 0);
    // Sum of 2^-length over all codes, scaled by 2^32 to stay in integers: a 3-bit code adds 2^29.
    // A complete prefix code totals exactly 2^32, which needs the 64-bit type.
    std::uint64_t kraft = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const std::int32_t length = HUFFMAN_Codes()[byte].length;
        ASSERT_GE(length, 1);
        ASSERT_LE(length, 32);
        ++lengthCounts[length];
        kraft += std::uint64_t{1} << (32 - length);
    }
    // Indexed by code length: one code of 3 bits, three of 4, up to 84 of 10. The counts add up to
    // 256, so no code is longer than 10 bits, the figure the buffer size in `encode` rests on.
    const std::vector<int> expected = {0, 0, 0, 1, 3, 4, 1, 8, 51, 104, 84};
    EXPECT_EQ(std::vector<int>(lengthCounts.begin(), lengthCounts.begin() + 11), expected);
    EXPECT_EQ(kraft, std::uint64_t{1} << 32);

    // Every inner node has both children, and every byte has exactly one leaf.
    const HuffmanNode* root = HUFFMAN_Root();
    ASSERT_NE(root, nullptr);
    // The root carries the total of the table's weights, compared exactly and without tolerance.
    EXPECT_EQ(root->weight, 1.0f);
    std::set<int> leaves;
    int innerNodes = 0;
    // A stack of nodes to visit in place of recursion; the order doesn't matter for the counts.
    std::vector<const HuffmanNode*> pending = {root};
    while (!pending.empty()) {
        const HuffmanNode* node = pending.back();
        pending.pop_back();
        if (node->child0 == nullptr) {
            EXPECT_EQ(node->child1, nullptr);
            EXPECT_TRUE(leaves.insert(node->byteValue).second) << "two leaves for " << int(node->byteValue);
            continue;
        }
        ++innerNodes;
        // Inner nodes carry 255 too, the same value as the leaf of byte 0xFF, so only the child
        // pointers can tell the two kinds apart.
        EXPECT_EQ(node->byteValue, 255);
        // Has to stop the test, because a null child pushed below would be dereferenced on a later
        // round.
        ASSERT_NE(node->child1, nullptr);
        pending.push_back(node->child0);
        pending.push_back(node->child1);
    }
    EXPECT_EQ(leaves.size(), 256u);
    // A binary tree whose inner nodes all have two children has one inner node fewer than leaves.
    EXPECT_EQ(innerNodes, 255);
}

TEST_F(HuffmanTest, StreamBitsFillEachByteFromTheLowestBit)
{
    for (std::int32_t k = 0; k < 32; ++k) {
        Bytes expectedSet(4, 0x00);
        // Stream bit k lives in byte k / 8 at bit k % 8: bit 10 is value 0x04 in byte 1.
        expectedSet[k / 8] = static_cast<std::uint8_t>(1u << (k % 8));
        Bytes payload(4, 0x00);
        // Passing 7 shows that any non-zero value sets one bit and doesn't spill into its
        // neighbours.
        HUFFMAN_PutBit(k, payload.data(), 7);
        EXPECT_EQ(hexText(payload), hexText(expectedSet)) << "set bit " << k;
        EXPECT_EQ(HUFFMAN_GetBit(k, payload.data()), 1);
        // `k ^ 1` is the other bit of the same pair, always in the same byte, so a mask that is
        // too wide shows here.
        EXPECT_EQ(HUFFMAN_GetBit(k ^ 1, payload.data()), 0);

        // The same from the opposite side: clearing one bit in a field of ones must leave the
        // other 31 set.
        payload.assign(4, 0xFF);
        HUFFMAN_PutBit(k, payload.data(), 0);
        for (std::uint8_t& byte : expectedSet)
            byte = static_cast<std::uint8_t>(~byte);
        EXPECT_EQ(hexText(payload), hexText(expectedSet)) << "cleared bit " << k;
        EXPECT_EQ(HUFFMAN_GetBit(k, payload.data()), 0);
    }
}

TEST_F(HuffmanTest, EncodesKnownMessages)
{
    // C7 00 00 00 takes 10 + 3 * 3 = 19 bits, so 3 payload bytes with 5 unused bits: 4 bytes
    // against 5 stored. 80 80 takes 8 bits and 2 bytes against 3. 80 03 takes 9 bits, which makes
    // 3 bytes against 3, and a tie goes to the stored form.
    const struct {
        const char* name;
        Bytes message;
        const char* datagram;  // unused bits shown as 0
    } cases[] = {
        {"legacy launcher request", hexBytes("C7 00 00 00"), "05 B8 49 02"},
        {"launcher request no smaller compressed", hexBytes("7C 5D 56 00"), "FF 7C 5D 56 00"},
        {"twenty zero bytes", repeated(20, 0x00), "04 92 24 49 92 24 49 92 04"},
        {"empty", {}, "FF"},
        {"one byte is always stored", hexBytes("00"), "FF 00"},
        {"compressed exactly one byte shorter", hexBytes("80 80"), "00 00"},
        {"one bit more goes stored", hexBytes("80 03"), "FF 80 03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = hexBytes(c.datagram);
        EXPECT_EQ(hexText(encode(c.message, 0x00)), hexText(expected));

        // Every stream bit is set or cleared, whatever the destination held; the
        // unused top bits of the last byte are left as they were.
        Bytes dirty = expected;
        // With 5 unused bits the mask is 0xFF << 3, cast to F8, and the last byte 02 becomes FA.
        // The stored form is left out because it has no unused bits and 8 - 255 would be an
        // invalid shift count.
        if (expected[0] != 255 && expected[0] != 0)
            dirty.back() |= static_cast<std::uint8_t>(0xFFu << (8 - expected[0]));
        EXPECT_EQ(hexText(encode(c.message, 0xFF)), hexText(dirty));

        // The capacity is exactly the message's size, so decoding may not ask for spare room.
        EXPECT_EQ(decode(expected, static_cast<std::int32_t>(c.message.size())), (Decoded{true, c.message}));
    }
}

TEST_F(HuffmanTest, DecodesDatagrams)
{
    // The C7 code has 10 bits and 00 has 3. After 03 the 16 payload bits leave 13 valid, which
    // both codes use up exactly; after 02 there are 14, so one valid bit starts a third code,
    // which is completed from the two unused bits.
    const struct {
        const char* name;
        const char* datagram;
        const char* message;
    } cases[] = {
        {"stored empty", "FF", ""},
        {"stored bytes unchanged", "FF 01 FF 00 7C", "01 FF 00 7C"},
        {"one compressed byte has no bits", "00", ""},
        {"first byte above 7 in a one-byte datagram", "07", ""},
        {"code begun before the valid end is finished", "07 02", "00"},
        {"long code finished from the unused bits", "07 3B", "01"},
        {"unused bit count above 7", "08 B8 49", "C7"},
        {"more unused bits than the datagram has", "FE B8 49", ""},
        {"no code begins at the valid end", "03 B8 49", "C7 00"},
        {"one valid bit more starts another code", "02 B8 49", "C7 00 00"},
        {"datagram ends inside the first code", "00 B8", ""},
        {"datagram ends inside a later code", "00 12", "00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes datagram = hexBytes(c.datagram);
        const Decoded expected{true, hexBytes(c.message)};
        // A capacity of 64 is more than any of these messages needs, so only the bit-count rules
        // decide. The reference decoder is held to the same literal results, which keeps both from
        // being wrong in the same way.
        EXPECT_EQ(decode(datagram, 64), expected);
        EXPECT_EQ(referenceDecode(datagram, 64), expected);
    }

    // No length means no datagram to look at.
    for (std::int32_t length : {0, -1, -100}) {
        std::int32_t resultLength = -1;
        std::uint8_t destination[1] = {GUARD_VALUE};
        // The source is null on purpose: with a length of zero or less it may not be read, the
        // call succeeds with an empty message, and the destination keeps its value.
        EXPECT_TRUE(HUFFMAN_Decode(nullptr, destination, length, &resultLength, 1));
        EXPECT_EQ(resultLength, 0);
        EXPECT_EQ(destination[0], GUARD_VALUE);
    }
}

TEST_F(HuffmanTest, RefusesMessagesBeyondCapacity)
{
    // 8193 payload bytes of 3-bit codes: more than the receive buffer's 21846
    // bytes unless the unused bit count cuts the stream short.
    Bytes flood = {6};
    for (int i = 0; i < 2731; ++i)
        flood.insert(flood.end(), {0x92, 0x24, 0x49});
    Bytes overflow = flood;
    // With only 3 unused bits 65541 are valid, room for 21847 codes, one more than the capacity.
    overflow[0] = 3;

    const struct {
        const char* name;
        Bytes datagram;
        std::int32_t capacity;
        bool ok;
        std::size_t length;
    } cases[] = {
        {"compressed fits exactly", encode(repeated(20, 0x00)), 20, true, 20},
        {"compressed one byte too long", encode(repeated(20, 0x00)), 19, false, 0},
        {"compressed into no room", hexBytes("05 B8 49 02"), 0, false, 0},
        {"stored fits exactly", hexBytes("FF 01 02 03"), 3, true, 3},
        {"stored one byte too long", hexBytes("FF 01 02 03"), 2, false, 0},
        {"stored empty into no room", hexBytes("FF"), 0, true, 0},
        {"receive buffer filled exactly", flood, 21846, true, 21846},
        {"one code more than the receive buffer", overflow, 21846, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = decode(c.datagram, c.capacity);
        EXPECT_EQ(decoded.ok, c.ok);
        EXPECT_EQ(decoded.message.size(), c.length);
        // The reference must refuse in the same cases, so a disagreement over the exact capacity
        // limit shows up here too.
        EXPECT_EQ(referenceDecode(c.datagram, c.capacity), decoded);
    }
}

TEST_F(HuffmanTest, RoundTripsMessages)
{
    std::mt19937 random(2907);
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 100, 1023, 1024, 1025, 4096, 8191, 8192};
    for (std::size_t length : lengths) {
        // The kinds reach both forms: a run of 00 costs 3 bits a byte and compresses from two
        // bytes on, while a run of C7 costs 10 bits a byte and always ends up stored.
        const Bytes messages[] = {randomMessage(random, length), weightedMessage(random, length),
                                  repeated(length, 0x00), repeated(length, 0xC7)};
        for (const Bytes& message : messages) {
            SCOPED_TRACE("length " + std::to_string(length));
            const Bytes datagram = encode(message);
            const std::int32_t size = static_cast<std::int32_t>(message.size());
            EXPECT_EQ(decode(datagram, size), (Decoded{true, message}));

            // Whatever the destination held, the same stream comes out; only the
            // unused top bits of the last byte may differ.
            Bytes dirty = encode(message, 0xFF);
            // The opposite of setting the unused bits: with 5 unused, 0xFF >> 5 = 07 keeps the
            // three used low bits of the last byte and clears the rest, as the zero-filled
            // encoding has them.
            if (dirty[0] != 255 && dirty[0] != 0)
                dirty.back() &= static_cast<std::uint8_t>(0xFFu >> dirty[0]);
            EXPECT_EQ(hexText(dirty), hexText(datagram));
        }
    }
    const Bytes serverList = serverListMessage(random);
    EXPECT_EQ(decode(encode(serverList), static_cast<std::int32_t>(serverList.size())), (Decoded{true, serverList}));
}

// The encoder against the code table laid down one bit at a time, for every
// length up to a few hundred bytes and some long ones, so that each tail of
// the encoder's several-codes-at-once path is met.
TEST_F(HuffmanTest, EncoderAgreesWithTheCodesBitByBit)
{
    // Rebuilds the expected datagram from the code table alone: it adds up the code lengths,
    // chooses the form, then lays single bits.
    auto reference = [](const Bytes& message) {
        std::int64_t bits = 0;
        for (std::uint8_t byte : message)
            bits += HUFFMAN_Codes()[byte].length;
        const std::int64_t payloadBytes = (bits + 7) / 8;
        // Compression has to save at least one whole byte. An empty message gives 1 >= 1 and so
        // becomes the single byte FF.
        if (1 + payloadBytes >= static_cast<std::int64_t>(message.size()) + 1) {
            Bytes stored{0xFF};
            stored.insert(stored.end(), message.begin(), message.end());
            return stored;
        }
        Bytes datagram(static_cast<std::size_t>(1 + payloadBytes), 0x00);
        std::int32_t at = 0;
        for (std::uint8_t byte : message) {
            const HuffmanCode code = HUFFMAN_Codes()[byte];
            // The highest bit of a code goes first, as the tree walk reads it from the root down.
            for (std::int32_t bit = code.length - 1; bit >= 0; --bit)
                HUFFMAN_PutBit(at++, datagram.data() + 1, static_cast<std::int32_t>((code.bits >> bit) & 1u));
        }
        // Always 0 to 7, since the payload was rounded up to whole bytes; 19 bits in 3 bytes give
        // 5. It can therefore never be mistaken for the stored mark 255.
        datagram[0] = static_cast<std::uint8_t>(8 * payloadBytes - bits);
        return datagram;
    };
    std::mt19937 random(1207);
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 300; ++length)
        lengths.push_back(length);
    for (std::size_t length : {1023, 1024, 1025, 8191, 8192})
        lengths.push_back(length);
    for (std::size_t length : lengths) {
        for (const Bytes& message : {weightedMessage(random, length), randomMessage(random, length)})
            ASSERT_EQ(hexText(encode(message, 0x00)), hexText(reference(message))) << "length " << length;
    }
}

// Random and damaged datagrams, each decoded both ways.
void expectDecodersAgree(std::mt19937& random, int rounds)
{
    const Bytes valid = encode(weightedMessage(random, 600));
    for (int round = 0; round < rounds; ++round) {
        Bytes datagram;
        switch (round % 4) {
        case 0:
            datagram = randomMessage(random, 1 + random() % 80);
            // Values 0 to 11 cover the ordinary unused-bit counts and some above 7. The next case
            // leaves the first byte fully random, so it also meets the stored mark.
            datagram[0] = static_cast<std::uint8_t>(random() % 12);
            break;
        case 1:
            datagram = randomMessage(random, 1 + random() % 80);
            break;
        case 2:
            // Long runs of 1 bits reach the deepest codes.
            datagram = randomMessage(random, 1 + random() % 80);
            for (std::size_t i = 1; i < datagram.size(); ++i)
                datagram[i] = random() % 2 ? 0xFF : datagram[i];
            datagram[0] = static_cast<std::uint8_t>(random() % 8);
            break;
        default:
            // Keeps at least two bytes and always cuts off at least one, so the end usually falls
            // inside a code while the unused count still belongs to the full datagram.
            datagram.assign(valid.begin(), valid.begin() + 2 + random() % (valid.size() - 2));
            // Flips one bit somewhere after the first byte; the index starts at 1 and stays in
            // range because the size is at least 2.
            datagram[1 + random() % (datagram.size() - 1)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
        }
        // Every fifth round gets a capacity from 0 to 63, to exercise refusals. As 5 and 4 share
        // no factor, each of the four kinds of datagram meets it in turn.
        const std::int32_t capacity = round % 5 == 0 ? static_cast<std::int32_t>(random() % 64) : 4096;
        ASSERT_EQ(decode(datagram, capacity), referenceDecode(datagram, capacity)) << hexText(datagram);
    }
}

TEST_F(HuffmanTest, TableDecoderAgreesWithTreeWalk)
{
    // All 65536 two-byte datagrams. Eight payload bits hold at most two complete codes of 3 bits
    // or more, so a capacity of 8 never decides the outcome.
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const Bytes datagram = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)};
            ASSERT_EQ(decode(datagram, 8), referenceDecode(datagram, 8)) << hexText(datagram);
        }
    }
    std::mt19937 random(15300);
    expectDecodersAgree(random, 20000);
}

TEST_F(HuffmanTest, WithoutTreeSendsStoredAndRefusesCompressed)
{
    HUFFMAN_Construct(huffmanFrequencies);  // a second build replaces the first
    // From here on there is no tree. Twenty zero bytes, which otherwise shrink to 9 bytes, have to
    // go out stored, and stored datagrams must still be readable because they need no code.
    HUFFMAN_Destruct();
    EXPECT_EQ(HUFFMAN_Root(), nullptr);
    EXPECT_EQ(hexText(encode(repeated(20, 0x00))), "FF " + hexText(repeated(20, 0x00)));
    EXPECT_EQ(decode(hexBytes("05 B8 49 02"), 64), (Decoded{false, {}}));
    EXPECT_EQ(decode(hexBytes("FF 01 02"), 64), (Decoded{true, hexBytes("01 02")}));

    // Building after a destruct has to give the same codes again, as the fixture relies on this
    // between tests.
    HUFFMAN_Construct(huffmanFrequencies);
    EXPECT_EQ(codeText(HUFFMAN_Codes()[0xC7]), "0001110110");
}

// The pieces a message is laid from (the codes of a stream encoded once, runs
// of it from any bit, single bytes) against HUFFMAN_Encode of the whole
// message, in a destination that holds the same leftovers for both: every
// byte alike, the unused bits of the last one and the bytes beyond included.
void expectPiecesAsWhole(std::mt19937& random, const Bytes& message, std::uint8_t fill)
{
    // The stream a run comes from holds other codes before and after it.
    const std::size_t cuts = message.empty() ? 0 : random() % 6;
    std::vector<std::size_t> bounds = {0, message.size()};
    for (std::size_t i = 0; i < cuts; ++i)
        bounds.push_back(random() % (message.size() + 1));
    // Bounds may coincide, which gives empty pieces: cuts 4 and 4 in a message of 10 yield parts
    // of 4, 0 and 6 bytes.
    std::sort(bounds.begin(), bounds.end());
    // Sized in full before the loop because the pieces keep pointers to the elements; growing the
    // vector later would leave those pointers dangling.
    std::vector<HuffmanBits> streams(bounds.size());
    std::vector<HuffmanPiece> pieces;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::size_t from = bounds[i];
        const std::size_t to = bounds[i + 1];
        if (to - from == 1 && random() % 2) {
            // A piece with no stream stands for the single byte in its last field, encoded when
            // the pieces are laid. Half of the one-byte parts take this route, the others go
            // through a stream.
            pieces.push_back({nullptr, 0, 0, 1, message[from]});
            continue;
        }
        HuffmanBits& stream = streams[i];
        const Bytes before = weightedMessage(random, random() % 20);
        const Bytes after = randomMessage(random, random() % 20);
        HUFFMAN_AppendCodes(&stream, before.data(), static_cast<std::int32_t>(before.size()));
        // The run's first bit, taken after the leading codes were appended, so it seldom falls on
        // a byte boundary: one 00 ahead of it puts the start at bit 3.
        const std::uint64_t start = stream.count;
        HUFFMAN_AppendCodes(&stream, message.data() + from, static_cast<std::int32_t>(to - from));
        // Has to be measured before the trailing codes are appended, or the run would take them in
        // as well.
        const std::uint64_t count = stream.count - start;
        HUFFMAN_AppendCodes(&stream, after.data(), static_cast<std::int32_t>(after.size()));
        pieces.push_back({&stream, start, count, static_cast<std::int32_t>(to - from), 0});
    }
    // The size the encoder may use plus 16 bytes, so that a write past the end of the datagram
    // shows as a difference from the fill.
    const std::size_t room = std::max(message.size() + 1, 1 + (10 * message.size() + 7) / 8) + 16;
    Bytes whole(room, fill);
    Bytes laid(room, fill);
    std::int32_t wholeLength = -1;
    std::int32_t laidLength = -1;
    HUFFMAN_Encode(message.data(), whole.data(), static_cast<std::int32_t>(message.size()), &wholeLength);
    const bool compressed = HUFFMAN_EncodePieces(pieces.data(), static_cast<std::int32_t>(pieces.size()), laid.data(),
                                                 &laidLength);
    // The return value tells whether the compressed form was chosen. An unused-bit count is at
    // most 7, so a first byte of 0xFF can only mean stored.
    ASSERT_EQ(compressed, whole[0] != 0xFF) << hexText(message);
    if (compressed) {
        ASSERT_EQ(laidLength, wholeLength);
        // Compares all of the room, not just the datagram's length, so leftover bits and the bytes
        // behind must agree too.
        ASSERT_EQ(hexText(laid), hexText(whole)) << hexText(message);
    } else {
        ASSERT_EQ(laid, Bytes(room, fill)) << "a stored message writes nothing";
    }
}

TEST_F(HuffmanTest, PiecesEncodeAsTheWholeMessage)
{
    std::mt19937 random(2907);
    for (std::size_t length = 0; length <= 200; ++length)
        for (int round = 0; round < 4; ++round) {
            const std::uint8_t fill = round % 2 ? 0xFF : static_cast<std::uint8_t>(random());
            expectPiecesAsWhole(random, weightedMessage(random, length), fill);
            // Mostly long codes: the stored form wins.
            expectPiecesAsWhole(random, randomMessage(random, length), fill);
        }
    for (std::size_t length : {1023, 1024, 1025, 4000, 8192})
        for (int round = 0; round < 20; ++round)
            expectPiecesAsWhole(random, weightedMessage(random, length), static_cast<std::uint8_t>(random()));
    // Around the point where the stored form begins to win.
    for (int round = 0; round < 2000; ++round) {
        // Replacing about a third of the bytes with random ones, mostly with long codes, brings
        // the average close to 8 bits a byte, where rounding to whole bytes decides the form.
        Bytes message = weightedMessage(random, 1 + random() % 64);
        for (std::uint8_t& byte : message)
            if (random() % 3 == 0)
                byte = static_cast<std::uint8_t>(random());
        expectPiecesAsWhole(random, message, static_cast<std::uint8_t>(random()));
    }
}

TEST_F(HuffmanTest, WithoutTreePiecesLeaveTheMessageToTheStoredForm)
{
    // SetUp has already built the code, so it is taken down inside the test.
    HUFFMAN_Destruct();
    const Bytes message = repeated(40, 0x00);
    HuffmanPiece piece{nullptr, 0, 0, 1, 0x00};
    Bytes destination(64, 0xAA);
    std::int32_t length = -1;
    EXPECT_FALSE(HUFFMAN_EncodePieces(&piece, 1, destination.data(), &length));
    // The destination still holds its fill throughout, so the caller can write the stored form
    // there itself.
    EXPECT_EQ(destination, Bytes(64, 0xAA));
}

TEST_F(HuffmanTest, MalformedWeightTablesStayUsable)
{
    // 1e30 itself is not below the limit, so no slot qualifies in the first table and only slot 17
    // in the second; neither can make a single merge.
    std::vector<float> unusable(256, 1e30f);
    std::vector<float> oneUsable = unusable;
    oneUsable[17] = 0.5f;
    // Halving weights chain the tree far deeper than 32 bits.
    std::vector<float> deep(256, std::ldexp(1.0f, -60));
    // Byte i weighs 2^-(i+1), and everything lighter together never outweighs it, so each merge
    // adds one level: byte 0 sits at depth 1, byte 39 at depth 40, and the 216 equal bytes deeper
    // still.
    for (int i = 0; i < 40; ++i)
        deep[i] = std::ldexp(1.0f, -(i + 1));

    const struct {
        const char* name;
        const std::vector<float>& weights;
        const char* console;
        bool tree;
    } cases[] = {
        {"no weight below 1e30", unusable, "minatl: -1minat2: -1", false},
        {"a single weight below 1e30", oneUsable, "minat2: -1", false},
        {"codes beyond 32 bits", deep, "compression screwd", true},
    };
    std::mt19937 random(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the build so that its console output is captured, and anew for each case
        // so that no text carries over.
        FakePlatform platform;
        HUFFMAN_Construct(c.weights.data());
        // Nothing but the diagnostic, once or more, and no line end.
        const std::string console = platform.takeConsole();
        const std::string text = c.console;
        // Needed on its own: the loop below would pass without a single check if nothing had been
        // printed.
        ASSERT_FALSE(console.empty());
        // Steps through the output in lengths of the expected text; a partial copy at the end
        // gives a shorter substring and fails.
        for (std::size_t at = 0; at < console.size(); at += text.size())
            ASSERT_EQ(console.substr(at, text.size()), text) << console;
        EXPECT_EQ(HUFFMAN_Root() != nullptr, c.tree);

        // The encoder needs no room beyond the stored form whatever the codes.
        for (std::size_t length : {1, 10, 300}) {
            const Bytes message = randomMessage(random, length);
            // Exactly the stored size, with none of the slack that `encode` adds, so a write
            // beyond it lands outside the vector.
            Bytes destination(length + 1);
            std::int32_t resultLength = 0;
            HUFFMAN_Encode(message.data(), destination.data(), static_cast<std::int32_t>(length), &resultLength);
            EXPECT_LE(resultLength, static_cast<std::int32_t>(length) + 1);
        }
        // With no tree both decoders refuse every compressed datagram and still agree on stored
        // ones; with the deep tree the codes go far beyond 32 bits.
        expectDecodersAgree(random, 3000);
        if (c.tree) {
            // Mostly the shortest codes, with some beyond 32 bits among them.
            for (int round = 0; round < 300; ++round) {
                Bytes message(1 + random() % 300);
                // Bytes 0 and 1 sit at depths 1 and 2, and bytes 33 to 39 at depths 34 to 40.
                // About one byte in 40 is a deep one, so most longer messages still compress while
                // crossing such codes.
                for (std::uint8_t& byte : message)
                    byte = static_cast<std::uint8_t>(random() % 40 == 0 ? 33 + random() % 7 : random() % 2);
                expectPiecesAsWhole(random, message, static_cast<std::uint8_t>(random()));
            }
        }
    }
}

}  // namespace
