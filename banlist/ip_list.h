// The in-memory IP lists: the entries of one list file, matching an address
// against them with "*" wildcards, and the text form of an entry.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/net_address.h"
#include "platform/platform.h"

// The most entries a list file gives; the rest of a longer file is left out.
constexpr std::uint32_t IPLIST_MOST_ENTRIES = 65536;
// The longest text of an entry: four octet texts of at most three characters.
constexpr std::size_t IPLIST_LONGEST_TEXT = 4 * 3 + 3;

// Whether an entry of these octet texts (each terminated) can match some
// address, as matching reads them: each a "*"-led text or a number from 0
// to 255 in plain decimal.
bool IPLIST_CanMatch(const char octetTexts[4][4]);

struct IPListEntry {
    // As the file wrote them: not normalised, so "010" or "4 " never match an
    // address. A text beginning with "*" matches any octet.
    char octetTexts[4][4];
    char comment[128];
    // Seconds since 1970-01-01 00:00 UTC; 0 for none, -1 (unrepresentable) counts as none.
    std::int64_t expiration;
};

// The entries of one list, 16 bytes each instead of an IPListEntry's 152: the
// octet texts (at most 3 characters, so no terminator is kept) inline, the
// dates and comments pooled, and only those that an entry has (most have
// neither): fewer fresh pages to fill as a list is read.
class IPListEntries {
public:
    std::size_t size() const { return stored_.size(); }
    bool empty() const { return stored_.empty(); }
    // Keeps the storage, so that a reload of a list of the same size allocates nothing.
    void clear();
    // Room for this many entries and bytes of dates and comments (keptBytes
    // for each entry that has any), so that a list read whole is not copied
    // as it grows. When about `likelyEntries` will come, enough to fill most
    // of a large page with them and their index, the entries are kept in a
    // room of large pages (PLATFORM_ReserveRoom) with space for the index
    // behind them (indexRoom).
    void reserve(std::size_t entries, std::size_t poolBytes = 0, std::size_t likelyEntries = 0);
    // What of the room lies behind the entries, for the index; none when
    // the entries are not in a room.
    struct Room {
        char* start = nullptr;
        std::size_t bytes = 0;
    };
    Room indexRoom() const;
    // What an entry's date and comment of `commentLength` characters take of
    // the pool at most.
    static constexpr std::size_t keptBytes(std::size_t commentLength)
    {
        return sizeof(std::int64_t) + commentLength + 1;
    }
    // Makes room for about `entries` more entries and `poolBytes` more bytes
    // of dates and comments, within what is reserved, ready to be written:
    // fewer faults than page by page as they are filled.
    void prepareRoom(std::size_t entries, std::size_t poolBytes);
    void push_back(const IPListEntry& entry);
    // The same from its parts: octet texts padded with NULs after their
    // characters, and a comment of `commentLength` (at most commentLimit) characters.
    void push_back(const char octetTexts[4][4], std::int64_t expiration, const char* comment, std::size_t commentLength);
    // The twelve characters of four octet texts of three, in their order,
    // as numbers: the first eight in `low` (the first in its lowest byte),
    // the last four in `high`.
    struct PackedOctets {
        std::uint64_t low;
        std::uint32_t high;
    };
    // The same for octet texts of digits or a lone "*" (so none is odd),
    // three characters each with NULs after them, whose match key the
    // caller worked out as matchKey would.
    [[gnu::always_inline]] void pushPlain(PackedOctets octets, std::uint64_t matchKey, std::int64_t expiration, const char* comment,
                   std::size_t commentLength)
    {
        const std::uint32_t kept =
            expiration == 0 && commentLength == 0 ? nothingKept : keep(expiration, comment, commentLength);
        // Written in place, field by field: a whole entry made aside and
        // copied would be read back from narrower writes, which waits.
        Stored& stored = stored_.append();
        storePacked(octets, stored.octets);
        stored.kept = kept;
        if (matchKeys_.keys.size() + 1 == stored_.size())
            matchKeys_.add(matchKey);
    }
    // The characters of a comment kept, at most.
    static constexpr std::size_t commentLimit = sizeof(IPListEntry::comment) - 1;

