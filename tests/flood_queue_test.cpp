// The rings of recently seen senders: membership by IP, expiry from the head,
// and the full ring that drops its oldest entry.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "master/flood_queue.h"
#include "tests/fake_platform.h"

namespace {

const char* const fullLine = "WARNING! The IP flood queue is full.\n";

// Gives a distinct IP for each index from 0 to 65535: 300 becomes 10.0.1.44.
NetAddress Numbered(int index)
{
    NetAddress address = TestAddress("10.0.0.0", 5000);
    address.octets[2] = static_cast<std::uint8_t>(index / 256);
    address.octets[3] = static_cast<std::uint8_t>(index % 256);
    return address;
}

TEST(FloodQueue, AnEmptyRingHoldsNothing)
{
    IPFloodQueue queue(10);
    // The zero address would match a blank slot if the search went beyond the live entries.
    EXPECT_FALSE(queue.addressExists(TestAddress("0.0.0.0", 0)));
    // Expiry on an empty ring must leave head and tail together, or the entry added next would not
    // be found.
    queue.expireAddresses(1000);
    queue.addAddress(TestAddress("10.0.0.1", 1), 1000, nullptr);
    EXPECT_TRUE(queue.addressExists(TestAddress("10.0.0.1", 1)));
}

TEST(FloodQueue, MatchesByIpAloneUntilTheLifetimeHasPassed)
{
    IPFloodQueue queue(10);
    queue.addAddress(TestAddress("10.0.0.1", 5000), 100, nullptr);
    EXPECT_TRUE(queue.addressExists(TestAddress("10.0.0.1", 6000)));
    EXPECT_FALSE(queue.addressExists(TestAddress("10.0.0.2", 5000)));
    EXPECT_FALSE(queue.addressExists(TestAddress("10.0.1.1", 5000)));

    // Added at 100 with a lifetime of 10, the entry is still there at 109 and gone at 110: the
    // expiry second itself counts as passed.
    queue.expireAddresses(109);
    EXPECT_TRUE(queue.addressExists(TestAddress("10.0.0.1", 5000)));
    queue.expireAddresses(110);
    EXPECT_FALSE(queue.addressExists(TestAddress("10.0.0.1", 5000)));
}

TEST(FloodQueue, EachAdditionTakesItsOwnSlotAndOnlyTheHeadLeaves)
{
    const NetAddress a = TestAddress("10.0.0.1", 1);
    const NetAddress b = TestAddress("10.0.0.2", 1);
    IPFloodQueue queue(10);
    queue.addAddress(a, 100, nullptr);
    queue.addAddress(b, 103, nullptr);
    queue.addAddress(a, 105, nullptr);

    // The three entries expire at 110, 113 and 115, so each step below removes exactly one of them
    // from the head.
    queue.expireAddresses(110);
    EXPECT_TRUE(queue.addressExists(a));  // its second entry
    EXPECT_TRUE(queue.addressExists(b));
    queue.expireAddresses(113);
    EXPECT_FALSE(queue.addressExists(b));
    EXPECT_TRUE(queue.addressExists(a));
    queue.expireAddresses(115);
    EXPECT_FALSE(queue.addressExists(a));

    // An entry behind a head whose time has not come stays, whatever its own time.
    queue.addAddress(a, 200, nullptr);
    // This entry's own time is 160, but it stands behind one that expires at 210. Both are still
    // held at 205 and leave together at 210.
    queue.addAddress(b, 150, nullptr);
    queue.expireAddresses(205);
    EXPECT_TRUE(queue.addressExists(b));
    queue.expireAddresses(210);
    EXPECT_FALSE(queue.addressExists(b));
}

TEST(FloodQueue, TheFullRingWarnsAndDropsItsOldestEntry)
{
    FakePlatform fake;
    IPFloodQueue queue(10);
    // A ring of 512 slots holds 511 entries, since one slot stays free to tell full from empty.
    // None of these additions may warn.
    for (int i = 0; i < 511; ++i)
        queue.addAddress(Numbered(i), 100, CONSOLE_Write);
    EXPECT_EQ(fake.takeConsole(), "");
    EXPECT_TRUE(queue.addressExists(Numbered(0)));
    EXPECT_TRUE(queue.addressExists(Numbered(510)));

    // The 512th entry is the first to push one out, and the warning must appear exactly once.
    queue.addAddress(Numbered(511), 100, CONSOLE_Write);
    EXPECT_EQ(fake.takeConsole(), fullLine);
    EXPECT_FALSE(queue.addressExists(Numbered(0)));
    EXPECT_TRUE(queue.addressExists(Numbered(1)));
    EXPECT_TRUE(queue.addressExists(Numbered(511)));

    // Every further addition warns again; without an output it drops silently.
    queue.addAddress(Numbered(512), 100, CONSOLE_Write);
    queue.addAddress(Numbered(513), 100, nullptr);
    // Two additions but one warning, because the second had no output. Both still pushed an entry
    // out, numbers 1 and 2.
    EXPECT_EQ(fake.takeConsole(), fullLine);
    EXPECT_FALSE(queue.addressExists(Numbered(2)));
    EXPECT_TRUE(queue.addressExists(Numbered(3)));

    // Still 511 live entries, all of which leave at their time.
    queue.expireAddresses(110);
    for (int i : {3, 300, 513})
        EXPECT_FALSE(queue.addressExists(Numbered(i)));
    // No warning here shows that expiry really freed the slots, not merely hid the entries from
    // the search.
    queue.addAddress(Numbered(0), 120, CONSOLE_Write);
    EXPECT_TRUE(queue.addressExists(Numbered(0)));
    EXPECT_EQ(fake.takeConsole(), "");
}

// The ring as a plain walk over its live slots, with the same pushing out:
// what the counted ring must answer to every question.
class WalkedRing {
public:
    explicit WalkedRing(std::int32_t lifetime) : lifetime_(lifetime) {}
    // Returns true when the addition pushed out the oldest entry, which is when the real ring is
    // expected to warn.
    bool add(const NetAddress& address, std::int32_t now)
    {
        slots_[tail_] = {address, now + lifetime_};
        tail_ = (tail_ + 1) & 511;
        // The tail meeting the head after a write means the ring is full; moving the head on drops
        // the oldest entry and keeps the two apart, as equal indexes stand for an empty ring.
        if (tail_ != head_)
            return false;
        head_ = (head_ + 1) & 511;
        return true;
    }
    bool exists(const NetAddress& address) const
    {
        for (int index = head_; index != tail_; index = (index + 1) & 511) {
            // The last argument leaves the port out of the comparison.
            if (NETWORK_CompareAddress(slots_[index].address, address, true))
                return true;
        }
        return false;
    }
    void expire(std::int32_t now)
    {
        // Stops at the first entry whose time has not come, so later ones wait behind it even if
        // their own time has passed.
        while (head_ != tail_ && now >= slots_[head_].expireTime)
            head_ = (head_ + 1) & 511;
    }
    // The mask also corrects a tail that has wrapped: head 500 and tail 10 give -490, which
    // becomes 22.
    std::int32_t size() const { return (tail_ - head_) & 511; }

private:
    IPFloodQueueEntry slots_[512] = {};
    int head_ = 0;
    int tail_ = 0;
    std::int32_t lifetime_;
};

TEST(FloodQueue, AnswersAsAWalkOverTheRingOnRandomSequences)
{
    FakePlatform fake;
    // The fixed seed repeats the same sequence on every run, so a reported pool and step can be
    // reached again.
    std::mt19937 random(1221);
    // Pools from a handful of IPs (many copies of each) to thousands (a full
    // ring of different ones), with bursts that fill the ring.
    for (int pool : {3, 40, 700, 5000}) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        IPFloodQueue queue(10);
        WalkedRing walked(10);
        std::int32_t now = 1000;
        for (int step = 0; step < 30000; ++step) {
            NetAddress address = Numbered(static_cast<int>(random() % static_cast<unsigned>(pool)));
            // Ports vary at random while the IPs repeat, so an answer that depended on the port
            // would soon differ from the model's.
            address.port = static_cast<std::uint16_t>(random());
            switch (random() % 8) {
            case 0:
                // Seconds pass rarely, so the ring fills, and at times all at once, so it empties.
                if (random() % 64 == 0)
                    now += static_cast<std::int32_t>(1 + random() % 12);
                // The clock moves about once in 512 steps, by 1 to 12. A jump of 10 or more
                // outlives every entry and clears the ring, while smaller ones remove a part of
                // it.
                queue.expireAddresses(now);
                walked.expire(now);
                break;
            case 1:
            case 2:
            case 3: {
                // The model goes first because its result decides whether the real ring must print
                // the warning or nothing.
                bool full = walked.add(address, now);
                queue.addAddress(address, now, CONSOLE_Write);
                ASSERT_EQ(fake.takeConsole(), full ? fullLine : "") << "step " << step;
                break;
            }
            default:
                ASSERT_EQ(queue.addressExists(address), walked.exists(address)) << "step " << step;
                break;
            }
            // Comparing sizes after each step catches a lost or surplus entry even when no look-up
            // happens to ask for it.
            ASSERT_EQ(queue.size(), walked.size()) << "step " << step;
        }
        // A last sweep over up to 1000 addresses of the pool, whether or not they are still in the
        // ring.
        for (int i = 0; i < pool && i < 1000; ++i)
            ASSERT_EQ(queue.addressExists(Numbered(i)), walked.exists(Numbered(i))) << i;
    }
}

