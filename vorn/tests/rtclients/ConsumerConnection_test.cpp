// The consumer connection's queues and notify bytes, open and close, the
// statistics line, and the communication thread's main loop on an attached
// loopback socket: requests out, messages in, keepalives, the idle drop, the
// server going away, close waking the application, lost framing against the
// record server (dropped, reported, the next connection read from a clean
// inflate stream), and KILL ending the process.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "rt_record_server.h"
#include "rt_wire_test_bytes.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace {

using qv_test::Bytes;
using qv_test::to_hex;
using rt_wire_test::body_of;
using rt_wire_test::chunk_of;
using rt_wire_test::frame_of;
using vorn::ConsumerConnection;
using vorn::RT_Message;
using vorn::RT_RequestRep;

std::string ccq_line(const RT_Message& m) {
    int len = 0;
    const char* k = m.get_key(&len);
    std::string out(k, size_t(len));
    out += " " + std::to_string(int(m.get_error()));
    int dlen = 0;
    const char* d = m.get_error_description(&dlen);
    if (dlen > 0) out += " " + std::string(d, size_t(dlen));
    return out;
}

Bytes ccq_chunked_frame(char type, const RT_Message& m) {
    const Bytes f = frame_of(type, body_of(m));
    return chunk_of(unsigned(f.size()), f);
}

void ccq_count_call(void* closure) { ++*static_cast<int*>(closure); }

// ---- queues and notify bytes (no thread) -------------------------------------

class ConsumerConnQueues : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, vorn::sys_tcp_pipe_open(&m_conn.app_comm_sock, &m_conn.thrd_comm_sock, false));
    }
    std::pair<unsigned long, unsigned long> on_thread_end() {
        return vorn::drain_notify_sock(m_conn.thrd_comm_sock);
    }
    std::pair<unsigned long, unsigned long> on_app_end() {
        return vorn::drain_notify_sock(m_conn.app_comm_sock);
    }
    ConsumerConnection m_conn;
};

