#include "banlist/ban_lists.h"

#include <cstring>

#include "banlist/ip_file_parser.h"
#include "platform/console.h"

IPList banList;
IPList whiteList;
IPList multiServerWhiteList;
IPList blockList;

namespace {
// What servers are sent of a list, plus the dates: comments are left out so
// that editing one does not make every server download the lists again.
std::string comparisonText(const IPListEntries& entries)
{
    std::string text;
    IPListTextWriter writer(entries);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        writer.append(index, false, true, true, text);
        text += '-';
    }
    return text;
}

// Whether both lists have the same comparison text, entry by entry: equal
// octet texts and equal expirations give equal entry texts, so only dates
// that differ are converted and compared as texts.
bool sameComparisonText(const IPListEntries& before, const IPListEntries& after)
{
    if (before.oddOctetTexts() || after.oddOctetTexts())
        return comparisonText(before) == comparisonText(after);
    if (before.size() != after.size())
        return false;
    IPListTextWriter beforeDates(before);
    IPListTextWriter afterDates(after);
    for (std::size_t index = 0; index < before.size(); ++index) {
        for (int octet = 0; octet < 4; ++octet) {
            if (std::memcmp(before.octetText(index, octet), after.octetText(index, octet), 3) != 0)
                return false;
        }
        std::int64_t was = before.expiration(index);
        std::int64_t is = after.expiration(index);
        if (was == is)
            continue;
        const char* wasText = beforeDates.dateText(was);
        const char* isText = afterDates.dateText(is);
        if (wasText == nullptr || isText == nullptr ? wasText != isText : std::strcmp(wasText, isText) != 0)
            return false;
    }
    return true;
}

// A load's lines go where its context sends them: with none, to the console.
void loadReportingFailure(IPList& list, const std::string& fileName, ListLoadContext& context)
{
    if (!list.load(fileName, &context))
        context.print(list.errorText());
}
}  // namespace

bool reparseAndCompare(IPList& list, const std::string& fileName)
{
    const IPListEntries before = list.entries().withoutComments();
    ListLoadContext direct;
    loadReportingFailure(list, fileName, direct);
    return !sameComparisonText(before, list.entries());
}

const BanListFile banListFiles[BanListLoad::fileCount] = {
    {&banList, "banlist.txt", true},
    {&whiteList, "whitelist.txt", true},
    {&multiServerWhiteList, "multiserver_whitelist.txt", false},
    {&blockList, "blocklist.txt", false},
};

void loadNextBanList(BanListLoad& load)
{
    loadReportingFailure(load.list, banListFiles[load.file].name, load.context);
}

bool installNextBanList(BanListLoad& load)
{
    const BanListFile& file = banListFiles[load.file];
    if (file.sentToServers && !sameComparisonText(file.list->entries(), load.list.entries()))
        load.changed = true;
    std::swap(*file.list, load.list);
    // The list that was in use is freed now, so the next file is read beside
    // four lists only.
    load.list = IPList();
    ++load.file;

    // The lines stay kept, so that the bound counts those of all four files.
    CONSOLE_Write(load.lines.c_str() + load.linesPrinted);
    load.linesPrinted = load.lines.size();
    if (!load.finished())
        return false;

    CONSOLE_Write(load.context.leftOutLine().c_str());
    CONSOLE_Printf("\nBan list: %d banned IPs, %d blocked IPs, %d exemptions.\n", static_cast<int>(banList.size()),
                   static_cast<int>(blockList.size()), static_cast<int>(whiteList.size()));
    CONSOLE_Printf("Multi-server exceptions: %d.\n", static_cast<int>(multiServerWhiteList.size()));
    return true;
}

bool parseBanLists()
{
    BanListLoad load;
    do
        loadNextBanList(load);
    while (!installNextBanList(load));
    return load.changed;
}
