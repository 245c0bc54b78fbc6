// The command engine: command thread, event thread, pending map, completion
// and time-outs. A timer's completion reaches the engine through m_guard,
// which the destructor closes, so no time-out runs on a destroyed engine.
// Synchronous callers wait on their command's latch; release_waiters opens
// those latches without completing the commands, and a caller that finds
// its command not completed returns ZQ_E_SHUTDOWN.
#include "private/engine/CommandEngine.h"

#include <boost/asio/error.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <mutex>

#include "private/timers/ThreadOwner.h"
#include "private/values/EventImpl.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_process_mark.h"

namespace Tervane {
namespace Quillora {

namespace {
const long WAIT_MS = 1000;

std::chrono::steady_clock::time_point deadline_after(uint32_t seconds) {
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point now = Clock::now();
    const std::chrono::seconds span(seconds);
    return span > Clock::time_point::max() - now ? Clock::time_point::max() : now + span;
}
}  // namespace

const CommandEngine::Args CommandEngine::NO_ARGS;

CommandEngine::CommandEngine(const TimerManager::ptr& timer_manager, const Hooks& hooks)
    : m_timer_manager(timer_manager), m_hooks(hooks), m_guard(std::make_shared<TimeoutGuard>()) {
    m_guard->engine = this;
}

CommandEngine::~CommandEngine() {
    stop();
    close_timeouts();
}

void CommandEngine::close_timeouts() {
    std::lock_guard<std::mutex> lock(m_guard->lock);
    m_guard->engine = nullptr;
}

void CommandEngine::set_handler(Command::Type type, const Handler& handler) {
    m_handlers[type] = handler;
}

void CommandEngine::start() {
    m_sock_thread = std::thread(ThreadOwner::inherit([this] {
        Command::register_callback_thread();
        if (m_hooks.on_thread_start) m_hooks.on_thread_start();
        m_sockets_initialized.count_down();
        command_loop();
        if (m_hooks.on_thread_end) m_hooks.on_thread_end();
    }));
    m_command_thread_id.store(m_sock_thread.get_id());
    m_sockets_initialized.wait();
    m_event_thread = std::thread(ThreadOwner::inherit([this] {
        if (event_loop()) m_event_loop_left.count_down();
    }));
    m_event_thread_id.store(m_event_thread.get_id());
}

void CommandEngine::stop(bool leave_current) {
    m_continue_running.store(false);
    // Closing wakes a thread waiting for its next item at once; one busy in
    // a handler or callback ends after it.
    m_commands.close();
    m_event_queue.close();
    // The thread that exits the process never comes back to its loop.
    const auto finish = [leave_current](std::thread& t) {
        if (leave_current && t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    };
    if (m_sock_thread.joinable()) {
        VORN_DEB(vorn::DEB_TRACE, "Waiting for socket thread to end");
        finish(m_sock_thread);
    }
    if (m_event_thread.joinable()) {
        VORN_DEB(vorn::DEB_TRACE, "Waiting for event thread to end");
        finish(m_event_thread);
        VORN_DEB(vorn::DEB_TRACE, "Event thread ended");
    }
}

bool CommandEngine::end_events(std::chrono::seconds limit) {
    m_event_queue.close();
    if (!m_event_thread.joinable() || m_event_thread.get_id() == std::this_thread::get_id())
        return true;
    // The caller may hold vorn_global_lock_r and locks of its own; an
    // application's event callback may wait for them, hence the bound.
    return m_event_loop_left.wait_for(limit);
}

Error CommandEngine::run(Command::Type type, const Args& args, bool async, uint32_t timeout_sec,
                         const EventHandler& handler, Command::ptr* made) {
    Command::ptr cmd = std::make_shared<Command>();
    if (made) *made = cmd;
    Error refused = cmd->init(type, args, async, m_timer_manager, timeout_sec, handler);
    if (refused != Error::NoError) return refused;
    if (async) {
        // A timer is not safe to arm on one thread while the command thread
        // may already cancel it: arm first, then queue.
        wait_until_completed(cmd);
        m_commands.enqueue(cmd);
        return Error::NoError;
    }
    if (!add_waiter(cmd)) return shutdown_error(type);
    m_commands.enqueue(cmd);
    const Error result = wait_until_completed(cmd);
    remove_waiter(cmd);
    return result;
}

bool CommandEngine::add_waiter(const Command::ptr& cmd) {
    std::lock_guard<std::mutex> guard(m_waiters_lock);
    if (m_waiters_released) return false;
    m_waiters.insert(cmd);
    return true;
}

void CommandEngine::remove_waiter(const Command::ptr& cmd) {
    std::lock_guard<std::mutex> guard(m_waiters_lock);
    m_waiters.erase(cmd);
}

void CommandEngine::release_waiters() {
    std::lock_guard<std::mutex> guard(m_waiters_lock);
    m_waiters_released = true;
    // Opening a latch wakes its caller without claiming the command: a reply
    // or a time-out that comes later still finds it.
    for (const Command::ptr& cmd : m_waiters) cmd->m_done->count_down();
}

bool CommandEngine::add_pending_command(const Command::ptr& cmd) {
    return m_pending_commands.add(cmd->m_id, cmd);
}

Command::ptr CommandEngine::get_pending_command(const boost::uuids::uuid& id) const {
    std::optional<Command::ptr> found = m_pending_commands.get(id);
    return found ? *found : Command::NULL_CMD;
}

bool CommandEngine::cancel_pending_command(const Command::ptr& cmd) {
    return m_pending_commands.remove(cmd->m_id);
}

bool CommandEngine::signal_pending_command(const boost::uuids::uuid& id, const Command& copy_from) {
    Command::ptr cmd = get_pending_command(id);
    if (!cmd) return false;
    if (cmd->is_completed()) {
        // Its caller's wait ran out while this reply was being handled.
        if (copy_from.m_error == Error::NoError) late_success(cmd);
        return false;
    }
    cmd->m_error = copy_from.m_error;
    for (const auto& entry : copy_from.m_results) cmd->m_results[entry.first] = entry.second;
    return complete_command(cmd);
}

Command::ptr CommandEngine::post(std::function<void()> work) {
    Command::ptr cmd = std::make_shared<Command>();
    // A type that makes no event and waits for no reply.
    cmd->init(Command::SERVER_MESSAGE, {}, true, nullptr, 0, EventHandler());
    cmd->m_task = std::move(work);
    return m_commands.enqueue(cmd) ? cmd : Command::NULL_CMD;
}

bool CommandEngine::raises_event(Command::Type type) {
    return type != Command::SERVER_MESSAGE && type != Command::HEARTBEAT &&
           type != Command::SNAPSHOT_COMPLETE_ACK;
}

bool CommandEngine::complete_command(const Command::ptr& cmd) {
    // Exactly one finisher gets past this: a reply racing a time-out, or
    // a second reply, is dropped. Claiming opens a synchronous caller's latch.
    if (!cmd->complete()) {
        if (cmd->wait_given_up() && cmd->m_error == Error::NoError) late_success(cmd);
        return false;
    }
    if (m_hooks.on_complete) m_hooks.on_complete(cmd);
    m_pending_commands.remove(cmd->m_id);
    if (cmd->m_async) queue_event(cmd, cmd->m_error, cmd->m_results);
    return true;
}

void CommandEngine::queue_event(const Command::ptr& cmd, const Error& error,
                                const ResultMap& results) {
    if (!raises_event(cmd->m_type)) return;
    auto event = std::make_shared<Event>();
    EventImpl::init_impl(*event, static_cast<Event::EventType>(cmd->m_type), cmd->m_id, error,
                         results, cmd->m_handler);
    m_event_queue.enqueue(event);
}

void CommandEngine::late_success(const Command::ptr& cmd) {
    // The caller keeps its time-out and no event follows; only the hook learns
    // that the session took the command after all.
    if (cmd->complete_late() && m_hooks.on_late_success) m_hooks.on_late_success(cmd);
}

Error CommandEngine::timeout_error(Command::Type type) {
    return Error(Error::ZQ_E_TIMEOUT, "Timed out in " + Command::to_string(type));
}

Error CommandEngine::shutdown_error(Command::Type type) {
    return Error(Error::ZQ_E_SHUTDOWN, "Consumer deleted during " + Command::to_string(type));
}

Error CommandEngine::wait_until_completed(const Command::ptr& cmd) {
    if (cmd->m_async) {
        if (cmd->m_timeout == 0) return Error::NoError;
        std::shared_ptr<TimeoutGuard> guard = m_guard;
        cmd->m_timer->expires_at(deadline_after(cmd->m_timeout));
        // The wait holds the command weakly: a command nobody holds any more
        // (dropped at shut-down) cannot be completed, and a strong reference
        // here would keep it and its timer alive in a cycle.
        std::weak_ptr<Command> weak = cmd;
        cmd->m_timer->async_wait([guard, weak](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted) return;
            Command::ptr expired = weak.lock();
            if (!expired) return;
            std::lock_guard<std::mutex> lock(guard->lock);
            if (!guard->engine) return;
            if (error) {
                VORN_ERROR("Timer error for " << Command::to_string(expired->m_type) << " ("
                                              << boost::uuids::to_string(expired->m_id)
                                              << "): " << error.message());
                return;
            }
            guard->engine->async_timeout(expired);
        });
        return Error::NoError;
    }
    // A latch opened by release_waiters leaves the command unclaimed.
    if (cmd->m_timeout == 0) {
        cmd->m_done->wait();
        return cmd->is_completed() ? cmd->m_error : shutdown_error(cmd->m_type);
    }
    if (cmd->m_done->wait_for(std::chrono::seconds(cmd->m_timeout)))
        return cmd->is_completed() ? cmd->m_error : shutdown_error(cmd->m_type);
    // Completed just now by its reply: that outcome stands.
    if (!cmd->give_up_wait()) return cmd->m_error;
    Error error = timeout_error(cmd->m_type);
    VORN_ERROR(error.description());
    if (cmd->has_delayed_response()) {
        cancel_pending_command(cmd);
        if (m_hooks.on_timeout) m_hooks.on_timeout(cmd);
    }
    return error;
}

void CommandEngine::async_timeout(const Command::ptr& cmd) {
    m_pending_commands.remove(cmd->m_id);
    if (cmd->is_completed()) return;
    if (cmd->m_type == Command::HEARTBEAT) {
        // The handler may be reading the arguments: the command thread makes
        // the first one true as it takes the command again. A pass that
        // entered the command since the removal above without seeing the
        // mark leaves an entry that would refuse the next pass's: it goes.
        cmd->mark_heartbeat_timed_out();
        m_pending_commands.remove(cmd->m_id);
        m_commands.enqueue(cmd);
        return;
    }
    if (cmd->m_type == Command::SERVER_MESSAGE) {
        // Queued server messages have no timer: this one was made to arrive
        // when its timer runs out (a recovery's time-out).
        m_commands.enqueue(cmd);
        return;
    }
    // The command thread may be running the handler, or applying a reply,
    // either of which writes the command's error and results: the time-out
    // leaves both alone. It claims the command as a synchronous caller whose
    // wait ran out does, and its event carries the time-out and the results
    // the command thread published when the handler returned; a success the
    // handler or a reply still brings is then passed on as a late success.
    if (!cmd->give_up_wait()) return;
    // The command thread may have entered it since the removal above; it
    // takes the entry out itself when it enters it after this.
    m_pending_commands.remove(cmd->m_id);
    const Error error = timeout_error(cmd->m_type);
    VORN_ERROR(error.description());
    const std::shared_ptr<const ResultMap> results = cmd->published_results();
    queue_event(cmd, error, results ? *results : ResultMap());
    if (cmd->has_delayed_response() && m_hooks.on_timeout) m_hooks.on_timeout(cmd);
}

void CommandEngine::command_loop() {
    while (m_continue_running.load()) {
        Command::ptr cmd;
        const auto result = m_commands.dequeue(WAIT_MS, cmd);
        if (result == BlockingQueue<Command::ptr>::closed) break;
        if (result == BlockingQueue<Command::ptr>::timeout) continue;
        VORN_DEB(vorn::DEB_TRACE, "Processing command of type "
                                      << Command::to_string(cmd->m_type)
                                      << ", queue size: " << m_commands.size());
        process(cmd);
    }
}

void CommandEngine::process(const Command::ptr& cmd) {
    if (cmd->is_completed()) return;
    if (cmd->m_task) {
        cmd->m_task();
        cmd->complete();
        return;
    }
    if (cmd->has_delayed_response()) {
        if (m_hooks.before_pending_add) m_hooks.before_pending_add(cmd);
        if (!add_pending_command(cmd)) {
            cmd->m_error =
                Error(Error::ZQ_E_INVAL,
                      "Unable to add " + Command::to_string(cmd->m_type) + " to pending commands");
            complete_command(cmd);
            return;
        }
        // A time-out that claimed the command since the check above may have
        // removed its entry before it was made: of the two, whichever comes
        // second takes the entry out, and a request whose time-out was
        // reported is never sent.
        if (cmd->is_completed()) {
            m_pending_commands.remove(cmd->m_id);
            return;
        }
    }
    auto it = m_handlers.find(cmd->m_type);
    if (it == m_handlers.end() || !it->second) {
        VORN_ERROR("No handler for command " << Command::to_string(cmd->m_type));
        return;
    }
    // A timed-out HEARTBEAT's first argument (no reply in time), written
    // here, where only this thread reads the arguments; after its entry is
    // made, so a time-out that this check misses removes that entry.
    if (cmd->m_type == Command::HEARTBEAT && cmd->heartbeat_timed_out()) {
        if (cmd->m_args.empty())
            cmd->m_args.push_back(true);
        else
            cmd->m_args[0] = true;
    }
    it->second(cmd);
    // What a time-out's event carries; only a command with a timer and an
    // event needs it.
    if (cmd->m_async && cmd->m_timeout != 0 && raises_event(cmd->m_type)) cmd->publish_results();
    if (cmd->m_error != Error::NoError) {
        VORN_ERROR(cmd->m_error.code() << " handling " << Command::to_string(cmd->m_type) << ": "
                                       << cmd->m_error.description());
        if (cmd->has_delayed_response()) cmd->m_suppress_response = false;
    }
    if (!cmd->m_suppress_response) complete_command(cmd);
}

bool CommandEngine::event_loop() {
    const uint32_t generation = vorn::sys_process_mark().generation;
    while (m_continue_running.load()) {
        std::shared_ptr<Event> event;
        const auto result = m_event_queue.dequeue(WAIT_MS, event);
        if (result == BlockingQueue<std::shared_ptr<Event>>::closed) break;
        if (result == BlockingQueue<std::shared_ptr<Event>>::timeout) continue;
        VORN_DEB(vorn::DEB_TRACE, "Sending event of type "
                                      << Event::to_string(event->type())
                                      << ", queue size: " << m_event_queue.size());
        EventImpl::execute_handler(*event);
        // The callback forked, and this is the child: the consumer is the
        // parent's (refused and forgotten here), so this thread touches
        // nothing of it again and ends, the child with it unless it started
        // threads of its own.
        if (vorn::sys_fork_generation() != generation) return false;
    }
    return true;
}

}  // namespace Quillora
}  // namespace Tervane
