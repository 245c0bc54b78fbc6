// The record consumer's dispatch against the loopback record server: WATCH
// and SNAP answers, merging and delivery order to several clients, records
// with caching on and off, control messages and TERMINATE, messages for
// free tags answered with a cancel, re-entry refused, the engine handed over
// to a running dispatch, and KILL ending the process inside dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "qv_test_util.h"
#include "rt_record_server.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"
#include "vorn/sys/vorn_sys_io.h"

namespace {

using rt_peer::RecordServer;
using vorn::RT_Consumer;
using vorn::RT_Message;
using vorn::RT_Record;
using vorn::RT_Request;

const char kRtcdUser[] = "dee";
const char kRtcdPassword[] = "pw";

// What one subscription callback saw.
struct RtcdSeen {
    int tag = 0;
    int msg_tag = 0;
    std::string key;
    uint8_t flags = 0;
    bool rec_message = false;  // the record owns a message
    bool rec_image = false;
    std::string f22;  // field 22 of the record
    std::string rec_stale;
    std::string msg_stale;
};

struct RtcdLog {
    std::vector<RtcdSeen> seen;
    std::function<void(int tag)> then;  // run inside the callback, after recording
};

void rtcd_record_cb(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
    RtcdLog* log = static_cast<RtcdLog*>(closure);
    RtcdSeen s;
    s.tag = tag;
    s.msg_tag = msg->get_tag();
    int n = 0;
    const char* k = msg->get_key(&n);
    s.key.assign(k, size_t(n));
    s.flags = msg->get_flags();
    s.rec_message = rec->is_message();
    s.rec_image = rec->is_image();
    s.f22 = rec->get(22).to_string();
    s.rec_stale = rec->get_stale_reason().to_string();
    int sn = 0;
    const char* sr = msg->get_stale_reason(&sn);
    s.msg_stale.assign(sr ? sr : "", sr ? size_t(sn) : 0);
    log->seen.push_back(s);
    if (log->then) log->then(tag);
}

struct RtcdCtrl {
    std::vector<std::string> keys;  // key, then " up" or " down"
    std::function<void(const std::string& key)> then;
};

void rtcd_ctrl_cb(bool connected, const RT_Message* msg, void* closure) {
    RtcdCtrl* ctrl = static_cast<RtcdCtrl*>(closure);
    int n = 0;
    const char* k = msg->get_key(&n);
    const std::string key(k, size_t(n));
    ctrl->keys.push_back(key + (connected ? " up" : " down"));
    if (ctrl->then) ctrl->then(key);
}

RT_Message rtcd_data(int tag, const std::string& key, uint8_t flags,
                     const std::vector<std::pair<int, std::string>>& fields) {
    RT_Message m =
        RecordServer::data_message(tag, key, (flags & RT_Message::MSG_COMPLETE) != 0, fields);
    m.set_complete((flags & RT_Message::MSG_COMPLETE) != 0);
    m.set_close((flags & RT_Message::MSG_CLOSED) != 0);
    return m;
}

bool rtcd_has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

struct RtcdCounted;
struct RtcdOwedCalls;

class RtcdDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        rt_peer::LoginScript script;
        script.user = kRtcdUser;
        script.password = kRtcdPassword;
        script.services = {"IDN"};
        script.default_service = "IDN";
        m_server.reset(new RecordServer(script));
        ASSERT_TRUE(m_server->start());
        m_consumer.reset(new RT_Consumer);
        vorn::RT_ConsumerImpl* engine = vorn::rt_consumer_engine(*m_consumer);
        engine->connection.connect_retry_timer_param = 1;
        engine->connection.connect_retry_timer_curr = 1;
        // The idle time stays at its default: a keepalive request must not slip
        // in among the frames a test reads back.
        engine->connection.connect_wait_time_param = 5;  // the login under a loaded machine
        ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->set_connection_info(m_server->host().c_str(),
                                                                     kRtcdUser, kRtcdPassword));
        ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->connect(false, "2.1", "gcc7_x86_linux64"));
        ASSERT_TRUE(m_server->wait_connected(2000));
        m_consumer->set_connection_ctrl_cb(&rtcd_ctrl_cb, &m_ctrl, nullptr);
        drain();
    }
    void TearDown() override {
        m_consumer.reset();
        m_server.reset();
    }

    // dispatch(50) until `done` holds or 2 s pass; the last result.
    vorn::rt_errno pump(const std::function<bool()>& done) {
        vorn::rt_errno rc = vorn::RT_NO_ERROR;
        for (int waited = 0; waited < 2000 && !done(); waited += 50) rc = m_consumer->dispatch(50);
        return rc;
    }
    // Whatever is queued now (the login's CONNECTED among it).
    void drain() {
        m_consumer->dispatch(100);
        m_ctrl.keys.clear();
    }
    // Cancels `tag`, waits until the server has read the cancel (so that the
    // next request's frame is the last one read), and takes whatever a
    // failed case left queued, so the next case starts clean.
    void end_case(int tag) {
        const size_t before = m_server->frames().size();
        m_consumer->cancel(tag, nullptr);
        EXPECT_TRUE(m_server->wait_frames(before + 1, 2000));
        const vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*m_consumer)->connection;
        for (int i = 0; i < 1000 && conn.get_num_messages() != 0; ++i) m_consumer->dispatch(0);
    }
    // A request; its wire request as the server read it.
    vorn::RT_RequestRep request(const char* key, bool snap, RtcdLog* log, int* tag) {
        return request(key, snap, &rtcd_record_cb, log, tag);
    }
    vorn::RT_RequestRep request(const char* key, bool snap, RT_Consumer::MesgCB cb, void* closure,
                                int* tag) {
        const size_t before = m_server->frames().size();
        EXPECT_EQ(vorn::RT_NO_ERROR,
                  m_consumer->request(RT_Request("IDN", key, snap), cb, closure, tag));
        EXPECT_TRUE(m_server->wait_frames(before + 1, 2000));
        return m_server->frames().back().request;
    }
    // Batches of 5; a request for `key` whose callback counts, the notify
    // function recording each call; then its image and `updates` updates in
    // one write. Returns the client tag.
    int owed_case(const char* key, int updates, RtcdCounted* counted, RtcdOwedCalls* owed);
    // The second call (held) was the thread's, with the 15 messages a dispatch
    // left queued; the consumer is then destroyed while that call is under
    // way: the thread, let go, ends once the call returns, touching nothing
    // of the consumer, and closes the attempt's socket.
    void expect_held_thread_call_then_destroy(RtcdOwedCalls* owed, std::thread::id app);
    // The next frame the consumer wrote after `before` frames.
    bool wait_frame(size_t before, rt_peer::ReceivedFrame* out) {
        if (!m_server->wait_frames(before + 1, 2000)) return false;
        *out = m_server->frames()[before];
        return true;
    }

    std::unique_ptr<RecordServer> m_server;
    std::unique_ptr<RT_Consumer> m_consumer;
    RtcdCtrl m_ctrl;
};

