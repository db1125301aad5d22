// The (re)load of the four IP lists as the master does it: each file in turn
// is read and its names looked up aside from the loop, and the loop, in the
// turn after, puts that list in place with its lines before the next file is
// read; after the last, it prints the summary and, when the lists sent to
// servers changed, marks every verified server for a new delivery.
#pragma once

// How long start-up waits for the first load before the loop begins anyway.
constexpr int MASTER_FIRST_LOAD_WAIT = 30000;  // milliseconds
// The periodic reload runs once this many seconds have passed since the last
// (or since an operator's request).
constexpr int MASTER_LIST_RELOAD_SECONDS = 901;
// The loop's wait for datagrams while a load runs, so that its end is seen soon.
constexpr int MASTER_WAIT_DURING_LOAD = 50;  // milliseconds

// Prints `line` and starts a load aside. While one runs, the request is kept:
// one more load (announced with "~ Reparsing the ban lists...") starts when
// the running one is in place, so no edit made during a load is missed.
void MASTER_StartListReload(const char* line);
// A load has started and is not in place yet.
bool MASTER_ListReloadRunning();
// A file of the load has been read and waits to be put in place.
bool MASTER_ListReloadDone();
// Puts a file that has been read in place with its lines and starts reading
// the next; after the last: the summary, the marks of the servers and "Ban
// lists were changed since last refresh", then a kept request's load. Does
// nothing while a file is still read.
void MASTER_FinishListReload();

// Loads the lists, waiting at most MASTER_FIRST_LOAD_WAIT for the four files
// in all; what is not in place by then is put in place by later turns'
// MASTER_FinishListReload.
void MASTER_ReloadLists();

// Back to the state of a fresh process.
void MASTER_ResetListReload();
