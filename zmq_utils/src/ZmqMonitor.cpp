// ZeroMQ connection monitor: attaches through the binding's monitor
// initialisation and reads events with its check_event, one-second waits so
// that stop() is seen promptly. Runs in the thread that calls start().
#include "zmq_utils/ZmqMonitor.h"

#include "vorn/log/vorn_Logger.h"
#include "zmq_utils/ZmqSocketAdapter.h"

namespace qdx {

LockingUuidGenerator ZmqMonitor::s_uuid_generator;

ZmqMonitor::ZmqMonitor() : m_address("inproc://" + s_uuid_generator.get_uuid_string()) {}

void ZmqMonitor::start(ISocket::ptr socket) {
    attach(std::move(socket));
    run();
}

void ZmqMonitor::attach(ISocket::ptr socket) {
    std::shared_ptr<ZmqSocketAdapter> adapter = std::dynamic_pointer_cast<ZmqSocketAdapter>(socket);
    if (!adapter) {
        VORN_ERROR("Cannot start ZmqMonitor with socket of the given type");
        return;
    }
    VORN_DEB(vorn::DEB_TRACE, "Starting monitor on address [" << m_address << "]");
    // A stop that arrived first wins: the owner may stop the monitor before
    // its thread got here, and it must not keep running then.
    if (m_stop_requested.load()) return;
    adapter->monitor(*this, m_address, kEvents);
    m_attached = true;
}

void ZmqMonitor::run() {
    if (!m_attached) return;
    while (!m_stop_requested.load()) check_event(1000);
}

void ZmqMonitor::stop() {
    VORN_DEB(vorn::DEB_TRACE, "Stopping monitor on address [" << m_address << "]");
    m_stop_requested.store(true);
}

void ZmqMonitor::set_callback(Callback callback) { m_on_connection_change = std::move(callback); }

void ZmqMonitor::on_event_connected(const zmq_event_t&, const char*) {
    m_on_connection_change(true);
}

void ZmqMonitor::on_event_disconnected(const zmq_event_t&, const char*) {
    m_on_connection_change(false);
}

std::shared_ptr<ISocketMonitor> ZmqMonitorFactory::create_shared() {
    return std::make_shared<ZmqMonitor>();
}

}  // namespace qdx
