// Strict readers of every reply the master sends to the load: the two list
// forms, the verification request and the two ban-list forms. A reader takes
// the decoded messages of one reply in order and says whether the reply is
// still coming, complete, or wrong (with the reason).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct ServerAddress {
    std::uint32_t ip;    // host order
    std::uint16_t port;  // host order
    bool operator==(const ServerAddress&) const = default;
};

// The servers in the order launchers are told them: by the "a.b.c.d:port" text.
std::vector<ServerAddress> BENCH_ListOrder(std::vector<ServerAddress> servers);
std::string BENCH_AddressText(const ServerAddress& address);

enum class ReadStatus { More, Complete, Wrong };

class ReplyReader {
public:
    virtual ~ReplyReader() = default;
    virtual ReadStatus feed(const std::uint8_t* message, std::int32_t length) = 0;
    const std::string& error() const { return error_; }

protected:
    ReadStatus wrong(std::string reason);
    std::string error_;
};

// A CHALLENGE_LAUNCHER_LEGACY reply: one datagram holding exactly `expected`.
class LegacyListReader final : public ReplyReader {
public:
    explicit LegacyListReader(const std::vector<ServerAddress>& expected) : expected_(expected) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    std::vector<ServerAddress> servers;

private:
    const std::vector<ServerAddress>& expected_;
};

// A CHALLENGE_LAUNCHER reply: parts numbered from 0, blocks of one IP each,
// the last part ending REPLY_LIST_END; together exactly `expected`, or with
// `someOf`, any of them in their order (a list that is still filling up).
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
};

// TO_SERVER_VERIFY for `idString`; the number goes to `number`.
class VerifyReader final : public ReplyReader {
public:
    explicit VerifyReader(std::string idString) : idString_(std::move(idString)) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    std::uint32_t number = 0;

private:
    std::string idString_;
};

struct BanLists {
    std::vector<std::string> bans;
    std::vector<std::string> exemptions;
};

// TO_SERVER_BANLIST: one message whose counts match the texts it carries, which
// are the first of the expected bans and exemptions, as many as fit.
class BanlistMessageReader final : public ReplyReader {
public:
    BanlistMessageReader(std::string idString, const BanLists& expected)
        : idString_(std::move(idString)), expected_(expected) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    BanLists received;

private:
    std::string idString_;
    const BanLists& expected_;
};

// TO_SERVER_BANLIST_PART: parts numbered from 0 (modulo 256), every ban before
// every exemption, the last part ending BANLIST_END; together exactly `expected`.
class BanlistPartsReader final : public ReplyReader {
public:
    BanlistPartsReader(std::string idString, const BanLists& expected)
        : idString_(std::move(idString)), expected_(expected) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    BanLists received;
    int parts = 0;

private:
    std::string idString_;
    const BanLists& expected_;
};

}  // namespace bench
