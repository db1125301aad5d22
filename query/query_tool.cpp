/*
 * Asks a master server over UDP for its server list or its ban list and writes the answer as plain
 * text, JSON or a monitoring line. The command line becomes a set of options, one exchange
 * resolves the master and opens the socket, and the function for the verb drives the dialogue and
 * prints. Failures travel back as values, a kind with a sentence, and become output and an exit
 * status only at the end. Results go to the output stream and summaries to the error stream, so
 * the output can be piped.
 */
#include "query/query_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "banlist/ip_list.h"
#include "master/banlist_delivery.h"
#include "master/command_line.h"
#include "master/master.h"
#include "master/server_list.h"
#include "network/net_address.h"
#include "network/udp.h"
#include "platform/platform.h"
#include "query/requests.h"

#ifndef MORVANEL_VERSION
// Stands in when the build defines no version; --version prints it.
#define MORVANEL_VERSION "unknown"
#endif

namespace query {

namespace {

// The system's platform with the console silenced: the library's own lines
// (a list file's count of entries, an overflow) are not the tool's output,
// which it writes itself.
class QuietPlatform final : public Platform {
public:
    explicit QuietPlatform(Platform& system) : system_(system) {}

    bool startSockets() override { return system_.startSockets(); }
    PlatformSocket openUdpSocket() override { return system_.openUdpSocket(); }
    bool setBroadcast(PlatformSocket socket) override { return system_.setBroadcast(socket); }
    bool bindSocket(PlatformSocket socket, const std::uint8_t octets[4], std::uint16_t port) override
    {
        return system_.bindSocket(socket, octets, port);
    }
    bool setNonBlocking(PlatformSocket socket) override { return system_.setNonBlocking(socket); }
    bool waitReadable(PlatformSocket socket, int timeout) override { return system_.waitReadable(socket, timeout); }
    std::int32_t receiveFrom(PlatformSocket socket, std::uint8_t* buffer, std::int32_t capacity,
                             std::uint8_t octets[4], std::uint16_t* port) override
    {
        return system_.receiveFrom(socket, buffer, capacity, octets, port);
    }
    std::int32_t sendTo(PlatformSocket socket, const std::uint8_t* bytes, std::int32_t length,
                        const std::uint8_t octets[4], std::uint16_t port) override
    {
        return system_.sendTo(socket, bytes, length, octets, port);
    }
    bool socketPort(PlatformSocket socket, std::uint16_t* port) override { return system_.socketPort(socket, port); }
    SocketError lastSocketError() override { return system_.lastSocketError(); }
    int errorNumber() override { return system_.errorNumber(); }
    const char* errorText(int number) override { return system_.errorText(number); }
    bool hostName(char* buffer, std::size_t size) override { return system_.hostName(buffer, size); }
    bool parseDottedAddress(const char* text, std::uint8_t octets[4]) override
    {
        return system_.parseDottedAddress(text, octets);
    }
    bool resolveHostName(const char* name, std::uint8_t octets[4]) override
    {
        return system_.resolveHostName(name, octets);
    }
    HostLookup resolveHostNameWithin(const char* name, std::uint8_t octets[4], int timeout) override
    {
        return system_.resolveHostNameWithin(name, octets, timeout);
    }
    std::uint64_t milliseconds() override { return system_.milliseconds(); }
    std::uint32_t strongRandom32() override { return system_.strongRandom32(); }
    // The one override that does not forward. The tool's own output is not lost here, since it
    // goes through stdio to the streams that QUERY_Main was given.
    void writeConsole(const char*, std::size_t) override {}
    std::size_t readFile(std::FILE* file, char* buffer, std::size_t capacity, int* errorNumber) override
    {
        return system_.readFile(file, buffer, capacity, errorNumber);
    }
    void runAside(std::function<void()> task) override { system_.runAside(std::move(task)); }
    bool waitAside(int timeout) override { return system_.waitAside(timeout); }

private:
    // Borrowed: the wrapped platform has to outlive this object.
    Platform& system_;
};

// The same words the command line accepts, used in its error texts and in the JSON of a failure. A
// new verb needs its word here and in the table of QUERY_ParseCommandLine.
const char* verbName(Verb verb)
{
    switch (verb) {
    case Verb::List:
        return "list";
    case Verb::Check:
        return "check";
    case Verb::Banlist:
        return "banlist";
    }
    return "";
}

// Takes digits alone, so the signs and leading spaces that strtol would accept are refused before
// it is called. `value` is written even when the range check then fails, so a caller has to look
// at the result first.
bool readWholeNumber(const char* text, long low, long high, long* value)
{
    if (*text == '\0')
        return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return false;
    // Nine digits reach 999999999 at most, which fits a 32-bit long, so strtol cannot overflow.
    // Leading zeros count too: 0000000001 has ten digits and is refused.
    if (std::strlen(text) > 9)
        return false;
    *value = std::strtol(text, nullptr, 10);
    return *value >= low && *value <= high;
}

// Seconds as digits with at most three decimals: 3, 0.5, 1.25.
bool readSeconds(const char* text, int* milliseconds)
{
    // The parts on either side of the dot are read as two integers, so neither binary rounding nor
    // a locale's decimal comma comes into it.
    const char* dot = std::strchr(text, '.');
    std::string whole = dot ? std::string(text, dot) : std::string(text);
    std::string fraction = dot ? std::string(dot + 1) : std::string();
    // Both sides of a dot need a digit: ".5" and "3." are refused. A fourth decimal is refused
    // too, not rounded away.
    if (whole.empty() || fraction.size() > 3 || (dot && fraction.empty()))
        return false;
    long seconds = 0;
    long thousandths = 0;
    if (!readWholeNumber(whole.c_str(), 0, QUERY_LONGEST_TIMEOUT / 1000, &seconds))
        return false;
    if (!fraction.empty()) {
        // Zeros added on the right turn the decimals into thousandths: in 1.25 the "25" becomes
        // "250", and the total is 1 * 1000 + 250 = 1250 ms.
        fraction.resize(3, '0');
        if (!readWholeNumber(fraction.c_str(), 0, 999, &thousandths))
            return false;
    }
    long total = seconds * 1000 + thousandths;
    // Zero gets this far, as "0" or "0.000", and is refused here. So is a fraction on top of the
    // largest whole second, which passed the check on the seconds alone.
    if (total <= 0 || total > QUERY_LONGEST_TIMEOUT)
        return false;
    *milliseconds = static_cast<int>(total);
    return true;
}

// Cuts the target at its last colon into host and port and fills both options. On failure `error`
// holds the sentence to print, and the options may already be partly written.
bool readTarget(const std::string& target, QueryOptions& options, std::string& error)
{
    std::size_t colon = target.rfind(':');
    // Without a colon `colon` is npos, and substr then takes the whole target as the host.
    options.host = target.substr(0, colon);
    options.port = QUERY_DEFAULT_PORT;
    if (colon != std::string::npos) {
        std::string port = target.substr(colon + 1);
        if (port.empty() || !MASTER_ReadPort(port.c_str(), QUERY_DEFAULT_PORT, &options.port)) {
            error = "the port of " + target + " is not a number from 1 to 65535";
            return false;
        }
    }
    if (options.host.empty()) {
        error = "no host in " + target;
        return false;
    }
    // The last colon went with the port, so one that is left means there were two or more, as in
    // an IPv6 address: "::1" gives the port "1" and the host ":".
    if (options.host.find(':') != std::string::npos) {
        error = target + " is no IPv4 HOST[:PORT]";
        return false;
    }
    return true;
}

// A JSON document written piece by piece, in the order of the calls.
class Json {
public:
    Json& field(const char* name, const std::string& text) { return raw(name, QUERY_JsonString(text)); }
    // This overload has to stay: without it a string literal would convert to bool in preference
    // to std::string, and the field would read true.
    Json& field(const char* name, const char* text) { return raw(name, QUERY_JsonString(text)); }
    Json& field(const char* name, std::int64_t value) { return raw(name, std::to_string(value)); }
    // An int converts equally well to int64_t and to bool, so without its own overload the call
    // would be ambiguous. Callers cast sizes and unsigned counts to int64_t for the same reason.
    Json& field(const char* name, int value) { return raw(name, std::to_string(value)); }
    Json& field(const char* name, bool value) { return raw(name, value ? "true" : "false"); }
    Json& field(const char* name, const std::vector<std::string>& texts)
    {
        std::string list = "[";
        for (std::size_t i = 0; i < texts.size(); ++i)
            list += (i ? "," : "") + QUERY_JsonString(texts[i]);
        return raw(name, list + "]");
    }
    // The other overloads end here. The first call finds the text empty and opens the object,
    // later ones put a comma first. `value` is written as it stands, so it must already be valid
    // JSON; nested objects are added this way.
    Json& raw(const char* name, const std::string& value)
    {
        text_ += (text_.empty() ? "{" : ",") + QUERY_JsonString(name) + ":" + value;
        return *this;
    }
    // The closing brace goes on a copy, so the object itself stays open for more fields.
    std::string text() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

// Why an exchange with the master gave no result.
enum class Failure {
    None,
    // Comes from Exchange::open(), for a --source that is no dotted address. Errors found while
    // the command line is parsed do not become an Outcome.
    Usage,
    Resolve,
    Socket,
    Unreachable,  // the system refused the datagram: nothing listens there
    Timeout,
    Banned,
    Ignored,
    WrongVersion,
    // Either a datagram that does not decode or a decoded message that its reader turns down.
    Malformed,
    // A list file named through --diff could not be loaded.
    Files,
};

// The words of the JSON's `error` field. A program tells failures apart by them, while `message`
// is worded for people, so changing a word here changes the tool's output format.
const char* failureName(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return "none";
    case Failure::Usage:
        return "usage";
    case Failure::Resolve:
        return "resolve";
    case Failure::Socket:
        return "socket";
    case Failure::Unreachable:
        return "unreachable";
    case Failure::Timeout:
        return "timeout";
    case Failure::Banned:
        return "banned";
    case Failure::Ignored:
        return "ignored";
    case Failure::WrongVersion:
        return "wrong-version";
    case Failure::Malformed:
        return "malformed";
    case Failure::Files:
        return "files";
    }
    return "";
}

// A default one means success, which is why steps that went well return {}. Callers test `failure`
// and not the message.
struct Outcome {
    Failure failure = Failure::None;
    std::string message;  // for a failure: what went wrong, as a sentence without its end
};

Outcome fail(Failure failure, std::string message)
{
    return {failure, std::move(message)};
}

// One UDP socket on an ephemeral port, talking to the master alone.
class Exchange {
public:
    // The socket is left to the end of the process, which follows the exchange.
    explicit Exchange(Platform& platform) : platform_(platform) {}

