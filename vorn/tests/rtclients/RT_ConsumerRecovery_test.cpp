// The record consumer's recovery against the loopback record server: loss
// of the server and of one service marks every subscription stale and tells
// each client ("Server Closed Connection", "Service Closed Connection"),
// shared subscriptions split on the re-request with their records marked
// "Reconnecting", held requests go out when their service is announced, and
// after recovery every client the application holds gets a fresh image.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "rt_record_server.h"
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

const char kRcvVersion[] = "2.1";
const char kRcvPlatform[] = "gcc7_x86_linux64";

std::string rcv_text(const char* p, int n) { return p ? std::string(p, size_t(n)) : ""; }

// What one callback saw.
struct RcvEvent {
    int tag;
    std::string key;
    bool stale;
    std::string reason;      // the message's stale text
    std::string rec_reason;  // the record's stale text
    bool image;
};

class RtConsumerRecovery : public ::testing::Test {
protected:
    static LoginScript script() {
        LoginScript s;
        s.user = "alice";
        s.serial = "77";
        s.password = "pw";
        s.services = {"SVC", "OTHER"};
        return s;
    }

    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        vorn::ConsumerConnection& conn = vorn::rt_consumer_engine(m_consumer)->connection;
        conn.connect_retry_timer_param = 1;
        conn.connect_wait_time_param = 5;
        conn.max_idle_time_allowed_param = 1;
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  m_consumer.set_connection_info(m_server.host().c_str(), "alice-77", "pw"));
        ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer.connect(false, kRcvVersion, kRcvPlatform));
    }

    static void on_msg(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
        RtConsumerRecovery* self = static_cast<RtConsumerRecovery*>(closure);
        int kn = 0, rn = 0, qn = 0;
        const char* k = msg->get_key(&kn);
        const char* r = msg->get_stale_reason(&rn);
        const char* q = rec->get_stale_reason(&qn);
        EXPECT_EQ(tag, msg->get_tag());
        self->m_events.push_back({tag, rcv_text(k, kn), msg->is_stale(), rcv_text(r, rn),
                                  rcv_text(q, qn), msg->is_complete()});
    }

    int watch(const char* service, const char* key) {
        int tag = 0;
        const vorn::rt_errno rc =
            m_consumer.request(RT_Request(service, key, false), &on_msg, this, &tag);
        EXPECT_TRUE(rc == vorn::RT_NO_ERROR || rc == vorn::RT_E_NO_SERV) << rc;
        return tag;
    }

    // Dispatches until `done` holds or about 4 s have passed.
    bool dispatch_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            m_consumer.dispatch(50);
        }
        return true;
    }

    // The WATCH requests the server has received since the last call.
    std::vector<vorn::RT_RequestRep> new_watches() {
        std::vector<vorn::RT_RequestRep> out;
        const std::vector<rt_peer::ReceivedFrame> frames = m_server.frames();
        for (; m_seen < frames.size(); ++m_seen) {
            const rt_peer::ReceivedFrame& f = frames[m_seen];
            if (f.type == 'Q' && f.request.type == RT_Request::REQUEST_TYPE_WATCH)
                out.push_back(f.request);
        }
        return out;
    }

    // Waits for `n` new WATCH requests and answers each with an image.
    std::vector<vorn::RT_RequestRep> answer_watches(size_t n) {
        std::vector<vorn::RT_RequestRep> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            std::vector<vorn::RT_RequestRep> more = new_watches();
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() < n) m_consumer.dispatch(20);
        }
        for (const vorn::RT_RequestRep& r : got) {
            RT_Message img = RecordServer::data_message(r.tag, r.key, true, {{22, "101.5"}});
            img.set_complete(true);
            m_server.send_message(img);
        }
        return got;
    }

    // Images after the last stale notice, per client tag.
    std::set<int> fresh_since_stale() const {
        std::set<int> fresh;
        for (const RcvEvent& e : m_events) {
            if (e.stale)
                fresh.erase(e.tag);
            else if (e.image)
                fresh.insert(e.tag);
        }
        return fresh;
    }

    size_t stale_count(const std::string& reason) const {
        size_t n = 0;
        for (const RcvEvent& e : m_events)
            if (e.stale && e.reason == reason) ++n;
        return n;
    }

    std::string record_reason(int tag) {
        const RT_Record* r = nullptr;
        if (m_consumer.get_record(tag, &r, nullptr) != vorn::RT_NO_ERROR || !r) return "none";
        int n = 0;
        const char* p = r->get_stale_reason(&n);
        return rcv_text(p, n);
    }

    RecordServer m_server{script()};
    RT_Consumer m_consumer;
    std::vector<RcvEvent> m_events;
    size_t m_seen = 0;
};

