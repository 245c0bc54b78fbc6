// The scripted HTTP test server: the accept thread and the per-connection
// script player; TLS through the shared in-memory test CA. Plain POSIX sockets
// and OpenSSL only: nothing of the code under test.
#include "qv_http_script_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "qv_socket_test_util.h"
#include "qv_test_ca.h"
#include "qv_test_conn.h"

namespace qv_test {

namespace {

// Longest a connection waits for a client that neither sends nor closes.
constexpr int IDLE_LIMIT_MS = 10000;

}  // namespace

// The CAs live as long as the server, so the CA file stays until it goes.
struct HttpScriptServer::TlsState {
    // Created in every TLS mode, even when another CA signs, because its file is the one clients
    // are given to trust.
    TestCa ca{"qv test CA"};
    // Set only for Tls::Untrusted: it signs the server certificate while m_ca_file still names ca,
    // so a client that trusts that file cannot verify the chain.
    std::unique_ptr<TestCa> other_ca;
    SslCtxPtr ctx;
};

// The builder methods only append steps; serve() plays them in this order once a connection is
// accepted.
HttpConnScript& HttpConnScript::read_request() {
    m_steps.push_back({Step::Read, std::string(), 0, 0});
    return *this;
}
// A piece of 0 sends the bytes in one write. Otherwise they go out in chunks with pause_ms between
// them: 10 bytes with a piece of 4 leave as 4, 4 and 2, with two pauses.
HttpConnScript& HttpConnScript::send(const std::string& bytes, size_t piece, int pause_ms) {
    m_steps.push_back({Step::Send, bytes, piece, pause_ms});
    return *this;
}
// The bytes repeat until a write fails or the server is stopped, so the script does not move past
// this step before then.
HttpConnScript& HttpConnScript::send_endless(const std::string& bytes) {
    m_steps.push_back({Step::Endless, bytes, 0, 0});
    return *this;
}
HttpConnScript& HttpConnScript::pause_ms(int ms) {
    m_steps.push_back({Step::Pause, std::string(), 0, ms});
    return *this;
}
HttpConnScript& HttpConnScript::close() {
    m_steps.push_back({Step::Close, std::string(), 0, 0});
    return *this;
}
HttpConnScript& HttpConnScript::reset() {
    m_steps.push_back({Step::Reset, std::string(), 0, 0});
    return *this;
}

// The listener is opened here rather than in start(), so the port is known and url() can be used
// before the accept thread runs. For Tls::None m_tls_state stays null, which serve() takes to mean
// plain HTTP.
HttpScriptServer::HttpScriptServer(Tls tls) : m_tls(tls) {
    m_listen = qv_test::open_loopback_listener(16, &m_port, "script server");
    if (tls == Tls::None) return;

    m_tls_state.reset(new TlsState);
    TestCa* signer = &m_tls_state->ca;
    if (tls == Tls::Untrusted) {
        m_tls_state->other_ca.reset(new TestCa("qv other CA"));
        signer = m_tls_state->other_ca.get();
    }
    m_tls_state->ctx = signer->server_context(tls == Tls::WrongHost ? "DNS:wrong.example"
                                                                    : "DNS:localhost,IP:127.0.0.1");
    m_ca_file = m_tls_state->ca.ca_file();
}

// The threads are joined before the listener is closed, so accept_loop() never polls a descriptor
// that is closed or reused.
HttpScriptServer::~HttpScriptServer() {
    stop();
    if (m_listen >= 0) ::close(m_listen);
}

// Scripts are matched to connections in accept order. The server's threads read m_scripts without
// a lock, so add and fill every script before start().
HttpConnScript& HttpScriptServer::on_connection() {
    m_scripts.emplace_back();
    return m_scripts.back();
}

void HttpScriptServer::start() {
    m_started = true;
    m_acceptor = std::thread([this] { accept_loop(); });
}

// A second call does nothing, which lets the destructor call it again. The acceptor is joined
// first because it alone adds to m_workers; only then is that list final. A worker in a Pause step
// finishes its sleep before it can be joined.
void HttpScriptServer::stop() {
    if (!m_started) return;
    m_started = false;
    m_stop = true;
    m_acceptor.join();
    for (std::thread& t : m_workers) t.join();
    m_workers.clear();
}

std::string HttpScriptServer::host_port() const { return "127.0.0.1:" + std::to_string(m_port); }

std::string HttpScriptServer::url(const std::string& path) const {
    return std::string(m_tls == Tls::None ? "http" : "https") + "://" + host_port() + path;
}

// Returns a copy taken under the lock, since workers may still be appending. Requests of parallel
// connections appear in the order they were completely read.
std::vector<std::string> HttpScriptServer::requests() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_requests;
}

