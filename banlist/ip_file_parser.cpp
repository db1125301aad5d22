#include "banlist/ip_file_parser.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Byte shuffles are not in the baseline of every x86-64 system: the reader
// that uses them is built for them and chosen when the processor has them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LIST_BYTE_SHUFFLES 1
#include <tmmintrin.h>
#endif

#include "network/net_address.h"
#include "network/open_table.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {
// A token that reaches this many characters is over-long.
constexpr std::size_t tokenLimit = 256;
// NETWORK_StringToAddress refuses texts of this length and more.
constexpr std::size_t resolvableLimit = 128;
constexpr std::size_t dottedTextLimit = 15;
constexpr std::size_t errorTextLimit = 1023;
constexpr int byte255 = 255;
// A dotted address of single digits and its line end ("1.2.3.4\n").
constexpr std::uint64_t shortestEntryLine = 8;
// A line as long as most are: an address of 12 to 15 characters, a line end.
constexpr std::uint64_t typicalEntryLine = 16;

// The characters that end a line, a token and a skipped line, as tables of
// the 256 characters, so that runs are taken from the block at once.
struct CharacterSet {
    bool members[256] = {};
    constexpr explicit CharacterSet(const char* characters, bool with255)
    {
        for (; *characters != '\0'; ++characters)
            members[static_cast<unsigned char>(*characters)] = true;
        members[byte255] = with255;
    }
};
constexpr CharacterSet tokenEnds("\r\n:</", true);
constexpr CharacterSet lineEnds("\r\n", false);
constexpr CharacterSet skipEnds("\r\n", true);

bool endsLine(int c)
{
    return c != EOF && lineEnds.members[c];
}

bool endsToken(int c)
{
    return c == EOF || tokenEnds.members[c];
}

// What atoi reads from a text of at most 3 characters, without its cost:
// white space, a sign and the digits up to the first other character.
int leadingNumber(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    int value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + (*text - '0');
    return negative ? -value : value;
}

// Reasons by the error's name, so that every C library picks the right one.
struct OpenErrorReason {
    int number;
    const char* text;
};

const OpenErrorReason openErrorReasons[] = {
    {ENOENT, "ENOENT: A component of filename does not name an existing file or filename is an empty string.\n"},
    {EINTR, "EINTR: A signal was caught during fopen().\n"},
    {ENXIO, "ENXIO: The named file is a character special or block special file, and the device associated with "
            "this special file does not exist.\n"},
    {ENOMEM, "ENOMEM: Insufficient storage space is available.\n"},
    {EACCES, "EACCES: Search permission is denied on a component of the path prefix, or the file exists and the "
             "permissions specified by mode are denied, or the file does not exist and write permission is denied "
             "for the parent directory of the file to be created.\n"},
    {ENOTDIR, "ENOTDIR: A component of the path prefix is not a directory.\n"},
    {EISDIR, "EISDIR: The named file is a directory and mode requires write access.\n"},
    {EINVAL, "EINVAL: The value of the mode argument is not valid.\n"},
    {ENFILE, "ENFILE: The maximum allowable number of files is currently open in the system.\n"},
    {EMFILE, "EMFILE: {OPEN_MAX} file descriptors are currently open in the calling process.\n"},
    {ENOSPC, "ENOSPC: The directory or file system that would contain the new file cannot be expanded, the file "
             "does not exist, and it was to be created.\n"},
    {EROFS, "EROFS: The named file resides on a read-only file system and mode requires write access.\n"},
    {ENAMETOOLONG, "ENAMETOOLONG: Pathname resolution of a symbolic link produced an intermediate result whose "
                   "length exceeds {PATH_MAX}.\n"},
};

// A name that is no regular file is refused before it is opened for reading
// (a FIFO would hang the load, a device never end it); the reason table has no
// entry for that, so it reads as any other error.
const char* const notRegularReason = "UNKNOWN\n";

// A date field read as INT_MIN must not overflow on its way to mktime, which
// normalises whatever it is given.
int wrappingAdd(int value, int step)
{
    return static_cast<int>(static_cast<unsigned>(value) + static_cast<unsigned>(step));
}
}  // namespace

