// The (re)load of the four IP lists as the master does it: the files are read
// and their names looked up aside from the loop, and the loop, in a later
// turn, puts the new lists in place with their lines and, when the lists sent
// to servers changed, marks every verified server for a new delivery.
#pragma once

// How long start-up waits for the first load before the loop begins anyway.
constexpr int MASTER_FIRST_LOAD_WAIT = 30000;  // milliseconds
// The loop's wait for datagrams while a load runs, so that its end is seen soon.
constexpr int MASTER_WAIT_DURING_LOAD = 50;  // milliseconds

// Prints `line` and starts a load aside. While one runs, the request is kept:
// one more load (announced with "~ Reparsing the ban lists...") starts when
// the running one is in place, so no edit made during a load is missed.
void MASTER_StartListReload(const char* line);
// A load has started and is not in place yet.
bool MASTER_ListReloadRunning();
// A load has ended and waits to be put in place.
bool MASTER_ListReloadDone();
// Puts an ended load in place: its lines, the summary, the marks of the
// servers and "Ban lists were changed since last refresh"; then starts a kept
// request. Does nothing while the load still runs.
void MASTER_FinishListReload();

// Loads the lists, waiting at most MASTER_FIRST_LOAD_WAIT for them; a load
// not done by then is put in place by a later turn's MASTER_FinishListReload.
void MASTER_ReloadLists();
