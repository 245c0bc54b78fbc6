// The consumer's logging operations: callback installation and the saved
// default sink, batches handed to the callback, log_open's error, verbose
// logging on and off. Each case runs in a process of its own.
#include "private/engine/ConsumerLogging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "vorn/log/vorn_LogSink.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

using namespace Tervane::Quillora;

namespace {

struct Seen {
    std::mutex lock;
    std::vector<size_t> batches;
    std::vector<LogMessage> messages;
};
Seen& seen() {
    static Seen s;
    return s;
}
void callback_a(const LogMessage* messages, size_t count) {
    std::lock_guard<std::mutex> guard(seen().lock);
    seen().batches.push_back(count);
    for (size_t i = 0; i < count; ++i) seen().messages.push_back(messages[i]);
}
void callback_b(const LogMessage*, size_t) {}
void original_sink(const vorn::Logger::Message*, size_t) {}

// Installs `original_sink` for one test and puts the framework's previous
// sink back afterwards, clearing the consumer's callback.
struct SinkScope {
    SinkScope() { m_old = vorn::Logger::set_log_sink(&original_sink); }
    ~SinkScope() {
        ConsumerLogging::set_logging_callback(nullptr);
        vorn::Logger::set_log_sink(m_old);
    }
    vorn::Logger::LoggingFunction m_old;
};

}  // namespace

// No callback was ever set in the process.
TEST(ConsumerLogging, NullCallbackFirstLeavesSinkUnchanged) {
    SinkScope scope;
    ConsumerLogging::set_logging_callback(nullptr);
    EXPECT_EQ(&original_sink, vorn::Logger::set_log_sink(&original_sink));
    EXPECT_EQ(nullptr, ConsumerLogging::get_logging_callback());
}

TEST(ConsumerLogging, ReplacingThenClearingRestoresFirstSink) {
    SinkScope scope;
    ConsumerLogging::set_logging_callback(&callback_a);
    ConsumerLogging::set_logging_callback(&callback_b);
    EXPECT_EQ(&callback_b, ConsumerLogging::get_logging_callback());
    ConsumerLogging::set_logging_callback(nullptr);
    EXPECT_EQ(&original_sink, vorn::Logger::set_log_sink(&original_sink));
}

// A sink object installed with set_sink is put back as well: records are
// not dropped after the callback is removed.
TEST(ConsumerLogging, ClearingRestoresAnObjectSink) {
    struct CountingSink : vorn::LogSink {
        std::atomic<size_t> records{0};
        void write(const vorn::Logger::Message*, size_t count) override { records += count; }
    } object;
    vorn::LogSink* old = vorn::Logger::set_sink(&object);
    ConsumerLogging::set_logging_callback(&callback_b);
    ConsumerLogging::set_logging_callback(nullptr);
    VORN_ERROR("after the callback");
    EXPECT_EQ(1u, object.records.load());
    EXPECT_EQ(&object, vorn::Logger::set_sink(old));
}

// An application sink installed over the consumer's callback gets the
// callback's sink as the previous one: forwarding to it reaches the
// callback, and putting it back gives the callback every later record.
std::atomic<vorn::Logger::LoggingFunction> g_forward_to{nullptr};
std::atomic<size_t> g_forwarded{0};
void forwarding_sink(const vorn::Logger::Message* records, size_t count) {
    g_forwarded += count;
    g_forward_to.load()(records, count);
}

TEST(ConsumerLogging, SinkInstalledOverTheCallbackForwardsToItAndPutsItBack) {
    SinkScope scope;
    ConsumerLogging::set_logging_callback(&callback_a);
    {
        std::lock_guard<std::mutex> guard(seen().lock);
        seen().messages.clear();
    }
    vorn::Logger::LoggingFunction previous = vorn::Logger::set_log_sink(&forwarding_sink);
    ASSERT_NE(nullptr, previous);
    g_forward_to = previous;
    VORN_ERROR("forwarded");
    EXPECT_EQ(&forwarding_sink, vorn::Logger::set_log_sink(previous));
    VORN_ERROR("straight to the callback");
    VORN_WARN("and this one");
    EXPECT_EQ(1u, g_forwarded.load());
    std::lock_guard<std::mutex> guard(seen().lock);
    std::vector<std::string> texts;
    for (const LogMessage& m : seen().messages) texts.push_back(m.get_text());
    EXPECT_EQ((std::vector<std::string>{"forwarded", "straight to the callback", "and this one"}),
              texts);
}

