#include "master/list_reload.h"

#include <atomic>
#include <ctime>
#include <memory>

#include "banlist/ban_lists.h"
#include "master/metrics.h"
#include "master/server_registry.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

// One load on its way. The task aside writes `load` and then `done`; the
// loop reads `load` only once it has seen `done`.
struct ListLoadJob {
    BanListLoad load;
    std::atomic<bool> done{false};
    std::uint64_t started = 0;  // milliseconds
};

std::shared_ptr<ListLoadJob> running;
bool reloadKept = false;

void startLoad(const char* line)
{
    if (line != nullptr)
        CONSOLE_Write(line);
    auto job = std::make_shared<ListLoadJob>();
    job->started = PLATFORM_Get().milliseconds();
    running = job;
    PLATFORM_Get().runAside([job] {
        loadBanLists(job->load);
        job->done.store(true, std::memory_order_release);
    });
}

}  // namespace

void MASTER_StartListReload(const char* line)
{
    if (running != nullptr) {
        reloadKept = true;
        return;
    }
    startLoad(line);
}

bool MASTER_ListReloadRunning()
{
    return running != nullptr;
}

bool MASTER_ListReloadDone()
{
    return running != nullptr && running->done.load(std::memory_order_acquire);
}

void MASTER_FinishListReload()
{
    // A kept request's load may be done at once (where tasks run in place).
    while (MASTER_ListReloadDone()) {
        std::shared_ptr<ListLoadJob> job = std::move(running);
        running = nullptr;
        if (installBanLists(job->load)) {
            // Only verified servers: a server still being verified gets the lists when it is.
            for (auto& slot : serverList) {
                slot.second.banlistSent = false;
                slot.second.banlistAcknowledged = false;
            }
            MASTER_NoteDeliveriesDue();
            CONSOLE_Write("Ban lists were changed since last refresh\n");
        }
        masterCounters.lastReloadTime = static_cast<std::int64_t>(std::time(nullptr));
        masterCounters.lastReloadMilliseconds = PLATFORM_Get().milliseconds() - job->started;
        // The lists that were in use are freed here, not kept until the next load.
        job.reset();
        if (reloadKept) {
            reloadKept = false;
            startLoad("~ Reparsing the ban lists...\n");
        }
    }
}

void MASTER_ReloadLists()
{
    MASTER_StartListReload(nullptr);
    PLATFORM_Get().waitAside(MASTER_FIRST_LOAD_WAIT);
    MASTER_FinishListReload();
}
