// The C interface's log record handles: LogMessage_* over
// Tervane::Quillora::LogMessage. Touches only the handles given; no lock, no
// log.
#include "private/CValueHandles.h"

using Tervane::Quillora::c_make_handle;
using Tervane::Quillora::c_read;
using QLogMessage = Tervane::Quillora::LogMessage;

extern "C" {

LogMessageHandle* LogMessage_new(void) { return c_make_handle<LogMessageHandle, QLogMessage>(); }

// A null handle and a handle without a message are treated alike: both give a default message
// instead of a failure.
LogMessageHandle* LogMessage_new_copy(const LogMessageHandle* other) {
    if (other == nullptr || !other->ptr) return LogMessage_new();
    return c_make_handle<LogMessageHandle, QLogMessage>(*other->ptr);
}

// Builds the handle from *message without taking the message over, so whoever passes a record in
// still owns it.
LogMessageHandle* LogMessage_new_impl(const QLogMessage* message) {
    if (message == nullptr) return LogMessage_new();
    return c_make_handle<LogMessageHandle, QLogMessage>(*message);
}

void LogMessage_delete(LogMessageHandle* h) { delete h; }

// The pointer comes from std::string::c_str(), so the caller reads it but must not free it.
bool LogMessage_get_text(const LogMessageHandle* h, const char** result_out) {
    return c_read(h, result_out, [](const QLogMessage& m) { return m.get_text().c_str(); });
}

bool LogMessage_get_time(const LogMessageHandle* h, int64_t* result_out) {
    return c_read(h, result_out, [](const QLogMessage& m) { return m.get_time(); });
}

bool LogMessage_get_microseconds(const LogMessageHandle* h, unsigned int* result_out) {
    return c_read(h, result_out, [](const QLogMessage& m) {
        return static_cast<unsigned int>(m.get_microseconds());
    });
}

// The level crosses by number, so LogMessage_LogLevel has to keep the same values as the C++ enum;
// a level added or renumbered on one side must be changed on the other too.
bool LogMessage_get_level(const LogMessageHandle* h, LogMessage_LogLevel* result_out) {
    return c_read(h, result_out, [](const QLogMessage& m) {
        return static_cast<LogMessage_LogLevel>(m.get_level());
    });
}

bool LogMessage_get_filename(const LogMessageHandle* h, const char** result_out) {
    return c_read(h, result_out, [](const QLogMessage& m) { return m.get_filename().c_str(); });
}

// The C type is int, whatever integer type the record uses, hence the cast.
bool LogMessage_get_line_number(const LogMessageHandle* h, int* result_out) {
    return c_read(h, result_out,
                  [](const QLogMessage& m) { return static_cast<int>(m.get_line_number()); });
}

bool LogMessage_get_thread_id(const LogMessageHandle* h, uint64_t* result_out) {
    return c_read(h, result_out, [](const QLogMessage& m) { return m.get_thread_id(); });
}

}  // extern "C"
