#include "banlist/ip_file_parser.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

const char* const dateWarning = "parseNextLine: WARNING! Failure to read the ban expiration date! (%d fields read)\n";

std::string DateWarning(int fields)
{
    char text[128];
    std::snprintf(text, sizeof(text), dateWarning, fields);
    return text;
}

const char* const noSuchFileReason =
    "ENOENT: A component of filename does not name an existing file or filename is an empty string.\n";

// The files are read from a scratch working directory under a relative name,
// so that the count line reads as it would in production.
class IPFileParserTest : public ::testing::Test {
protected:
    struct Result {
        bool loaded;
        std::vector<IPListEntry> entries;
        std::string console;
        std::string errorText;
    };

    Result parse(const std::string& text, std::uint32_t maxEntries = 65536)
    {
        directory.write("list.txt", text);
        IPFileParser parser;
        parser.maxEntries = maxEntries;
        Result result;
        result.loaded = parser.parseIPList("list.txt", result.entries);
        result.console = fake.takeConsole();
        result.errorText = parser.errorText;
        return result;
    }

    FakePlatform fake;
    ScratchDirectory directory;
    WorkingDirectory inside{directory.path()};
};

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<IPListEntry> entries;
    std::string console;
};

// Every line form the parser knows, with what it gives; the names it looks up
// go into `fake`.
std::vector<ParseCase> FileTextCases(FakePlatform& fake)
{
    const std::string name127(127, 'h');
    const std::string name128(128, 'h');
    fake.hosts["gameserver.example"] = {10, 20, 30, 40};
    fake.hosts[name127] = {1, 1, 1, 1};
    fake.hosts[name128] = {2, 2, 2, 2};

    return {
        {"empty file", "", {}, ""},
        {"only comment and blank lines", "// header\n\n\r\n: colon line\n  / slash line\n   \n   ", {}, ""},
        {"last line without line end", "1.2.3.4\n5.6.7.8",
         {TestIPListEntry("1.2.3.4"), TestIPListEntry("5.6.7.8")}, "list.txt: 2 entries loaded.\n"},
        {"CR alone ends a line", "1.2.3.4\r5.6.7.8:c\r",
         {TestIPListEntry("1.2.3.4"), TestIPListEntry("5.6.7.8", "c")}, "list.txt: 2 entries loaded.\n"},
        {"duplicates are kept", "1.2.3.4\n1.2.3.4\n", {TestIPListEntry("1.2.3.4"), TestIPListEntry("1.2.3.4")},
         "list.txt: 2 entries loaded.\n"},
        {"leading spaces are skipped", "  10.0.0.1\n", {TestIPListEntry("10.0.0.1")}, "list.txt: 1 entry loaded.\n"},
        {"a leading tab stays in the first octet", "\t10.0.0.1\n", {TestIPListEntry("\t10.0.0.1")},
         "list.txt: 1 entry loaded.\n"},
        {"comment", "192.168.1.4:office\n", {TestIPListEntry("192.168.1.4", "office")},
         "list.txt: 1 entry loaded.\n"},
        {"empty comment", "192.168.1.4:\n", {TestIPListEntry("192.168.1.4")}, "list.txt: 1 entry loaded.\n"},
        {"a comment holds any character", "1.2.3.4:a:b<c>/d//e\xff" "f\n",
         {TestIPListEntry("1.2.3.4", "a:b<c>/d//e\xff" "f")}, "list.txt: 1 entry loaded.\n"},
        {"comment of 127 characters, then the next line",
         "1.2.3.4:" + std::string(127, 'c') + "\n5.6.7.8\n",
         {TestIPListEntry("1.2.3.4", std::string(127, 'c').c_str()), TestIPListEntry("5.6.7.8")},
         "list.txt: 2 entries loaded.\n"},
        {"a comment keeps 127 characters", "1.2.3.4:" + std::string(127, 'c') + "9.9.9.9\n5.6.7.8\n",
         {TestIPListEntry("1.2.3.4", std::string(127, 'c').c_str()), TestIPListEntry("5.6.7.8")},
         "list.txt: 2 entries loaded.\n"},
        {"a space before a remark stays in the last octet", "192.168.1.4 //old\n",
         {TestIPListEntry("192.168.1.4 ")}, "list.txt: 1 entry loaded.\n"},
        {"remark after the address", "192.168.1.4//5.6.7.8\n", {TestIPListEntry("192.168.1.4")},
         "list.txt: 1 entry loaded.\n"},
        {"a single slash starts a new item", "1.2.3.4/5.6.7.8\n",
         {TestIPListEntry("1.2.3.4"), TestIPListEntry("5.6.7.8")}, "list.txt: 2 entries loaded.\n"},
        {"byte 255 ends a token and a remark", "1.2.3.4\xff" "5.6.7.8\n// note\xff" "9.9.9.9\n",
         {TestIPListEntry("1.2.3.4"), TestIPListEntry("5.6.7.8"), TestIPListEntry("9.9.9.9")},
         "list.txt: 3 entries loaded.\n"},
        {"only 15 characters count", "192.168.100.1000\n123.123.123.123 \n",
         {TestIPListEntry("192.168.100.100"), TestIPListEntry("123.123.123.123")},
         "list.txt: 2 entries loaded.\n"},
        {"octet texts are kept as written", "010.0.0.1\n7x.abc. 5.+1\n*x.1..2\n",
         {TestIPListEntry("010.0.0.1"), TestIPListEntry("7x.abc. 5.+1"), TestIPListEntry("*x.1..2")},
         "list.txt: 3 entries loaded.\n"},
        {"texts that are no address", "1.2.3\n1.2.3.4.5\n-1.0.0.0\n1.2.3.256\n1.2.3.1234\nunknown.example\n"
         "junk/1.2.3.4\njunk:1.2.3.4\n",
         {},
         ""},
        {"a line beginning with < reads on behind it", "<10.0.0.1:x\njunk<1.2.3.4\n",
         {TestIPListEntry("10.0.0.1", "x"), TestIPListEntry("1.2.3.4")}, "list.txt: 2 entries loaded.\n"},
        {"date and comment", "10.0.*.*<12/31/2012 23:59>:temp\n",
         {TestIPListEntry("10.0.*.*", "temp", ParsedExpiration(2012, 12, 31, 23, 59))},
         "list.txt: 1 entry loaded.\n"},
        {"two-digit year", "10.0.0.1<1/1/13 0:00>\n10.0.0.2<1/1/99 0:00>\n",
         {TestIPListEntry("10.0.0.1", "", ParsedExpiration(2013, 1, 1, 0, 0)),
          TestIPListEntry("10.0.0.2", "", ParsedExpiration(2099, 1, 1, 0, 0))},
         "list.txt: 2 entries loaded.\n"},
        {"a line end may stand where the blank is", "1.2.3.4<12/31/2012\n23:59>\n",
         {TestIPListEntry("1.2.3.4", "", ParsedExpiration(2012, 12, 31, 23, 59))}, "list.txt: 1 entry loaded.\n"},
        {"out-of-range fields carry over", "1.2.3.4<2/30/2013 25:00>\n",
         {TestIPListEntry("1.2.3.4", "", ParsedExpiration(2013, 2, 30, 25, 0))}, "list.txt: 1 entry loaded.\n"},
        // It would be written back as a year below 100, which reads as 2000 and on.
        {"a date before the year 100 counts as none", "1.2.3.4<1/1/-1950 0:00>\n",
         {TestIPListEntry("1.2.3.4", "", -1)}, "list.txt: 1 entry loaded.\n"},
        {"unreadable date joins the token", "10.0.0.1<soon>\n", {}, DateWarning(0)},
        {"a date cut short leaves the address", "10.0.0.1<12/31\n",
         {TestIPListEntry("10.0.0.1")}, DateWarning(2) + "list.txt: 1 entry loaded.\n"},
        {"file ends after <", "10.0.0.1<", {TestIPListEntry("10.0.0.1")},
         DateWarning(-1) + "list.txt: 1 entry loaded.\n"},
        {"host names are resolved", "gameserver.example:host\ngameserver.example<1/1/13 0:00>\n",
         {TestIPListEntry("10.20.30.40", "host"),
          TestIPListEntry("10.20.30.40", "", ParsedExpiration(2013, 1, 1, 0, 0))},
         "list.txt: 2 entries loaded.\n"},
        {"host names of 128 characters and more are not resolved", name127 + "\n" + name128 + "\n",
         {TestIPListEntry("1.1.1.1")}, "list.txt: 1 entry loaded.\n"},
        {"a token of 255 characters is no address but ends normally", std::string(255, 'a') + "<1.2.3.4\n",
         {TestIPListEntry("1.2.3.4")}, "list.txt: 1 entry loaded.\n"},
        {"a token of 256 characters costs its line only", std::string(256, 'a') + "<1.2.3.4\n5.6.7.8\n",
         {TestIPListEntry("5.6.7.8")}, "list.txt: 1 entry loaded.\n"},
        {"an over-long token before later entries",
         "1.2.3.4\n" + std::string(300, 'a') + ":x\n" + std::string(1000, 'b') + "\n5.6.7.8\n",
         {TestIPListEntry("1.2.3.4"), TestIPListEntry("5.6.7.8")}, "list.txt: 2 entries loaded.\n"},
        {"an over-long token at the end of the file", "1.2.3.4\n" + std::string(300, 'a'),
         {TestIPListEntry("1.2.3.4")}, "list.txt: 1 entry loaded.\n"},
    };
}

