// The check of the four list files: the load's lines, each line to look at
// by file and number, and the exit status, on a table of broken files.
#include "master/list_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "master/master.h"
#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

// Runs MASTER_CheckLists on scratch folders and holds its return value and console text against
// expected ones. The table test starts each case from four good files, replaces or removes those
// the case names, then looks for the case's messages and for the closing summary. A second test
// passes a folder that does not exist. FakePlatform supplies host names and collects the console
// text, and the working directory is shared by the whole process, so both tests watch over it.
const char* const listNames[] = {"banlist.txt", "whitelist.txt", "multiserver_whitelist.txt", "blocklist.txt"};

// Builds the large inputs: 40000 copies put the following line at number 40001, and 65537 copies
// are one entry past the maximum of 65536.
std::string repeated(const std::string& line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line;
    return text;
}

TEST(ListCheck, TellsEachLineToLookAtByFileAndNumberAndExitsByTheWorst)
{
    // Starts with the quote that closes the entry's text, so a case appends it directly to the
    // file, line number and entry.
    const std::string noAddress = "\" matches no address: each part must be a number from 0 to 255 without leading "
                                  "zeros or spaces, or \"*\"\n";
    const std::string clean = "The lists are clean: every line gives an entry that can match, or none by design.\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // beside three that are clean; null text: missing
        // 0 when nothing needs a look, 1 when some line does, 2 when a file cannot be read.
        int status;
        // Compared only for status 1. Its line ends are counted for the summary, so each message
        // must end in exactly one.
        std::string told;  // what follows the load's lines of the files
    } cases[] = {
        {"clean, comments and remarks included",
         {{"banlist.txt", "// a comment\n\n  1.2.3.4\r\n5.6.*.*<12/31/2030 23:59>:spam\n7.7.7.7//old\n"
                          "good.example\n"}},
         0, clean},
        {"a space before the comment", {{"banlist.txt", "1.2.3.4\n192.0.2.4 : spammer\n"}}, 1,
         "banlist.txt:2: the entry \"192.0.2.4 " + noAddress},
        {"a leading zero", {{"whitelist.txt", "\n010.0.0.1\n"}}, 1, "whitelist.txt:2: the entry \"010.0.0.1" + noAddress},
        {"a date that cannot be read",
         {{"blocklist.txt", "1.1.1.1<soon>\n"}},
         1,
         "blocklist.txt:1: its date cannot be read (month/day/year hour:minute>): the line gives an entry only if the "
         "text after it still reads as an address\nblocklist.txt:1: \"1.1.1.1soon>\" gives no entry: no address, nor "
         "a name that resolved\n"},
        {"a name that does not resolve", {{"banlist.txt", "1.2.3.4\r\nnowhere.example\r\n"}}, 1,
         "banlist.txt:2: \"nowhere.example\" gives no entry: no address, nor a name that resolved\n"},
        {"a line past the length limit", {{"banlist.txt", "1.2.3.4\n" + std::string(300, 'x') + "\n5.5.5.5\n"}}, 1,
         "banlist.txt:2: a text of 256 characters or more, which gives no entry: the line is skipped\n"},
        {"parts at either end of 0 to 255", {{"banlist.txt", "0.0.0.0\n255.255.255.255\n10.*.0.255\n"}}, 0, clean},
        {"a part above 255", {{"banlist.txt", "1.2.3.4\n1.2.3.256\n"}}, 1,
         "banlist.txt:2: \"1.2.3.256\" gives no entry: no address, nor a name that resolved\n"},
        // The line told by where it begins in the file, past the first block read.
        {"a line far into the file", {{"banlist.txt", repeated("1.2.3.4\n", 40000) + "010.0.0.1\n"}}, 1,
         "banlist.txt:40001: the entry \"010.0.0.1" + noAddress},
        // Every file read, the one cut at the most entries a load takes is one to look at.
        {"more entries than a load takes", {{"blocklist.txt", repeated("1.2.3.4\n", 65537)}}, 1,
         "parseNextLine: WARNING! Maximum number of IPs (65536) exceeded!\n"},
        {"a missing file", {{"multiserver_whitelist.txt", ""}}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform fake;
        // The one name given an address here; nowhere.example is left out so that it fails to
        // resolve.
        fake.hosts["good.example"] = {10, 0, 0, 7};
        ScratchDirectory directory;
        for (const char* name : listNames)
            directory.write(name, "9.9.9.9\n");
        for (const auto& [name, text] : c.files) {
            // Empty text stands for removal, so this table cannot express a file that exists but
            // is empty.
            if (text.empty())
                std::filesystem::remove(directory.path() / name);
            else
                directory.write(name, text);
        }
        const std::filesystem::path before = std::filesystem::current_path();
        // EXPECT rather than ASSERT, so a wrong status still reaches the next line, which restores
        // the working directory for later cases.
        EXPECT_EQ(MASTER_CheckLists(directory.path().string().c_str()), c.status);
        std::filesystem::current_path(before);
        const std::string console = fake.takeConsole();
        // A missing file ends without the usual summary, so the checks below are skipped.
        if (c.status == 2) {
            EXPECT_NE(console.find("IPFileParser::parseIPList: Couldn't open file: multiserver_whitelist.txt!\n"),
                      std::string::npos)
                << console;
            EXPECT_NE(console.find("\\cdA list file is missing or cannot be read"), std::string::npos) << console;
            continue;
        }
        // Expected for status 1 too: bad lines do not stop the load.
        EXPECT_NE(console.find(" loaded.\n"), std::string::npos) << console;
        // Counts messages, not distinct file lines: the unreadable date gives two messages for
        // blocklist.txt:1, hence "2 lines", while a single message gives "1 line".
        const std::string summary =
            c.status == 0 ? clean : "The lists hold " + std::to_string(std::count(c.told.begin(), c.told.end(), '\n')) +
                                        " line" + (std::count(c.told.begin(), c.told.end(), '\n') == 1 ? "" : "s") +
                                        " to look at; a load takes them as told above.\n";
        // Each file's lines to look at, in its order; the summary ends it all.
        if (c.status != 0) {
            // One search for the whole text, so several messages must appear in this order with
            // nothing between them.
            EXPECT_NE(console.find(c.told), std::string::npos) << console;
        }
        // Must stop the test here: with a shorter console the unsigned subtraction below would
        // wrap and substr would throw.
        ASSERT_GE(console.size(), summary.size()) << console;
        EXPECT_EQ(console.substr(console.size() - summary.size()), summary) << console;
    }
}

TEST(ListCheck, AFolderThatCannotBeEnteredIsAFileThatCannotBeRead)
{
    FakePlatform fake;
    ScratchDirectory directory;
    const std::filesystem::path before = std::filesystem::current_path();
    // "none" is never created inside the scratch folder, so entering it fails.
    EXPECT_EQ(MASTER_CheckLists((directory.path() / "none").string().c_str()), 2);
    EXPECT_EQ(std::filesystem::current_path(), before);
    // rfind with position 0 matches only at the very start, so no other output may come before
    // this message.
    EXPECT_EQ(fake.takeConsole().rfind("\\cdThe lists cannot be checked: ", 0), 0u);
}

}  // namespace
