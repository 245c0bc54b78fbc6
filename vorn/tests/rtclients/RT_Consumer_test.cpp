// The record consumer's facade and lifecycle: a fresh consumer's results,
// the version and platform checks, connect and disconnect against the
// loopback record server (services, subscriptions dropped or kept, the
// password kept out of the trace), the "RT_Consumer" statistics module, and
// destruction from inside a callback and from another thread while
// dispatch waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_stats_reports.h"
#include "rt_record_server.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"

namespace {

using qv_test::LogCapture;
using rt_peer::LoginScript;
using rt_peer::RecordServer;
using vorn::RT_Consumer;
using vorn::RT_Message;
using vorn::RT_Request;

const char kRtcVersion[] = "2.1";
const char kRtcPlatform[] = "gcc7_x86_linux64";

LoginScript rtcf_script() {
    LoginScript s;
    s.user = "alice";
    s.serial = "77";
    s.password = "s3cr3t-pw";
    s.services = {"SVC_B", "SVC_A"};
    s.default_service = "SVC_B";
    return s;
}

// The connection's retry delay at 1 s, the login wait at 5 s.
void rtcf_fast(RT_Consumer& c) {
    vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(c)->connection;
    conn.connect_retry_timer_param = 1;
    conn.connect_wait_time_param = 5;
    // The idle time stays at its default: a keepalive request must not slip
    // in among the frames a test reads back.
}

std::vector<std::string> rtcf_services(const RT_Consumer& c) {
    RT_Message m;
    const size_t n = c.get_services(&m);
    std::vector<std::string> out;
    for (const vorn::RT_FidField& f : m) {
        EXPECT_EQ(vorn::FIDS::SERVICE_NAME, f.fid);
        out.emplace_back(f.data.ptr, size_t(f.data.size));
    }
    EXPECT_EQ(out.size(), n);
    return out;
}

size_t rtcf_count(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

size_t rtcf_modules() {
    std::ostringstream os;
    vorn::StatsManager::print_stats(0, os);
    const std::string s = os.str();
    size_t n = 0;
    for (size_t p = s.find("Module: RT_Consumer\n"); p != std::string::npos;
         p = s.find("Module: RT_Consumer\n", p + 1))
        ++n;
    return n;
}

TEST(RtConsumerFacade, FreshConsumerResults) {
    RT_Consumer c;
    EXPECT_FALSE(c.is_connected());
    int sock = 5;
    EXPECT_EQ(vorn::RT_E_NO_CONN, c.get_notify_socket(&sock));
    EXPECT_EQ(-1, sock);
    RT_Message m;
    m.append(vorn::FIDS::SERVICE_NAME, "stale");
    EXPECT_EQ(0u, c.get_services(&m));
    EXPECT_EQ(0, m.count());
    unsigned srv = 9;
    EXPECT_EQ(0u, c.num_tags(&srv));
    EXPECT_EQ(0u, srv);
    EXPECT_EQ(0, c.get_next_tag(0, nullptr));
    EXPECT_EQ(nullptr, c.get_connected_host());
    EXPECT_EQ(0u, c.stat_get_num_messages_received());
    EXPECT_EQ(vorn::RT_E_INVAL, c.workstation_connect("u", "p", false));
    EXPECT_EQ(vorn::RT_E_INVAL, c.create_mswin_dispatch_window());
    EXPECT_EQ(vorn::RT_E_INVAL, c.destroy_mswin_dispatch_window());
    EXPECT_EQ(vorn::RT_NO_ERROR, c.lock());
    EXPECT_EQ(vorn::RT_NO_ERROR, c.unlock());
    // No server address: the connection's error, and the consumer stays closed.
    EXPECT_EQ(vorn::RT_E_INVAL, c.connect(false, kRtcVersion, kRtcPlatform));
    EXPECT_EQ(vorn::RT_E_NO_CONN, c.get_notify_socket(&sock));
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, c.dispatch(0));
    EXPECT_EQ(vorn::RT_NO_ERROR, c.disconnect(false));

    RT_Consumer* d = RT_Consumer::get_default();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(d, RT_Consumer::get_default());
}

// The one-argument form traces its text with every password of a server
// list masked, as the three-argument form does.
TEST(RtConsumerFacade, ConnectionTextTraceMasksEveryPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"u1:s3cr3t-two@srvA|srvB", "RT_Consumer::set_connection_info(u1:***@srvA|srvB)"},
        {"hxqrt://u1:s3cr3t-three@", "RT_Consumer::set_connection_info(hxqrt://u1:***@)"},
        {"srvA|u2:s3cr3t-four@srvB", "RT_Consumer::set_connection_info(srvA|u2:***@srvB)"},
    };
    RT_Consumer c;
    vorn::Logger::set_debug(vorn::DEB_TRACE);
    std::vector<std::string> lines;
    {
        LogCapture log;
        for (const auto& t : cases) c.set_connection_info(t.first);
        lines = log.snapshot();
    }
    vorn::Logger::clear_debug();
    for (const auto& t : cases) EXPECT_EQ(1u, rtcf_count(lines, t.second)) << t.second;
    EXPECT_EQ(0u, rtcf_count(lines, "s3cr3t"));
}

