// ZeroMQ socket adapter and its factory. Calls the C API directly so that
// would-block comes back as a value and every other failure as zmq::error_t
// (which reads zmq_errno, so it is thrown right after the failing call).
// Runs on whichever thread owns the socket; touches no shared state. Under
// ThreadSanitizer each frame send and receive is declared as a hand-off.
#include "zmq_utils/ZmqSocketAdapter.h"

#include <cerrno>

#if defined(__SANITIZE_THREAD__)
#define QV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TSAN 1
#endif
#endif
#ifdef QV_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace qdx {

namespace {

// libzmq is not instrumented, so ThreadSanitizer cannot see that a frame's
// bytes, written before the send, come before their use after the receive on
// another thread (an inproc frame keeps its buffer). Under ThreadSanitizer the
// hand-off is declared on the frame's buffer address; otherwise these do
// nothing.
#ifdef QV_TSAN
void hand_over(zmq::message_t& frame) { __tsan_release(frame.data()); }
void take_over(zmq::message_t& frame) { __tsan_acquire(frame.data()); }
#else
void hand_over(zmq::message_t&) {}
void take_over(zmq::message_t&) {}
#endif

void check(int rc) {
    if (rc != 0) throw zmq::error_t();
}

// True when a failed send or receive only would have blocked.
bool would_block() {
    if (zmq_errno() == EAGAIN) return true;
    throw zmq::error_t();
}

}  // namespace

ZmqSocketAdapter::ZmqSocketAdapter(zmq::context_t& context, int type) : m_impl(context, type) {}

ZmqSocketAdapter::~ZmqSocketAdapter() { close(); }

void ZmqSocketAdapter::close() {
    if (m_impl) m_impl.close();
}

void ZmqSocketAdapter::setsockopt(int option, const void* value, size_t length) {
    check(zmq_setsockopt(m_impl.handle(), option, value, length));
}

void ZmqSocketAdapter::getsockopt(int option, void* value, size_t& length) {
    check(zmq_getsockopt(m_impl.handle(), option, value, &length));
}

void ZmqSocketAdapter::bind(const std::string& endpoint) {
    check(zmq_bind(m_impl.handle(), endpoint.c_str()));
}

void ZmqSocketAdapter::unbind(const std::string& endpoint) {
    check(zmq_unbind(m_impl.handle(), endpoint.c_str()));
}

void ZmqSocketAdapter::connect(const std::string& endpoint) {
    check(zmq_connect(m_impl.handle(), endpoint.c_str()));
}

void ZmqSocketAdapter::disconnect(const std::string& endpoint) {
    check(zmq_disconnect(m_impl.handle(), endpoint.c_str()));
}

bool ZmqSocketAdapter::connected() { return m_impl.handle() != nullptr; }

size_t ZmqSocketAdapter::send(const void* bytes, size_t length, int flags) {
    const int rc = zmq_send(m_impl.handle(), bytes, length, flags);
    if (rc >= 0) return static_cast<size_t>(rc);
    would_block();
    return 0;
}

bool ZmqSocketAdapter::send(zmq::message_t& frame, int flags) {
    hand_over(frame);
    if (zmq_msg_send(frame.handle(), m_impl.handle(), flags) >= 0) return true;
    return !would_block();
}

bool ZmqSocketAdapter::send(zmq::message_t&& frame, int flags) { return send(frame, flags); }

size_t ZmqSocketAdapter::recv(void* buffer, size_t capacity, int flags) {
    const int rc = zmq_recv(m_impl.handle(), buffer, capacity, flags);
    if (rc >= 0) return static_cast<size_t>(rc);
    would_block();
    return 0;
}

bool ZmqSocketAdapter::recv(zmq::message_t& frame, int flags) {
    if (zmq_msg_recv(frame.handle(), m_impl.handle(), flags) >= 0) {
        take_over(frame);
        return true;
    }
    return !would_block();
}

bool ZmqSocketAdapter::recv(zmq::multipart_t& message, int flags) {
    message.clear();
    for (;;) {
        zmq::message_t frame;
        if (!recv(frame, flags)) return false;
        const bool more = frame.more();
        message.add(std::move(frame));
        if (!more) return true;
    }
}

void ZmqSocketAdapter::monitor(zmq::monitor_t& monitor, const std::string& endpoint, int events) {
    monitor.init(m_impl, endpoint, events);
}

ZmqSocketAdapterFactory::ZmqSocketAdapterFactory() = default;

ZmqSocketAdapterFactory::ZmqSocketAdapterFactory(int io_threads, int max_sockets)
    : m_context(io_threads, max_sockets) {}

ISocket::u_ptr ZmqSocketAdapterFactory::create_unique(int type) {
    return ISocket::u_ptr(new ZmqSocketAdapter(m_context, type));
}

ISocket::ptr ZmqSocketAdapterFactory::create_shared(int type) {
    return std::make_shared<ZmqSocketAdapter>(m_context, type);
}

}  // namespace qdx
