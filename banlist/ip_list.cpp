#include "banlist/ip_list.h"

#include <cstdio>
#include <ctime>

#include "banlist/ip_file_parser.h"
#include "platform/text.h"

namespace {
constexpr std::uint32_t maxEntriesPerFile = 65536;

bool octetMatches(const char* entryText, const char* addressText)
{
    return entryText[0] == '*' || TEXT_CompareNoCase(entryText, addressText) == 0;
}
}  // namespace

bool IPList::load(const std::string& fileName)
{
    fileName_ = fileName;
    errorText_.clear();
    IPFileParser parser;
    parser.maxEntries = maxEntriesPerFile;
    bool loaded = parser.parseIPList(fileName, entries_);
    if (!loaded)
        errorText_ = parser.errorText;
    return loaded;
}

std::size_t IPList::findEntry(const char octetTexts[4][4]) const
{
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const IPListEntry& entry = entries_[index];
        if (octetMatches(entry.octetTexts[0], octetTexts[0]) && octetMatches(entry.octetTexts[1], octetTexts[1]) &&
            octetMatches(entry.octetTexts[2], octetTexts[2]) && octetMatches(entry.octetTexts[3], octetTexts[3]))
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
    char octetTexts[4][4];
    addressToOctetTexts(address, octetTexts);
    return contains(octetTexts);
}

void IPList::addressToOctetTexts(const NetAddress& address, char out[4][4])
{
    for (int i = 0; i < 4; ++i)
        std::snprintf(out[i], sizeof(out[i]), "%u", static_cast<unsigned>(address.octets[i]));
}

std::string IPList::entryText(std::size_t index, bool withComment, bool withExpiration, bool withNewline) const
{
    if (index >= entries_.size())
        return {};
    const IPListEntry& entry = entries_[index];

    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        text += entry.octetTexts[i];
    }
    if (withExpiration && entry.expiration != 0 && entry.expiration != -1) {
        auto seconds = static_cast<std::time_t>(entry.expiration);
        // A date the C library cannot show (localtime fails) is left out like none.
        if (const std::tm* local = std::localtime(&seconds)) {
            char date[64];
            if (std::strftime(date, sizeof(date), "%m/%d/%Y %H:%M", local) > 0) {
                text += '<';
                text += date;
                text += '>';
            }
        }
    }
    if (withComment && entry.comment[0] != '\0') {
        text += ':';
        text += entry.comment;
    }
    if (withNewline)
        text += '\n';
    return text;
}
