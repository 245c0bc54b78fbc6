// The first-generation publisher's requests against the loopback router:
// admission and the refusal (-56, "watchlist (duplicate/noresource)"),
// replies by flags, tag state and request type (the forced close 0x60 with
// its WARN), cancels, fan-out of updates in watch order, and the frames the
// dispatcher drops or refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "rt_pub1_test_util.h"
#include "rt_router.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"
#include "vorn/rtclients/vorn_RT_PublisherImpl.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace {

using rt_peer::RtRouter;
using rt_pub1_test::dispatch_until;
using rt_pub1_test::ProbePublisher;
using vorn::RT_Message;
using vorn::RT_Publisher;
using vorn::RT_Request;

const uint8_t kReqComplete = RT_Message::MSG_COMPLETE;
const uint8_t kReqClosed = RT_Message::MSG_CLOSED;

std::string req_hex(const std::string& bytes) {
    return qv_test::to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A request body as it travels, key bytes untouched ("::" included).
std::string req_body(int tag, unsigned type, const std::string& key) {
    std::string b;
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(char((unsigned(tag) >> shift) & 0xFF));
    b.push_back(char(type));
    b.push_back(char(0));
    for (const std::string& text : {std::string("SVC"), key, std::string(), std::string()}) {
        b.push_back(char(text.size() >> 8));
        b.push_back(char(text.size() & 0xFF));
        b += text;
    }
    return b;
}

// A publisher of "SVC" connected to its own router.
class RtPubRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok());
        pub.set_connection_info(router.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
        ASSERT_EQ(0, pub.connect());
        ASSERT_TRUE(router.wait_frames(1, 2000));
    }

    // The router asks; the publisher dispatches until its handler saw it.
    void ask(unsigned type, const std::string& key, int tag) {
        std::string frames;
        rt_peer::append_frame(&frames, 'Q', req_body(tag, type, key));
        send(frames);
    }
    void send(const std::string& frames) {
        const size_t seen = pub.requests.size() + pub.cancels.size();
        ASSERT_TRUE(router.send_frames(frames));
        ASSERT_TRUE(
            dispatch_until(pub, [&] { return pub.requests.size() + pub.cancels.size() > seen; }));
    }
    // The frames sent after the first `from`, once `n` have come.
    std::vector<rt_peer::RouterFrame> sent_after(size_t from, size_t n) {
        EXPECT_TRUE(router.wait_frames(from + n, 2000));
        std::vector<rt_peer::RouterFrame> all = router.frames();
        return std::vector<rt_peer::RouterFrame>(all.begin() + long(from), all.end());
    }
    // Frames recorded so far, once everything the publisher sent has come:
    // a marker message goes out last and the router is waited for.
    size_t settle() {
        const std::string key = "sync" + std::to_string(++m_syncs);
        bool complete = false;
        pub.lock();
        EXPECT_EQ(0, pub.reply_cancel(key.data(), int(key.size()), 0, &complete));
        pub.unlock();
        size_t at = 0;
        EXPECT_TRUE(router.wait_key(key, 2000, 0, &at));
        return at + 1;
    }
    vorn::RT_KeyWatchList& wl() { return pub.impl->wl; }
    bool pending(int tag) { return wl().requests.count(tag) != 0; }

    RtRouter router;
    ProbePublisher pub;
    int m_syncs = 0;
};

enum ReqTagState { kAbsent, kPending, kWatching };

