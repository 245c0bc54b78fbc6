// The second-generation publisher against the loopback router: LOGIN and
// the service control frames with their exact bytes, the connection reports,
// request routing with its INFO texts, tags ended by closed messages, loss
// and the automatic reconnection that enables every service again, output
// held while the connection is down, partial writes, compressed input, bad
// bodies that cost their frame only, lost framing that closes and reports the
// connection, the keepalive answer and the KILL that ends the process.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "qv_test_util.h"
#include "rt_router.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rtclients/vorn_RT_Publisher2.h"
#include "vorn/rtclients/vorn_RT_Publisher2Impl.h"

using vorn::RT_Message;
using vorn::RT_Publisher2;
using vorn::RT_Request;

namespace {

const int kP2DelayMs = 300;
const int kP2Wait = 3000;

// 'R', 16 bytes: tag 0, no flags, key "LOGIN", no fields.
const char kP2LoginFrame[] = "52 00 00 10 00 00 00 00 00 66 00 05 4C 4F 47 49 4E 00 01 00";
// 'R', 33 bytes: tag 0, key "SERVICE_ENABLE", 9000 "A", 9001 "i".
const char kP2EnableA[] =
    "52 00 00 21 00 00 00 00 00 66 00 0E 53 45 52 56 49 43 45 5F 45 4E 41 42 4C 45 "
    "00 09 02 28 23 29 23 01 41 01 69";
// 'R', 23 bytes: tag 7, closed, key "IBM", field 300 "101.25".
const char kP2ClosedIbm[] =
    "52 00 00 17 00 00 00 07 40 66 00 03 49 42 4D 00 0A 01 2C 01 06 31 30 31 2E 32 35";

std::string p2_hex(const std::string& raw) {
    return qv_test::to_hex(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// One call of a request callback.
struct P2Call {
    std::string service;
    int tag;
    int type;
    std::string key;
    void* closure_seen;
};

// What the publisher's callbacks saw. A request callback stores `this` as
// the tag's value, so a later call for the tag shows whether it came back.
struct P2Seen {
    std::vector<std::string> reports;  // "CONNECTED" / "DISCONNECTED" (key, flag checked)
    std::vector<P2Call> calls;

    // A report carries its key only: no fields, no error, no flags.
    static void on_ctrl(bool connected, const RT_Message* control, void* closure) {
        const std::string key = control->get_key();
        EXPECT_EQ(connected, key == "CONNECTED");
        EXPECT_TRUE(connected || key == "DISCONNECTED") << key;
        EXPECT_EQ(0, control->count());
        EXPECT_EQ(0, int(control->get_error()));
        EXPECT_EQ(std::string(), control->get_error_description());
        EXPECT_EQ(0, int(control->get_flags()));
        EXPECT_EQ(0, control->get_tag());
        static_cast<P2Seen*>(closure)->reports.push_back(key);
    }
    static void on_req(int tag, const RT_Request* req, void* service_closure, void** tag_closure) {
        P2Seen* seen = static_cast<P2Seen*>(service_closure);
        EXPECT_EQ(tag, req->get_tag());
        seen->calls.push_back({req->get_service(), tag, static_cast<int>(req->get_type()),
                               req->get_key(), *tag_closure});
        *tag_closure = seen;
    }
};

// Every connection report with its flag and error code.
struct P2Report {
    bool connected;
    std::string key;
    int error;
};

void p2_record_report(bool connected, const RT_Message* control, void* closure) {
    static_cast<std::vector<P2Report>*>(closure)->push_back(
        {connected, control->get_key(), static_cast<int>(control->get_error())});
}

// Two watches of service "A" in one frame stream: tag 1 "IBM" again (refused
// while tag 1 is open, which ends the pass) and tag 2 "OLD" behind it.
std::string p2_watch_ibm_again_then_old() {
    std::string frames;
    for (const auto& tk : {std::make_pair(1, "IBM"), std::make_pair(2, "OLD")}) {
        RT_Request req(RT_Request::REQUEST_TYPE_WATCH, "A", tk.second, "", "");
        req.rep->tag = tk.first;
        rt_peer::append_request_frame(&frames, req);
    }
    return frames;
}

rt_peer::RouterOptions p2_small_buffers() {
    rt_peer::RouterOptions opts;
    opts.recv_buffer = 4096;
    return opts;
}

class Publisher2Test : public ::testing::Test {
protected:
    Publisher2Test() {
        m_old_level = vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        pub.set_reconnect_delay_ms(kP2DelayMs);
    }
    ~Publisher2Test() override { vorn::Logger::log_level(m_old_level); }

    // dispatch_requests until `done` holds; every non-zero result is kept.
    bool pump(const std::function<bool()>& done, int limit_ms = kP2Wait) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            const vorn::rt_errno rc = pub.dispatch_requests(nullptr);
            if (rc != vorn::RT_NO_ERROR) results.push_back(rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Connected to the router, with the callback installed when asked.
    void open(bool with_callback = true) {
        if (with_callback) pub.set_connection_ctrl_cb(&P2Seen::on_ctrl, &seen);
        ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(router.address().c_str()));
        ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
        ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
        ASSERT_TRUE(router.wait_connection(kP2Wait));
    }
    // The keys of the frames recorded on connection `conn`, in order.
    std::vector<std::string> keys_on(int conn) {
        std::vector<std::string> keys;
        for (const rt_peer::RouterFrame& f : router.frames())
            if (f.conn == conn) keys.push_back(f.key());
        return keys;
    }
    // Connected to `slow` with the bound, small socket buffers on both
    // sides, every report recorded; then the router stops reading.
    void open_stalled(rt_peer::RtRouter& slow, size_t bound, std::vector<P2Report>* reports) {
        pub.set_connection_ctrl_cb(&p2_record_report, reports);
        pub.set_max_unsent_output(bound);
        ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(slow.address().c_str()));
        ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
        ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
        int fd = -1;
        pub.get_notify_socket(&fd);
        const int small = 4096;
        ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
        ASSERT_TRUE(slow.wait_frames(1, kP2Wait));
        slow.pause_reading();
    }
    bool wait_requests(size_t n) {
        return pump([&] { return seen.calls.size() >= n; });
    }

    rt_peer::RtRouter router;
    RT_Publisher2 pub;
    P2Seen seen;
    std::vector<vorn::rt_errno> results;

private:
    vorn::LogLevel m_old_level;
};

TEST_F(Publisher2Test, AddressesAndConnectWithoutOne) {
    int fd = 0;
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.get_notify_socket(&fd));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, pub.connect());
    EXPECT_FALSE(pub.is_connected());

