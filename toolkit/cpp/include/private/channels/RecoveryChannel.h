// RecoveryChannel: receives what the feed re-sends for a recovery request.
// Its XSUB socket is connected to the recovery endpoint and carries the
// subscription frames; each recovery update becomes a Message in its notify
// queue (topic and payload only), updates are counted per one-time topic,
// and each completion goes to the consumer as a server message carrying the
// announced and the received count. An update that the notify queue drops
// at its capacity (always in a push on the channel thread) is taken off its
// own recovery's count while that count is still held; once the completion
// was handed on, a drop changes nothing. A recovery whose completion never
// comes is ended by the consumer (end_recovery): its one-time topic is
// unsubscribed and its count forgotten. A monitor thread reports the
// socket's connection state.
//
// Owns: the XSUB socket, the counts, its notify queue and message pools.
// Threads: everything but get_fd/swap runs on the channel thread (no lock);
// get_fd/swap run on the reading side and touch only the notify queue. The
// server-message callback runs on the channel thread; the connection
// callback on the monitor thread and, after DISCONNECT, the channel thread.
#pragma once

#include <map>
#include <string>

#include "MD/MD_Message.h"
#include "MsgHeader.h"
#include "private/channels/ChannelCallbacks.h"
#include "private/channels/MonitorThread.h"
#include "private/channels/ZmqComponent.h"
#include "private/delivery/IDataQueue.h"
#include "private/delivery/MessagePool.h"
#include "private/delivery/NotifyQueue.h"
#include "zmq_utils/ISocketMonitor.h"

namespace Tervane {
namespace Quillora {

class RecoveryChannel : public ZmqComponent, public IDataQueue {
public:
    RecoveryChannel(const ServerMessageCallback& on_server_message,
                    const qdx::ISocketMonitor::Callback& on_connection_change, int32_t id,
                    const SocketFactorySet& factories);
    ~RecoveryChannel() override;
    bool monitor_on_current_thread() const override { return m_monitor.on_thread(); }

    vorn::sys_socket_t get_fd() const override;
    void swap(MessageFifo& queue) override;

    // Requester's side: unsubscribes the one-time topic and forgets its
    // count; `received` gets the updates counted for it (0 when none).
    Error end_recovery(const qdx::ISocket::ptr& sender, const std::string& one_time_topic,
                       uint32_t& received);

protected:
    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& results) override;

private:
    void on_recovery_message(zmq::multipart_t& message);
    void on_recovery_update(zmq::multipart_t& message);
    void on_recovery_complete(zmq::multipart_t& message);
    // The updates counted for the one-time topic (0 when none); the count
    // is forgotten.
    uint32_t take_count(const std::string& one_time_topic);

    // The updates received for one recovery, and the number that tags them.
    struct Count {
        uint32_t received = 0;
        uint64_t recovery = 0;
    };
    typedef std::map<std::string, Count> Counts;

    ServerMessageCallback m_on_server_message;
    qdx::ISocketMonitor::Callback m_on_connection_change;
    qdx::ISocket::ptr m_recovery_sock;
    MonitorThread m_monitor;
    Counts m_message_count;
    // Each held count by its recovery's number, for the drops of the queue.
    std::map<uint64_t, Counts::iterator> m_counts_by_recovery;
    uint64_t m_last_recovery = 0;
    MsgNotifyQueue m_local_queue;
    MD::MD_Message::Allocator m_allocator;
    MessagePool m_message_pool;
    MsgHeader m_msg_header;
    std::string m_ott;
};

}  // namespace Quillora
}  // namespace Tervane