TEST_F(RtPubRequests, ReplyByFlagsTagStateAndRequestType) {
    struct ReplyCase {
        unsigned type;
        bool cancelled;  // a CANCEL came while pending
        uint8_t flags;   // of the reply
        int sent;        // flags of the frame sent; -1: nothing sent
        bool empty;      // the frame sent has no fields
        ReqTagState after;
        const char* log;  // the WARN or INFO line, with T for the tag
    };
    const ReplyCase cases[] = {
        {1, false, 0, 0x00, false, kPending, nullptr},
        {2, false, 0, 0x00, false, kPending, nullptr},
        {1, true, 0, -1, false, kPending, nullptr},
        {1, true, kReqComplete, 0x60, true, kAbsent,
         "Publisher replied to previous canceled tag: T sym: RT"},
        {2, true, kReqClosed, 0x60, true, kAbsent,
         "Publisher replied to previous canceled tag: T sym: RT"},
        {1, false, kReqClosed, 0x60, false, kAbsent, nullptr},
        {2, false, kReqComplete | kReqClosed, 0x60, false, kAbsent, nullptr},
        {2, false, kReqComplete, 0x60, false, kAbsent,
         "Publisher did not set close flag.  Setting on its behalf tag: T sym: RT"},
        {1, false, kReqComplete, 0x20, false, kWatching, nullptr},
    };
    int tag = 100;
    for (const ReplyCase& c : cases) {
        ++tag;
        const std::string t = std::to_string(tag);
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.cancelled ? " cancelled" : "") +
                     " flags " + std::to_string(c.flags));
        ask(c.type, "K" + t, tag);
        if (c.cancelled) {
            std::string frames;
            rt_peer::append_frame(&frames, 'Q', req_body(tag, 3, ""));
            send(frames);
        }
        const RT_Request req = pub.requests.back();
        const int pending_before = pub.impl->pending_req;

        RT_Message reply;
        reply.set_key(("R" + t).c_str());
        reply.append(300, "1");
        if (c.flags & kReqComplete) reply.set_complete(true);
        if (c.flags & kReqClosed) reply.set_close(true);
        reply.set_tag(-5);
        const size_t from = settle();
        qv_test::LogCapture log(vorn::VORN_LOG_INFO);
        bool complete = false;
        EXPECT_EQ(0, pub.send_reply(req, reply, &complete));
        EXPECT_TRUE(complete);
        // The caller's message comes back as it was given.
        EXPECT_EQ(-5, reply.get_tag());
        EXPECT_EQ(c.flags, reply.get_flags());

        if (c.sent < 0) {
            RT_Message probe;
            probe.set_key("probe");
            EXPECT_EQ(0, pub.reply_cancel("probe", 5, 1, &complete));
            const std::vector<rt_peer::RouterFrame> f = sent_after(from, 1);
            EXPECT_EQ("probe", f[0].key());
        } else {
            const std::vector<rt_peer::RouterFrame> f = sent_after(from, 1);
            ASSERT_EQ(1u, f.size());
            EXPECT_EQ(tag, f[0].msg.get_tag());
            EXPECT_EQ(c.sent, f[0].msg.get_flags());
            EXPECT_EQ("R" + t, f[0].key());
            EXPECT_EQ(c.empty ? 0 : 1, f[0].msg.count());
        }
        std::string expected_log = c.log ? c.log : "";
        const size_t at = expected_log.find(" T ");
        if (at != std::string::npos) expected_log.replace(at + 1, 1, t);
        if (expected_log.size() > 2 && expected_log.substr(expected_log.size() - 2) == "RT")
            expected_log.replace(expected_log.size() - 2, 2, "R" + t);
        EXPECT_EQ(c.log ? std::vector<std::string>{expected_log} : std::vector<std::string>{},
                  log.lines());

        EXPECT_EQ(c.after == kPending, pending(tag));
        EXPECT_EQ(c.after == kWatching, wl().is_watching(tag));
        const bool completing = (c.flags & (kReqComplete | kReqClosed)) != 0;
        EXPECT_EQ(pending_before - (completing ? 1 : 0), pub.impl->pending_req);
        if (c.after == kWatching) {
            // The tag watches the reply's key, not the request's.
            bool on_watch = false;
            EXPECT_TRUE(pub.on_watch(("R" + t).c_str(), int(t.size()) + 1));
            EXPECT_FALSE(pub.on_watch(("K" + t).c_str(), int(t.size()) + 1));
            RT_Message update;
            update.set_key(("R" + t).c_str());
            const size_t before = settle();
            EXPECT_EQ(0, pub.send_update(update, &complete, &on_watch));
            EXPECT_TRUE(on_watch);
            EXPECT_EQ(tag, sent_after(before, 1)[0].msg.get_tag());
        }
        if (c.after == kAbsent) {
            qv_test::LogCapture bad(vorn::VORN_LOG_ERROR);
            EXPECT_EQ(vorn::RT_E_INVAL, pub.send_reply(req, reply, &complete));
            ASSERT_EQ(1u, bad.lines().size());
            EXPECT_EQ(0u, bad.lines()[0].find("watchlist bad state, expected tag: " + t +
                                              " to be in request map only. wl =>\n"));
        }
    }
}