TEST(RtConsumerFacade, VersionAndPlatformMustMatchExactly) {
    struct Case {
        const char* version;
        const char* platform;
        const char* error_line;
    };
    const Case cases[] = {
        {"2.1 ", kRtcPlatform,
         "Client application connecting with version: 2.1  library version = 2.1"},
        {"2.0", kRtcPlatform,
         "Client application connecting with version: 2.0 library version = 2.1"},
        {kRtcVersion, "gcc7_x86_linux64x",
         "Client application connecting with platform: gcc7_x86_linux64x library platform = "
         "gcc7_x86_linux64"},
        {kRtcVersion, "gcc7_x86_linux6",
         "Client application connecting with platform: gcc7_x86_linux6 library platform = "
         "gcc7_x86_linux64"},
        // The version is tested first.
        {"3", "other", "Client application connecting with version: 3 library version = 2.1"},
    };
    RecordServer server(rtcf_script());
    ASSERT_TRUE(server.start());
    RT_Consumer c;
    ASSERT_EQ(vorn::RT_NO_ERROR,
              c.set_connection_info(server.host().c_str(), "alice-77", "s3cr3t-pw"));
    for (const Case& k : cases) {
        LogCapture log(vorn::VORN_LOG_INFO);
        EXPECT_EQ(vorn::RT_E_VERSION, c.connect(false, k.version, k.platform)) << k.version;
        const std::vector<std::string> lines = log.snapshot();
        ASSERT_EQ(2u, lines.size()) << k.version;
        EXPECT_EQ(std::string("version: ") + k.version + " platform: " + k.platform, lines[0]);
        EXPECT_EQ(k.error_line, lines[1]);
        EXPECT_FALSE(c.is_connected());
    }
    EXPECT_EQ(0, server.connections());
}

class RtConsumerLife : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        rtcf_fast(m_consumer);
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  m_consumer.set_connection_info(m_server.host().c_str(), "alice-77", "s3cr3t-pw"));
    }

    RecordServer m_server{rtcf_script()};
    RT_Consumer m_consumer;
};

