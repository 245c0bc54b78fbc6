// Messages handed back to the consumer connection for reuse: a handed-back
// message is decoded into again and carries only the new frame's content,
// the stock keeps at most its limit, and the application's thread hands
// messages back while the communication thread decodes a stream into them.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "rt_record_server.h"
#include "rt_wire_test_bytes.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_MessageRep.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/sys/vorn_sys_io.h"

namespace {

using qv_test::to_hex;
using rt_wire_test::body_of;
using vorn::ConsumerConnection;
using vorn::RT_Message;

std::string ccr_text(const char* p, int len) { return std::string(p, size_t(len)); }

// A connection logged in to a loopback record server. The idle time stays at
// its 15 s so that no keepalive walk takes the stock while a case counts it.
class ConsumerConnRecycle : public ::testing::Test {
protected:
    void SetUp() override {
        rt_peer::LoginScript script;
        script.user = "ann";
        script.password = "pw";
        m_server.set_script(script);
        ASSERT_TRUE(m_server.start());
        m_conn.connect_retry_timer_param = 1;
        m_conn.connect_wait_time_param = 5;  // whole seconds: 1 can end at once
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  m_conn.set_connection_info(m_server.host().c_str(), "ann", "pw"));
        ASSERT_EQ(vorn::RT_NO_ERROR, m_conn.open(true, nullptr));
        ASSERT_TRUE(m_server.wait_connected(2000));
    }
    void TearDown() override { m_conn.close(false); }

    // Waits on the application's end as a dispatch does until `n` messages
    // were taken or `ms` passed; the caller owns them.
    std::list<RT_Message*> take(size_t n, int ms) {
        std::list<RT_Message*> out;
        for (int waited = 0; out.size() < n && waited < ms; waited += 50) {
            int ready = 0;
            vorn::sys_poll1(m_conn.getFD(), vorn::SYS_POLL_READ, &ready, 50);
            m_conn.drain_notify();
            m_conn.get_messages(out);
        }
        return out;
    }

    rt_peer::RecordServer m_server;
    ConsumerConnection m_conn;
};

TEST_F(ConsumerConnRecycle, HandedBackMessageCarriesOnlyTheNextFrame) {
    std::list<RT_Message*> connected = take(1, 2000);
    ASSERT_EQ(1u, connected.size());
    RT_Message* const reused = connected.front();
    m_conn.recycle_messages(connected);
    EXPECT_TRUE(connected.empty());
    // In the stock, or already taken as a spare by a decoding walk.
    EXPECT_LE(m_conn.get_num_recycled(), 1u);

    // Every text and flag set, three fields; then a bare update.
    RT_Message rich = rt_peer::RecordServer::data_message(
        7, "RICH.KEY.WITH.A.LONGER.NAME", true,
        {{22, "101.5"}, {25, std::string(200, 'x')}, {30, "abc"}});
    rich.set_stale(true, "feed down");
    rich.set_permissions("perm-text");
    rich.set_error(vorn::RT_E_ACCESS, "denied here");
    rich.set_aggregated(true);
    const RT_Message bare = rt_peer::RecordServer::data_message(9, "B", false, {{31, "7"}});

    for (const RT_Message* sent : {static_cast<const RT_Message*>(&rich), &bare}) {
        m_server.send_message(*sent);
        std::list<RT_Message*> got = take(1, 2000);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(reused, got.front());  // decoded into the handed-back message
        EXPECT_EQ(0u, m_conn.get_num_recycled());
        EXPECT_EQ(to_hex(body_of(*sent)), to_hex(body_of(*got.front())));
        m_conn.recycle_messages(got);
    }

    // The message now holds the bare update alone, storage included.
    const RT_Message& m = *reused;
    EXPECT_EQ(9, m.get_tag());
    EXPECT_EQ(bare.get_flags(), m.get_flags());
    EXPECT_EQ(vorn::RT_NO_ERROR, m.get_error());
    int len = -1;
    const char* key = m.get_key(&len);
    EXPECT_EQ("B", ccr_text(key, len));
    EXPECT_EQ(1, m.count());
    EXPECT_EQ("7", m.get(31).to_string());
    for (int fid : {22, 25, 30}) EXPECT_FALSE(m.exists(fid)) << fid;
    const vorn::RT_MessageRep& rep = *m.get_rep();
    EXPECT_EQ("", rep.err_desc);
    EXPECT_EQ("", rep.stale_reason);
    EXPECT_EQ("", rep.perms);
    EXPECT_NE(0u, m.get_msg_time());
}

// A connection that is not open: no thread takes the stock meanwhile.
TEST(ConsumerConnRecycleStock, KeepsAtMostItsLimit) {
    ConsumerConnection conn;
    const size_t limit = ConsumerConnection::RECYCLE_LIMIT;
    // Handed back, kept afterwards; the rest is deleted by the caller (the
    // leak check sees any left over).
    const struct {
        size_t handed;
        size_t kept;
    } steps[] = {{limit - 100, limit - 100}, {250, limit}, {1, limit}};
    for (const auto& step : steps) {
        std::list<RT_Message*> back;
        for (size_t i = 0; i < step.handed; ++i) back.push_back(new RT_Message);
        conn.recycle_messages(back);
        EXPECT_TRUE(back.empty());
        EXPECT_EQ(step.kept, conn.get_num_recycled()) << step.handed;
    }
}

TEST_F(ConsumerConnRecycle, StreamDecodedIntoMessagesHandedBackMeanwhile) {
    // Two bursts: the second is decoded after the first was handed back, so
    // reuse does not depend on how the first burst was cut into reads.
    const uint64_t burst = 1500;
    const uint64_t frames = 2 * burst;
    std::list<RT_Message*> connected = take(1, 2000);
    m_conn.recycle_messages(connected);
    rt_peer::StreamSettings stream;
    stream.frames = burst;
    m_server.start_stream(stream);

    std::set<const RT_Message*> seen;
    uint64_t got = 0;
    bool intact = true;
    bool second = false;
    for (int waited = 0; got < frames && waited < 10000; waited += 50) {
        if (!second && got == burst) {
            m_server.start_stream(stream);
            second = true;
        }
        int ready = 0;
        vorn::sys_poll1(m_conn.getFD(), vorn::SYS_POLL_READ, &ready, 50);
        m_conn.drain_notify();
        std::list<RT_Message*> taken;
        m_conn.get_messages(taken);
        for (const RT_Message* m : taken) {
            int len = 0;
            const char* key = m->get_key(&len);
            intact = intact && m->get_tag() == stream.tag && ccr_text(key, len) == stream.key &&
                     m->count() == rt_peer::RecordServer::STREAM_FIELDS;
            seen.insert(m);
            ++got;
        }
        m_conn.recycle_messages(taken);
    }
    EXPECT_EQ(frames, got);
    EXPECT_TRUE(intact);
    EXPECT_LT(seen.size(), frames);  // messages were decoded into again
    EXPECT_LE(m_conn.get_num_recycled(), ConsumerConnection::RECYCLE_LIMIT);
}

}  // namespace
