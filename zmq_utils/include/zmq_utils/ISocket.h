// The transport socket interface the feed session's components use instead of
// ZeroMQ sockets, the factory interface that makes them, and peekstr.
//
// Owns: nothing; an implementation owns its socket.
// Threads: a socket is used by one thread at a time (no lock is added); a
// factory may be called from any thread.
// Must not: hide a ZeroMQ failure: every failure but a would-block send or
// receive is thrown as zmq::error_t; would-block gives false or 0.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace qdx {

class ISocket {
public:
    typedef std::shared_ptr<ISocket> ptr;
    typedef std::unique_ptr<ISocket> u_ptr;

    virtual ~ISocket() = default;

    virtual void close() = 0;
    virtual void setsockopt(int option, const void* value, size_t length) = 0;
    // `length` holds the buffer's capacity and receives the option's length.
    virtual void getsockopt(int option, void* value, size_t& length) = 0;
    virtual void bind(const std::string& endpoint) = 0;
    virtual void unbind(const std::string& endpoint) = 0;
    virtual void connect(const std::string& endpoint) = 0;
    virtual void disconnect(const std::string& endpoint) = 0;
    // True while a socket is held (until close); says nothing about peers.
    virtual bool connected() = 0;
    // Bytes queued, 0 when the send would block.
    virtual size_t send(const void* bytes, size_t length, int flags) = 0;
    // On success the frame is left empty; false when the send would block.
    virtual bool send(zmq::message_t& frame, int flags) = 0;
    virtual bool send(zmq::message_t&& frame, int flags) = 0;
    // The frame's full length (may exceed `capacity`: the copy is cut), 0
    // when nothing is waiting.
    virtual size_t recv(void* buffer, size_t capacity, int flags) = 0;
    virtual bool recv(zmq::message_t& frame, int flags) = 0;
    // Empties `message` first; false when nothing is waiting.
    virtual bool recv(zmq::multipart_t& message, int flags) = 0;

    void setsockopt(int option, const std::string& value) {
        setsockopt(option, value.data(), value.size());
    }
    bool send(zmq::message_t& frame) { return send(frame, 0); }
    bool send(zmq::message_t&& frame) { return send(frame, 0); }
    // Sends and removes the frames in order, the more-frames flag on all but
    // the last. False when a frame would block: that frame is dropped and the
    // frames not yet sent stay in `message`. An empty message sends nothing.
    bool send(zmq::multipart_t& message, int flags);
    size_t recv(void* buffer, size_t capacity) { return recv(buffer, capacity, 0); }
    bool recv(zmq::message_t& frame) { return recv(frame, 0); }
    bool recv(zmq::multipart_t& message) { return recv(message, 0); }
};

class ISocketFactory {
public:
    virtual ~ISocketFactory() = default;
    // `type` is a ZeroMQ socket type number.
    virtual ISocket::u_ptr create_unique(int type) = 0;
    virtual ISocket::ptr create_shared(int type) = 0;
};

// A copy of the bytes of frame `index`; throws std::out_of_range when the
// message has no such frame.
std::string peekstr(const zmq::multipart_t& message, size_t index);

}  // namespace qdx
