/*
 * Answers requests for the server list from two kept replies, already encoded: one for the single
 * datagram, one for the form in parts. A request first checks the kept reply against the
 * registry's generation and the visibility state. If it is stale, a writer rebuilds it through the
 * shared sendBuffer, and the kept datagrams are then sent. Because datagrams waiting to go out may
 * still point into a kept reply, they are written out before it is replaced. The start and end
 * calls bracket a drain and limit the rebuilds within it.
 */
#include "master/server_list.h"

#include <algorithm>

#include "master/dispatcher.h"
#include "master/log_repeats.h"
#include "master/master.h"
#include "network/udp.h"
#include "platform/console.h"
#include "platform/turn_output.h"

namespace {

// One code byte, four octets and two bytes of port, as MASTER_WriteServerEntry writes them. The
// number of entries that fit is worked out from this, so the two must change together.
constexpr std::int32_t listEntrySize = 7;
constexpr std::int32_t listFrameSize = 4 + 1;  // REPLY_LIST_BEGIN and REPLY_LIST_END

void beginPart(std::int32_t partNumber)
{
    NETWORK_WriteLong(&sendBuffer.stream, REPLY_PART_BEGIN);
    NETWORK_WriteByte(&sendBuffer.stream, partNumber);
    NETWORK_WriteByte(&sendBuffer.stream, REPLY_SERVER_BLOCK);
}

// Encodes the message in sendBuffer as the reply's next datagram.
void keepDatagram(std::vector<std::vector<std::uint8_t>>* datagrams)
{
    std::vector<std::uint8_t> datagram;
    if (NETWORK_EncodeMessage(&sendBuffer, &datagram) > 0)
        datagrams->push_back(std::move(datagram));
}

// The zero stands where the next block's port count would, and so closes the blocks. The end code
// is REPLY_PART_END when another part follows and REPLY_LIST_END on the last.
void endPart(std::int32_t endCode, std::vector<std::vector<std::uint8_t>>* datagrams)
{
    NETWORK_WriteByte(&sendBuffer.stream, 0);
    NETWORK_WriteByte(&sendBuffer.stream, endCode);
    keepDatagram(datagrams);
}

}  // namespace

bool MASTER_IsListed(const ServerEntry& server)
{
    return server.enforcesBanList || !hideBanIgnoringServers;
}

void MASTER_WriteServerEntry(const ServerEntry& server, BufferStream* stream)
{
    NETWORK_WriteByte(stream, REPLY_LIST_ENTRY);
    for (std::uint8_t octet : server.address.octets)
        NETWORK_WriteByte(stream, octet);
    NETWORK_WriteShort(stream, NETWORK_NetworkToHostShort(server.address.port));
}

// A count byte and four octets, then two bytes a port: 3 ports take 5 + 2 * 3 = 11 bytes. It must
// agree with MASTER_WriteServerBlock, since the parts are split by this figure before the block is
// written.
std::int32_t MASTER_ServerBlockSize(Ports ports)
{
    return ports.empty() ? 0 : 5 + 2 * static_cast<std::int32_t>(ports.size());
}

void MASTER_WriteServerBlock(const NetAddress& address, Ports ports, BufferStream* stream)
{
    // A port count of zero would read as the end of the blocks, which endPart marks with the same
    // byte.
    if (ports.empty())
        return;
    NETWORK_WriteByte(stream, static_cast<std::int32_t>(ports.size()));
    for (std::uint8_t octet : address.octets)
        NETWORK_WriteByte(stream, octet);
    for (std::uint16_t port : ports)
        NETWORK_WriteShort(stream, NETWORK_NetworkToHostShort(port));
}

