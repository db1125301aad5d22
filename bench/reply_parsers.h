// The load's checks of every reply the master sends it: the project's strict
// readers (query/replies.h) with, on top, the servers and ban lists the load
// knows the master holds. A check takes the decoded messages of one reply in
// order and says whether the reply is still coming, complete, or wrong (with
// the reason).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/replies.h"

namespace bench {

using query::BanLists;
using query::ReadStatus;
using query::ReplyReader;
using query::ServerAddress;
// TO_SERVER_VERIFY for an idString: the shared reader asks no more of it.
using query::VerifyReader;

// The servers in the order launchers are told them: by the "a.b.c.d:port" text.
std::vector<ServerAddress> BENCH_ListOrder(std::vector<ServerAddress> servers);
std::string BENCH_AddressText(const ServerAddress& address);

// A CHALLENGE_LAUNCHER_LEGACY reply: one datagram holding exactly `expected`.
class LegacyListReader final : public ReplyReader {
public:
    explicit LegacyListReader(const std::vector<ServerAddress>& expected) : expected_(expected) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    std::vector<ServerAddress> servers;

private:
    const std::vector<ServerAddress>& expected_;
    query::LegacyListReader reader_;
};

// A CHALLENGE_LAUNCHER reply: together exactly `expected`, or with `someOf`,
// any of them in their order (a list that is still filling up).
class PartsListReader final : public ReplyReader {
public:
    explicit PartsListReader(const std::vector<ServerAddress>& expected, bool someOf = false)
        : expected_(expected), someOf_(someOf) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    std::vector<ServerAddress> servers;
    int parts = 0;

private:
    const std::vector<ServerAddress>& expected_;
    bool someOf_;
    query::PartsListReader reader_;
};


// TO_SERVER_BANLIST: one message carrying the first of the expected bans and
// exemptions, as many as fit.
class BanlistMessageReader final : public ReplyReader {
public:
    BanlistMessageReader(std::string idString, const BanLists& expected)
        : expected_(expected), reader_(std::move(idString)) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    BanLists received;

private:
    const BanLists& expected_;
    query::BanlistMessageReader reader_;
};

// TO_SERVER_BANLIST_PART: together exactly `expected`.
class BanlistPartsReader final : public ReplyReader {
public:
    BanlistPartsReader(std::string idString, const BanLists& expected)
        : expected_(expected), reader_(std::move(idString)) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    BanLists received;
    int parts = 0;

private:
    const BanLists& expected_;
    query::BanlistPartsReader reader_;
};

}  // namespace bench
