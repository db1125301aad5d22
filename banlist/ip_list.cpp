#include "banlist/ip_list.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "banlist/ip_file_parser.h"
#include "network/hash.h"
#include "network/open_table.h"
#include "platform/platform.h"
#include "platform/prefetch.h"
#include "platform/text.h"

namespace {

// No reset: a version must stay unique for as long as the lists and the
// results kept by their versions live, and its value is not seen otherwise.
struct IPListState {
    // Lists are loaded aside from the loop too.
    std::atomic<std::uint64_t> lastVersion{0};
};
// Constant-initialised, so that lists made before main() count from it.
constinit IPListState ipLists;

bool octetMatches(const char* entryText, const char* addressText)
{
    return entryText[0] == '*' || TEXT_CompareNoCase(entryText, addressText) == 0;
}

enum class OctetKind { Wildcard, Fixed, NeverMatches };

// What an octet text (up to 3 characters, padded with NULs) can match: any
// octet, the one octet whose plain decimal text it is, or none, since the
// address side is always plain decimal ("010", "4 ", "", "abc"). Without
// branches on the digits: octet texts of mixed lengths defeat prediction.
OctetKind classifyOctet(const char text[3], std::uint32_t& value)
{
    if (text[0] == '*')
        return OctetKind::Wildcard;
    const auto c0 = static_cast<unsigned char>(text[0]);
    const auto c1 = static_cast<unsigned char>(text[1]);
    const auto c2 = static_cast<unsigned char>(text[2]);
    const unsigned d0 = c0 - '0', d1 = c1 - '0', d2 = c2 - '0';
    const unsigned two = c1 != 0, three = c2 != 0;  // the padding follows the text
    const bool digits = (d0 <= 9) & ((d1 <= 9) | !two) & ((d2 <= 9) | !three);
    const bool leadingZero = (d0 == 0) & two;
    value = three ? d0 * 100 + d1 * 10 + d2 : (two ? d0 * 10 + d1 : d0);
    return (digits && !leadingZero && value <= 255) ? OctetKind::Fixed : OctetKind::NeverMatches;
}

}  // namespace

bool IPLIST_CanMatch(const char octetTexts[4][4])
{
    for (int octet = 0; octet < 4; ++octet) {
        std::uint32_t value = 0;
        if (classifyOctet(octetTexts[octet], value) == OctetKind::NeverMatches)
            return false;
    }
    return true;
}

namespace {

// The same for a terminated address text of up to 3 characters.
bool plainDecimal(const char text[4], std::uint32_t& value)
{
    char padded[3] = {};
    std::size_t length = 0;
    while (length < 3 && text[length] != '\0') {
        padded[length] = text[length];
        ++length;
    }
    return text[length] == '\0' && classifyOctet(padded, value) == OctetKind::Fixed;
}

// Any number of slots: a home is the hash scaled to the slot count
// (Lemire's multiply-shift), no modulo.
std::uint32_t homeOfHash(std::uint32_t keyHash, std::size_t slotCount)
{
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(keyHash) * slotCount) >> 32);
}
std::uint32_t homeOf(std::uint32_t key, std::size_t slotCount)
{
    return homeOfHash(NETWORK_Lowbias32(key), slotCount);
}

// Patterns that fix the first two octets, which pick the Bloom filter's block.
constexpr bool fixesFirstTwoOctets(int pattern)
{
    return (pattern & 3) == 0;
}

// The Bloom filter's geometry: a block of one cache line, two bits a key
// within it, and blocks enough for at most this many keys each.
constexpr std::uint32_t bloomBlockBits = 512;
constexpr std::uint32_t bloomBitIndexBits = 9;  // log2 of bloomBlockBits
constexpr int bloomBitsPerKey = 2;              // the filter's "hashes"
constexpr std::uint32_t bloomKeysPerBlock = 32;
static_assert(bloomBlockBits == 64 * 8 && (1U << bloomBitIndexBits) == bloomBlockBits, "a block is one cache line");
static_assert(bloomBitIndexBits * bloomBitsPerKey <= 32, "the bits of a key come from one hash");

