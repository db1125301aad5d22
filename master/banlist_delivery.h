// The delivery of the ban list and its exemptions to the verified game servers:
// to one server, one message for old revisions, parts of about a kilobyte for
// newer ones; and when: the deliveries due, served by the timeout pass within a
// budget, and the receipt check that marks the servers owed a resend.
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

// How many datagrams the ban-list deliveries of one loop turn may send: those
// at the registrations of the turn's drain and those of its timeout pass
// together. Once they have sent that many, the delivery under way stops after
// a whole part and goes on first in the next pass, and the servers still due
// wait, in order, behind it; so a turn spends a bounded time sending lists
// and the socket is read again before announcements pile up in it.
constexpr std::uint64_t MASTER_DELIVERY_BUDGET = 2048;

// What one address's servers may draw of ban-list deliveries that nothing
// proves they want: first deliveries and resends of lists not acknowledged
// (a server that acknowledged its last list gets the next, of changed
// lists, as before; a multi-server-whitelisted address is exempt). Each
// address has an allowance of MASTER_DELIVERY_ALLOWANCE bytes that grows
// back by MASTER_DELIVERY_ALLOWANCE_RATE bytes a second up to that; a
// delivery goes on, within the turn's budget, while its address has some
// left, and otherwise waits, in the set's order, for the second it has some
// again. A few servers that register and never acknowledge then draw no more
// than that rate, however long their names and lists are; the allowance holds
// the first deliveries of ten servers of an address with four full lists
// (about 18 MB) several times over, so real servers that register together
// never wait for it.
constexpr std::int64_t MASTER_DELIVERY_ALLOWANCE = 64 * 1024 * 1024;
constexpr std::int64_t MASTER_DELIVERY_ALLOWANCE_RATE = 256 * 1024;

// The receipt check runs once this many seconds have passed since the last.
constexpr std::int32_t MASTER_RECEIPT_CHECK_SECONDS = 11;

// A server that does not acknowledge is sent the list again at the first
// receipt check after the delivery, then each time after twice the wait
// before, up to this many seconds.
constexpr std::int32_t MASTER_FIRST_RESEND_WAIT = 11;
constexpr std::int32_t MASTER_LONGEST_RESEND_WAIT = 900;

// A listed server is owed the list anew (the lists changed, or it has not
// acknowledged them): not sent, not acknowledged, and the next timeout pass
// serves it even within the second of the last one.
void MASTER_OweBanList(ServerEntry& server);
// A server just listed gets what the turn's budget leaves of its delivery at
// once, unless deliveries put off wait for their turn; the timeout passes
// send the rest.
void MASTER_DeliverAtRegistration(ServerEntry& server);
// Every datagram the deliveries have sent, for the drain's count of the
// datagrams sent in answer.
std::uint64_t MASTER_DeliveryDatagrams();
// The timeout pass of a loop turn at `now`: the servers and the pending
// verifications silent too long are dropped, and the listed servers due a
// delivery are served on the way, within MASTER_DELIVERY_BUDGET, from where
// the last pass stopped.
void MASTER_RunTimeoutPass(std::int32_t now);
// Whether the last timeout pass left servers due a delivery for the next one.
bool MASTER_DeliveriesPending();

// The receipt checks count their seconds from `now`.
void MASTER_StartReceiptChecks(std::int32_t now);
// Every MASTER_RECEIPT_CHECK_SECONDS: every listed server that enforces the
// ban list and has not acknowledged it is owed a resend, when its wait is
// over, and told of; one whose delivery is still going out is left to finish.
void MASTER_CheckReceipts(std::int32_t now);
// For the receipt check, of a server whose whole list went out unacknowledged:
// whether its resend is due at `now`; if so, the resend is counted as made.
bool MASTER_TakeResend(ServerEntry& server, std::int32_t now);
// A receipt from the server: its list is acknowledged, and its resends, if it
// fails to acknowledge a later list, begin again at the first wait.
void MASTER_NoteReceipt(ServerEntry& server);

// Back to the state of a fresh process.
void MASTER_ResetDelivery();
