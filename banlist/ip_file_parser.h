// Reading one IP list file into list entries. The format is forgiving: a line
// that is not an address is skipped without a word; the only messages are the
// count of entries, a warning for an unreadable date, and the failure texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "banlist/ip_list.h"
#include "network/net_address.h"

// The dates of one load converted so far: mktime reads the time zone again on
// every call (a look at the zone's file), so a date written on many lines, or
// in several files of the load, is converted once. Good for one load; the base
// (the current local time) is taken again each new second.
class ExpirationDates {
public:
    // What parseExpirationDate gives for these fields read now.
    std::int64_t seconds(int month, int day, int year, int hour, int minute)
    {
        // The dates met last, by their fields packed in a word, are found in
        // one look (the lines of a list repeat few dates).
        if (haveBase_ && std::time(nullptr) == baseSecond_) {
            const std::uint64_t key = recentKey(month, day, year, hour, minute);
            if (key != 0 && recent_ != nullptr) {
                const Recent& recent = recent_[recentSlot(key)];
                if (recent.key == key)
                    return recent.seconds;
            }
        }
        return convert(month, day, year, hour, minute);
    }

private:
    struct Recent {
        std::uint64_t key = 0;  // 0 for none
        std::int64_t seconds = 0;
    };
    static constexpr std::size_t recentSlots = 4096;
    // The fields and the base's daylight-saving flag in a word with its top
    // bit set, when each fits its bits (real dates do); 0 for any other.
    std::uint64_t recentKey(int month, int day, int year, int hour, int minute) const
    {
        const auto fits = [](int value, int bits) { return static_cast<unsigned>(value) < (1U << bits); };
        if (!fits(month, 4) || !fits(day, 6) || !fits(hour, 5) || !fits(minute, 6) || !fits(year, 14) ||
            !fits(base_.tm_isdst + 1, 2))
            return 0;
        return std::uint64_t{1} << 63 | std::uint64_t(base_.tm_isdst + 1) << 35 | std::uint64_t(year) << 21 |
               std::uint64_t(minute) << 15 | std::uint64_t(hour) << 10 | std::uint64_t(day) << 4 |
               std::uint64_t(month);
    }
    static std::size_t recentSlot(std::uint64_t key)
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 52) & (recentSlots - 1);
    }
    std::int64_t convert(int month, int day, int year, int hour, int minute);

    struct Key {
        int month, day, year, hour, minute, daylightSaving;
        bool operator==(const Key&) const = default;
    };
    struct Converted {
        Key key;
        std::int64_t seconds;
        bool used;
    };
    static std::size_t hashOf(const Key& key);
    struct SlotPolicy;  // for the open table (network/open_table.h)
    // Where `key` is, or the free slot where it would go.
    Converted& slotOf(const Key& key);
    // Enough for every date of a real list; past it, dates are converted one by one.
    static constexpr std::size_t limit = 4096;

    bool haveBase_ = false;
    std::time_t baseSecond_ = 0;
    std::tm base_{};
    // An open table over a power of two of slots, at most half of them
    // used: a date is found in about one look.
    std::vector<Converted> converted_;
    std::size_t convertedCount_ = 0;
    std::unique_ptr<Recent[]> recent_;  // recentSlots of them, made with the first date
};

// What a check of a list file found of one item: where it begins in the file
// (bytes from the start) and why it gives no entry, or one that matches nothing.
struct ListFinding {
    std::uint64_t offset;
    std::string why;
};

// What the files of one load share: where their lines go, what their host
// names have cost, and the dates converted. A load made aside from the loop
// keeps its lines here for the loop to print; they are bounded, so no file
// can fill the memory.
class ListLoadContext {
public:
    // Without `lines`, every line goes to the console at once.
    explicit ListLoadContext(std::string* lines = nullptr) : lines_(lines) {}

    void print(const std::string& text);
    // The line that tells how many lines the bound left out; empty when none was.
    std::string leftOutLine() const;

    // The lines kept of a load, at most; what comes after is counted.
    static constexpr std::size_t lineLimit = 1024 * 1024;

    // Look-ups that timed out, and the time they cost in all (milliseconds).
    int namesTimedOut = 0;
    std::int64_t timedOutCost = 0;
    bool gaveUpOnNames = false;  // the line that says so is printed

    ExpirationDates dates;
    // When set, a check: every item that gives no entry, or one that can
    // match no address, is told here (the reading itself is as a load's).
    std::vector<ListFinding>* findings = nullptr;
    // What a file of the load needed for its reading only, kept for the next
    // one: fresh memory costs a fault a page.
    std::vector<std::uint64_t> spareKeys;
    std::unique_ptr<char[]> spareBlock;

private:
    std::string* lines_;
    std::uint64_t linesLeftOut_ = 0;
};

// A list file read through the platform a block at a time and handed out a
// character at a time, as getc would hand it out: a character costs no call.
class ListFileReader {
public:
    static constexpr std::size_t blockSize = 256 * 1024;

    // Takes the file over; it is closed with the reader. `block`, when
    // given, holds blockSize characters.
    explicit ListFileReader(std::FILE* file, std::unique_ptr<char[]> block = nullptr);
    ~ListFileReader();
    ListFileReader(const ListFileReader&) = delete;
    ListFileReader& operator=(const ListFileReader&) = delete;

    // The next character (as an unsigned char), or EOF at the end of the
    // file and after a read error.
    int next() { return position_ < length_ ? static_cast<unsigned char>(block_[position_++]) : nextBlock(); }
    // Gives back the character next() just returned, which must not be EOF:
    // it is read again next.
    void giveBack() { --position_; }
    // The C library's error number of the read that failed; 0 while none did.
    int errorNumber() const { return errorNumber_; }

