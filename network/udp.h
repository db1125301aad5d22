// The one UDP socket of the master: start-up with the port fallback, the wait
// of each loop turn, reception into receiveBuffer and sending, every datagram
// through the Huffman codec.
#pragma once

#include <cstdint>
#include <vector>

#include "network/huffman.h"
#include "network/net_address.h"
#include "network/net_buffer.h"
#include "platform/turn_output.h"

constexpr std::uint32_t NETWORK_RECEIVE_BUFFER_SIZE = 21846;
constexpr std::int32_t NETWORK_DATAGRAM_BUFFER_SIZE = 131072;

extern NetBuffer receiveBuffer;

void NETWORK_Construct(std::uint16_t port, const char* bindAddressText);
// Before NETWORK_Construct: bind exactly the port and address asked for, or
// none. A socket that cannot have them is told in one error line and left
// unbound, with no retry; start-up then ends.
void NETWORK_BindExactly(bool exactly);
// When start-up could bind no port, tries the whole scan again, with its
// lines, once a minute (`now` in seconds), and reports the address once it
// succeeds.
void NETWORK_RetryBind(std::int32_t now);
// The socket is bound to a port (by start-up or by a retry).
bool NETWORK_SocketBound();
// Waits for the socket to become readable, at most the time given.
void NETWORK_WaitForPackets(int timeoutMilliseconds = 1000);
// The decoded length of the datagram now in receiveBuffer, or 0 for none.
std::int32_t NETWORK_GetPackets();
NetAddress NETWORK_GetSenderAddress();
// The sender of the datagram `ahead` places after the current one, when it has
// already been taken in from the system.
bool NETWORK_PeekSender(int ahead, NetAddress* address);
// Encodes the message in `buffer` and sends it; an empty message is not sent.
void NETWORK_SendMessage(NetBuffer* buffer, const NetAddress& address);
// Sends the message the pieces stand for (see HUFFMAN_EncodePieces) as
// NETWORK_SendMessage sends it, when its compressed form wins; false, with
// nothing sent, when it would go stored (the caller then builds and sends it).
bool NETWORK_SendPieces(const HuffmanPiece* pieces, std::int32_t count, const NetAddress& address);
// Encodes the message in `buffer` into `datagram` (replacing what it held),
// for a reply built once and sent many times; its length, 0 for an empty
// message (nothing encoded).
std::int32_t NETWORK_EncodeMessage(NetBuffer* buffer, std::vector<std::uint8_t>* datagram);
// Sends one datagram already encoded, as NETWORK_SendMessage sends its own.
void NETWORK_SendEncoded(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address);
// The same without a copy: the caller keeps the bytes as they are until the
// turn's output has written its datagrams (TurnOutput::writeDatagrams).
void NETWORK_SendKept(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address);
// The loop turn's datagrams and lines go into `output` until it is closed,
// its datagrams on the master's socket, a refused one told by its own line.
void NETWORK_OpenTurnOutput(TurnOutput* output);
// What the system dropped for the socket, or -1 where it does not tell.
std::int64_t NETWORK_ReceiveDrops();
// Datagrams handed to the socket since the process started, sent or not: the
// measure by which the loop bounds the work of one turn.
std::uint64_t NETWORK_SendCount();
// The receive buffer the system granted the socket, in bytes; -1 when unknown.
std::int64_t NETWORK_ReceiveBufferBytes();
// The bytes of those datagrams, encoded, as they go on the wire.
std::uint64_t NETWORK_SentBytes();
NetAddress NETWORK_GetLocalAddress();
// The port the socket is bound to, in host order; 0 while it is bound to none.
std::uint16_t NETWORK_BoundPort();
void NETWORK_PrintError(const char* text);
// Back to the state of a fresh process (receiveBuffer, the design's own, is
// left as it is).
void NETWORK_ResetUdp();