TEST_F(RtConsumerLife, ConnectAndDisconnect) {
    vorn::Logger::set_debug(vorn::DEB_TRACE);
    std::vector<std::string> lines;
    {
        LogCapture log;
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  m_consumer.set_connection_info(m_server.host().c_str(), "alice-77", "s3cr3t-pw"));
        ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer.connect(false, kRtcVersion, kRtcPlatform));
        lines = log.snapshot();
    }
    vorn::Logger::clear_debug();
    EXPECT_EQ(1u, rtcf_count(lines, "RT_Consumer::set_connection_info(alice-77:***@" +
                                        m_server.host() + ")"));
    EXPECT_EQ(1u, rtcf_count(lines, "RT_Consumer::connect(2.1)"));
    EXPECT_EQ(0u, rtcf_count(lines, "s3cr3t"));
    EXPECT_EQ(1u, rtcf_count(lines, "Service: SVC_B connected and ready"));

    EXPECT_TRUE(m_consumer.is_connected());
    int sock = -1;
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.get_notify_socket(&sock));
    EXPECT_GE(sock, 0);
    ASSERT_NE(nullptr, m_consumer.get_connected_host());
    EXPECT_EQ(m_server.host(), m_consumer.get_connected_host());
    EXPECT_EQ((std::vector<std::string>{"SVC_A", "SVC_B"}), rtcf_services(m_consumer));

    // A request with no service goes to the announced default, on the wire.
    int tag = 0;
    ASSERT_EQ(vorn::RT_NO_ERROR,
              m_consumer.request(RT_Request("", "K.1", false), nullptr, nullptr, &tag));
    ASSERT_TRUE(m_server.wait_frames(1, 2000));
    EXPECT_EQ("SVC_B", m_server.frames()[0].request.service);
    EXPECT_EQ("K.1", m_server.frames()[0].request.key);

    // Connecting an opened consumer drops every subscription first.
    unsigned srv = 9;
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer.connect(false, kRtcVersion, kRtcPlatform));
    EXPECT_EQ(0u, m_consumer.num_tags(&srv));
    ASSERT_TRUE(m_server.wait_logins(2, 2000));

    // disconnect(false): only the reserved entries, no services, default kept.
    ASSERT_EQ(vorn::RT_NO_ERROR,
              m_consumer.request(RT_Request("", "K.2", false), nullptr, nullptr, &tag));
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.disconnect(false));
    EXPECT_FALSE(m_consumer.is_connected());
    EXPECT_TRUE(rtcf_services(m_consumer).empty());
    srv = 9;
    EXPECT_EQ(0u, m_consumer.num_tags(&srv));
    EXPECT_EQ(0u, srv);
    EXPECT_TRUE(m_server.wait_disconnected(2000));
    EXPECT_EQ(vorn::RT_E_NO_CONN,
              m_consumer.request(RT_Request("", "K.3", false), nullptr, nullptr, &tag));
    vorn::RT_ConsumerImpl* e = vorn::rt_consumer_engine(m_consumer);
    EXPECT_EQ("SVC_B", e->srv_subs[size_t(e->clnt_subs[size_t(tag)]->srv_tag)]->service);

    // disconnect(true) on a closed consumer posts nothing and keeps them.
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.disconnect(true));
    EXPECT_EQ(1u, m_consumer.num_tags(&srv));
    EXPECT_EQ(0u, e->connection.get_num_messages());
    EXPECT_EQ(3u, e->num_disconnects);
}

TEST_F(RtConsumerLife, EachConsumerHasItsStatisticsModule) {
    const size_t before = rtcf_modules();
    {
        RT_Consumer other;
        EXPECT_EQ(before + 1, rtcf_modules());
        ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer.connect(false, kRtcVersion, kRtcPlatform));
        std::ostringstream os;
        vorn::rt_consumer_engine(m_consumer)->on_print_stats(os, 0, 1);
        EXPECT_EQ(0u, os.str().find("host=" + m_server.host() + " fd="));
    }
    EXPECT_EQ(before, rtcf_modules());
}

// Consumers made and destroyed on one thread while another prints and
// clears the statistics: a report never reaches a consumer before its
// connection is made (ThreadSanitizer sees no race on it).
TEST(RtConsumerFacade, ConsumersMadeWhileTheStatisticsAreReported) {
    qv_test::ModuleReports reports("RT_Consumer", [](const std::string& section) {
        EXPECT_EQ(section.substr(0, 5), "host=");
    });
    for (int i = 0; i < 300; ++i) RT_Consumer made;
    vorn::StatsManager::lock();  // a caller may hold vorn_global_lock_r
    { RT_Consumer made; }
    vorn::StatsManager::unlock();
}

struct RtcfCtrlSeen {
    std::vector<std::string> keys;
    int error = 0;
    std::string description;
};

void rtcf_ctrl_record(bool, const RT_Message* msg, void* closure) {
    RtcfCtrlSeen* seen = static_cast<RtcfCtrlSeen*>(closure);
    seen->keys.push_back(msg->get_key());
    seen->error = msg->get_error();
    seen->description = msg->get_error_description();
}

