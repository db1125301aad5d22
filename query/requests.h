// The requests of a launcher and of a game server, written with the
// project's buffer writes, and the codec every datagram goes through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace query {

using Bytes = std::vector<std::uint8_t>;

void QUERY_EnsureCodec();
// The datagram of a message.
Bytes QUERY_Encode(const Bytes& message);
// The message of a datagram, in `out` (resized), when it decodes into at most
// `capacity` bytes; false otherwise.
bool QUERY_Decode(const std::uint8_t* datagram, std::uint32_t length, Bytes& out, std::uint32_t capacity);

// Messages, before encoding.
Bytes QUERY_LauncherLegacyRequest();
Bytes QUERY_LauncherPartsRequest();
// `enforcement` 0: a server that does not enforce the master's ban list.
Bytes QUERY_ServerChallenge(const std::string& idString, std::int32_t revision, std::int32_t enforcement);
Bytes QUERY_VerifyAnswer(const std::string& idString, std::uint32_t number);
Bytes QUERY_BanlistReceipt(const std::string& idString);

}  // namespace query