    EXPECT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info("127.0.0.1"));
    EXPECT_EQ(0x7F000001u, pub.impl->m_ip);
    EXPECT_EQ(4064, pub.impl->m_port);
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info("127.0.0.1:5000"));
    EXPECT_EQ(5000, pub.impl->m_port);
    EXPECT_EQ("127.0.0.1:5000", pub.impl->m_connection_string);

    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, pub.set_connection_info("hxqrt://127.0.0.1:5000"));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(0u, log.lines()[0].find("get ip and port for hxqrt://127.0.0.1:5000 e:"))
        << log.lines()[0];
}

TEST_F(Publisher2Test, PendingServicesAreEnabledAfterLoginInTheOpeningPass) {
    for (const char* name : {"A", "B", "C"})
        EXPECT_EQ(vorn::RT_NO_ERROR, pub.connect_service(name, &P2Seen::on_req, &seen));
    EXPECT_TRUE(seen.reports.empty());
    open();
    // No further pass: the opening pass wrote everything.
    ASSERT_TRUE(router.wait_frames(4, kP2Wait));
    const std::vector<rt_peer::RouterFrame> frames = router.frames();
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(kP2LoginFrame, p2_hex(frames[0].raw));
    std::vector<std::string> names;
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ("SERVICE_ENABLE", frames[i].key());
        EXPECT_EQ("i", frames[i].field(9001));
        names.push_back(frames[i].field(9000));
        if (names.back() == "A") {
            EXPECT_EQ(kP2EnableA, p2_hex(frames[i].raw));
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), names);
    EXPECT_EQ(std::vector<std::string>(3, "CONNECTED"), seen.reports);
}

TEST_F(Publisher2Test, ServiceControlWhileConnected) {
    open();
    // No service: LOGIN alone and no report.
    ASSERT_TRUE(router.wait_frames(1, kP2Wait));
    EXPECT_TRUE(seen.reports.empty());

    P2Seen other;
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.connect_service("A", &P2Seen::on_req, &seen));
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.connect_service("A", &P2Seen::on_req, &other));
    EXPECT_EQ(std::vector<std::string>(2, "CONNECTED"), seen.reports);
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.disable_service("A"));
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.enable_service("unregistered"));
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.disconnect_service("A"));
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(vorn::RT_NO_ERROR, pub.disconnect_service("Z"));
        EXPECT_EQ(std::vector<std::string>{"service Z not found"}, log.lines());
    }
    ASSERT_TRUE(pump([&] { return router.frame_count() >= 6; }));
    const std::vector<rt_peer::RouterFrame> f = router.frames();
    ASSERT_EQ(6u, f.size());
    EXPECT_EQ(kP2EnableA, p2_hex(f[1].raw));
    EXPECT_EQ(kP2EnableA, p2_hex(f[2].raw));
    const struct {
        size_t at;
        const char* key;
        const char* name;
    } rows[] = {{3, "SERVICE_DISABLE", "A"},
                {4, "SERVICE_ENABLE", "unregistered"},
                {5, "SERVICE_DISCONNECT", "A"}};
    for (const auto& row : rows) {
        EXPECT_EQ('R', f[row.at].type);
        EXPECT_EQ(0, f[row.at].msg.get_tag());
        EXPECT_EQ(row.key, f[row.at].key());
        EXPECT_EQ(row.name, f[row.at].field(9000));
        EXPECT_EQ(std::string(row.at == 4 ? "i" : ""), f[row.at].field(9001));
    }
    // The first registration's closure still gets the requests.
    ASSERT_TRUE(router.send_watch("A", "IBM", 1));
    ASSERT_TRUE(wait_requests(1));
    EXPECT_TRUE(other.calls.empty());
}

TEST_F(Publisher2Test, RequestRoutingWithItsTexts) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open();
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    ASSERT_TRUE(router.send_watch("A", "IBM", 1));
    ASSERT_TRUE(wait_requests(1));
    EXPECT_EQ(nullptr, seen.calls[0].closure_seen);
    EXPECT_EQ(RT_Request::REQUEST_TYPE_WATCH, seen.calls[0].type);
    EXPECT_EQ("IBM", seen.calls[0].key);

    // Each refused request ends its pass with -53; the one queued behind it
    // is routed by the next pass.
    const struct {
        std::function<bool()> send;
        const char* line;
    } refused[] = {
        {[&] { return router.send_watch("A", "IBM", 1); }, "tag 1 already exists, ignoreing"},
        {[&] { return router.send_snap("NOPE", "IBM", 2); }, "service NOPE not found, ignoreing"},
        {[&] { return router.send_cancel("A", "IBM", 9); }, "tag 9 not found"},
    };
    for (const auto& row : refused) {
        log.clear();
        results.clear();
        ASSERT_TRUE(row.send());
        ASSERT_TRUE(router.send_snap("A", "MSFT", 3 + static_cast<int>(seen.calls.size())));
        const size_t before = seen.calls.size();
        ASSERT_TRUE(pump([&] { return !results.empty(); }));
        EXPECT_EQ(std::vector<vorn::rt_errno>{vorn::RT_E_NOT_FOUND}, results);
        EXPECT_EQ(before, seen.calls.size());
        const std::vector<std::string> lines = log.lines();
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), row.line)) << row.line;
        ASSERT_TRUE(wait_requests(before + 1));
        EXPECT_EQ(RT_Request::REQUEST_TYPE_SNAP, seen.calls.back().type);
    }
    EXPECT_NE(log.lines().end(), std::find(log.lines().begin(), log.lines().end(),
                                           "new reqREQ(T:6 K:MSFT S:A snap:1)"));

    // The CANCEL brings back what the WATCH stored; the tag stays open.
    ASSERT_TRUE(router.send_cancel("A", "IBM", 1));
    ASSERT_TRUE(wait_requests(5));
    EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, seen.calls[4].type);
    EXPECT_EQ(&seen, seen.calls[4].closure_seen);
    EXPECT_EQ("A", seen.calls[4].service);
    EXPECT_EQ(1u + 3u, pub.impl->m_database.tag_count());
}