// An asynchronous connect whose log-in fails after a keepalive request: the
// control callback hears "DISCONNECTED" with the failure's code and text.
TEST(RtConsumerFacade, FailedLogInAfterAKeepaliveReachesTheControlCallback) {
    LoginScript s = rtcf_script();
    s.before_answer.push_back(
        RecordServer::out_frame('C', RecordServer::control_message("KA_REQ")));
    vorn::RT_RequestRep req;
    s.before_answer.push_back({'Q', RecordServer::frame_of(req).substr(4)});
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    RT_Consumer c;
    rtcf_fast(c);
    ASSERT_EQ(vorn::RT_NO_ERROR,
              c.set_connection_info(server.host().c_str(), "alice-77", "s3cr3t-pw"));
    RtcfCtrlSeen seen;
    c.set_connection_ctrl_cb(&rtcf_ctrl_record, &seen, nullptr);
    ASSERT_EQ(vorn::RT_NO_ERROR, c.connect(true, kRtcVersion, kRtcPlatform));
    for (int i = 0; i < 100 && seen.keys.empty(); ++i) c.dispatch(50);
    EXPECT_EQ((std::vector<std::string>{"DISCONNECTED"}), seen.keys);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, seen.error);
    EXPECT_EQ("Reading login message", seen.description);
    EXPECT_FALSE(c.is_connected());
}

// A notify function that waits for vorn_global_lock_r (here through
// StatsManager::lock()) while the communication thread runs it under the
// connection lock.
struct RtcfGlobalNotify {
    std::atomic<bool> entered{false};
    std::atomic<int> calls{0};
};

void rtcf_global_notify(void* closure) {
    RtcfGlobalNotify* st = static_cast<RtcfGlobalNotify*>(closure);
    st->entered = true;
    vorn::StatsManager::lock();
    ++st->calls;
    vorn::StatsManager::unlock();
}

// The statistics print takes no lock of the consumer's: a print made under
// vorn_global_lock_r completes while the notify function waits for that lock
// on the communication thread. The print runs on a thread of its own; when
// it does not end the process is stuck for good and leaves at once.
TEST_F(RtConsumerLife, StatisticsPrintUnderTheGlobalLockWhileTheNotifyFunctionWaitsForIt) {
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer.connect(false, kRtcVersion, kRtcPlatform));
    RtcfGlobalNotify st;
    m_consumer.set_notify_function(&rtcf_global_notify, &st, nullptr, nullptr, nullptr);
    LogCapture log(vorn::VORN_LOG_ERROR);
    qv_test::LoggingUnderLoggerLock logging("records beside the statistics print");

    std::promise<std::string> report;
    std::future<std::string> done = report.get_future();
    std::thread printer([&] {
        vorn::StatsManager::lock();  // the caller holds vorn_global_lock_r
        m_server.send_message(RecordServer::data_message(7, "K.7", true, {{22, "1"}}));
        for (int i = 0; i < 300 && !st.entered; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ostringstream os;
        vorn::StatsManager::print_stats(0, os);
        vorn::StatsManager::unlock();
        report.set_value(os.str());
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        std::fprintf(stderr, "statistics print still waiting after 5 s: deadlock\n");
        std::_Exit(1);
    }
    printer.join();
    EXPECT_TRUE(st.entered);
    EXPECT_NE(std::string::npos, done.get().find("host=" + m_server.host() + " fd="));
    for (int i = 0; i < 300 && st.calls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, st.calls.load());
}

// A notify function run by the communication thread, told what to do by
// its test: switch itself off, disconnect or destroy its consumer, or wait
// for vorn_global_lock_r (through StatsManager::lock()).
struct RtcfNotifyAct {
    enum What { SwitchOff, Disconnect, Destroy, TakeGlobalLock } what = SwitchOff;
    RT_Consumer* consumer = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    std::atomic<int> calls{0};
    vorn::rt_errno result = vorn::RT_NO_ERROR;
};

void rtcf_notify_act(void* closure) {
    RtcfNotifyAct* st = static_cast<RtcfNotifyAct*>(closure);
    st->entered = true;
    switch (st->what) {
        case RtcfNotifyAct::SwitchOff:
            st->consumer->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        case RtcfNotifyAct::Disconnect:
            st->result = st->consumer->disconnect(false);
            break;
        case RtcfNotifyAct::Destroy:
            delete st->consumer;
            break;
        case RtcfNotifyAct::TakeGlobalLock:
            vorn::StatsManager::lock();
            vorn::StatsManager::unlock();
            break;
    }
    ++st->calls;
    st->returned = true;
}

bool rtcf_wait(const std::atomic<bool>& flag, int ms) {
    for (int i = 0; i < ms / 5 && !flag; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

// Inside the notify function: switching it off returns, disconnecting is
// refused with an ERROR, and destroying the consumer frees it once the
// function has returned. Every later call of the consumer still returns.
TEST_F(RtConsumerLife, TheNotifyFunctionSwitchesOffDisconnectsOrDestroysItsConsumer) {
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer.connect(false, kRtcVersion, kRtcPlatform));
    {
        RtcfNotifyAct st;
        st.consumer = &m_consumer;
        m_consumer.set_notify_function(&rtcf_notify_act, &st, nullptr, nullptr, nullptr);
        qv_test::HangGuard guard("a notify function switching itself off");
        m_server.send_message(RecordServer::data_message(7, "K.7", true, {{22, "1"}}));
        ASSERT_TRUE(rtcf_wait(st.returned, 3000));
        EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.dispatch(0));
        m_server.send_message(RecordServer::data_message(7, "K.7", false, {{22, "2"}}));
        EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.dispatch(2000));
        EXPECT_EQ(1, st.calls.load());
    }
    {
        RtcfNotifyAct st;
        st.what = RtcfNotifyAct::Disconnect;
        st.consumer = &m_consumer;
        m_consumer.set_notify_function(&rtcf_notify_act, &st, nullptr, nullptr, nullptr);
        LogCapture log(vorn::VORN_LOG_ERROR);
        qv_test::HangGuard guard("disconnect inside the notify function");
        m_server.send_message(RecordServer::data_message(7, "K.7", false, {{22, "3"}}));
        ASSERT_TRUE(rtcf_wait(st.returned, 3000));
        EXPECT_EQ(vorn::RT_E_INVAL, st.result);
        // One ERROR per call that disconnected: a later push, or a call owed
        // for messages still queued, may call the function again meanwhile.
        const size_t calls_before = static_cast<size_t>(st.calls.load());
        const size_t refusals = rtcf_count(
            log.snapshot(), "RT_Consumer::disconnect() called inside the notify function");
        EXPECT_LE(calls_before, refusals);
        EXPECT_LE(refusals, static_cast<size_t>(st.calls.load()) + 1);
        EXPECT_LE(1u, refusals);
        EXPECT_TRUE(m_consumer.is_connected());
        m_consumer.set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.disconnect(false));
    }
    RtcfNotifyAct st;
    st.what = RtcfNotifyAct::Destroy;
    st.consumer = new RT_Consumer;
    rtcf_fast(*st.consumer);
    ASSERT_EQ(vorn::RT_NO_ERROR,
              st.consumer->set_connection_info(m_server.host().c_str(), "alice-77", "s3cr3t-pw"));
    ASSERT_EQ(vorn::RT_NO_ERROR, st.consumer->connect(false, kRtcVersion, kRtcPlatform));
    st.consumer->set_notify_function(&rtcf_notify_act, &st, nullptr, nullptr, nullptr);
    qv_test::HangGuard guard("destruction inside the notify function");
    m_server.send_message(RecordServer::data_message(7, "K.7", true, {{22, "1"}}));
    ASSERT_TRUE(rtcf_wait(st.returned, 3000));
    EXPECT_TRUE(m_server.wait_disconnected(3000));
    EXPECT_EQ(1, st.calls.load());
}

