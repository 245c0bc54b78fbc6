// The descriptors the library makes for its own objects are close-on-exec
// from their creation: a token program started while an HTTP service
// listens, holds a connection accepted from the library's own HTTP client,
// and its loop, a TCP client of that loop and the control bus are open, holds none of their sockets
// or pipes, only the descriptor the application left open for it; and the service's port can be
// bound again at once after the service is deleted while a token program still runs. One service
// per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "http_service_test_util.h"
#include "qv_socket_test_util.h"
#include "qv_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/http/detail/vorn_HttpClientSocket.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpPrincipal.h"
#include "vorn/loop/vorn_TcpConnection2.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

using qv_test::SvcArgv;
using vorn::HttpService;

namespace {

// The token program: prints its sockets and pipes above standard error as
// "number=socket" or "number=pipe" in one header (tested by the shell itself:
// a command of its own would add a pipe of the shell's). When the application left it descriptors
// to do so, it first writes "r" to OWN_FD_READY and waits for a line on OWN_FD_GATE.
const char kListingProgram[] =
    "#!/bin/sh\n"
    "if [ -n \"$OWN_FD_GATE\" ]; then\n"
    "  printf r >\"/proc/self/fd/$OWN_FD_READY\" || exit 4\n"
    "  read -r line <\"/proc/self/fd/$OWN_FD_GATE\" || exit 5\n"
    "fi\n"
    "list=''\n"
    "for f in /proc/$$/fd/*; do\n"
    "  n=${f##*/}\n"
    "  [ \"$n\" -gt 2 ] || continue\n"
    "  if [ -S \"$f\" ]; then list=\"$list $n=socket\"; elif [ -p \"$f\" ]; then list=\"$list "
    "$n=pipe\"; fi\n"
    "done\n"
    "printf 'x-tarn-usertype: SYSTEM\\r\\nx-fds:%s\\r\\n' \"$list\"\n";

// The listing's entries as a set.
std::set<std::string> entries(const std::string& listing) {
    std::istringstream in(listing);
    return std::set<std::string>{std::istream_iterator<std::string>(in),
                                 std::istream_iterator<std::string>()};
}

// A pipe whose end `inherited` (0 read, 1 write) the application leaves open
// for child programs.
struct AppPipe {
    explicit AppPipe(int inherited) {
        if (::pipe2(fds, O_CLOEXEC) == 0) ::fcntl(fds[inherited], F_SETFD, 0);
    }
    ~AppPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

class OwnDescriptors : public qv_test::HttpServiceFixture {
protected:
    void SetUp() override {
        qv_test::HttpServiceFixture::SetUp();
        const std::string path = dir.write("list_fds.sh", kListingProgram).string();
        ASSERT_EQ(0, ::chmod(path.c_str(), 0700));
        setenv("GKX_TOKEN_BINARY", path.c_str(), 1);
    }
    qv_test::TempDir dir;
};

// A TCP client of the loop that ignores what it receives.
struct LoopClient : vorn::TcpClientConnection2 {
    using vorn::TcpClientConnection2::TcpClientConnection2;
    void on_data(void*, size_t len, size_t* nread) override { *nread = len; }
};

// One GET on a kept connection of the library's blocking HTTP client; true
// once the answer's body came.
bool get_hello(vorn::detail::HttpClientSocket* client, unsigned short port) {
    vorn::detail::PeerAddress peer;
    if (vorn::detail::sys_parse_ip_port(&peer, "127.0.0.1:" + std::to_string(port), port) != 0 ||
        client->connect(peer, 3000) != 0)
        return false;
    const std::string req = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (client->write_complete(req.data(), static_cast<int>(req.size()), 3000) != 0) return false;
    std::string in;
    while (in.find("hello\n") == std::string::npos) {
        char buf[512];
        int n = 0;
        if (client->poll_for_read(3000) != 0 || client->read(buf, sizeof buf, &n) != 0)
            return false;
        in.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

TEST_F(OwnDescriptors, TokenProgramHoldsOnlyWhatTheApplicationLeftOpen) {
    std::set<std::string> expected = qv_test::inheritable_sockets_and_pipes();
    AppPipe app(0);
    ASSERT_GE(app.fds[0], 0);
    expected.insert(std::to_string(app.fds[0]) + "=pipe");
    SvcArgv a{"fdlist"};
    HttpService svc{HttpService::Options(a.argc(), a.argv())};
    ASSERT_TRUE(svc.register_handler(vorn::HttpHandlerRegistration("/hello").factory(
        &vorn::hxqa_handler_factory<qv_test::HelloRouteHandler>)));
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);
    ASSERT_NE(port, 0);
    // The control bus's sockets.
    vorn::sys_socket_t bus_sock = vorn::SYS_INVALID_SOCKET;
    ASSERT_EQ(0, vorn::PostOffice::get_notify_socket(&bus_sock));

    bool served = false;
    int rc = -100;
    vorn::HttpHeader2 hdr;
    vorn::HttpPrincipal principal(hdr);
    vorn::detail::HttpClientSocket client;
    std::unique_ptr<LoopClient> tcp;
    int tcp_rc = -100;
    qv_test::drive_service(svc, [&] {
        served = get_hello(&client, port);
        qv_test::on_loop(svc, [&] {
            tcp.reset(new LoopClient(svc.get_selector()));
            tcp_rc = tcp->connect(vorn::SYS_LOCALHOST, port);
        });
        rc = principal.set_system_ticket();
        qv_test::on_loop(svc, [&] { tcp.reset(); });
    });
    EXPECT_EQ(0, tcp_rc);
    ASSERT_TRUE(served);
    ASSERT_EQ(0, rc);
    const std::string listing = hdr.get<std::string>("x-fds");
    EXPECT_EQ(expected, entries(listing)) << listing;
    svc.stop();
}

TEST_F(OwnDescriptors, PortIsFreeOnceTheServiceIsDeletedWhileTheProgramRuns) {
    AppPipe ready(1), gate(0);
    ASSERT_GE(ready.fds[0], 0);
    ASSERT_GE(gate.fds[0], 0);
    qv_test::ScopedEnv ready_env("OWN_FD_READY", std::to_string(ready.fds[1]));
    qv_test::ScopedEnv gate_env("OWN_FD_GATE", std::to_string(gate.fds[0]));
    SvcArgv a{"fdport"};
    auto svc = std::make_unique<HttpService>(HttpService::Options(a.argc(), a.argv()));
    ASSERT_EQ(svc->start(), 0);
    const unsigned short port = svc->port(0);
    ASSERT_NE(port, 0);

    vorn::HttpHeader2 hdr;
    vorn::HttpPrincipal principal(hdr);
    int rc = -100;
    std::thread ticket([&] { rc = principal.set_system_ticket(); });
    // The program runs before the service goes (bounded: a program that
    // cannot start fails the call instead).
    struct pollfd p = {ready.fds[0], POLLIN, 0};
    char c = 0;
    const bool runs = ::poll(&p, 1, 10000) == 1 && ::read(ready.fds[0], &c, 1) == 1;
    svc->stop();
    svc.reset();

    vorn::sys_socket_t again = vorn::SYS_INVALID_SOCKET;
    EXPECT_EQ(0, vorn::sys_tcp_server_open(&again, port, true, 0, 0, 0));
    vorn::sys_close_socket(again);
    EXPECT_EQ(1, ::write(gate.fds[1], "\n", 1));
    ticket.join();
    EXPECT_TRUE(runs);
    EXPECT_EQ(0, rc);
}