template <typename Entries>
bool IPFileParser::parseEntries(const std::string& fileName, Entries& entries)
{
    entries.clear();
    entryCount = 0;
    errorText.clear();
    ownContext_ = ListLoadContext();

    int errorNumber = 0;
    bool notRegular = false;
    std::FILE* file = PLATFORM_OpenRegularFile(fileName.c_str(), &errorNumber, &notRegular);
    if (file == nullptr) {
        errorText = notRegular ? notRegularFileText("IPFileParser::parseIPList", fileName)
                               : fileOpenErrorText("IPFileParser::parseIPList", fileName, errorNumber);
        return false;
    }

    if constexpr (std::is_same_v<Entries, IPListEntries>) {
        byteShuffles_ = PLATFORM_Get().byteShuffles();
        // Room for a file of the shortest dotted addresses, one a line,
        // within the capacity: what a list of longer lines leaves unused is
        // never touched, and a list of shorter texts grows past it. The
        // dates and comments kept, each in fewer bytes than its text, take at
        // most the file's size, and at most the longest for every entry.
        const std::uint64_t size = PLATFORM_FileSize(file);
        const std::uint64_t most = size / shortestEntryLine + 1;
        const std::uint64_t keptMost = std::uint64_t{maxEntries} * IPListEntries::keptBytes(IPListEntries::commentLimit);
        // The entries likely to come, at a typical line's length: a room
        // of large pages is made for a list that would fill most of it.
        const std::uint64_t likely = size / typicalEntryLine;
        entries.reuseKeyStorage(std::move(load().spareKeys));
        entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(most, maxEntries)),
                        static_cast<std::size_t>(std::min(size, keptMost)),
                        static_cast<std::size_t>(std::min<std::uint64_t>(likely, maxEntries)));
    }

    {
        ListFileReader reader(file, std::move(load().spareBlock));
        IPListEntry entry{};
        for (;;) {
            if constexpr (std::is_same_v<Entries, IPListEntries>) {
                if (parseCommonLines(reader, entries))
                    continue;
            }
            entry.expiration = 0;
            std::uint32_t countBefore = entryCount;
            bool more = parseNextLine(reader, entry);
            if (!errorText.empty())
                return false;
            if (entryCount > countBefore)
                entries.push_back(entry);
            if (!more)
                break;
        }
        // A file that opens but cannot be read (a directory, on some systems)
        // must not pass for an empty list.
        if (reader.errorNumber() != 0) {
            errorText = fileOpenErrorText("IPFileParser::parseIPList", fileName, reader.errorNumber());
            return false;
        }
        load().spareBlock = reader.takeBlock();
    }
    if (entryCount > 0)
        load().print(CONSOLE_Format("%s: %d entr%s loaded.\n", fileName.c_str(), static_cast<int>(entryCount),
                                    entryCount == 1 ? "y" : "ies"));
    return true;
}

bool IPFileParser::parseIPList(const std::string& fileName, IPListEntries& entries)
{
    return parseEntries(fileName, entries);
}

bool IPFileParser::parseIPList(const std::string& fileName, std::vector<IPListEntry>& entries)
{
    return parseEntries(fileName, entries);
}

bool IPFileParser::parseNextLine(ListFileReader& file, IPListEntry& entry)
{
    int c = file.next();
    if (c == ' ') {
        c = skipSpaces(file);
        if (c == EOF)
            return false;
    }
    std::vector<ListFinding>* findings = load().findings;
    const std::uint64_t start = file.offset() - (c == EOF ? 0 : 1);

    char token[tokenLimit];
    std::size_t length = 0;
    for (;;) {
        while (!endsToken(c)) {
            token[length++] = static_cast<char>(c);
            length += file.takeUntil(token + length, tokenLimit - length, tokenEnds.members);
            if (length == tokenLimit) {
                if (findings != nullptr)
                    findings->push_back({start, "a text of " + std::to_string(tokenLimit) +
                                                    " characters or more, which gives no entry: the line is skipped"});
                // Such a line cannot be an address; it must not cost the entries behind it.
                skipLine(file);
                return true;
            }
            c = file.next();
        }
        token[length] = '\0';
        if (length == 0)
            break;
        if (!parseOctetTexts(token, entry.octetTexts) && !resolveHostText(token, entry.octetTexts)) {
            if (findings != nullptr)
                findings->push_back({start, "\"" + std::string(token) +
                                                "\" gives no entry: no address, nor a name that resolved"});
            std::memset(entry.octetTexts, 0, sizeof(entry.octetTexts));
            break;
        }

        if (entryCount == maxEntries) {
            char warning[128];
            std::snprintf(warning, sizeof(warning), "parseNextLine: WARNING! Maximum number of IPs (%d) exceeded!\n",
                          static_cast<int>(maxEntries));
            errorText = warning;
            return false;
        }
        if (c != '<') {
            ++entryCount;
            if (findings != nullptr && !IPLIST_CanMatch(entry.octetTexts))
                findings->push_back({start, "the entry \"" + std::string(token) +
                                                "\" matches no address: each part must be a number from 0 to 255 "
                                                "without leading zeros or spaces, or \"*\""});
            if (c == ':')
                readLine(file, entry.comment, sizeof(entry.comment));
            else
                entry.comment[0] = '\0';
            return true;
        }
        // What follows the date joins the token, which is then checked again.
        entry.expiration = parseExpirationDate(file, &load().dates, &load());
        if (findings != nullptr && entry.expiration == 0)
            findings->push_back({start, "its date cannot be read (month/day/year hour:minute>): the line gives "
                                        "an entry only if the text after it still reads as an address"});
        c = file.next();
    }

    if (c == EOF)
        return false;
    if (c == ':' || c == '/')
        skipLine(file);
    return true;
}