// Three clients on one record, the server goes away and comes back.
TEST_F(RtConsumerRecovery, ServerLossMarksStaleAndEveryClientIsAnsweredAgain) {
    const int a = watch("SVC", "K.A");
    const int b = watch("SVC", "K.A");
    const int c = watch("SVC", "K.A");
    const int other = watch("OTHER", "K.O");
    ASSERT_EQ(4u, answer_watches(4).size());
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().size() == 4; }));
    // The three share one server subscription once the images are merged.
    vorn::RT_ConsumerImpl* e = vorn::rt_consumer_engine(m_consumer);
    EXPECT_EQ(e->clnt_subs[size_t(a)]->srv_tag, e->clnt_subs[size_t(c)]->srv_tag);
    EXPECT_EQ(e->clnt_subs[size_t(a)]->srv_tag, e->clnt_subs[size_t(b)]->srv_tag);
    m_events.clear();

    m_server.close_connection();
    ASSERT_TRUE(dispatch_until([&] { return stale_count("Server Closed Connection") == 4; }));
    for (const RcvEvent& ev : m_events) {
        EXPECT_EQ(ev.tag == other ? "K.O" : "K.A", ev.key) << ev.tag;
        EXPECT_EQ("Server Closed Connection", ev.rec_reason) << ev.tag;
    }
    // Back: one re-request per client (two of them on new server tags), and
    // the records wait as "Reconnecting".
    const std::vector<vorn::RT_RequestRep> again = answer_watches(4);
    ASSERT_EQ(4u, again.size());
    std::set<int> tags;
    for (const vorn::RT_RequestRep& r : again) tags.insert(r.tag);
    EXPECT_EQ(4u, tags.size());
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().size() == 4; }));
    EXPECT_EQ((std::set<int>{a, b, c, other}), fresh_since_stale());
    EXPECT_EQ(4u, stale_count("Server Closed Connection"));
    EXPECT_TRUE(m_consumer.is_connected());
}

// The records of re-requested subscriptions read "Reconnecting" until the
// image comes; a held request goes out once its service is announced.
TEST_F(RtConsumerRecovery, ServiceLossOnlyTouchesThatService) {
    const int a = watch("SVC", "K.A");
    const int b = watch("SVC", "K.A");
    watch("OTHER", "K.O");
    const int held = watch("LATER", "K.L");
    ASSERT_EQ(3u, answer_watches(3).size());
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().size() == 3; }));
    m_events.clear();

    m_server.send_message(RecordServer::service_message("SERVICE_DISCONNECT", {"SVC"}));
    ASSERT_TRUE(dispatch_until([&] { return stale_count("Service Closed Connection") == 2; }));
    EXPECT_EQ(2u, m_events.size());
    EXPECT_EQ("Server Closed Connection", record_reason(a));
    vorn::RT_ConsumerImpl* e = vorn::rt_consumer_engine(m_consumer);
    EXPECT_EQ(1u, e->srv_sub_map.count(vorn::SrvSubKey{"OTHER", "K.O"}));
    EXPECT_EQ(0u, e->srv_sub_map.count(vorn::SrvSubKey{"SVC", "K.A"}));

    m_server.send_message(RecordServer::service_message("SERVICE_ENABLE", {"SVC", "LATER"}));
    std::vector<vorn::RT_RequestRep> sent;
    ASSERT_TRUE(dispatch_until([&] {
        std::vector<vorn::RT_RequestRep> more = new_watches();
        sent.insert(sent.end(), more.begin(), more.end());
        return sent.size() == 3;
    }));
    EXPECT_EQ("Reconnecting", record_reason(a));
    EXPECT_EQ("Reconnecting", record_reason(b));
    for (const vorn::RT_RequestRep& r : sent) {
        RT_Message img = RecordServer::data_message(r.tag, r.key, true, {{22, "7"}});
        img.set_complete(true);
        m_server.send_message(img);
    }
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().size() == 3; }));
    EXPECT_EQ((std::set<int>{a, b, held}), fresh_since_stale());
    EXPECT_EQ("", record_reason(a));
}