    // Has to succeed before send() or receive(), which use the socket and the master's address it
    // sets. The first step that fails ends it. The master's text is set last, so it stays empty
    // after a failure, and the output then names the target as it was typed.
    Outcome open(const QueryOptions& options)
    {
        timeoutMilliseconds_ = options.timeoutMilliseconds;
        bool timedOut = false;
        if (!platform_.startSockets())
            return fail(Failure::Socket, "the system's sockets cannot be started");
        // The look-up may use a whole timeout of its own: the deadlines of the dialogue are
        // counted from later moments.
        if (!NETWORK_StringToAddressWithin(options.host.c_str(), &master_, options.timeoutMilliseconds, &timedOut))
            return fail(Failure::Resolve, timedOut ? "the look-up of " + options.host + " timed out"
                                                   : options.host + " is no IPv4 address and does not resolve");
        // Held in network order from here on, as sendTo() takes it and as receive() compares it
        // with a sender's port.
        master_.port = NETWORK_HostToNetworkShort(options.port);
        // All zeros leave the choice of the local address to the system; --source overwrites them.
        std::uint8_t local[4] = {0, 0, 0, 0};
        if (!options.source.empty() && !platform_.parseDottedAddress(options.source.c_str(), local))
            return fail(Failure::Usage, "--source " + options.source + " is no dotted IPv4 address");
        socket_ = platform_.openUdpSocket();
        // Port 0 asks the system for a free one. The socket must not block, because receive()
        // reads before it waits: with nothing there, a blocking read could hold on past the
        // deadline.
        if (socket_ == PLATFORM_INVALID_SOCKET || !platform_.bindSocket(socket_, local, 0) ||
            !platform_.setNonBlocking(socket_))
            return fail(Failure::Socket, std::string("no UDP socket could be had") +
                                             (options.source.empty() ? "" : " on " + options.source) + " (" +
                                             std::to_string(platform_.lastSocketError().code) + ")");
        char text[NETWORK_ADDRESS_TEXT_SIZE];
        NETWORK_FormatAddress(master_, text);
        masterText_ = text;
        return {};
    }

