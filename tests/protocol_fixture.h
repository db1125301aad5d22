// Test helpers for the directory protocol: a fixture that gives every test the
// globals of a fresh process on the recording platform, messages built field by
// field as the wire encodes them, and readers of the replies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "banlist/ban_lists.h"
#include "master/banlist_delivery.h"
#include "master/dispatcher.h"
#include "master/flood_queue.h"
#include "master/list_reload.h"
#include "master/master.h"
#include "master/server_registry.h"
#include "network/net_buffer.h"
#include "network/udp.h"
#include "tests/fake_platform.h"
#include "tests/ip_list_helpers.h"

using Bytes = std::vector<std::uint8_t>;

// A message as the wire encodes it: little-endian numbers, 0-terminated texts.
class Message {
public:
    Message& byte(int value)
    {
        bytes_.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    Message& shortValue(int value) { return byte(value).byte(value >> 8); }
    Message& longValue(std::int64_t value)
    {
        for (int i = 0; i < 4; ++i)
            byte(static_cast<int>((value >> (8 * i)) & 0xFF));
        return *this;
    }
    Message& text(std::string_view text)
    {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return byte(0);
    }
    operator const Bytes&() const { return bytes_; }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

inline Message LegacyListRequest()
{
    return Message().longValue(CHALLENGE_LAUNCHER_LEGACY);
}

inline Message ListRequest(int version)
{
    return Message().longValue(CHALLENGE_LAUNCHER).shortValue(version);
}

inline Message ServerChallenge(std::string_view idString, int enforcement, int revision)
{
    return Message().longValue(CHALLENGE_SERVER).text(idString).byte(enforcement).shortValue(revision);
}

inline Message VerifyAnswer(std::string_view idString, std::uint32_t number)
{
    return Message().longValue(CHALLENGE_SERVER_VERIFY).text(idString).longValue(number);
}

inline Message Receipt(std::string_view idString)
{
    return Message().longValue(CHALLENGE_BANLIST_RECEIPT).text(idString);
}

// "06 00 00 00", the notation the byte layouts are written in.
inline std::string Hex(const Bytes& bytes)
{
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char digits[4];
        std::snprintf(digits, sizeof(digits), "%02X", bytes[i]);
        if (i > 0)
            text += ' ';
        text += digits;
    }
    return text;
}

inline std::string AddressText(const NetAddress& address)
{
    return NETWORK_AddressToString(address);
}

inline void SetList(IPList& list, std::initializer_list<const char*> dottedTexts)
{
    std::vector<IPListEntry> entries;
    for (const char* dotted : dottedTexts)
        entries.push_back(TestIPListEntry(dotted));
    list.setEntries(std::move(entries));
}

// A verified server as the road through the dispatcher leaves it: heard now,
// ban list delivered and acknowledged.
inline ServerEntry ListedServer(const NetAddress& address, bool enforces = true, const char* idString = "id")
{
    ServerEntry entry;
    entry.address = address;
    entry.lastHeard = masterClock;
    entry.banlistSent = true;
    entry.banlistAcknowledged = true;
    entry.enforcesBanList = enforces;
    entry.hasEnforcementByte = true;
    entry.revision = 3000;
    entry.idString = idString;
    return entry;
}

struct SentMessage {
    NetAddress to;
    Bytes bytes;
};

// Every datagram in either direction passes the same globals, so each test
// starts from, and leaves behind, the state of a fresh process.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.hosts["testhost"] = {192, 168, 0, 5};
        ResetProtocolState();
    }

    void TearDown() override { MASTER_ResetProcess(); }

    // A fresh process with the socket and the buffers of start-up, its lines
    // taken: what the handlers need, without the lists' first load.
    void ResetProtocolState()
    {
        MASTER_ResetProcess();
        NETWORK_Construct(MASTER_DEFAULT_PORT, nullptr);
        NETWORK_InitBuffer(&sendBuffer, MASTER_SEND_BUFFER_SIZE, NET_BUFFER_WRITE);
        NETWORK_ClearBuffer(&sendBuffer);
        fake.takeConsole();
    }

    // Hands every queued datagram to the dispatcher, as step 3 of a turn does.
    void handleQueued()
    {
        while (NETWORK_GetPackets() != 0) {
            receiveBuffer.stream.position = receiveBuffer.storage;
            receiveBuffer.stream.end = receiveBuffer.storage + receiveBuffer.size;
            MASTER_HandleDatagram(&receiveBuffer.stream, NETWORK_GetSenderAddress(), masterClock);
        }
    }

    void receive(const NetAddress& from, const Bytes& message)
    {
        fake.queueMessage(from, message);
        handleQueued();
    }

    // The datagrams sent since the last call, decoded.
    std::vector<SentMessage> takeSent()
    {
        std::vector<Bytes> messages = fake.sentMessages();
        std::vector<SentMessage> result;
        for (std::size_t i = 0; i < messages.size(); ++i)
            result.push_back({fake.sent[i].address, messages[i]});
        fake.sent.clear();
        return result;
    }

    // The sent messages in hex, failing the test if one went elsewhere.
    std::vector<std::string> takeRepliesTo(const NetAddress& recipient)
    {
        std::vector<std::string> replies;
        for (const SentMessage& message : takeSent()) {
            EXPECT_TRUE(NETWORK_CompareAddress(message.to, recipient, false))
                << "sent to " << AddressText(message.to) << " instead of " << AddressText(recipient);
            replies.push_back(Hex(message.bytes));
        }
        return replies;
    }

    std::string takeConsole() { return fake.takeConsole(); }

    FakePlatform fake;
};

// One part of the multi-part server list, read back.
struct ListBlock {
    std::string ip;
    std::vector<std::uint16_t> ports;  // host order
};

struct ListPart {
    int number = -1;
    std::vector<ListBlock> blocks;
    int endCode = -1;
};

// Reads a part, failing the test where its bytes are not a well-formed part.
inline ListPart ParseListPart(const Bytes& bytes)
{
    ListPart part;
    std::size_t at = 0;
    auto next = [&]() -> int {
        if (at >= bytes.size()) {
            ADD_FAILURE() << "part ends early: " << Hex(bytes);
            return -1;
        }
        return bytes[at++];
    };
    if (bytes.size() < 8 || bytes[0] != REPLY_PART_BEGIN || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0 ||
        bytes[5] != REPLY_SERVER_BLOCK) {
        ADD_FAILURE() << "not a part: " << Hex(bytes);
        return part;
    }
    at = 4;
    part.number = next();
    next();
    for (int count = next(); count > 0; count = next()) {
        ListBlock block;
        for (int i = 0; i < 4; ++i)
            block.ip += (i > 0 ? "." : "") + std::to_string(next());
        for (int i = 0; i < count; ++i) {
            int low = next();
            block.ports.push_back(static_cast<std::uint16_t>(low | (next() << 8)));
        }
        part.blocks.push_back(block);
    }
    part.endCode = next();
    EXPECT_EQ(at, bytes.size()) << "bytes after the end code";
    return part;
}
