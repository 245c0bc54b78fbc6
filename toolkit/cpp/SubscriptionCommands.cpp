// Placeholder definitions; the subscription handlers land next.
#include "private/SubscriptionCommands.h"

namespace Tervane {
namespace Quillora {

// Binds the subscription handlers to one consumer, held by reference, so the consumer must outlive
// this object. The handlers have empty bodies and leave the commands they are given untouched.
SubscriptionCommands::SubscriptionCommands(ZQConsumerImpl& consumer) : m_consumer(consumer) {}
void SubscriptionCommands::handle_subscribe(const Command::ptr&) {}
void SubscriptionCommands::handle_unsubscribe(const Command::ptr&) {}
void SubscriptionCommands::handle_request_file(const Command::ptr&) {}
void SubscriptionCommands::handle_recover(const Command::ptr&) {}
void SubscriptionCommands::handle_snapshot_complete_ack(const Command::ptr&) {}
void SubscriptionCommands::on_snapshot_complete_ack(const std::string&, uint32_t, const Error&) {}
void SubscriptionCommands::subscribe_workers(const std::string&, const std::string&, bool) {}
void SubscriptionCommands::unsubscribe_workers(const std::string&) {}
// Takes the topic by reference but leaves it unchanged, so callers keep the exact string they
// passed.
void SubscriptionCommands::format_topic(std::string&) {}

}  // namespace Quillora
}  // namespace Tervane
