// CommandEngine: runs a consumer's commands one at a time on its command
// thread, keeps commands awaiting a server reply in the pending map by id,
// completes each command exactly once (latch for a synchronous caller, an
// Event on the event thread for an asynchronous one) and handles time-outs
// on the timer thread. Handlers are registered per command type by the
// consumer; the hooks let it create and close the command thread's socket
// and see every completion. release_waiters (the consumer's deletion) ends
// every synchronous wait with ZQ_E_SHUTDOWN. Locks: the two queues', the
// pending map's and m_waiters_lock, one at a time (m_waiters_lock only
// before a command latch's, when it opens the waiters' latches), none held
// while a handler or an event callback runs.
#pragma once

#include <atomic>
#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "private/engine/BlockingQueue.h"
#include "private/engine/Command.h"
#include "private/engine/LockingMap.h"
#include "private/engine/SimpleLatch.h"
#include "private/timers/TimerManager.h"

namespace Tervane {
namespace Quillora {

class CommandEngine {
public:
    typedef std::function<void(const Command::ptr&)> Handler;
    typedef std::vector<boost::any> Args;

    struct Hooks {
        // On the command thread before it takes commands (socket creation).
        std::function<void()> on_thread_start;
        // On the command thread after its loop (socket close).
        std::function<void()> on_thread_end;
        // First step of every completion (the recoverer's bookkeeping).
        std::function<void(const Command::ptr&)> on_complete;
        // A command waiting for a server reply has just timed out (on the
        // waiting thread or the timer thread), after it left the pending map.
        std::function<void(const Command::ptr&)> on_timeout;
        // A synchronous caller's wait ran out, or an asynchronous command's
        // time-out passed, yet the command succeeded afterwards (its handler
        // or its reply was already under way): once per command, on the
        // thread that completed it. The caller keeps its time-out error and
        // no completion or further event follows.
        std::function<void(const Command::ptr&)> on_late_success;
        // For tests: on the command thread, between a delayed-response
        // command's completion check and its entry in the pending map (a
        // time-out may claim it there). The consumer leaves it unset.
        std::function<void(const Command::ptr&)> before_pending_add;
    };

    static const Args NO_ARGS;

    CommandEngine(const TimerManager::ptr& timer_manager, const Hooks& hooks);
    // stop().
    ~CommandEngine();
    CommandEngine(const CommandEngine&) = delete;
    CommandEngine& operator=(const CommandEngine&) = delete;

    // Before start(): the handler of one command type.
    void set_handler(Command::Type type, const Handler& handler);
    // Starts the command thread (registered as a callback thread), waits
    // until its start hook ran, then starts the event thread.
    void start();
    // Clears the running flag, closes both queues (which wakes a waiting
    // thread at once) and joins both threads (a busy one after the handler
    // or callback running); queued and later commands and events are
    // dropped. Must not run on either thread, except at process exit with
    // `leave_current`: the exiting thread, one of the two, is then left to
    // end with the process instead of being joined.
    void stop(bool leave_current = false);
    // At exit, before stop: closes the event queue (later events are
    // dropped) and waits at most `limit` for the event callback under way
    // to return; false when it has not. Returns at once on the event
    // thread itself.
    bool end_events(std::chrono::seconds limit);
    bool running() const { return m_continue_running.load(); }
    // No time-out reaches the engine once this returns; one under way on
    // the timer thread is waited for (its hooks run meanwhile, so the owner
    // keeps everything they reach until this has returned). Not on the
    // timer thread.
    void close_timeouts();
    // Any thread: every synchronous call waiting for its command now returns
    // ZQ_E_SHUTDOWN, and later ones return it at once without queueing. The
    // commands themselves stay queued or pending.
    void release_waiters();
    // The threads' ids (none before start).
    std::thread::id event_thread_id() const { return m_event_thread_id.load(); }
    std::thread::id command_thread_id() const { return m_command_thread_id.load(); }
    const TimerManager::ptr& timer_manager() const { return m_timer_manager; }

