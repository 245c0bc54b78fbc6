// Worker: decoding and snapshot bookkeeping on the worker thread. Every
// message path ends in the notify queue, a pending topic's buffer, a server
// message, or a log line and the message's destruction.
#include "private/channels/Worker.h"

#include <cstring>

#include "MD/MD_FieldDefs.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {

// Frames of a routed message: worker number, the feed's topic and header,
// then per type; the receive time is last.
constexpr size_t F_TOPIC = 1;
constexpr size_t F_HEADER = 2;
// Indexes are one higher than in the feed's own message because Subscriber puts the worker number
// in front. A streaming update is number, topic, header, data, receive time: at least 5 frames. A
// snapshot update has its subject at 4 and data at 5, with the receive time after them: at least
// 7.
constexpr size_t F_UPDATE_DATA = 3;
constexpr size_t F_SNAPSHOT_SUBJECT = 4;
constexpr size_t F_SNAPSHOT_DATA = 5;

std::shared_ptr<MD::ReusableContainer<MD::MsgData>> data_pool() {
    return std::make_shared<MD::ReusableContainer<MD::MsgData>>(1);
}
std::shared_ptr<MD::ReusableContainer<MD::Optimizer>> index_pool() {
    return std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1);
}

// The instrument key and feed time of a message; logs each missing field
// as `what` + " missing <FIELD>". False unless all three were found (an
// empty text counts as missing only when `empty_is_missing`).
bool read_instrument(const MD::MD_Message& data, const std::string& what, bool empty_is_missing,
                     vorn::LogLevel level, bool stop_at_first, int64_t& genesis, std::string& key) {
    std::string symbol, iso;
    // With stop_at_first, a missing time or symbol returns at once and leaves key untouched;
    // otherwise each missing field gets its own log line.
    bool ok = true;
    if (!data.getInt64(MD::FIELDS::MSG_GENESIS, genesis)) {
        VORN_LOG(level, what << " missing MSG_GENESIS");
        ok = false;
        if (stop_at_first) return false;
    }
    if (!data.getString(MD::FIELDS::VENDOR_SYMBOL, symbol) ||
        (empty_is_missing && symbol.empty())) {
        VORN_LOG(level, what << " missing VENDOR_SYMBOL");
        ok = false;
        if (stop_at_first) return false;
    }
    if (!data.getString(MD::FIELDS::ISO_CODE, iso) || (empty_is_missing && iso.empty())) {
        VORN_LOG(level, what << " missing ISO_CODE");
        ok = false;
    }
    // Symbol "ABC" and code "USD" give "ABC-USD". Snapshots and buffered updates both get their
    // key here, which is what lets their times be compared. The key is also built when a field was
    // missing, so callers must check the result before using it.
    key = symbol + "-" + iso;
    return ok;
}

}  // namespace

Worker::Worker(const ServerMessageCallback& on_server_message,
               const SnapshotCompleteAckCallback& on_snapshot_complete_ack, int32_t id,
               int32_t high_watermark, const SocketFactorySet& factories,
               const LatencyTracker::ptr& latency_tracker)
    : ZmqComponent("Worker", id, factories),
      m_on_server_message(on_server_message),
      m_on_snapshot_complete_ack(on_snapshot_complete_ack),
      m_high_watermark(high_watermark),
      m_allocator(data_pool(), index_pool()),
      m_latency_tracker(latency_tracker) {}

Worker::~Worker() {
    VORN_DEB(vorn::DEB_TRACE, "~Worker()");
    stop();
}

vorn::sys_socket_t Worker::get_fd() const { return m_local_queue.get_fd(); }

void Worker::swap(MessageFifo& queue) { m_local_queue.swap(queue); }

