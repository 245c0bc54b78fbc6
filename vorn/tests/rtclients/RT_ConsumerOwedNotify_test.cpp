// The notify call a disconnect(true) owes, made once the consumer's mutex is
// released (by the facade, or by dispatch as it returns): a consumer
// destroyed and made again inside it, a throwing function, a destruction
// after a disconnect inside each kind of callback, and two disconnects at
// once under vorn_global_lock_r.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "rt_record_server.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"

namespace {

using rt_peer::LoginScript;
using rt_peer::RecordServer;
using vorn::RT_Consumer;
using vorn::RT_Message;
using vorn::RT_Record;
using vorn::RT_Request;

// The user and password match what make() passes to set_connection_info, and "IDN" is the service
// the requests name, so a request made after the login is accepted at once.
LoginScript rton_script() {
    LoginScript s;
    s.user = "dee";
    s.password = "pw";
    s.services = {"IDN"};
    s.default_service = "IDN";
    return s;
}

struct RtcOwedNotify : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start()); }
    // The caller owns the returned pointer. It is a raw one because some tests delete the consumer
    // from inside its own notify call.
    RT_Consumer* make() {
        RT_Consumer* c = new RT_Consumer;
        vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*c)->connection;
        conn.connect_retry_timer_param = 1;
        conn.connect_wait_time_param = 5;
        EXPECT_EQ(vorn::RT_NO_ERROR, c->set_connection_info(server.host().c_str(), "dee", "pw"));
        EXPECT_EQ(vorn::RT_NO_ERROR, c->connect(false, "2.1", "gcc7_x86_linux64"));
        // Takes up the first login's CONNECTED before a test begins. Left in the queue, it would
        // be counted by ConcurrentDisconnects, which expects one queued message, and would head
        // the key list of OwedCallReconnectsAndDispatches.
        c->dispatch(100);
        return c;
    }
    RecordServer server{rton_script()};
};

struct Act {
    std::function<void()> fn;
    std::atomic<int> calls{0};
};
void act_notify(void* closure) {
    Act* a = static_cast<Act*>(closure);
    // Counted before fn runs, because fn may throw, may delete the consumer, or may read the count
    // to tell a first call from a nested one.
    ++a->calls;
    if (a->fn) a->fn();
}

// Destroyed in the owed call, then a new consumer made there: its
// disconnect must not be taken for one inside the notify function (the new
// one gets the old one's address without AddressSanitizer, which holds freed
// memory back).
TEST_F(RtcOwedNotify, NewConsumerMadeInsideTheOwedCallDisconnects) {
    for (int round = 0; round < 5; ++round) {
        RT_Consumer* c = make();
        Act a;
        vorn::rt_errno rc2 = vorn::RT_NO_ERROR;
        // Runs while c->disconnect(true) is still on the stack, so that call has to finish without
        // touching the deleted c. No notify function is set on d, so its own disconnect adds
        // nothing to a.calls.
        a.fn = [&] {
            delete c;
            RT_Consumer* d = new RT_Consumer;
            EXPECT_EQ(vorn::RT_NO_ERROR,
                      d->set_connection_info(server.host().c_str(), "dee", "pw"));
            EXPECT_EQ(vorn::RT_NO_ERROR, d->connect(false, "2.1", "gcc7_x86_linux64"));
            rc2 = d->disconnect(false);
            delete d;
        };
        c->set_notify_function(&act_notify, &a, nullptr, nullptr, nullptr);
        qv_test::HangGuard guard("owed call destroys and remakes");
        EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(true));
        EXPECT_EQ(1, a.calls.load());
        EXPECT_EQ(vorn::RT_NO_ERROR, rc2) << "round " << round;
    }
}