namespace {
// The longest date the common-line path reads: "<" and five fields of up to
// 4 digits, with their separators, the last of them ">".
constexpr std::size_t dateTextLimit = 1 + 5 * 4 + 5;
// What a comment's scan reads at most from its start: the kept characters
// and the line end behind them, a whole number of words.
constexpr std::size_t commentScan = IPListEntries::commentLimit + 1;
static_assert(commentScan % 8 == 0, "the comment is scanned a word at a time");

// A digit's value; above 9 for any other character.
unsigned digitValue(char c)
{
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}

// Bit i set where the character at text[i], of the next 32, is a digit.
[[gnu::always_inline]] inline std::uint32_t digitMask(const char* text)
{
#if defined(__SSE2__)
    std::uint32_t mask = 0;
    for (int half = 0; half < 2; ++half) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * half));
        const __m128i values = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
        const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
        mask |= static_cast<std::uint32_t>(_mm_movemask_epi8(digits)) << (16 * half);
    }
    return mask;
#else
    std::uint32_t mask = 0;
    for (int i = 0; i < 32; ++i)
        mask |= std::uint32_t{digitValue(text[i]) <= 9} << i;
    return mask;
#endif
}

// A date written plainly, "M/D/Y H:M>" with 1 to 4 digits in each field
// (as scanf's "%d" reads them when they stand alone) and one blank, read
// from just past the "<": the character behind the ">", or null for any
// other form, which scanExpirationFields reads. The fields' bounds are the
// first characters that are no digits, found at once: no field waits for
// the one before it.
[[gnu::always_inline]] inline const char* plainDate(const char* at, int fields[5])
{
    static constexpr char separators[] = "// :>";
    // A field's value from its first four characters, whose weights its length picks.
    static constexpr std::uint16_t weights[5][4] = {
        {0, 0, 0, 0}, {1, 0, 0, 0}, {10, 1, 0, 0}, {100, 10, 1, 0}, {1000, 100, 10, 1}};
    std::uint32_t ends = ~digitMask(at);
    unsigned start = 0, bad = 0;
    for (int field = 0; field < 5; ++field) {
        const auto stop = static_cast<unsigned>(std::countr_zero(ends));
        ends &= ends - 1;
        const unsigned length = stop - start;
        bad |= (length - 1 > 3) | (at[stop] != separators[field]);
        const std::uint16_t* weight = weights[length <= 4 ? length : 0];
        const char* text = at + start;
        fields[field] = static_cast<int>(digitValue(text[0]) * weight[0] + digitValue(text[1]) * weight[1] +
                                         digitValue(text[2]) * weight[2] + digitValue(text[3]) * weight[3]);
        start = stop + 1;
    }
    return bad != 0 ? nullptr : at + start;
}

// The 4 characters from `text` as a number, the first in the lowest byte.
std::uint32_t littleWord32(const char* text)
{
    std::uint32_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, text, 4);
    } else {
        for (int i = 0; i < 4; ++i)
            word |= std::uint32_t{static_cast<unsigned char>(text[i])} << (8 * i);
    }
    return word;
}

// Of 16 characters: bit i set where character i is a dot, a digit, a "*".
struct CharacterMasks {
    unsigned dots = 0, digits = 0, stars = 0;
};

[[gnu::always_inline]] inline CharacterMasks addressMasks(const char* text)
{
    CharacterMasks found;
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i digitValues = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    found.dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
    found.digits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digitValues, _mm_set1_epi8(9)), digitValues)));
    found.stars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('*'))));
#else
    for (unsigned i = 0; i < 16; ++i) {
        found.dots |= unsigned{text[i] == '.'} << i;
        found.digits |= unsigned{digitValue(text[i]) <= 9} << i;
        found.stars |= unsigned{text[i] == '*'} << i;
    }
#endif
    return found;
}

// Where the four octets of a dotted address lie at a line's start, each a
// lone "*" or 1 to 3 digits, from the masks of its first 16 characters.
struct OctetBounds {
    unsigned end;      // the character behind the address
    unsigned within;   // a bit for each of the address's characters
    unsigned starts;   // a bit where each octet begins
    unsigned dots[3];  // where the dots stand
    unsigned lengths[4];
};

// False when the line does not begin with such an address. The octets'
// bounds come from the masks at once: the line's end, and with it the next
// line's start, does not wait for each octet in turn.
[[gnu::always_inline]] inline bool octetBounds(const CharacterMasks& masks, OctetBounds& bounds)
{
    const unsigned others = ~(masks.dots | masks.digits | masks.stars) & 0xFFFFU;
    if (others == 0)
        return false;
    const auto end = static_cast<unsigned>(std::countr_zero(others));
    const unsigned within = (1U << end) - 1;
    // Exactly three dots: the first three taken away, none is left.
    const unsigned dots = masks.dots & within, dots2 = dots & (dots - 1), dots3 = dots2 & (dots2 - 1);
    if (dots3 == 0 || (dots3 & (dots3 - 1)) != 0)
        return false;
    // A "*" must be an octet of its own: at an octet's start and at its end.
    const unsigned starts = 1U | (dots << 1), lasts = (dots >> 1) | (1U << (end - 1));
    if ((masks.stars & within & ~(starts & lasts)) != 0)
        return false;
    const auto dot1 = static_cast<unsigned>(std::countr_zero(dots)),
               dot2 = static_cast<unsigned>(std::countr_zero(dots2)),
               dot3 = static_cast<unsigned>(std::countr_zero(dots3));
    bounds = {end, within, starts, {dot1, dot2, dot3}, {dot1, dot2 - dot1 - 1, dot3 - dot2 - 1, end - dot3 - 1}};
    const unsigned* const lengths = bounds.lengths;
    return ((lengths[0] - 1 > 2) | (lengths[1] - 1 > 2) | (lengths[2] - 1 > 2) | (lengths[3] - 1 > 2)) == 0;
}

