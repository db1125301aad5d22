// The primitive encodings: reads past the end, sign extension, overflows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "network/net_buffer.h"
#include "tests/fake_platform.h"

namespace {

// A read buffer over the given bytes, as the receive path leaves it.
struct ReadBuffer {
    explicit ReadBuffer(const std::vector<std::uint8_t>& bytes)
    {
        // One byte more than the data, so that an empty input still asks for storage.
        NETWORK_InitBuffer(&buffer, static_cast<std::uint32_t>(bytes.size() + 1), NET_BUFFER_READ);
        NETWORK_ClearBuffer(&buffer);
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
        if (!bytes.empty())
            std::memcpy(buffer.storage, bytes.data(), bytes.size());
        buffer.size = static_cast<std::int32_t>(bytes.size());
        // Reads are bounded by `end`, not by the capacity, so it must stop at the last given byte
        // and leave the spare one out.
        buffer.stream.end = buffer.storage + bytes.size();
    }
    ~ReadBuffer() { NETWORK_FreeBuffer(&buffer); }
    NetBuffer buffer;
};

// An empty buffer for writing, freed with the object that owns it.
struct WriteBuffer {
    explicit WriteBuffer(std::uint32_t capacity)
    {
        NETWORK_InitBuffer(&buffer, capacity, NET_BUFFER_WRITE);
        NETWORK_ClearBuffer(&buffer);
    }
    ~WriteBuffer() { NETWORK_FreeBuffer(&buffer); }
    std::vector<std::uint8_t> written() const
    {
        // In a write buffer the length is the number of bytes written so far; in a read buffer it
        // is what remains unread.
        return {buffer.storage, buffer.storage + NETWORK_BufferLength(&buffer)};
    }
    NetBuffer buffer;
};

// Shorts and longs carry their top bit into the sign: 00 80 is 0x8000, hence -32768. A byte does
// not, so FE is 254.
TEST(NetBufferRead, NumbersAreLittleEndianAndSignExtended)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::int32_t (*read)(BufferStream*);
        std::int32_t expected;
    } cases[] = {
        {{0x00, 0x80}, NETWORK_ReadShort, -32768},
        {{0xFF, 0xFF}, NETWORK_ReadShort, -1},
        {{0x34, 0x12}, NETWORK_ReadShort, 4660},
        {{0xFF, 0xFF, 0xFF, 0xFF}, NETWORK_ReadLong, -1},
        {{0x7C, 0x5D, 0x56, 0x00}, NETWORK_ReadLong, 5660028},
        {{0x00, 0x00, 0x00, 0x80}, NETWORK_ReadLong, INT32_MIN},
        {{0xFE}, NETWORK_ReadByte, 254},
    };
    for (const Case& c : cases) {
        ReadBuffer input(c.bytes);
        EXPECT_EQ(c.read(&input.buffer.stream), c.expected);
        // Nothing remains, so the reader took exactly as many bytes as its number has.
        EXPECT_EQ(NETWORK_BufferLength(&input.buffer), 0);
    }
}

// A short or long of -1 may thus be data or the end, while a byte of -1 can only be the end, since
// stored bytes read as 0 to 255.
TEST(NetBufferRead, ReadsPastTheEndGiveMinusOneAndStillAdvance)
{
    ReadBuffer empty({});
    EXPECT_EQ(NETWORK_ReadByte(&empty.buffer.stream), -1);
    EXPECT_EQ(empty.buffer.stream.position, empty.buffer.stream.end + 1);
    EXPECT_EQ(NETWORK_ReadLong(&empty.buffer.stream), -1);
    // The position is now five past the end, yet the length is 0 and not negative.
    EXPECT_EQ(NETWORK_BufferLength(&empty.buffer), 0);

    ReadBuffer oneByte({0x12});
    EXPECT_EQ(NETWORK_ReadShort(&oneByte.buffer.stream), -1);
    EXPECT_EQ(oneByte.buffer.stream.position, oneByte.buffer.storage + 2);
    EXPECT_EQ(NETWORK_ReadByte(&oneByte.buffer.stream), -1);  // the byte left behind is not read back

    // A long needs four bytes; three give -1, not a partial number.
    ReadBuffer threeBytes({1, 2, 3});
    EXPECT_EQ(NETWORK_ReadLong(&threeBytes.buffer.stream), -1);
}

// The first read stops at 2047 characters without losing any: the second begins at index 2047,
// takes the remaining 953 and consumes the zero. The 'b' from index 2500 therefore lies at 453.
TEST(NetBufferRead, StringsStopAtZeroAtTheEndOrAt2047Characters)
{
    std::vector<std::uint8_t> bytes(3000, 'a');
    bytes[2500] = 'b';
    bytes.push_back(0);
    bytes.push_back('z');
    ReadBuffer input(bytes);
    std::string first = NETWORK_ReadString(&input.buffer.stream);
    EXPECT_EQ(first, std::string(2047, 'a'));
    std::string second = NETWORK_ReadString(&input.buffer.stream);
    EXPECT_EQ(second.size(), 3000u - 2047u);
    EXPECT_EQ(second[2500 - 2047], 'b');
    EXPECT_STREQ(NETWORK_ReadString(&input.buffer.stream), "z");  // unterminated: what was there
    // At the end a read gives an empty string, not null.
    EXPECT_STREQ(NETWORK_ReadString(&input.buffer.stream), "");
}

