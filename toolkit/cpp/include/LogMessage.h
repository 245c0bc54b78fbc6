// LogMessage: a copy of one framework log record, handed to the application's
// logging callback. A value belongs to one thread at a time and is tied to
// nothing: it never refers back to the record it was copied from.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace Tervane {
namespace Quillora {

class LogMessageImpl;

class LogMessage {
public:
    // The same numbers as the framework's levels; the C interface declares
    // them as LogMessage_LogLevel.
    enum LogLevel : int32_t {
        LOG_ALL = 0,
        LOG_DEBUG = 1,
        LOG_INFO = 2,
        LOG_WARN = 3,
        LOG_ERROR = 4,
        LOG_PANIC = 5,
        LOG_NONE = 6,
    };

    // Empty texts, all numbers 0, level LOG_ALL.
    LogMessage();
    LogMessage(const LogMessage& other);
    // Copies the other's fields; leaves this value unchanged when the other
    // holds no record.
    LogMessage& operator=(const LogMessage& other);
    ~LogMessage();

    const std::string& get_text() const;
    int64_t get_time() const;  // seconds since the Unix epoch
    uint32_t get_microseconds() const;
    LogLevel get_level() const;
    const std::string& get_filename() const;
    int32_t get_line_number() const;
    uint64_t get_thread_id() const;

private:
    friend class LogMessageImpl;
    std::unique_ptr<LogMessageImpl> m_impl;
};

}  // namespace Quillora
}  // namespace Tervane
