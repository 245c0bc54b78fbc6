// vorn_LogEvent: one structured record for the remote log service (a
// message, the start time of the logged activity, the producing source and
// its host, and named JSON fields) and its JSON form, one compact object per
// event. HttpLogEvent is the request log event that the request context
// creates and the log shipper sends.
//
// Owns: its texts and fields. Threads: one owner at a time; events change
// hands as sole-owner pointers (creator, request context, shipper queue,
// shipping thread) and the last owner deletes them. Must not: be copied by
// callers, or be touched by a thread that has handed it on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/json/vorn_JsonValue.h"
#include "vorn/json/vorn_JsonWriter.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

class LogEvent {
public:
    // Keys in byte order, each once.
    typedef std::map<std::string, JsonValue> FieldMap;

    // An empty event (no message, source, host or fields; start time 0).
    static std::unique_ptr<LogEvent> create_event();

    virtual ~LogEvent();

    LogEvent& message(const std::string& message);
    LogEvent& source(const std::string& source);
    LogEvent& source_host(const std::string& host);
    LogEvent& tstamp(sys_time_t start_time, unsigned int start_time_us);

    const std::string& message() const { return m_message; }
    const std::string& source() const { return m_source; }
    const std::string& source_host() const { return m_source_host; }
    sys_time_t start_time() const { return m_start_time; }
    uint32_t start_time_us() const { return m_start_time_us; }

    // The field's value, inserted as null first when absent.
    JsonValue& operator[](const std::string& key) { return m_fields[key]; }
    const FieldMap& fields() const { return m_fields; }

protected:
    LogEvent();
    LogEvent(const LogEvent& other);
    LogEvent& operator=(const LogEvent& other);

private:
    friend JsonWriter& operator<<(JsonWriter& writer, const LogEvent& msg);

    std::string m_message;
    sys_time_t m_start_time;
    uint32_t m_start_time_us;
    std::string m_source;
    std::string m_source_host;
    FieldMap m_fields;
};

// The request log event: made by the request context with the request's
// arrival time; the connection adds the response fields and the shipper the
// standard request fields.
class HttpLogEvent : public LogEvent {
public:
    HttpLogEvent();
    ~HttpLogEvent() override;

private:
    HttpLogEvent(const HttpLogEvent&);
    HttpLogEvent& operator=(const HttpLogEvent&);
};

// The event as one JSON object: "@timestamp" (local time with milliseconds
// and the zone's offset), "@source", "@source_host" and "@message" when not
// empty, and "@fields" (always, members in key order). The document is left
// open for the caller to close.
JsonWriter& operator<<(JsonWriter& writer, const LogEvent& msg);

// The start time as the events write it: "%FT%T", '.', three digits of
// milliseconds, "%z", in the process's time zone.
std::string log_event_timestamp(sys_time_t start_time, uint32_t start_time_us);

// The JSON form of anything a JsonWriter takes, as a string; the writer's
// error is not checked.
template <typename T>
std::string to_json_string(const T& obj) {
    JsonStringWriter writer;
    writer << obj;
    return writer.json();
}

}  // namespace vorn