// A dotted address at `line` of four octets, each a lone "*" or 1 to 3
// digits (at most 255 when 3): its octet texts as the entries keep them, its
// match key as IPListEntries::matchKey works it out, and the character behind
// it; null when the line does not begin so.
const char* commonAddress(const char* line, IPListEntries::PackedOctets& octets, std::uint64_t& matchKey)
{
    const CharacterMasks masks = addressMasks(line);
    OctetBounds bounds;
    if (!octetBounds(masks, bounds))
        return nullptr;
    const unsigned dot1 = bounds.dots[0], dot2 = bounds.dots[1], dot3 = bounds.dots[2];
    const unsigned length0 = bounds.lengths[0], length1 = bounds.lengths[1], length2 = bounds.lengths[2],
                   length3 = bounds.lengths[3];

    // An octet's value from its first three characters, whose weights its
    // length picks; its text is its first four characters cut to its length.
    static constexpr std::uint8_t weight0[4] = {0, 1, 10, 100}, weight1[4] = {0, 0, 1, 10}, weight2[4] = {0, 0, 0, 1};
    static constexpr std::uint32_t textMask[4] = {0, 0xFF, 0xFFFF, 0xFFFFFF};
    std::uint32_t key = 0, pattern = 0, never = 0, over = 0;
    auto readOctet = [&](const unsigned start, const unsigned length, const int octet) {
        const char* text = line + start;
        const unsigned d0 = digitValue(text[0]), d1 = digitValue(text[1]), d2 = digitValue(text[2]);
        const unsigned value = d0 * weight0[length] + d1 * weight1[length] + d2 * weight2[length];
        const unsigned wildcard = (masks.stars >> start) & 1;
        over |= value > 255 && wildcard == 0;
        never |= length >= 2 && d0 == 0;  // a leading zero: no address is written so
        pattern |= wildcard << octet;
        key |= (value & (wildcard - 1)) << (8 * (3 - octet));
        return littleWord32(text) & textMask[length];
    };
    const std::uint32_t text0 = readOctet(0, length0, 0), text1 = readOctet(dot1 + 1, length1, 1),
                        text2 = readOctet(dot2 + 1, length2, 2), text3 = readOctet(dot3 + 1, length3, 3);
    if (over != 0)
        return nullptr;
    octets = {text0 | std::uint64_t{text1} << 24 | std::uint64_t{text2} << 48, text2 >> 16 | text3 << 8};
    matchKey = never != 0 ? IPListEntries::neverMatches : (std::uint64_t{pattern} << 32) | key;
    return line + bounds.end;
}

#if defined(LIST_BYTE_SHUFFLES)
// For each of the 81 length combinations of four octets (the first octet's
// length the most significant, in base 3): where the octets' characters go
// as the entries keep their texts (3 a text, NULs after it), and where their
// digits go to be read as numbers (4 a lane, right-aligned, zeros before).
struct OctetShuffles {
    alignas(16) std::uint8_t texts[81][16];
    alignas(16) std::uint8_t digits[81][16];
};

constexpr OctetShuffles makeOctetShuffles()
{
    constexpr std::uint8_t zero = 0x80;  // a shuffle gives 0 for this
    OctetShuffles shuffles{};
    for (int combination = 0; combination < 81; ++combination) {
        const int lengths[4] = {combination / 27 + 1, combination / 9 % 3 + 1, combination / 3 % 3 + 1,
                                combination % 3 + 1};
        int start = 0;
        for (int octet = 0; octet < 4; ++octet) {
            const int length = lengths[octet];
            for (int at = 0; at < 3; ++at)
                shuffles.texts[combination][3 * octet + at] =
                    at < length ? static_cast<std::uint8_t>(start + at) : zero;
            for (int at = 0; at < 4; ++at)
                shuffles.digits[combination][4 * octet + at] =
                    at >= 4 - length ? static_cast<std::uint8_t>(start + at - (4 - length)) : zero;
            start += length + 1;
        }
        for (int at = 12; at < 16; ++at)
            shuffles.texts[combination][at] = zero;
    }
    return shuffles;
}

constexpr OctetShuffles octetShuffles = makeOctetShuffles();