TEST_F(RtcdDispatch, WatchAnswersMergeAndDeliverToSeveralClientsLastAttachedFirst) {
    RtcdLog a, b;
    int ta = 0, tb = 0;
    const vorn::RT_RequestRep wa = request("VOD.L", false, &a, &ta);
    EXPECT_EQ(1, ta);
    EXPECT_EQ(1, wa.tag);
    EXPECT_EQ(vorn::RT_Request::REQUEST_TYPE_WATCH, wa.type);

    // A partial answer reaches the client with a record holding only it.
    m_server->send_message(rtcd_data(1, "VOD.L", 0, {{22, "1"}}));
    EXPECT_EQ(vorn::RT_NO_ERROR, pump([&] { return a.seen.size() == 1; }));
    ASSERT_EQ(1u, a.seen.size());
    EXPECT_TRUE(a.seen[0].rec_message);
    EXPECT_EQ("1", a.seen[0].f22);
    const RT_Record* rec = nullptr;
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, m_consumer->get_record(ta, &rec, nullptr));

    // The image makes the subscription live; the record is an image.
    m_server->send_message(rtcd_data(1, "VOD.L", RT_Message::MSG_COMPLETE, {{22, "101"}}));
    pump([&] { return a.seen.size() == 2; });
    ASSERT_EQ(2u, a.seen.size());
    EXPECT_TRUE(a.seen[1].rec_image);
    EXPECT_EQ("101", a.seen[1].f22);
    EXPECT_EQ(1, a.seen[1].msg_tag);

    // A second request for the record has its own server tag until its image
    // arrives, then joins the first and its own stream is cancelled.
    const vorn::RT_RequestRep wb = request("VOD.L", false, &b, &tb);
    EXPECT_EQ(2, tb);
    EXPECT_EQ(2, wb.tag);
    unsigned srv = 0;
    EXPECT_EQ(2u, m_consumer->num_tags(&srv));
    EXPECT_EQ(2u, srv);
    const size_t before = m_server->frames().size();
    m_server->send_message(rtcd_data(2, "VOD.L", RT_Message::MSG_COMPLETE, {{22, "101"}}));
    pump([&] { return b.seen.size() == 1; });
    rt_peer::ReceivedFrame cancel;
    ASSERT_TRUE(wait_frame(before, &cancel));
    EXPECT_EQ(vorn::RT_Request::REQUEST_TYPE_CANCEL, cancel.request.type);
    EXPECT_EQ(2, cancel.request.tag);
    m_server->send_message(rtcd_data(2, "VOD.L", RT_Message::MSG_CLOSED, {}));
    m_consumer->dispatch(100);
    EXPECT_EQ(2u, m_consumer->num_tags(&srv));
    EXPECT_EQ(1u, srv);

    // An update reaches both clients, the last attached first, each with its
    // own tag, and both read the same updated record.
    std::vector<int> order;
    a.then = [&](int t) { order.push_back(t); };
    b.then = [&](int t) { order.push_back(t); };
    m_server->send_message(rtcd_data(1, "", 0, {{22, "102"}}));
    pump([&] { return order.size() == 2; });
    EXPECT_EQ((std::vector<int>{tb, ta}), order);
    EXPECT_EQ(tb, b.seen.back().msg_tag);
    EXPECT_EQ(ta, a.seen.back().msg_tag);
    EXPECT_EQ("VOD.L", a.seen.back().key);  // an empty update key gets the record's
    EXPECT_EQ("102", a.seen.back().f22);
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->get_record(tb, &rec, nullptr));
    EXPECT_EQ("102", rec->get(22).to_string());

    // A closed update goes to both; a later request is not merged with it.
    order.clear();
    m_server->send_message(rtcd_data(1, "VOD.L", RT_Message::MSG_CLOSED, {{22, "103"}}));
    pump([&] { return order.size() == 2; });
    EXPECT_EQ((std::vector<int>{tb, ta}), order);
    RtcdLog c;
    int tc = 0;
    const vorn::RT_RequestRep wc = request("VOD.L", false, &c, &tc);
    m_server->send_message(rtcd_data(wc.tag, "VOD.L", RT_Message::MSG_COMPLETE, {{22, "200"}}));
    pump([&] { return c.seen.size() == 1; });
    EXPECT_EQ(3u, m_consumer->num_tags(&srv));
    EXPECT_EQ(2u, srv);
    EXPECT_EQ(4u, a.seen.size());  // partial, image, update, closed update
    EXPECT_EQ(3u, b.seen.size());
    EXPECT_TRUE(c.seen[0].rec_image);
    EXPECT_EQ("200", c.seen[0].f22);
}

TEST_F(RtcdDispatch, SnapAnswerWithCachingOnAndOff) {
    for (const bool caching : {true, false}) {
        SCOPED_TRACE(caching ? "caching on" : "caching off");
        m_consumer->enable_caching(caching);
        RtcdLog log;
        int tag = 0;
        const std::string key = caching ? "SNAP.ON" : "SNAP.OFF";
        const vorn::RT_RequestRep wire = request(key.c_str(), true, &log, &tag);
        EXPECT_EQ(vorn::RT_Request::REQUEST_TYPE_SNAP, wire.type);
        m_server->send_message(rtcd_data(
            wire.tag, key, RT_Message::MSG_COMPLETE | RT_Message::MSG_CLOSED, {{22, "7.5"}}));
        pump([&] { return log.seen.size() == 1; });
        ASSERT_EQ(1u, log.seen.size());
        EXPECT_EQ(tag, log.seen[0].msg_tag);
        EXPECT_EQ(key, log.seen[0].key);
        EXPECT_EQ(caching, log.seen[0].rec_message);
        EXPECT_EQ(caching ? "7.5" : "", log.seen[0].f22);

        const RT_Record* rec = reinterpret_cast<const RT_Record*>(1);
        void* closure = nullptr;
        if (caching) {
            ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->get_record(tag, &rec, &closure));
            EXPECT_EQ("7.5", rec->get(22).to_string());
            RT_Record copy;
            EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->get_record(tag, copy, nullptr));
            EXPECT_EQ("7.5", copy.get(22).to_string());
        } else {
            EXPECT_EQ(vorn::RT_E_INVAL, m_consumer->get_record(tag, &rec, &closure));
            EXPECT_EQ(nullptr, rec);
        }
        EXPECT_EQ(&log, closure);
        // Closed: the tag stays until the application cancels it.
        EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->cancel(tag, nullptr));
    }
}

