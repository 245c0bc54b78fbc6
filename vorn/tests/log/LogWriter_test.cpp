// The asynchronous writer thread: its bounded queue and drop report, the
// records it writes itself, records still queued or racing when it stops,
// PANIC records bypassing it, and batches a failing device loses.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"

namespace {

using vorn::Logger;

// One call of the sink, copied so that a test can still read it after the call has returned. An
// empty batch is kept too, with no records but with its thread and name.
struct Batch {
    std::vector<Logger::Message> recs;
    pthread_t thread;
    std::string thread_name;
};

// A sink that keeps every batch and, while the gate is closed, holds the
// writer inside the call so that producers fill the queue behind it.
std::mutex g_writer_mx;
// Serves two kinds of waiter, tests waiting for a batch and sink calls waiting for the gate, hence
// notify_all at each change.
std::condition_variable g_cv;
// Grows by one entry per sink call and is never emptied here, while the tests read it from index
// 0: a test that uses it must start with it empty.
std::vector<Batch> g_batches;
bool g_gate_open = true;

// Stores the batch before it waits, so a test can look at a batch while its writer is still held.
// The wait releases the mutex, which lets open_gate in, and also a second thread that calls the
// sink.
void gated_sink(const Logger::Message* recs, size_t n) {
    std::unique_lock<std::mutex> lk(g_writer_mx);
    Batch b{std::vector<Logger::Message>(recs, recs + n), pthread_self(), ""};
    // pthread_getname_np needs room for at least 16 bytes on Linux. The empty initial value leaves
    // a valid string if the call fails.
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    b.thread_name = name;
    g_batches.push_back(std::move(b));
    g_cv.notify_all();
    g_cv.wait(lk, [] { return g_gate_open; });
}

// Here n is the total number of batches since the process began, not the number still to come.
// There is no timeout, so a batch that never arrives hangs the test.
void wait_for_batches(size_t n) {
    std::unique_lock<std::mutex> lk(g_writer_mx);
    g_cv.wait(lk, [n] { return g_batches.size() >= n; });
}

void open_gate() {
    std::lock_guard<std::mutex> g(g_writer_mx);
    g_gate_open = true;
    g_cv.notify_all();
}

std::vector<Logger::Message> all_records() {
    std::lock_guard<std::mutex> g(g_writer_mx);
    std::vector<Logger::Message> out;
    for (const Batch& b : g_batches) out.insert(out.end(), b.recs.begin(), b.recs.end());
    return out;
}

}  // namespace

TEST(vorn_LogWriter, FullQueueDropsAndReportsTheCountInTheNextBatch) {
    Logger::set_log_sink(gated_sink);
    // Closed before the writer starts, so that its very first batch is already held.
    g_gate_open = false;
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    wait_for_batches(1);  // the writer now sits in the sink with its start record

    // One more than the queue takes: with the writer held nothing drains, so r0 to r1023 are
    // queued and r1024 is dropped.
    for (int i = 0; i < 1025; ++i) VORN_INFO("r" << i);
    open_gate();
    // Without this wait "later" could meet the still full queue, be dropped as well and make the
    // count 2.
    wait_for_batches(2);
    VORN_WARN("later");
    vorn::Detail::logger_stop_writer();

    std::lock_guard<std::mutex> g(g_writer_mx);
    ASSERT_EQ(1u, g_batches[0].recs.size());
    EXPECT_EQ("Starting logging thread.\n", g_batches[0].recs[0].m_msg);
    EXPECT_EQ(vorn::VORN_LOG_INFO, g_batches[0].recs[0].m_level);

    const std::vector<Logger::Message>& big = g_batches[1].recs;
    // The size equals the number of records logged only by coincidence: it is 1024 queued records
    // plus the report, which takes the last place.
    ASSERT_EQ(1025u, big.size());
    for (int i = 0; i < 1024; ++i) ASSERT_EQ("r" + std::to_string(i), big[i].m_msg);
    EXPECT_EQ("Log messages have been dropped. count=1\n", big[1024].m_msg);
    EXPECT_EQ(vorn::VORN_LOG_ERROR, big[1024].m_level);

    // The count starts again: no later batch repeats the report.
    bool later_seen = false;
    for (size_t i = 2; i < g_batches.size(); ++i)
        for (const Logger::Message& m : g_batches[i].recs) {
            EXPECT_EQ(std::string::npos, m.m_msg.find("dropped")) << m.m_msg;
            later_seen |= m.m_msg == "later";
        }
    EXPECT_TRUE(later_seen);
    EXPECT_EQ("Exiting logging thread.\n", g_batches.back().recs.at(0).m_msg);
}

