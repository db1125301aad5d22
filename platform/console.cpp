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

namespace {

// A batch is written out early when it grows past this, to keep its memory small.
constexpr std::size_t batchLimit = 64 * 1024;
// At exit the lines still waiting get this long to reach the reader.
constexpr int exitWaitMilliseconds = 2000;

bool batching = false;
std::string batch;  // keeps its capacity from turn to turn
std::uint64_t written = 0;  // bytes of the log before the batch
void (*beforeWrite)() = nullptr;

// The lines between the loop and the writer thread, in two buffers: the loop
// appends to `waiting`, the thread takes it whole and writes it. What the
// thread is writing stays counted in `used` until the write returns, so the
// two together never hold more than CONSOLE_PENDING_LIMIT; while the reader
// keeps up, each holds no more than a turn or two of lines.
struct Writer {
    std::mutex mutex;
    std::condition_variable work;     // lines to write
    std::condition_variable emptied;  // everything handed over was written
    std::string waiting;
    std::string writing;  // touched by the thread alone
    std::size_t used = 0;
    // Lines are being left out, from the first that found no room until
    // everything before them has been written.
    bool leavingOut = false;
    bool midLine = false;  // the last text left out ended inside a line
    std::uint64_t leftOut = 0;
};
// A buffer that a backlog grew past this gives its memory back once written.
constexpr std::size_t keptCapacity = 256 * 1024;
// Never freed: the thread may still be in a write when the process ends.
Writer* writer = nullptr;
bool writerFailed = false;

void appendWaiting(const char* text, std::size_t length)
{
    writer->waiting.append(text, length);
    writer->used += length;
}

void leaveOut(const char* text, std::size_t length)
{
    if (length == 0)
        return;
    writer->leavingOut = true;
    writer->leftOut += static_cast<std::uint64_t>(std::count(text, text + length, '\n'));
    writer->midLine = text[length - 1] != '\n';
}

// With the writer holding its mutex: once the reader has taken everything
// before the gap, the gap is told in its place, ahead of any later line.
void resumeIfCaughtUp()
{
    if (!writer->leavingOut || writer->midLine || writer->used != 0)
        return;
    char notice[128];
    int length = std::snprintf(notice, sizeof(notice), "WARNING! Console output too slow: %llu %s left out.\n",
                               static_cast<unsigned long long>(writer->leftOut),
                               writer->leftOut == 1 ? "line was" : "lines were");
    appendWaiting(notice, static_cast<std::size_t>(length));
    writer->leavingOut = false;
    writer->leftOut = 0;
}

// With the writer holding its mutex: keeps whole lines while they fit.
void keep(const char* text, std::size_t length)
{
    if (writer->leavingOut && writer->midLine) {
        const char* end = static_cast<const char*>(std::memchr(text, '\n', length));
        if (end == nullptr)
            return;
        ++writer->leftOut;
        writer->midLine = false;
        length -= static_cast<std::size_t>(end + 1 - text);
        text = end + 1;
    }
    resumeIfCaughtUp();
    if (writer->leavingOut) {
        leaveOut(text, length);
        return;
    }
    const std::size_t room = CONSOLE_PENDING_LIMIT - writer->used;
    if (length <= room) {
        appendWaiting(text, length);
        return;
    }
    const std::size_t lastLineEnd = std::string_view(text, room).rfind('\n');
    const std::size_t kept = lastLineEnd == std::string_view::npos ? 0 : lastLineEnd + 1;
    appendWaiting(text, kept);
    leaveOut(text + kept, length - kept);
}

void writeWaiting()
{
    std::unique_lock<std::mutex> hold(writer->mutex);
    for (;;) {
        writer->work.wait(hold, [] { return !writer->waiting.empty(); });
        writer->writing.swap(writer->waiting);
        hold.unlock();
        PLATFORM_Get().writeConsole(writer->writing.data(), writer->writing.size());
        hold.lock();
        writer->used -= writer->writing.size();
        writer->writing.clear();
        if (writer->writing.capacity() > keptCapacity)
            std::string().swap(writer->writing);
        resumeIfCaughtUp();
        if (writer->used == 0)
            writer->emptied.notify_all();
    }
}

void handOver(const char* text, std::size_t length);

void drainAtExit()
{
    // A batch cut short by exit still has its lines.
    if (!batch.empty()) {
        handOver(batch.data(), batch.size());
        written += batch.size();
        batch.clear();
    }
    CONSOLE_Drain(exitWaitMilliseconds);
}

bool startWriter()
{
    if (writerFailed)
        return false;
    auto* created = new (std::nothrow) Writer;
    if (created == nullptr) {
        writerFailed = true;
        return false;
    }
    writer = created;
    try {
        // The thread inherits this thread's signal mask: the platform has
        // readied the process before the first line, so the operator's signals
        // still go to the loop's wait.
        std::thread(writeWaiting).detach();
    } catch (const std::system_error&) {
        writer = nullptr;
        delete created;
        writerFailed = true;
        return false;
    }
    std::atexit(drainAtExit);
    return true;
}

// Hands text to the log. Where the platform's writes never wait, and nothing
// is queued before it, it is written here and now.
void handOver(const char* text, std::size_t length)
{
    if (length == 0)
        return;
    Platform& platform = PLATFORM_Get();
    if (writer == nullptr && (!platform.consoleWritesMayWait() || !startWriter())) {
        platform.writeConsole(text, length);
        return;
    }
    std::unique_lock<std::mutex> hold(writer->mutex);
    if (!platform.consoleWritesMayWait() && writer->used == 0 && !writer->leavingOut) {
        hold.unlock();
        platform.writeConsole(text, length);
        return;
    }
    // The writer starts on the lines at once; the loop goes on meanwhile (when
    // it has nothing left to do, it waits for datagrams while they are written).
    keep(text, length);
    if (writer->used != 0)
        writer->work.notify_one();
}

void flushBatch()
{
    static bool flushing = false;
    if (beforeWrite != nullptr && !flushing) {
        flushing = true;
        beforeWrite();
        flushing = false;
    }
    handOver(batch.data(), batch.size());
    written += batch.size();
    batch.clear();
}

void emit(const char* text, std::size_t length)
{
    if (!batching) {
        handOver(text, length);
        written += length;
        return;
    }
    batch.append(text, length);
    if (batch.size() >= batchLimit)
        flushBatch();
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

void CONSOLE_Write(const char* text)
{
    emit(text, std::strlen(text));
}

void CONSOLE_WriteParts(std::initializer_list<std::string_view> pieces)
{
    if (!batching) {
        std::string text;
        for (std::string_view piece : pieces)
            text.append(piece);
        emit(text.data(), text.size());
        return;
    }
    for (std::string_view piece : pieces)
        batch.append(piece);
    if (batch.size() >= batchLimit)
        flushBatch();
}

void CONSOLE_Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (batching) {
        // Formatted straight onto the end of the batch: no text per line.
        va_list again;
        va_copy(again, args);
        const std::size_t used = batch.size();
        batch.resize(used + 256);
        int length = std::vsnprintf(batch.data() + used, 256, format, args);
        if (length >= 256) {
            batch.resize(used + static_cast<std::size_t>(length) + 1);
            std::vsnprintf(batch.data() + used, static_cast<std::size_t>(length) + 1, format, again);
        }
        batch.resize(used + static_cast<std::size_t>(length < 0 ? 0 : length));
        va_end(again);
        va_end(args);
        if (batch.size() >= batchLimit)
            flushBatch();
        return;
    }
    std::string text = formatList(format, args);
    va_end(args);
    emit(text.data(), text.size());
}

std::string CONSOLE_Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatList(format, args);
    va_end(args);
    return text;
}

std::uint64_t CONSOLE_Mark()
{
    return written + batch.size();
}

void CONSOLE_InsertAt(std::uint64_t mark, const std::string& text)
{
    if (batching && mark >= written && mark <= written + batch.size())
        batch.insert(static_cast<std::size_t>(mark - written), text);
    else
        emit(text.data(), text.size());
}

void CONSOLE_SetBeforeWrite(void (*hook)())
{
    beforeWrite = hook;
}

void CONSOLE_BeginBatch()
{
    batching = true;
}

void CONSOLE_EndBatch()
{
    flushBatch();
    batching = false;
}

bool CONSOLE_Drain(int timeoutMilliseconds)
{
    if (writer == nullptr)
        return true;
    std::unique_lock<std::mutex> hold(writer->mutex);
    return writer->emptied.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds),
                                    [] { return writer->used == 0; });
}
