// The delivery of the ban list and its exemptions to one verified game server:
// one message for old revisions, parts of about a kilobyte for newer ones.
#pragma once

#include <cstdint>

#include "master/server_registry.h"
#include "network/net_buffer.h"

constexpr std::int32_t MASTER_BANLIST_PARTS_REVISION = 2907;

enum BanlistEntryKind : std::int32_t {
    BANLIST_ENTRY_BAN = 0,
    BANLIST_ENTRY_EXEMPTION = 1,
    BANLIST_PART_END = 2,
    BANLIST_END = 3,
};

// Builds and sends the parts of one delivery in a buffer of its own.
class BanlistPartWriter {
public:
    explicit BanlistPartWriter(const ServerEntry& server);
    ~BanlistPartWriter();
    BanlistPartWriter(const BanlistPartWriter&) = delete;
    BanlistPartWriter& operator=(const BanlistPartWriter&) = delete;

    void startPart();
    void addEntry(const char* text, std::int32_t kind);
    // The same for a text whose length (without its 0 byte) is known.
    void addEntry(const char* text, std::uint32_t length, std::int32_t kind);
    void finish();  // the end byte of the last part, and its sending

private:
    std::int32_t maxPartSize_ = 1024;
    std::int32_t partNumber_ = 0;
    // Counts what the size test decides by, not the bytes written: the kind byte
    // and the end byte are left out.
    std::uint32_t partSize_ = 0;
    NetBuffer buffer_;
    const ServerEntry& server_;
};

void MASTER_SendBanList(ServerEntry& server);
