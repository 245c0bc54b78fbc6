// Subscriber: the consumer's receiving end for one broadcast port. Its XSUB
// socket is connected to the feed's broadcast host on that port and carries
// the subscription frames; every message it receives is stamped with its
// receive time, sampled for latency and routed over an in-process PUB socket
// to the worker that its topic hashes to (a snapshot completion to every
// worker). A monitor thread reports the XSUB socket's connection state.
//
// Owns: the XSUB and PUB sockets (component thread) and its monitor thread.
// Threads: routing and requests on the component thread; the connection
// callback on the monitor thread and, after DISCONNECT, the component
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "MsgHeader.h"
#include "private/channels/MonitorThread.h"
#include "private/channels/ZmqComponent.h"
#include "private/delivery/LatencyTracker.h"
#include "zmq_utils/ISocketMonitor.h"

namespace Tervane {
namespace Quillora {

class Subscriber : public ZmqComponent {
public:
    // `worker_count` below 1 counts as 1.
    Subscriber(const qdx::ISocketMonitor::Callback& on_connection_change, int32_t id, uint16_t port,
               unsigned worker_count, int32_t high_watermark, const SocketFactorySet& factories,
               const LatencyTracker::ptr& latency_tracker);
    ~Subscriber() override;
    bool monitor_on_current_thread() const override { return m_monitor.on_thread(); }

    // "inproc://" + name + "PubAddr": every worker connects here.
    const std::string& pub_address() const { return m_pub_addr; }

    // The routing hash: h ^= (h << 6) + (h >> 2) + 0x9E3779B9 + byte, from
    // h = 0, modulo 2^64.
    static uint64_t topic_hash(const void* bytes, size_t size);

protected:
    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& results) override;

private:
    void on_subscriber_message(zmq::multipart_t& message);
    void send_to_worker(uint64_t worker, zmq::multipart_t& message, uint64_t received);
    void configure(qdx::ISocket& socket);

    qdx::ISocketMonitor::Callback m_on_connection_change;
    qdx::ISocket::ptr m_sub_sock;
    qdx::ISocket::ptr m_pub_sock;
    uint16_t m_port;
    MonitorThread m_monitor;
    std::string m_pub_addr;
    unsigned m_worker_count;
    int32_t m_high_watermark;
    LatencyTracker::ptr m_latency_tracker;
    MsgHeader m_msg_header;
};

}  // namespace Quillora
}  // namespace Tervane