TEST(FloodQueue, TheResetEmptiesTheThreeRingsAndKeepsTheirLifetimes)
{
    const NetAddress sender = TestAddress("10.0.0.1", 1);
    struct Ring {
        IPFloodQueue* queue;
        std::int32_t lifetime;
    } rings[] = {{&floodQueue, 10}, {&ignoreQueue, 10}, {&shortIgnoreQueue, 3}};
    // These are the program's global rings, not local ones, so entries made here would outlast the
    // test without a reset.
    for (const Ring& ring : rings)
        ring.queue->addAddress(sender, 1000, nullptr);
    MASTER_ResetFloodQueues();
    for (const Ring& ring : rings) {
        EXPECT_FALSE(ring.queue->addressExists(sender));
        EXPECT_EQ(ring.queue->size(), 0);
        // The time goes back from 1000 to 50 on purpose. An entry left over from before would
        // expire at 1003 or later, block the head and keep this one from leaving on time.
        ring.queue->addAddress(sender, 50, nullptr);
        // For a lifetime of 10 the checks fall at 59 and 60, for 3 at 52 and 53, so a ring whose
        // lifetime the reset had changed fails one of them.
        ring.queue->expireAddresses(50 + ring.lifetime - 1);
        EXPECT_TRUE(ring.queue->addressExists(sender)) << ring.lifetime;
        ring.queue->expireAddresses(50 + ring.lifetime);
        EXPECT_FALSE(ring.queue->addressExists(sender)) << ring.lifetime;
    }
    // Leaves the shared rings empty for whichever test runs next in this process.
    MASTER_ResetFloodQueues();
}

}  // namespace
