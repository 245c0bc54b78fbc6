// vorn_RateLimit: the statement counts behind rate-limited log statements.
//
// Owns: the process-wide map from "basename:line:key" to an occurrence count,
// created on first use and kept (never cleared) for the life of the process.
// Threads: any thread; the map is touched only under vorn_logger_lock.
// Must not: call into the sink or the writer while holding the lock.
#include "vorn/log/vorn_RateLimit.h"

#include <cstdint>
#include <limits>
#include <unordered_map>

#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/sys/vorn_Lockable.h"

namespace vorn {

namespace {

typedef std::unordered_map<std::string, uint32_t> StmtCounts;

// Called with vorn_logger_lock held. The count stops at its largest value so
// that a statement past its limit stays silent however long the process runs.
uint32_t get_stmt_count(const char* file, int line, const std::string& stmt_key) {
    static StmtCounts* const counts = new StmtCounts;  // kept for the whole run
    std::string key(get_basename(file));
    key += ':';
    key += std::to_string(line);
    key += ':';
    key += stmt_key;
    uint32_t& count = (*counts)[key];
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
    return count;
}

}  // namespace

bool Logger::log_limited_check(unsigned stmt_limit, const char* file, int line,
                               const std::string& stmt_key, unsigned& stmt_count) {
    ScopedLock<pthread_mutex_t> guard(vorn_logger_lock);
    stmt_count = get_stmt_count(file, line, stmt_key);
    return stmt_count <= stmt_limit;
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data,
                           size_t size, unsigned stmt_limit, const std::string& stmt_key,
                           unsigned stmt_count) {
    if (stmt_count == 0) {
        ScopedLock<pthread_mutex_t> guard(vorn_logger_lock);
        stmt_count = get_stmt_count(file, line, stmt_key);
        if (stmt_count > stmt_limit) return;
    }
    if (!pass_minimum_log_setting_p(level)) return;
    const std::string text =
        size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
    log_async_p(Message(text, level, file, line));
    if (stmt_count == stmt_limit && stmt_limit > 1) {
        std::string notice = "Supressing future occurances of this statement; key=[";
        notice += stmt_key;
        notice += "] limit=[";
        notice += std::to_string(stmt_limit);
        notice += "]";
        log_async_p(Message(notice, level, file, line));
    }
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data,
                           size_t size, unsigned stmt_limit, const std::string& stmt_key) {
    log_limited_p(level, file, line, data, size, stmt_limit, stmt_key, 0);
}

}  // namespace vorn
