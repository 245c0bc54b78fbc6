// ConfigFile under hostile text: expansion that would double without end,
// references nested without end, lines and sources past their bounds (from
// a stream, a file, a "file:" URI and a loopback "http:" server), an
// "http:" answer that trickles past the deadline, and the
// same texts with the default bounds in a child whose address space is
// capped, which must end normally.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/config/vorn_ConfigFile.h"

namespace {

// `count` lines "L<i> = ..." where L0 holds `seed` and every further one
// refers twice to the one before: each expands to twice the size of the last.
std::string doubling_text(int count, const std::string& seed) {
    std::string text = "L0 = \"" + seed + "\"\n";
    for (int i = 1; i < count; ++i) {
        const std::string prev = "%L" + std::to_string(i - 1) + "%";
        text += "L" + std::to_string(i) + " = \"" + prev + prev + "\"\n";
    }
    return text;
}

std::string first_value(const vorn::ConfigFile& c, const std::string& name) {
    std::string value;
    c.get(name, &value);
    return value;
}

size_t value_bytes(const vorn::ConfigFile& c) {
    size_t n = 0;
    for (auto it = c.keys_begin(); it != c.keys_end(); ++it)
        for (const std::string& v : *c.values(*it)) n += v.size();
    return n;
}

// Reads `text` through one kind of source into `config`; the name the
// source has in messages goes to *source.
struct BoundsSource {
    const char* kind;
    std::function<int(vorn::ConfigFile&, const std::string& text, bool append, std::string* source)>
        read;
};

std::vector<BoundsSource> bounds_sources(qv_test::TempDir& dir) {
    return {
        {"stream",
         [](vorn::ConfigFile& c, const std::string& text, bool append, std::string* source) {
             std::istringstream is(text);
             *source = "stream";
             return c.read(is, append, true);
         }},
        {"file",
         [&dir](vorn::ConfigFile& c, const std::string& text, bool append, std::string* source) {
             *source = dir.write("plain.cfg", text).string();
             return c.read(*source, append, true);
         }},
        {"file:",
         [&dir](vorn::ConfigFile& c, const std::string& text, bool append, std::string* source) {
             *source = dir.write("uri.cfg", text).string();
             return c.read("file:" + *source, append, true);
         }},
        {"http:",
         [](vorn::ConfigFile& c, const std::string& text, bool append, std::string* source) {
             qv_test::HttpScriptServer server;
             server.on_connection().respond(
                 qv_test::HttpScriptServer::response("HTTP/1.0 200 OK", {}, text));
             server.start();
             *source = server.url("/app.cfg");
             return c.read(*source, append, true);
         }},
    };
}

TEST(vorn_ConfigFileBounds, ExpansionPastItsBudgetLeavesTheParameterAsRead) {
    qv_test::TempDir dir;
    vorn::ConfigFile::Limits limits;
    limits.max_expansion_bytes = 1000;
    const std::string text = doubling_text(12, "abcdefgh");
    for (const BoundsSource& src : bounds_sources(dir)) {
        qv_test::LogCapture errors(vorn::VORN_LOG_ERROR);
        vorn::ConfigFile config;
        config.limits(limits);
        std::string source;
        ASSERT_EQ(src.read(config, text, false, &source), 0) << src.kind;
        // L6 (512 bytes) fits; L7 would pass the budget and keeps its text.
        EXPECT_EQ(first_value(config, "L6").size(), 512u) << src.kind;
        EXPECT_EQ(first_value(config, "L7"), "%L6%%L6%") << src.kind;
        ASSERT_FALSE(errors.lines().empty()) << src.kind;
        EXPECT_EQ(errors.lines()[0],
                  "Expansion of L7 passed 1000 bytes; its values are left unexpanded")
            << src.kind;
        for (const std::string& line : errors.lines())
            EXPECT_NE(line.find("; its values are left unexpanded"), std::string::npos) << line;
        // What expansion added stays within the budget (100 bytes as read).
        EXPECT_LE(value_bytes(config), 100u + 1000u) << src.kind;
    }
}

TEST(vorn_ConfigFileBounds, ReferencesNestedPastTheDepthStayAsRead) {
    // N0 -> N1 -> ... -> N99: far deeper than the bound of 64.
    std::string text;
    for (int i = 0; i < 99; ++i)
        text += "N" + std::to_string(i) + " = \"<%N" + std::to_string(i + 1) + "%>\"\n";
    text += "N99 = \"end\"\n";
    qv_test::LogCapture errors(vorn::VORN_LOG_ERROR);
    vorn::ConfigFile config;
    std::istringstream is(text);
    ASSERT_EQ(config.read(is, false, true), 0);
    // The walk starts at N0: N64 is the 65th name of the chain.
    EXPECT_EQ(errors.lines(),
              std::vector<std::string>{
                  "Expansion of N64 nested deeper than 64 references; its values are left "
                  "unexpanded"});
    EXPECT_EQ(first_value(config, "N64"), "<%N65%>");
    EXPECT_EQ(first_value(config, "N63"), "<<%N65%>>");
    EXPECT_EQ(first_value(config, "N65"), std::string(34, '<') + "end" + std::string(34, '>'));
}

TEST(vorn_ConfigFileBounds, LinesAndSourcesPastTheirBoundsAreRefusedWhole) {
    qv_test::TempDir dir;
    vorn::ConfigFile::Limits limits;
    limits.max_line_bytes = 64;
    limits.max_source_bytes = 256;
    const std::string long_line = "a = \"1\"\nb = \"" + std::string(60, 'x') + "\"\n";
    std::string many_lines;
    while (many_lines.size() <= 256) many_lines += "k = \"0123456789\"\n";
    // Exactly at both bounds: a 64-byte line and 256 bytes in all.
    std::string at_bounds = "c = \"" + std::string(58, 'y') + "\"\n";
    while (at_bounds.size() < 256)
        at_bounds += std::string(std::min<size_t>(256 - at_bounds.size() - 1, 63), ' ') + "\n";
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // after "ConfigFile:" and the source; empty: accepted
    } cases[] = {
        {"long line", long_line, " line: 2 longer than 64 bytes; nothing read"},
        {"long source", many_lines, " larger than 256 bytes; nothing read"},
        {"no line break", std::string(1000, 'z'), " line: 1 longer than 64 bytes; nothing read"},
        {"at the bounds", at_bounds, ""},
    };
    for (const BoundsSource& src : bounds_sources(dir)) {
        for (const Case& c : cases) {
            for (bool append : {false, true}) {
                qv_test::LogCapture errors(vorn::VORN_LOG_ERROR);
                vorn::ConfigFile config;
                config.limits(limits).set("old", 1);
                std::string source;
                const int rc = src.read(config, c.text, append, &source);
                const std::string where = std::string(src.kind) + " " + c.what;
                if (c.error.empty()) {
                    EXPECT_EQ(rc, 0) << where;
                    EXPECT_EQ(first_value(config, "c"), std::string(58, 'y')) << where;
                    EXPECT_EQ(config.exists("old"), append) << where;
                    continue;
                }
                EXPECT_EQ(rc, 27) << where;
                EXPECT_EQ(errors.lines(),
                          std::vector<std::string>{"ConfigFile:" + source + c.error})
                    << where;
                EXPECT_EQ(first_value(config, "old"), "1") << where;
                EXPECT_FALSE(config.exists("a") || config.exists("k") || config.exists("b"))
                    << where;
            }
        }
    }
}

