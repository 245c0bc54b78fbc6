// The control bus against a raw peer on the loopback interface: subscriptions,
// sending, the reader's acceptance and automatic answers, dispatch through
// the notify socket, shutdown, MailBoxes, and two bus processes. Every test
// runs in a process of its own on a port of its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "vorn/bus/internal/vorn_PostOfficeTestHook.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_tcp.h"

using qv_test::BusPeer;
using vorn::PostOffice;
using Message = vorn::postoffice::Message;

namespace {

struct Delivery {
    unsigned int sid;
    std::string from, subj, body;
    std::thread::id thread;
};

// Collects deliveries; the closure of record().
struct Inbox {
    std::mutex mx;
    std::vector<Delivery> got;

    size_t size() {
        std::lock_guard<std::mutex> g(mx);
        return got.size();
    }
    Delivery at(size_t i) {
        std::lock_guard<std::mutex> g(mx);
        return got.at(i);
    }
};

void record(unsigned int sid, const std::string& from, const std::string& subj,
            const std::string& body, void* closure) {
    Inbox* in = static_cast<Inbox*>(closure);
    std::lock_guard<std::mutex> g(in->mx);
    in->got.push_back(Delivery{sid, from, subj, body, std::this_thread::get_id()});
}

std::string my_pid() { return std::to_string(getpid()); }

// Thread ids of this process's threads named `name`.
std::vector<std::string> threads_named(const std::string& name) {
    std::vector<std::string> tids;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        if (std::getline(f, comm) && comm == name) tids.push_back(e->d_name);
    }
    if (d != nullptr) ::closedir(d);
    return tids;
}

std::vector<std::string> readers() { return threads_named("vorn_PostOffice"); }

// The bus lock as a caller outside the bus may hold it (a ScopedLock on the
// mutex itself, as the default event loop and the statistics manager take
// it): the bus cannot tell how often it is held.
typedef vorn::ScopedLock<pthread_mutex_t> HeldBusLock;

class Bus : public ::testing::Test {
protected:
    void SetUp() override {
        port = qv_test::free_udp_port();
        PostOffice::listen_port = port;
        PostOffice::listen_mcast_ip = static_cast<int>(qv_test::kBusGroup);
        peer.reset(new BusPeer(port));
    }

    unsigned int sub(const std::string& pattern, Inbox* in, bool sends_reply, bool mtsafe) {
        unsigned int id = PostOffice::INVALID_SUBSCRIPTION_ID;
        EXPECT_EQ(PostOffice::subscribe(pattern, "help of " + pattern, record, in, &id, sends_reply,
                                        mtsafe),
                  0);
        return id;
    }

    // Sends from the peer to every bus process.
    void send_all(const std::string& subject, const std::string& body = "") {
        peer->send(BusPeer::make("*", "*", subject, body));
    }

    // Waits until the notify socket is readable, then dispatches.
    int dispatch_when_notified(vorn::sys_socket_t ns) {
        pollfd p{ns, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 3000), 1);
        return PostOffice::dispatch(0);
    }

    unsigned short port = 0;
    std::unique_ptr<BusPeer> peer;
};

TEST_F(Bus, SubscriptionIdsCountUpAndAreReusedLastReleasedFirst) {
    Inbox in;
    EXPECT_EQ(sub("a", &in, true, false), 0u);
    EXPECT_EQ(sub("b", &in, true, false), 1u);
    EXPECT_EQ(PostOffice::unsubscribe(0), 0);
    EXPECT_EQ(sub("c", &in, true, false), 0u);
    EXPECT_EQ(PostOffice::unsubscribe(1), 0);
    EXPECT_EQ(PostOffice::unsubscribe(0), 0);
    EXPECT_EQ(sub("d", &in, true, false), 0u);
    EXPECT_EQ(sub("e", &in, true, false), 1u);
    EXPECT_EQ(sub("f", &in, true, false), 2u);

    EXPECT_EQ(PostOffice::unsubscribe(77), 22);  // never given
    EXPECT_EQ(PostOffice::unsubscribe(2), 0);
    EXPECT_EQ(PostOffice::unsubscribe(2), 22);  // given twice

    unsigned int id = 123;
    EXPECT_EQ(PostOffice::subscribe("g", "", nullptr, nullptr, &id, true, false), 22);
    EXPECT_EQ(id, 123u);
}

TEST_F(Bus, ListenAddressIsThatOfTheSocketOpened) {
    unsigned int ip = 1;
    unsigned short p = 1;
    PostOffice::get_listen_address(&ip, &p);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(p, 0);
    Inbox in;
    sub("x", &in, true, true);
    PostOffice::get_listen_address(&ip, &p);
    EXPECT_EQ(ip, qv_test::kBusGroup);
    EXPECT_EQ(p, port);
}

TEST_F(Bus, QueuedDeliveryThroughNotifySocketAndEmptyNak) {
    vorn::sys_socket_t ns = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
    ASSERT_GE(ns, 0);
    vorn::sys_socket_t again = -1;
    EXPECT_EQ(PostOffice::get_notify_socket(&again), 0);
    EXPECT_EQ(again, ns);

    Inbox in;
    unsigned int id = sub("foo.*", &in, false, false);
    send_all("foo.bar", "hello");

    Message nak;
    ASSERT_TRUE(peer->receive(&nak, "%REPLY.NAK."));
    EXPECT_EQ(nak.subject, "%REPLY.NAK.FOO.BAR");
    EXPECT_EQ(nak.body, "");
    EXPECT_EQ(nak.dest_pid, "999999");
    EXPECT_EQ(nak.dest_app, "peer");
    EXPECT_EQ(nak.src_pid, "*");  // the address the request went to
    EXPECT_EQ(nak.src_app, "*");

    EXPECT_EQ(in.size(), 0u);  // waits for dispatch
    EXPECT_EQ(dispatch_when_notified(ns), 0);
    ASSERT_EQ(in.size(), 1u);
    Delivery d = in.at(0);
    EXPECT_EQ(d.sid, id);
    EXPECT_EQ(d.subj, "FOO.BAR");
    EXPECT_EQ(d.from, "999999:peer");
    EXPECT_EQ(d.body, "hello");
    EXPECT_EQ(d.thread, std::this_thread::get_id());
}

