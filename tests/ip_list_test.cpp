/*
 * Checks an IP list from the outside: which entry an address matches, how an entry is written as
 * text, and what loading a file leaves behind. The first tests fill lists through setEntries,
 * while the file tests write files into a scratch directory and load them by relative name. The
 * last two tests compare two readings of one file: the list's own load, and
 * IPFileParser::parseIPList into separate entries, which setEntries then puts into a reference
 * list. The fake platform collects console text and carries the switches for byte shuffles and
 * read size, which have to be set before the load they are meant for.
 */
#include "banlist/ip_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "banlist/ip_file_parser.h"
#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

// One table drives findEntry and both forms of contains, so the three cannot drift apart. An
// address without a match gives the entry count, which is why the empty list expects 0 and a list
// of one expects 1.
TEST(IPListTest, MatchesOctetByOctetWithWildcards)
{
    struct Case {
        const char* name;
        std::vector<const char*> entries;
        const char* address;
        std::size_t index;  // the entry that matches; the entry count for none
    };
    // Order decides, not exactness: in "the first match counts" entry 0 differs in its first
    // octet, entry 1 "1.2.*.*" fits, and the exact entry 2 is not reached, so the answer is 1.
    // Octets compare as text, so "010" is not "10", though both read as ten.
    const Case cases[] = {
        {"empty list", {}, "1.2.3.4", 0},
        {"exact", {"1.2.3.4"}, "1.2.3.4", 0},
        {"one octet differs", {"1.2.3.4"}, "1.2.3.5", 1},
        {"all wildcards, lowest address", {"*.*.*.*"}, "0.0.0.0", 0},
        {"all wildcards, highest address", {"*.*.*.*"}, "255.255.255.255", 0},
        {"trailing wildcards", {"10.0.*.*"}, "10.0.255.255", 0},
        {"wildcards leave the other octets", {"10.0.*.*"}, "10.1.0.1", 1},
        {"any text beginning with * is a wildcard", {"*x.1.2.3"}, "200.1.2.3", 0},
        {"leading zero never matches", {"010.0.0.1"}, "10.0.0.1", 1},
        {"trailing space never matches", {"1.2.3.4 "}, "1.2.3.4", 1},
        {"empty octet text never matches", {"1.2..4"}, "1.2.0.4", 1},
        {"the first match counts", {"9.9.9.9", "1.2.*.*", "1.2.3.4"}, "1.2.3.4", 1},
        {"duplicates", {"1.2.3.4", "1.2.3.4"}, "1.2.3.4", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IPListEntry> entries;
        for (const char* dotted : c.entries)
            entries.push_back(TestIPListEntry(dotted));
        IPList list;
        list.setEntries(entries);

        char octetTexts[4][4];
        IPList::addressToOctetTexts(TestAddress(c.address, 10666), octetTexts);
        EXPECT_EQ(list.findEntry(octetTexts), c.index);
        // Turns the expected index into the yes or no of contains: "duplicates" gives 0 < 2, true;
        // "one octet differs" gives 1 < 1, false; the empty list gives 0 < 0, false.
        bool expected = c.index < c.entries.size();
        EXPECT_EQ(list.contains(octetTexts), expected);
        EXPECT_EQ(list.contains(TestAddress(c.address, 10666)), expected);
    }
}

// The first entry's date lies in the year 2000 and it still matches: contains does not look at
// expirations, so whoever wants expired entries gone must remove them from the list.
TEST(IPListTest, MatchingIgnoresPortLetterCaseAndExpiration)
{
    IPList list;
    list.setEntries({TestIPListEntry("1.2.3.4", "", LocalSeconds(2000, 1, 1, 0, 0)), TestIPListEntry("ab.*.*.*")});

    EXPECT_TRUE(list.contains(TestAddress("1.2.3.4", 0)));
    EXPECT_TRUE(list.contains(TestAddress("1.2.3.4", 15300)));
    // Given as texts because no address yields letters. "AB" must meet the "ab" of entry 1, while
    // entry 0 fails at its first octet.
    const char mixedCase[4][4] = {"AB", "1", "2", "3"};
    EXPECT_EQ(list.findEntry(mixedCase), 1u);
}

// Octets of one, two and three digits, with no zeros or blanks put in front. As entries are
// compared by text, padding here would stop "9" from matching. The longest, "255", fills its four
// characters together with the terminator.
TEST(IPListTest, AddressOctetsArePlainDecimal)
{
    char octetTexts[4][4];
    IPList::addressToOctetTexts(TestAddress("0.9.10.255", 0), octetTexts);
    EXPECT_STREQ(octetTexts[0], "0");
    EXPECT_STREQ(octetTexts[1], "9");
    EXPECT_STREQ(octetTexts[2], "10");
    EXPECT_STREQ(octetTexts[3], "255");
}

// The parts stand in a fixed order: address, date in angle brackets, colon and comment, newline. A
// part that is switched on but has nothing to show leaves no trace, not even its brackets or
// colon.
TEST(IPListTest, EntryTextFollowsItsSwitches)
{
    struct Case {
        IPListEntry entry;
        bool withComment, withExpiration, withNewline;
        const char* text;
    };
    const IPListEntry dated = TestIPListEntry("10.0.*.*", "temp", LocalSeconds(2012, 12, 31, 23, 59));
    // Month, day, hour and minute are padded to two digits, so January 2nd at 3:04 becomes
    // 01/02/2013 03:04. Expirations of 0 and -1 both write no date. Odd octet texts such as "010",
    // an empty one or "4 " come out as they were put in.
    const Case cases[] = {
        {dated, false, false, false, "10.0.*.*"},
        {dated, false, true, true, "10.0.*.*<12/31/2012 23:59>\n"},
        {dated, true, false, false, "10.0.*.*:temp"},
        {dated, true, true, true, "10.0.*.*<12/31/2012 23:59>:temp\n"},
        {TestIPListEntry("1.2.3.4", "", LocalSeconds(2013, 1, 2, 3, 4)), true, true, false, "1.2.3.4<01/02/2013 03:04>"},
        {TestIPListEntry("1.2.3.4", "x", 0), true, true, false, "1.2.3.4:x"},
        {TestIPListEntry("1.2.3.4", "x", -1), true, true, false, "1.2.3.4:x"},
        {TestIPListEntry("010.0..4 "), true, true, true, "010.0..4 \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IPList list;
        list.setEntries({c.entry});
        EXPECT_EQ(list.entryText(0, c.withComment, c.withExpiration, c.withNewline), c.text);
    }
}

// Both calls use an index equal to the size, 0 of 0 and 1 of 1, the first one out of range. The
// newline is asked for too, and must not appear on its own.
TEST(IPListTest, EntryTextPastTheEndIsEmpty)
{
    IPList list;
    EXPECT_EQ(list.entryText(0, true, true, true), "");
    list.setEntries({TestIPListEntry("1.2.3.4")});
    EXPECT_EQ(list.entryText(1, true, true, true), "");
}

// Members are built in the order declared and destroyed in reverse: directory has to stand before
// inside, which takes its path, and inside is gone before the directory is.
class IPListFileTest : public ::testing::Test {
protected:
    FakePlatform fake;
    ScratchDirectory directory;
    WorkingDirectory inside{directory.path()};
};

TEST_F(IPListFileTest, EntryTextReadsBackAsTheSameEntry)
{
    // The current minute, so that the date has the daylight-saving state the
    // parser assumes in any time zone.
    std::time_t now = std::time(nullptr);
    // The format gives 16 characters, as in 12/31/2012 23:59, and a terminator, well within the
    // 32. It pads as entryText does, so the line can be compared character for character.
    char date[32];
    std::strftime(date, sizeof(date), "%m/%d/%Y %H:%M", std::localtime(&now));
    // The comment holds a colon, angle brackets and slashes, which mean something elsewhere in a
    // line. After the first colon behind the date they must be kept as plain text.
    const std::string line = std::string("10.0.*.*<") + date + ">:a comment: with <marks>/ //\n";

    IPList first;
    directory.write("first.txt", line + "1.2.3.4\n");
    ASSERT_TRUE(first.load("first.txt"));
    ASSERT_EQ(first.size(), 2u);
    // An expiration of 0 means no date, so this shows that the date was really read and not merely
    // skipped.
    EXPECT_NE(first.entryAt(0).expiration, 0);
    EXPECT_EQ(first.entryText(0, true, true, true), line);

    IPList second;
    // The second file is made of nothing but entryText's output. The newline switch is what keeps
    // the two entries on separate lines.
    directory.write("second.txt", first.entryText(0, true, true, true) + first.entryText(1, true, true, true));
    ASSERT_TRUE(second.load("second.txt"));
    EXPECT_EQ(DescribeEntries(second), DescribeEntries(first));
}

TEST_F(IPListFileTest, LoadReplacesTheEntriesAndKeepsTheLastFailure)
{
    IPList list;
    // Gives the failing load something to drop: a missing file must leave the list empty, not
    // holding the entries it had before.
    list.setEntries({TestIPListEntry("9.9.9.9")});

    EXPECT_FALSE(list.load("absent.txt"));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.fileName(), "absent.txt");
    // The failure is kept in the list for the caller to fetch and nothing is printed; a load that
    // succeeds does the reverse, clearing this text and printing its count.
    EXPECT_EQ(list.errorText(),
              "IPFileParser::parseIPList: Couldn't open file: absent.txt!\nREASON: ENOENT: A component of filename "
              "does not name an existing file or filename is an empty string.\n");
    EXPECT_EQ(fake.takeConsole(), "");

    directory.write("present.txt", "1.2.3.4\n");
    EXPECT_TRUE(list.load("present.txt"));
    EXPECT_EQ(DescribeEntries(list), DescribeEntries(std::vector<IPListEntry>{TestIPListEntry("1.2.3.4")}));
    EXPECT_EQ(list.fileName(), "present.txt");
    EXPECT_EQ(list.errorText(), "");
    EXPECT_EQ(fake.takeConsole(), "present.txt: 1 entry loaded.\n");
}

// Whether the last load read its whole file, as the metrics tell it.
TEST_F(IPListFileTest, ReadWholeTellsWhetherTheLastLoadReadItsWholeFile)
{
    std::string tooMany;
    for (int i = 0; i <= 65536; ++i)
        tooMany += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256) + "\n";
    directory.write("present.txt", "1.2.3.4\n");
    directory.write("empty.txt", "");
    directory.write("too-many.txt", tooMany);
    std::filesystem::create_directory(directory.path() / "directory.txt");
    // An empty file counts as read whole although it gives no entries, so the answer cannot be
    // taken from the size. Entries that were set came from no file and count as not whole.
    struct Case {
        const char* file;  // null: entries set, not read
        bool whole;
    } cases[] = {{"present.txt", true}, {"empty.txt", true},      {"absent.txt", false},
                 {"directory.txt", false}, {"too-many.txt", false}, {nullptr, false}};
    EXPECT_FALSE(IPList().readWhole());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "(set)");
        IPList list;
        // A whole read comes first, so that each false expected below has to be brought about by
        // the second step and is not just the state of a new list.
        ASSERT_TRUE(list.load("present.txt"));
        if (c.file != nullptr)
            list.load(c.file);
        else
            list.setEntries({TestIPListEntry("9.9.9.9")});
        EXPECT_EQ(list.readWhole(), c.whole);
    }
    fake.takeConsole();
}