// A notify function that throws out of the owed call: the consumer can be
// disconnected afterwards on that thread.
TEST_F(RtcOwedNotify, ThrowingOwedCallLeavesTheConsumerUsable) {
    std::unique_ptr<RT_Consumer> c(make());
    Act a;
    a.fn = [] { throw std::runtime_error("from notify"); };
    c->set_notify_function(&act_notify, &a, nullptr, nullptr, nullptr);
    EXPECT_THROW(c->disconnect(true), std::runtime_error);
    // The throwing function has to go before the next connect, as another notify call would throw
    // again outside the EXPECT_THROW. It also matters that a is destroyed before c, which would
    // otherwise outlive its closure.
    c->set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vorn::RT_NO_ERROR, c->connect(false, "2.1", "gcc7_x86_linux64"));
    EXPECT_TRUE(c->is_connected());
    EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(false));
}

// disconnect(true) inside a data callback and the control callback, then
// the consumer destroyed in the owed call that dispatch makes as it returns.
TEST_F(RtcOwedNotify, DisconnectInCallbackThenDestroyInOwedCall) {
    // Kinds 0 and 5 disconnect in the data callback, for an image and for a partial message; kinds
    // 1 and 3 in the control callback, for SERVICE_ENABLE and DISCONNECTED. Kind 2 also deletes
    // the consumer in the data callback. Kind 4 has no control callback and is ended by a
    // TERMINATE from the server.
    for (int kind = 0; kind < 6; ++kind) {
        RT_Consumer* c = make();
        Act a;
        a.fn = [&] { delete c; };
        struct Cb {
            RT_Consumer* c;
            Act* a;
            int kind;
        } cb{c, &a, kind};
        int tag = 0;
        auto data_cb = [](int, const RT_Message*, const RT_Record*, void* cl) {
            Cb* k = static_cast<Cb*>(cl);
            EXPECT_EQ(vorn::RT_NO_ERROR, k->c->disconnect(true));
            // Installed only now, after the disconnect, so that notify calls for arriving messages
            // cannot run fn and delete the consumer too early. The call owed when dispatch returns
            // uses the function set here.
            k->c->set_notify_function(&act_notify, k->a, nullptr, nullptr, nullptr);
            if (k->kind == 2) delete k->c;
        };
        auto ctrl_cb = [](bool, const RT_Message* m, void* cl) {
            Cb* k = static_cast<Cb*>(cl);
            int n = 0;
            const char* key = m->get_key(&n);
            const std::string ks(key, size_t(n));
            if (!((ks == "SERVICE_ENABLE" && k->kind == 1) ||
                  (ks == "DISCONNECTED" && k->kind == 3)))
                return;
            EXPECT_EQ(vorn::RT_NO_ERROR, k->c->disconnect(true));
            k->c->set_notify_function(&act_notify, k->a, nullptr, nullptr, nullptr);
        };
        c->set_connection_ctrl_cb(ctrl_cb, &cb, nullptr);
        const size_t before = server.frames().size();
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  c->request(RT_Request("IDN", "K.1", false), data_cb, &cb, &tag));
        ASSERT_TRUE(server.wait_frames(before + 1, 2000));
        // The frame count taken before the request makes the newest frame the request itself, and
        // its tag is the one the server's answer must carry.
        const int srv_tag = server.frames().back().request.tag;
        qv_test::HangGuard guard("disconnect in a callback, destroy in the owed call");
        if (kind == 4) {
            c->set_connection_ctrl_cb(nullptr, nullptr, nullptr);
            vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(*c)->connection;
            server.send_message(RecordServer::control_message("TERMINATE"));
            // Waits up to 400 x 5 ms = 2 s for TERMINATE to be queued. The notify function is set
            // after that, so the single call expected below comes from dispatch and not from the
            // message's arrival.
            for (int i = 0; i < 400 && conn.get_num_messages() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            c->set_notify_function(&act_notify, &a, nullptr, nullptr, nullptr);
        } else if (kind == 3) {
            server.close_connection();
        } else if (kind == 5) {
            server.send_message(RecordServer::data_message(srv_tag, "K.1", false, {{22, "1"}}));
        } else if (kind == 1) {
            RT_Message m = RecordServer::control_message("SERVICE_ENABLE");
            m.append(vorn::FIDS::SERVICE_NAME, "IDN2");
            server.send_message(m);
        } else {
            server.send_message(RecordServer::data_message(srv_tag, "K.1", true, {{22, "1"}}));
        }
        vorn::rt_errno rc = vorn::RT_NO_ERROR;
        // Stops as soon as the owed call has run, because fn has then deleted c and another
        // dispatch would use freed memory. Otherwise it gives up after about 40 x 50 ms = 2 s.
        for (int i = 0; i < 40 && a.calls == 0 && rc == vorn::RT_NO_ERROR; ++i)
            rc = c->dispatch(50);
        if (kind == 2)
            EXPECT_EQ(vorn::RT_E_SHUTDOWN, rc);
        else if (kind == 4) {
            EXPECT_EQ(vorn::RT_E_SHUTDOWN, rc);
            EXPECT_EQ(1, a.calls.load());
        } else {
            EXPECT_EQ(1, a.calls.load());
        }
    }
}