TEST_F(IPFileParserTest, FileTextsGiveTheirEntriesAndMessages)
{
    for (const ParseCase& c : FileTextCases(fake)) {
        SCOPED_TRACE(c.name);
        Result result = parse(c.text);
        EXPECT_TRUE(result.loaded);
        EXPECT_EQ(result.errorText, "");
        EXPECT_EQ(DescribeEntries(result.entries), DescribeEntries(c.entries));
        EXPECT_EQ(result.console, c.console);
    }
}

TEST_F(IPFileParserTest, ReadsOfAnySizeGiveWhatTheWholeFileGives)
{
    // The system may give a file in pieces of any size: every character must
    // come out once, at every edge between pieces and at the end behind one.
    for (std::size_t limit : {1, 2, 3, 7}) {
        fake.fileReadLimit = limit;
        for (const ParseCase& c : FileTextCases(fake)) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(limit));
            Result result = parse(c.text);
            EXPECT_TRUE(result.loaded);
            EXPECT_EQ(DescribeEntries(result.entries), DescribeEntries(c.entries));
            EXPECT_EQ(result.console, c.console);
        }
    }
}

TEST_F(IPFileParserTest, GeneratedFilesReadWholeGiveWhatACharacterAtATimeGives)
{
    // Runs of characters are taken from the block at once; reads of one byte
    // leave every run empty, which is the character-at-a-time reading. Random
    // files of every line form, with tokens, comments and remarks near their
    // bounds and every character that ends one of them.
    const std::string pieces[] = {"1.2.3.4", "10.0.*.*", "255.255.255.255", "01.2.3.4", "1..2.3", "7x.1.2.3",
                                  "*.*.*.*", "1.2.3.4.5", "1.2.3", "a", "<1/2/2031 3:04>", "<12/31/99 23:59",
                                  "<x>", ":", "/", "//", " ", "  ", "\r", "\n", "\r\n", std::string(1, '\0'),
                                  "\xFF", "<", "9.9.9.9"};
    std::mt19937 random(2121);
    std::size_t loaded = 0;
    for (int file = 0; file < 40; ++file) {
        std::string text;
        while (text.size() < 3000) {
            const auto pick = random() % 10;
            if (pick == 0)
                text += std::string(random() % 2 ? 120 + random() % 16 : 250 + random() % 12, "c.1"[random() % 3]);
            else if (pick < 4)
                text += '\n';
            else
                text += pieces[random() % std::size(pieces)];
        }
        fake.fileReadLimit = 0;
        const Result whole = parse(text);
        fake.fileReadLimit = 1;
        const Result single = parse(text);
        ASSERT_EQ(whole.loaded, single.loaded) << file;
        ASSERT_EQ(DescribeEntries(whole.entries), DescribeEntries(single.entries)) << file;
        ASSERT_EQ(whole.console, single.console) << file;
        loaded += whole.entries.size();
    }
    // The files must hold entries for the comparison to mean anything.
    EXPECT_GT(loaded, 200u);
}

