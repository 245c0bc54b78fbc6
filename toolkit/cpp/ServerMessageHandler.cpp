// Placeholder definitions; the server message handling lands next.
#include "private/ServerMessageHandler.h"

#include "private/Subscriber.h"

namespace Tervane {
namespace Quillora {

ServerMessageHandler::ServerMessageHandler(ZQConsumerImpl& consumer) : m_consumer(consumer) {}
void ServerMessageHandler::on_server_message(const ServerMessages::ServerMessage::ptr&) {}
void ServerMessageHandler::handle_control_message(const Command::ptr&) {}
std::shared_ptr<Subscriber> ServerMessageHandler::create_new_subscriber(uint16_t) {
    return nullptr;
}

}  // namespace Quillora
}  // namespace Tervane
