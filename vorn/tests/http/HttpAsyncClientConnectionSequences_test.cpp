// Random sequences on the one-request asynchronous client against a loopback
// HTTP peer: requests answered in every framing, split, late, with stray
// bytes, cut short, reset or closed by the peer; clear(), close() and delete
// at the top and from inside on_header, on_chunk and on_response, including
// the next request started from the last callback of an answer, and a
// request made after a failure without clear(); exit() in a child process.
// Each request's answer carries its id, so an answer given to the wrong
// request, a second report or a request never reported is caught. A request
// made after a failure without clear() carries that failure's error in its
// callbacks; its chunked answer under the default on_chunk is reported by
// nothing but an ERROR line per chunk.
// The class lives on its loop's thread alone, so nothing here deletes it
// from another thread.
//
// Seeds: QV_SEQUENCE_SEEDS (comma-separated), else a built-in set. A failure
// prints the seed and the steps taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpAsyncClientConnection.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<unsigned> sequence_seeds() {
    std::vector<unsigned> seeds;
    const char* env = std::getenv("QV_SEQUENCE_SEEDS");
    if (env == nullptr || *env == '\0') return {1, 2, 3, 4, 5, 6, 7, 8};
    std::stringstream in(env);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) seeds.push_back(static_cast<unsigned>(std::stoul(item)));
    return seeds;
}

// Loopback HTTP peer on a thread of its own, or in a process of its own
// (for tests that fork: a child then holds no memory of a peer thread it
// does not have). Each request "GET /<id>/<mode>" is
// answered by its mode letter, with the id as the body:
//   s sized        j sized, then stray bytes   c chunked (two chunks)
//   n 204          e no length, ended by close  k sized, then close
//   d sized, split in two 30 ms apart            w sized, 150 ms late
//   x close, no answer   r reset, no answer      p head and part, then close
class SeqHttpPeer {
public:
    explicit SeqHttpPeer(bool own_process = false) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_listen, 64) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        if (!own_process) {
            m_thread = std::thread([this] { run(); });
            return;
        }
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            while (::getppid() == parent) run_once();
            ::_exit(0);
        }
    }
    ~SeqHttpPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (Conn& c : m_conns) ::close(c.fd);
        if (m_listen >= 0) ::close(m_listen);
    }
    SeqHttpPeer(const SeqHttpPeer&) = delete;
    SeqHttpPeer& operator=(const SeqHttpPeer&) = delete;

    unsigned short port() const { return m_port; }

    static std::string sized(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }

private:
    enum End { None, Close, Reset };
    struct Step {
        int delay_ms;
        std::string bytes;
        End end;
    };
    struct Conn {
        int fd;
        std::string in;
        std::deque<Step> todo;
        Clock::time_point due;
        bool gone;
    };

    static std::vector<Step> answer(char mode, const std::string& id) {
        const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n" +
                                    id.substr(0, 1) + "\r\n" + to_hex(id.size() - 1) + "\r\n" +
                                    id.substr(1) + "\r\n0\r\n\r\n";
        const std::string whole = sized(id);
        switch (mode) {
            case 'j':
                return {{0, whole + "junk", None}};
            case 'c':
                return {{0, chunked, None}};
            case 'n':
                return {{0, "HTTP/1.1 204 No Content\r\n\r\n", None}};
            case 'e':
                return {{0, "HTTP/1.1 200 OK\r\n\r\n" + id, Close}};
            case 'k':
                return {{0, whole, Close}};
            case 'd':
                return {{0, whole.substr(0, 20), None}, {30, whole.substr(20), None}};
            case 'w':
                return {{150, whole, None}};
            case 'x':
                return {{0, "", Close}};
            case 'r':
                return {{0, "", Reset}};
            case 'p':
                return {{0, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + id, Close}};
            default:
                return {{0, whole, None}};
        }
    }
    static std::string to_hex(size_t n) {
        std::ostringstream os;
        os << std::hex << n;
        return os.str();
    }

    void take_requests(Conn& c) {
        size_t end;
        while ((end = c.in.find("\r\n\r\n")) != std::string::npos) {
            const std::string line = c.in.substr(0, c.in.find("\r\n"));
            c.in.erase(0, end + 4);
            // "GET /<id>/<mode> HTTP/1.1"
            const size_t a = line.find('/');
            const size_t b = line.find('/', a + 1);
            if (a == std::string::npos || b == std::string::npos || b + 1 >= line.size()) continue;
            const std::string id = line.substr(a + 1, b - a - 1);
            const bool idle = c.todo.empty();
            for (const Step& s : answer(line[b + 1], id)) c.todo.push_back(s);
            if (idle) c.due = Clock::now() + std::chrono::milliseconds(c.todo.front().delay_ms);
        }
    }

    void run_due(Conn& c) {
        while (!c.gone && !c.todo.empty() && Clock::now() >= c.due) {
            const Step s = c.todo.front();
            c.todo.pop_front();
            size_t sent = 0;
            while (sent < s.bytes.size()) {
                const ssize_t n =
                    ::send(c.fd, s.bytes.data() + sent, s.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            if (s.end == Reset) {
                const linger l{1, 0};
                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            }
            if (s.end != None) {
                c.gone = true;
                break;
            }
            if (!c.todo.empty())
                c.due = Clock::now() + std::chrono::milliseconds(c.todo.front().delay_ms);
        }
    }

    void run() {
        while (!m_stop) run_once();
    }

    void run_once() {
        {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Conn& c : m_conns) fds.push_back({c.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 5);
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd >= 0) m_conns.push_back({fd, std::string(), {}, Clock::now(), false});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                Conn& c = m_conns[i - 1];
                if (fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    c.in.append(buf, static_cast<size_t>(n));
                    take_requests(c);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.gone = true;
                }
            }
            for (Conn& c : m_conns) run_due(c);
            for (size_t i = 0; i < m_conns.size();) {
                if (!m_conns[i].gone) {
                    ++i;
                    continue;
                }
                ::close(m_conns[i].fd);
                m_conns.erase(m_conns.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::vector<Conn> m_conns;  // the peer's thread only
    std::thread m_thread;
    pid_t m_pid = -1;
};

class SeqRun;

// Hands every callback to the run, which checks it and may act on the client.
class SeqClient : public vorn::HttpAsyncClientConnection {
public:
    SeqClient(vorn::Selector2* loop, SeqRun* run, bool own_chunks)
        : HttpAsyncClientConnection(loop), m_run(run), m_own_chunks(own_chunks) {}
    ~SeqClient() override;

    void on_header(vorn::HttpRequest2& req, vorn::HttpResponse2& rsp) override;
    void on_chunk(int err, vorn::HttpRequest2& req, const void* data, size_t size) override;
    void on_response(int err, vorn::HttpRequest2& req, vorn::HttpResponse2& rsp) override;

    std::string chunks;  // of the answer under way, with an own on_chunk

private:
    SeqRun* m_run;
    bool m_own_chunks;
};

// One seed's sequence. The request in flight (`m_pending`) must get exactly
// one final report, and an answer (err 0) must carry its id; a request
// abandoned by clear() or the client's deletion gets none, nor does the
// chunked answer to a request that carries an earlier failure's error under
// the default on_chunk (its final chunk ends it).
class SeqRun {
public:
    SeqRun(unsigned seed, unsigned short port, vorn::Selector2* loop)
        : m_rng(seed), m_port(port), m_loop(loop), m_errors(vorn::VORN_LOG_ERROR) {}
    ~SeqRun() { delete m_client; }

    // Runs `steps` top-level steps; with `exit_at` >= 0 the process exits
    // with status 0 at that point (at the top or inside the next callback).
    void run(int steps, int exit_at = -1) {
        new_client();
        for (int i = 0; i < steps && m_failures.empty(); ++i) {
            if (i == exit_at) {
                if (pick(2) == 0) do_exit("top");
                m_exit_in_callback = true;
            }
            top_step();
        }
        wait_for_report();
        if (m_exit_in_callback) do_exit("top, after the last step");
    }

    const std::vector<std::string>& failures() const { return m_failures; }
    std::string log() const {
        std::string out;
        for (const std::string& s : m_log) out += "  " + s + "\n";
        return out;
    }

    // From the client's callbacks.
    void midway(SeqClient* c, const char* what);
    void final_report(SeqClient* c, int err, int status, const std::string& body);
    // Every on_chunk call: `err` is the one the request carries.
    void chunk_error(int err);
    // Around the default on_chunk: one ERROR line per call with an error,
    // none without.
    size_t error_lines() { return m_errors.snapshot().size(); }
    void default_chunk_done(SeqClient* c, int err, size_t size, size_t lines_before);
    void destroyed(SeqClient* c) {
        if (c == m_client) m_client = nullptr;
    }

private:
    struct Pending {
        bool active = false;
        std::string id;
        char mode = 's';
        int err = 0;  // an earlier failure's, not cleared: its callbacks carry it
    };

    int pick(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }
    void note(const std::string& s) { m_log.push_back(s); }
    void fail(const std::string& s) {
        note("FAILED: " + s);
        m_failures.push_back(s);
    }

    void new_client() {
        const bool own = pick(3) == 0;
        m_client = new SeqClient(m_loop, this, own);
        m_client->max_inactivity(5);
        m_pending = Pending();
        m_needs_clear = false;
        note(std::string("new client") + (own ? " (own on_chunk)" : ""));
    }

    vorn::HttpRequest2 make_request(char mode, std::string* id) {
        *id = "id" + std::to_string(++m_next_id);
        vorn::HttpRequest2 r;
        r.url().reset("http://127.0.0.1:" + std::to_string(m_port) + "/" + *id + "/" + mode);
        return r;
    }

    // Starts a request. One in flight makes request() refuse; inside an
    // answer's last callback (`maybe_refused`) it is refused unless the
    // request already counts as ended there (a failure, or a body ended by
    // the close), so either result stands, and an accepted one must be
    // answered. After a failure the request is made after clear() unless
    // `clear_after_failure` is false.
    void start_request(const char* where, bool maybe_refused = false,
                       bool clear_after_failure = true) {
        const bool busy = m_pending.active;
        SeqClient* c = m_client;
        if (m_needs_clear && !busy && !maybe_refused && clear_after_failure) {
            // The class asks for clear() after a failure, before the next.
            note(std::string(where) + ": clear after a failure");
            c->clear();
            m_needs_clear = false;
        }
        const int carried = m_needs_clear ? m_failure_err : 0;
        // Chunked answers are likelier under an old error: the default
        // on_chunk reports them by ERROR lines alone.
        const std::string modes = carried != 0 ? "sccccjnekdwxrp" : "ssjcnekdwxrp";
        const char mode = modes[static_cast<size_t>(pick(static_cast<int>(modes.size())))];
        std::string id;
        const vorn::HttpRequest2 req = make_request(mode, &id);
        note(std::string(where) + ": request " + id + " mode " + mode +
             (carried != 0 ? ", carrying error " + std::to_string(carried) : ""));
        // A failure found at once is reported inside request(): the request
        // is pending before the call.
        const Pending before = m_pending;
        if (!busy) m_pending = Pending{true, id, mode, carried};
        const int rc = c->request(req);
        if (busy) {
            m_pending = before;
            if (rc != -1) fail("request while busy returned " + std::to_string(rc));
        } else if (maybe_refused && rc == -1) {
            if (m_pending.active && m_pending.id == id) m_pending = Pending();
            note("  refused");
        } else if (rc != 0) {
            fail("request returned " + std::to_string(rc));
        }
    }

    void abandon(const char* what) {
        if (m_pending.active) note(std::string("  abandons ") + m_pending.id + " (" + what + ")");
        m_pending = Pending();
    }

    void clear_client(SeqClient* c, const std::string& where) {
        note(where + ": clear");
        abandon("clear");
        c->clear();
        m_needs_clear = false;
    }

    // The close reports the request in flight at once.
    void close_client(SeqClient* c, const std::string& where) {
        note(where + ": close");
        const Pending p = m_pending;
        c->close(0);
        if (p.active && m_pending.active && m_pending.id == p.id)
            fail(where + ": close left " + p.id + " unreported");
    }

    // The client's destructor forgets it (destroyed()).
    void delete_client(SeqClient* c, const std::string& where) {
        note(where + ": delete");
        abandon("delete");
        delete c;
    }

    void do_exit(const char* where) {
        note(std::string("exit from ") + where);
        std::exit(0);
    }

    void top_step() {
        if (m_client == nullptr) new_client();
        switch (pick(12)) {
            case 0:
                clear_client(m_client, "top");
                break;
            case 1:
                close_client(m_client, "top");
                break;
            case 2:
                delete_client(m_client, "top");
                break;
            case 3:
            case 4:
                dispatch_for(pick(40));
                break;
            case 5:
                wait_for_report();
                break;
            default:
                // After a failure, half the requests are made without clear().
                if (m_needs_clear && pick(2) == 0)
                    start_request("top, no clear", false, false);
                else
                    start_request("top");
                break;
        }
    }

    void dispatch_for(int ms) {
        note("dispatch " + std::to_string(ms) + " ms");
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        int code = 0;
        do m_loop->dispatch(5, &code);
        while (Clock::now() < end && m_failures.empty());
    }

    // Every request in flight ends in a report within a bound.
    void wait_for_report() {
        if (!m_pending.active) return;
        note("wait for " + m_pending.id);
        const auto end = Clock::now() + std::chrono::seconds(4);
        int code = 0;
        while (m_pending.active && m_failures.empty()) {
            if (Clock::now() > end) {
                fail("request " + m_pending.id + " never reported");
                return;
            }
            m_loop->dispatch(10, &code);
        }
    }

    // What a callback does to its client; `final` for the last callback of
    // an answer. Returns after the client may be gone.
    void act(SeqClient* c, bool final) {
        if (m_exit_in_callback) do_exit(final ? "a final callback" : "a callback");
        if (m_depth > 2) return;
        ++m_depth;
        switch (pick(final ? 9 : 8)) {
            case 0:
                clear_client(c, "  cb");
                break;
            case 1:
                clear_client(c, "  cb");
                start_request("  cb");
                break;
            case 2:
                close_client(c, "  cb");
                break;
            case 3:
                delete_client(c, "  cb");
                break;
            case 4:
                if (final) {
                    start_request("  cb, no clear", true);
                    break;
                }
                // fall through
            default:
                break;
        }
        --m_depth;
    }

    std::mt19937 m_rng;
    unsigned short m_port;
    vorn::Selector2* m_loop;
    SeqClient* m_client = nullptr;
    Pending m_pending;
    unsigned m_next_id = 0;
    int m_depth = 0;
    bool m_exit_in_callback = false;
    // A failure was reported: its error (m_failure_err) stays until clear().
    bool m_needs_clear = false;
    int m_failure_err = 0;
    std::vector<std::string> m_log;
    std::vector<std::string> m_failures;
    qv_test::LogCapture m_errors;
};

SeqClient::~SeqClient() { m_run->destroyed(this); }

void SeqClient::on_header(vorn::HttpRequest2&, vorn::HttpResponse2& rsp) {
    chunks.clear();
    m_run->midway(this, rsp.status() == 204 ? "header 204" : "header");
}

void SeqClient::on_chunk(int err, vorn::HttpRequest2& req, const void* data, size_t size) {
    m_run->chunk_error(err);
    if (!m_own_chunks) {
        // Without an error the final chunk ends in on_response, which may
        // delete this client: nothing of it is touched after the call.
        SeqRun* run = m_run;
        const size_t lines = run->error_lines();
        HttpAsyncClientConnection::on_chunk(err, req, data, size);
        run->default_chunk_done(this, err, size, lines);
        return;
    }
    if (size != 0) {
        chunks.append(static_cast<const char*>(data), size);
        m_run->midway(this, "chunk");
        return;
    }
    m_run->final_report(this, err, 200, chunks);
}

void SeqClient::on_response(int err, vorn::HttpRequest2&, vorn::HttpResponse2& rsp) {
    m_run->final_report(this, err, rsp.status(),
                        std::string(reinterpret_cast<const char*>(rsp.content_buffer().data()),
                                    rsp.content_buffer().size()));
}

void SeqRun::midway(SeqClient* c, const char* what) {
    note(std::string("  ") + what + " of " + (m_pending.active ? m_pending.id : "nothing"));
    if (c != m_client) fail("callback of a client no longer in use");
    if (!m_pending.active) fail(std::string(what) + " with no request in flight");
    act(c, false);
}

void SeqRun::final_report(SeqClient* c, int err, int status, const std::string& body) {
    note("  report " + std::to_string(err) + " " + std::to_string(status) + " [" + body + "] for " +
         (m_pending.active ? m_pending.id : "nothing"));
    if (c != m_client) fail("report of a client no longer in use");
    if (!m_pending.active) {
        fail("report with no request in flight");
        return;
    }
    const Pending p = m_pending;
    m_pending = Pending();
    const std::string ok_modes = "sjcnekdw";
    if (err == 0) {
        if (ok_modes.find(p.mode) == std::string::npos)
            fail("answer reported for " + p.id + ", which gets none");
        else if (p.mode == 'n'
                     ? (status != 204 || !body.empty())
                     : status != 200 ||
                           (p.mode == 'e' ? p.id.compare(0, body.size(), body) != 0 : body != p.id))
            fail("wrong answer for " + p.id);
    } else {
        m_needs_clear = true;
        m_failure_err = err;
        // A request carrying an earlier failure's error reports with it
        // whatever came of the request (status and body as they are); a
        // failure of its own has status 0.
        if (status != 0 && err != p.err)
            fail("failure reported with status " + std::to_string(status));
        if (err == p.err && p.id.compare(0, body.size(), body) != 0)
            fail("wrong body for " + p.id + " under error " + std::to_string(err));
    }
    if (p.err != 0 && err == 0)
        fail(p.id + " was made after error " + std::to_string(p.err) +
             " without clear(), but reported 0");
    act(c, true);
}

void SeqRun::chunk_error(int err) {
    if (m_pending.active && err != m_pending.err)
        fail("on_chunk for " + m_pending.id + " with error " + std::to_string(err) + ", not " +
             std::to_string(m_pending.err));
}

void SeqRun::default_chunk_done(SeqClient* c, int err, size_t size, size_t lines_before) {
    const std::vector<std::string> lines = m_errors.snapshot();
    if (err == 0) {
        // (The report's callback may log lines of its own.)
        for (size_t i = lines_before; i < lines.size(); ++i)
            if (lines[i].rfind("Default on_chunk", 0) == 0)
                fail("on_chunk without an error logged \"" + lines[i] + "\"");
        return;
    }
    const std::string expected = "Default on_chunk received error code: " + std::to_string(err);
    if (lines.size() != lines_before + 1 || lines.back() != expected)
        fail("on_chunk with error " + std::to_string(err) + " did not log \"" + expected + "\"");
    if (size != 0) return;
    // The final chunk under an error: no report follows, the request is over.
    note("  final chunk under error " + std::to_string(err) + " for " +
         (m_pending.active ? m_pending.id : "nothing") + ": no report");
    if (c != m_client) fail("final chunk of a client no longer in use");
    if (!m_pending.active || m_pending.mode != 'c') {
        fail("final chunk under an error with no chunked request in flight");
        return;
    }
    m_pending = Pending();
    act(c, true);
}

// With a loop and a peer per test: each seed's sequence.
TEST(HttpAsyncClientConnectionSequences, RandomSequences) {
    SeqHttpPeer peer;
    ASSERT_NE(peer.port(), 0);
    for (unsigned seed : sequence_seeds()) {
        vorn::Selector2 loop;
        SeqRun run(seed, peer.port(), &loop);
        run.run(60);
        if (!run.failures().empty())
            ADD_FAILURE() << "seed " << seed << ": " << run.failures().front() << "\nsteps:\n"
                          << run.log();
    }
}

// exit() at a random point, at the top or inside a callback, with the client
// and its connection alive: the child ends with status 0. Up to eight
// children run at once.
TEST(HttpAsyncClientConnectionSequences, ExitInAChild) {
    SeqHttpPeer peer(true);
    ASSERT_NE(peer.port(), 0);
    struct Child {
        unsigned seed;
        int exit_at;
        pid_t pid;
        Clock::time_point deadline;
    };
    const std::vector<unsigned> seeds = sequence_seeds();
    for (size_t first = 0; first < seeds.size(); first += 8) {
        std::vector<Child> children;
        for (size_t i = first; i < seeds.size() && i < first + 8; ++i) {
            const unsigned seed = seeds[i];
            std::mt19937 rng(seed ^ 0x5eedu);
            const int exit_at = static_cast<int>(rng() % 20);
            const pid_t pid = ::fork();
            if (pid == 0) {
                vorn::Selector2 loop;
                SeqRun run(seed, peer.port(), &loop);
                run.run(exit_at + 1, exit_at);
                // exit() was not reached: a check failed.
                std::fprintf(stderr, "seed %u: %s\n%s", seed,
                             run.failures().empty() ? "" : run.failures().front().c_str(),
                             run.log().c_str());
                ::_exit(3);
            }
            if (pid < 0) {
                ADD_FAILURE() << "fork failed";
                break;
            }
            children.push_back({seed, exit_at, pid, Clock::now() + std::chrono::seconds(10)});
        }
        for (const Child& c : children) {
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(c.pid, &status, WNOHANG)) == 0 && Clock::now() < c.deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done == 0) {
                ::kill(c.pid, SIGKILL);
                ::waitpid(c.pid, &status, 0);
                ADD_FAILURE() << "seed " << c.seed << ": the child did not end";
                continue;
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "seed " << c.seed << ", exit at step " << c.exit_at << ": status " << status;
        }
    }
}

}  // namespace