// The golden ratio's odd 32-bit multiple, to give each pattern its own bits.
constexpr std::uint32_t goldenRatio32 = 0x9E3779B9U;
// An odd multiplier whose product's top bits mix all of a hash's.
constexpr std::uint32_t bloomMixer = 0x85EBCA6BU;

// The bits of a Bloom filter block that stand for a key of a pattern, as a
// word of the block and a mask each: keys of different patterns that have
// the same number must not share them. They come from the key's hash (the
// one its table slot comes from, NETWORK_Lowbias32), mixed with the
// pattern by one multiply, so that a key is hashed once for both.
struct BloomBits {
    std::uint32_t word[bloomBitsPerKey];
    std::uint64_t mask[bloomBitsPerKey];
};

inline BloomBits bloomBits(std::uint32_t keyHash, int pattern)
{
    const std::uint32_t mixed = (keyHash ^ (static_cast<std::uint32_t>(pattern + 1) * goldenRatio32)) * bloomMixer;
    BloomBits at{};
    for (int i = 0; i < bloomBitsPerKey; ++i) {
        const std::uint32_t bit = (mixed >> (32 - bloomBitIndexBits * (i + 1))) & (bloomBlockBits - 1);
        at.word[i] = bit >> 6;
        at.mask[i] = std::uint64_t{1} << (bit & 63);
    }
    return at;
}

// The filter block of an address's /16 among `blocks` (a power of two): a
// multiplicative hash of the /16, scaled.
inline std::uint32_t bloomBlockOf(std::uint32_t address, std::uint32_t blocks)
{
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>((address >> 16) * goldenRatio32) * blocks) >> 32);
}

std::uint32_t fixedOctetsMask(int pattern)
{
    std::uint32_t mask = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if ((pattern & (1 << octet)) == 0)
            mask |= 0xFFU << (8 * (3 - octet));
    }
    return mask;
}

constexpr std::uint32_t buildWindowSlots = 8;

// Of the slots that build() looks at at once from a key's home, which hold
// `key` (bit 2i for window[i]) and which are free (bit 2i + 1: its index is
// `empty`). Without a branch on how far the first is.
template <typename Slot>
std::uint32_t freeOrHolding(const Slot* window, std::uint32_t key, std::uint32_t empty)
{
#if defined(__SSE2__)
    // Two slots a vector, (key, index, key, index) against (key, empty, key,
    // empty): a lane pair a slot.
    const __m128i wanted = _mm_set_epi32(static_cast<int>(empty), static_cast<int>(key), static_cast<int>(empty),
                                         static_cast<int>(key));
    auto lanesAt = [&](std::uint32_t pair) {
        const __m128i slots = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 2 * pair));
        return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(slots, wanted))))
               << (4 * pair);
    };
    static_assert(buildWindowSlots == 8, "four vectors");
    const std::uint32_t lanes = lanesAt(0) | lanesAt(1) | lanesAt(2) | lanesAt(3);
    return lanes;
#else
    std::uint32_t lanes = 0;
    for (std::uint32_t slot = 0; slot < buildWindowSlots; ++slot) {
        lanes |= static_cast<std::uint32_t>(window[slot].key == key) << (2 * slot);
        lanes |= static_cast<std::uint32_t>(window[slot].index == empty) << (2 * slot + 1);
    }
    return lanes;
#endif
}

}  // namespace

void IPListEntries::clear()
{
    // A reload mostly gives a list of the size it had: its keys take one
    // allocation instead of a run of growing ones.
    matchKeys_.clear();
    matchKeys_.keys.reserve(stored_.size());
    stored_.clear();
    kept_.clear();
    oddOctetTexts_ = false;
}

IPListEntries::StoredArray& IPListEntries::StoredArray::operator=(const StoredArray& other)
{
    if (this != &other) {
        size_ = 0;
        copyFrom(other);
    }
    return *this;
}

void IPListEntries::StoredArray::copyFrom(const StoredArray& other)
{
    // On the heap: space lent to either stays where it is.
    if (inLentSpace())
        lend(nullptr, 0);
    reserve(other.size_);
    if (other.size_ > 0)
        std::memcpy(data_, other.data_, other.size_ * sizeof(Stored));
    size_ = other.size_;
}

