// A test client of the loopback feed peer written against its wire formats
// alone: a DEALER on the control endpoint under a seeded session (the
// connection id as routing id, requests encrypted with the session key),
// XSUB sockets on the data endpoints, and readers for the frames that come
// back. It uses none of the consumer's classes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "feed_peer/BusShared.h"
#include "feed_peer/FeedBus.h"
#include "feed_peer/PeerCrypto.h"
#include "feed_peer/PeerSessions.h"

namespace wire {

using feed_peer::Frames;
using namespace std::chrono_literals;

inline std::string bytes(const feed_peer::Bytes& b) { return std::string(b.begin(), b.end()); }
inline feed_peer::Bytes to_bytes(const std::string& s) {
    return feed_peer::Bytes(s.begin(), s.end());
}

inline unsigned type_of(const std::string& header) {
    return header.empty() ? 99u : static_cast<unsigned char>(header[0]) & 0x0fu;
}
inline unsigned version_of(const std::string& header) {
    return header.empty() ? 99u : static_cast<unsigned char>(header[0]) >> 4;
}
inline std::int64_t timestamp_of(const std::string& header) {
    std::uint64_t ts = 0;
    for (std::size_t i = 1; i < 9 && i < header.size(); ++i)
        ts = (ts << 8) | static_cast<unsigned char>(header[i]);
    return static_cast<std::int64_t>(ts);
}
inline std::uint32_t le32(const std::string& frame) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < frame.size(); ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])) << (8 * i);
    return v;
}
inline std::uint16_t le16(const std::string& frame) {
    return static_cast<std::uint16_t>(le32(frame.substr(0, 2)));
}

// One whole multipart message, or empty after `wait`.
inline Frames receive(zmq::socket_t& socket, std::chrono::milliseconds wait = 10s) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, wait) <= 0) return {};
    return feed_peer::receive_frames(socket);
}

// The JSON of a request: the envelope, then `members` (",\"k\":\"v\"...").
// The next data message that is not a streaming update; empty after `wait`.
inline Frames next_non_update(zmq::socket_t& socket, std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        Frames message = receive(socket, left);
        if (message.size() < 2 || type_of(message[1]) != 0) return message;
    }
}

inline std::string json(const std::string& type, const std::string& members = "") {
    return "{\"message_type\":\"" + type +
           "\",\"protocol_version\":2,\"message_timestamp\":\"20240105T093005\"" + members + "}";
}

class Client {
public:
    // Seeds a session into `sessions` unless `seed` is false.
    Client(feed_peer::PeerSessions& sessions, const feed_peer::BusEndpoints& endpoints,
           bool seed = true) {
        m_session.connection_id = feed_peer::random_connection_id();
        m_session.session_key = feed_peer::random_bytes(32);
        m_session.token = "test-token";
        if (seed) sessions.add(m_session);
        m_control.set(zmq::sockopt::linger, 0);
        m_control.set(zmq::sockopt::routing_id,
                      zmq::buffer(m_session.connection_id.data(), m_session.connection_id.size()));
        m_control.connect(endpoints.broadcast_control);
    }

    // A client of a session granted elsewhere (by the handshake).
    Client(const feed_peer::PeerSession& session, const std::string& control_address)
        : m_session(session) {
        m_control.set(zmq::sockopt::linger, 0);
        m_control.set(zmq::sockopt::routing_id,
                      zmq::buffer(m_session.connection_id.data(), m_session.connection_id.size()));
        m_control.connect(control_address);
    }

    const feed_peer::PeerSession& session() const { return m_session; }
    zmq::socket_t& control() { return m_control; }

    // Sends an encrypted request; returns its request id.
    std::string send(const std::string& text) {
        const std::string request_id = bytes(feed_peer::random_bytes(16));
        feed_peer::Bytes iv;
        auto cipher = feed_peer::aes256cbc_encrypt(m_session.session_key, text, iv);
        EXPECT_TRUE(cipher.has_value());
        EXPECT_TRUE(feed_peer::send_frames(m_control, {request_id, bytes(iv), bytes(*cipher)}));
        return request_id;
    }

