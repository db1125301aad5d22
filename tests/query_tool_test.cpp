// The query tool's command line, its JSON texts and its comparison of lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/query_tool.h"

namespace {

using query::CommandLine;
using query::Verb;

// Checks the command-line parser, the JSON quoting and the list comparison by their results alone.
// The command-line tests go through one helper, which puts a program name ahead of the given words
// and passes them on as a main function would receive them. The parser fills a CommandLine: its
// options on success, its error on refusal, or its answer when the words ask for a text only. The
// JSON and comparison tests call their functions directly and share no state.
bool parse(std::vector<const char*> words, CommandLine& line)
{
    words.insert(words.begin(), "morvanel-query");
    return query::QUERY_ParseCommandLine(static_cast<int>(words.size()), words.data(), line);
}

TEST(QueryCommandLine, ReadsEachVerbWithItsOptions)
{
    CommandLine line;
    ASSERT_TRUE(parse({"list", "127.0.0.1"}, line)) << line.error;
    EXPECT_EQ(line.options.verb, Verb::List);
    EXPECT_EQ(line.options.host, "127.0.0.1");
    // The words name no port and no timeout, so 15300 and 3000 are the defaults.
    EXPECT_EQ(line.options.port, 15300);
    EXPECT_EQ(line.options.timeoutMilliseconds, 3000);
    EXPECT_FALSE(line.options.single);
    EXPECT_FALSE(line.options.json);

    CommandLine check;
    // Options are accepted on either side of the host, and the timeout is given in seconds with a
    // fraction: 0.25 becomes 250 milliseconds.
    ASSERT_TRUE(parse({"check", "--timeout", "0.25", "localhost:15301", "--min-servers", "12", "--json", "--single"},
                      check))
        << check.error;
    EXPECT_EQ(check.options.verb, Verb::Check);
    EXPECT_EQ(check.options.host, "localhost");
    EXPECT_EQ(check.options.port, 15301);
    EXPECT_EQ(check.options.timeoutMilliseconds, 250);
    EXPECT_EQ(check.options.minServers, 12);
    EXPECT_TRUE(check.options.json);
    EXPECT_TRUE(check.options.single);

    CommandLine banlist;
    // 65535 is the highest port accepted; the table of refusals below holds 65536.
    ASSERT_TRUE(parse({"banlist", "10.0.0.1:65535", "--revision", "2906", "--diff", "/etc/x", "--source", "127.0.0.2"},
                      banlist))
        << banlist.error;
    EXPECT_EQ(banlist.options.verb, Verb::Banlist);
    EXPECT_EQ(banlist.options.port, 65535);
    EXPECT_EQ(banlist.options.revision, 2906);
    EXPECT_EQ(banlist.options.diffDirectory, "/etc/x");
    EXPECT_EQ(banlist.options.source, "127.0.0.2");

    CommandLine longest;
    // 600 seconds is the longest timeout accepted, while 600.001 is refused below.
    ASSERT_TRUE(parse({"banlist", "h", "--timeout", "600"}, longest)) << longest.error;
    EXPECT_EQ(longest.options.timeoutMilliseconds, 600000);

    CommandLine defaults;
    ASSERT_TRUE(parse({"banlist", "h"}, defaults));
    EXPECT_EQ(defaults.options.revision, 2907);
    CommandLine checkDefaults;
    ASSERT_TRUE(parse({"check", "h"}, checkDefaults));
    EXPECT_EQ(checkDefaults.options.minServers, 1);
}

TEST(QueryCommandLine, RefusesWhatItCannotRead)
{
    // Each row pairs the words with a fragment of the error they must give. The rows sit at the
    // edges of what is accepted: port 0 and 65536, a fourth decimal in a timeout, and options that
    // belong to another verb.
    const struct {
        std::vector<const char*> words;
        const char* error;
    } cases[] = {
        {{}, "no verb"},
        {{"lists", "h"}, "unknown verb lists"},
        {{"list"}, "no HOST[:PORT]"},
        {{"list", "a", "b"}, "more than one"},
        {{"list", "h:"}, "port of h:"},
        {{"list", "h:0"}, "port of h:0"},
        {{"list", "h:65536"}, "port of h:65536"},
        {{"list", "h:15300x"}, "port of h:15300x"},
        {{"list", ":15300"}, "no host"},
        {{"list", "::1"}, "no IPv4"},
        {{"list", "h", "--timeout"}, "--timeout needs a value"},
        {{"list", "h", "--timeout", "0"}, "--timeout 0"},
        {{"list", "h", "--timeout", "600.001"}, "--timeout 600.001"},
        {{"list", "h", "--timeout", "1.2345"}, "--timeout 1.2345"},
        {{"list", "h", "--timeout", "1."}, "--timeout 1."},
        {{"list", "h", "--timeout", "-1"}, "--timeout -1"},
        {{"check", "h", "--min-servers", "x"}, "--min-servers x"},
        {{"check", "h", "--min-servers", "-1"}, "--min-servers -1"},
        {{"banlist", "h", "--revision", "32768"}, "--revision 32768"},
        {{"banlist", "h", "--diff", ""}, "--diff needs a directory"},
        {{"list", "h", "--min-servers", "3"}, "--min-servers is for check"},
        {{"list", "h", "--revision", "3"}, "--revision is for banlist"},
        {{"check", "h", "--diff", "d"}, "--diff is for banlist"},
        {{"banlist", "h", "--single"}, "--single is for list and check"},
        {{"list", "h", "--verbose"}, "unknown option --verbose"},
    };
    for (const auto& c : cases) {
        // A fresh line for each row, so an error left by the row before cannot satisfy this one.
        CommandLine line;
        std::string words;
        for (const char* word : c.words)
            words += std::string(" ") + word;
        EXPECT_FALSE(parse(c.words, line)) << words;
        EXPECT_NE(line.error.find(c.error), std::string::npos) << words << ": " << line.error;
    }
}

TEST(QueryCommandLine, TheUsageAndTheVersionAreAnsweredAlone)
{
    CommandLine help;
    // The verb has no host here, which is refused without --help, so the request for the usage
    // goes ahead of that check.
    ASSERT_TRUE(parse({"list", "--help"}, help));
    EXPECT_EQ(help.answer, query::QUERY_Usage());
    CommandLine version;
    ASSERT_TRUE(parse({"--version"}, version));
    EXPECT_EQ(version.answer, "morvanel-query " MORVANEL_VERSION "\n");
}

TEST(QueryJson, StringsAreEscapedAsJsonWants)
{
    EXPECT_EQ(query::QUERY_JsonString("1.2.*.*"), "\"1.2.*.*\"");
    EXPECT_EQ(query::QUERY_JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(query::QUERY_JsonString(std::string("\t\n\x01\x7f\xe9", 5)), "\"\\u0009\\u000a\\u0001\\u007f\\u00e9\"");
}

TEST(QueryCompare, TellsWhatOnlyOneSideHoldsCountingRepeats)
{
    // The same entries in another order count as the same list.
    query::ListDifference same = query::QUERY_Compare({"1.1.1.1", "2.2.*.*"}, {"2.2.*.*", "1.1.1.1"});
    EXPECT_TRUE(same.same());
    query::ListDifference differ =
        query::QUERY_Compare({"1.1.1.1", "1.1.1.1", "3.3.3.3"}, {"1.1.1.1", "4.4.4.4", "4.4.4.4"});
    EXPECT_FALSE(differ.same());
    EXPECT_EQ(differ.onlyInFile, (std::vector<std::string>{"1.1.1.1", "3.3.3.3"}));
    EXPECT_EQ(differ.onlyFromMaster, (std::vector<std::string>{"4.4.4.4", "4.4.4.4"}));
}

}  // namespace