TEST_F(IPFileParserTest, DatesOfALoadConvertAsEachAloneWould)
{
    // A load keeps the dates it converted, the usual ones packed in a word;
    // dates at and past the packing's bounds, repeated and interleaved, must
    // each give what a conversion of its own gives.
    const std::array<int, 5> fields[] = {
        {1, 2, 2031, 3, 4},    {12, 31, 2027, 23, 59}, {15, 63, 16383, 31, 63}, {16, 1, 2031, 0, 0},
        {1, 64, 2031, 0, 0},   {1, 1, 16384, 0, 0},    {1, 1, 2031, 32, 0},      {1, 1, 2031, 0, 64},
        {0, 0, 0, 0, 0},       {2, 30, 2013, 25, 0},   {1, 1, 13, 0, 0},         {9999, 9999, 9999, 9999, 9999},
        {1, 2, 2031, 3, 5},    {1, 2, 2031, 4, 4},     {1, 3, 2031, 3, 4},       {2, 2, 2031, 3, 4},
        {1, 2, 2032, 3, 4},    {-1, 1, 2031, 0, 0},    {1, 1, -1950, 0, 0},      {7, 7, 2031, 6, 6}};
    ExpirationDates load;
    std::mt19937 random(77);
    for (int round = 0; round < 400; ++round) {
        const auto& f = fields[random() % std::size(fields)];
        ExpirationDates alone;
        ASSERT_EQ(load.seconds(f[0], f[1], f[2], f[3], f[4]), alone.seconds(f[0], f[1], f[2], f[3], f[4]))
            << f[0] << "/" << f[1] << "/" << f[2] << " " << f[3] << ":" << f[4];
    }
    // Two fields at a time over and past their bounds, the others fixed: a
    // date whose fields spill into another's bits would meet a date
    // converted before. More dates than are kept, so some are converted anew.
    const std::vector<int> years = {0, 13, 99, 100, 2031, 16383, 16384, 16385, 18415, 32768};
    auto range = [](int most) {
        std::vector<int> values;
        for (int value = 0; value <= most; ++value)
            values.push_back(value);
        return values;
    };
    const struct Grid {
        int first, second;  // fields varied: 0 month, 1 day, 2 year, 3 hour, 4 minute
        std::vector<int> firstValues, secondValues;
    } grids[] = {{0, 1, range(34), range(130)},
                 {1, 3, range(130), range(66)},
                 {3, 4, range(66), range(130)},
                 {4, 2, range(130), years},
                 {0, 2, range(34), years}};
    for (const Grid& grid : grids) {
        for (const int a : grid.firstValues) {
            for (const int b : grid.secondValues) {
                std::array<int, 5> f = {1, 1, 2031, 0, 0};
                f[static_cast<std::size_t>(grid.first)] = a;
                f[static_cast<std::size_t>(grid.second)] = b;
                ExpirationDates alone;
                ASSERT_EQ(load.seconds(f[0], f[1], f[2], f[3], f[4]), alone.seconds(f[0], f[1], f[2], f[3], f[4]))
                    << f[0] << "/" << f[1] << "/" << f[2] << " " << f[3] << ":" << f[4];
            }
        }
    }
}

