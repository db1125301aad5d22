#include "banlist/ip_list.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "banlist/ip_file_parser.h"
#include "platform/platform.h"
#include "platform/prefetch.h"
#include "platform/text.h"

namespace {
constexpr std::uint32_t maxEntriesPerFile = 65536;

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

std::uint32_t mixKey(std::uint32_t key)
{
    key ^= key >> 16;
    key *= 0x7feb352dU;
    key ^= key >> 15;
    key *= 0x846ca68bU;
    key ^= key >> 16;
    return key;
}

std::uint32_t bucketOf(std::uint32_t key, std::uint32_t buckets)
{
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(mixKey(key)) * buckets) >> 32);
}

// Patterns that fix the first two octets, which pick the filter's block.
constexpr bool fixesFirstTwoOctets(int pattern)
{
    return (pattern & 3) == 0;
}

// The two bits of a filter block that stand for a key of a pattern, as a
// word of the block and a mask each: keys of different patterns that have
// the same number must not share them.
struct FilterBits {
    std::uint32_t word[2];
    std::uint64_t mask[2];
};

FilterBits filterBits(std::uint32_t key, int pattern)
{
    const std::uint32_t bits = mixKey(key ^ (static_cast<std::uint32_t>(pattern + 1) * 0x9E3779B9U));
    FilterBits at{};
    for (int i = 0; i < 2; ++i) {
        const std::uint32_t bit = (bits >> (9 * i)) & 511;
        at.word[i] = bit >> 6;
        at.mask[i] = std::uint64_t{1} << (bit & 63);
    }
    return at;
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

std::uint32_t addressNumber(const NetAddress& address)
{
    return (static_cast<std::uint32_t>(address.octets[0]) << 24) | (static_cast<std::uint32_t>(address.octets[1]) << 16) |
           (static_cast<std::uint32_t>(address.octets[2]) << 8) | address.octets[3];
}

}  // namespace

void IPListEntries::clear()
{
    // A reload mostly gives a list of the size it had: its keys take one
    // allocation instead of a run of growing ones.
    matchKeys_.clear();
    matchKeys_.reserve(stored_.size());
    stored_.clear();
    comments_.clear();
    oddOctetTexts_ = false;
}

IPListEntries IPListEntries::withoutComments() const
{
    IPListEntries copy;
    copy.stored_ = stored_;
    for (Stored& stored : copy.stored_)
        stored.comment = noComment;
    copy.oddOctetTexts_ = oddOctetTexts_;
    return copy;
}

std::uint64_t IPListEntries::matchKey(const Stored& stored)
{
    std::uint64_t pattern = 0;
    std::uint32_t key = 0;
    for (int octet = 0; octet < 4; ++octet) {
        std::uint32_t value = 0;
        switch (classifyOctet(stored.octets[octet], value)) {
        case OctetKind::Wildcard:
            pattern |= 1U << octet;
            break;
        case OctetKind::Fixed:
            key |= value << (8 * (3 - octet));
            break;
        case OctetKind::NeverMatches:
            return neverMatches;
        }
    }
    return (pattern << 32) | key;
}

std::vector<std::uint64_t> IPListEntries::takeMatchKeys()
{
    if (matchKeys_.size() != stored_.size()) {
        // Taken before: work them out again.
        matchKeys_.clear();
        for (const Stored& stored : stored_)
            matchKeys_.push_back(matchKey(stored));
    }
    std::vector<std::uint64_t> keys = std::move(matchKeys_);
    matchKeys_.clear();
    return keys;
}

void IPListEntries::push_back(const IPListEntry& entry)
{
    Stored stored{};
    for (int octet = 0; octet < 4; ++octet) {
        for (int i = 0; i < 3 && entry.octetTexts[octet][i] != '\0'; ++i) {
            char c = entry.octetTexts[octet][i];
            stored.octets[octet][i] = c;
            oddOctetTexts_ = oddOctetTexts_ || c == '.' || c == '<' || c == '\n';
        }
    }
    stored.expiration = entry.expiration;
    stored.comment = noComment;
    std::size_t length = 0;
    while (length < sizeof(entry.comment) - 1 && entry.comment[length] != '\0')
        ++length;
    if (length > 0) {
        stored.comment = static_cast<std::uint32_t>(comments_.size());
        comments_.insert(comments_.end(), entry.comment, entry.comment + length);
        comments_.push_back('\0');
    }
    stored_.push_back(stored);
    if (matchKeys_.size() + 1 == stored_.size())
        matchKeys_.push_back(matchKey(stored));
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
    std::uint32_t offset = stored_[index].comment;
    return offset == noComment ? "" : comments_.data() + offset;
}

IPListEntry IPListEntries::operator[](std::size_t index) const
{
    IPListEntry entry{};
    octetTexts(index, entry.octetTexts);
    std::strcpy(entry.comment, comment(index));
    entry.expiration = stored_[index].expiration;
    return entry;
}

