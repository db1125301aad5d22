// The server-list replies to launchers: the whole list in one datagram, or in
// parts of about a kilobyte with the servers grouped by IP.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "master/server_registry.h"
#include "network/net_buffer.h"

constexpr std::int32_t MASTER_LIST_PART_LIMIT = 1023;
constexpr std::size_t MASTER_MAX_PORTS_PER_BLOCK = 255;  // the block's count is one byte
constexpr std::int32_t MASTER_MAX_LIST_PARTS = 256;      // the part number is one byte

// Ports are held in network order, as NetAddress holds them.
using PortList = std::vector<std::uint16_t>;
using Ports = std::span<const std::uint16_t>;

// Whether launchers are told of the server.
bool MASTER_IsListed(const ServerEntry& server);
// To be called whenever a listed server's enforcesBanList changes: the replies,
// built once and sent to every launcher until the list changes, are then built anew.
void MASTER_NoteVisibilityChange();

// A loop turn's drain: within it, each kept reply is built anew at most
// MASTER_REPLY_REBUILDS_A_TURN times; the turn's later requests of that form
// get the reply as last built, and the next turn's first builds it anew. A
// listed server that changes what the list shows before every request (its
// enforcement byte flipped each time) then costs a rebuild a turn, not one a
// request. Outside a drain, every reply is built anew when the list changed.
constexpr int MASTER_REPLY_REBUILDS_A_TURN = 2;
void MASTER_StartReplyTurn();
void MASTER_EndReplyTurn();

void MASTER_SendServerList(const NetAddress& recipient);
void MASTER_SendServerListParts(const NetAddress& recipient);
void MASTER_WriteServerEntry(const ServerEntry& server, BufferStream* stream);
std::int32_t MASTER_ServerBlockSize(Ports ports);
void MASTER_WriteServerBlock(const NetAddress& address, Ports ports, BufferStream* stream);
// Back to the state of a fresh process.
void MASTER_ResetServerList();
