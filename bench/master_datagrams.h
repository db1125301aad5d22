// The datagrams of the load, built with the product's own buffer writes and
// codec: the requests the load sends, and the very datagrams the master sends
// in reply, taken from its writers through a capturing platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/reply_parsers.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

void BENCH_EnsureCodec();
Bytes BENCH_Encode(const Bytes& message);
// The message of a datagram, in `out` (resized); false when it does not decode.
bool BENCH_Decode(const std::uint8_t* datagram, std::uint32_t length, Bytes& out);

// Equal datagrams but for the unused bits of the last byte, which the
// encoder leaves as its buffer held them.
bool BENCH_SameDatagram(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b, std::uint32_t bLength);

// Requests, encoded as they travel.
Bytes BENCH_LauncherLegacyRequest();
Bytes BENCH_LauncherPartsRequest();
Bytes BENCH_ServerChallenge(const std::string& idString, std::int32_t revision, std::int32_t enforcement = 1);
Bytes BENCH_VerifyAnswer(const std::string& idString, std::uint32_t number);
Bytes BENCH_BanlistReceipt(const std::string& idString);
// A datagram too short for a code: the master ignores its sender for 10 seconds.
Bytes BENCH_UnknownRequest();

// The master's replies, encoded, in the order it sends them.
std::vector<Bytes> BENCH_MasterLegacyList(const std::vector<ServerAddress>& listed);
std::vector<Bytes> BENCH_MasterPartsList(const std::vector<ServerAddress>& listed);
std::vector<Bytes> BENCH_MasterVerify(const std::string& idString, std::uint32_t number);
std::vector<Bytes> BENCH_MasterBanlist(const std::string& idString, std::int32_t revision, const BanLists& lists);

}  // namespace bench
