#include "master/master.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "banlist/ban_lists.h"
#include "master/banlist_delivery.h"
#include "master/command_line.h"
#include "master/dispatcher.h"
#include "master/flood_queue.h"
#include "master/list_check.h"
#include "master/list_reload.h"
#include "master/log_repeats.h"
#include "master/metrics.h"
#include "master/server_list.h"
#include "master/server_registry.h"
#include "master/service_notify.h"
#include "network/udp.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/turn_output.h"

std::int32_t masterClock = 0;
bool hideBanIgnoringServers = true;
NetBuffer sendBuffer;

namespace {

struct LoopState {
    // Its base is taken at its first reading.
    SecondsClock clock;
    std::int32_t lastListReload = 0;
    // The last turn left datagrams or deliveries for the next one.
    bool workLeft = false;
    bool stopping = false;
    // The turn's datagrams and lines in the order they were asked for; kept from
    // turn to turn for the capacity of its buffers.
    TurnOutput turnOutput;
};
LoopState loop;

bool sameOption(const char* argument, const char* option)
{
    return TEXT_CompareNoCase(argument, option) == 0;
}

}  // namespace

std::int32_t SecondsClock::read(std::uint64_t milliseconds)
{
    if (!haveBase_) {
        base_ = milliseconds;
        haveBase_ = true;
    }
    return static_cast<std::int32_t>((milliseconds - base_) / 1000u);
}

std::int32_t MASTER_GetClock()
{
    return loop.clock.read(PLATFORM_Get().milliseconds());
}

void MASTER_ResetLoop()
{
    // What a turn left open is written, as the turn's end would have done.
    if (loop.turnOutput.isOpen())
        loop.turnOutput.close();
    loop = LoopState{};
}

void MASTER_ResetProcess()
{
    // The loop's output first: what it still holds goes out while every
    // module it reaches is as the turn left it.
    MASTER_ResetLoop();

    masterClock = 0;
    hideBanIgnoringServers = true;
    masterCounters = MasterCounters{};
    // A fresh process has no buffers until start-up (and NETWORK_Construct) make them.
    if (sendBuffer.storage != nullptr)
        NETWORK_FreeBuffer(&sendBuffer);
    if (receiveBuffer.storage != nullptr)
        NETWORK_FreeBuffer(&receiveBuffer);
    // Fresh lists, each with a version never given before: the list version
    // counter has no reset, as a version must stay unique while any list or
    // the membership cache that keys on versions lives.
    for (IPList* list : {&banList, &whiteList, &multiServerWhiteList, &blockList})
        *list = IPList{};

    MASTER_ResetServerRegistry();
    MASTER_ResetFloodQueues();
    MASTER_ResetDispatcher();
    MASTER_ResetServerList();
    MASTER_ResetDelivery();
    MASTER_ResetListReload();
    MASTER_ResetLogRepeats();
    MASTER_ResetMetrics();
    MASTER_ResetServiceNotify();
    NETWORK_ResetUdp();
    PLATFORM_ResetTurnOutput();
    // Last, so that every line written above reaches the writer before it
    // stops. The writer thread ends here and a fresh one starts with the next
    // line, as in a fresh process.
    CONSOLE_ResetConsole();
}

bool MASTER_StopRequested()
{
    if (!loop.stopping)
        loop.stopping = PLATFORM_Get().takeStopRequest();
    return loop.stopping;
}

int MASTER_Stop()
{
    MASTER_TellRepeats(true);
    MASTER_NotifyStopping();
    PLATFORM_Get().stopMetricsEndpoint();
    CONSOLE_Write("=== Master server stopped. ===\n");
    CONSOLE_Drain(MASTER_STOP_DRAIN_MILLISECONDS);
    return 0;
}

