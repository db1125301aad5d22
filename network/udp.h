// The one UDP socket of the master: start-up with the port fallback, the wait
// of each loop turn, reception into receiveBuffer and sending, every datagram
// through the Huffman codec.
#pragma once

#include <cstdint>
#include <vector>

#include "network/net_address.h"
#include "network/net_buffer.h"

constexpr std::uint32_t NETWORK_RECEIVE_BUFFER_SIZE = 21846;
constexpr std::int32_t NETWORK_DATAGRAM_BUFFER_SIZE = 131072;

extern NetBuffer receiveBuffer;

void NETWORK_Construct(std::uint16_t port, const char* bindAddressText);
// When start-up could bind no port, tries the whole scan again, with its
// lines, once a minute (`now` in seconds), and reports the address once it
// succeeds.
void NETWORK_RetryBind(std::int32_t now);
// Waits for the socket to become readable, at most the time given.
void NETWORK_WaitForPackets(int timeoutMilliseconds = 1000);
// The decoded length of the datagram now in receiveBuffer, or 0 for none.
std::int32_t NETWORK_GetPackets();
NetAddress NETWORK_GetSenderAddress();
// The sender of the datagram `ahead` places after the current one, when it has
// already been taken in from the system.
bool NETWORK_PeekSender(int ahead, NetAddress* address);
void NETWORK_LaunchPacket(NetBuffer* buffer, const NetAddress& address);
// While `into` is set, NETWORK_LaunchPacket encodes each message into it
// instead of sending it: a reply built once can then be sent many times.
void NETWORK_CaptureLaunches(std::vector<std::vector<std::uint8_t>>* into);
// Sends one datagram already encoded, as NETWORK_LaunchPacket sends its own.
void NETWORK_LaunchEncoded(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address);
// The same without a copy: the caller keeps the bytes as they are until the
// sends gathered so far have gone (NETWORK_FlushSends, NETWORK_EndSendBatch).
void NETWORK_LaunchKept(const std::uint8_t* bytes, std::int32_t length, const NetAddress& address);
// Hands the sends gathered so far to the system now.
void NETWORK_FlushSends();
// Between these two, sends are gathered and handed to the system together
// (when many are waiting, and at the end); a failure is still reported at
// its place among the console lines. Outside them each send goes at once.
void NETWORK_BeginSendBatch();
void NETWORK_EndSendBatch();
// What the system dropped for the socket, or -1 where it does not tell.
std::int64_t NETWORK_ReceiveDrops();
// Datagrams handed to the socket since the process started, sent or not: the
// measure by which the loop bounds the work of one turn.
std::uint64_t NETWORK_LaunchCount();
NetAddress NETWORK_GetLocalAddress();
void NETWORK_PrintError(const char* text);
