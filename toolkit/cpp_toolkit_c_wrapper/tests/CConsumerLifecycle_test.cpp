// The end of a consumer handle's life against the loopback feed peer: a
// ZQConsumer_delete from the event callback or from a message callback is
// refused and leaves the handle working; a deletion while another thread
// waits in a synchronous call ends that call with ZQ_E_SHUTDOWN; a C program
// that ends with its consumer alive keeps its own exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../cpp/tests/consumer/consumer_peer_fixture.h"
#include "quillora/quillora.h"
#include "qv_log_capture.h"

namespace {

using consumer_peer::ConsumerPeer;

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

// Runs the exiting C program against this process's peer; its status.
int run_exit_child(ConsumerPeer& cp, const char* mode) {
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
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

TEST(CConsumerLifecycleExit, ProgramEndingWithALiveConsumerKeepsItsStatus) {
    // "callback": exit(3) on the consumer's event thread, which is left to
    // end with the process while the rest of the consumer is stopped.
    for (const char* mode : {"exit", "return", "callback"}) {
        SCOPED_TRACE(mode);
        // A fresh peer and account per run: each child logs in anew.
        ConsumerPeer cp(ConsumerPeer::default_settings(), 1);
        cp.destroy_consumer();
        std::filesystem::create_directories(std::filesystem::path(cp.dir()) / "etc");
        const int status = run_exit_child(cp, mode);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 3);
    }
}

}  // namespace