TEST_F(RtcdDispatch, ControlMessagesAnnounceServicesAndEmptyKeysAreIgnored) {
    // A request for a service not offered is held, and goes out once an
    // announcement brings the service.
    RtcdLog log;
    int tag = 0;
    EXPECT_EQ(vorn::RT_E_NO_SERV,
              m_consumer->request(RT_Request("NEWS", "N1", false), &rtcd_record_cb, &log, &tag));
    const size_t before = m_server->frames().size();
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    m_server->send_message(RecordServer::control_message(""));
    m_server->send_message(RecordServer::service_message("SERVICE_ENABLE", {"NEWS"}));
    pump([&] { return m_ctrl.keys.size() == 1; });
    EXPECT_EQ((std::vector<std::string>{"SERVICE_ENABLE up"}), m_ctrl.keys);
    EXPECT_TRUE(m_consumer->is_connected());
    RT_Message services;
    EXPECT_EQ(2u, m_consumer->get_services(&services));
    rt_peer::ReceivedFrame held;
    ASSERT_TRUE(wait_frame(before, &held));
    EXPECT_EQ("NEWS", held.request.service);
    EXPECT_EQ("N1", held.request.key);
    const std::vector<std::string> errors = capture.snapshot();
    EXPECT_TRUE(rtcd_has(errors, "Assertion Failed: ctrl_sz > 0"))
        << ::testing::PrintToString(errors);

    // The service's loss tells its client, with the stale text.
    m_server->send_message(
        rtcd_data(held.request.tag, "N1", RT_Message::MSG_COMPLETE, {{22, "5"}}));
    pump([&] { return log.seen.size() == 1; });
    m_server->send_message(RecordServer::service_message("SERVICE_DISCONNECT", {"NEWS"}));
    pump([&] { return log.seen.size() == 2; });
    ASSERT_EQ(2u, log.seen.size());
    EXPECT_EQ(tag, log.seen[1].msg_tag);
    EXPECT_EQ("N1", log.seen[1].key);
    EXPECT_NE(0, log.seen[1].flags & RT_Message::MSG_STALE);
    EXPECT_EQ("Service Closed Connection", log.seen[1].msg_stale);
    EXPECT_EQ("Server Closed Connection", log.seen[1].rec_stale);
    EXPECT_EQ(1u, m_consumer->get_services(&services));

    // The server going away: DISCONNECTED (down), then the next cycle's
    // CONNECTED (up).
    m_ctrl.keys.clear();
    m_server->close_connection();
    pump([&] { return m_ctrl.keys.size() >= 2; });
    ASSERT_GE(m_ctrl.keys.size(), 2u);
    EXPECT_EQ("DISCONNECTED down", m_ctrl.keys.front());
    EXPECT_EQ("CONNECTED up", m_ctrl.keys.back());
    EXPECT_TRUE(m_consumer->is_connected());
}

TEST_F(RtcdDispatch, TerminateHandledAndUnhandled) {
    // Handled: the control callback disconnects, dispatch goes on with the
    // next message (the DISCONNECTED that disconnect posted).
    m_ctrl.then = [&](const std::string& key) {
        if (key == "TERMINATE") m_consumer->disconnect(true);
    };
    {
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        m_server->send_message(RecordServer::control_message("TERMINATE", -53, "going down"));
        const vorn::rt_errno rc = pump([&] { return !m_ctrl.keys.empty(); });
        EXPECT_EQ(vorn::RT_E_NO_CONN, rc);
        EXPECT_EQ((std::vector<std::string>{"TERMINATE up", "DISCONNECTED down"}), m_ctrl.keys);
        const std::vector<std::string> errors = capture.snapshot();
        EXPECT_TRUE(rtcd_has(errors, "Received a TERMINATE message"));
        EXPECT_TRUE(rtcd_has(errors, "TERMINATE reason: going down; err: -53"));
        EXPECT_FALSE(rtcd_has(errors, "Client didn't handle TERMINATE"));
    }

    // Unhandled: dispatch disconnects and returns RT_E_SHUTDOWN.
    m_ctrl.then = nullptr;
    m_ctrl.keys.clear();
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->connect(false, "2.1", "gcc7_x86_linux64"));
    ASSERT_TRUE(m_server->wait_connected(2000));
    drain();
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    m_server->send_message(RecordServer::control_message("TERMINATE"));
    vorn::rt_errno rc = vorn::RT_NO_ERROR;
    for (int i = 0; i < 40 && rc == vorn::RT_NO_ERROR; ++i) rc = m_consumer->dispatch(50);
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, rc);
    EXPECT_EQ((std::vector<std::string>{"TERMINATE up"}), m_ctrl.keys);
    EXPECT_FALSE(m_consumer->is_connected());
    EXPECT_TRUE(rtcd_has(capture.snapshot(),
                         "Client didn't handle TERMINATE control message.  Disconnecting and "
                         "returning RT_E_SHUTDOWN from dispatch()"));
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, m_consumer->dispatch(0));  // not opened
}

// A callback that disconnects keeping its registrations: the DISCONNECTED
// that disconnect posts is handled by the same dispatch, whatever its wait
// and however long the callbacks took (no later dispatch can take it before
// the next connect).
TEST_F(RtcdDispatch, DisconnectKeepingRegistrationsInACallbackIsHandledInTheSameDispatch) {
    const vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*m_consumer)->connection;
    m_ctrl.then = [&](const std::string& key) {
        if (key != "TERMINATE") return;
        m_consumer->disconnect(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past a wait of 20
    };
    for (int wait : {0, -1, 20}) {
        SCOPED_TRACE(wait);
        qv_test::HangGuard guard("dispatch after a disconnect in its callback", 10);
        m_server->send_message(RecordServer::control_message("TERMINATE"));
        for (int i = 0; i < 400 && conn.get_num_messages() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(1u, conn.get_num_messages());
        EXPECT_EQ(vorn::RT_E_NO_CONN, m_consumer->dispatch(wait));
        EXPECT_EQ((std::vector<std::string>{"TERMINATE up", "DISCONNECTED down"}), m_ctrl.keys);
        EXPECT_EQ(0u, conn.get_num_messages());
        ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->connect(false, "2.1", "gcc7_x86_linux64"));
        ASSERT_TRUE(m_server->wait_connected(2000));
        drain();
    }
}

// A notify function that dispatches on the communication thread, keeping
// the first result that is not RT_NO_ERROR.
struct RtcdNotifyDispatch {
    RT_Consumer* consumer = nullptr;
    std::atomic<int> rc{vorn::RT_NO_ERROR};
    std::atomic<bool> done{false};
};

void rtcd_notify_dispatch(void* closure) {
    RtcdNotifyDispatch* st = static_cast<RtcdNotifyDispatch*>(closure);
    if (st->done) return;
    const vorn::rt_errno rc = st->consumer->dispatch(0);
    if (rc == vorn::RT_NO_ERROR) return;
    st->rc = rc;
    st->done = true;
}

