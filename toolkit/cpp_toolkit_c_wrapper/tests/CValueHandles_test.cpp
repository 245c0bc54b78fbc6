// The C interface's value handles over consumer values: errors, events with
// results, log records and received messages in each encoding handed over
// as libquorvet handles.
#include "private/CValueHandles.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <cstring>
#include <string>

#include "../../cpp/tests/consumer_test_util.h"
#include "MD/MD_Protocols.h"
#include "private/values/EventImpl.h"
#include "private/values/LogMessageImpl.h"
#include "private/values/ResultMap.h"
#include "quillora/quillora.h"

namespace Q = Tervane::Quillora;

namespace {

// String field that the encoding test adds beside the integer F_VOLUME, so one value of each kind
// passes through every encoding.
constexpr FieldID F_ISO_CODE = 17;

// Builds the source event for ReadsTheConsumerEvent through EventImpl::init_impl, with two results
// and an empty handler. The result keys are in mixed case on purpose: the test looks them up in
// other cases and expects them listed in upper case.
Q::Event make_event(const Q::Error& error) {
    Q::ResultMap results;
    results["Contents"] = "abc";
    results["Topic"] = "1|EQ|USD|X";
    boost::uuids::uuid id{};
    // Gives each of the 16 bytes its own value, 0x10 for i = 0 up to 0x1f for i = 15, so a swapped
    // or dropped byte would show in the ID text that the test compares.
    for (size_t i = 0; i < id.size(); ++i) id.data[i] = static_cast<uint8_t>(0x10 + i);
    Q::Event event;
    Q::EventImpl::init_impl(event, Q::Event::REQUEST_FILE, id, error, results, Q::EventHandler{});
    return event;
}

// Returns a copy of the text, so the result stays valid after the handle is changed or freed. A
// null pointer becomes "<null>", because a std::string must not be built from null and because a
// null description has to differ from an empty one.
std::string description_of(const ErrorHandle* h) {
    const char* text = nullptr;
    EXPECT_TRUE(Error_get_description(h, &text));
    return text ? text : "<null>";
}

}  // namespace

TEST(CError, NoErrorAndEquality) {
    ErrorHandle* none = Error_new();
    ErrorHandle* zero_with_text = Error_new_args(ZQ_NO_ERROR, "text");
    ErrorHandle* a = Error_new_args(ZQ_E_ACCESS, "denied");
    ErrorHandle* b = Error_new_args(ZQ_E_ACCESS, "refused");
    ErrorHandle* null_text = Error_new_args(ZQ_E_LIMIT, nullptr);
    bool result = false;
    EXPECT_TRUE(Error_NoError(none, &result) && result);
    // The code alone does not decide: ZQ_NO_ERROR with a description is not "no error". The call
    // itself still succeeds, and the answer comes through the out parameter, which held true from
    // the check before.
    EXPECT_TRUE(Error_NoError(zero_with_text, &result));
    EXPECT_FALSE(result);
    // Equality covers the description too: both errors carry ZQ_E_ACCESS, but "denied" and
    // "refused" differ.
    EXPECT_TRUE(Error_equals(a, b, &result));
    EXPECT_FALSE(result);
    EXPECT_TRUE(Error_equals(a, a, &result) && result);
    // A null description is stored as empty text and never read back as null; otherwise
    // description_of would return "<null>".
    EXPECT_EQ(description_of(null_text), "");

    // A handle that owns no error equals only another such handle.
    ErrorHandle empty{};
    // Both empty handles live on the stack, so they must stay out of the Error_delete loop at the
    // end.
    ErrorHandle empty2{};
    Error_ErrorCode code = ZQ_E_UNKNOWN;
    // With no error to read, the getter fails and leaves the preset code untouched.
    EXPECT_FALSE(Error_get_error_code(&empty, &code));
    EXPECT_EQ(code, ZQ_E_UNKNOWN);
    EXPECT_TRUE(Error_equals(&empty, none, &result));
    EXPECT_FALSE(result);
    EXPECT_TRUE(Error_equals(&empty, &empty2, &result) && result);
    // Owning no error is not the same as holding "no error": the question is answered, but with
    // false.
    EXPECT_TRUE(Error_NoError(&empty, &result));
    EXPECT_FALSE(result);

    for (ErrorHandle* h : {none, zero_with_text, a, b, null_text}) Error_delete(h);
}