// A reply or update whose key, permissions or error text its setter refused
// (over 65,535 bytes) cannot go out: the call returns the refusal before it
// touches the watch list, so the request stays pending (a good reply still
// answers it) and a watch stays (a good update still reaches it).
TEST_F(RtPubRequests, MessagesThatCannotGoOutAreRefusedAndChangeNothing) {
    const std::string huge(65536, 'x');
    struct SpoilCase {
        const char* what;
        void (*spoil)(RT_Message*, const std::string&);
    };
    const SpoilCase cases[] = {
        {"key", [](RT_Message* m, const std::string& t) { m->set_key(t.data(), int(t.size())); }},
        {"permissions",
         [](RT_Message* m, const std::string& t) { m->set_permissions(t.data(), int(t.size())); }},
        {"error text",
         [](RT_Message* m, const std::string& t) {
             m->set_error(vorn::RT_E_NOT_FOUND, t.data(), int(t.size()));
         }},
    };
    int tag = 40;
    for (const SpoilCase& c : cases) {
        SCOPED_TRACE(c.what);
        bool complete = false;
        bool on_watch = false;

        // A SNAP answered first with a message that cannot go out.
        ask(2, "RK", ++tag);
        const RT_Request snap = pub.requests.back();
        RT_Message bad;
        bad.set_key("RK");
        bad.append(22, "1");
        bad.set_complete(true).set_close(true);
        c.spoil(&bad, huge);
        size_t from = settle();
        {
            qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
            EXPECT_EQ(vorn::RT_E_LIMIT, pub.send_reply(snap, bad, &complete));
            EXPECT_TRUE(complete);
            EXPECT_EQ((std::vector<std::string>{"RT_Publisher send_cancel_message e:-57 tag: " +
                                                std::to_string(tag) + " sym:RK"}),
                      log.lines());
        }
        EXPECT_TRUE(pending(tag));
        RT_Message good;
        good.set_key("RK");
        good.set_complete(true).set_close(true);
        EXPECT_EQ(0, pub.send_reply(snap, good, &complete));
        EXPECT_FALSE(pending(tag));
        std::vector<rt_peer::RouterFrame> f = sent_after(from, 1);
        ASSERT_EQ(1u, f.size());
        EXPECT_EQ(tag, f[0].msg.get_tag());
        EXPECT_EQ("RK", f[0].key());
        EXPECT_EQ(0x60, f[0].msg.get_flags());

        // A watch: a closing update that cannot go out ends nothing.
        ask(1, "WK", ++tag);
        RT_Message image;
        image.set_key("WK");
        image.set_complete(true);
        ASSERT_EQ(0, pub.send_reply(pub.requests.back(), image, &complete));
        RT_Message update;
        update.set_key("WK");
        update.set_close(true);
        c.spoil(&update, huge);
        from = settle();
        EXPECT_EQ(vorn::RT_E_LIMIT, pub.send_update(update, &complete, &on_watch));
        EXPECT_TRUE(on_watch);
        EXPECT_TRUE(wl().is_watching(tag));
        RT_Message last;
        last.set_key("WK");
        last.set_close(true);
        EXPECT_EQ(0, pub.send_update(last, &complete, &on_watch));
        EXPECT_FALSE(on_watch);
        f = sent_after(from, 1);
        ASSERT_EQ(1u, f.size());
        EXPECT_EQ(tag, f[0].msg.get_tag());
        EXPECT_EQ("WK", f[0].key());

        // Nobody watches: still refused, not reported as sent.
        EXPECT_EQ(vorn::RT_E_LIMIT, pub.send_update(update, &complete, &on_watch));
        EXPECT_EQ(from + 2, settle());
    }
}

