// morvanel-query: the master seen from outside. `list` asks as a launcher,
// `check` does the same for a monitoring system, `banlist` announces itself
// as a game server that does not enforce the ban list and receives the list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "query/replies.h"

namespace query {

enum class Verb { List, Check, Banlist };

struct QueryOptions {
    Verb verb = Verb::List;
    std::string target;  // HOST[:PORT] as given
    std::string host;
    std::uint16_t port = 0;  // host order
    bool single = false;
    bool json = false;
    int minServers = 1;
    int timeoutMilliseconds = 3000;
    std::int32_t revision = 2907;
    std::string diffDirectory;  // empty: no comparison
    std::string source;         // the local IPv4 address to send from; empty: the system's choice
};

// Exit statuses: `check` follows the monitoring-plugin convention; the other
// verbs give 0 for a result and QUERY_TROUBLE for any failure (with --diff,
// QUERY_DIFFERENT when the lists differ from the files).
constexpr int QUERY_OK = 0;
constexpr int QUERY_DIFFERENT = 1;
constexpr int QUERY_TROUBLE = 2;
constexpr int CHECK_OK = 0;
constexpr int CHECK_WARNING = 1;
constexpr int CHECK_CRITICAL = 2;
constexpr int CHECK_UNKNOWN = 3;

constexpr std::uint16_t QUERY_DEFAULT_PORT = 15300;
constexpr int QUERY_LONGEST_TIMEOUT = 600 * 1000;

// What the command line asks for. On false `error` says why; `answer` is set
// instead when the command line asks only for the usage or the version.
struct CommandLine {
    QueryOptions options;
    std::string answer;
    std::string error;
};
bool QUERY_ParseCommandLine(int argc, const char* const* argv, CommandLine& line);
const char* QUERY_Usage();

// The text of a JSON string, quotes included.
std::string QUERY_JsonString(const std::string& text);

// Runs the command line; the result goes to `out`, diagnostics to `err`.
int QUERY_Main(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// The comparison of received entries with a file's, as multisets.
struct ListDifference {
    std::vector<std::string> onlyInFile;
    std::vector<std::string> onlyFromMaster;
    bool same() const { return onlyInFile.empty() && onlyFromMaster.empty(); }
};
ListDifference QUERY_Compare(const std::vector<std::string>& fromFile, const std::vector<std::string>& fromMaster);

}  // namespace query