namespace {

// A reply as it goes out, encoded, with what its cut line needs.
struct CachedReply {
    bool built = false;
    // The registry's generation, the visibility count and the hide setting at the last build; a
    // difference in one of them makes the reply stale.
    std::uint64_t generation = 0;
    std::uint64_t visibility = 0;
    bool hidden = false;
    std::vector<std::vector<std::uint8_t>> datagrams;
    // Servers written into the reply and servers that belonged in it: sent below listed means the
    // list was cut.
    std::int32_t sent = 0;
    std::int32_t listed = 0;
    // The drain it was last built in, and how many times in it.
    std::uint64_t turn = 0;
    int rebuilds = 0;
};

struct ServerListState {
    CachedReply singleReply;
    CachedReply partsReply;
    std::uint64_t visibilityChanges = 0;
    std::uint64_t turn = 0;  // counts the drains
    bool inTurn = false;
};
ServerListState replies;

// The turn's datagrams still waiting may point into the kept replies: they
// go to the system before a reply is built anew or dropped.
void writeHeldDatagrams()
{
    if (TurnOutput* output = PLATFORM_TurnOutput())
        output->writeDatagrams();
}

bool stale(const CachedReply& reply)
{
    // A flag changed inside a stored entry leaves the registry's generation as it was, which is
    // why visibilityChanges is compared too. The hide setting is compared by value, so switching
    // it needs no call to MASTER_NoteVisibilityChange.
    return !reply.built || reply.generation != serverList.generation() || reply.visibility != replies.visibilityChanges ||
           reply.hidden != hideBanIgnoringServers;
}

// Builds the reply with `write` (which encodes its datagrams into the reply)
// when the registry or the visibility changed since it was last built.
bool mayRebuild(CachedReply& reply)
{
    if (!replies.inTurn)
        return true;
    // The count belongs to one drain: the first stale request in a new one starts it again from 0.
    if (reply.turn != replies.turn) {
        reply.turn = replies.turn;
        reply.rebuilds = 0;
    }
    // A reply never built has nothing older to fall back on, so the limit does not hold it back.
    return !reply.built || reply.rebuilds < MASTER_REPLY_REBUILDS_A_TURN;
}

// When the limit refuses a rebuild, the stamps keep their old values, so the reply stays stale and
// a request in the next drain builds it.
template <typename Writer>
CachedReply& cachedReply(CachedReply& reply, Writer write)
{
    if (stale(reply) && mayRebuild(reply)) {
        ++reply.rebuilds;
        writeHeldDatagrams();
        reply.datagrams.clear();
        write(reply);
        reply.built = true;
        reply.generation = serverList.generation();
        reply.visibility = replies.visibilityChanges;
        reply.hidden = hideBanIgnoringServers;
    }
    return reply;
}

void sendReply(const CachedReply& reply, const NetAddress& recipient)
{
    for (const auto& datagram : reply.datagrams)
        NETWORK_SendKept(datagram.data(), static_cast<std::int32_t>(datagram.size()), recipient);
}

// Servers beyond the room are still counted, so that the cut can be reported. With a buffer of
// 1400 bytes, for example, the room is (1400 - 5) / 7 = 199 entries, and 205 listed servers give
// sent 199 and listed 205.
void writeSingleList(CachedReply& reply)
{
    // Only whole entries go out, and the end byte always fits after them.
    const std::int32_t room = (static_cast<std::int32_t>(sendBuffer.capacity) - listFrameSize) / listEntrySize;
    std::int32_t listed = 0;
    NETWORK_ClearBuffer(&sendBuffer);
    NETWORK_WriteLong(&sendBuffer.stream, REPLY_LIST_BEGIN);
    for (auto& [text, server] : serverList) {
        if (!MASTER_IsListed(server))
            continue;
        if (listed < room)
            MASTER_WriteServerEntry(server, &sendBuffer.stream);
        ++listed;
    }
    NETWORK_WriteByte(&sendBuffer.stream, REPLY_LIST_END);
    keepDatagram(&reply.datagrams);
    reply.sent = listed > room ? room : listed;
    reply.listed = listed;
}

void writeListParts(CachedReply& reply)
{
    NETWORK_ClearBuffer(&sendBuffer);
    std::int32_t partNumber = 0;
    // Opened before a server is looked at, so an empty list still goes out as one part without
    // blocks.
    beginPart(partNumber);
    std::int32_t runningSize = 6;
    std::int32_t sentPorts = 0;
    std::int32_t listedPorts = 0;
    bool full = false;

    PortList ports;
    // No step here: the inner loop moves run past all the servers of one IP, which the set's order
    // keeps together. An IP whose servers are all hidden leaves ports empty and gets no block.
    for (auto run = serverList.begin(); run != serverList.end();) {
        const NetAddress runAddress = run->second.address;
        ports.clear();
        for (; run != serverList.end() && NETWORK_CompareAddress(run->second.address, runAddress, true); ++run) {
            if (MASTER_IsListed(run->second))
                ports.push_back(run->second.address.port);
        }
        // Counted before the test for full, so that listed also covers the servers left out.
        listedPorts += static_cast<std::int32_t>(ports.size());
        if (full)
            continue;

        // An IP with more servers than one block counts goes out as several blocks.
        for (std::size_t first = 0; first < ports.size(); first += MASTER_MAX_PORTS_PER_BLOCK) {
            // 300 ports become blocks of 255 and 45, which take 515 and 95 bytes.
            std::size_t count = std::min(MASTER_MAX_PORTS_PER_BLOCK, ports.size() - first);
            Ports block = Ports(ports).subspan(first, count);
            std::int32_t blockSize = MASTER_ServerBlockSize(block);
            if (runningSize + blockSize > MASTER_LIST_PART_LIMIT) {
                // Part numbers run from 0 to 255, so after part 255 no other can be opened. This
                // block and all later ones are left out, even a smaller one that might still fit,
                // and the current part is closed below as the last.
                if (partNumber + 1 == MASTER_MAX_LIST_PARTS) {
                    full = true;
                    break;
                }
                endPart(REPLY_PART_END, &reply.datagrams);
                NETWORK_ClearBuffer(&sendBuffer);
                beginPart(++partNumber);
                runningSize = 5;
            }
            runningSize += blockSize;
            MASTER_WriteServerBlock(runAddress, block, &sendBuffer.stream);
            sentPorts += static_cast<std::int32_t>(count);
        }
    }
    endPart(REPLY_LIST_END, &reply.datagrams);
    reply.sent = sentPorts;
    reply.listed = listedPorts;
}

}  // namespace