TEST_F(Publisher2Test, MessagesOnTagsAndClosedTags) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open();
    ASSERT_TRUE(router.send_watch("A", "IBM", 7));
    ASSERT_TRUE(wait_requests(1));

    RT_Message closed;
    closed.set_key("IBM");
    closed.append(300, "101.25");
    closed.set_close(true);
    closed.set_tag(7);
    // A closed message whose key its setter refused cannot go out: refused,
    // nothing queued, and the tag stays open.
    RT_Message refused(closed);
    const std::string huge(65536, 'k');
    refused.set_key(huge.data(), int(huge.size()));
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.send_message(-1, refused));
    EXPECT_EQ(1u, pub.impl->m_database.tag_count());
    EXPECT_EQ(0u, pub.impl->unsent_output());
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.send_message(-1, closed));
    EXPECT_EQ(0u, pub.impl->m_database.tag_count());
    RT_Message other;
    other.set_key("X");
    other.set_tag(9);
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.send_message(5, other));
    EXPECT_EQ(9, other.get_tag());
    ASSERT_TRUE(pump([&] { return router.frame_count() >= 4; }));
    EXPECT_EQ(kP2ClosedIbm, p2_hex(router.frame(2).raw));
    EXPECT_EQ(5, router.frame(3).msg.get_tag());
    EXPECT_EQ("X", router.frame(3).key());

    // Tag 7 was forgotten: a new WATCH on it is routed as new.
    ASSERT_TRUE(router.send_watch("A", "IBM", 7));
    ASSERT_TRUE(wait_requests(2));
    EXPECT_EQ(nullptr, seen.calls[1].closure_seen);
    EXPECT_TRUE(results.empty());
}

TEST_F(Publisher2Test, InputThatIsOnlyLogged) {
    open();
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    RT_Message m;
    m.set_key("K");
    m.set_tag(4);
    ASSERT_TRUE(router.send_message('R', m));
    m.set_key("NOT_A_WORD");
    m.set_tag(0);
    ASSERT_TRUE(router.send_message('C', m));
    ASSERT_TRUE(pump([&] { return log.snapshot().size() >= 2; }));
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_EQ(0u, lines[0].find("new message  T:4 K:K E:0 Flags")) << lines[0];
    EXPECT_EQ(0u, lines[1].find("new ctrl message  T:0 K:NOT_A_WORD E:0 Flags")) << lines[1];

    // A keepalive request is answered in a 'C' frame with its permissions.
    ASSERT_TRUE(router.send_ka_req("perm"));
    ASSERT_TRUE(pump([&] { return router.frame_count() >= 2; }));
    const rt_peer::RouterFrame ka = router.frame(1);
    EXPECT_EQ('C', ka.type);
    EXPECT_EQ("KA_RESP", ka.key());
    EXPECT_EQ(std::string("perm"), ka.msg.get_permissions());
}

TEST_F(Publisher2Test, CompressedInputIsInflated) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open();
    RT_Request req(RT_Request::REQUEST_TYPE_WATCH, "A", "IBM", "", "");
    req.rep->tag = 3;
    std::string frames;
    rt_peer::append_request_frame(&frames, req);
    ASSERT_TRUE(router.send_frames(frames, true));
    ASSERT_TRUE(wait_requests(1));
    EXPECT_EQ(3, seen.calls[0].tag);
    EXPECT_EQ("IBM", seen.calls[0].key);
}

TEST_F(Publisher2Test, ABadBodyCostsItsOwnFrameOnly) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open();
    // A request body cut short and a control body too short, each in a
    // sound frame, then a WATCH: one -58 per bad frame, and the WATCH is
    // served by a later pass on the same connection.
    std::string frames;
    rt_peer::append_frame(&frames, 'Q', std::string("\0\0\0\1", 4));
    rt_peer::append_frame(&frames, 'C', std::string("xx"));
    RT_Request watch(RT_Request::REQUEST_TYPE_WATCH, "A", "IBM", "", "");
    watch.rep->tag = 5;
    rt_peer::append_request_frame(&frames, watch);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    ASSERT_TRUE(router.send_frames(frames));
    ASSERT_TRUE(wait_requests(1));
    EXPECT_EQ(5, seen.calls[0].tag);
    EXPECT_EQ((std::vector<vorn::rt_errno>{vorn::RT_E_PROTOCOL, vorn::RT_E_PROTOCOL}), results);
    for (const std::string& line : log.snapshot())
        EXPECT_EQ(std::string::npos, line.find("Closing connection")) << line;

    // Keepalives and later requests are still served on that connection.
    ASSERT_TRUE(router.send_ka_req("p"));
    ASSERT_TRUE(pump([&] { return router.wait_key("KA_RESP", 0); }));
    ASSERT_TRUE(router.send_watch("A", "MSFT", 6));
    ASSERT_TRUE(wait_requests(2));
    EXPECT_TRUE(pub.is_connected());
    EXPECT_EQ(1, router.connections());
    EXPECT_EQ(std::vector<std::string>{"CONNECTED"}, seen.reports);
}

