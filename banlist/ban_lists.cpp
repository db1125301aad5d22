#include "banlist/ban_lists.h"

#include "master/server_registry.h"
#include "platform/console.h"

IPList banList;
IPList whiteList;
IPList multiServerWhiteList;
IPList blockList;

namespace {
// What servers are sent of a list, plus the dates: comments are left out so
// that editing one does not make every server download the lists again.
std::string comparisonText(const IPList& list)
{
    std::string text;
    for (std::size_t index = 0; index < list.size(); ++index) {
        text += list.entryText(index, false, true, true);
        text += '-';
    }
    return text;
}

void loadReportingFailure(IPList& list, const std::string& fileName)
{
    if (!list.load(fileName))
        CONSOLE_Write(list.errorText().c_str());
}
}  // namespace

bool reparseAndCompare(IPList& list, const std::string& fileName)
{
    std::string before = comparisonText(list);
    loadReportingFailure(list, fileName);
    return comparisonText(list) != before;
}

void parseBanLists()
{
    bool banChanged = reparseAndCompare(banList, "banlist.txt");
    bool whiteChanged = reparseAndCompare(whiteList, "whitelist.txt");
    loadReportingFailure(multiServerWhiteList, "multiserver_whitelist.txt");
    loadReportingFailure(blockList, "blocklist.txt");

    CONSOLE_Printf("\nBan list: %d banned IPs, %d blocked IPs, %d exemptions.\n", static_cast<int>(banList.size()),
                   static_cast<int>(blockList.size()), static_cast<int>(whiteList.size()));
    CONSOLE_Printf("Multi-server exceptions: %d.\n", static_cast<int>(multiServerWhiteList.size()));

    if (banChanged || whiteChanged) {
        // Only verified servers: a server still being verified gets the lists when it is.
        for (auto& slot : serverList) {
            slot.second.banlistSent = false;
            slot.second.banlistAcknowledged = false;
        }
        CONSOLE_Write("Ban lists were changed since last refresh\n");
    }
}