// An unhandled TERMINATE reached by a dispatch inside the notify function:
// the disconnect dispatch makes is refused there, and dispatch passes the
// refusal on rather than report a shutdown that did not happen.
TEST_F(RtcdDispatch, UnhandledTerminateInsideTheNotifyFunctionPassesTheRefusalOn) {
    RtcdNotifyDispatch st;
    st.consumer = m_consumer.get();
    m_consumer->set_notify_function(&rtcd_notify_dispatch, &st, nullptr, nullptr, nullptr);
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    m_server->send_message(RecordServer::control_message("TERMINATE"));
    for (int i = 0; i < 400 && !st.done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_consumer->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(st.done);
    EXPECT_EQ(vorn::RT_E_INVAL, st.rc.load());
    EXPECT_TRUE(m_consumer->is_connected());
    EXPECT_TRUE(rtcd_has(capture.snapshot(),
                         "RT_Consumer::disconnect() called inside the notify function"));
}

// A notify function that waits for vorn_global_lock_r (through
// StatsManager::lock()).
struct RtcdGlobalNotify {
    std::atomic<bool> entered{false};
    std::atomic<int> calls{0};
};

void rtcd_global_notify(void* closure) {
    RtcdGlobalNotify* st = static_cast<RtcdGlobalNotify*>(closure);
    st->entered = true;
    vorn::StatsManager::lock();
    vorn::StatsManager::unlock();
    ++st->calls;
}

// A TERMINATE disconnects keeping the registrations, by the control callback
// or by dispatch itself: the notify call for the DISCONNECTED so queued is
// made once dispatch holds no lock of the consumer's. Waiting there for
// vorn_global_lock_r meets a thread that holds that lock and calls the
// consumer: both return.
TEST_F(RtcdDispatch, TerminateNotifiesTheDisconnectHoldingNoLockOfTheConsumers) {
    for (bool handled : {true, false}) {
        if (!handled) {
            ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->connect(false, "2.1", "gcc7_x86_linux64"));
            ASSERT_TRUE(m_server->wait_connected(2000));
            drain();
        }
        m_ctrl.then = [&](const std::string& key) {
            if (handled && key == "TERMINATE") m_consumer->disconnect(true);
        };
        vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*m_consumer)->connection;
        std::atomic<int> arrivals{0};
        m_consumer->set_notify_function([](void* cl) { ++*static_cast<std::atomic<int>*>(cl); },
                                        &arrivals, nullptr, nullptr, nullptr);
        m_server->send_message(RecordServer::control_message("TERMINATE"));
        for (int i = 0; i < 400 && (conn.get_num_messages() == 0 || arrivals == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(1u, conn.get_num_messages());
        // Set only once the arrival of the TERMINATE has made its own call.
        ASSERT_EQ(1, arrivals.load());
        RtcdGlobalNotify st;
        m_consumer->set_notify_function(&rtcd_global_notify, &st, nullptr, nullptr, nullptr);
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        {
            qv_test::HangGuard guard(handled ? "a TERMINATE handled by the control callback"
                                             : "an unhandled TERMINATE");
            std::atomic<bool> holding{false};
            std::thread other([&] {
                vorn::StatsManager::lock();  // the caller holds vorn_global_lock_r
                holding = true;
                for (int i = 0; i < 600 && !st.entered; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_TRUE(st.entered);
                EXPECT_FALSE(m_consumer->is_connected());
                vorn::StatsManager::unlock();
            });
            while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const vorn::rt_errno rc = m_consumer->dispatch(handled ? 0 : 50);
            EXPECT_EQ(handled ? vorn::RT_E_NO_CONN : vorn::RT_E_SHUTDOWN, rc);
            other.join();
        }
        EXPECT_EQ(1, st.calls.load());
        EXPECT_EQ(handled, !rtcd_has(capture.snapshot(), "Client didn't handle TERMINATE"));
        m_consumer->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
        m_ctrl.keys.clear();
    }
}

TEST_F(RtcdDispatch, MessagesForFreeTagsAreAnsweredWithACancel) {
    // Server tag 1 freed: a held request cancelled.
    RtcdLog log;
    int tag = 0;
    EXPECT_EQ(vorn::RT_E_NO_SERV,
              m_consumer->request(RT_Request("NONE", "X", false), &rtcd_record_cb, &log, &tag));
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->cancel(tag, nullptr));

    struct Case {
        int tag;
        uint8_t flags;
        const char* error;
        bool cancel;
    };
    const Case cases[] = {
        {1, 0, "NOT_POSSIBLE, investigate bad state ASAP M:", true},
        {1, RT_Message::MSG_CLOSED, "NOT_POSSIBLE, investigate bad state ASAP M:", false},
        {9, 0, "NOT_POSSIBLE, investigate bad tag ASAP M:", true},
        {9, RT_Message::MSG_CLOSED, "NOT_POSSIBLE, investigate bad tag ASAP M:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + (c.cancel ? " open" : " closed"));
        qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
        m_server->clear_frames();
        m_server->send_message(rtcd_data(c.tag, "X", c.flags, {{22, "1"}}));
        const unsigned before =
            static_cast<unsigned>(vorn::rt_consumer_engine(*m_consumer)->num_messages_received);
        pump([&] { return vorn::rt_consumer_engine(*m_consumer)->num_messages_received > before; });
        const std::vector<std::string> lines = capture.snapshot();
        EXPECT_TRUE(rtcd_has(lines, c.error)) << ::testing::PrintToString(lines);
        // The freed subscription described, its record's address last.
        EXPECT_EQ(c.tag == 1, rtcd_has(lines,
                                       "tag={-1},in_cb={0},state={0},nctags={0},service={},key={}"
                                       "rec_p=0x"))
            << ::testing::PrintToString(lines);
        EXPECT_EQ(c.cancel,
                  rtcd_has(lines, "Sending a cancel for invalid tag: " + std::to_string(c.tag)));
        if (c.cancel) {
            rt_peer::ReceivedFrame frame;
            ASSERT_TRUE(wait_frame(0, &frame));
            EXPECT_EQ(vorn::RT_Request::REQUEST_TYPE_CANCEL, frame.request.type);
            EXPECT_EQ(c.tag, frame.request.tag);
        } else {
            EXPECT_FALSE(m_server->wait_frames(1, 200));
        }
    }
    EXPECT_TRUE(log.seen.empty());
}

TEST_F(RtcdDispatch, ReentryIsRefusedAndDestructionIsHandedToTheRunningDispatch) {
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->dispatch(0));

    // From inside a callback: RT_E_INVAL with the ERROR line; the outer
    // dispatch goes on.
    RtcdLog log;
    int tag = 0;
    const vorn::RT_RequestRep wire = request("RE.ENTER", false, &log, &tag);
    std::vector<vorn::rt_errno> inner;
    log.then = [&](int) { inner.push_back(m_consumer->dispatch(0)); };
    {
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        m_server->send_message(rtcd_data(wire.tag, "RE.ENTER", RT_Message::MSG_COMPLETE, {}));
        m_server->send_message(rtcd_data(wire.tag, "RE.ENTER", 0, {{22, "2"}}));
        pump([&] { return log.seen.size() == 2; });
        EXPECT_EQ((std::vector<vorn::rt_errno>{vorn::RT_E_INVAL, vorn::RT_E_INVAL}), inner);
        EXPECT_TRUE(rtcd_has(capture.snapshot(),
                             "Only a single thread is allowed to call dispatch() at a time, "
                             "Recursive calls to dispatch from a callback is also not allowed"));
    }

    // Destroyed inside its callback: the callback returns, dispatch returns
    // RT_E_SHUTDOWN.
    log.then = [&](int) { m_consumer.reset(); };
    m_server->send_message(rtcd_data(wire.tag, "RE.ENTER", 0, {{22, "3"}}));
    RT_Consumer* raw = m_consumer.get();
    vorn::rt_errno rc = vorn::RT_NO_ERROR;
    for (int i = 0; i < 40 && m_consumer; ++i) rc = raw->dispatch(50);
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, rc);
    EXPECT_EQ(nullptr, m_consumer.get());
    EXPECT_EQ(3u, log.seen.size());
}