TEST(CError, CopiesAreDeep) {
    ErrorHandle* first = Error_new();
    ErrorHandle* second = Error_new_args(ZQ_E_PROTOCOL, "bad frame");
    // Covers both ways to copy: Error_copy replaces the value a handle already holds, while
    // Error_new_copy makes a new handle.
    ASSERT_TRUE(Error_copy(first, second));
    ErrorHandle* third = Error_new_copy(second);
    // Changing, then freeing, the source leaves the copies intact.
    ErrorHandle* none = Error_new_copy(nullptr);
    // Overwrites the source while it is still alive. If the first handle shared storage with it,
    // "bad frame" would be lost here, before any delete.
    ASSERT_TRUE(Error_copy(second, none));
    EXPECT_EQ(description_of(first), "bad frame");
    Error_delete(none);
    Error_delete(second);
    EXPECT_EQ(description_of(first), "bad frame");
    EXPECT_EQ(description_of(third), "bad frame");
    Error_ErrorCode code = ZQ_NO_ERROR;
    EXPECT_TRUE(Error_get_error_code(third, &code));
    EXPECT_EQ(code, ZQ_E_PROTOCOL);
    Error_delete(first);
    Error_delete(third);
}

TEST(CEvent, ReadsTheConsumerEvent) {
    const Q::Event source = make_event(Q::Error(Q::Error::ZQ_E_NOT_FOUND, "no such file"));
    EventHandle* h = Event_new_impl(&source);
    ASSERT_NE(h, nullptr);

    // Preset to a type other than the expected one, so a getter that wrote nothing would fail the
    // comparison.
    Event_EventType type = STOP;
    EXPECT_TRUE(Event_get_type(h, &type));
    EXPECT_EQ(type, REQUEST_FILE);
    const char* text = nullptr;
    EXPECT_TRUE(Event_get_id(h, &text));
    EXPECT_STREQ(text, "10111213-1415-1617-1819-1a1b1c1d1e1f");
    bool has = false;
    // Lookup ignores case: the result was stored as "Contents" and is asked for as "contents".
    EXPECT_TRUE(Event_has_value(h, "contents", &has) && has);
    EXPECT_TRUE(Event_get_value(h, "contents", &text));
    EXPECT_STREQ(text, "abc");
    EXPECT_TRUE(Event_get_all_values(h, &text));
    EXPECT_STREQ(text, "CONTENTS: abc, TOPIC: 1|EQ|USD|X");
    // An absent key is not a failure: the call returns true with empty text. Only Event_has_value
    // tells an absent key from a result that is empty.
    EXPECT_TRUE(Event_get_value(h, "absent", &text));
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(Event_has_value(h, "absent", &has));
    EXPECT_FALSE(has);

    ErrorHandle* e1 = nullptr;
    ErrorHandle* e2 = nullptr;
    // Each call hands out a new error handle that the caller must delete. Freeing the first must
    // leave the description of the second readable.
    ASSERT_TRUE(Event_get_error(h, &e1));
    ASSERT_TRUE(Event_get_error(h, &e2));
    EXPECT_NE(e1, e2);
    Error_delete(e1);
    EXPECT_EQ(description_of(e2), "no such file");
    Error_delete(e2);

    // Copies outlive their source.
    EventHandle* copy = Event_new_copy(h);
    EventHandle* assigned = Event_new();
    ASSERT_TRUE(Event_copy(assigned, h));
    Event_delete(h);
    for (EventHandle* c : {copy, assigned}) {
        EXPECT_TRUE(Event_get_value(c, "TOPIC", &text));
        EXPECT_STREQ(text, "1|EQ|USD|X");
    }
    Event_delete(copy);
    Event_delete(assigned);

    // A null source still gives a usable handle with a default event. The variable holds
    // REQUEST_FILE from the earlier read, so STOP must have been written by this call.
    EventHandle* empty = Event_new_impl(nullptr);
    EXPECT_TRUE(Event_get_type(empty, &type));
    EXPECT_EQ(type, STOP);
    Event_delete(empty);
}