    IPListEntry operator[](std::size_t index) const;
    void octetTexts(std::size_t index, char out[4][4]) const;
    // The octet text's characters, padded with NULs; not terminated.
    const char* octetText(std::size_t index, int octet) const { return stored_[index].octets[octet]; }
    std::int64_t expiration(std::size_t index) const
    {
        const std::uint32_t kept = stored_[index].kept;
        if (kept == nothingKept || (kept & dated) == 0)
            return 0;
        std::int64_t expiration;
        std::memcpy(&expiration, kept_.data() + (kept & ~dated), sizeof(expiration));
        return expiration;
    }
    // "" when the entry has none.
    const char* comment(std::size_t index) const;

    // Whether some octet text holds a ".", a "<" or a line end, which no list
    // file gives: entry texts then no longer tell their entries apart.
    bool oddOctetTexts() const { return oddOctetTexts_; }
    // The same entries with every comment left out (for a comparison that
    // does not look at them, at less cost than a copy).
    IPListEntries withoutComments() const;

    // What each entry can match, worked out as it comes in (while its texts
    // are at hand) for the index to be built from: the wildcard pattern above
    // the fixed octets, or neverMatches. Handed over once; the storage then
    // keeps none.
    static constexpr std::uint64_t neverMatches = UINT64_MAX;
    static constexpr int patternCount = 16;  // bit i set: octet i is a wildcard
    struct MatchKeys {
        std::vector<std::uint64_t> keys;  // one an entry, in their order
        // The keys of each pattern, counted as they come, so that the
        // index's tables are sized without a pass over the keys.
        std::uint32_t patternCounts[patternCount] = {};

        [[gnu::always_inline]] void add(std::uint64_t key)
        {
            keys.push_back(key);
            if (key != neverMatches)
                ++patternCounts[key >> 32];
        }
        void clear();
    };
    MatchKeys takeMatchKeys();
    // Storage for the keys that another list's load is done with: used when
    // it has more room than the keys have.
    void reuseKeyStorage(std::vector<std::uint64_t>&& storage);

private:
    static constexpr std::uint32_t nothingKept = UINT32_MAX;
    static constexpr std::uint32_t dated = 0x80000000U;

    struct Stored {
        char octets[4][3];
        // Where kept_ holds the entry's date (its 8 bytes, when `dated` is
        // set) and then its comment, terminated; or nothingKept.
        std::uint32_t kept;
    };
    static_assert(sizeof(Stored) == 16, "an entry takes 16 bytes");

    // The entries' array: on the heap, growing as a vector does, or in
    // space lent to it (a room), which it then neither grows in place nor
    // frees. A copy is always on the heap.
    class StoredArray {
    public:
        StoredArray() = default;
        StoredArray(const StoredArray& other) { copyFrom(other); }
        StoredArray& operator=(const StoredArray& other);
        StoredArray(StoredArray&& other) noexcept { swap(other); }
        StoredArray& operator=(StoredArray&& other) noexcept
        {
            swap(other);
            return *this;
        }

        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        std::size_t capacity() const { return capacity_; }
        Stored* data() { return data_; }
        const Stored* data() const { return data_; }
        Stored& operator[](std::size_t index) { return data_[index]; }
        const Stored& operator[](std::size_t index) const { return data_[index]; }
        const Stored* begin() const { return data_; }
        const Stored* end() const { return data_ + size_; }
        bool inLentSpace() const { return data_ != nullptr && data_ != heap_.get(); }