TEST_F(RtcdDispatch, DestroyedFromAnotherThreadWhileDispatchWaits) {
    vorn::rt_errno rc = vorn::RT_NO_ERROR;
    RT_Consumer* raw = m_consumer.release();
    std::thread waiter([&] { rc = raw->dispatch(-1); });
    // Let it reach its wait; a second dispatch meanwhile is refused.
    auto waiting = [&] {
        raw->lock();
        const bool in = vorn::rt_consumer_engine(*raw)->in_dispatch;
        raw->unlock();
        return in;
    };
    for (int i = 0; i < 100 && !waiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(vorn::RT_E_INVAL, raw->dispatch(0));
    delete raw;
    waiter.join();
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, rc);
}

// ---- KILL ------------------------------------------------------------------

const char kRtcdKillDirVar[] = "QV_RTC_DISPATCH_KILL_DIR";

// A callback that takes 1 ms, until the dispatch that runs it has run for
// 3 s: then the server's stream is stopped and the callback returns at once,
// so that a dispatch that does not keep to its limit still ends.
struct RtcdSlow {
    RecordServer* server = nullptr;
    std::chrono::steady_clock::time_point call_started;
    bool overran = false;
    size_t calls = 0;
};

void rtcd_slow_cb(int, const RT_Message*, const RT_Record*, void* closure) {
    RtcdSlow* slow = static_cast<RtcdSlow*>(closure);
    ++slow->calls;
    if (slow->overran) return;
    if (std::chrono::steady_clock::now() - slow->call_started > std::chrono::seconds(3)) {
        slow->overran = true;
        slow->server->stop_stream();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(RtcdDispatch, FasterServerThanCallbacksDispatchKeepsToItsLimit) {
    RT_Consumer::Limits limits = m_consumer->get_limits();
    EXPECT_EQ(65536u, limits.max_queued_messages);
    EXPECT_EQ(100u, limits.dispatch_batch_limit);
    EXPECT_EQ(size_t(4) << 20, limits.max_unsent_bytes);
    limits.max_queued_messages = 500;
    limits.dispatch_batch_limit = 20;
    m_consumer->set_limits(limits);

    RtcdSlow slow;
    slow.server = m_server.get();
    int tag = 0;
    const size_t before = m_server->frames().size();
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->request(RT_Request("IDN", "STREAM.KEY", false),
                                                     &rtcd_slow_cb, &slow, &tag));
    ASSERT_TRUE(m_server->wait_frames(before + 1, 2000));
    rt_peer::StreamSettings stream;
    stream.tag = m_server->frames().back().request.tag;
    m_server->start_stream(stream);

    // Updates before any image go to the callback one by one (the
    // subscription waits for its image); each call returns within its 100
    // ms and a batch of 20 callbacks, however many wait (up to the 500 of
    // the bound). Five calls at least, more while the stream has not yet
    // given more than one batch (a loaded machine). A callback takes 1 ms
    // at least, so a call makes at most 100 of them before its limit has
    // passed and a batch more: 120, whatever the machine's load.
    std::chrono::milliseconds longest(0);
    size_t most = 0;
    for (int i = 0; i < 100 && !slow.overran && (i < 5 || slow.calls <= 20); ++i) {
        slow.call_started = std::chrono::steady_clock::now();
        const size_t calls_before = slow.calls;
        m_consumer->dispatch(100);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - slow.call_started));
        most = std::max(most, slow.calls - calls_before);
    }
    // Messages left queued keep the notify socket readable for the next call.
    int fd = -1;
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->get_notify_socket(&fd));
    if (vorn::rt_consumer_engine(*m_consumer)->connection.get_num_messages() != 0) {
        int ready = 0;
        vorn::sys_poll1(fd, vorn::SYS_POLL_READ, &ready, 0);
        EXPECT_NE(0, ready);
    }
    EXPECT_FALSE(slow.overran);
    EXPECT_LT(longest.count(), 1500);
    EXPECT_LE(most, 120u);
    EXPECT_GT(slow.calls, 20u);
    // The stream outruns the callbacks: the reader pauses once 500 messages
    // wait (on a loaded machine perhaps only after the calls above).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_consumer->stat_get_num_queue_pauses() < 1u && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(m_consumer->stat_get_num_queue_pauses(), 1u);
    EXPECT_EQ(0u, m_consumer->stat_get_num_output_pauses());
    m_server->stop_stream();
}

// ---- the notify function and what dispatch leaves queued --------------------

// The notify calls made so far, and those the application's thread has
// answered with a dispatch.
struct RtcdNotifies {
    std::mutex mx;
    std::condition_variable cv;
    size_t calls = 0;
    size_t answered = 0;
    // Nothing is queued: a call not yet answered was for messages taken.
    void idle() {
        std::lock_guard<std::mutex> g(mx);
        answered = calls;
    }
};

void rtcd_count_notify(void* closure) {
    RtcdNotifies* n = static_cast<RtcdNotifies*>(closure);
    std::lock_guard<std::mutex> g(n->mx);
    ++n->calls;
    n->cv.notify_all();
}

// The application the notify function is there for: one dispatch(wait) per
// notify call, until `done` holds or no call has come for 3 s.
void rtcd_dispatch_per_notify(RT_Consumer& c, RtcdNotifies& n, int wait,
                              const std::function<bool()>& done) {
    while (!done()) {
        {
            std::unique_lock<std::mutex> lk(n.mx);
            if (!n.cv.wait_for(lk, std::chrono::seconds(3), [&] { return n.calls > n.answered; }))
                return;
            ++n.answered;
        }
        c.dispatch(wait);
    }
}

