// The request timing recorder: the level from HTTP_TIMING, stamps carried
// across the second, durations, the recorder's response/complete life, and
// the HTTP archive: entry members, censored credentials, an owner-only file
// when it is created (an existing one keeps its mode) completed as JSON on
// close, standard error when the file cannot be opened, and an archive that
// once closed stays closed (each case runs in a process of its own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonValue.h"
#include "vorn/json/vorn_JsonWriter.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using vorn::HttpTiming;
using vorn::HttpTimingData;

TEST(HttpTimingTest, LevelFromEnvironment) {
    struct Case {
        const char* value;
        long level;
    } cases[] = {{nullptr, 0}, {"11", 11}, {"abc", 0}, {"8", 8}};
    for (const Case& c : cases) {
        qv_test::ScopedEnv env("HTTP_TIMING", c.value ? std::optional<std::string>(c.value)
                                                      : std::optional<std::string>());
        EXPECT_EQ(vorn::http_timing_level(), c.level);
    }
}

TEST(HttpTimingTest, StampsCarryMicrosecondsIntoSeconds) {
    HttpTimingData d("GET", "http://127.0.0.1/");
    d.m_req_time = 10;
    d.m_req_time_us = 600000;
    vorn::sys_time_t s = 0;
    unsigned us = 0;
    d.stamp_from_duration(1500000, s, us);
    EXPECT_EQ(s, 12);
    EXPECT_EQ(us, 100000u);
    d.stamp_from_duration(400000, s, us);
    EXPECT_EQ(s, 11);
    EXPECT_EQ(us, 0u);
}

TEST(HttpTimingTest, ResponseTwiceLogsOnceThenCompletionEnds) {
    HttpTiming* t = HttpTiming::create("GET", "http://127.0.0.1/x");
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    ASSERT_EQ(t->response(200, "OK", false), t);
    ASSERT_EQ(t->response(404, "Nope", false), t);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"HttpTiming::response() invoked twice"}));
    EXPECT_EQ(t->data().m_status, 200u);
    EXPECT_EQ(t->data().m_reason, "OK");
    EXPECT_EQ(t->response(200, "OK", true), nullptr);  // completes and deletes
    EXPECT_EQ(HttpTiming::create("http://127.0.0.1/")->complete(7), nullptr);
}

std::string file_text(const std::string& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The archive's text parsed as one JSON value.
vorn::JsonValue parsed_archive(const std::string& text) {
    vorn::JsonMemoryReader reader(text.data(), text.size());
    vorn::JsonValue archive;
    reader >> archive;
    EXPECT_FALSE(reader.error()) << reader.error_description();
    return archive;
}

std::string entry_of(const HttpTimingData& d) {
    std::ostringstream os;
    {
        vorn::JsonStreamWriter w(os);
        w << d;
        w.flush();
    }
    return os.str();
}

TEST(HttpTimingTest, EntryOfFailedRequest) {
    HttpTimingData d("GET", "http://127.0.0.1/f");
    d.m_status = 7;
    d.m_reason = "HttpClient Interface Error";
    d.m_connection_error = 7;
    d.m_rspbody_time = d.m_req_time;
    d.m_rspbody_time_us = d.m_req_time_us;
    const std::string e = entry_of(d);
    EXPECT_NE(e.find("\"request\":{\"method\":\"GET\",\"url\":\"http://127.0.0.1/f\"}"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("\"response\":{\"status\":7,\"statusText\":\"HttpClient Interface Error\"}"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("\"timings\":{\"connect\":-1,\"send\":-1,\"wait\":0,\"receive\":-1}"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("\"comment\":\"connection err: 7\""), std::string::npos) << e;
    EXPECT_EQ(e.find("\"startedDateTime\":\""), 1u) << e;
}

TEST(HttpTimingTest, ArchiveIsPrivateCompleteAndCensored) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/out.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    vorn::HttpResponse2 rsp;
    rsp.header().set("Set-Cookie", "session=secret-cookie");
    rsp.body().status(vorn::HTTPCONTENTSTATUS_COMPLETE);
    HttpTimingData d("POST", "http://127.0.0.1/a");
    d.m_rsp = &rsp;
    d.print_har_entry();
    HttpTimingData d2("GET", "http://127.0.0.1/b");
    d2.print_har_entry();
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    HttpTiming::close_archive();
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("{\"version\":\"1.2\",\"creator\":{\"name\":\"vorn\",\"version\":\"1.1\"},"
                        "\"entries\":[{"),
              0u)
        << text;
    EXPECT_EQ(text.find("secret-cookie"), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1/b"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "]}");
}

// The archive is made owner-only only when it is created: an existing file
// that opens for writing is used as it is, its mode kept.
TEST(HttpTimingTest, ExistingArchiveKeepsItsMode) {
    qv_test::TempDir dir;
    const std::string file =
        dir.write("shared.har", "old content, longer than the archive").string();
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    HttpTimingData d("GET", "http://127.0.0.1/s");
    d.print_har_entry();
    HttpTiming::close_archive();
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("{\"version\":\"1.2\""), 0u) << text;
    EXPECT_NE(text.find("http://127.0.0.1/s"), std::string::npos) << text;
    EXPECT_EQ(text.find("old content"), std::string::npos) << text;
}

