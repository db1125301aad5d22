// The check of the four list files before a reload: `morvanel-master --check
// [DIR]` reads them as a load does (names looked up within the same bounds),
// prints the load's lines, and tells, by file and line, every line that gives
// no entry or an entry that can match no address.
#pragma once

// The exit status of a check.
constexpr int MASTER_CHECK_CLEAN = 0;
constexpr int MASTER_CHECK_FINDINGS = 1;  // lines to look at, every file read
constexpr int MASTER_CHECK_UNREADABLE = 2;  // a file is missing or cannot be read

// Checks the lists of `directory` (null: the working directory).
int MASTER_CheckLists(const char* directory);