// What commonAddress gives, with the four octets' texts and values worked
// out together: their lengths pick the shuffles that put their characters
// in place.
[[gnu::target("ssse3")]] inline const char* shuffledAddress(const char* line, IPListEntries::PackedOctets& octets,
                                                             std::uint64_t& matchKey)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
    const __m128i digitValues = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const CharacterMasks masks = addressMasks(line);
    OctetBounds bounds;
    if (!octetBounds(masks, bounds))
        return nullptr;
    const unsigned length0 = bounds.lengths[0], length1 = bounds.lengths[1], length2 = bounds.lengths[2],
                   length3 = bounds.lengths[3];
    const unsigned digits = masks.digits, starts = bounds.starts, within = bounds.within;

    const unsigned combination = length0 * 27 + length1 * 9 + length2 * 3 + length3 - 40;
    const __m128i texts = _mm_shuffle_epi8(
        bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(octetShuffles.texts[combination])));
    const __m128i lanes = _mm_shuffle_epi8(
        digitValues, _mm_load_si128(reinterpret_cast<const __m128i*>(octetShuffles.digits[combination])));
    // A lane's hundreds, tens and units weighed and summed: its value.
    const __m128i values = _mm_madd_epi16(
        _mm_maddubs_epi16(lanes, _mm_setr_epi8(0, 100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1)),
        _mm_set1_epi16(1));

    // A wildcard is its octet's one character: the lane ends in "*" less "0".
    const __m128i wildcards = _mm_cmpeq_epi32(_mm_and_si128(lanes, _mm_set1_epi32(static_cast<int>(0xFF000000U))),
                                              _mm_set1_epi32(static_cast<int>(0xFA000000U)));
    const auto pattern = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(wildcards)));
    const __m128i fixed = _mm_andnot_si128(wildcards, values);
    if (_mm_movemask_epi8(_mm_cmpgt_epi32(fixed, _mm_set1_epi32(255))) != 0)
        return nullptr;
    // A leading zero (a "0" that starts an octet and has a digit behind
    // it): no address is written so.
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('0'))));
    const unsigned never = zeros & starts & within & (digits >> 1);

    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(fixed, _mm_setzero_si128()), _mm_setzero_si128());
    const std::uint32_t key = __builtin_bswap32(static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed)));
    octets = {static_cast<std::uint64_t>(_mm_cvtsi128_si64(texts)),
              static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(texts, 8)))};
    matchKey = never != 0 ? IPListEntries::neverMatches : (std::uint64_t{pattern} << 32) | key;
    return line + bounds.end;
}
#endif

// Where the first NUL, CR or LF stands among the commentScan characters
// from `text`; commentScan when none does. The common comment is short:
// eight characters are looked at together.
[[gnu::always_inline]] inline std::size_t commentStop(const char* text)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        for (std::size_t offset = 0; offset < commentScan; offset += 8) {
            std::uint64_t word;
            std::memcpy(&word, text + offset, 8);
            // A byte's high bit for each byte that is 0 once the character is
            // taken away; exact for the lowest such byte, all that is read.
            const std::uint64_t cr = word ^ (ones * '\r'), lf = word ^ (ones * '\n');
            const std::uint64_t found =
                ((word - ones) & ~word) | ((cr - ones) & ~cr) | ((lf - ones) & ~lf);
            if ((found & highs) != 0)
                return offset + static_cast<std::size_t>(std::countr_zero(found & highs)) / 8;
        }
        return commentScan;
    } else {
        std::size_t at = 0;
        while (at < commentScan && text[at] != '\0' && !lineEnds.members[static_cast<unsigned char>(text[at])])
            ++at;
        return at;
    }
}
}  // namespace

namespace {
// Room at hand for the longest address, date and comment and what is looked
// at behind them, so that no look beyond the block is needed.
constexpr std::size_t commonLineWindow = dottedTextLimit + dateTextLimit + 1 + commentScan;

// One line of the common form at `line`, with commonLineWindow characters at
// hand, put in `entries` as parseNextLine would read it: where the next line
// begins, or null, with nothing put, for a line of any other form.
// `skipRest` is set when the rest of the line is to be skipped as skipLine
// would skip it (a remark, a comment past its limit); the result is then
// where that rest begins.
template <bool Shuffled>
[[gnu::always_inline]] inline const char* commonLine(const char* const line, IPListEntries& entries,
                                                     ExpirationDates& dates, bool& skipRest)
{
    // The octet texts as the entries keep them, and what they can match, as
    // IPListEntries::matchKey would work it out.
    IPListEntries::PackedOctets octets;
    std::uint64_t matchKey = 0;
#if defined(LIST_BYTE_SHUFFLES)
    const char* at =
        Shuffled ? shuffledAddress(line, octets, matchKey) : commonAddress(line, octets, matchKey);
#else
    const char* at = commonAddress(line, octets, matchKey);
#endif
    if (at == nullptr)
        return nullptr;

    int date[5] = {};
    bool dated = false;
    auto end = static_cast<unsigned char>(*at);
    if (end == '<') {
        // What follows the date joins the token: only a token's end may, so
        // that the token checked again is the address alone.
        const char* behind = plainDate(at + 1, date);
        if (behind == nullptr)
            return nullptr;
        at = behind;
        end = static_cast<unsigned char>(*at);
        dated = true;
    }
    if (!tokenEnds.members[end] || end == '<')
        return nullptr;
    ++at;

    const char* comment = at;
    std::size_t commentLength = 0;
    bool commentCut = false;
    if (end == ':') {
        // As readLine reads it: up to the limit, the rest of the line skipped.
        const std::size_t stop = commentStop(comment);
        commentCut = stop >= IPListEntries::commentLimit;
        commentLength = commentCut ? IPListEntries::commentLimit : stop;
        // What follows a NUL is not kept, but the line goes on: the line reader reads it.
        if (!commentCut && comment[stop] == '\0')
            return nullptr;
        at = comment + commentLength + (commentCut ? 0 : 1);
    }
    // A remark behind a single "/" is skipped as its own item would be.
    const bool remark = end == '/' && (*at == '/' || *at == ':');
    if (remark)
        ++at;
    // The LF of a CR LF is the empty line it would be read as.
    else if (!commentCut && at[-1] == '\r' && *at == '\n')
        ++at;

    const std::int64_t expiration = dated ? dates.seconds(date[0], date[1], date[2], date[3], date[4]) : 0;
    entries.pushPlain(octets, matchKey, expiration, comment, commentLength);
    skipRest = commentCut || remark;
    return at;
}
}  // namespace