TEST_F(RtPubRequests, RefusalDuplicatesAndEmptyKeys) {
    ask(1, "A", 7);
    {
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        ask(1, "A", 7);  // the same request again: accepted and counted
        EXPECT_EQ(std::vector<std::string>{"Duplicate req, tag: 7, sym: A"}, log.lines());
    }
    EXPECT_EQ(2u, pub.requests.size());
    EXPECT_EQ(2, pub.impl->pending_req);
    const RT_Request first = pub.requests[0];

    // The same tag with another key: refused on the wire, the first request
    // forgotten.
    size_t from = settle();
    {
        qv_test::LogCapture log(vorn::VORN_LOG_INFO);
        std::string frames;
        rt_peer::append_frame(&frames, 'Q', req_body(7, 1, "B"));
        ASSERT_TRUE(router.send_frames(frames));
        ASSERT_EQ(0, rt_pub1_test::dispatch_once(pub));
        ASSERT_EQ(4u, log.lines().size());
        EXPECT_EQ("Has active requesting tag: 7 with another sym: A, asking sym: B",
                  log.lines()[0]);
        EXPECT_EQ(0u, log.lines()[1].find("request duplicate tag:7 R: REQ(T:7 K:B"));
        EXPECT_EQ("in request = 1", log.lines()[2]);
        EXPECT_EQ("WL=>Req: {  { 7->A }, }\nIdx: { }\n", log.lines()[3]);
    }
    EXPECT_EQ(2u, pub.requests.size());
    std::vector<rt_peer::RouterFrame> f = sent_after(from, 1);
    EXPECT_EQ(
        "52 00 00 30 00 00 00 07 C0 66 00 01 42 FF C8 00 20 77 61 74 63 68 6C 69 73 74 20 28 64 "
        "75 70 6C 69 63 61 74 65 2F 6E 6F 72 65 73 6F 75 72 63 65 29 00 01 00",
        req_hex(f[0].raw));
    EXPECT_EQ(vorn::RT_E_EXISTS, f[0].msg.get_error());
    EXPECT_FALSE(pending(7));
    EXPECT_EQ(2, pub.impl->pending_req);
    bool complete = false;
    RT_Message done;
    done.set_key("A");
    done.set_close(true);
    EXPECT_EQ(vorn::RT_E_INVAL, pub.send_reply(first, done, &complete));

    // An empty key reaches the handler empty and stands as "{empty}" in the
    // tables and the refusal.
    ask(2, "", 8);
    int len = -1;
    pub.requests.back().get_key(&len);
    EXPECT_EQ(0, len);
    EXPECT_EQ("{empty}", wl().get_key(8));
    {
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        ask(2, "", 8);
        EXPECT_EQ(std::vector<std::string>{"Duplicate req, tag: 8, sym: {empty}"}, log.lines());
    }
    ask(1, "P", 14);
    from = settle();
    std::string frames;
    rt_peer::append_frame(&frames, 'Q', req_body(14, 1, ""));
    ASSERT_TRUE(router.send_frames(frames));
    ASSERT_EQ(0, rt_pub1_test::dispatch_once(pub));
    f = sent_after(from, 1);
    EXPECT_EQ("{empty}", f[0].key());
    EXPECT_EQ(14, f[0].msg.get_tag());

    // A key starting with a zero byte is refused at once.
    from = settle();
    frames.clear();
    rt_peer::append_frame(&frames, 'Q', req_body(10, 1, std::string("\0Z", 2)));
    ASSERT_TRUE(router.send_frames(frames));
    ASSERT_EQ(0, rt_pub1_test::dispatch_once(pub));
    EXPECT_EQ(vorn::RT_E_EXISTS, sent_after(from, 1)[0].msg.get_error());
    EXPECT_EQ(5u, pub.requests.size());

    // A WATCH reusing a watching tag is refused and ends the watch.
    ask(1, "C", 9);
    RT_Message image;
    image.set_key("C");
    image.set_complete(true);
    ASSERT_EQ(0, pub.send_reply(pub.requests.back(), image, &complete));
    ASSERT_TRUE(wl().is_watching(9));
    from = settle();
    frames.clear();
    rt_peer::append_frame(&frames, 'Q', req_body(9, 1, "C"));
    ASSERT_TRUE(router.send_frames(frames));
    ASSERT_EQ(0, rt_pub1_test::dispatch_once(pub));
    f = sent_after(from, 1);
    EXPECT_EQ(vorn::RT_E_EXISTS, f[0].msg.get_error());
    EXPECT_FALSE(pub.on_watch("C", 1));
}