TEST(vorn_LogWriter, SinkGetsStartExitAndEmptyBatchesOnTheNamedThread) {
    Logger::set_log_sink(gated_sink);
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    EXPECT_TRUE(vorn::Detail::logger_writer_running());
    EXPECT_EQ(0, vorn::Detail::logger_start_writer());  // one writer only
    wait_for_batches(1);
    vorn::Detail::logger_stop_writer();
    EXPECT_FALSE(vorn::Detail::logger_writer_running());

    std::lock_guard<std::mutex> g(g_writer_mx);
    ASSERT_GE(g_batches.size(), 3u);
    EXPECT_EQ("Starting logging thread.\n", g_batches.front().recs.at(0).m_msg);
    // The batch just before the exit record is a sink call with n = 0, so a sink has to cope with
    // an empty batch.
    EXPECT_EQ(0u, g_batches[g_batches.size() - 2].recs.size());
    EXPECT_EQ("Exiting logging thread.\n", g_batches.back().recs.at(0).m_msg);
    for (const Batch& b : g_batches) {
        EXPECT_EQ("vorn_Logger", b.thread_name);
        EXPECT_FALSE(pthread_equal(b.thread, pthread_self()));
    }
}

TEST(vorn_LogWriter, PanicIsWrittenInTheCallingThreadBeforeQueuedRecords) {
    Logger::set_log_sink(gated_sink);
    g_gate_open = false;
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    wait_for_batches(1);
    VORN_INFO("queued");
    // Needs a thread of its own because the closed gate holds any caller of the sink: logged from
    // the test's thread, the record would block it before it reached open_gate.
    std::thread([] {
        VORN_PANIC("now");
    }).detach();  // the gate is closed: must not wait for the writer
    // The writer is stuck in its first call, so the second batch can only come from the panicking
    // thread.
    wait_for_batches(2);
    {
        std::lock_guard<std::mutex> g(g_writer_mx);
        ASSERT_EQ("now", g_batches[1].recs.at(0).m_msg);
        EXPECT_NE("vorn_Logger", g_batches[1].thread_name);
    }
    open_gate();
    vorn::Detail::logger_stop_writer();
    std::vector<Logger::Message> recs = all_records();
    int queued = 0;
    for (const auto& m : recs) queued += m.m_msg == "queued";
    // Exactly one: the overtaken record is neither lost nor written twice.
    EXPECT_EQ(1, queued);
}

TEST(vorn_LogWriter, RecordsStillQueuedAtStopAreWrittenOut) {
    Logger::set_log_sink(gated_sink);
    g_gate_open = false;
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    wait_for_batches(1);
    // Well below the 1024 records the queue holds, so none of them may be dropped.
    for (int i = 0; i < 500; ++i) VORN_INFO("q" << i);
    // Stopping runs beside open_gate, since the writer cannot finish while the gate is closed.
    // Either may come first, and the result must be the same.
    std::thread stopper([] { vorn::Detail::logger_stop_writer(); });
    open_gate();
    stopper.join();
    int seen = 0;
    for (const auto& m : all_records()) seen += m.m_msg[0] == 'q';
    EXPECT_EQ(500, seen);
}

namespace {
// Atomic, so the sink may be entered by several threads at once.
std::atomic<long> g_counted{0};
std::atomic<long> g_dropped{0};
void counting_sink(const Logger::Message* recs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const std::string& t = recs[i].m_msg;
        if (t.compare(0, 2, "p ") == 0)
            ++g_counted;
        else if (t.compare(0, 38, "Log messages have been dropped. count=") == 0)
            g_dropped += std::stol(t.substr(38));
    }
}
}  // namespace

