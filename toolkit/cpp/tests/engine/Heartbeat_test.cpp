// Heartbeat: sending while logged in, a reply, a missing reply (reset, no
// pending entry left), a failed send before any reply, interval 0 and a
// prompt stop.
#include "private/engine/Heartbeat.h"

#include <gtest/gtest.h>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"

using namespace Tervane::Quillora;

namespace {

// A consumer stand-in: settings, a send that records the command, and the
// last-heartbeat time kept as the recoverer would.
class FakeHost : public HeartbeatHost {
public:
    // The flags and times set by a test are atomic, as the heartbeat thread reads them while the
    // test thread changes them.
    bool logged_in() const override { return m_logged_in.load(); }
    uint32_t heartbeat_timeout_sec() const override { return m_timeout.load(); }
    uint32_t heartbeat_interval_sec() const override { return m_interval.load(); }
    EventHandler get_event_handler() const override { return EventHandler(); }
    // The command is recorded before the error is returned, so failed sends show up in m_sent too.
    Error send_heartbeat(const Command::ptr& cmd) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sent.push_back(cmd);
        m_cv.notify_all();
        return m_send_error;
    }
    std::chrono::system_clock::time_point last_heartbeat_time() const override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_last;
    }
    boost::uuids::uuid connection_id() const override { return boost::uuids::nil_uuid(); }
    // Logging out along with the reset keeps the heartbeat from sending again, so a test can wait
    // for exactly one reset.
    void reset_connection() override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_resets;
        m_logged_in.store(false);
        m_cv.notify_all();
    }
    // Runs the condition with m_lock held. It must read the fields directly: calling
    // last_heartbeat_time() from it would lock the same non-recursive mutex twice. Returns false
    // if the condition is still unmet after 10 seconds.
    bool wait(const std::function<bool()>& ready) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::seconds(10), ready);
    }

    std::atomic<bool> m_logged_in{true};
    std::atomic<uint32_t> m_timeout{2};
    std::atomic<uint32_t> m_interval{5};
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Command::ptr> m_sent;
    Error m_send_error;
    // The epoch means that no reply has arrived yet.
    std::chrono::system_clock::time_point m_last{};
    int m_resets = 0;
};

class HeartbeatTest : public ::testing::Test {
protected:
    // Wires the engine and the heartbeat to the host. Tests set the host's plain fields before
    // calling this, while no other thread reads them. Both handlers are in place before the
    // threads start, and the command thread starts ahead of the heartbeat that hands it work.
    void start() {
        CommandEngine::Hooks hooks;
        hooks.on_complete = [this](const Command::ptr& cmd) {
            // Only a heartbeat that completed without error moves the time; one that timed out
            // must not look like a reply.
            if (cmd->m_type == Command::HEARTBEAT && cmd->m_error == Error::NoError) {
                std::lock_guard<std::mutex> lock(m_host.m_lock);
                m_host.m_last = std::chrono::system_clock::now();
            }
        };
        m_engine.reset(new CommandEngine(m_timers, hooks));
        m_heartbeat.reset(new Heartbeat(m_host, *m_engine));
        m_heartbeat->register_handler();
        // Replies are signalled on the command thread, as server messages are.
        m_engine->set_handler(Command::STOP, [this](const Command::ptr&) {
            // STOP serves as a way to run a test's own code on the command thread. The check
            // matters because calling an empty std::function throws.
            if (m_on_command_thread) m_on_command_thread();
        });
        m_engine->start();
        m_heartbeat->start();
    }
    // The consumer's order: heartbeat thread, then command thread, then
    // release (the handler refers to the heartbeat).
    void TearDown() override {
        // Null when a test ends before start(). Some tests have stopped both already, so a second
        // stop has to be harmless.
        if (m_heartbeat) m_heartbeat->stop();
        if (m_engine) m_engine->stop();
        m_heartbeat.reset();
        m_engine.reset();
    }

    // Declared first and so destroyed last: the heartbeat holds a reference to the host, and the
    // engine's completion hook writes to it.
    FakeHost m_host;
    TimerManager::ptr m_timers = std::make_shared<TimerManager>();
    std::unique_ptr<CommandEngine> m_engine;
    std::unique_ptr<Heartbeat> m_heartbeat;
    std::function<void()> m_on_command_thread;
};

}  // namespace