void IPListEntries::StoredArray::swap(StoredArray& other) noexcept
{
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(heap_, other.heap_);
    std::swap(heapCapacity_, other.heapCapacity_);
}

void IPListEntries::StoredArray::reserve(std::size_t capacity)
{
    if (capacity <= capacity_)
        return;
    // Not value-initialised: entries are written whole as they are added.
    std::unique_ptr<Stored[]> grown(new Stored[capacity]);
    if (size_ > 0)
        std::memcpy(grown.get(), data_, size_ * sizeof(Stored));
    heap_ = std::move(grown);
    data_ = heap_.get();
    capacity_ = heapCapacity_ = capacity;
}

void IPListEntries::StoredArray::lend(Stored* space, std::size_t capacity)
{
    if (space == nullptr) {
        data_ = heap_.get();
        capacity_ = heap_ != nullptr ? heapCapacity_ : 0;
    } else {
        data_ = space;
        capacity_ = capacity;
    }
}

namespace {
// A room's worth of large pages is made for a list's entries and index
// only when they would fill most of it.
bool fillsMostOfALargePage(std::size_t bytes)
{
    const std::size_t large = PLATFORM_LargePageSize();
    return large != 0 && bytes >= large / 4 * 3;
}

std::size_t roomBytesFor(std::size_t entries, std::size_t entryBytes)
{
    return entries * entryBytes + IPListIndex::roomFor(entries);
}

constexpr std::size_t cacheLine = 64;

char* cacheLineAligned(char* at)
{
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    return at + ((cacheLine - address % cacheLine) % cacheLine);
}
}  // namespace

void IPListEntries::reserve(std::size_t entries, std::size_t poolBytes, std::size_t likelyEntries)
{
    if (stored_.empty() && entries > 0 && fillsMostOfALargePage(roomBytesFor(likelyEntries, sizeof(Stored)))) {
        const std::size_t bytes = roomBytesFor(entries, sizeof(Stored));
        if (room_.bytes() < bytes) {
            // The array is empty, but may still point into the room that goes.
            stored_.lend(nullptr, 0);
            room_ = MemoryRoom(bytes);
        }
        if (room_.start() != nullptr)
            stored_.lend(reinterpret_cast<Stored*>(room_.start()), entries);
    }
    stored_.reserve(entries);
    matchKeys_.keys.reserve(entries);
    kept_.reserve(poolBytes);
}

IPListEntries::Room IPListEntries::indexRoom() const
{
    if (!stored_.inLentSpace())
        return {};
    char* const start = cacheLineAligned(room_.start() + stored_.size() * sizeof(Stored));
    char* const end = room_.start() + room_.bytes();
    return start < end ? Room{start, static_cast<std::size_t>(end - start)} : Room{};
}

namespace {
template <typename Ready>
void prepareArray(void* data, std::size_t usedBytes, std::size_t capacityBytes, std::size_t moreBytes, Ready& ready)
{
    if (data != ready.buffer) {
        ready.buffer = data;
        ready.bytes = usedBytes;
    }
    const std::size_t want = std::min(capacityBytes, usedBytes + moreBytes);
    if (want > ready.bytes) {
        PLATFORM_PrepareWrites(static_cast<char*>(data) + ready.bytes, want - ready.bytes);
        ready.bytes = want;
    }
}

template <typename T, typename Ready>
void prepareVector(std::vector<T>& vector, std::size_t more, Ready& ready)
{
    prepareArray(vector.data(), vector.size() * sizeof(T), vector.capacity() * sizeof(T), more * sizeof(T), ready);
}
}  // namespace

void IPListEntries::prepareRoom(std::size_t entries, std::size_t poolBytes)
{
    // A room's large page comes whole at its first write.
    if (!stored_.inLentSpace())
        prepareArray(stored_.data(), stored_.size() * sizeof(Stored), stored_.capacity() * sizeof(Stored),
                     entries * sizeof(Stored), readyStored_);
    prepareVector(matchKeys_.keys, entries, readyKeys_);
    prepareVector(kept_, poolBytes, readyKept_);
}

