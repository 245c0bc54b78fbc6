// Snapshot buffer ring: overwrite of the oldest, order after wrapping, and
// the snapshot bookkeeping.
#include "private/delivery/MessageQueue.h"

#include <gtest/gtest.h>

using namespace Tervane::Quillora;

namespace {
// The number goes into the topic as text, which lets the tests tell which message a queue gives
// back.
Message::ptr numbered(int n) {
    auto m = std::make_unique<Message>();
    m->topic = std::to_string(n);
    return m;
}
}  // namespace

TEST(MessageQueue, CapacityZeroActsAsOne) {
    MessageQueue q(0);
    Message::ptr m = numbered(1);
    // enqueue() works both ways through the same pointer: it takes the message and leaves null if
    // there was room, or the displaced message if not. Capacity 0 still stores one, so message 2
    // pushes out message 1.
    q.enqueue(m);
    EXPECT_FALSE(m);
    m = numbered(2);
    q.enqueue(m);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "1");
}

TEST(MessageQueue, FullRingHandsBackOldest) {
    MessageQueue q(3);
    std::vector<std::string> handed_back;
    // With three places, message 4 displaces 1 and message 5 displaces 2, which leaves 3, 4 and 5
    // to be dequeued.
    for (int i = 1; i <= 5; ++i) {
        Message::ptr m = numbered(i);
        q.enqueue(m);
        if (m) handed_back.push_back(m->topic);
    }
    EXPECT_EQ(handed_back, (std::vector<std::string>{"1", "2"}));
    std::vector<std::string> out;
    Message::ptr m;
    while (q.dequeue(m)) {
        out.push_back(m->topic);
        m.reset();
    }
    EXPECT_EQ(out, (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_TRUE(q.empty());
}

TEST(MessageQueue, OrderSurvivesManyWraps) {
    MessageQueue q(4);
    int next_in = 0, next_out = 0;
    // At most three messages sit in a ring of four, so nothing is displaced while 300 pass through
    // and the ring wraps again and again.
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 3; ++i) {
            Message::ptr m = numbered(next_in++);
            q.enqueue(m);
            EXPECT_FALSE(m);
        }
        for (int i = 0; i < 3; ++i) {
            Message::ptr m;
            ASSERT_TRUE(q.dequeue(m));
            EXPECT_EQ(m->topic, std::to_string(next_out++));
        }
    }
}

TEST(MessageQueue, SnapshotBookkeeping) {
    MessageQueue q(10);
    // -1 stands for a topic without a timestamp. A later timestamp replaces the earlier one, and
    // setting them leaves the count of received snapshots at 0.
    EXPECT_EQ(q.get_last_timestamp("ABC-USD"), -1);
    q.set_last_timestamp("ABC-USD", 5);
    q.set_last_timestamp("ABC-USD", 9);
    EXPECT_EQ(q.get_last_timestamp("ABC-USD"), 9);
    EXPECT_EQ(q.snapshots_received(), 0);
    q.received_snapshot();
    q.received_snapshot();
    EXPECT_EQ(q.snapshots_received(), 2);
}
