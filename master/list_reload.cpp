#include "master/list_reload.h"

#include <ctime>

#include "banlist/ban_lists.h"
#include "master/metrics.h"
#include "master/server_registry.h"
#include "platform/console.h"
#include "platform/platform.h"

void MASTER_ReloadLists()
{
    const std::uint64_t started = PLATFORM_Get().milliseconds();
    if (parseBanLists()) {
        // Only verified servers: a server still being verified gets the lists when it is.
        for (auto& slot : serverList) {
            slot.second.banlistSent = false;
            slot.second.banlistAcknowledged = false;
        }
        MASTER_NoteDeliveriesDue();
        CONSOLE_Write("Ban lists were changed since last refresh\n");
    }
    masterCounters.lastReloadTime = static_cast<std::int64_t>(std::time(nullptr));
    masterCounters.lastReloadMilliseconds = PLATFORM_Get().milliseconds() - started;
}
