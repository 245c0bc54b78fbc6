// ZmqComponent: the channel thread's life cycle (start latch, poll loop,
// socket teardown) and both ends of the inner request protocol. The thread
// body and on_control_message run on the component thread; the request
// operations run on the requester's thread with the requester's socket, and
// stop() wakes the loop with a STOP request from a socket of its own.
#include "private/channels/ZmqComponent.h"

#include <boost/uuid/nil_generator.hpp>
#include <cstring>
#include <exception>

#include "private/timers/ThreadOwner.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {

// Copies the value's own bytes in host order, which suffices because the control address is inproc
// and both ends share one process. The frame length is sizeof(T), and the readers check it: 1 byte
// for the flag, 4 for the type and the error code.
template <class T>
zmq::message_t native_frame(T value) {
    return zmq::message_t(&value, sizeof(value));
}

zmq::message_t text_frame(const std::string& text) {
    return zmq::message_t(text.data(), text.size());
}

zmq::message_t uuid_frame(const boost::uuids::uuid& id) {
    return zmq::message_t(id.data, id.size());
}

// Takes size() as a length in bytes, so the container has to hold one-byte elements.
template <class C>
zmq::message_t bytes_frame(const C& bytes) {
    return zmq::message_t(bytes.data(), bytes.size());
}

}  // namespace

ZmqComponent::ZmqComponent(const std::string& base_name, int32_t id,
                           const SocketFactorySet& factories)
    : m_factories(factories),
      m_name(base_name + std::to_string(id)),
      m_id(id),
      m_ctrl_addr("inproc://" + m_name + "ControlAddress"),
      m_poller(factories.poll, POLL_BATCH) {}

// Joins a thread that is still running, since destroying a joinable std::thread ends the process.
// A derived class's members are already gone here, so a class whose hooks the loop calls has to
// call stop() in its own destructor.
ZmqComponent::~ZmqComponent() { stop(); }

// Works once per object: m_started is never reset, so a second call fails even after stop(). The
// latch holds the caller until run() has either set up its sockets or recorded m_start_error,
// which makes the read of that error below well ordered.
Error ZmqComponent::start() {
    if (m_started.exchange(true))
        return Error(Error::ZQ_E_RESOURCE, m_name + " was started before");
    m_proc_thread = std::thread(ThreadOwner::inherit([this] { run(); }));
    m_initialized.wait();
    return m_start_error;
}

void ZmqComponent::stop() {
    // Cleared before the wake-up is sent, so a loop woken for whatever reason finds the flag
    // already down.
    m_continue_running.store(false);
    // Covers both a component that was never started and a repeated stop() after the join.
    if (!m_proc_thread.joinable()) return;
    if (m_proc_thread.get_id() == std::this_thread::get_id()) {
        // Joining itself would never return; the loop ends after this pass.
        VORN_ERROR(m_name << " stopped from its own thread");
        return;
    }
    send_stop();
    m_proc_thread.join();
}

// Uses a socket of its own because a ZeroMQ socket must not be used by two threads at once, and
// stop() has no requester's socket at hand.
void ZmqComponent::send_stop() {
    // A loop that has ended (or never began) needs no wake-up; one that has
    // not reached its wait yet finds the frame waiting when it does.
    if (!m_serving.load()) return;
    try {
        qdx::ISocket::u_ptr waker = m_factories.socket->create_unique(ZMQ_DEALER);
        // With no linger, an undelivered frame is dropped at close and can't hold up the end of
        // the context.
        const int linger = 0;
        waker->setsockopt(ZMQ_LINGER, &linger, sizeof(linger));
        waker->connect(m_ctrl_addr);
        zmq::multipart_t request;
        // Flag 1 marks the request asynchronous, so on_control_message sends no answer to this
        // socket, which is closed straight away.
        request.add(native_frame<uint8_t>(1));
        request.add(native_frame<int32_t>(STOP));
        // Only a control socket closed meanwhile refuses it: the loop has
        // ended then.
        waker->send(request, ZMQ_DONTWAIT);
        waker->close();
    } catch (const std::exception& e) {
        // The loop still sees the flag, after its current wait.
        VORN_ERROR("Unable to wake " << m_name << " to stop: " << e.what());
    }
}