IPListEntries IPListEntries::withoutComments() const
{
    IPListEntries copy;
    copy.stored_ = stored_;
    for (std::size_t index = 0; index < stored_.size(); ++index) {
        copy.stored_[index].kept = copy.keep(expiration(index), nullptr, 0);
    }
    copy.oddOctetTexts_ = oddOctetTexts_;
    return copy;
}

std::uint64_t IPListEntries::matchKey(const Stored& stored)
{
    // Without a branch on each octet's kind: wildcards and fixed octets
    // mixed at random defeat prediction.
    std::uint64_t pattern = 0;
    std::uint32_t key = 0;
    bool never = false;
    for (int octet = 0; octet < 4; ++octet) {
        std::uint32_t value = 0;
        const OctetKind kind = classifyOctet(stored.octets[octet], value);
        const bool wildcard = kind == OctetKind::Wildcard;
        pattern |= std::uint64_t{wildcard} << octet;
        key |= (wildcard ? 0 : value) << (8 * (3 - octet));
        never |= kind == OctetKind::NeverMatches;
    }
    return never ? neverMatches : (pattern << 32) | key;
}

void IPListEntries::MatchKeys::clear()
{
    keys.clear();
    std::fill(std::begin(patternCounts), std::end(patternCounts), 0);
}

IPListEntries::MatchKeys IPListEntries::takeMatchKeys()
{
    if (matchKeys_.keys.size() != stored_.size()) {
        // Taken before: work them out again.
        matchKeys_.clear();
        for (const Stored& stored : stored_)
            matchKeys_.add(matchKey(stored));
    }
    MatchKeys keys = std::move(matchKeys_);
    matchKeys_.clear();
    return keys;
}

void IPListEntries::reuseKeyStorage(std::vector<std::uint64_t>&& storage)
{
    if (matchKeys_.keys.empty() && storage.capacity() > matchKeys_.keys.capacity()) {
        storage.clear();
        matchKeys_.keys.swap(storage);
    }
}

void IPListEntries::push_back(const IPListEntry& entry)
{
    std::size_t length = 0;
    while (length < commentLimit && entry.comment[length] != '\0')
        ++length;
    push_back(entry.octetTexts, entry.expiration, entry.comment, length);
}

void IPListEntries::push_back(const char octetTexts[4][4], std::int64_t expiration, const char* comment,
                              std::size_t length)
{
    Stored stored{};
    bool odd = false;
    for (int octet = 0; octet < 4; ++octet) {
        for (int i = 0; i < 3 && octetTexts[octet][i] != '\0'; ++i) {
            char c = octetTexts[octet][i];
            stored.octets[octet][i] = c;
            odd |= c == '.' || c == '<' || c == '\n';
        }
    }
    oddOctetTexts_ = oddOctetTexts_ || odd;
    stored.kept = keep(expiration, comment, length);
    stored_.push_back(stored);
    if (matchKeys_.keys.size() + 1 == stored_.size())
        matchKeys_.add(matchKey(stored));
}

std::uint32_t IPListEntries::keep(std::int64_t expiration, const char* comment, std::size_t length)
{
    if (expiration == 0 && length == 0)
        return nothingKept;
    const auto offset = static_cast<std::uint32_t>(kept_.size());
    if (expiration != 0) {
        char bytes[sizeof(expiration)];
        std::memcpy(bytes, &expiration, sizeof(expiration));
        kept_.insert(kept_.end(), bytes, bytes + sizeof(bytes));
    }
    kept_.insert(kept_.end(), comment, comment + length);
    kept_.push_back('\0');
    return expiration != 0 ? offset | dated : offset;
}

void IPListEntries::octetTexts(std::size_t index, char out[4][4]) const
{
    for (int octet = 0; octet < 4; ++octet) {
        std::memcpy(out[octet], stored_[index].octets[octet], 3);
        out[octet][3] = '\0';
    }
}