TEST(HttpTimingTest, UnopenableArchiveGoesToStandardError) {
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", std::string("/nonexistent-dir/x.har"));
    testing::internal::CaptureStderr();
    HttpTimingData d("GET", "http://127.0.0.1/e");
    d.print_har_entry();
    HttpTiming::close_archive();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("HTTP_TIMING: Error opening /nonexistent-dir/x.har\n"), 0u) << err;
    EXPECT_NE(err.find("\"url\":\"http://127.0.0.1/e\""), std::string::npos);
    EXPECT_EQ(err.substr(err.size() - 2), "]}");
}

// An entry reported after the close (the at-exit close included) neither
// reopens nor truncates the archive: it is dropped, and the closed file
// stays whole.
TEST(HttpTimingTest, ClosedArchiveIsNeverReopened) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/once.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    HttpTimingData first("GET", "http://127.0.0.1/first");
    first.print_har_entry();
    HttpTiming::close_archive();
    HttpTimingData late("GET", "http://127.0.0.1/late");
    late.print_har_entry();
    HttpTiming::close_archive();
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("{\"version\":\"1.2\""), 0u) << text;
    EXPECT_NE(text.find("http://127.0.0.1/first"), std::string::npos) << text;
    EXPECT_EQ(text.find("http://127.0.0.1/late"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "]}");
    // Closed before any entry: no file is made afterwards either.
    const std::string other = dir.str() + "/never.har";
    qv_test::ScopedEnv env2("HTTP_TIMING_ARCHIVE_FILENAME", other);
    HttpTimingData after("GET", "http://127.0.0.1/after");
    after.print_har_entry();
    struct stat st;
    EXPECT_NE(::stat(other.c_str(), &st), 0);
}

// A forked child that exits leaves the archive to the process that opened
// it: the child's entries go in, and the closing is written once, by the
// opener.
TEST(HttpTimingTest, ForkedChildExitLeavesTheArchiveOpen) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/fork.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    HttpTimingData first("GET", "http://127.0.0.1/first");
    first.print_har_entry();
    const int code = qv_test::forked_child_exit_code(
        [] {
            HttpTimingData child("GET", "http://127.0.0.1/child");
            child.print_har_entry();
            std::exit(0);  // the archive's close at exit runs
            return 0;
        },
        20000);
    ASSERT_EQ(code, 0);
    HttpTimingData last("GET", "http://127.0.0.1/last");
    last.print_har_entry();
    HttpTiming::close_archive();
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("http://127.0.0.1/child"), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1/last"), std::string::npos) << text;
    EXPECT_EQ(text.find("]}"), text.size() - 2) << text;
}

// A forked child writes its entries into the archive file its parent opened,
// at the same time as the parent: each entry, with the comma before it,
// reaches the file in one write, so entries far larger than any buffer of
// the archive's stay whole and the file stays JSON.
TEST(HttpTimingTest, LargeEntriesOfParentAndForkedChildStayWhole) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/large.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    // Larger than the writer's usual room, which it then gives back.
    HttpTimingData first("GET", "http://127.0.0.1/" + std::string(300000, 'f'));
    first.print_har_entry();
    const int kEach = 300;
    auto write_entries = [](char who) {
        const std::string url = "http://127.0.0.1/" + std::string(10000, who);
        for (int i = 0; i < kEach; ++i) HttpTimingData("GET", url).print_har_entry();
    };
    const pid_t pid = ::fork();
    if (pid == 0) {
        write_entries('c');
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    write_entries('p');
    int status = 0;
    ASSERT_TRUE(qv_test::wait_child(pid, 60000, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    HttpTiming::close_archive();
    const vorn::JsonValue archive = parsed_archive(file_text(file));
    const vorn::JsonValue& entries = archive["entries"];
    ASSERT_EQ(entries.size(), 2u * kEach + 1);
    size_t from_child = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const vorn::JsonValue& url = entries[i].select("request.url");
        ASSERT_EQ(url.type(), vorn::JsonValue::type_string);
        if (url.string_ref().back() == 'c') ++from_child;
    }
    EXPECT_EQ(from_child, static_cast<size_t>(kEach));
}

// Set in a child forked while a thread of this process wrote entries: what
// that thread held is not reachable in the child, so LeakSanitizer (which
// asks this hook at exit) would report it as leaked.
std::atomic<bool> g_forked_child{false};

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_forked_child.load() ? 1 : 0; }