void Worker::init() {
    if (!m_local_queue.init()) throw std::runtime_error("Unable to create worker notify queue");
    m_sub_sock = m_factories.socket->create_shared(ZMQ_SUB);
    // Subscriber sends the worker number as 8 bytes, while this filter is 4 bytes and ZeroMQ
    // matches it as a prefix. On a little-endian machine worker 3 filters on 03 00 00 00, which
    // begins the 8-byte form of 3. Ids must therefore run from 0 to the worker count minus one,
    // the numbers Subscriber routes to.
    const int32_t own_number = id();
    m_sub_sock->setsockopt(ZMQ_SUBSCRIBE, &own_number, sizeof(own_number));
    const int linger = LINGER;
    m_sub_sock->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
    // ZeroMQ applies high-water marks to connections made afterwards, so they are set here, before
    // a CONNECT request can arrive.
    m_sub_sock->setsockopt(ZMQ_RCVHWM, &m_high_watermark, sizeof(m_high_watermark));
    m_sub_sock->setsockopt(ZMQ_SNDHWM, &m_high_watermark, sizeof(m_high_watermark));
    register_poll_item(name() + "SubSocket", m_sub_sock,
                       [this](zmq::multipart_t& message) { on_subscriber_message(message); });
}

void Worker::close_sockets() {
    if (m_sub_sock) m_sub_sock->close();
}

Error Worker::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&) {
    const int32_t type = request_type(request);
    const size_t frames = request.size();
    switch (type) {
        case CONNECT:
        case DISCONNECT: {
            if (frames < 2) return wrong_args(type, frames);
            const std::string addr = request[1].to_string();
            try {
                if (type == CONNECT)
                    m_sub_sock->connect(addr);
                else
                    m_sub_sock->disconnect(addr);
            } catch (const zmq::error_t& e) {
                VORN_ERROR("Worker unable to connect to " << addr << ": " << e.what());
                return Error(Error::ZQ_E_NO_CONN, "Worker unable to connect to " + addr);
            }
            return Error();
        }
        // The outcome travels through the acknowledgement callback, and the request itself returns
        // success even when the completion failed. The frame count is checked inside
        // complete_snapshot so that a short request is acknowledged with an error too; the topic
        // is then still empty.
        case SNAPSHOT_COMPLETE: {
            std::string topic;
            uint32_t count = 0;
            const Error outcome = complete_snapshot(request, topic, count);
            if (m_on_snapshot_complete_ack) m_on_snapshot_complete_ack(topic, count, outcome);
            return Error();
        }
        case SET_PENDING_SNAPSHOT:
            if (frames < 4) return wrong_args(type, frames);
            return set_pending_snapshot(request);
        case UNSET_PENDING_SNAPSHOT:
            if (frames < 2) return wrong_args(type, frames);
            unset_pending_snapshot(request[1].to_string());
            return Error();
        default:
            return unknown_request(type, "request type", "Worker");
    }
}

// Opens a snapshot: the buffer is stored under the real topic, and the one-time topic becomes an
// alias for it. From here on, matching streaming updates are held back until the snapshot
// completes or is unset.
Error Worker::set_pending_snapshot(const zmq::multipart_t& request) {
    const std::string ott = request[1].to_string();
    const std::string topic = request[2].to_string();
    if (request[3].size() != sizeof(uint32_t))
        return Error(Error::ZQ_E_INVAL, "Wrong size of queue size frame for " + topic + ": " +
                                            std::to_string(request[3].size()));
    uint32_t capacity = 0;
    std::memcpy(&capacity, request[3].data(), sizeof(capacity));
    // emplace leaves an existing entry alone, so a repeated request fails without disturbing the
    // updates already buffered for that topic.
    if (!m_snap_map.emplace(topic, std::make_shared<MessageQueue>(capacity)).second)
        return Error(Error::ZQ_E_EXISTS, "Worker is already pending snapshots for topic " + topic);
    const auto alias = m_ott_to_real_topic.emplace(ott, topic);
    if (!alias.second) {
        // Undoes the insertion above. Without this the topic would go on buffering under a
        // one-time topic that was never registered for it.
        m_snap_map.erase(topic);
        return Error(Error::ZQ_E_EXISTS, "One time topic " + ott + " already exists as alias for " +
                                             alias.first->second + " and cannot be used for " +
                                             topic);
    }
    return Error();
}

// Abandons the snapshot: updates still in the buffer are destroyed with it, not delivered. An
// unknown one-time topic is ignored.
void Worker::unset_pending_snapshot(const std::string& ott) {
    const auto it = m_ott_to_real_topic.find(ott);
    if (it == m_ott_to_real_topic.end()) return;
    m_snap_map.erase(it->second);
    m_ott_to_real_topic.erase(it);
}

