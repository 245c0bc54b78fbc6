// Close-on-exec of the descriptors the system layer's openers make: the
// library's own forms set it as asked, the public functions leave it clear,
// as they always did (an application may hand what they return to a child).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "qv_socket_test_util.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_net.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/sys/vorn_sys_udp.h"

namespace {

using qv_test::Fd;
using vorn::SysCloseOnExec;

// Runs each opener in its three forms and checks the close-on-exec flag of every descriptor it
// hands back. A table pairs a name with a lambda, which calls the overload taking a SysCloseOnExec
// when `own` is set and the one without it when `own` is null. Each lambda passes its descriptors
// through keep() into `made`, and the test body crosses the table with the forms: 8 openers by 3
// forms, 24 runs. Listeners and peers a lambda needs on the side stay out of `made`, so they are
// not judged.
bool close_on_exec(int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// One opener in both forms: fills `made` with what it created (every
// descriptor handed to the caller), the public form when `own` is null.
struct Opener {
    const char* name;
    // Returns the opener's own result code, 0 for success, which the test body asserts before it
    // looks at `made`.
    std::function<int(const SysCloseOnExec* own, std::vector<Fd>* made)> open;
};

// A listening socket of the test's own on 127.0.0.1; returns its port.
unsigned short test_listener(Fd* l) {
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(0, vorn::sys_tcp_server_open(l->out(), 0, true, vorn::SYS_LOCALHOST, 0, 0,
                                           vorn::SYS_CLOSE_ON_EXEC));
    // The caller needs a port to connect to, so it is read back from the socket. These checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value; after a failure the
    // caller goes on with whatever `port` holds, 0 at the start.
    EXPECT_EQ(0, vorn::sys_getsockname(l->get(), &ip, &port));
    return port;
}

int keep(std::vector<Fd>* made, int rc, std::initializer_list<int> fds) {
    // Wraps the descriptors whatever `rc` is, so a -1 the opener left in place lands in `made` as
    // well.
    for (int fd : fds) made->emplace_back(fd);
    return rc;
}

}  // namespace

TEST(SysCloseOnExec, OwnFormsSetItPublicFunctionsLeaveItClear) {
    const std::vector<Opener> openers = {
        {"sys_tcp_server_open",
         [](const SysCloseOnExec* own, std::vector<Fd>* made) {
             int s = -1;
             const int rc =
                 own ? vorn::sys_tcp_server_open(&s, 0, true, vorn::SYS_LOCALHOST, 0, 0, *own)
                     : vorn::sys_tcp_server_open(&s, 0, true, vorn::SYS_LOCALHOST, 0, 0);
             return keep(made, rc, {s});
         }},
        {"sys_tcp_connect",
         [](const SysCloseOnExec* own, std::vector<Fd>* made) {
             // Just the flag of `s` is read later, so it does not matter what becomes of the
             // listener once the lambda returns.
             Fd l;
             const unsigned short port = test_listener(&l);
             int s = -1;
             const int rc =
                 own ? vorn::sys_tcp_connect(&s, vorn::SYS_LOCALHOST, port, 2000, 0, 0, *own)
                     : vorn::sys_tcp_connect(&s, vorn::SYS_LOCALHOST, port, 2000, 0, 0);
             return keep(made, rc, {s});
         }},
        {"sys_tcp_connect_async",
         [](const SysCloseOnExec* own, std::vector<Fd>* made) {
             Fd l;
             const unsigned short port = test_listener(&l);
             int s = -1;
             const int rc =
                 own ? vorn::sys_tcp_connect_async(&s, vorn::SYS_LOCALHOST, port, 0, 0, *own)
                     : vorn::sys_tcp_connect_async(&s, vorn::SYS_LOCALHOST, port, 0, 0);
             // The connection may still be under way here. The flag belongs to the descriptor, not
             // to the connection, so there is no need to wait.
             return keep(made, rc, {s});
         }},
        {"sys_tcp_accept",
         [](const SysCloseOnExec* own, std::vector<Fd>* made) {
             Fd l, c;
             const unsigned short port = test_listener(&l);
             // Connects before the accept below, so that accept finds a connection queued and has
             // something to take.
             EXPECT_EQ(0, vorn::sys_tcp_connect(c.out(), vorn::SYS_LOCALHOST, port, 2000, 0, 0,
                                                vorn::SYS_CLOSE_ON_EXEC));
             int s = -1;
             const int rc = own ? vorn::sys_tcp_accept(l.get(), &s, nullptr, nullptr, *own)
                                : vorn::sys_tcp_accept(l.get(), &s, nullptr, nullptr);
             return keep(made, rc, {s});
         }},
        {"sys_tcp_pipe_open",
         [](const SysCloseOnExec* own, std::vector<Fd>* made) {
             int a = -1, b = -1;
             const int rc = own ? vorn::sys_tcp_pipe_open(&a, &b, false, *own)
                                : vorn::sys_tcp_pipe_open(&a, &b, false);
             // Both ends are kept, as a pair passes only when each of its two descriptors has the
             // expected flag.
             return keep(made, rc, {a, b});
         }},
        {"sys_udp_open",
         [](const SysCloseOnExec* own, std::vector<Fd>* made) {
             int s = -1;
             const int rc =
                 own ? vorn::sys_udp_open(&s, 0, false, *own) : vorn::sys_udp_open(&s, 0, false);
             return keep(made, rc, {s});
         }},
        {"sys_udp_bind",
         [](const SysCloseOnExec* own, std::vector<Fd>* made) {
             int s = -1;
             const int rc = own ? vorn::sys_udp_bind(&s, vorn::SYS_LOCALHOST, 0, false, *own)
                                : vorn::sys_udp_bind(&s, vorn::SYS_LOCALHOST, 0, false);
             return keep(made, rc, {s});
         }},
        {"sys_pipe_open",
         [](const SysCloseOnExec* own, std::vector<Fd>* made) {
             int r = -1, w = -1;
             const int rc = own ? vorn::sys_pipe_open(&r, &w, true, false, *own)
                                : vorn::sys_pipe_open(&r, &w, true, false);
             return keep(made, rc, {r, w});
         }},
    };
    // Named variables, because the rows below hold pointers to them and a null pointer stands for
    // the public form.
    const SysCloseOnExec own_close = vorn::SYS_CLOSE_ON_EXEC;
    const SysCloseOnExec own_keep = vorn::SYS_INHERITABLE;
    const struct {
        const char* form;
        const SysCloseOnExec* own;
        bool expected;
    } forms[] = {{"public", nullptr, false},
                 {"own, close-on-exec", &own_close, true},
                 {"own, inheritable", &own_keep, false}};
    for (const Opener& o : openers) {
        for (const auto& f : forms) {
            // A new vector for each run, so descriptors of an earlier form are not checked against
            // this form's expectation.
            std::vector<Fd> made;
            ASSERT_EQ(0, o.open(f.own, &made)) << o.name << " " << f.form;
            for (const Fd& fd : made) {
                // Needed before the flag check: close_on_exec() is false for a negative
                // descriptor, so a -1 would pass in the two forms that expect false.
                ASSERT_GE(fd.get(), 0) << o.name << " " << f.form;
                EXPECT_EQ(f.expected, close_on_exec(fd.get())) << o.name << " " << f.form;
            }
        }
    }
}
