/*
 * Turns the master's counters and the present state of its lists, rings and socket into one
 * metrics text and hands it to up to two outlets: a file, replaced once per interval, and an
 * endpoint, given a new text at most once per clock second. MASTER_StartMetrics reads the
 * environment into `metrics`, which holds what is switched on and when each outlet was last
 * served. MASTER_WriteMetricsIfDue, called at the end of each loop turn, builds the text only when
 * an outlet is due. Trouble with either outlet is told in a line and the master goes on.
 */
#include "master/metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "banlist/ban_lists.h"
#include "master/flood_queue.h"
#include "master/log_repeats.h"
#include "master/server_registry.h"
#include "network/udp.h"
#include "platform/console.h"
#include "platform/platform.h"

// MASTER_ResetMetrics does not touch these, so the start time and the first list load, both noted
// before MASTER_StartMetrics runs, survive the reset it makes.
MasterCounters masterCounters;

namespace {

constexpr std::int32_t defaultInterval = 60;
// Both bounds are themselves allowed. The refusal line in MASTER_StartMetrics spells them out as 1
// and 3600, so a change here must be made there too.
constexpr long shortestInterval = 1;
constexpr long longestInterval = 3600;

struct MetricsState {
    std::int32_t interval = defaultInterval;
    std::string file;  // empty: nothing is written
    // Set at the first attempt, even one that fails. Until then the file is due whatever the clock
    // says, since a lastWritten of 0 would otherwise pass for a write in second 0.
    bool written = false;
    std::int32_t lastWritten = 0;
    // The last write failed and said so: the next line about the file is the
    // one that says it works again.
    bool failing = false;
    // The endpoint is open, and the clock second of its text.
    bool endpoint = false;
    // Plays the same part for the endpoint as `written` does for the file: the first text goes out
    // even in clock second 0.
    bool published = false;
    std::int32_t lastPublished = 0;
};
MetricsState metrics;

// The generic category reads the code as a C library error number, which is what failure()
// returns.
std::string errorText(int code)
{
    return std::error_code(code, std::generic_category()).message();
}

// The C library's error number of the call that just failed (EIO where it set none).
int failure()
{
    // Never 0, because writeWhole's caller takes 0 for success. It must be called straight after
    // the failed call, before another one changes errno.
    return errno != 0 ? errno : EIO;
}

// Writes the text to `path`; the C library's error number on failure, 0 on
// success. `opened` tells whether the file was made (or emptied) here.
int writeWhole(const std::filesystem::path& path, const std::string& text, bool* opened)
{
    // Cleared so that failure() does not report a number left behind by an earlier, unrelated
    // call.
    errno = 0;
    // Binary mode keeps the line ends as single '\n' characters on systems that would translate
    // them.
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    *opened = file != nullptr;
    if (file == nullptr)
        return failure();
    // Holds the first error met; a later one from fclose does not replace it.
    int error = 0;
    // The flush pushes the buffered bytes out now, so that a full disk, for one, shows as an error
    // here and not only at the close.
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)
        error = failure();
    // Runs after a failed write too, so the file handle is released on each path.
    if (std::fclose(file) != 0 && error == 0)
        error = failure();
    return error;
}

// Decimal digits at `at`, at most `maxDigits` and no leading zero, up to
// `most`; moves `at` past them.
bool takeNumber(const char*& at, int maxDigits, unsigned long most, unsigned long* value)
{
    const char* const start = at;
    unsigned long number = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        // Stops before one digit too many is added, which also keeps `number` far from
        // overflowing: the callers allow 3 or 5 digits.
        if (at - start == maxDigits)
            return false;
        number = number * 10 + static_cast<unsigned long>(*at - '0');
    }
    // With a most of 255, "0" and "255" pass, while "", "01" and "256" do not. On a refusal *value
    // stays as it was, but `at` may have moved, so the caller has to give up the whole text.
    if (at == start || (at - start > 1 && *start == '0') || number > most)
        return false;
    *value = number;
    return true;
}