const char* IPListEntries::comment(std::size_t index) const
{
    const std::uint32_t kept = stored_[index].kept;
    if (kept == nothingKept)
        return "";
    return kept_.data() + (kept & ~dated) + ((kept & dated) != 0 ? sizeof(std::int64_t) : 0);
}

IPListEntry IPListEntries::operator[](std::size_t index) const
{
    IPListEntry entry{};
    octetTexts(index, entry.octetTexts);
    std::strcpy(entry.comment, comment(index));
    entry.expiration = expiration(index);
    return entry;
}

struct IPListIndex::SlotPolicy {
    using Key = std::uint32_t;
    using Slot = IPListIndex::Slot;
    static bool isFree(const Slot& slot) { return slot.index == empty; }
    static Key keyOf(const Slot& slot) { return slot.key; }
    static void makeFree(Slot& slot) { slot = {0, empty}; }
    std::size_t home(Key key, std::size_t slotCount) const { return homeOf(key, slotCount); }
};

namespace {
// Five slots for every three keys: a search for an absent key, the common
// case, then looks at about four slots.
constexpr std::size_t slotsForKeys(std::size_t keys)
{
    return keys == 0 ? 0 : keys + keys * 2 / 3 + 1;
}

// The filter's blocks for this many keys behind it: a power of two.
std::size_t bloomBlocksFor(std::size_t keys)
{
    std::size_t blocks = 1;
    while (blocks * bloomKeysPerBlock < keys)
        blocks *= 2;
    return blocks;
}
}  // namespace

std::size_t IPListIndex::roomFor(std::size_t keys)
{
    // The keys spread over the patterns' tables take at most one slot more
    // a table than all of them in one.
    const std::size_t slots = slotsForKeys(keys) + patternCount - 1;
    return slots * sizeof(Slot) + bloomBlocksFor(keys) * bloomBlockWords * sizeof(std::uint64_t);
}

void IPListIndex::clear()
{
    slots_ = nullptr;
    bloom_ = nullptr;
    for (Table& table : tables_)
        table = {};
    patterns_ = 0;
    bloomBlocks_ = 0;
    bloomPatterns_ = 0;
}

void IPListIndex::swap(IPListIndex& other) noexcept
{
    std::swap(slots_, other.slots_);
    std::swap(ownSlots_, other.ownSlots_);
    std::swap(ownSlotCapacity_, other.ownSlotCapacity_);
    std::swap(tables_, other.tables_);
    std::swap(patterns_, other.patterns_);
    std::swap(bloom_, other.bloom_);
    std::swap(ownBloom_, other.ownBloom_);
    std::swap(bloomBlocks_, other.bloomBlocks_);
    std::swap(bloomPatterns_, other.bloomPatterns_);
}