TEST(vorn_ConfigFileBounds, HttpBodyPastTheBoundIsNotTakenWhole) {
    // A body far past the bound: the client stops at the bound plus room
    // for the head, and the set stays as it was.
    vorn::ConfigFile::Limits limits;
    limits.max_source_bytes = 256;
    std::string body;
    while (body.size() < 1000000) body += "k = \"0123456789\"\n";
    qv_test::HttpScriptServer server;
    server.on_connection().respond(
        qv_test::HttpScriptServer::response("HTTP/1.0 200 OK", {}, body));
    server.start();
    const std::string url = server.url("/app.cfg");
    qv_test::LogCapture errors(vorn::VORN_LOG_ERROR);
    vorn::ConfigFile config;
    config.limits(limits).set("old", 1);
    EXPECT_EQ(config.read(url, false, true), 27);
    EXPECT_EQ(first_value(config, "old"), "1");
    EXPECT_FALSE(config.exists("k"));
    ASSERT_EQ(errors.lines().size(), 2u);
    EXPECT_EQ(errors.lines()[0].rfind("HTTP response body exceeds the limit of 65792 bytes", 0), 0u)
        << errors.lines()[0];
    EXPECT_EQ(errors.lines()[1], "ConfigFile:" + url + " larger than 256 bytes; nothing read");
}

TEST(vorn_ConfigFileBounds, HttpAnswerTricklingPastTheDeadlineIsNotWaitedFor) {
    // One byte every 100 ms: never idle for the 10 s inactivity limit, but
    // the whole answer takes about 7 s, past the 1 s deadline.
    vorn::ConfigFile::Limits limits;
    limits.http_deadline_sec = 1;
    qv_test::HttpScriptServer server;
    server.on_connection().read_request().send(
        qv_test::HttpScriptServer::response("HTTP/1.0 200 OK", {}, "k = \"0123456789\"\n"), 1, 100);
    server.start();
    vorn::ConfigFile config;
    config.limits(limits).set("old", 1);
    EXPECT_EQ(config.read(server.url("/app.cfg"), false, true), 110);
    EXPECT_EQ(first_value(config, "old"), "1");
    EXPECT_FALSE(config.exists("k"));
}

// Runs `body` in a child whose address space may grow by 1 GiB at most;
// the child ends with the status `body` returns.
void run_capped(const std::function<int()>& body) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                       (rlim_t(1) << 30);
    const rlimit limit{cap, cap};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(90);
    ::_exit(body());
}

TEST(vorn_ConfigFileBoundsDeathTest, DefaultBoundsHoldInOneGibibyte) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qv_test::TempDir dir;
    // The 40-line file would expand to terabytes without a budget.
    const std::string doubling = dir.write("doubling.cfg", doubling_text(40, "ab")).string();
    EXPECT_EXIT(run_capped([&] {
                    vorn::ConfigFile config;
                    if (config.read("file:" + doubling, false, true) != 0) return 1;
                    return first_value(config, "L39").size() < (size_t(8) << 20) ? 0 : 2;
                }),
                ::testing::ExitedWithCode(0), "");
    // A source without line breaks: refused at the line bound, set unchanged.
    EXPECT_EXIT(run_capped([] {
                    vorn::ConfigFile config;
                    config.set("old", 1);
                    if (config.read("/dev/zero", false, true) != 27) return 1;
                    return first_value(config, "old") == "1" ? 0 : 2;
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
