// vorn_LogEvent: the log event's setters and its JSON form. Touches only the
// event it is given and the writer it writes into; reads the process's time
// zone. Any thread that owns the event.
#include "vorn/server/vorn_LogEvent.h"

#include <cstdio>
#include <ctime>

#include "vorn/sys/internal/vorn_sys_localtime.h"

namespace vorn {

// The zero time stays until tstamp() is called, and operator<< still writes it, so such an event
// carries the epoch as its @timestamp.
LogEvent::LogEvent() : m_start_time(0), m_start_time_us(0) {}

LogEvent::LogEvent(const LogEvent& other) = default;

LogEvent& LogEvent::operator=(const LogEvent& other) = default;

LogEvent::~LogEvent() {}

std::unique_ptr<LogEvent> LogEvent::create_event() {
    return std::unique_ptr<LogEvent>(new LogEvent());
}

// Returns the event itself so that setters can be chained; an empty text makes operator<< leave
// the key out.
LogEvent& LogEvent::message(const std::string& message) {
    m_message = message;
    return *this;
}

LogEvent& LogEvent::source(const std::string& source) {
    m_source = source;
    return *this;
}

LogEvent& LogEvent::source_host(const std::string& host) {
    m_source_host = host;
    return *this;
}

// Takes both parts unchecked: microseconds of a million or more are not carried into the seconds.
LogEvent& LogEvent::tstamp(sys_time_t start_time, unsigned int start_time_us) {
    m_start_time = start_time;
    m_start_time_us = start_time_us;
    return *this;
}

HttpLogEvent::HttpLogEvent() {}

HttpLogEvent::~HttpLogEvent() {}

// strftime has no fraction of a second, so the milliseconds are formatted apart and put between
// date and zone offset.
std::string log_event_timestamp(sys_time_t start_time, uint32_t start_time_us) {
    const time_t t = static_cast<time_t>(start_time);
    struct tm local;
    sys_localtime::local(t, &local);
    char date[64];
    // The returned length excludes the terminator and is 0 when the text does not fit, so only
    // bytes really written are used.
    const size_t n = strftime(date, sizeof date, "%FT%T", &local);
    char zone[16];
    const size_t z = strftime(zone, sizeof zone, "%z", &local);
    char ms[8];
    // Cuts, never rounds: 45678 us gives 45 and ".045"; 1234567 us gives 1234, then 234. The
    // modulo keeps it to three digits.
    snprintf(ms, sizeof ms, ".%03u", static_cast<unsigned>(start_time_us / 1000 % 1000));
    std::string text(date, n);
    text += ms;
    text.append(zone, z);
    return text;
}

JsonWriter& operator<<(JsonWriter& writer, const LogEvent& msg) {
    const std::string stamp = log_event_timestamp(msg.m_start_time, msg.m_start_time_us);
    writer.object_begin();
    writer.key("@timestamp").value(stamp);
    if (!msg.m_source.empty()) writer.key("@source").value(msg.m_source);
    if (!msg.m_source_host.empty()) writer.key("@source_host").value(msg.m_source_host);
    if (!msg.m_message.empty()) writer.key("@message").value(msg.m_message);
    // Written even with no fields, as an empty object, unlike the optional keys above.
    writer.key("@fields").object_begin();
    for (const auto& field : msg.m_fields) {
        writer.key(field.first);
        writer << field.second;
    }
    writer.object_end();
    return writer.object_end();
}

}  // namespace vorn
