// The record consumer in a forked child: the connection a thread of the
// parent runs counts as dropped there (closed and deleted without waiting for
// that thread, the parent's notify pair neither read nor written, requests
// held), the child's own connect logs in with a thread of its own whatever
// the parent's threads held at the fork, and a fork made on the
// communication thread itself changes nothing. Each child does only the work
// under test and reports by its exit status; the parent waits with a bound.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_wait_child.h"
#include "rt_record_server.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"

namespace {

using rt_peer::InitMode;
using rt_peer::LoginScript;
using rt_peer::RecordServer;
using vorn::RT_Consumer;
using vorn::RT_Message;
using vorn::RT_Record;
using vorn::RT_Request;

const char kRtckVersion[] = "2.1";
const char kRtckPlatform[] = "gcc7_x86_linux64";
const int kRtckChildMs = 15000;

LoginScript rtck_script(bool silent) {
    LoginScript s;
    s.user = "alice";
    s.serial = "77";
    s.password = "s3cr3t-pw";
    s.services = {"SVC_B", "SVC_A"};
    s.default_service = "SVC_B";
    if (silent) s.init_mode = InitMode::Silent;  // the login waits for its whole time limit
    return s;
}

// A consumer whose communication thread runs: logging in to `server`
// (asynchronous connect; against a silent server it waits in the login).
std::unique_ptr<RT_Consumer> rtck_connected(const RecordServer& server) {
    std::unique_ptr<RT_Consumer> c(new RT_Consumer);
    vorn::rt_consumer_engine(*c)->connection.connect_retry_timer_param = 1;
    EXPECT_EQ(vorn::RT_NO_ERROR,
              c->set_connection_info(server.host().c_str(), "alice-77", "s3cr3t-pw"));
    EXPECT_EQ(vorn::RT_NO_ERROR, c->connect(true, kRtckVersion, kRtckPlatform));
    return c;
}

bool rtck_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

// The bytes waiting on a notify socket, left there.
ssize_t rtck_waiting(int fd) {
    char buf[64];
    return ::recv(fd, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
}

// Waits up to 2 s until every other thread of this process sleeps (in a
// poll, a wait or a lock): the fork then comes while the parent's threads
// are quiet. Under AddressSanitizer a child whose new thread allocates may
// block for ever when another thread of the parent was allocating at the
// fork.
bool rtck_quiet() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        bool quiet = true;
        DIR* dir = ::opendir("/proc/self/task");
        if (dir == nullptr) return false;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.' || std::atol(e->d_name) == long(::gettid())) continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
            std::string stat;
            std::getline(f, stat);
            // "tid (comm) S ...": the state follows the last ')'.
            const size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'S')
                quiet = false;
        }
        ::closedir(dir);
        if (quiet) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The connection made to the silent server, its thread waiting in the login
// for the init message.
bool rtck_login_waits(RecordServer& silent) {
    return silent.wait_connections(1, 5000) && rtck_quiet();
}

