// The delivery of the ban list and its exemptions to one verified game server:
// one message for old revisions, parts of about a kilobyte for newer ones,
// which may be spread over several timeout passes.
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

// Builds and sends the parts of one delivery in a buffer of its own; a
// delivery that goes on where an earlier pass stopped begins at that part.
class BanlistPartWriter {
public:
    explicit BanlistPartWriter(const ServerEntry& server, std::int32_t firstPartNumber = 0);
    ~BanlistPartWriter();
    BanlistPartWriter(const BanlistPartWriter&) = delete;
    BanlistPartWriter& operator=(const BanlistPartWriter&) = delete;

    void startPart();
    void addEntry(const char* text, std::int32_t kind);
    // The same for a text whose length (without its 0 byte) is known.
    void addEntry(const char* text, std::uint32_t length, std::int32_t kind);
    // addEntry in its steps: whether the text passes the size test, the end
    // and sending of a part, and the writing of an entry into the part.
    bool fits(std::uint32_t length) const;
    void endPart();
    void writeEntry(const char* text, std::uint32_t length, std::int32_t kind);
    void finish();  // the end byte of the last part, and its sending
    std::int32_t partNumber() const { return partNumber_; }

private:
    std::int32_t maxPartSize_ = 1024;
    std::int32_t partNumber_;
    // Counts what the size test decides by, not the bytes written: the kind byte
    // and the end byte are left out.
    std::uint32_t partSize_ = 0;
    NetBuffer buffer_;
    const ServerEntry& server_;
};

// Begins a delivery, or goes on with the one under way, sending at most
// `datagramLimit` datagrams (at least 1). True when the delivery is whole:
// banlistSent is then true and banlistAcknowledged false. A delivery in parts
// stops after a whole part and is left banlistSent false, so that the timeout
// pass comes back to it. Its line is printed as its first datagram goes.
bool MASTER_ContinueBanList(ServerEntry& server, std::uint64_t datagramLimit);
// The whole delivery at once.
void MASTER_SendBanList(ServerEntry& server);
