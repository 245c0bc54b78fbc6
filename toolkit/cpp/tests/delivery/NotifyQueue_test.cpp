// Notify queues: the descriptor turns readable after the message limit or
// the time limit, one wake-up byte per batch, swap hands the batch (or a part
// of it) over, a full queue drops its oldest messages and reports each burst
// once, and the shared timer thread follows the number of opened queues.
#include "private/delivery/NotifyQueue.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "../consumer_test_util.h"
#include "private/delivery/SourcedDataQueue.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/sys/vorn_sys_io.h"

using namespace Tervane::Quillora;

namespace {
bool readable(vorn::sys_socket_t fd, int wait_ms) {
    vorn::sys_poll_sock_t entry{fd, vorn::SYS_POLL_READ, 0};
    int ready = 0;
    return vorn::sys_poll(&entry, 1, &ready, wait_ms) == 0 && ready == 1;
}
int pending_bytes(vorn::sys_socket_t fd) {
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// Restores the process-wide limits after each test.
class NotifyQueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        MsgNotifyQueue::set_notify_queue_message_limit(100);
        MsgNotifyQueue::set_notify_queue_time_limit_ms(10);
        MsgNotifyQueue::set_notify_queue_capacity(MsgNotifyQueue::DEFAULT_CAPACITY);
    }
    void push(MsgNotifyQueue& q, int n, const std::string& topic = "t") {
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(q.push(consumer_test::make_message(topic, i, false)));
    }
    // Pushes messages named first .. first + n - 1.
    void push_named(MsgNotifyQueue& q, int first, int n) {
        for (int i = first; i < first + n; ++i)
            EXPECT_TRUE(q.push(consumer_test::make_message(std::to_string(i), i, false)));
    }
    static std::vector<std::string> topics(MsgNotifyQueue::Fifo& batch) {
        std::vector<std::string> out;
        for (; !batch.empty(); batch.pop()) out.push_back(batch.front()->topic);
        return out;
    }
};
}  // namespace

TEST_F(NotifyQueueTest, DefaultLimits) {
    EXPECT_EQ(MsgNotifyQueue::get_notify_queue_message_limit(), 100u);
    EXPECT_EQ(MsgNotifyQueue::get_notify_queue_time_limit_ms(), 10);
    EXPECT_EQ(MsgNotifyQueue::get_notify_queue_capacity(), 250000u);
}

// The queue's socket pair is its own: a program the process starts holds
// neither end.
TEST_F(NotifyQueueTest, PairIsCloseOnExec) {
    const auto before = qv_test::inheritable_sockets_and_pipes();
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    EXPECT_NE(-1, q.get_fd());
    EXPECT_EQ(before, qv_test::inheritable_sockets_and_pipes());
}

TEST_F(NotifyQueueTest, SinglePushSignalsAfterTheTimer) {
    MsgNotifyQueue::set_notify_queue_time_limit_ms(500);
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    push(q, 1);
    EXPECT_FALSE(readable(q.get_fd(), 0));  // not before the timer
    EXPECT_TRUE(readable(q.get_fd(), 30000));
}

TEST_F(NotifyQueueTest, MessageLimitSignalsOnceAndSwapReturnsBatch) {
    MsgNotifyQueue::set_notify_queue_time_limit_ms(600000);
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    push(q, 99);
    EXPECT_FALSE(readable(q.get_fd(), 50));
    push(q, 1);  // the 100th
    EXPECT_TRUE(readable(q.get_fd(), 30000));
    push(q, 1);  // the 101st writes no second byte
    EXPECT_EQ(pending_bytes(q.get_fd()), 1);

    MsgNotifyQueue::Fifo batch;
    EXPECT_TRUE(q.swap(batch));
    ASSERT_EQ(batch.size(), 101u);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(readable(q.get_fd(), 50));
}

TEST_F(NotifyQueueTest, PushOrderIsKept) {
    MsgNotifyQueue::set_notify_queue_message_limit(3);
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    for (int i = 0; i < 3; ++i) q.push(consumer_test::make_message(std::to_string(i), i, false));
    ASSERT_TRUE(readable(q.get_fd(), 30000));
    MsgNotifyQueue::Fifo batch;
    ASSERT_TRUE(q.swap(batch));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(batch.front()->topic, std::to_string(i));
        batch.pop();
    }
}

