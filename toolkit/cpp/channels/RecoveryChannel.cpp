// RecoveryChannel: recovery updates and completions on the channel thread.
// Malformed recovery messages are dropped with ERROR lines.
#include "private/channels/RecoveryChannel.h"

#include <cstring>
#include <vector>

#include "private/channels/XsubRequests.h"
#include "private/messages/ServerMessages.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

// Takes recovery updates and completions from an XSUB socket, passes decoded updates on through a
// local queue and keeps one running count for each one-time topic. That count leaves once: inside
// the completion given to the server message callback, or as the result of an UNSUBSCRIBE request,
// whichever comes first. A second map finds the same counts by recovery number, so an update the
// queue drops later can still be taken off the right one. Both maps must gain and lose entries
// together. The socket and the queue have to be set up by init before a request or message is
// handled.
RecoveryChannel::RecoveryChannel(const ServerMessageCallback& on_server_message,
                                 const qdx::ISocketMonitor::Callback& on_connection_change,
                                 int32_t id, const SocketFactorySet& factories)
    : ZmqComponent("RecoveryChannel", id, factories),
      m_on_server_message(on_server_message),
      m_on_connection_change(on_connection_change),
      m_allocator(std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                  std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1)) {}

// The second monitor stop does nothing when close_sockets has already run, because
// MonitorThread::stop skips a null monitor and a thread that is not joinable.
RecoveryChannel::~RecoveryChannel() {
    VORN_DEB(vorn::DEB_TRACE, "~RecoveryChannel()");
    stop();
    m_monitor.stop();
}

vorn::sys_socket_t RecoveryChannel::get_fd() const { return m_local_queue.get_fd(); }

void RecoveryChannel::swap(MessageFifo& queue) { m_local_queue.swap(queue); }

// The queue comes first because the message handler pushes into it; if it can't be created, init
// throws before a socket exists. A monitor that ZeroMQ refuses to attach is only logged by
// MonitorThread::start, and the channel carries on without its connection events.
void RecoveryChannel::init() {
    if (!m_local_queue.init()) throw std::runtime_error("Unable to create recovery notify queue");
    m_recovery_sock = m_factories.socket->create_shared(ZMQ_XSUB);
    // Closing never waits for unsent subscription frames.
    const int linger = LINGER;
    m_recovery_sock->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
    register_poll_item(name() + "RecoverySocket", m_recovery_sock,
                       [this](zmq::multipart_t& message) { on_recovery_message(message); });
    m_monitor.start(m_factories, m_recovery_sock, m_on_connection_change,
                    "Failed to start monitor: ");
}

void RecoveryChannel::close_sockets() {
    // The monitor is detached while its socket is still open.
    m_monitor.stop();
    if (m_recovery_sock) m_recovery_sock->close();
}

// Runs on the requester's side: sends UNSUBSCRIBE through the sender socket and reads back the
// count that handle_control_message puts in the results.
Error RecoveryChannel::end_recovery(const qdx::ISocket::ptr& sender,
                                    const std::string& one_time_topic, uint32_t& received) {
    zmq::multipart_t args;
    args.addstr(one_time_topic);
    zmq::multipart_t results;
    const Error e = issue_request(sender, UNSUBSCRIBE, args, results, false);
    // The handler adds the count before it sends the unsubscription, so a result is looked for
    // even when the request ended in an error. Without exactly one frame of the right size, the
    // caller gets 0.
    received = 0;
    if (results.size() == 1 && results.front().size() == sizeof(received))
        std::memcpy(&received, results.front().data(), sizeof(received));
    return e;
}

// Frame 1 holds the address or topic, so each known request checks for two frames before reading
// it.
Error RecoveryChannel::handle_control_message(zmq::multipart_t& request,
                                              zmq::multipart_t& results) {
    const int32_t type = request_type(request);
    const size_t frames = request.size();
    switch (type) {
        case CONNECT: {
            if (frames < 2) return wrong_args(type, frames);
            const std::string addr = request[1].to_string();
            Error e = connect_xsub(*m_recovery_sock, addr);
            if (e == Error::NoError) VORN_INFO("Recovery channel connected to " << addr);
            return e;
        }
        case DISCONNECT: {
            if (frames < 2) return wrong_args(type, frames);
            const std::string addr = request[1].to_string();
            Error e = disconnect_xsub(*m_recovery_sock, addr);
            if (e != Error::NoError) return e;
            VORN_DEB(vorn::DEB_TRACE, "Disconnected recovery channel " << id() << " from " << addr);
            // Reported only after a successful disconnect; a failed one has already returned its
            // error above.
            if (m_on_connection_change) m_on_connection_change(false);
            return e;
        }
        case SUBSCRIBE:
            if (frames < 2) return wrong_args(type, frames);
            return send_subscription(*m_recovery_sock, true, request[1].to_string(),
                                     "Recovery channel " + std::to_string(id()) + " ");
        case UNSUBSCRIBE: {
            if (frames < 2) return wrong_args(type, frames);
            const std::string topic = request[1].to_string();
            // The recovery is over for this channel whether or not the
            // frame leaves: its count goes back to the requester.
            results.addtyp<uint32_t>(take_count(topic));
            return send_subscription(*m_recovery_sock, false, topic,
                                     "Recovery channel " + std::to_string(id()) + " ");
        }
        default:
            return unknown_request(type, "command", "RecoveryChannel");
    }
}

