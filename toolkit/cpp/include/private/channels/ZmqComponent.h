// ZmqComponent: the base of every channel thread (control channel,
// subscribers, workers, recovery channel) and both ends of the inner request
// protocol through which other threads ask a component to act on its thread.
//
// Owns: its thread, and on that thread every socket of the component: the
// in-process ROUTER control socket and the sockets the concrete component
// makes in init(); its poller.
// Threads: start/stop/thread_id/control_address and the request operations
// run on other threads (stop wakes the loop with a STOP request); a request operation uses the
// caller's own `sender` socket (one thread). init, close_sockets, handle_control_message and every
// socket handler run on the component thread only.
// Must not: let a failure end the process or leave a synchronous requester
// waiting: a malformed request, a transport error in a handler and a failed
// start are logged and answered (or returned by start()).
//
// Request:  [flag: 1 byte, 0 sync / else async][type: int32][argument frames]
// Reply:    [code: int32][description][result frames]   (synchronous only)
// Integers in native byte order; both ends live in one process.
#pragma once

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <zmq_addon.hpp>

#include "EncryptionWrapper.h"
#include "Error.h"
#include "private/engine/SimpleLatch.h"
#include "private/messages/JsonMessages.h"
#include "zmq_utils/Poller.h"
#include "zmq_utils/SocketFactorySet.h"

namespace Tervane {
namespace Quillora {

class ZmqComponent {
public:
    enum RequestType : int32_t {
        CONNECT = 0,
        DISCONNECT = 1,
        SUBSCRIBE = 2,
        UNSUBSCRIBE = 3,
        ENCRYPTED_REQUEST = 4,
        SNAPSHOT_COMPLETE = 5,
        SET_PENDING_SNAPSHOT = 6,
        UNSET_PENDING_SNAPSHOT = 7,
        SET_MESSAGE_CALLBACK = 8,
        // Served by the base: ends the poll loop after this pass. stop()
        // sends it (asynchronous) to wake a loop waiting in its poll.
        STOP = 9,
    };

    // Linger (ms) of server-facing sockets; one-time topic length and the
    // characters it takes in a subject (with its separator).
    static constexpr int LINGER = 0;
    static constexpr size_t OTT_LENGTH = 36;
    static constexpr size_t OTT_SUBJECT_LENGTH = 37;
    static constexpr size_t POLL_BATCH = 1000;
    static constexpr long POLL_TIMEOUT_MS = 1000;

    ZmqComponent(const std::string& base_name, int32_t id, const SocketFactorySet& factories);
    virtual ~ZmqComponent();
    ZmqComponent(const ZmqComponent&) = delete;
    ZmqComponent& operator=(const ZmqComponent&) = delete;

    // Starts the thread and returns once its sockets are ready: no error, or
    // ZQ_E_RESOURCE when the control socket or init() failed (logged; the
    // thread has ended then) or start() was called before.
    Error start();
    // Ends the poll loop and joins the thread: clears the running flag and
    // wakes a waiting loop with a STOP request on the control socket, from a
    // socket made for it on the calling thread (any thread but the
    // component's, where it only clears the flag). Idempotent.
    void stop();
    std::thread::id thread_id() const { return m_proc_thread.get_id(); }
    // True on the thread of the component's connection monitor, if it has
    // one.
    virtual bool monitor_on_current_thread() const { return false; }
    const std::string& control_address() const { return m_ctrl_addr; }
    // Only before start().
    void control_address(const std::string& addr) { m_ctrl_addr = addr; }
    const std::string& name() const { return m_name; }
    int32_t id() const { return m_id; }
    // True from a successful start until the poll loop ends.
    bool serving() const { return m_serving.load(); }

    void register_poll_item(const std::string& name, const qdx::ISocket::ptr& socket,
                            qdx::Poller::MessageHandler handler);
    void unregister_poll_item(const qdx::ISocket::ptr& socket);

    // The requester's side. The argument frames are moved out of `args`.
    Error issue_request(const qdx::ISocket::ptr& sender, RequestType type, zmq::multipart_t& args,
                        zmq::multipart_t& results_out, bool async);
    Error issue_request(const qdx::ISocket::ptr& sender, RequestType type, zmq::multipart_t& args);
    Error issue_request_async(const qdx::ISocket::ptr& sender, RequestType type,
                              zmq::multipart_t& args);

    Error connect(const qdx::ISocket::ptr& sender, const std::string& addr,
                  const boost::uuids::uuid& identity);
    Error connect(const qdx::ISocket::ptr& sender, const std::string& addr);
    Error disconnect(const qdx::ISocket::ptr& sender, const std::string& addr);
    Error subscribe(const qdx::ISocket::ptr& sender, const std::string& topic, int32_t port,
                    const std::string& identity);
    Error subscribe(const qdx::ISocket::ptr& sender, const std::string& topic);
    Error unsubscribe(const qdx::ISocket::ptr& sender, const std::string& topic, int32_t port);
    Error encrypted_request(const qdx::ISocket::ptr& sender, const boost::uuids::uuid& request_id,
                            const JsonMessages::JsonMessage& msg,
                            const qdx::EncryptionWrapper& cryptor);
    Error snapshot_complete(const qdx::ISocket::ptr& sender, const std::string& ott);
    Error set_pending_snap(const qdx::ISocket::ptr& sender, const std::string& ott,
                           const std::string& real_topic, uint32_t max_queue_size);
    Error unset_pending_snap(const qdx::ISocket::ptr& sender, const std::string& ott);

protected:
    // Component thread, after the control socket is bound: make and register
    // the component's sockets. An exception fails start().
    virtual void init() = 0;
    // Component thread, after the poll loop (also after a failed init):
    // close the component's sockets; any of them may be missing.
    virtual void close_sockets() = 0;
    // Serves one request; `request` starts with its 4-byte type frame and
    // the handler may take frames off it. The base serves nothing.
    virtual Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& results);

    // Handler of the control socket: unwraps, serves and answers a request.
    void on_control_message(zmq::multipart_t& message);

    // The type of a request whose first frame is 4 bytes long.
    static int32_t request_type(const zmq::multipart_t& request);
    // ZQ_E_INVAL "Wrong number of args to <type>: <frames>".
    static Error wrong_args(int32_t type, size_t frames);
    // Logs "Unknown <what> '<type>' sent to <label>"; ZQ_E_UNKNOWN
    // "Unknown <what>: <type>".
    static Error unknown_request(int32_t type, const std::string& what, const std::string& label);

    const SocketFactorySet m_factories;

private:
    void run();
    // Sends STOP to a serving loop; a failure is logged (the loop then ends
    // after its current wait).
    void send_stop();
    // Waits for the reply to a synchronous request; false when the thread
    // ended without answering.
    bool await_reply(const qdx::ISocket::ptr& sender, zmq::multipart_t& reply);

    const std::string m_name;
    const int32_t m_id;
    std::atomic<bool> m_continue_running{true};
    std::atomic<bool> m_serving{false};
    std::atomic<bool> m_started{false};
    SimpleLatch m_initialized{1};
    Error m_start_error;  // written before the latch opens, read after
    std::string m_ctrl_addr;
    qdx::ISocket::ptr m_ctrl_sock;
    std::thread m_proc_thread;
    qdx::Poller m_poller;
};

}  // namespace Quillora
}  // namespace Tervane