TEST(CLogMessage, ReadsTheRecordBeyond2038) {
    vorn::Logger::Message record("late text", vorn::VORN_LOG_ERROR, "src/late.cpp", 321);
    // A signed 32-bit time ends at 2147483647, in January 2038. This value is larger, so a
    // narrowing anywhere between the record and the getter would change it.
    record.m_time = int64_t(4102444800);  // 2100-01-01
    record.m_time_us = 654321;
    // Needs all 64 bits: cut to 32 it would become 0x76543210.
    record.m_tid = 0xFEDCBA9876543210ULL;
    Q::LogMessage source;
    Q::LogMessageImpl::copy_values(source, record);

    LogMessageHandle* h = LogMessage_new_impl(&source);
    LogMessageHandle* copy = LogMessage_new_copy(h);
    // Freed before the first read, so every getter below depends on the copy alone.
    LogMessage_delete(h);
    const char* text = nullptr;
    int64_t time = 0;
    unsigned int micros = 0;
    LogMessage_LogLevel level = LOG_ALL;
    int line = 0;
    uint64_t tid = 0;
    EXPECT_TRUE(LogMessage_get_text(copy, &text));
    EXPECT_STREQ(text, "late text");
    EXPECT_TRUE(LogMessage_get_filename(copy, &text));
    // Compared with what the record stored instead of the path literal, so the test does not
    // depend on how the logger's Message keeps the file name.
    EXPECT_STREQ(text, record.m_file.c_str());
    EXPECT_TRUE(LogMessage_get_time(copy, &time));
    EXPECT_EQ(time, 4102444800);
    EXPECT_TRUE(LogMessage_get_microseconds(copy, &micros));
    EXPECT_EQ(micros, 654321u);
    EXPECT_TRUE(LogMessage_get_level(copy, &level));
    EXPECT_EQ(level, LOG_ERROR);
    EXPECT_TRUE(LogMessage_get_line_number(copy, &line));
    EXPECT_EQ(line, 321);
    EXPECT_TRUE(LogMessage_get_thread_id(copy, &tid));
    EXPECT_EQ(tid, 0xFEDCBA9876543210ULL);
    LogMessage_delete(copy);
}

