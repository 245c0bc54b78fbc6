// The worked example of docs/log_line_format.md: fixed records through the
// default sink, compared with the page's own blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv_doc_blocks.h"
#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"

namespace {

using vorn::Logger;
using vorn::LogLevel;
using vorn::LogTimestampFlags;

// Time, thread id, file and line are fixed, so a case's output depends just on level, text and the
// logger's switches and can match static text in the page.
Logger::Message record(LogLevel level, const std::string& text) {
    Logger::Message m(text, level, "src/conn.cpp", 42);
    m.m_time = 1700000000;
    // The millisecond part is 123 and the full value 123456, so the two precisions give different
    // digits.
    m.m_time_us = 123456;
    m.m_tid = 0x7f3a;
    return m;
}

struct Case {
    // Holds the precision alone; written() adds the UTC bit.
    unsigned flags;
    bool line_numbers;
    bool thread_ids;
    std::vector<Logger::Message> records;
};

// The file the default sink writes for `c`.
std::string written(const Case& c, const std::string& path) {
    EXPECT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    // UTC keeps the expected text independent of the machine's time zone. These three switches are
    // logger-wide state, so each case sets them all and inherits nothing from the one before.
    Logger::timestamps(static_cast<LogTimestampFlags>(c.flags | vorn::VORN_LOG_TIME_UTC));
    Logger::log_lineno(c.line_numbers);
    Logger::log_thread_id(c.thread_ids);
    vorn::log_write_default(c.records.data(), c.records.size());
    // Closed before the read, so that no output is still held back from the file.
    vorn::Detail::logger_close_destination();
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(vorn_LogFormatDoc, LineExamples) {
    const std::vector<std::string> blocks = qv_test::doc_blocks("log_line_format.md");
    // Matched to the page's blocks by position: reordering either side breaks the test. Level 9
    // covers a value outside the named levels.
    const std::vector<Case> cases = {
        {vorn::VORN_LOG_TIME_MSECS,
         true,
         false,
         {record(vorn::VORN_LOG_DEBUG, "cache miss"),
          record(vorn::VORN_LOG_INFO, "connected to feed"),
          record(vorn::VORN_LOG_ERROR, "feed lost"),
          record(static_cast<LogLevel>(9), "odd level")}},
        {vorn::VORN_LOG_TIME_NONE,
         true,
         false,
         {record(vorn::VORN_LOG_INFO, "connected to feed"),
          record(vorn::VORN_LOG_WARN, "slow consumer")}},
        {vorn::VORN_LOG_TIME_USECS,
         false,
         true,
         {record(vorn::VORN_LOG_INFO, "connected to feed")}},
    };
    // Fatal, since the loop indexes blocks by case number.
    ASSERT_EQ(cases.size(), blocks.size());
    qv_test::TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i], written(cases[i], dir.str() + "/app.log"));
    }
}

}  // namespace
