// The exit handler's work, run directly: it destroys the implementation of
// every consumer still alive (its threads joined, the notify-queue timer
// thread with the last queue) and leaves the facade, whose later
// destruction does nothing more; a consumer destroyed before is not touched.
#include "private/consumer/LiveConsumers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "LogMessage.h"
#include "ZQConsumer.h"
#include "consumer_peer_fixture.h"
#include "private/consumer/ConsumerAccess.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/delivery/NotifyQueue.h"
#include "qv_hang_guard.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "zmq_utils/ZmqMonitor.h"

using namespace Tervane::Quillora;

TEST(LiveConsumers, ShutDownAllDestroysLiveConsumersAndLeavesTheirFacades) {
    auto gone = std::make_unique<ZQConsumer>(0, 1);
    auto alive = std::make_unique<ZQConsumer>(0, 2);
    gone.reset();
    ASSERT_GT(MsgNotifyQueue::queue_count(), 0);
    LiveConsumers::shut_down_all();
    EXPECT_EQ(MsgNotifyQueue::queue_count(), 0);
    // Released: every call runs nothing.
    EXPECT_EQ(alive->stop().code(), Error::ZQ_E_SHUTDOWN);
    EXPECT_EQ(alive->stop().description(), "Consumer deleted");
    EXPECT_FALSE(alive->connected());
    alive.reset();  // as a static object's destructor would, after the handler
    // A consumer made afterwards works and is destroyed as usual.
    ZQConsumer later(0, 1);
    EXPECT_EQ(Error::NoError, later.stop());
}

// The exit handler's deletion of a logged-in consumer waits for its threads
// while the exiting thread holds vorn_global_lock_r (an application may call
// exit() under it) and while another thread logs under the logger's lock:
// none of the awaited threads needs either, so it ends.
TEST(LiveConsumersExit, ShutDownAllUnderTheGlobalLockEnds) {
    consumer_peer::ConsumerPeer cp(consumer_peer::ConsumerPeer::default_settings(), 1);
    ASSERT_EQ(Error::NoError, cp.log_in());
    std::atomic<bool> logging{true};
    // Records delivered under the logger's lock, as Logger::set_debug does.
    std::thread logger([&] {
        while (logging.load()) {
            vorn::Logger::set_debug(vorn::DEB_APP);
            vorn::Logger::clear_debug();
        }
    });
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread exiting([done] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        LiveConsumers::shut_down_all();
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        done->set_value();
    });
    const bool in_time = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    logging.store(false);
    logger.join();
    if (!in_time) {
        exiting.detach();
        FAIL() << "the exit handler's deletion did not end";
    }
    exiting.join();
    EXPECT_EQ(cp.consumer().stop().code(), Error::ZQ_E_SHUTDOWN);
}

