// ISocket over one ZeroMQ socket, and the factory that owns the ZeroMQ context
// every such socket lives in.
//
// Owns: the adapter its socket (closed by close() or destruction); the
// factory its context, terminated on destruction, which blocks until every
// socket of the context is closed.
// Threads: an adapter belongs to one thread at a time; the factory's create
// calls may come from any thread.
// Must not: log or catch: ZeroMQ failures leave as zmq::error_t.
#pragma once

#include <string>

#include "zmq_utils/ISocket.h"

namespace qdx {

class ZmqSocketAdapter : public ISocket {
public:
    ZmqSocketAdapter(zmq::context_t& context, int type);
    ~ZmqSocketAdapter() override;
    ZmqSocketAdapter(const ZmqSocketAdapter&) = delete;
    ZmqSocketAdapter& operator=(const ZmqSocketAdapter&) = delete;

    using ISocket::recv;
    using ISocket::send;
    using ISocket::setsockopt;

    void close() override;
    void setsockopt(int option, const void* value, size_t length) override;
    void getsockopt(int option, void* value, size_t& length) override;
    void bind(const std::string& endpoint) override;
    void unbind(const std::string& endpoint) override;
    void connect(const std::string& endpoint) override;
    void disconnect(const std::string& endpoint) override;
    bool connected() override;
    size_t send(const void* bytes, size_t length, int flags) override;
    bool send(zmq::message_t& frame, int flags) override;
    bool send(zmq::message_t&& frame, int flags) override;
    size_t recv(void* buffer, size_t capacity, int flags) override;
    bool recv(zmq::message_t& frame, int flags) override;
    bool recv(zmq::multipart_t& message, int flags) override;

    // The raw ZeroMQ socket handle (null after close), for zmq_poll.
    operator void*() { return m_impl.handle(); }

    // Publishes this socket's `events` on the inproc `endpoint` and connects
    // the monitor's event socket there (ZeroMQ's monitor initialisation).
    void monitor(zmq::monitor_t& monitor, const std::string& endpoint, int events);

private:
    zmq::socket_t m_impl;
};

class ZmqSocketAdapterFactory : public ISocketFactory {
public:
    // A context with ZeroMQ's defaults.
    ZmqSocketAdapterFactory();
    // A context with `io_threads` I/O threads and at most `max_sockets`
    // sockets (the two settings' results are not checked).
    ZmqSocketAdapterFactory(int io_threads, int max_sockets);
    ZmqSocketAdapterFactory(const ZmqSocketAdapterFactory&) = delete;
    ZmqSocketAdapterFactory& operator=(const ZmqSocketAdapterFactory&) = delete;

    ISocket::u_ptr create_unique(int type) override;
    ISocket::ptr create_shared(int type) override;

private:
    zmq::context_t m_context;
};

}  // namespace qdx
