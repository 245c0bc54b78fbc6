// The callables through which the channel threads reach the consumer: every
// parsed server message, and each worker's outcome of a snapshot completion.
// They run on the channel thread that made the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Error.h"
#include "private/messages/ServerMessages.h"

namespace Tervane {
namespace Quillora {

typedef std::function<void(const ServerMessages::ServerMessage::ptr&)> ServerMessageCallback;

// (pending topic, snapshot messages counted, outcome)
typedef std::function<void(const std::string&, uint32_t, const Error&)> SnapshotCompleteAckCallback;

}  // namespace Quillora
}  // namespace Tervane
