/*
 * Builds the plain messages a launcher or game server sends, and turns messages into datagrams and
 * back. Each request function hands a small writer to message(), which runs it on a temporary
 * buffer and returns the bytes written. Those bytes are still unencoded, so a caller passes them
 * through QUERY_Encode() to get a datagram. Encoding and decoding share one global Huffman tree,
 * built on first use.
 */
#include "query/requests.h"

#include "master/dispatcher.h"
#include "master/master.h"
#include "network/huffman.h"
#include "network/net_buffer.h"

namespace query {

namespace {

template <typename Write>
Bytes message(Write write)
{
    NetBuffer buffer;
    NETWORK_InitBuffer(&buffer, MASTER_SEND_BUFFER_SIZE, NET_BUFFER_WRITE);
    NETWORK_ClearBuffer(&buffer);
    write(&buffer.stream);
    // The bytes are copied out before the buffer is freed, so the result owns its storage.
    Bytes bytes(buffer.storage, buffer.storage + NETWORK_BufferLength(&buffer));
    NETWORK_FreeBuffer(&buffer);
    return bytes;
}

}  // namespace

void QUERY_EnsureCodec()
{
    if (HUFFMAN_Root() == nullptr)
        HUFFMAN_Construct(huffmanFrequencies);
}

Bytes QUERY_Encode(const Bytes& message)
{
    QUERY_EnsureCodec();
    // Room for the encoder to write into, cut afterwards to the length it reports: a 4-byte
    // message gets 24 bytes first.
    Bytes datagram(message.size() * 2 + 16);
    std::int32_t length = 0;
    HUFFMAN_Encode(message.data(), datagram.data(), static_cast<std::int32_t>(message.size()), &length);
    datagram.resize(static_cast<std::size_t>(length));
    return datagram;
}

bool QUERY_Decode(const std::uint8_t* datagram, std::uint32_t length, Bytes& out, std::uint32_t capacity)
{
    QUERY_EnsureCodec();
    out.resize(capacity);
    std::int32_t decoded = 0;
    // On failure `out` keeps its full `capacity` size, so its size means something only after
    // true.
    if (!HUFFMAN_Decode(datagram, out.data(), static_cast<std::int32_t>(length), &decoded,
                        static_cast<std::int32_t>(capacity)))
        return false;
    out.resize(static_cast<std::size_t>(decoded));
    return true;
}

Bytes QUERY_LauncherLegacyRequest()
{
    return message([](BufferStream* s) { NETWORK_WriteLong(s, CHALLENGE_LAUNCHER_LEGACY); });
}

Bytes QUERY_LauncherPartsRequest()
{
    return message([](BufferStream* s) {
        NETWORK_WriteLong(s, CHALLENGE_LAUNCHER);
        NETWORK_WriteShort(s, MASTER_LAUNCHER_PROTOCOL_VERSION);
    });
}

Bytes QUERY_ServerChallenge(const std::string& idString, std::int32_t revision, std::int32_t enforcement)
{
    return message([&](BufferStream* s) {
        NETWORK_WriteLong(s, CHALLENGE_SERVER);
        NETWORK_WriteString(s, idString.c_str());
        // Enforcement goes ahead of the revision, the reverse of the parameter order.
        NETWORK_WriteByte(s, enforcement);
        NETWORK_WriteShort(s, revision);
    });
}

Bytes QUERY_VerifyAnswer(const std::string& idString, std::uint32_t number)
{
    return message([&](BufferStream* s) {
        NETWORK_WriteLong(s, CHALLENGE_SERVER_VERIFY);
        NETWORK_WriteString(s, idString.c_str());
        NETWORK_WriteLong(s, static_cast<std::int32_t>(number));
    });
}

Bytes QUERY_BanlistReceipt(const std::string& idString)
{
    return message([&](BufferStream* s) {
        NETWORK_WriteLong(s, CHALLENGE_BANLIST_RECEIPT);
        NETWORK_WriteString(s, idString.c_str());
    });
}

}  // namespace query
