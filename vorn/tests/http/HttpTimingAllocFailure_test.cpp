// The HTTP archive under allocation failures: an entry (or the archive's
// opening) that cannot be allocated passes std::bad_alloc to the reporting
// thread, leaves the archive's lock free, so later entries and the close at
// exit still get through, and writes nothing of itself. Allocations of the
// reporting thread are made to fail through a global operator new of this
// file (its own executable).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include "qv_alloc_failure.h"
#include "qv_hang_guard.h"
#include "qv_test_util.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonValue.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QV_LEAK_CHECK 1
#endif

extern char** environ;

void* operator new(std::size_t size) { return qv_test::failing_new(size); }
QV_FAILING_NEW_COMPANIONS
// The array forms too (the archive's room), which a sanitizer's own would
// otherwise serve without this file's operator new.
void* operator new[](std::size_t size) { return qv_test::failing_new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return qv_test::failing_new_nothrow(size);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The C library's stream allocation failing: while armed, fopen returns null
// with ENOMEM before it opens anything, as it does when its FILE cannot be
// allocated.
namespace {
thread_local bool t_fail_stream_alloc = false;
}  // namespace

extern "C" FILE* fopen64(const char* name, const char* mode) {
    if (t_fail_stream_alloc) {
        errno = ENOMEM;
        return nullptr;
    }
    using Fn = FILE* (*)(const char*, const char*);
    static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fopen64"));
    return next(name, mode);
}

extern "C" FILE* fopen(const char* name, const char* mode) { return fopen64(name, mode); }

namespace {

using vorn::HttpTimingData;

int har_count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A whole archive: its opening, then one JSON value with nothing after it.
void expect_whole_archive(const std::string& text) {
    EXPECT_EQ(text.find("{\"version\":\"1.2\",\"creator\":{\"name\":\"vorn\",\"version\":\"1.1\"},"
                        "\"entries\":["),
              0u)
        << text;
    vorn::JsonMemoryReader reader(text.data(), text.size());
    vorn::JsonValue archive;
    reader >> archive;
    EXPECT_FALSE(reader.error()) << reader.error_description() << "\n" << text;
}

// The first entry of a process, each of its allocations failing in turn, and
// then the process ends (a child per step, which reports no entry after the
// failure): the archive is absent, or the file the user had left there
// unchanged, or whole JSON; never an empty or cut archive. Runs before any
// other entry of this process, whose archive its children would inherit.
TEST(HttpTimingAllocFailure, FirstEntryFailingThenExitLeavesNoArchiveOrAWholeOne) {
    qv_test::TempDir dir;
    const std::string users_text = "the user's own file\n";
    for (const bool file_before : {false, true}) {
        SCOPED_TRACE(file_before ? "a file of the user's there before" : "no file before");
        bool reached_every_step = false;
        for (long n = 1; n < 200 && !reached_every_step; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            const std::string file = dir.str() + "/first" + std::to_string(file_before) + "-" +
                                     std::to_string(n) + ".har";
            if (file_before) std::ofstream(file) << users_text;
            const int code = qv_test::forked_child_exit_code(
                [&] {
                    ::setenv("HTTP_TIMING_ARCHIVE_FILENAME", file.c_str(), 1);
                    HttpTimingData entry("GET", "http://127.0.0.1/first");
                    qv_test::fail_allocation(n);
                    try {
                        entry.print_har_entry();
                    } catch (const std::bad_alloc&) {
                    }
                    const bool reached = qv_test::t_allocations_before_failure == 0;
                    qv_test::fail_allocation(0);
                    std::exit(reached ? 0 : 3);  // the archive's close at exit runs
                    return 0;
                },
                20000);
            ASSERT_TRUE(code == 0 || code == 3) << code;
            reached_every_step = code == 3;
            std::ifstream in(file);
            if (!in) {
                EXPECT_FALSE(file_before) << "the user's file was removed";
                EXPECT_FALSE(reached_every_step) << "an entry that did not fail left no archive";
                continue;
            }
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (file_before && text == users_text && !reached_every_step) continue;
            expect_whole_archive(text);
            EXPECT_EQ(har_count(text, "\"url\":\"http://127.0.0.1/first\""),
                      reached_every_step ? 1 : 0)
                << text;
        }
        EXPECT_TRUE(reached_every_step);
    }
}

// The first entry of a process while the C library cannot allocate a stream,
// then the process ends: the file the user had there is unchanged, or the
// archive is whole (or absent when there was none); never emptied.
TEST(HttpTimingAllocFailure, FirstEntryWithoutRoomForAStreamLeavesTheFileWhole) {
    qv_test::TempDir dir;
    const std::string users_text = "the user's own file\n";
    for (const bool file_before : {false, true}) {
        SCOPED_TRACE(file_before ? "a file of the user's there before" : "no file before");
        const std::string file = dir.str() + "/nostream" + std::to_string(file_before) + ".har";
        if (file_before) std::ofstream(file) << users_text;
        const int code = qv_test::forked_child_exit_code(
            [&] {
                ::setenv("HTTP_TIMING_ARCHIVE_FILENAME", file.c_str(), 1);
                HttpTimingData entry("GET", "http://127.0.0.1/nostream");
                t_fail_stream_alloc = true;
                try {
                    entry.print_har_entry();
                } catch (const std::bad_alloc&) {
                }
                t_fail_stream_alloc = false;
                std::exit(0);
                return 0;
            },
            20000);
        ASSERT_EQ(code, 0);
        std::ifstream in(file);
        if (!in) {
            EXPECT_FALSE(file_before) << "the user's file was removed";
            continue;
        }
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (file_before && text == users_text) continue;
        expect_whole_archive(text);
        EXPECT_EQ(har_count(text, "\"url\":\"http://127.0.0.1/nostream\""), 1) << text;
    }
}

// The first entry of the process, each of its allocations failing in turn
// (the entry's text, then the archive's opening), in one process: every failed run leaves
// neither the lock held (the next run, on the same thread, would wait for
// ever) nor a part of an archive or of an entry behind.
TEST(HttpTimingAllocFailure, FailedEntryLeavesTheArchiveLockFreeAndTheArchiveWhole) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/failing.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    // A held response: its printed text is built for the entry.
    vorn::HttpResponse2 rsp;
    rsp.header().set("Content-Type", "text/plain");
    rsp.body().status(vorn::HTTPCONTENTSTATUS_COMPLETE);
    HttpTimingData entry("GET", "http://127.0.0.1/entry");
    entry.m_rsp = &rsp;
    entry.m_connection_error = 7;
    {
        qv_test::HangGuard guard("entries with failing allocations");
        EXPECT_GT(qv_test::sweep_allocation_failures([&] { entry.print_har_entry(); }, [](long) {}),
                  0);
    }
    {
        qv_test::HangGuard guard("another thread's entry and the close");
        std::thread([] {
            HttpTimingData other("GET", "http://127.0.0.1/other");
            other.print_har_entry();
        }).join();
        vorn::HttpTiming::close_archive();
    }
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_whole_archive(text);
    EXPECT_NE(text.find("\"entries\":[{\"startedDateTime\":"), std::string::npos) << text;
    // Whole entries only, each with its whole response text.
    EXPECT_EQ(har_count(text, "\"url\":\"http://127.0.0.1/entry\""), 1) << text;
    EXPECT_EQ(har_count(text, "\"response\":\"HTTP/1.1 200 OK\\nContent-Type: text/plain\\n"), 1)
        << text;
    EXPECT_EQ(har_count(text, "\"url\":\"http://127.0.0.1/other\""), 1) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "]}");
}