// disconnect and destruction under vorn_global_lock_r return while the
// notify function waits for that lock on the communication thread; the
// function then returns into a thread that touches nothing of the consumer.
TEST_F(RtConsumerLife, DisconnectAndDestroyUnderTheGlobalLockWhileTheNotifyFunctionWaitsForIt) {
    for (bool destroy : {false, true}) {
        RtcfNotifyAct st;
        st.what = RtcfNotifyAct::TakeGlobalLock;
        RT_Consumer* c = new RT_Consumer;
        rtcf_fast(*c);
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  c->set_connection_info(m_server.host().c_str(), "alice-77", "s3cr3t-pw"));
        ASSERT_EQ(vorn::RT_NO_ERROR, c->connect(false, kRtcVersion, kRtcPlatform));
        c->set_notify_function(&rtcf_notify_act, &st, nullptr, nullptr, nullptr);
        {
            qv_test::LoggingUnderLoggerLock logging("records beside the disconnect");
            qv_test::HangGuard guard(destroy ? "destruction under the global lock"
                                             : "disconnect under the global lock");
            vorn::StatsManager::lock();  // the caller holds vorn_global_lock_r
            m_server.send_message(RecordServer::data_message(7, "K.7", true, {{22, "1"}}));
            EXPECT_TRUE(rtcf_wait(st.entered, 3000));
            if (destroy)
                delete c;
            else
                EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(false));
            vorn::StatsManager::unlock();
        }
        EXPECT_TRUE(m_server.wait_disconnected(3000));
        EXPECT_TRUE(rtcf_wait(st.returned, 3000));
        EXPECT_EQ(1, st.calls.load());
        if (!destroy) delete c;
    }
}

