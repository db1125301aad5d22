// Strict readers of the master's replies, as a launcher and a game server see
// them: the two list forms, the bare refusals, the verification request and
// the two ban-list forms. A reader takes the decoded messages of one reply in
// order and says whether the reply is still coming, complete, or wrong (with
// the reason); what it has read is whole only once it says complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace query {

struct ServerAddress {
    std::uint32_t ip;    // host order
    std::uint16_t port;  // host order
    bool operator==(const ServerAddress&) const = default;
};

// "a.b.c.d:port".
std::string QUERY_AddressText(const ServerAddress& address);

// The answers that refuse a request: the code alone, four bytes.
enum class Refusal { None, Banned, Ignored, WrongVersion };
Refusal QUERY_Refusal(const std::uint8_t* message, std::int32_t length);
// "banned", "ignored", "wrong version".
const char* QUERY_RefusalName(Refusal refusal);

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

// The answer to CHALLENGE_LAUNCHER_LEGACY: one datagram, entries to REPLY_LIST_END.
class LegacyListReader final : public ReplyReader {
public:
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    std::vector<ServerAddress> servers;
};

// The answer to CHALLENGE_LAUNCHER: parts numbered from 0, blocks of one IP
// each, every part but the last ending REPLY_PART_END.
class PartsListReader final : public ReplyReader {
public:
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    std::vector<ServerAddress> servers;
    int parts = 0;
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

// TO_SERVER_BANLIST for `idString`: one message whose counts match the texts it carries.
class BanlistMessageReader final : public ReplyReader {
public:
    explicit BanlistMessageReader(std::string idString) : idString_(std::move(idString)) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    BanLists received;

private:
    std::string idString_;
};

// TO_SERVER_BANLIST_PART for `idString`: parts numbered from 0 (modulo 256),
// every ban before every exemption, the last part ending BANLIST_END.
class BanlistPartsReader final : public ReplyReader {
public:
    explicit BanlistPartsReader(std::string idString) : idString_(std::move(idString)) {}
    ReadStatus feed(const std::uint8_t* message, std::int32_t length) override;
    BanLists received;
    int parts = 0;

private:
    std::string idString_;
};

}  // namespace query