namespace {

// Children forked while another thread writes entries without pause: the
// fork takes the archive's lock, so no child inherits it held by a thread it
// does not have. Every child's entry and close return at once (the close at
// exit in every tenth child; a plain exit there is slow under the
// sanitizers); some forks are made with vorn_global_lock_r held, which the
// fork takes first and an entry's writer never needs.
TEST(HttpTimingTest, ChildrenForkedWhileAThreadWritesEntriesExitAtOnce) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/busy.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) HttpTimingData("GET", "http://127.0.0.1/busy").print_har_entry();
    });
    // A third of such children hung before the fork took the lock.
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE("child " + std::to_string(i));
        auto child = [i] {
            g_forked_child = true;
            if (i % 2 == 1) HttpTimingData("GET", "http://127.0.0.1/child").print_har_entry();
            if (i % 10 == 0) std::exit(0);  // the archive's close at exit runs
            HttpTiming::close_archive();
            return 0;
        };
        int code;
        if (i % 4 < 2) {
            code = qv_test::forked_child_exit_code(child, 10000);
        } else {
            vorn::ScopedLock<pthread_mutex_t> global(vorn::vorn_global_lock_r);
            code = qv_test::forked_child_exit_code(child, 10000);
        }
        EXPECT_EQ(code, 0);
        if (code != 0) break;
    }
    stop = true;
    writer.join();
    HttpTiming::close_archive();
    const vorn::JsonValue archive = parsed_archive(file_text(file));
    EXPECT_GT(archive["entries"].size(), 0u);
}

// Standard error's buffer for an archive that cannot be opened: in the
// process that made it, the write of an entry naming "/held" waits there,
// with the archive's lock held, until release(); every write is recorded.
// A forked child only counts what it writes: the parent's waiting writer
// may hold m_mx at the fork (woken), and is not in the child.
class HeldStandardError : public std::streambuf {
public:
    void wait_until_held() {
        std::unique_lock<std::mutex> lock(m_mx);
        m_cv.wait(lock, [this] { return m_held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mx);
        m_released = true;
        m_cv.notify_all();
    }
    std::string seen() {
        std::lock_guard<std::mutex> lock(m_mx);
        return m_seen;
    }
    size_t written_in_child() const { return m_child_wrote.load(); }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (::getpid() != m_maker) {
            m_child_wrote += static_cast<size_t>(n);
            return n;
        }
        std::unique_lock<std::mutex> lock(m_mx);
        if (std::string(s, n).find("/held") != std::string::npos) {
            m_held = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return m_released; });
        }
        m_seen.append(s, n);
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

private:
    const pid_t m_maker = ::getpid();
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_released = false;
    std::string m_seen;
    std::atomic<size_t> m_child_wrote{0};
};

// A fork that cannot get the archive's lock within its bound (a thread of
// the parent is stuck writing an entry): the child treats the archive as
// closed. Its entry returns at once and is dropped, and neither it nor the
// child's close writes what the child inherited of the stuck entry.
TEST(HttpTimingTest, ForkThatMissesTheArchiveLockLeavesTheChildsArchiveClosed) {
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME",
                           std::string("/nonexistent-dir/held.har"));
    HeldStandardError err;
    std::streambuf* const old = std::cerr.rdbuf(&err);
    std::thread writer([] { HttpTimingData("GET", "http://127.0.0.1/held").print_har_entry(); });
    err.wait_until_held();
    const int code = qv_test::forked_child_exit_code(
        [&err] {
            HttpTimingData("GET", "http://127.0.0.1/child").print_har_entry();
            HttpTiming::close_archive();  // as at exit
            return err.written_in_child() == 0 ? 0 : 4;
        },
        20000);
    err.release();
    writer.join();
    HttpTiming::close_archive();
    std::cerr.rdbuf(old);
    EXPECT_EQ(code, 0);
    const std::string seen = err.seen();
    const std::string line = "HTTP_TIMING: Error opening /nonexistent-dir/held.har\n";
    ASSERT_EQ(seen.find(line), 0u) << seen;
    const vorn::JsonValue archive = parsed_archive(seen.substr(line.size()));
    ASSERT_EQ(archive["entries"].size(), 1u) << seen;
    const vorn::JsonValue& url = archive["entries"][0].select("request.url");
    ASSERT_EQ(url.type(), vorn::JsonValue::type_string);
    EXPECT_EQ(url.string_ref(), "http://127.0.0.1/held");
}

}  // namespace
