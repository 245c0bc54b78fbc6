// Feeds one input to the HTTP server connection as a client would send it,
// over a local stream pair (no port, nothing left behind, so a campaign can
// run for hours) on one event loop: the first byte picks how requests
// are answered and whether the body cap is small, the rest is sent in
// pieces cut at every 0xFF byte, the loop running between pieces. Whatever
// the bytes, the connection must not fault, must write only whole HTTP/1.x
// answers, and must answer no more requests than were answered.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qv_socket_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_HttpServerConnection.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

class FuzzServerConn : public vorn::HttpServerConnection {
public:
    bool stream = false;  // answer in two pieces instead of one
    int answered = 0;

protected:
    void on_request(const vorn::HttpRequest2&) override {
        vorn::HttpResponse2 rsp;
        int rc = 0;
        if (stream) {
            // A response without a body (HEAD) is complete after its header.
            rc = send(rsp, "O", 1, vorn::HTTPCONTENTSTATUS_CONTINUE);
            if (rc == 0) ++answered;
            if (rc == 0 && request_outstanding())
                send_body("K\n", 2, vorn::HTTPCONTENTSTATUS_COMPLETE);
        } else {
            rc = send(rsp, "OK\n", 3, vorn::HTTPCONTENTSTATUS_COMPLETE);
            if (rc == 0) ++answered;
        }
    }
};

struct FuzzCloser {
    bool closed = false;
    static void fn(unsigned, void* closure) { static_cast<FuzzCloser*>(closure)->closed = true; }
};

// Sent bytes are readable as soon as send returns: passes that do not
// wait keep an input to a fraction of a millisecond.
void run_loop(vorn::Selector2& loop, int passes) {
    int code = 0;
    for (int i = 0; i < passes; ++i) loop.dispatch(0, &code);
}

void drain_client(int fd, std::string* out) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) return;
        out->append(buf, static_cast<size_t>(n));
    }
}

size_t count_of(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    static vorn::Selector2 loop;
    if (size == 0) return 0;

    qv_test::TcpPair pair = qv_test::make_local_pair();
    FuzzCloser closer;
    FuzzServerConn* conn = new FuzzServerConn();
    conn->stream = (data[0] & 1) != 0;
    if ((data[0] & 2) != 0) conn->max_body_bytes(64);
    conn->read_timeout(0);
    conn->idle_timeout(0);
    if (conn->server_setup(&loop, pair.server.release(), &FuzzCloser::fn, 1, &closer) != 0)
        __builtin_trap();

    std::string out;
    const char* p = reinterpret_cast<const char*>(data) + 1;
    const char* const end = reinterpret_cast<const char*>(data) + size;
    while (p < end && !closer.closed) {
        const void* cut = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
        const char* piece_end = cut != nullptr ? static_cast<const char*>(cut) : end;
        const size_t n = static_cast<size_t>(piece_end - p);
        if (n != 0 && ::send(pair.client.get(), p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
        run_loop(loop, 2);
        drain_client(pair.client.get(), &out);
        p = cut != nullptr ? piece_end + 1 : end;
    }
    pair.client.reset();
    for (int i = 0; i < 50 && !closer.closed; ++i) run_loop(loop, 1);

    if (!out.empty() && out.compare(0, 7, "HTTP/1.") != 0) __builtin_trap();
    if (count_of(out, " 200 OK\r\n") > static_cast<size_t>(conn->answered)) __builtin_trap();
    delete conn;
    return 0;
}
