#include "platform/console.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/turn_output.h"

namespace {

// At exit the lines still waiting get this long to reach the reader.
constexpr int exitWaitMilliseconds = 2000;

// The lines between the loop and the writer thread, in two buffers: the loop
// appends to `waiting`, the thread takes it whole and writes it. What the
// thread is writing stays counted in `used` until the write returns, so the
// two together never hold more than CONSOLE_PENDING_LIMIT; while the reader
// keeps up, each holds no more than a turn or two of lines.
struct Writer {
    std::mutex mutex;
    std::condition_variable work;     // lines to write, or the thread to end
    std::condition_variable emptied;  // everything handed over was written
    std::string waiting;
    std::string writing;  // touched by the thread alone
    std::string marked;   // the same with the journal's marks
    std::size_t used = 0;
    // Lines are being left out, from the first that found no room until
    // everything before them has been written.
    bool leavingOut = false;
    bool midLine = false;  // the last text left out ended inside a line
    bool keptMidLine = false;  // the last text kept ended inside a line
    std::uint64_t leftOut = 0;
    std::uint64_t leftOutInAll = 0;  // since the writer started
    bool stopping = false;  // a reset ends the thread
    std::thread thread;
};
// A buffer that a backlog grew past this gives its memory back once written.
constexpr std::size_t keptCapacity = 256 * 1024;

struct ConsoleState {
    // Never freed but by a reset: the thread may still be in a write when the
    // process ends.
    Writer* writer = nullptr;
    bool writerFailed = false;
    // An exit handler, once registered, stays for the life of the process.
    bool drainsAtExit = false;
    // The last text written to the journal ended inside a line. Touched by
    // whoever writes, the loop or the writer thread, never both at once.
    bool journalMidLine = false;
    std::string marked;  // the loop's own text with the marks
};
ConsoleState console;

// The journal's priority of a line, told by how the program's lines of each
// kind begin (and, where a beginning is shared, by a word within).
struct LineKind {
    const char* start;
    const char* within;  // null: the start alone tells
    char priority;
};
constexpr char errorPriority = '3';
constexpr char warningPriority = '4';
constexpr char infoPriority = '6';
// Errors first: some of them carry the word that marks the warnings.
constexpr LineKind lineKinds[] = {
    {"\\cd", nullptr, errorPriority},
    {"ERROR:", nullptr, errorPriority},
    {"IPFileParser::parseIPList: Couldn't open file: ", nullptr, errorPriority},
    {"REASON: ", nullptr, errorPriority},
    {"NETWORK_LaunchPacket: Error #", nullptr, errorPriority},
    {"NETWORK_GetPackets: ", "Error #", errorPriority},
    {"NETWORK_GetLocalAddress: Error ", nullptr, errorPriority},
    {"network_AllocateSocket: ", nullptr, errorPriority},
    {"NETWORK_Write", "Overflow!", errorPriority},
    {"* Metrics file ", "could not be written", errorPriority},
    {"* Metrics endpoint ", "could not be opened", errorPriority},
    {"* MORVANEL_METRICS_LISTEN", nullptr, errorPriority},
    {"no huff node", nullptr, errorPriority},
    {"no one in node", nullptr, errorPriority},
    {"compression screwd", nullptr, errorPriority},
    {"", "WARNING!", warningPriority},
    {"NETWORK_Construct: Couldn't bind to ", nullptr, warningPriority},
    {"NETWORK_WriteString: String exceeds ", nullptr, warningPriority},
    {"* Banlist to ", " cut to ", warningPriority},
    {"* Server list to ", " cut to ", warningPriority},
    {"* Verification list full", nullptr, warningPriority},
    {"* Notification to the service manager failed", nullptr, warningPriority},
    {"* Repeated lines left out", nullptr, warningPriority},
};

char linePriority(std::string_view line)
{
    for (const LineKind& kind : lineKinds) {
        if (line.starts_with(kind.start) && (kind.within == nullptr || line.find(kind.within) != std::string_view::npos))
            return kind.priority;
    }
    return infoPriority;
}

// Writes to the platform; to the journal, each line with its priority in
// front. A line goes out in pieces when it was handed over so, or when the
// writer's buffer took its start and not its end: the mark goes before the
// first piece alone, so every line has exactly one, told by what that piece
// shows of it.
void writeOut(Platform& platform, const char* text, std::size_t length, std::string& marked)
{
    if (!platform.consoleIsJournal()) {
        platform.writeConsole(text, length);
        return;
    }
    marked.clear();
    for (std::size_t at = 0; at < length;) {
        const std::string_view rest(text + at, length - at);
        const std::size_t newline = rest.find('\n');
        const std::size_t lineLength = newline == std::string_view::npos ? rest.size() : newline + 1;
        if (!console.journalMidLine) {
            const char mark[] = {'<', linePriority(rest.substr(0, lineLength)), '>'};
            marked.append(mark, sizeof(mark));
        }
        marked.append(rest.data(), lineLength);
        console.journalMidLine = newline == std::string_view::npos;
        at += lineLength;
    }
    platform.writeConsole(marked.data(), marked.size());
    if (marked.capacity() > keptCapacity)
        std::string().swap(marked);
}

void appendWaiting(Writer& writer, const char* text, std::size_t length)
{
    writer.waiting.append(text, length);
    writer.used += length;
    if (length != 0)
        writer.keptMidLine = text[length - 1] != '\n';
}

void leaveOut(Writer& writer, const char* text, std::size_t length)
{
    if (length == 0)
        return;
    writer.leavingOut = true;
    const auto lines = static_cast<std::uint64_t>(std::count(text, text + length, '\n'));
    writer.leftOut += lines;
    writer.leftOutInAll += lines;
    writer.midLine = text[length - 1] != '\n';
}

// With the writer holding its mutex: once the reader has taken everything
// before the gap, the gap is told in its place, ahead of any later line.
void resumeIfCaughtUp(Writer& writer)
{
    if (!writer.leavingOut || writer.midLine || writer.used != 0)
        return;
    // A line whose start was kept and whose end was left out ends here, so
    // that the notice is a line of its own.
    char notice[128];
    int length = std::snprintf(notice, sizeof(notice), "%sWARNING! Console output too slow: %llu %s left out.\n",
                               writer.keptMidLine ? "\n" : "", static_cast<unsigned long long>(writer.leftOut),
                               writer.leftOut == 1 ? "line was" : "lines were");
    appendWaiting(writer, notice, static_cast<std::size_t>(length));
    writer.leavingOut = false;
    writer.leftOut = 0;
}

// With the writer holding its mutex: keeps whole lines while they fit.
void keep(Writer& writer, const char* text, std::size_t length)
{
    if (writer.leavingOut && writer.midLine) {
        const char* end = static_cast<const char*>(std::memchr(text, '\n', length));
        if (end == nullptr)
            return;
        ++writer.leftOut;
        ++writer.leftOutInAll;
        writer.midLine = false;
        length -= static_cast<std::size_t>(end + 1 - text);
        text = end + 1;
    }
    resumeIfCaughtUp(writer);
    if (writer.leavingOut) {
        leaveOut(writer, text, length);
        return;
    }
    const std::size_t room = CONSOLE_PENDING_LIMIT - writer.used;
    if (length <= room) {
        appendWaiting(writer, text, length);
        return;
    }
    const std::size_t lastLineEnd = std::string_view(text, room).rfind('\n');
    const std::size_t kept = lastLineEnd == std::string_view::npos ? 0 : lastLineEnd + 1;
    appendWaiting(writer, text, kept);
    leaveOut(writer, text + kept, length - kept);
}

void writeWaiting(Writer* writer)
{
    std::unique_lock<std::mutex> hold(writer->mutex);
    for (;;) {
        writer->work.wait(hold, [writer] { return !writer->waiting.empty() || writer->stopping; });
        if (writer->waiting.empty())
            return;
        writer->writing.swap(writer->waiting);
        hold.unlock();
        writeOut(PLATFORM_Get(), writer->writing.data(), writer->writing.size(), writer->marked);
        hold.lock();
        writer->used -= writer->writing.size();
        writer->writing.clear();
        if (writer->writing.capacity() > keptCapacity)
            std::string().swap(writer->writing);
        resumeIfCaughtUp(*writer);
        if (writer->used == 0)
            writer->emptied.notify_all();
    }
}

void drainAtExit()
{
    // A turn cut short by exit still has its lines.
    if (TurnOutput* output = PLATFORM_TurnOutput())
        output->writeTextAtExit();
    CONSOLE_Drain(exitWaitMilliseconds);
}

bool startWriter()
{
    if (console.writerFailed)
        return false;
    auto* created = new (std::nothrow) Writer;
    if (created == nullptr) {
        console.writerFailed = true;
        return false;
    }
    try {
        // The thread inherits this thread's signal mask: the platform has
        // readied the process before the first line, so the operator's signals
        // still go to the loop's wait.
        created->thread = std::thread(writeWaiting, created);
    } catch (const std::system_error&) {
        delete created;
        console.writerFailed = true;
        return false;
    }
    console.writer = created;
    if (!console.drainsAtExit)
        console.drainsAtExit = std::atexit(drainAtExit) == 0;
    return true;
}

void emit(const char* text, std::size_t length)
{
    if (TurnOutput* output = PLATFORM_TurnOutput())
        output->addText(std::string_view(text, length));
    else
        CONSOLE_HandOver(text, length);
}

std::string formatList(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    char small[1024];
    int length = std::vsnprintf(small, sizeof(small), format, args);
    std::string text;
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof(small)) {
        text.assign(small, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

}  // namespace

// Where the platform's writes never wait, and nothing is queued before it,
// the text is written here and now.
void CONSOLE_HandOver(const char* text, std::size_t length)
{
    if (length == 0)
        return;
    Platform& platform = PLATFORM_Get();
    if (console.writer == nullptr && (!platform.consoleWritesMayWait() || !startWriter())) {
        writeOut(platform, text, length, console.marked);
        return;
    }
    Writer& writer = *console.writer;
    std::unique_lock<std::mutex> hold(writer.mutex);
    if (!platform.consoleWritesMayWait() && writer.used == 0 && !writer.leavingOut) {
        hold.unlock();
        writeOut(platform, text, length, console.marked);
        return;
    }
    // The writer starts on the lines at once; the loop goes on meanwhile (when
    // it has nothing left to do, it waits for datagrams while they are written).
    keep(writer, text, length);
    if (writer.used != 0)
        writer.work.notify_one();
}

void CONSOLE_Write(const char* text)
{
    emit(text, std::strlen(text));
}

void CONSOLE_WriteParts(std::initializer_list<std::string_view> pieces)
{
    if (TurnOutput* output = PLATFORM_TurnOutput()) {
        output->addText(pieces);
        return;
    }
    std::string text;
    for (std::string_view piece : pieces)
        text.append(piece);
    CONSOLE_HandOver(text.data(), text.size());
}

void CONSOLE_Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (TurnOutput* output = PLATFORM_TurnOutput()) {
        output->addFormatted(format, args);
        va_end(args);
        return;
    }
    std::string text = formatList(format, args);
    va_end(args);
    CONSOLE_HandOver(text.data(), text.size());
}

std::string CONSOLE_Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatList(format, args);
    va_end(args);
    return text;
}

std::uint64_t CONSOLE_LinesLeftOut()
{
    if (console.writer == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(console.writer->mutex);
    return console.writer->leftOutInAll;
}

bool CONSOLE_Drain(int timeoutMilliseconds)
{
    if (console.writer == nullptr)
        return true;
    Writer& writer = *console.writer;
    std::unique_lock<std::mutex> hold(writer.mutex);
    return writer.emptied.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds),
                                   [&writer] { return writer.used == 0; });
}

void CONSOLE_ResetConsole()
{
    if (Writer* writer = console.writer) {
        {
            std::lock_guard<std::mutex> hold(writer->mutex);
            writer->stopping = true;
        }
        writer->work.notify_one();
        writer->thread.join();
        delete writer;
    }
    const bool drainsAtExit = console.drainsAtExit;
    console = ConsoleState{};
    console.drainsAtExit = drainsAtExit;
}