namespace {
// A run of common lines from `start`, which has `available` characters at
// hand: where it ended, with the count of entries raised and `skipRest` as
// commonLine left it for the last.
template <bool Shuffled>
[[gnu::always_inline]] inline const char* commonLinesFrom(const char* const start, const std::size_t available,
                                                          IPListEntries& entries, ExpirationDates& dates,
                                                          std::uint32_t& count, const std::uint32_t most,
                                                          bool& skipRest)
{
    // The last place a line may begin with the whole window behind it.
    const char* const last = start + (available - commonLineWindow);
    const char* const blockEnd = start + available;
    const char* at = start;
    while (at <= last && count < most) {
        const char* next = commonLine<Shuffled>(at, entries, dates, skipRest);
        if (next == nullptr)
            break;
        ++count;
        at = next;
        if (skipRest) {
            // Through the next CR, LF or byte 255, when the block holds it.
            const char* stop = at;
            while (stop < blockEnd && !skipEnds.members[static_cast<unsigned char>(*stop)])
                ++stop;
            if (stop == blockEnd)
                break;
            at = stop + 1;
            skipRest = false;
        }
    }
    return at;
}

#if defined(LIST_BYTE_SHUFFLES)
[[gnu::target("ssse3")]] const char* shuffledLinesFrom(const char* start, std::size_t available,
                                                      IPListEntries& entries, ExpirationDates& dates,
                                                      std::uint32_t& count, std::uint32_t most, bool& skipRest)
{
    return commonLinesFrom<true>(start, available, entries, dates, count, most, skipRest);
}
#endif
}  // namespace

bool IPFileParser::parseCommonLines(ListFileReader& file, IPListEntries& entries)
{
    std::size_t available = 0;
    const char* const start = file.atHand(&available);
    if (available < commonLineWindow)
        return false;
    // What the run may fill, at a guess of lines of 16 characters: no
    // more than the block's lines take is made ready once the file is read.
    entries.prepareRoom(available / 16, available / 2);
    std::uint32_t count = entryCount;
    bool skipRest = false;
#if defined(LIST_BYTE_SHUFFLES)
    const char* const at =
        byteShuffles_ ? shuffledLinesFrom(start, available, entries, load().dates, count, maxEntries, skipRest)
                      : commonLinesFrom<false>(start, available, entries, load().dates, count, maxEntries, skipRest);
#else
    const char* const at = commonLinesFrom<false>(start, available, entries, load().dates, count, maxEntries, skipRest);
#endif
    entryCount = count;
    file.take(static_cast<std::size_t>(at - start));
    if (skipRest)
        skipLine(file);
    return at != start;
}

int IPFileParser::skipSpaces(ListFileReader& file)
{
    int c;
    do
        c = file.next();
    while (c == ' ');
    return c;
}

void IPFileParser::skipLine(ListFileReader& file)
{
    int c;
    do {
        file.takeUntil(nullptr, ListFileReader::blockSize, skipEnds.members);
        c = file.next();
    } while (c != EOF && !skipEnds.members[c]);
}

void IPFileParser::readLine(ListFileReader& file, char* buffer, std::size_t bufferSize)
{
    if (bufferSize == 0)
        return;
    std::size_t length = 0;
    while (length + 1 < bufferSize) {
        length += file.takeUntil(buffer + length, bufferSize - 1 - length, lineEnds.members);
        if (length + 1 == bufferSize)
            break;
        int c = file.next();
        if (c == EOF || endsLine(c)) {
            buffer[length] = '\0';
            return;
        }
        buffer[length++] = static_cast<char>(c);
    }
    buffer[length] = '\0';
    skipLine(file);
}

bool parseOctetTexts(const char* token, char octetTexts[4][4])
{
    char parts[4][4] = {};
    int part = 0;
    std::size_t partLength = 0;
    for (std::size_t i = 0; i < dottedTextLimit && token[i] != '\0'; ++i) {
        if (token[i] == '.') {
            if (++part == 4)
                return false;
            partLength = 0;
        } else if (partLength == 3) {
            return false;
        } else {
            parts[part][partLength++] = token[i];
        }
    }
    if (part != 3)
        return false;
    for (const auto& text : parts) {
        // atoi's reading on purpose: "7x" or " 5" are accepted and kept as written.
        if (text[0] != '*') {
            int value = leadingNumber(text);
            if (value < 0 || value > 255)
                return false;
        }
    }
    std::memcpy(octetTexts, parts, sizeof(parts));
    return true;
}