void IPListIndex::build(const std::vector<std::uint64_t>& matchKeys)
{
    std::uint32_t counts[patternCount] = {};
    for (std::uint64_t matchKey : matchKeys) {
        if (matchKey != IPListEntries::neverMatches)
            ++counts[matchKey >> 32];
    }

    // Five slots for every three keys: a search for an absent key, the common
    // case, then looks at about four slots.
    std::uint32_t totalSlots = 0;
    patterns_ = 0;
    for (int pattern = 0; pattern < patternCount; ++pattern) {
        const std::uint32_t slots = counts[pattern] == 0 ? 0 : counts[pattern] + counts[pattern] * 2 / 3 + 1;
        tables_[pattern] = {totalSlots, slots};
        totalSlots += slots;
        if (counts[pattern] > 0)
            patterns_ |= 1U << pattern;
    }
    slots_.assign(totalSlots, Slot{0, empty});

    // About 32 keys a block: an absent key then meets both its bits set
    // about once in sixty.
    std::uint32_t filteredKeys = 0;
    filtered_ = 0;
    for (int pattern = 0; pattern < patternCount; ++pattern) {
        if (fixesFirstTwoOctets(pattern) && counts[pattern] > 0) {
            filteredKeys += counts[pattern];
            filtered_ |= 1U << pattern;
        }
    }
    filterBlocks_ = 0;
    if (filtered_ != 0) {
        filterBlocks_ = 1;
        while (filterBlocks_ * 32 < filteredKeys)
            filterBlocks_ *= 2;
    }
    filter_.assign(static_cast<std::size_t>(filterBlocks_) * filterWords, 0);

    // In the entries' order, so that of equal keys the first, the smallest index, stays.
    for (std::size_t index = 0; index < matchKeys.size(); ++index) {
        const std::uint64_t matchKey = matchKeys[index];
        if (matchKey == IPListEntries::neverMatches)
            continue;
        const int pattern = static_cast<int>(matchKey >> 32);
        const Table& table = tables_[pattern];
        const auto key = static_cast<std::uint32_t>(matchKey);
        if ((filtered_ >> pattern) & 1) {
            std::uint64_t* block = &filter_[filterBlockAt(key)];
            const FilterBits at = filterBits(key, pattern);
            block[at.word[0]] |= at.mask[0];
            block[at.word[1]] |= at.mask[1];
        }
        std::uint32_t at = bucketOf(key, table.slots);
        for (;;) {
            Slot& slot = slots_[table.firstSlot + at];
            if (slot.index == empty) {
                slot = {key, static_cast<std::uint32_t>(index)};
                break;
            }
            if (slot.key == key)
                break;
            if (++at == table.slots)
                at = 0;
        }
    }
}

std::size_t IPListIndex::findIn(const Table& table, std::uint32_t key) const
{
    std::uint32_t at = bucketOf(key, table.slots);
    for (;;) {
        const Slot& slot = slots_[table.firstSlot + at];
        if (slot.index == empty)
            return empty;
        if (slot.key == key)
            return slot.index;
        if (++at == table.slots)
            at = 0;
    }
}

std::size_t IPListIndex::filterBlockAt(std::uint32_t address) const
{
    return static_cast<std::size_t>(mixKey(address >> 16) & (filterBlocks_ - 1)) * filterWords;
}

const std::uint64_t* IPListIndex::filterBlock(std::uint32_t address) const
{
    return &filter_[filterBlockAt(address)];
}

bool IPListIndex::filterHolds(const std::uint64_t* block, std::uint32_t key, int pattern)
{
    const FilterBits at = filterBits(key, pattern);
    return (block[at.word[0]] & at.mask[0]) != 0 && (block[at.word[1]] & at.mask[1]) != 0;
}

std::size_t IPListIndex::find(std::uint32_t address, std::size_t none) const
{
    std::size_t best = none;
    const std::uint64_t* block = filtered_ != 0 ? filterBlock(address) : nullptr;
    for (std::uint32_t patterns = patterns_; patterns != 0; patterns &= patterns - 1) {
        const int pattern = std::countr_zero(patterns);
        const std::uint32_t key = address & fixedOctetsMask(pattern);
        if (((filtered_ >> pattern) & 1) && !filterHolds(block, key, pattern))
            continue;
        const std::size_t index = findIn(tables_[pattern], key);
        if (index != empty)
            best = std::min(best, index);
    }
    return best;
}

void IPListIndex::prefetch(std::uint32_t address) const
{
    if (filtered_ != 0)
        PLATFORM_Prefetch(filterBlock(address));
    for (std::uint32_t patterns = patterns_ & ~filtered_; patterns != 0; patterns &= patterns - 1) {
        const int pattern = std::countr_zero(patterns);
        const Table& table = tables_[pattern];
        PLATFORM_Prefetch(&slots_[table.firstSlot + bucketOf(address & fixedOctetsMask(pattern), table.slots)]);
    }
}

bool IPList::load(const std::string& fileName, ListLoadContext* context)
{
    fileName_ = fileName;
    errorText_.clear();
    IPFileParser parser;
    parser.maxEntries = maxEntriesPerFile;
    parser.context = context;
    bool loaded = parser.parseIPList(fileName, entries_);
    if (!loaded)
        errorText_ = parser.errorText;
    index_.build(entries_.takeMatchKeys());
    version_ = newVersion();
    return loaded;
}

std::uint64_t IPList::newVersion()
{
    // Lists are loaded aside from the loop too.
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

void IPList::setEntries(const std::vector<IPListEntry>& entries)
{
    entries_.clear();
    for (const IPListEntry& entry : entries)
        entries_.push_back(entry);
    index_.build(entries_.takeMatchKeys());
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
    return index_.find(addressNumber(address), entries_.size()) < entries_.size();
}

void IPList::prefetch(const NetAddress& address) const
{
    index_.prefetch(addressNumber(address));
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
