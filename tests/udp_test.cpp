// The transport against the recording platform: start-up with its fallbacks
// and messages, reception with its drops and error table, sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "network/huffman.h"
#include "network/udp.h"
#include "platform/console.h"
#include "tests/fake_platform.h"

namespace {

// Each test drives the module-wide transport state (receive buffer, socket, sender address)
// against a FakePlatform that scripts failures and records binds, datagrams and console text.
// Since that state outlives a test, TearDown releases the buffer and resets the transport while
// the fake still exists. Tests call construct() first, which starts the transport on port 15300
// and hands back the start-up text, so later takeConsole() calls see just what followed. Cases
// that need a clean platform make their own FakePlatform and repeat the start-up by hand.
class Transport : public ::testing::Test {
protected:
    void SetUp() override { fake.hosts["testhost"] = {192, 168, 0, 5}; }
    void TearDown() override
    {
        NETWORK_FreeBuffer(&receiveBuffer);
        NETWORK_ResetUdp();
    }

    std::string construct(const char* bindAddressText)
    {
        NETWORK_Construct(15300, bindAddressText);
        return fake.takeConsole();
    }

    FakePlatform fake;
};

TEST_F(Transport, StartUpReportsTheHostsAddressAndTheBoundPort)
{
    EXPECT_EQ(construct(nullptr),
              "Winsock initialization succeeded!\nIP address 192.168.0.5:15300\nUDP Initialized.\n");
    ASSERT_EQ(fake.binds.size(), 1u);
    // A recorded bind is an address and a port; address 0 stands for all interfaces, which is what
    // a null bind address text asks for.
    EXPECT_EQ(fake.binds[0], std::make_pair(0u, std::uint16_t{15300}));
    EXPECT_EQ(receiveBuffer.capacity, 21846u);
}

TEST_F(Transport, StartUpMessagesForEachFailure)
{
    struct Case {
        const char* name;
        void (*arrange)(FakePlatform&);
        const char* bindAddressText;
        std::string expected;
    } cases[] = {
        {"sockets do not start", [](FakePlatform& f) { f.socketsStart = false; }, nullptr,
         "\\cdWinsock initialization failed!\n\nIP address 192.168.0.5:15300\nUDP Initialized.\n"},
        {"bind address is no dotted address", [](FakePlatform&) {}, "not-an-ip",
         "Winsock initialization succeeded!\n\\cdNETWORK_Construct: not-an-ip is not a valid IP address\n\n"
         "IP address 192.168.0.5:15300\nUDP Initialized.\n"},
        {"default port taken", [](FakePlatform& f) { f.portTaken[15300] = true; }, nullptr,
         "Winsock initialization succeeded!\nNETWORK_Construct: Couldn't bind to 15300. Binding to 15301 "
         "instead...\nIP address 192.168.0.5:15301\nUDP Initialized.\n"},
        {"two ports taken", [](FakePlatform& f) { f.portTaken[15300] = f.portTaken[15301] = true; }, nullptr,
         "Winsock initialization succeeded!\nNETWORK_Construct: Couldn't bind to 15300. Binding to 15302 "
         "instead...\nIP address 192.168.0.5:15302\nUDP Initialized.\n"},
        {"bind address usable", [](FakePlatform&) {}, "10.0.0.5",
         "Winsock initialization succeeded!\nIP address 10.0.0.5:15300\nUDP Initialized.\n"},
        {"bind address and default port taken", [](FakePlatform& f) { f.portTaken[15300] = true; }, "10.0.0.5",
         "Winsock initialization succeeded!\nNETWORK_Construct: Couldn't bind to 15300. Binding to 15301 "
         "instead...\nIP address 10.0.0.5:15301\nUDP Initialized.\n"},
        // The second pass over all interfaces keeps the requested port in its
        // count but reports the port really bound.
        {"bind address not on this host", [](FakePlatform& f) { f.onlyBindableAddress = 0x01020304u; }, "10.0.0.5",
         "Winsock initialization succeeded!\n\\cdNETWORK_Construct: Couldn't bind socket to IP 10.0.0.5, using "
         "the default IP instead:\n\nIP address 192.168.0.5:15301\nUDP Initialized.\n"},
        {"no port at all", [](FakePlatform& f) { f.anyBindFails = true; }, nullptr,
         "Winsock initialization succeeded!\n\\cdNETWORK_Construct: Couldn't bind socket to port: 15300\n\n"
         "IP address 192.168.0.5:0\nUDP Initialized.\n"},
        {"a receive buffer smaller than asked", [](FakePlatform& f) { f.grantedReceiveBuffer = 212992; }, nullptr,
         "Winsock initialization succeeded!\nWARNING! The socket's receive buffer is 212992 bytes, not the 4194304 "
         "asked for: a burst beyond it is dropped (raise the system's limit, net.core.rmem_max on Linux).\n"
         "IP address 192.168.0.5:15300\nUDP Initialized.\n"},
        {"the receive buffer asked for", [](FakePlatform& f) { f.grantedReceiveBuffer = 4194304; }, nullptr,
         "Winsock initialization succeeded!\nIP address 192.168.0.5:15300\nUDP Initialized.\n"},
        {"no socket",
         [](FakePlatform& f) {
             f.socketOpens = false;
             f.socketNameWorks = false;
             f.errorNumberValue = 9;
         },
         nullptr,
         "Winsock initialization succeeded!\n\\cdnetwork_AllocateSocket: Couldn't create socket!\n"
         "\\cdNETWORK_Construct: Couldn't bind socket to port: 15300\n\n"
         "network_AllocateSocket: ioctl FIONBIO: error text 9"
         "NETWORK_GetLocalAddress: Error getting socket name: error text 9IP address 192.168.0.5:0\n"
         "UDP Initialized.\n"},
    };
    for (const Case& c : cases) {
        FakePlatform fresh;
        fresh.hosts["testhost"] = {192, 168, 0, 5};
        c.arrange(fresh);
        NETWORK_FreeBuffer(&receiveBuffer);
        NETWORK_Construct(15300, c.bindAddressText);
        EXPECT_EQ(fresh.takeConsole(), c.expected) << c.name;
    }
}

TEST_F(Transport, WithoutAPortTheScanIsTriedAgainEveryMinuteUntilItBinds)
{
    fake.anyBindFails = true;
    const std::string noPort = "\\cdNETWORK_Construct: Couldn't bind socket to port: 15300\n\n";
    EXPECT_NE(construct(nullptr).find(noPort), std::string::npos);
    // The failed start-up counts as time 0, so 59 is too early and 60 is due. The failed attempt
    // at 60 moves the next one to 120, which is why 119 below stays silent although a port is free
    // by then.
    NETWORK_RetryBind(59);
    EXPECT_EQ(fake.takeConsole(), "");
    NETWORK_RetryBind(60);
    EXPECT_EQ(fake.takeConsole(), noPort);

    fake.anyBindFails = false;
    NETWORK_RetryBind(119);
    EXPECT_EQ(fake.takeConsole(), "");
    NETWORK_RetryBind(120);
    EXPECT_EQ(fake.takeConsole(), "IP address 192.168.0.5:15300\nUDP Initialized.\n");
    // The fake lists successful binds only: the failed scans at start-up and at 60 left no entry.
    ASSERT_EQ(fake.binds.size(), 1u);
    EXPECT_EQ(fake.binds[0], std::make_pair(0u, std::uint16_t{15300}));
    // Once a port is bound, a retry does nothing however much time has passed; a second bind would
    // show up as another entry and another address line.
    NETWORK_RetryBind(500);
    EXPECT_EQ(fake.takeConsole(), "");
    EXPECT_EQ(fake.binds.size(), 1u);
}

// A silent name service holds start-up for the one name's bound; the loop's
// retry of the port takes what start-up found and looks up nothing.
TEST_F(Transport, TheHostsOwnNameIsLookedUpOnceWithinItsBound)
{
    // The bound is inclusive: an answer after exactly 2000 still counts, one after 2001 leaves the
    // address at 0.0.0.0.
    struct Case {
        const char* name;
        void (*arrange)(FakePlatform&);
        const char* reported;
    } cases[] = {
        {"silent", [](FakePlatform& f) { f.silentHosts = {"testhost"}; }, "0.0.0.0"},
        {"answered at the bound", [](FakePlatform& f) { f.lookupDelays["testhost"] = 2000; }, "192.168.0.5"},
        {"answered past it", [](FakePlatform& f) { f.lookupDelays["testhost"] = 2001; }, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform fresh;
        fresh.hosts["testhost"] = {192, 168, 0, 5};
        // Failing the binds gives port 0 at start-up and leaves the retry below something to do.
        fresh.anyBindFails = true;
        c.arrange(fresh);
        NETWORK_FreeBuffer(&receiveBuffer);
        NETWORK_Construct(15300, nullptr);
        EXPECT_NE(fresh.takeConsole().find(std::string("IP address ") + c.reported + ":0\n"), std::string::npos);
        EXPECT_EQ(fresh.lookupLimits, std::vector<int>{2000});

        fresh.anyBindFails = false;
        fresh.silentHosts.clear();
        fresh.lookupDelays.clear();
        NETWORK_RetryBind(60);
        EXPECT_EQ(fresh.takeConsole(), std::string("IP address ") + c.reported + ":15300\nUDP Initialized.\n");
        EXPECT_EQ(fresh.lookupLimits, std::vector<int>{2000});
    }
}

// The text comes from outside and has no length limit of its own; 300 characters would show a
// message cut to a smaller fixed size.
TEST_F(Transport, ALongBindAddressTextIsQuotedWhole)
{
    std::string text(300, 'z');
    std::string console = construct(text.c_str());
    EXPECT_NE(console.find("\\cdNETWORK_Construct: " + text + " is not a valid IP address\n\n"), std::string::npos);
}

TEST_F(Transport, ReceptionDecodesIntoTheReceiveBufferAndKeepsTheSender)
{
    construct(nullptr);
    NetAddress launcher = TestAddress("10.0.0.7", 5000);
    // queueMessage takes the plain bytes and queues them packed, so the four bytes expected below
    // have gone through the decoder. Entries pushed straight onto fake.incoming skip the packing.
    fake.queueMessage(launcher, {0xC7, 0, 0, 0});
    ASSERT_EQ(NETWORK_GetPackets(), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(receiveBuffer.storage, receiveBuffer.storage + 4),
              (std::vector<std::uint8_t>{0xC7, 0, 0, 0}));
    // The stream's end follows the decoded length, not the capacity, so readers stop after these 4
    // bytes.
    EXPECT_EQ(receiveBuffer.stream.end, receiveBuffer.storage + 4);
    EXPECT_STREQ(NETWORK_AddressToString(NETWORK_GetSenderAddress()), "10.0.0.7:5000");
    EXPECT_EQ(NETWORK_GetPackets(), 0);  // nothing left: would block, printed nothing
    EXPECT_EQ(fake.takeConsole(), "");
}

TEST_F(Transport, DatagramsThatCannotBeTakenInAreDroppedSilently)
{
    construct(nullptr);
    NetAddress first = TestAddress("10.0.0.7", 5000);
    fake.queueMessage(first, {1, 2, 3});
    ASSERT_EQ(NETWORK_GetPackets(), 3);

    NetAddress other = TestAddress("10.0.0.8", 6000);
    // A zero byte packs to 3 bits: 21847 of them need 65541 bits, or 8193 bytes, plus one leading
    // byte. The 21846 zeros accepted at the end also pack to 8194 bytes, so the size on the wire
    // cannot tell the two apart and the limit has to be applied to the decoded length.
    std::vector<std::uint8_t> zeros(21847, 0);  // packs to 8194 bytes that would unpack past the buffer
    fake.queueMessage(other, zeros);
    // These three go in raw: one as long as the whole receive buffer, one empty, and one with
    // nothing after its leading byte. Each must give 0, the same result as having no datagram.
    fake.incoming.push_back({other, std::vector<std::uint8_t>(21846, 0xFF)});
    fake.incoming.push_back({other, {}});
    fake.incoming.push_back({first, {0x03}});  // decodes to nothing
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(NETWORK_GetPackets(), 0) << i;
    EXPECT_STREQ(NETWORK_AddressToString(NETWORK_GetSenderAddress()), "10.0.0.7:5000");

    fake.queueMessage(other, std::vector<std::uint8_t>(21846, 0));  // exactly fills the buffer
    EXPECT_EQ(NETWORK_GetPackets(), 21846);
    EXPECT_EQ(fake.takeConsole(), "");
}

TEST_F(Transport, ReceiveErrorsArePrintedByTheirTable)
{
    construct(nullptr);
    // Each call consumes one error. Would-block and connection reset are normal for a polled UDP
    // socket and print nothing; any other condition prints its number and text. The send table
    // differs: there a connection reset is printed.
    fake.receiveErrors = {{SocketCondition::WouldBlock, 11},
                          {SocketCondition::ConnectionReset, 111},
                          {SocketCondition::Other, 9}};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(NETWORK_GetPackets(), 0);
    EXPECT_EQ(fake.takeConsole(), "NETWORK_GetPackets: WARNING!: Error #9: error text 9\n");
}

TEST_F(Transport, SendingCompressesAndSkipsEmptyMessages)
{
    construct(nullptr);
    NetBuffer buffer;
    NETWORK_InitBuffer(&buffer, 8192, NET_BUFFER_WRITE);
    NETWORK_ClearBuffer(&buffer);
    NetAddress peer = TestAddress("10.0.0.9", 20100);

    // Nothing has been written since the clear, so no datagram may leave, not even an empty one.
    NETWORK_SendMessage(&buffer, peer);
    EXPECT_TRUE(fake.sent.empty());

    NETWORK_WriteLong(&buffer.stream, 199);
    NETWORK_SendMessage(&buffer, peer);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(buffer.size, 4);
    EXPECT_STREQ(NETWORK_AddressToString(fake.sent[0].address), "10.0.0.9:20100");
    ASSERT_EQ(fake.sent[0].bytes.size(), 4u);
    // The leading byte holds the unused bits of the last byte: three bytes are 24 bits, 19 are
    // used, 5 remain. Together they make the 4 bytes checked above.
    EXPECT_EQ(fake.sent[0].bytes[0], 0x05);  // packed: 19 bits in three bytes
    // sentMessages() unpacks what was sent; 199 is 0xC7, written low byte first.
    EXPECT_EQ(fake.sentMessages()[0], (std::vector<std::uint8_t>{0xC7, 0, 0, 0}));
    NETWORK_FreeBuffer(&buffer);
}

TEST_F(Transport, SendErrorsArePrintedByTheirTable)
{
    construct(nullptr);
    NetBuffer buffer;
    NETWORK_InitBuffer(&buffer, 16, NET_BUFFER_WRITE);
    NETWORK_ClearBuffer(&buffer);
    NETWORK_WriteByte(&buffer.stream, 1);
    NetAddress peer = TestAddress("1.2.3.4", 5);
    struct Case {
        SocketError error;
        const char* expected;
    } cases[] = {
        {{SocketCondition::WouldBlock, 10035}, ""},
        {{SocketCondition::AccessDenied, 10013},
         "NETWORK_LaunchPacket: Error #10013, WSAEACCES: Permission denied for address: 1.2.3.4:5\n"},
        {{SocketCondition::AddressNotAvailable, 10049},
         "NETWORK_LaunchPacket: Error #10049, WSAEADDRENOTAVAIL: Address 1.2.3.4:5 not available\n"},
        {{SocketCondition::HostUnreachable, 10065},
         "NETWORK_LaunchPacket: Error #10065, WSAEHOSTUNREACH: Address 1.2.3.4:5 unreachable\n"},
        {{SocketCondition::ConnectionReset, 10054}, "NETWORK_LaunchPacket: Error #10054\n"},
        {{SocketCondition::Other, 22}, "NETWORK_LaunchPacket: Error #22\n"},
    };
    // The buffer is filled once and sent six times, so a failed send must leave its contents
    // alone; an emptied buffer would be skipped and its error line would be missing.
    for (const Case& c : cases) {
        fake.sendErrors.push_back(c.error);
        NETWORK_SendMessage(&buffer, peer);
        EXPECT_EQ(fake.takeConsole(), c.expected);
    }
    EXPECT_TRUE(fake.sent.empty());
    NETWORK_FreeBuffer(&buffer);
}

// The lines of a batched turn, each followed by a send asked for: datagram i
// goes to 10.0.0.(i+1):5000 and says i.
std::string askForSends(int count, std::size_t lineLength = 0)
{
    std::string expected;
    for (int i = 0; i < count; ++i) {
        const std::string line = "asked " + std::to_string(i) + std::string(lineLength, '.') + "\n";
        CONSOLE_Write(line.c_str());
        expected += line;
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        // The byte lives for one pass of the loop, while an open turn holds the send back until
        // later, so the batch must not keep a pointer to it. The number also forms the last part
        // of the address, which limits count to 255.
        NETWORK_SendEncoded(&byte, 1, TestAddress(("10.0.0." + std::to_string(i + 1)).c_str(), 5000));
    }
    return expected;
}

std::vector<int> sentNumbers(const FakePlatform& fake)
{
    std::vector<int> numbers;
    for (const FakePlatform::Datagram& datagram : fake.sent) {
        // Checking the address against the number in the payload catches datagrams paired with the
        // wrong peer, which the order of numbers alone would not show.
        EXPECT_EQ(NETWORK_AddressToString(datagram.address),
                  "10.0.0." + std::to_string(datagram.bytes.at(0) + 1) + ":5000");
        numbers.push_back(datagram.bytes.at(0));
    }
    return numbers;
}

// A batch the system stops short tells nothing of the datagram it stopped at
// (the error number is an older one's): that one is tried alone, its own
// failure printed where it was asked for, and the rest still go.
TEST_F(Transport, ABatchStoppedShortTriesTheNextDatagramAloneAndSendsTheRest)
{
    construct(nullptr);
    struct Case {
        const char* name;
        // Stops and failures are keyed by send attempt. With the counter reset for each case, and
        // a stop using up no attempt of its own, attempt i is datagram i.
        std::set<int> stops;
        std::map<int, SocketError> failures;  // by send attempt
        std::vector<int> sent;
        std::string failed;  // after the line of the send asked for
        int after;
    } cases[] = {
        {"goes alone", {2}, {}, {0, 1, 2, 3}, "", 0},
        {"fails alone", {2}, {{2, {SocketCondition::HostUnreachable, 10065}}}, {0, 1, 3},
         "NETWORK_LaunchPacket: Error #10065, WSAEHOSTUNREACH: Address 10.0.0.3:5000 unreachable\n", 2},
        {"two stops", {1, 3}, {{1, {SocketCondition::Other, 22}}}, {0, 2, 3}, "NETWORK_LaunchPacket: Error #22\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An older failure leaves its number behind.
        fake.receiveErrors = {{SocketCondition::Other, 9}};
        EXPECT_EQ(NETWORK_GetPackets(), 0);
        fake.takeConsole();
        fake.sent.clear();
        fake.sendAttempts = 0;
        fake.batchStops = c.stops;
        fake.sendFailures = c.failures;
        TurnOutput output;
        NETWORK_OpenTurnOutput(&output);
        std::string expected = askForSends(4);
        output.close();
        EXPECT_EQ(sentNumbers(fake), c.sent);
        // The failure belongs right after the line of its own send, so it goes in front of the
        // next "asked" line. That needs after + 1 to be below 4, or the search finds nothing and
        // insert throws.
        if (!c.failed.empty())
            expected.insert(expected.find("asked " + std::to_string(c.after + 1) + "\n"), c.failed);
        EXPECT_EQ(fake.takeConsole(), expected);
        // The fake removes a stop when it is reached, so an empty set proves that each planned
        // stop really happened.
        EXPECT_TRUE(fake.batchStops.empty());
    }
    fake.sendFailures.clear();
}

// The batching over a system call that takes at most `most` at a time, as
// the system's answers drive it: each call begins at the first datagram not
// yet given to the system, the one a short call stopped at goes alone, and a
// refusal, of a whole call or of the one alone, ends the batch there.
TEST(SendInBatches, EachCallBeginsAtTheFirstDatagramNotYetGiven)
{
    struct Case {
        const char* name;
        int count;
        int most;
        std::vector<int> answers;  // taken by each call (-1: refused); then all it is given
        std::map<int, SocketError> aloneFailures;
        std::vector<std::pair<int, int>> calls;  // first datagram and how many
        std::vector<int> alone;
        int returned;
    } cases[] = {
        {"calls of at most `most`", 5, 2, {}, {}, {{0, 2}, {2, 2}, {4, 1}}, {}, 5},
        {"stopped short", 7, 4, {2}, {}, {{0, 4}, {3, 4}}, {2}, 7},
        {"stopped short twice", 9, 3, {1, 1}, {}, {{0, 3}, {2, 3}, {4, 3}, {7, 2}}, {1, 3}, 9},
        {"the one alone refused", 7, 4, {2}, {{0, {SocketCondition::Other, 22}}}, {{0, 4}}, {}, 2},
        {"a call refused", 5, 2, {2, -1}, {}, {{0, 2}, {2, 2}}, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform fake;
        fake.sendFailures = c.aloneFailures;
        std::vector<std::uint8_t> numbers;
        for (int i = 0; i < c.count; ++i)
            numbers.push_back(static_cast<std::uint8_t>(i));
        std::vector<OutgoingDatagram> datagrams;
        for (const std::uint8_t& number : numbers)
            datagrams.push_back({&number, 1, {127, 0, 0, 1}, 5000});
        std::vector<std::pair<int, int>> calls;
        const int returned = PLATFORM_SendInBatches(
            fake, 3, datagrams.data(), c.count, c.most, [&](const OutgoingDatagram* first, int size) {
                calls.emplace_back(static_cast<int>(first - datagrams.data()), size);
                if (calls.size() > 20)  // a call given the same datagrams again and again
                    return -1;
                return calls.size() <= c.answers.size() ? std::min(c.answers[calls.size() - 1], size) : size;
            });
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(calls, c.calls);
        std::vector<int> alone;
        for (const FakePlatform::Datagram& datagram : fake.sent)
            alone.push_back(datagram.bytes.at(0));
        EXPECT_EQ(alone, c.alone);
    }
}

// A turn's lines past the console's batch bound are written before the turn
// ends: the sends asked for before them leave first, so that a failed one's
// line is in its place among them.
TEST_F(Transport, LinesWrittenBeforeTheTurnEndsFollowTheSendsAskedForBeforeThem)
{
    construct(nullptr);
    fake.sendFailures = {{1, {SocketCondition::Other, 22}}};
    // Start-up has already written to the console, so the record is emptied and the write count
    // taken as a base.
    fake.sentBeforeWrite.clear();
    const int writesBefore = fake.consoleWrites;
    TurnOutput output;
    NETWORK_OpenTurnOutput(&output);
    // 20 lines of about 4 KiB make more than 64 KiB.
    std::string expected = askForSends(20, 4000);
    const int writtenEarly = fake.consoleWrites - writesBefore;
    output.close();
    EXPECT_EQ(writtenEarly, 1);
    ASSERT_FALSE(fake.sentBeforeWrite.empty());
    // The early write came with the 17th line: of the 16 sends asked for before it, one failed.
    EXPECT_EQ(fake.sentBeforeWrite.front(), 15u);
    // Attempt 1 is the second send, so its error line falls between "asked 1" and "asked 2", even
    // though both lines were batched before the send was tried.
    expected.insert(expected.find("asked 2."), "NETWORK_LaunchPacket: Error #22\n");
    EXPECT_EQ(fake.takeConsole(), expected);
    EXPECT_EQ(fake.sent.size(), 19u);
    fake.sendFailures.clear();
}

}  // namespace
