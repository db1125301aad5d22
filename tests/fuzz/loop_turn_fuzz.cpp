// Whole turns of the master's loop on the recording platform. The input is
// read as a run of turns: a clock step, a few switches (an operator's reload,
// new list files, a verification number), then datagrams from senders out of
// a small pool (so that they meet again: the same IP on several ports, listed,
// banned) or from anywhere. The master's state, and its clock, carry on from
// one input to the next. After each turn every datagram sent must decode, be
// one of the protocol's messages, go to a sender of that turn (or, for a ban
// list, to a listed server) and agree with the registry and the lists; the
// registry's invariants must hold.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "banlist/ban_lists.h"
#include "master/banlist_delivery.h"
#include "master/dispatcher.h"
#include "master/master.h"
#include "master/server_registry.h"
#include "network/huffman.h"
#include "network/udp.h"
#include "platform/text.h"
#include "tests/fake_platform.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The names are relative, so they point into the private directory once startMaster has made it
// the current one. writeListFiles takes its bytes from the input in this order; reordering the
// names changes what a saved input does.
constexpr const char* listFileNames[4] = {"banlist.txt", "whitelist.txt", "multiserver_whitelist.txt", "blocklist.txt"};
// Bounds the turns one input can drive; bytes left after the last turn are ignored.
constexpr int mostTurnsPerInput = 64;
// runTurn takes a byte modulo this plus one, so a turn queues 0 to 12 datagrams: a byte of 25
// gives 25 % 13 = 12.
constexpr int mostDatagramsPerTurn = 12;
// The clock stops here: far beyond any run, and short of the 32-bit seconds.
constexpr std::uint64_t lastMillisecond = 1'500'000'000'000ull;
// In seconds. checkRegistry wants an entry's age strictly below this after a turn, so one heard
// exactly 60 seconds ago must already be gone.
constexpr std::int32_t serverTimeout = 60;
// The dividing line between the two ban-list forms: a listed server of a lower revision must get
// the single message, one at or above it the parts. queueDatagram offers the values on both sides
// of it.
constexpr std::int32_t banlistPartsRevision = 2907;
// The size of the buffer each sent datagram is decoded into. The datagram itself may be one byte
// longer, for the codec's leading byte.
constexpr std::size_t largestMessage = 8192;
// The bytes inside a ban-list part: the kind of each entry, and the part's end.
constexpr int banlistEntryBan = 0;
// Within a delivery the exemptions follow the bans; checkMessage fails on a ban that comes after
// an exemption.
constexpr int banlistEntryExemption = 1;
constexpr int banlistPartEnd = 2;
constexpr int banlistEnd = 3;

// Null until startMaster has run, which is how the entry point knows whether the master is up. It
// is not freed: its clock, its queue of random numbers and any datagrams still waiting carry over
// to the next input.
FakePlatform* fake = nullptr;
std::filesystem::path directory;

// Runs at exit. It steps out of the directory first, because some systems refuse to remove a
// process's current directory.
void leaveDirectory()
{
    std::error_code ignored;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
    std::filesystem::remove_all(directory, ignored);
}

// A new file each time, as the list harness does, and only when it changes:
// making a file costs more than a turn.
void writeFile(const char* name, const std::string& text)
{
    // The text last written under each name, kept across turns and inputs. writeListFiles can
    // remove a file without touching this record, so the check that the file exists is needed too:
    // without it, the same text asked for again would leave the file missing.
    static std::map<std::string, std::string> written;
    auto known = written.find(name);
    if (known != written.end() && known->second == text && std::filesystem::exists(name))
        return;
    written[name] = text;
    std::error_code ignored;
    std::filesystem::remove(name, ignored);
    std::ofstream out(name, std::ios::binary);
    out << text;
}

// Sets up the one master that serves the whole run. The order matters: the host table, the current
// directory and the four empty list files must be in place before MASTER_Startup, and the
// directory must be current before writeFile is given a relative name.
void startMaster()
{
    fake = new FakePlatform();
    fake->hosts["testhost"] = {192, 168, 0, 5};
    // Random and clock values together keep harness processes that run side by side out of each
    // other's directories.
    std::random_device seed;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    directory = std::filesystem::temp_directory_path() /
                ("morvanel-fuzz-loop-" + std::to_string(seed()) + "-" + std::to_string(now & 0xFFFFFF));
    std::filesystem::create_directories(directory);
    std::filesystem::current_path(directory);
    std::atexit(leaveDirectory);
    for (const char* name : listFileNames)
        writeFile(name, "");
    const char* argv[] = {"morvanel-master"};
    MASTER_Startup(1, argv);
    // Drops the start-up output, so that the first turn's console check sees that turn's text
    // alone.
    fake->takeConsole();
}

// Iteration gives the stored entries, bare or as the value of a key.
template <typename Slot>
const ServerEntry& entryOf(const Slot& slot)
{
    // Chosen at compile time: a slot with a member `second` is a key and value pair, any other
    // slot is the entry itself. The result must stay a reference to the stored entry, because
    // checkRegistry compares its address with what find returns.
    if constexpr (requires { slot.second; })
        return slot.second;
    else
        return slot;
}