// A callback that counts its calls and may take a while.
struct RtcdCounted {
    size_t calls = 0;
    std::chrono::microseconds pause{0};
};

void rtcd_counted_cb(int, const RT_Message*, const RT_Record*, void* closure) {
    RtcdCounted* counted = static_cast<RtcdCounted*>(closure);
    ++counted->calls;
    if (counted->pause.count() != 0) std::this_thread::sleep_for(counted->pause);
}

// An image and 150 updates in one write, more than a batch: an application
// that dispatches once per notify call gets all of them, and a notify call
// for the next update once it is idle.
TEST_F(RtcdDispatch, BurstOverABatchLeavesNothingQueuedWithoutANotifyCall) {
    RtcdNotifies notifies;
    m_consumer->set_notify_function(&rtcd_count_notify, &notifies, nullptr, nullptr, nullptr);
    for (int wait : {0, -1, 10}) {
        SCOPED_TRACE(wait);
        qv_test::HangGuard guard("dispatch once per notify call", 30);
        RtcdCounted counted;
        int tag = 0;
        const std::string key = "BURST" + std::to_string(wait);
        const int srv = request(key.c_str(), false, &rtcd_counted_cb, &counted, &tag).tag;
        std::vector<rt_peer::OutFrame> burst;
        burst.push_back(RecordServer::out_frame(
            'R', rtcd_data(srv, key, RT_Message::MSG_COMPLETE, {{22, "100"}})));
        for (int i = 1; i <= 150; ++i)
            burst.push_back(
                RecordServer::out_frame('R', rtcd_data(srv, "", 0, {{22, std::to_string(i)}})));
        m_server->send_frames(burst);
        rtcd_dispatch_per_notify(*m_consumer, notifies, wait, [&] { return counted.calls == 151; });
        EXPECT_EQ(151u, counted.calls);

        m_server->send_message(rtcd_data(srv, "", 0, {{22, "151"}}));
        rtcd_dispatch_per_notify(*m_consumer, notifies, wait, [&] { return counted.calls == 152; });
        EXPECT_EQ(152u, counted.calls);
        end_case(tag);
        notifies.idle();
    }
    m_consumer->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A stream faster than the callbacks, the reader pausing at a small queue:
// an application that dispatches once per notify call gets every message,
// and no dispatch holds it for ever.
TEST_F(RtcdDispatch, FloodFasterThanTheCallbacksIsDeliveredWholeThroughTheNotifyCalls) {
    RT_Consumer::Limits limits = m_consumer->get_limits();
    limits.max_queued_messages = 500;
    m_consumer->set_limits(limits);
    RtcdNotifies notifies;
    m_consumer->set_notify_function(&rtcd_count_notify, &notifies, nullptr, nullptr, nullptr);
    const size_t kFrames = 3000;
    for (int wait : {0, -1, 10}) {
        SCOPED_TRACE(wait);
        qv_test::HangGuard guard("dispatch once per notify call of a flood", 60);
        RtcdCounted counted;
        counted.pause = std::chrono::microseconds(20);
        int tag = 0;
        const std::string key = "FLOOD" + std::to_string(wait);
        rt_peer::StreamSettings stream;
        stream.key = key;
        stream.tag = request(key.c_str(), false, &rtcd_counted_cb, &counted, &tag).tag;
        stream.frames = kFrames;
        m_server->start_stream(stream);
        rtcd_dispatch_per_notify(*m_consumer, notifies, wait,
                                 [&] { return counted.calls == kFrames; });
        EXPECT_EQ(kFrames, counted.calls);
        end_case(tag);
        notifies.idle();
    }
    m_consumer->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Each notify call: the thread that made it and how many messages were
// queued then. The function waits for vorn_global_lock_r (an application
// may hold it around dispatch) and, while `hold` is set, stays in the call
// until the test clears it. Gone, it switches the function off and lets a
// call under way end (a failed assertion may leave one held).
struct RtcdOwedCalls {
    RT_Consumer* consumer = nullptr;
    const vorn::ConsumerConnection* conn = nullptr;
    std::mutex mx;
    std::condition_variable cv;
    std::vector<std::pair<std::thread::id, size_t>> calls;
    bool hold = false;
    int in_call = 0;

    ~RtcdOwedCalls() {
        if (consumer != nullptr)
            consumer->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
        set_hold(false);
        std::unique_lock<std::mutex> lk(mx);
        cv.wait_for(lk, std::chrono::seconds(5), [&] { return in_call == 0; });
    }

    bool wait_calls(size_t n, int ms) {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mx);
        return calls.size();
    }
    std::pair<std::thread::id, size_t> call(size_t i) {
        std::lock_guard<std::mutex> g(mx);
        return calls.at(i);
    }
    void set_hold(bool on) {
        std::lock_guard<std::mutex> g(mx);
        hold = on;
        cv.notify_all();
    }
};

void rtcd_owed_notify(void* closure) {
    RtcdOwedCalls* o = static_cast<RtcdOwedCalls*>(closure);
    {
        std::lock_guard<std::mutex> g(o->mx);
        ++o->in_call;
    }
    const size_t queued = o->conn->get_num_messages();
    vorn::StatsManager::lock();
    vorn::StatsManager::unlock();
    std::unique_lock<std::mutex> lk(o->mx);
    o->calls.emplace_back(std::this_thread::get_id(), queued);
    o->cv.notify_all();
    o->cv.wait(lk, [&] { return !o->hold; });
    --o->in_call;
    o->cv.notify_all();
}

// Waits up to 2 s for the connection to hold `n` messages.
bool rtcd_wait_queued(const vorn::ConsumerConnection& conn, size_t n) {
    for (int i = 0; i < 400 && conn.get_num_messages() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return conn.get_num_messages() == n;
}

int RtcdDispatch::owed_case(const char* key, int updates, RtcdCounted* counted,
                            RtcdOwedCalls* owed) {
    RT_Consumer::Limits limits = m_consumer->get_limits();
    limits.dispatch_batch_limit = 5;
    m_consumer->set_limits(limits);
    owed->consumer = m_consumer.get();
    owed->conn = &vorn::rt_consumer_engine(*m_consumer)->connection;
    int tag = 0;
    const int srv = request(key, false, &rtcd_counted_cb, counted, &tag).tag;
    m_consumer->set_notify_function(&rtcd_owed_notify, owed, nullptr, nullptr, nullptr);
    std::vector<rt_peer::OutFrame> burst;
    burst.push_back(
        RecordServer::out_frame('R', rtcd_data(srv, key, RT_Message::MSG_COMPLETE, {{22, "0"}})));
    for (int i = 1; i <= updates; ++i)
        burst.push_back(
            RecordServer::out_frame('R', rtcd_data(srv, "", 0, {{22, std::to_string(i)}})));
    m_server->send_frames(burst);
    return tag;
}

void RtcdDispatch::expect_held_thread_call_then_destroy(RtcdOwedCalls* owed, std::thread::id app) {
    EXPECT_NE(app, owed->call(1).first);
    EXPECT_LE(15u, owed->call(1).second);
    owed->consumer = nullptr;
    m_consumer.reset();
    owed->set_hold(false);
    EXPECT_TRUE(m_server->wait_disconnected(2000));
}

// A dispatch that returns at its batch bound with messages still queued
// owes one notify call, which the communication thread makes (never the
// application's thread, which may hold vorn_global_lock_r around dispatch),
// once, and only while messages are still queued.
TEST_F(RtcdDispatch, DispatchLeavingMessagesQueuedOwesOneNotifyCallMadeByTheThread) {
    const vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*m_consumer)->connection;
    RtcdOwedCalls owed;
    RtcdCounted counted;
    const std::thread::id app = std::this_thread::get_id();
    qv_test::HangGuard guard("owed notify calls", 30);

    // An image and 16 updates: the push into the empty queue calls once.
    const int tag = owed_case("OWED", 16, &counted, &owed);
    ASSERT_TRUE(rtcd_wait_queued(conn, 17));
    ASSERT_TRUE(owed.wait_calls(1, 2000));

    // 12 left: one call, by the communication thread, although the
    // application holds vorn_global_lock_r until dispatch has returned.
    vorn::StatsManager::lock();
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->dispatch(0));
    vorn::StatsManager::unlock();
    EXPECT_EQ(5u, counted.calls);
    ASSERT_TRUE(owed.wait_calls(2, 2000));
    EXPECT_NE(app, owed.call(1).first);
    EXPECT_EQ(12u, owed.call(1).second);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2u, owed.count());

    // 7 left: the call is held in the notify function while the application
    // leaves 2 (a call owed again) and then takes them: none is made for an
    // empty queue once the thread is free.
    owed.set_hold(true);
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->dispatch(0));
    ASSERT_TRUE(owed.wait_calls(3, 2000));
    EXPECT_NE(app, owed.call(2).first);
    EXPECT_EQ(7u, owed.call(2).second);
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->dispatch(-1));
    EXPECT_EQ(15u, counted.calls);
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->dispatch(0));
    EXPECT_EQ(17u, counted.calls);
    EXPECT_EQ(0u, conn.get_num_messages());
    owed.set_hold(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(3u, owed.count());
    end_case(tag);
}