TEST_F(Bus, ThreadSafeAndQueuedSubscriptionsOfOneSubject) {
    Inbox threaded, queued;
    sub("t.*", &threaded, false, true);
    sub("T.>", &queued, false, false);
    send_all("t.x");

    Message a, b, extra;
    ASSERT_TRUE(peer->receive(&a, "%REPLY."));
    ASSERT_TRUE(peer->receive(&b, "%REPLY."));
    EXPECT_EQ(a.subject, "%REPLY.NAK.T.X");
    EXPECT_EQ(b.subject, "%REPLY.NAK.T.X");
    EXPECT_EQ(a.body + b.body, "");
    EXPECT_FALSE(peer->receive(&extra, "%REPLY.", 200));

    ASSERT_TRUE(qv_test::wait_until([&] { return threaded.size() == 1; }));
    EXPECT_NE(threaded.at(0).thread, std::this_thread::get_id());
    EXPECT_EQ(queued.size(), 0u);
    ASSERT_TRUE(qv_test::wait_until([&] {
        PostOffice::dispatch(0);
        return queued.size() == 1;
    }));
    EXPECT_EQ(queued.at(0).thread, std::this_thread::get_id());
}

// One subject, a thread-safe and a synchronous subscription; the synchronous
// callback, run by dispatch under the bus lock, waits (bounded) for the
// thread-safe delivery of the same datagram, which takes no bus lock and so
// runs meanwhile.
struct WaitedFor {
    std::mutex mx;
    std::condition_variable cv;
    int threaded = 0;
    int dispatched = 0;
    int seen_while_waiting = 0;
};

void threaded_arrival(unsigned int, const std::string&, const std::string&, const std::string&,
                      void* closure) {
    WaitedFor* w = static_cast<WaitedFor*>(closure);
    std::lock_guard<std::mutex> g(w->mx);
    ++w->threaded;
    w->cv.notify_all();
}

void wait_for_threaded(unsigned int, const std::string&, const std::string&, const std::string&,
                       void* closure) {
    WaitedFor* w = static_cast<WaitedFor*>(closure);
    std::unique_lock<std::mutex> g(w->mx);
    const int want = ++w->dispatched;
    if (w->cv.wait_for(g, std::chrono::seconds(2), [&] { return w->threaded >= want; }))
        ++w->seen_while_waiting;
}

TEST_F(Bus, ThreadSafeDeliveryRunsWhileDispatchHoldsTheBusLock) {
    qv_test::HangGuard guard("dispatch waiting for thread-safe deliveries", 90);
    static WaitedFor w;
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe("both", "", threaded_arrival, &w, &id, true, true), 0);
    ASSERT_EQ(PostOffice::subscribe("both", "", wait_for_threaded, &w, &id, true, false), 0);
    vorn::sys_socket_t ns = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        send_all("both", std::to_string(i));
        ASSERT_TRUE(qv_test::wait_until([&] {
            dispatch_when_notified(ns);
            std::lock_guard<std::mutex> g(w.mx);
            return w.dispatched == i + 1;
        }));
    }
    std::lock_guard<std::mutex> g(w.mx);
    EXPECT_EQ(w.seen_while_waiting, rounds);
}

TEST_F(Bus, UnmatchedSubjectsAndReplies) {
    Inbox in;
    sub("x.y", &in, true, true);
    send_all("nobody.here", "b");
    Message m;
    ASSERT_TRUE(peer->receive(&m, "%REPLY."));
    EXPECT_EQ(m.subject, "%REPLY.NAK.NOBODY.HERE");
    EXPECT_EQ(m.body, "ERROR: No subscriptions for this subject");

    // A reply nobody waits for draws no answer: the next answer is the one
    // to the heartbeat sent after it.
    send_all("%REPLY.ACK.NOBODY");
    send_all("_heartbeat");
    ASSERT_TRUE(peer->receive(&m, "%REPLY."));
    EXPECT_EQ(m.subject, "%REPLY.ACK._HEARTBEAT");
}

TEST_F(Bus, InternalSubjects) {
    ASSERT_EQ(PostOffice::set_application_name("BusApp"), 0);
    Inbox in;
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe("logger.*", "h1\nh2", record, &in, &id, true, false), 0);
    ASSERT_EQ(PostOffice::subscribe("A.VERY.LONG.PATTERN.X", "h3", record, &in, &id, false, true),
              0);

    peer->send(BusPeer::make("*", "BUSAPP", "_heartbeat", ""));
    Message m;
    ASSERT_TRUE(peer->receive(&m, "%REPLY."));
    EXPECT_EQ(m.subject, "%REPLY.ACK._HEARTBEAT");
    EXPECT_EQ(m.body, "I am alive\n");
    EXPECT_EQ(m.src_app, "busapp");
    EXPECT_EQ(m.src_pid, "*");

    peer->send(BusPeer::make(my_pid(), "", "_HELP", ""));
    ASSERT_TRUE(peer->receive(&m, "%REPLY."));
    EXPECT_EQ(m.subject, "%REPLY.ACK._HELP");
    EXPECT_EQ(m.body, "Application [busapp] with pid [" + my_pid() +
                          "] subscribed to subjects: \n"
                          "LOGGER.*             <reply: true mt: false>\nh1\nh2\n"
                          "A.VERY.LONG.PATTERN.X <reply: false mt: true>\nh3\n");
    EXPECT_EQ(m.src_pid, my_pid());

    send_all("_ping", "x");
    ASSERT_TRUE(peer->receive(&m, "%REPLY."));
    EXPECT_EQ(m.subject, "%REPLY.ACK._PING");
    EXPECT_EQ(m.body, "PO: Unknown internal message: _PING,x from 999999:peer\n");

    ASSERT_EQ(PostOffice::set_internal_message_handing(false), 0);
    send_all("_HEARTBEAT");
    send_all("nobody");
    ASSERT_TRUE(peer->receive(&m, "%REPLY."));
    EXPECT_EQ(m.subject, "%REPLY.NAK.NOBODY");  // no answer, no NAK for the heartbeat
    EXPECT_EQ(in.size(), 0u);
}

