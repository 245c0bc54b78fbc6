// init() as a C++ application calls it through the installed headers alone
// (quillora/quillora.h, ZQConsumer.h): it attaches a consumer it was given
// to a handle, which then owns and drives it, with or without the
// consumer's collector; a null argument gives false. Given the consumer the
// handle already owns, the handle keeps it with the collector it had; on one
// of that consumer's callback threads init changes nothing and gives false.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ZQConsumer.h"
#include "quillora/quillora.h"

namespace {

using Tervane::Quillora::ZQConsumer;

std::string init_description(const ErrorHandle* e) {
    const char* text = nullptr;
    return Error_get_description(e, &text) ? std::string(text) : std::string("<none>");
}

bool init_no_error(const ErrorHandle* e) {
    bool none = false;
    return Error_NoError(e, &none) && none;
}

void init_ignore_message(const char*, MD_Message*, void*) {}

}  // namespace

TEST(CConsumerInit, NullArgumentsGiveFalse) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(ZQConsumer_set_timeout_sec(h, 9));
    auto consumer = std::make_unique<ZQConsumer>(0, 1);
    EXPECT_FALSE(init(nullptr, consumer.get(), false));  // not taken: still ours
    EXPECT_FALSE(init(h, nullptr, false));
    // The handle keeps the consumer it had, with its setting.
    unsigned int seconds = 0;
    ASSERT_TRUE(ZQConsumer_get_timeout_sec(h, &seconds));
    EXPECT_EQ(seconds, 9u);
    ZQConsumer_delete(h);
}

TEST(CConsumerInit, HandleOwnsAndDrivesTheConsumerItIsGiven) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    ErrorHandle* e = Error_new();

    // Three workers, no collector: the handle's queues are the new
    // consumer's, and data is read only by polling them.
    ZQConsumer* consumer = new ZQConsumer(0, 3);
    ASSERT_TRUE(init(h, consumer, true));
    ASSERT_TRUE(ZQConsumer_set_timeout_sec(h, 7));
    EXPECT_EQ(consumer->timeout_sec(), 7u);
    ZQConsumer_DataSource source = DATASOURCE_COUNT;
    for (uint64_t q = 0; q < 3; ++q) {
        ASSERT_TRUE(ZQConsumer_get_source_for_queue(h, q, &source)) << q;
        EXPECT_EQ(source, MARKET) << q;
    }
    ASSERT_TRUE(ZQConsumer_get_source_for_queue(h, 3, &source));
    EXPECT_EQ(source, RECOVERY);
    EXPECT_FALSE(ZQConsumer_get_source_for_queue(h, 4, &source));
    uint64_t ids[4] = {9, 9, 9, 9};
    uint64_t count = 5;
    ASSERT_TRUE(ZQConsumer_poll_data_queues(h, 0, ids, &count));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(ZQConsumer_dispatch(h, 100, e));
    EXPECT_EQ(init_description(e), "No collector");

    // A second init replaces (and destroys) that consumer; this one keeps
    // its collector, so callbacks register and dispatch runs.
    ASSERT_TRUE(init(h, new ZQConsumer(0, 1), false));
    EXPECT_FALSE(ZQConsumer_get_source_for_queue(h, 2, &source));
    int fd = -1;
    ASSERT_TRUE(ZQConsumer_register_callback(h, "1|", init_ignore_message, nullptr, &fd, e));
    EXPECT_TRUE(init_no_error(e)) << init_description(e);
    EXPECT_GE(fd, 0);
    ASSERT_TRUE(ZQConsumer_dispatch(h, 0, e));
    EXPECT_TRUE(init_no_error(e)) << init_description(e);

    Error_delete(e);
    ZQConsumer_delete(h);
}

TEST(CConsumerInit, GivenTheConsumerItOwnsKeepsIt) {
    // Whether the consumer keeps its collector is settled by the first init.
    struct Case {
        bool first_disable;
        bool second_disable;
        const char* dispatch_error;
    };
    const Case cases[] = {{false, true, nullptr}, {true, false, "No collector"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_disable);
        ZQConsumerHandle* h = ZQConsumer_new(0, 1);
        ASSERT_NE(h, nullptr);
        ErrorHandle* e = Error_new();
        ZQConsumer* consumer = new ZQConsumer(0, 2);
        ASSERT_TRUE(init(h, consumer, c.first_disable));
        ASSERT_TRUE(ZQConsumer_set_timeout_sec(h, 7));

        EXPECT_TRUE(init(h, consumer, c.second_disable));
        bool connected = true;
        ASSERT_TRUE(ZQConsumer_connected(h, &connected));
        EXPECT_FALSE(connected);
        unsigned int seconds = 0;
        ASSERT_TRUE(ZQConsumer_get_timeout_sec(h, &seconds));
        EXPECT_EQ(seconds, 7u);
        EXPECT_EQ(consumer->timeout_sec(), 7u);
        ZQConsumer_DataSource source = DATASOURCE_COUNT;
        ASSERT_TRUE(ZQConsumer_get_source_for_queue(h, 2, &source));
        EXPECT_EQ(source, RECOVERY);
        EXPECT_FALSE(ZQConsumer_get_source_for_queue(h, 3, &source));
        ASSERT_TRUE(ZQConsumer_dispatch(h, 0, e));
        if (c.dispatch_error == nullptr)
            EXPECT_TRUE(init_no_error(e)) << init_description(e);
        else
            EXPECT_EQ(init_description(e), c.dispatch_error);

        Error_delete(e);
        ZQConsumer_delete(h);
    }
}

