// Helpers for the HTTP service tests: the fixture every case with a service
// derives (the control bus on a port of its own, log records delivered on
// the logging thread), a search of captured log lines, a C argument vector,
// a blocking
// loopback HTTP client that reads one answer at a time (Content-Length or
// chunked framing) on a kept connection, and a runner that drives a service
// from a thread of its own while the test's main thread runs the service's
// loop (work for the loop thread goes through on_loop).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/service/vorn_Service2.h"
#include "vorn/text/vorn_StringUtils.h"

namespace qv_test {

// One service per process: its control bus moves to a free port first.
class HttpServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vorn::PostOffice::set_listen_address(kBusGroup, free_udp_port()), 0);
    }
    // Log records reach a capture on the thread that logs.
    ScopedEnv m_sync_log{"LOGGER_ASYNC", std::string("0")};
};

// A route's handler on the loop that answers "hello\n".
class HelloRouteHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override { context().send_body("hello\n", 6, vorn::HTTPCONTENTSTATUS_COMPLETE); }
};

// Whether a captured line contains `part`.
inline bool log_has_part(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// A C argument vector (null-terminated) that lives as long as the object.
class SvcArgv {
public:
    SvcArgv(std::initializer_list<std::string> args) : m_args(args) { build(); }
    explicit SvcArgv(std::vector<std::string> args) : m_args(std::move(args)) { build(); }
    SvcArgv(const SvcArgv&) = delete;
    SvcArgv& operator=(const SvcArgv&) = delete;
    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_ptrs.data(); }

private:
    void build() {
        for (std::string& a : m_args) m_ptrs.push_back(a.data());
        m_ptrs.push_back(nullptr);
    }
    std::vector<std::string> m_args;
    std::vector<char*> m_ptrs;
};

struct HttpReply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of the header (names without regard to case), or "".
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return std::string();
    }
    bool has_header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

// One kept connection to 127.0.0.1:port. Every wait is bounded.
class HttpTestClient {
public:
    explicit HttpTestClient(unsigned short port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~HttpTestClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    bool connected() const { return m_fd >= 0; }

    bool send(const std::string& bytes) {
        size_t off = 0;
        while (m_fd >= 0 && off < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return off == bytes.size();
    }

    // `method` `path` over HTTP/1.1 with the extra header lines (each ending
    // in CR LF), then its answer; status 0 when none came.
    HttpReply request(const std::string& method, const std::string& path,
                      const std::string& extra = std::string(), const std::string& body = "") {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
        if (!body.empty() || method == "POST")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        HttpReply reply;
        if (send(req)) read_reply(&reply);
        return reply;
    }
    HttpReply get(const std::string& path, const std::string& extra = std::string()) {
        return request("GET", path, extra);
    }

    // One answer: head, then its body by Content-Length or chunks.
    bool read_reply(HttpReply* out) {
        size_t head_end;
        while ((head_end = m_in.find("\r\n\r\n")) == std::string::npos)
            if (!read_more()) return false;
        const std::string head = m_in.substr(0, head_end);
        m_in.erase(0, head_end + 4);
        size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        const size_t sp1 = status_line.find(' ');
        const size_t sp2 = status_line.find(' ', sp1 + 1);
        out->status = std::atoi(status_line.c_str() + sp1 + 1);
        out->reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            out->headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        if (strcasecmp(out->header("Transfer-Encoding").c_str(), "chunked") == 0)
            return read_chunks(out);
        const size_t length = static_cast<size_t>(std::atol(out->header("Content-Length").c_str()));
        while (m_in.size() < length)
            if (!read_more()) return false;
        out->body = m_in.substr(0, length);
        m_in.erase(0, length);
        return true;
    }

    // True when the service closed the connection (end of stream) within
    // `ms` milliseconds.
    bool closed_by_peer(int ms = 2000) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        return ::recv(m_fd, &c, 1, 0) == 0;
    }

private:
    bool read_more(int ms = 3000) {
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || ::poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        m_in.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool read_chunks(HttpReply* out) {
        for (;;) {
            size_t eol;
            while ((eol = m_in.find("\r\n")) == std::string::npos)
                if (!read_more()) return false;
            const size_t size = std::strtoul(m_in.c_str(), nullptr, 16);
            while (m_in.size() < eol + 2 + size + 2)
                if (!read_more()) return false;
            out->body += m_in.substr(eol + 2, size);
            m_in.erase(0, eol + 2 + size + 2);
            if (size == 0) return true;
        }
    }

    int m_fd = -1;
    std::string m_in;
};

// Runs `driver` on a thread of its own while the calling thread runs the
// service's loop. Once the driver returns, the loop is ended for it, unless
// `wait_for_end` asks to give the loop up to 2 s to end on its own first.
// True when the loop ended without being ended for the driver.
inline bool drive_service(vorn::Service2& svc, const std::function<void()>& driver,
                          bool wait_for_end = false) {
    std::atomic<bool> returned{false};
    std::atomic<bool> ended_for_driver{false};
    std::thread other([&] {
        driver();
        for (int i = 0; wait_for_end && i < 200 && !returned.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!returned.load()) {
            ended_for_driver = true;
            svc.exit(0);
        }
    });
    svc.main_loop(nullptr);
    returned = true;
    other.join();
    return !ended_for_driver.load();
}

// Ends the process with status 99 after `seconds`: the bound of a child
// process whose fault would be a hang (services ignore SIGALRM).
inline void exit_after(int seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::_Exit(99);
    }).detach();
}

// Runs `fn` on the service's loop thread and waits for it (from a driver).
inline void on_loop(vorn::Service2& svc, std::function<void()> fn) {
    struct Call {
        std::function<void()> fn;
        std::promise<void> done;
    } call{std::move(fn), {}};
    std::future<void> done = call.done.get_future();
    svc.get_selector()->add_deferred_call(
        [](vorn::Selector2*, void* closure) {
            Call* c = static_cast<Call*>(closure);
            c->fn();
            c->done.set_value();
        },
        &call);
    done.wait();
}

}  // namespace qv_test