std::int64_t parseExpirationDate(ListFileReader& file, ExpirationDates* dates, ListLoadContext* load)
{
    int date[5] = {};
    int fields = scanExpirationFields(file, date);
    const int month = date[0], day = date[1], year = date[2], hour = date[3], minute = date[4];
    if (fields < 5) {
        ListLoadContext direct;
        (load != nullptr ? *load : direct)
            .print(CONSOLE_Format("parseNextLine: WARNING! Failure to read the ban expiration date! (%d fields read)\n",
                                  fields));
        return 0;
    }
    if (dates != nullptr)
        return dates->seconds(month, day, year, hour, minute);
    ExpirationDates once;
    return once.seconds(month, day, year, hour, minute);
}

namespace {
// White space as scanf skips it in the C locale.
bool scanSpace(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// One "%d" as glibc's scanf reads it: 1 when converted, 0 when no number
// stands there (the sign of a lone sign is consumed), EOF at the end of input.
// The long of Linux is 64 bits wide, so the limits are those of 64 bits on
// every system.
int scanNumber(ListFileReader& file, int& value)
{
    int c;
    do
        c = file.next();
    while (scanSpace(c));
    if (c == EOF)
        return EOF;
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = file.next();
    }
    // strtol's reading of the digits: a long, held at its limit past it; the
    // int is what that long is cut to.
    constexpr std::uint64_t highest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    bool digits = false;
    for (; c >= '0' && c <= '9'; c = file.next()) {
        digits = true;
        const auto digit = static_cast<unsigned>(c - '0');
        // Up to 2^63, one past the highest long; anything beyond sticks just above it.
        magnitude = magnitude <= (highest + 1 - digit) / 10 ? magnitude * 10 + digit : highest + 2;
    }
    if (c != EOF)
        file.giveBack();
    if (!digits)
        return 0;
    std::int64_t number;
    if (!negative)
        number = magnitude > highest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
    else
        number = magnitude > highest ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    value = static_cast<int>(number);
    return 1;
}
}  // namespace

int scanExpirationFields(ListFileReader& file, int fields[5])
{
    static const char separators[] = "// :>";
    int done = 0;
    for (int field = 0; field < 5; ++field) {
        int result = scanNumber(file, fields[field]);
        if (result == EOF)
            return done == 0 ? EOF : done;
        if (result == 0)
            return done;
        ++done;
        // Between the third and fourth field the format has a space, which
        // the fourth's own skipping of white space covers.
        const char separator = separators[field];
        if (separator == ' ')
            continue;
        int c = file.next();
        if (c == EOF)
            return done;
        if (c != separator) {
            file.giveBack();
            return done;
        }
    }
    return done;
}

std::size_t ExpirationDates::hashOf(const Key& key)
{
    // The fields in pairs, each pair multiplied on its own, so that the
    // products do not wait for one another; the high bits mixed down.
    auto pair = [](int low, int high) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(low)) |
               static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32;
    };
    const std::uint64_t hash = pair(key.month, key.day) * 0x9E3779B97F4A7C15ULL ^
                               pair(key.year, key.hour) * 0xC2B2AE3D27D4EB4FULL ^
                               pair(key.minute, key.daylightSaving) * 0x165667B19E3779F9ULL;
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

struct ExpirationDates::SlotPolicy {
    using Key = ExpirationDates::Key;
    using Slot = ExpirationDates::Converted;
    static bool isFree(const Slot& slot) { return !slot.used; }
    static const Key& keyOf(const Slot& slot) { return slot.key; }
    static void makeFree(Slot& slot) { slot.used = false; }
    // The slots are a power of two.
    std::size_t home(const Key& key, std::size_t slotCount) const { return hashOf(key) & (slotCount - 1); }
};

ExpirationDates::Converted& ExpirationDates::slotOf(const Key& key)
{
    return OpenTable<SlotPolicy>(converted_.data(), converted_.size(), {}).place(key);
}

