// Unix-domain listeners (in a temporary directory) and descriptor passing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_unix.h"

using qv_test::LogCapture;
using qv_test::TempDir;
using ::testing::ElementsAre;

namespace {

// The tests open Unix-domain listeners and pass descriptors over real sockets, then check the
// result code, the out-parameter, the file left at the path and sometimes the log. Each socket or
// pipe end under test is held in a UnixFd, which closes a non-negative number when the test ends,
// even after a failed ASSERT. A test that closes one early must therefore set the field to -1, or
// the number would be closed twice, perhaps after it was handed out again. The expected codes are
// Linux errno values.
struct UnixFd {
    int fd = -1;
    ~UnixFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Uses lstat, so a symbolic link to a socket counts as a link and gives false, as does a missing
// path.
bool is_socket(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The caller owns the returned descriptor; -1 means the connect failed and the socket is already
// closed. Zero-filling the address and copying one byte less than its size keeps the path
// terminated even when it is cut.
int connect_unix(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The count includes the descriptor that the iteration itself opens on the directory. Both calls
// in a comparison carry that same extra one, so only differences mean anything.
int open_descriptors() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(SysUnix, ListenerAcceptsAndADescriptorCrossesTheConnection) {
    TempDir dir;
    const std::string path = (dir.path() / "ctl.sock").string();
    UnixFd listener, client, server, pipe_r, pipe_w, passed;
    ASSERT_EQ(0, vorn::sys_unix_server_open(&listener.fd, path.c_str(), true));
    ASSERT_TRUE(is_socket(path));
    client.fd = connect_unix(path);
    ASSERT_GE(client.fd, 0);
    server.fd = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(server.fd, 0);

    ASSERT_EQ(0, vorn::sys_pipe_open(&pipe_r.fd, &pipe_w.fd, false, true));
    ASSERT_EQ(0, vorn::sys_unix_send_socket(client.fd, pipe_w.fd));
    ASSERT_EQ(0, vorn::sys_unix_recv_socket(server.fd, &passed.fd));
    ASSERT_GE(passed.fd, 0);
    // The receiver gets a new number for the same open pipe end; the byte written through it and
    // read from pipe_r proves that.
    EXPECT_NE(pipe_w.fd, passed.fd);
    ASSERT_EQ(1, ::write(passed.fd, "p", 1));
    char c = 0;
    ASSERT_EQ(1, ::read(pipe_r.fd, &c, 1));
    EXPECT_EQ('p', c);
}

// The path given as a string, through a pointer typed as the declaration
// reads.
TEST(SysUnix, ListenerAtAPathGivenAsAString) {
    TempDir dir;
    const std::string path = (dir.path() / "str.sock").string();
    // The initialisation compiles only if a function with exactly this signature exists, and it
    // selects that one should the name be overloaded.
    int (*open_at)(vorn::sys_socket_t*, std::string, bool) = &vorn::sys_unix_server_open;
    UnixFd listener, client;
    ASSERT_EQ(0, open_at(&listener.fd, path, true));
    EXPECT_TRUE(is_socket(path));
    client.fd = connect_unix(path);
    EXPECT_GE(client.fd, 0);
}

// The socket file outlives its listener; the next listener at the path
// replaces it.
TEST(SysUnix, StaleSocketFileDoesNotStopTheNextListener) {
    TempDir dir;
    const std::string path = (dir.path() / "stale.sock").string();
    UnixFd first, second;
    ASSERT_EQ(0, vorn::sys_unix_server_open(&first.fd, path.c_str(), false));
    ::close(first.fd);
    // The next open may well get this number again, so leaving it here would close the second
    // listener's descriptor too.
    first.fd = -1;
    ASSERT_TRUE(is_socket(path));
    LogCapture log;
    ASSERT_EQ(0, vorn::sys_unix_server_open(&second.fd, path.c_str(), false));
    EXPECT_TRUE(log.lines().empty());
    UnixFd client;
    client.fd = connect_unix(path);
    EXPECT_GE(client.fd, 0);
}

// Only a socket file is ever removed: a regular file, or a link that points
// at a socket, stays, and the bind error is returned.
TEST(SysUnix, OtherFilesAtThePathAreNeverRemoved) {
    TempDir dir;
    const std::string regular = dir.write("data.txt", "keep me").string();
    const std::string target = (dir.path() / "target.sock").string();
    const std::string link = (dir.path() / "link.sock").string();
    {
        // Leaving the block closes the listener but not its file, so target.sock remains as a
        // socket for the link to point at.
        UnixFd t;
        ASSERT_EQ(0, vorn::sys_unix_server_open(&t.fd, target.c_str(), false));
    }
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));

    for (const std::string& path : {regular, link}) {
        SCOPED_TRACE(path);
        LogCapture log;
        // Any value other than -1 works here: it shows that the failed call itself wrote -1.
        int s = 77;
        // 98 is EADDRINUSE: bind refuses a name that already exists, and it does not follow a link
        // there.
        EXPECT_EQ(98, vorn::sys_unix_server_open(&s, path.c_str(), false));
        EXPECT_EQ(-1, s);
        EXPECT_THAT(log.lines(), ElementsAre("sys_unix_server_open bind(" + path + ") errno:98"));
    }
    std::ifstream in(regular);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ("keep me", content);
    struct stat st;
    ASSERT_EQ(0, ::lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(is_socket(target));
}

TEST(SysUnix, LongPathIsCutTo107Characters) {
    TempDir dir;
    std::string path = dir.str() + "/";
    // Pads to exactly 200 characters; a 20-character prefix gets 180. The prefix has to be shorter
    // than 200, or the unsigned subtraction would wrap.
    path += std::string(200 - path.size(), 'p');
    ASSERT_EQ(200u, path.size());
    UnixFd s;
    ASSERT_EQ(0, vorn::sys_unix_server_open(&s.fd, path.c_str(), false));
    // On Linux sun_path holds 108 bytes, and one goes to the terminator.
    EXPECT_TRUE(is_socket(path.substr(0, 107)));
}

TEST(SysUnix, ReceivingWithoutADescriptor) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    UnixFd a, b;
    a.fd = sv[0];
    b.fd = sv[1];
    // A plain byte: 22 and -1.
    ASSERT_EQ(1, ::write(a.fd, "x", 1));
    int s = 5;
    EXPECT_EQ(22, vorn::sys_unix_recv_socket(b.fd, &s));
    EXPECT_EQ(-1, s);
    // The end of the stream: an error, and the out-parameter is not written.
    ::close(a.fd);
    a.fd = -1;
    // Reset, because the previous call left -1 and an untouched variable could not be told from a
    // written one.
    s = 5;
    EXPECT_EQ(-1, vorn::sys_unix_recv_socket(b.fd, &s));
    EXPECT_EQ(5, s);
}

// A message carrying more descriptors than one is refused, and none of them
// stays open in the receiving process.
TEST(SysUnix, RefusedDescriptorsAreClosed) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    UnixFd a, b, r, w;
    a.fd = sv[0];
    b.fd = sv[1];
    ASSERT_EQ(0, vorn::sys_pipe_open(&r.fd, &w.fd, false, true));