    // The characters at hand in the block, without taking them.
    const char* atHand(std::size_t* count) const
    {
        *count = length_ - position_;
        return block_.get() + position_;
    }
    // Takes characters that atHand() showed.
    void take(std::size_t count) { position_ += count; }
    // The characters taken from the file so far.
    std::uint64_t offset() const { return earlierBlocks_ + position_; }
    // The block, for another reader; this one reads no more.
    std::unique_ptr<char[]> takeBlock()
    {
        position_ = length_ = 0;
        ended_ = true;
        return std::move(block_);
    }

    // The characters still at hand in the block, up to the first one whose
    // entry in `stops` is set and at most `room` of them: copied to `out`
    // (when given) and taken, as next() would take them one by one. Reads no
    // block: at the block's end it stops, and next() goes on from there.
    std::size_t takeUntil(char* out, std::size_t room, const bool stops[256])
    {
        const std::size_t start = position_;
        const std::size_t last = length_ - start < room ? length_ : start + room;
        std::size_t at = start;
        while (at < last && !stops[static_cast<unsigned char>(block_[at])])
            ++at;
        if (out != nullptr)
            std::memcpy(out, block_.get() + start, at - start);
        position_ = at;
        return at - start;
    }

private:
    int nextBlock();

    std::FILE* file_;
    std::unique_ptr<char[]> block_;
    std::size_t position_ = 0;
    std::size_t length_ = 0;
    std::uint64_t earlierBlocks_ = 0;  // the characters of the blocks before this one
    bool ended_ = false;
    int errorNumber_ = 0;
};

class IPFileParser {
public:
    // The load this file belongs to; null for a load of this file alone.
    ListLoadContext* context = nullptr;

    std::uint32_t maxEntries = 0;
    std::uint32_t entryCount = 0;  // accepted so far from the file being read
    std::string errorText;         // empty unless the file could not be read whole

    // Empties `entries`, then appends every accepted entry in file order. False
    // when the file cannot be opened or holds more than maxEntries entries;
    // errorText then says why.
    bool parseIPList(const std::string& fileName, IPListEntries& entries);
    bool parseIPList(const std::string& fileName, std::vector<IPListEntry>& entries);

    // Reads one item into the scratch `entry`, raising entryCount when it is an
    // accepted entry. False at the end of the file or when the capacity is exceeded.
    bool parseNextLine(ListFileReader& file, IPListEntry& entry);

    // The first character that is not a space.
    static int skipSpaces(ListFileReader& file);
    // Reads through the next CR, LF or byte 255, or to the end of the file.
    static void skipLine(ListFileReader& file);
    // The rest of the line, at most bufferSize - 1 characters; what the limit
    // leaves of the line is skipped.
    static void readLine(ListFileReader& file, char* buffer, std::size_t bufferSize);

    // The time limits of host-name look-ups, in milliseconds: a name's own,
    // and what names that timed out may cost a load in all before it gives
    // up on the names left (names that answer cost it nothing).
    static constexpr std::int64_t lookupTimePerName = NETWORK_NAME_LOOKUP_LIMIT;
    static constexpr std::int64_t lookupTimePerLoad = 5000;

private:
    template <typename Entries>
    bool parseEntries(const std::string& fileName, Entries& entries);
    // Lines of the common form (a dotted address of digits and lone "*"s,
    // then a comment or the line's end) read straight from the block into
    // `entries`, one after another, as parseNextLine would read each. False,
    // with nothing taken, when the line at hand is of any other form;
    // parseNextLine then reads it.
    bool parseCommonLines(ListFileReader& file, IPListEntries& entries);
    // A host name's address as octet texts, within the time left for look-ups.
    bool resolveHostText(const char* token, char octetTexts[4][4]);

    ListLoadContext& load() { return context != nullptr ? *context : ownContext_; }

    ListLoadContext ownContext_;
    bool byteShuffles_ = false;  // the processor's, asked once a file
};

// Whether `token` is a dotted address (four parts, each "*"-led or 0 to 255 as
// atoi reads it); its parts, as written, go to `octetTexts`. Only the first 15
// characters count.
bool parseOctetTexts(const char* token, char octetTexts[4][4]);

// The local time "month/day/year hour:minute>" read after a "<", in seconds
// since 1970; 0 (with a warning) when it cannot be read, -1 when mktime cannot
// represent it. With `dates`, a date already converted in this load is not
// converted again; with `load`, the warning goes where the load's lines go.
std::int64_t parseExpirationDate(ListFileReader& file, ExpirationDates* dates = nullptr,
                                 ListLoadContext* load = nullptr);

// The five fields of a date read as glibc's fscanf(file, "%d/%d/%d %d:%d>",
// ...) reads them, on every system: its result (the fields converted, or EOF)
// and the same characters consumed, without fscanf's cost per call. A number
// is read as strtol reads it into a 64-bit long (held at the long's limits
// past them) and then cut to an int.
int scanExpirationFields(ListFileReader& file, int fields[5]);

// "<context>: Couldn't open file: <fileName>!\nREASON: <reason>\n".
std::string fileOpenErrorText(const char* context, const std::string& fileName, int errorNumber);
// The same form for a name that is no regular file (a directory, FIFO, device
// or socket), which is refused without being read.
std::string notRegularFileText(const char* context, const std::string& fileName);