// Text from the bus reaches the log with its control bytes escaped, so a
// body cannot end the line and start one that looks like the logger's own;
// the answer still carries the text as it came.
TEST_F(Bus, ForgedLogLineInUnknownInternalSubjectIsEscaped) {
    Inbox in;
    sub("x", &in, true, true);  // brings the bus up
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    send_all("_x\r", "\nERROR forged\x1b[2J\\");
    Message m;
    ASSERT_TRUE(peer->receive(&m, "%REPLY."));
    EXPECT_EQ(m.body,
              "PO: Unknown internal message: _X\r,\nERROR forged\x1b[2J\\ from 999999:peer\n");
    EXPECT_EQ(
        log.lines(),
        std::vector<std::string>{
            "PO: Unknown internal message: _X\\r,\\nERROR forged\\x1B[2J\\\\ from 999999:peer"});
}

TEST_F(Bus, DatagramForAnotherProcessOnlyNotifies) {
    vorn::sys_socket_t ns = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
    Inbox in;
    sub("q.*", &in, true, false);
    peer->send(BusPeer::make(my_pid(), "", "q.mine", ""));
    pollfd p{ns, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char buf[64];
    ASSERT_EQ(::recv(ns, buf, sizeof buf, 0), 4);  // a 4-byte notify packet

    std::string other = std::to_string(getpid() + 1);
    peer->send(BusPeer::make(other, "", "q.other", ""));
    peer->send(BusPeer::make(other, "", "nobody", ""));
    ASSERT_EQ(::poll(&p, 1, 3000), 1);  // still notifies while a delivery waits
    Message m;
    EXPECT_FALSE(peer->receive(&m, "%REPLY.", 300));

    EXPECT_EQ(PostOffice::dispatch(0), 0);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in.at(0).subj, "Q.MINE");
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // drained
}

TEST_F(Bus, PostAddressing) {
    Inbox in;
    sub("PING.*", &in, true, true);
    ASSERT_EQ(PostOffice::post("", "PING.ME", "x"), 0);
    Message m;
    ASSERT_TRUE(peer->receive(&m, "PING.ME"));
    EXPECT_EQ(m.dest_pid, my_pid());
    EXPECT_EQ(m.dest_app, "");
    EXPECT_EQ(m.src_pid, my_pid());
    std::string default_name = "?" + my_pid() + "unknown";
    EXPECT_EQ(m.src_app.compare(0, default_name.size(), default_name), 0) << m.src_app;
    EXPECT_EQ(m.src_app.back(), '?');
    EXPECT_EQ(m.body, "x");
    ASSERT_TRUE(qv_test::wait_until([&] { return in.size() == 1; }));
    EXPECT_EQ(in.at(0).from, my_pid() + ":" + m.src_app);

    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(PostOffice::post("4711", "PING.ME", "x"), 22);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "PostOffice: Invalid argument in post: 4711, PING.ME, x"});
    }
    EXPECT_EQ(PostOffice::post(my_pid() + ":any:thing", "PING.TOO", ""), 0);
    ASSERT_TRUE(peer->receive(&m, "PING.TOO"));
    EXPECT_EQ(m.dest_app, "any:thing");
    EXPECT_EQ(PostOffice::post(":x", "PING.NOBODY", ""), 0);  // reaches no process
    EXPECT_EQ(PostOffice::post("*:*", "PING.ALL", std::string(5000, 'b')), -1);
    EXPECT_FALSE(peer->receive(&m, "PING.ALL", 200));
    ASSERT_TRUE(qv_test::wait_until([&] { return in.size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(in.size(), 2u);
    EXPECT_EQ(in.at(1).subj, "PING.TOO");
}

TEST_F(Bus, MalformedDatagramIsDroppedAndReadingGoesOn) {
    Inbox in;
    sub("ok", &in, true, true);
    peer->send_raw(
        std::string("\x00\x05"
                    "ab",
                    4));
    send_all("ok");
    ASSERT_TRUE(qv_test::wait_until([&] { return in.size() == 1; }));
}

// Descriptors of the UDP sockets bound to `port`.
std::vector<int> udp_sockets_on(unsigned short port) {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_DGRAM)
            fds.push_back(fd);
    }
    return fds;
}

// The one UDP socket bound to `port` that is not in `before` (the peer's),
// i.e. the bus socket; -1 unless there is exactly one.
int bus_socket_on(unsigned short port, const std::vector<int>& before) {
    std::vector<int> fds = udp_sockets_on(port);
    int found = -1;
    for (int fd : fds)
        if (std::find(before.begin(), before.end(), fd) == before.end()) found = fd;
    return fds.size() == before.size() + 1 ? found : -1;
}