TEST_F(ConsumerConnQueues, RequestsWakeTheThreadOncePerEmptyQueue) {
    RT_RequestRep watch;
    watch.tag = 7;
    watch.service = "IDN";
    watch.key = "A.B";
    watch.options = "o";
    watch.auth_token = "t";
    m_conn.add_request(&watch);
    m_conn.add_cancel(7);
    EXPECT_EQ(std::make_pair(0ul, 1ul), on_thread_end());
    ASSERT_EQ(2u, m_conn.requests.list.size());
    const RT_RequestRep* copy = m_conn.requests.list.front();
    EXPECT_NE(&watch, copy);
    EXPECT_EQ(to_hex(body_of(watch)), to_hex(body_of(*copy)));
    RT_RequestRep cancel;
    cancel.tag = 7;
    cancel.type = vorn::RT_Request::REQUEST_TYPE_CANCEL;
    EXPECT_EQ(to_hex(body_of(cancel)), to_hex(body_of(*m_conn.requests.list.back())));

    // Taken by the thread: the next request wakes it again.
    m_conn.requests.clear();
    std::list<RT_RequestRep*> batch = {new RT_RequestRep, new RT_RequestRep};
    m_conn.add_requests(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(2u, m_conn.requests.list.size());
    m_conn.add_cancel(1);
    EXPECT_EQ(std::make_pair(0ul, 1ul), on_thread_end());
}

TEST_F(ConsumerConnQueues, MessagesNotifyTheApplicationOnTheFirstOnly) {
    int calls = 0;
    int other = 0;
    EXPECT_EQ(nullptr,
              m_conn.set_notify_function(&ccq_count_call, &other, nullptr, nullptr, nullptr));
    void* old_closure = nullptr;
    EXPECT_EQ(&ccq_count_call,
              m_conn.set_notify_function(&ccq_count_call, &calls, nullptr, nullptr, &old_closure));
    EXPECT_EQ(&other, old_closure);

    m_conn.post_control_msg(
        ConsumerConnection::make_control_msg("CONNECTED", vorn::RT_NO_ERROR, "x"));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(std::make_pair(1ul, 1ul), on_app_end());
    m_conn.post_control_msg(ConsumerConnection::make_control_msg(
        "DISCONNECTED", static_cast<vorn::rt_errno>(110), "Idle Connection Timeout"));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(std::make_pair(0ul, 0ul), on_app_end());
    EXPECT_EQ(2u, m_conn.get_num_messages());

    std::list<RT_Message*> got;
    m_conn.get_messages(got);
    EXPECT_EQ(0u, m_conn.get_num_messages());
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("CONNECTED 0", ccq_line(*got.front()));
    EXPECT_EQ(0, got.front()->get_tag());
    EXPECT_EQ("DISCONNECTED 110 Idle Connection Timeout", ccq_line(*got.back()));
    for (RT_Message* m : got) delete m;

    // Emptied by the dispatch: the next message notifies again; none does
    // once the function is switched off, but the byte still comes.
    std::list<RT_Message*> none;
    m_conn.push_messages_and_notify(none, 0);
    EXPECT_EQ(std::make_pair(0ul, 0ul), on_app_end());
    m_conn.set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
    m_conn.post_control_msg(new RT_Message);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(std::make_pair(1ul, 1ul), on_app_end());
}

// Whatever the number of messages handed over at once, the byte is 1.
TEST_F(ConsumerConnQueues, TheNotifyByteIsAlwaysOne) {
    for (size_t n : {size_t(2), size_t(256), size_t(513)}) {
        std::list<RT_Message*> batch;
        for (size_t i = 0; i < n; ++i) batch.push_back(new RT_Message);
        m_conn.push_messages_and_notify(batch, n);
        EXPECT_EQ(std::make_pair(1ul, 1ul), on_app_end()) << n;
        std::list<RT_Message*> got;
        m_conn.get_messages(got);
        EXPECT_EQ(n, got.size());
        for (RT_Message* m : got) delete m;
    }
}

// A notify call made on an application thread marks the thread as inside
// that connection's function only while the function runs: not after it
// threw, and not for a connection made, inside it, where the notified one
// was destroyed (a disconnect there would be refused).
struct NotifyMarkCase {
    alignas(ConsumerConnection) unsigned char store[sizeof(ConsumerConnection)];
    bool throws = false;
    bool inside = false;
    bool fresh_inside = true;
};

void notify_mark_fn(void* closure) {
    NotifyMarkCase* k = static_cast<NotifyMarkCase*>(closure);
    ConsumerConnection* conn = reinterpret_cast<ConsumerConnection*>(k->store);
    k->inside = conn->in_notify_function();
    if (k->throws) throw std::runtime_error("from the notify function");
    conn->~ConsumerConnection();
    k->fresh_inside = (new (k->store) ConsumerConnection)->in_notify_function();
}

TEST(ConsumerConnNotifyMark, LastsOnlyWhileTheFunctionRunsForThatConnection) {
    for (bool throws : {false, true}) {
        NotifyMarkCase k;
        k.throws = throws;
        ConsumerConnection* conn = new (k.store) ConsumerConnection;
        const vorn::NotifyCall call{conn, &notify_mark_fn, &k};
        if (throws)
            EXPECT_THROW(call.run(), std::runtime_error);
        else
            call.run();
        EXPECT_TRUE(k.inside) << throws;
        ConsumerConnection* now = reinterpret_cast<ConsumerConnection*>(k.store);
        EXPECT_FALSE(now->in_notify_function()) << throws;
        if (!throws) {
            EXPECT_FALSE(k.fresh_inside);
        }
        now->~ConsumerConnection();
    }
}

TEST_F(ConsumerConnQueues, OpenWithoutServersAndCloseWhenClosed) {
    ConsumerConnection fresh;
    EXPECT_EQ(-1, fresh.getFD());
    EXPECT_EQ(vorn::RT_NO_ERROR, fresh.close(true));
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(vorn::RT_E_INVAL, fresh.open(true, nullptr));
    EXPECT_EQ((std::vector<std::string>{"RT: ConsumerConnection::open() no host name assigned"}),
              log.snapshot());
    EXPECT_FALSE(fresh.opened);
}

TEST_F(ConsumerConnQueues, StatisticsLine) {
    m_conn.on_clear_stats(0);
    std::ostringstream idle;
    m_conn.on_print_stats(idle, 0, 10);
    EXPECT_EQ("host= fd=4294967295 read=0 written=0 bps(R/W)= 0/0\n", idle.str());

    m_conn.lock();
    m_conn.set_current_connection(std::unique_ptr<vorn::RT_ConnectionProtocol>(
        vorn::RT_ConnectionProtocol::create("feed.example.invalid:7001", "u", "p")));
    m_conn.unlock();
    m_conn.server_bytes_read = 1000;
    m_conn.server_bytes_written = 250;
    std::ostringstream first;
    m_conn.on_print_stats(first, 0, 4);
    EXPECT_EQ(
        "host=feed.example.invalid:7001 fd=4294967295 read=1000 written=250 bps(R/W)= 2000/500\n",
        first.str());
    m_conn.server_bytes_read = 1100;
    std::ostringstream second;
    m_conn.on_print_stats(second, 0, 8);
    EXPECT_EQ(
        "host=feed.example.invalid:7001 fd=4294967295 read=1100 written=250 bps(R/W)= 100/0\n",
        second.str());
}

// ---- the communication thread on an attached socket ---------------------------

// An open connection attached to one end of a loopback pair; the test plays
// the server on the other end and the application on getFD().
class ConsumerConnThread : public ::testing::Test {
protected:
    void SetUp() override {
        m_conn.connect_retry_timer_param = 1;
        m_conn.max_idle_time_allowed_param = 1;
        m_conn.connect_wait_time_param = 5;  // whole seconds: 1 can end at once
    }
    void TearDown() override {
        m_conn.close(false);
        vorn::sys_close_socket(m_peer);
    }
    // With small socket buffers, little waits in the kernel between the
    // connection and the test's end.
    void attach_and_open(bool small_buffers = false) {
        vorn::sys_socket_t client = -1;
        ASSERT_EQ(0, vorn::sys_tcp_pipe_open(&client, &m_peer, false));
        ASSERT_EQ(0, vorn::sys_so_set_blocking(m_peer, true));
        if (small_buffers) {
            ASSERT_EQ(0, vorn::sys_so_set_send_size(client, 4096));
            ASSERT_EQ(0, vorn::sys_so_set_recv_size(client, 4096));
            ASSERT_EQ(0, vorn::sys_so_set_send_size(m_peer, 4096));
            ASSERT_EQ(0, vorn::sys_so_set_recv_size(m_peer, 4096));
        }
        ASSERT_EQ(vorn::RT_NO_ERROR, m_conn.set_connection_info(
                                         "&attach_socket&", std::to_string(client).c_str(), ""));
        ASSERT_EQ(vorn::RT_NO_ERROR, m_conn.open(true, nullptr));
        EXPECT_EQ((std::vector<std::string>{"CONNECTED 0"}), wait_messages(1, 2000));
    }
    // Waits on the application's end as a dispatch does until `n` messages
    // were taken or `ms` passed.
    std::vector<std::string> wait_messages(size_t n, int ms) {
        std::vector<std::string> out;
        const vorn::sys_socket_t fd = m_conn.getFD();
        for (int waited = 0; out.size() < n && waited < ms; waited += 50) {
            int ready = 0;
            vorn::sys_poll1(fd, vorn::SYS_POLL_READ, &ready, 50);
            m_conn.drain_notify();
            std::list<RT_Message*> got;
            m_conn.get_messages(got);
            for (RT_Message* m : got) {
                out.push_back(ccq_line(*m));
                delete m;
            }
        }
        return out;
    }
    Bytes peer_read(size_t n, int ms = 2000) {
        Bytes out(n);
        int got = 0;
        vorn::sys_read_complete(m_peer, out.data(), int(n), &got, ms);
        out.resize(size_t(got));
        return out;
    }
    void peer_send(const Bytes& b) {
        int n = 0;
        ASSERT_EQ(0, vorn::sys_write_complete(m_peer, b.data(), int(b.size()), &n));
    }
    // User "ann", password "pw".
    static rt_peer::LoginScript ccq_script() {
        rt_peer::LoginScript script;
        script.user = "ann";
        script.password = "pw";
        return script;
    }
    // Starts the server and opens the connection to it, logged in.
    void open_on(rt_peer::RecordServer& server) {
        ASSERT_TRUE(server.start());
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  m_conn.set_connection_info(server.host().c_str(), "ann", "pw"));
        ASSERT_EQ(vorn::RT_NO_ERROR, m_conn.open(true, nullptr));
        EXPECT_EQ((std::vector<std::string>{"CONNECTED 0"}), wait_messages(1, 2000));
        ASSERT_TRUE(server.wait_connected(2000));
    }

    ConsumerConnection m_conn;
    vorn::sys_socket_t m_peer = -1;
};

