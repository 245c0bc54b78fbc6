// Heartbeat: while the consumer is logged in, its heartbeat thread queues an
// asynchronous HEARTBEAT command every interval; the command thread sends it
// and a reply within the heartbeat time-out completes it. No reply in time,
// or no heartbeat sendable for longer than the time-out, resets the
// connection. The consumer is reached only through HeartbeatHost. Locks:
// m_cv_mutex guards only the wait.
#pragma once

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Error.h"
#include "private/engine/Command.h"
#include "private/engine/CommandEngine.h"
#include "private/values/EventHandler.h"

namespace Tervane {
namespace Quillora {

// What the heartbeat needs of the consumer.
class HeartbeatHost {
public:
    virtual ~HeartbeatHost() = default;
    virtual bool logged_in() const = 0;
    virtual uint32_t heartbeat_timeout_sec() const = 0;
    // As set; 0 is waited as 1 second.
    virtual uint32_t heartbeat_interval_sec() const = 0;
    virtual EventHandler get_event_handler() const = 0;
    // Sends the encrypted heartbeat request with the command's id.
    virtual Error send_heartbeat(const Command::ptr& cmd) = 0;
    // Completion time of the last answered heartbeat (the epoch before any).
    virtual std::chrono::system_clock::time_point last_heartbeat_time() const = 0;
    virtual boost::uuids::uuid connection_id() const = 0;
    // Closes the connection and starts its recovery.
    virtual void reset_connection() = 0;
};

class Heartbeat {
public:
    Heartbeat(HeartbeatHost& host, CommandEngine& engine);
    // stop().
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Registers the HEARTBEAT handler with the engine; before engine.start().
    // The engine's command thread must be stopped before this is destroyed.
    void register_handler();
    void start();
    // Wakes the thread and joins it; prompt, not one interval late. With
    // `leave_current` (process exit) the heartbeat thread, when it is the
    // calling one, is detached instead: it never comes back to its loop.
    void stop(bool leave_current = false);
    bool on_thread() const { return m_thread_id.load() == std::this_thread::get_id(); }

    // Command thread: first pass sends, second pass (no reply in time)
    // drops the pending entry and resets the connection.
    void handle_heartbeat(const Command::ptr& cmd);
    // Command thread, after a failed send.
    void handle_heartbeat_error(const Command::ptr& cmd);

private:
    void heartbeat_loop();

    HeartbeatHost& m_host;
    CommandEngine& m_engine;
    std::atomic<bool> m_continue_running{true};
    std::mutex m_cv_mutex;
    std::condition_variable m_cv;
    std::thread m_thread;
    // Stored by the thread itself first thing.
    std::atomic<std::thread::id> m_thread_id{};
};

}  // namespace Quillora
}  // namespace Tervane
