// Loopback HTTP servers answering every keep-alive GET with 200 "OK\n",
// driven alike by one closed-loop load client written here:
//  - ours: the framework's HTTP server connection on one loop thread;
//  - nginx: /usr/sbin/nginx from the Debian package, started with its own
//    configuration in a temporary folder (one process, no master); skipped
//    when the package is not installed (scripts/install-deps.sh --bench);
//  - floor: a minimal epoll server (reads up to "\r\n\r\n", writes the fixed
//    response), always built;
//  - service: the whole HttpService (routed connection, request key and
//    context, route entry, per-request handler; log shipping off) answering
//    GET /ok from a loop handler, GET /_/status from the framework's own
//    handler, and GET /pool from a worker-pool handler; the loop handler
//    also behind caller authentication: GET /anon (anonymous callers),
//    GET /basic (Basic credentials of a configured user, sent with every
//    request) and GET /ticket (a signed ticket, its DSA-1024 key made by the
//    bench and handed to the service).
// Every server runs in a child process of its own (ours and the floor in a
// fresh image of this program) pinned to the first core of the bench's
// affinity mask, the load client on the bench thread pinned to the second
// (run under `taskset -c A,B`), so the server's memory is its own.
//  - BM_Load: 1 and 64 connections, each sending its next request when the
//    last answer is in; requests/s (items/s), latency (p50, p99, us) and the
//    server's CPU time per request (server_cpu_us).
//  - BM_IdleRss: RSS growth of the server process per idle keep-alive
//    connection, over 1,000 and 10,000 connections that have each had one
//    answer (each process needs as many descriptors: the soft limit is
//    raised to the hard one, which must allow 10,000 and some).
//  - BM_RssDrift (only with QV_BENCH_RSS_DRIFT=<seconds> in the environment,
//    never in CI): the server's RSS over a run at 64 connections after a
//    warm-up; drift_pct is the largest rise over the first sample.
//  - BM_ServiceMemory: the service's RSS over 1,000,000 requests at 64
//    connections after a warm-up (drift_pct: the largest rise over the first
//    sample), its heap in use per request across the run, and the request
//    contexts still alive once the load's connections have closed.
// A server that cannot be started reports an error for its rows.
// Threads: the bench thread runs the client; every server is a process.
// Must not: reach any address but 127.0.0.1, or use a system nginx service
// (it runs the binary with its own configuration, stops it by its id).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qv_ticket_signer.h"
#include "vorn/api/vorn_TarnVerifier.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/loop/vorn_TcpConnection2.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpServerConnection.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"

