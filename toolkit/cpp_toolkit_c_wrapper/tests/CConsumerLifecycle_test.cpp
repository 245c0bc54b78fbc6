// The end of a consumer handle's life against the loopback feed peer: a
// ZQConsumer_delete from the event callback or from a message callback is
// refused and leaves the handle working; a deletion while another thread
// waits in a synchronous call ends that call with ZQ_E_SHUTDOWN; a C program
// that ends with its consumer alive keeps its own exit status, also when it
// calls exit() on one of the consumer's threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../cpp/tests/consumer/consumer_peer_fixture.h"
#include "ZQConsumer.h"
#include "quillora/quillora.h"
#include "qv_log_capture.h"

namespace {

using consumer_peer::ConsumerPeer;
using Tervane::Quillora::ZQConsumer;

const char* const TOPIC = "1|FX|";
const char* const REFUSED =
    "ZQConsumer_delete refused inside a callback of the same consumer; delete it after the "
    "callback has returned";

Error_ErrorCode lifecycle_code(const ErrorHandle* e) {
    Error_ErrorCode c = ZQ_E_UNKNOWN;
    Error_get_error_code(e, &c);
    return c;
}

std::string lifecycle_description(const ErrorHandle* e) {
    const char* text = nullptr;
    return Error_get_description(e, &text) ? std::string(text) : std::string("<none>");
}

// The feed peer with its account (the C++ consumer it makes is destroyed at
// once) and one C handle, logged in.
class CConsumerLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        m_cp = std::make_unique<ConsumerPeer>(ConsumerPeer::default_settings(), 1);
        m_cp->destroy_consumer();
        m_h = ZQConsumer_new(0, 1);
        ASSERT_NE(m_h, nullptr);
        const consumer_peer::Account& a = m_cp->account();
        const std::string host = m_cp->peer().auth_address();
        const std::string counter = std::to_string(a.counter);
        const std::string dir = m_cp->dir();
        ASSERT_TRUE(ZQConsumer_authenticate(m_h, host.c_str(), a.user.c_str(), a.serial.c_str(),
                                            a.key_id.c_str(), a.key_hex.c_str(), counter.c_str(),
                                            dir.c_str(), false, m_e));
        ASSERT_EQ(lifecycle_code(m_e), ZQ_NO_ERROR) << lifecycle_description(m_e);
        ASSERT_TRUE(ZQConsumer_connect(m_h, m_e));
        ASSERT_EQ(lifecycle_code(m_e), ZQ_NO_ERROR) << lifecycle_description(m_e);
        ASSERT_TRUE(ZQConsumer_log_in_request_file(m_h, false, m_e));
        ASSERT_EQ(lifecycle_code(m_e), ZQ_NO_ERROR) << lifecycle_description(m_e);
    }
    void TearDown() override {
        ZQConsumer_delete(m_h);
        Error_delete(m_e);
        m_cp.reset();
    }

    std::unique_ptr<ConsumerPeer> m_cp;
    ZQConsumerHandle* m_h = nullptr;
    ErrorHandle* m_e = Error_new();
};

// What a message callback saw; the first call tries to delete the handle.
struct DeletingReceiver {
    ZQConsumerHandle* h = nullptr;
    int calls = 0;
    static void on_message(const char*, MD_Message* message, void* closure) {
        auto* self = static_cast<DeletingReceiver*>(closure);
        if (self->calls++ == 0) ZQConsumer_delete(self->h);
        int ignored = 0;
        MD_Message_get_int(message, 1, &ignored);  // the message is still readable
    }
};

TEST_F(CConsumerLifecycle, DeleteFromMessageCallbackIsRefused) {
    DeletingReceiver receiver;
    receiver.h = m_h;
    ZQConsumer_SocketType fd = 0;
    ASSERT_TRUE(ZQConsumer_register_callback(m_h, TOPIC, &DeletingReceiver::on_message, &receiver,
                                             &fd, m_e));
    ASSERT_EQ(lifecycle_code(m_e), ZQ_NO_ERROR) << lifecycle_description(m_e);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    ASSERT_TRUE(ZQConsumer_subscribe(m_h, TOPIC, NO_SNAPSHOT, LIVE, m_e));
    ASSERT_EQ(lifecycle_code(m_e), ZQ_NO_ERROR) << lifecycle_description(m_e);
    // Dispatch goes on after the refused deletion, and so does the handle.
    const auto until = std::chrono::steady_clock::now() + consumer_peer::WAIT;
    while (receiver.calls < 3 && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(ZQConsumer_dispatch(m_h, 50, m_e));
        ASSERT_EQ(lifecycle_code(m_e), ZQ_NO_ERROR) << lifecycle_description(m_e);
    }
    EXPECT_GE(receiver.calls, 3);
    bool subscribed = false;
    EXPECT_TRUE(ZQConsumer_is_subscribed(m_h, TOPIC, &subscribed));
    EXPECT_TRUE(subscribed);
    ZQConsumer_delete(m_h);  // from the application's thread: done
    m_h = nullptr;
    EXPECT_EQ(std::count(log.lines().begin(), log.lines().end(), REFUSED), 1);
}

