// Command engine: synchronous and asynchronous completion, the pending map
// and replies, time-outs (synchronous, asynchronous, heartbeat re-queue,
// the claim that drops a late reply, the time-out hook, a late success
// passed on for recovery, the results a time-out's event carries, one that
// meets the command's dequeue), work posted to the
// command thread, missing handlers, failing handlers, the callback-thread
// refusal and the release of synchronous waiters at deletion; the blocking
// queue's close, which wakes the engine's threads on stop.
#include "private/engine/CommandEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private/values/EventImpl.h"
#include "qv_log_capture.h"

using namespace Tervane::Quillora;

namespace {

// Events delivered on the event thread.
struct Events {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Event> events;

    static void callback(const Event& event, void* closure) {
        Events* self = static_cast<Events*>(closure);
        std::lock_guard<std::mutex> guard(self->lock);
        self->events.push_back(event);
        self->cv.notify_all();
    }
    EventHandler handler() { return EventHandler{&Events::callback, this}; }
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return cv.wait_for(guard, std::chrono::seconds(10), [&] { return events.size() >= count; });
    }
};

class CommandEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommandEngine::Hooks hooks;
        hooks.on_complete = [this](const Command::ptr& cmd) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_completed.push_back(cmd->m_type);
        };
        hooks.on_timeout = [this](const Command::ptr& cmd) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_timed_out.push_back(cmd);
            }
            m_timed_out_cv.notify_all();
        };
        hooks.on_late_success = [this](const Command::ptr& cmd) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_late.push_back(cmd);
            }
            m_timed_out_cv.notify_all();
        };
        hooks.before_pending_add = [this](const Command::ptr& cmd) {
            if (m_before_pending_add) m_before_pending_add(cmd);
        };
        m_engine.reset(new CommandEngine(m_timers, hooks));
    }
    // True once the time-out hook was told of `cmd`, within 20 s.
    bool wait_timed_out(const Command::ptr& cmd) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_timed_out_cv.wait_for(guard, std::chrono::seconds(20), [&] {
            return std::find(m_timed_out.begin(), m_timed_out.end(), cmd) != m_timed_out.end();
        });
    }
    // Once this returns, the command thread has finished what was queued.
    void wait_command_thread() {
        Command::ptr moved_on = m_engine->post([] {});
        ASSERT_TRUE(moved_on && moved_on->m_done->wait_for(std::chrono::seconds(20)));
    }
    void TearDown() override { m_engine.reset(); }

    TimerManager::ptr m_timers = std::make_shared<TimerManager>();
    std::unique_ptr<CommandEngine> m_engine;
    Events m_events;
    std::mutex m_lock;
    std::vector<Command::Type> m_completed;
    std::vector<Command::ptr> m_timed_out;
    std::vector<Command::ptr> m_late;
    std::condition_variable m_timed_out_cv;
    // Set before start(): runs in the window before a pending-map entry.
    std::function<void(const Command::ptr&)> m_before_pending_add;
};

}  // namespace

TEST_F(CommandEngineTest, SynchronousAndAsynchronousCompletion) {
    m_engine->set_handler(Command::AUTHENTICATE, [](const Command::ptr& cmd) {
        cmd->m_results["user"] = boost::any_cast<std::string>(cmd->m_args.at(0));
        if (cmd->m_async) cmd->m_error = Error(Error::ZQ_E_ACCESS, "refused");
    });
    m_engine->start();
    EXPECT_EQ(Error::NoError, m_engine->run(Command::AUTHENTICATE, {std::string("bob")}, false, 5,
                                            m_events.handler()));
    EXPECT_EQ(Error::NoError, m_engine->run(Command::AUTHENTICATE, {std::string("amy")}, true, 5,
                                            m_events.handler()));
    ASSERT_TRUE(m_events.wait_for(1));
    const Event& e = m_events.events[0];
    EXPECT_EQ(Event::AUTHENTICATE, e.type());
    EXPECT_EQ(Error(Error::ZQ_E_ACCESS, "refused"), e.error());
    EXPECT_EQ("amy", e.get_value("USER"));
    std::lock_guard<std::mutex> guard(m_lock);
    EXPECT_EQ(2u, m_completed.size());
}