    // Makes, queues and waits for one operation; the callback-thread refusal
    // is returned without queueing. `made`, when given, receives the command
    // (for results read after a synchronous completion).
    Error run(Command::Type type, const Args& args, bool async, uint32_t timeout_sec,
              const EventHandler& handler, Command::ptr* made = nullptr);
    void enqueue(const Command::ptr& cmd) { m_commands.enqueue(cmd); }
    // Any thread: runs `work` on the command thread after what is queued;
    // the returned command's latch opens when it has run. Null once the
    // engine is stopping (dropped, as is work still queued at the stop).
    Command::ptr post(std::function<void()> work);

    bool add_pending_command(const Command::ptr& cmd);
    Command::ptr get_pending_command(const boost::uuids::uuid& id) const;
    bool cancel_pending_command(const Command::ptr& cmd);
    // Copies copy_from's error and results into the pending command with
    // that id and completes it; false when none is pending or it has been
    // completed already (timed out; a successful reply to a command whose
    // synchronous caller gave up still reaches on_late_success).
    bool signal_pending_command(const boost::uuids::uuid& id, const Command& copy_from);
    // Any thread; only the first call for a command has an effect (true),
    // except that a success after its synchronous caller's time-out reaches
    // on_late_success.
    bool complete_command(const Command::ptr& cmd);
    // An asynchronous command's timer is armed here: call it before the
    // command is queued. A synchronous wait that runs out claims the
    // command, so a reply racing the time-out is dropped, not half applied.
    Error wait_until_completed(const Command::ptr& cmd);
    // Timer thread: a HEARTBEAT is marked timed out and goes back to the
    // queue (the command thread then makes its first argument true); a
    // SERVER_MESSAGE goes to the queue (a message due at that time); any
    // other command is claimed like a synchronous caller's that gave up,
    // without touching its error or results (its handler may be running),
    // and leaves the pending map. Its event carries ZQ_E_TIMEOUT and the
    // results its handler had written when it returned (none when the
    // handler has not returned); no on_complete.
    void async_timeout(const Command::ptr& cmd);

    static Error timeout_error(Command::Type type);
    static Error shutdown_error(Command::Type type);

private:
    void command_loop();
    // False when it ended in a child forked by an event callback.
    bool event_loop();
    void process(const Command::ptr& cmd);
    static bool raises_event(Command::Type type);
    // Queues the event of an asynchronous command whose type has one.
    void queue_event(const Command::ptr& cmd, const Error& error, const ResultMap& results);
    // A command given up by its synchronous caller has succeeded after all.
    void late_success(const Command::ptr& cmd);
    // A synchronous caller enters before queueing its command and leaves
    // when its wait ends; false once release_waiters ran.
    bool add_waiter(const Command::ptr& cmd);
    void remove_waiter(const Command::ptr& cmd);

    // Lets a timer completion reach the engine only while it lives.
    struct TimeoutGuard {
        std::mutex lock;
        CommandEngine* engine = nullptr;
    };

    TimerManager::ptr m_timer_manager;
    Hooks m_hooks;
    std::map<Command::Type, Handler> m_handlers;
    BlockingQueue<Command::ptr> m_commands;
    BlockingQueue<std::shared_ptr<Event>> m_event_queue;
    LockingMap<boost::uuids::uuid, Command::ptr> m_pending_commands;
    SimpleLatch m_sockets_initialized{1};
    std::atomic<bool> m_continue_running{true};
    std::thread m_sock_thread;
    std::thread m_event_thread;
    std::atomic<std::thread::id> m_event_thread_id{};
    // Opened when the event thread has left its loop.
    SimpleLatch m_event_loop_left{1};
    std::atomic<std::thread::id> m_command_thread_id{};
    std::mutex m_waiters_lock;  // m_waiters, m_waiters_released; then a latch's
    std::set<Command::ptr> m_waiters;
    bool m_waiters_released = false;
    std::shared_ptr<TimeoutGuard> m_guard;
};

}  // namespace Quillora
}  // namespace Tervane