        void clear() { size_ = 0; }
        void reserve(std::size_t capacity);
        // Uses `space` for `capacity` entries from now on, or its heap
        // storage again for none; the array must be empty.
        void lend(Stored* space, std::size_t capacity);
        // A new entry at the end, not yet written: the caller writes every field.
        [[gnu::always_inline]] Stored& append()
        {
            if (size_ == capacity_) [[unlikely]]
                reserve(capacity_ < 8 ? 16 : capacity_ * 2);
            return data_[size_++];
        }
        void push_back(const Stored& stored) { append() = stored; }

    private:
        void copyFrom(const StoredArray& other);
        void swap(StoredArray& other) noexcept;

        Stored* data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
        std::unique_ptr<Stored[]> heap_;
        std::size_t heapCapacity_ = 0;
    };

    static std::uint64_t matchKey(const Stored& stored);
    [[gnu::always_inline]] static void storePacked(PackedOctets octets, char (&out)[4][3])
    {
        auto* bytes = reinterpret_cast<unsigned char*>(&out);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(bytes, &octets.low, 8);
            std::memcpy(bytes + 8, &octets.high, 4);
        } else {
            for (int i = 0; i < 12; ++i)
                bytes[i] = static_cast<unsigned char>(i < 8 ? octets.low >> (8 * i) : octets.high >> (8 * (i - 8)));
        }
    }
    // Where they are kept in kept_, as Stored::kept says it (nothingKept for
    // neither); a date of 0 is none.
    std::uint32_t keep(std::int64_t expiration, const char* comment, std::size_t length);

    // How far each buffer was made ready (in bytes, from its start).
    struct Ready {
        const void* buffer = nullptr;
        std::size_t bytes = 0;
    };

    // Declared before the array that may be in it, so that it goes after it.
    MemoryRoom room_;
    StoredArray stored_;
    std::vector<char> kept_;
    MatchKeys matchKeys_;
    Ready readyStored_, readyKept_, readyKeys_;
    bool oddOctetTexts_ = false;
};

// The first matching entry of a list in constant time: the entries that can
// match at all, keyed by their fixed octets, one hash table per pattern of
// wildcard octets; each key keeps the smallest index that has it. The tables
// are built once per load, so each is a plain run of slots of one array.
class IPListIndex {
public:
    IPListIndex() = default;
    IPListIndex(IPListIndex&& other) noexcept { swap(other); }
    IPListIndex& operator=(IPListIndex&& other) noexcept
    {
        swap(other);
        return *this;
    }

    // From the match keys of the entries, in their order; in `room` when
    // they fit in it (roomFor tells what they take at most), else on the heap.
    void build(const IPListEntries::MatchKeys& matchKeys, IPListEntries::Room room = {});
    static std::size_t roomFor(std::size_t keys);
    // Matches nothing, and no longer looks at a room it was built in.
    void clear();
    // The smallest index of an entry matching the address given as a number
    // (NETWORK_IpNumber), or `none` when no entry does.
    std::size_t find(std::uint32_t address, std::size_t none) const;
    // Starts fetching the slots where find() will begin for `address`.
    void prefetch(std::uint32_t address) const;

private:
    // One open-addressed table per pattern of wildcards (network/open_table.h).
    struct Slot {
        std::uint32_t key;
        std::uint32_t index;  // `empty` for no key
    };
    struct Table {
        std::uint32_t firstSlot = 0;  // in slots_
        std::uint32_t slots = 0;
    };
    struct SlotPolicy;
    static constexpr int patternCount = IPListEntries::patternCount;
    static constexpr std::uint32_t empty = 0xFFFFFFFFu;
    static constexpr std::uint32_t bloomBlockWords = 8;  // a block: one cache line

    // keyHash: the key's NETWORK_Lowbias32, which both the slots and the filter's bits come from.
    std::size_t findIn(const Table& table, std::uint32_t key, std::uint32_t keyHash) const;
    std::size_t bloomBlockAt(std::uint32_t address) const;  // the block's first word
    const std::uint64_t* bloomBlock(std::uint32_t address) const;
    static bool bloomHolds(const std::uint64_t* block, std::uint32_t keyHash, int pattern);

    void swap(IPListIndex& other) noexcept;

