// Test helpers for the IP lists: entries from dotted texts, and scratch
// directories with list files written byte for byte.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "banlist/ip_list.h"

// "10.0.*.*" split at its dots; each part is kept as written (up to 3 characters).
inline IPListEntry TestIPListEntry(std::string_view dotted, const char* comment = "", std::int64_t expiration = 0)
{
    IPListEntry entry{};
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = dotted.find('.');
        std::string_view part = dotted.substr(0, dot);
        part.copy(entry.octetTexts[i], std::min<std::size_t>(part.size(), 3));
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    std::strncpy(entry.comment, comment, sizeof(entry.comment) - 1);
    entry.expiration = expiration;
    return entry;
}

inline IPList TestIPList(std::initializer_list<const char*> dottedTexts)
{
    std::vector<IPListEntry> entries;
    for (const char* dotted : dottedTexts)
        entries.push_back(TestIPListEntry(dotted));
    IPList list;
    list.setEntries(std::move(entries));
    return list;
}

// Every field, so that a trailing space or a tab in an octet text shows in a
// failure message.
inline std::string DescribeEntry(const IPListEntry& entry)
{
    std::string text;
    for (const auto& octet : entry.octetTexts)
        text += "[" + std::string(octet) + "]";
    return text + " comment \"" + entry.comment + "\" expiration " + std::to_string(entry.expiration);
}

inline std::vector<std::string> DescribeEntries(const std::vector<IPListEntry>& entries)
{
    std::vector<std::string> texts;
    for (const IPListEntry& entry : entries)
        texts.push_back(DescribeEntry(entry));
    return texts;
}

inline std::vector<std::string> DescribeEntries(const IPList& list)
{
    std::vector<std::string> texts;
    for (std::size_t index = 0; index < list.size(); ++index)
        texts.push_back(DescribeEntry(list.entryAt(index)));
    return texts;
}

// A local date as the list parser turns it into seconds: the current local
// time with the date's fields set, its daylight-saving flag kept.
inline std::int64_t ParsedExpiration(int year, int month, int day, int hour, int minute)
{
    std::time_t now = std::time(nullptr);
    std::tm date = *std::localtime(&now);
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = 0;
    return static_cast<std::int64_t>(std::mktime(&date));
}

// A local date in seconds, the C library deciding on daylight saving, so that
// localtime gives the same fields back in any time zone.
inline std::int64_t LocalSeconds(int year, int month, int day, int hour, int minute)
{
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&date));
}

// A fresh directory under the system's temporary directory, removed with its
// contents at the end of the test. Tests run in parallel processes, so the name
// mixes a random number with the clock.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        std::random_device device;
        auto tick = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::mt19937_64 mix(tick ^ (static_cast<std::uint64_t>(device()) << 32) ^ device());
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("iplist-test-" + std::to_string(mix()));
            if (std::filesystem::create_directory(path_))
                break;
        }
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Binary, so that the bytes (CR, 255) reach the file as given.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::filesystem::path file = path_ / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file.string();
    }

private:
    std::filesystem::path path_;
};

// Makes a directory the working directory for its lifetime.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};