    // Descriptors sent over a stream socket need at least one byte of ordinary data to travel
    // with.
    char byte = 0;
    iovec iov{&byte, 1};
    // The union gives the byte array the alignment that cmsghdr needs.
    union {
        cmsghdr align;
        unsigned char buf[CMSG_SPACE(2 * sizeof(int))];
    } control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    int fds[2] = {r.fd, w.fd};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ASSERT_EQ(1, ::sendmsg(a.fd, &msg, 0));

    // Counted after the send: descriptors in flight are in no process's table, so a higher count
    // later could only come from the receiving call.
    const int before = open_descriptors();
    int s = 5;
    EXPECT_EQ(22, vorn::sys_unix_recv_socket(b.fd, &s));
    EXPECT_EQ(-1, s);
    EXPECT_EQ(before, open_descriptors());
}

// A vanished peer is an error result, not a broken-pipe signal.
TEST(SysUnix, SendingToAClosedPeerReturnsAnError) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    UnixFd a;
    a.fd = sv[0];
    ::close(sv[1]);
    // 32 is EPIPE. If the signal were not suppressed, its default action would end the whole test
    // process.
    EXPECT_EQ(32, vorn::sys_unix_send_socket(a.fd, a.fd));
    EXPECT_EQ(9, vorn::sys_unix_send_socket(-1, a.fd));
}

}  // namespace
