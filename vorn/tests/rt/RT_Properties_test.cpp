// The record library's property store: copies into the caller's buffer (cut
// without a log line, defaults, empty values), loads from files and "http:"
// with expansion, append and replace, refused sources that leave the store as
// it was, and concurrent use from several threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/rt/internal/vorn_RT_PropertiesState.h"
#include "vorn/rt/vorn_RT_Properties.h"

using vorn::JQW;

namespace {

// Each case starts from an empty store: a non-appending load of an empty
// file replaces the whole store.
class RT_PropertiesTest : public ::testing::Test {
protected:
    // The store is shared by the whole process, so values set by an earlier test would still be
    // there. A failed ASSERT here also keeps the test body from running.
    void SetUp() override {
        const std::string empty = m_dir.write("empty.cfg", "").string();
        ASSERT_EQ(JQW::load_properties(empty.c_str(), false), vorn::RT_NO_ERROR);
    }

    // The value get_property copies, with its result checked against the
    // copied text and the buffer's NUL fill.
    static std::string got(const char* name, const char* default_value = nullptr) {
        char buf[JQW::MAX_PROPERTY_SIZE];
        // Filling with 'x' first means that a NUL found later was written by get_property and was
        // not there by chance.
        std::memset(buf, 'x', sizeof(buf));
        const size_t n = JQW::get_property(name, buf, default_value);
        EXPECT_EQ(n, std::strlen(buf)) << name;
        // Starts at n, so the terminator is checked as well as the rest of the buffer. It stops at
        // the first wrong byte to report one failure instead of one for each byte.
        for (size_t i = n; i < sizeof(buf); ++i)
            if (buf[i] != '\0') {
                ADD_FAILURE() << name << ": byte " << i << " not NUL";
                break;
            }
        return std::string(buf, n);
    }

    // Returns the path as a string of its own; callers keep it in a variable so that c_str() stays
    // valid during the load.
    std::string write(const char* name, const std::string& text) {
        return m_dir.write(name, text).string();
    }

