// Whether a reload changed a list, against the comparison of the whole texts
// it stands for, on generated files and edits of them.
#include "banlist/ban_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

namespace {

// Every entry's text with its date and a line end, each followed by "-".
std::string ComparisonText(const IPList& list)
{
    std::string text;
    for (std::size_t index = 0; index < list.size(); ++index)
        text += list.entryText(index, false, true, true) + "-";
    return text;
}

class ListReloadCompareTest : public ::testing::Test {
protected:
    // What reparseAndCompare says, and what comparing the texts says.
    std::pair<bool, bool> reload(IPList& list, const std::string& file)
    {
        directory.write("list.txt", file);
        std::string before = ComparisonText(list);
        bool changed = reparseAndCompare(list, "list.txt");
        fake.takeConsole();
        return {changed, ComparisonText(list) != before};
    }

    FakePlatform fake;
    ScratchDirectory directory;
    WorkingDirectory inside{directory.path()};
};

std::vector<std::string> RandomLines(std::mt19937& random, int count)
{
    static const char* const dates[] = {"<12/31/2030 23:59>", "<12/31/2030 23:58>", "<1/1/2031 0:00>", "<6/15/31 12:00>",
                                        "<1/1/300000 0:00>", "<x>", "<1/1/-1950 0:00>"};
    // Texts of one to three characters, some that differ only in their last.
    static const char* const octets[] = {"0", "1", "2", "*", "010", "25", "26", "123", "124", "223"};
    auto octet = [&random] { return std::string(octets[random() % std::size(octets)]); };
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string line = octet() + "." + octet() + "." + (random() % 4 == 0 ? "*" : octet()) + "." + octet();
        if (random() % 3 == 0)
            line += dates[random() % std::size(dates)];
        if (random() % 3 == 0)
            line += ":note " + std::to_string(random() % 4);
        lines.push_back(line);
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST_F(ListReloadCompareTest, SaysChangedExactlyWhenTheTextsDiffer)
{
    std::mt19937 random(1221);
    IPList list;
    int changes = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> lines = RandomLines(random, 1 + static_cast<int>(random() % 12));
        reload(list, Joined(lines));
        // One edit of each kind, or none: a swap, a new date, a comment, a
        // dropped or added line, one character of an address for another.
        switch (random() % 7) {
        case 0:
            std::swap(lines[random() % lines.size()], lines[random() % lines.size()]);
            break;
        case 1:
            lines[random() % lines.size()] += "<3/3/2033 3:03>";
            break;
        case 2:
            lines[random() % lines.size()] += ":other";
            break;
        case 3:
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(random() % lines.size()));
            break;
        case 4:
            lines.push_back(RandomLines(random, 1)[0]);
            break;
        case 5: {
            std::string& line = lines[random() % lines.size()];
            const std::size_t end = line.find_first_of("<:");
            const std::size_t at = random() % (end == std::string::npos ? line.size() : end);
            if (line[at] != '.')
                line[at] = "0123456789*"[random() % 11];
            break;
        }
        default:
            break;
        }
        auto [changed, textsDiffer] = reload(list, Joined(lines));
        ASSERT_EQ(changed, textsDiffer) << "round " << round << ":\n" << Joined(lines);
        changes += changed ? 1 : 0;
    }
    // Both answers must have come up often.
    EXPECT_GT(changes, 50);
    EXPECT_LT(changes, 250);
}

TEST_F(ListReloadCompareTest, EntriesNotFromAFileAreComparedByTheirTexts)
{
    // Octet texts that hold a dot, a "<" or a line end join differently; such
    // a list, set in code, must still compare as its text does.
    IPListEntry dotted = TestIPListEntry("1.2.3.4");
    std::strcpy(dotted.octetTexts[3], "4.5");
    IPListEntry marked = TestIPListEntry("1.2.3.4");
    std::strcpy(marked.octetTexts[3], "4<");
    for (const IPListEntry& odd : {dotted, marked}) {
        IPList list;
        list.setEntries({TestIPListEntry("9.9.9.9"), odd});
        auto [changed, textsDiffer] = reload(list, "9.9.9.9\n1.2.3.4\n");
        EXPECT_EQ(changed, textsDiffer);
        EXPECT_TRUE(changed);
    }
    // A list set in code with plain texts takes the quick comparison like any other.
    IPList plain;
    plain.setEntries({TestIPListEntry("9.9.9.9", "a comment"), TestIPListEntry("1.2.*.*")});
    auto [changed, textsDiffer] = reload(plain, "9.9.9.9:another\n1.2.*.*\n");
    EXPECT_FALSE(changed);
    EXPECT_FALSE(textsDiffer);
}

}  // namespace