TEST_F(RtPubRequests, HandlerResultStopsDispatchingAndTheRequestStaysPending) {
    pub.on_request = [](const RT_Request& req, bool*) { return req.get_tag() == 1 ? 5 : 0; };
    std::string frames;
    for (int tag = 1; tag <= 3; ++tag)
        rt_peer::append_frame(&frames, 'Q', req_body(tag, 2, "K" + std::to_string(tag)));
    const size_t from = settle();
    ASSERT_TRUE(router.send_frames(frames));
    {
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        EXPECT_EQ(5, rt_pub1_test::dispatch_once(pub));
        EXPECT_TRUE(log.lines().empty());
    }
    // Dispatching stopped at the first frame; nothing went to the router.
    ASSERT_EQ(1u, pub.requests.size());
    EXPECT_TRUE(pending(1));
    EXPECT_EQ(1, pub.impl->pending_req);
    EXPECT_EQ(from + 1, settle());

    // The other two frames are handled by the next call.
    bool complete = false;
    EXPECT_EQ(0, pub.dispatch_requests(&complete));
    ASSERT_EQ(3u, pub.requests.size());
    EXPECT_EQ(2, pub.requests[1].get_tag());
    EXPECT_EQ(3, pub.requests[2].get_tag());
    EXPECT_EQ(3, pub.impl->pending_req);

    // The application answers the first request later.
    RT_Message image;
    image.set_key("K1");
    image.set_complete(true).set_close(true);
    const size_t before = settle();
    EXPECT_EQ(0, pub.send_reply(pub.requests[0], image, &complete));
    const std::vector<rt_peer::RouterFrame> f = sent_after(before, 1);
    EXPECT_EQ(1, f[0].msg.get_tag());
    EXPECT_EQ("K1", f[0].key());
    EXPECT_EQ(0x60, f[0].msg.get_flags());
    EXPECT_FALSE(pending(1));
    EXPECT_EQ(2, pub.impl->pending_req);
}

// A handler that calls dispatch_requests (the lock is recursive) while its
// frame is still in the read buffer: each request reaches a handler once,
// and a handler that always does it ends (its nested calls only read).
TEST_F(RtPubRequests, DispatchFromAHandlerHandlesEachRequestOnce) {
    int calls = 0;
    int nested_rc = -1;
    pub.on_request = [&](const RT_Request&, bool*) {
        if (++calls > 100) return 0;  // bounds the recursion a fault would run
        bool complete = false;
        nested_rc = pub.dispatch_requests(&complete);
        return 0;
    };
    std::string frames;
    rt_peer::append_frame(&frames, 'Q', req_body(7, 1, "K7"));
    rt_peer::append_frame(&frames, 'Q', req_body(8, 1, "K8"));
    ASSERT_TRUE(router.send_frames(frames));
    ASSERT_TRUE(dispatch_until(pub, [&] { return pub.requests.size() >= 2; }));
    settle();
    bool complete = false;
    EXPECT_EQ(0, pub.dispatch_requests(&complete));
    ASSERT_EQ(2u, pub.requests.size());
    EXPECT_EQ(7, pub.requests[0].get_tag());
    EXPECT_EQ(8, pub.requests[1].get_tag());
    EXPECT_EQ(2, calls);
    EXPECT_EQ(0, nested_rc);
    EXPECT_EQ(2, pub.impl->pending_req);
}