// The text carries the port, so it serves as the key for one server: two servers on one IP stay
// apart in the registry and in the sender sets.
std::string textOf(const NetAddress& address)
{
    return NETWORK_AddressToString(address);
}

std::uint32_t ipOf(const NetAddress& address)
{
    return (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
           (std::uint32_t{address.octets[2]} << 8) | address.octets[3];
}

// Shows 64 bytes at most, to keep failure messages readable. Two digits, a space and the closing
// zero fill `digits` exactly.
std::string hex(const Bytes& bytes)
{
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
        char digits[4];
        std::snprintf(digits, sizeof(digits), "%02X ", bytes[i]);
        text += digits;
    }
    if (bytes.size() > 64)
        text += "...";
    return text;
}

// --- Building the input's datagrams.

class Message {
public:
    // Keeps the low 8 bits of the value, which lets shortValue pass its value unmasked. Returning
    // the object allows the fields of a message to be chained in wire order.
    Message& byte(int value)
    {
        bytes.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    // Low byte first: 2907 is 0x0B5B and goes out as 5B 0B.
    Message& shortValue(int value) { return byte(value).byte(value >> 8); }
    Message& longValue(std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            byte(static_cast<int>((value >> (8 * i)) & 0xFF));
        return *this;
    }
    // Ends the text with a zero. A text taken from the input may hold zeros itself; a reader then
    // sees a shorter string, and the remainder as the fields that follow.
    Message& text(const std::string& text)
    {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return byte(0);
    }
    Bytes bytes;
};

NetAddress senderFrom(FuzzInput& input)
{
    NetAddress address{};
    const std::uint8_t pick = input.byte();
    if (pick == 255) {
        for (std::uint8_t& octet : address.octets)
            octet = input.byte();
        // Stored as read, without a conversion to network order: an arbitrary port is as good
        // either way round.
        address.port = input.shortValue();
        return address;
    }
    address.octets[0] = 10;
    address.octets[3] = pick & 7;
    // Sixteen ports: enough for more than the ten servers one IP may run.
    address.port = NETWORK_HostToNetworkShort(static_cast<std::uint16_t>(15300 + ((pick >> 3) & 15)));
    return address;
}

// Some of the names differ in case alone (id0 and ID0, srv and Srv), so that the same sender can
// come back under a name that is equal in one comparison and different in another.
std::string idStringFrom(FuzzInput& input)
{
    switch (input.byte() % 8) {
    case 0: return "id0";
    case 1: return "id1";
    case 2: return "ID0";
    case 3: return "";
    case 4: return "srv" + input.bytes(input.byte() % 40);
    case 5: return std::string(2100, 'x');  // past the 2047 characters a read keeps
    case 6: return "srv";
    default: return "Srv";
    }
}

// The next verification number that the master will draw.
std::uint32_t nextVerificationNumber()
{
    // Looks at the front of the queue without taking it; an empty queue gives 0.
    return fake->randomNumbers.empty() ? 0 : fake->randomNumbers.front();
}

// Queues the bytes as the datagram itself, unpacked, whereas fake->queueMessage packs a message
// first.
void queueRaw(const NetAddress& from, Bytes bytes)
{
    fake->incoming.push_back({from, std::move(bytes)});
}

// Queues one datagram; true when it may be a server challenge once decoded.
bool queueDatagram(FuzzInput& input, const NetAddress& from)
{
    // The first byte picks the kind of datagram, the second its variant. The result decides
    // whether the sender counts as a challenger, whose visibility may change in the turn. A false
    // for something that might decode to a server challenge would make checkListedServers fail on
    // a correct list, so the kinds with arbitrary contents answer true.
    const std::uint8_t kind = input.byte();
    const std::uint8_t choice = input.byte();
    Message message;
    switch (kind % 9) {
    case 0: {  // any bytes, as they come off the wire
        std::string bytes = input.bytes(choice);
        queueRaw(from, Bytes(bytes.begin(), bytes.end()));
        return true;
    }
    case 1: {  // any message, packed as a peer packs it
        std::string bytes = input.bytes(choice);
        fake->queueMessage(from, Bytes(bytes.begin(), bytes.end()));
        return true;
    }
    case 2: {
        message.longValue(CHALLENGE_SERVER).text(idStringFrom(input));
        switch (choice & 3) {
        case 0: break;  // an old server: no enforcement byte
        case 1: message.byte(0); break;
        case 2: message.byte(1); break;
        default: message.byte(input.byte()); break;
        }
        // The revision comes after the enforcement byte on the wire, so a challenge without that
        // byte cannot carry a revision either.
        if ((choice & 3) != 0) {
            // No revision, the last one that gets the single ban list, the first one that gets
            // parts, or an arbitrary one.
            switch ((choice >> 2) & 3) {
            case 0: break;
            case 1: message.shortValue(banlistPartsRevision - 1); break;
            case 2: message.shortValue(banlistPartsRevision); break;
            default: message.shortValue(input.shortValue()); break;
            }
        }
        break;
    }
    case 3: {
        // Random bytes would hardly ever hit the right number, so the choice bits help: bit 1
        // takes the pending entry's name, bit 0 the expected number, and bit 2 leaves the number
        // out to give a message cut short. With an entry pending, a choice of 3 makes a fully
        // correct answer.
        ServerEntry* pending = verificationList.find(from);
        std::string idString = pending != nullptr && (choice & 2) ? pending->idString : idStringFrom(input);
        std::uint32_t number = input.longValue();
        // With no entry pending yet, a challenge from this sender may still be waiting in the
        // queue. The number about to be drawn is then the best guess, and lets challenge and
        // answer meet within one turn.
        if (choice & 1)
            number = pending != nullptr ? pending->verificationNumber : nextVerificationNumber();
        message.longValue(CHALLENGE_SERVER_VERIFY).text(idString);
        if (!(choice & 4))
            message.longValue(number);
        break;
    }
    case 4: {
        // Bit 0 of the choice sends the id the listed server is known by; otherwise, or for a
        // sender that is not listed, the id comes from the input and may not match.
        ServerEntry* listed = serverList.find(from);
        message.longValue(CHALLENGE_BANLIST_RECEIPT).text(listed != nullptr && (choice & 1) ? listed->idString
                                                                                             : idStringFrom(input));
        break;
    }
    case 5:
        message.longValue(CHALLENGE_LAUNCHER_LEGACY);
        break;
    case 6:
        message.longValue(CHALLENGE_LAUNCHER);
        // The short after the code is left out, 2, 3 or arbitrary.
        switch (choice & 3) {
        case 0: break;
        case 1: message.shortValue(2); break;
        case 2: message.shortValue(3); break;
        default: message.shortValue(input.shortValue()); break;
        }
        break;
    case 7: {  // too large for the receive buffer: as it stands, or once decoded
        // An odd choice is too large before decoding, by 0 to 127 bytes. An even one is small on
        // the wire and grows past the buffer when unpacked.
        if (choice & 1) {
            queueRaw(from, Bytes(NETWORK_RECEIVE_BUFFER_SIZE + (choice >> 1), choice));
        } else {
            // Zeros take 3 bits each: 8194 bytes and more decode past the buffer.
            static const Bytes packedZeros = [] {
                // Encoded once and reused, since packing this much for each datagram would be
                // slow. The extra 1024 zeros are there to make the packed form long enough for the
                // longest prefix taken below, 8194 + 127 = 8321 bytes.
                Bytes zeros(NETWORK_RECEIVE_BUFFER_SIZE + 1024, 0);
                Bytes datagram(zeros.size() * 2 + 16);
                std::int32_t length = 0;
                HUFFMAN_Encode(zeros.data(), datagram.data(), static_cast<std::int32_t>(zeros.size()), &length);
                datagram.resize(static_cast<std::size_t>(length));
                return datagram;
            }();
            // The shortest prefix has 8193 bytes after the leading one: 65544 bits, or 21848 zeros
            // at 3 bits each.
            Bytes datagram(packedZeros.begin(), packedZeros.begin() + 8194 + (choice >> 1));
            // The leading byte counts the unused bits at the end. The prefix is cut at a whole
            // byte in the middle of the stream, so the count of the full datagram does not apply
            // and all its bits are in use.
            datagram[0] = 0;
            queueRaw(from, std::move(datagram));
        }
        return false;
    }
    default:  // a long code alone, known or not
        message.longValue(input.longValue());
        fake->queueMessage(from, message.bytes);
        return true;
    }
    fake->queueMessage(from, message.bytes);
    // Kinds 2 to 6 arrive here, and of these only 2 is a server challenge.
    return kind % 9 == 2;
}

// New list files: a few entries each over the senders' pool, or no file.
void writeListFiles(FuzzInput& input)
{
    // One byte for each file: 255 removes it, any other value writes that value modulo 4 lines, so
    // 7 gives three lines. A count of 0 leaves an empty file, which is a different case from no
    // file.
    for (const char* name : listFileNames) {
        const std::uint8_t count = input.byte();
        if (count == 255) {
            std::error_code ignored;
            std::filesystem::remove(name, ignored);
            continue;
        }
        std::string text;
        for (int i = 0; i < count % 4; ++i) {
            const std::uint8_t pick = input.byte();
            const std::string last = std::to_string(pick & 7);
            switch ((pick >> 3) & 7) {
            case 0: text += "10.0.0." + last + "\n"; break;
            case 1: text += "10.0.0.*\n"; break;
            case 2: text += "10.0.*.*:a comment\n"; break;
            case 3: text += "10.0.0." + last + "<12/31/2030 23:59>:until then\n"; break;
            case 4: text += "testhost\n"; break;
            case 5: text += "10.0.0.0" + last + "\n"; break;  // "00" and the like match nothing
            case 6: text += "10.0.0." + last + " //remark\n"; break;
            default: text += "*.*.*.*\n"; break;
            }
        }
        writeFile(name, text);
    }
}

// --- What a turn is checked against.

struct KnownServer {
    // Holds copies, not pointers into the set, because the turn that follows may add, change or
    // drop entries.
    NetAddress address;
    std::string idString;
    bool listed;  // visible to launchers
};

// The order the lists must follow: the C library's case-insensitive order of the address texts.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        // Texts that compare equal are one key to the map. checkListedServers uses the same order
        // on neighbouring servers of a reply.
        return TEXT_CompareNoCase(a.c_str(), b.c_str()) < 0;
    }
};

