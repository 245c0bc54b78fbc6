// The three transport factories a consumer hands to each channel component.
// A plain value: copies share the factories, so the ZeroMQ context lives until
// the last copy is gone. Members are released monitor, poll, socket.
#pragma once

#include <memory>

#include "zmq_utils/IPoll.h"
#include "zmq_utils/ISocket.h"
#include "zmq_utils/ISocketMonitor.h"

namespace Tervane {
namespace Quillora {

struct SocketFactorySet {
    std::shared_ptr<qdx::ISocketFactory> socket;
    std::shared_ptr<qdx::IPollFactory> poll;
    std::shared_ptr<qdx::ISocketMonitorFactory> monitor;
};

}  // namespace Quillora
}  // namespace Tervane
