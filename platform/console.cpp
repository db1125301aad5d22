#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// A batch is written out early when it grows past this, to keep its memory small.
constexpr std::size_t batchLimit = 64 * 1024;

bool batching = false;
std::string batch;  // keeps its capacity from turn to turn
std::uint64_t written = 0;  // bytes of the log before the batch
void (*beforeWrite)() = nullptr;

void flushBatch()
{
    static bool flushing = false;
    if (beforeWrite != nullptr && !flushing) {
        flushing = true;
        beforeWrite();
        flushing = false;
    }
    if (!batch.empty())
        PLATFORM_Get().writeConsole(batch.data(), batch.size());
    written += batch.size();
    batch.clear();
}

void emit(const char* text, std::size_t length)
{
    if (!batching) {
        PLATFORM_Get().writeConsole(text, length);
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
