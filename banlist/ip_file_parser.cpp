#include "banlist/ip_file_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "network/net_address.h"
#include "platform/console.h"

namespace {
// A token that reaches this many characters is over-long.
constexpr std::size_t tokenLimit = 256;
// NETWORK_StringToAddress refuses texts of this length and more.
constexpr std::size_t resolvableLimit = 128;
constexpr std::size_t dottedTextLimit = 15;
constexpr std::size_t errorTextLimit = 1023;
constexpr int byte255 = 255;

bool endsLine(int c)
{
    return c == '\r' || c == '\n';
}

bool endsToken(int c)
{
    return c == EOF || endsLine(c) || c == ':' || c == '<' || c == '/' || c == byte255;
}

bool resolveHostText(const char* token, char octetTexts[4][4])
{
    NetAddress address{};
    if (std::strlen(token) >= resolvableLimit || !NETWORK_StringToAddress(token, &address))
        return false;
    IPList::addressToOctetTexts(address, octetTexts);
    return true;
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

// A date field read as INT_MIN must not overflow on its way to mktime, which
// normalises whatever it is given.
int wrappingAdd(int value, int step)
{
    return static_cast<int>(static_cast<unsigned>(value) + static_cast<unsigned>(step));
}
}  // namespace

bool IPFileParser::parseIPList(const std::string& fileName, std::vector<IPListEntry>& entries)
{
    entries.clear();
    entryCount = 0;
    errorText.clear();

    std::FILE* file = std::fopen(fileName.c_str(), "r");
    if (file == nullptr) {
        int errorNumber = errno;
        errorText = fileOpenErrorText("IPFileParser::parseIPList", fileName, errorNumber);
        return false;
    }

    IPListEntry entry{};
    for (;;) {
        entry.expiration = 0;
        std::uint32_t countBefore = entryCount;
        bool more = parseNextLine(file, entry);
        if (!errorText.empty()) {
            std::fclose(file);
            return false;
        }
        if (entryCount > countBefore)
            entries.push_back(entry);
        if (!more)
            break;
    }
    // A file that opens but cannot be read (a directory, on some systems) must
    // not pass for an empty list.
    if (std::ferror(file)) {
        int errorNumber = errno;
        std::fclose(file);
        errorText = fileOpenErrorText("IPFileParser::parseIPList", fileName, errorNumber);
        return false;
    }
    std::fclose(file);
    if (entryCount > 0)
        CONSOLE_Printf("%s: %d entr%s loaded.\n", fileName.c_str(), static_cast<int>(entryCount),
                       entryCount == 1 ? "y" : "ies");
    return true;
}

bool IPFileParser::parseNextLine(std::FILE* file, IPListEntry& entry)
{
    int c = std::fgetc(file);
    if (c == ' ') {
        c = skipSpaces(file);
        if (c == EOF)
            return false;
    }

    char token[tokenLimit];
    std::size_t length = 0;
    for (;;) {
        while (!endsToken(c)) {
            token[length++] = static_cast<char>(c);
            if (length == tokenLimit) {
                // Such a line cannot be an address; it must not cost the entries behind it.
                skipLine(file);
                return true;
            }
            c = std::fgetc(file);
        }
        token[length] = '\0';
        if (length == 0)
            break;
        if (!parseOctetTexts(token, entry.octetTexts) && !resolveHostText(token, entry.octetTexts)) {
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
            if (c == ':')
                readLine(file, entry.comment, sizeof(entry.comment));
            else
                entry.comment[0] = '\0';
            return true;
        }
        // What follows the date joins the token, which is then checked again.
        entry.expiration = parseExpirationDate(file);
        c = std::fgetc(file);
    }

    if (c == EOF)
        return false;
    if (c == ':' || c == '/')
        skipLine(file);
    return true;
}

int IPFileParser::skipSpaces(std::FILE* file)
{
    int c;
    do
        c = std::fgetc(file);
    while (c == ' ');
    return c;
}

void IPFileParser::skipLine(std::FILE* file)
{
    int c;
    do
        c = std::fgetc(file);
    while (c != EOF && !endsLine(c) && c != byte255);
}

void IPFileParser::readLine(std::FILE* file, char* buffer, std::size_t bufferSize)
{
    if (bufferSize == 0)
        return;
    std::size_t length = 0;
    while (length + 1 < bufferSize) {
        int c = std::fgetc(file);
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
    char text[dottedTextLimit + 1];
    std::size_t length = 0;
    while (length < dottedTextLimit && token[length] != '\0') {
        text[length] = token[length];
        ++length;
    }
    text[length] = '\0';
    if (std::count(text, text + length, '.') != 3)
        return false;

    char parts[4][4];
    const char* start = text;
    for (auto& part : parts) {
        const char* end = std::strchr(start, '.');
        if (end == nullptr)
            end = text + length;
        auto partLength = static_cast<std::size_t>(end - start);
        if (partLength > 3)
            return false;
        std::memcpy(part, start, partLength);
        part[partLength] = '\0';
        // atoi's reading on purpose: "7x" or " 5" are accepted and kept as written.
        if (part[0] != '*') {
            int value = std::atoi(part);
            if (value < 0 || value > 255)
                return false;
        }
        start = end + 1;
    }
    std::memcpy(octetTexts, parts, sizeof(parts));
    return true;
}

std::int64_t parseExpirationDate(std::FILE* file)
{
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    int fields = std::fscanf(file, "%d/%d/%d %d:%d>", &month, &day, &year, &hour, &minute);
    if (fields < 5) {
        CONSOLE_Printf("parseNextLine: WARNING! Failure to read the ban expiration date! (%d fields read)\n", fields);
        return 0;
    }

    // The current local time is the base, so its daylight-saving flag stays.
    std::time_t now = std::time(nullptr);
    std::tm date{};
    if (const std::tm* local = std::localtime(&now))
        date = *local;
    date.tm_mon = wrappingAdd(month, -1);
    date.tm_mday = day;
    date.tm_year = year >= 100 ? year - 1900 : year + 100;  // a year below 100 is 2000 and on
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = 0;
    return static_cast<std::int64_t>(std::mktime(&date));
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
