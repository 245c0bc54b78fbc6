// ControlChannel: the channel component that talks to the feed's control
// endpoint through one DEALER socket (encrypted client requests out, control
// messages in), with a monitor thread reporting that socket's connection
// state. Serves CONNECT, DISCONNECT and ENCRYPTED_REQUEST; a CONNECT to an
// address ZeroMQ refuses answers ZQ_E_NO_CONN "Can not connect to <address>:
// <cause>".
//
// Owns: the server socket (component thread) and its monitor thread.
// Threads: the server-message callback runs on the component thread; the
// connection-change callback on the monitor thread and, after DISCONNECT,
// on the component thread: the consumer's callback locks for itself.
#pragma once

#include "private/channels/ChannelCallbacks.h"
#include "private/channels/MonitorThread.h"
#include "private/channels/ZmqComponent.h"
#include "zmq_utils/ISocketMonitor.h"

namespace Tervane {
namespace Quillora {

class ControlChannel : public ZmqComponent {
public:
    ControlChannel(const qdx::ISocketMonitor::Callback& on_connection_change,
                   const ServerMessageCallback& on_server_message, int32_t id,
                   const SocketFactorySet& factories);
    ~ControlChannel() override;
    bool monitor_on_current_thread() const override { return m_monitor.on_thread(); }

protected:
    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& results) override;

private:
    void on_server_message(zmq::multipart_t& message);

    qdx::ISocketMonitor::Callback m_on_connection_change;
    ServerMessageCallback m_on_server_message;
    qdx::ISocket::ptr m_server_sock;
    MonitorThread m_monitor;
};

}  // namespace Quillora
}  // namespace Tervane
