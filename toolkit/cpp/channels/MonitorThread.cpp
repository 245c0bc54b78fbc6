// MonitorThread: attach on the caller's (the socket's) thread, read events on
// a thread of its own, stop and detach on the caller's thread again.
#include "private/channels/MonitorThread.h"

#include "private/timers/ThreadOwner.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {
// The MonitorThread whose thread this is; null on every other thread. A tag
// only, never followed.
thread_local const MonitorThread* t_running_monitor = nullptr;
}  // namespace

bool MonitorThread::start(const SocketFactorySet& factories, const qdx::ISocket::ptr& socket,
                          const qdx::ISocketMonitor::Callback& callback,
                          const std::string& failure_text) {
    try {
        std::shared_ptr<qdx::ISocketMonitor> monitor = factories.monitor->create_shared();
        monitor->set_callback(callback);
        monitor->attach(socket);
        m_monitor = monitor;
    } catch (const zmq::error_t& e) {
        VORN_ERROR(failure_text << e.what());
        return false;
    }
    std::shared_ptr<qdx::ISocketMonitor> monitor = m_monitor;
    const MonitorThread* self = this;
    m_thread = std::thread(ThreadOwner::inherit([monitor, failure_text, self] {
        t_running_monitor = self;
        try {
            monitor->run();
        } catch (const zmq::error_t& e) {
            VORN_ERROR(failure_text << e.what());
        }
    }));
    return true;
}

bool MonitorThread::on_thread() const { return t_running_monitor == this; }

void MonitorThread::stop() {
    if (m_monitor) m_monitor->stop();
    if (m_thread.joinable()) {
        VORN_DEB(vorn::DEB_TRACE, "Waiting for monitor thread to end");
        m_thread.join();
    }
    // Detaching touches the watched socket: here, on its own thread.
    m_monitor.reset();
}

}  // namespace Quillora
}  // namespace Tervane