using Registry = std::map<std::string, KnownServer, CaseInsensitiveLess>;

// Copies a set into the order of the address texts. A server counts as listed when it enforces the
// ban list, or when hiding those that don't is switched off.
Registry snapshot(ServerSet& set)
{
    Registry registry;
    for (auto& slot : set) {
        const ServerEntry& entry = entryOf(slot);
        registry[textOf(entry.address)] = {entry.address, entry.idString,
                                           entry.enforcesBanList || !hideBanIgnoringServers};
    }
    return registry;
}

// The bare text of each entry, without comment, date or line end: the form in which checkMessage
// expects the entries in the ban lists sent to servers.
std::vector<std::string> shortTexts(const IPList& list)
{
    std::vector<std::string> texts;
    for (std::size_t index = 0; index < list.size(); ++index)
        texts.push_back(list.entryText(index, false, false, false));
    return texts;
}

// What runTurn records before the master runs. The ban lists sent in the turn are held to the
// texts as they stood then, so entries that a reload brings in during the turn must not show up in
// a delivery of that same turn.
struct Turn {
    Registry before;
    std::set<std::string> senders;             // address texts, with the port
    std::set<std::string> challengers;         // senders of server challenges, which may change visibility
    std::set<std::uint32_t> refusedIps;        // banned or blocked, and not exempt, as the turn began
    std::vector<std::string> banTexts;
    std::vector<std::string> exemptionTexts;
};

