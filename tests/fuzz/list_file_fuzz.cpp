// The list-file parser on arbitrary bytes. The bytes become a file in a
// private directory and are loaded; every entry's full text (comment, date
// and line end) is written to a second file, which must load back to the
// same texts. Names resolve from a fixed table, never through the network.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "banlist/ip_list.h"
#include "tests/fake_platform.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::filesystem::path directory;

void removeDirectory()
{
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

FakePlatform& platform()
{
    static FakePlatform* fake = [] {
        auto* made = new FakePlatform();
        made->hosts["localhost"] = {127, 0, 0, 1};
        made->hosts["banned.example"] = {192, 0, 2, 7};
        made->hosts["a"] = {203, 0, 113, 9};
        std::random_device seed;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        directory = std::filesystem::temp_directory_path() /
                    ("morvanel-fuzz-lists-" + std::to_string(seed()) + "-" + std::to_string(now & 0xFFFFFF));
        std::filesystem::create_directories(directory);
        std::atexit(removeDirectory);
        return made;
    }();
    return *fake;
}

// A new file each time: a file cut short and written again is flushed to
// the disk at its close by some file systems, at a hundred times the cost.
void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good(), "cannot write %s", path.string().c_str());
}

std::vector<std::string> fullTexts(const IPList& list)
{
    std::vector<std::string> texts;
    for (std::size_t index = 0; index < list.size(); ++index)
        texts.push_back(list.entryText(index, true, true, true));
    return texts;
}

// The text with every byte that is not printable ASCII shown in hex.
std::string shown(const std::string& text)
{
    std::string result;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127 && c != '\\') {
            result += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02X", c);
            result += escape;
        }
    }
    return result;
}

// The address an entry's short text names when every octet text is a plain
// decimal number or a wildcard; false for texts that match no address.
bool plainAddress(const std::string& shortText, NetAddress* address)
{
    std::size_t start = 0;
    for (int octet = 0; octet < 4; ++octet) {
        std::size_t dot = octet < 3 ? shortText.find('.', start) : shortText.size();
        if (dot == std::string::npos)
            return false;
        std::string part = shortText.substr(start, dot - start);
        start = dot + 1;
        if (!part.empty() && part[0] == '*') {
            address->octets[octet] = 77;  // any value matches
            continue;
        }
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return false;
        address->octets[octet] = static_cast<std::uint8_t>(value);
    }
    address->port = 0;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FakePlatform& fake = platform();
    const std::filesystem::path first = directory / "first.txt";
    const std::filesystem::path second = directory / "second.txt";
    writeFile(first, std::string(reinterpret_cast<const char*>(data), size));

    IPList list;
    list.load(first.string());
    const std::vector<std::string> texts = fullTexts(list);

    std::string written;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const std::string& text = texts[index];
        FUZZ_CHECK(!text.empty() && text.back() == '\n' && text.find_first_of("\r\n") == text.size() - 1,
                   "entry %zu is not one line: \"%s\"", index, shown(text).c_str());
        written += text;

        NetAddress address{};
        if (plainAddress(list.entryText(index, false, false, false), &address))
            FUZZ_CHECK(list.contains(address), "entry %zu (\"%s\") does not match its own address", index,
                       shown(text).c_str());
    }

    // A second load into the same list gives the same entries.
    list.load(first.string());
    FUZZ_CHECK(fullTexts(list) == texts, "loading the same file again gave other entries");

    writeFile(second, written);
    IPList back;
    back.load(second.string());
    const std::vector<std::string> backTexts = fullTexts(back);
    for (std::size_t index = 0; index < texts.size() && index < backTexts.size(); ++index)
        FUZZ_CHECK(backTexts[index] == texts[index], "entry %zu written as \"%s\" reads back as \"%s\"", index,
                   shown(texts[index]).c_str(), shown(backTexts[index]).c_str());
    FUZZ_CHECK(backTexts.size() == texts.size(), "%zu entries written, %zu read back", texts.size(),
               backTexts.size());

    fake.takeConsole();
    return 0;
}
