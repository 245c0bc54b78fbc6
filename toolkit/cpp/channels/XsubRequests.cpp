// Connect, disconnect and subscription frames of an XSUB socket towards the
// feed, shared by the subscribers and the recovery channel.
#include "private/channels/XsubRequests.h"

#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {

// Each byte becomes two digits, high half first, so byte 0x1f gives "1f". Reading through unsigned
// char keeps c >> 4 within 0 to 15; a signed char above 0x7f would give a negative index.
std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

}  // namespace

// Turns the transport's exception into a returned Error. ZeroMQ connects in the background, so a
// success means the address was accepted, not that the peer has answered.
Error connect_xsub(qdx::ISocket& socket, const std::string& addr) {
    try {
        socket.connect(addr);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not connect to " << addr << ": " << e.what());
        return Error(Error::ZQ_E_NO_CONN, "Can not connect to " + addr);
    }
    return Error();
}

Error disconnect_xsub(qdx::ISocket& socket, const std::string& addr) {
    try {
        socket.disconnect(addr);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not disconnect from " << addr << ": " << e.what());
        return Error(Error::ZQ_E_NO_CONN, "Can not disconnect to " + addr);
    }
    return Error();
}

// An XSUB socket subscribes by sending a message: byte 1 to subscribe or 0 to unsubscribe, then
// the raw topic. Subscribing to "ab" sends 01 61 62.
Error send_subscription(qdx::ISocket& socket, bool subscribe, const std::string& topic,
                        const std::string& who) {
    std::string frame(1, subscribe ? '\1' : '\0');
    frame += topic;
    const std::string hex = to_hex(topic);
    std::string text = std::string("Unable to ") +
                       (subscribe ? "subscribe to" : "unsubscribe from") + " " + hex + ": ";
    try {
        // With ZMQ_DONTWAIT a full or peerless socket refuses the frame instead of blocking the
        // caller. That refusal returns ZQ_E_NO_CONN, whereas a thrown transport error returns
        // ZQ_E_INVAL.
        if (socket.send(zmq::message_t(frame.data(), frame.size()), ZMQ_DONTWAIT)) {
            VORN_DEB(vorn::DEB_TRACE,
                     who << (subscribe ? "subscribing to" : "unsubscribing from") << " " << hex);
            return Error();
        }
        text += "Failed to send subscription message to server";
        VORN_ERROR(text);
        return Error(Error::ZQ_E_NO_CONN, text);
    } catch (const zmq::error_t& e) {
        text += e.what();
        VORN_ERROR(text);
        return Error(Error::ZQ_E_INVAL, text);
    }
}

}  // namespace Quillora
}  // namespace Tervane
