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

void loadReportingFailure(IPList& list, const std::string& fileName)
{
    if (!list.load(fileName))
        CONSOLE_Write(list.errorText().c_str());
}
}  // namespace

bool reparseAndCompare(IPList& list, const std::string& fileName)
{
    const IPListEntries before = list.entries().withoutComments();
    loadReportingFailure(list, fileName);
    return !sameComparisonText(before, list.entries());
}

void loadBanLists(BanListLoad& load)
{
    load.lines.clear();
    // The four files share one bound on the names that time out.
    ListLoadContext context(&load.lines);
    auto loadOne = [&context](IPList& list, const char* fileName) {
        if (!list.load(fileName, &context))
            context.print(list.errorText());
    };
    loadOne(load.banList, "banlist.txt");
    loadOne(load.whiteList, "whitelist.txt");
    loadOne(load.multiServerWhiteList, "multiserver_whitelist.txt");
    loadOne(load.blockList, "blocklist.txt");
    load.lines += context.leftOutLine();
}

bool installBanLists(BanListLoad& load)
{
    const bool banChanged = !sameComparisonText(banList.entries(), load.banList.entries());
    const bool whiteChanged = !sameComparisonText(whiteList.entries(), load.whiteList.entries());
    // The lists in use go with the load, which frees them.
    std::swap(banList, load.banList);
    std::swap(whiteList, load.whiteList);
    std::swap(multiServerWhiteList, load.multiServerWhiteList);
    std::swap(blockList, load.blockList);

    CONSOLE_Write(load.lines.c_str());
    CONSOLE_Printf("\nBan list: %d banned IPs, %d blocked IPs, %d exemptions.\n", static_cast<int>(banList.size()),
                   static_cast<int>(blockList.size()), static_cast<int>(whiteList.size()));
    CONSOLE_Printf("Multi-server exceptions: %d.\n", static_cast<int>(multiServerWhiteList.size()));

    return banChanged || whiteChanged;
}

bool parseBanLists()
{
    BanListLoad load;
    loadBanLists(load);
    return installBanLists(load);
}

