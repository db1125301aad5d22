/*
 * Keeps the service manager informed through short text messages, with all progress held in one
 * static record. MASTER_StartServiceNotify resets that record and opens the notifier; while it is
 * not open, the notify calls return without sending. MASTER_NotifyServiceManager then decides from
 * the record and the clock whether READY, a changed status or a heartbeat goes out. A reload
 * clears the ready flag, which lets a later turn send READY again. MASTER_LimitWaitForHeartbeat
 * shortens the loop's wait so that the next heartbeat is not late.
 */
#include "master/service_notify.h"

#include <cstdlib>

#include "banlist/ban_lists.h"
#include "master/list_reload.h"
#include "master/server_registry.h"
#include "network/udp.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

struct NotifyState {
    bool listening = false;
    // READY went, and no RELOADING since.
    bool ready = false;
    // Stays set through reloads, so a reload requested while another runs is still announced.
    bool everReady = false;
    bool failureTold = false;
    std::uint64_t heartbeatPace = 0;  // milliseconds; 0 without a watchdog
    // Tells "none sent yet" from a heartbeat sent at time 0; the first one goes without waiting
    // for the pace.
    bool heartbeatSent = false;
    std::uint64_t lastHeartbeat = 0;
    bool statusLooked = false;
    std::uint64_t lastStatusLook = 0;
    std::string status;  // as last sent
};
NotifyState notify;

// A send that fails is told once; the next ones are still tried, as the
// manager may only have been slow to read.
void send(const std::string& text)
{
    Platform& platform = PLATFORM_Get();
    // The send comes first in the condition, so it is tried even after a failure has been told.
    if (platform.notifyServiceManager(text.c_str()) || notify.failureTold)
        return;
    notify.failureTold = true;
    CONSOLE_Printf("* Notification to the service manager failed: %s\n", platform.errorText(platform.errorNumber()));
}

// Digits only, and more than 0; anything else leaves the watchdog off.
std::uint64_t watchdogMicroseconds()
{
    const char* text = std::getenv("WATCHDOG_USEC");
    std::uint64_t microseconds = 0;
    return text != nullptr && TEXT_ReadDigits(text, 19, &microseconds) ? microseconds : 0;
}

const char* plural(std::size_t count, const char* one, const char* many)
{
    return count == 1 ? one : many;
}

}  // namespace

std::string MASTER_ServiceStatus()
{
    const std::size_t servers = serverList.size();
    const std::size_t bans = banList.size();
    const std::size_t exemptions = whiteList.size();
    const std::size_t multiServer = multiServerWhiteList.size();
    const std::size_t blocks = blockList.size();
    auto count = [](std::size_t value) { return static_cast<unsigned long long>(value); };
    const std::uint16_t port = NETWORK_BoundPort();
    const std::string bound = port != 0 ? CONSOLE_Format("port %u; ", static_cast<unsigned>(port)) : "no port yet; ";
    return bound + CONSOLE_Format("%llu %s listed; lists: %llu %s, %llu %s, %llu multi-server %s, %llu %s", count(servers),
                          plural(servers, "server", "servers"), count(bans), plural(bans, "ban", "bans"),
                          count(exemptions), plural(exemptions, "exemption", "exemptions"), count(multiServer),
                          plural(multiServer, "exemption", "exemptions"), count(blocks),
                          plural(blocks, "block", "blocks"));
}

void MASTER_StartServiceNotify()
{
    notify = NotifyState{};
    notify.listening = PLATFORM_Get().openServiceNotifier();
    if (const std::uint64_t interval = watchdogMicroseconds(); interval != 0) {
        // Dividing by 2000 turns microseconds into milliseconds and halves them: 500000 gives 250,
        // and 30000000 gives 15000, which the cap below cuts to 1000. An interval under 2000 gives
        // 0, raised to 1 because 0 means no watchdog.
        const std::uint64_t half = interval / 2000u;
        notify.heartbeatPace = half < MASTER_LONGEST_HEARTBEAT_PACE ? (half == 0 ? 1 : half)
                                                                    : MASTER_LONGEST_HEARTBEAT_PACE;
    }
}

void MASTER_NotifyReloading()
{
    if (!notify.listening || !notify.everReady)
        return;
    // With this cleared, READY goes again at the first turn that finds the socket bound and no
    // reload running.
    notify.ready = false;
    send(CONSOLE_Format("RELOADING=1\nMONOTONIC_USEC=%llu",
                        static_cast<unsigned long long>(PLATFORM_Get().microseconds())));
}

void MASTER_NotifyStopping()
{
    if (!notify.listening || !notify.everReady)
        return;
    send("STOPPING=1");
}

void MASTER_NotifyServiceManager()
{
    if (!notify.listening)
        return;
    const std::uint64_t now = PLATFORM_Get().milliseconds();
    if (!notify.ready && NETWORK_SocketBound() && !MASTER_ListReloadRunning()) {
        notify.ready = true;
        notify.everReady = true;
        // Kept as the last status sent, so the next look does not repeat what READY carried.
        notify.status = MASTER_ServiceStatus();
        notify.statusLooked = true;
        notify.lastStatusLook = now;
        send("READY=1\nSTATUS=" + notify.status);
    } else if (!notify.statusLooked || now - notify.lastStatusLook >= MASTER_STATUS_PERIOD) {
        notify.statusLooked = true;
        // Set even when the text turns out unchanged, so the status is built at most once per
        // period.
        notify.lastStatusLook = now;
        std::string status = MASTER_ServiceStatus();
        if (status != notify.status) {
            notify.status = std::move(status);
            send("STATUS=" + notify.status);
        }
    }
    // Does not depend on readiness: heartbeats also go before the first READY and during a reload.
    if (notify.heartbeatPace != 0 && (!notify.heartbeatSent || now - notify.lastHeartbeat >= notify.heartbeatPace)) {
        notify.heartbeatSent = true;
        // Counted from now, not from the due time, so a late turn sends one heartbeat and no burst
        // to catch up.
        notify.lastHeartbeat = now;
        send("WATCHDOG=1");
    }
}

int MASTER_LimitWaitForHeartbeat(int wait)
{
    if (!notify.listening || notify.heartbeatPace == 0 || !notify.heartbeatSent)
        return wait;
    const std::uint64_t due = notify.lastHeartbeat + notify.heartbeatPace;
    const std::uint64_t now = PLATFORM_Get().milliseconds();
    const std::uint64_t left = due > now ? due - now : 0;
    // With the last heartbeat at 5000, a pace of 250 and now at 5100, 150 are left, so a wait of
    // 1000 becomes 150. A negative wait converts to a huge unsigned value, so the time left is
    // returned instead.
    return left < static_cast<std::uint64_t>(wait) ? static_cast<int>(left) : wait;
}

void MASTER_ResetServiceNotify()
{
    notify = NotifyState{};
}
