// Helpers for control-bus tests: a UDP port nobody uses right now, a raw bus
// peer (a plain socket on the bus group and port, joined on the loopback
// interface, that sends and receives bus datagrams without the library's
// bus), and a bounded wait for a condition.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "vorn/bus/internal/vorn_PostOfficeMessage.h"

namespace qv_test {

// 224.0.76.30, the bus's default group, in host byte order.
constexpr unsigned int kBusGroup = 0xE0004C1Eu;

// A port the kernel hands out for UDP at this moment: one test's own bus port.
inline unsigned short free_udp_port() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free udp port");
    ::close(s);
    return ntohs(a.sin_port);
}

// Polls `cond` every 5 ms for up to `ms` milliseconds.
inline bool wait_until(const std::function<bool()>& cond, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class BusPeer {
public:
    using Message = vorn::postoffice::Message;

    BusPeer(unsigned short port, unsigned int group = kBusGroup) : m_port(port), m_group(group) {
        m_sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        ::setsockopt(m_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("peer bind");
        if (group != 0) {
            ip_mreq m{};
            m.imr_multiaddr.s_addr = htonl(group);
            m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
            if (::setsockopt(m_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
                throw std::runtime_error("peer join");
            unsigned char ttl = 0;
            ::setsockopt(m_sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
            in_addr ifc{};
            ifc.s_addr = htonl(INADDR_LOOPBACK);
            ::setsockopt(m_sock, IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof ifc);
        }
    }
    ~BusPeer() { ::close(m_sock); }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    void send_raw(const std::string& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(m_group);
        to.sin_port = htons(m_port);
        ::sendto(m_sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }

    void send(const Message& msg) const {
        char buf[Message::MAX_SIZE];
        int n = 0;
        if (msg.encode(buf, sizeof buf, &n) != 0) throw std::runtime_error("peer encode");
        send_raw(std::string(buf, static_cast<size_t>(n)));
    }

    // The peer's own address in the datagrams it makes.
    static constexpr const char* kPeerPid = "999999";
    static constexpr const char* kPeerApp = "peer";

    // The next datagram not sent by the peer itself whose subject starts
    // with `subject_prefix` (others are skipped), within `ms` milliseconds.
    bool receive(Message* out, const std::string& subject_prefix = "", int ms = 2000) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return false;
            pollfd p{m_sock, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return false;
            char buf[6000];
            ssize_t n = ::recv(m_sock, buf, sizeof buf, 0);
            if (n < 0) return false;
            Message m;
            if (m.decode(buf, static_cast<int>(n)) != 0) continue;
            if (m.src_pid == kPeerPid && m.src_app == kPeerApp) continue;  // its own, looped back
            if (m.subject.compare(0, subject_prefix.size(), subject_prefix) != 0) continue;
            *out = m;
            return true;
        }
    }

    static Message make(const std::string& dest_pid, const std::string& dest_app,
                        const std::string& subject, const std::string& body,
                        const std::string& src_pid = kPeerPid,
                        const std::string& src_app = kPeerApp) {
        Message m;
        m.dest_app = dest_app;
        m.dest_pid = dest_pid;
        m.src_app = src_app;
        m.src_pid = src_pid;
        m.subject = subject;
        m.body = body;
        return m;
    }

private:
    int m_sock;
    unsigned short m_port;
    unsigned int m_group;
};

}  // namespace qv_test
