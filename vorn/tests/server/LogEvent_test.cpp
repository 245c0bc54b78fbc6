// Log events and their JSON form: the time stamp text in several zones and
// fractions, optional members, fields in byte order with the last value of
// a key, escaping that keeps one event on one line, and the request event
// written through its base.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "qv_test_util.h"
#include "vorn/server/vorn_LogEvent.h"

namespace {

// Sets TZ for the scope and makes the C library read it again.
class LogEventZone {
public:
    explicit LogEventZone(const char* tz) : m_env("TZ", std::string(tz)) { tzset(); }
    ~LogEventZone() { tzset(); }

private:
    qv_test::ScopedEnv m_env;
};

TEST(LogEventJson, EmptyEventIsTimestampAndEmptyFields) {
    LogEventZone zone("UTC0");
    std::unique_ptr<vorn::LogEvent> e = vorn::LogEvent::create_event();
    e->tstamp(0, 0);
    EXPECT_EQ(vorn::to_json_string(*e),
              R"({"@timestamp":"1970-01-01T00:00:00.000+0000","@fields":{}})");
}

TEST(LogEventJson, TimestampTextInZonesAndFractions) {
    struct Case {
        const char* tz;
        vorn::sys_time_t sec;
        unsigned us;
        const char* text;
    };
    const Case cases[] = {
        {"UTC0", 1700000000, 0, "2023-11-14T22:13:20.000+0000"},
        {"UTC0", 1700000000, 7000, "2023-11-14T22:13:20.007+0000"},
        {"UTC0", 1700000000, 7999, "2023-11-14T22:13:20.007+0000"},
        {"UTC0", 1700000000, 999999, "2023-11-14T22:13:20.999+0000"},
        {"<-03>3", 1700000000, 123456, "2023-11-14T19:13:20.123-0300"},
        {"<+0530>-5:30", 1700000000, 0, "2023-11-15T03:43:20.000+0530"},
    };
    for (const Case& c : cases) {
        LogEventZone zone(c.tz);
        std::unique_ptr<vorn::LogEvent> e = vorn::LogEvent::create_event();
        e->tstamp(c.sec, c.us);
        EXPECT_EQ(vorn::to_json_string(*e),
                  std::string(R"({"@timestamp":")") + c.text + R"(","@fields":{}})")
            << c.tz << " " << c.us;
    }
}

TEST(LogEventJson, MembersFieldsInByteOrderAndEscaping) {
    LogEventZone zone("UTC0");
    std::unique_ptr<vorn::LogEvent> e(new vorn::HttpLogEvent());
    e->message("line one\nsaid \"hi\"")
        .source("svc")
        .source_host("host.example:8080")
        .tstamp(60, 1000);
    (*e)["b"] = vorn::JsonValue(int64_t(-5));
    (*e)["a"] = vorn::JsonValue("first");
    (*e)["B"] = vorn::JsonValue(true);
    (*e)["a"] = vorn::JsonValue(uint64_t(18446744073709551615ull));
    vorn::JsonValue nested(vorn::JsonValue::type_object);
    nested["k"] = vorn::JsonValue("v");
    (*e)["n"] = nested;
    (*e)["z"];  // read access inserts a null
    EXPECT_EQ(e->fields().size(), 5u);
    const std::string json = vorn::to_json_string(*e);
    EXPECT_EQ(json,
              R"({"@timestamp":"1970-01-01T00:01:00.001+0000","@source":"svc",)"
              R"("@source_host":"host.example:8080","@message":"line one\nsaid \"hi\"",)"
              R"("@fields":{"B":true,"a":18446744073709551615,"b":-5,"n":{"k":"v"},"z":null}})");
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(LogEventJson, OnlyNonEmptyMembersAreWritten) {
    LogEventZone zone("UTC0");
    std::unique_ptr<vorn::LogEvent> e = vorn::LogEvent::create_event();
    e->tstamp(0, 0).source_host("h");
    EXPECT_EQ(vorn::to_json_string(*e),
              R"({"@timestamp":"1970-01-01T00:00:00.000+0000","@source_host":"h","@fields":{}})");
    e->source_host("").message("m");
    EXPECT_EQ(vorn::to_json_string(*e),
              R"({"@timestamp":"1970-01-01T00:00:00.000+0000","@message":"m","@fields":{}})");
}

}  // namespace