// Ends a snapshot by replaying the buffered streaming updates that are newer than the snapshot
// data. The alias stays until it is unset, so a repeated completion still finds the topic but
// fails because no buffer is pending.
Error Worker::complete_snapshot(const zmq::multipart_t& request, std::string& topic,
                                uint32_t& count) {
    if (request.size() < 2)
        return Error(Error::ZQ_E_INVAL, "Wrong number of args to SNAPSHOT_COMPLETE: " +
                                            std::to_string(request.size()));
    const std::string ott = request[1].to_string();
    const auto alias = m_ott_to_real_topic.find(ott);
    if (alias == m_ott_to_real_topic.end())
        return Error(Error::ZQ_E_INVAL, "One time topic " + ott + " not found in map");
    topic = alias->second;
    const auto pending = m_snap_map.find(topic);
    if (pending == m_snap_map.end())
        return Error(Error::ZQ_E_INVAL, "Topic " + topic + " was not waiting on snapshots");
    MessageQueue& buffer = *pending->second;
    count = static_cast<uint32_t>(buffer.snapshots_received());
    Message::ptr queued;
    while (buffer.dequeue(queued)) {
        int64_t genesis = 0;
        std::string key;
        if (!queued->data || !read_instrument(*queued->data, "Queued message for " + topic, false,
                                              vorn::VORN_LOG_WARN, false, genesis, key))
            continue;
        // Compared per instrument, and strictly. If the snapshot for ABC-USD carried time 100,
        // buffered updates at 90 and 100 are dropped as already covered and one at 120 is
        // delivered.
        if (genesis > buffer.get_last_timestamp(key)) push(std::move(queued));
    }
    // Destroys the buffer that the reference above points to, so it comes after the count and the
    // replay. Later updates go straight to the notify queue, behind the replayed ones.
    m_snap_map.erase(pending);
    return Error();
}

void Worker::push(Message::ptr msg) { m_local_queue.push(std::move(msg)); }

void Worker::on_subscriber_message(zmq::multipart_t& message) {
    // Four frames are the least a routed message can have: number, topic, header and receive time.
    // The update handlers check their own larger minimum.
    if (message.size() < 4) {
        VORN_DEB(vorn::DEB_TRACE, "Received message with too few frames: " << message.str());
        return;
    }
    const zmq::message_t& header = message[F_HEADER];
    if (header.size() == 0) {
        VORN_DEB(vorn::DEB_TRACE, "Received message with bad metadata: " << message.str());
        return;
    }
    m_msg_header.deserialize(header.data(), header.size());

    Message::ptr msg = m_message_pool.draw();
    msg->msg_genesis = static_cast<uint64_t>(m_msg_header.get_time_stamp());
    // Subscriber appends the receive time last whatever the type, so it is found from the end and
    // not by a fixed index.
    const zmq::message_t& received = message[message.size() - 1];
    if (received.size() == sizeof(uint64_t))
        std::memcpy(&msg->toolkit_genesis, received.data(), sizeof(uint64_t));
    if (m_latency_tracker)
        m_latency_tracker->process_latency(LatencyTracker::WORKER, msg->msg_genesis,
                                           msg->toolkit_genesis);

    switch (m_msg_header.get_message_type()) {
        case ServerMessages::STREAMING_UPDATE:
            on_streaming_update(message, std::move(msg));
            break;
        case ServerMessages::SNAPSHOT_UPDATE:
            on_snapshot_update(message, std::move(msg));
            break;
        // Everything else, snapshot completions included, is parsed as a server message; the
        // pooled message drawn above then goes unused.
        default:
            on_server_message(message);
            break;
    }
}

void Worker::on_streaming_update(zmq::multipart_t& message, Message::ptr msg) {
    if (message.size() < 5) {
        VORN_DEB(vorn::DEB_TRACE, "Received message with too few frames: " << message.str());
        return;
    }
    msg->assign_topic(message[F_TOPIC]);
    msg->assign_data(message[F_UPDATE_DATA], m_allocator);
    // A payload that does not decode leaves no message to fill: dropped.
    if (!msg->data || !msg->populate_topic_fields(m_msg_header.get_version())) {
        VORN_ERROR("Cannot parse message topic: " << msg->topic);
        return;
    }
    // Writes the header's time into the data, because complete_snapshot later reads this field
    // from buffered updates to compare them with the snapshot.
    msg->data->updateInt64(MD::FIELDS::MSG_GENESIS, m_msg_header.get_time_stamp());
    // Spares the topic search, with its substring copies, while no snapshot is pending.
    if (!m_snap_map.empty()) {
        if (MessageQueue* buffer = pending_buffer_for(msg->topic)) {
            // A full buffer hands back its oldest message, destroyed here.
            buffer->enqueue(msg);
            return;
        }
    }
    push(std::move(msg));
}