// The event callback tries to delete its consumer; the test thread waits
// until the callback has returned.
struct DeletingEventCallback {
    ZQConsumerHandle* h = nullptr;
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
    static void on_event(const Event*, void* closure) {
        auto* self = static_cast<DeletingEventCallback*>(closure);
        ZQConsumer_delete(self->h);
        std::lock_guard<std::mutex> guard(self->lock);
        self->done = true;
        self->returned.notify_all();
    }
};

// A fresh process: today's fault is a std::terminate of the whole process.
void delete_from_event_callback() {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    if (h == nullptr) std::exit(10);
    DeletingEventCallback callback;
    callback.h = h;
    ZQConsumer_event_cb(h, &DeletingEventCallback::on_event, &callback);
    ZQConsumer_connect_async(h);  // not authenticated: an event at once
    {
        std::unique_lock<std::mutex> lock(callback.lock);
        if (!callback.returned.wait_for(lock, consumer_peer::WAIT, [&] { return callback.done; }))
            std::exit(11);
    }
    // Still a working handle: a synchronous call from this thread runs.
    ErrorHandle* e = Error_new();
    ZQConsumer_event_cb(h, nullptr, nullptr);
    if (!ZQConsumer_connect(h, e) || lifecycle_code(e) != ZQ_E_INVAL) std::exit(12);
    Error_delete(e);
    ZQConsumer_delete(h);
    std::exit(0);
}

TEST(CConsumerLifecycleDeathTest, DeleteFromEventCallbackIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(delete_from_event_callback(), ::testing::ExitedWithCode(0), REFUSED);
}

// A logging callback on the consumer's heartbeat thread tries to delete its
// consumer (the deletion would join that thread): refused, and the handle
// goes on working.
struct HeartbeatDeleter {
    static ZQConsumerHandle* h;
    static std::atomic<int> tries;
    static std::atomic<int> refusals;
    static void on_log(const LogMessage* message) {
        const char* text = nullptr;
        if (LogMessage_get_text(message, &text) && text != nullptr) {
            if (std::strstr(text, REFUSED) != nullptr) refusals++;
            if (std::strstr(text, "Created heartbeat with id") != nullptr && tries++ == 0)
                ZQConsumer_delete(h);
        }
        LogMessage_delete(const_cast<LogMessageHandle*>(message));
    }
};
ZQConsumerHandle* HeartbeatDeleter::h = nullptr;
std::atomic<int> HeartbeatDeleter::tries{0};
std::atomic<int> HeartbeatDeleter::refusals{0};