TEST_F(CommandEngineTest, DelayedResponseCompletesOnceByReply) {
    Command::ptr seen;
    std::mutex seen_lock;
    m_engine->set_handler(Command::LOGIN, [&](const Command::ptr& cmd) {
        std::lock_guard<std::mutex> guard(seen_lock);
        seen = cmd;
    });
    m_engine->start();
    m_engine->run(Command::LOGIN, CommandEngine::NO_ARGS, true, 0, m_events.handler());
    Command::ptr cmd;
    for (int i = 0; i < 1000 && !cmd; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> guard(seen_lock);
        cmd = seen;
    }
    ASSERT_NE(nullptr, cmd);
    ASSERT_EQ(cmd, m_engine->get_pending_command(cmd->m_id));
    Command reply;
    reply.m_error = Error(Error::ZQ_E_ACCESS, "BAD: key");
    reply.m_results["code"] = "BAD";
    EXPECT_TRUE(m_engine->signal_pending_command(cmd->m_id, reply));
    EXPECT_FALSE(m_engine->signal_pending_command(cmd->m_id, reply));
    m_engine->complete_command(cmd);
    ASSERT_TRUE(m_events.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> guard(m_events.lock);
    ASSERT_EQ(1u, m_events.events.size());
    EXPECT_EQ(Event::LOGIN, m_events.events[0].type());
    EXPECT_EQ("BAD", m_events.events[0].get_value("CODE"));
    EXPECT_EQ(reply.m_error, m_events.events[0].error());
    EXPECT_EQ(Command::NULL_CMD, m_engine->get_pending_command(cmd->m_id));
}

TEST_F(CommandEngineTest, TimeOuts) {
    m_engine->set_handler(Command::LOGIN, [](const Command::ptr&) {});
    m_engine->start();
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    // Synchronous: the caller gets the time-out; no handler answers.
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in LOGIN"),
              m_engine->run(Command::LOGIN, CommandEngine::NO_ARGS, false, 1, EventHandler()));
    // Asynchronous: the event carries it.
    m_engine->run(Command::LOGIN, CommandEngine::NO_ARGS, true, 1, m_events.handler());
    ASSERT_TRUE(m_events.wait_for(1));
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in LOGIN"), m_events.events[0].error());
    m_engine->stop();
    bool logged = false;
    for (const std::string& line : capture.lines()) logged |= line == "Timed out in LOGIN";
    EXPECT_TRUE(logged);
}

TEST_F(CommandEngineTest, TimeOutClaimsTheCommandAndTellsTheHook) {
    m_engine->set_handler(Command::LOGIN, [](const Command::ptr&) {});
    m_engine->start();
    Command::ptr sync_cmd, async_cmd;
    EXPECT_EQ(
        Error(Error::ZQ_E_TIMEOUT, "Timed out in LOGIN"),
        m_engine->run(Command::LOGIN, CommandEngine::NO_ARGS, false, 1, EventHandler(), &sync_cmd));
    m_engine->run(Command::LOGIN, CommandEngine::NO_ARGS, true, 1, m_events.handler(), &async_cmd);
    ASSERT_TRUE(m_events.wait_for(1));
    // A reply that found the command before it left the pending map is
    // dropped in both cases: the caller was told of the time-out.
    EXPECT_FALSE(m_engine->complete_command(sync_cmd));
    EXPECT_FALSE(m_engine->complete_command(async_cmd));
    // The timer thread tells the hook after it has queued the event.
    std::unique_lock<std::mutex> guard(m_lock);
    m_timed_out_cv.wait_for(guard, std::chrono::seconds(10),
                            [&] { return m_timed_out.size() >= 2; });
    EXPECT_EQ((std::vector<Command::ptr>{sync_cmd, async_cmd}), m_timed_out);
}