// Producers that race the writer's stop neither lose records nor touch a freed
// writer: every record is written or counted as dropped.
TEST(vorn_LogWriter, ProducersRacingStopLoseNothing) {
    Logger::set_log_sink(counting_sink);
    const int kThreads = 4, kEach = 20000;
    long total = 0;
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(0, vorn::Detail::logger_start_writer());
        std::atomic<int> started{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t)
            producers.emplace_back([&] {
                // Counted before the first record, so that the stop below comes only once all four
                // threads are running.
                ++started;
                for (int i = 0; i < kEach; ++i) VORN_INFO("p " << i);
            });
        while (started < kThreads) std::this_thread::yield();
        // Stopped before the producers are joined: records logged during or after the stop must
        // still be accounted for.
        vorn::Detail::logger_stop_writer();
        for (auto& p : producers) p.join();
        total += kThreads * kEach;
    }
    // Five rounds of 4 * 20000 records make 400000. The second check keeps the sum from being met
    // by drops alone.
    EXPECT_EQ(total, g_counted + g_dropped);
    EXPECT_GT(g_counted.load(), 0);
}

TEST(vorn_LogWriter, WritesIntoTheLogFileThroughTheDefaultSink) {
    qv_test::TempDir dir;
    std::string path = dir.str() + "/w.log";
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    VORN_INFO("async one");
    vorn::Detail::logger_stop_writer();
    vorn::Detail::logger_close_destination();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string c = ss.str();
    EXPECT_EQ(0u, c.find("INFO  vorn_Logger.cpp:"));
    // The record's text ends in a newline of its own and the line gets another, hence two here and
    // one after "async one".
    EXPECT_NE(std::string::npos, c.find(" Starting logging thread.\n\n"));
    EXPECT_NE(std::string::npos, c.find("LogWriter_test.cpp:"));
    EXPECT_NE(std::string::npos, c.find(" async one\n"));
    EXPECT_NE(std::string::npos, c.find(" Exiting logging thread.\n\n"));
}

// The writer's batches go to a device that refuses every write: each record is
// counted, the failure is announced once on standard error, and the count is
// reported in the log where writing works again.
TEST(vorn_LogWriter, LinesLostToAFullDeviceAreReportedWhereWritingWorksAgain) {
    qv_test::TempDir dir;
    std::string full = dir.str() + "/full.log";
    // On Linux, writes to /dev/full fail with ENOSPC, which is the 28 expected in the message
    // below.
    std::filesystem::create_symlink("/dev/full", full);
    std::string path = dir.str() + "/w.log";
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(full, false));
    // Capturing starts before the writer does, because its start record is already the first write
    // to fail.
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    for (int i = 0; i < 100; ++i) VORN_INFO("r" << i);
    vorn::Detail::logger_stop_writer();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    VORN_INFO("after");
    // Gives the line of the statement just above, so the two must stay adjacent.
    int line = __LINE__ - 1;
    vorn::Detail::logger_close_destination();

    // The two error lines carry a time although timestamps are off, while the INFO line has none.
    const std::string time = "\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d";
    // regex_match must cover the whole output, so a second announcement would fail the test.
    EXPECT_TRUE(std::regex_match(err, std::regex("ERROR\\[" + time +
                                                 "\\] \\S*vorn_LogStreamWrite\\.cpp:\\d+ "
                                                 "Unable to write log, dropping messages e:28\n")))
        << err;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // 100 records and the writer's start and exit records.
    EXPECT_TRUE(
        std::regex_match(ss.str(), std::regex("ERROR\\[" + time +
                                              "\\] vorn_Logger\\.cpp:\\d+ "
                                              "Log messages have been dropped\\. count=102\n\n"
                                              "INFO  LogWriter_test\\.cpp:" +
                                              std::to_string(line) + " after\n")))
        << ss.str();
}