// A handler that reconnects and then reads the new connection through a
// nested dispatch_requests: the outer pass must not go on at its old offset
// in what the new connection sent.
TEST_F(RtPubRequests, NestedDispatchAfterAReconnectKeepsTheNewFrames) {
    bool once = false;
    pub.on_request = [&](const RT_Request&, bool*) {
        if (once) return 0;
        once = true;
        pub.disconnect();
        EXPECT_EQ(0, pub.connect());
        EXPECT_TRUE(router.wait_connection(2000, 2));
        std::string frames;
        rt_peer::append_frame(&frames, 'Q', req_body(21, 1, "N1"));
        rt_peer::append_frame(&frames, 'Q', req_body(22, 1, "N2"));
        EXPECT_TRUE(router.send_frames(frames));
        for (int i = 0; i < 50 && pub.impl->read_buff.size() < frames.size(); ++i)
            rt_pub1_test::dispatch_once(pub, 100);
        return 0;
    };
    std::string frames;
    rt_peer::append_frame(&frames, 'Q', req_body(7, 1, "K7"));
    rt_peer::append_frame(&frames, 'Q', req_body(8, 1, "K8"));
    ASSERT_TRUE(router.send_frames(frames));
    dispatch_until(pub, [&] { return pub.requests.size() >= 3; });
    std::vector<int> tags;
    for (const RT_Request& r : pub.requests) tags.push_back(r.get_tag());
    EXPECT_EQ((std::vector<int>{7, 21, 22}), tags);
}

TEST_F(RtPubRequests, Cancels) {
    // A watching tag: an empty closing message under its tag, then on_cancel;
    // a second CANCEL sends nothing.
    ask(1, "W", 11);
    RT_Message image;
    image.set_key("W");
    image.set_complete(true);
    bool complete = false;
    ASSERT_EQ(0, pub.send_reply(pub.requests.back(), image, &complete));
    size_t from = settle();
    std::string frames;
    rt_peer::append_frame(&frames, 'Q', req_body(11, 3, "W"));
    send(frames);
    EXPECT_EQ("52 00 00 0B 00 00 00 0B 40 66 00 00 00 01 00", req_hex(sent_after(from, 1)[0].raw));
    ASSERT_EQ(1u, pub.cancels.size());
    EXPECT_EQ(11, pub.cancels[0].get_tag());
    EXPECT_FALSE(wl().is_watching(11));
    send(frames);
    EXPECT_EQ(2u, pub.cancels.size());
    EXPECT_EQ(from + 2, settle());

    // A CANCEL without a key gets the pending request's key; one holding
    // "::" arrives split into service and key.
    struct KeyCase {
        int tag;
        std::string pending;
        std::string service, key;
    };
    const KeyCase cases[] = {{12, "ABC", "SVC", "ABC"}, {13, "S2::XYZ", "S2", "XYZ"}};
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.pending);
        ask(1, c.pending, c.tag);
        frames.clear();
        rt_peer::append_frame(&frames, 'Q', req_body(c.tag, 3, ""));
        send(frames);
        EXPECT_EQ(c.key, std::string(pub.cancels.back().get_key()));
        EXPECT_EQ(c.service, std::string(pub.cancels.back().get_service()));
        EXPECT_TRUE(pending(c.tag));
        EXPECT_EQ("", wl().get_key(c.tag));  // pending-cancelled
    }
    EXPECT_EQ(from + 3, settle());
}

