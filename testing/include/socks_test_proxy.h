// A scripted SOCKS proxy for tests: listens on 127.0.0.1 (a free port), takes
// one client on a thread of its own and plays a script: read exactly the bytes
// the client must send (any difference is recorded as a problem and ends the
// script), answer scripted replies, pause, or keep the connection open until
// the client closes. Built on plain POSIX calls, independent of the code under
// test. One object serves one connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_bytes.h"
#include "qv_socket_test_util.h"

namespace qv_test {

class ScriptedProxy {
public:
    ScriptedProxy() { m_listen = open_loopback_listener(4, &m_port, "scripted proxy"); }
    ~ScriptedProxy() {
        finish();
        ::close(m_listen);
    }
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    // Script steps, played in order once a client has connected.
    ScriptedProxy& expect(const std::string& bytes) { return add(Step::Expect, bytes, 0); }
    ScriptedProxy& reply(const std::string& bytes) { return add(Step::Reply, bytes, 0); }
    ScriptedProxy& pause_ms(int ms) { return add(Step::Pause, std::string(), ms); }
    // Keeps the connection until the client closes it (at most 10 s).
    ScriptedProxy& hold() { return add(Step::Hold, std::string(), 0); }

    void start() {
        m_thread = std::thread([this] { run(); });
    }

    unsigned short port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Waits for the script to end (a client that never came is given up once
    // this is called) and returns what went wrong; empty when the client sent
    // exactly the expected bytes.
    std::vector<std::string> finish() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_problems;
    }
    int connections() const { return m_connections; }

    static std::string hex(const std::string& s) {
        return qv_test::to_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }

private:
    struct Step {
        enum Kind { Expect, Reply, Pause, Hold } kind;
        std::string bytes;
        int ms;
    };

    ScriptedProxy& add(Step::Kind k, const std::string& bytes, int ms) {
        m_steps.push_back(Step{k, bytes, ms});
        return *this;
    }

    // Waits up to 5 s for readability; false on time-out or error.
    static bool wait_readable(int fd, int ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void run() {
        int client = -1;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client < 0 && std::chrono::steady_clock::now() < give_up) {
            if (wait_readable(m_listen, 20))
                client = ::accept(m_listen, nullptr, nullptr);
            else if (m_stop)
                break;
        }
        if (client < 0) return;
        ++m_connections;
        for (size_t i = 0; i < m_steps.size(); ++i) {
            const Step& st = m_steps[i];
            if (st.kind == Step::Expect) {
                std::string got;
                while (got.size() < st.bytes.size() && wait_readable(client)) {
                    char buf[512];
                    size_t want = std::min(sizeof buf, st.bytes.size() - got.size());
                    ssize_t n = ::recv(client, buf, want, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<size_t>(n));
                }
                if (got != st.bytes) {
                    m_problems.push_back("step " + std::to_string(i) + ": expected " +
                                         hex(st.bytes) + " got " + hex(got));
                    break;
                }
            } else if (st.kind == Step::Reply) {
                ::send(client, st.bytes.data(), st.bytes.size(), MSG_NOSIGNAL);
            } else if (st.kind == Step::Pause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(st.ms));
            } else {
                char buf[256];
                std::string extra;
                ssize_t n;
                while (wait_readable(client, 10000) && (n = ::recv(client, buf, sizeof buf, 0)) > 0)
                    extra.append(buf, static_cast<size_t>(n));
                if (!extra.empty())
                    m_problems.push_back("unexpected bytes while holding: " + hex(extra));
            }
        }
        ::close(client);
    }

    int m_listen = -1;
    unsigned short m_port = 0;
    std::vector<Step> m_steps;
    std::vector<std::string> m_problems;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

}  // namespace qv_test
