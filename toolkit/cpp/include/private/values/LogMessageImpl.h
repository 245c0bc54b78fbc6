// LogMessageImpl: the record behind one LogMessage value, built from a
// framework log record by the consumer's log sink, on whatever thread the
// logger delivers on.
#pragma once

#include <cstdint>
#include <string>

#include "LogMessage.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

class LogMessageImpl {
public:
    LogMessageImpl() = default;
    LogMessageImpl(const LogMessageImpl& other) = default;
    explicit LogMessageImpl(const vorn::Logger::Message& record);
    LogMessageImpl& operator=(const LogMessageImpl& other) = default;

    // Replaces the target's record with one built from the framework record.
    static void copy_values(LogMessage& target, const vorn::Logger::Message& record);
    // Levels 1 to 6 keep their number; 0 and anything outside 0 to 6 give LOG_ALL.
    static LogMessage::LogLevel convert_from_vorn(vorn::LogLevel level);

    std::string m_file;
    std::string m_msg;
    uint64_t m_tid = 0;
    int64_t m_time = 0;
    LogMessage::LogLevel m_level = LogMessage::LOG_ALL;
    int32_t m_line = 0;
    uint32_t m_time_us = 0;
};

}  // namespace Quillora
}  // namespace Tervane