// An image with an empty key maps (service, "") to its subscription, and the
// loss of that one service keeps the pair. The image of the re-request (the
// same subscription) and the image of a request whose mapped subscription
// was freed meanwhile each take the entry: the client gets its image and
// record, and can cancel.
TEST_F(RtConsumerRecovery, EmptyKeyImagesAfterAServiceLossMergeIntoNoStaleEntry) {
    vorn::RT_ConsumerImpl* e = vorn::rt_consumer_engine(m_consumer);
    const auto answer_empty = [&](size_t n) {
        std::vector<vorn::RT_RequestRep> got;
        EXPECT_TRUE(dispatch_until([&] {
            std::vector<vorn::RT_RequestRep> more = new_watches();
            got.insert(got.end(), more.begin(), more.end());
            return got.size() == n;
        }));
        for (const vorn::RT_RequestRep& r : got) {
            RT_Message img = RecordServer::data_message(r.tag, "", true, {{22, "1"}});
            img.set_complete(true);
            m_server.send_message(img);
        }
        return got;
    };
    const auto lose_and_enable = [&](size_t stale_before) {
        m_server.send_message(RecordServer::service_message("SERVICE_DISCONNECT", {"SVC"}));
        ASSERT_TRUE(dispatch_until(
            [&] { return stale_count("Service Closed Connection") > stale_before; }));
    };

    // The same subscription asked again.
    const int a = watch("SVC", "K.E");
    ASSERT_EQ(1u, answer_empty(1).size());
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().count(a) == 1; }));
    const int sa = e->clnt_subs[size_t(a)]->srv_tag;
    lose_and_enable(0);
    m_server.send_message(RecordServer::service_message("SERVICE_ENABLE", {"SVC"}));
    ASSERT_EQ(1u, answer_empty(1).size());
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().count(a) == 1; }));
    EXPECT_EQ(sa, e->clnt_subs[size_t(a)]->srv_tag);
    EXPECT_EQ(vorn::SrvSubscription::STATE_CONNECTED, e->srv_subs[size_t(sa)]->state);
    ASSERT_EQ(1u, e->srv_subs[size_t(sa)]->clnt_tags.size());
    const RT_Record* rec = nullptr;
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.get_record(a, &rec, nullptr));

    // A request held while the service is away; the mapped subscription is
    // freed before the held request's image comes.
    lose_and_enable(1);
    const int b = watch("SVC", "K.E");
    const int sb = e->clnt_subs[size_t(b)]->srv_tag;
    ASSERT_NE(sa, sb);
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.cancel(a, nullptr));
    EXPECT_EQ(vorn::SrvSubscription::STATE_EMPTY, e->srv_subs[size_t(sa)]->state);
    const auto entry = e->srv_sub_map.find(vorn::SrvSubKey{"SVC", ""});
    ASSERT_NE(e->srv_sub_map.end(), entry);
    EXPECT_EQ(sa, entry->second);  // the freed one
    m_server.send_message(RecordServer::service_message("SERVICE_ENABLE", {"SVC"}));
    ASSERT_EQ(1u, answer_empty(1).size());
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().count(b) == 1; }));
    EXPECT_EQ(sb, e->clnt_subs[size_t(b)]->srv_tag);
    EXPECT_EQ(vorn::SrvSubscription::STATE_CONNECTED, e->srv_subs[size_t(sb)]->state);
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.get_record(b, &rec, nullptr));
    EXPECT_EQ(vorn::RT_NO_ERROR, m_consumer.cancel(b, nullptr));
}