// disconnect(true) on an emptied queue calls the notify function for its
// DISCONNECTED on the caller's thread once it holds no lock of the
// consumer's. Waiting for vorn_global_lock_r there meets a thread that holds
// that lock and calls the consumer: both return (the global lock comes
// before the consumer's mutex). Inside that call disconnecting is refused
// with an ERROR, and destroying the consumer is safe.
TEST_F(RtConsumerLife, DisconnectKeepingRegistrationsNotifiesHoldingNoLockOfTheConsumers) {
    for (RtcfNotifyAct::What what :
         {RtcfNotifyAct::TakeGlobalLock, RtcfNotifyAct::Disconnect, RtcfNotifyAct::Destroy}) {
        RtcfNotifyAct st;
        st.what = what;
        st.consumer = new RT_Consumer;
        RT_Consumer* c = st.consumer;
        rtcf_fast(*c);
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  c->set_connection_info(m_server.host().c_str(), "alice-77", "s3cr3t-pw"));
        ASSERT_EQ(vorn::RT_NO_ERROR, c->connect(false, kRtcVersion, kRtcPlatform));
        c->dispatch(0);  // the queue emptied
        c->set_notify_function(&rtcf_notify_act, &st, nullptr, nullptr, nullptr);
        LogCapture log(vorn::VORN_LOG_ERROR);
        {
            qv_test::HangGuard guard("disconnect(true) calling the notify function");
            std::atomic<bool> holding{false};
            std::thread other;
            if (what == RtcfNotifyAct::TakeGlobalLock) {
                other = std::thread([&] {
                    vorn::StatsManager::lock();  // the caller holds vorn_global_lock_r
                    holding = true;
                    EXPECT_TRUE(rtcf_wait(st.entered, 3000));
                    EXPECT_FALSE(c->is_connected());
                    vorn::StatsManager::unlock();
                });
                ASSERT_TRUE(rtcf_wait(holding, 3000));
            }
            EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(true));
            if (other.joinable()) other.join();
        }
        EXPECT_TRUE(st.returned);
        EXPECT_EQ(1, st.calls.load());
        EXPECT_TRUE(m_server.wait_disconnected(3000));
        if (what == RtcfNotifyAct::Destroy) continue;
        EXPECT_EQ(1u, vorn::rt_consumer_engine(*c)->connection.get_num_messages());
        if (what == RtcfNotifyAct::Disconnect) {
            EXPECT_EQ(vorn::RT_E_INVAL, st.result);
            EXPECT_EQ(1u,
                      rtcf_count(log.snapshot(),
                                 "RT_Consumer::disconnect() called inside the notify function"));
        }
        delete c;
    }
}

