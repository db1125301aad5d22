// The master's four IP lists and their (re)loading from the working
// directory, which marks every verified server for a new delivery when the
// lists sent to servers changed.
#pragma once

#include <string>

#include "banlist/ip_file_parser.h"
#include "banlist/ip_list.h"

extern IPList banList;              // banlist.txt: requests refused; sent to servers
extern IPList whiteList;            // whitelist.txt: exempt from banList and blockList; sent to servers
extern IPList multiServerWhiteList; // multiserver_whitelist.txt: may host more than 10 servers
extern IPList blockList;            // blocklist.txt: may not host servers

// Reloads `list` and tells whether its entries, their order or their dates
// (to the minute) changed; comments do not count.
bool reparseAndCompare(IPList& list, const std::string& fileName);

// One load of the four lists, a file at a time, so that at most one list
// more than those in use is held: each file is read apart from the lists in
// use (so that it can be read on another thread) and then put in place of
// its list before the next file is read. The files share `context`: its
// bound on names that time out and its bound on the lines kept.
struct BanListLoad {
    BanListLoad() = default;
    BanListLoad(const BanListLoad&) = delete;
    BanListLoad& operator=(const BanListLoad&) = delete;

    static constexpr int fileCount = 4;

    int file = 0;                // the file to read next, in order; fileCount when all are in place
    IPList list;                 // the file read, until it is put in place
    std::string lines;           // the lines of the load, within the context's bound
    std::size_t linesPrinted = 0;
    bool changed = false;        // banList or whiteList changed
    ListLoadContext context{&lines};

    bool finished() const { return file == fileCount; }
};

// The four files in the order of a load, with the list each fills.
struct BanListFile {
    IPList* list;
    const char* name;
    bool sentToServers;  // compared, for the servers' marks
};
extern const BanListFile banListFiles[BanListLoad::fileCount];

// Reads the load's next file into `load.list`; prints nothing and touches no
// list in use.
void loadNextBanList(BanListLoad& load);

// Puts the file just read in place of its list, frees the list it replaces
// and prints the file's lines; after the last file, the summary too. True
// once all four are in place; load.changed then tells whether banList or
// whiteList changed, so that the servers must be sent them again.
bool installNextBanList(BanListLoad& load);

// A whole load at once; true when banList or whiteList changed.
bool parseBanLists();
