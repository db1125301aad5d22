#include "master/list_reload.h"

#include <atomic>
#include <ctime>
#include <memory>

#include "banlist/ban_lists.h"
#include "master/banlist_delivery.h"
#include "master/metrics.h"
#include "master/server_registry.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

// One load on its way, a file at a time. The task aside reads a file into
// `load` and then sets `fileRead`; the loop touches `load` only once it has
// seen `fileRead`, and starts the next file's task only after it put this
// file in place.
struct ListLoadJob {
    BanListLoad load;
    std::atomic<bool> fileRead{false};
    std::uint64_t started = 0;  // milliseconds
};

struct ReloadState {
    std::shared_ptr<ListLoadJob> running;
    // A request came while a load ran: one more load follows it.
    bool reloadKept = false;
};
ReloadState reload;

void readNextFileAside(const std::shared_ptr<ListLoadJob>& job)
{
    job->fileRead.store(false, std::memory_order_relaxed);
    PLATFORM_Get().runAside([job] {
        loadNextBanList(job->load);
        job->fileRead.store(true, std::memory_order_release);
    });
}

void startLoad(const char* line)
{
    if (line != nullptr)
        CONSOLE_Write(line);
    auto job = std::make_shared<ListLoadJob>();
    job->started = PLATFORM_Get().milliseconds();
    reload.running = job;
    readNextFileAside(job);
}

}  // namespace

void MASTER_StartListReload(const char* line)
{
    if (reload.running != nullptr) {
        reload.reloadKept = true;
        return;
    }
    startLoad(line);
}

bool MASTER_ListReloadRunning()
{
    return reload.running != nullptr;
}

bool MASTER_ListReloadDone()
{
    return reload.running != nullptr && reload.running->fileRead.load(std::memory_order_acquire);
}

void MASTER_FinishListReload()
{
    // Where tasks run in place, the next file, and a kept request's load, are
    // read at once: a whole load is put in place here.
    while (MASTER_ListReloadDone()) {
        // Until the last file is in place, requests are judged by the new
        // lists already in place and the old ones of the files still to
        // come: a few milliseconds for files without names, as long as the
        // look-ups take for a file with names. The price of holding one list
        // beyond those in use rather than four.
        if (!installNextBanList(reload.running->load)) {
            readNextFileAside(reload.running);
            continue;
        }
        std::shared_ptr<ListLoadJob> job = std::move(reload.running);
        reload.running = nullptr;
        if (job->load.changed) {
            // Only verified servers: a server still being verified gets the lists when it is.
            for (auto& slot : serverList)
                MASTER_OweBanList(slot.second);
            CONSOLE_Write("Ban lists were changed since last refresh\n");
        }
        masterCounters.lastReloadTime = static_cast<std::int64_t>(std::time(nullptr));
        masterCounters.lastReloadMilliseconds = PLATFORM_Get().milliseconds() - job->started;
        job.reset();
        if (reload.reloadKept) {
            reload.reloadKept = false;
            startLoad("~ Reparsing the ban lists...\n");
        }
    }
}

void MASTER_ReloadLists()
{
    // The bound is for the four files together.
    Platform& platform = PLATFORM_Get();
    const std::uint64_t deadline = platform.milliseconds() + MASTER_FIRST_LOAD_WAIT;
    MASTER_StartListReload(nullptr);
    while (MASTER_ListReloadRunning()) {
        const std::uint64_t now = platform.milliseconds();
        if (now >= deadline)
            break;
        const bool ended = platform.waitAside(static_cast<int>(deadline - now));
        MASTER_FinishListReload();
        if (!ended)
            break;
    }
}

void MASTER_ResetListReload()
{
    // A task still reading aside keeps its own hold on its load.
    reload = ReloadState{};
}