    const std::string& masterText() const { return masterText_; }
    std::uint64_t now() const { return platform_.milliseconds(); }

    // Sends one message as one datagram. Success means that the system took it, not that the
    // master got it, and nothing is sent again from here; a lost datagram shows up as a time-out
    // in receive().
    Outcome send(const Bytes& message)
    {
        Bytes datagram = QUERY_Encode(message);
        if (platform_.sendTo(socket_, datagram.data(), static_cast<std::int32_t>(datagram.size()), master_.octets,
                             master_.port) != static_cast<std::int32_t>(datagram.size()))
            return socketFailure(platform_.lastSocketError(), "sending to " + masterText_ + " failed");
        return {};
    }

    // The next message from the master, decoded, before `deadline`.
    Outcome receive(std::uint64_t deadline, Bytes& message, const std::string& awaited)
    {
        // The platform may take in several datagrams at once and hand them
        // out one by one, so it is asked first and waited on only when it
        // has nothing.
        bool wait = false;
        // A pass ends with a result, with a wait that found nothing, or with a datagram passed
        // over. The last two lead back to the clock.
        for (;;) {
            // Read anew on each pass, so datagrams from other senders cannot push the deadline
            // back.
            std::uint64_t at = now();
            if (at >= deadline)
                return fail(Failure::Timeout, "no " + awaited + " from " + masterText_ + " within " +
                                                  seconds(timeoutMilliseconds_));
            // Waits are cut to 1000 ms, which also keeps the value within an int: with 2500 ms
            // left they last at most 1000, 1000 and 500. When nothing came, `wait` stays true and
            // the next pass waits again without a read.
            if (wait &&
                !platform_.waitReadable(socket_, static_cast<int>(std::min<std::uint64_t>(deadline - at, 1000))))
                continue;
            // Something can be read now. Clearing the flag lets a datagram from elsewhere be
            // followed by another read at once, and not by a wait.
            wait = false;
            std::uint8_t from[4];
            std::uint16_t fromPort = 0;
            std::int32_t length =
                platform_.receiveFrom(socket_, datagram_.data(), static_cast<std::int32_t>(datagram_.size()), from,
                                      &fromPort);
            if (length < 0) {
                SocketError error = platform_.lastSocketError();
                // Nothing to read yet is no failure; it is the one condition that leads to a wait.
                if (error.condition == SocketCondition::WouldBlock) {
                    wait = true;
                    continue;
                }
                return socketFailure(error, "receiving failed");
            }
            // Only the master's own address and port answer for it.
            if (std::memcmp(from, master_.octets, 4) != 0 || fromPort != master_.port)
                continue;
            // The sender is the master by now, so a datagram that does not decode ends the
            // exchange; it is not passed over as a stranger's is.
            if (!QUERY_Decode(datagram_.data(), static_cast<std::uint32_t>(length), message,
                              NETWORK_RECEIVE_BUFFER_SIZE))
                return fail(Failure::Malformed, "a datagram from " + masterText_ + " does not decode");
            return {};
        }
    }

    // Whole seconds are printed as such, 3000 as "3 s". Others keep three significant digits: 1250
    // gives "1.25 s" and 12345 gives "12.3 s".
    static std::string seconds(int milliseconds)
    {
        char text[32];
        if (milliseconds % 1000 == 0)
            std::snprintf(text, sizeof(text), "%d s", milliseconds / 1000);
        else
            std::snprintf(text, sizeof(text), "%.3g s", milliseconds / 1000.0);
        return text;
    }

private:
    // A refused datagram tells that nothing listens there; any other error is
    // told with what `failed`.
    Outcome socketFailure(const SocketError& error, const std::string& failed) const
    {
        // The system may tell of a refusal only at a call after the send that met it, so send()
        // and receive() both come through here.
        if (error.condition == SocketCondition::ConnectionReset)
            return fail(Failure::Unreachable, "nothing listening at " + masterText_ + " (the system refused the datagram)");
        return fail(Failure::Socket, failed + " (" + std::to_string(error.code) + ")");
    }

