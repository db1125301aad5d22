/*
 * Turns the running counts into the text format that monitoring collectors read, and puts that
 * text in a file at a set interval. The settings come from the environment once, in
 * MASTER_StartMetrics, and live in the private `metrics`; the counts are in the global
 * masterCounters. MASTER_WriteMetricsIfDue, given the master clock, decides whether a write is
 * due, has MASTER_MetricsText build everything in memory, and swaps the result into place. Without
 * a file name the counts still run but nothing reaches the disk.
 */
#include "master/metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "banlist/ban_lists.h"
#include "master/flood_queue.h"
#include "master/server_registry.h"
#include "network/udp.h"
#include "platform/console.h"

MasterCounters masterCounters;

namespace {

constexpr std::int32_t defaultInterval = 60;
constexpr long shortestInterval = 1;
constexpr long longestInterval = 3600;

struct MetricsState {
    std::int32_t interval = defaultInterval;
    std::string file;  // empty: nothing is written
    // False until the first attempt, which is therefore due at once whatever the clock says.
    bool written = false;
    std::int32_t lastWritten = 0;
    // The last write failed and said so: the next line about the file is the
    // one that says it works again.
    bool failing = false;
};
MetricsState metrics;

std::string errorText(int code)
{
    return std::error_code(code, std::generic_category()).message();
}

// The C library's error number of the call that just failed (EIO where it set none).
int failure()
{
    // Zero would read as success in writeWhole's result, so a failure without a number becomes
    // EIO.
    return errno != 0 ? errno : EIO;
}

// Writes the text to `path`; the C library's error number on failure, 0 on
// success. `opened` tells whether the file was made (or emptied) here.
int writeWhole(const std::filesystem::path& path, const std::string& text, bool* opened)
{
    // A number left by an earlier call would otherwise be reported for a failure here that sets
    // none.
    errno = 0;
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    *opened = file != nullptr;
    if (file == nullptr)
        return failure();
    int error = 0;
    // The flush pushes out what the C library still buffers, so a full disk shows here and not
    // only at the close.
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)
        error = failure();
    if (std::fclose(file) != 0 && error == 0)
        error = failure();
    return error;
}

struct GateName {
    MasterGate gate;
    const char* name;
};

// Each row carries its own gate, so their order is free. A new gate needs a row before the check
// below passes; that check compares only the number of rows.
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
static_assert(sizeof(gateNames) / sizeof(gateNames[0]) == GATE_COUNT, "every gate has its name");