TEST_F(Bus, ReceiveErrorEndsTheReaderAndTheNextPostStartsANewOne) {
    const std::vector<int> before = udp_sockets_on(port);
    Inbox in;
    sub("r.*", &in, true, true);
    const int bus_fd = bus_socket_on(port, before);
    ASSERT_NE(bus_fd, -1);

    // The reader's receive on that descriptor fails (not a socket any more);
    // the datagram wakes a receive still waiting on the old socket.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(null_fd, bus_fd), bus_fd);
    ::close(null_fd);
    send_all("r.wake");
    ASSERT_TRUE(qv_test::wait_until(
        [&] { return ::fcntl(bus_fd, F_GETFD) == -1; }));  // closed by the reader

    // Whether "R.WAKE" is delivered depends on where the reader was when its
    // descriptor was replaced, and deliveries run on threads of their own:
    // look for the later subjects by name, not by position.
    auto received = [&](const char* subj) {
        for (size_t i = 0; i < in.size(); ++i)
            if (in.at(i).subj == subj) return true;
        return false;
    };
    ASSERT_EQ(PostOffice::post("", "r.after", ""), 0);  // brings the bus up again
    ASSERT_TRUE(qv_test::wait_until([&] { return received("R.AFTER"); }));
    send_all("r.peer");
    ASSERT_TRUE(qv_test::wait_until([&] { return received("R.PEER"); }));
}

TEST_F(Bus, ShutdownWithoutSubscriptionsEndsTheBus) {
    Inbox in;
    unsigned int id = sub("a", &in, true, true);
    ASSERT_EQ(PostOffice::unsubscribe(id), 0);
    EXPECT_EQ(vorn_shutdown_postoffice(), 0);
    EXPECT_EQ(PostOffice::shutdown(), 0);

    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    EXPECT_EQ(PostOffice::subscribe("a", "", record, &in, &id, true, true), -1);
    EXPECT_EQ(PostOffice::post("", "A", ""), -1);
    EXPECT_EQ(PostOffice::unsubscribe(id), -1);
    EXPECT_EQ(PostOffice::set_application_name("x"), -1);
    EXPECT_EQ(PostOffice::set_listen_address(0, 1), -1);
    EXPECT_EQ(PostOffice::set_internal_message_handing(true), -1);
    EXPECT_EQ(PostOffice::dispatch(0), -1);
    vorn::sys_socket_t ns = 5;
    EXPECT_EQ(PostOffice::get_notify_socket(&ns), -1);
    EXPECT_EQ(ns, -1);
    unsigned int ip = 1;
    unsigned short p = 1;
    PostOffice::get_listen_address(&ip, &p);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "PostOffice: shutdown called, subscribe ignored",
                               "PostOffice: shutdown called, post() ignored",
                               "PostOffice: cleaned up invalid subid:" + std::to_string(id),
                               "PostOffice: shutdown called, set_app_name ignored",
                               "PostOffice: shutdown called, set_listen_address ignored",
                               "PostOffice: shutdown called, set_internal_message_handling ignored",
                               "PostOffice: shutdown called, dispatch ignored",
                               "PostOffice: shutdown called, get_notify_socket ignored",
                           }));
}

TEST_F(Bus, ShutdownKeepsStateUntilLastUnsubscribe) {
    Inbox in;
    unsigned int id = sub("a", &in, true, true);
    EXPECT_EQ(PostOffice::shutdown(), 0);
    EXPECT_EQ(PostOffice::post("", "STILL.SENT", ""), 0);
    Message m;
    EXPECT_TRUE(peer->receive(&m, "STILL.SENT"));
    EXPECT_EQ(PostOffice::unsubscribe(id), 0);
    EXPECT_EQ(PostOffice::unsubscribe(id), -1);
    EXPECT_EQ(PostOffice::post("", "A", ""), -1);
}

TEST_F(Bus, DispatchEdgeCases) {
    EXPECT_EQ(PostOffice::dispatch(0), 0);  // nothing queued, no notify socket

    vorn::sys_socket_t ns = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
    unsigned int nip = 0;
    unsigned short nport = 0;
    ASSERT_EQ(vorn::sys_getsockname(ns, &nip, &nport), 0);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(nport);
    ::sendto(s, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
    pollfd p{ns, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    EXPECT_EQ(PostOffice::dispatch(0), 0);  // a malformed notify packet is only a warning

    static std::atomic<int> calls{0};
    unsigned int id = 0;
    ASSERT_EQ(
        PostOffice::subscribe(
            "stop", "",
            [](unsigned int, const std::string&, const std::string&, const std::string&, void*) {
                ++calls;
                PostOffice::shutdown();
            },
            nullptr, &id, true, false),
        0);
    send_all("stop");
    EXPECT_EQ(dispatch_when_notified(ns), -1);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(qv_test::wait_until([] { return readers().empty(); }, 500));
}

// A callback that needs the bus lock to finish, as the logger's does.
struct SlowCallback {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};

    static void run(unsigned int, const std::string&, const std::string&, const std::string&,
                    void* closure) {
        SlowCallback* self = static_cast<SlowCallback*>(closure);
        self->started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        PostOffice::lock();
        self->done = true;
        PostOffice::unlock();
    }
};

// Whether another thread could take the bus lock right now.
bool bus_lock_free() {
    bool free = false;
    std::thread([&] {
        free = pthread_mutex_trylock(&vorn::vorn_global_lock_r) == 0;
        if (free) pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }).join();
    return free;
}

// Nothing waits for a thread-safe delivery: unsubscribe returns at once even
// when the caller holds the bus lock that the running callback needs (held
// directly and through the bus, while records are logged under the logger's
// lock on another thread), and the callback finishes once it is free.
TEST_F(Bus, UnsubscribeWaitsForNoRunningDelivery) {
    SlowCallback cb;
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe("slow", "", SlowCallback::run, &cb, &id, true, true), 0);
    send_all("slow");
    ASSERT_TRUE(qv_test::wait_until([&] { return cb.started.load(); }));
    {
        qv_test::LoggingUnderLoggerLock logging("under the logger lock");
        HeldBusLock held(vorn::vorn_global_lock_r);
        PostOffice::lock();
        {
            qv_test::HangGuard guard("unsubscribe with the bus lock held");
            EXPECT_EQ(PostOffice::unsubscribe(id), 0);
        }
        EXPECT_FALSE(cb.done.load());
        PostOffice::unlock();
    }
    EXPECT_TRUE(bus_lock_free());
    EXPECT_TRUE(qv_test::wait_until([&] { return cb.done.load(); }));
}

