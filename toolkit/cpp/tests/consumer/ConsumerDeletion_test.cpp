// Deleting a consumer at awkward moments, against the loopback feed peer:
// while a SUBSCRIBE's time-out runs on the timer thread, from inside a
// callback that runs on one of the consumer's own threads (a synchronous
// logging callback on a channel thread, the event callback) and from a
// logging callback inside its own synchronous call. Each deletion returns,
// and the consumer's threads and queues are gone soon after.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "ZQConsumer.h"
#include "consumer_peer_fixture.h"
#include "private/delivery/NotifyQueue.h"
#include "qv_hang_guard.h"
#include "qv_thread_dump.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_mutex.h"

using namespace Tervane::Quillora;
using consumer_peer::ConsumerPeer;

namespace {

// A log sink that runs `on_line` on the logging thread for the first record
// containing `text`; every record is delivered on the thread that logs it
// (no writer thread in this process).
struct LineHook {
    static const char* text;
    static std::function<void()> on_line;
    static std::atomic<bool> seen;
    static void sink(const vorn::Logger::Message* records, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (std::strstr(records[i].m_msg.c_str(), text) != nullptr && !seen.exchange(true))
                on_line();
    }
};
const char* LineHook::text = "";
std::function<void()> LineHook::on_line;
std::atomic<bool> LineHook::seen{false};

class ScopedLineHook {
public:
    ScopedLineHook(const char* text, std::function<void()> on_line) {
        LineHook::text = text;
        LineHook::on_line = std::move(on_line);
        LineHook::seen.store(false);
        m_old = vorn::Logger::set_log_sink(&LineHook::sink);
    }
    ~ScopedLineHook() { vorn::Logger::set_log_sink(m_old); }

private:
    vorn::Logger::LoggingFunction m_old = nullptr;
};

// A wait that runs out shows where every thread is (once per process: the
// later ones would show the same threads).
bool wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + consumer_peer::WAIT;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done()) return true;
    static std::atomic<bool> dumped{false};
    if (!dumped.exchange(true)) qv_test::dump_thread_stacks();
    return false;
}

}  // namespace

// The time-out's ERROR line is written on the timer thread before its hook
// gives up the subscription's grant through the engine: holding it there
// lets the deletion run past its threads up to the engine's destruction,
// which waits for the time-out; the hook then still finds the engine.
TEST(ConsumerDeletion, DeletionWhileASubscribeTimesOut) {
    ConsumerPeer cp(ConsumerPeer::default_settings(), 1);
    ASSERT_EQ(Error::NoError, cp.log_in());
    cp.peer().bus().knobs().change([](feed_peer::BusFailures& f) { f.mute_subscribe = true; });
    cp.consumer().timeout_sec(1);
    std::atomic<bool> timing_out{false};
    ScopedLineHook hook("Timed out in SUBSCRIBE", [&] {
        timing_out.store(true);
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    cp.consumer().subscribe_async("1|FX|", ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE);
    ASSERT_TRUE(wait_until([&] { return timing_out.load(); }));
    {
        // Under the framework's global lock, as an application may delete:
        // the time-out waited for never takes it.
        qv_test::HangGuard guard("the deletion during a SUBSCRIBE time-out", 20);
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        cp.destroy_consumer();
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }
    EXPECT_EQ(MsgNotifyQueue::queue_count(), 0);
}

// A deletion inside a callback on one of the consumer's own threads would
// wait for that thread (join it, or wait for the reply it is preparing): it
// returns at once, and a thread of the consumer's own finishes it once the
// callback has returned.
TEST(ConsumerDeletion, DeletionFromACallbackOnAConsumerThread) {
    {
        SCOPED_TRACE("a logging callback on the control channel's thread, during a connect");
        ConsumerPeer cp(ConsumerPeer::default_settings(), 1);
        ASSERT_EQ(Error::NoError, cp.authenticate());
        std::atomic<bool> deleted{false};
        // Handed over first: the channel thread deletes it, which this
        // thread cannot be seen to order (the request goes through ZeroMQ).
        ZQConsumer* const consumer = cp.release_consumer();
        ScopedLineHook hook("Control channel connected to ", [&] {
            qv_test::HangGuard guard("the deletion on the control channel's thread", 20);
            delete consumer;
            deleted.store(true);
        });
        // The connect itself is sent away by the deletion or completes.
        const Error e = consumer->connect();
        EXPECT_TRUE(e == Error::NoError || e.code() == Error::ZQ_E_SHUTDOWN) << e.description();
        EXPECT_TRUE(wait_until([&] { return deleted.load(); }));
        EXPECT_TRUE(wait_until([] { return MsgNotifyQueue::queue_count() == 0; }));
    }
    {
        SCOPED_TRACE("the event callback");
        ConsumerPeer cp(ConsumerPeer::default_settings(), 1);
        std::atomic<bool> deleted{false};
        struct Context {
            ConsumerPeer* cp;
            std::atomic<bool>* deleted;
        } context{&cp, &deleted};
        cp.consumer().event_cb(
            [](const Event&, void* closure) {
                auto* c = static_cast<Context*>(closure);
                qv_test::HangGuard guard("the deletion on the event thread", 20);
                c->cp->destroy_consumer();
                c->deleted->store(true);
            },
            &context);
        cp.consumer().connect_async();  // not authenticated: an event at once
        EXPECT_TRUE(wait_until([&] { return deleted.load(); }));
        EXPECT_TRUE(wait_until([] { return MsgNotifyQueue::queue_count() == 0; }));
    }
}

// The connect's time-out line is written on the calling thread inside the
// synchronous call; its logging callback deletes the consumer. The call
// still returns its time-out, reading nothing of the deleted facade.
TEST(ConsumerDeletion, DeletionInsideItsOwnSynchronousCall) {
    ConsumerPeer cp(ConsumerPeer::default_settings(), 1);
    // A control endpoint nothing listens on: the connect never completes.
    const std::string login = cp.peer().login().address();
    std::ofstream("endpoints_override.cfg")
        << R"({"broadcast_host":"tcp://127.0.0.1","broadcast_control":"tcp://127.0.0.1:9",)"
        << R"("broadcast_recovery":"tcp://127.0.0.1:9","otp_auth_host":")" << login
        << R"(","otp_auth_service":"/otp/login","tarn_auth_host":")" << login
        << R"(","tarn_auth_service":"/tarn/token"})";
    ASSERT_EQ(Error::NoError, cp.authenticate());
    cp.consumer().timeout_sec(1);
    ScopedLineHook hook("Timed out in CONNECT", [&] {
        qv_test::HangGuard guard("the deletion inside its own call", 20);
        cp.destroy_consumer();
    });
    ZQConsumer& consumer = cp.consumer();
    EXPECT_EQ(consumer.connect().code(), Error::ZQ_E_TIMEOUT);
    EXPECT_TRUE(wait_until([] { return MsgNotifyQueue::queue_count() == 0; }));
}
