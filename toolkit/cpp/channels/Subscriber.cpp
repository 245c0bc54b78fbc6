// Subscriber: routing of broadcast messages to workers on the component
// thread. Frames are moved, not copied, except for a snapshot completion,
// which every worker gets. A routed message is sent frame by frame straight
// from the received container: nothing is allocated per message and the
// clock is read once.
#include "private/channels/Subscriber.h"

#include "private/channels/XsubRequests.h"
#include "private/messages/ServerMessages.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

Subscriber::Subscriber(const qdx::ISocketMonitor::Callback& on_connection_change, int32_t id,
                       uint16_t port, unsigned worker_count, int32_t high_watermark,
                       const SocketFactorySet& factories,
                       const LatencyTracker::ptr& latency_tracker)
    : ZmqComponent("Subscriber", id, factories),
      m_on_connection_change(on_connection_change),
      m_port(port),
      m_pub_addr("inproc://" + name() + "PubAddr"),
      m_worker_count(worker_count < 1 ? 1 : worker_count),
      m_high_watermark(high_watermark),
      m_latency_tracker(latency_tracker) {}

Subscriber::~Subscriber() {
    VORN_DEB(vorn::DEB_TRACE, "~Subscriber()");
    stop();
    m_monitor.stop();
}

uint64_t Subscriber::topic_hash(const void* bytes, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint64_t h = 0;
    for (size_t i = 0; i < size; ++i) h ^= (h << 6) + (h >> 2) + 0x9E3779B9ULL + p[i];
    return h;
}

void Subscriber::configure(qdx::ISocket& socket) {
    const int linger = LINGER;
    socket.setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
    socket.setsockopt(ZMQ_RCVHWM, &m_high_watermark, sizeof(m_high_watermark));
    socket.setsockopt(ZMQ_SNDHWM, &m_high_watermark, sizeof(m_high_watermark));
}

void Subscriber::init() {
    m_pub_sock = m_factories.socket->create_shared(ZMQ_PUB);
    configure(*m_pub_sock);
    m_sub_sock = m_factories.socket->create_shared(ZMQ_XSUB);
    configure(*m_sub_sock);
    register_poll_item(name() + "SubSocket", m_sub_sock,
                       [this](zmq::multipart_t& message) { on_subscriber_message(message); });
    m_monitor.start(m_factories, m_sub_sock, m_on_connection_change,
                    "Unable to start connection monitor for new subscriber: ");
    m_pub_sock->bind(m_pub_addr);
}

void Subscriber::close_sockets() {
    // The monitor is detached while its socket is still open.
    m_monitor.stop();
    if (m_sub_sock) m_sub_sock->close();
    if (m_pub_sock) m_pub_sock->close();
}

Error Subscriber::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&) {
    const int32_t type = request_type(request);
    const size_t frames = request.size();
    switch (type) {
        case CONNECT:
        case DISCONNECT: {
            if (frames < 2) return wrong_args(type, frames);
            const std::string addr = request[1].to_string() + ":" + std::to_string(m_port);
            if (type == CONNECT) {
                Error e = connect_xsub(*m_sub_sock, addr);
                if (e == Error::NoError)
                    VORN_DEB(vorn::DEB_TRACE, "Connected subscriber " << id() << " to " << addr);
                return e;
            }
            Error e = disconnect_xsub(*m_sub_sock, addr);
            if (e != Error::NoError) return e;
            if (m_on_connection_change) m_on_connection_change(false);
            VORN_DEB(vorn::DEB_TRACE, "Disconnected subscriber " << id() << " from " << addr);
            return e;
        }
        case SUBSCRIBE:
        case UNSUBSCRIBE:
            if (frames < 2) return wrong_args(type, frames);
            return send_subscription(
                *m_sub_sock, type == SUBSCRIBE, request[1].to_string(),
                "Subscriber " + std::to_string(id()) + " (port " + std::to_string(m_port) + ") ");
        default:
            return unknown_request(type, "request type", "Subscriber");
    }
}

void Subscriber::on_subscriber_message(zmq::multipart_t& message) {
    if (message.size() < 2) {
        VORN_DEB(vorn::DEB_TRACE, "Received message with too few frames: " << message.str());
        return;
    }
    const zmq::message_t& header = message[1];
    if (header.size() == 0) {
        VORN_DEB(vorn::DEB_TRACE, "Received message with bad metadata: " << message.str());
        return;
    }
    m_msg_header.deserialize(header.data(), header.size());
    const uint64_t received = LatencyTracker::now_ns();
    // The receive time is the sample's "now" as well.
    if (m_latency_tracker)
        m_latency_tracker->process_latency_at(LatencyTracker::SUBSCRIBER,
                                              static_cast<uint64_t>(m_msg_header.get_time_stamp()),
                                              received, received);

    const uint8_t type = m_msg_header.get_message_type();
    if (type == ServerMessages::SNAPSHOT_COMPLETE) {
        for (unsigned worker = 0; worker + 1 < m_worker_count; ++worker) {
            zmq::multipart_t copy = message.clone();
            send_to_worker(worker, copy, received);
        }
        send_to_worker(m_worker_count - 1, message, received);
        return;
    }
    const zmq::message_t& topic = message[0];
    const char* key = static_cast<const char*>(topic.data());
    size_t key_size = topic.size();
    // A snapshot update's topic starts with the one-time topic and a
    // separator: the rest hashes like the topic's live updates.
    if (type == ServerMessages::SNAPSHOT_UPDATE && key_size > OTT_SUBJECT_LENGTH) {
        key += OTT_SUBJECT_LENGTH;
        key_size -= OTT_SUBJECT_LENGTH;
    }
    send_to_worker(topic_hash(key, key_size) % m_worker_count, message, received);
}

void Subscriber::send_to_worker(uint64_t worker, zmq::multipart_t& message, uint64_t received) {
    // Both added frames are 8 bytes, held inside the frame objects by
    // ZeroMQ; each feed frame's content moves to the socket, leaving an
    // empty frame in `message`. A worker at its high-water mark misses the
    // message; nothing to report.
    zmq::message_t number(&worker, sizeof(worker));
    if (!m_pub_sock->send(number, ZMQ_SNDMORE)) return;
    for (zmq::message_t& frame : message) m_pub_sock->send(frame, ZMQ_SNDMORE);
    zmq::message_t stamp(&received, sizeof(received));
    m_pub_sock->send(stamp, 0);
}

}  // namespace Quillora
}  // namespace Tervane