// An asynchronous command whose time-out passes while its handler runs: the
// time-out's event carries the time-out alone, and the handler's success
// that follows is passed on as a late success, once, as for a synchronous
// caller (an authentication the session took then counts for a recovery).
TEST_F(CommandEngineTest, AsyncTimeOutDuringItsHandlerThenALateSuccess) {
    std::mutex lock;
    std::condition_variable cv;
    bool timed_out = false;
    m_engine->set_handler(Command::AUTHENTICATE, [&](const Command::ptr& cmd) {
        cmd->m_results["Host"] = "feed.example";
        std::unique_lock<std::mutex> guard(lock);
        cv.wait_for(guard, std::chrono::seconds(20), [&] { return timed_out; });
        cmd->m_results["User"] = "bob";
        cmd->m_error = Error::NoError;
    });
    m_engine->start();
    Command::ptr auth;
    EXPECT_EQ(Error::NoError, m_engine->run(Command::AUTHENTICATE, CommandEngine::NO_ARGS, true, 1,
                                            m_events.handler(), &auth));
    ASSERT_TRUE(m_events.wait_for(1));
    {
        std::lock_guard<std::mutex> guard(lock);
        timed_out = true;
    }
    cv.notify_all();
    {
        std::unique_lock<std::mutex> guard(m_lock);
        ASSERT_TRUE(m_timed_out_cv.wait_for(guard, std::chrono::seconds(20),
                                            [&] { return !m_late.empty(); }));
        EXPECT_EQ(std::vector<Command::ptr>{auth}, m_late);
    }
    Command::ptr moved_on = m_engine->post([] {});
    ASSERT_TRUE(moved_on && moved_on->m_done->wait_for(std::chrono::seconds(20)));
    m_engine->stop();
    std::lock_guard<std::mutex> guard(m_events.lock);
    ASSERT_EQ(1u, m_events.events.size());
    EXPECT_EQ(Event::AUTHENTICATE, m_events.events[0].type());
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in AUTHENTICATE"), m_events.events[0].error());
    EXPECT_EQ(Error::NoError, auth->m_error);
    EXPECT_EQ("bob", auth->m_results["User"]);
}

// The time-out's event carries the results the handler returned with, while
// the command thread goes on writing the command's results beside it (a
// reply being applied, or the handler still running, which leaves none).
TEST_F(CommandEngineTest, AsyncTimeOutEventCarriesTheResultsTheHandlerReturnedWith) {
    std::atomic<bool> event_seen{false};
    // Writes the command's results until the time-out's event has come.
    const auto write_until_event = [&](const Command::ptr& cmd) {
        for (int i = 0; !event_seen.load(); ++i) {
            cmd->m_results["Reply"] = std::to_string(i);
            std::this_thread::yield();
        }
    };
    m_engine->set_handler(Command::SUBSCRIBE, [&](const Command::ptr& cmd) {
        cmd->m_results["Topic"] = boost::any_cast<std::string>(cmd->m_args.at(0));
        if (boost::any_cast<bool>(cmd->m_args.at(1))) write_until_event(cmd);
    });
    m_engine->start();
    const struct {
        const char* what;
        bool in_handler;
        const char* values;
    } cases[] = {
        {"a reply being applied after the handler returned", false, "TOPIC: 1|FX|"},
        {"the handler still running", true, ""},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].what);
        event_seen.store(false);
        Command::ptr cmd;
        m_engine->run(Command::SUBSCRIBE, {std::string("1|FX|"), cases[i].in_handler}, true, 1,
                      m_events.handler(), &cmd);
        if (!cases[i].in_handler) m_engine->post([&, cmd] { write_until_event(cmd); });
        ASSERT_TRUE(m_events.wait_for(i + 1));
        event_seen.store(true);
        wait_command_thread();
        std::lock_guard<std::mutex> guard(m_events.lock);
        const Event& e = m_events.events[i];
        EXPECT_EQ(Event::SUBSCRIBE, e.type());
        EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in SUBSCRIBE"), e.error());
        EXPECT_EQ(cases[i].values, e.all_values());
    }
}

// A time-out that claims a command as the command thread takes it, before it
// enters the pending map: the entry does not outlive it, and the request is
// not handled (sent) after its time-out was reported.
TEST_F(CommandEngineTest, TimeOutAsTheCommandIsDequeuedLeavesNoPendingEntry) {
    std::atomic<int> handled{0};
    m_engine->set_handler(Command::SUBSCRIBE, [&](const Command::ptr&) { ++handled; });
    m_before_pending_add = [this](const Command::ptr& cmd) { EXPECT_TRUE(wait_timed_out(cmd)); };
    m_engine->start();
    for (const bool async : {true, false}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        Command::ptr cmd;
        const Error error = m_engine->run(Command::SUBSCRIBE, CommandEngine::NO_ARGS, async, 1,
                                          m_events.handler(), &cmd);
        if (async) {
            ASSERT_TRUE(m_events.wait_for(1));
        }
        EXPECT_EQ(async ? Error::NoError : Error(Error::ZQ_E_TIMEOUT, "Timed out in SUBSCRIBE"),
                  error);
        wait_command_thread();
        EXPECT_EQ(Command::NULL_CMD, m_engine->get_pending_command(cmd->m_id));
    }
    EXPECT_EQ(0, handled.load());
    std::lock_guard<std::mutex> guard(m_events.lock);
    ASSERT_EQ(1u, m_events.events.size());
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in SUBSCRIBE"), m_events.events[0].error());
}

