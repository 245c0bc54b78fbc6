// The callback wrappers: a batch of log records becomes one logging callback
// call and one application-owned handle per record; a received message of
// each encoding reaches the message callback intact and stays the caller's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../cpp/tests/consumer_test_util.h"
#include "MD/MD_Protocols.h"
#include "private/CValueHandles.h"
#include "private/values/LogMessageImpl.h"
#include "quillora/quillora.h"

namespace Q = Tervane::Quillora;

namespace {

// The logging callback has no closure parameter, so the records can reach the test only through a
// global. The pointers are handles that the test owns and must delete.
std::vector<const LogMessage*> g_records;

void collect_record(const LogMessage* record) { g_records.push_back(record); }

// The -1 values differ from what the test expects, so a field the callback failed to fill shows
// up.
struct Seen {
    std::string topic;
    int volume = -1;
    int protocol = -1;
    int calls = 0;
};

// Takes what it needs during the call and copies the topic into a std::string, because the message
// stays with the caller. closure is the Seen that was put into the registration.
void read_message(const char* topic, MD_Message* message, void* closure) {
    auto* seen = static_cast<Seen*>(closure);
    ++seen->calls;
    seen->topic = topic;
    seen->protocol = static_cast<int>(message->ptr->protocol());
    MD_Message_get_int(message, consumer_test::F_VOLUME, &seen->volume);
}

}  // namespace

TEST(CCallbacks, LogBatchGivesOneHandlePerRecord) {
    Q::LogMessage batch[2];
    Q::LogMessageImpl::copy_values(batch[0],
                                   vorn::Logger::Message("first", vorn::VORN_LOG_INFO, "a.cpp", 1));
    Q::LogMessageImpl::copy_values(
        batch[1], vorn::Logger::Message("second", vorn::VORN_LOG_WARN, "b.cpp", 2));

    s_logging_callback = nullptr;
    ZQConsumer_logging_callback_wrapper(batch, 2);  // no callback: nothing happens
    EXPECT_TRUE(g_records.empty());

    s_logging_callback = collect_record;
    ZQConsumer_logging_callback_wrapper(batch, 0);
    EXPECT_TRUE(g_records.empty());
    ZQConsumer_logging_callback_wrapper(batch, 2);
    // Cleared before the first ASSERT, which would leave the test early and keep the callback
    // installed for later tests.
    s_logging_callback = nullptr;
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_NE(g_records[0], g_records[1]);
    const char* text = nullptr;
    LogMessage_LogLevel level = LOG_ALL;
    // Text is read from the first record and level from the second, so a swapped or repeated
    // record would be noticed.
    EXPECT_TRUE(LogMessage_get_text(g_records[0], &text));
    EXPECT_STREQ(text, "first");
    EXPECT_TRUE(LogMessage_get_level(g_records[1], &level));
    EXPECT_EQ(level, LOG_WARN);
    for (const LogMessage* record : g_records) LogMessage_delete(const_cast<LogMessage*>(record));
    g_records.clear();
}

TEST(CCallbacks, MessageOfEachEncodingReachesTheCallback) {
    consumer_test::TopicDictionary dict;
    for (const uint8_t protocol : {uint8_t(MD::PROTOCOLS::MINT), uint8_t(MD::PROTOCOLS::ITERMAP),
                                   uint8_t(MD::PROTOCOLS::MSGT)}) {
        SCOPED_TRACE(int(protocol));
        std::unique_ptr<MD::MD_Message> built = MD::MD_Message::createFromPB(protocol);
        ASSERT_TRUE(built->addInt(consumer_test::F_VOLUME, 1234));
        Q::Message received;
        received.assign_data(built->getBinary(), built->getSize(), MD::MD_Message::Allocator());
        ASSERT_TRUE(received.data);

        // The consumer's topic text reaches the C callback zero-terminated.
        received.topic = "9|EQ|USD|XYZ";
        Seen seen;
        // Pairs the C callback with its closure. Both locals live on this stack frame, which is
        // enough because the callback runs inside the wrapper call.
        WrapperClosure registration{read_message, &seen};
        ZQConsumer_message_callback_wrapper(received.topic, *received.data, &registration);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.topic, "9|EQ|USD|XYZ");
        EXPECT_EQ(seen.protocol, protocol);
        EXPECT_EQ(seen.volume, 1234);
        // The received message is still whole and still the caller's.
        int volume = 0;
        // Read again after the callback, to show that the wrapper neither released nor emptied the
        // message.
        EXPECT_TRUE(received.data->getInt(consumer_test::F_VOLUME, volume));
        EXPECT_EQ(volume, 1234);

        // Without a registration the wrapper calls nothing, so the count stays at 1.
        ZQConsumer_message_callback_wrapper(received.topic, *received.data, nullptr);
        EXPECT_EQ(seen.calls, 1);
    }
}