// Takes a decoded message apart without reading past its end. A read that does not fit returns
// false and leaves both the position and the caller's value alone. It keeps a reference to the
// bytes, which must outlive it.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : bytes_(bytes) {}
    bool atEnd() const { return at_ == bytes_.size(); }
    bool byte(int* value)
    {
        if (at_ >= bytes_.size())
            return false;
        *value = bytes_[at_++];
        return true;
    }
    bool longValue(std::uint32_t* value)
    {
        // The position never passes the end, so this unsigned subtraction cannot wrap.
        if (bytes_.size() - at_ < 4)
            return false;
        *value = 0;
        for (int i = 0; i < 4; ++i)
            *value |= std::uint32_t{bytes_[at_++]} << (8 * i);
        return true;
    }
    bool shortValue(std::uint16_t* value)
    {
        if (bytes_.size() - at_ < 2)
            return false;
        *value = static_cast<std::uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
        at_ += 2;
        return true;
    }
    // A text needs its closing zero within the message; without one the read fails. The zero is
    // skipped but not returned.
    bool text(std::string* value)
    {
        auto zero = std::find(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.end(), 0);
        if (zero == bytes_.end())
            return false;
        value->assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), zero);
        at_ = static_cast<std::size_t>(zero - bytes_.begin()) + 1;
        return true;
    }

private:
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

// One datagram the master sent, after decoding.
struct Sent {
    NetAddress to;
    Bytes message;
};

// The condition is evaluated exactly once, so checks can advance a Reader inside it. `what` is
// expanded in the failing branch alone, and the strings that callers build for it cost nothing
// while the check holds.
#define MESSAGE_CHECK(condition, what, sent) \
    FUZZ_CHECK(condition, "%s: to %s: %s", what, textOf((sent).to).c_str(), hex((sent).message).c_str())

// Returns a pointer into the registry, or null for an address it doesn't hold; it is good for as
// long as that registry lives.
const KnownServer* findKnown(const Registry& registry, const NetAddress& address)
{
    auto found = registry.find(textOf(address));
    return found == registry.end() ? nullptr : &found->second;
}

// One server-list reply, single or in parts: the servers it names, in order.
void checkListedServers(const std::vector<NetAddress>& servers, const Turn& turn, const Registry& after,
                        const Sent& first)
{
    std::set<std::string> named;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const std::string text = textOf(servers[i]);
        // A server may be in one snapshot alone: the later one if it was verified in this turn,
        // the earlier one if it was dropped. A name found in neither is an error.
        const KnownServer* before = findKnown(turn.before, servers[i]);
        const KnownServer* now = findKnown(after, servers[i]);
        MESSAGE_CHECK(before != nullptr || now != nullptr, ("names an unknown server " + text).c_str(), first);
        // Without a challenge in the turn the visibility has not changed, so either snapshot can
        // answer and the earlier one goes first. A challenger may have been seen in either state,
        // and is not judged.
        if (turn.challengers.count(text) == 0)
            MESSAGE_CHECK(before != nullptr ? before->listed : now->listed, ("names a hidden server " + text).c_str(),
                          first);
        MESSAGE_CHECK(i == 0 || CaseInsensitiveLess()(textOf(servers[i - 1]), text),
                      ("out of order at " + text).c_str(), first);
        named.insert(text);
    }
    // Servers that were listed all through the drain, and kept their
    // visibility, are all named; the single reply holds 1169 at most.
    if (turn.before.size() < 1000) {
        // The count is 0 or 1, so one comparison catches both a visible server left out and a
        // hidden one named. Servers first listed in this turn are not in the earlier snapshot and
        // are not demanded.
        for (const auto& [text, server] : turn.before) {
            if (turn.challengers.count(text) == 0)
                MESSAGE_CHECK(named.count(text) == (server.listed ? 1u : 0u),
                              ("the list leaves out, or wrongly names, " + text).c_str(), first);
        }
    }
}

