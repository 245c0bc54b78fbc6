// Test helpers for the transport adapters: a recording socket that is not a
// ZeroMQ adapter, frame builders, and a bound tcp endpoint on 127.0.0.1.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zmq_utils/ISocket.h"

namespace zmq_test {

// Records the flags of every frame send; refuses a send once `fail_after`
// frames went out. Everything else does nothing.
class RecordingSocket : public qdx::ISocket {
public:
    using ISocket::recv;
    using ISocket::send;
    using ISocket::setsockopt;

    std::vector<std::pair<std::string, int>> sent;
    size_t fail_after = static_cast<size_t>(-1);

    void close() override {}
    void setsockopt(int, const void*, size_t) override {}
    void getsockopt(int, void*, size_t&) override {}
    void bind(const std::string&) override {}
    void unbind(const std::string&) override {}
    void connect(const std::string&) override {}
    void disconnect(const std::string&) override {}
    bool connected() override { return true; }
    size_t send(const void*, size_t, int) override { return 0; }
    bool send(zmq::message_t& frame, int flags) override {
        if (sent.size() >= fail_after) return false;
        sent.emplace_back(frame.to_string(), flags);
        return true;
    }
    bool send(zmq::message_t&& frame, int flags) override { return send(frame, flags); }
    size_t recv(void*, size_t, int) override { return 0; }
    bool recv(zmq::message_t&, int) override { return false; }
    bool recv(zmq::multipart_t& message, int) override {
        message.clear();
        return false;
    }
};

inline zmq::multipart_t frames(std::initializer_list<std::string> parts) {
    zmq::multipart_t m;
    for (const std::string& p : parts) m.addstr(p);
    return m;
}

inline std::vector<std::string> texts(const zmq::multipart_t& m) {
    std::vector<std::string> out;
    for (size_t i = 0; i < m.size(); ++i) out.push_back(qdx::peekstr(m, i));
    return out;
}

// Binds `socket` to an ephemeral port on 127.0.0.1 and returns the endpoint.
inline std::string bind_loopback(qdx::ISocket& socket) {
    socket.bind("tcp://127.0.0.1:*");
    char endpoint[256] = {0};
    size_t len = sizeof(endpoint);
    socket.getsockopt(ZMQ_LAST_ENDPOINT, endpoint, len);
    return std::string(endpoint);
}

}  // namespace zmq_test