// Setup and teardown both happen here, so the control socket is created, used and closed on one
// thread. A failed setup skips the loop but still goes through the teardown below, which therefore
// has to cope with sockets that were only partly created.
void ZmqComponent::run() {
    bool started = false;
    try {
        m_ctrl_sock = m_factories.socket->create_shared(ZMQ_ROUTER);
        // ZeroMQ applies the routing id to connections made afterwards, hence before the bind.
        m_ctrl_sock->setsockopt(ZMQ_ROUTING_ID, m_ctrl_addr);
        m_ctrl_sock->bind(m_ctrl_addr);
        init();
        // Registered after init(), so no request is served before the derived component is ready.
        // Requests arriving in between wait in the socket's queue.
        register_poll_item(m_name + "ControlSocket", m_ctrl_sock,
                           [this](zmq::multipart_t& message) { on_control_message(message); });
        started = true;
    } catch (const std::exception& e) {
        m_start_error = Error(Error::ZQ_E_RESOURCE, "Unable to start " + m_name + ": " + e.what());
        VORN_ERROR(m_start_error.description());
    }
    // Set before the latch opens; otherwise a caller back from start() could have its first
    // request refused as "not running".
    m_serving.store(started);
    m_initialized.count_down();

    // If the STOP frame can't be sent, the cleared flag is noticed after at most one wait of
    // POLL_TIMEOUT_MS, provided no handler is still busy.
    while (started && m_continue_running.load()) {
        try {
            m_poller.poll(POLL_TIMEOUT_MS);
        } catch (const std::exception& e) {
            // The poller passes on all but transport errors; the thread goes on.
            VORN_ERROR("Error in " << m_name << " serving its sockets: " << e.what());
        }
    }
    // Lowered after the last pass and before the sockets close: new requests are refused from here
    // on, and await_reply learns that no further answer will come.
    m_serving.store(false);
    if (m_ctrl_sock) m_ctrl_sock->close();
    try {
        close_sockets();
    } catch (const std::exception& e) {
        VORN_ERROR("Error closing the sockets of " << m_name << ": " << e.what());
    }
}

void ZmqComponent::register_poll_item(const std::string& name, const qdx::ISocket::ptr& socket,
                                      qdx::Poller::MessageHandler handler) {
    m_poller.add_socket(name, socket, std::move(handler));
}

void ZmqComponent::unregister_poll_item(const qdx::ISocket::ptr& socket) {
    m_poller.remove_socket(socket);
}

// Default for a component without requests of its own: whatever the type, the answer is success
// with no result frames.
Error ZmqComponent::handle_control_message(zmq::multipart_t&, zmq::multipart_t&) { return Error(); }

// Expects the type as frame 0 with at least 4 bytes, which on_control_message checks first. The
// copy avoids reading an int32_t from memory that may not be aligned for it.
int32_t ZmqComponent::request_type(const zmq::multipart_t& request) {
    int32_t type = 0;
    std::memcpy(&type, request[0].data(), sizeof(type));
    return type;
}

Error ZmqComponent::wrong_args(int32_t type, size_t frames) {
    return Error(Error::ZQ_E_INVAL,
                 "Wrong number of args to " + std::to_string(type) + ": " + std::to_string(frames));
}

Error ZmqComponent::unknown_request(int32_t type, const std::string& what,
                                    const std::string& label) {
    VORN_ERROR("Unknown " << what << " '" << type << "' sent to " << label);
    return Error(Error::ZQ_E_UNKNOWN, "Unknown " + what + ": " + std::to_string(type));
}

// A request arrives as identity, flag, type, arguments. Each malformed shape becomes an Error
// instead of an exception, and a synchronous requester gets back identity, error code,
// description, results.
void ZmqComponent::on_control_message(zmq::multipart_t& message) {
    // The ROUTER socket put this frame in front; it is kept because the answer finds its way back
    // only with it.
    zmq::message_t identity = message.pop();
    zmq::multipart_t results;
    Error error;
    bool async = false;
    if (message.empty() || message.front().size() != 1) {
        // Without a readable flag the request's mode is unknown: it is
        // answered, so a synchronous requester never waits for ever; an
        // asynchronous one has left and the router drops the answer.
        error = Error(Error::ZQ_E_PROTOCOL,
                      "Malformed control message sent to " + m_name + ": no 1-byte flag frame");
    } else {
        async = *message.front().data<uint8_t>() != 0;
        // Once the flag is gone the type is frame 0, where request_type reads it. It stays in the
        // message, so a handler finds its first argument at index 1.
        message.pop();
        if (message.empty()) {
            error = Error(Error::ZQ_E_PROTOCOL, "Empty control message sent to " + m_name);
        } else if (message.front().size() != sizeof(int32_t)) {
            error = Error(Error::ZQ_E_PROTOCOL, "Malformed request type frame of " +
                                                    std::to_string(message.front().size()) +
                                                    " bytes sent to " + m_name);
        } else {
            const int32_t type = request_type(message);
            try {
                if (type == STOP) {
                    VORN_DEB(vorn::DEB_TRACE, m_name << " stopping on request");
                    // The loop ends once the current poll pass returns. The error stays NoError,
                    // so a synchronous STOP would be answered as a success.
                    m_continue_running.store(false);
                } else {
                    error = handle_control_message(message, results);
                }
            } catch (const std::exception& e) {
                // A transport error (bad address, refused option) or any other
                // failure of the handler is this request's answer.
                results.clear();
                error =
                    Error(Error::ZQ_E_PROTOCOL, m_name + " failed to serve " +
                                                    std::to_string(type) + " request: " + e.what());
            }
        }
    }
    if (error != Error::NoError)
        VORN_ERROR("Error " << error.code() << " for " << m_name
                            << " trying to process control message: " << error.description()
                            << ", request contents:" << message.str());
    // An asynchronous requester learns of no failure; the log entry above is the sole trace.
    if (async) return;
    // push() adds at the front, so the answer is built backwards: from results {R} it grows to
    // {description, R}, then {code, description, R}, then {identity, code, description, R}.
    results.push(text_frame(error.description()));
    results.push(native_frame<int32_t>(error.code()));
    results.push(std::move(identity));
    m_ctrl_sock->send(results, 0);
}

