// A scripted HTTP server for tests, on 127.0.0.1 (a free port).
//
// Each accepted connection plays the next script added with on_connection(),
// in accept order, on a thread of its own: read one whole request (head plus
// its Content-Length or chunked body; the bytes are recorded), send canned
// bytes (optionally split into pieces with pauses, or repeated without end
// for a client that must bound what it reads), pause, close (FIN), reset
// (RST) or hold until the client closes. A connection beyond the scripts is
// closed at once. A script that ends without close or reset waits for the
// client to close (bounded), so a kept connection stays usable.
//
// With a TLS mode the server speaks TLS (OpenSSL, server side) with a
// certificate made in memory when the server starts: signed by a test CA
// whose certificate alone is written to ca_file() in a temporary directory
// (removed again by the destructor); no private key ever leaves memory.
//   Tls::Trusted   - names "localhost" and 127.0.0.1, signed by the test CA;
//   Tls::WrongHost - names only "wrong.example", signed by the test CA;
//   Tls::Untrusted - names "localhost" and 127.0.0.1, signed by another CA
//                    that ca_file() does not hold.
//
// Threads: the accept thread and one per connection, all joined by stop() or
// the destructor. Scripts must be added before start(); the counters and the
// recorded requests may be read from any thread at any time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

class HttpConnScript {
public:
    // Reads one whole request and records its bytes.
    HttpConnScript& read_request();
    // Sends the bytes, in pieces of `piece` bytes with `pause_ms` between
    // them when `piece` is not 0.
    HttpConnScript& send(const std::string& bytes, size_t piece = 0, int pause_ms = 0);
    // read_request, then send.
    HttpConnScript& respond(const std::string& bytes) { return read_request().send(bytes); }
    // Sends the bytes again and again, without end, until the client stops
    // taking them (it closes) or the server stops.
    HttpConnScript& send_endless(const std::string& bytes);
    HttpConnScript& pause_ms(int ms);
    // Ends the connection with a FIN / with a RST.
    HttpConnScript& close();
    HttpConnScript& reset();

    struct Step {
        enum Kind { Read, Send, Endless, Pause, Close, Reset } kind;
        std::string bytes;
        size_t piece;
        int ms;
    };
    const std::vector<Step>& steps() const { return m_steps; }

private:
    std::vector<Step> m_steps;
};

class HttpScriptServer {
public:
    enum class Tls { None, Trusted, WrongHost, Untrusted };

    explicit HttpScriptServer(Tls tls = Tls::None);
    ~HttpScriptServer();
    HttpScriptServer(const HttpScriptServer&) = delete;
    HttpScriptServer& operator=(const HttpScriptServer&) = delete;

    // The script of the next connection still without one.
    HttpConnScript& on_connection();
    void start();
    // Ends every connection and joins all threads; idempotent.
    void stop();

    unsigned short port() const { return m_port; }
    // "127.0.0.1:<port>"
    std::string host_port() const;
    // "<scheme>://127.0.0.1:<port><path>"
    std::string url(const std::string& path = "/") const;
    // PEM file of the test CA (TLS modes only; empty otherwise).
    const std::string& ca_file() const { return m_ca_file; }

    int accept_count() const { return m_accepts.load(); }
    // Every request read so far, in the order they were read.
    std::vector<std::string> requests() const;

    // Canned response helper: status line, the headers (each "Name: value")
    // and, unless `length` is false, a Content-Length for the body.
    static std::string response(const std::string& status_line,
                                const std::vector<std::string>& headers, const std::string& body,
                                bool length = true);

    struct TlsState;

private:
    void accept_loop();
    void serve(int fd, size_t index);
    void record(const std::string& request);

    Tls m_tls;
    int m_listen = -1;
    unsigned short m_port = 0;
    std::string m_ca_file;
    std::unique_ptr<TlsState> m_tls_state;
    std::vector<HttpConnScript> m_scripts;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepts{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;  // touched by the accept thread until it is joined
    bool m_started = false;
};

}  // namespace qv_test
