// Connection monitor of one ZeroMQ socket adapter: ZeroMQ publishes the
// socket's connected, disconnected and monitor-stopped events on a private
// inproc endpoint; start() reads them and calls the callback with true on
// connected and false on disconnected. Also the factory that makes monitors.
//
// Owns: its endpoint name, the event socket (closed on destruction), the
// callback, and the watched socket while it runs. After attach()/run() it
// tells ZeroMQ to stop publishing on destruction, so the watched socket must
// still be open then; start() does that itself before it returns.
// Threads: start() and the callback run in the thread that calls start();
// stop() may run in any thread, and on the one that attached it also ends
// ZeroMQ's publication (waking the reader at once). No thread of its own.
// Must not: be started twice; set_callback after start().
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "zmq_utils/ISocketMonitor.h"
#include "zmq_utils/LockingUuidGenerator.h"

namespace qdx {

class ZmqMonitor : public ISocketMonitor, public zmq::monitor_t {
public:
    // Events asked of ZeroMQ: connected, disconnected, monitor stopped.
    static constexpr int kEvents =
        ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_MONITOR_STOPPED;

    ZmqMonitor();

    // Runs until stop(): at once when stop() runs on the thread that
    // attached (the watched socket's), else within a second. A stop() that
    // came before start() ends it at once. Logs at ERROR and returns when `socket`
    // is absent or no ZeroMQ adapter; throws zmq::error_t when attaching or
    // waiting fails, std::bad_function_call on an event with no callback.
    void start(ISocket::ptr socket) override;
    // attach: nothing after a stop(); run: returns at once when nothing is
    // attached or stop() came first. The monitor owns the watched socket from
    // attach until run (or start) returns, so a caller may hand over its only
    // reference; start also ends ZeroMQ's publication before it lets go.
    void attach(ISocket::ptr socket) override;
    void run() override;
    void stop() override;
    void set_callback(Callback callback) override;

    void on_event_connected(const zmq_event_t& event, const char* endpoint) override;
    void on_event_disconnected(const zmq_event_t& event, const char* endpoint) override;

    const std::string& address() const { return m_address; }

private:
    // The event loop of run() and start().
    void watch();

    // Never destroyed: a consumer left running at exit still makes monitors.
    static LockingUuidGenerator& s_uuid_generator;

    // Set by stop() and never cleared: a monitor runs once.
    std::atomic<bool> m_stop_requested{false};
    bool m_attached = false;
    // Owner of the watched socket while the monitor runs (the monitor's
    // thread only, after attach).
    ISocket::ptr m_socket;
    // The thread that attached; stop() there also ends the publication.
    std::atomic<std::thread::id> m_attached_on{};
    std::string m_address;
    Callback m_on_connection_change;
};

class ZmqMonitorFactory : public ISocketMonitorFactory {
public:
    std::shared_ptr<ISocketMonitor> create_shared() override;
};

}  // namespace qdx