TEST_F(RtPubRequests, UpdatesFanOutInWatchOrder) {
    bool complete = false;
    for (int tag : {3, 1, 2}) {
        ask(1, "K", tag);
        RT_Message image;
        image.set_key("K");
        image.set_complete(true);
        ASSERT_EQ(0, pub.send_reply(pub.requests.back(), image, &complete));
    }
    RT_Message update;
    update.set_key("K");
    update.append(300, "1");
    bool on_watch = false;
    size_t from = settle();
    EXPECT_EQ(0, pub.send_update(update, &complete, &on_watch));
    EXPECT_TRUE(on_watch);
    EXPECT_TRUE(complete);
    std::vector<rt_peer::RouterFrame> f = sent_after(from, 3);
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ("52 00 00 10 00 00 00 03 00 66 00 01 4B 00 05 01 2C 01 01 31", req_hex(f[0].raw));
    EXPECT_EQ(1, f[1].msg.get_tag());
    EXPECT_EQ(2, f[2].msg.get_tag());

    // A closing update reaches every watcher and ends the watches.
    update.set_close(true);
    from = settle();
    EXPECT_EQ(0, pub.send_update(update, &complete, &on_watch));
    EXPECT_FALSE(on_watch);
    EXPECT_EQ(2, update.get_tag());
    f = sent_after(from, 3);
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ(3, f[0].msg.get_tag());
    EXPECT_EQ(0x40, f[2].msg.get_flags());
    EXPECT_FALSE(pub.on_watch("K", 1));
    EXPECT_TRUE(wl().index_by_tag.empty());

    // Nobody watches: nothing sent; of interest only while a request pends.
    from = settle();
    EXPECT_EQ(0, pub.send_update(update, &complete, &on_watch));
    EXPECT_FALSE(on_watch);
    ask(2, "Z", 50);
    EXPECT_EQ(0, pub.send_update(update, &complete, &on_watch));
    EXPECT_TRUE(on_watch);
    EXPECT_EQ(from + 1, settle());

    std::ostringstream dump;
    pub.dump_wl(dump);
    EXPECT_EQ("Req: {  { 50->Z }, }\nIdx: { }\n", dump.str());
}