// With length false no Content-Length is added, so the caller can supply its own framing or let
// the end of the connection end the body. With it true, a body of "hi" gets a length of 2.
std::string HttpScriptServer::response(const std::string& status_line,
                                       const std::vector<std::string>& headers,
                                       const std::string& body, bool length) {
    std::string r = status_line + "\r\n";
    for (const std::string& h : headers) r += h + "\r\n";
    if (length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

void HttpScriptServer::record(const std::string& request) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_requests.push_back(request);
}

void HttpScriptServer::accept_loop() {
    // A peer that vanishes must not end the test process through a write.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Worker threads inherit this mask. It matters for TLS, where SSL_write cannot be given
    // MSG_NOSIGNAL as the plain send is.
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    size_t index = 0;
    while (!m_stop.load()) {
        pollfd p{m_listen, POLLIN, 0};
        // The 50 ms limit bounds how long stop() waits for this thread to see m_stop.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) continue;
        // Counts connections beyond the last script too, so a test can notice unexpected ones.
        ++m_accepts;
        if (index >= m_scripts.size()) {
            ::close(fd);
            continue;
        }
        // The index is captured by value because it is advanced right after the thread starts.
        m_workers.emplace_back([this, fd, index] { serve(fd, index); });
        ++index;
    }
}

void HttpScriptServer::serve(int fd, size_t index) {
    // The connection object owns fd from here on, so each way out of this function closes it.
    TestConn c(fd, &m_stop, IDLE_LIMIT_MS);
    // A client that refuses the certificate, or goes away, ends the connection.
    if (m_tls_state && !c.accept_tls(m_tls_state->ctx.get())) return;
    bool open = true;
    bool reset = false;
    for (const HttpConnScript::Step& s : m_scripts[index].steps()) {
        if (!open) break;
        switch (s.kind) {
            case HttpConnScript::Step::Read: {
                size_t n;
                // The inner break leaves just this loop. An n of 0 afterwards means that the
                // client closed, went idle too long or the server is stopping, and the rest of the
                // script is dropped.
                while ((n = c.whole_request()) == 0)
                    if (!c.read_more()) break;
                if (n == 0) {
                    open = false;
                    break;
                }
                record(c.input().substr(0, n));
                // Only the recorded request is removed; bytes of a following pipelined request
                // stay for the next Read step.
                c.input().erase(0, n);
                break;
            }
            case HttpConnScript::Step::Send: {
                size_t piece = s.piece != 0 ? s.piece : s.bytes.size();
                for (size_t off = 0; off < s.bytes.size() && open; off += piece) {
                    if (off != 0 && s.ms > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                    open = c.write_all(s.bytes.data() + off, std::min(piece, s.bytes.size() - off));
                }
                break;
            }
            case HttpConnScript::Step::Endless:
                while (open && !m_stop.load()) open = c.write_all(s.bytes.data(), s.bytes.size());
                break;
            case HttpConnScript::Step::Pause:
                std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                break;
            case HttpConnScript::Step::Close:
                // Closing only the sending side lets the client see the end of the response while
                // the drain below still reads from it.
                c.shutdown_write();
                open = false;
                break;
            case HttpConnScript::Step::Reset:
                // Takes effect when the destructor closes the socket; the reset flag skips the
                // drain so that this happens at once.
                c.set_reset_on_close();
                open = false;
                reset = true;
                break;
        }
    }
    // Script over: keep the connection until the client closes it; unscripted
    // input ends it.
    if (open) c.read_more();
    // After a FIN, drain what the client still sends so the close stays a FIN.
    while (!open && !reset && c.read_more()) {
    }
}

}  // namespace qv_test
