// The requests that a subscriber and the recovery channel serve the same
// way on their XSUB socket towards the feed: connect, disconnect and the
// one-frame subscription message (byte 1 subscribe / 0 unsubscribe, then
// the topic). Run on the owning component's thread; no state.
#pragma once

#include <string>

#include "Error.h"
#include "zmq_utils/ISocket.h"

namespace Tervane {
namespace Quillora {

// ZQ_E_NO_CONN "Can not connect to <addr>" on a transport error (logged
// with its text).
Error connect_xsub(qdx::ISocket& socket, const std::string& addr);
// ZQ_E_NO_CONN "Can not disconnect to <addr>" on a transport error (logged
// "Can not disconnect from <addr>: <text>").
Error disconnect_xsub(qdx::ISocket& socket, const std::string& addr);
// Sends without blocking. `who` opens the DEBUG line of a sent frame (e.g.
// "Subscriber 3 (port 7001) "). Not taken: ZQ_E_NO_CONN; transport error:
// ZQ_E_INVAL; both logged at ERROR.
Error send_subscription(qdx::ISocket& socket, bool subscribe, const std::string& topic,
                        const std::string& who);

}  // namespace Quillora
}  // namespace Tervane