TEST_F(Publisher2Test, LostFramingClosesReportsAndReconnectsClean) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open();
    std::string unknown;
    rt_peer::append_frame(&unknown, 'X', std::string("body"));
    const struct {
        const char* what;
        std::string wire;  // chunk bytes as they are
        const char* log;   // the engine's ERROR line starts so
    } cases[] = {
        {"not a zlib stream", std::string("\x08\x03\xFF\xFF\xFF", 5), "inflate failed; e: -3"},
        {"unknown frame type", rt_peer::plain_chunks(unknown),
         "RT: Bad Protocol, Closing connection.  Msg type: X"},
    };
    int conn = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        results.clear();
        const size_t reports = seen.reports.size();
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        ASSERT_TRUE(router.send_raw(c.wire));
        ASSERT_TRUE(pump([&] { return seen.reports.size() > reports; }));
        EXPECT_EQ("DISCONNECTED", seen.reports.back());
        EXPECT_EQ(std::vector<vorn::rt_errno>{vorn::RT_E_PROTOCOL}, results);
        EXPECT_FALSE(pub.is_connected());
        EXPECT_TRUE(router.wait_closed(kP2Wait, conn));
        const std::vector<std::string> lines = log.snapshot();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(0u, lines[0].find(c.log)) << lines[0];
        EXPECT_EQ(
            "RT_Publisher2: the router's stream cannot be read on; closing the "
            "connection e:-58",
            lines.back());

        // The next connection starts clean: LOGIN, the service, requests.
        ++conn;
        ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
        ASSERT_TRUE(router.wait_connection(kP2Wait, conn));
        const size_t calls = seen.calls.size();
        ASSERT_TRUE(router.send_watch("A", "IBM", 20 + conn));
        ASSERT_TRUE(wait_requests(calls + 1));
        EXPECT_EQ(20 + conn, seen.calls.back().tag);
        ASSERT_TRUE(pump([&] { return keys_on(conn).size() >= 2; }));
        EXPECT_EQ((std::vector<std::string>{"LOGIN", "SERVICE_ENABLE"}), keys_on(conn));
        EXPECT_EQ("CONNECTED", seen.reports.back());
    }

    // No frame size limit below the 24-bit length: a frame of 1 MiB and one
    // byte is waited for and read whole (its body of zeros does not decode
    // and costs that frame only), and the request behind it is served on
    // the same connection.
    std::string big;
    rt_peer::append_frame(&big, 'Q', std::string(1048577, '\0'));
    RT_Request watch(RT_Request::REQUEST_TYPE_WATCH, "A", "BIG", "", "");
    watch.rep->tag = 40;
    rt_peer::append_request_frame(&big, watch);
    results.clear();
    const size_t calls = seen.calls.size();
    ASSERT_TRUE(router.send_raw(rt_peer::plain_chunks(big)));
    // A megabyte and its logged dumps: more time than one frame needs, the
    // more on a loaded machine.
    ASSERT_TRUE(pump([&] { return seen.calls.size() >= calls + 1; }, 30000));
    EXPECT_EQ(40, seen.calls.back().tag);
    EXPECT_EQ(std::vector<vorn::rt_errno>{vorn::RT_E_PROTOCOL}, results);
    EXPECT_TRUE(pub.is_connected());
    EXPECT_EQ(conn, router.connections());
}

TEST_F(Publisher2Test, PartialWritesCompleteInOrder) {
    rt_peer::RouterOptions opts;
    opts.recv_buffer = 4096;
    rt_peer::RtRouter slow(opts);
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(slow.address().c_str()));
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    int fd = -1;
    pub.get_notify_socket(&fd);
    ASSERT_NE(-1, fd);
    const int small = 4096;
    ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    ASSERT_TRUE(slow.wait_frames(1, kP2Wait));
    slow.pause_reading();
    RT_Message m;
    m.set_key("BIG");
    const std::string value(250, 'v');
    for (int fid = 1; fid <= 200; ++fid) m.append(fid, value.c_str());
    const int count = 20;  // about 1 MB: far more than the socket buffers hold
    for (int tag = 1; tag <= count; ++tag) {
        ASSERT_EQ(vorn::RT_NO_ERROR, pub.send_message(tag, m));
        ASSERT_EQ(vorn::RT_NO_ERROR, pub.dispatch_requests(nullptr));
    }
    // What the socket could not take waits in the connection.
    EXPECT_GT(pub.impl->m_tcp_client->write_buffer_size(), 0u);
    slow.resume_reading();
    ASSERT_TRUE(pump([&] { return slow.frame_count() >= static_cast<size_t>(count + 1); }, 10000));
    for (int tag = 1; tag <= count; ++tag) {
        const rt_peer::RouterFrame f = slow.frame(static_cast<size_t>(tag));
        EXPECT_EQ(tag, f.msg.get_tag());
        EXPECT_EQ(200, f.msg.count());
    }
    EXPECT_EQ(0u, pub.impl->m_tcp_client->write_buffer_size());
    EXPECT_TRUE(results.empty());
}

// A router that stops reading: past the bound, send_message refuses with
// RT_E_LIMIT and queues nothing, with one ERROR line per episode and no
// report to the connection callback; once the router reads again everything
// admitted arrives in order and sending works again.
TEST_F(Publisher2Test, ARouterThatStopsReadingRefusesPastTheBound) {
    rt_peer::RtRouter slow(p2_small_buffers());
    std::vector<P2Report> reports;
    const size_t bound = 64 * 1024;
    open_stalled(slow, bound, &reports);

    RT_Message m;
    m.set_key("BIG");
    const std::string value(250, 'v');
    for (int fid = 1; fid <= 20; ++fid) m.append(fid, value.c_str());
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    int tag = 0;
    vorn::rt_errno rc = vorn::RT_NO_ERROR;
    while (rc == vorn::RT_NO_ERROR && tag < 2000) {
        rc = pub.send_message(++tag, m);
        ASSERT_EQ(vorn::RT_NO_ERROR, pub.dispatch_requests(nullptr));
    }
    ASSERT_EQ(vorn::RT_E_LIMIT, rc) << "nothing refused after " << tag << " messages";
    EXPECT_LE(pub.impl->unsent_output(), bound);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vorn::RT_E_LIMIT, pub.send_message(tag, m));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(pub.is_connected());

    slow.resume_reading();
    ASSERT_TRUE(pump([&] { return pub.impl->unsent_output() == 0; }, 10000));
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.send_message(tag, m));  // the refused one, again
    ASSERT_TRUE(pump([&] { return slow.frame_count() >= static_cast<size_t>(tag + 1); }, 10000));
    for (int t = 1; t <= tag; ++t) EXPECT_EQ(t, slow.frame(static_cast<size_t>(t)).msg.get_tag());
    EXPECT_TRUE(reports.empty());
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                  return l.find("RT: router not taking data; unsent bytes: ") == 0;
              }));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("RT: router taking data again") == 0;
    }));
    EXPECT_TRUE(results.empty());
}