TEST_F(HeartbeatTest, ReplyCompletesAndMovesLastHeartbeat) {
    start();
    ASSERT_TRUE(m_host.wait([&] { return !m_host.m_sent.empty(); }));
    Command::ptr sent;
    {
        std::lock_guard<std::mutex> lock(m_host.m_lock);
        sent = m_host.m_sent[0];
    }
    ASSERT_EQ(sent, m_engine->get_pending_command(sent->m_id));
    qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
    bool signalled = false;
    // The hook must be set before run() below queues STOP. It writes to locals of this test, which
    // are read only after run() has returned.
    m_on_command_thread = [&] {
        signalled = m_engine->signal_pending_command(sent->m_id, Command());
    };
    ASSERT_EQ(Error::NoError,
              m_engine->run(Command::STOP, CommandEngine::NO_ARGS, false, 10, EventHandler()));
    EXPECT_TRUE(signalled);
    // Having left the epoch, the time shows that the signal went through on_complete with no
    // error.
    EXPECT_NE(std::chrono::system_clock::time_point{}, m_host.last_heartbeat_time());
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(HeartbeatTest, MissingReplyResetsAndLeavesNoEntry) {
    // The shortest whole timeout keeps the test quick; it is also the "after 1 seconds" in the
    // expected line.
    m_host.m_timeout = 1;
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    start();
    ASSERT_TRUE(m_host.wait([&] { return m_host.m_resets == 1; }));
    Command::ptr sent;
    {
        std::lock_guard<std::mutex> lock(m_host.m_lock);
        ASSERT_EQ(1u, m_host.m_sent.size());
        sent = m_host.m_sent[0];
    }
    // With both threads stopped, nothing can add a pending entry or a log line during the checks
    // below.
    m_heartbeat->stop();
    m_engine->stop();
    EXPECT_EQ(Command::NULL_CMD, m_engine->get_pending_command(sent->m_id));
    // A reply that comes after the timeout finds no command to complete and is turned down.
    EXPECT_FALSE(m_engine->signal_pending_command(sent->m_id, Command()));
    std::ostringstream expected;
    expected << "[" << boost::uuids::nil_uuid()
             << "] Did not receive response for heartbeat with id " << sent->m_id
             << " after 1 seconds";
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(expected.str(), capture.lines().back());
}

TEST_F(HeartbeatTest, FailedSendBeforeAnyReplyResets) {
    m_host.m_send_error = Error(Error::ZQ_E_NO_CONN, "no peer");
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    start();
    ASSERT_TRUE(m_host.wait([&] { return m_host.m_resets == 1; }));
    m_heartbeat->stop();
    m_engine->stop();
    bool found = false;
    // The line ends with the current time, so only the part before it is matched. The 2 is the
    // host's default timeout and the 0 is the epoch in m_last.
    for (const std::string& line : capture.lines())
        found |= line.find(
                     "] Unable to send heartbeats for at least 2 seconds, last heartbeat "
                     "was received at 0 and the current time is ") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(HeartbeatTest, NothingWhileLoggedOutIntervalZeroDoesNotSpinStopIsPrompt) {
    m_host.m_logged_in = false;
    m_host.m_interval = 0;
    // No reply is ever signalled here, so the timeout is longer than the test, which keeps a
    // missing reply from resetting the connection.
    m_host.m_timeout = 30;
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
        std::lock_guard<std::mutex> lock(m_host.m_lock);
        EXPECT_TRUE(m_host.m_sent.empty());
    }
    m_host.m_logged_in = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    {
        std::lock_guard<std::mutex> lock(m_host.m_lock);
        EXPECT_GE(m_host.m_sent.size(), 1u);
        // Interval 0 is waited as 1 second, so 2.5 seconds give two or three sends; 5 leaves room
        // for a slow machine.
        EXPECT_LE(m_host.m_sent.size(), 5u);  // about one a second, not thousands
    }
    m_host.m_interval = 600;
    // Long enough for the running 1-second wait to end, so that the thread is in the 600-second
    // wait when stop() is called. Stop has to cut that wait short.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto before = std::chrono::steady_clock::now();
    m_heartbeat->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}
