// The master's four IP lists and their (re)loading from the working
// directory, which marks every verified server for a new delivery when the
// lists sent to servers changed.
#pragma once

#include <string>

#include "banlist/ip_list.h"

extern IPList banList;              // banlist.txt: requests refused; sent to servers
extern IPList whiteList;            // whitelist.txt: exempt from banList and blockList; sent to servers
extern IPList multiServerWhiteList; // multiserver_whitelist.txt: may host more than 10 servers
extern IPList blockList;            // blocklist.txt: may not host servers

// Reloads `list` and tells whether its entries, their order or their dates
// (to the minute) changed; comments do not count.
bool reparseAndCompare(IPList& list, const std::string& fileName);

// One load of the four lists, made apart from the lists in use so that it
// can run on another thread: what the files hold now, and the lines the load
// printed, in their order, for the loop to print.
struct BanListLoad {
    IPList banList;
    IPList whiteList;
    IPList multiServerWhiteList;
    IPList blockList;
    std::string lines;
};

// Reads the four files into `load`; prints nothing and touches no list in use.
void loadBanLists(BanListLoad& load);

// Puts a finished load in place of the four lists, then prints its lines and
// the summary; true when banList or whiteList changed, so that the servers
// must be sent them again.
bool installBanLists(BanListLoad& load);

// Both at once.
bool parseBanLists();