// exit() on one thread while the consumer's event callback deletes it: the
// release waits for the callback to return, so the deletion inside it must
// wait for nothing; the handler frees the consumer once it is released.
TEST(LiveConsumersExit, ReleaseWhileTheEventCallbackDeletesTheConsumer) {
    struct Context {
        ZQConsumer* consumer = nullptr;
        std::atomic<bool> entered{false};
        std::atomic<bool> deleted{false};
    } context;
    context.consumer = new ZQConsumer(0, 1);
    context.consumer->event_cb(
        [](const Event&, void* closure) {
            auto* c = static_cast<Context*>(closure);
            c->entered.store(true);
            // The exit handler's release begins meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            delete c->consumer;
            c->deleted.store(true);
        },
        &context);
    context.consumer->connect_async();  // not authenticated: an event at once
    const auto until = std::chrono::steady_clock::now() + consumer_peer::WAIT;
    while (!context.entered.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(context.entered.load());
    {
        qv_test::HangGuard guard("the release during a deletion in the event callback", 20);
        LiveConsumers::shut_down_all();
    }
    EXPECT_TRUE(context.deleted.load());
    EXPECT_EQ(MsgNotifyQueue::queue_count(), 0);
}

// exit() while the deletion that the consumer's event callback handed to a
// thread of its own is under way: on the main thread once the callback has
// deleted it, or in that callback itself (the deletion then waits for the
// exiting thread: it is left running after the exit handler's bound). That
// deletion must not run on while the process's static objects go. A fresh
// process; a hang ends it by SIGALRM.
std::atomic<bool> g_deleted_in_callback{false};

void exit_during_a_handed_off_deletion(bool in_callback) {
    alarm(20);
    static ZQConsumer* consumer = nullptr;
    static bool exit_in_callback = false;
    exit_in_callback = in_callback;
    consumer = new ZQConsumer(0, 1);
    consumer->event_cb([](const Event&, void*) {
        delete consumer;
        if (exit_in_callback) std::exit(3);
        g_deleted_in_callback.store(true);
    });
    consumer->connect_async();  // not authenticated: an event at once
    for (;;) {
        if (g_deleted_in_callback.load()) {
            // Under the framework's global lock, as an application may exit:
            // the deletion waited for never takes it.
            pthread_mutex_lock(&vorn::vorn_global_lock_r);
            std::exit(3);
        }
        usleep(50);
    }
}

TEST(LiveConsumersDeathTest, ExitDuringADeletionHandedToItsOwnThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The race is lost only now and then: several processes.
    for (int i = 0; i < 20; ++i)
        EXPECT_EXIT(exit_during_a_handed_off_deletion(false), ::testing::ExitedWithCode(3), "");
}

// Left out under ThreadSanitizer: the process's static objects go while the
// deletion, left running, still has threads, on purpose.
TEST(LiveConsumersDeathTest, ExitInTheCallbackThatHandedItsDeletionOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_during_a_handed_off_deletion(true), ::testing::ExitedWithCode(3),
                "Process exits while a consumer's deletion is under way; its threads are left "
                "running");
}

// exit() on the main thread while the event callback runs, and a plain
// thread deletes the consumer during the exit handler's release: the
// deletion returns only once the release has ended, so never before the
// callback has returned. With vorn_global_lock_r held by the deleting thread
// and the callback waiting for that lock, the release gives the callback up
// after its bound and leaves the consumer running: the deletion then frees
// nothing and returns, and the callback goes on. Exit status 4 or 5: the
// deletion returned too early; a hang ends by SIGALRM.
void delete_on_a_plain_thread_during_exit(bool hold_global_lock) {
    alarm(20);
    static ZQConsumer* consumer = nullptr;
    static bool lock_held = false;
    static std::atomic<bool> entered{false};
    static std::atomic<bool> ended{false};
    lock_held = hold_global_lock;
    consumer = new ZQConsumer(0, 1);
    consumer->event_cb([](const Event&, void*) {
        if (entered.exchange(true)) return;
        if (lock_held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            pthread_mutex_lock(&vorn::vorn_global_lock_r);
            pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        ended.store(true);
    });
    consumer->connect_async();  // not authenticated: an event at once
    while (!entered.load()) usleep(100);
    std::thread([] {
        if (lock_held) pthread_mutex_lock(&vorn::vorn_global_lock_r);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto begun = std::chrono::steady_clock::now();
        delete consumer;
        if (!lock_held && !ended.load()) _exit(4);
        // Given up only after the release's bound for the callback.
        if (lock_held && std::chrono::steady_clock::now() - begun < std::chrono::seconds(2))
            _exit(5);
        if (lock_held) pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }).detach();
    std::exit(0);
}

TEST(LiveConsumersDeathTest, DeletionOnAPlainThreadWaitsForTheRelease) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(delete_on_a_plain_thread_during_exit(false), ::testing::ExitedWithCode(0), "");
}

TEST(LiveConsumersDeathTest, DeletionUnderTheGlobalLockWhileTheCallbackWaitsForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(delete_on_a_plain_thread_during_exit(true), ::testing::ExitedWithCode(0),
                "Process exits while the event callback of a live consumer runs on; its threads "
                "are left running");
}

// A consumer left running at exit (exit() on its command thread, in a
// logging callback) is still called while the process's static objects go
// and after: what its calls reach (the command ids, the monitor ids, the
// callback-thread set) must still be there. The calls begin in the
// program's own destructor function, which runs just before the library's
// static objects are destroyed, and go on until the process ends.
std::atomic<ZQConsumer*> g_left_running{nullptr};