TEST_F(IPFileParserTest, FilesLongerThanABlockLoseNothingAtItsEdges)
{
    // Lines of differing lengths, so that each edge falls somewhere else in
    // a line; the file ends just before, at and just after an edge.
    std::string lines;
    std::vector<IPListEntry> expected;
    for (int line = 0; lines.size() < 2 * ListFileReader::blockSize; ++line) {
        const std::string address = "10." + std::to_string(line / 250 % 250) + "." + std::to_string(line % 250) + ".1";
        const std::string comment(static_cast<std::size_t>(line % 23), 'c');
        lines += address + ":" + comment + "\n";
        expected.push_back(TestIPListEntry(address, comment.c_str()));
    }
    for (const std::size_t size : {ListFileReader::blockSize - 1, ListFileReader::blockSize,
                                   ListFileReader::blockSize + 1, 2 * ListFileReader::blockSize}) {
        SCOPED_TRACE("a file of " + std::to_string(size) + " bytes");
        // Cut after the last whole line that fits, and filled up to the size
        // by a last line without its end: an address, so that a character
        // lost or doubled at the very end shows.
        const std::size_t cut = lines.rfind('\n', size - 8) + 1;
        const auto whole = std::count(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut), '\n');
        std::vector<IPListEntry> entries(expected.begin(), expected.begin() + whole);
        const std::string comment(size - cut - 8, 'z');
        const std::string text = lines.substr(0, cut) + "9.9.9.9:" + comment;
        ASSERT_EQ(text.size(), size);
        entries.push_back(TestIPListEntry("9.9.9.9", comment.c_str()));
        Result result = parse(text);
        EXPECT_TRUE(result.loaded);
        EXPECT_EQ(DescribeEntries(result.entries), DescribeEntries(entries));
    }
}

TEST_F(IPFileParserTest, AFileThatFailsToBeReadGivesNoListButItsError)
{
    // Whatever was read before the failure must not pass for the list.
    fake.fileReadLimit = 4;
    fake.fileReadFailsAfter = 12;
    fake.fileReadError = EACCES;
    Result result = parse("1.2.3.4\n5.6.7.8\n9.9.9.9\n");
    EXPECT_FALSE(result.loaded);
    EXPECT_EQ(result.errorText, fileOpenErrorText("IPFileParser::parseIPList", "list.txt", EACCES));
    EXPECT_NE(result.errorText.find("REASON: EACCES: "), std::string::npos);
    EXPECT_EQ(result.console, "");
}

TEST_F(IPFileParserTest, CrLfLineEndsGiveTheSameEntriesAsLf)
{
    const std::string lf =
        "// bans\n\n  1.2.3.4:spammer\n10.0.*.*<12/31/2012 23:59>:temp\n5.6.7.8//old\n:note\n9.9.9.9\n";
    std::string crlf;
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    Result fromLf = parse(lf);
    Result fromCrlf = parse(crlf);
    ASSERT_EQ(fromLf.entries.size(), 4u);
    EXPECT_EQ(DescribeEntries(fromCrlf.entries), DescribeEntries(fromLf.entries));
    EXPECT_EQ(fromCrlf.console, "list.txt: 4 entries loaded.\n");
}