void RecoveryChannel::on_recovery_message(zmq::multipart_t& message) {
    // Three frames are the subject, the header and the payload. The update handler reads
    // message[2] without a check of its own and relies on this one.
    if (message.size() < 3) {
        VORN_ERROR("Received message with too few frames: " << message.str());
        return;
    }
    const zmq::message_t& header = message[1];
    if (header.size() == 0) {
        VORN_ERROR("Received message with bad metadata");
        return;
    }
    // The header object is a member that the next message overwrites. It has to be filled before
    // the switch, and on_recovery_complete hands it to the parser.
    m_msg_header.deserialize(header.data(), header.size());
    switch (m_msg_header.get_message_type()) {
        case ServerMessages::RECOVERY_UPDATE:
            on_recovery_update(message);
            break;
        case ServerMessages::RECOVERY_COMPLETE:
            on_recovery_complete(message);
            break;
        default:
            break;  // other types are not recovery data
    }
}

void RecoveryChannel::on_recovery_update(zmq::multipart_t& message) {
    const zmq::message_t& subject = message[0];
    // Must stay ahead of the length subtraction below: sizes are unsigned, so a subject that is
    // too short would wrap round to a huge topic length.
    if (subject.size() <= OTT_LENGTH) {
        VORN_ERROR("Recovery message with topic "
                   << subject.to_string()
                   << " contained subscribed topic with too few characters: expected at least "
                   << OTT_LENGTH << ", actual: " << subject.size());
        return;
    }
    const char* text = static_cast<const char*>(subject.data());
    m_ott.assign(text, OTT_LENGTH);
    Message::ptr msg = m_message_pool.draw();
    msg->assign_topic(text + OTT_SUBJECT_LENGTH, subject.size() - OTT_SUBJECT_LENGTH);
    msg->assign_data(message[2], m_allocator);
    // A payload that does not decode is neither delivered nor counted, so
    // the completion shows the recovery as incomplete.
    if (!msg->data) {
        VORN_ERROR("Cannot parse message topic: " << msg->topic);
        return;
    }
    // The first update of a one-time topic creates its count and draws a new recovery number;
    // later ones find the same entry. If the count was taken and more updates arrive, they start a
    // new number, so drops from the earlier recovery can't lower the new count.
    const auto counted = m_message_count.try_emplace(m_ott);
    Count& count = counted.first->second;
    if (counted.second) {
        count.recovery = ++m_last_recovery;
        m_counts_by_recovery.emplace(count.recovery, counted.first);
    }
    // Counted before the push, so that the loop below only has to subtract what was dropped: ten
    // updates counted and two of them dropped leave 8.
    ++count.received;
    msg->recovery = count.recovery;
    std::vector<Message::ptr> dropped;  // no allocation when nothing is dropped
    m_local_queue.push(std::move(msg), dropped);
    // What the queue dropped was counted, each update for its own recovery:
    // a count still held loses it, so the completion shows the loss; a
    // completion already handed on keeps what it said.
    for (const Message::ptr& lost : dropped) {
        const auto held = m_counts_by_recovery.find(lost->recovery);
        if (held == m_counts_by_recovery.end()) continue;
        uint32_t& received = held->second->second.received;
        if (received != 0) --received;
    }
}

// Returns the count and forgets it, so a second call for the same topic gives 0, as does a topic
// with no counted updates.
uint32_t RecoveryChannel::take_count(const std::string& one_time_topic) {
    const auto it = m_message_count.find(one_time_topic);
    if (it == m_message_count.end()) return 0;
    const uint32_t received = it->second.received;
    // The index entry goes first, since its key is read from the count that the next line
    // destroys.
    m_counts_by_recovery.erase(it->second.recovery);
    m_message_count.erase(it);
    return received;
}

void RecoveryChannel::on_recovery_complete(zmq::multipart_t& message) {
    auto complete = std::make_shared<ServerMessages::RecoveryComplete>();
    bool parsed = false;
    try {
        // The parser refuses a topic that is not a UUID text; any other
        // failure of it must not end the channel either.
        ServerMessages::ServerMessage& base = *complete;
        parsed = base.parse(m_msg_header, message);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) {
        // The count is left in place here, so a later UNSUBSCRIBE can still collect it.
        VORN_DEB(vorn::DEB_TRACE, "Bad message from server: " << message.str());
        return;
    }
    complete->set_actual_message_count(take_count(complete->get_topic()));
    if (m_on_server_message) m_on_server_message(complete);
}

}  // namespace Quillora
}  // namespace Tervane
