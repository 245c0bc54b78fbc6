// ControlChannel: serves its requests and the feed's control messages on the
// component thread; the server socket never blocks that thread (requests go
// out without waiting, linger 0).
#include "private/channels/ControlChannel.h"

#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

ControlChannel::ControlChannel(const qdx::ISocketMonitor::Callback& on_connection_change,
                               const ServerMessageCallback& on_server_message, int32_t id,
                               const SocketFactorySet& factories)
    : ZmqComponent("ControlChannel", id, factories),
      m_on_connection_change(on_connection_change),
      m_on_server_message(on_server_message) {}

ControlChannel::~ControlChannel() {
    VORN_DEB(vorn::DEB_TRACE, "~ControlChannel");
    // The thread stops the monitor and closes the socket before it ends.
    stop();
    if (m_server_sock) unregister_poll_item(m_server_sock);
    m_monitor.stop();
}

void ControlChannel::init() {
    m_server_sock = m_factories.socket->create_shared(ZMQ_DEALER);
    const int linger = LINGER;
    m_server_sock->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
    register_poll_item(name() + "ServerSocket", m_server_sock,
                       [this](zmq::multipart_t& message) { on_server_message(message); });
    m_monitor.start(m_factories, m_server_sock, m_on_connection_change,
                    "Failed to start monitor: ");
}

void ControlChannel::close_sockets() {
    // The monitor is detached while its socket is still open.
    m_monitor.stop();
    if (m_server_sock) m_server_sock->close();
}

Error ControlChannel::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&) {
    const int32_t type = request_type(request);
    const size_t frames = request.size();
    switch (type) {
        case CONNECT: {
            if (frames < 3) return wrong_args(type, frames);
            const std::string addr = request[1].to_string();
            m_server_sock->setsockopt(ZMQ_ROUTING_ID, request[2].data(), request[2].size());
            try {
                m_server_sock->connect(addr);
            } catch (const zmq::error_t& e) {
                // Any address the server names is tried: one that ZeroMQ
                // refuses fails here, saying which and why.
                return Error(Error::ZQ_E_NO_CONN, "Can not connect to " + addr + ": " + e.what());
            }
            VORN_INFO("Control channel connected to " << addr);
            return Error();
        }
        case DISCONNECT: {
            if (frames < 2) return wrong_args(type, frames);
            const std::string addr = request[1].to_string();
            VORN_INFO("Control channel disconnect from " << addr);
            m_server_sock->disconnect(addr);
            if (m_on_connection_change) m_on_connection_change(false);
            return Error();
        }
        case ENCRYPTED_REQUEST: {
            if (frames < 3) return wrong_args(type, frames);
            request.pop();
            if (!m_server_sock->send(request, ZMQ_DONTWAIT)) {
                static const char* const text =
                    "Cannot send encrypted request: Control socket has no available peers";
                VORN_ERROR(text);
                return Error(Error::ZQ_E_NO_CONN, text);
            }
            return Error();
        }
        default:
            return unknown_request(type, "request type", "ControlChannel");
    }
}

void ControlChannel::on_server_message(zmq::multipart_t& message) {
    ServerMessages::ServerMessage::ptr msg =
        ServerMessages::ServerMessage::build(message, ServerMessages::CONTROL);
    if (msg) {
        if (m_on_server_message) m_on_server_message(msg);
        return;
    }
    VORN_DEB(vorn::DEB_TRACE, "Bad message from server: " << message.str());
}

}  // namespace Quillora
}  // namespace Tervane
