// The socket interface's shared operations: multipart send and frame copy.
// Runs on the socket's owning thread; touches nothing but its arguments.
#include "zmq_utils/ISocket.h"

namespace qdx {

bool ISocket::send(zmq::multipart_t& message, int flags) {
    while (!message.empty()) {
        zmq::message_t frame = message.pop();
        const int frame_flags = message.empty() ? (flags & ~ZMQ_SNDMORE) : (flags | ZMQ_SNDMORE);
        if (!send(frame, frame_flags)) return false;
    }
    return true;
}

std::string peekstr(const zmq::multipart_t& message, size_t index) {
    const zmq::message_t& frame = message.at(index);
    return std::string(static_cast<const char*>(frame.data()), frame.size());
}

}  // namespace qdx
