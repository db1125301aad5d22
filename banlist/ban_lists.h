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

// Loads all four lists and prints the summary; true when banList or
// whiteList changed, so that the servers must be sent them again.
bool parseBanLists();
