/*
 * Gathers a turn's text and datagrams and writes them in batches, putting the line for a refused
 * send where that send was asked for. Each datagram records the length of the text before it; a
 * refusal carries that position over, and the final merge splices its line in there. Datagrams
 * therefore go out before the text they index is cleared. One shared pointer names the open
 * output.
 */
#include "platform/turn_output.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace {

struct TurnOutputState {
    TurnOutput* open = nullptr;
};
TurnOutputState turnOutputs;

// A line formatted straight onto the end of the text is first given this much room.
constexpr std::size_t formatRoom = 256;

}  // namespace

TurnOutput* PLATFORM_TurnOutput()
{
    return turnOutputs.open;
}

void PLATFORM_ResetTurnOutput()
{
    turnOutputs = TurnOutputState{};
}

TurnOutput::~TurnOutput()
{
    // An object that is not the open one leaves the shared pointer alone.
    if (isOpen())
        turnOutputs.open = nullptr;
}

void TurnOutput::open(PlatformSocket socket, RefusedSendLine refusedSendLine)
{
    socket_ = socket;
    refusedSendLine_ = refusedSendLine;
    turnOutputs.open = this;
}

bool TurnOutput::isOpen() const
{
    return turnOutputs.open == this;
}

void TurnOutput::close()
{
    writeAll();
    if (isOpen())
        turnOutputs.open = nullptr;
}

void TurnOutput::addText(std::initializer_list<std::string_view> pieces)
{
    for (std::string_view piece : pieces)
        text_.append(piece);
    textAdded();
}

void TurnOutput::addFormatted(const char* format, va_list args)
{
    // Formatted in place: no text of its own per line.
    va_list again;
    // The first formatting pass uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const std::size_t used = text_.size();
    text_.resize(used + formatRoom);
    int length = std::vsnprintf(text_.data() + used, formatRoom, format, args);
    // The returned length leaves out the NUL: 255 fits the 256 bytes, 256 needs a second pass with
    // 257.
    if (length >= static_cast<int>(formatRoom)) {
        text_.resize(used + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text_.data() + used, static_cast<std::size_t>(length) + 1, format, again);
    }
    // Cuts off the NUL and spare room; a formatting error restores the old text.
    text_.resize(used + static_cast<std::size_t>(length < 0 ? 0 : length));
    va_end(again);
    textAdded();
}

void TurnOutput::textAdded()
{
    if (text_.size() + refusalBytes_ >= mostText)
        writeAll();
}

void TurnOutput::addDatagram(const std::uint8_t* bytes, std::int32_t length, const std::uint8_t octets[4],
                             std::uint16_t portNetOrder, bool kept)
{
    // An offset, not a pointer, since copies_ may move as it grows.
    Datagram datagram{kept ? bytes : nullptr, copies_.size(), length, {}, portNetOrder, text_.size()};
    std::memcpy(datagram.octets, octets, 4);
    datagrams_.push_back(datagram);
    if (!kept)
        copies_.insert(copies_.end(), bytes, bytes + length);
    if (datagrams_.size() >= mostDatagrams || copies_.size() >= mostCopiedBytes)
        writeDatagrams();
}

void TurnOutput::writeDatagrams()
{
    if (datagrams_.empty())
        return;
    Platform& platform = PLATFORM_Get();
    outgoing_.clear();
    for (const Datagram& datagram : datagrams_) {
        const std::uint8_t* bytes = datagram.kept != nullptr ? datagram.kept : copies_.data() + datagram.offset;
        OutgoingDatagram next{bytes, datagram.length, {}, datagram.portNetOrder};
        std::memcpy(next.octets, datagram.octets, 4);
        outgoing_.push_back(next);
    }
    const int count = static_cast<int>(outgoing_.size());
    // A batch that stops short marks the datagram it stopped at as refused: with 5 held and 2
    // sent, index 2 is reported and sending resumes at 3.
    for (int next = 0; next < count;) {
        next += platform.sendBatch(socket_, outgoing_.data() + next, count - next);
        if (next == count)
            break;
        std::string line =
            refusedSendLine_(platform.lastSocketError(), outgoing_[next].octets, outgoing_[next].portNetOrder);
        if (!line.empty()) {
            // Counted before the move below empties the line.
            refusalBytes_ += line.size();
            refusals_.push_back({datagrams_[next].textBefore, std::move(line)});
        }
        ++next;
    }
    datagrams_.clear();
    copies_.clear();
}

void TurnOutput::writeAll()
{
    writeDatagrams();
    writeText();
}

void TurnOutput::writeText()
{
    if (refusals_.empty()) {
        CONSOLE_HandOver(text_.data(), text_.size());
    } else {
        ordered_.clear();
        std::size_t from = 0;
        // With text "abcd" and refusals X and Y both at 2, this builds "abXY" and the tail "cd"
        // follows; the second slice is empty.
        for (const Refusal& refusal : refusals_) {
            ordered_.append(text_, from, refusal.textBefore - from);
            ordered_.append(refusal.line);
            from = refusal.textBefore;
        }
        ordered_.append(text_, from);
        CONSOLE_HandOver(ordered_.data(), ordered_.size());
        refusals_.clear();
        refusalBytes_ = 0;
    }
    text_.clear();
}
