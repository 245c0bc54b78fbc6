// IDataQueue: the outgoing data queue of a worker or the recovery channel,
// as the collector (or the C interface) sees it: a descriptor to poll and a
// batch hand-over. Implementations lock internally; any thread.
#pragma once

#include <queue>

#include "private/delivery/Message.h"
#include "vorn/sys/vorn_sys_socket.h"

namespace Tervane {
namespace Quillora {

typedef std::queue<Message::ptr> MessageFifo;

class IDataQueue {
public:
    virtual vorn::sys_socket_t get_fd() const = 0;
    // Hands every pending message to `queue` (passed empty), in arrival order.
    virtual void swap(MessageFifo& queue) = 0;
    virtual ~IDataQueue() = default;
};

}  // namespace Quillora
}  // namespace Tervane