    Frames reply(std::chrono::milliseconds wait = 10s) { return receive(m_control, wait); }

    // Sends `text` and returns the answer, which must carry the request id
    // in frame 1.
    Frames ask(const std::string& text) {
        const std::string request_id = send(text);
        Frames answer = reply();
        EXPECT_GE(answer.size(), 2u);
        if (answer.size() >= 2) {
            EXPECT_EQ(request_id, answer[1]);
        }
        return answer;
    }

    void log_in() {
        Frames answer = ask(json("login_request"));
        ASSERT_EQ(4u, answer.size());
        ASSERT_EQ(0u, type_of(answer[0]));
        ASSERT_EQ("OK", answer[2]);
    }

    // The one-time topic of a permission response: its IV and ciphertext
    // are the last two frames.
    std::string open_ott(const Frames& permission) {
        if (permission.size() < 2) return std::string();
        auto plain = feed_peer::aes256cbc_decrypt(m_session.session_key,
                                                  to_bytes(permission[permission.size() - 2]),
                                                  to_bytes(permission.back()));
        return plain ? *plain : std::string();
    }

    // An XSUB socket connected to `port`.
    std::unique_ptr<zmq::socket_t> data_socket(std::uint16_t port) {
        auto socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::xsub);
        socket->set(zmq::sockopt::linger, 0);
        socket->connect("tcp://127.0.0.1:" + std::to_string(port));
        return socket;
    }

    // A granted and confirmed subscription: its one-time topic and the
    // data socket on its port, subscribed.
    struct Subscription {
        std::string request_id;
        std::string ott;
        std::unique_ptr<zmq::socket_t> data;
    };
    Subscription subscribe_topic(const std::string& topic, bool snapshot) {
        Subscription out;
        Frames permission =
            ask(json("subscribe_request", ",\"topic\":\"" + topic + "\",\"snapshot_required\":\"" +
                                              (snapshot ? "Y" : "N") + "\",\"data_mode\":\"RT\""));
        EXPECT_EQ(8u, permission.size());
        if (permission.size() != 8) return out;
        out.request_id = permission[1];
        out.ott = open_ott(permission);
        out.data = data_socket(le16(permission[5]));
        subscribe(*out.data, out.ott);
        Frames confirmed = reply();
        EXPECT_EQ(5u, confirmed.size());
        if (!confirmed.empty()) {
            EXPECT_EQ(5u, type_of(confirmed[0]));
        }
        return out;
    }

    static void subscribe(zmq::socket_t& socket, const std::string& topic, bool on = true) {
        std::string frame(1, on ? '\1' : '\0');
        frame += topic;
        ASSERT_TRUE(feed_peer::send_frames(socket, {frame}));
    }

private:
    feed_peer::PeerSession m_session;
    zmq::context_t m_context{1};
    zmq::socket_t m_control{m_context, zmq::socket_type::dealer};
};

// A running bus with two broadcast ports (products 1 and 2 apart), quick
// updates and a short data delay, and one client with a seeded session.
class BusTest : public ::testing::Test {
protected:
    virtual void adjust(feed_peer::BusSettings&) {}
    void SetUp() override {
        feed_peer::BusSettings settings;
        settings.broadcast_ports = {0, 0};
        settings.updates_per_second = 200;
        settings.data_delay = std::chrono::milliseconds(20);
        adjust(settings);
        m_bus = std::make_unique<feed_peer::FeedBus>(settings, m_sessions);
        ASSERT_TRUE(m_bus->start());
        m_client = std::make_unique<Client>(m_sessions, m_bus->endpoints());
    }
    void TearDown() override {
        m_client.reset();
        m_bus.reset();
    }

    feed_peer::PeerSessions m_sessions;
    std::unique_ptr<feed_peer::FeedBus> m_bus;
    std::unique_ptr<Client> m_client;
};

}  // namespace wire