std::int64_t ExpirationDates::convert(int month, int day, int year, int hour, int minute)
{
    // The current local time is the base, so its daylight-saving flag stays.
    std::time_t now = std::time(nullptr);
    if (!haveBase_ || now != baseSecond_) {
        base_ = std::tm{};
        // A load may run beside the loop, which converts dates too: a
        // conversion of its own, with the time zone read afresh first, as
        // localtime would.
        PLATFORM_ReadTimeZone();
        std::tm local{};
        if (PLATFORM_LocalTime(now, &local))
            base_ = local;
        baseSecond_ = now;
        haveBase_ = true;
    }
    const std::uint64_t recent = recentKey(month, day, year, hour, minute);
    if (recent != 0 && recent_ == nullptr)
        recent_ = std::make_unique<Recent[]>(recentSlots);
    // mktime reads only these fields of the base; the others it recomputes.
    const Key key{month, day, year, hour, minute, base_.tm_isdst};
    if (!converted_.empty()) {
        if (const Converted& found = slotOf(key); found.used) {
            if (recent != 0)
                recent_[recentSlot(recent)] = {recent, found.seconds};
            return found.seconds;
        }
    }

    std::tm date = base_;
    date.tm_mon = wrappingAdd(month, -1);
    date.tm_mday = day;
    date.tm_year = year >= 100 ? year - 1900 : year + 100;  // a year below 100 is 2000 and on
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = 0;
    auto seconds = static_cast<std::int64_t>(std::mktime(&date));
    // A date that comes out before the year 100 (from a negative year) would
    // be written back as a year below 100, which reads as 2000 and on: it is
    // kept as a date that cannot be shown, which counts as none.
    if (seconds != -1 && date.tm_year + 1900 < 100)
        seconds = -1;
    if (recent != 0)
        recent_[recentSlot(recent)] = {recent, seconds};
    if (convertedCount_ < limit) {
        if (2 * (convertedCount_ + 1) > converted_.size()) {
            std::vector<Converted> before(std::max<std::size_t>(64, 2 * converted_.size()), Converted{});
            before.swap(converted_);
            for (const Converted& kept : before) {
                if (kept.used)
                    slotOf(kept.key) = kept;
            }
        }
        slotOf(key) = {key, seconds, true};
        ++convertedCount_;
    }
    return seconds;
}

ListFileReader::ListFileReader(std::FILE* file, std::unique_ptr<char[]> block)
    : file_(file), block_(block != nullptr ? std::move(block) : std::unique_ptr<char[]>(new char[blockSize]))
{
}

ListFileReader::~ListFileReader()
{
    std::fclose(file_);
}

int ListFileReader::nextBlock()
{
    // The end stays the end, as the C library's end of file does.
    if (ended_)
        return EOF;
    earlierBlocks_ += length_;
    length_ = PLATFORM_Get().readFile(file_, block_.get(), blockSize, &errorNumber_);
    position_ = 0;
    if (length_ == 0) {
        ended_ = true;
        return EOF;
    }
    return static_cast<unsigned char>(block_[position_++]);
}

bool IPFileParser::resolveHostText(const char* token, char octetTexts[4][4])
{
    if (std::strlen(token) >= resolvableLimit)
        return false;
    Platform& platform = PLATFORM_Get();
    NetAddress address{};
    // What the address conversion takes without a look-up ("1.2.3", "10")
    // costs no time: no bound cuts it.
    if (platform.parseDottedAddress(token, address.octets)) {
        IPList::addressToOctetTexts(address, octetTexts);
        return true;
    }
    // A silent name service must not hold the load for long: each name gets
    // a little time, and the names that time out a little more in all; past
    // that the load looks up no more names.
    ListLoadContext& names = load();
    if (names.timedOutCost >= lookupTimePerLoad) {
        if (!names.gaveUpOnNames) {
            names.gaveUpOnNames = true;
            names.print(CONSOLE_Format("parseNextLine: WARNING! Name look-ups gave up after %d timed out: no entry "
                                       "from the other names in this load.\n",
                                       names.namesTimedOut));
        }
        return false;
    }
    const auto limit = static_cast<int>(std::min(lookupTimePerName, lookupTimePerLoad - names.timedOutCost));
    bool timedOut = false;
    const bool found = NETWORK_StringToAddressWithin(token, &address, limit, &timedOut);
    if (timedOut) {
        // The look-up waited its limit.
        names.timedOutCost += limit;
        ++names.namesTimedOut;
        names.print(
            CONSOLE_Format("parseNextLine: WARNING! Looking up %s took too long: no entry from it in this load.\n", token));
    }
    if (!found)
        return false;
    IPList::addressToOctetTexts(address, octetTexts);
    return true;
}

void ListLoadContext::print(const std::string& text)
{
    if (lines_ == nullptr) {
        CONSOLE_Write(text.c_str());
        return;
    }
    if (lines_->size() + text.size() > lineLimit) {
        ++linesLeftOut_;
        return;
    }
    lines_->append(text);
}

std::string ListLoadContext::leftOutLine() const
{
    if (linesLeftOut_ == 0)
        return std::string();
    return CONSOLE_Format("parseBanLists: WARNING! %llu more lines of this load were left out of the log.\n",
                          static_cast<unsigned long long>(linesLeftOut_));
}

std::string notRegularFileText(const char* context, const std::string& fileName)
{
    std::string text = std::string(context) + ": Couldn't open file: " + fileName + "!\nREASON: " + notRegularReason;
    if (text.size() > errorTextLimit)
        text.resize(errorTextLimit);
    return text;
}

std::string fileOpenErrorText(const char* context, const std::string& fileName, int errorNumber)
{
    const char* reason = "UNKNOWN\n";
    for (const OpenErrorReason& known : openErrorReasons) {
        if (known.number == errorNumber) {
            reason = known.text;
            break;
        }
    }
    std::string text = std::string(context) + ": Couldn't open file: " + fileName + "!\nREASON: " + reason;
    if (text.size() > errorTextLimit)
        text.resize(errorTextLimit);
    return text;
}