void IPListIndex::build(const IPListEntries::MatchKeys& matchKeys, IPListEntries::Room room)
{
    const std::uint32_t* const counts = matchKeys.patternCounts;

    std::uint32_t totalSlots = 0;
    patterns_ = 0;
    for (int pattern = 0; pattern < patternCount; ++pattern) {
        const auto slots = static_cast<std::uint32_t>(slotsForKeys(counts[pattern]));
        tables_[pattern] = {totalSlots, slots};
        totalSlots += slots;
        if (counts[pattern] > 0)
            patterns_ |= 1U << pattern;
    }

    // The Bloom filter: blocks doubled until they hold at most 32 keys each,
    // so 16 to 32 keys a block of m = 512 bits, k = 2 bits a key, i.e. 16
    // to 32 bits a key. An absent key meets both its bits set with the
    // chance (1 - (1 - 1/m)^(k n))^k: 1.4% (1 in 72) for n = 32, 0.37%
    // (1 in 270) for n = 16. Blocks that get more than their share (the keys
    // of one /16 share a block) raise it somewhat.
    std::uint32_t bloomKeys = 0;
    bloomPatterns_ = 0;
    for (int pattern = 0; pattern < patternCount; ++pattern) {
        if (fixesFirstTwoOctets(pattern) && counts[pattern] > 0) {
            bloomKeys += counts[pattern];
            bloomPatterns_ |= 1U << pattern;
        }
    }
    bloomBlocks_ = bloomPatterns_ != 0 ? static_cast<std::uint32_t>(bloomBlocksFor(bloomKeys)) : 0;
    const std::size_t bloomWords = static_cast<std::size_t>(bloomBlocks_) * bloomBlockWords;

    // The filter first, its blocks on cache lines, then the slots; in the
    // room when both fit.
    const std::size_t bloomBytes = bloomWords * sizeof(std::uint64_t);
    if (room.start != nullptr && reinterpret_cast<std::uintptr_t>(room.start) % cacheLine == 0 &&
        room.bytes >= bloomBytes && (room.bytes - bloomBytes) / sizeof(Slot) >= totalSlots) {
        bloom_ = reinterpret_cast<std::uint64_t*>(room.start);
        slots_ = reinterpret_cast<Slot*>(room.start + bloomBytes);
    } else {
        ownBloom_.resize(bloomWords);
        bloom_ = ownBloom_.data();
        if (ownSlotCapacity_ < totalSlots) {
            // Not value-initialised: the fill below is the one write before the keys.
            ownSlots_.reset(new Slot[totalSlots]);
            ownSlotCapacity_ = totalSlots;
        }
        slots_ = ownSlots_.get();
    }
    std::fill(bloom_, bloom_ + bloomWords, 0);
    // Every slot free, written in runs that double (a slot at a time is
    // several times slower).
    if (totalSlots > 0) {
        slots_[0] = {0, empty};
        for (std::size_t done = 1; done < totalSlots; done *= 2)
            std::memcpy(&slots_[done], &slots_[0], std::min<std::size_t>(done, totalSlots - done) * sizeof(Slot));
    }

    // In the entries' order, so that of equal keys the first, the smallest index, stays.
    // The homes of the keys a little ahead are fetched meanwhile: each key
    // lands in a slot and a filter block of its own, far from the last.
    // Where they are is worked out once, when they are fetched.
    const std::vector<std::uint64_t>& keys = matchKeys.keys;
    constexpr std::size_t fetchAhead = 16;
    struct Place {
        std::uint32_t hash;   // the key's
        std::uint32_t home;   // in slots_
        std::uint32_t block;  // the filter block's first word, for a pattern behind the filter
    };
    Place ahead[fetchAhead] = {};
    auto fetch = [&](std::size_t index) {
        if (index >= keys.size() || keys[index] == IPListEntries::neverMatches)
            return;
        const int pattern = static_cast<int>(keys[index] >> 32);
        const auto key = static_cast<std::uint32_t>(keys[index]);
        Place& place = ahead[index % fetchAhead];
        place.hash = NETWORK_Lowbias32(key);
        place.home = tables_[pattern].firstSlot + homeOfHash(place.hash, tables_[pattern].slots);
        PLATFORM_Prefetch(&slots_[place.home]);
        if ((bloomPatterns_ >> pattern) & 1) {
            place.block = static_cast<std::uint32_t>(bloomBlockAt(key));
            PLATFORM_Prefetch(&bloom_[place.block]);
        }
    };
    for (std::size_t index = 0; index < fetchAhead; ++index)
        fetch(index);
    for (std::size_t index = 0; index < keys.size(); ++index) {
        const std::uint64_t matchKey = keys[index];
        const Place place = ahead[index % fetchAhead];
        fetch(index + fetchAhead);
        if (matchKey == IPListEntries::neverMatches)
            continue;
        const int pattern = static_cast<int>(matchKey >> 32);
        const Table& table = tables_[pattern];
        const auto key = static_cast<std::uint32_t>(matchKey);
        if ((bloomPatterns_ >> pattern) & 1) {
            std::uint64_t* block = &bloom_[place.block];
            const BloomBits at = bloomBits(place.hash, pattern);
            for (int i = 0; i < bloomBitsPerKey; ++i)
                block[at.word[i]] |= at.mask[i];
        }
        // Mostly within a few slots of its home: the first free slot or the
        // key's of those, found without a branch on how far it is.
        if (place.home + buildWindowSlots <= table.firstSlot + table.slots) [[likely]] {
            Slot* const window = &slots_[place.home];
            const std::uint32_t lanes = freeOrHolding(window, key, empty);
            // A free slot's key lane says nothing (its key is 0).
            const std::uint32_t free = lanes & 0xAAAAU;
            const std::uint32_t found = free | (lanes & ~(free >> 1) & 0x5555U);
            if (found != 0) [[likely]] {
                // A key lane, the lower of a slot's two: the key is in already.
                const int first = std::countr_zero(found);
                if (first % 2 != 0)
                    window[first / 2] = {key, static_cast<std::uint32_t>(index)};
                continue;
            }
        }
        Slot& slot = OpenTable<SlotPolicy>(&slots_[table.firstSlot], table.slots, {})
                         .placeFrom(place.home - table.firstSlot, key);
        if (slot.index == empty)
            slot = {key, static_cast<std::uint32_t>(index)};
    }
}