TEST_F(CommandEngineTest, SuccessAfterTheCallersTimeOutReachesTheLateHookOnce) {
    // The handler is still at work when its caller's wait runs out.
    std::mutex lock;
    std::condition_variable cv;
    bool caller_back = false;
    m_engine->set_handler(Command::AUTHENTICATE, [&](const Command::ptr&) {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait_for(guard, std::chrono::seconds(20), [&] { return caller_back; });
    });
    m_engine->set_handler(Command::LOGIN, [](const Command::ptr&) {});
    m_engine->start();
    Command::ptr auth, login;
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in AUTHENTICATE"),
              m_engine->run(Command::AUTHENTICATE, CommandEngine::NO_ARGS, false, 1,
                            m_events.handler(), &auth));
    {
        std::lock_guard<std::mutex> guard(lock);
        caller_back = true;
    }
    cv.notify_all();
    {
        std::unique_lock<std::mutex> guard(m_lock);
        ASSERT_TRUE(m_timed_out_cv.wait_for(guard, std::chrono::seconds(20),
                                            [&] { return !m_late.empty(); }));
        EXPECT_EQ(std::vector<Command::ptr>{auth}, m_late);
    }
    // A log-in whose reply was being handled as the wait ran out: a failed
    // reply is not passed on, a successful one once.
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in LOGIN"),
              m_engine->run(Command::LOGIN, CommandEngine::NO_ARGS, false, 1, m_events.handler(),
                            &login));
    // Once the command thread has moved on, the command is the test's alone.
    Command::ptr moved_on = m_engine->post([] {});
    ASSERT_TRUE(moved_on && moved_on->m_done->wait_for(std::chrono::seconds(20)));
    login->m_error = Error(Error::ZQ_E_PROTOCOL, "Unable to log in,REFUSED: key");
    EXPECT_FALSE(m_engine->complete_command(login));
    login->m_error = Error::NoError;
    EXPECT_FALSE(m_engine->complete_command(login));
    EXPECT_FALSE(m_engine->complete_command(login));
    m_engine->stop();
    std::lock_guard<std::mutex> guard(m_lock);
    EXPECT_EQ((std::vector<Command::ptr>{auth, login}), m_late);
    // Neither a completion nor an event: the callers were told of the time-out.
    EXPECT_TRUE(m_completed.empty());
    std::lock_guard<std::mutex> events(m_events.lock);
    EXPECT_TRUE(m_events.events.empty());
}

TEST_F(CommandEngineTest, PostedWorkRunsOnTheCommandThreadInQueueOrder) {
    std::vector<int> order;
    std::thread::id ran_on;
    m_engine->set_handler(Command::AUTHENTICATE, [&](const Command::ptr&) { order.push_back(1); });
    m_engine->start();
    m_engine->run(Command::AUTHENTICATE, CommandEngine::NO_ARGS, true, 0, EventHandler());
    Command::ptr posted = m_engine->post([&] {
        order.push_back(2);
        ran_on = std::this_thread::get_id();
    });
    ASSERT_NE(nullptr, posted);
    ASSERT_TRUE(posted->m_done->wait_for(std::chrono::seconds(10)));
    EXPECT_EQ((std::vector<int>{1, 2}), order);
    EXPECT_NE(std::this_thread::get_id(), ran_on);
    m_engine->stop();
    EXPECT_EQ(nullptr, m_engine->post([] {}));
}