TEST_F(IPListFileTest, NearMissesOfTheCommonFormMatchAsTheLineReaderReadsThem)
{
    // Texts that look like a common line's address at a glance: a "*" that
    // is not alone in its octet, more than three dots, an octet that takes a
    // dot in. Each comes after the first line, which the line reader reads
    // as it fills the block, with enough lines behind it for the common-line
    // path to look at it; what it matches must be what the line reader's
    // entries match.
    const char* const texts[] = {"1.2.3.1*", "1*.2.3.4", "1.2*.3.4", "*1.2.3.4", "1.2.3.1.5", "1.2.3.2.0",
                                 "1.2.3..4", "1.2.3.4.", "1.2.*.5*", "2*.*.3.4"};
    const std::string padding(300, '\n');
    for (const bool withoutShuffles : {false, true})
    for (const char* text : texts) {
        SCOPED_TRACE(std::string(text) + (withoutShuffles ? ", without byte shuffles" : ""));
        fake.withoutByteShuffles = withoutShuffles;
        directory.write("list.txt", "5.5.5.5\n" + std::string(text) + "\n" + padding);
        IPList list;
        ASSERT_TRUE(list.load("list.txt"));
        IPFileParser parser;
        parser.maxEntries = 65536;
        std::vector<IPListEntry> entries;
        ASSERT_TRUE(parser.parseIPList("list.txt", entries));
        fake.takeConsole();
        EXPECT_EQ(DescribeEntries(list), DescribeEntries(entries));
        // Equal descriptions show that the texts agree, not that matching does. This list gets the
        // parser's entries through setEntries, without the common-line path, and is asked the same
        // addresses.
        IPList reference;
        reference.setEntries(entries);
        // 10, 12 and 20 are there for texts like "1*.2.3.4" and "2*.*.3.4": a reader that took the
        // star for any further digits would match them. With 256 last octets each, that is 1536
        // addresses per text.
        for (const int first : {1, 2, 4, 10, 12, 20})
            for (int last = 0; last < 256; ++last) {
                const NetAddress address{{static_cast<std::uint8_t>(first), 2, 3, static_cast<std::uint8_t>(last)}, 0};
                ASSERT_EQ(list.contains(address), reference.contains(address)) << first << ".2.3." << last;
            }
    }
}