// Installing and removing the callback with the global lock held, while
// another thread holds the logger's lock and logs a record through the
// toolkit's sink (delivered at once, no writer runs): nothing waits.
TEST(ConsumerLogging, InstallWhileARecordIsLoggedUnderTheLoggerLock) {
    SinkScope scope;
    ConsumerLogging::set_logging_callback(&callback_a);
    std::atomic<bool> locked{false};
    std::atomic<bool> installed{false};
    std::thread holder([&] {
        pthread_mutex_lock(&vorn::vorn_logger_lock);
        locked = true;
        // Long enough for the installs below to be under way; this record
        // may meet the moment no callback is installed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        VORN_ERROR("while the installs run");
        // The lock is held until every install has returned.
        while (!installed) std::this_thread::yield();
        VORN_ERROR("under the logger lock");
        pthread_mutex_unlock(&vorn::vorn_logger_lock);
    });
    while (!locked) std::this_thread::yield();
    {
        qv_test::LoggingUnderLoggerLock logging("also under the logger lock");
        vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
        qv_test::HangGuard guard("set_logging_callback");
        for (int i = 0; i < 100; ++i) {
            ConsumerLogging::set_logging_callback(i % 2 ? &callback_a : &callback_b);
            ConsumerLogging::set_logging_callback(nullptr);
            ConsumerLogging::set_logging_callback(&callback_a);
        }
        installed = true;
        holder.join();
    }
    std::lock_guard<std::mutex> guard(seen().lock);
    bool seen_it = false;
    for (const LogMessage& m : seen().messages) seen_it |= m.get_text() == "under the logger lock";
    EXPECT_TRUE(seen_it);
}

TEST(ConsumerLogging, BatchReachesCallbackOnce) {
    SinkScope scope;
    ConsumerLogging::set_logging_callback(&callback_a);
    {
        std::lock_guard<std::mutex> guard(seen().lock);
        seen().batches.clear();
        seen().messages.clear();
    }
    std::vector<vorn::Logger::Message> records;
    records.emplace_back("first", vorn::VORN_LOG_INFO, "a.cpp", 10);
    records.emplace_back("second", vorn::VORN_LOG_WARN, "b.cpp", 20);
    records.emplace_back("third", vorn::VORN_LOG_ERROR, "c.cpp", 30);
    ConsumerLogging::vorn_logging_callback(records.data(), records.size());
    ConsumerLogging::vorn_logging_callback(nullptr, 0);

    std::lock_guard<std::mutex> guard(seen().lock);
    ASSERT_EQ((std::vector<size_t>{3, 0}), seen().batches);
    ASSERT_EQ(3u, seen().messages.size());
    const char* texts[] = {"first", "second", "third"};
    const LogMessage::LogLevel levels[] = {LogMessage::LOG_INFO, LogMessage::LOG_WARN,
                                           LogMessage::LOG_ERROR};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(texts[i], seen().messages[i].get_text());
        EXPECT_EQ(levels[i], seen().messages[i].get_level());
        EXPECT_EQ(static_cast<int>(10 * (i + 1)), seen().messages[i].get_line_number());
    }
}

TEST(ConsumerLogging, LogOpenFailureNamesErrorAndPath) {
    const std::string path = "/nonexistent-dir-for-log/sub/consumer.log";
    Error e = ConsumerLogging::log_open(path, false);
    EXPECT_EQ(Error::ZQ_E_ACCESS, e.code());
    EXPECT_EQ("Error " + std::to_string(ENOENT) + ": Unable to open log at " + path,
              e.description());
}

TEST(ConsumerLogging, VerboseOnThenOffClearsEveryCategory) {
    vorn::Logger::set_debug(vorn::DEB_TIMER);
    ConsumerLogging::enable_verbose_logging();
    EXPECT_TRUE(vorn::Logger::is_debug(vorn::DEB_APP));
    EXPECT_TRUE(vorn::Logger::is_debug(vorn::DEB_TRACE));
    ConsumerLogging::disable_verbose_logging();
    EXPECT_FALSE(vorn::Logger::is_debug());
    EXPECT_FALSE(vorn::Logger::is_debug(vorn::DEB_TIMER));
}
