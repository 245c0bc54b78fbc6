// MonitorThread: the connection monitor of one channel socket and the thread
// that reads its events. The owning component attaches the monitor on its
// own thread (the socket's thread), so the socket is never touched from
// another thread; the monitor thread only reads events and calls the
// callback. stop() ends and joins that thread and detaches the monitor; it
// runs on the socket's thread before the socket closes, where stopping the
// monitor ends ZeroMQ's publication and so wakes the monitor thread at once.
//
// Owns: the monitor and its thread. Not shared: one component uses it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "zmq_utils/ISocketMonitor.h"
#include "zmq_utils/SocketFactorySet.h"

namespace Tervane {
namespace Quillora {

class MonitorThread {
public:
    MonitorThread() = default;
    ~MonitorThread() { stop(); }
    MonitorThread(const MonitorThread&) = delete;
    MonitorThread& operator=(const MonitorThread&) = delete;

    // Creates and attaches a monitor on `socket` and starts the thread that
    // reports its connection changes to `callback`. A transport error is
    // logged at ERROR as `failure_text` followed by its text; no changes are
    // reported then. False in that case.
    bool start(const SocketFactorySet& factories, const qdx::ISocket::ptr& socket,
               const qdx::ISocketMonitor::Callback& callback, const std::string& failure_text);
    // Stops the monitor, joins its thread and releases it. Idempotent.
    void stop();
    // True on this monitor's thread (inside its callback).
    bool on_thread() const;

private:
    std::shared_ptr<qdx::ISocketMonitor> m_monitor;
    std::thread m_thread;
};

}  // namespace Quillora
}  // namespace Tervane