TEST_F(ConsumerConnThread, RequestsOutMessagesInAndTheServerGoingAway) {
    struct Hooks {
        static void create(void* c) { ++static_cast<int*>(c)[0]; }
        static void destroy(void* c) { ++static_cast<int*>(c)[1]; }
    };
    int counts[2] = {0, 0};
    m_conn.set_notify_function(nullptr, counts, &Hooks::create, &Hooks::destroy, nullptr);
    // No keepalive request may come between the frames this test reads: the
    // idle time is counted in whole seconds, so 1 s can pass at once.
    m_conn.max_idle_time_allowed_param = 60;
    attach_and_open();
    EXPECT_EQ(vorn::RT_NO_ERROR, m_conn.open(true, nullptr));  // already open

    RT_RequestRep watch;
    watch.tag = 3;
    watch.service = "IDN";
    watch.key = "IBM.N";
    m_conn.add_request(&watch);
    const Bytes frame = frame_of('Q', body_of(watch));
    EXPECT_EQ(to_hex(chunk_of(unsigned(frame.size()), frame)), to_hex(peer_read(frame.size() + 2)));

    RT_Message image;
    image.set_tag(3);
    image.set_key("IBM.N");
    image.append(22, "101.5");
    RT_Message ka;
    ka.set_key("KA_REQ");
    ka.set_permissions("u:h");
    peer_send(qv_test::concat({ccq_chunked_frame('R', image), ccq_chunked_frame('C', ka)}));
    EXPECT_EQ((std::vector<std::string>{"IBM.N 0"}), wait_messages(1, 2000));
    RT_Message resp;
    resp.set_key("KA_RESP");
    resp.set_permissions("u:h");
    EXPECT_EQ(to_hex(ccq_chunked_frame('C', resp)),
              to_hex(peer_read(ccq_chunked_frame('C', resp).size())));

    vorn::sys_close_socket(m_peer);
    m_peer = -1;
    EXPECT_EQ((std::vector<std::string>{"DISCONNECTED 32 Error during read"}),
              wait_messages(1, 2000));
    m_conn.close(false);
    EXPECT_EQ(1, counts[0]);
    EXPECT_EQ(1, counts[1]);
}