std::string Repeated(const std::string& text, std::size_t times)
{
    std::string repeated;
    for (std::size_t i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

TEST_F(IPListFileTest, LinesReadStraightFromTheBlockGiveWhatTheLineReaderGives)
{
    // A list loads its common lines straight from the block; the parser's
    // reading into separate entries is the reference. Generated files of
    // mostly common lines and their near misses, longer than a block, read
    // whole and in pieces that put the block's end anywhere.
    const std::string addresses[] = {"1.2.3.4", "255.255.255.255", "256.1.1.1", "1.2.3.999", "010.0.0.1",
                                     "0.0.0.0", "*.*.*.*", "10.*.*.*", "*x.1.2.3", "1.2.3.*5", "1234.1.1.1",
                                     "1.2.3.4.5", "1.2.3", "1..2.3", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d", "7x.1.2.3",
                                     "1.2.3.4" + std::string(1, '\0'), "1.2.3"};
    // The empty end joins an address to whatever is generated next. The last two carry 480 and 720
    // characters of address-like text, so a reader that resumed too early would add entries the
    // parser does not have.
    const std::string ends[] = {"\n", "\r\n", "\r", "\xFF", ":", "//x\n", "/\n", "<1/2/2031 3:04>\n", "<\n",
                                "", ":\n", "/:x\n", "/\r\n", "//x\r\n", "\r\n\r\n", "\n\r", "\r\r\n", "/x\n",
                                "/<1/2/2031 3:04>\n", " //x\n", "//" + Repeated("9.9.9.9<", 60) + "\n",
                                "/:" + Repeated("9.9.9.9<", 90) + "\r\n"};
    // Dates written plainly and their near misses: fields out of range, of
    // 4 and 5 digits, signs, blanks, a line end within, no time, cut short,
    // and what may stand behind the ">".
    const std::string dates[] = {"<1/2/2031 3:04>", "<12/31/2027 23:59>", "<1/1/1970 0:00>", "<0/0/0 0:0>",
                                 "<99/99/9999 99:99>", "<2/30/2013 25:00>", "<1/1/13 0:00>", "<0001/0002/2031 0003:0004>",
                                 "<12345/1/2031 0:00>", "<1/1/20310 0:00>", "<1/1/2031 0:00000>", "<12/31/2027>",
                                 "<1/1/2031  3:04>", "< 1/1/2031 3:04>", "<1/ 1/2031 3:04>", "<1/1/2031\t3:04>",
                                 "<1/1/2031\n3:04>", "<1/1/2031\r\n3:04>", "<1/1/2031 3: 04>", "<-1/1/2031 3:04>",
                                 "<+1/1/2031 3:04>", "<1/1/-1950 0:00>", "<1/2/2031 3:04", "<1/2/2031 3:04:",
                                 "<1/2/2031 3-04>", "<1/2/2031 3:04>x", "<1/2/2031 3:04><3/4/2032 5:06>",
                                 "<1/2/2031 3:04>*", "<1/2/2031 3:04>.5", "<100/1/2031 0:00>", "<1/1/203 0:00>",
                                 "<1/1/2031 123:045>", "<123x/1/2031 0:00>", "<1/1/2031 1:045>>", "<x>", "<"};
    // A fixed seed, so that a failing file, named by the trace below, comes up again on the next
    // run.
    std::mt19937 random(2112);
    // Both readers of a line's address: the one that shuffles bytes, where
    // the processor can, and the one for any processor.
    for (const bool withoutShuffles : {false, true})
    for (const std::size_t readLimit : {std::size_t{0}, std::size_t{200}, std::size_t{1000}}) {
        fake.withoutByteShuffles = withoutShuffles;
        for (int file = 0; file < 6; ++file) {
            SCOPED_TRACE("file " + std::to_string(file) + ", reads of " + std::to_string(readLimit) +
                         (withoutShuffles ? ", without byte shuffles" : ""));
            std::string text;
            // One and a half blocks at least, so that lines are cut by a block's end even when
            // reads are not limited.
            while (text.size() < 3 * ListFileReader::blockSize / 2) {
                if (random() % 2 == 0) {
                    // Three times in four one of the first eight is taken, otherwise any of the
                    // twenty. Together the first eight come up 17 times in 20, which keeps the
                    // near misses rare among lines of the usual form.
                    text += addresses[random() % 4 == 0 ? random() % std::size(addresses) : random() % 8];
                } else {
                    // Addresses near those probed below, wildcards anywhere, some never matching.
                    for (int octet = 0; octet < 4; ++octet) {
                        // "01", "002" and "256" are texts no address has, so one of them makes the
                        // entry unmatchable. The others can meet the small octets probed below,
                        // and 255 can meet a first octet.
                        const char* const octets[] = {"*", "0", "1", "2", "3", "01", "002", "255", "256", "3"};
                        text += (octet > 0 ? "." : "") + std::string(octets[random() % std::size(octets)]);
                    }
                }
                // About one line in three gets a date, mostly from the first eight, which have
                // plain digits and separators and a closing bracket. The rest of the table holds
                // most of the malformed ones.
                if (random() % 3 == 0)
                    text += dates[random() % 3 == 0 ? random() % std::size(dates) : random() % 8];
                const std::string& end = ends[random() % std::size(ends)];
                text += end;
                // Only the bare colon gets a generated comment; the ends that bring their own
                // colon are complete already.
                if (end == ":") {
                    // Comments up to and past the kept length, some with a NUL or a 255 inside.
                    const std::size_t lengths[] = {random() % 20, 120 + random() % 16, 300 + random() % 900};
                    // Gives 0 to 19, 120 to 135 or 300 to 1199 characters. The address-like filler
                    // is 8 characters long, so for a length of 20 it is repeated 20 / 8 + 1 = 3
                    // times and the 24 characters are cut back to 20.
                    const std::size_t length = lengths[random() % 3];
                    // Past the kept length, what is skipped would read as entries and dates if it were not.
                    std::string comment = random() % 2 ? std::string(length, 'c')
                                                       : Repeated("9.9.9.9<", length / 8 + 1).substr(0, length);
                    // The test for an empty comment has to come first, as the line below takes a
                    // remainder by its size.
                    if (!comment.empty() && random() % 4 == 0)
                        comment[random() % comment.size()] = random() % 2 ? '\0' : '\xFF';
                    // What follows a NUL is not kept, nor read as an item of its own.
                    if (random() % 8 == 0)
                        comment += std::string(1, '\0') + "9.9.9.9";
                    text += comment + (random() % 2 ? "\n" : "\r\n");
                }
            }
            directory.write("list.txt", text);
            // Stays in force for the parser's reading further down, so both readers get the file
            // in the same pieces.
            fake.fileReadLimit = readLimit;
            IPList list;
            ASSERT_TRUE(list.load("list.txt"));
            // Taken before the parser runs, so that each reader's messages stand alone and can be
            // compared.
            const std::string console = fake.takeConsole();
            IPFileParser parser;
            parser.maxEntries = 65536;
            std::vector<IPListEntry> entries;
            ASSERT_TRUE(parser.parseIPList("list.txt", entries));
            const std::string referenceConsole = fake.takeConsole();
            // Guards the comparison itself: two readings that both gave up early would agree with
            // each other and prove nothing.
            ASSERT_GT(entries.size(), 1000u);
            const std::vector<std::string> got = DescribeEntries(list), expected = DescribeEntries(entries);
            // Runs over the entries both have, so that the first one that differs is named. A
            // missing or extra entry usually shows here as a shift, and the sizes are compared
            // only afterwards.
            for (std::size_t index = 0; index < std::min(got.size(), expected.size()); ++index)
                ASSERT_EQ(got[index], expected[index]) << "entry " << index;
            ASSERT_EQ(got.size(), expected.size());
            // Compared whole, as the texts are long.
            ASSERT_TRUE(console == referenceConsole);
            IPList reference;
            reference.setEntries(entries);
            EXPECT_EQ(list.entries().oddOctetTexts(), reference.entries().oddOctetTexts());
            for (int probe = 0; probe < 2000; ++probe) {
                const NetAddress address{{static_cast<std::uint8_t>(random() % 3 == 0 ? random() : random() % 12),
                                          static_cast<std::uint8_t>(random() % 4),
                                          static_cast<std::uint8_t>(random() % 4),
                                          static_cast<std::uint8_t>(random() % 6)},
                                         0};
                ASSERT_EQ(list.contains(address), reference.contains(address));
                // The first entry that matches, as lists with "*.*.*.*" early contain every address.
                char texts[4][4];
                IPList::addressToOctetTexts(address, texts);
                ASSERT_EQ(list.findEntry(texts), reference.findEntry(texts));
            }
        }
    }
}

}  // namespace
