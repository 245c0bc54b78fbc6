// Placeholder definitions; the session handlers land next.
#include "private/SessionCommands.h"

namespace Tervane {
namespace Quillora {

// Binds the session handlers to one consumer, held by reference, so the consumer must outlive this
// object. The handlers themselves have empty bodies.
SessionCommands::SessionCommands(ZQConsumerImpl& consumer) : m_consumer(consumer) {}
void SessionCommands::handle_stop(const Command::ptr&) {}
void SessionCommands::handle_authenticate(const Command::ptr&) {}
void SessionCommands::handle_connect(const Command::ptr&) {}
void SessionCommands::handle_disconnect(const Command::ptr&) {}
void SessionCommands::handle_log_in(const Command::ptr&) {}
void SessionCommands::handle_connection_changed(const Command::ptr&) {}
void SessionCommands::close_connection() {}
void SessionCommands::reset_connection() {}
// Returns a callable function rather than an empty one, which would throw when invoked. It
// captures nothing, so it may outlive this object.
std::function<void(bool)> SessionCommands::get_connection_change_callback(int) {
    return [](bool) {};
}
void SessionCommands::set_component_connected(int, bool) {}
void SessionCommands::otp_renew_failed(const std::string&) {}

}  // namespace Quillora
}  // namespace Tervane
