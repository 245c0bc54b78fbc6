// The consumer object without a feed: how many workers and data queues it
// builds, which of its threads refuse synchronous calls, stop and
// stop_async, the in-house flag of its configuration file, and that
// building and destroying consumers again and again leaves no thread or
// descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ZQConsumer.h"
#include "consumer_peer_fixture.h"
#include "private/channels/ControlChannel.h"
#include "private/channels/RecoveryChannel.h"
#include "private/channels/Worker.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/engine/Command.h"
#include "qv_test_util.h"

using namespace Tervane::Quillora;
using consumer_peer::EventRecorder;
using consumer_peer::WAIT;

namespace {

size_t entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}
size_t threads() { return entries("/proc/self/task"); }
size_t descriptors() { return entries("/proc/self/fd"); }

// Waits up to WAIT for the thread count to fall to `limit`.
size_t threads_settled(size_t limit) {
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (threads() > limit && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return threads();
}

// The thread count once a consumer came and went: waits for it to fall
// back to the count before that consumer (the sanitizer runtime's own
// threads included). Should a first consumer start a process-wide thread
// that stays (logger, notify-queue timer), the wait runs out after WAIT and
// the count includes that thread.
size_t threads_after_warm_up() {
    const size_t idle = threads();
    { ZQConsumer warm_up(0, 2); }
    return threads_settled(idle);
}

bool registered(std::thread::id id) { return Command::s_callback_threads.contains(id); }

}  // namespace

TEST(ConsumerFacade, WorkerCountsAndDataQueues) {
    const struct {
        int asked;
        size_t workers;
    } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        ZQConsumer consumer(7, c.asked);
        ZQConsumerImpl* impl = ZQConsumerImpl::get_impl(consumer);
        ASSERT_EQ(c.workers, impl->workers().size());
        const std::vector<SourcedDataQueue> queues = impl->get_data_queues();
        ASSERT_EQ(c.workers + 1, queues.size());
        for (size_t i = 0; i < c.workers; ++i) {
            EXPECT_EQ(ZQConsumer::MARKET, queues[i].get_source());
            EXPECT_EQ(impl->workers()[i]->get_fd(), queues[i].get_fd());
        }
        EXPECT_EQ(ZQConsumer::RECOVERY, queues.back().get_source());
        EXPECT_EQ(impl->recovery_channel().get_fd(), queues.back().get_fd());
    }
}

TEST(ConsumerFacade, FirstArgumentIgnoredAndHighWaterMarkDefaultsToZero) {
    ZQConsumer three(7, 2, 0), two(0, 2), limited(0, 2, 500);
    EXPECT_EQ(0, ZQConsumerImpl::get_impl(three)->high_watermark());
    EXPECT_EQ(0, ZQConsumerImpl::get_impl(two)->high_watermark());
    EXPECT_EQ(500, ZQConsumerImpl::get_impl(limited)->high_watermark());
    EXPECT_EQ(ZQConsumerImpl::get_impl(three)->workers().size(),
              ZQConsumerImpl::get_impl(two)->workers().size());
}

TEST(ConsumerFacade, ChannelThreadsAreRegisteredUntilDestroyed) {
    std::vector<std::thread::id> ids;
    {
        ZQConsumer consumer(0, 3);
        ZQConsumerImpl* impl = ZQConsumerImpl::get_impl(consumer);
        ids.push_back(impl->control_channel().thread_id());
        ids.push_back(impl->recovery_channel().thread_id());
        for (const auto& w : impl->workers()) ids.push_back(w->thread_id());
        for (std::thread::id id : ids) EXPECT_TRUE(registered(id));
        EXPECT_FALSE(registered(std::this_thread::get_id()));
    }
    for (std::thread::id id : ids) EXPECT_FALSE(registered(id));
}

TEST(ConsumerFacade, SynchronousCallRefusedOnRegisteredThreadAcceptedOnEventThread) {
    ZQConsumer consumer(0, 1);
    // A registered thread is refused at once.
    Error refused;
    std::thread([&] {
        Command::register_callback_thread();
        refused = consumer.stop();
    }).join();
    EXPECT_EQ(Error(Error::ZQ_E_INVAL,
                    "Can not call synchronous ZQConsumer methods from callback threads"),
              refused);

    // The event thread is not registered: a synchronous call from an event
    // callback runs.
    struct Ctx {
        ZQConsumer* consumer;
        std::promise<Error> inner;
        std::atomic<bool> once{false};
    } ctx{&consumer, {}, {}};
    consumer.event_cb(
        [](const Event& event, void* closure) {
            auto* c = static_cast<Ctx*>(closure);
            if (event.type() == Event::STOP && !c->once.exchange(true))
                c->inner.set_value(c->consumer->stop());
        },
        &ctx);
    std::future<Error> inner = ctx.inner.get_future();
    consumer.stop_async();
    ASSERT_EQ(std::future_status::ready, inner.wait_for(WAIT));
    EXPECT_EQ(Error::NoError, inner.get());
}

TEST(ConsumerFacade, StopAndStopAsync) {
    ZQConsumer consumer(0, 1);
    EventRecorder events;
    consumer.event_cb(&EventRecorder::callback, &events);
    EXPECT_EQ(Error::NoError, consumer.stop());
    EXPECT_FALSE(consumer.authenticated());
    EXPECT_FALSE(consumer.connected());

    // With time-out 0 (no timer) as well.
    consumer.timeout_sec(ZQConsumer::NO_TIMEOUT);
    EXPECT_EQ(Error::NoError, consumer.stop());
    consumer.stop_async();
    const auto stops = events.wait_for(Event::STOP);
    ASSERT_EQ(1u, stops.size());
    EXPECT_EQ(Error::NoError, stops[0].error);
    EXPECT_EQ("", stops[0].all_values);
}

TEST(ConsumerFacade, InhouseFlagFromConfigurationFile) {
    qv_test::TempDir dir;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory("etc");
    {
        ZQConsumer consumer(0, 1);
        EXPECT_FALSE(ZQConsumerImpl::get_impl(consumer)->inhouse());
    }
    std::ofstream("etc/hxqzq.cfg") << "ZQConsumer.inhouse = true\nOther.key = 1\n";
    {
        ZQConsumer consumer(0, 1);
        EXPECT_TRUE(ZQConsumerImpl::get_impl(consumer)->inhouse());
    }
    std::filesystem::current_path(old);
}

TEST(ConsumerFacade, DestroyRightAfterConstructionLeavesNoThread) {
    const size_t before = threads_after_warm_up();
    const auto started = std::chrono::steady_clock::now();
    { ZQConsumer consumer(0, 4); }
    // Every wait of the stopped threads is one second at most, and they
    // stop side by side.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(before, threads_settled(before));
}

TEST(ConsumerFacade, HundredConsumersLeaveNoThreadsOrDescriptors) {
    const size_t threads_before = threads_after_warm_up();
    const size_t fds_before = descriptors();
    // Ten at a time, each destroyed on its own thread, a hundred in all.
    for (int round = 0; round < 10; ++round) {
        std::vector<std::unique_ptr<ZQConsumer>> consumers;
        for (int i = 0; i < 10; ++i) consumers.push_back(std::make_unique<ZQConsumer>(0, 2));
        std::vector<std::thread> deleters;
        for (auto& c : consumers) deleters.emplace_back([&c] { c.reset(); });
        for (std::thread& t : deleters) t.join();
    }
    EXPECT_EQ(threads_before, threads_settled(threads_before));
    EXPECT_EQ(fds_before, descriptors());
}