    Platform& platform_;
    PlatformSocket socket_ = PLATFORM_INVALID_SOCKET;
    NetAddress master_{};
    std::string masterText_;
    // Replaced in open(). It serves the wording of a time-out alone; the deadlines themselves come
    // from the callers.
    int timeoutMilliseconds_ = 3000;
    // More than the largest UDP payload over IPv4, 65507 bytes, so no datagram is cut short. It is
    // allocated once and reused for each read.
    std::vector<std::uint8_t> datagram_ = std::vector<std::uint8_t>(65536);
};

// Words a refusal as a failure. Callers rule out Refusal::None first, since it comes back as
// success and would end their dialogue without a list.
Outcome refused(Refusal refusal, const std::string& master)
{
    switch (refusal) {
    case Refusal::Banned:
        return fail(Failure::Banned, master + " refuses this host: it is banned (or blocked from running servers)");
    case Refusal::Ignored:
        return fail(Failure::Ignored, master + " ignores this host: it asked again within 10 s");
    case Refusal::WrongVersion:
        return fail(Failure::WrongVersion, master + " answers that this launcher's protocol version is wrong");
    case Refusal::None:
        break;
    }
    return {};
}

// The entries of one list, as a launcher or a game server was told them.
struct ListResult {
    std::vector<ServerAddress> servers;
    int parts = 0;
    // From just before the request is sent until the list is whole; the look-up of the host is not
    // in it.
    std::uint64_t milliseconds = 0;
};

// The most the one-datagram form carries: the master cuts a longer list there.
constexpr std::size_t SINGLE_FORM_ROOM = (MASTER_SEND_BUFFER_SIZE - 5) / 7;

// Sends one request and feeds each datagram to the reader of the form asked for until the list is
// whole. A single deadline covers all parts, so a long list can time out halfway. `result` is
// filled only at the end: after a failure it holds nothing of the parts that did arrive.
Outcome askList(Exchange& exchange, const QueryOptions& options, ListResult& result)
{
    std::uint64_t start = exchange.now();
    std::uint64_t deadline = start + static_cast<std::uint64_t>(options.timeoutMilliseconds);
    Outcome sent = exchange.send(options.single ? QUERY_LauncherLegacyRequest() : QUERY_LauncherPartsRequest());
    if (sent.failure != Failure::None)
        return sent;
    LegacyListReader legacy;
    PartsListReader parts;
    // Both readers exist but one is fed. The cast gives the two branches a common type, as neither
    // reader converts to the other.
    ReplyReader& reader = options.single ? static_cast<ReplyReader&>(legacy) : parts;
    Bytes message;
    for (bool first = true;; first = false) {
        // Later waits are named with the reader's part count, so the message of a time-out shows
        // how far the list had come.
        Outcome got = exchange.receive(deadline, message, first ? std::string("server list")
                                                                 : "part " + std::to_string(parts.parts) +
                                                                       " of the server list");
        if (got.failure != Failure::None)
            return got;
        const auto length = static_cast<std::int32_t>(message.size());
        // A refusal is looked for in the first message alone; once the list has begun, each
        // message goes straight to the reader.
        if (first) {
            Refusal refusal = QUERY_Refusal(message.data(), length);
            if (refusal != Refusal::None)
                return refused(refusal, exchange.masterText());
        }
        ReadStatus status = reader.feed(message.data(), length);
        if (status == ReadStatus::Wrong)
            return fail(Failure::Malformed, "malformed reply from " + exchange.masterText() + ": " + reader.error());
        if (status == ReadStatus::Complete)
            break;
    }
    result.servers = options.single ? legacy.servers : parts.servers;
    result.parts = options.single ? 1 : parts.parts;
    result.milliseconds = exchange.now() - start;
    return {};
}

std::vector<std::string> serverTexts(const std::vector<ServerAddress>& servers)
{
    std::vector<std::string> texts;
    texts.reserve(servers.size());
    for (const ServerAddress& server : servers)
        texts.push_back(QUERY_AddressText(server));
    return texts;
}

// What the verbs need for their output. It refers to the options and does not copy them, so it
// must not outlive the parsed command line. The master's text is filled in after the exchange was
// opened and is empty if that failed.
struct Run {
    const QueryOptions& options;
    std::FILE* out;
    std::FILE* err;
    std::string masterText;

    void print(std::FILE* to, const std::string& text) const { std::fputs(text.c_str(), to); }

