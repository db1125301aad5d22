// The one UDP socket of the master: start-up with the port fallback, the wait
// of each loop turn, reception into receiveBuffer and sending, every datagram
// through the Huffman codec.
#pragma once

#include <cstdint>

#include "network/net_address.h"
#include "network/net_buffer.h"

constexpr std::uint32_t NETWORK_RECEIVE_BUFFER_SIZE = 21846;
constexpr std::int32_t NETWORK_DATAGRAM_BUFFER_SIZE = 131072;

extern NetBuffer receiveBuffer;

void NETWORK_Construct(std::uint16_t port, const char* bindAddressText);
void NETWORK_WaitForPackets();
// The decoded length of the datagram now in receiveBuffer, or 0 for none.
std::int32_t NETWORK_GetPackets();
NetAddress NETWORK_GetSenderAddress();
void NETWORK_LaunchPacket(NetBuffer* buffer, const NetAddress& address);
NetAddress NETWORK_GetLocalAddress();
void NETWORK_PrintError(const char* text);