// Each way this can fail ends in one console line and leaves metrics.endpoint false, so nothing is
// published later.
void startEndpoint(const char* listen)
{
    std::uint8_t octets[4];
    std::uint16_t port = 0;
    if (!MASTER_ParseListenAddress(listen, octets, &port)) {
        CONSOLE_Printf("* MORVANEL_METRICS_LISTEN=%s is not an IPv4 address and port such as 127.0.0.1:9250: "
                       "the master goes on without its metrics endpoint.\n",
                       listen);
        return;
    }
    Platform& platform = PLATFORM_Get();
    std::uint16_t bound = 0;
    int error = 0;
    // The port goes in and comes back in network byte order, hence the conversion on both sides.
    // The line printed on success shows the port that came back, as the one asked for may be 0.
    switch (platform.startMetricsEndpoint(octets, NETWORK_HostToNetworkShort(port), &bound, &error)) {
    case Platform::EndpointStart::Started:
        // From here on MASTER_WriteMetricsIfDue publishes texts and MASTER_ResetMetrics has an
        // endpoint to stop.
        metrics.endpoint = true;
        CONSOLE_Printf("Metrics served at http://%d.%d.%d.%d:%d/metrics\n", octets[0], octets[1], octets[2],
                       octets[3], NETWORK_NetworkToHostShort(bound));
        break;
    case Platform::EndpointStart::Unsupported:
        CONSOLE_Write("* MORVANEL_METRICS_LISTEN: the metrics endpoint is not available on this system "
                      "(MORVANEL_METRICS_FILE is).\n");
        break;
    case Platform::EndpointStart::Failed:
        CONSOLE_Printf("* Metrics endpoint %s could not be opened: %s. The master goes on without it.\n", listen,
                       platform.errorText(error));
        break;
    }
}

// Carries the gate beside its name, so the table's order decides only the order of the samples,
// not which counter a name is paired with.
struct GateName {
    MasterGate gate;
    const char* name;
};

constexpr GateName gateNames[] = {
    {GATE_IGNORED, "ignored"},
    {GATE_BANNED, "banned"},
    {GATE_BLOCKED, "blocked"},
    {GATE_REPEAT, "repeat"},
    {GATE_WRONG_VERSION, "wrong_version"},
    {GATE_TOO_MANY_SERVERS, "too_many_servers"},
    {GATE_OLD_SERVER, "old_server"},
    {GATE_UNKNOWN_CODE, "unknown_code"},
    {GATE_VERIFICATION_FULL, "verification_full"},
};
// When GATE_COUNT grows, the build stops until the table has grown with it; otherwise refusals at
// the new gate would be missing from the text without a sign.
static_assert(sizeof(gateNames) / sizeof(gateNames[0]) == GATE_COUNT, "every gate has its name");