// The frames of one update leave together. A bound smaller than the update
// refuses nothing while the router reads. Against a router that stops
// reading, the socket takes part of a gathered update and the rest waits,
// the unsent output never passes the bound and the first frame that would
// is refused; once the router reads again every admitted frame arrives, in
// update and watch order.
TEST_F(RtPubRequests, GatheredUpdatesKeepOrderAndTheBound) {
    const int kTags = 60;
    bool complete = false;
    for (int tag = 1; tag <= kTags; ++tag) {
        ask(1, "G", tag);
        RT_Message image;
        image.set_key("G");
        image.set_complete(true);
        ASSERT_EQ(0, pub.send_reply(pub.requests.back(), image, &complete));
    }
    const size_t bound = 8 * 1024;
    pub.set_max_unsent_output(bound);
    const std::string pad(200, 'p');
    const auto update = [&](int n) {
        RT_Message u;
        u.set_key("G");
        u.append(300, std::to_string(n).c_str());
        u.append(301, pad.c_str());
        return u;
    };
    // Update n's frames, from the `from`-th recorded on: all of them, in
    // watch order, one update after the other.
    const auto expect_in_order = [&](size_t from, size_t count, int first_update) {
        const std::vector<rt_peer::RouterFrame> f = sent_after(from, count);
        ASSERT_LE(count, f.size());
        for (size_t j = 0; j < count; ++j) {
            EXPECT_EQ(int(1 + j % kTags), f[j].msg.get_tag()) << "frame " << j;
            EXPECT_EQ(std::to_string(first_update + int(j / kTags)), f[j].field(300))
                << "frame " << j;
        }
    };

    // About 14 KiB of frames against an 8 KiB bound: all go.
    bool on_watch = false;
    size_t from = settle();
    RT_Message u = update(0);
    ASSERT_EQ(0, pub.send_update(u, &complete, &on_watch));
    EXPECT_TRUE(complete);
    expect_in_order(from, kTags, 0);
    EXPECT_EQ(from + kTags + 1, settle());

    int fd = -1;
    bool pending = false;
    ASSERT_EQ(0, pub.getFD(&fd, &pending));
    ASSERT_EQ(0, vorn::sys_so_set_send_size(fd, 4096));
    from = settle();
    router.pause_reading();
    int n = 0;
    int rc = 0;
    while (rc == 0 && n < 5000) {
        u = update(++n);
        rc = pub.send_update(u, &complete, &on_watch);
        ASSERT_LE(pub.impl->out.pending(), bound) << "update " << n;
    }
    ASSERT_EQ(vorn::RT_E_LIMIT, rc) << "nothing refused after " << n << " updates";
    EXPECT_FALSE(complete);
    router.resume_reading();
    // The socket's small buffer may still be full: flush until all is out.
    ASSERT_TRUE(rt_pub1_test::flush_until_complete(pub, &complete));
    // Updates 1 to n-1 whole, then the frames of update n before the refusal;
    // a marker follows them.
    pub.lock();
    ASSERT_EQ(0, pub.reply_cancel("end", 3, 0, &complete));
    pub.unlock();
    ASSERT_TRUE(rt_pub1_test::flush_until_complete(pub, &complete));
    size_t end = 0;
    ASSERT_TRUE(router.wait_key("end", 2000, from, &end));
    ASSERT_EQ("", router.reader_error());
    const size_t count = end - from;
    EXPECT_EQ(size_t(n - 1), count / kTags);
    expect_in_order(from, count, 1);
}

TEST_F(RtPubRequests, FramesDroppedOrRefusedByTheDispatcher) {
    RT_Message data;
    data.set_key("X");
    struct DispatchCase {
        const char* what;
        std::string frames;
        int rc;
        size_t handled;   // requests reaching the handler
        const char* log;  // the ERROR line starts so
    };
    std::string r_then_q, q_then_bad_c, bad_q, login;
    rt_peer::append_message_frame(&r_then_q, 'R', data);
    rt_peer::append_frame(&r_then_q, 'Q', req_body(20, 1, "A"));
    rt_peer::append_frame(&q_then_bad_c, 'Q', req_body(21, 1, "A"));
    rt_peer::append_frame(&q_then_bad_c, 'C', std::string("xx"));
    rt_peer::append_frame(&bad_q, 'Q', std::string("\0\0\0\1", 4));
    rt_peer::append_frame(&login, 'Q', req_body(22, 4, "A"));
    const DispatchCase cases[] = {
        {"R frame", r_then_q, 0, 1, "RT_Pub: Bad Protocol; Dropping Msg.  mtype: R; Msg->"},
        {"bad C after Q", q_then_bad_c, vorn::RT_E_PROTOCOL, 1,
         "RT_Pub: Msg Deserialization e:-58 Sz: 2 Msg->"},
        {"bad Q", bad_q, vorn::RT_E_PROTOCOL, 0, "msg deserialization failed e:-58 Msg->"},
        {"LOGIN request", login, 0, 0, "Weird message LOGIN(SVC,A,"},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = pub.requests.size();
        ASSERT_TRUE(router.send_frames(c.frames));
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(c.rc, rt_pub1_test::dispatch_once(pub));
        EXPECT_EQ(before + c.handled, pub.requests.size());
        bool found = false;
        for (const std::string& line : log.lines()) found = found || line.find(c.log) == 0;
        EXPECT_TRUE(found) << (log.lines().empty() ? "" : log.lines().back());
        // Nothing is seen twice.
        bool complete = false;
        EXPECT_EQ(0, pub.dispatch_requests(&complete));
        EXPECT_EQ(before + c.handled, pub.requests.size());
    }
}

}  // namespace