// Two threads disconnect(true) at once: one DISCONNECTED, one notify call.
TEST_F(RtcOwedNotify, ConcurrentDisconnects) {
    for (int round = 0; round < 5; ++round) {
        std::unique_ptr<RT_Consumer> c(make());
        Act a;
        // Takes the global lock that t1 holds around its disconnect. If the notify call were made
        // with the consumer's mutex held, t2 could wait here for the global lock while t1 waits
        // for the mutex, and neither would go on.
        a.fn = [] {
            vorn::StatsManager::lock();
            vorn::StatsManager::unlock();
        };
        c->set_notify_function(&act_notify, &a, nullptr, nullptr, nullptr);
        qv_test::HangGuard guard("two disconnects");
        std::thread t1([&] {
            vorn::StatsManager::lock();
            EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(true));
            vorn::StatsManager::unlock();
        });
        std::thread t2([&] { EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(true)); });
        t1.join();
        t2.join();
        EXPECT_EQ(1, a.calls.load());
        EXPECT_EQ(1u, vorn::rt_consumer_engine(*c)->connection.get_num_messages());
    }
}

// The owed call reconnects and dispatches.
TEST_F(RtcOwedNotify, OwedCallReconnectsAndDispatches) {
    std::unique_ptr<RT_Consumer> c(make());
    Act a;
    std::vector<std::string> keys;
    auto ctrl_cb = [](bool, const RT_Message* m, void* cl) {
        int n = 0;
        const char* key = m->get_key(&n);
        static_cast<std::vector<std::string>*>(cl)->emplace_back(key, size_t(n));
    };
    c->set_connection_ctrl_cb(ctrl_cb, &keys, nullptr);
    vorn::rt_errno rc_connect = vorn::RT_E_INVAL, rc_dispatch = vorn::RT_E_INVAL;
    a.fn = [&] {
        // act_notify counts first, so the first call sees 1 and goes on. Connecting can cause
        // further notify calls, and without this return they would connect and dispatch again.
        if (a.calls > 1) return;
        rc_connect = c->connect(false, "2.1", "gcc7_x86_linux64");
        // This nested dispatch delivers DISCONNECTED, left by the outer disconnect, ahead of the
        // new login's CONNECTED, which gives the key order checked below.
        rc_dispatch = c->dispatch(200);
    };
    c->set_notify_function(&act_notify, &a, nullptr, nullptr, nullptr);
    qv_test::HangGuard guard("reconnect in owed call");
    EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(true));
    EXPECT_EQ(vorn::RT_NO_ERROR, rc_connect);
    EXPECT_EQ(vorn::RT_NO_ERROR, rc_dispatch);
    EXPECT_EQ((std::vector<std::string>{"DISCONNECTED", "CONNECTED"}), keys);
    for (int i = 0; i < 10; ++i) c->dispatch(50);
    EXPECT_TRUE(c->is_connected());
    EXPECT_EQ(vorn::RT_NO_ERROR, c->disconnect(false));
}

}  // namespace