// A received message of each encoding reaches the C side with its own
// encoding and its fields intact.
TEST(CToolkitMessage, DataKeepsItsEncoding) {
    consumer_test::TopicDictionary dict;
    for (const uint8_t protocol : {uint8_t(MD::PROTOCOLS::MINT), uint8_t(MD::PROTOCOLS::ITERMAP),
                                   uint8_t(MD::PROTOCOLS::MSGT)}) {
        // Names the encoding in a failure report. The cast matters because a uint8_t would be
        // printed as a character.
        SCOPED_TRACE(int(protocol));
        std::unique_ptr<MD::MD_Message> built = MD::MD_Message::createFromPB(protocol);
        ASSERT_TRUE(built);
        ASSERT_TRUE(built->addInt(consumer_test::F_VOLUME, 4711));
        ASSERT_TRUE(built->addString(F_ISO_CODE, std::string("EUR")));
        auto msg = std::make_unique<Q::Message>();
        msg->topic = "7|EQ|EUR|ABC";
        // Passes the encoded bytes and their length, not the built message object, so the data
        // checked below has gone through the encoding under test.
        msg->assign_data(built->getBinary(), built->getSize(), MD::MD_Message::Allocator());
        ASSERT_TRUE(msg->data);
        // The handle takes over the message and ToolkitMessage_delete frees it; msg is empty from
        // here on.
        ToolkitMessageHandle* h = new ToolkitMessageHandle{std::move(msg)};

        const char* topic = nullptr;
        EXPECT_TRUE(ToolkitMessage_get_topic(h, &topic));
        EXPECT_STREQ(topic, "7|EQ|EUR|ABC");
        MD_Message* first = nullptr;
        MD_Message* second = nullptr;
        // The first call moves the data out to the caller. The second also returns true, so a
        // caller has to look at the handle's content, not just at the return value.
        ASSERT_TRUE(ToolkitMessage_get_data(h, &first));
        ASSERT_TRUE(ToolkitMessage_get_data(h, &second));
        ASSERT_NE(first->ptr, nullptr);
        EXPECT_EQ(first->ptr->protocol(), protocol);
        int volume = 0;
        EXPECT_TRUE(MD_Message_get_int(first, consumer_test::F_VOLUME, &volume));
        EXPECT_EQ(volume, 4711);
        const char* iso = nullptr;
        EXPECT_TRUE(MD_Message_get_cstring(first, F_ISO_CODE, &iso));
        EXPECT_STREQ(iso, "EUR");
        // The second hand-over owns no message.
        EXPECT_EQ(second->ptr, nullptr);
        EXPECT_FALSE(MD_Message_get_int(second, consumer_test::F_VOLUME, &volume));
        // Handing over the data does not take the topic, which stays with the message handle.
        EXPECT_TRUE(ToolkitMessage_get_topic(h, &topic));
        EXPECT_STREQ(topic, "7|EQ|EUR|ABC");
        // Both data handles belong to the caller and are deleted separately from the message
        // handle, including the one that owns no message.
        MD_Message_delete(first);
        MD_Message_delete(second);
        ToolkitMessage_delete(h);
    }
}

TEST(CToolkitMessage, DeleteFreesAMessageStillHeld) {
    consumer_test::TopicDictionary dict;
    ToolkitMessageHandle* h = new ToolkitMessageHandle{consumer_test::make_message("1|A|B|C", 3)};
    // Makes sure there is data to free; without it the delete below would prove nothing.
    ASSERT_TRUE(h->ptr->data);
    ToolkitMessage_delete(h);  // the sanitizer reports anything left
}

// The out variables are preset to recognisable values and compared after all the failing calls, so
// a write by any of them would show. Deleting a null handle must do nothing.
TEST(CHandles, NullArgumentsGiveFalseAndWriteNothing) {
    ErrorHandle* error = Error_new();
    EventHandle* event = Event_new();
    LogMessageHandle* log = LogMessage_new();
    const char* text = "unset";
    bool flag = true;
    int64_t time = -1;
    MD_Message* data = nullptr;
    EXPECT_FALSE(Error_get_description(nullptr, &text));
    EXPECT_FALSE(Error_get_description(error, nullptr));
    EXPECT_FALSE(Error_copy(nullptr, error));
    EXPECT_FALSE(Error_NoError(nullptr, &flag));
    EXPECT_FALSE(Event_copy(event, nullptr));
    EXPECT_FALSE(Event_get_error(event, nullptr));
    EXPECT_FALSE(Event_has_value(event, nullptr, &flag));
    EXPECT_FALSE(Event_get_value(event, "k", nullptr));
    EXPECT_FALSE(Event_get_all_values(nullptr, &text));
    EXPECT_FALSE(LogMessage_get_text(nullptr, &text));
    EXPECT_FALSE(LogMessage_get_time(log, nullptr));
    EXPECT_FALSE(ToolkitMessage_get_data(nullptr, &data));
    EXPECT_STREQ(text, "unset");
    EXPECT_TRUE(flag);
    EXPECT_EQ(time, -1);
    EXPECT_EQ(data, nullptr);
    Error_delete(error);
    Event_delete(event);
    LogMessage_delete(log);
    Error_delete(nullptr);
    Event_delete(nullptr);
    LogMessage_delete(nullptr);
    ToolkitMessage_delete(nullptr);
}