// The communication thread's start hook, told what to do by its test: call
// its consumer (the engine's mutex) or wait for vorn_global_lock_r.
struct RtcfStartHook {
    RT_Consumer* consumer = nullptr;
    bool take_global_lock = false;
    std::atomic<bool> entered{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

void rtcf_start_hook(void* closure) {
    RtcfStartHook* st = static_cast<RtcfStartHook*>(closure);
    st->entered = true;
    if (st->take_global_lock) {
        vorn::StatsManager::lock();
        vorn::StatsManager::unlock();
    } else {
        (void)st->consumer->is_connected();
    }
    ++st->starts;  // its last use of the closure
}

void rtcf_stop_hook(void* closure) { ++static_cast<RtcfStartHook*>(closure)->stops; }

// The start hook runs holding no lock of the consumer's, so it may call the
// consumer or wait for vorn_global_lock_r while a disconnect made under that
// lock (the consumer's own, or the global one) closes the connection: the
// disconnect returns, and the thread, let go, ends once the hook returns,
// calling no application function again (its stop hook included).
TEST_F(RtConsumerLife, DisconnectWhileTheStartHookCallsTheConsumerOrWaitsForTheGlobalLock) {
    for (bool global : {false, true}) {
        RtcfStartHook st;
        st.take_global_lock = global;
        RT_Consumer* c = new RT_Consumer;
        st.consumer = c;
        rtcf_fast(*c);
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  c->set_connection_info(m_server.host().c_str(), "alice-77", "s3cr3t-pw"));
        c->set_notify_function(nullptr, &st, &rtcf_start_hook, &rtcf_stop_hook, nullptr);
        {
            qv_test::HangGuard guard(global ? "disconnect while the start hook waits for the lock"
                                            : "disconnect while the start hook calls in");
            // The caller holds vorn_global_lock_r, or the consumer's mutex.
            if (global)
                vorn::StatsManager::lock();
            else
                c->lock();
            ASSERT_EQ(vorn::RT_NO_ERROR, c->connect(true, kRtcVersion, kRtcPlatform));
            EXPECT_TRUE(rtcf_wait(st.entered, 3000));
            EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(false));
            if (global)
                vorn::StatsManager::unlock();
            else
                c->unlock();
        }
        for (int i = 0; i < 300 && st.starts.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(1, st.starts.load()) << global;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(0, st.stops.load()) << global;
        delete c;
    }
}

// The control callback destroys the consumer: the connection is gone when
// the destructor returns, and dispatch returns RT_E_SHUTDOWN.
struct RtcfDestroyState {
    RT_Consumer* consumer = nullptr;
    vorn::RT_ConsumerImpl* engine = nullptr;
    int calls = 0;
    bool gone_at_return = false;
};

void rtcf_destroy_cb(bool, const RT_Message*, void* closure) {
    RtcfDestroyState* st = static_cast<RtcfDestroyState*>(closure);
    ++st->calls;
    delete st->consumer;
    // The engine lives on until dispatch returns, its connection does not.
    st->gone_at_return = !st->engine->connection.opened &&
                         st->engine->connection.server_sock == vorn::SYS_INVALID_SOCKET;
}

TEST_F(RtConsumerLife, DestroyedFromItsOwnCallback) {
    RtcfDestroyState st;
    st.consumer = new RT_Consumer;
    st.engine = vorn::rt_consumer_engine(*st.consumer);
    rtcf_fast(*st.consumer);
    ASSERT_EQ(vorn::RT_NO_ERROR,
              st.consumer->set_connection_info(m_server.host().c_str(), "alice-77", "s3cr3t-pw"));
    st.consumer->set_connection_ctrl_cb(&rtcf_destroy_cb, &st, nullptr);
    ASSERT_EQ(vorn::RT_NO_ERROR, st.consumer->connect(true, kRtcVersion, kRtcPlatform));
    ASSERT_TRUE(m_server.wait_connected(3000));
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, st.consumer->dispatch(2000));
    EXPECT_EQ(1, st.calls);
    EXPECT_TRUE(st.gone_at_return);
    EXPECT_TRUE(m_server.wait_disconnected(1000));
}

std::atomic<int> rtcf_late_calls{0};
void rtcf_count_cb(bool, const RT_Message*, void*) { ++rtcf_late_calls; }

// Another thread destroys the consumer while dispatch waits without a limit:
// the thread and the socket are gone when the destructor returns, dispatch
// then returns RT_E_SHUTDOWN and no callback runs.
TEST_F(RtConsumerLife, DestroyedFromAnotherThreadWhileDispatchWaits) {
    RT_Consumer* c = new RT_Consumer;
    rtcf_fast(*c);
    ASSERT_EQ(vorn::RT_NO_ERROR,
              c->set_connection_info(m_server.host().c_str(), "alice-77", "s3cr3t-pw"));
    ASSERT_EQ(vorn::RT_NO_ERROR, c->connect(false, kRtcVersion, kRtcPlatform));
    c->set_connection_ctrl_cb(&rtcf_count_cb, nullptr, nullptr);
    vorn::RT_ConsumerImpl* e = vorn::rt_consumer_engine(*c);

    std::atomic<int> result{1};
    std::thread t([&] { result = c->dispatch(-1); });
    // Wait until dispatch has entered its wait.
    for (int i = 0; i < 200; ++i) {
        e->lock();
        const bool in = e->in_dispatch;
        e->unlock();
        if (in) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    delete c;
    EXPECT_TRUE(m_server.wait_disconnected(1000));
    t.join();
    EXPECT_EQ(vorn::RT_E_SHUTDOWN, result.load());
    EXPECT_EQ(0, rtcf_late_calls.load());
}

}  // namespace
