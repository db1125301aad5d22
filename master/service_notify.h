// The master's messages to the service manager that started it, when one did
// (the manager names its socket in the environment): READY once the socket is
// bound and the lists are in place, RELOADING while a reload of them runs, a
// STATUS line of the servers and the lists, and the watchdog's heartbeat,
// which only the loop sends, so that a loop that hangs stops it.
#pragma once

#include <cstdint>
#include <string>

// The status is looked at again once this long has passed, and sent when it changed.
constexpr std::uint64_t MASTER_STATUS_PERIOD = 1000;  // milliseconds
// The heartbeat's pace: this, or half the watchdog's interval when that is shorter.
constexpr std::uint64_t MASTER_LONGEST_HEARTBEAT_PACE = 1000;  // milliseconds

// Opens the manager's socket, when there is one, and reads the watchdog's
// interval (WATCHDOG_USEC, in microseconds). Before anything runs aside: the
// environment changes here.
void MASTER_StartServiceNotify();
// A reload of the lists is due (even while one runs: its request is kept).
// Once the master has been ready, the manager is told, with the monotonic
// time, which tells it the message comes after its own request.
void MASTER_NotifyReloading();
// The master is ending: STOPPING, once it has been ready.
void MASTER_NotifyStopping();
// After start-up and at the end of every turn: READY (with the status) when
// the socket is bound and no load of the lists is on its way and it was not
// sent since the last RELOADING; else the status, when it changed; and the
// heartbeat when it is due.
void MASTER_NotifyServiceManager();
// The longest the loop may wait for datagrams, `wait` at most, for the
// heartbeat to go when it is due.
int MASTER_LimitWaitForHeartbeat(int wait);
// What the status says now.
std::string MASTER_ServiceStatus();
// Back to the state of a fresh process.
void MASTER_ResetServiceNotify();