namespace {

// The event callback calls init on its own handle, with another consumer
// and with the one the handle owns; the test thread waits for it.
struct InitFromEventCallback {
    ZQConsumerHandle* h = nullptr;
    ZQConsumer* own = nullptr;
    ZQConsumer* other = nullptr;
    bool with_other = true;
    bool with_own = true;
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
    static void on_event(const Event*, void* closure) {
        auto* self = static_cast<InitFromEventCallback*>(closure);
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->done) return;
        self->with_other = init(self->h, self->other, false);
        self->with_own = init(self->h, self->own, true);
        self->done = true;
        self->returned.notify_all();
    }
};

// A fresh process: replacing the consumer from its own event thread joined
// that thread from itself.
void init_from_event_callback() {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    if (h == nullptr) std::exit(10);
    InitFromEventCallback callback;
    callback.h = h;
    callback.own = new ZQConsumer(0, 1);
    callback.other = new ZQConsumer(0, 3);
    if (!init(h, callback.own, false)) std::exit(11);
    ZQConsumer_event_cb(h, &InitFromEventCallback::on_event, &callback);
    ZQConsumer_connect_async(h);  // not authenticated: an event at once
    {
        std::unique_lock<std::mutex> lock(callback.lock);
        if (!callback.returned.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return callback.done; }))
            std::exit(12);
    }
    if (callback.with_other || callback.with_own) std::exit(13);
    // Both refused: the handle still drives its own consumer, with its
    // collector and one worker; the other consumer is still the caller's.
    ZQConsumer_event_cb(h, nullptr, nullptr);
    ErrorHandle* e = Error_new();
    ZQConsumer_DataSource source = DATASOURCE_COUNT;
    if (!ZQConsumer_get_source_for_queue(h, 1, &source) || source != RECOVERY) std::exit(14);
    if (!ZQConsumer_dispatch(h, 0, e) || !init_no_error(e)) std::exit(15);
    if (!ZQConsumer_connect(h, e)) std::exit(16);
    Error_ErrorCode code = ZQ_NO_ERROR;
    if (!Error_get_error_code(e, &code) || code != ZQ_E_INVAL) std::exit(17);
    Error_delete(e);
    delete callback.other;
    ZQConsumer_delete(h);
    std::exit(0);
}

}  // namespace

TEST(CConsumerInitDeathTest, InitFromTheEventCallbackChangesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(init_from_event_callback(), ::testing::ExitedWithCode(0), "");
}

namespace {

// The event callback is held while another thread's init replaces the
// consumer (and so destroys it, waiting for that callback); released, it
// calls init and ZQConsumer_delete on its handle, which still names the
// consumer being destroyed: both are refused.
struct CallbackDuringReplace {
    ZQConsumerHandle* h = nullptr;
    ZQConsumer* third = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool replacing = false;
    bool init_taken = true;
    bool done = false;
    static void on_event(const Event*, void* closure) {
        auto* self = static_cast<CallbackDuringReplace*>(closure);
        std::unique_lock<std::mutex> guard(self->lock);
        if (self->entered) return;
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait(guard, [&] { return self->replacing; });
        guard.unlock();
        // A pause for the replacing init to reach the old consumer's deletion.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool taken = init(self->h, self->third, false);
        ZQConsumer_delete(self->h);  // refused: a callback of that consumer
        guard.lock();
        self->init_taken = taken;
        self->done = true;
    }
};

// A fresh process: before, the handle named the new consumer while the old
// one was destroyed, so the callback's init destroyed the new one (and its
// delete the handle) under the replacing call.
void callback_during_replace() {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    if (h == nullptr) std::exit(10);
    CallbackDuringReplace callback;
    callback.h = h;
    callback.third = new ZQConsumer(0, 1);
    ZQConsumer_event_cb(h, &CallbackDuringReplace::on_event, &callback);
    ZQConsumer_connect_async(h);  // not authenticated: an event at once
    {
        std::unique_lock<std::mutex> lock(callback.lock);
        if (!callback.changed.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return callback.entered; }))
            std::exit(11);
        callback.replacing = true;
        callback.changed.notify_all();
    }
    // Returns once the old consumer is gone, its callback with it.
    if (!init(h, new ZQConsumer(0, 2), false)) std::exit(12);
    {
        std::lock_guard<std::mutex> lock(callback.lock);
        if (!callback.done) std::exit(13);
        if (callback.init_taken) std::exit(14);
    }
    // The handle drives the consumer it was given: two workers.
    ZQConsumer_DataSource source = DATASOURCE_COUNT;
    if (!ZQConsumer_get_source_for_queue(h, 2, &source) || source != RECOVERY) std::exit(15);
    delete callback.third;
    ZQConsumer_delete(h);
    std::exit(0);
}

}  // namespace

TEST(CConsumerInitDeathTest, CallbackOfTheConsumerBeingReplacedIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(callback_during_replace(), ::testing::ExitedWithCode(0), "");
}