// Checks the messages from `index` on that make one reply or delivery, and
// returns the index after them.
std::size_t checkMessage(const std::vector<Sent>& sent, std::size_t index, const Turn& turn, const Registry& after)
{
    // Tells the message by its leading code. A reply in parts takes up several neighbouring
    // elements of `sent`, so the caller must go on from the returned index.
    const Sent& current = sent[index];
    const Bytes& bytes = current.message;
    const std::string recipient = textOf(current.to);
    // Replies must go to someone who sent in this turn. Ban lists are exempt from that and are
    // checked against the listed servers instead.
    const bool toSender = turn.senders.count(recipient) != 0;
    MESSAGE_CHECK(!bytes.empty(), "an empty message", current);
    std::uint32_t code = 0;
    Reader reader(bytes);

    // The bare replies and the single list begin with a long code.
    if (bytes.size() >= 4 && reader.longValue(&code) && (code == REPLY_BANNED || code == REPLY_IGNORED ||
                                                         code == REPLY_WRONG_VERSION)) {
        MESSAGE_CHECK(toSender, "a reply to no sender of the turn", current);
        MESSAGE_CHECK(bytes.size() == 4, "a bare reply with more behind it", current);
        if (code == REPLY_BANNED)
            MESSAGE_CHECK(turn.refusedIps.count(ipOf(current.to)) != 0, "banned reply to an IP not refused", current);
        return index + 1;
    }
    // `code` was filled by the condition above, which reads it from any message of at least 4
    // bytes; the size test keeps the initial 0 from being taken for a code.
    if (bytes.size() >= 4 && code == REPLY_LIST_BEGIN) {
        MESSAGE_CHECK(toSender, "a server list to no sender of the turn", current);
        // Four bytes of code, seven for each server and one for the end: two servers make 4 + 14 +
        // 1 = 19 bytes, and (19 - 5) % 7 is 0. With no servers the message is 5 bytes long.
        MESSAGE_CHECK((bytes.size() - 5) % 7 == 0 && bytes.back() == REPLY_LIST_END, "a malformed list", current);
        std::vector<NetAddress> servers;
        // Stops short of the last byte, which is the end code and not an entry.
        for (std::size_t at = 4; at + 1 < bytes.size(); at += 7) {
            MESSAGE_CHECK(bytes[at] == REPLY_LIST_ENTRY, "a list entry without its code", current);
            NetAddress server{};
            // The octets travel in their normal order and the port low byte first. The port goes
            // back to network order, as NetAddress keeps it, so that textOf gives the same text as
            // in the registry.
            std::memcpy(server.octets, &bytes[at + 1], 4);
            server.port = NETWORK_HostToNetworkShort(static_cast<std::uint16_t>(bytes[at + 5] | (bytes[at + 6] << 8)));
            servers.push_back(server);
        }
        checkListedServers(servers, turn, after, current);
        return index + 1;
    }
    if (bytes.size() >= 4 && code == REPLY_PART_BEGIN) {
        MESSAGE_CHECK(toSender, "a server list part to no sender of the turn", current);
        std::vector<NetAddress> servers;
        std::set<std::uint32_t> closedIps;  // IPs whose run has ended
        // The run is tracked outside the loop over the parts, because the servers of one IP may go
        // on in a further block or in the next part. An IP that returns after another one has come
        // between is an error.
        std::uint32_t runIp = 0;
        bool inRun = false;
        for (int part = 0;; ++part) {
            MESSAGE_CHECK(index < sent.size(), "the parts end without the last one", current);
            // The first pass takes `current` itself. The parts must lie next to each other in
            // `sent`; another message in between fails the checks below.
            const Sent& piece = sent[index++];
            Reader partReader(piece.message);
            std::uint32_t begin = 0;
            int number = -1, blockCode = -1;
            MESSAGE_CHECK(NETWORK_CompareAddress(piece.to, current.to, false), "parts of one list to two recipients",
                          piece);
            // The part number is a single byte and wraps, so part 256 carries 0 again.
            MESSAGE_CHECK(partReader.longValue(&begin) && begin == REPLY_PART_BEGIN && partReader.byte(&number) &&
                              number == (part & 0xFF) && partReader.byte(&blockCode) && blockCode == REPLY_SERVER_BLOCK,
                          ("not part " + std::to_string(part)).c_str(), piece);
            MESSAGE_CHECK(piece.message.size() <= 1025, "a part over its size", piece);
            for (;;) {
                int count = -1;
                MESSAGE_CHECK(partReader.byte(&count), "a part without its end", piece);
                if (count == 0)
                    break;
                NetAddress block{};
                for (std::uint8_t& octet : block.octets) {
                    int value = -1;
                    MESSAGE_CHECK(partReader.byte(&value), "a block cut short", piece);
                    octet = static_cast<std::uint8_t>(value);
                }
                const std::uint32_t ip = ipOf(block);
                if (!inRun || ip != runIp) {
                    if (inRun)
                        closedIps.insert(runIp);
                    MESSAGE_CHECK(closedIps.count(ip) == 0, "the servers of one IP in two runs", piece);
                    runIp = ip;
                    inRun = true;
                }
                for (int i = 0; i < count; ++i) {
                    std::uint16_t port = 0;
                    MESSAGE_CHECK(partReader.shortValue(&port), "a block cut short", piece);
                    block.port = NETWORK_HostToNetworkShort(port);
                    servers.push_back(block);
                }
            }
            // The part ends in one code when more follow and in another when it is the last;
            // nothing may come after either.
            int end = -1;
            MESSAGE_CHECK(partReader.byte(&end) && partReader.atEnd() && (end == REPLY_PART_END || end == REPLY_LIST_END),
                          "a part with a wrong end", piece);
            if (end == REPLY_LIST_END)
                break;
        }
        // The servers of all the parts are checked as one list, so the order must also hold from
        // one part to the next.
        checkListedServers(servers, turn, after, current);
        return index;
    }

    // Messages to servers begin with a single byte. A new reader starts over, because the first
    // one may have taken four bytes as a long code.
    Reader body(bytes);
    int first = -1;
    body.byte(&first);
    if (first == TO_SERVER_VERIFY) {
        MESSAGE_CHECK(toSender, "a verification to no sender of the turn", current);
        // The lookup happens after the turn, and the answer to this verification may have been
        // handled within it. The entry has then moved to the server list.
        const ServerEntry* entry = verificationList.find(current.to);
        if (entry == nullptr)
            entry = serverList.find(current.to);
        MESSAGE_CHECK(entry != nullptr, "a verification for a server in neither set", current);
        std::string idString;
        std::uint32_t number = 0;
        const bool named = body.text(&idString);
        // A challenge of another name from the same address later in the
        // turn replaced the entry this one was sent for: only the last
        // verification to an address stands for its entry.
        bool replaced = false;
        for (std::size_t later = index + 1; later < sent.size() && !replaced; ++later)
            replaced = !sent[later].message.empty() && sent[later].message[0] == TO_SERVER_VERIFY &&
                       textOf(sent[later].to) == recipient;
        // The entry now stands for the later challenge, so this message can be checked for its
        // shape but not for its contents.
        if (replaced) {
            MESSAGE_CHECK(named && body.longValue(&number) && body.atEnd(), "a malformed verification", current);
            return index + 1;
        }
        // An entry marked as hashed is compared by the hash of the name that was sent, any other
        // by the exact text.
        const bool nameMatches = entry->idStringHashed ? TEXT_HashNoCase(idString.c_str()) == entry->idStringHash
                                                       : idString == entry->idString;
        // The operands run from left to right, and the number must be read before it is compared.
        MESSAGE_CHECK(named && nameMatches && body.longValue(&number) &&
                          number == entry->verificationNumber && body.atEnd(),
                      "a verification that does not match its entry", current);
        return index + 1;
    }
    if (first == TO_SERVER_BANLIST || first == TO_SERVER_BANLIST_PART) {
        const ServerEntry* server = serverList.find(current.to);
        MESSAGE_CHECK(server != nullptr, "a ban list to a server that is not listed", current);
        // The two forms exclude each other: a server must not get parts below the dividing
        // revision, nor the single message from it on.
        MESSAGE_CHECK((server->revision < banlistPartsRevision) == (first == TO_SERVER_BANLIST),
                      ("the wrong ban-list form for revision " + std::to_string(server->revision)).c_str(), current);
        if (first == TO_SERVER_BANLIST) {
            std::string idString;
            // The single form carries no id at all for a server with an empty one, so nothing may
            // be read here. The parts differ: they carry the text even when it is empty.
            if (!server->idString.empty())
                MESSAGE_CHECK(body.text(&idString) && idString == server->idString, "a ban list for another id",
                              current);
            std::uint32_t bans = 0, exemptions = 0;
            std::string text;
            // The single message may hold fewer entries than the list, but those it holds must be
            // the list's first ones in order. Exemptions may follow only when all the bans are in:
            // with three bans on the list and two sent, the exemption count must be 0.
            MESSAGE_CHECK(body.longValue(&bans) && bans <= turn.banTexts.size(), "a ban count past the list", current);
            for (std::uint32_t i = 0; i < bans; ++i)
                MESSAGE_CHECK(body.text(&text) && text == turn.banTexts[i], "a ban that is not the list's", current);
            MESSAGE_CHECK(body.longValue(&exemptions) && exemptions <= turn.exemptionTexts.size() &&
                              (bans == turn.banTexts.size() || exemptions == 0),
                          "an exemption count past the list", current);
            for (std::uint32_t i = 0; i < exemptions; ++i)
                MESSAGE_CHECK(body.text(&text) && text == turn.exemptionTexts[i],
                              "an exemption that is not the list's", current);
            MESSAGE_CHECK(body.atEnd(), "bytes after the ban list", current);
            return index + 1;
        }
        // Collected over all the parts and compared as a whole at the end. Unlike the single form,
        // the parts may not leave anything out.
        std::vector<std::string> bans, exemptions;
        for (int part = 0;; ++part) {
            MESSAGE_CHECK(index < sent.size(), "the ban-list parts end without the last one", current);
            const Sent& piece = sent[index++];
            Reader partReader(piece.message);
            int code207 = -1, number = -1;
            std::string idString;
            MESSAGE_CHECK(NETWORK_CompareAddress(piece.to, current.to, false), "ban-list parts to two recipients", piece);
            MESSAGE_CHECK(partReader.byte(&code207) && code207 == TO_SERVER_BANLIST_PART && partReader.text(&idString) &&
                              idString == server->idString && partReader.byte(&number) && number == (part & 0xFF),
                          ("not ban-list part " + std::to_string(part)).c_str(), piece);
            // Declared outside the loop because the value that ends the loop is the part's end
            // code, which is checked after it.
            int kind = -1;
            for (;;) {
                MESSAGE_CHECK(partReader.byte(&kind), "a ban-list part without its end", piece);
                if (kind != banlistEntryBan && kind != banlistEntryExemption)
                    break;
                std::string text;
                MESSAGE_CHECK(partReader.text(&text), "a ban-list entry cut short", piece);
                MESSAGE_CHECK(kind == banlistEntryExemption || exemptions.empty(), "a ban after the exemptions", piece);
                (kind == banlistEntryBan ? bans : exemptions).push_back(text);
            }
            MESSAGE_CHECK((kind == banlistPartEnd || kind == banlistEnd) && partReader.atEnd(),
                          "a ban-list part with a wrong end", piece);
            if (kind == banlistEnd)
                break;
        }
        MESSAGE_CHECK(bans == turn.banTexts && exemptions == turn.exemptionTexts,
                      "the ban-list parts do not carry the lists", current);
        return index;
    }
    // FUZZ_CHECK aborts here, so a message with an unknown code ends the run.
    MESSAGE_CHECK(false, "not a message of the protocol", current);
    return index + 1;
}