TEST_F(CConsumerLifecycle, DeleteFromALoggingCallbackOnTheHeartbeatThreadIsRefused) {
    HeartbeatDeleter::h = m_h;
    ASSERT_TRUE(ZQConsumer_set_heartbeat_interval_sec(m_h, 1));
    ZQConsumer_enable_verbose_logging();
    ZQConsumer_set_logging_callback(&HeartbeatDeleter::on_log);
    const auto until = std::chrono::steady_clock::now() + consumer_peer::WAIT;
    while (HeartbeatDeleter::refusals.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ZQConsumer_set_logging_callback(nullptr);
    ZQConsumer_disable_verbose_logging();
    EXPECT_EQ(HeartbeatDeleter::refusals.load(), 1);
    bool logged_in = false;
    EXPECT_TRUE(ZQConsumer_logged_in(m_h, &logged_in));
    EXPECT_TRUE(logged_in);
}

TEST_F(CConsumerLifecycle, DeleteEndsAWaitingSynchronousCall) {
    m_cp->peer().bus().knobs().change([](feed_peer::BusFailures& f) { f.mute_subscribe = true; });
    // A safety net only: the deletion ends the wait long before.
    ASSERT_TRUE(ZQConsumer_set_timeout_sec(m_h, 30));
    ErrorHandle* waiter_error = Error_new();
    std::thread waiter([&] { ZQConsumer_subscribe(m_h, TOPIC, NO_SNAPSHOT, LIVE, waiter_error); });
    // The request reached the silent server: the waiter is inside.
    ASSERT_TRUE(m_cp->peer().bus().knobs().wait_muted(1, consumer_peer::WAIT));
    ZQConsumer_delete(m_h);
    m_h = nullptr;
    waiter.join();
    EXPECT_EQ(lifecycle_code(waiter_error), ZQ_E_SHUTDOWN);
    EXPECT_EQ(lifecycle_description(waiter_error), "Consumer deleted during SUBSCRIBE");
    Error_delete(waiter_error);
}

// Runs the exiting C program against this process's peer; its status, or
// -1 when it could not run. A child that has not ended within LIMIT (it
// hangs) is killed: -2.
int run_exit_child(ConsumerPeer& cp, const char* mode) {
    constexpr std::chrono::seconds LIMIT{30};
    const consumer_peer::Account& a = cp.account();
    const std::vector<std::string> args = {
        QV_C_EXIT_CHILD, mode,      cp.peer().auth_address(),  a.user,   a.serial,
        a.key_id,        a.key_hex, std::to_string(a.counter), cp.dir(), TOPIC};
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

// A fresh peer (with `settings`, then `prepare`d) and account per run: each
// child logs in anew. The child's status.
int exit_child_status(const char* mode,
                      feed_peer::FeedPeerSettings settings = ConsumerPeer::default_settings(),
                      const std::function<void(ConsumerPeer&)>& prepare = nullptr) {
    ConsumerPeer cp(settings, 1);
    cp.destroy_consumer();
    if (prepare) prepare(cp);
    std::filesystem::create_directories(std::filesystem::path(cp.dir()) / "etc");
    return run_exit_child(cp, mode);
}

TEST(CConsumerLifecycleExit, ProgramEndingWithALiveConsumerKeepsItsStatus) {
    // "callback": exit(3) on the consumer's event thread, which is left to
    // end with the process while the rest of the consumer is stopped.
    for (const char* mode : {"exit", "return", "callback"}) {
        SCOPED_TRACE(mode);
        const int status = exit_child_status(mode);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 3);
    }
}

// The status of the exiting program for each case; a child that hangs
// (waiting for the exiting thread or a lock it holds) fails its case.
struct ExitCase {
    const char* mode;
    feed_peer::FeedPeerSettings settings;
    std::function<void(ConsumerPeer&)> prepare;
};
void expect_exit_status_3(const std::vector<ExitCase>& cases) {
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const int status = exit_child_status(c.mode, c.settings, c.prepare);
        EXPECT_NE(status, -2) << "the program did not end";
        EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 3)
            << "status " << status;
    }
}

// exit() in a logging callback on the heartbeat thread (it must not join
// itself) or on the collector's thread (it must not wait for itself): that
// thread is left to end with the process, the rest of the consumer stops.
TEST(CConsumerLifecycleExit, ExitOnTheHeartbeatOrPollThreadKeepsTheStatus) {
    feed_peer::FeedPeerSettings slow = ConsumerPeer::default_settings();
    // Updates further apart than a burst's quiet second: each unrouted one
    // is reported on its own, soon after it came.
    slow.bus.updates_per_second = 0.7;
    expect_exit_status_3(
        {{"heartbeat", ConsumerPeer::default_settings(), nullptr}, {"poll", slow, nullptr}});
}

// exit() in a logging callback on a connection monitor (under the
// connection-change lock, joined by its channel thread), on the renewal
// thread (under the session lock), on the toolkit timer thread (under the
// engine's time-out guard), on the command thread or a channel thread; or
// on a thread inside one of the consumer's calls (a logging callback of its
// own synchronous call, a message callback of its dispatch); or while
// another thread's call never returns: the consumer is left running and the
// program ends with its status. Left out under ThreadSanitizer: the
// process's static objects go while the consumer's threads still run, on
// purpose.
TEST(CConsumerLifecycleExit, ExitOnAThreadLeftRunningKeepsTheStatus) {
    const auto short_session = [](ConsumerPeer& cp) {
        feed_peer::LoginKnobs knobs;
        knobs.session_seconds = 3;
        cp.peer().login().set_knobs(knobs);
    };
    const auto mute_subscribe = [](ConsumerPeer& cp) {
        feed_peer::BusFailures failures;
        failures.mute_subscribe = true;
        cp.peer().bus().knobs().set(failures);
    };
    const auto slow_login = [](ConsumerPeer& cp) {
        feed_peer::LoginKnobs knobs;
        knobs.login_delay = std::chrono::seconds(3);
        cp.peer().login().set_knobs(knobs);
    };
    expect_exit_status_3({{"monitor", ConsumerPeer::default_settings(), nullptr},
                          {"renewal", ConsumerPeer::default_settings(), short_session},
                          {"timer", ConsumerPeer::default_settings(), mute_subscribe},
                          {"command", ConsumerPeer::default_settings(), nullptr},
                          {"channel", ConsumerPeer::default_settings(), nullptr},
                          {"sync", ConsumerPeer::default_settings(), slow_login},
                          {"message", ConsumerPeer::default_settings(), nullptr},
                          {"stuck", ConsumerPeer::default_settings(), mute_subscribe}});
}