    // gtest builds a new fixture object for each test, so files written by one test are not in the
    // directory of the next.
    qv_test::TempDir m_dir;
};

// Covers both sides of the limit: 300 characters are cut to 255, while a value of exactly 255
// comes back whole, with room left for the terminator.
TEST_F(RT_PropertiesTest, GetCopiesValueOrDefaultIntoTheBuffer) {
    const std::string long_value(300, 'v');
    JQW::set_property("P_LONG", long_value.c_str());
    // The temporary string is destroyed at the end of this statement, so the later read works only
    // if the store took a copy.
    JQW::set_property("P_EXACT", std::string(255, 'e').c_str());
    JQW::set_property("P_EMPTY", "");
    JQW::set_property("P_NULL", "old");
    // Setting null must discard "old". The row for it gives no default, so it would accept an
    // empty value and a removed property alike.
    JQW::set_property("P_NULL", nullptr);
    JQW::set_property("RT_HOST", "srv");

    struct Case {
        const char* name;
        const char* default_value;
        std::string expected;
    } const cases[] = {
        {"P_LONG", nullptr, std::string(255, 'v')},
        {"P_EXACT", nullptr, std::string(255, 'e')},
        {"P_EMPTY", "dflt", ""},  // present but empty: the default is not used
        {"P_NULL", nullptr, ""},
        {"P_ABSENT", "abc", "abc"},
        {"P_ABSENT", nullptr, ""},
        {"RT_HOST", nullptr, "srv"},
        {"rt_host", nullptr, ""},  // names are case-sensitive
    };
    for (const Case& c : cases) EXPECT_EQ(got(c.name, c.default_value), c.expected) << c.name;
}

TEST_F(RT_PropertiesTest, CutLogsNothing) {
    // 6 + 294 makes 300 characters, enough to be cut. The value is set before the capture starts,
    // so only the reads are watched.
    JQW::set_property("RT_PASSWD", ("s3cr3t" + std::string(294, 'p')).c_str());
    qv_test::LogCapture capture(vorn::VORN_LOG_ALL);
    EXPECT_EQ(got("RT_PASSWD").size(), 255u);
    // Read twice, so that neither the first cut nor a repeated one writes a line at any level.
    EXPECT_EQ(got("RT_PASSWD").size(), 255u);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RT_PropertiesTest, SetLeavesExactlyOneValue) {
    const std::string file = write("two.cfg", "RT_HOST = \"a\", \"b\"\n");
    ASSERT_EQ(JQW::load_properties(file.c_str(), false), vorn::RT_NO_ERROR);
    EXPECT_EQ(got("RT_HOST"), "a");
    JQW::set_property("RT_HOST", "c");
    // Looks into the state directly because get_property hands out the first value only: it would
    // return "c" even if "b" were still stored behind it.
    vorn::RT_GlobalState& state = vorn::RT_GlobalState::instance();
    const std::vector<std::string>* values = state.cfg.values("RT_HOST");
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(*values, std::vector<std::string>{"c"});
}

TEST_F(RT_PropertiesTest, LoadReplacesOrAppendsAndExpands) {
    const qv_test::ScopedEnv env("QV_PROPS_TEST_DIR", std::string("/env/dir"));
    // LOCAL refers to a property defined earlier in the same file, so "%RT_HOST%:7000" becomes
    // "srv:7000" without any environment variable.
    const std::string file = write("a.cfg",
                                   "RT_HOST = \"srv\"\n"
                                   "FROM_ENV = \"%QV_PROPS_TEST_DIR%/x\"\n"
                                   "LOCAL = \"%RT_HOST%:7000\"\n");

    // Set before both loads: the appending one must keep it, the replacing one must drop it.
    JQW::set_property("RT_USER", "u1");
    ASSERT_EQ(JQW::load_properties(file.c_str(), true), vorn::RT_NO_ERROR);
    EXPECT_EQ(got("RT_USER"), "u1");
    EXPECT_EQ(got("RT_HOST"), "srv");
    EXPECT_EQ(got("FROM_ENV"), "/env/dir/x");
    EXPECT_EQ(got("LOCAL"), "srv:7000");

    ASSERT_EQ(JQW::load_properties(("file://" + file).c_str(), false), vorn::RT_NO_ERROR);
    EXPECT_EQ(got("RT_USER"), "");
    EXPECT_EQ(got("RT_HOST"), "srv");

    // A property of the variable's name takes precedence over the environment.
    const std::string shadow = write("b.cfg",
                                     "QV_PROPS_TEST_DIR = \"/prop/dir\"\n"
                                     "FROM_ENV = \"%QV_PROPS_TEST_DIR%/x\"\n");
    // The environment variable is still "/env/dir" at this point, so "/prop/dir/x" can only come
    // from the property.
    ASSERT_EQ(JQW::load_properties(shadow.c_str(), false), vorn::RT_NO_ERROR);
    EXPECT_EQ(got("FROM_ENV"), "/prop/dir/x");
}

// Every load in this test asks for replacement, which would empty the store if it were cleared
// before the source had been read. RT_USER surviving each attempt shows that a refusal comes
// before any change.
TEST_F(RT_PropertiesTest, RefusedSourcesLeaveTheStoreAsItWas) {
    JQW::set_property("RT_USER", "u1");
    const std::string missing = m_dir.str() + "/missing.cfg";
    const std::string uris[] = {missing, "file:" + missing, "reg:/HKLM/rt", "reg:anything",
                                "https://127.0.0.1:1/rt.cfg"};
    for (const std::string& uri : uris) {
        EXPECT_EQ(JQW::load_properties(uri.c_str(), false), vorn::RT_E_NOT_FOUND) << uri;
        EXPECT_EQ(got("RT_USER"), "u1") << uri;
    }
    EXPECT_EQ(JQW::load_properties(nullptr, false), vorn::RT_E_NOT_FOUND);
}

TEST_F(RT_PropertiesTest, LoadsFromHttpAndKeepsTheStoreOnAnHttpError) {
    qv_test::HttpScriptServer server;
    // The answers are scripted by connection: the first load gets the 200 and the second the 404,
    // so each load has to open its own connection.
    server.on_connection().respond(qv_test::HttpScriptServer::response(
        "HTTP/1.0 200 OK", {}, "RT_CONNECTION = \"hxqrt://u1@127.0.0.1:7000\"\n"));
    // The error carries a body that looks like a property, so the empty RT_HOST at the end shows
    // that the body of a failed response is not loaded.
    server.on_connection().respond(
        qv_test::HttpScriptServer::response("HTTP/1.0 404 Not Found", {}, "RT_HOST = x\n"));
    server.start();
    const std::string url = server.url("/rt.cfg");

    JQW::set_property("RT_USER", "u1");
    ASSERT_EQ(JQW::load_properties(url.c_str(), false), vorn::RT_NO_ERROR);
    EXPECT_EQ(got("RT_CONNECTION"), "hxqrt://u1@127.0.0.1:7000");
    EXPECT_EQ(got("RT_USER"), "");
    // An ASSERT, because the next line indexes the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind with position 0 can match only at the very start, which makes this a prefix test on
    // the request line.
    EXPECT_EQ(server.requests()[0].rfind("GET /rt.cfg HTTP/1.0\r\n", 0), 0u);

    // Replacement is asked for again, yet the value from the first load must remain.
    EXPECT_EQ(JQW::load_properties(url.c_str(), false), vorn::RT_E_NOT_FOUND);
    EXPECT_EQ(got("RT_CONNECTION"), "hxqrt://u1@127.0.0.1:7000");
    EXPECT_EQ(got("RT_HOST"), "");
}

// Threads setting and reading their own and a shared property: every read
// sees a whole value (the store's mutex serialises them).
TEST_F(RT_PropertiesTest, ThreadsSetAndGetConcurrently) {
    const int kThreads = 4;
    const int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([t] {
            const std::string own = "P_THREAD_" + std::to_string(t);
            // Each thread has its own letter and length, from ten 'a' for thread 0 to thirteen 'd'
            // for thread 3, so a mixture of two writes would be visible.
            const std::string mine = std::string(10 + t, static_cast<char>('a' + t));
            for (int i = 0; i < kRounds; ++i) {
                JQW::set_property(own.c_str(), mine.c_str());
                JQW::set_property("P_SHARED", mine.c_str());
                char buf[JQW::MAX_PROPERTY_SIZE];
                // Only this thread writes its own property, so the exact length is known here; for
                // the shared one it depends on who wrote last.
                EXPECT_EQ(JQW::get_property(own.c_str(), buf, nullptr), mine.size());
                const size_t n = JQW::get_property("P_SHARED", buf, nullptr);
                // The shortest value has 10 characters. A failure returns from this thread's
                // lambda only, before buf[0] is used.
                ASSERT_GE(n, 10u);
                // Whoever wrote last, a whole value is one letter repeated, so it must equal n
                // copies of its first byte.
                EXPECT_EQ(std::string(buf, n), std::string(n, buf[0]));
            }
        });
    }
    // A std::thread destroyed while still joinable ends the program, so all are joined before the
    // vector goes away.
    for (std::thread& th : threads) th.join();
}

}  // namespace
