// Control messages: the rule by which receivers recognise control words, the
// KA_RESP answer, and the KILL responder ending the process with status 0
// after the log is written out (death tests with a log file of their own).
#include <gtest/gtest.h>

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
#include "qv_test_util.h"
#include "rt_wire_test_bytes.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"

namespace {

using qv_test::to_hex;
using vorn::RT_Message;
namespace rt_ctrl = vorn::rt_ctrl;

RT_Message ctrl_msg(const std::string& key) {
    RT_Message m;
    m.set_key(key.data(), int(key.size()));
    return m;
}

TEST(RtControlWords, PrefixRule) {
    struct WordCase {
        std::string key;
        const char* word;
        bool match;
    };
    const WordCase cases[] = {
        {"KA_REQ", rt_ctrl::KA_REQ, true},
        {"", rt_ctrl::KA_REQ, true},
        {"KA", rt_ctrl::KA_REQ, true},
        {"KI", rt_ctrl::KILL, true},
        {"KA_REQX", rt_ctrl::KA_REQ, false},
        {"KILLS", rt_ctrl::KILL, false},
        {"ka_req", rt_ctrl::KA_REQ, false},
        {"KA_RESP", rt_ctrl::KA_REQ, false},
        {std::string("KILL\0", 5), rt_ctrl::KILL, true},
        {std::string("KILL\0X", 6), rt_ctrl::KILL, true},
        {std::string("KI\0L", 4), rt_ctrl::KILL, false},
        {"SERVICE", rt_ctrl::SERVICE_ENABLE, true},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.key + " / " + c.word);
        EXPECT_EQ(c.match, vorn::rt_ctrl_matches(c.key.data(), c.key.size(), c.word));
        EXPECT_EQ(c.match, vorn::rt_ctrl_matches(ctrl_msg(c.key), c.word));
    }

    // Receivers take the first word that matches in their own order.
    const char* const line[] = {rt_ctrl::KA_REQ, rt_ctrl::KA_RESP, rt_ctrl::KILL};
    const char* const dispatch[] = {rt_ctrl::DISCONNECTED,    rt_ctrl::CONNECTED,
                                    rt_ctrl::SERVICE_ENABLE,  rt_ctrl::SERVICE_DISCONNECT,
                                    rt_ctrl::SERVICE_DISABLE, rt_ctrl::TERMINATE};
    struct FindCase {
        const char* key;
        const char* const* words;
        size_t count;
        int index;
    };
    const FindCase finds[] = {
        {"", line, 3, 0},
        {"KA_RE", line, 3, 0},
        {"KA_RESP", line, 3, 1},
        {"KI", line, 3, 2},
        {"K", line, 3, 0},
        {"KA_REQX", line, 3, -1},
        {"SERVICE", dispatch, 6, 2},
        {"SERVICE_DI", dispatch, 6, 3},
        {"CONNECTED", dispatch, 6, 1},
        {"RECONNECT", line, 3, -1},
    };
    for (const FindCase& f : finds) {
        SCOPED_TRACE(f.key);
        EXPECT_EQ(f.index, vorn::rt_ctrl_find(ctrl_msg(f.key), f.words, f.count));
    }
}

TEST(RtControlWords, KeepaliveAnswerCopiesThePermissions) {
    RT_Message req = ctrl_msg("KA_REQ");
    req.set_tag(12);
    req.append(9000, "x");
    req.set_permissions("u:h");
    RT_Message reply = ctrl_msg("junk");
    reply.set_tag(4);
    reply.append(1, "y");
    vorn::rt_ctrl_ka_resp(req, &reply);
    EXPECT_EQ("00 00 00 00 08 66 00 07 4B 41 5F 52 45 53 50 00 03 75 3A 68 00 01 00",
              to_hex(rt_wire_test::body_of(reply)));

    vorn::rt_ctrl_ka_resp(ctrl_msg("KA_REQ"), &reply);
    EXPECT_FALSE(reply.is_permissioned());
    EXPECT_EQ(0, reply.count());

    // Answered in place: the request's own permissions text is kept.
    vorn::rt_ctrl_ka_resp(req, &req);
    EXPECT_EQ("00 00 00 00 08 66 00 07 4B 41 5F 52 45 53 50 00 03 75 3A 68 00 01 00",
              to_hex(rt_wire_test::body_of(req)));
    // A control message made again with its own word keeps the word whole.
    RT_Message again = ctrl_msg("SERVICE_ENABLE");
    vorn::rt_ctrl_init(&again, again.get_key());
    EXPECT_EQ(std::string("SERVICE_ENABLE"), again.get_key());
    // A service message made from a message that carries the name as its key.
    RT_Message svc = ctrl_msg("svcA");
    ASSERT_EQ(vorn::RT_NO_ERROR, vorn::rt_ctrl_service(&svc, "SERVICE_ENABLE", svc.get_key(), 0));
    EXPECT_EQ(std::string("SERVICE_ENABLE"), svc.get_key());
    int len = 0;
    const char* name = svc.get(9000, &len);
    ASSERT_NE(nullptr, name);
    EXPECT_EQ("svcA", std::string(name, static_cast<size_t>(len)));
}