// A router that reads nothing but keeps asking for keepalives: its answers
// pile up past twice the bound, and the connection is dropped (reported,
// reconnected later) instead of growing without end.
TEST_F(Publisher2Test, KeepaliveAnswersToARouterThatNeverReadsEndTheConnection) {
    rt_peer::RtRouter slow(p2_small_buffers());
    std::vector<P2Report> reports;
    const size_t bound = 16 * 1024;
    open_stalled(slow, bound, &reports);

    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    const std::string permissions(4000, 'p');
    size_t most = 0;
    for (int i = 0; i < 400 && pub.is_connected(); ++i) {
        ASSERT_TRUE(slow.send_ka_req(permissions));
        for (int pass = 0; pass < 5 && pub.is_connected(); ++pass) {
            const vorn::rt_errno rc = pub.dispatch_requests(nullptr);
            if (rc != vorn::RT_NO_ERROR) results.push_back(rc);
            most = std::max(most, pub.impl->unsent_output());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_FALSE(pub.is_connected());
    EXPECT_LE(most, 2 * bound + 8192);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ("DISCONNECTED", reports.back().key);
    EXPECT_EQ(0, reports.back().error);
    EXPECT_NE(results.end(), std::find(results.begin(), results.end(), vorn::RT_E_LIMIT));
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("RT: router not reading; closing the connection, unsent bytes: ") == 0;
    }));
}

// Bytes a closing connection could not flush stay behind in it; the next
// connection must still start with LOGIN on a chunk boundary.
TEST_F(Publisher2Test, UnsentBytesOfAClosedConnectionNeverLeadTheNextOne) {
    rt_peer::RouterOptions opts;
    opts.recv_buffer = 4096;
    rt_peer::RtRouter slow(opts);
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(slow.address().c_str()));
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    ASSERT_TRUE(slow.wait_frames(1, kP2Wait));
    int fd = -1;
    pub.get_notify_socket(&fd);
    const int small = 4096;
    ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    slow.pause_reading();
    RT_Message m;
    m.set_key("BIG");
    const std::string value(250, 'v');
    for (int fid = 1; fid <= 200; ++fid) m.append(fid, value.c_str());
    for (int tag = 1; tag <= 20; ++tag) pub.send_message(tag, m);
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.dispatch_requests(nullptr));
    ASSERT_GT(pub.impl->m_tcp_client->write_buffer_size(), 0u);
    pub.disconnect();
    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    slow.resume_reading();
    ASSERT_TRUE(slow.wait_connection(kP2Wait, 2));
    size_t login = 0;
    ASSERT_TRUE(slow.wait_key("LOGIN", kP2Wait, 1, &login));
    EXPECT_EQ(2, slow.frame(login).conn);
    EXPECT_EQ(kP2LoginFrame, p2_hex(slow.frame(login).raw));
    const std::string second = slow.received_bytes(2);
    ASSERT_GE(second.size(), 22u);
    EXPECT_EQ("00 14 " + std::string(kP2LoginFrame), p2_hex(second.substr(0, 22)));
    EXPECT_EQ("", slow.reader_error(2));
}

TEST_F(Publisher2Test, LossReportsAndReconnectionEnablesEveryService) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    pub.connect_service("B", &P2Seen::on_req, &seen);
    open();
    ASSERT_TRUE(router.send_watch("A", "IBM", 1));
    ASSERT_TRUE(wait_requests(1));
    ASSERT_TRUE(router.wait_frames(3, kP2Wait));

    const auto lost_at = std::chrono::steady_clock::now();
    router.close_connection();
    ASSERT_TRUE(pump([&] { return !pub.is_connected(); }));
    EXPECT_EQ((std::vector<std::string>{"CONNECTED", "CONNECTED", "DISCONNECTED"}), seen.reports);
    EXPECT_EQ(0u, pub.impl->m_database.tag_count());

    // Output while down stays out of the socket and never reaches the next
    // connection: the pass says so.
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.enable_service("stale"));
    EXPECT_EQ(vorn::RT_E_PROTOCOL, pub.dispatch_requests(nullptr));

    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    ASSERT_TRUE(router.wait_connection(kP2Wait, 2));
    ASSERT_TRUE(router.wait_frames(6, kP2Wait));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - lost_at)
                        .count();
    EXPECT_LT(ms, kP2DelayMs + 1500);
    std::vector<std::string> second = keys_on(2);
    ASSERT_EQ(3u, second.size());
    EXPECT_EQ("LOGIN", second[0]);
    EXPECT_EQ("SERVICE_ENABLE", second[1]);
    EXPECT_EQ("SERVICE_ENABLE", second[2]);
    EXPECT_EQ(std::vector<std::string>(
                  {"CONNECTED", "CONNECTED", "DISCONNECTED", "CONNECTED", "CONNECTED"}),
              seen.reports);

    // Tag 1 belonged to the old connection: routed as new on this one.
    ASSERT_TRUE(router.send_watch("A", "IBM", 1));
    ASSERT_TRUE(wait_requests(2));
    EXPECT_EQ(nullptr, seen.calls[1].closure_seen);
}

TEST_F(Publisher2Test, LossWithoutACallbackStillDropsTags) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open(false);
    ASSERT_TRUE(router.send_watch("A", "IBM", 1));
    ASSERT_TRUE(wait_requests(1));
    // A refused request ends its pass with the next one left in the codec;
    // the loss drops it unrouted: no tag of the old connection outlives it.
    ASSERT_TRUE(router.send_frames(p2_watch_ibm_again_then_old()));
    ASSERT_TRUE(pump([&] { return !results.empty(); }));
    results.clear();
    router.close_connection();
    // Let the end of stream arrive, so that one pass sees it and the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(pump([&] { return !pub.is_connected(); }));
    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    ASSERT_TRUE(router.wait_connection(kP2Wait, 2));
    ASSERT_TRUE(router.wait_frames(4, kP2Wait));
    EXPECT_EQ((std::vector<std::string>{"LOGIN", "SERVICE_ENABLE"}), keys_on(2));
    ASSERT_TRUE(router.send_watch("A", "NEW", 1));
    ASSERT_TRUE(router.send_watch("A", "NEW", 2));
    ASSERT_TRUE(pump([&] {
        return !results.empty() || (seen.calls.back().tag == 2 && seen.calls.back().key == "NEW");
    }));
    EXPECT_TRUE(results.empty());
    ASSERT_EQ(3u, seen.calls.size());
    EXPECT_EQ("NEW", seen.calls[1].key);
    EXPECT_TRUE(seen.reports.empty());
}

