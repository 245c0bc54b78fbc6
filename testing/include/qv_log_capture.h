// A scoped capture of framework log records for tests: while the object
// lives, every record of at least the given level reaches `lines()` (its
// text) instead of the log; the previous sink is put back afterwards. One
// capture at a time per process. Also a plain sink for forked children.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"

namespace qv_test {

class LogCapture {
public:
    explicit LogCapture(vorn::LogLevel min_level = vorn::VORN_LOG_ALL) : m_min(min_level) {
        current() = this;
        m_old = vorn::Logger::set_log_sink(&LogCapture::sink);
    }
    ~LogCapture() {
        vorn::Logger::set_log_sink(m_old);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string>& lines() { return m_lines; }
    void clear() {
        m_lines.clear();
        m_levels.clear();
    }
    // A copy taken under the sink's lock: for reading while the logger's
    // writer thread may still deliver records.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(sink_lock());
        return m_lines;
    }
    // Each line's level, in the order of snapshot().
    std::vector<vorn::LogLevel> levels() {
        std::lock_guard<std::mutex> guard(sink_lock());
        return m_levels;
    }

private:
    static LogCapture*& current() {
        static LogCapture* c = nullptr;
        return c;
    }
    static std::mutex& sink_lock() {
        static std::mutex lock;
        return lock;
    }
    static void sink(const vorn::Logger::Message* records, size_t count) {
        std::lock_guard<std::mutex> guard(sink_lock());
        LogCapture* c = current();
        for (size_t i = 0; c && i < count; ++i)
            if (records[i].m_level >= c->m_min) {
                c->m_lines.push_back(records[i].m_msg);
                c->m_levels.push_back(records[i].m_level);
            }
    }

    vorn::LogLevel m_min;
    vorn::Logger::LoggingFunction m_old = nullptr;
    std::vector<std::string> m_lines;
    std::vector<vorn::LogLevel> m_levels;
};

// A sink for a forked child whose stderr is a pipe to its parent: the text
// of every WARN record and above, one a line, to descriptor 2.
inline void warnings_to_stderr_sink(const vorn::Logger::Message* records, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (records[i].m_level >= vorn::VORN_LOG_WARN) {
            const std::string line = records[i].m_msg + "\n";
            if (::write(2, line.data(), line.size()) < 0) return;
        }
}

}  // namespace qv_test