// A heartbeat whose reply time-out passes is queued again and handled with
// first argument true (no reply in time): whether the time-out comes after
// its pass, while its pass reads the argument (which must not change under
// it), or while it still waits in the queue (then both passes have it). The
// stand-in handler drops a timed-out pass's entry, as the heartbeat's own does.
TEST_F(CommandEngineTest, TimedOutHeartbeatIsQueuedAgainWithNoReplyFlag) {
    enum When { AFTER_ITS_PASS, DURING_ITS_PASS, WHILE_QUEUED };
    std::mutex lock;
    std::condition_variable cv;
    std::vector<bool> flags;  // the argument as each pass began
    std::atomic<When> when{AFTER_ITS_PASS};
    m_engine->set_handler(Command::HEARTBEAT, [&](const Command::ptr& cmd) {
        const bool timed_out = boost::any_cast<bool>(cmd->m_args.at(0));
        if (!timed_out && when.load() == DURING_ITS_PASS) {
            // Paused until the time-out has taken the command out of the
            // pending map; then the argument again, as the time-out goes on.
            for (int i = 0; i < 20000 && m_engine->get_pending_command(cmd->m_id); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_FALSE(boost::any_cast<bool>(cmd->m_args.at(0)));
        }
        if (timed_out) m_engine->cancel_pending_command(cmd);
        std::lock_guard<std::mutex> guard(lock);
        flags.push_back(timed_out);
        cv.notify_all();
    });
    m_engine->start();
    const struct {
        const char* what;
        When when;
        std::vector<bool> flags;
    } cases[] = {
        {"time-out after its pass", AFTER_ITS_PASS, {false, true}},
        {"time-out while its pass reads the argument", DURING_ITS_PASS, {false, true}},
        {"time-out while it is still queued", WHILE_QUEUED, {true, true}},
    };
    // Armed after a heartbeat's timer on the same timer thread: its
    // completion follows the heartbeat's time-out.
    SimpleLatch time_out_ran(1);
    TimerManager::TimerPtr after_time_out = m_timers->create_timer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        when.store(c.when);
        {
            std::lock_guard<std::mutex> guard(lock);
            flags.clear();
        }
        if (c.when == WHILE_QUEUED)
            m_engine->post([&] { EXPECT_TRUE(time_out_ran.wait_for(std::chrono::seconds(20))); });
        Command::ptr heartbeat;
        m_engine->run(Command::HEARTBEAT, {false}, true, 1, EventHandler(), &heartbeat);
        if (c.when == WHILE_QUEUED) {
            after_time_out->expires_after(std::chrono::milliseconds(1010));
            after_time_out->async_wait(
                [&](const boost::system::error_code&) { time_out_ran.count_down(); });
        }
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(20),
                                    [&] { return flags.size() >= c.flags.size(); }));
        }
        wait_command_thread();
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(c.flags, flags);
        EXPECT_EQ(Command::NULL_CMD, m_engine->get_pending_command(heartbeat->m_id));
    }
}

TEST_F(CommandEngineTest, MissingOrFailingHandler) {
    m_engine->set_handler(Command::SUBSCRIBE, [](const Command::ptr& cmd) {
        cmd->m_error = Error(Error::ZQ_E_INVAL, "Must be logged in before subscribing");
    });
    m_engine->start();
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    // A delayed-response command whose handler failed completes at once.
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Must be logged in before subscribing"),
              m_engine->run(Command::SUBSCRIBE, CommandEngine::NO_ARGS, false, 10, EventHandler()));
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in RECOVERY_COMPLETE"),
              m_engine->run(Command::RECOVERY_COMPLETE, CommandEngine::NO_ARGS, false, 1,
                            EventHandler()));
    const std::vector<std::string> expected = {
        "8 handling SUBSCRIBE: Must be logged in before subscribing",
        "No handler for command RECOVERY_COMPLETE", "Timed out in RECOVERY_COMPLETE"};
    m_engine->stop();
    for (const std::string& line : expected) {
        bool found = false;
        for (const std::string& l : capture.lines()) found |= l == line;
        EXPECT_TRUE(found) << line;
    }
}