TEST_F(Publisher2Test, DisconnectOnRequestIsALossToo) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open();
    ASSERT_TRUE(router.send_watch("A", "IBM", 1));
    ASSERT_TRUE(wait_requests(1));

    // Connecting again while open changes nothing.
    EXPECT_EQ(vorn::RT_E_PROTOCOL, pub.connect());
    EXPECT_TRUE(pub.is_connected());
    EXPECT_EQ(vorn::TCP_CLIENT_STATE_CONNECTED, pub.impl->m_tcp_client->state());

    EXPECT_EQ(vorn::RT_NO_ERROR, pub.disconnect());
    EXPECT_FALSE(pub.is_connected());
    EXPECT_EQ((std::vector<std::string>{"CONNECTED", "DISCONNECTED"}), seen.reports);
    EXPECT_EQ(0u, pub.impl->m_database.tag_count());
    ASSERT_TRUE(router.wait_closed(kP2Wait, 1));
    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    ASSERT_TRUE(router.wait_frames(4, kP2Wait));
    EXPECT_EQ((std::vector<std::string>{"LOGIN", "SERVICE_ENABLE"}), keys_on(2));
    EXPECT_EQ((std::vector<std::string>{"CONNECTED", "DISCONNECTED", "CONNECTED"}), seen.reports);
}

// While the connection is still opening (the router's accept queue is full,
// so the handshake waits), queued output is no failure: dispatch_requests
// returns RT_NO_ERROR on every pass.
TEST_F(Publisher2Test, PassesWhileTheConnectionOpensSucceed) {
    qv_test::LoopbackListener full(0);
    qv_test::Fd queued = full.connect();  // takes the one place in the queue
    ASSERT_EQ(vorn::RT_NO_ERROR,
              pub.set_connection_info(("127.0.0.1:" + std::to_string(full.port())).c_str()));
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.disable_service("early"));
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_EQ(vorn::RT_NO_ERROR, pub.dispatch_requests(nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(pub.impl->m_tcp_client->dead());  // the next attempt is under way
    EXPECT_FALSE(pub.is_connected());
}

// Output queued after connect and before the connection opens waits and
// goes out once it opens, behind LOGIN and the pending service's enable.
TEST_F(Publisher2Test, OutputQueuedWhileTheConnectionOpensFollowsLoginAndTheServices) {
    pub.set_connection_ctrl_cb(&P2Seen::on_ctrl, &seen);
    pub.connect_service("A", &P2Seen::on_req, &seen);
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(router.address().c_str()));
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
    ASSERT_FALSE(pub.is_connected());  // it opens in a later pass
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.enable_service("early"));
    RT_Message m;
    m.set_key("IBM");
    m.append(300, "101.25");
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.send_message(3, m));
    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    ASSERT_TRUE(pump([&] { return router.frame_count() >= 4; }));
    const std::vector<rt_peer::RouterFrame> f = router.frames();
    ASSERT_EQ(4u, f.size());
    EXPECT_EQ(kP2LoginFrame, p2_hex(f[0].raw));
    EXPECT_EQ(kP2EnableA, p2_hex(f[1].raw));
    EXPECT_EQ("SERVICE_ENABLE", f[2].key());
    EXPECT_EQ("early", f[2].field(9000));
    EXPECT_EQ("i", f[2].field(9001));
    EXPECT_EQ("IBM", f[3].key());
    EXPECT_EQ(3, f[3].msg.get_tag());
    EXPECT_EQ("101.25", f[3].field(300));
    EXPECT_EQ(std::vector<std::string>{"CONNECTED"}, seen.reports);
    EXPECT_TRUE(results.empty());
}

// Requests that arrived whole ahead of a compressed chunk that does not
// inflate are served before the connection is closed for the lost framing.
TEST_F(Publisher2Test, RequestsAheadOfARefusedChunkAreServed) {
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open();
    std::string frames;
    for (int tag : {11, 12}) {
        RT_Request req(RT_Request::REQUEST_TYPE_WATCH, "A", "IBM", "", "");
        req.rep->tag = tag;
        rt_peer::append_request_frame(&frames, req);
    }
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    ASSERT_TRUE(
        router.send_raw(rt_peer::plain_chunks(frames) + std::string("\x08\x03\xFF\xFF\xFF", 5)));
    ASSERT_TRUE(pump([&] { return seen.reports.size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"CONNECTED", "DISCONNECTED"}), seen.reports);
    ASSERT_EQ(2u, seen.calls.size());
    EXPECT_EQ(11, seen.calls[0].tag);
    EXPECT_EQ(12, seen.calls[1].tag);
    EXPECT_EQ(std::vector<vorn::rt_errno>{vorn::RT_E_PROTOCOL}, results);
    EXPECT_FALSE(pub.is_connected());
    EXPECT_TRUE(router.wait_closed(kP2Wait, 1));
}

TEST_F(Publisher2Test, DestructionClosesWithoutAReport) {
    {
        RT_Publisher2 local;
        local.set_connection_ctrl_cb(&P2Seen::on_ctrl, &seen);
        local.connect_service("A", &P2Seen::on_req, &seen);
        ASSERT_EQ(vorn::RT_NO_ERROR, local.set_connection_info(router.address().c_str()));
        ASSERT_EQ(vorn::RT_NO_ERROR, local.connect());
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!local.is_connected() && std::chrono::steady_clock::now() < limit)
            local.dispatch_requests(nullptr);
        ASSERT_TRUE(local.is_connected());
        ASSERT_TRUE(router.wait_connection(kP2Wait));
    }
    EXPECT_TRUE(router.wait_closed(kP2Wait, 1));
    EXPECT_EQ(std::vector<std::string>{"CONNECTED"}, seen.reports);
}

// A connection callback that answers each report with a message, so that
// what it queues can be told from what was queued before.
struct P2Answering {
    RT_Publisher2* pub;
    std::vector<std::string> reports;

    static void on_ctrl(bool, const RT_Message* control, void* closure) {
        P2Answering* self = static_cast<P2Answering*>(closure);
        self->reports.push_back(control->get_key());
        RT_Message after;
        after.set_key(("AFTER_" + self->reports.back()).c_str());
        EXPECT_EQ(vorn::RT_NO_ERROR, self->pub->send_message(9, after));
    }
};