std::size_t IPListIndex::findIn(const Table& table, std::uint32_t key, std::uint32_t keyHash) const
{
    const Slot* slot = OpenTable<SlotPolicy>(const_cast<Slot*>(&slots_[table.firstSlot]), table.slots, {})
                           .findFrom(homeOfHash(keyHash, table.slots), key);
    return slot == nullptr ? empty : slot->index;
}

std::size_t IPListIndex::bloomBlockAt(std::uint32_t address) const
{
    return static_cast<std::size_t>(bloomBlockOf(address, bloomBlocks_)) * bloomBlockWords;
}

const std::uint64_t* IPListIndex::bloomBlock(std::uint32_t address) const
{
    return &bloom_[bloomBlockAt(address)];
}

bool IPListIndex::bloomHolds(const std::uint64_t* block, std::uint32_t keyHash, int pattern)
{
    const BloomBits at = bloomBits(keyHash, pattern);
    for (int i = 0; i < bloomBitsPerKey; ++i) {
        if ((block[at.word[i]] & at.mask[i]) == 0)
            return false;
    }
    return true;
}

std::size_t IPListIndex::find(std::uint32_t address, std::size_t none) const
{
    std::size_t best = none;
    const std::uint64_t* block = bloomPatterns_ != 0 ? bloomBlock(address) : nullptr;
    for (std::uint32_t patterns = patterns_; patterns != 0; patterns &= patterns - 1) {
        const int pattern = std::countr_zero(patterns);
        const std::uint32_t key = address & fixedOctetsMask(pattern);
        const std::uint32_t keyHash = NETWORK_Lowbias32(key);
        if (((bloomPatterns_ >> pattern) & 1) && !bloomHolds(block, keyHash, pattern))
            continue;
        const std::size_t index = findIn(tables_[pattern], key, keyHash);
        if (index != empty)
            best = std::min(best, index);
    }
    return best;
}

void IPListIndex::prefetch(std::uint32_t address) const
{
    if (bloomPatterns_ != 0)
        PLATFORM_Prefetch(bloomBlock(address));
    for (std::uint32_t patterns = patterns_ & ~bloomPatterns_; patterns != 0; patterns &= patterns - 1) {
        const int pattern = std::countr_zero(patterns);
        const Table& table = tables_[pattern];
        PLATFORM_Prefetch(&slots_[table.firstSlot + homeOf(address & fixedOctetsMask(pattern), table.slots)]);
    }
}

bool IPList::load(const std::string& fileName, ListLoadContext* context)
{
    fileName_ = fileName;
    errorText_.clear();
    IPFileParser parser;
    parser.maxEntries = IPLIST_MOST_ENTRIES;
    parser.context = context;
    // The index may lie in the entries' room, which the reading may replace.
    index_.clear();
    bool loaded = parser.parseIPList(fileName, entries_);
    readWhole_ = loaded;
    if (!loaded)
        errorText_ = parser.errorText;
    IPListEntries::MatchKeys keys = entries_.takeMatchKeys();
    index_.build(keys, entries_.indexRoom());
    if (context != nullptr)
        context->spareKeys = std::move(keys.keys);
    version_ = newVersion();
    return loaded;
}

