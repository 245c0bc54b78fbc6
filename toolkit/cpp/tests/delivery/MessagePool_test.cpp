// Message pools: messages handed back from another thread in batches and
// drawn again, the cap on free messages, a pool closed before its messages,
// and the decoded payload kept for the next decode.
#include "private/delivery/MessagePool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "../consumer_test_util.h"
#include "MD/MD_FieldDefs.h"

using Tervane::Quillora::Message;
using Tervane::Quillora::MessagePool;

namespace {

// Lets go of the messages on a thread of its own; with `flush`, hands its
// batch back before the thread ends (else the thread's exit does).
void pool_release_on_thread(std::vector<Message::ptr>& messages, bool flush) {
    std::thread([&messages, flush] {
        messages.clear();
        if (flush) MessagePool::flush_returns();
    }).join();
}

std::vector<Message::ptr> pool_draw(MessagePool& pool, size_t count) {
    std::vector<Message::ptr> drawn;
    for (size_t i = 0; i < count; ++i) drawn.push_back(pool.draw());
    return drawn;
}

}  // namespace

TEST(MessagePool, HandedBackFromAnotherThreadAndDrawnAgain) {
    MessagePool pool;
    const std::string long_topic(200, 't');
    std::vector<Message::ptr> drawn = pool_draw(pool, 150);
    std::set<const Message*> made;
    for (auto& msg : drawn) {
        msg->topic = long_topic;
        msg->msg_genesis = msg->toolkit_genesis = 7;
        made.insert(msg.get());
    }
    EXPECT_EQ(pool.free_count(), 0u);

    // A thread that lets go of fewer than a batch and neither flushes nor
    // ends holds them; its flush hands them over.
    std::vector<Message::ptr> few;
    for (int i = 0; i < 10; ++i) {
        few.push_back(std::move(drawn.back()));
        drawn.pop_back();
    }
    std::thread([&] {
        few.clear();
        EXPECT_EQ(pool.free_count(), 0u);
        MessagePool::flush_returns();
        EXPECT_EQ(pool.free_count(), 10u);
    }).join();

    // Full batches go at once, the rest when the thread ends.
    pool_release_on_thread(drawn, false);
    EXPECT_EQ(pool.free_count(), 150u);

    std::vector<Message::ptr> again = pool_draw(pool, 150);
    for (const auto& msg : again) {
        EXPECT_EQ(made.count(msg.get()), 1u);
        EXPECT_TRUE(msg->topic.empty());
        EXPECT_GE(msg->topic.capacity(), long_topic.size());
        EXPECT_EQ(msg->msg_genesis, 0u);
        EXPECT_EQ(msg->toolkit_genesis, 0u);
    }
    EXPECT_EQ(pool.free_count(), 0u);
    // Past what came back, new messages are made.
    EXPECT_EQ(made.count(pool.draw().get()), 0u);
}

TEST(MessagePool, KeepsAtMostItsCapacity) {
    const struct {
        size_t capacity, released;
    } cases[] = {{100, 300}, {64, 64}, {1000, 300}, {0, 10}};
    for (const auto& c : cases) {
        MessagePool pool(c.capacity);
        std::vector<Message::ptr> drawn = pool_draw(pool, c.released);
        pool_release_on_thread(drawn, true);
        EXPECT_LE(pool.free_count(), c.capacity) << c.capacity;
        if (c.capacity >= c.released) {
            EXPECT_EQ(pool.free_count(), c.released) << c.capacity;
        }
        if (c.capacity >= MessagePool::RETURN_BATCH) {
            EXPECT_GT(pool.free_count(), 0u) << c.capacity;
        }
    }
}

TEST(MessagePool, MessagesOutliveTheirPool) {
    consumer_test::TopicDictionary dict;
    const std::vector<uint8_t> bytes = consumer_test::payload(3);
    std::vector<Message::ptr> kept;
    std::vector<Message::ptr> returned_early;
    {
        MessagePool pool;
        kept = pool_draw(pool, 70);
        for (auto& msg : kept)
            msg->assign_data(bytes.data(), bytes.size(), MD::MD_Message::Allocator());
        returned_early = pool_draw(pool, 5);
        pool_release_on_thread(returned_early, true);  // free in the pool when it closes
        // Some wait in this thread's batch while the pool closes.
        kept.resize(60);
    }
    // The rest are let go of after the pool is gone: on another thread and here.
    std::vector<Message::ptr> elsewhere(std::make_move_iterator(kept.begin() + 30),
                                        std::make_move_iterator(kept.end()));
    kept.resize(30);
    int volume = 0;
    ASSERT_TRUE(kept.front()->data);
    EXPECT_TRUE(kept.front()->data->getInt(consumer_test::F_VOLUME, volume));
    EXPECT_EQ(volume, 3);
    pool_release_on_thread(elsewhere, false);
    kept.clear();
    MessagePool::flush_returns();
}

TEST(MessagePool, DecodedPayloadKeptForTheNextDecode) {
    consumer_test::TopicDictionary dict;
    MessagePool pool;
    const std::vector<uint8_t> first = consumer_test::payload(1);
    const std::vector<uint8_t> second = consumer_test::payload(2);
    const MD::MD_Message::Allocator allocator;

    Message::ptr msg = pool.draw();
    msg->assign_data(first.data(), first.size(), allocator);
    ASSERT_TRUE(msg->data);
    msg->data->addInt(MD::FIELDS::HXQ_PRODUCT_CODE, 12);  // the application may change it
    const MD::MD_Message* decoded = msg->data.get();
    const Message* object = msg.get();
    msg.reset();
    MessagePool::flush_returns();

    msg = pool.draw();
    ASSERT_EQ(msg.get(), object);
    msg->assign_data(second.data(), second.size(), allocator);
    ASSERT_TRUE(msg->data);
    EXPECT_EQ(msg->data.get(), decoded);
    EXPECT_EQ(
        std::vector<uint8_t>(msg->data->getBinary(), msg->data->getBinary() + msg->data->getSize()),
        second);
    EXPECT_FALSE(msg->data->exists(MD::FIELDS::HXQ_PRODUCT_CODE));

    // Another encoding gets a message of its own; bytes of no encoding, none.
    std::unique_ptr<MD::MD_Message> other = MD::MD_Message::createFromPB(MD::PROTOCOLS::MSGT);
    ASSERT_TRUE(other);
    other->addInt(consumer_test::F_VOLUME, 9);
    msg->assign_data(other->getBinary(), other->getSize(), allocator);
    ASSERT_TRUE(msg->data);
    EXPECT_EQ(msg->data->protocol(), MD::PROTOCOLS::MSGT);
    int volume = 0;
    EXPECT_TRUE(msg->data->getInt(consumer_test::F_VOLUME, volume));
    EXPECT_EQ(volume, 9);
    const uint8_t unknown[] = {9, 0, 0, 0};
    msg->assign_data(unknown, sizeof(unknown), allocator);
    EXPECT_FALSE(msg->data);
}