// Collects the text in the order of the calls. A family's two header lines come once, and its
// samples must follow before the next family begins.
class MetricsText {
public:
    void family(const char* name, const char* type, const char* help)
    {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // `labels` comes complete with its braces, or as "" for none. Nothing is escaped, so a label
    // value must hold no quote, backslash or line end.
    void sample(const char* name, const char* labels, long double value)
    {
        char number[64];
        // Seventeen significant digits print a present-day timestamp as a plain whole number, and
        // %g drops trailing zeros, so 1.5 stays "1.5". The buffer has ample room for sign, digits,
        // point and exponent.
        std::snprintf(number, sizeof(number), "%.17Lg", value);
        text_ += name;
        text_ += labels;
        text_ += ' ';
        text_ += number;
        text_ += '\n';
    }
    void single(const char* name, const char* type, const char* help, long double value)
    {
        family(name, type, help);
        sample(name, "", value);
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace

bool MASTER_ParseListenAddress(const char* text, std::uint8_t octets[4], std::uint16_t* port)
{
    // Parsed into a local copy, so a refused text leaves the caller's octets and port untouched.
    // The starting value is what "localhost" stands for; no name is looked up.
    std::uint8_t address[4] = {127, 0, 0, 1};
    const char* at = text;
    constexpr char localhost[] = "localhost";
    // Only the beginning is compared; "localhostx:9250" is refused further down, where a colon
    // must come next.
    if (std::strncmp(text, localhost, sizeof(localhost) - 1) == 0) {
        at += sizeof(localhost) - 1;
    } else {
        for (int octet = 0; octet < 4; ++octet) {
            unsigned long value = 0;
            // The first octet has no dot before it; for the others the dot is stepped over first.
            // If the text ends early, the terminator is not a dot and the parse returns at once,
            // so nothing beyond it is read.
            if ((octet > 0 && *at++ != '.') || !takeNumber(at, 3, 255, &value))
                return false;
            address[octet] = static_cast<std::uint8_t>(value);
        }
    }
    unsigned long number = 0;
    if (*at++ != ':' || !takeNumber(at, 5, 65535, &number) || *at != '\0')
        return false;
    std::memcpy(octets, address, 4);
    *port = static_cast<std::uint16_t>(number);
    return true;
}

void MASTER_StartMetrics()
{
    const char* path = std::getenv("MORVANEL_METRICS_FILE");
    // Must come before any setting is stored, as it wipes them all; it also closes an endpoint
    // left open by an earlier start.
    MASTER_ResetMetrics();
    metrics.file = path != nullptr ? path : "";
    // Empty stands for unset, as an unset variable often has to be written in unit files.
    if (const char* listen = std::getenv("MORVANEL_METRICS_LISTEN"); listen != nullptr && *listen != '\0')
        startEndpoint(listen);
    // Unlike the two variables above, an empty value does not count as unset here: it is refused
    // with the line below.
    if (const char* interval = std::getenv("MORVANEL_METRICS_INTERVAL")) {
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(interval, &end, 10);
        // end != interval refuses a text without digits and *end one with something behind them,
        // such as "30s". A refused value leaves the default that the reset has put in place.
        if (errno == 0 && end != interval && *end == '\0' && seconds >= shortestInterval && seconds <= longestInterval)
            metrics.interval = static_cast<std::int32_t>(seconds);
        else
            std::fprintf(stderr, "MORVANEL_METRICS_INTERVAL=%s is not a number of seconds from 1 to 3600: using %d\n",
                         interval, defaultInterval);
    }
}

void MASTER_ResetMetrics()
{
    // The flag is the only note kept here of an open endpoint, so the stop has to come before the
    // state is wiped.
    if (metrics.endpoint)
        PLATFORM_Get().stopMetricsEndpoint();
    metrics = MetricsState{};
}

// Keeps the maximum until a file write succeeds and sets it back to 0. The loop calls this just
// before MASTER_WriteMetricsIfDue, so a text includes the turn it is written in.
void MASTER_NoteTurn(std::uint64_t milliseconds)
{
    if (milliseconds > masterCounters.longestTurnMilliseconds)
        masterCounters.longestTurnMilliseconds = milliseconds;
}

// Reads the state and changes none of it, so one text can serve both outlets and building it
// resets no counter.
std::string MASTER_MetricsText()
{
    const MasterCounters& c = masterCounters;
    MetricsText out;
    out.family("morvanel_build_info", "gauge", "The master's version, in its label.");
    // The value is a constant 1; what the sample tells is in its label.
    out.sample("morvanel_build_info", "{version=\"" MORVANEL_VERSION "\"}", 1);
    out.single("morvanel_start_timestamp_seconds", "gauge", "When the master started.",
               static_cast<long double>(c.startTime));
    out.single("morvanel_udp_port", "gauge", "The UDP port the master's socket is bound to; 0 while it has none.",
               static_cast<long double>(NETWORK_BoundPort()));
    out.single("morvanel_servers_listed", "gauge", "Verified game servers in the server list.",
               static_cast<long double>(serverList.size()));
    out.single("morvanel_servers_pending_verification", "gauge", "Game servers that have not answered their verification yet.",
               static_cast<long double>(verificationList.size()));
    out.single("morvanel_servers_timed_out_total", "counter",
               "Listed game servers dropped after 60 seconds without a word.",
               static_cast<long double>(c.serversTimedOut));
    out.single("morvanel_verifications_started_total", "counter", "Verification numbers sent to new game servers.",
               static_cast<long double>(c.verificationsStarted));
    out.single("morvanel_verifications_completed_total", "counter",
               "Game servers that answered their verification and were listed.",
               static_cast<long double>(c.verificationsCompleted));
    out.family("morvanel_list_entries", "gauge", "Entries of each IP list as last loaded.");
    out.sample("morvanel_list_entries", "{list=\"banlist\"}", static_cast<long double>(banList.size()));
    out.sample("morvanel_list_entries", "{list=\"whitelist\"}", static_cast<long double>(whiteList.size()));
    out.sample("morvanel_list_entries", "{list=\"multiserver_whitelist\"}",
               static_cast<long double>(multiServerWhiteList.size()));
    out.sample("morvanel_list_entries", "{list=\"blocklist\"}", static_cast<long double>(blockList.size()));
    out.family("morvanel_list_file_read", "gauge", "Whether each list file was read whole at its last load.");
    for (const BanListFile& file : banListFiles) {
        // Kept in a named string because sample() takes a plain pointer, which must stay valid
        // through the call.
        std::string labels = std::string("{file=\"") + file.name + "\"}";
        out.sample("morvanel_list_file_read", labels.c_str(), file.list->readWhole() ? 1 : 0);
    }
    out.single("morvanel_datagrams_received_total", "counter", "Datagrams taken in and decoded.",
               static_cast<long double>(c.datagramsReceived));
    out.single("morvanel_datagrams_sent_total", "counter", "Datagrams handed to the socket.",
               static_cast<long double>(NETWORK_SendCount()));
    // A negative figure means there is none to give, so the whole family is left out rather than
    // shown with a false value; the drops below are handled alike.
    if (const std::int64_t buffer = NETWORK_ReceiveBufferBytes(); buffer >= 0)
        out.single("morvanel_udp_receive_buffer_bytes", "gauge",
                   "The receive buffer the system granted the master's socket (4 MiB are asked for).",
                   static_cast<long double>(buffer));
    const std::int64_t drops = NETWORK_ReceiveDrops();
    if (drops >= 0)
        out.single("morvanel_datagrams_dropped_total", "counter",
                   "Datagrams the system dropped before the master could read them.", static_cast<long double>(drops));
    out.family("morvanel_list_replies_total", "counter", "Server lists sent to launchers, by form.");
    out.sample("morvanel_list_replies_total", "{form=\"single\"}", static_cast<long double>(c.singleListReplies));
    out.sample("morvanel_list_replies_total", "{form=\"parts\"}", static_cast<long double>(c.partListReplies));
    out.single("morvanel_banlist_deliveries_total", "counter", "Ban-list deliveries to game servers.",
               static_cast<long double>(c.banlistDeliveries));
    out.single("morvanel_banlist_resends_total", "counter",
               "Servers marked for a resend because they had not acknowledged their ban list.",
               static_cast<long double>(c.banlistResends));
    out.family("morvanel_refusals_total", "counter", "Datagrams refused or dropped, by the gate that stopped them.");
    for (const GateName& gate : gateNames) {
        std::string labels = std::string("{gate=\"") + gate.name + "\"}";
        // Indexed by the gate stored in the row, not by the row's position.
        out.sample("morvanel_refusals_total", labels.c_str(), static_cast<long double>(c.refusals[gate.gate]));
    }
    out.family("morvanel_flood_queue_entries", "gauge", "Live entries of each flood and ignore ring.");
    out.sample("morvanel_flood_queue_entries", "{queue=\"flood\"}", static_cast<long double>(floodQueue.size()));
    out.sample("morvanel_flood_queue_entries", "{queue=\"ignore\"}", static_cast<long double>(ignoreQueue.size()));
    out.sample("morvanel_flood_queue_entries", "{queue=\"short_ignore\"}",
               static_cast<long double>(shortIgnoreQueue.size()));
    out.single("morvanel_last_reload_timestamp_seconds", "gauge", "When the IP lists were last loaded.",
               static_cast<long double>(c.lastReloadTime));
    out.single("morvanel_last_reload_duration_seconds", "gauge", "How long the last load of the IP lists took.",
               static_cast<long double>(c.lastReloadMilliseconds) / 1000.0L);
    out.family("morvanel_log_lines_summed_total", "counter",
               "Lines of each kind left out and told in a count, under MORVANEL_LOG_REPEATS.");
    // Walks the enum by number, which works because its values run from 0 up to Count without
    // gaps.
    for (int kind = 0; kind < static_cast<int>(RepeatedLine::Count); ++kind) {
        const auto line = static_cast<RepeatedLine>(kind);
        std::string labels = std::string("{kind=\"") + MASTER_RepeatedLineName(line) + "\"}";
        out.sample("morvanel_log_lines_summed_total", labels.c_str(), static_cast<long double>(MASTER_LinesSummed(line)));
    }
    out.single("morvanel_log_lines_left_out_total", "counter",
               "Lines left out because the reader of the log fell 4 MiB behind.",
               static_cast<long double>(CONSOLE_LinesLeftOut()));
    out.single("morvanel_turn_longest_seconds", "gauge",
               "The longest turn of the main loop, without its wait for datagrams, since the last write of the "
               "metrics file (since start without one).",
               static_cast<long double>(c.longestTurnMilliseconds) / 1000.0L);
    return out.text();
}

void MASTER_WriteMetricsIfDue(std::int32_t now)
{
    // With an interval of 60 and a last write in second 5, the file is due again from second 65
    // on.
    const bool fileDue = !metrics.file.empty() && (!metrics.written || now - metrics.lastWritten >= metrics.interval);
    // Many turns can run within one second; comparing for a change of second keeps a busy loop
    // from building the text in each of them.
    const bool publishDue = metrics.endpoint && (!metrics.published || now != metrics.lastPublished);
    if (!fileDue && !publishDue)
        return;
    std::string text = MASTER_MetricsText();
    if (publishDue) {
        metrics.published = true;
        metrics.lastPublished = now;
        // The text is given away only when the file does not need it; otherwise a copy goes to the
        // endpoint and the original is written below.
        PLATFORM_Get().publishMetrics(fileDue ? text : std::move(text));
    }
    if (!fileDue)
        return;
    // Noted before the attempt, so a failing file is tried again after a full interval and not in
    // each turn.
    metrics.written = true;
    metrics.lastWritten = now;
    // Written beside and renamed over, so a reader never sees half a file;
    // what could not be written whole is not left beside it.
    const std::filesystem::path target(metrics.file);
    std::filesystem::path scratch = target;
    // Added to the whole name, so "a.prom" gives "a.prom.new" in the same directory. That keeps
    // the rename within one file system, where it can replace the target in one step.
    scratch += ".new";
    std::string error;
    bool opened = false;
    if (const int code = writeWhole(scratch, text, &opened); code != 0) {
        error = errorText(code);
    } else {
        std::error_code renamed;
        // Reached only when the scratch file was written and closed without error; a failure
        // before this leaves the previous metrics file in place.
        std::filesystem::rename(scratch, target, renamed);
        if (renamed)
            error = renamed.message();
    }
    if (!error.empty()) {
        std::error_code ignored;
        // When the open failed, whatever stands at that path was not made by this call and is left
        // alone. An error from the removal itself is dropped, as the write's own error is the one
        // to tell.
        if (opened)
            std::filesystem::remove(scratch, ignored);
        // Only the first failure in a row is told; the line about the file working again ends the
        // row.
        if (!metrics.failing)
            CONSOLE_Printf("* Metrics file %s could not be written: %s\n", metrics.file.c_str(), error.c_str());
        metrics.failing = true;
        // Leaves before the reset at the end, so the longest turn is carried over to the next
        // write that succeeds.
        return;
    }
    if (metrics.failing)
        CONSOLE_Printf("* Metrics file %s is written again.\n", metrics.file.c_str());
    metrics.failing = false;
    // A new span starts only once the file holds the old figure. Publishing to the endpoint alone
    // never gets here, so without a file the figure covers the whole run.
    masterCounters.longestTurnMilliseconds = 0;
}