// The owed call when the connection is down: made by the communication
// thread between its connection attempts, and, for what a dispatch on the
// closed consumer left queued, by the next communication thread, which also
// makes the notify socket readable again (open drained it).
TEST_F(RtcdDispatch, OwedNotifyCallBetweenConnectionAttemptsAndByTheNextThread) {
    const vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*m_consumer)->connection;
    RtcdOwedCalls owed;
    RtcdCounted counted;
    const std::thread::id app = std::this_thread::get_id();
    qv_test::HangGuard guard("owed notify calls with the connection down", 30);

    // 10 messages, then RECONNECTING and DISCONNECTED: the thread waits 30 s
    // before its next attempt.
    owed_case("DOWN", 9, &counted, &owed);
    m_server->send_reconnect(30);
    ASSERT_TRUE(rtcd_wait_queued(conn, 12));
    ASSERT_TRUE(owed.wait_calls(1, 2000));
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->dispatch(0));
    ASSERT_TRUE(owed.wait_calls(2, 2000));
    EXPECT_NE(app, owed.call(1).first);
    EXPECT_EQ(7u, owed.call(1).second);
    RT_Consumer::Limits limits = m_consumer->get_limits();
    limits.dispatch_batch_limit = 100;  // the rest in one take: no call owed
    m_consumer->set_limits(limits);
    EXPECT_EQ(vorn::RT_E_NO_CONN, m_consumer->dispatch(0));
    EXPECT_EQ(0u, conn.get_num_messages());
    EXPECT_LE(10u, counted.calls);  // the updates, then the stale notice
    EXPECT_EQ((std::vector<std::string>{"RECONNECTING up", "DISCONNECTED down"}), m_ctrl.keys);
    m_ctrl.keys.clear();

    // Closed with its DISCONNECTED queued (the push calls on this thread); a
    // dispatch on the closed consumer leaves it queued, so the thread of the
    // next connect makes the call.
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->disconnect(true));
    ASSERT_TRUE(owed.wait_calls(3, 2000));
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, m_consumer->dispatch(0));
    EXPECT_EQ(1u, conn.get_num_messages());
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->connect(true, "2.1", "gcc7_x86_linux64"));
    ASSERT_TRUE(owed.wait_calls(4, 2000));
    EXPECT_NE(app, owed.call(3).first);
    EXPECT_NE(0u, owed.call(3).second);
    m_consumer->dispatch(-1);
    ASSERT_FALSE(m_ctrl.keys.empty());
    EXPECT_EQ("DISCONNECTED down", m_ctrl.keys[0]);
}

// The owed call while the communication thread is inside a login attempt
// (the server accepts and never answers): the thread makes it at once, not
// once the attempt has timed out.
TEST_F(RtcdDispatch, OwedNotifyCallDuringALoginAttemptIsMadeAtOnce) {
    const vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*m_consumer)->connection;
    RtcdOwedCalls owed;
    RtcdCounted counted;
    const std::thread::id app = std::this_thread::get_id();
    qv_test::HangGuard guard("an owed notify call during a login attempt", 30);

    owed_case("LOGIN", 19, &counted, &owed);
    ASSERT_TRUE(rtcd_wait_queued(conn, 20));
    ASSERT_TRUE(owed.wait_calls(1, 2000));
    {
        vorn::ConsumerConnection& c = vorn::rt_consumer_engine(*m_consumer)->connection;
        vorn::ScopedLock<vorn::ConsumerConnection> lock(c);  // the thread reads it
        c.connect_wait_time_param = 20;                      // the login's time limit
    }
    rt_peer::LoginScript silent = m_server->script();
    silent.answer_mode = rt_peer::AnswerMode::Silent;
    m_server->set_script(silent);
    m_server->close_connection();
    ASSERT_TRUE(m_server->wait_connections(2, 5000));  // the thread is in its login
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    owed.set_hold(true);
    vorn::StatsManager::lock();
    m_consumer->dispatch(0);
    vorn::StatsManager::unlock();
    EXPECT_EQ(5u, counted.calls);
    ASSERT_TRUE(owed.wait_calls(2, 2000));
    expect_held_thread_call_then_destroy(&owed, app);
}