// The notify pair is the connection's own: a program the process starts
// holds neither end.
TEST_F(ConsumerConnThread, NotifyPairIsCloseOnExec) {
    attach_and_open();
    for (vorn::sys_socket_t fd : {m_conn.app_comm_sock, m_conn.thrd_comm_sock})
        EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST_F(ConsumerConnThread, SilentServerGetsKeepalivesThenTheIdleDrop) {
    attach_and_open();
    // The attached descriptor's user text is gone: the permissions are ":"
    // and the host text.
    RT_Message ka;
    ka.set_key("KA_REQ");
    ka.set_permissions(":&attach_socket&");
    const Bytes expected = ccq_chunked_frame('C', ka);
    EXPECT_EQ(to_hex(expected), to_hex(peer_read(expected.size(), 3000)));
    EXPECT_EQ((std::vector<std::string>{"DISCONNECTED 110 Idle Connection Timeout"}),
              wait_messages(1, 5000));
}

TEST_F(ConsumerConnThread, CloseWakesTheApplicationAndResetsTheConnection) {
    attach_and_open();
    {
        vorn::ScopedLock<ConsumerConnection> guard(m_conn);
        m_conn.connect_retry_timer_curr = 7;
    }
    {
        vorn::ScopedLock<vorn::RequestQueue> guard(m_conn.requests);
        m_conn.requests.list.push_back(new RT_RequestRep);  // never sent: no notify
    }
    m_conn.post_control_msg(new RT_Message);
    EXPECT_EQ(vorn::RT_NO_ERROR, m_conn.close(true));
    EXPECT_FALSE(m_conn.opened);
    EXPECT_EQ(1, m_conn.connect_retry_timer_curr);
    EXPECT_EQ(0u, m_conn.get_num_messages());
    EXPECT_TRUE(m_conn.requests.list.empty());
    EXPECT_EQ(-1, m_conn.server_sock);
    EXPECT_EQ(std::make_pair(0ul, 0ul), vorn::drain_notify_sock(m_conn.app_comm_sock));
    EXPECT_EQ(std::make_pair(0ul, 0ul), vorn::drain_notify_sock(m_conn.thrd_comm_sock));

    // The attached descriptor was used once: a synchronous open now fails
    // without a thread, and the next asynchronous one keeps trying.
    RT_Message result;
    EXPECT_EQ(vorn::RT_E_INVAL, m_conn.open(false, &result));
    EXPECT_EQ("DISCONNECTED -59 waiting for new socket attachment", ccq_line(result));
    EXPECT_FALSE(m_conn.opened);
}

// ---- bounds against a fast server and one that does not read ----------------

// A frame stream cut into plain chunks of at most 2047 bytes.
Bytes ccq_plain_chunks(const Bytes& stream) {
    Bytes out;
    for (size_t at = 0; at < stream.size(); at += 2047) {
        const size_t n = std::min<size_t>(2047, stream.size() - at);
        const Bytes c =
            chunk_of(unsigned(n), Bytes(stream.begin() + long(at), stream.begin() + long(at + n)));
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

size_t ccq_count(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(ConsumerConnThread, FullQueuePausesTheReaderUntilTheApplicationTakesHalf) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    m_conn.max_queued_messages = 100;
    attach_and_open();
    const int total = 3000;
    Bytes stream;
    for (int i = 0; i < total; ++i) {
        RT_Message m;
        m.set_tag(1);
        m.set_key(std::to_string(i).c_str());
        const Bytes f = frame_of('R', body_of(m));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    peer_send(ccq_plain_chunks(stream));

    // The queue fills to its bound and stays there: the rest waits unread.
    for (int waited = 0; m_conn.num_queue_pauses.load() == 0 && waited < 2000; waited += 10)
        vorn::sys_thread_sleep(10);
    EXPECT_EQ(1u, m_conn.num_queue_pauses.load());
    EXPECT_EQ(100u, m_conn.get_num_messages());

    // Taken in pieces of 60: every message arrives once, in order, and
    // every pause logs one line.
    std::vector<int> keys;
    for (int waited = 0; keys.size() < size_t(total) && waited < 10000; waited += 10) {
        int ready = 0;
        vorn::sys_poll1(m_conn.getFD(), vorn::SYS_POLL_READ, &ready, 10);
        m_conn.drain_notify();
        std::list<RT_Message*> got;
        m_conn.take_messages(got, 60);
        EXPECT_LE(m_conn.get_num_messages(), 100u);
        for (RT_Message* m : got) {
            int len = 0;
            const char* k = m->get_key(&len);
            keys.push_back(std::stoi(std::string(k, size_t(len))));
            delete m;
        }
    }
    ASSERT_EQ(size_t(total), keys.size());
    for (int i = 0; i < total; ++i) ASSERT_EQ(i, keys[size_t(i)]);
    EXPECT_GE(m_conn.num_queue_pauses.load(), 1u);
    EXPECT_EQ(m_conn.num_queue_pauses.load(),
              ccq_count(log.snapshot(),
                        " messages wait for dispatch; reading from the server "
                        "paused until the application takes half of them"));
}

TEST_F(ConsumerConnThread, ServerNotReadingPausesTheReaderThenLosesTheConnection) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    const size_t bound = 64 * 1024;
    m_conn.max_unsent_bytes = bound;
    attach_and_open(true);
    // Keepalive requests of 30,000-byte permissions, each answered with a
    // response of the same size, from a server that reads nothing.
    RT_Message ka;
    ka.set_key("KA_REQ");
    const std::string perm(30000, 'p');
    ka.set_permissions(perm.c_str(), int(perm.size()));
    const Bytes frame = frame_of('C', body_of(ka));
    const Bytes one = ccq_plain_chunks(frame);
    const size_t count = 200;  // 6 MB
    ASSERT_EQ(0, vorn::sys_so_set_blocking(m_peer, false));
    size_t sent = 0;
    const size_t total = one.size() * count;
    // Writes until the connection has paused its reading and then taken
    // nothing for 500 ms: a loaded machine may leave its thread unscheduled
    // for longer than that before the pause (20 s at most in all).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int idle = 0;  // ms without a byte taken, counted from the pause
    while (sent < total && idle < 500 && std::chrono::steady_clock::now() < give_up) {
        const size_t at = sent % one.size();
        int n = 0;
        // Without the broken-pipe signal: a dropped connection fails the case
        // here rather than killing the process.
        const int rc = vorn::sys_write_socket(m_peer, one.data() + at, int(one.size() - at), &n);
        if (n > 0) {
            sent += size_t(n);
            idle = 0;
        } else if (rc != 0 && rc != vorn::SYS_ERROR_EWOULDBLOCK && rc != vorn::SYS_ERROR_EINTR) {
            FAIL() << "the connection dropped while the server wrote (error " << rc << ", " << sent
                   << " sent, " << idle << " ms idle)";
        } else {
            int ready = 0;
            vorn::sys_poll1(m_peer, vorn::SYS_POLL_WRITE, &ready, 50);
            if (m_conn.num_output_pauses.load() != 0) idle += ready != 0 ? 0 : 50;
        }
    }
    EXPECT_GE(idle, 500) << "the connection went on taking bytes (" << sent << " sent)";
    // From its pause on the connection reads nothing more (its thread may
    // have been unscheduled for the writer's 500 ms and read on afterwards).
    const uint64_t read_at_pause = m_conn.server_bytes_read.load();
    EXPECT_LT(sent, total / 4);
    EXPECT_EQ(1u, m_conn.num_output_pauses.load());
    {
        vorn::ScopedLock<ConsumerConnection> guard(m_conn);
        EXPECT_GT(m_conn.unsent_bytes(), bound);
        EXPECT_LE(m_conn.unsent_bytes(), bound + one.size());
    }
    // The idle limit (4 s here) without the server taking a byte.
    EXPECT_EQ((std::vector<std::string>{"DISCONNECTED 110 server not reading"}),
              wait_messages(1, 8000));
    EXPECT_EQ(read_at_pause, m_conn.server_bytes_read.load())
        << "the connection read from the server after its pause";
    EXPECT_EQ(1u, ccq_count(log.snapshot(),
                            " bytes wait for the server; reading from it paused "
                            "until it takes half of them (pause 1)"));
}

// ---- against the record server ---------------------------------------------

TEST_F(ConsumerConnThread, RecordServerRequestsCompressedInputAndReconnect) {
    rt_peer::RecordServer server(ccq_script());
    ASSERT_NO_FATAL_FAILURE(open_on(server));

    RT_RequestRep watch;
    watch.tag = 11;
    watch.service = "IDN";
    watch.key = "VOD.L";
    m_conn.add_request(&watch);
    // On a loaded machine the 1-s keepalive request may reach the server
    // first: the request is the first 'Q' frame.
    std::vector<rt_peer::ReceivedFrame> frames;
    for (int waited = 0; waited < 2000; waited += 20) {
        frames = server.frames();
        if (std::any_of(frames.begin(), frames.end(),
                        [](const rt_peer::ReceivedFrame& f) { return f.type == 'Q'; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto got = std::find_if(frames.begin(), frames.end(),
                                  [](const rt_peer::ReceivedFrame& f) { return f.type == 'Q'; });
    ASSERT_NE(frames.end(), got);
    EXPECT_EQ(to_hex(frame_of('Q', body_of(watch))),
              to_hex(Bytes(got->raw.begin(), got->raw.end())));

    const RT_Message image = rt_peer::RecordServer::data_message(
        11, "VOD.L", true, {{22, "101.5"}, {25, std::string(3000, 'x')}});
    const RT_Message update =
        rt_peer::RecordServer::data_message(11, "VOD.L", false, {{22, "102"}});
    server.send_message(image, rt_peer::Chunking::Deflate);
    server.send_message(update, rt_peer::Chunking::Deflate);
    std::vector<RT_Message> msgs;
    for (int waited = 0; msgs.size() < 2 && waited < 2000; waited += 50) {
        int ready = 0;
        vorn::sys_poll1(m_conn.getFD(), vorn::SYS_POLL_READ, &ready, 50);
        m_conn.drain_notify();
        std::list<RT_Message*> taken;
        m_conn.get_messages(taken);
        for (RT_Message* m : taken) {
            msgs.push_back(*m);
            delete m;
        }
    }
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ(to_hex(body_of(image)), to_hex(body_of(msgs[0])));
    EXPECT_EQ(to_hex(body_of(update)), to_hex(body_of(msgs[1])));

    // RECONNECT with a 1-s delay: the application hears of the drop, and the
    // next cycle logs in again.
    server.send_reconnect(1);
    EXPECT_EQ((std::vector<std::string>{"RECONNECTING 0", "DISCONNECTED -61 Error during read",
                                        "CONNECTED 0"}),
              wait_messages(3, 4000));
    EXPECT_EQ(2, server.connections());
}

TEST_F(ConsumerConnThread, RecordServerLostFramingDropsAndTheNextConnectionStartsClean) {
    rt_peer::RecordServer server(ccq_script());
    ASSERT_NO_FATAL_FAILURE(open_on(server));
    const RT_Message update =
        rt_peer::RecordServer::data_message(11, "VOD.L", false, {{22, "102"}});
    server.send_message(update, rt_peer::Chunking::Deflate);
    EXPECT_EQ((std::vector<std::string>{"VOD.L 0"}), wait_messages(1, 2000));

    // A compressed piece that does not continue the stream: nothing behind it
    // can be read, so the connection is dropped and reported with zlib's own
    // code (Z_DATA_ERROR).
    server.send_raw(std::string("\x08\x03\xFF\xFF\xFF", 5));
    EXPECT_EQ((std::vector<std::string>{"DISCONNECTED -3 Error during read", "CONNECTED 0"}),
              wait_messages(2, 4000));
    EXPECT_EQ(2, server.connections());
    // The next connection's compressed stream is read from its start.
    server.send_message(update, rt_peer::Chunking::Deflate);
    EXPECT_EQ((std::vector<std::string>{"VOD.L 0"}), wait_messages(1, 2000));
}

// ---- KILL ------------------------------------------------------------------

const char kCcqKillDirVar[] = "QV_CC_KILL_LOG_DIR";

class ConsumerConnKill : public ConsumerConnThread {
protected:
    void SetUp() override {
        ConsumerConnThread::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* inherited = std::getenv(kCcqKillDirVar);
        if (inherited != nullptr) {
            m_dir_name = inherited;
        } else {
            m_dir.reset(new qv_test::TempDir);
            m_dir_name = m_dir->str();
            setenv(kCcqKillDirVar, m_dir_name.c_str(), 1);
        }
        m_log = m_dir_name + "/cc_kill.log";
    }
    void TearDown() override {
        ConsumerConnThread::TearDown();
        unsetenv(kCcqKillDirVar);
    }
    // In the dying process: the server sends KILL while this thread waits on
    // the connection as a dispatch does.
    void die() {
        vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        if (vorn::Logger::open(m_log, false) != 0) std::exit(3);
        attach_and_open();
        RT_Message kill;
        kill.set_key("KILL");
        kill.set_error(static_cast<vorn::rt_errno>(5), "maintenance");
        peer_send(ccq_chunked_frame('C', kill));
        wait_messages(1, 2000);
        std::exit(4);  // not reached when the KILL ends the process
    }

    std::unique_ptr<qv_test::TempDir> m_dir;
    std::string m_dir_name;
    std::string m_log;
};

TEST_F(ConsumerConnKill, KillEndsTheProcessWithStatusZeroAndFlushesTheLog) {
    EXPECT_EXIT(die(), ::testing::ExitedWithCode(0), "");
    std::ifstream in(m_log);
    std::stringstream content;
    content << in.rdbuf();
    const std::string all = content.str();
    size_t at = 0;
    for (const char* t :
         {"Received a KILL message\n", "KILL reason: maintenance; err: 5\n", "Exiting\n"}) {
        const size_t found = all.find(t, at);
        ASSERT_NE(std::string::npos, found) << t << " in:\n" << all;
        at = found;
    }
}

}  // namespace