std::uint64_t IPList::newVersion()
{
    return ++ipLists.lastVersion;
}

void IPList::setEntries(const std::vector<IPListEntry>& entries)
{
    index_.clear();
    entries_.clear();
    for (const IPListEntry& entry : entries)
        entries_.push_back(entry);
    index_.build(entries_.takeMatchKeys(), entries_.indexRoom());
    readWhole_ = false;
    version_ = newVersion();
}

std::size_t IPList::findEntry(const char octetTexts[4][4]) const
{
    std::uint32_t address = 0;
    bool plain = true;
    for (int octet = 0; octet < 4 && plain; ++octet) {
        std::uint32_t value = 0;
        plain = plainDecimal(octetTexts[octet], value);
        address |= value << (8 * (3 - octet));
    }
    if (plain)
        return index_.find(address, entries_.size());

    // Texts no address has: only a walk tells which entries they match.
    char entryTexts[4][4];
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        entries_.octetTexts(index, entryTexts);
        if (octetMatches(entryTexts[0], octetTexts[0]) && octetMatches(entryTexts[1], octetTexts[1]) &&
            octetMatches(entryTexts[2], octetTexts[2]) && octetMatches(entryTexts[3], octetTexts[3]))
            return index;
    }
    return entries_.size();
}

bool IPList::contains(const char octetTexts[4][4]) const
{
    return findEntry(octetTexts) < entries_.size();
}

bool IPList::contains(const NetAddress& address) const
{
    return index_.find(NETWORK_IpNumber(address), entries_.size()) < entries_.size();
}

void IPList::prefetch(const NetAddress& address) const
{
    index_.prefetch(NETWORK_IpNumber(address));
}

void IPList::addressToOctetTexts(const NetAddress& address, char out[4][4])
{
    for (int i = 0; i < 4; ++i)
        std::snprintf(out[i], sizeof(out[i]), "%u", static_cast<unsigned>(address.octets[i]));
}

std::string IPList::entryText(std::size_t index, bool withComment, bool withExpiration, bool withNewline) const
{
    std::string text;
    IPListTextWriter(entries_).append(index, withComment, withExpiration, withNewline, text);
    return text;
}

const char* IPListTextWriter::dateText(std::int64_t expiration)
{
    if (expiration == 0 || expiration == -1)
        return nullptr;
    if (!haveLast_ || expiration != lastExpiration_) {
        if (!zoneRead_) {
            // The time zone read afresh, as every conversion did when each
            // was made on its own; the conversions of this text then do not
            // look at it again.
            PLATFORM_ReadTimeZone();
            zoneRead_ = true;
        }
        std::tm local{};
        const bool converted = PLATFORM_LocalTime(expiration, &local);
        lastShown_ = converted && std::strftime(lastDate_, sizeof(lastDate_), "%m/%d/%Y %H:%M", &local) > 0;
        lastExpiration_ = expiration;
        haveLast_ = true;
    }
    return lastShown_ ? lastDate_ : nullptr;
}

void IPListTextWriter::append(std::size_t index, bool withComment, bool withExpiration, bool withNewline,
                              std::string& text)
{
    const IPListEntries& entries = entries_;
    if (index >= entries.size())
        return;

    // Gathered here and appended once: octets, date and line end fit, the comment is added apart.
    char line[128];
    std::size_t length = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0)
            line[length++] = '.';
        const char* octetText = entries.octetText(index, octet);
        for (int i = 0; i < 3 && octetText[i] != '\0'; ++i)
            line[length++] = octetText[i];
    }
    if (const char* date = withExpiration ? dateText(entries.expiration(index)) : nullptr) {
        line[length++] = '<';
        for (; *date != '\0'; ++date)
            line[length++] = *date;
        line[length++] = '>';
    }
    text.append(line, length);
    if (withComment) {
        const char* comment = entries.comment(index);
        if (comment[0] != '\0') {
            text += ':';
            text += comment;
        }
    }
    if (withNewline)
        text += '\n';
}