// Builds the text line by line. A family's two header lines come before its samples, and all
// samples of one family follow each other, an order the callers keep.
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
    void sample(const char* name, const char* labels, long double value)
    {
        char number[64];
        // Seventeen significant digits keep whole numbers below 10^17 in plain digits: 1700000000
        // prints as such, where the default six would give 1.7e+09.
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

void MASTER_StartMetrics()
{
    const char* path = std::getenv("MORVANEL_METRICS_FILE");
    MASTER_ResetMetrics();
    metrics.file = path != nullptr ? path : "";
    if (const char* interval = std::getenv("MORVANEL_METRICS_INTERVAL")) {
        char* end = nullptr;
        // strtol reports overflow only through errno and does not clear it on success, so an old
        // value must go first.
        errno = 0;
        const long seconds = std::strtol(interval, &end, 10);
        // The whole text must be a number: an empty one fails at `end != interval`, "60s" at the
        // leftover `s`, and "0" or "3601" at the range. The default set by the reset above then
        // stays.
        if (errno == 0 && end != interval && *end == '\0' && seconds >= shortestInterval && seconds <= longestInterval)
            metrics.interval = static_cast<std::int32_t>(seconds);
        else
            std::fprintf(stderr, "MORVANEL_METRICS_INTERVAL=%s is not a number of seconds from 1 to 3600: using %d\n",
                         interval, defaultInterval);
    }
}

void MASTER_ResetMetrics()
{
    // Forgets the file name as well, so nothing is written until MASTER_StartMetrics runs again;
    // masterCounters is not touched.
    metrics = MetricsState{};
}

void MASTER_NoteTurn(std::uint64_t milliseconds)
{
    if (milliseconds > masterCounters.longestTurnMilliseconds)
        masterCounters.longestTurnMilliseconds = milliseconds;
}

std::string MASTER_MetricsText()
{
    const MasterCounters& c = masterCounters;
    MetricsText out;
    out.single("morvanel_servers_listed", "gauge", "Verified game servers in the server list.",
               static_cast<long double>(serverList.size()));
    out.single("morvanel_servers_pending_verification", "gauge", "Game servers that have not answered their verification yet.",
               static_cast<long double>(verificationList.size()));
    out.family("morvanel_list_entries", "gauge", "Entries of each IP list as last loaded.");
    out.sample("morvanel_list_entries", "{list=\"banlist\"}", static_cast<long double>(banList.size()));
    out.sample("morvanel_list_entries", "{list=\"whitelist\"}", static_cast<long double>(whiteList.size()));
    out.sample("morvanel_list_entries", "{list=\"multiserver_whitelist\"}",
               static_cast<long double>(multiServerWhiteList.size()));
    out.sample("morvanel_list_entries", "{list=\"blocklist\"}", static_cast<long double>(blockList.size()));
    out.single("morvanel_datagrams_received_total", "counter", "Datagrams taken in and decoded.",
               static_cast<long double>(c.datagramsReceived));
    out.single("morvanel_datagrams_sent_total", "counter", "Datagrams handed to the socket.",
               static_cast<long double>(NETWORK_SendCount()));
    const std::int64_t drops = NETWORK_ReceiveDrops();
    // A negative count leaves the whole family out, so a collector sees no figure instead of a
    // false one.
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
    out.single("morvanel_turn_longest_seconds", "gauge",
               "The longest turn of the main loop, without its wait for datagrams, since the last write of this file.",
               static_cast<long double>(c.longestTurnMilliseconds) / 1000.0L);
    return out.text();
}

void MASTER_WriteMetricsIfDue(std::int32_t now)
{
    // With an interval of 60 and a last attempt at 120, second 179 returns here and second 180
    // writes.
    if (metrics.file.empty() || (metrics.written && now - metrics.lastWritten < metrics.interval))
        return;
    // Noted before the attempt, so a failing write is tried again after a full interval and not on
    // every turn.
    metrics.written = true;
    metrics.lastWritten = now;
    // Written beside and renamed over, so a reader never sees half a file;
    // what could not be written whole is not left beside it.
    const std::filesystem::path target(metrics.file);
    std::filesystem::path scratch = target;
    // Appends to the name itself: `a.prom` gives `a.prom.new` in the same directory, which suits
    // the rename, as that cannot cross file systems.
    scratch += ".new";
    std::string error;
    bool opened = false;
    if (const int code = writeWhole(scratch, MASTER_MetricsText(), &opened); code != 0) {
        error = errorText(code);
    } else {
        std::error_code renamed;
        std::filesystem::rename(scratch, target, renamed);
        if (renamed)
            error = renamed.message();
    }
    if (!error.empty()) {
        std::error_code ignored;
        // A scratch file that could not be opened was not made here and is left alone. A failed
        // removal is ignored, as the write's own error is the one to report.
        if (opened)
            std::filesystem::remove(scratch, ignored);
        if (!metrics.failing)
            CONSOLE_Printf("* Metrics file %s could not be written: %s\n", metrics.file.c_str(), error.c_str());
        metrics.failing = true;
        // Leaves the longest turn standing, so the next successful write still covers the time
        // since the last one.
        return;
    }
    if (metrics.failing)
        CONSOLE_Printf("* Metrics file %s is written again.\n", metrics.file.c_str());
    metrics.failing = false;
    // The text just written held this value; the next period starts afresh.
    masterCounters.longestTurnMilliseconds = 0;
}