// Entries larger than the archive's usual room, and small ones after them:
// the large room is given back right after the large entry's write (kept
// when that allocation fails), and a small entry that fits in the room held
// allocates nothing for it, so it is never lost to a failure there.
TEST(HttpTimingAllocFailure, SmallEntryAfterALargeOneNeedsNoNewRoom) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/rooms.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    HttpTimingData small("GET", "http://127.0.0.1/small");
    HttpTimingData large("GET", "http://127.0.0.1/large/" + std::string(100000, 'l'));
    auto allocations_of = [](HttpTimingData& entry) {
        const unsigned long before = qv_test::t_allocations;
        entry.print_har_entry();
        return qv_test::t_allocations - before;
    };
    allocations_of(small);  // opens the archive
    const unsigned long small_allocations = allocations_of(small);
    const unsigned long large_allocations = allocations_of(large);
    // Whether the entry threw with its n-th allocation failing, and whether
    // it got that far.
    auto print_failing = [](HttpTimingData& entry, unsigned long n, bool* reached) {
        qv_test::fail_allocation(static_cast<long>(n));
        bool threw = false;
        try {
            entry.print_har_entry();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        *reached = qv_test::t_allocations_before_failure == 0;
        qv_test::fail_allocation(0);
        return threw;
    };
    bool reached = false;
    EXPECT_FALSE(print_failing(large, large_allocations, &reached))
        << "its last allocation failing";
    EXPECT_TRUE(reached) << "the large room is given back with the large entry";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "the large room kept" : "the large room given back");
        EXPECT_FALSE(print_failing(small, small_allocations + 1, &reached));
        EXPECT_NO_THROW(large.print_har_entry());
    }
    vorn::HttpTiming::close_archive();
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_whole_archive(text);
    EXPECT_EQ(har_count(text, "\"url\":\"http://127.0.0.1/small\""), 4);
    EXPECT_EQ(har_count(text, "\"url\":\"http://127.0.0.1/large/"), 4);
}