// 0x1FF keeps FF, and 70000 is 0x11170, of which 0x1170 goes out as 70 11. A null string is
// written as an empty one, a single zero, and the raw block gets neither length nor terminator.
TEST(NetBufferWrite, WritesKeepTheLowBitsLittleEndian)
{
    WriteBuffer output(64);
    NETWORK_WriteByte(&output.buffer.stream, 0x1FF);
    NETWORK_WriteShort(&output.buffer.stream, 70000);
    NETWORK_WriteLong(&output.buffer.stream, 5660028);
    NETWORK_WriteString(&output.buffer.stream, nullptr);
    NETWORK_WriteString(&output.buffer.stream, "ab");
    const std::uint8_t raw[] = {9, 8};
    NETWORK_WriteLBuffer(&output.buffer.stream, raw, 2);
    EXPECT_EQ(output.written(),
              (std::vector<std::uint8_t>{0xFF, 0x70, 0x11, 0x7C, 0x5D, 0x56, 0x00, 0x00, 'a', 'b', 0, 9, 8}));
}

TEST(NetBufferWrite, OverflowsPrintTheirLineAndWriteNothing)
{
    FakePlatform fake;
    WriteBuffer output(8192);
    std::vector<std::uint8_t> block(8192, 7);
    // Fills the buffer to its last byte without a message, so that any further write must
    // overflow.
    NETWORK_WriteLBuffer(&output.buffer.stream, block.data(), 8192);
    EXPECT_EQ(NETWORK_BufferLength(&output.buffer), 8192);
    EXPECT_EQ(fake.takeConsole(), "");

    struct Case {
        // Lambdas that capture nothing convert to plain function pointers, so calls with different
        // arguments fit one table.
        void (*write)(BufferStream*);
        const char* message;
    } cases[] = {
        {[](BufferStream* s) { NETWORK_WriteByte(s, 1); }, "NETWORK_WriteByte: Overflow!\n"},
        {[](BufferStream* s) { NETWORK_WriteShort(s, 1); }, "NETWORK_WriteShort: Overflow!\n"},
        {[](BufferStream* s) { NETWORK_WriteLong(s, 1); }, "NETWORK_WriteLong: Overflow!\n"},
        {[](BufferStream* s) { NETWORK_WriteString(s, "x"); }, "NETWORK_WriteLBuffer: Overflow!\n"},
        {[](BufferStream* s) { NETWORK_WriteString(s, nullptr); }, "NETWORK_WriteLBuffer: Overflow!\n"},
    };
    // Strings report under NETWORK_WriteLBuffer, through which their bytes pass. A null one
    // overflows too, as its zero needs a byte.
    for (const Case& c : cases) {
        c.write(&output.buffer.stream);
        EXPECT_EQ(fake.takeConsole(), c.message);
        EXPECT_EQ(NETWORK_BufferLength(&output.buffer), 8192);
    }
}

TEST(NetBufferWrite, StringsOfUpTo2048CharactersGoOutWithTheirZero)
{
    FakePlatform fake;
    WriteBuffer output(8192);
    // The limit leaves out the zero, hence 2049 bytes. It is one more character than a single
    // NETWORK_ReadString takes.
    NETWORK_WriteString(&output.buffer.stream, std::string(2048, 'x').c_str());
    EXPECT_EQ(NETWORK_BufferLength(&output.buffer), 2049);

    NETWORK_WriteString(&output.buffer.stream, std::string(2049, 'y').c_str());
    EXPECT_EQ(fake.takeConsole(), "NETWORK_WriteString: String exceeds 2048 characters!\n");
    EXPECT_EQ(NETWORK_BufferLength(&output.buffer), 2049);
    NETWORK_WriteByte(&output.buffer.stream, 5);  // lands where the refused string would have begun
    EXPECT_EQ(output.written().back(), 5);
    EXPECT_EQ(NETWORK_BufferLength(&output.buffer), 2050);
}

// 2 + 4 bytes fill the 6 exactly, so the bound is passed only by a write that goes beyond the end.
TEST(NetBufferWrite, AWriteThatReachesTheEndExactlyFits)
{
    FakePlatform fake;
    WriteBuffer output(6);
    NETWORK_WriteShort(&output.buffer.stream, 1);
    NETWORK_WriteLong(&output.buffer.stream, 2);
    EXPECT_EQ(NETWORK_BufferLength(&output.buffer), 6);
    // Clearing moves the position back to the start, and the whole capacity can be used again.
    NETWORK_ClearBuffer(&output.buffer);
    EXPECT_EQ(NETWORK_BufferLength(&output.buffer), 0);
    EXPECT_EQ(fake.takeConsole(), "");
}

}  // namespace
