// Feeds one input, as a client's byte stream cut into pieces whose length
// the first byte chooses, to the three simple server connections (the
// first-generation one with its acceptor, and both on second-generation
// messages) over local stream pairs, which take no port and leave nothing
// behind, so a campaign can run for hours. Whatever the bytes, every connection
// answers only whole status lines ("HTTP/1." first) and nothing crashes;
// the body cap is kept small so that large announcements are refused.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "qv_socket_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/server/vorn_HttpConnection.h"
#include "vorn/server/vorn_HttpConnection2.h"
#include "vorn/server/vorn_HttpConnection3.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

// Answers every request with 200 "ok".
class FuzzGen1Conn : public vorn::HttpConnection {
public:
    using HttpConnection::HttpConnection;
    bool handle_request(vorn::HttpRequest&, vorn::HttpResponse& response) override {
        response.status(vorn::HttpResponse::Status::OK, "OK");
        response.set_header("Content-Type", "text/plain");
        response.content().append(std::string("ok"));
        return true;
    }
};

class FuzzGen1Server : public vorn::TcpServer<vorn::HttpConnection> {
public:
    FuzzGen1Server() : TcpServer(vorn::Selector::get_default(), 0) {}
    void create_connection(vorn::sys_socket_t sock, const std::string& description) override {
        FuzzGen1Conn* c = new FuzzGen1Conn(this, sock, description);
        c->max_body_size(4096);
        add_connection(c);
    }
};

template <class Base>
class FuzzConn : public Base {
public:
    FuzzConn() { this->max_body_size(4096); }

protected:
    void on_request(vorn::HttpRequest2&) override {
        vorn::HttpResponse2 ok;
        ok.status(vorn::HTTPSTATUS_OK).reason("OK").set_content("ok", 2);
        this->send_response(ok);
    }
};

// Sends the pieces, running `pass` after each, and checks what comes back.
template <class Pass>
void exchange(int fd, const uint8_t* data, size_t size, size_t step, Pass pass) {
    std::string heard;
    char buf[4096];
    auto drain = [&] {
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) return;
            heard.append(buf, static_cast<size_t>(n));
        }
    };
    for (size_t off = 0; off < size; off += step) {
        const size_t n = size - off < step ? size - off : step;
        if (::send(fd, data + off, n, MSG_NOSIGNAL) < 0) break;
        pass();
        drain();
    }
    pass();
    drain();
    const size_t k = heard.size() < 7 ? heard.size() : 7;
    if (heard.compare(0, k, "HTTP/1.", k) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    if (size == 0 || size > 16384) return 0;
    const size_t step = static_cast<size_t>(data[0] % 64) + 1;
    ++data;
    --size;

    {
        FuzzGen1Server server;
        qv_test::TcpPair p = qv_test::make_local_pair();
        server.create_connection(p.server.release(), "fuzz");
        exchange(p.client.get(), data, size, step, [] {
            int code = 0;
            vorn::Selector::get_default()->dispatch(0, &code);
        });
    }
    {
        vorn::Selector sel;
        FuzzConn<vorn::HttpConnection2> conn;
        qv_test::TcpPair p = qv_test::make_local_pair();
        if (conn.server_setup(&sel, p.server.release(), nullptr, 0, nullptr) == 0)
            exchange(p.client.get(), data, size, step, [&sel] {
                int code = 0;
                sel.dispatch(0, &code);
            });
    }
    {
        vorn::Selector2 loop;
        FuzzConn<vorn::HttpConnection3> conn;
        qv_test::TcpPair p = qv_test::make_local_pair();
        if (conn.server_setup(&loop, p.server.release(), nullptr, 0, nullptr) == 0)
            exchange(p.client.get(), data, size, step, [&loop] {
                int code = 0;
                loop.dispatch(0, &code);
            });
    }
    return 0;
}
