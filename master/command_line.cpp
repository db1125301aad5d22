/*
 * Supplies the fixed answers to a lone --version or --help and turns the text of a port setting
 * into a number. The functions share no state and print nothing: the caller prints the answer or
 * acts on the false.
 */
#include "master/command_line.h"

#include <cstring>

#include "platform/text.h"

namespace {

// The version is joined on as the text is compiled, so MORVANEL_VERSION has to be a string
// literal.
const char versionText[] = "morvanel-master " MORVANEL_VERSION "\n";

// The numbers in this text are typed by hand, so a changed default, range or exit status has to be
// changed here too; the port range is the one MASTER_ReadPort tests.
const char helpText[] =
    "Usage: morvanel-master [FIRST [-useip ADDRESS]]\n"
    "       morvanel-master --version | --help\n"
    "       morvanel-master --check [DIR]   check the four lists of DIR (the working\n"
    "                             directory) as a load reads them: 0 clean, 1 lines to\n"
    "                             look at, 2 a file missing or unreadable\n"
    "\n"
    "Keeps the list of game servers on one UDP port and enforces the ban policy of\n"
    "banlist.txt, whitelist.txt, multiserver_whitelist.txt and blocklist.txt, read\n"
    "from the working directory. The words count by their place; any other is ignored.\n"
    "  FIRST                      -DontHideBanIgnoringServers (any case) lists servers\n"
    "                             that do not enforce the ban list; any other word hides them\n"
    "  -useip ADDRESS             as the second and third words: bind to this IPv4 address\n"
    "\n"
    "Environment:\n"
    "  MORVANEL_PORT              the first UDP port tried, 1 to 65535 (15300 when unset);\n"
    "                             when it is taken, the next ones upward\n"
    "  MORVANEL_PORT_SCAN         no: that port only, or the start ends with status 1\n"
    "  MORVANEL_LOG_REPEATS       N: at most N lines of each kind an outsider's datagram\n"
    "                             causes, a second; the rest counted in one line\n"
    "  MORVANEL_METRICS_FILE      write the counters for monitoring to this file\n"
    "  MORVANEL_METRICS_INTERVAL  seconds between writes of that file, 1 to 3600 (60)\n"
    "  MORVANEL_METRICS_LISTEN    serve the counters over HTTP at this address and port\n"
    "  NOTIFY_SOCKET, WATCHDOG_USEC, JOURNAL_STREAM\n"
    "                             set by the service manager: readiness, status and\n"
    "                             watchdog messages; log lines marked with their priority\n"
    "\n"
    "Signals:\n"
    "  SIGHUP                     read the four list files again now (they are read again\n"
    "                             every 901 seconds in any case)\n"
    "  SIGTERM, SIGINT            stop after the turn under way, every line written\n";

}  // namespace

// The texts returned are static: they stay valid for the whole run and must not be freed.
const char* MASTER_CommandLineAnswer(int argc, const char* const* argv)
{
    // The program name counts, so 2 means exactly one word after it. The test also guards argv[1],
    // which is null when argc is 1; "--help x" has an argc of 3 and gets null.
    if (argc != 2)
        return nullptr;
    if (std::strcmp(argv[1], "--version") == 0)
        return versionText;
    if (std::strcmp(argv[1], "--help") == 0)
        return helpText;
    return nullptr;
}

bool MASTER_ReadPort(const char* text, std::uint16_t fallback, std::uint16_t* port)
{
    // Only the fallback skips the range test, so it is the caller's to choose well.
    if (text == nullptr || *text == '\0') {
        *port = fallback;
        return true;
    }
    // Leading zeros are a whole number still; their count must not overflow the check.
    while (text[0] == '0' && text[1] != '\0')
        ++text;
    // Kept wider than the port so that the range is tested before the narrowing: 65536 cut to 16
    // bits would become 0. The loop above makes "00080" into "80" but leaves the last zero of
    // "000", which is then refused as below 1. On a refusal *port is left as it was.
    std::uint64_t value = 0;
    if (!TEXT_ReadDigits(text, 5, &value) || value < 1 || value > 65535)
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}