__attribute__((destructor)) void call_the_consumer_left_running() {
    ZQConsumer* consumer = g_left_running.load();
    if (consumer == nullptr) return;
    std::thread([consumer] {
        for (;;) {
            consumer->stop_async();  // a command id, then queued for nobody
            ConsumerAccess::deletion_waits_for_current_thread(*consumer);  // the set
            qdx::ZmqMonitor monitor;                                       // a monitor id
        }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void exit_on_the_command_thread_then_call() {
    alarm(20);
    static ZQConsumer* consumer = nullptr;
    consumer = new ZQConsumer(0, 1);
    ZQConsumer::set_logging_callback([](const LogMessage* messages, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (messages[i].get_text().find("handling CONNECT") != std::string::npos) {
                g_left_running.store(consumer);
                std::exit(3);
            }
    });
    consumer->connect_async();  // not authenticated: refused on the command thread
    for (;;) pause();
}

TEST(LiveConsumersDeathTest, ConsumerLeftRunningIsCalledWhileTheStaticObjectsGo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Several processes: the calls must meet the destruction.
    for (int i = 0; i < 5; ++i)
        EXPECT_EXIT(exit_on_the_command_thread_then_call(), ::testing::ExitedWithCode(3), "");
}

// exit() on the main thread while a logging callback on the session renewal
// thread deletes the consumer: the release joins that thread, so the
// deletion there returns at once and the handler frees the consumer.
// Status 5: it waited; a hang ends by SIGALRM.
void delete_on_the_renewal_thread_during_exit() {
    alarm(25);
    static consumer_peer::ConsumerPeer* cp = nullptr;
    static ZQConsumer* consumer = nullptr;
    static std::atomic<bool> entered{false};
    // After the library's exit handler (registered with the first consumer).
    std::atexit([] { cp->peer().stop(); });
    cp = new consumer_peer::ConsumerPeer(consumer_peer::ConsumerPeer::default_settings(), 1);
    feed_peer::LoginKnobs knobs;
    knobs.session_seconds = 3;
    cp->peer().login().set_knobs(knobs);
    if (cp->authenticate() != Error::NoError) _exit(10);
    consumer = cp->release_consumer();
    ZQConsumer::set_logging_callback([](const LogMessage* messages, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (messages[i].get_text().find("Trying to renew") != std::string::npos &&
                !entered.exchange(true)) {
                // The exit handler's release begins meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                const auto begun = std::chrono::steady_clock::now();
                delete consumer;
                if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(2)) _exit(5);
                std::fprintf(stderr, "deleted on the renewal thread\n");
            }
    });
    while (!entered.load()) usleep(100);
    std::exit(0);
}

TEST(LiveConsumersDeathTest, DeletionOnTheRenewalThreadDuringTheRelease) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(delete_on_the_renewal_thread_during_exit(), ::testing::ExitedWithCode(0),
                "deleted on the renewal thread");
}

// exit() on the main thread while a logging callback on the command thread
// waits for vorn_global_lock_r, which a plain thread holds while it deletes
// the consumer during the release: the release joins the command thread, so
// the deletion gives the release up after a bound, frees nothing and
// returns; the lock then freed, the release ends. A hang ends by SIGALRM.
// Returns once a logging callback on the consumer's command thread is about
// to wait for vorn_global_lock_r; "left running" lines go to stderr.
void hold_the_command_thread_on_the_global_lock(ZQConsumer& consumer) {
    static std::atomic<bool> entered{false};
    ZQConsumer::set_logging_callback([](const LogMessage* messages, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const std::string text = messages[i].get_text();
            if (text.find("left running") != std::string::npos)
                std::fprintf(stderr, "%s\n", text.c_str());
            if (text.find("handling CONNECT") != std::string::npos && !entered.exchange(true)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                pthread_mutex_lock(&vorn::vorn_global_lock_r);
                pthread_mutex_unlock(&vorn::vorn_global_lock_r);
            }
        }
    });
    consumer.connect_async();  // not authenticated: refused on the command thread
    while (!entered.load()) usleep(100);
}