// A connection that lived longer than the reconnection delay is lost with
// output still queued, by the router's close or by lost framing; the next
// attempt starts in the pass that sees the loss. The new connection starts
// with LOGIN and the service, followed only by what the DISCONNECTED callback
// queued: the old output never reaches it.
TEST_F(Publisher2Test, TheLostConnectionsOutputIsDroppedWhenTheLossIsSeen) {
    P2Answering answering{&pub, {}};
    pub.connect_service("A", &P2Seen::on_req, &seen);
    open(false);
    pub.set_connection_ctrl_cb(&P2Answering::on_ctrl, &answering);
    ASSERT_TRUE(router.wait_frames(2, kP2Wait));
    const struct {
        const char* what;
        std::function<void(int)> lose;
        bool attempt_in_the_pass;  // the loss is seen before the reconnection check
        std::vector<vorn::rt_errno> results;
    } cases[] = {
        {"the router closes", [&](int conn) { router.close_connection(conn); }, true, {}},
        {"lost framing",
         [&](int conn) {
             ASSERT_TRUE(router.send_raw(std::string("\x08\x03\xFF\xFF\xFF", 5), conn));
         },
         false,
         {vorn::RT_E_PROTOCOL}},
    };
    int conn = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answering.reports.clear();
        results.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(kP2DelayMs + 50));
        c.lose(conn);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the bytes arrive
        RT_Message old;
        old.set_key("OLD");
        ASSERT_EQ(vorn::RT_NO_ERROR, pub.send_message(4, old));
        ASSERT_TRUE(pump([&] { return !answering.reports.empty(); }));
        EXPECT_EQ(c.attempt_in_the_pass, !pub.impl->m_tcp_client->dead());
        ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
        ASSERT_TRUE(router.wait_connection(kP2Wait, ++conn));
        ASSERT_TRUE(pump([&] { return keys_on(conn).size() >= 4; }));
        EXPECT_EQ((std::vector<std::string>{"LOGIN", "SERVICE_ENABLE", "AFTER_DISCONNECTED",
                                            "AFTER_CONNECTED"}),
                  keys_on(conn));
        EXPECT_EQ((std::vector<std::string>{"DISCONNECTED", "CONNECTED"}), answering.reports);
        EXPECT_EQ(c.results, results);
    }
}

// A request the lost connection delivered but that was not routed before
// the loss (a refused one ahead of it ended its pass) goes with the
// connection: it is never routed, so no answer under its tag reaches the
// next connection, which starts in the pass that sees the loss.
TEST_F(Publisher2Test, ARequestLeftByTheLostConnectionIsNeverAnsweredOnTheNextOne) {
    struct Answerer {
        RT_Publisher2* pub;
        std::vector<std::string> keys;
        static void on_req(int tag, const RT_Request* req, void* closure, void**) {
            Answerer* self = static_cast<Answerer*>(closure);
            self->keys.push_back(req->get_key());
            RT_Message answer;
            answer.set_key(("ANSWER_" + self->keys.back()).c_str());
            EXPECT_EQ(vorn::RT_NO_ERROR, self->pub->send_message(tag, answer));
        }
    } answerer{&pub, {}};
    pub.connect_service("A", &Answerer::on_req, &answerer);
    open();
    ASSERT_TRUE(router.send_watch("A", "IBM", 1));
    ASSERT_TRUE(pump([&] { return answerer.keys.size() == 1; }));
    ASSERT_TRUE(router.send_frames(p2_watch_ibm_again_then_old()));
    ASSERT_TRUE(pump([&] { return !results.empty(); }));  // tag 1 again: refused
    results.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(kP2DelayMs + 50));
    router.close_connection();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the end of stream arrives
    ASSERT_TRUE(pump([&] { return !pub.is_connected(); }));
    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    ASSERT_TRUE(router.wait_connection(kP2Wait, 2));
    ASSERT_TRUE(router.send_watch("A", "NEW", 3));
    ASSERT_TRUE(pump([&] { return answerer.keys.size() >= 2; }));
    ASSERT_TRUE(pump([&] { return router.wait_key("ANSWER_NEW", 1); }));
    EXPECT_EQ((std::vector<std::string>{"IBM", "NEW"}), answerer.keys);
    EXPECT_EQ((std::vector<std::string>{"LOGIN", "SERVICE_ENABLE", "ANSWER_NEW"}), keys_on(2));
    EXPECT_EQ((std::vector<std::string>{"CONNECTED", "DISCONNECTED", "CONNECTED"}), seen.reports);
    EXPECT_TRUE(results.empty());
}

// A request callback that drops its own tag's entry and then stores into
// *tag_closure writes its own copy: nothing freed is touched, and the value
// goes back only to a tag that is still open.
TEST_F(Publisher2Test, ARequestCallbackThatDropsItsTagStoresIntoACopy) {
    struct Dropper {
        RT_Publisher2* pub;
        std::function<void(int)> drop;
        int calls = 0;
        static void on_req(int tag, const RT_Request*, void* closure, void** tag_closure) {
            Dropper* self = static_cast<Dropper*>(closure);
            ++self->calls;
            self->drop(tag);
            *tag_closure = self;
        }
    };
    RT_Message closed;
    closed.set_key("IBM");
    closed.set_close(true);
    const struct {
        const char* name;
        std::function<void(int)> drop;
        bool disconnects;
    } cases[] = {
        {"disconnect", [&](int) { pub.disconnect(); }, true},
        {"connect_service while connected, with a connection callback",
         [&](int) { pub.connect_service("B", &P2Seen::on_req, &seen); }, false},
        {"a closed message on the tag", [&](int tag) { pub.send_message(tag, closed); }, false},
    };
    pub.set_connection_ctrl_cb(&P2Seen::on_ctrl, &seen);
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(router.address().c_str()));
    int tag = 20;
    int conns = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dropper dropper{&pub, c.drop};
        const std::string service = std::string("S") + std::to_string(tag);
        pub.connect_service(service.c_str(), &Dropper::on_req, &dropper);
        if (!pub.is_connected()) {
            ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
            ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
            ASSERT_TRUE(router.wait_connection(kP2Wait, ++conns));
        }
        ASSERT_TRUE(router.send_watch(service, "IBM", ++tag));
        ASSERT_TRUE(pump([&] { return dropper.calls == 1; }));
        EXPECT_EQ(c.disconnects, !pub.is_connected());
        EXPECT_EQ(0u, pub.impl->m_database.tag_count());
    }
    // A tag that stays open keeps the value its callback stored.
    Dropper keeper{&pub, [](int) {}};
    pub.connect_service("K", &Dropper::on_req, &keeper);
    ASSERT_TRUE(router.send_watch("K", "IBM", 40));
    ASSERT_TRUE(pump([&] { return keeper.calls == 1; }));
    ASSERT_EQ(1u, pub.impl->m_database.tag_count());
    ASSERT_NE(nullptr, pub.impl->m_database.find_tag(40));
    EXPECT_EQ(&keeper, pub.impl->m_database.find_tag(40)->m_tag_closure);
}