// Holds after each turn, whatever the input did. Finding an entry by its address must lead back to
// the very same object, which a stale key or a second copy would break.
void checkRegistry()
{
    for (auto& slot : verificationList) {
        const ServerEntry& entry = entryOf(slot);
        const std::string text = textOf(entry.address);
        FUZZ_CHECK(verificationList.find(entry.address) == &entry, "%s is not found where it is stored", text.c_str());
        // Testing from this side is enough: an address in both sets would turn up in this loop.
        FUZZ_CHECK(serverList.find(entry.address) == nullptr, "%s is in both sets", text.c_str());
        FUZZ_CHECK(entry.banlistSent, "%s awaits verification with banlistSent false", text.c_str());
        FUZZ_CHECK(entry.hasEnforcementByte, "%s awaits verification without the enforcement byte", text.c_str());
        // An entry heard at 100 still passes at 159 and fails at 160. A time later than the clock
        // fails as well.
        FUZZ_CHECK(entry.lastHeard <= masterClock && masterClock - entry.lastHeard < serverTimeout,
                   "%s should have timed out (heard %d, now %d)", text.c_str(), entry.lastHeard, masterClock);
    }
    for (auto& slot : serverList) {
        const ServerEntry& entry = entryOf(slot);
        const std::string text = textOf(entry.address);
        FUZZ_CHECK(serverList.find(entry.address) == &entry, "%s is not found where it is stored", text.c_str());
        FUZZ_CHECK(entry.hasEnforcementByte, "%s is listed without the enforcement byte", text.c_str());
        FUZZ_CHECK(entry.lastHeard <= masterClock && masterClock - entry.lastHeard < serverTimeout,
                   "%s should have timed out (heard %d, now %d)", text.c_str(), entry.lastHeard, masterClock);
    }
    // The limit itself is allowed.
    FUZZ_CHECK(verificationList.size() <= MASTER_MAX_PENDING_VERIFICATIONS, "%zu pending verifications",
               verificationList.size());
}

