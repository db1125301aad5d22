// The four list files the bench's master starts with: E entries each, exact
// and wildcard texts, some with dates and comments, none in 127.0.0.0/8 so
// that no entry matches the load.
#pragma once

#include <filesystem>

#include "bench/reply_parsers.h"

namespace bench {

// Writes banlist.txt, whitelist.txt, multiserver_whitelist.txt and
// blocklist.txt into `directory`; returns the texts servers are sent. With
// `replaced`, one entry in the middle of banlist.txt has another address.
BanLists BENCH_WriteListFiles(const std::filesystem::path& directory, int entries, bool replaced = false);
// Rewrites banlist.txt only.
BanLists BENCH_RewriteBanlist(const std::filesystem::path& directory, int entries, bool replaced);

// As BENCH_WriteListFiles, but the last entries of banlist.txt and of
// blocklist.txt are the texts given (for a load that must meet its bans).
BanLists BENCH_WriteListFilesWith(const std::filesystem::path& directory, int entries,
                                  const std::vector<std::string>& bans, const std::vector<std::string>& blocks);

}  // namespace bench