// The child starts joinable threads of its own, which take the descriptors
// glibc kept of the parent's threads (a join of an inherited handle then
// waits for one of them). The child leaves with _exit, never joining them.
void rtck_start_child_threads() {
    if (!qv_test::kForkedChildMayStartThreads) return;
    auto* threads = new std::vector<std::thread>;
    for (int i = 0; i < 4; ++i)
        threads->emplace_back([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
}

// The child starts threads of its own, then disconnects and deletes the
// consumer it inherited while its thread logs in: both return.
TEST(RtConsumerFork, InheritedConnectionIsClosedAndDeletedWithoutItsThread) {
    RecordServer silent(rtck_script(true));
    ASSERT_TRUE(silent.start());
    std::unique_ptr<RT_Consumer> c = rtck_connected(silent);
    ASSERT_TRUE(rtck_login_waits(silent));
    RT_Consumer* inherited = c.get();
    const int code = qv_test::forked_child_exit_code(
        [inherited] {
            rtck_start_child_threads();
            if (inherited->is_connected()) return 2;
            if (inherited->disconnect(false) != vorn::RT_NO_ERROR) return 3;
            delete inherited;
            return 0;
        },
        kRtckChildMs);
    EXPECT_EQ(0, code);
    EXPECT_EQ(1, silent.connections());  // the parent's login goes on
}

// The consumer logged in (its CONNECTED waits, the notify socket readable):
// in the child it counts as not connected, a request is held, dispatch reads
// nothing of the parent's notify pair, and the deletion writes nothing to it.
TEST(RtConsumerFork, ChildLeavesTheParentsConnectionAndNotifyPairAlone) {
    RecordServer server(rtck_script(false));
    ASSERT_TRUE(server.start());
    std::unique_ptr<RT_Consumer> c = rtck_connected(server);
    ASSERT_TRUE(server.wait_connected(5000));
    int fd = -1;
    ASSERT_EQ(vorn::RT_NO_ERROR, c->get_notify_socket(&fd));
    ASSERT_TRUE(rtck_readable(fd, 5000));
    RT_Consumer* inherited = c.get();
    const int code = qv_test::forked_child_exit_code(
        [inherited] {
            if (inherited->is_connected()) return 2;
            int sock = 0;
            if (inherited->get_notify_socket(&sock) != vorn::RT_E_NO_CONN || sock != -1) return 3;
            if (inherited->dispatch(0) != vorn::RT_E_NO_CONN) return 4;
            int tag = 0;
            if (inherited->request(RT_Request("", "K.CHILD", false), nullptr, nullptr, &tag) !=
                    vorn::RT_E_NO_CONN ||
                tag <= 0)
                return 5;
            if (inherited->cancel(tag, nullptr) != vorn::RT_NO_ERROR) return 6;
            if (inherited->disconnect(true) != vorn::RT_NO_ERROR) return 7;
            delete inherited;
            return 0;
        },
        kRtckChildMs);
    EXPECT_EQ(0, code);

    // The parent's CONNECTED is still announced, by its byte alone, and
    // comes; its request reaches the server on the same connection (the
    // child shut none of it down).
    EXPECT_EQ(1, rtck_waiting(fd));
    EXPECT_EQ(vorn::RT_NO_ERROR, c->dispatch(2000));
    EXPECT_TRUE(c->is_connected());
    int tag = 0;
    ASSERT_EQ(vorn::RT_NO_ERROR,
              c->request(RT_Request("", "K.PARENT", false), nullptr, nullptr, &tag));
    ASSERT_TRUE(server.wait_frames(1, 5000));
    EXPECT_EQ("K.PARENT", server.frames()[0].request.key);
    EXPECT_EQ(1, server.connections());
}

// What the parent's threads hold at the fork.
enum class RtckHeld {
    Nothing,
    ConnectionLock,  // another thread of the parent holds the connection lock
    DispatchWaits,   // another thread of the parent waits in dispatch
};

struct RtckChildLogin {
    std::atomic<bool> answered{false};
};

void rtck_on_image(int, const RT_Message* msg, const RT_Record*, void* closure) {
    int sz = 0;
    const char* key = msg->get_key(&sz);
    if (key != nullptr && std::string(key, size_t(sz)) == "K.CHILD")
        static_cast<RtckChildLogin*>(closure)->answered = true;
}

// The child's part: its own connect (to `host`) logs in through a thread of
// its own, its request goes out and its answer comes back through dispatch.
// Where a forked child may not start threads, it uses the consumer only as
// far as that: the server list, dispatch, disconnect and delete.
int rtck_login_child(RT_Consumer* inherited, const std::string& host) {
    if (inherited->set_connection_info(host.c_str(), "alice-77", "s3cr3t-pw") != 0) return 2;
    if (!qv_test::kForkedChildMayStartThreads) {
        if (inherited->dispatch(0) != vorn::RT_E_NO_CONN) return 3;
        if (inherited->disconnect(false) != vorn::RT_NO_ERROR) return 4;
        delete inherited;
        return 0;
    }
    RtckChildLogin login;
    if (inherited->connect(false, kRtckVersion, kRtckPlatform) != vorn::RT_NO_ERROR) return 5;
    if (!inherited->is_connected()) return 6;
    int tag = 0;
    if (inherited->request(RT_Request("", "K.CHILD", false), &rtck_on_image, &login, &tag) !=
        vorn::RT_NO_ERROR)
        return 7;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!login.answered && std::chrono::steady_clock::now() < until)
        if (inherited->dispatch(100) != vorn::RT_NO_ERROR) return 8;
    return login.answered ? 0 : 9;
}

class RtConsumerForkLogin : public ::testing::TestWithParam<RtckHeld> {};

// The consumer's thread logs in to a silent server, another thread of the
// parent holds what the case says, fork: the child's own connect to the
// record server works.
TEST_P(RtConsumerForkLogin, ChildsOwnConnectLogsInAndGetsItsAnswer) {
    RecordServer silent(rtck_script(true));
    RecordServer server(rtck_script(false));
    ASSERT_TRUE(silent.start());
    ASSERT_TRUE(server.start());
    std::unique_ptr<RT_Consumer> c = rtck_connected(silent);
    ASSERT_TRUE(rtck_login_waits(silent));

    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread other;
    if (GetParam() == RtckHeld::ConnectionLock) {
        other = std::thread([&] {
            vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*c)->connection;
            conn.lock();
            holding = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            conn.unlock();
        });
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (GetParam() == RtckHeld::DispatchWaits) {
        other = std::thread([&] { c->dispatch(-1); });
        ASSERT_TRUE(rtck_quiet());
    }

    RT_Consumer* inherited = c.get();
    const std::string host = server.host();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(rtck_login_child(inherited, host));
    release = true;
    // The child's request, answered with an image.
    if (qv_test::kForkedChildMayStartThreads && server.wait_frames(1, kRtckChildMs)) {
        const rt_peer::ReceivedFrame f = server.frames()[0];
        EXPECT_EQ("K.CHILD", f.request.key);
        server.send_message(RecordServer::data_message(f.request.tag, "K.CHILD", true, {{1, "v"}}));
    }
    int status = 0;
    EXPECT_TRUE(qv_test::wait_child(pid, kRtckChildMs, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    c->disconnect(false);  // wakes a dispatch waiting in this process
    if (other.joinable()) other.join();
}

INSTANTIATE_TEST_SUITE_P(Held, RtConsumerForkLogin,
                         ::testing::Values(RtckHeld::Nothing, RtckHeld::ConnectionLock,
                                           RtckHeld::DispatchWaits));

struct RtckForkInNotify {
    RT_Consumer* consumer = nullptr;
    std::atomic<bool> connected{false};  // connect returned: no lock of the test's held
    std::atomic<bool> forked{false};
    std::atomic<pid_t> child{0};
};

// Forks once, inside the notify function on the communication thread: the
// child's only thread is that thread, which goes on as the connection's.
void rtck_fork_in_notify(void* closure) {
    RtckForkInNotify* f = static_cast<RtckForkInNotify*>(closure);
    if (f->forked.exchange(true)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!f->connected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t pid = ::fork();
    if (pid == 0) {
        int sock = -1;
        _exit(f->consumer->get_notify_socket(&sock) == vorn::RT_NO_ERROR && sock >= 0 ? 0 : 2);
    }
    f->child = pid;
}

TEST(RtConsumerFork, ForkOnTheCommunicationThreadKeepsTheConnection) {
    RecordServer server(rtck_script(false));
    ASSERT_TRUE(server.start());
    RtckForkInNotify f;
    std::unique_ptr<RT_Consumer> c(new RT_Consumer);
    f.consumer = c.get();
    c->set_notify_function(&rtck_fork_in_notify, &f, nullptr, nullptr, nullptr);
    ASSERT_EQ(vorn::RT_NO_ERROR,
              c->set_connection_info(server.host().c_str(), "alice-77", "s3cr3t-pw"));
    ASSERT_EQ(vorn::RT_NO_ERROR, c->connect(true, kRtckVersion, kRtckPlatform));
    f.connected = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.child == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(f.child.load(), 0);
    int status = 0;
    EXPECT_TRUE(qv_test::wait_child(f.child, kRtckChildMs, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(vorn::RT_NO_ERROR, c->dispatch(2000));
    EXPECT_TRUE(c->is_connected());
}

// A consumer logged in and its CONNECTED dispatched (its services known).
std::unique_ptr<RT_Consumer> rtck_logged_in(RecordServer& server) {
    std::unique_ptr<RT_Consumer> c = rtck_connected(server);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!c->is_connected() && std::chrono::steady_clock::now() < until) c->dispatch(100);
    EXPECT_TRUE(c->is_connected());
    return c;
}

// The child's calls on a consumer whose mutex a thread of the parent held
// at the fork (or this thread, in a callback): each returns.
int rtck_calls_return(RT_Consumer* inherited) {
    if (inherited->is_connected()) return 2;
    return inherited->disconnect(false) == vorn::RT_NO_ERROR ? 0 : 3;
}

struct RtckCbFork {
    RT_Consumer* consumer = nullptr;
    pid_t child = 0;
};

// Forks once inside the image callback, where dispatch holds the consumer's
// mutex; the child calls the consumer there.
void rtck_fork_in_cb(int, const RT_Message*, const RT_Record*, void* closure) {
    RtckCbFork* f = static_cast<RtckCbFork*>(closure);
    if (f->child != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) _exit(rtck_calls_return(f->consumer));
    f->child = pid;
}

TEST(RtConsumerFork, ChildForkedInACallbackCallsTheConsumer) {
    RecordServer server(rtck_script(false));
    ASSERT_TRUE(server.start());
    std::unique_ptr<RT_Consumer> c = rtck_logged_in(server);
    RtckCbFork f;
    f.consumer = c.get();
    int tag = 0;
    ASSERT_EQ(vorn::RT_NO_ERROR,
              c->request(RT_Request("", "K.CB", false), &rtck_fork_in_cb, &f, &tag));
    ASSERT_TRUE(server.wait_frames(1, 5000));
    server.send_message(
        RecordServer::data_message(server.frames()[0].request.tag, "K.CB", true, {{1, "v"}}));
    for (int i = 0; i < 50 && f.child == 0; ++i) c->dispatch(100);
    ASSERT_GT(f.child, 0);
    int status = 0;
    EXPECT_TRUE(qv_test::wait_child(f.child, kRtckChildMs, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(c->is_connected());
}

TEST(RtConsumerFork, ChildCallsTheConsumerWhoseLockAnotherThreadHeld) {
    RecordServer server(rtck_script(false));
    ASSERT_TRUE(server.start());
    std::unique_ptr<RT_Consumer> c = rtck_logged_in(server);
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread other([&] {
        c->lock();
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c->unlock();
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RT_Consumer* inherited = c.get();
    const int code = qv_test::forked_child_exit_code(
        [inherited] { return rtck_calls_return(inherited); }, kRtckChildMs);
    release = true;
    other.join();
    EXPECT_EQ(0, code);
    EXPECT_TRUE(c->is_connected());
}

ino_t rtck_inode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A closed consumer's notify pair is the parent's: the child has none, and
// its own connect makes one, which it drains for a while.
int rtck_own_pair_child(RT_Consumer* inherited, const std::string& host, ino_t parent_pair) {
    int sock = 0;
    if (inherited->get_notify_socket(&sock) != vorn::RT_E_NO_CONN || sock != -1) return 2;
    if (!qv_test::kForkedChildMayStartThreads) return 0;
    if (inherited->set_connection_info(host.c_str(), "alice-77", "s3cr3t-pw") != 0) return 3;
    if (inherited->connect(false, kRtckVersion, kRtckPlatform) != vorn::RT_NO_ERROR) return 4;
    if (inherited->get_notify_socket(&sock) != vorn::RT_NO_ERROR) return 5;
    if (rtck_inode(sock) == parent_pair) return 6;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) inherited->dispatch(20);
    return 0;
}

// The parent connected and disconnected before the fork (its notify pair
// kept for its next connect): the parent's wake-up for its image still
// comes while the child dispatches.
TEST(RtConsumerFork, ChildOfAClosedConsumerMakesANotifyPairOfItsOwn) {
    RecordServer server(rtck_script(false));
    RecordServer child_server(rtck_script(false));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(child_server.start());
    std::unique_ptr<RT_Consumer> c(new RT_Consumer);
    ASSERT_EQ(vorn::RT_NO_ERROR,
              c->set_connection_info(server.host().c_str(), "alice-77", "s3cr3t-pw"));
    ASSERT_EQ(vorn::RT_NO_ERROR, c->connect(false, kRtckVersion, kRtckPlatform));
    int fd = -1;
    ASSERT_EQ(vorn::RT_NO_ERROR, c->get_notify_socket(&fd));
    const ino_t parent_pair = rtck_inode(fd);
    ASSERT_EQ(vorn::RT_NO_ERROR, c->disconnect(false));
    ASSERT_TRUE(server.wait_disconnected(5000));

    RT_Consumer* inherited = c.get();
    const std::string host = child_server.host();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(rtck_own_pair_child(inherited, host, parent_pair));

    ASSERT_EQ(vorn::RT_NO_ERROR, c->connect(false, kRtckVersion, kRtckPlatform));
    ASSERT_EQ(vorn::RT_NO_ERROR, c->get_notify_socket(&fd));
    EXPECT_EQ(parent_pair, rtck_inode(fd));
    int tag = 0;
    ASSERT_EQ(vorn::RT_NO_ERROR,
              c->request(RT_Request("", "K.PARENT", false), nullptr, nullptr, &tag));
    ASSERT_TRUE(server.wait_frames(1, 5000));
    server.send_message(
        RecordServer::data_message(server.frames()[0].request.tag, "K.PARENT", true, {{1, "v"}}));
    EXPECT_TRUE(rtck_readable(fd, 3000));
    int status = 0;
    EXPECT_TRUE(qv_test::wait_child(pid, kRtckChildMs, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The child forgets the connection whose thread waits in the login, then
// lives on: the parent's disconnect ends the server's connection at once.
TEST(RtConsumerFork, ChildKeepsNoCopyOfTheLoginSocket) {
    RecordServer silent(rtck_script(true));
    ASSERT_TRUE(silent.start());
    std::unique_ptr<RT_Consumer> c = rtck_connected(silent);
    ASSERT_TRUE(rtck_login_waits(silent));
    int forgot[2];
    ASSERT_EQ(0, ::pipe(forgot));
    RT_Consumer* inherited = c.get();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char done = inherited->disconnect(false) == vorn::RT_NO_ERROR ? 0 : 1;
        if (::write(forgot[1], &done, 1) != 1) _exit(2);
        ::sleep(30);  // lives on until the parent ends it
        _exit(0);
    }
    ::close(forgot[1]);
    char done = 1;
    EXPECT_TRUE(rtck_readable(forgot[0], kRtckChildMs) && ::read(forgot[0], &done, 1) == 1);
    EXPECT_EQ(0, done);
    ::close(forgot[0]);
    EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(false));
    EXPECT_TRUE(silent.wait_disconnected(3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_TRUE(qv_test::wait_child(pid, kRtckChildMs, &status));
}

// Another thread of the parent is inside a dispatch callback at the fork
// (the fork waits its bound for the consumer's mutex): in the child that
// callback and its dispatch are gone, and the child's own dispatch runs.
TEST(RtConsumerFork, ChildForkedWhileAnotherThreadRunsACallbackDispatches) {
    RecordServer server(rtck_script(false));
    ASSERT_TRUE(server.start());
    std::unique_ptr<RT_Consumer> c = rtck_logged_in(server);
    std::atomic<bool> in_cb{false};
    std::atomic<bool> release{false};
    struct Slow {
        std::atomic<bool>* in_cb;
        std::atomic<bool>* release;
    } slow{&in_cb, &release};
    auto on_slow = [](int, const vorn::RT_Message*, const vorn::RT_Record*, void* p) {
        Slow* s = static_cast<Slow*>(p);
        *s->in_cb = true;
        while (!*s->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    int tag = 0;
    ASSERT_EQ(vorn::RT_NO_ERROR, c->request(RT_Request("", "K.SLOW", false), on_slow, &slow, &tag));
    ASSERT_TRUE(server.wait_frames(1, 5000));
    server.send_message(
        RecordServer::data_message(server.frames()[0].request.tag, "K.SLOW", true, {{1, "v"}}));
    std::thread other([&] {
        while (!in_cb) c->dispatch(100);
    });
    while (!in_cb) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RT_Consumer* inherited = c.get();
    const std::string host = server.host();
    const int code = qv_test::forked_child_exit_code(
        [inherited, host] {
            if (inherited->is_connected()) return 2;
            if (vorn::rt_consumer_engine(*inherited)->in_dispatch) return 3;
            if (!qv_test::kForkedChildMayStartThreads) return 0;
            if (inherited->set_connection_info(host.c_str(), "alice-77", "s3cr3t-pw") != 0)
                return 4;
            if (inherited->connect(false, kRtckVersion, kRtckPlatform) != vorn::RT_NO_ERROR)
                return 5;
            return inherited->dispatch(0) == vorn::RT_E_INVAL ? 6 : 0;
        },
        kRtckChildMs);
    release = true;
    other.join();
    EXPECT_EQ(0, code);
    EXPECT_TRUE(c->is_connected());
}

}  // namespace