// Holds the communication thread right before the owed call that precedes
// the login's token request until the test has dispatched (bounded: a
// failed assertion must not keep the thread there).
struct RtcdTokenStep {
    std::mutex mx;
    std::condition_variable cv;
    bool reached = false;
    bool released = false;
};
RtcdTokenStep* g_rtcd_token_step = nullptr;

void rtcd_token_step_hook() {
    RtcdTokenStep* step = g_rtcd_token_step;
    std::unique_lock<std::mutex> lk(step->mx);
    step->reached = true;
    step->cv.notify_all();
    step->cv.wait_for(lk, std::chrono::seconds(10), [&] { return step->released; });
}

// The owed call of a dispatch made while the thread's login is about to send
// its token request (the token service accepts and never answers): the
// thread makes it before the request, not once the request has timed out.
TEST_F(RtcdDispatch, OwedNotifyCallBeforeTheTokenRequestIsMadeAtOnce) {
    const vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*m_consumer)->connection;
    RtcdOwedCalls owed;
    RtcdCounted counted;
    const std::thread::id app = std::this_thread::get_id();
    qv_test::HangGuard guard("an owed notify call before the token request", 40);
    qv_test::LoopbackListener token_service;  // accepts (its backlog), never answers

    owed_case("TOKEN", 19, &counted, &owed);
    ASSERT_TRUE(rtcd_wait_queued(conn, 20));
    ASSERT_TRUE(owed.wait_calls(1, 2000));
    {
        vorn::ConsumerConnection& c = vorn::rt_consumer_engine(*m_consumer)->connection;
        vorn::ScopedLock<vorn::ConsumerConnection> lock(c);  // the thread reads it
        c.connect_wait_time_param = 20;  // the login's time limit, the request's too
    }
    RtcdTokenStep step;
    g_rtcd_token_step = &step;
    vorn::g_before_token_request_hook.store(&rtcd_token_step_hook);
    rt_peer::LoginScript script = m_server->script();
    script.token_host = "127.0.0.1:" + std::to_string(token_service.port());
    m_server->set_script(script);
    m_server->close_connection();
    {
        std::unique_lock<std::mutex> lk(step.mx);
        ASSERT_TRUE(step.cv.wait_for(lk, std::chrono::seconds(5), [&] { return step.reached; }));
    }

    owed.set_hold(true);
    vorn::StatsManager::lock();
    m_consumer->dispatch(0);
    vorn::StatsManager::unlock();
    EXPECT_EQ(5u, counted.calls);
    {
        std::lock_guard<std::mutex> g(step.mx);
        step.released = true;
        step.cv.notify_all();
    }
    const bool made = owed.wait_calls(2, 3000);
    vorn::g_before_token_request_hook.store(nullptr);
    ASSERT_TRUE(made);
    expect_held_thread_call_then_destroy(&owed, app);
    // The token request was never sent.
    int connecting = 0;
    vorn::sys_poll1(token_service.fd(), vorn::SYS_POLL_READ, &connecting, 200);
    EXPECT_EQ(0, connecting);
}

// A poll-based application (no notify function) that dispatches whenever
// the notify socket is readable: a reconnect keeping the registrations
// (an asynchronous connect), made inside a callback or between dispatches,
// leaves the socket readable while its DISCONNECTED and CONNECTED are queued.
TEST_F(RtcdDispatch, ReconnectKeepingRegistrationsKeepsTheNotifySocketReadableWhileQueued) {
    const vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*m_consumer)->connection;
    int fd = -1;
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer->get_notify_socket(&fd));
    auto reconnect = [&] {
        EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->disconnect(true));
        EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer->connect(true, "2.1", "gcc7_x86_linux64"));
    };
    for (bool in_callback : {true, false}) {
        SCOPED_TRACE(in_callback ? "inside a callback" : "between dispatches");
        qv_test::HangGuard hang("a poll-based application after a reconnect", 30);
        m_ctrl.keys.clear();
        RtcdLog log;
        int tag = 0;
        const std::string key = in_callback ? "POLLIN" : "POLLOUT";
        const int srv = request(key.c_str(), false, &log, &tag).tag;
        if (in_callback) {
            log.then = [&](int) {
                if (log.seen.size() == 1) reconnect();
            };
            m_server->send_message(rtcd_data(srv, key, RT_Message::MSG_COMPLETE, {{22, "1"}}));
            ASSERT_TRUE(rtcd_wait_queued(conn, 1));
            m_consumer->dispatch(0);
        } else {
            reconnect();
        }
        for (int i = 0; i < 10 && !rtcd_has(m_ctrl.keys, "CONNECTED up"); ++i) {
            const size_t queued = conn.get_num_messages();
            int ready = 0;
            vorn::sys_poll1(fd, vorn::SYS_POLL_READ, &ready, 3000);
            if (ready == 0) {
                ADD_FAILURE() << "not readable in 3 s with " << queued << " queued";
                break;
            }
            m_consumer->dispatch(0);
        }
        EXPECT_EQ((std::vector<std::string>{"DISCONNECTED down", "CONNECTED up"}), m_ctrl.keys);
        ASSERT_TRUE(m_server->wait_connected(3000));
        end_case(tag);
    }
}

class RtcdKill : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* inherited = std::getenv(kRtcdKillDirVar);
        if (inherited != nullptr) {
            m_dir_name = inherited;
        } else {
            m_dir.reset(new qv_test::TempDir);
            m_dir_name = m_dir->str();
            setenv(kRtcdKillDirVar, m_dir_name.c_str(), 1);
        }
        m_log = m_dir_name + "/rtc_kill.log";
    }
    void TearDown() override { unsetenv(kRtcdKillDirVar); }

    // In the dying process: the application's thread waits in dispatch while
    // the server sends KILL.
    void die() {
        vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        if (vorn::Logger::open(m_log, false) != 0) std::exit(3);
        rt_peer::LoginScript script;
        script.user = kRtcdUser;
        script.password = kRtcdPassword;
        script.services = {"IDN"};
        RecordServer server(script);
        if (!server.start()) std::exit(5);
        RT_Consumer consumer;
        consumer.set_connection_info(server.host().c_str(), kRtcdUser, kRtcdPassword);
        if (consumer.connect(false, "2.1", "gcc7_x86_linux64") != vorn::RT_NO_ERROR) std::exit(6);
        consumer.dispatch(100);
        server.send_kill(5, "maintenance");
        for (int i = 0; i < 20; ++i) consumer.dispatch(-1);
        std::exit(4);  // not reached when the KILL ends the process
    }

    std::unique_ptr<qv_test::TempDir> m_dir;
    std::string m_dir_name;
    std::string m_log;
};

TEST_F(RtcdKill, KillDuringDispatchEndsTheProcessWithStatusZero) {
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