// Looks for the exact topic, then for shorter prefixes that end in a bar, longest first. "A|B|C"
// is tried as "A|B|C", "A|B|" and "A|", so the most specific pending topic wins. The pointer is
// borrowed from the map and lasts only until that entry is erased.
MessageQueue* Worker::pending_buffer_for(const std::string& topic) {
    auto it = m_snap_map.find(topic);
    if (it != m_snap_map.end()) return it->second.get();
    size_t end = topic.size();
    while (end > 0) {
        const size_t bar = topic.rfind('|', end - 1);
        if (bar == std::string::npos) break;
        it = m_snap_map.find(topic.substr(0, bar + 1));
        if (it != m_snap_map.end()) return it->second.get();
        // The next search starts left of this bar. A bar at position 0 makes end 0 and stops the
        // loop, which keeps end - 1 from wrapping.
        end = bar;
    }
    return nullptr;
}

void Worker::on_snapshot_update(zmq::multipart_t& message, Message::ptr msg) {
    if (message.size() < 7) {
        VORN_DEB(vorn::DEB_TRACE, "Received message with too few frames: " << message.str());
        return;
    }
    const zmq::message_t& subject = message[F_SNAPSHOT_SUBJECT];
    if (subject.size() <= OTT_LENGTH) {
        VORN_ERROR("Snapshot update with topic "
                   << message[F_TOPIC].to_string()
                   << " contained subscribed topic with too few characters: expected at least "
                   << OTT_LENGTH << ", actual: " << subject.size());
        return;
    }
    const char* text = static_cast<const char*>(subject.data());
    m_ott.assign(text, OTT_LENGTH);
    msg->assign_topic(text + OTT_SUBJECT_LENGTH, subject.size() - OTT_SUBJECT_LENGTH);

    // Snapshot data is delivered only while its snapshot is pending here.
    const auto alias = m_ott_to_real_topic.find(m_ott);
    if (alias == m_ott_to_real_topic.end()) return;
    // The alias outlives a completed snapshot, so late data can still resolve its topic; the
    // missing buffer is what stops it here, before any decoding.
    const auto pending = m_snap_map.find(alias->second);
    if (pending == m_snap_map.end()) return;

    msg->assign_data(message[F_SNAPSHOT_DATA], m_allocator);
    if (!msg->data || !msg->populate_topic_fields(m_msg_header.get_version())) {
        VORN_ERROR("Could not assign topic fields");
        return;
    }
    MessageQueue& buffer = *pending->second;
    // Counted as soon as the payload decodes, so an update rejected below for a missing instrument
    // field is still part of the count that the completion reports.
    buffer.received_snapshot();
    int64_t genesis = 0;
    std::string key;
    if (!read_instrument(*msg->data, "Snapshot message for " + pending->first, true,
                         vorn::VORN_LOG_WARN, true, genesis, key))
        return;
    // Recorded for complete_snapshot, which delivers only buffered updates later than this time
    // for the same key.
    buffer.set_last_timestamp(key, genesis);
    push(std::move(msg));
}

void Worker::on_server_message(zmq::multipart_t& message) {
    // Every frame but the worker number, moved into a container of its own:
    // taking the front off `message` would shift the storage that the
    // receive loop reuses for every message.
    zmq::multipart_t frames;
    for (size_t i = 1; i < message.size(); ++i) frames.add(std::move(message[i]));
    ServerMessages::ServerMessage::ptr msg =
        ServerMessages::ServerMessage::build(frames, ServerMessages::STREAMING);
    if (msg) {
        if (m_on_server_message) m_on_server_message(msg);
        return;
    }
    // Logs the new container, since the frames left in `message` were emptied by the moves.
    VORN_DEB(vorn::DEB_TRACE, "Bad message from server: " << frames.str());
}

}  // namespace Quillora
}  // namespace Tervane