// What an atexit handler registered before the first consumer and a static
// object built before it do with the consumers at exit, after the library's
// exit handler released them: every form of both interfaces runs nothing
// and answers as for a deleted consumer; the static object then deletes
// them.
struct LateUse {
    ZQConsumer* cpp = nullptr;
    ZQConsumerHandle* c = nullptr;

    void use(const char* who) const {
        const Tervane::Quillora::Error sync = cpp->connect();
        cpp->connect_async();
        cpp->subscribe_async(TOPIC, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE);
        const bool queries = cpp->connected() || cpp->logged_in() || cpp->is_subscribed(TOPIC) ||
                             cpp->timeout_sec() != 0;
        ErrorHandle* e = Error_new();
        const bool c_sync = ZQConsumer_connect(c, e);
        ZQConsumer_connect_async(c);
        bool connected = true;
        const bool c_query = ZQConsumer_connected(c, &connected);
        std::fprintf(stderr, "%s: %d %s; %d; %d %d %s; %d %d\n", who, sync.code(),
                     sync.description().c_str(), queries, c_sync, lifecycle_code(e),
                     lifecycle_description(e).c_str(), c_query, connected);
        Error_delete(e);
    }
};
LateUse g_late;

struct LateStatic {
    ~LateStatic() {
        if (g_late.cpp == nullptr) return;
        g_late.use("static");
        delete g_late.cpp;
        ZQConsumer_delete(g_late.c);
    }
};

void use_in_earlier_atexit_handler() { g_late.use("atexit"); }

void exit_with_consumers_used_late() {
    static LateStatic late_static;  // built, so destroyed, before the library's handler
    std::atexit(use_in_earlier_atexit_handler);
    g_late.cpp = new ZQConsumer(0, 1);
    g_late.c = ZQConsumer_new(0, 1);
    if (g_late.c == nullptr) std::_Exit(10);
    std::exit(3);
}

TEST(CConsumerLifecycleDeathTest, ConsumersUsedAfterTheExitHandlerRunNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // ZQ_E_SHUTDOWN (12) "Consumer deleted"; queries false.
    EXPECT_EXIT(exit_with_consumers_used_late(), ::testing::ExitedWithCode(3),
                "atexit: 12 Consumer deleted; 0; 1 12 Consumer deleted; 1 0\n"
                "(.|\n)*static: 12 Consumer deleted; 0; 1 12 Consumer deleted; 1 0\n");
}

// exit() on the main thread while the event callback runs, and a plain
// thread calls ZQConsumer_delete during the exit handler's release: it
// returns only after the callback has ended, so the program may free the
// callback's closure then. Status 4: it returned while the callback still
// ran.
struct SlowEventClosure {
    std::atomic<bool> entered{false};
    std::atomic<bool> ended{false};
    static void on_event(const EventHandle*, void* closure) {
        auto* self = static_cast<SlowEventClosure*>(closure);
        if (self->entered.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        self->ended.store(true);
    }
};

void c_delete_on_a_plain_thread_during_exit() {
    alarm(20);
    static ZQConsumerHandle* h = nullptr;
    static SlowEventClosure* closure = nullptr;
    h = ZQConsumer_new(0, 1);
    if (h == nullptr) std::_Exit(10);
    closure = new SlowEventClosure();
    ZQConsumer_event_cb(h, &SlowEventClosure::on_event, closure);
    ZQConsumer_connect_async(h);  // not authenticated: an event at once
    while (!closure->entered.load()) usleep(100);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ZQConsumer_delete(h);
        if (!closure->ended.load()) _exit(4);
        delete closure;
    }).detach();
    std::exit(0);
}

TEST(CConsumerLifecycleDeathTest, DeleteOnAPlainThreadDuringExitWaitsForTheCallback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(c_delete_on_a_plain_thread_during_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