void MASTER_StartReplyTurn()
{
    // A new number outdates the rebuild counts of both replies without touching them.
    ++replies.turn;
    replies.inTurn = true;
}

void MASTER_EndReplyTurn()
{
    replies.inTurn = false;
}

void MASTER_NoteVisibilityChange()
{
    ++replies.visibilityChanges;
}

void MASTER_SendServerList(const NetAddress& recipient)
{
    const CachedReply& reply = cachedReply(replies.singleReply, writeSingleList);
    sendReply(reply, recipient);
    // The counts are kept with the reply, so one sent again without a rebuild still reports its
    // cut.
    if (reply.listed > reply.sent && MASTER_MayPrint(RepeatedLine::ListCut))
        CONSOLE_Printf("* Server list to %s cut to %d of %d servers: no more fit one datagram.\n",
                       NETWORK_AddressToString(recipient), reply.sent, reply.listed);
}

void MASTER_SendServerListParts(const NetAddress& recipient)
{
    const CachedReply& reply = cachedReply(replies.partsReply, writeListParts);
    sendReply(reply, recipient);
    if (reply.listed > reply.sent && MASTER_MayPrint(RepeatedLine::ListCut))
        CONSOLE_Printf("* Server list to %s cut to %d of %d servers: no more fit %d parts.\n",
                       NETWORK_AddressToString(recipient), reply.sent, reply.listed, MASTER_MAX_LIST_PARTS);
}

void MASTER_ResetServerList()
{
    // The assignment destroys the kept datagrams, so waiting ones must go out first. It also
    // clears inTurn: a reset within a drain lifts that drain's limit.
    writeHeldDatagrams();
    replies = ServerListState{};
}