// The reader itself ends a subscription right after it started the thread
// of a delivery to it: from the debug line of the negative acknowledgement
// it sends for that subscription. A delivery thread takes no bus lock, so the
// test holds every delivery thread, before it looks at its subscription,
// until that end has returned. One that starts after its subscription ended
// does nothing.
TEST_F(Bus, DeliveryThatStartsAfterItsSubscriptionEndedDoesNothing) {
    static std::atomic<unsigned int> late_id{PostOffice::INVALID_SUBSCRIPTION_ID};
    static std::atomic<int> ended{-100};
    struct HoldDeliveries {
        HoldDeliveries() {
            vorn::postoffice::g_before_delivery_live_check = [] {
                qv_test::wait_until([] { return ended.load() != -100; }, 10000);
            };
        }
        ~HoldDeliveries() { vorn::postoffice::g_before_delivery_live_check = nullptr; }
    } hold;
    Inbox late, other;
    late_id = sub("late", &late, false, true);
    sub("late", &other, true, true);
    vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    vorn::Logger::set_debug(vorn::DEB_OUTPUT, "POSTOFFICE");
    vorn::Logger::LoggingFunction old =
        vorn::Logger::set_log_sink([](const vorn::Logger::Message* r, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (r[i].m_msg.find("post() sock:") != std::string::npos && ended == -100)
                    ended = PostOffice::unsubscribe(late_id);
        });
    send_all("late");
    ASSERT_TRUE(qv_test::wait_until([&] { return other.size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vorn::Logger::set_log_sink(old);
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(late.size(), 0u);
}

TEST_F(Bus, DeliveryMayUnsubscribeItsOwnSubscription) {
    static std::atomic<int> result{-100};
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe(
                  "self", "",
                  [](unsigned int sid, const std::string&, const std::string&, const std::string&,
                     void*) { result = PostOffice::unsubscribe(sid); },
                  nullptr, &id, true, true),
              0);
    send_all("self");
    ASSERT_TRUE(qv_test::wait_until([&] { return result.load() != -100; }));
    EXPECT_EQ(result.load(), 0);
}

struct Owner {
    std::atomic<int> calls{0};
    std::atomic<bool> started{false};
    std::atomic<bool> hold{false};  // keeps a delivery in the member function
    std::string last;
    void on(const std::string& from, const std::string& subj, const std::string& body) {
        started = true;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        last = from + "|" + subj + "|" + body;
        ++calls;
    }
};

TEST_F(Bus, MailBoxDeliversToMemberAndResubscribes) {
    Owner owner;
    PostOffice::MailBox box;
    ASSERT_EQ(box.subscribe("first.*", "", &owner, &Owner::on, true, true), 0);
    ASSERT_EQ(box.subscribe("second.*", "", &owner, &Owner::on, true, true), 0);
    EXPECT_EQ(box.sub_id, 0u);  // the first id, released and given again
    send_all("first.x");
    send_all("second.x", "b");
    ASSERT_TRUE(qv_test::wait_until([&] { return owner.calls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(owner.calls.load(), 1);
    EXPECT_EQ(owner.last, "999999:peer|SECOND.X|b");

    PostOffice::MsgMemberFunction<Owner*, void (Owner::*)(const std::string&, const std::string&,
                                                          const std::string&)>
        none(nullptr, &Owner::on);
    none.onMessage("a", "b", "c");  // delivers nothing
    EXPECT_EQ(owner.calls.load(), 1);
}

// The box goes at once, with the caller holding the bus lock; the running
// delivery finishes afterwards on the callback object the subscription kept.
TEST_F(Bus, DestroyingMailBoxLeavesARunningDeliveryToFinish) {
    Owner owner;
    owner.hold = true;
    {
        std::unique_ptr<PostOffice::MailBox> box(new PostOffice::MailBox);
        ASSERT_EQ(box->subscribe("mb", "", &owner, &Owner::on, true, true), 0);
        send_all("mb");
        ASSERT_TRUE(qv_test::wait_until([&] { return owner.started.load(); }));
        HeldBusLock held(vorn::vorn_global_lock_r);
        qv_test::HangGuard guard("~MailBox with the bus lock held");
        box.reset();
    }
    EXPECT_EQ(owner.calls.load(), 0);
    owner.hold = false;
    EXPECT_TRUE(qv_test::wait_until([&] { return owner.calls.load() == 1; }));
    EXPECT_EQ(owner.last, "999999:peer|MB|");
}

TEST_F(Bus, SetListenAddressMovesTheBus) {
    Inbox in;
    sub("s.*", &in, true, true);
    unsigned short other = qv_test::free_udp_port();
    BusPeer peer2(other);
    ASSERT_EQ(PostOffice::set_listen_address(qv_test::kBusGroup, other), 0);
    unsigned int ip = 0;
    unsigned short p = 0;
    PostOffice::get_listen_address(&ip, &p);
    EXPECT_EQ(p, other);
    peer2.send(BusPeer::make("*", "*", "s.x", ""));
    ASSERT_TRUE(qv_test::wait_until([&] { return in.size() == 1; }));
}

// A UDP socket opened right after the bus socket was closed (on its
// descriptor, most likely) gets every datagram sent to it: no reader left
// behind takes one.
void expect_no_stray_reads() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int kCount = 20;
    for (int i = 0; i < kCount; ++i)
        ::sendto(out, "n", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int got = 0;
    pollfd p{s, POLLIN, 0};
    char c;
    while (got < kCount && ::poll(&p, 1, 1000) == 1 && ::recv(s, &c, 1, 0) == 1) ++got;
    EXPECT_EQ(got, kCount);
    ::close(out);
    ::close(s);
}

// Waits until the reader is back in its receive, as far as a test can tell:
// an answer came and a moment passed.
void reader_idle(BusPeer& peer) {
    ASSERT_EQ(PostOffice::post("", "%IDLE", ""), 0);
    Message m;
    ASSERT_TRUE(peer.receive(&m, "%IDLE"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Shutdown and set_listen_address return with the caller holding the bus
// lock directly, which the reader needs to get back from its receive: the
// reader is left to close the socket it was retired from. Until it does,
// the socket stays open, so no socket opened meanwhile can take its
// descriptor and lose datagrams to the reader.
TEST_F(Bus, ShutdownLeavesTheReaderToCloseItsSocket) {
    const std::vector<int> before = udp_sockets_on(port);
    Inbox in;
    unsigned int id = sub("a", &in, true, true);
    const int bus_fd = bus_socket_on(port, before);
    ASSERT_NE(bus_fd, -1);
    EXPECT_EQ(readers().size(), 1u);
    ASSERT_EQ(PostOffice::unsubscribe(id), 0);
    reader_idle(*peer);
    {
        qv_test::LoggingUnderLoggerLock logging("under the logger lock");
        HeldBusLock held(vorn::vorn_global_lock_r);
        {
            qv_test::HangGuard guard("shutdown with the bus lock held");
            ASSERT_EQ(PostOffice::shutdown(), 0);
        }
        EXPECT_NE(::fcntl(bus_fd, F_GETFD), -1);
        expect_no_stray_reads();
    }
    EXPECT_TRUE(qv_test::wait_until([&] { return ::fcntl(bus_fd, F_GETFD) == -1; }));
    EXPECT_TRUE(qv_test::wait_until([] { return readers().empty(); }));
}

TEST_F(Bus, SetListenAddressLeavesTheOldReaderToCloseItsSocket) {
    const std::vector<int> before = udp_sockets_on(port);
    Inbox in;
    sub("s.*", &in, true, true);
    const int bus_fd = bus_socket_on(port, before);
    ASSERT_NE(bus_fd, -1);
    const std::vector<std::string> old_reader = readers();
    ASSERT_EQ(old_reader.size(), 1u);
    reader_idle(*peer);
    unsigned short other = qv_test::free_udp_port();
    BusPeer peer2(other);
    {
        qv_test::LoggingUnderLoggerLock logging("under the logger lock");
        HeldBusLock held(vorn::vorn_global_lock_r);
        {
            qv_test::HangGuard guard("set_listen_address with the bus lock held");
            ASSERT_EQ(PostOffice::set_listen_address(qv_test::kBusGroup, other), 0);
        }
        EXPECT_NE(::fcntl(bus_fd, F_GETFD), -1);
        expect_no_stray_reads();
    }
    EXPECT_TRUE(qv_test::wait_until([&] { return ::fcntl(bus_fd, F_GETFD) == -1; }));
    std::vector<std::string> now;
    EXPECT_TRUE(qv_test::wait_until([&] {
        now = readers();
        return now.size() == 1 && now[0] != old_reader[0];
    }));
    peer2.send(BusPeer::make("*", "*", "s.x", ""));
    ASSERT_TRUE(qv_test::wait_until([&] { return in.size() == 1; }));
}

// Callbacks may end the bus (a queued one run by dispatch, holding the lock
// twice, in DispatchEdgeCases): a thread-safe delivery, holding no bus lock,
// and the reader itself through a log sink that reacts to a line it writes.
TEST_F(Bus, ShutdownFromADeliveryThread) {
    static std::atomic<int> result{-100};
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe(
                  "stop", "",
                  [](unsigned int, const std::string&, const std::string&, const std::string&,
                     void*) { result = PostOffice::shutdown(); },
                  nullptr, &id, true, true),
              0);
    send_all("stop");
    ASSERT_TRUE(qv_test::wait_until([&] { return result.load() != -100; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(qv_test::wait_until([] { return readers().empty(); }, 500));
}

TEST_F(Bus, ShutdownFromTheReadersOwnLogLine) {
    Inbox in;
    sub("keep", &in, true, true);  // keeps the state while the reader goes on
    static std::atomic<int> result{-100};
    vorn::Logger::LoggingFunction old =
        vorn::Logger::set_log_sink([](const vorn::Logger::Message* r, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (r[i].m_msg.find("Unknown internal message") != std::string::npos)
                    result = PostOffice::shutdown();
        });
    send_all("_stop");
    EXPECT_TRUE(qv_test::wait_until([&] { return result.load() != -100; }));
    EXPECT_TRUE(qv_test::wait_until([&] { return readers().empty(); }));
    vorn::Logger::set_log_sink(old);
    EXPECT_EQ(result.load(), 0);
}

TEST_F(Bus, ForkedChildTakesAFreshDefaultName) {
    if (!qv_test::kForkedChildMayStartThreads)
        GTEST_SKIP() << "the child's bus starts a reader thread";
    // A reply subject draws no answer, so the reader is idle again (waiting
    // in its receive, the bus lock free) soon after the peer sees it: a fork
    // must not copy a lock held by another thread.
    ASSERT_EQ(PostOffice::post("", "%BEFORE.FORK", ""), 0);
    Message m;
    ASSERT_TRUE(peer->receive(&m, "%BEFORE.FORK"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pid_t child = fork();
    if (child == 0) {
        int rc = PostOffice::post("*:*", "FROM.CHILD", "");
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(peer->receive(&m, "FROM.CHILD"));
    EXPECT_EQ(m.src_pid, std::to_string(child));
    std::string fresh = "?" + std::to_string(child) + "unknown";
    EXPECT_EQ(m.src_app.compare(0, fresh.size(), fresh), 0) << m.src_app;
}

// A forked child has no reader of its own: its shutdown neither waits for
// one nor shuts the receiving side of the socket it shares with the parent
// (the parent's reader would then spin on empty reads), whose bus goes on.
TEST_F(Bus, ForkedChildMayShutDownItsCopyOfTheBus) {
    const std::vector<int> before = udp_sockets_on(port);
    Inbox in;
    sub("after.fork", &in, true, true);
    const int bus_fd = bus_socket_on(port, before);
    ASSERT_NE(bus_fd, -1);
    ASSERT_EQ(PostOffice::post("", "%BEFORE.FORK", ""),
              0);  // see ForkedChildTakesAFreshDefaultName
    Message m;
    ASSERT_TRUE(peer->receive(&m, "%BEFORE.FORK"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pid_t child = fork();
    if (child == 0) _exit(PostOffice::shutdown() == 0 ? 0 : 1);
    int status = 0;
    if (!qv_test::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; })) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child's shutdown hangs";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    pollfd p{bus_fd, POLLRDHUP, 0};
    ASSERT_GE(::poll(&p, 1, 0), 0);
    EXPECT_EQ(p.revents & POLLRDHUP, 0);  // its receiving side is not shut
    send_all("after.fork");
    ASSERT_TRUE(qv_test::wait_until([&] { return in.size() == 1; }));
}

// Waits (bounded) for a forked child; its exit code, or -1 when it did not
// end by itself (it is then killed) or ended by a signal.
int child_exit_code(pid_t child) {
    int status = 0;
    if (!qv_test::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fork while another thread holds the bus lock (the reader handling a
// datagram, a user's lock()), in a process that has written no log line: the
// child's first bus call does not wait for a thread it does not have.
TEST_F(Bus, ForkWhileAnotherThreadHoldsTheBusLock) {
    Inbox in;
    sub("held", &in, true, true);
    std::mutex mx;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        PostOffice::lock();
        {
            std::unique_lock<std::mutex> g(mx);
            held = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
        }
        PostOffice::unlock();
    });
    {
        std::unique_lock<std::mutex> g(mx);
        cv.wait(g, [&] { return held; });
    }
    pid_t child = fork();
    if (child == 0) _exit(PostOffice::shutdown() == 0 ? 0 : 1);
    {
        std::lock_guard<std::mutex> g(mx);
        release = true;
        cv.notify_all();
    }
    holder.join();
    EXPECT_EQ(child_exit_code(child), 0);
    send_all("held");
    EXPECT_TRUE(qv_test::wait_until([&] { return in.size() == 1; }));
}

// Lets the reader go idle before a fork (see ForkedChildTakesAFreshDefaultName).
void reader_idle_before_fork(BusPeer& peer) {
    ASSERT_EQ(PostOffice::post("", "%BEFORE.FORK", ""), 0);
    Message m;
    ASSERT_TRUE(peer.receive(&m, "%BEFORE.FORK"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

unsigned short local_port(vorn::sys_socket_t s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// A child of a process whose bus is up has no reader of its own: its first
// bus call brings a bus of its own up, which receives what is addressed to
// the child, while the parent's bus goes on receiving what is addressed to
// the parent.
TEST_F(Bus, ForkedChildSubscribesOnABusOfItsOwn) {
    if (!qv_test::kForkedChildMayStartThreads)
        GTEST_SKIP() << "the child's bus starts a reader thread";
    Inbox parent_in;
    sub("to.parent", &parent_in, true, true);
    reader_idle_before_fork(*peer);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        Inbox in;
        unsigned int id = 0;
        const int rc = PostOffice::subscribe("to.child", "", record, &in, &id, true, true);
        const char c = rc == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        if (rc != 0) _exit(2);
        if (!qv_test::wait_until([&] { return in.size() == 1; }, 10000)) _exit(3);
        _exit(in.at(0).body == "for the child" && parent_in.size() == 0 ? 0 : 4);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    peer->send(BusPeer::make(std::to_string(child), "", "to.child", "for the child"));
    peer->send(BusPeer::make(my_pid(), "", "to.parent", "for the parent"));
    EXPECT_EQ(child_exit_code(child), 0);
    ASSERT_TRUE(qv_test::wait_until([&] { return parent_in.size() == 1; }));
    EXPECT_EQ(parent_in.at(0).body, "for the parent");
}

// A child whose first bus call asks for the notify socket gets one of its
// own (not the parent's) and a bus of its own behind it: a queued delivery
// to the subscription it inherited reaches its dispatch. The parent's notify
// socket and queue go on as before.
TEST_F(Bus, ForkedChildFirstAsksForTheNotifySocket) {
    if (!qv_test::kForkedChildMayStartThreads)
        GTEST_SKIP() << "the child's bus starts a reader thread";
    static Inbox queued;
    sub("to.child", &queued, true, false);
    vorn::sys_socket_t parent_ns = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&parent_ns), 0);
    const unsigned short parent_port = local_port(parent_ns);
    reader_idle_before_fork(*peer);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        vorn::sys_socket_t ns = -1;
        const int rc = PostOffice::get_notify_socket(&ns);
        const char c = rc == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        if (rc != 0) _exit(2);
        if (local_port(ns) == parent_port) _exit(3);
        const bool got = qv_test::wait_until(
            [&] {
                pollfd p{ns, POLLIN, 0};
                if (::poll(&p, 1, 100) == 1) PostOffice::dispatch(0);
                return queued.size() == 1;
            },
            10000);
        _exit(got && queued.at(0).body == "for the child" ? 0 : 4);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    peer->send(BusPeer::make(std::to_string(child), "", "to.child", "for the child"));
    EXPECT_EQ(child_exit_code(child), 0);
    peer->send(BusPeer::make(my_pid(), "", "to.child", "for the parent"));
    ASSERT_EQ(dispatch_when_notified(parent_ns), 0);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.at(0).body, "for the parent");
}

// The notify socket asked for before the bus is first brought up (a service
// without statistics) is kept when the first subscription brings it up.
TEST_F(Bus, NotifySocketAskedForBeforeTheFirstSubscription) {
    vorn::sys_socket_t ns = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
    Inbox in;
    sub("early.notify", &in, true, false);
    vorn::sys_socket_t again = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&again), 0);
    EXPECT_EQ(again, ns);
    send_all("early.notify", "x");
    ASSERT_EQ(dispatch_when_notified(ns), 0);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in.at(0).body, "x");
}

// A sink of the reader's own lines ends the whole bus while the reader is
// delivering a datagram (a negative acknowledgement's line) or answering
// "_HELP" (its line for a subscription): the reader touches nothing of the
// ended state and leaves.
TEST_F(Bus, ReaderDeliveringWhenItsOwnLineEndsTheBus) {
    for (const char* subject : {"ends.bus", "_HELP"}) {
        SCOPED_TRACE(subject);
        pid_t child = fork();
        if (child == 0) {
            static unsigned int ids[2];
            static std::atomic<int> ended{0};
            Inbox in;
            PostOffice::subscribe("ends.bus", "", record, &in, &ids[0], false, true);
            PostOffice::subscribe("ends.bus", "", record, &in, &ids[1], false, false);
            vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
            vorn::Logger::set_debug(vorn::DEB_OUTPUT, "POSTOFFICE");
            vorn::Logger::set_log_sink([](const vorn::Logger::Message* r, size_t n) {
                for (size_t i = 0; i < n; ++i)
                    if ((r[i].m_msg.find("post() sock:") != std::string::npos ||
                         r[i].m_msg.find("PO:ENDS.BUS") != std::string::npos) &&
                        ended.exchange(1) == 0) {
                        PostOffice::shutdown();
                        PostOffice::unsubscribe(ids[0]);
                        PostOffice::unsubscribe(ids[1]);
                    }
            });
            BusPeer p(PostOffice::listen_port);
            p.send(BusPeer::make(my_pid(), "", subject, ""));
            const bool gone = qv_test::wait_until([] { return readers().empty(); }, 10000);
            unsigned int id = 0;
            _exit(gone && PostOffice::subscribe("x", "", record, nullptr, &id, true, true) == -1
                      ? 0
                      : 1);
        }
        EXPECT_EQ(child_exit_code(child), 0);
    }
}

// A synchronous callback forks: the child comes back into dispatch, where
// the rest of the queue is the parent's, which runs it; the child does not.
struct ForkingDispatch {
    pid_t parent = 0;
    bool forked_here = false;  // in the child
    std::vector<std::string> ran;
};
ForkingDispatch s_forking;

void fork_or_record(unsigned int, const std::string&, const std::string&, const std::string& body,
                    void*) {
    s_forking.ran.push_back(body);
    if (body == "fork" && fork() == 0) s_forking.forked_here = true;
}

TEST_F(Bus, CallbackThatForksLeavesTheRestOfTheQueueToTheParent) {
    s_forking.parent = getpid();
    unsigned int id = 0;
    ASSERT_EQ(PostOffice::subscribe("forks", "", fork_or_record, nullptr, &id, true, false), 0);
    vorn::sys_socket_t ns = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
    send_all("forks", "fork");
    send_all("forks", "after");
    ASSERT_TRUE(qv_test::wait_until([&] {
        pollfd p{ns, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }));
    reader_idle_before_fork(*peer);  // both datagrams read and queued
    PostOffice::dispatch(0);
    if (s_forking.forked_here) _exit(s_forking.ran == std::vector<std::string>{"fork"} ? 0 : 1);
    int status = 0;
    ASSERT_TRUE(qv_test::wait_until([&] { return waitpid(-1, &status, WNOHANG) > 0; }, 10000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child ran the parent's queue";
    EXPECT_EQ(s_forking.ran, (std::vector<std::string>{"fork", "after"}));
}

// Child: serves "ECHO.*" until told to stop; answers with reply().
void echo(unsigned int, const std::string& from, const std::string& subj, const std::string& body,
          void*) {
    PostOffice::reply(from, subj, "pong:" + body);
}

TEST_F(Bus, TwoProcessesRequestAndReply) {
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    pid_t child = fork();
    if (child == 0) {
        unsigned int id = 0;
        PostOffice::set_application_name("echoer");
        int rc = PostOffice::subscribe("echo.*", "echo", echo, nullptr, &id, true, true);
        char c = rc == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(stop[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    Inbox replies;
    sub("%REPLY.>", &replies, true, true);
    ASSERT_EQ(PostOffice::post("*:ECHOER", "echo.ping", "1"), 0);
    ASSERT_EQ(PostOffice::post(std::to_string(child) + ":", "echo.ping", "2"), 0);
    ASSERT_TRUE(qv_test::wait_until([&] { return replies.size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(replies.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        Delivery d = replies.at(i);
        EXPECT_EQ(d.subj, "%REPLY.ACK.ECHO.PING");
        EXPECT_EQ(d.from, std::to_string(child) + ":echoer");
    }
    EXPECT_EQ(replies.at(0).body + replies.at(1).body == "pong:1pong:2" ||
                  replies.at(0).body + replies.at(1).body == "pong:2pong:1",
              true);
    (void)!write(stop[1], "x", 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
