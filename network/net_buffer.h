// Fixed-capacity message buffers and the primitive reads and writes that every
// message layout is built from: little-endian integers and 0-terminated strings.
#pragma once

#include <cstdint>

struct BufferStream {
    std::uint8_t* position;  // next byte to read or write; a failed read may leave it past `end`
    std::uint8_t* end;       // one past the last byte that may be read or written
};

enum NetBufferKind : std::int32_t {
    NET_BUFFER_READ = 0,
    NET_BUFFER_WRITE = 1,
};

struct NetBuffer {
    std::uint8_t* storage;
    std::uint32_t capacity;
    std::int32_t size;
    BufferStream stream;
    std::int32_t kind;
};

constexpr int NETWORK_MAX_STRING_LENGTH = 2048;

void NETWORK_InitBuffer(NetBuffer* buffer, std::uint32_t capacity, std::int32_t kind);
void NETWORK_ClearBuffer(NetBuffer* buffer);
void NETWORK_FreeBuffer(NetBuffer* buffer);
std::int32_t NETWORK_BufferLength(const NetBuffer* buffer);

// Each numeric read returns -1 when it would pass `end`, and advances anyway.
std::int32_t NETWORK_ReadByte(BufferStream* stream);
std::int32_t NETWORK_ReadShort(BufferStream* stream);
std::int32_t NETWORK_ReadLong(BufferStream* stream);
// Up to 2047 characters into a static buffer that the next call overwrites.
const char* NETWORK_ReadString(BufferStream* stream);

// Each write that does not fit prints its overflow line and writes nothing.
void NETWORK_WriteByte(BufferStream* stream, std::int32_t value);
void NETWORK_WriteShort(BufferStream* stream, std::int32_t value);
void NETWORK_WriteLong(BufferStream* stream, std::int32_t value);
void NETWORK_WriteLBuffer(BufferStream* stream, const void* bytes, std::int32_t length);
void NETWORK_WriteString(BufferStream* stream, const char* text);