// ---- KILL ------------------------------------------------------------------

// The death tests run again in a fresh process that must find the parent's
// log file: its folder travels in the environment.
const char kKillDirVar[] = "QV_RT_KILL_LOG_DIR";

class RtControlKill : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* inherited = std::getenv(kKillDirVar);
        if (inherited != nullptr) {
            m_dir_name = inherited;
        } else {
            m_dir.reset(new qv_test::TempDir);
            m_dir_name = m_dir->str();
            setenv(kKillDirVar, m_dir_name.c_str(), 1);
        }
        m_log = m_dir_name + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                ".log";
    }
    void TearDown() override { unsetenv(kKillDirVar); }

    // In the dying process: a log file, one line, then the KILL.
    static void die(const std::string& log, const std::function<void()>& kill) {
        vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        if (vorn::Logger::open(log, false) != 0) std::exit(3);
        VORN_INFO("last line before the KILL");
        kill();
        std::exit(4);  // not reached when the KILL ends the process
    }

    // The log's lines that hold each text, in this order.
    void expect_lines(const std::vector<std::string>& texts, const char* absent) {
        std::ifstream in(m_log);
        std::stringstream content;
        content << in.rdbuf();
        const std::string all = content.str();
        size_t at = 0;
        for (const std::string& t : texts) {
            const size_t found = all.find(t + "\n", at);
            ASSERT_NE(std::string::npos, found) << t << " in:\n" << all;
            at = found + t.size();
        }
        if (absent) {
            EXPECT_EQ(std::string::npos, all.find(absent)) << all;
        }
    }

    // An engine with its responder reads `m` in a 'C' frame.
    static void engine_reads(const RT_Message& m) {
        const qv_test::Bytes frame = rt_wire_test::frame_of('C', rt_wire_test::body_of(m));
        const qv_test::Bytes chunk = rt_wire_test::chunk_of(unsigned(frame.size()), frame);
        vorn::RT_Protocol p(true);
        p.recved_data(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        RT_Message msg;
        vorn::RT_Request req;
        vorn::RT_MSGS type;
        bool read = false;
        p.read_next_message(&msg, &req, &type, &read);
    }

    std::unique_ptr<qv_test::TempDir> m_dir;
    std::string m_dir_name;
    std::string m_log;
};

TEST_F(RtControlKill, WithoutAReason) {
    EXPECT_EXIT(die(m_log, [] { vorn::rt_ctrl_kill(ctrl_msg("KILL")); }),
                ::testing::ExitedWithCode(0), "");
    expect_lines({"last line before the KILL", "Received a KILL message", "Exiting"},
                 "KILL reason");
}

TEST_F(RtControlKill, WithCodeAndTextThroughTheEngineWhileAnotherThreadLogs) {
    EXPECT_EXIT(die(m_log,
                    [] {
                        std::thread([] {
                            for (;;) {
                                VORN_INFO("busy");
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }
                        }).detach();
                        RT_Message kill = ctrl_msg("KILL");
                        kill.set_error(static_cast<vorn::rt_errno>(5), "going down");
                        engine_reads(kill);
                    }),
                ::testing::ExitedWithCode(0), "");
    expect_lines({"last line before the KILL", "Received a KILL message",
                  "KILL reason: going down; err: 5", "Exiting"},
                 nullptr);
}

TEST_F(RtControlKill, TheKeyKI) {
    EXPECT_EXIT(die(m_log, [] { engine_reads(ctrl_msg("KI")); }), ::testing::ExitedWithCode(0), "");
    expect_lines({"last line before the KILL", "Received a KILL message", "Exiting"},
                 "KILL reason");
}

}  // namespace