TEST_F(IPFileParserTest, MissingFileEmptiesTheEntriesAndSaysWhy)
{
    IPFileParser parser;
    parser.maxEntries = 65536;
    std::vector<IPListEntry> entries = {TestIPListEntry("1.2.3.4")};

    EXPECT_FALSE(parser.parseIPList("absent.txt", entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(parser.errorText,
              std::string("IPFileParser::parseIPList: Couldn't open file: absent.txt!\nREASON: ") + noSuchFileReason);
    EXPECT_EQ(fake.takeConsole(), "");
}

std::string LateLine(const char* name)
{
    return std::string("parseNextLine: WARNING! Looking up ") + name + " took too long: no entry from it in this load.\n";
}

std::string GaveUpLine(int timedOut)
{
    return "parseNextLine: WARNING! Name look-ups gave up after " + std::to_string(timedOut) +
           " timed out: no entry from the other names in this load.\n";
}

TEST_F(IPFileParserTest, OnlyNamesThatTimeOutCostTheLoadItsTimeForNames)
{
    fake.hosts["known.example"] = {10, 20, 30, 40};
    fake.lookupDelays["known.example"] = 1900;  // answered: costs the load nothing
    fake.otherDottedForms["1.2.3"] = {1, 2, 0, 3};
    fake.otherDottedForms["10"] = {0, 0, 0, 10};
    fake.silentHosts = {"silent1.example", "silent2.example", "silent3.example", "silent4.example"};
    // The silent names cost 2 + 2 + 1 s, the bound exactly: the names after
    // them are not looked up, with one line for all of them, while text the
    // address conversion takes without a look-up still gives its entries.
    const std::string text = "silent1.example\nknown.example\nknown.example\nsilent2.example\nsilent3.example\n"
                             "known.example:late\n1.2.3\nsilent4.example\n10<1/1/13 0:00>\ngarbage\n5.6.7.8\n";
    Result first = parse(text);
    EXPECT_TRUE(first.loaded);
    std::vector<IPListEntry> expected = {TestIPListEntry("10.20.30.40"), TestIPListEntry("10.20.30.40"),
                                         TestIPListEntry("1.2.0.3"), TestIPListEntry("0.0.0.10"),
                                         TestIPListEntry("5.6.7.8")};
    expected[3].expiration = ParsedExpiration(2013, 1, 1, 0, 0);
    EXPECT_EQ(DescribeEntries(first.entries), DescribeEntries(expected));
    EXPECT_EQ(fake.lookupLimits, (std::vector<int>{2000, 2000, 2000, 2000, 1000}));
    EXPECT_EQ(first.console, LateLine("silent1.example") + LateLine("silent2.example") + LateLine("silent3.example") +
                                 GaveUpLine(3) + "list.txt: 5 entries loaded.\n");

    // The next load has its own time.
    fake.lookupLimits.clear();
    fake.silentHosts.clear();
    Result second = parse(text);
    EXPECT_EQ(second.entries.size(), 6u);
    EXPECT_EQ(fake.lookupLimits, std::vector<int>(8, 2000));
    EXPECT_EQ(second.console, "list.txt: 6 entries loaded.\n");
}

TEST_F(IPFileParserTest, ANameAnsweredAtItsLimitCountsAndOnePastItTimesOut)
{
    fake.hosts["edge.example"] = {1, 1, 1, 1};
    fake.hosts["past.example"] = {2, 2, 2, 2};
    fake.lookupDelays["edge.example"] = 2000;
    fake.lookupDelays["past.example"] = 2001;
    Result result = parse("edge.example\npast.example\npast.example\npast.example\nedge.example\n");
    EXPECT_EQ(DescribeEntries(result.entries), DescribeEntries(std::vector<IPListEntry>{TestIPListEntry("1.1.1.1")}));
    EXPECT_EQ(fake.lookupLimits, (std::vector<int>{2000, 2000, 2000, 1000}));
    EXPECT_EQ(result.console,
              LateLine("past.example") + LateLine("past.example") + LateLine("past.example") + GaveUpLine(3) +
                  "list.txt: 1 entry loaded.\n");
}

// Only regular files are read: anything else is refused before it is read,
// so no list name can make a load hang (a FIFO) or spin (a device).
TEST_F(IPFileParserTest, OnlyRegularFilesAreReadAsLists)
{
    const std::string refused =
        "IPFileParser::parseIPList: Couldn't open file: banlist.txt!\nREASON: UNKNOWN\n";
    std::vector<std::function<void(const std::filesystem::path&)>> arrangements = {
        [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
#ifndef _WIN32
        [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
        [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); },
#endif
    };
    for (std::size_t i = 0; i < arrangements.size(); ++i) {
        SCOPED_TRACE(i);
        const std::filesystem::path path = directory.path() / "banlist.txt";
        std::filesystem::remove_all(path);
        arrangements[i](path);

        // Should the open wait for a writer of a FIFO after all, one comes and
        // ends the wait (and the test fails), so the test itself never hangs.
        // It comes only once the parse has had a second: the parser's own
        // brief open for the file-type check would let it in at once. Only a
        // FIFO: a device opens for writing whatever the parser does.
        std::atomic<bool> parsed{false};
        std::atomic<bool> unblocked{false};
        const bool fifo = std::filesystem::is_fifo(std::filesystem::symlink_status(path));
        std::thread writer([&] {
#ifndef _WIN32
            for (int waited = 0; fifo && waited < 1000 && !parsed; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int attempt = 0; fifo && attempt < 30 && !parsed; ++attempt) {
                int descriptor = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (descriptor >= 0) {
                    unblocked = true;
                    ::close(descriptor);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
#endif
        });
        IPFileParser parser;
        parser.maxEntries = 65536;
        std::vector<IPListEntry> entries;
        bool loaded = parser.parseIPList("banlist.txt", entries);
        parsed = true;
        writer.join();
        EXPECT_FALSE(unblocked);
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(parser.errorText, refused);
        EXPECT_EQ(fake.takeConsole(), "");
    }
}

TEST_F(IPFileParserTest, OnlyAcceptedEntriesCountTowardsTheCapacity)
{
    Result full = parse("1.1.1.1\n2.2.2.2\n// note\nnot an address\n1.2.3\n", 2);
    EXPECT_TRUE(full.loaded);
    EXPECT_EQ(full.console, "list.txt: 2 entries loaded.\n");

    Result over = parse("1.1.1.1\n2.2.2.2\n// note\nnot an address\n3.3.3.3\n4.4.4.4\n", 2);
    EXPECT_FALSE(over.loaded);
    EXPECT_EQ(DescribeEntries(over.entries), DescribeEntries(std::vector<IPListEntry>{TestIPListEntry("1.1.1.1"), TestIPListEntry("2.2.2.2")}));
    EXPECT_EQ(over.errorText, "parseNextLine: WARNING! Maximum number of IPs (2) exceeded!\n");
    EXPECT_EQ(over.console, "");
}

TEST_F(IPFileParserTest, AListFileGivesAtMost65536Entries)
{
    std::string text;
    char line[32];
    for (int i = 0; i < 65536; ++i) {
        std::snprintf(line, sizeof(line), "%d.%d.%d.1\n", i >> 16, (i >> 8) & 255, i & 255);
        text += line;
    }

    IPList list;
    directory.write("list.txt", text);
    EXPECT_TRUE(list.load("list.txt"));
    EXPECT_EQ(list.size(), 65536u);
    EXPECT_EQ(fake.takeConsole(), "list.txt: 65536 entries loaded.\n");

    // Lines behind the one too many, so that it is not read as a file's last.
    std::string behind;
    for (int i = 0; i < 40; ++i)
        behind += "8.8.8.8:behind\n";
    directory.write("list.txt", text + "9.9.9.9\n" + behind);
    EXPECT_FALSE(list.load("list.txt"));
    ASSERT_EQ(list.size(), 65536u);
    EXPECT_EQ(list.entryText(65535, false, false, false), "0.255.255.1");
    EXPECT_EQ(list.errorText(), "parseNextLine: WARNING! Maximum number of IPs (65536) exceeded!\n");
    EXPECT_EQ(fake.takeConsole(), "");
}

// The dotted form as atoi, strchr and a count of dots read it: what the
// parser's single pass must agree with on every token.
bool WalkedOctetTexts(const char* token, char octetTexts[4][4])
{
    char text[16];
    std::strncpy(text, token, 15);
    text[15] = '\0';
    if (std::count(text, text + std::strlen(text), '.') != 3)
        return false;
    char parts[4][4];
    const char* start = text;
    for (auto& part : parts) {
        const char* end = std::strchr(start, '.');
        if (end == nullptr)
            end = text + std::strlen(text);
        auto length = static_cast<std::size_t>(end - start);
        if (length > 3)
            return false;
        std::memcpy(part, start, length);
        part[length] = '\0';
        if (part[0] != '*' && (std::atoi(part) < 0 || std::atoi(part) > 255))
            return false;
        start = end + 1;
    }
    std::memcpy(octetTexts, parts, sizeof(parts));
    return true;
}

TEST(ParseOctetTextsTest, ReadsTokensAsAtoiAndADotCountDo)
{
    // Signs, white space, letters and numbers past 255, in tokens of any length around 15.
    const std::string alphabet = "0123456789.*+- \t\v\rax";
    std::mt19937 random(1221);
    for (int i = 0; i < 200000; ++i) {
        std::string token;
        std::size_t length = random() % 20;
        for (std::size_t k = 0; k < length; ++k)
            token += random() % 3 == 0 ? '.' : alphabet[random() % alphabet.size()];
        char got[4][4] = {};
        char expected[4][4] = {};
        bool accepted = parseOctetTexts(token.c_str(), got);
        ASSERT_EQ(accepted, WalkedOctetTexts(token.c_str(), expected)) << "[" << token << "]";
        if (accepted) {
            for (int octet = 0; octet < 4; ++octet)
                ASSERT_STREQ(got[octet], expected[octet]) << "[" << token << "]";
        }
    }
}

TEST_F(IPFileParserTest, RepeatedAndMixedDatesGiveWhatEachGivesAlone)
{
    // Dates converted once and reused must equal each one converted afresh,
    // whatever comes between them; dates that differ in one field only must
    // not be taken for one another.
    std::vector<std::array<int, 5>> dates = {{12, 31, 2030, 23, 59}, {1, 1, 2031, 0, 0}, {7, 4, 31, 12, 30},
                                             {2, 30, 2013, 25, 0},   {1, 2, 2031, 0, 0}, {2, 1, 2031, 0, 0},
                                             {1, 1, 2032, 0, 0},     {1, 1, 2031, 1, 0}, {1, 1, 2031, 0, 1},
                                             {1, 1, 31, 0, 0}};
    // Many that share every field but one, so that their searches meet.
    for (int day = 1; day <= 28; ++day)
        dates.push_back({3, day, 2031, 12, 0});
    for (int minute = 0; minute < 60; minute += 2)
        dates.push_back({3, 1, 2031, 12, minute});
    std::string file;
    std::vector<IPListEntry> expected;
    std::mt19937 random(4);
    for (int line = 0; line < 400; ++line) {
        const int* date = dates[random() % dates.size()].data();
        char text[64];
        std::snprintf(text, sizeof(text), "1.2.3.%d<%d/%d/%d %d:%d>\n", line % 250, date[0], date[1], date[2],
                      date[3], date[4]);
        file += text;
        int year = date[2] < 100 ? 2000 + date[2] : date[2];
        expected.push_back(TestIPListEntry("1.2.3." + std::to_string(line % 250), "",
                                           ParsedExpiration(year, date[0], date[1], date[3], date[4])));
    }
    Result result = parse(file);
    EXPECT_TRUE(result.loaded);
    EXPECT_EQ(DescribeEntries(result.entries), DescribeEntries(expected));

    // The files of one load share what they converted: a second file gives
    // its dates as it would alone, through the common-line path too.
    directory.write("first.txt", file);
    std::string reversed;
    for (std::size_t end = file.size(); end > 0;) {
        const std::size_t start = file.rfind('\n', end - 2);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        reversed += file.substr(from, end - from);
        end = from;
    }
    directory.write("second.txt", reversed);
    std::string lines;
    ListLoadContext load(&lines);
    IPList first, second;
    ASSERT_TRUE(first.load("first.txt", &load));
    ASSERT_TRUE(second.load("second.txt", &load));
    EXPECT_EQ(DescribeEntries(first), DescribeEntries(expected));
    const std::vector<IPListEntry> backwards(expected.rbegin(), expected.rend());
    EXPECT_EQ(DescribeEntries(second), DescribeEntries(backwards));
    EXPECT_EQ(lines, "first.txt: 400 entries loaded.\nsecond.txt: 400 entries loaded.\n");
}

class ExpirationFieldsTest : public ::testing::Test {
protected:
    ScratchDirectory directory;
};

// The Windows runtime holds a number past an int at the int's limits, where
// glibc cuts the 64-bit long it reads to an int; the reader keeps glibc's
// fields on every system (the table below gives them), so on Windows such
// fields are not compared.
namespace {
#ifdef _WIN32
constexpr bool windowsRuntime = true;
#else
constexpr bool windowsRuntime = false;
#endif

// Whether the text holds a run of ten digits or more: a number that may be past an int.
bool HoldsTenDigits(const std::string& text)
{
    std::size_t run = 0;
    for (char c : text) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run >= 10)
            return true;
    }
    return false;
}
}  // namespace

TEST_F(ExpirationFieldsTest, ReadAsFscanfReadsThem)
{
    // Signs, white space, numbers past an int and a long, separators out of
    // place and texts cut anywhere: the result, the fields and what is left
    // of the file must be fscanf's.
    const std::string pieces[] = {"12", "31", "2030", "23", "59", "0", "-7", "+3", "-", "+", "99999999999",
                                  "9223372036854775807", "9223372036854775808", "-9223372036854775809",
                                  "123456789012345678901234", "/", "/", " ", "  ", "\t", "\n", ":", ">", "x", "<"};
    std::mt19937 random(1221);
    for (int i = 0; i < 1500; ++i) {
        std::string text;
        if (i % 3 == 0) {
            text = "12/31/2030 23:59>";
            text.resize(random() % (text.size() + 1));
            if (random() % 2 == 0)
                text.insert(random() % (text.size() + 1), pieces[random() % std::size(pieces)]);
        } else {
            for (std::size_t k = random() % 12; k > 0; --k)
                text += pieces[random() % std::size(pieces)];
        }
        std::string name = directory.write("date.txt", text);

        std::FILE* opened = std::fopen(name.c_str(), "r");
        std::FILE* theirs = std::fopen(name.c_str(), "r");
        ASSERT_NE(opened, nullptr);
        ASSERT_NE(theirs, nullptr);
        ListFileReader ours(opened);
        int got[5] = {};
        int expected[5] = {};
        int result = scanExpirationFields(ours, got);
        int expectedResult =
            std::fscanf(theirs, "%d/%d/%d %d:%d>", &expected[0], &expected[1], &expected[2], &expected[3], &expected[4]);
        EXPECT_EQ(result, expectedResult) << "[" << text << "]";
        if (!(windowsRuntime && HoldsTenDigits(text))) {
            for (int field = 0; field < expectedResult; ++field)
                EXPECT_EQ(got[field], expected[field]) << "[" << text << "] field " << field;
        }
        std::string restOurs, restTheirs;
        for (int c; (c = ours.next()) != EOF;)
            restOurs += static_cast<char>(c);
        for (int c; (c = std::fgetc(theirs)) != EOF;)
            restTheirs += static_cast<char>(c);
        EXPECT_EQ(restOurs, restTheirs) << "[" << text << "]";
        std::fclose(theirs);
        if (HasFailure())
            break;
    }
}

TEST_F(ExpirationFieldsTest, EveryFormOfADateReadsAsTheCLibrarysScanfReadsIt)
{
    // What the text is read into by ours and by the C library's sscanf: the
    // result and the fields converted.
    struct DateCase {
        const char* text;
        int result;  // as glibc reads it
        // Numbers past an int, whose fields the C libraries cut differently:
        // these are glibc's, from a 64-bit long cut to an int.
        std::vector<int> overflowing;
    };
    const DateCase cases[] = {
        {"12/31/2030 23:59>", 5, {}},
        {"1/2/3 4:5>", 5, {}},
        {"01/02/0030 00:00>", 5, {}},
        {"12/31/2030 23:59", 5, {}},
        {"12/31/2030 23:59>junk", 5, {}},
        {"12/31/2030 23:59x", 5, {}},
        {" 12/ 31/\t2030\n\n23:\v59>", 5, {}},
        {"12/31/203023:59>", 3, {}},
        {"+12/-31/+2030 -23:+59>", 5, {}},
        {"12 /31/2030 23:59>", 1, {}},
        {"12/31 /2030 23:59>", 2, {}},
        {"12/31/2030 23 :59>", 4, {}},
        {"12/31/2030", 3, {}},
        {"12/31/", 2, {}},
        {"12/31", 2, {}},
        {"12/", 1, {}},
        {"12", 1, {}},
        {"", -1, {}},
        {"   \t\n", -1, {}},
        {"/31/2030 23:59>", 0, {}},
        {"x12/31/2030 23:59>", 0, {}},
        {"-", 0, {}},
        {"+", 0, {}},
        {"-/31", 0, {}},
        {"--1/2/3 4:5>", 0, {}},
        {"+-1/2/3 4:5>", 0, {}},
        {"- 1/2/3 4:5>", 0, {}},
        {"12/-", 1, {}},
        {"12/31/2030 23:-", 4, {}},
        {"12//31/2030 23:59>", 1, {}},
        {"12:31/2030 23:59>", 1, {}},
        {"2147483647/-2147483648/0 0:0>", 5, {}},
        {"2147483648/1/1 0:0>", 5, {-2147483648, 1, 1, 0, 0}},
        {"-2147483649/1/1 0:0>", 5, {2147483647, 1, 1, 0, 0}},
        {"99999999999/1/1 0:0>", 5, {1215752191, 1, 1, 0, 0}},
        {"1/9223372036854775807/1 0:0>", 5, {1, -1, 1, 0, 0}},
        {"1/1/9223372036854775808 0:0>", 5, {1, 1, -1, 0, 0}},
        {"1/1/1 -9223372036854775808:0>", 5, {1, 1, 1, 0, 0}},
        {"1/1/1 -9223372036854775809:0>", 5, {1, 1, 1, 0, 0}},
        {"1/1/1 0:123456789012345678901234567890>", 5, {1, 1, 1, 0, -1}},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        std::FILE* file = std::fopen(directory.write("date.txt", c.text).c_str(), "r");
        ASSERT_NE(file, nullptr);
        ListFileReader reader(file);
        int got[5] = {};
        const int result = scanExpirationFields(reader, got);
        EXPECT_EQ(result, c.result);

        int expected[5] = {};
        const int expectedResult =
            std::sscanf(c.text, "%d/%d/%d %d:%d>", &expected[0], &expected[1], &expected[2], &expected[3], &expected[4]);
        EXPECT_EQ(result, expectedResult);
        if (!c.overflowing.empty()) {
            EXPECT_EQ(std::vector<int>(got, got + 5), c.overflowing);
            continue;
        }
        for (int field = 0; field < expectedResult; ++field)
            EXPECT_EQ(got[field], expected[field]) << "field " << field;
    }
}

namespace {
// Sets the time zone for a test and puts the one before it back. POSIX reads
// TZ again where the C library's localtime would; the Windows runtime reads it
// once, so there the change is read at once.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* before = std::getenv("TZ"))
            before_ = before;
        set(zone);
    }
    ~ScopedTimeZone()
    {
        set(before_ ? before_->c_str() : nullptr);
#ifdef _WIN32
        _tzset();
#else
        tzset();
#endif
    }

private:
    static void set(const char* zone)
    {
#ifdef _WIN32
        _putenv_s("TZ", zone != nullptr ? zone : "");
        _tzset();
#else
        if (zone != nullptr)
            ::setenv("TZ", zone, 1);
        else
            ::unsetenv("TZ");
#endif
    }
    std::optional<std::string> before_;
};
}  // namespace

TEST_F(IPFileParserTest, DatesAreReadAndShownInTheLocalTimeZoneOfTheMoment)
{
    // 2030-01-02 10:20 five hours east of UTC is 05:20 UTC.
    const std::int64_t utcSeconds = 1893561600;
    const std::string line = "1.2.3.4<01/02/2030 10:20>\n";
    {
        ScopedTimeZone east("XST-5");
        IPList list;
        list.setEntries({TestIPListEntry("1.2.3.4", "", utcSeconds)});
        EXPECT_EQ(list.entryText(0, true, true, true), line);
        Result result = parse(line);
        ASSERT_EQ(result.entries.size(), 1u);
        EXPECT_EQ(result.entries[0].expiration, utcSeconds);
    }
    {
        ScopedTimeZone west("YST+3");
        IPList list;
        list.setEntries({TestIPListEntry("1.2.3.4", "", utcSeconds)});
        EXPECT_EQ(list.entryText(0, true, true, true), "1.2.3.4<01/02/2030 02:20>\n");
    }
}

TEST(FileOpenErrorTextTest, ReasonIsChosenByTheErrorsName)
{
    struct Case {
        int errorNumber;
        const char* reason;
    };
    const Case cases[] = {
        {ENOENT, noSuchFileReason},
        {EACCES, "EACCES: Search permission is denied on a component of the path prefix, or the file exists and the "
                 "permissions specified by mode are denied, or the file does not exist and write permission is "
                 "denied for the parent directory of the file to be created.\n"},
        {EISDIR, "EISDIR: The named file is a directory and mode requires write access.\n"},
        {ENAMETOOLONG, "ENAMETOOLONG: Pathname resolution of a symbolic link produced an intermediate result whose "
                       "length exceeds {PATH_MAX}.\n"},
        {0, "UNKNOWN\n"},
        {-1, "UNKNOWN\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorNumber);
        EXPECT_EQ(fileOpenErrorText("IPFileParser::parseIPList", "banlist.txt", c.errorNumber),
                  std::string("IPFileParser::parseIPList: Couldn't open file: banlist.txt!\nREASON: ") + c.reason);
    }
}

}  // namespace