void delete_under_the_global_lock_while_the_command_thread_waits() {
    alarm(25);
    static ZQConsumer* consumer = nullptr;
    consumer = new ZQConsumer(0, 1);
    hold_the_command_thread_on_the_global_lock(*consumer);
    std::thread([] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        delete consumer;
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }).detach();
    std::exit(0);
}

TEST(LiveConsumersDeathTest, DeletionUnderTheGlobalLockWhileTheCommandThreadWaitsForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(delete_under_the_global_lock_while_the_command_thread_waits(),
                ::testing::ExitedWithCode(0),
                "A consumer deleted while the exit handler stops it does not stop in time; it is "
                "left running");
}

// A consumer whose deletion its event callback handed to a thread of its
// own, and a new consumer made in the very storage of the old facade while
// that deletion still runs: a logging callback on the old consumer's
// deletion thread is on none of the new one's threads.
namespace {
alignas(ZQConsumer) unsigned char g_facade[sizeof(ZQConsumer)];
std::atomic<ZQConsumer*> g_new_consumer{nullptr};
std::atomic<int> g_counted_as_its_own{0};
}  // namespace

TEST(LiveConsumers, ThreadsOfADeletedConsumerAreNoneOfALaterOneInItsPlace) {
    static std::atomic<bool> handed{false};
    static std::atomic<bool> deleting{false};
    auto* old_consumer = new (g_facade) ZQConsumer(0, 1);
    old_consumer->event_cb(
        [](const Event&, void* facade) {
            if (handed.exchange(true)) return;
            static_cast<ZQConsumer*>(facade)->~ZQConsumer();  // handed on
            deleting.store(true);
        },
        old_consumer);
    ZQConsumer::enable_verbose_logging();
    ZQConsumer::set_logging_callback([](const LogMessage*, size_t) {
        ZQConsumer* later = g_new_consumer.load();
        if (later != nullptr && ConsumerAccess::deletion_waits_for_current_thread(*later) &&
            !ZQConsumerImpl::get_impl(*later)->waits_for_current_thread())
            ++g_counted_as_its_own;
    });
    old_consumer->connect_async();  // not authenticated: an event at once
    const auto until = std::chrono::steady_clock::now() + consumer_peer::WAIT;
    while (!deleting.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(deleting.load());
    auto* later = new (g_facade) ZQConsumer(0, 1);
    g_new_consumer.store(later);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    g_new_consumer.store(nullptr);
    ZQConsumer::set_logging_callback(nullptr);
    ZQConsumer::disable_verbose_logging();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a callback under way
    later->~ZQConsumer();
    EXPECT_EQ(g_counted_as_its_own.load(), 0);
}

// A deletion under the global lock given up after the bound (as two tests
// above), then the same thread, still holding the lock, makes a new
// consumer in the storage of the facade it gave up and deletes it: the
// release under way is not that consumer's, so its deletion waits for
// nothing. Status 5: it waited for the other consumer's release.
void delete_a_new_consumer_in_the_place_of_one_given_up() {
    alarm(40);
    alignas(ZQConsumer) static unsigned char facade[sizeof(ZQConsumer)];
    static ZQConsumer* consumer = nullptr;
    consumer = new (facade) ZQConsumer(0, 1);
    hold_the_command_thread_on_the_global_lock(*consumer);
    std::thread([] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        consumer->~ZQConsumer();  // given up after the bound
        auto* later = new (facade) ZQConsumer(0, 1);
        const auto begun = std::chrono::steady_clock::now();
        later->~ZQConsumer();
        if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(2)) _exit(5);
        std::fprintf(stderr, "the new consumer deleted at once\n");
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }).detach();
    std::exit(0);
}

TEST(LiveConsumersDeathTest, NewConsumerInThePlaceOfOneGivenUpIsDeletedAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(delete_a_new_consumer_in_the_place_of_one_given_up(), ::testing::ExitedWithCode(0),
                "the new consumer deleted at once");
}