TEST_F(CommandEngineTest, SynchronousCallFromCommandThreadIsRefused) {
    Error inner;
    m_engine->set_handler(Command::STOP, [&](const Command::ptr&) {
        inner =
            m_engine->run(Command::AUTHENTICATE, CommandEngine::NO_ARGS, false, 1, EventHandler());
        EXPECT_EQ(Error::NoError, m_engine->run(Command::DISCONNECT, CommandEngine::NO_ARGS, true,
                                                0, EventHandler()));
    });
    m_engine->start();
    ASSERT_EQ(Error::NoError,
              m_engine->run(Command::STOP, CommandEngine::NO_ARGS, false, 10, EventHandler()));
    EXPECT_EQ(Error(Error::ZQ_E_INVAL,
                    "Can not call synchronous ZQConsumer methods from callback threads"),
              inner);
}

TEST_F(CommandEngineTest, StopDropsQueuedWorkAndDestroyedEngineTakesNoTimeOut) {
    m_engine->set_handler(Command::LOGIN, [](const Command::ptr&) {});
    m_engine->start();
    // The time-out (3 s) falls after the engine is gone, even when stopping
    // takes its longest (one second's queue wait) on a loaded machine.
    m_engine->run(Command::LOGIN, CommandEngine::NO_ARGS, true, 3, m_events.handler());
    const auto start = std::chrono::steady_clock::now();
    m_engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    std::lock_guard<std::mutex> guard(m_events.lock);
    EXPECT_TRUE(m_events.events.empty());
}

TEST_F(CommandEngineTest, ReleasedWaitersReturnShutdownAndLaterCallsAreNotQueued) {
    std::mutex lock;
    std::condition_variable handled;
    int calls = 0;
    // Stays pending: no reply ever comes.
    m_engine->set_handler(Command::SUBSCRIBE, [&](const Command::ptr&) {
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        handled.notify_all();
    });
    m_engine->start();
    Error waited;
    std::thread waiter([&] {
        waited = m_engine->run(Command::SUBSCRIBE, CommandEngine::NO_ARGS, false, 0,
                               m_events.handler());  // no time-out: only a release ends it
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(handled.wait_for(guard, std::chrono::seconds(10), [&] { return calls == 1; }));
    }
    m_engine->release_waiters();
    waiter.join();
    EXPECT_EQ(Error(Error::ZQ_E_SHUTDOWN, "Consumer deleted during SUBSCRIBE"), waited);
    EXPECT_EQ(Error(Error::ZQ_E_SHUTDOWN, "Consumer deleted during LOGIN"),
              m_engine->run(Command::LOGIN, CommandEngine::NO_ARGS, false, 0, m_events.handler()));
    m_engine.reset();
    EXPECT_EQ(1, calls);
}

// The queue under both engine threads. A wait here is an hour long, so a
// taker comes back within a test's time only when close() wakes it.
namespace {
constexpr long HOUR_MS = 3600L * 1000;
}  // namespace

TEST(BlockingQueue, CloseWakesABlockedTakerAndOneThatComesLater) {
    BlockingQueue<int> queue;
    int out = -1;
    BlockingQueue<int>::WaitResult result = BlockingQueue<int>::no_timeout;
    std::thread taker([&] { result = queue.dequeue(HOUR_MS, out); });
    queue.close();
    taker.join();
    EXPECT_EQ(BlockingQueue<int>::closed, result);
    EXPECT_EQ(-1, out);
    // A close before the wait is not lost either.
    EXPECT_EQ(BlockingQueue<int>::closed, queue.dequeue(HOUR_MS, out));
    EXPECT_EQ(-1, out);
}

TEST(BlockingQueue, ItemsInOrderUntilClosedThenRefusedAndNeverHandedOut) {
    BlockingQueue<int> queue;
    int out = -1;
    EXPECT_EQ(BlockingQueue<int>::timeout, queue.dequeue(0, out));
    EXPECT_TRUE(queue.enqueue(1));
    EXPECT_TRUE(queue.enqueue(2));
    EXPECT_TRUE(queue.enqueue(3));
    ASSERT_EQ(BlockingQueue<int>::no_timeout, queue.dequeue(HOUR_MS, out));
    EXPECT_EQ(1, out);
    queue.close();
    queue.close();
    EXPECT_FALSE(queue.enqueue(4));
    // What was queued stays with the queue; stopping means no more items.
    EXPECT_EQ(2u, queue.size());
    EXPECT_EQ(BlockingQueue<int>::closed, queue.dequeue(HOUR_MS, out));
    EXPECT_EQ(1, out);
}