// The recorder's completing calls, each allocation of theirs failing in
// turn (the report's above all): every call that throws has freed the
// recorder and its data, as one that returns does, and the exception
// reaches the caller. Runs in a child of the case below, whose level (read
// at load) has the archive's bit; the leak checker of the AddressSanitizer
// build finds what a failed call left.
TEST(HttpTimingAllocFailure, CompletingCallThatThrowsLeavesNothing) {
    if ((vorn::HttpTiming::level() & vorn::HttpTiming::LEVEL_HAR_ARCHIVE) == 0)
        GTEST_SKIP() << "run in a child process by RecorderIsFreedWhenItsReportThrows";
    vorn::HttpResponse2 rsp;
    rsp.header().set("Content-Type", "text/plain");
    rsp.body().status(vorn::HTTPCONTENTSTATUS_COMPLETE);
    const std::string reason = "A reason longer than a short string";
    const struct {
        const char* name;
        std::function<vorn::HttpTiming*(vorn::HttpTiming*)> call;
    } calls[] = {
        {"complete", [](vorn::HttpTiming* t) { return t->complete(7); }},
        {"complete_time", [](vorn::HttpTiming* t) { return t->complete_time(1500, 7); }},
        {"completing response",
         [&reason](vorn::HttpTiming* t) { return t->response(200, reason, true); }},
        {"complete response object", [&rsp](vorn::HttpTiming* t) { return t->response(rsp); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        int threw = 0;
        bool reached = true;  // the n-th allocation was made (and failed)
        for (long n = 1; reached; ++n) {
            vorn::HttpTiming* const t =
                vorn::HttpTiming::create("GET", "http://127.0.0.1/" + std::string(2000, 'r'));
            qv_test::fail_allocation(n);
            try {
                EXPECT_EQ(c.call(t), nullptr);
            } catch (const std::bad_alloc&) {
                ++threw;
            }
            reached = qv_test::t_allocations_before_failure == 0;
            qv_test::fail_allocation(0);
        }
        EXPECT_GT(threw, 0);
    }
#if defined(QV_LEAK_CHECK)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(HttpTimingAllocFailure, RecorderIsFreedWhenItsReportThrows) {
#if !defined(QV_LEAK_CHECK)
    GTEST_SKIP() << "needs the leak checker";
#endif
    qv_test::TempDir dir;
    qv_test::ScopedEnv level("HTTP_TIMING", std::string("8"));
    qv_test::ScopedEnv file("HTTP_TIMING_ARCHIVE_FILENAME", dir.str() + "/report.har");
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=HttpTimingAllocFailure.CompletingCallThatThrowsLeavesNothing";
    char* argv[] = {exe, filter, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_TRUE(qv_test::wait_child(pid, 120000, &status));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
