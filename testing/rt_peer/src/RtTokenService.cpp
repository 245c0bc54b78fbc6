// RtTokenService: the loopback token service of the record login
// (rt_token_service.h). TLS and the connection's reads come from the test
// helpers (qv_test::TestCa, qv_test::TestConn); the request head is taken
// apart here.
// Threads: the service thread (accept, serve) and the caller's (start, stop).
// Must not: wait without watching the stop flag.
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "qv_test_ca.h"
#include "qv_test_conn.h"
#include "rt_peer_wire.h"
#include "rt_token_service.h"

namespace rt_peer {

namespace {

// Compared with the request's path after a query has been cut off.
const char TOKEN_PATH[] = "/QuillOraTokenAuth/getToken";
// A client that says nothing for this long is dropped.
const int TOKEN_IDLE_MS = 5000;

// Content-Length is taken from the body itself, and "Connection: close" fits serve(), which
// answers one request per connection.
std::string token_response(const char* status, const std::string& body) {
    return std::string("HTTP/1.1 ") + status +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The value of header `name` (case-insensitive) in the request head `head`;
// false when it is absent.
bool token_header(const std::string& head, const char* name, std::string* value) {
    const size_t name_len = std::char_traits<char>::length(name);
    // Starts at the end of the request line, so that line is not taken for a header. Stops at a
    // line end with nothing behind it.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
        pos += 2;
        const size_t eol = head.find("\r\n", pos);
        const std::string line = head.substr(pos, eol - pos);
        // The length test comes first, so that line[name_len] exists. The colon right behind the
        // name keeps a longer name with the same beginning from matching.
        if (line.size() > name_len && line[name_len] == ':' &&
            strncasecmp(line.c_str(), name, name_len) == 0) {
            // Blanks around the value are cut. A value of blanks alone has no start and becomes an
            // empty string, which still counts as present.
            const size_t start = line.find_first_not_of(" \t", name_len + 1);
            const size_t end = line.find_last_not_of(" \t");
            *value =
                start == std::string::npos ? std::string() : line.substr(start, end - start + 1);
            return true;
        }
        // When no further line end was found this is npos, and the loop ends.
        pos = eol;
    }
    return false;
}

}  // namespace

// Callers' setup and the service thread's work meet here. The fields besides `stopping` are
// written while the thread does not run, so they need no lock.
struct TokenService::Impl {
    TokenAccount account;
    std::string token;
    std::unique_ptr<qv_test::TestCa> ca;
    qv_test::SslCtxPtr tls;
    std::string ca_file;
    int listen_fd = -1;
    uint16_t port = 0;
    // Read by the thread between polls, and handed to the connection so that its waits end as
    // well.
    std::atomic<bool> stopping{false};
    std::thread thread;

    void run();
    void serve(int fd);
    std::string answer(const std::string& head) const;
};

void TokenService::Impl::run() {
    // A client that leaves mid-answer must not end the process.
    sigset_t pipe_only;
    // Blocked for this thread alone: a write to a closed connection then fails with an error, and
    // the rest of the program keeps its own signal handling.
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    while (!stopping.load()) {
        pollfd p{listen_fd, POLLIN, 0};
        // Wakes after at most 50 ms to look at `stopping`, which bounds how long stop() waits for
        // an idle service.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Served on this same thread, one client at a time. The next one waits in the listen
        // queue.
        if (fd >= 0) serve(fd);
    }
}

// One TLS connection: handshake, read until the request is whole, one answer, then the end of the
// write side. A failed handshake or read ends it without an answer.
void TokenService::Impl::serve(int fd) {
    qv_test::TestConn conn(fd, &stopping, TOKEN_IDLE_MS);
    if (!conn.accept_tls(tls.get())) return;
    while (conn.whole_request() == 0)
        if (!conn.read_more()) return;
    const std::string& input = conn.input();
    // Cuts the head off before the empty line but keeps the last header's own line end (the + 2),
    // so that token_header sees complete lines.
    conn.write_all(answer(input.substr(0, input.find("\r\n\r\n") + 2)));
    conn.shutdown_write();
}

// Checks from the outside in: 400 for a request line without two spaces, 404 for another method or
// path, 401 for missing or wrong credentials, and 200 with the token as body.
std::string TokenService::Impl::answer(const std::string& head) const {
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = request_line.find(' ');
    // When there is no first space the search starts at npos and finds nothing; adding 1 to npos
    // would wrap to 0.
    const size_t sp2 = request_line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
        return token_response("400 Bad Request", "");
    const std::string method = request_line.substr(0, sp1);
    std::string path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    if (method != "GET" || path != TOKEN_PATH) return token_response("404 Not Found", "");
    std::string user, serial, password;
    // The three headers must all be present, even when the account's value is empty.
    if (token_header(head, "X-Hxq-Username", &user) &&
        token_header(head, "X-Hxq-Serial", &serial) &&
        token_header(head, "X-Hxq-Password", &password) && user == account.user &&
        serial == account.serial && password == account.password)
        return token_response("200 OK", token);
    return token_response("401 Unauthorized", "");
}

TokenService::TokenService(TokenAccount account) : m_impl(new Impl) {
    m_impl->account = std::move(account);
    unsigned char raw[16] = {};
    if (RAND_bytes(raw, sizeof raw) != 1) return;  // start() refuses to run without a token
    static const char digits[] = "0123456789abcdef";
    // High half first, two digits a byte: 0x3f becomes "3f", and 16 bytes make a token of 32
    // characters.
    for (unsigned char b : raw) {
        m_impl->token += digits[b >> 4];
        m_impl->token += digits[b & 15];
    }
}

TokenService::~TokenService() { stop(); }

// Does nothing when already running. Can be called again after stop(), and after a failure that
// did not start the thread.
bool TokenService::start() {
    Impl& d = *m_impl;
    if (d.thread.joinable()) return true;
    if (d.token.empty()) {
        std::fprintf(stderr, "rt_peer: token service: no random bytes for the token\n");
        return false;
    }
    try {
        // Made once and kept over a restart, so that a client which already trusts the CA file
        // goes on trusting the service.
        if (!d.ca) {
            d.ca.reset(new qv_test::TestCa("rt_peer token service CA"));
            d.tls = d.ca->server_context("DNS:localhost,IP:127.0.0.1");
            d.ca_file = d.ca->ca_file();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rt_peer: token service: %s\n", e.what());
        return false;
    }
    d.listen_fd = listen_loopback(&d.port);
    if (d.listen_fd < 0) {
        std::fprintf(stderr, "rt_peer: token service: cannot listen on 127.0.0.1\n");
        return false;
    }
    // Reset before the thread starts, or a run after an earlier stop() would end at once.
    d.stopping = false;
    d.thread = std::thread([&d] { d.run(); });
    return true;
}

void TokenService::stop() {
    Impl& d = *m_impl;
    if (!d.thread.joinable()) return;
    d.stopping = true;
    // Joined before the close below, so the thread does not poll or accept on a descriptor that is
    // gone.
    d.thread.join();
    ::close(d.listen_fd);
    d.listen_fd = -1;
}

std::string TokenService::host() const { return "127.0.0.1:" + std::to_string(m_impl->port); }

const std::string& TokenService::token() const { return m_impl->token; }

const std::string& TokenService::ca_file() const { return m_impl->ca_file; }

}  // namespace rt_peer
