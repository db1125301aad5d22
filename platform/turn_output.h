// One loop turn's output: the datagrams it sends and the console lines it
// prints, held in the order they were asked for and written to the system at
// a few named points, so that a busy turn costs a handful of system calls and
// a refused send's line still stands where the send was asked for. Outside a
// turn nothing is held: lines and sends go at once.
//
// The points at which the output is written:
// - its datagrams, when the system is asked for more datagrams (unless a later
//   one was taken in already: its answer can wait for the batch to fill),
//   when a kept reply is about to be rebuilt (the datagrams point into it),
//   and when it holds mostDatagrams datagrams or mostCopiedBytes copied bytes;
// - everything, datagrams first and then the lines, when its text reaches
//   mostText bytes, and at the end of the turn (close()).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// The console line that tells of a send the system refused, empty for none:
// the wording is the sender's.
using RefusedSendLine = std::string (*)(const SocketError& error, const std::uint8_t octets[4],
                                        std::uint16_t portNetOrder);

class TurnOutput {
public:
    static constexpr std::size_t mostDatagrams = 64;
    static constexpr std::size_t mostCopiedBytes = 256 * 1024;
    static constexpr std::size_t mostText = 64 * 1024;

    TurnOutput() = default;
    TurnOutput(const TurnOutput&) = default;
    TurnOutput& operator=(const TurnOutput&) = default;
    ~TurnOutput();

    // From now until close(), the console's lines and the datagrams sent come
    // here; the datagrams go out on `socket`.
    void open(PlatformSocket socket, RefusedSendLine refusedSendLine);
    bool isOpen() const;
    // The end of the turn: writes everything held and closes.
    void close();

    void addText(std::string_view text) { addText({text}); }
    void addText(std::initializer_list<std::string_view> pieces);
    void addFormatted(const char* format, va_list args);

    // A datagram to send. Its bytes are copied, unless `kept`: the caller then
    // keeps them as they are until the datagrams are written.
    void addDatagram(const std::uint8_t* bytes, std::int32_t length, const std::uint8_t octets[4],
                     std::uint16_t portNetOrder, bool kept);
    bool holdsDatagrams() const { return !datagrams_.empty(); }

    // Hands the datagrams held to the system, in one batch; the line of each
    // one refused joins the text at the datagram's place.
    void writeDatagrams();
    // The datagrams, then the text.
    void writeAll();
    // Only the text, for a process that ends in the middle of a turn.
    void writeTextAtExit() { writeText(); }

private:
    struct Datagram {
        const std::uint8_t* kept;  // the caller's bytes, or null for those in copies_
        std::size_t offset;        // in copies_
        std::int32_t length;
        std::uint8_t octets[4];
        std::uint16_t portNetOrder;
        // The datagram's place in the turn: the text asked for before it.
        std::size_t textBefore;
    };
    struct Refusal {
        std::size_t textBefore;
        std::string line;
    };

    void textAdded();
    void writeText();

    PlatformSocket socket_ = PLATFORM_INVALID_SOCKET;
    RefusedSendLine refusedSendLine_ = nullptr;
    // The buffers keep their capacity from turn to turn.
    std::string text_;
    std::vector<Datagram> datagrams_;
    std::vector<std::uint8_t> copies_;
    std::vector<Refusal> refusals_;  // in the order of their places
    std::size_t refusalBytes_ = 0;
    std::vector<OutgoingDatagram> outgoing_;
    std::string ordered_;  // the text with the refusals' lines in their places
};

// The output of the turn under way, or null outside a turn.
TurnOutput* PLATFORM_TurnOutput();
// Back to the state of a fresh process: no turn's output is open.
void PLATFORM_ResetTurnOutput();
