// Placeholder definitions; the recovery itself lands next.
#include "private/ConnectionRecoverer.h"

namespace Tervane {
namespace Quillora {

// Keeps a heartbeat time that the getter returns as it stands; the other operations and event
// handlers have empty bodies, so calling them changes nothing.
ConnectionRecoverer::ConnectionRecoverer() {}
// Called from a destructor, stop() resolves to this class's own version, even if a derived class
// overrides it.
ConnectionRecoverer::~ConnectionRecoverer() { stop(); }
void ConnectionRecoverer::update(const Command::ptr&) {}
void ConnectionRecoverer::recover_connection(RecoveryHost*, const boost::uuids::uuid&) {}
void ConnectionRecoverer::clear_connection_disruption() {}
std::chrono::system_clock::time_point ConnectionRecoverer::get_last_heartbeat_time() const {
    return m_last_heartbeat;
}
void ConnectionRecoverer::stop() {}
void ConnectionRecoverer::authenticate_handler(const Event&, void*) {}
void ConnectionRecoverer::connect_handler(const Event&, void*) {}
void ConnectionRecoverer::log_in_handler(const Event&, void*) {}
void ConnectionRecoverer::subscribe_handler(const Event&, void*) {}

}  // namespace Quillora
}  // namespace Tervane