TEST_F(NotifyQueueTest, LimitOneSignalsEveryPushIntoUnnotifiedQueue) {
    MsgNotifyQueue::set_notify_queue_message_limit(1);
    MsgNotifyQueue::set_notify_queue_time_limit_ms(600000);
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    for (int round = 0; round < 3; ++round) {
        push(q, 1);
        ASSERT_TRUE(readable(q.get_fd(), 30000));
        MsgNotifyQueue::Fifo batch;
        EXPECT_TRUE(q.swap(batch));
        EXPECT_EQ(batch.size(), 1u);
    }
}

TEST_F(NotifyQueueTest, SwapBeforeTheAnnouncementIsNoDrainFailure) {
    // No wake-up byte yet only means the batch was not announced: no ERROR.
    MsgNotifyQueue::set_notify_queue_time_limit_ms(600000);
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    push(q, 2);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    MsgNotifyQueue::Fifo batch;
    EXPECT_TRUE(q.swap(batch));
    EXPECT_EQ(batch.size(), 2u);
    MsgNotifyQueue::Fifo none;
    EXPECT_TRUE(q.swap(none));  // an empty queue too
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(NotifyQueueTest, PartialSwapKeepsTheRestAnnounced) {
    MsgNotifyQueue::set_notify_queue_time_limit_ms(600000);
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    push_named(q, 0, 5);  // below the message limit: not announced yet
    MsgNotifyQueue::Fifo batch;
    EXPECT_TRUE(q.swap(batch, 2));
    EXPECT_EQ(topics(batch), (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(readable(q.get_fd(), 0));  // the rest is announced at once
    EXPECT_EQ(pending_bytes(q.get_fd()), 1);
    EXPECT_TRUE(q.swap(batch, 2));
    EXPECT_EQ(topics(batch), (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(readable(q.get_fd(), 0));
    EXPECT_TRUE(q.swap(batch, 2));  // the last one: the byte is consumed
    EXPECT_EQ(topics(batch), (std::vector<std::string>{"4"}));
    EXPECT_FALSE(readable(q.get_fd(), 50));
    EXPECT_TRUE(q.empty());
}

TEST_F(NotifyQueueTest, FullQueueDropsTheOldestAndReportsTheBurstOnce) {
    MsgNotifyQueue::set_notify_queue_time_limit_ms(600000);
    MsgNotifyQueue::set_notify_queue_capacity(3);
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    const std::string line = "Messages have been dropped at the capacity of notify queue " +
                             std::to_string(q.get_fd()) + " (3 messages). count=";
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    const uint64_t before = MsgNotifyQueue::get_notify_queue_dropped_count();
    push_named(q, 0, 7);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(MsgNotifyQueue::get_notify_queue_dropped_count() - before, 4u);
    EXPECT_TRUE(log.lines().empty());  // the burst goes on until the queue has room

    MsgNotifyQueue::Fifo batch;
    EXPECT_TRUE(q.swap(batch, 1));  // 2 left: more than half the capacity
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(q.swap(batch));
    EXPECT_EQ(topics(batch), (std::vector<std::string>{"5", "6"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line + "4"}));

    push_named(q, 7, 4);  // a second burst of one
    EXPECT_TRUE(q.swap(batch));
    EXPECT_EQ(topics(batch), (std::vector<std::string>{"8", "9", "10"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line + "4", line + "1"}));

    q.set_label("the queue of callback [T] for source [0]");
    push_named(q, 0, 4);
    EXPECT_TRUE(q.swap(batch));
    EXPECT_EQ(log.lines().back(),
              "Messages have been dropped at the capacity of the queue of callback [T] for "
              "source [0] (3 messages). count=1");
    EXPECT_EQ(MsgNotifyQueue::get_notify_queue_dropped_count() - before, 6u);

    log.clear();
    {
        MsgNotifyQueue gone;
        ASSERT_TRUE(gone.init());
        push_named(gone, 0, 5);
    }
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("). count=2"), std::string::npos) << log.lines()[0];
}

TEST_F(NotifyQueueTest, PushAllActsAsThatManyPushes) {
    // In order, one byte at the limit, drops at the capacity and their
    // count, the vector left empty.
    MsgNotifyQueue::set_notify_queue_time_limit_ms(600000);
    MsgNotifyQueue::set_notify_queue_message_limit(3);
    MsgNotifyQueue::set_notify_queue_capacity(4);
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    auto named = [](int first, int n) {
        std::vector<Message::ptr> out;
        for (int i = first; i < first + n; ++i)
            out.push_back(consumer_test::make_message(std::to_string(i), i, false));
        return out;
    };
    std::vector<Message::ptr> run = named(0, 2);
    EXPECT_TRUE(q.push_all(run));
    EXPECT_TRUE(run.empty());
    EXPECT_FALSE(readable(q.get_fd(), 50));  // 2 of 3

    const uint64_t before = MsgNotifyQueue::get_notify_queue_dropped_count();
    run = named(2, 4);
    EXPECT_TRUE(q.push_all(run));
    EXPECT_TRUE(readable(q.get_fd(), 30000));
    EXPECT_EQ(pending_bytes(q.get_fd()), 1);
    EXPECT_EQ(MsgNotifyQueue::get_notify_queue_dropped_count() - before, 2u);

    MsgNotifyQueue::Fifo batch;
    EXPECT_TRUE(q.swap(batch));
    EXPECT_EQ(topics(batch), (std::vector<std::string>{"2", "3", "4", "5"}));
    EXPECT_FALSE(readable(q.get_fd(), 50));

    // A single message into an idle queue still waits for the timer.
    MsgNotifyQueue::set_notify_queue_time_limit_ms(300);
    run = named(6, 1);
    EXPECT_TRUE(q.push_all(run));
    EXPECT_FALSE(readable(q.get_fd(), 0));
    EXPECT_TRUE(readable(q.get_fd(), 30000));
}

TEST_F(NotifyQueueTest, CapacityChangesApplyToTheNextPush) {
    MsgNotifyQueue::set_notify_queue_time_limit_ms(600000);
    MsgNotifyQueue::set_notify_queue_capacity(0);  // no limit
    MsgNotifyQueue q;
    ASSERT_TRUE(q.init());
    const uint64_t before = MsgNotifyQueue::get_notify_queue_dropped_count();
    push_named(q, 0, 1000);
    EXPECT_EQ(q.size(), 1000u);
    MsgNotifyQueue::set_notify_queue_capacity(10);
    push_named(q, 1000, 1);  // the queue shrinks to the new capacity at once
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(MsgNotifyQueue::get_notify_queue_dropped_count() - before, 991u);
    MsgNotifyQueue::Fifo batch;
    q.swap(batch);
    EXPECT_EQ(batch.front()->topic, "991");
}

TEST_F(NotifyQueueTest, TimerThreadFollowsOpenedQueues) {
    ASSERT_EQ(MsgNotifyQueue::queue_count(), 0);
    {
        MsgNotifyQueue unopened;  // never counted
    }
    EXPECT_EQ(MsgNotifyQueue::queue_count(), 0);
    {
        MsgNotifyQueue a, b;
        ASSERT_TRUE(a.init());
        EXPECT_EQ(MsgNotifyQueue::queue_count(), 1);
        ASSERT_TRUE(b.init());
        EXPECT_EQ(MsgNotifyQueue::queue_count(), 2);
        push(a, 1);  // leaves a flush armed while the queues go
    }
    EXPECT_EQ(MsgNotifyQueue::queue_count(), 0);
    MsgNotifyQueue again;  // a new first queue runs the timer thread again
    ASSERT_TRUE(again.init());
    push(again, 1);
    EXPECT_TRUE(readable(again.get_fd(), 30000));
}

TEST_F(NotifyQueueTest, SourcedDataQueueCopiesShareTheQueue) {
    struct Adapter : IDataQueue {
        MsgNotifyQueue q;
        vorn::sys_socket_t get_fd() const override { return q.get_fd(); }
        void swap(MessageFifo& out) override { q.swap(out); }
    };
    auto adapter = std::make_shared<Adapter>();
    ASSERT_TRUE(adapter->q.init());
    SourcedDataQueue original(adapter, Tervane::Quillora::ZQConsumer::RECOVERY);
    SourcedDataQueue copy(original);
    EXPECT_EQ(copy.get_fd(), adapter->q.get_fd());
    EXPECT_EQ(copy.get_source(), Tervane::Quillora::ZQConsumer::RECOVERY);
}