    Slot* slots_ = nullptr;  // the tables' slots, one table after another
    // The slots when they are not in a room, kept for the next build.
    std::unique_ptr<Slot[]> ownSlots_;
    std::size_t ownSlotCapacity_ = 0;
    Table tables_[patternCount];
    std::uint32_t patterns_ = 0;  // bit p set: table p has entries

    // In front of the tables whose patterns fix the first two octets (nearly
    // every entry of a real list), a blocked Bloom filter: a block per /16
    // of their keys, two bits a key (build() gives its arithmetic). An
    // address that none of them holds, the common case, is then turned away
    // after one cache line instead of a probe per pattern, and the filter is
    // a small array that stays in the cache.
    std::uint64_t* bloom_ = nullptr;        // in the room, or ownBloom_
    std::vector<std::uint64_t> ownBloom_;
    std::uint32_t bloomBlocks_ = 0;    // a power of two; 0 when no pattern is behind the filter
    std::uint32_t bloomPatterns_ = 0;  // the patterns behind the filter
};

class ListLoadContext;

class IPList {
public:
    // Replaces the entries with those of the file. On failure errorText() says
    // why; the list then holds what was read before the failure. With a
    // context, the file is one of a load whose lines and look-ups it shares.
    bool load(const std::string& fileName, ListLoadContext* context = nullptr);

    std::size_t size() const { return entries_.size(); }
    // The caller keeps the index below size().
    IPListEntry entryAt(std::size_t index) const { return entries_[index]; }
    const IPListEntries& entries() const { return entries_; }

    // The index of the first matching entry, or size() when none matches.
    // Entries match octet by octet, letter case ignored; expiration is not looked at.
    std::size_t findEntry(const char octetTexts[4][4]) const;
    bool contains(const char octetTexts[4][4]) const;
    bool contains(const NetAddress& address) const;  // the port plays no part
    // Starts fetching what contains() will read first for `address`.
    void prefetch(const NetAddress& address) const;

    // Plain decimal texts without leading zeros, the form entries are matched against.
    static void addressToOctetTexts(const NetAddress& address, char out[4][4]);

    // The entry as a line of a list file: "10.0.*.*<12/31/2012 23:59>:comment\n".
    // Empty for an index at or past the end.
    std::string entryText(std::size_t index, bool withComment, bool withExpiration, bool withNewline) const;

    const std::string& fileName() const { return fileName_; }
    const std::string& errorText() const { return errorText_; }
    // The last load read its whole file; false before any, and for set entries.
    bool readWhole() const { return readWhole_; }

    // For lists that do not come from a file.
    void setEntries(const std::vector<IPListEntry>& entries);

    // Changes whenever the entries may have changed (a load, setEntries), to
    // a value no list in the process had before: what is worked out from a
    // list can be kept until its version moves on.
    std::uint64_t version() const { return version_; }

private:
    static std::uint64_t newVersion();

    IPListEntries entries_;
    IPListIndex index_;
    std::string fileName_;
    std::string errorText_;
    bool readWhole_ = false;
    std::uint64_t version_ = newVersion();
};

// Entry texts for a walk over many entries of one list: the local time zone is
// looked up once for the walk rather than once per date, and a date equal to
// the one before is not converted again.
class IPListTextWriter {
public:
    explicit IPListTextWriter(const IPListEntries& entries) : entries_(entries) {}
    // Appends IPList::entryText(index, ...) to `text`.
    void append(std::size_t index, bool withComment, bool withExpiration, bool withNewline, std::string& text);
    // The date as the text form shows it, without "<" and ">"; null for none
    // (0, -1, or a date the C library cannot show). Valid until the next call.
    const char* dateText(std::int64_t expiration);

private:
    const IPListEntries& entries_;
    bool zoneRead_ = false;
    bool haveLast_ = false;
    std::int64_t lastExpiration_ = 0;
    bool lastShown_ = false;
    char lastDate_[64] = {};
};