    // A failure of `list` or `banlist`.
    int trouble(const Outcome& outcome) const
    {
        // The sentence goes to the error stream with or without --json; the object comes on top,
        // so that a program reading the output still has something to parse.
        print(err, "morvanel-query: " + outcome.message + "\n");
        if (options.json)
            print(out, Json()
                           .field("verb", verbName(options.verb))
                           .field("master", masterText.empty() ? options.target : masterText)
                           .field("error", failureName(outcome.failure))
                           .field("message", outcome.message)
                           .text() +
                           "\n");
        return QUERY_TROUBLE;
    }
};

// Asks for the list, then prints the addresses or the JSON object, the summary and any warning. A
// list that may be cut still gives QUERY_OK: the doubt is told on the error stream and in
// `mayBeCut`, not in the status.
int runList(Run& run, Exchange& exchange)
{
    ListResult result;
    Outcome outcome = askList(exchange, run.options, result);
    if (outcome.failure != Failure::None)
        return run.trouble(outcome);
    std::vector<std::string> texts = serverTexts(result.servers);
    // The master cuts a list where its form is full: one datagram, or every part number used.
    const bool full = run.options.single ? result.servers.size() >= SINGLE_FORM_ROOM
                                         : result.parts >= MASTER_MAX_LIST_PARTS;
    if (run.options.json) {
        run.print(run.out, Json()
                               .field("verb", "list")
                               .field("master", run.masterText)
                               .field("form", run.options.single ? "single" : "parts")
                               .field("servers", texts)
                               .field("count", static_cast<std::int64_t>(texts.size()))
                               .field("parts", result.parts)
                               .field("milliseconds", static_cast<std::int64_t>(result.milliseconds))
                               .field("mayBeCut", full)
                               .text() +
                               "\n");
    } else {
        std::string lines;
        for (const std::string& text : texts)
            lines += text + "\n";
        // An empty list prints nothing here; only the summary tells of 0 servers.
        run.print(run.out, lines);
    }
    run.print(run.err, std::to_string(texts.size()) + " servers in " + std::to_string(result.parts) +
                           (result.parts == 1 ? " part" : " parts") + " from " + run.masterText + " in " +
                           std::to_string(result.milliseconds) + " ms\n");
    if (full && run.options.single)
        run.print(run.err, "morvanel-query: the one-datagram form holds " + std::to_string(SINGLE_FORM_ROOM) +
                               " servers at most: the list may be cut (ask without --single)\n");
    else if (full)
        run.print(run.err, "morvanel-query: the list came in " + std::to_string(MASTER_MAX_LIST_PARTS) +
                               " parts, as many as the part numbers allow: it may be cut\n");
    return QUERY_OK;
}

struct CheckVerdict {
    // One of the CHECK_ values: the exit status, and in runCheck the index of its name.
    int status;
    std::string line;
};

// Weighs the failure first and the number of servers second, since the count means something only
// when the whole list came. Performance data is added only to the verdicts of a whole list.
CheckVerdict checkVerdict(const QueryOptions& options, const Outcome& outcome, const ListResult& result)
{
    switch (outcome.failure) {
    case Failure::None:
        break;
    // In these four cases the master was silent or unreachable, or its answer was unusable, which
    // tells something of the master itself.
    case Failure::Timeout:
    case Failure::Unreachable:
    case Failure::Malformed:
    case Failure::WrongVersion:
        return {CHECK_CRITICAL, "CRITICAL - " + outcome.message};
    default:
        // The master's state cannot be told from here: this host is refused
        // or ignored, or the check itself could not run.
        return {CHECK_UNKNOWN, "UNKNOWN - " + outcome.message};
    }
    const std::string count = std::to_string(result.servers.size());
    const std::string time = std::to_string(result.milliseconds);
    // Performance data as monitoring plugins write it: value, warning, critical, minimum. With 12
    // servers, a minimum of 1, 3 parts and 40 ms it reads "| servers=12;1:;;0 parts=3;;;0
    // time=40ms;;;0", where "1:" warns below 1.
    const std::string data = " | servers=" + count + ";" + std::to_string(options.minServers) + ":;;0 parts=" +
                             std::to_string(result.parts) + ";;;0 time=" + time + "ms;;;0";
    // The cast keeps the value, as the option's reader takes nothing below 0. With --min-servers 0
    // an empty list counts as OK.
    if (result.servers.size() < static_cast<std::size_t>(options.minServers))
        return {CHECK_WARNING, "WARNING - " + count + " servers listed, fewer than " +
                                   std::to_string(options.minServers) + ", list whole in " + time + " ms" + data};
    return {CHECK_OK, "OK - " + count + " servers listed, list whole in " + time + " ms" + data};
}

// `exchange` is null when opening failed; it is not touched then, because `opened` already carries
// the failure. A failure is no trouble here as it is for the other verbs: it becomes a verdict on
// the output stream, where a monitor looks for it.
int runCheck(Run& run, Exchange* exchange, const Outcome& opened)
{
    ListResult result;
    Outcome outcome = opened;
    if (outcome.failure == Failure::None)
        outcome = askList(*exchange, run.options, result);
    CheckVerdict verdict = checkVerdict(run.options, outcome, result);
    if (run.options.json) {
        // Indexed by the status, so the order has to follow the numbers: 0 OK, 1 warning, 2
        // critical, 3 unknown.
        static const char* const names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
        Json json;
        json.field("verb", "check")
            .field("master", run.masterText.empty() ? run.options.target : run.masterText)
            .field("status", names[verdict.status])
            .field("code", verdict.status)
            .field("message", verdict.line);
        // After a failure the counts are still zeros, which would read like an empty list, so the
        // error's name takes their place.
        if (outcome.failure == Failure::None)
            json.field("count", static_cast<std::int64_t>(result.servers.size()))
                .field("parts", result.parts)
                .field("milliseconds", static_cast<std::int64_t>(result.milliseconds))
                .field("minServers", run.options.minServers);
        else
            json.field("error", failureName(outcome.failure));
        run.print(run.out, json.text() + "\n");
    } else {
        run.print(run.out, verdict.line + "\n");
    }
    return verdict.status;
}

// A fixed prefix and eight hexadecimal digits, zeros in front included, so its length is the same
// in each run. Each call gives a new value: an exchange has to take one and use it from its first
// message to its last.
std::string randomId(Platform& platform)
{
    char text[64];
    std::snprintf(text, sizeof(text), "morvanel-query %08x", static_cast<unsigned>(platform.strongRandom32()));
    return text;
}

struct BanlistResult {
    BanLists lists;
    int parts = 0;
    bool single = false;
    // The decoded size of the last message. It matters for the single form, where that message is
    // the whole list and a full one may have been cut.
    std::size_t messageLength = 0;
    // This and `delivery` are milliseconds that follow on each other: from the challenge to the
    // verification request, and from there to the end of the list.
    std::uint64_t verification = 0;
    std::uint64_t delivery = 0;
};

// Goes through a game server's side of the dialogue: challenge, verification request, answer, ban
// list, receipt. The order is fixed, because the answer carries the number read from the request,
// and the same id goes into each message sent and each reader.
Outcome askBanlist(Exchange& exchange, const QueryOptions& options, const std::string& idString,
                   BanlistResult& result)
{
    std::uint64_t start = exchange.now();
    // Enforcement 0: launchers are not told of a server that does not
    // enforce the ban list, and the master forgets it after 60 s of silence.
    Outcome step = exchange.send(QUERY_ServerChallenge(idString, options.revision, 0));
    if (step.failure != Failure::None)
        return step;
    Bytes message;
    step = exchange.receive(start + static_cast<std::uint64_t>(options.timeoutMilliseconds), message,
                            "verification request");
    // Silence alone does not tell its cause, so likely ones are added to the sentence. The kind of
    // failure stays Timeout.
    if (step.failure == Failure::Timeout)
        step.message += " (the master may be ignoring this host, or already hold 10 servers of its IP)";
    if (step.failure != Failure::None)
        return step;
    const std::string& master = exchange.masterText();
    // Looked for before the reader gets the message, so that a refusal is told as one and not as a
    // malformed request.
    Refusal refusal = QUERY_Refusal(message.data(), static_cast<std::int32_t>(message.size()));
    if (refusal != Refusal::None)
        return refused(refusal, master);
    VerifyReader verify(idString);
    // The request is one message, so a status short of Complete is an error here, whereas the list
    // below goes on reading.
    if (verify.feed(message.data(), static_cast<std::int32_t>(message.size())) != ReadStatus::Complete)
        return fail(Failure::Malformed, "malformed reply from " + master + ": " + verify.error());
    std::uint64_t verified = exchange.now();
    result.verification = verified - start;

    step = exchange.send(QUERY_VerifyAnswer(idString, verify.number));
    if (step.failure != Failure::None)
        return step;
    // The revision announced decides the form to expect. With parts from 2907 on, as the usage
    // text has it, 2906 brings one message and 2907 brings parts.
    result.single = options.revision < MASTER_BANLIST_PARTS_REVISION;
    BanlistMessageReader single(idString);
    BanlistPartsReader parts(idString);
    ReplyReader& reader = result.single ? static_cast<ReplyReader&>(single) : parts;
    // A second full timeout starts at the verification, so the two waits together may take twice
    // the value of --timeout.
    std::uint64_t deadline = verified + static_cast<std::uint64_t>(options.timeoutMilliseconds);
    for (;;) {
        step = exchange.receive(deadline, message,
                                result.single ? std::string("ban list")
                                              : "part " + std::to_string(parts.parts) + " of the ban list");
        if (step.failure != Failure::None)
            return step;
        ReadStatus status = reader.feed(message.data(), static_cast<std::int32_t>(message.size()));
        if (status == ReadStatus::Wrong)
            return fail(Failure::Malformed, "malformed ban list from " + master + ": " + reader.error());
        if (status == ReadStatus::Complete)
            break;
    }
    // `message` still holds the datagram that completed the list.
    result.messageLength = message.size();
    result.lists = result.single ? single.received : parts.received;
    result.parts = result.single ? 1 : parts.parts;
    // Taken before the receipt goes out, so that sending it is not counted.
    result.delivery = exchange.now() - verified;
    // Acknowledged, so that the master does not send it again while it still
    // holds this host; a lost receipt costs the master one resend at most.
    return exchange.send(QUERY_BanlistReceipt(idString));
}

// Each list gets its heading even when it is empty, so the reader can tell the bans from the
// exemptions by the headings alone.
std::string listLines(const BanLists& lists)
{
    std::string text = "// bans (banlist.txt): " + std::to_string(lists.bans.size()) + "\n";
    for (const std::string& entry : lists.bans)
        text += entry + "\n";
    text += "// exemptions (whitelist.txt): " + std::to_string(lists.exemptions.size()) + "\n";
    for (const std::string& entry : lists.exemptions)
        text += entry + "\n";
    return text;
}

// Loads a file with the library's own list parser and turns each entry back into text, the form in
// which the master's entries are compared. `entries` is replaced only on success; on failure
// `error` holds one line.
bool readListFile(const std::string& path, std::vector<std::string>& entries, std::string& error)
{
    IPList list;
    if (!list.load(path)) {
        // The parser's text, told on one line.
        std::string why;
        for (char c : list.errorText()) {
            if (c != '\n' && c != '\r')
                why += c;
            else if (!why.empty() && why.back() != ' ')
                why += ' ';
        }
        while (!why.empty() && why.back() == ' ')
            why.pop_back();
        error = "cannot compare with " + path + (why.empty() ? "" : " (" + why + ")");
        return false;
    }
    entries.clear();
    // Entries keep the file's order; QUERY_Compare sorts copies of its own.
    for (std::size_t i = 0; i < list.size(); ++i)
        entries.push_back(list.entryText(i, false, false, false));
    return true;
}

// "lists" and "lists/" both give "lists/banlist.txt". An empty directory gives the bare name,
// where a slash in front would point to the root.
std::string joinPath(const std::string& directory, const char* name)
{
    if (directory.empty() || directory.back() == '/' || directory.back() == '\\')
        return directory + name;
    return directory + "/" + name;
}

// Reads the files if asked to compare, fetches the master's lists, then prints in one of three
// forms: JSON, differences or the plain lists. The summary on the error stream follows in each of
// them.
int runBanlist(Run& run, Exchange& exchange, Platform& platform)
{
    // The files are read first: trouble with them is told before the master
    // is troubled at all.
    std::vector<std::string> fileBans;
    std::vector<std::string> fileExemptions;
    const bool diff = !run.options.diffDirectory.empty();
    const std::string banFile = joinPath(run.options.diffDirectory, "banlist.txt");
    const std::string exemptionFile = joinPath(run.options.diffDirectory, "whitelist.txt");
    if (diff) {
        std::string error;
        // Stops at the first file that fails, so `error` speaks of that one and the second is not
        // opened.
        if (!readListFile(banFile, fileBans, error) || !readListFile(exemptionFile, fileExemptions, error))
            return run.trouble(fail(Failure::Files, error));
    }

    BanlistResult result;
    Outcome outcome = askBanlist(exchange, run.options, randomId(platform), result);
    if (outcome.failure != Failure::None)
        return run.trouble(outcome);

    ListDifference bans;
    ListDifference exemptions;
    if (diff) {
        bans = QUERY_Compare(fileBans, result.lists.bans);
        exemptions = QUERY_Compare(fileExemptions, result.lists.exemptions);
    }
    // Used only under --diff; without it the two differences were not filled.
    const bool same = bans.same() && exemptions.same();
    if (run.options.json) {
        Json json;
        json.field("verb", "banlist")
            .field("master", run.masterText)
            .field("revision", static_cast<std::int64_t>(run.options.revision))
            .field("form", result.single ? "single" : "parts")
            .field("parts", result.parts)
            .field("bans", result.lists.bans)
            .field("exemptions", result.lists.exemptions)
            .raw("counts", Json()
                               .field("bans", static_cast<std::int64_t>(result.lists.bans.size()))
                               .field("exemptions", static_cast<std::int64_t>(result.lists.exemptions.size()))
                               .text())
            .raw("milliseconds", Json()
                                     .field("verification", static_cast<std::int64_t>(result.verification))
                                     .field("delivery", static_cast<std::int64_t>(result.delivery))
                                     .text());
        if (diff) {
            // The bans and the exemptions get objects of the same shape, passed on through raw()
            // because they are JSON already.
            auto side = [](const ListDifference& d) {
                return Json().field("onlyInFile", d.onlyInFile).field("onlyFromMaster", d.onlyFromMaster).text();
            };
            json.raw("diff", Json()
                                 .field("same", same)
                                 .field("directory", run.options.diffDirectory)
                                 .raw("bans", side(bans))
                                 .raw("exemptions", side(exemptions))
                                 .text());
        }
        run.print(run.out, json.text() + "\n");
    } else if (diff) {
        std::string text;
        // Laid out like a unified diff without its hunk lines: "-" marks an entry only in the
        // file, "+" one only from the master. A list without differences adds nothing, not even
        // its heading, so two equal pairs leave the output empty.
        auto show = [&](const std::string& file, const char* what, const ListDifference& d) {
            if (d.same())
                return;
            text += "--- " + file + "\n+++ " + what + " from " + run.masterText + "\n";
            for (const std::string& entry : d.onlyInFile)
                text += "-" + entry + "\n";
            for (const std::string& entry : d.onlyFromMaster)
                text += "+" + entry + "\n";
        };
        show(banFile, "bans", bans);
        show(exemptionFile, "exemptions", exemptions);
        run.print(run.out, text);
    } else {
        run.print(run.out, listLines(result.lists));
    }
    run.print(run.err, std::to_string(result.lists.bans.size()) + " bans and " +
                           std::to_string(result.lists.exemptions.size()) + " exemptions in " +
                           (result.single ? std::string("one message")
                                          : std::to_string(result.parts) + (result.parts == 1 ? " part" : " parts")) +
                           " from " + run.masterText + ", verified in " + std::to_string(result.verification) +
                           " ms, delivered in " + std::to_string(result.delivery) + " ms\n");
    // A single message that filled the master's buffer may have lost the
    // entries that did not fit.
    if (result.single && result.messageLength + 16 > MASTER_SEND_BUFFER_SIZE)
        run.print(run.err, "morvanel-query: the one-message form is full: the lists may be cut (ask with "
                           "--revision " + std::to_string(MASTER_BANLIST_PARTS_REVISION) + ")\n");
    // Only the comparison can turn a successful exchange into another status, as the diff command
    // does: 0 for same and 1 for different.
    if (diff)
        return same ? QUERY_OK : QUERY_DIFFERENT;
    return QUERY_OK;
}

}  // namespace

// Defaults and limits are written out by hand here. A change to the default port, the longest
// timeout or the revision that brings parts has to be repeated in this text.
const char* QUERY_Usage()
{
    return "Usage: morvanel-query VERB HOST[:PORT] [OPTIONS]\n"
           "Asks a Morvanel master server (port 15300 unless given) from outside.\n"
           "\n"
           "Verbs:\n"
           "  list       ask as a launcher; one address:port a line, a summary on standard error\n"
           "  check      one line and the status of a monitoring plugin (0 OK, 1 warning,\n"
           "             2 critical, 3 unknown)\n"
           "  banlist    announce as a game server that does not enforce the ban list and\n"
           "             print the bans and exemptions the master sends it\n"
           "\n"
           "Options:\n"
           "  --single          list, check: ask for the one-datagram form\n"
           "  --min-servers N   check: warn below N listed servers (default 1)\n"
           "  --revision R      banlist: the server revision announced (default 2907: parts;\n"
           "                    below 2907 the list comes in one message)\n"
           "  --diff DIR        banlist: compare with DIR/banlist.txt and DIR/whitelist.txt\n"
           "                    (status 0 same, 1 different, 2 trouble)\n"
           "  --json            the result as one JSON object\n"
           "  --timeout S       the longest wait, in seconds (default 3): for the whole list;\n"
           "                    for banlist, for the verification and then the whole ban list\n"
           "  --source IP       send from this local IPv4 address (default: the system's choice)\n"
           "  --help, --version\n";
}

std::string QUERY_JsonString(const std::string& text)
{
    std::string json = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Bytes outside ASCII are taken as Latin-1, so the text stays valid UTF-8.
            char escape[8];
            // Six characters and the closing zero, so eight bytes are enough.
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            json += escape;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

// Reads options and positional arguments in whatever order they come; the checks that depend on
// the verb wait until all are read. False leaves a sentence in `line.error`. True means either a
// text in `line.answer` to print, or complete options. An option given twice keeps its last value.
bool QUERY_ParseCommandLine(int argc, const char* const* argv, CommandLine& line)
{
    QueryOptions& options = line.options;
    std::vector<std::string> positional;
    // Notes which options were given, because the values cannot tell: --min-servers 1 looks just
    // like the default.
    bool sawSingle = false, sawMin = false, sawRevision = false, sawDiff = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Takes the next argument as the value whatever it looks like, and moves `i` past it so
        // that the loop does not read it again: in "--source --json" the second word is the
        // address.
        auto value = [&](const char** text) {
            if (i + 1 >= argc) {
                line.error = argument + " needs a value";
                return false;
            }
            *text = argv[++i];
            return true;
        };
        const char* text = nullptr;
        long number = 0;
        // Returns at once, so --help needs no verb and hides mistakes after it, though not one met
        // before it.
        if (argument == "--help" || argument == "-h") {
            line.answer = QUERY_Usage();
            return true;
        } else if (argument == "--version") {
            line.answer = "morvanel-query " MORVANEL_VERSION "\n";
            return true;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--single") {
            options.single = sawSingle = true;
        } else if (argument == "--timeout") {
            if (!value(&text))
                return false;
            if (!readSeconds(text, &options.timeoutMilliseconds)) {
                line.error = std::string("--timeout ") + text + ": not a number of seconds above 0 and at most 600";
                return false;
            }
        } else if (argument == "--min-servers") {
            if (!value(&text))
                return false;
            if (!readWholeNumber(text, 0, 100000000, &number)) {
                line.error = std::string("--min-servers ") + text + ": not a whole number";
                return false;
            }
            options.minServers = static_cast<int>(number);
            sawMin = true;
        } else if (argument == "--revision") {
            if (!value(&text))
                return false;
            if (!readWholeNumber(text, 0, 32767, &number)) {
                line.error = std::string("--revision ") + text + ": not a whole number from 0 to 32767";
                return false;
            }
            options.revision = static_cast<std::int32_t>(number);
            sawRevision = true;
        } else if (argument == "--source") {
            if (!value(&text))
                return false;
            options.source = text;
        } else if (argument == "--diff") {
            if (!value(&text))
                return false;
            // runBanlist takes an empty directory to mean that no comparison was asked for, so an
            // empty value would drop the option silently.
            if (*text == '\0') {
                line.error = "--diff needs a directory";
                return false;
            }
            options.diffDirectory = text;
            sawDiff = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            line.error = "unknown option " + argument;
            return false;
        } else {
            // A lone "-" and an empty argument land here too, and are then judged as a verb or a
            // host.
            positional.push_back(argument);
        }
    }
    if (positional.empty()) {
        line.error = "no verb: list, check or banlist";
        return false;
    }
    static const std::map<std::string, Verb> verbs = {
        {"list", Verb::List}, {"check", Verb::Check}, {"banlist", Verb::Banlist}};
    auto verb = verbs.find(positional[0]);
    if (verb == verbs.end()) {
        line.error = "unknown verb " + positional[0] + ": list, check or banlist";
        return false;
    }
    options.verb = verb->second;
    // Counted after the verb was looked up, so a mistyped verb is told before a missing host.
    if (positional.size() != 2) {
        line.error = positional.size() < 2 ? "no HOST[:PORT] given" : "more than one HOST[:PORT] given";
        return false;
    }
    options.target = positional[1];
    const char* name = verbName(options.verb);
    // An option that does not belong to the verb is an error and not ignored, so nobody takes the
    // result for one it had shaped. --json, --timeout and --source go with each verb.
    if (sawSingle && options.verb == Verb::Banlist) {
        line.error = "--single is for list and check";
        return false;
    }
    if (sawMin && options.verb != Verb::Check) {
        line.error = std::string("--min-servers is for check, not ") + name;
        return false;
    }
    if ((sawRevision || sawDiff) && options.verb != Verb::Banlist) {
        line.error = std::string(sawRevision ? "--revision" : "--diff") + " is for banlist, not " + name;
        return false;
    }
    return readTarget(options.target, options, line.error);
}

// Sorts copies, since set_difference needs both sides in the same order, and leaves the caller's
// lists alone. Entries are compared as text, and repeats count: a, a, b in the file against a, c
// from the master gives a, b only in the file and c only from the master.
ListDifference QUERY_Compare(const std::vector<std::string>& fromFile, const std::vector<std::string>& fromMaster)
{
    std::vector<std::string> file = fromFile;
    std::vector<std::string> master = fromMaster;
    std::sort(file.begin(), file.end());
    std::sort(master.begin(), master.end());
    ListDifference difference;
    std::set_difference(file.begin(), file.end(), master.begin(), master.end(),
                        std::back_inserter(difference.onlyInFile));
    std::set_difference(master.begin(), master.end(), file.begin(), file.end(),
                        std::back_inserter(difference.onlyFromMaster));
    return difference;
}

// Parses, opens the exchange, runs the verb and returns its status. The streams are parameters,
// and results and errors are written to them alone; they stay open, as they belong to the caller.
int QUERY_Main(int argc, const char* const* argv, std::FILE* out, std::FILE* err)
{
    CommandLine line;
    bool parsed = QUERY_ParseCommandLine(argc, argv, line);
    if (parsed && !line.answer.empty()) {
        std::fputs(line.answer.c_str(), out);
        return QUERY_OK;
    }
    // Read from the raw arguments, because a failed parse may not have reached the verb. A monitor
    // expects one line on the output and status 3 even for a wrong command line, but gets them
    // only if "check" comes first.
    bool isCheck = argc > 1 && std::strcmp(argv[1], "check") == 0;
    if (!parsed) {
        if (isCheck) {
            std::fprintf(out, "UNKNOWN - %s\n", line.error.c_str());
            return CHECK_UNKNOWN;
        }
        std::fprintf(err, "morvanel-query: %s\nTry morvanel-query --help.\n", line.error.c_str());
        return QUERY_TROUBLE;
    }
    const QueryOptions& options = line.options;
    QuietPlatform platform(PLATFORM_System());
    // Installed before the exchange opens, so that library functions called without a platform
    // argument can find the silent one.
    PLATFORM_Install(&platform);
    Run run{options, out, err, {}};
    Exchange exchange(platform);
    Outcome opened = exchange.open(options);
    // Copied whether or not opening worked; an empty text makes the output fall back on the
    // target.
    run.masterText = exchange.masterText();
    int status;
    // Comes before the test for a failed opening, since a check turns that failure into a verdict
    // while the other verbs report it as trouble.
    if (options.verb == Verb::Check)
        status = runCheck(run, opened.failure == Failure::None ? &exchange : nullptr, opened);
    else if (opened.failure != Failure::None)
        status = run.trouble(opened);
    else if (options.verb == Verb::List)
        status = runList(run, exchange);
    else
        status = runBanlist(run, exchange, platform);
    std::fflush(out);
    std::fflush(err);
    // `platform` is a local, so its pointer must not stay installed after the return. There is no
    // early return since it was installed; one added there would have to do this too.
    PLATFORM_Install(nullptr);
    return status;
}

}  // namespace query