// Must run before the master's turn, because it judges the sender by the lists in force at that
// moment.
void noteSender(Turn& turn, const NetAddress& from, bool mayChallenge)
{
    const std::string text = textOf(from);
    turn.senders.insert(text);
    if (mayChallenge)
        turn.challengers.insert(text);
    // An exemption outweighs a ban or a block. The refusal is noted for the IP, without the port,
    // and checkMessage accepts a banned reply to any port of it.
    if (!whiteList.contains(from) && (banList.contains(from) || blockList.contains(from)))
        turn.refusedIps.insert(ipOf(from));
}

void runTurn(FuzzInput& input)
{
    // Reads one turn from the input, runs it and checks what came out. Past the end of the input
    // the reader gives zeros, so a turn cut short still runs with a clock step of 0, no switches
    // or no datagrams.
    const std::uint8_t step = input.byte();
    std::uint64_t milliseconds;
    // A step of 199 gives 199 % 40 = 39, or 3900 ms; 200 gives 60000 ms and 239 gives 63900 ms.
    // The small steps take up most of the byte's range, so that servers usually live long enough
    // to be verified and listed.
    if (step < 200)
        milliseconds = (step % 40) * 100u;  // within a few seconds
    else if (step < 240)
        milliseconds = 60'000u + (step - 200) * 100u;  // past a server's time-out
    else if (step < 255)
        milliseconds = 901'000u;  // past the periodic reload
    else
        milliseconds = 11'000u;  // past a receipt check
    // The clock is moved forward and never back, also from one input to the next, and stays put
    // once it has reached the limit.
    fake->now = std::min(fake->now + milliseconds, lastMillisecond);

    // Bit 0 asks for a reload of the files as they are, bit 1 for new files and a reload, bit 2
    // puts a number in the queue. The bits are independent; 0 and 1 together make two requests.
    const std::uint8_t switches = input.byte();
    if (switches & 1)
        ++fake->reloadRequests;
    if (switches & 2) {
        writeListFiles(input);
        ++fake->reloadRequests;
    }
    if (switches & 4)
        fake->randomNumbers.push_back(input.longValue());
    // Limits the queue, which outlives the input. A turn adds one number at most, so a single
    // removal is enough to stop it growing; the one dropped is the oldest.
    if (fake->randomNumbers.size() > 16)
        fake->randomNumbers.pop_front();

    // Taken before the master runs, since the turn can change both the registry and the lists.
    Turn turn;
    turn.before = snapshot(serverList);
    turn.banTexts = shortTexts(banList);
    turn.exemptionTexts = shortTexts(whiteList);
    // A datagram that yields nothing ends the drain, so what followed it is
    // handled in this turn; those senders count as this turn's too.
    for (const FakePlatform::Datagram& waiting : fake->incoming)
        noteSender(turn, waiting.address, true);
    // Stops early once the input is used up; otherwise the reader's zeros would go on making
    // datagrams from one and the same sender.
    const int datagrams = input.byte() % (mostDatagramsPerTurn + 1);
    for (int i = 0; i < datagrams && !input.empty(); ++i) {
        const NetAddress from = senderFrom(input);
        noteSender(turn, from, queueDatagram(input, from));
    }
    MASTER_RunTurn();

    // Taken in each turn, so that the text neither piles up over a long run nor mixes with that of
    // the next turn.
    const std::string console = fake->takeConsole();
    // With FUZZ_TRACE set to any value, each turn's clock, counts and output go to stderr, which
    // helps in following a saved input.
    if (std::getenv("FUZZ_TRACE") != nullptr)
        std::fprintf(stderr, "--- turn at %d s: %zu sent, %zu listed, %zu pending\n%s", masterClock, fake->sent.size(),
                     serverList.size(), verificationList.size(), console.c_str());
    FUZZ_CHECK(console.empty() || console.back() == '\n', "the turn's output ends inside a line: %s",
               console.substr(console.size() > 200 ? console.size() - 200 : 0).c_str());

    std::vector<Sent> sent;
    for (const FakePlatform::Datagram& datagram : fake->sent) {
        // The upper bound is a full message plus the codec's leading byte, 8193 bytes.
        FUZZ_CHECK(datagram.bytes.size() >= 1 && datagram.bytes.size() <= largestMessage + 1,
                   "a datagram of %zu bytes to %s", datagram.bytes.size(), textOf(datagram.address).c_str());
        // The buffer has exactly the largest size allowed, so a longer message is refused by the
        // decoder and fails the check.
        Bytes message(largestMessage);
        std::int32_t length = 0;
        FUZZ_CHECK(HUFFMAN_Decode(datagram.bytes.data(), message.data(), static_cast<std::int32_t>(datagram.bytes.size()),
                                  &length, static_cast<std::int32_t>(message.size())),
                   "a datagram to %s does not decode into a send buffer", textOf(datagram.address).c_str());
        message.resize(static_cast<std::size_t>(length));
        sent.push_back({datagram.address, std::move(message)});
    }
    // Without this the next turn would check these datagrams again, against senders and lists that
    // no longer apply.
    fake->sent.clear();

    const Registry after = snapshot(serverList);
    // No step in the loop header: checkMessage returns the index after the whole reply, which may
    // span several datagrams.
    for (std::size_t index = 0; index < sent.size();)
        index = checkMessage(sent, index, turn, after);
    checkRegistry();
}

}  // namespace

// Starts the master on the first call and keeps it for the later ones. What an input does can
// therefore depend on those before it, and a failure may not repeat from the last input alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (fake == nullptr)
        startMaster();
    FuzzInput input(data, size);
    // Each turn reads at least its clock, switch and datagram-count bytes, so the input always
    // runs down; an empty input runs no turn.
    for (int turn = 0; turn < mostTurnsPerInput && !input.empty(); ++turn)
        runTurn(input);
    return 0;
}