namespace {

constexpr size_t kRequests = 20000;  // per timed iteration
constexpr size_t kWarmup = 2000;     // requests before the first timing
constexpr int kAnswerWaitMs = 5000;  // a server silent this long has failed
const char kNginx[] = "/usr/sbin/nginx";
constexpr size_t kMemoryRequests = 1000000;  // the service's memory row
// Set in a server child's environment: "floor <fd>" or "ours <fd>", the
// server and its listening socket, or "service <port>"; the program then
// serves instead of running benchmarks.
const char kServeVar[] = "QV_HTTP_BENCH_SERVE";
const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// The service child's control bus: a test group on a port of its own.
constexpr unsigned int kBenchBusGroup = 0xE0004C1Eu;
// What ours writes for the test subclass's answer; the floor writes the same.
const std::string kFixedResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nOK\n";

enum class Kind {
    kOurs,
    kNginx,
    kFloor,
    kService,
    kServiceStatus,
    kServicePool,
    kServiceAnon,
    kServiceBasic,
    kServiceTicket
};

bool is_service(Kind kind) {
    return kind == Kind::kService || kind == Kind::kServiceStatus || kind == Kind::kServicePool ||
           kind == Kind::kServiceAnon || kind == Kind::kServiceBasic ||
           kind == Kind::kServiceTicket;
}

// The service's one user, in its "USERS" value and in the Basic header.
const char kBenchUsers[] = "USERS=(bench|bench-password)";
const char kBenchBasicHeader[] = "Authorization: Basic YmVuY2g6YmVuY2gtcGFzc3dvcmQ=\r\n";
// The public key of the bench's tickets, handed to the service child.
const char kTicketPemVar[] = "QV_HTTP_BENCH_TICKET_PEM";

// The header lines of a signed ticket, made once; the key's public PEM text
// goes into the environment that the service children inherit.
const std::string& bench_ticket_lines() {
    static const std::string lines = [] {
        const qv_test::TicketPkey key = qv_test::dsa1024_key();
        ::setenv(kTicketPemVar, qv_test::public_pem(key.get()).c_str(), 1);
        qv_test::TicketHeaders ticket = {
            {"x-tarn-expiration", std::to_string(::time(nullptr) + 100000000)},
            {"x-tarn-username", "bench"},
            {"x-tarn-serial", "4711"},
            {"x-tarn-usertype", "EMPLOYEE"}};
        qv_test::sign_ticket(key.get(), &ticket);
        return qv_test::ticket_header_lines(ticket);
    }();
    return lines;
}

// The request a row's load client sends.
std::string request_for(Kind kind) {
    const char* path = kind == Kind::kService         ? "/ok"
                       : kind == Kind::kServiceStatus ? "/_/status"
                       : kind == Kind::kServicePool   ? "/pool"
                       : kind == Kind::kServiceAnon   ? "/anon"
                       : kind == Kind::kServiceBasic  ? "/basic"
                       : kind == Kind::kServiceTicket ? "/ticket"
                                                      : "/";
    const std::string extra = kind == Kind::kServiceBasic    ? kBenchBasicHeader
                              : kind == Kind::kServiceTicket ? bench_ticket_lines()
                                                             : std::string();
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The server's and the client's core: the first two of the affinity mask the
// bench started with (one core for both when the mask has only one).
struct Cores {
    int server = -1;
    int client = -1;
};

const Cores& cores() {
    static const Cores c = [] {
        Cores out;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            if (out.server < 0) {
                out.server = cpu;
            } else {
                out.client = cpu;
                break;
            }
        }
        if (out.client < 0) out.client = out.server;
        return out;
    }();
    return c;
}

void pin(pid_t pid, int core) {
    if (core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(pid, sizeof(set), &set);
}

// 1,000 client sockets and as many server ones may pass a soft limit of 1024.
void raise_fd_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A listening socket on 127.0.0.1 at a port the kernel picks; -1 on failure.
int listen_loopback(unsigned short* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------------------
// The floor: one epoll thread, a read buffer per connection, one fixed
// response written per "\r\n\r\n" seen. Runs in the server child until killed.
[[noreturn]] void serve_floor(int listener) {
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, std::string> pending;
    std::vector<epoll_event> ready(256);
    char buf[4096];
    for (;;) {
        const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[static_cast<size_t>(i)].data.fd;
            if (fd == listener) {
                int c;
                while ((c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    pending[c];
                }
                continue;
            }
            // One read per readiness: the socket is level-triggered, so
            // whatever a full buffer left behind wakes the next round.
            std::string& in = pending[fd];
            const ssize_t got = ::read(fd, buf, sizeof(buf));
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                ::close(fd);
                pending.erase(fd);
                continue;
            }
            in.append(buf, static_cast<size_t>(got));
            size_t start = 0;
            size_t end;
            std::string out;
            while ((end = in.find("\r\n\r\n", start)) != std::string::npos) {
                out += kFixedResponse;
                start = end + 4;
            }
            in.erase(0, start);
            // A closed-loop client never has more than one short answer
            // outstanding per connection, so the send does not block.
            if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
}

// ---------------------------------------------------------------------------
// Ours: one Selector2 loop on the server child's main thread accepts and runs
// every connection; closed connections are deleted by a deferred call, never
// inside their own callbacks. `Conn` is a TcpServerConnection2 that answers.
template <class Conn>
class LoopAcceptor {
public:
    LoopAcceptor(vorn::Selector2* loop, int listener) : m_loop(loop), m_sock(this, listener, loop) {
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        m_sock.set_read(&LoopAcceptor::on_accept, nullptr);
    }

private:
    void on_accept(vorn::sys_time_t, void*) {
        int fd;
        while ((fd = ::accept4(m_sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            Conn* c = new Conn();
            const unsigned id = ++m_last_id;
            if (c->server_setup(m_loop, fd, &LoopAcceptor::on_closed, id, this) != 0) {
                delete c;  // the connection has closed the socket already
                continue;
            }
            m_live[id] = c;
        }
    }
    static void on_closed(unsigned id, void* closure) {
        LoopAcceptor* self = static_cast<LoopAcceptor*>(closure);
        const auto it = self->m_live.find(id);
        if (it == self->m_live.end()) return;
        self->m_loop->deferred_delete(it->second, "bench connection", __FILE__, __LINE__);
        self->m_live.erase(it);
    }

    vorn::Selector2* m_loop;
    vorn::Selector2::Socket<LoopAcceptor> m_sock;
    unsigned m_last_id = 0;
    std::unordered_map<unsigned, Conn*> m_live;
};

template <class Conn>
[[noreturn]] void serve_on_loop(int listener) {
    vorn::Selector2 loop;
    LoopAcceptor<Conn> acceptor(&loop, listener);
    int code = 0;
    loop.main_loop(&code);
    _exit(code);
}

// Ours: the server connection with a subclass that answers every request
// with 200 and the body "OK\n" (Content-Length framing, keep-alive).
class OkConnection : public vorn::HttpServerConnection {
protected:
    void on_request(const vorn::HttpRequest2&) override {
        vorn::HttpResponse2 rsp;
        send(rsp, "OK\n", 3, vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

[[noreturn]] void serve_ours(int listener) { serve_on_loop<OkConnection>(listener); }

// ---------------------------------------------------------------------------
// The service: a whole HttpService on the child's main thread, listening on
// the port it is given, with log shipping off (no "--wux", no HXQA_WUX_URL).

// GET /ok on the loop thread.
class BenchOkHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override { context().send_body("OK\n", 3, vorn::HTTPCONTENTSTATUS_COMPLETE); }
};

// GET /pool on a worker thread; the write goes back through the loop.
class BenchPoolHandler : public vorn::HttpHandler {
public:
    using vorn::HttpHandler::HttpHandler;
    void on_get() override { context().send_body("OK\n", 3, vorn::HTTPCONTENTSTATUS_COMPLETE); }
};

// GET /_bench/memory: "contexts <live request contexts> heap <bytes in use>",
// this request's own context included.
class BenchMemoryHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override {
        const std::string text = "contexts " + std::to_string(vorn::HttpContext::live_count()) +
                                 " heap " + std::to_string(mallinfo2().uordblks) + "\n";
        context().send_body(text.data(), text.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

unsigned short free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    unsigned short port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) ::close(s);
    return port;
}

[[noreturn]] void serve_service(unsigned short port) {
    ::unsetenv("HXQA_WUX_URL");
    vorn::PostOffice::set_listen_address(kBenchBusGroup, free_udp_port());
    // The bench's ticket key, cached for good; no key is ever fetched.
    if (const char* pem = std::getenv(kTicketPemVar)) {
        std::set<std::string> keys = {pem};
        vorn::TarnVerifier::set_key_url("none:");
        vorn::TarnVerifier::set_key_cache_ttl(vorn::TarnVerifier::TTL_FOREVER);
        vorn::TarnVerifier::swap_keys(keys);
    }
    std::string args[] = {"http_server_bench", "--port", std::to_string(port), "--set",
                          kBenchUsers};
    char* argv[] = {&args[0][0], &args[1][0], &args[2][0], &args[3][0], &args[4][0], nullptr};
    vorn::HttpService svc{vorn::HttpService::Options(5, argv)};
    using vorn::HttpHandlerRegistration;
    const auto ok = &vorn::hxqa_handler_factory<BenchOkHandler>;
    svc.register_handler(HttpHandlerRegistration("/ok").factory(ok));
    svc.register_handler(
        HttpHandlerRegistration("/anon").auth(vorn::HTTPAUTHTYPE_ANONYMOUS).factory(ok));
    svc.register_handler(
        HttpHandlerRegistration("/basic").auth(vorn::HTTPAUTHTYPE_BASIC).factory(ok));
    svc.register_handler(
        HttpHandlerRegistration("/ticket").auth(vorn::HTTPAUTHTYPE_TERVANE_TICKET).factory(ok));
    svc.register_handler(
        HttpHandlerRegistration("/pool").factory(&vorn::hxqa_handler_factory<BenchPoolHandler>));
    svc.register_handler(HttpHandlerRegistration("/_bench/memory")
                             .factory(&vorn::hxqa_handler_factory<BenchMemoryHandler>));
    if (svc.start() != 0) _exit(2);
    const int rc = svc.main_loop(nullptr);
    _exit(rc);
}

// ---------------------------------------------------------------------------
// One server in a child process, stopped (SIGTERM, then reaped) when the
// handle goes.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { stop(); }

    // False with the reason when the server did not come up.
    bool start(Kind kind, std::string* why) {
        raise_fd_limit();
        if (kind == Kind::kNginx) return start_nginx(why);
        if (is_service(kind)) return start_service(why);
        const int listener = listen_loopback(&m_port);
        if (listener < 0) {
            *why = "cannot listen on 127.0.0.1";
            return false;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            // A fresh image of this program serves, so that none of the
            // bench's heap is in the server's RSS (see kServeVar).
            pin(0, cores().server);
            ::fcntl(listener, F_SETFD, 0);
            const std::string what =
                std::string(kind == Kind::kOurs ? "ours " : "floor ") + std::to_string(listener);
            ::setenv(kServeVar, what.c_str(), 1);
            ::execl("/proc/self/exe", "http_server_bench", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(listener);
        if (m_pid < 0) {
            *why = "fork failed";
            return false;
        }
        return wait_ready(why);
    }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // A server that does not end within 2 s is killed.
            const uint64_t deadline = now_ns() + 2000000000ull;
            while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
                if (now_ns() > deadline) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            // The server's files and its empty folders, then the folder.
            if (DIR* dir = ::opendir(m_dir.c_str())) {
                while (const dirent* e = ::readdir(dir)) {
                    if (e->d_name[0] == '.') continue;
                    const std::string path = m_dir + "/" + e->d_name;
                    if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
                }
                ::closedir(dir);
            }
            ::rmdir(m_dir.c_str());
            m_dir.clear();
        }
    }

    unsigned short port() const { return m_port; }

    // The server's resident set in KiB (VmRSS), -1 when it cannot be read.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
        return -1;
    }

    // CPU time the server's threads have run, in ns (schedstat's first field).
    uint64_t cpu_ns() const {
        const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
        uint64_t sum = 0;
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr) return 0;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            sum += std::strtoull(read_file(tasks + "/" + e->d_name + "/schedstat").c_str(), nullptr,
                                 10);
        }
        ::closedir(dir);
        return sum;
    }

private:
    // A folder of the server's own in /tmp and a port that was free a moment
    // ago; false with the reason otherwise.
    bool make_dir_and_port(std::string* why) {
        char dir[] = "/tmp/http_server_bench.XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            *why = "cannot make a temporary folder";
            return false;
        }
        m_dir = dir;
        const int probe = listen_loopback(&m_port);
        if (probe < 0) {
            *why = "cannot listen on 127.0.0.1";
            return false;
        }
        ::close(probe);
        return true;
    }

    // The service in a fresh image of this program (see kServeVar), working
    // in its own folder, its log in service.log there.
    bool start_service(std::string* why) {
        if (!make_dir_and_port(why)) return false;
        bench_ticket_lines();  // the ticket key's PEM text in the child's environment
        const std::string log = m_dir + "/service.log";
        const std::string serve = "service " + std::to_string(m_port);
        return spawn(log, log, why, [&] {
            if (::chdir(m_dir.c_str()) != 0) return;
            ::setenv(kServeVar, serve.c_str(), 1);
            ::execl("/proc/self/exe", "http_server_bench", static_cast<char*>(nullptr));
        });
    }

    // Forks a server pinned to its core with its output in `out` and runs
    // `exec` there (which does not return when it works), then waits until
    // the server accepts; false with the reason and the text of `report`.
    template <class Exec>
    bool spawn(const std::string& out, const std::string& report, std::string* why, Exec exec) {
        m_pid = ::fork();
        if (m_pid == 0) {
            pin(0, cores().server);
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out_fd, 1);
            ::dup2(out_fd, 2);
            exec();
            _exit(127);
        }
        if (m_pid < 0) {
            *why = "fork failed";
            return false;
        }
        if (wait_ready(why)) return true;
        *why += ": " + read_file(report);
        return false;
    }

    // nginx as one process (no master, no daemon), everything it writes in
    // a temporary folder, listening on a port that was free a moment ago.
    bool start_nginx(std::string* why) {
        if (::access(kNginx, X_OK) != 0) {
            *why = "nginx is not installed (scripts/install-deps.sh --bench)";
            return false;
        }
        if (!make_dir_and_port(why)) return false;
        const std::string conf = m_dir + "/nginx.conf";
        const std::string err = m_dir + "/error.log";
        std::ofstream(conf) << "daemon off;\n"
                               "master_process off;\n"
                               "worker_processes 1;\n"
                               "worker_rlimit_nofile 16384;\n"
                               "pid "
                            << m_dir << "/nginx.pid;\n"
                            << "error_log " << err << " error;\n"
                            << "events { worker_connections 16384; }\n"
                               "http {\n"
                               "  access_log off;\n"
                               "  server_tokens off;\n"
                               "  default_type text/plain;\n"
                               "  keepalive_requests 1000000000;\n"
                               "  keepalive_timeout 300s;\n"
                               "  client_body_temp_path "
                            << m_dir << "/body;\n"
                            << "  proxy_temp_path " << m_dir << "/proxy;\n"
                            << "  fastcgi_temp_path " << m_dir << "/fastcgi;\n"
                            << "  uwsgi_temp_path " << m_dir << "/uwsgi;\n"
                            << "  scgi_temp_path " << m_dir << "/scgi;\n"
                            << "  server {\n"
                               "    listen 127.0.0.1:"
                            << m_port << ";\n"
                            << "    location / { return 200 \"OK\\n\"; }\n"
                               "  }\n"
                               "}\n";
        return spawn("/dev/null", err, why, [&] {
            ::execl(kNginx, "nginx", "-p", m_dir.c_str(), "-c", conf.c_str(), "-e", err.c_str(),
                    static_cast<char*>(nullptr));
        });
    }

    // Waits until the server accepts a connection (5 s at most).
    bool wait_ready(std::string* why) {
        const uint64_t deadline = now_ns() + 5000000000ull;
        while (now_ns() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                *why = "the server exited at start";
                return false;
            }
            const int fd = connect_loopback(m_port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *why = "the server did not accept within 5 s";
        return false;
    }

    pid_t m_pid = -1;
    unsigned short m_port = 0;
    std::string m_dir;
};

// ---------------------------------------------------------------------------
// The load client: `n` keep-alive connections on one epoll, each sending its
// next request as soon as the last answer (status line 200, head up to the
// blank line, Content-Length body) is complete.
class LoadClient {
public:
    LoadClient(unsigned short port, size_t n, const std::string& request = kRequest)
        : m_ep(::epoll_create1(EPOLL_CLOEXEC)), m_request(request) {
        m_conns.resize(n);
        for (size_t i = 0; i < n; ++i) {
            Conn& c = m_conns[i];
            c.fd = connect_loopback(port);
            if (c.fd < 0) {
                m_error = "connect failed";
                return;
            }
            ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(m_ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
    }
    ~LoadClient() {
        for (Conn& c : m_conns)
            if (c.fd >= 0) ::close(c.fd);
        ::close(m_ep);
    }
    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;

    const std::string& error() const { return m_error; }

    // Runs `total` requests; their latencies go to `lat` when it is given.
    // False (see error()) when a connection fails or the server falls silent.
    bool run(size_t total, std::vector<uint64_t>* lat) {
        if (!m_error.empty()) return false;
        size_t sent = 0;
        size_t done = 0;
        for (size_t i = 0; i < m_conns.size() && sent < total; ++i, ++sent)
            if (!send_request(m_conns[i])) return false;
        std::vector<epoll_event> ready(m_conns.size());
        while (done < total) {
            const int n =
                ::epoll_wait(m_ep, ready.data(), static_cast<int>(ready.size()), kAnswerWaitMs);
            if (n <= 0) {
                m_error = n == 0 ? "no answer within 5 s" : "epoll_wait failed";
                return false;
            }
            for (int k = 0; k < n; ++k) {
                Conn& c = m_conns[ready[static_cast<size_t>(k)].data.u64];
                size_t answers = 0;
                if (!read_answers(c, &answers)) return false;
                for (size_t a = 0; a < answers; ++a) {
                    ++done;
                    if (lat != nullptr) lat->push_back(now_ns() - c.sent_at);
                    if (sent < total) {
                        ++sent;
                        if (!send_request(c)) return false;
                    }
                }
            }
        }
        return true;
    }

private:
    struct Conn {
        int fd = -1;
        size_t have = 0;
        uint64_t sent_at = 0;
        char buf[2048];
    };

    bool send_request(Conn& c) {
        c.sent_at = now_ns();
        if (::send(c.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(m_request.size())) {
            m_error = "send failed";
            return false;
        }
        return true;
    }

    // Reads once (level-triggered: the rest comes at the next round) and
    // counts the complete answers buffered.
    bool read_answers(Conn& c, size_t* answers) {
        if (c.have == sizeof(c.buf) - 1) {
            m_error = "answer too long";
            return false;
        }
        const ssize_t got = ::read(c.fd, c.buf + c.have, sizeof(c.buf) - 1 - c.have);
        if (got <= 0) {
            if (got < 0 && errno == EAGAIN) return true;
            m_error = got == 0 ? "the server closed a connection" : "read failed";
            return false;
        }
        c.have += static_cast<size_t>(got);
        for (;;) {
            c.buf[c.have] = '\0';
            const char* head_end = std::strstr(c.buf, "\r\n\r\n");
            if (head_end == nullptr) return true;
            if (std::strncmp(c.buf, "HTTP/1.1 200 ", 13) != 0) {
                m_error =
                    "not a 200 answer: " + std::string(static_cast<const char*>(c.buf), head_end);
                return false;
            }
            size_t body = 0;
            for (const char* p = c.buf; p < head_end; p = std::strstr(p, "\r\n") + 2)
                if (::strncasecmp(p, "Content-Length:", 15) == 0)
                    body = std::strtoul(p + 15, nullptr, 10);
            const size_t whole = static_cast<size_t>(head_end - c.buf) + 4 + body;
            if (c.have < whole) return true;
            std::memmove(c.buf, c.buf + whole, c.have - whole);
            c.have -= whole;
            ++*answers;
        }
    }

    int m_ep;
    const std::string m_request;
    std::vector<Conn> m_conns;
    std::string m_error;
};

void report(benchmark::State& state, std::vector<uint64_t>& lat) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRequests));
    if (lat.empty()) return;
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
}

// Starts the server of a row and moves the client to its core; false after
// reporting why the row cannot run.
bool start_for(benchmark::State& state, Kind kind, ServerProcess* server) {
    std::string why;
    if (!server->start(kind, &why)) {
        state.SkipWithError(why.c_str());
        return false;
    }
    pin(0, cores().client);
    return true;
}

void BM_Load(benchmark::State& state, Kind kind) {
    ServerProcess server;
    if (!start_for(state, kind, &server)) return;
    LoadClient client(server.port(), static_cast<size_t>(state.range(0)), request_for(kind));
    if (!client.run(kWarmup, nullptr)) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    std::vector<uint64_t> lat;
    lat.reserve(kRequests * 16);
    const uint64_t cpu_before = server.cpu_ns();
    for (auto _ : state) {
        if (!client.run(kRequests, &lat)) {
            state.SkipWithError(client.error().c_str());
            break;
        }
    }
    // The server's own cost, apart from the client's: at 64 connections the
    // client's core can be the one that limits requests/s.
    state.counters["server_cpu_us"] = static_cast<double>(server.cpu_ns() - cpu_before) / 1000.0 /
                                      static_cast<double>(state.iterations() * kRequests);
    report(state, lat);
}

void BM_IdleRss(benchmark::State& state, Kind kind) {
    const size_t conns = static_cast<size_t>(state.range(0));
    ServerProcess server;
    if (!start_for(state, kind, &server)) return;
    for (auto _ : state) {
        // One busy connection first, so the server's own start-up memory is
        // in the base figure.
        LoadClient warm(server.port(), 1, request_for(kind));
        if (!warm.run(kWarmup, nullptr)) {
            state.SkipWithError(warm.error().c_str());
            break;
        }
        const long before = server.rss_kib();
        LoadClient idle(server.port(), conns, request_for(kind));
        if (!idle.run(conns, nullptr)) {
            state.SkipWithError(idle.error().c_str());
            break;
        }
        const long after = server.rss_kib();
        state.counters["base_kib"] = static_cast<double>(before);
        state.counters["kib_per_conn"] =
            static_cast<double>(after - before) / static_cast<double>(conns);
    }
}

void BM_RssDrift(benchmark::State& state, Kind kind, double seconds) {
    ServerProcess server;
    if (!start_for(state, kind, &server)) return;
    LoadClient client(server.port(), 64, request_for(kind));
    for (auto _ : state) {
        // Warm-up: a tenth of the run, at least 5 s.
        const double warm_s = std::max(5.0, seconds / 10);
        const uint64_t warm_end = now_ns() + static_cast<uint64_t>(warm_s * 1e9);
        bool ok = true;
        while (ok && now_ns() < warm_end) ok = client.run(kRequests, nullptr);
        const long first = server.rss_kib();
        long peak = first;
        long last = first;
        const uint64_t end = now_ns() + static_cast<uint64_t>(seconds * 1e9);
        while (ok && now_ns() < end) {
            ok = client.run(kRequests, nullptr);
            last = server.rss_kib();
            peak = std::max(peak, last);
        }
        if (!ok) {
            state.SkipWithError(client.error().c_str());
            break;
        }
        state.counters["rss_first_kib"] = static_cast<double>(first);
        state.counters["rss_peak_kib"] = static_cast<double>(peak);
        state.counters["rss_last_kib"] = static_cast<double>(last);
        state.counters["drift_pct"] =
            100.0 * static_cast<double>(peak - first) / static_cast<double>(first);
    }
}

// The service's memory figures from GET /_bench/memory on a connection of
// its own (its own request's context is one of the live ones); false when
// no answer came.
bool service_memory(unsigned short port, long* contexts, long long* heap) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    const std::string req =
        "GET /_bench/memory HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string in;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[1024];
        ssize_t got;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        while ((got = ::read(fd, buf, sizeof(buf))) > 0) in.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    const size_t body = in.find("\r\n\r\n");
    return body != std::string::npos &&
           std::sscanf(in.c_str() + body + 4, "contexts %ld heap %lld", contexts, heap) == 2;
}

void BM_ServiceMemory(benchmark::State& state) {
    ServerProcess server;
    if (!start_for(state, Kind::kService, &server)) return;
    for (auto _ : state) {
        bool ok;
        long first = 0, peak = 0, contexts = -1;
        long long heap_before = 0, heap_after = 0;
        {
            LoadClient client(server.port(), 64, request_for(Kind::kService));
            ok = client.run(kWarmup * 10, nullptr) &&
                 service_memory(server.port(), &contexts, &heap_before);
            first = peak = server.rss_kib();
            for (size_t done = 0; ok && done < kMemoryRequests; done += kRequests) {
                ok = client.run(kRequests, nullptr);
                peak = std::max(peak, server.rss_kib());
            }
            ok = ok && service_memory(server.port(), &contexts, &heap_after);
            if (!ok) {
                state.SkipWithError(client.error().empty() ? "no memory figures"
                                                           : client.error().c_str());
                break;
            }
        }
        // The load's connections are closed: only the asking request's
        // context may be left. The server closes them on its next pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!service_memory(server.port(), &contexts, &heap_after)) {
            state.SkipWithError("no memory figures after the run");
            break;
        }
        state.counters["rss_first_kib"] = static_cast<double>(first);
        state.counters["rss_peak_kib"] = static_cast<double>(peak);
        state.counters["drift_pct"] =
            100.0 * static_cast<double>(peak - first) / static_cast<double>(first);
        state.counters["heap_bytes_per_request"] =
            static_cast<double>(heap_after - heap_before) / static_cast<double>(kMemoryRequests);
        state.counters["contexts_left"] = static_cast<double>(contexts - 1);
    }
}

// Names and registers the rows of every server.
const int kRegistered = [] {
    // A server child: serve on the inherited listening socket until killed.
    if (const char* serve = std::getenv(kServeVar)) {
        const int listener = std::atoi(std::strchr(serve, ' ') + 1);
        if (std::strncmp(serve, "service ", 8) == 0)
            serve_service(static_cast<unsigned short>(listener));
        if (std::strncmp(serve, "ours ", 5) == 0) serve_ours(listener);
        serve_floor(listener);
    }
    const std::pair<const char*, Kind> servers[] = {{"ours", Kind::kOurs},
                                                    {"nginx", Kind::kNginx},
                                                    {"floor", Kind::kFloor},
                                                    {"service", Kind::kService},
                                                    {"service_status", Kind::kServiceStatus},
                                                    {"service_pool", Kind::kServicePool},
                                                    {"service_anon", Kind::kServiceAnon},
                                                    {"service_basic", Kind::kServiceBasic},
                                                    {"service_ticket", Kind::kServiceTicket}};
    const char* drift = std::getenv("QV_BENCH_RSS_DRIFT");
    const double drift_s = drift != nullptr ? std::atof(drift) : 0;
    for (const auto& s : servers) {
        const Kind kind = s.second;
        benchmark::RegisterBenchmark((std::string("BM_Load/") + s.first).c_str(),
                                     [kind](benchmark::State& st) { BM_Load(st, kind); })
            ->ArgName("conns")
            ->Arg(1)
            ->Arg(64)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        // The service's idle memory is the "service" row's; its other
        // paths differ only in the request.
        if (is_service(kind) && kind != Kind::kService) continue;
        benchmark::RegisterBenchmark((std::string("BM_IdleRss/") + s.first).c_str(),
                                     [kind](benchmark::State& st) { BM_IdleRss(st, kind); })
            ->ArgName("conns")
            ->Arg(1000)
            ->Arg(10000)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        if (drift_s > 0)
            benchmark::RegisterBenchmark(
                (std::string("BM_RssDrift/") + s.first).c_str(),
                [kind, drift_s](benchmark::State& st) { BM_RssDrift(st, kind, drift_s); })
                ->Iterations(1)
                ->Repetitions(1)  // one long run is the figure
                ->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark("BM_ServiceMemory", &BM_ServiceMemory)
        ->Iterations(1)
        ->Repetitions(1)  // one long run is the figure
        ->Unit(benchmark::kSecond);
    return 0;
}();

}  // namespace
