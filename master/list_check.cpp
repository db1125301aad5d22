/*
 * Checks the ban policy's list files without running the master: each is parsed with the parser's
 * findings collected, and each finding is printed with its file and line. The parser tells
 * character offsets, so a file with findings is read a second time to turn them into line numbers.
 * The worst result over all the files becomes the closing message and the returned status.
 */
#include "master/list_check.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "banlist/ban_lists.h"
#include "banlist/ip_file_parser.h"
#include "platform/console.h"

namespace {

// Where each line of the file begins, as the format ends lines: at LF, CR or
// CR LF. Read as text, as the parser reads it, so that the offsets it tells
// count the same characters (a system that turns CR LF into LF does so for both).
std::vector<std::uint64_t> lineStarts(const std::string& path)
{
    std::ifstream file(path);
    // A file that cannot be opened gives an empty text here, and so the single start 0.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::uint64_t> starts = {0};
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Steps onto the LF of a CR LF so that the pair ends one line, not two: "a\r\nb" gives the
        // starts 0 and 3.
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            ++at;
        if (text[at] == '\n' || text[at] == '\r')
            starts.push_back(at + 1);
    }
    return starts;
}

std::size_t lineOf(const std::vector<std::uint64_t>& starts, std::uint64_t offset)
{
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
}

}  // namespace

int MASTER_CheckLists(const char* directory)
{
    // The list files are then opened by their bare names, so the working directory of the whole
    // process changes, and stays changed after the return. Null checks the directory the process
    // is already in.
    if (directory != nullptr) {
        std::error_code failed;
        std::filesystem::current_path(directory, failed);
        if (failed) {
            CONSOLE_Printf("\\cdThe lists cannot be checked: %s cannot be entered: %s.\n", directory,
                           failed.message().c_str());
            return MASTER_CHECK_UNREADABLE;
        }
    }
    // The status only ever rises through std::max, which relies on the constants being ordered
    // from clean through findings to unreadable; a later clean file cannot hide an earlier
    // failure.
    int status = MASTER_CHECK_CLEAN;
    std::size_t toLookAt = 0;
    ListLoadContext context;
    for (const BanListFile& file : banListFiles) {
        std::vector<ListFinding> findings;
        context.findings = &findings;
        IPFileParser parser;
        parser.maxEntries = IPLIST_MOST_ENTRIES;
        parser.context = &context;
        std::vector<IPListEntry> entries;
        if (!parser.parseIPList(file.name, entries)) {
            context.print(parser.errorText);
            // A parse that fails with the entry count at its maximum met a file too long, not an
            // unreadable one: that counts as one more thing to look at. With fewer entries the
            // file itself failed.
            const bool unread = parser.entryCount < parser.maxEntries;
            status = std::max(status, unread ? MASTER_CHECK_UNREADABLE : MASTER_CHECK_FINDINGS);
            if (!unread)
                ++toLookAt;
        }
        if (findings.empty())
            continue;
        status = std::max(status, MASTER_CHECK_FINDINGS);
        toLookAt += findings.size();
        const std::vector<std::uint64_t> starts = lineStarts(file.name);
        for (const ListFinding& finding : findings)
            CONSOLE_Printf("%s:%zu: %s\n", file.name, lineOf(starts, finding.offset), finding.why.c_str());
    }
    context.print(context.leftOutLine());
    // Only the worst status gets a closing message: with one file missing and three findings in
    // another, the findings are listed above but their total is not printed.
    switch (status) {
    case MASTER_CHECK_CLEAN:
        CONSOLE_Write("The lists are clean: every line gives an entry that can match, or none by design.\n");
        break;
    case MASTER_CHECK_FINDINGS:
        CONSOLE_Printf("The lists hold %zu line%s to look at; a load takes them as told above.\n", toLookAt,
                       toLookAt == 1 ? "" : "s");
        break;
    default:
        CONSOLE_Write("\\cdA list file is missing or cannot be read: a load would leave its list empty.\n");
        break;
    }
    return status;
}