// One round trip on the requester's thread; the socket is connected to this component just for its
// duration. The args are moved into the request and so are used up. The sender must not add an
// empty delimiter frame, as a REQ socket does: on_control_message would take that 0-byte frame for
// the flag and reject the request.
Error ZmqComponent::issue_request(const qdx::ISocket::ptr& sender, RequestType type,
                                  zmq::multipart_t& args, zmq::multipart_t& results_out,
                                  bool async) {
    const std::string type_text = std::to_string(static_cast<int32_t>(type));
    // An early refusal only: the component may still end after this check, and await_reply covers
    // that case.
    if (!m_serving.load())
        return Error(Error::ZQ_E_PROTOCOL,
                     "Unable to issue " + type_text + " request: " + m_name + " is not running");
    bool connected = false;
    Error result;
    try {
        sender->connect(m_ctrl_addr);
        connected = true;
        zmq::multipart_t request;
        request.add(native_frame<uint8_t>(async ? 1 : 0));
        request.add(native_frame<int32_t>(type));
        while (!args.empty()) request.add(args.pop());
        zmq::multipart_t reply;
        if (!sender->send(request, 0)) {
            result = Error(Error::ZQ_E_PROTOCOL, "Unable to send " + type_text + " request");
        } else if (async) {
            // Nothing comes back.
        } else if (!await_reply(sender, reply)) {
            result =
                Error(Error::ZQ_E_PROTOCOL, "Unable to issue " + type_text + " request: " + m_name +
                                                " ended without answering");
        } else if (reply.size() < 2) {
            // The code and description frames are required, so two is the minimum. The identity is
            // not counted, as the ROUTER removes it when sending.
            result = Error(Error::ZQ_E_UNKNOWN, "Too few frames returned by " + m_name);
        } else if (reply.front().size() != sizeof(int32_t)) {
            result = Error(Error::ZQ_E_PROTOCOL, "Malformed error code returned by " + m_name);
        } else {
            int32_t code = 0;
            std::memcpy(&code, reply.front().data(), sizeof(code));
            reply.pop();
            const std::string description = reply.popstr();
            result = Error(static_cast<Error::ErrorCode>(code), description);
            // Reached for a well-formed answer alone, including one that reports an error; in the
            // other cases results_out keeps its old content.
            results_out.clear();
            while (!reply.empty()) results_out.add(reply.pop());
        }
        // Cleared first, so that a disconnect that throws is not tried a second time in the catch
        // block.
        connected = false;
        sender->disconnect(m_ctrl_addr);
    } catch (const zmq::error_t& e) {
        result =
            Error(Error::ZQ_E_PROTOCOL, "Unable to issue " + type_text + " request: " + e.what());
        // Left connected, the sender would spread later requests over two
        // components.
        if (connected) {
            try {
                sender->disconnect(m_ctrl_addr);
            } catch (const zmq::error_t&) {
            }
        }
    }
    return result;
}

// Returns true with the reply filled in, or false when the component ended without answering.
// Waiting in slices of POLL_TIMEOUT_MS lets it notice that end, which no message announces.
bool ZmqComponent::await_reply(const qdx::ISocket::ptr& sender, zmq::multipart_t& reply) {
    std::shared_ptr<qdx::IPoll> poll = m_factories.poll->create_shared();
    bool received = false;
    qdx::IPoll::PollItems items{
        {sender, [&](qdx::ISocket::ptr socket) { received = socket->recv(reply, ZMQ_DONTWAIT); }}};
    poll->set_poll_items(items);
    // No time limit while the component runs; one look after it ended, for
    // an answer sent just before.
    while (!received) {
        // Read before the wait: answers are sent from the poll loop, which is over once this is
        // false. The poll and the direct recv that follow then see any answer there will ever be.
        const bool serving = m_serving.load();
        poll->poll(POLL_TIMEOUT_MS);
        if (!received && !serving) received = sender->recv(reply, ZMQ_DONTWAIT);
        if (!received && !serving) return false;
    }
    return true;
}