// The connection callback disconnects on the first CONNECTED: the other
// pending services are not reported connected, and all of them are enabled
// and reported on the next connection.
TEST_F(Publisher2Test, AConnectionCallbackThatDisconnectsEndsTheConnectedReports) {
    struct Disconnecting {
        RT_Publisher2* pub;
        std::vector<std::string> reports;
        static void on_ctrl(bool, const RT_Message* control, void* closure) {
            Disconnecting* self = static_cast<Disconnecting*>(closure);
            self->reports.push_back(control->get_key());
            if (self->reports.size() == 1) self->pub->disconnect();
        }
    } disconnecting{&pub, {}};
    for (const char* name : {"A", "B", "C"}) pub.connect_service(name, &P2Seen::on_req, &seen);
    pub.set_connection_ctrl_cb(&Disconnecting::on_ctrl, &disconnecting);
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(router.address().c_str()));
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
    ASSERT_TRUE(pump([&] { return !disconnecting.reports.empty(); }));
    EXPECT_FALSE(pub.is_connected());
    EXPECT_EQ((std::vector<std::string>{"CONNECTED", "DISCONNECTED"}), disconnecting.reports);
    ASSERT_TRUE(pump([&] { return pub.is_connected(); }));
    ASSERT_TRUE(router.wait_frames(8, kP2Wait));
    EXPECT_EQ(
        (std::vector<std::string>{"LOGIN", "SERVICE_ENABLE", "SERVICE_ENABLE", "SERVICE_ENABLE"}),
        keys_on(2));
    EXPECT_EQ((std::vector<std::string>{"CONNECTED", "DISCONNECTED", "CONNECTED", "CONNECTED",
                                        "CONNECTED"}),
              disconnecting.reports);
}

// A service name over 255 bytes cannot be carried in its field: it is
// refused with RT_E_LIMIT, before and after the connection opens, is never
// registered and queues nothing; a name of 255 bytes is served.
TEST_F(Publisher2Test, ServiceNamesOver255BytesAreRefused) {
    const std::string over(256, 'n');
    const std::string fits(255, 'f');
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.connect_service(over.c_str(), &P2Seen::on_req, &seen));
    EXPECT_EQ(vorn::RT_NO_ERROR, pub.connect_service(fits.c_str(), &P2Seen::on_req, &seen));
    open();
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.connect_service(over.c_str(), &P2Seen::on_req, &seen));
    EXPECT_EQ(nullptr, pub.impl->m_database.find_service(over));
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.enable_service(over.c_str()));
    EXPECT_EQ(vorn::RT_E_LIMIT, pub.disable_service(over.c_str()));
    EXPECT_EQ(0u, pub.impl->unsent_output());
    ASSERT_TRUE(router.send_watch(fits, "IBM", 1));
    ASSERT_TRUE(wait_requests(1));
    EXPECT_EQ((std::vector<std::string>{"CONNECTED"}), seen.reports);
    ASSERT_TRUE(router.wait_frames(2, kP2Wait));
    EXPECT_EQ((std::vector<std::string>{"LOGIN", "SERVICE_ENABLE"}), keys_on(1));
    EXPECT_EQ(fits, router.frame(1).field(9000));
    EXPECT_TRUE(results.empty());
}

// ---- KILL ------------------------------------------------------------------

const char kP2KillDirVar[] = "QV_PUBLISHER2_KILL_DIR";

class Publisher2Kill : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The re-executed child shares the parent's folder.
        const char* inherited = std::getenv(kP2KillDirVar);
        if (inherited != nullptr) {
            m_dir_name = inherited;
        } else {
            m_dir.reset(new qv_test::TempDir);
            m_dir_name = m_dir->str();
            setenv(kP2KillDirVar, m_dir_name.c_str(), 1);
        }
        m_log = m_dir_name + "/publisher2_kill.log";
    }
    void TearDown() override { unsetenv(kP2KillDirVar); }

    // In the dying process: a connected publisher reads a KILL.
    static void die(const std::string& log) {
        vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        if (vorn::Logger::open(log, false) != 0) std::exit(3);
        rt_peer::RtRouter router;
        RT_Publisher2 pub;
        if (pub.set_connection_info(router.address().c_str()) != vorn::RT_NO_ERROR ||
            pub.connect() != vorn::RT_NO_ERROR)
            std::exit(4);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!pub.is_connected() && std::chrono::steady_clock::now() < limit)
            pub.dispatch_requests(nullptr);
        if (!router.wait_connection(kP2Wait)) std::exit(5);
        VORN_INFO("publisher connected");
        router.send_kill(7, "maintenance");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) pub.dispatch_requests(nullptr);
        std::exit(6);  // not reached: the KILL ends the process
    }

    std::unique_ptr<qv_test::TempDir> m_dir;
    std::string m_dir_name;
    std::string m_log;
};

TEST_F(Publisher2Kill, EndsTheProcessWithItsLinesInTheLog) {
    EXPECT_EXIT(die(m_log), ::testing::ExitedWithCode(0), "");
    std::ifstream in(m_log);
    std::stringstream content;
    content << in.rdbuf();
    const std::string all = content.str();
    size_t at = 0;
    for (const std::string t : {"publisher connected", "Received a KILL message",
                                "KILL reason: maintenance; err: 7", "Exiting"}) {
        const size_t found = all.find(t + "\n", at);
        ASSERT_NE(std::string::npos, found) << t << " in:\n" << all;
        at = found + t.size();
    }
}

}  // namespace
