// ZeroMQ connection monitor: attaches through the binding's monitor
// initialisation and reads events with its check_event. A stop() on the
// watched socket's thread ends the publication, whose last event wakes the
// reader at once; from another thread it is seen within the one-second wait.
// Runs in the thread that calls start().
#include "zmq_utils/ZmqMonitor.h"

#include <thread>

#include "vorn/log/vorn_Logger.h"
#include "zmq_utils/ZmqSocketAdapter.h"

namespace qdx {

LockingUuidGenerator& ZmqMonitor::s_uuid_generator = *new LockingUuidGenerator();

ZmqMonitor::ZmqMonitor() : m_address("inproc://" + s_uuid_generator.get_uuid_string()) {}

namespace {
// Runs `done` when the scope ends, by return or by exception.
template <typename Done>
struct ScopeEnd {
    Done done;
    ~ScopeEnd() { done(); }
};
template <typename Done>
ScopeEnd<Done> on_scope_end(Done done) {
    return ScopeEnd<Done>{done};
}
}  // namespace

void ZmqMonitor::start(ISocket::ptr socket) {
    attach(std::move(socket));
    // Still the attaching thread, with the socket alive: end the publication
    // here, so that releasing what may be the socket's last owner leaves no
    // teardown on a closed handle to the destructor.
    const auto finish = on_scope_end([this] {
        abort();
        m_socket.reset();
    });
    watch();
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
    m_socket = std::move(adapter);
    m_attached = true;
    m_attached_on.store(std::this_thread::get_id());
}

void ZmqMonitor::run() {
    const auto release = on_scope_end([this] { m_socket.reset(); });
    watch();
}

void ZmqMonitor::watch() {
    if (!m_attached) return;
    while (!m_stop_requested.load()) check_event(1000);
}

void ZmqMonitor::stop() {
    VORN_DEB(vorn::DEB_TRACE, "Stopping monitor on address [" << m_address << "]");
    m_stop_requested.store(true);
    // Ending the publication touches the watched socket, so only its own
    // thread (the one that attached) may do it; ZeroMQ then sends the
    // monitor-stopped event, which ends a wait of run() at once, or the
    // next one when run() has not begun waiting yet.
    if (m_attached_on.load() == std::this_thread::get_id()) abort();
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