Error ZmqComponent::issue_request(const qdx::ISocket::ptr& sender, RequestType type,
                                  zmq::multipart_t& args) {
    zmq::multipart_t results;
    return issue_request(sender, type, args, results, false);
}

// Success means the request was sent, not that it was carried out.
Error ZmqComponent::issue_request_async(const qdx::ISocket::ptr& sender, RequestType type,
                                        zmq::multipart_t& args) {
    zmq::multipart_t results;
    return issue_request(sender, type, args, results, true);
}

Error ZmqComponent::connect(const qdx::ISocket::ptr& sender, const std::string& addr,
                            const boost::uuids::uuid& identity) {
    zmq::multipart_t args;
    args.add(text_frame(addr));
    args.add(uuid_frame(identity));
    return issue_request(sender, CONNECT, args);
}

// Sends the nil uuid, so a CONNECT request has the same two argument frames with or without an
// identity.
Error ZmqComponent::connect(const qdx::ISocket::ptr& sender, const std::string& addr) {
    return connect(sender, addr, boost::uuids::nil_uuid());
}

Error ZmqComponent::disconnect(const qdx::ISocket::ptr& sender, const std::string& addr) {
    zmq::multipart_t args;
    args.add(text_frame(addr));
    return issue_request(sender, DISCONNECT, args);
}

Error ZmqComponent::subscribe(const qdx::ISocket::ptr& sender, const std::string& topic,
                              int32_t port, const std::string& identity) {
    zmq::multipart_t args;
    args.add(text_frame(topic));
    args.add(native_frame<int32_t>(port));
    args.add(text_frame(identity));
    return issue_request(sender, SUBSCRIBE, args);
}

// Fills in port -1 and an empty identity, so the frame positions stay the same for both overloads.
Error ZmqComponent::subscribe(const qdx::ISocket::ptr& sender, const std::string& topic) {
    return subscribe(sender, topic, -1, std::string());
}

Error ZmqComponent::unsubscribe(const qdx::ISocket::ptr& sender, const std::string& topic,
                                int32_t port) {
    zmq::multipart_t args;
    args.add(text_frame(topic));
    args.add(native_frame<int32_t>(port));
    return issue_request(sender, UNSUBSCRIBE, args);
}

// Encrypts on the requester's thread. The initialisation vector that encrypt() hands back travels
// beside the ciphertext, because decryption needs it. The argument order is request id, vector,
// ciphertext.
Error ZmqComponent::encrypted_request(const qdx::ISocket::ptr& sender,
                                      const boost::uuids::uuid& request_id,
                                      const JsonMessages::JsonMessage& msg,
                                      const qdx::EncryptionWrapper& cryptor) {
    const std::string json = msg.json_string();
    VORN_DEB(vorn::DEB_TRACE, "Sending message to server: " << json);
    qdx::EncryptionWrapper::data_type ciphertext;
    qdx::EncryptionWrapper::key_type iv;
    std::string cipher_error;
    const unsigned long n = cryptor.encrypt(json, ciphertext, iv, cipher_error);
    // A non-zero result is an error code; the component is not contacted then.
    if (n != 0)
        return Error(Error::ZQ_E_PROTOCOL,
                     "Error " + std::to_string(n) + " encrypting request: " + cipher_error);
    zmq::multipart_t args;
    args.add(uuid_frame(request_id));
    args.add(bytes_frame(iv));
    args.add(bytes_frame(ciphertext));
    return issue_request(sender, ENCRYPTED_REQUEST, args);
}

// Asynchronous, unlike the two operations below: the caller goes on without waiting for the
// component to handle it.
Error ZmqComponent::snapshot_complete(const qdx::ISocket::ptr& sender, const std::string& ott) {
    zmq::multipart_t args;
    args.add(text_frame(ott));
    return issue_request_async(sender, SNAPSHOT_COMPLETE, args);
}

// Synchronous, so on success the component has already processed the request when the caller
// continues.
Error ZmqComponent::set_pending_snap(const qdx::ISocket::ptr& sender, const std::string& ott,
                                     const std::string& real_topic, uint32_t max_queue_size) {
    zmq::multipart_t args;
    args.add(text_frame(ott));
    args.add(text_frame(real_topic));
    args.add(native_frame<uint32_t>(max_queue_size));
    return issue_request(sender, SET_PENDING_SNAPSHOT, args);
}

Error ZmqComponent::unset_pending_snap(const qdx::ISocket::ptr& sender, const std::string& ott) {
    zmq::multipart_t args;
    args.add(text_frame(ott));
    return issue_request(sender, UNSET_PENDING_SNAPSHOT, args);
}

}  // namespace Quillora
}  // namespace Tervane