// The pair kept after the loss names a subscription asked again and not yet
// answered: an image for another request of the record takes the entry
// rather than joining it, so that when the re-request is refused only its
// own client is told and the other keeps its stream.
TEST_F(RtConsumerRecovery, AnImageJoinsNoSubscriptionStillWaitingForItsOwn) {
    vorn::RT_ConsumerImpl* e = vorn::rt_consumer_engine(m_consumer);
    const auto wait_watches = [&](size_t n) {
        std::vector<vorn::RT_RequestRep> got;
        EXPECT_TRUE(dispatch_until([&] {
            std::vector<vorn::RT_RequestRep> more = new_watches();
            got.insert(got.end(), more.begin(), more.end());
            return got.size() == n;
        }));
    };
    const auto send_image = [&](int srv_tag) {
        RT_Message img = RecordServer::data_message(srv_tag, "", true, {{22, "1"}});
        img.set_complete(true);
        m_server.send_message(img);
    };
    const auto events_of = [&](int tag) {
        return std::count_if(m_events.begin(), m_events.end(),
                             [&](const RcvEvent& ev) { return ev.tag == tag; });
    };
    const int a = watch("SVC", "K.E");
    wait_watches(1);
    const int sa = e->clnt_subs[size_t(a)]->srv_tag;
    send_image(sa);
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().count(a) == 1; }));
    m_server.send_message(RecordServer::service_message("SERVICE_DISCONNECT", {"SVC"}));
    ASSERT_TRUE(dispatch_until([&] { return stale_count("Service Closed Connection") > 0; }));
    const int b = watch("SVC", "K.E");
    const int sb = e->clnt_subs[size_t(b)]->srv_tag;
    ASSERT_NE(sa, sb);
    m_server.send_message(RecordServer::service_message("SERVICE_ENABLE", {"SVC"}));
    wait_watches(2);  // a's again and b's
    send_image(sb);
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().count(b) == 1; }));
    const auto seen_a = events_of(a);
    RT_Message refused = RecordServer::data_message(sa, "", false, {});
    refused.set_error(vorn::RT_E_NOT_FOUND, "gone");
    m_server.send_message(refused);
    ASSERT_TRUE(dispatch_until([&] { return events_of(a) > seen_a; }));
    EXPECT_EQ(sb, e->clnt_subs[size_t(b)]->srv_tag);
    EXPECT_EQ(vorn::SrvSubscription::STATE_CONNECTED,
              e->srv_subs[size_t(e->clnt_subs[size_t(b)]->srv_tag)]->state);
    EXPECT_EQ(1u, e->srv_subs[size_t(e->clnt_subs[size_t(b)]->srv_tag)]->clnt_tags.size());
}

// disconnect(true) keeps the subscriptions; after the next connect dispatch
// reports the loss first and then requests every one of them again.
TEST_F(RtConsumerRecovery, KeptRegistrationsAreRequestedAgainAfterConnect) {
    const int a = watch("SVC", "K.A");
    const int b = watch("OTHER", "K.B");
    ASSERT_EQ(2u, answer_watches(2).size());
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().size() == 2; }));

    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer.disconnect(true));
    ASSERT_TRUE(m_server.wait_disconnected(2000));
    ASSERT_EQ(vorn::RT_NO_ERROR, m_consumer.connect(false, kRcvVersion, kRcvPlatform));
    ASSERT_TRUE(dispatch_until([&] { return stale_count("Server Closed Connection") == 2; }));
    ASSERT_EQ(2u, answer_watches(2).size());
    ASSERT_TRUE(dispatch_until([&] { return fresh_since_stale().size() == 2; }));
    EXPECT_EQ((std::set<int>{a, b}), fresh_since_stale());
    EXPECT_TRUE(m_consumer.is_connected());
}

}  // namespace
