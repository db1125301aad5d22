// The in-memory IP lists: the entries of one list file, matching an address
// against them with "*" wildcards, and the text form of an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "network/net_address.h"

struct IPListEntry {
    // As the file wrote them: not normalised, so "010" or "4 " never match an
    // address. A text beginning with "*" matches any octet.
    char octetTexts[4][4];
    char comment[128];
    // Seconds since 1970-01-01 00:00 UTC; 0 for none, -1 (unrepresentable) counts as none.
    std::int64_t expiration;
};

class IPList {
public:
    // Replaces the entries with those of the file. On failure errorText() says
    // why; the list then holds what was read before the failure.
    bool load(const std::string& fileName);

    std::size_t size() const { return entries_.size(); }
    // The caller keeps the index below size().
    const IPListEntry& entryAt(std::size_t index) const { return entries_[index]; }

    // The index of the first matching entry, or size() when none matches.
    // Entries match octet by octet, letter case ignored; expiration is not looked at.
    std::size_t findEntry(const char octetTexts[4][4]) const;
    bool contains(const char octetTexts[4][4]) const;
    bool contains(const NetAddress& address) const;  // the port plays no part

    // Plain decimal texts without leading zeros, the form entries are matched against.
    static void addressToOctetTexts(const NetAddress& address, char out[4][4]);

    // The entry as a line of a list file: "10.0.*.*<12/31/2012 23:59>:comment\n".
    // Empty for an index at or past the end.
    std::string entryText(std::size_t index, bool withComment, bool withExpiration, bool withNewline) const;

    const std::string& fileName() const { return fileName_; }
    const std::string& errorText() const { return errorText_; }

    // For lists that do not come from a file.
    void setEntries(std::vector<IPListEntry> entries) { entries_ = std::move(entries); }

private:
    std::vector<IPListEntry> entries_;
    std::string fileName_;
    std::string errorText_;
};
