// LogMessage values and their records: copies of framework log records for
// the application's logging callback. Runs on whatever thread the logger
// delivers on; touches nothing but the values it is given.
#include "LogMessage.h"

#include "private/values/LogMessageImpl.h"

namespace Tervane {
namespace Quillora {

// Copies a framework log record into a value the application can keep after the original is gone.
// copy_values builds the record, convert_from_vorn maps its level, and the getters read it through
// record_of, which substitutes a default record when a message has none.
LogMessageImpl::LogMessageImpl(const vorn::Logger::Message& record)
    : m_file(record.m_file),
      m_msg(record.m_msg),
      m_tid(record.m_tid),
      m_time(record.m_time),
      m_level(convert_from_vorn(record.m_level)),
      m_line(record.m_line),
      m_time_us(record.m_time_us) {}

void LogMessageImpl::copy_values(LogMessage& target, const vorn::Logger::Message& record) {
    // The old record is freed before the new one is built. Should that throw, the target has no
    // record and its getters return default values.
    target.m_impl.reset();
    target.m_impl.reset(new LogMessageImpl(record));
}

LogMessage::LogLevel LogMessageImpl::convert_from_vorn(vorn::LogLevel level) {
    const int value = static_cast<int>(level);
    // The cast relies on both enums using the same numbers from 1 to 6: 4 becomes LOG_ERROR, while
    // 0, 7 and -1 become LOG_ALL.
    if (value >= 1 && value <= 6) return static_cast<LogMessage::LogLevel>(value);
    return LogMessage::LOG_ALL;
}

LogMessage::LogMessage() : m_impl(new LogMessageImpl()) {}

LogMessage::LogMessage(const LogMessage& other)
    : m_impl(other.m_impl ? new LogMessageImpl(*other.m_impl) : nullptr) {}

LogMessage& LogMessage::operator=(const LogMessage& other) {
    if (this == &other || !other.m_impl) return *this;
    if (m_impl)
        *m_impl = *other.m_impl;
    else
        m_impl.reset(new LogMessageImpl(*other.m_impl));
    return *this;
}

LogMessage::~LogMessage() = default;

namespace {
// Returns a reference either to the message's own record, valid until that is replaced, or to a
// static default one.
const LogMessageImpl& record_of(const std::unique_ptr<LogMessageImpl>& impl) {
    static const LogMessageImpl empty;
    return impl ? *impl : empty;
}
}  // namespace

const std::string& LogMessage::get_text() const { return record_of(m_impl).m_msg; }
int64_t LogMessage::get_time() const { return record_of(m_impl).m_time; }
uint32_t LogMessage::get_microseconds() const { return record_of(m_impl).m_time_us; }
LogMessage::LogLevel LogMessage::get_level() const { return record_of(m_impl).m_level; }
const std::string& LogMessage::get_filename() const { return record_of(m_impl).m_file; }
int32_t LogMessage::get_line_number() const { return record_of(m_impl).m_line; }
uint64_t LogMessage::get_thread_id() const { return record_of(m_impl).m_tid; }

}  // namespace Quillora
}  // namespace Tervane
