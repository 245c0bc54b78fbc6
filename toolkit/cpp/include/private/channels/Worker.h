// Worker: a data-path channel thread. Reads the messages that subscribers
// route to it (in-process SUB socket), turns each into a consumer Message
// (topic, feed and receive times, decoded payload, topic fields) and pushes
// it to its notify queue; holds back a topic's live updates while its
// snapshot is pending and releases, at completion, those newer than the
// snapshot of their instrument. Snapshot completions and errors go to the
// consumer as server messages.
//
// Routed message: [worker no: u64][topic][header][...feed frames][receive ns: u64]
//
// Owns: its SUB socket, the pending-snapshot maps and buffers, its notify
// queue and its message pools.
// Threads: everything but get_fd/swap runs on the worker thread (no lock);
// get_fd/swap run on the reading side and touch only the notify queue. Both
// callbacks run on the worker thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "MD/MD_Message.h"
#include "MsgHeader.h"
#include "private/channels/ChannelCallbacks.h"
#include "private/channels/ZmqComponent.h"
#include "private/delivery/IDataQueue.h"
#include "private/delivery/LatencyTracker.h"
#include "private/delivery/MessagePool.h"
#include "private/delivery/MessageQueue.h"
#include "private/delivery/NotifyQueue.h"

namespace Tervane {
namespace Quillora {

class Worker : public ZmqComponent, public IDataQueue {
public:
    typedef std::map<std::string, std::shared_ptr<MessageQueue>> SnapshotMap;
    typedef std::map<std::string, std::string> OttMap;

    Worker(const ServerMessageCallback& on_server_message,
           const SnapshotCompleteAckCallback& on_snapshot_complete_ack, int32_t id,
           int32_t high_watermark, const SocketFactorySet& factories,
           const LatencyTracker::ptr& latency_tracker);
    ~Worker() override;

    vorn::sys_socket_t get_fd() const override;
    void swap(MessageFifo& queue) override;

protected:
    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& results) override;

private:
    void on_subscriber_message(zmq::multipart_t& message);
    void on_streaming_update(zmq::multipart_t& message, Message::ptr msg);
    void on_snapshot_update(zmq::multipart_t& message, Message::ptr msg);
    void on_server_message(zmq::multipart_t& message);
    Error set_pending_snapshot(const zmq::multipart_t& request);
    void unset_pending_snapshot(const std::string& ott);
    // Fills `topic` and `count` as far as it gets.
    Error complete_snapshot(const zmq::multipart_t& request, std::string& topic, uint32_t& count);
    // The pending topic that covers `topic`: itself, then its "|"-ended
    // prefixes from the longest; null when none.
    MessageQueue* pending_buffer_for(const std::string& topic);
    void push(Message::ptr msg);

    ServerMessageCallback m_on_server_message;
    SnapshotCompleteAckCallback m_on_snapshot_complete_ack;
    qdx::ISocket::ptr m_sub_sock;
    SnapshotMap m_snap_map;
    OttMap m_ott_to_real_topic;
    int32_t m_high_watermark;
    MsgNotifyQueue m_local_queue;
    MD::MD_Message::Allocator m_allocator;
    MessagePool m_message_pool;
    LatencyTracker::ptr m_latency_tracker;
    MsgHeader m_msg_header;
    std::string m_ott;
};

}  // namespace Quillora
}  // namespace Tervane