int MASTER_Startup(int argc, const char* const* argv)
{
    PLATFORM_Get().prepareProcess();
    if (const char* answer = MASTER_CommandLineAnswer(argc, argv)) {
        CONSOLE_Write(answer);
        return 0;
    }
    // Alone on its command line, written so, as --version is.
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--check") == 0) {
        // Names are looked up through the socket layer, which some systems must start first.
        PLATFORM_Get().startSockets();
        return MASTER_CheckLists(argc == 3 ? argv[2] : nullptr);
    }
    // A port nobody expects is worse than none: the service manager shows the failure.
    const char* portText = std::getenv("MORVANEL_PORT");
    std::uint16_t port = MASTER_DEFAULT_PORT;
    if (!MASTER_ReadPort(portText, MASTER_DEFAULT_PORT, &port)) {
        NETWORK_PrintError(
            CONSOLE_Format("MORVANEL_PORT=\"%s\" is not a port number from 1 to 65535: the master does not start.",
                           portText)
                .c_str());
        return 1;
    }
    // Unset, the port scan of old; "no" for a service whose port is part of its name.
    const char* scanText = std::getenv("MORVANEL_PORT_SCAN");
    const bool scan = scanText == nullptr || scanText[0] == '\0' || TEXT_CompareNoCase(scanText, "yes") == 0;
    if (!scan && TEXT_CompareNoCase(scanText, "no") != 0) {
        NETWORK_PrintError(
            CONSOLE_Format("MORVANEL_PORT_SCAN=\"%s\" is neither yes nor no: the master does not start.", scanText)
                .c_str());
        return 1;
    }
    MASTER_StartServiceNotify();
    MASTER_StartLogRepeats();

    masterCounters.startTime = static_cast<std::int64_t>(std::time(nullptr));
    CONSOLE_Write("=== M O R V A N E L | Master ===\n");
    CONSOLE_Write("Revision: 120527-1046\n");
    CONSOLE_Printf("Port: %d\n\n", port);

    const char* bindAddressText = nullptr;
    if (argc >= 4 && sameOption(argv[2], "-useip"))
        bindAddressText = argv[3];
    NETWORK_BindExactly(!scan);
    NETWORK_Construct(port, bindAddressText);
    if (!scan && !NETWORK_SocketBound())
        return 1;

    NETWORK_InitBuffer(&sendBuffer, MASTER_SEND_BUFFER_SIZE, NET_BUFFER_WRITE);
    NETWORK_ClearBuffer(&sendBuffer);

    // The first load may wait on names for a while, within a bound; what it
    // has not done by then is put in place by the loop.
    CONSOLE_Write("Initializing ban list...\n");
    MASTER_ReloadLists();

    loop.lastListReload = MASTER_GetClock();
    MASTER_StartReceiptChecks(loop.lastListReload);

    if (argc >= 2 && sameOption(argv[1], "-DontHideBanIgnoringServers")) {
        CONSOLE_Write("Note: Servers that do not enforce our ban list are shown.\n");
        hideBanIgnoringServers = false;
    } else {
        CONSOLE_Write("Note: Servers that do not enforce our ban list are hidden.\n");
        hideBanIgnoringServers = true;
    }

    CONSOLE_Write("\n=== Master server started! ===\n");
    MASTER_StartMetrics();
    MASTER_WriteMetricsIfDue(masterClock);
    MASTER_NotifyServiceManager();
    return MASTER_STARTED;
}

void MASTER_RunTurn()
{
    masterClock = MASTER_GetClock();
    NETWORK_RetryBind(masterClock);

    NETWORK_WaitForPackets(
        MASTER_LimitWaitForHeartbeat(loop.workLeft ? 0 : MASTER_ListReloadRunning() ? MASTER_WAIT_DURING_LOAD : 1000));
    const std::uint64_t workStart = PLATFORM_Get().milliseconds();
    loop.workLeft = false;
    MASTER_TellRepeats();
    // An operator's request takes the same road as the periodic reload and restarts the count.
    const bool reloadDue =
        PLATFORM_Get().takeReloadRequest() || masterClock - loop.lastListReload >= MASTER_LIST_RELOAD_SECONDS;
    // The turn that starts a load, or puts one in place, leaves time for it.
    const bool reloading = reloadDue || MASTER_ListReloadDone();
    const std::uint64_t drainBudget = reloading ? MASTER_RELOAD_TURN_DRAIN_BUDGET : MASTER_DRAIN_BUDGET;
    NETWORK_OpenTurnOutput(&loop.turnOutput);

    // The ban-list deliveries begun by registrations count against their own
    // budget, not the drain's: a turn takes in what waits whatever it delivers.
    auto answersSent = [] { return NETWORK_SendCount() - MASTER_DeliveryDatagrams(); };
    const std::uint64_t answersBefore = answersSent();
    MASTER_StartReplyTurn();
    for (std::uint64_t received = 0;; ++received) {
        if (received + (answersSent() - answersBefore) >= drainBudget) {
            loop.workLeft = true;
            break;
        }
        if (NETWORK_GetPackets() == 0)
            break;
        receiveBuffer.stream.position = receiveBuffer.storage;
        receiveBuffer.stream.end = receiveBuffer.storage + receiveBuffer.size;
        ++masterCounters.datagramsReceived;
        // The lookups of the datagrams taken in behind this one start now,
        // each in two steps, so that their handling finds them in the cache.
        NetAddress later;
        if (NETWORK_PeekSender(4, &later))
            MASTER_PrefetchFor(later, 0);
        if (NETWORK_PeekSender(2, &later))
            MASTER_PrefetchFor(later, 1);
        MASTER_HandleDatagram(&receiveBuffer.stream, NETWORK_GetSenderAddress(), masterClock);
    }
    MASTER_EndReplyTurn();

    floodQueue.expireAddresses(masterClock);
    ignoreQueue.expireAddresses(masterClock);
    shortIgnoreQueue.expireAddresses(masterClock);

    MASTER_RunTimeoutPass(masterClock);
    if (MASTER_DeliveriesPending())
        loop.workLeft = true;
    MASTER_CheckReceipts(masterClock);

    // The files are read aside; the lists change only here, in the turn after
    // their load has ended (or in this one, when it is done already).
    if (reloadDue) {
        MASTER_NotifyReloading();
        MASTER_StartListReload("~ Reparsing the ban lists...\n");
        loop.lastListReload = masterClock;
    }
    MASTER_FinishListReload();
    MASTER_NoteTurn(PLATFORM_Get().milliseconds() - workStart);
    MASTER_WriteMetricsIfDue(masterClock);
    MASTER_NotifyServiceManager();
    // What the turn still holds goes now, its datagrams first.
    loop.turnOutput.close();
}
