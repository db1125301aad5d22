/*
 * Moves integers, strings and raw bytes between callers and a fixed-capacity buffer through a
 * cursor that every read and write shares. Initialising a buffer allocates its storage, and
 * clearing it sets the cursor's bounds, so both come before any write. Reads advance even when
 * they fail, so one short message makes the later numeric reads fail too; writes that do not fit
 * leave the cursor where it was.
 */
#include "network/net_buffer.h"

#include <cstring>

#include "platform/console.h"

namespace {

// A failed read moves `position` past `end`; the address arithmetic is done on
// integers so that such a cursor stays well defined.
std::uintptr_t address(const std::uint8_t* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// The first comparison guards the unsigned subtraction: with `end` at 100 and `position` at 102,
// 100 - 102 would wrap to a huge number and any width would seem to fit.
bool fits(const BufferStream* stream, std::uint32_t width)
{
    return address(stream->position) <= address(stream->end) &&
           address(stream->end) - address(stream->position) >= width;
}

void advance(BufferStream* stream, std::uint32_t width)
{
    stream->position = reinterpret_cast<std::uint8_t*>(address(stream->position) + width);
}

// Tests the whole width before a byte is stored, so a value is never half written. The cursor
// stays put on failure, and a later, smaller write may still fit.
bool reserve(BufferStream* stream, std::uint32_t width, const char* overflowText)
{
    if (fits(stream, width))
        return true;
    CONSOLE_Write(overflowText);
    return false;
}

}  // namespace

void NETWORK_InitBuffer(NetBuffer* buffer, std::uint32_t capacity, std::int32_t kind)
{
    // Leaves both stream pointers null until NETWORK_ClearBuffer sets them.
    std::memset(buffer, 0, sizeof(*buffer));
    buffer->capacity = capacity;
    buffer->storage = new std::uint8_t[capacity];
    buffer->kind = kind;
}

void NETWORK_ClearBuffer(NetBuffer* buffer)
{
    buffer->size = 0;
    buffer->stream.position = buffer->storage;
    // A write buffer opens its whole capacity; a read buffer starts empty, until whoever fills the
    // storage moves `end`, as NETWORK_GetPackets does.
    buffer->stream.end = buffer->kind == NET_BUFFER_WRITE ? buffer->storage + buffer->capacity : buffer->storage;
}

void NETWORK_FreeBuffer(NetBuffer* buffer)
{
    delete[] buffer->storage;
    // With the pointer null, a second call deletes nothing.
    buffer->storage = nullptr;
    buffer->kind = NET_BUFFER_READ;
    buffer->capacity = 0;
}

// For a write buffer, the bytes written so far; for a read buffer, the bytes still unread, 0 once
// the cursor has reached or passed `end`.
std::int32_t NETWORK_BufferLength(const NetBuffer* buffer)
{
    if (buffer->kind == NET_BUFFER_WRITE)
        return static_cast<std::int32_t>(buffer->stream.position - buffer->storage);
    if (address(buffer->stream.position) >= address(buffer->stream.end))
        return 0;
    return static_cast<std::int32_t>(buffer->stream.end - buffer->stream.position);
}

std::int32_t NETWORK_ReadByte(BufferStream* stream)
{
    std::int32_t value = -1;
    if (fits(stream, 1))
        value = stream->position[0];
    advance(stream, 1);
    return value;
}

std::int32_t NETWORK_ReadShort(BufferStream* stream)
{
    std::int32_t value = -1;
    // The cast extends the sign: bytes FE FF form 0xFFFE and come back as -2.
    if (fits(stream, 2))
        value = static_cast<std::int16_t>(stream->position[0] | (stream->position[1] << 8));
    advance(stream, 2);
    return value;
}

std::int32_t NETWORK_ReadLong(BufferStream* stream)
{
    std::int32_t value = -1;
    if (fits(stream, 4)) {
        const std::uint8_t* p = stream->position;
        // Widened to unsigned first, since shifting a high byte by 24 as an int could run into the
        // sign bit.
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                          (static_cast<std::uint32_t>(p[2]) << 16) |
                                          (static_cast<std::uint32_t>(p[3]) << 24));
    }
    advance(stream, 4);
    return value;
}

const char* NETWORK_ReadString(BufferStream* stream)
{
    // The text returned, valid until the next call: not state, as nothing
    // reads it back across calls, so no reset clears it.
    static char text[NETWORK_MAX_STRING_LENGTH];
    int stored = 0;
    while (stored < NETWORK_MAX_STRING_LENGTH - 1) {
        std::int32_t c = NETWORK_ReadByte(stream);
        // A byte of 255 arrives as 255, so -1 here means only that the data ran out; the
        // characters read until then are still returned.
        if (c == 0 || c == -1)
            break;
        text[stored++] = static_cast<char>(c);
    }
    text[stored] = '\0';
    return text;
}

void NETWORK_WriteByte(BufferStream* stream, std::int32_t value)
{
    if (!reserve(stream, 1, "NETWORK_WriteByte: Overflow!\n"))
        return;
    stream->position[0] = static_cast<std::uint8_t>(value);
    advance(stream, 1);
}

void NETWORK_WriteShort(BufferStream* stream, std::int32_t value)
{
    if (!reserve(stream, 2, "NETWORK_WriteShort: Overflow!\n"))
        return;
    stream->position[0] = static_cast<std::uint8_t>(value);
    stream->position[1] = static_cast<std::uint8_t>(value >> 8);
    advance(stream, 2);
}

void NETWORK_WriteLong(BufferStream* stream, std::int32_t value)
{
    if (!reserve(stream, 4, "NETWORK_WriteLong: Overflow!\n"))
        return;
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        stream->position[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    advance(stream, 4);
}

void NETWORK_WriteLBuffer(BufferStream* stream, const void* bytes, std::int32_t length)
{
    // A negative length is turned away before the cast could make it a huge width, and prints
    // nothing.
    if (length < 0 || !reserve(stream, static_cast<std::uint32_t>(length), "NETWORK_WriteLBuffer: Overflow!\n"))
        return;
    if (length > 0)
        std::memcpy(stream->position, bytes, static_cast<std::size_t>(length));
    advance(stream, static_cast<std::uint32_t>(length));
}

void NETWORK_WriteString(BufferStream* stream, const char* text)
{
    if (text == nullptr) {
        // A null text is written as an empty string, a lone terminator, so the reader still finds
        // a string in its place.
        const std::uint8_t zero = 0;
        NETWORK_WriteLBuffer(stream, &zero, 1);
        return;
    }
    std::size_t length = std::strlen(text);
    if (length > static_cast<std::size_t>(NETWORK_MAX_STRING_LENGTH)) {
        CONSOLE_Printf("NETWORK_WriteString: String exceeds %d characters!\n", NETWORK_MAX_STRING_LENGTH);
        return;
    }
    NETWORK_WriteLBuffer(stream, text, static_cast<std::int32_t>(length + 1));
}
