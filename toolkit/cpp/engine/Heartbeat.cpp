// The heartbeat thread and the HEARTBEAT handlers run on the command thread.
#include "private/engine/Heartbeat.h"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>

#include "private/timers/ThreadOwner.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

// A background thread queues a HEARTBEAT command each interval while the host is logged in, and
// the registered handler sends it through the host. The command's first argument tells the handler
// whether it has timed out, in which case the handler drops it and resets the connection. A failed
// send resets the connection only once the last heartbeat is old enough. The host and engine are
// held by reference and must outlive this object.
Heartbeat::Heartbeat(HeartbeatHost& host, CommandEngine& engine) : m_host(host), m_engine(engine) {}

// Destroying a joinable std::thread ends the process, so stop() has to join or detach it first.
Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::register_handler() {
    m_engine.set_handler(Command::HEARTBEAT, [this](const Command::ptr& cmd) {
        handle_heartbeat(cmd);
        // The timeout path sets no error of its own, so it does not reset the connection a second
        // time here.
        if (cmd->m_error != Error::NoError) handle_heartbeat_error(cmd);
    });
}

void Heartbeat::start() {
    m_thread = std::thread(ThreadOwner::inherit([this] { heartbeat_loop(); }));
}

void Heartbeat::stop(bool leave_current) {
    {
        // Clearing the flag under the mutex keeps it from falling between the loop's check and its
        // sleep, where the notify would be lost and the join would last a whole interval.
        std::lock_guard<std::mutex> lock(m_cv_mutex);
        m_continue_running.store(false);
    }
    m_cv.notify_all();
    // A thread can't join itself, so a stop made from the heartbeat thread detaches when
    // leave_current allows it.
    if (m_thread.joinable() && leave_current && m_thread_id.load() == std::this_thread::get_id()) {
        m_thread.detach();
        return;
    }
    if (m_thread.joinable()) {
        VORN_DEB(vorn::DEB_TRACE, "Waiting for heartbeat thread to end");
        m_thread.join();
        VORN_DEB(vorn::DEB_TRACE, "Heartbeat thread ended");
    }
}

void Heartbeat::heartbeat_loop() {
    m_thread_id.store(std::this_thread::get_id());
    const CommandEngine::Args args{false};
    while (m_continue_running.load()) {
        if (m_host.logged_in()) {
            Command::ptr cmd = std::make_shared<Command>();
            cmd->init(Command::HEARTBEAT, args, true, m_engine.timer_manager(),
                      m_host.heartbeat_timeout_sec(), m_host.get_event_handler());
            VORN_DEB(vorn::DEB_TRACE, "Created heartbeat with id " << cmd->m_id);
            // Armed before it is queued: the command thread may cancel it.
            m_engine.wait_until_completed(cmd);
            m_engine.enqueue(cmd);
        }
        // An interval of 0 waits 1 second rather than spinning.
        const uint32_t seconds = std::max<uint32_t>(1, m_host.heartbeat_interval_sec());
        std::unique_lock<std::mutex> lock(m_cv_mutex);
        // Ends early only when stop() clears the flag; a spurious wakeup goes back to waiting.
        m_cv.wait_for(lock, std::chrono::seconds(seconds),
                      [this] { return !m_continue_running.load(); });
    }
}

void Heartbeat::handle_heartbeat(const Command::ptr& cmd) {
    bool timed_out = false;
    try {
        // An empty argument list or a value that isn't a bool throws, and the command then carries
        // the error.
        timed_out = boost::any_cast<bool>(cmd->m_args.at(0));
    } catch (const std::exception& e) {
        cmd->m_error =
            Error(Error::ZQ_E_INVAL, std::string("Bad argument to handle_heartbeat: ") + e.what());
        return;
    }
    if (!timed_out) {
        VORN_DEB(vorn::DEB_TRACE, "Sending heartbeat with id " << cmd->m_id);
        cmd->m_error = m_host.send_heartbeat(cmd);
        return;
    }
    // Nothing waits on a timed-out heartbeat: drop its entry so a late reply
    // finds nothing and the pending map does not grow.
    m_engine.cancel_pending_command(cmd);
    VORN_ERROR("[" << m_host.connection_id() << "] Did not receive response for heartbeat with id "
                   << cmd->m_id << " after " << m_host.heartbeat_timeout_sec() << " seconds");
    m_host.reset_connection();
}

// Tolerates failed sends until the timeout has passed since the last heartbeat. Seconds are
// truncated: with a timeout of 10, 9.9 seconds counts as 9 and returns, while 10 resets. If the
// system clock steps back, elapsed can be negative, which also returns.
void Heartbeat::handle_heartbeat_error(const Command::ptr&) {
    const std::chrono::system_clock::time_point last = m_host.last_heartbeat_time();
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
    const uint32_t timeout = m_host.heartbeat_timeout_sec();
    if (elapsed < static_cast<int64_t>(timeout)) return;
    const int64_t last_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(last.time_since_epoch()).count();
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    VORN_ERROR("[" << m_host.connection_id() << "] Unable to send heartbeats for at least "
                   << timeout << " seconds, last heartbeat was received at " << last_ns
                   << " and the current time is " << now_ns);
    m_host.reset_connection();
}

}  // namespace Quillora
}  // namespace Tervane
