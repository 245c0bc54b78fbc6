// The scripted HTTP test server: the accept thread, the per-connection script
// player and, for the TLS modes, the test CA and server certificates made in
// memory. Plain POSIX sockets and OpenSSL only: nothing of the code under test.
#include "qv_http_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "qv_socket_test_util.h"

namespace qv_test {

namespace {

// Longest a connection waits for a client that neither sends nor closes.
constexpr int IDLE_LIMIT_MS = 10000;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
    Key k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!k) throw std::runtime_error("script server: key generation failed");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
        throw std::runtime_error("script server: certificate extension failed");
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`; self-signed when `issuer` is null.
Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
    static std::atomic<long> serial{1};
    Cert c(X509_new(), &X509_free);
    X509* x = c.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
    if (issuer == nullptr) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, san);
    }
    if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        throw std::runtime_error("script server: signing failed");
    return c;
}

// One accepted connection, plain or TLS, with its unread input.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string input;
    const std::atomic<bool>* stop = nullptr;

    // Appends what arrives; false at end of stream, error, stop or idle limit.
    bool read_more() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IDLE_LIMIT_MS);
        char buf[4096];
        while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
            if (ssl == nullptr || SSL_pending(ssl) == 0) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) == 0) continue;
            }
            long n;
            if (ssl != nullptr) {
                n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0 && SSL_get_error(ssl, static_cast<int>(n)) == SSL_ERROR_WANT_READ)
                    continue;
            } else {
                n = ::recv(fd, buf, sizeof buf, 0);
            }
            if (n <= 0) return false;
            input.append(buf, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    bool write_all(const char* p, size_t n) {
        while (n > 0) {
            long w = ssl != nullptr ? SSL_write(ssl, p, static_cast<int>(n))
                                    : ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Length of the first whole request in `input`, 0 while incomplete.
    size_t whole_request() const {
        size_t head = input.find("\r\n\r\n");
        if (head == std::string::npos) return 0;
        head += 4;
        size_t body = 0;
        bool chunked = false;
        for (size_t pos = input.find("\r\n") + 2; pos < head - 2;) {
            size_t eol = input.find("\r\n", pos);
            std::string line = input.substr(pos, eol - pos);
            if (strncasecmp(line.c_str(), "content-length:", 15) == 0)
                body = std::strtoul(line.c_str() + 15, nullptr, 10);
            if (strncasecmp(line.c_str(), "transfer-encoding:", 18) == 0 &&
                line.find("chunked") != std::string::npos)
                chunked = true;
            pos = eol + 2;
        }
        if (chunked) {
            size_t end = input.find("0\r\n\r\n", head);
            return end == std::string::npos ? 0 : end + 5;
        }
        return input.size() >= head + body ? head + body : 0;
    }
};

}  // namespace

struct HttpScriptServer::TlsState {
    SSL_CTX* ctx = nullptr;
    ~TlsState() { SSL_CTX_free(ctx); }
};

HttpConnScript& HttpConnScript::read_request() {
    m_steps.push_back({Step::Read, std::string(), 0, 0});
    return *this;
}
HttpConnScript& HttpConnScript::send(const std::string& bytes, size_t piece, int pause_ms) {
    m_steps.push_back({Step::Send, bytes, piece, pause_ms});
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

HttpScriptServer::HttpScriptServer(Tls tls) : m_tls(tls) {
    m_listen = qv_test::open_loopback_listener(16, &m_port, "script server");
    if (tls == Tls::None) return;

    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "qv test CA", nullptr, nullptr, nullptr);
    Key other_ca_key = new_key();
    Cert other_ca = new_cert(other_ca_key.get(), "qv other CA", nullptr, nullptr, nullptr);
    Key key = new_key();
    const char* san = tls == Tls::WrongHost ? "DNS:wrong.example" : "DNS:localhost,IP:127.0.0.1";
    bool trusted = tls != Tls::Untrusted;
    Cert cert = new_cert(key.get(), "qv test server", trusted ? ca.get() : other_ca.get(),
                         trusted ? ca_key.get() : other_ca_key.get(), san);

    char dir[] = "/tmp/qv_http_ca_XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        throw std::runtime_error("script server: no temporary directory");
    m_ca_dir = dir;
    m_ca_file = m_ca_dir + "/ca.pem";
    FILE* f = std::fopen(m_ca_file.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, ca.get()) != 1)
        throw std::runtime_error("script server: cannot write CA");
    std::fclose(f);

    m_tls_state.reset(new TlsState);
    m_tls_state->ctx = SSL_CTX_new(TLS_server_method());
    if (m_tls_state->ctx == nullptr || SSL_CTX_use_certificate(m_tls_state->ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(m_tls_state->ctx, key.get()) != 1)
        throw std::runtime_error("script server: TLS set-up failed");
}

HttpScriptServer::~HttpScriptServer() {
    stop();
    if (m_listen >= 0) ::close(m_listen);
    if (!m_ca_file.empty()) std::remove(m_ca_file.c_str());
    if (!m_ca_dir.empty()) ::rmdir(m_ca_dir.c_str());
}

HttpConnScript& HttpScriptServer::on_connection() {
    m_scripts.emplace_back();
    return m_scripts.back();
}

void HttpScriptServer::start() {
    m_started = true;
    m_acceptor = std::thread([this] { accept_loop(); });
}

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

std::vector<std::string> HttpScriptServer::requests() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_requests;
}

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
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    size_t index = 0;
    while (!m_stop.load()) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) continue;
        ++m_accepts;
        if (index >= m_scripts.size()) {
            ::close(fd);
            continue;
        }
        m_workers.emplace_back([this, fd, index] { serve(fd, index); });
        ++index;
    }
}

void HttpScriptServer::serve(int fd, size_t index) {
    Conn c;
    c.fd = fd;
    c.stop = &m_stop;
    if (m_tls_state) {
        c.ssl = SSL_new(m_tls_state->ctx);
        SSL_set_fd(c.ssl, fd);
        timeval tv{0, 100000};  // lets the handshake notice stop()
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int r;
        while ((r = SSL_accept(c.ssl)) != 1 && SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_READ &&
               !m_stop.load()) {
        }
        if (r != 1) {  // the client refused the certificate, or went away
            SSL_free(c.ssl);
            ::close(fd);
            return;
        }
    }
    bool open = true;
    bool reset = false;
    for (const HttpConnScript::Step& s : m_scripts[index].steps()) {
        if (!open) break;
        switch (s.kind) {
            case HttpConnScript::Step::Read: {
                size_t n;
                while ((n = c.whole_request()) == 0)
                    if (!c.read_more()) break;
                if (n == 0) {
                    open = false;
                    break;
                }
                record(c.input.substr(0, n));
                c.input.erase(0, n);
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
            case HttpConnScript::Step::Pause:
                std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                break;
            case HttpConnScript::Step::Close:
                if (c.ssl != nullptr) SSL_shutdown(c.ssl);
                ::shutdown(fd, SHUT_WR);
                open = false;
                break;
            case HttpConnScript::Step::Reset: {
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                open = false;
                reset = true;
                break;
            }
        }
    }
    // Script over: keep the connection until the client closes it; unscripted
    // input ends it.
    if (open) c.read_more();
    // After a FIN, drain what the client still sends so the close stays a FIN.
    while (!open && !reset && c.read_more()) {
    }
    if (c.ssl != nullptr) SSL_free(c.ssl);
    ::close(fd);
}

}  // namespace qv_test
