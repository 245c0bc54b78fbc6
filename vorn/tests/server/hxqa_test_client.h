// Test helpers for the routed HTTP service: a started HttpService of a
// given class on an ephemeral port (control bus moved to a port of its own
// first), its loop driven from the test's thread, and a raw loopback client
// that writes exact request bytes and reads whole responses (by
// Content-Length, chunked framing or the peer's close).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_socket_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_HttpService.h"

namespace qv_hxqa_test {

// A started service of class S listening on an ephemeral default port;
// `extra` are further command-line words.
template <class S>
std::unique_ptr<S> start_service(std::vector<std::string> extra = {}) {
    EXPECT_EQ(vorn::PostOffice::set_listen_address(qv_test::kBusGroup, qv_test::free_udp_port()),
              0);
    static std::vector<std::string> words;
    words = {"hxqa_test", "--port", "0"};
    words.insert(words.end(), extra.begin(), extra.end());
    static std::vector<char*> argv;
    argv.clear();
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    vorn::HttpService::Options options(static_cast<int>(words.size()), argv.data());
    std::unique_ptr<S> svc(new S(options));
    EXPECT_EQ(svc->start(), 0);
    EXPECT_NE(svc->port(0), 0);
    return svc;
}

// One short pass of the service's loop.
inline void pass(vorn::HttpService& svc) {
    int code = 0;
    svc.get_selector()->dispatch(2, &code);
}

// Runs loop passes until `done` or `ms` milliseconds; false on time-out.
inline bool pump_until(vorn::HttpService& svc, const std::function<bool()>& done, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pass(svc);
    }
    return true;
}

// A parsed response.
struct Reply {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;                                          // de-chunked
    std::string raw;

    // The value of the first header of that name (exact case), "" if none.
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return h.second;
        return std::string();
    }
    bool has(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return true;
        return false;
    }
};

class Client {
public:
    Client(vorn::HttpService& svc, unsigned short port) : m_svc(svc) {
        m_fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = qv_test::loopback_addr(port);
        EXPECT_EQ(::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    }
    void send(const std::string& bytes) {
        EXPECT_EQ(::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads what arrived so far without waiting.
    void drain() {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(m_fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) m_eof = true;
            if (n <= 0) return;
            m_in.append(buf, static_cast<size_t>(n));
        }
    }
    // Sends `bytes` and runs the loop until one whole response came (or 2 s).
    Reply exchange(const std::string& bytes) {
        send(bytes);
        return next_reply();
    }
    Reply next_reply(int ms = 2000) {
        Reply r;
        pump_until(
            m_svc,
            [&] {
                drain();
                return take(&r) || m_eof;
            },
            ms);
        return r;
    }
    // Runs the loop for `ms` and returns whatever arrived meanwhile.
    std::string quiet_for(int ms) {
        pump_until(
            m_svc,
            [&] {
                drain();
                return false;
            },
            ms);
        std::string out;
        out.swap(m_in);
        return out;
    }
    // Runs the loop until the server closes (or 2 s) and returns every byte
    // that arrived.
    std::string until_close() {
        pump_until(m_svc, [&] {
            drain();
            return m_eof;
        });
        std::string out;
        out.swap(m_in);
        return out;
    }
    bool eof() const { return m_eof; }
    int fd() const { return m_fd.get(); }
    void close() { m_fd.reset(); }

private:
    // Moves one whole response out of the input; false while incomplete.
    bool take(Reply* r) {
        const size_t head_end = m_in.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        Reply out;
        size_t line_end = m_in.find("\r\n");
        out.status_line = m_in.substr(0, line_end);
        size_t pos = line_end + 2;
        long length = -1;
        bool chunked = false;
        while (pos < head_end + 2) {
            const size_t e = m_in.find("\r\n", pos);
            const std::string line = m_in.substr(pos, e - pos);
            const size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            out.headers.emplace_back(line.substr(0, colon), value);
            if (line.substr(0, colon) == "Content-Length") length = std::atol(value.c_str());
            if (line.substr(0, colon) == "Transfer-Encoding" && value == "chunked") chunked = true;
            pos = e + 2;
        }
        size_t body_begin = head_end + 4;
        size_t end = 0;
        if (chunked) {
            size_t p = body_begin;
            for (;;) {
                const size_t e = m_in.find("\r\n", p);
                if (e == std::string::npos) return false;
                const size_t n = std::strtoul(m_in.substr(p, e - p).c_str(), nullptr, 16);
                if (n == 0) {
                    if (m_in.size() < e + 4) return false;
                    end = e + 4;
                    break;
                }
                if (m_in.size() < e + 2 + n + 2) return false;
                out.body.append(m_in, e + 2, n);
                p = e + 2 + n + 2;
            }
        } else if (length >= 0) {
            if (m_in.size() < body_begin + static_cast<size_t>(length)) return false;
            out.body = m_in.substr(body_begin, static_cast<size_t>(length));
            end = body_begin + static_cast<size_t>(length);
        } else {
            if (!m_eof) return false;
            out.body = m_in.substr(body_begin);
            end = m_in.size();
        }
        out.raw = m_in.substr(0, end);
        m_in.erase(0, end);
        *r = std::move(out);
        return true;
    }

    vorn::HttpService& m_svc;
    qv_test::Fd m_fd;
    std::string m_in;
    bool m_eof = false;
};

}  // namespace qv_hxqa_test
