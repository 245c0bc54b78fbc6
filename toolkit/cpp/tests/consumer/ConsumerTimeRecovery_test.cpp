// A time recovery whose RECOVERY_COMPLETE never comes, against the loopback
// feed peer: after the recovery time-out it ends with one RECOVERY_COMPLETE
// event carrying ZQ_E_TIMEOUT and the count received, its one-time topic is
// unsubscribed on the recovery channel, and the next recovery completes as
// usual. The time-out is set to one second; the waits are bounds only.
// Updates that the recovery channel's queue drops at its capacity before
// the completion make the completion a mismatch.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "../channel_test_util.h"
#include "consumer_peer_fixture.h"
#include "private/consumer/ConsumerAccess.h"

using namespace consumer_peer;

namespace {

const std::string RECOVERED_FX = "1|FX|";  // three instruments of the peer's market
const size_t FX_RECORDS = 3 * 3;           // three records per instrument

bool recovery_starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}
bool recovery_ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The one-time topic that the recovery channel (id 1) subscribed to, read
// from its trace line, where it is written in hexadecimal.
std::string subscribed_one_time_topic(const channel_test::LogLines& log) {
    const std::string mark = "Recovery channel 1 subscribing to ";
    for (const std::string& line : log.lines()) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        const std::string hex = line.substr(at + mark.size(), 2 * 36);
        std::string text;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return text;
    }
    return "";
}

class ConsumerTimeRecovery : public ConsumerPeerTest {
protected:
    void withhold_completion(bool withhold) {
        peer().bus().knobs().change(
            [withhold](feed_peer::BusFailures& f) { f.withhold_recovery_complete = withhold; });
    }
    Error recover() {
        const time_t now = std::time(nullptr);
        return consumer().recover(RECOVERED_FX, now - 3600, now, ZQConsumer::LIVE);
    }
};

}  // namespace

TEST_F(ConsumerTimeRecovery, MissingCompletionEndsAfterTheTimeoutAndReleasesTheRecovery) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    EXPECT_EQ(300u, consumer().recovery_timeout_sec());
    consumer().recovery_timeout_sec(1);
    EXPECT_EQ(1u, consumer().recovery_timeout_sec());
    MessageCounter counter;
    ASSERT_EQ(Error::NoError, cp().count_messages(counter, RECOVERED_FX, ZQConsumer::RECOVERY));

    withhold_completion(true);
    {
        channel_test::TraceOn trace;
        channel_test::LogLines log;
        ASSERT_EQ(Error::NoError, recover());
        const auto ended = events().wait_for(Event::RECOVERY_COMPLETE);
        ASSERT_EQ(1u, ended.size());
        const Error& error = ended[0].error;
        EXPECT_EQ(Error::ZQ_E_TIMEOUT, error.code());
        EXPECT_TRUE(recovery_starts_with(
            error.description(),
            "Recovery request timed out: Did not receive RECOVERY_COMPLETE for 1|FX| ("))
            << error.description();
        EXPECT_TRUE(recovery_ends_with(error.description(), ") after 1 seconds"))
            << error.description();
        EXPECT_EQ(RECOVERED_FX, ended[0].event.get_value("Topic"));
        // Every record came before the time-out (the peer sends at once).
        EXPECT_EQ(std::to_string(FX_RECORDS), ended[0].event.get_value("MessageCount"));
        EXPECT_TRUE(log.has("14 handling RECOVERY_COMPLETE: Recovery request timed out"));
        // The one-time topic is given up on the recovery socket.
        EXPECT_TRUE(log.has("unsubscribing from"));
    }
    EXPECT_TRUE(cp().dispatch_until([&] { return counter.total() >= FX_RECORDS; }));

    // A later recovery works, and the ended one reports nothing more.
    withhold_completion(false);
    ASSERT_EQ(Error::NoError, recover());
    const auto both = events().wait_for(Event::RECOVERY_COMPLETE, 2);
    ASSERT_EQ(2u, both.size());
    EXPECT_EQ(Error::NoError, both[1].error) << both[1].error.description();
    EXPECT_EQ(std::to_string(FX_RECORDS), both[1].event.get_value("MessageCount"));
    EXPECT_TRUE(cp().dispatch_until([&] { return counter.total() >= 2 * FX_RECORDS; }));
    EXPECT_EQ(
        2u, events().wait_for(Event::RECOVERY_COMPLETE, 3, std::chrono::milliseconds(1500)).size());
    EXPECT_EQ(2 * FX_RECORDS, counter.total());
}

TEST_F(ConsumerTimeRecovery, NoTimeoutWaitsForTheCompletion) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    consumer().recovery_timeout_sec(0);
    withhold_completion(true);
    ASSERT_EQ(Error::NoError, recover());
    EXPECT_TRUE(
        events().wait_for(Event::RECOVERY_COMPLETE, 1, std::chrono::milliseconds(2000)).empty());
}

TEST_F(ConsumerTimeRecovery, UpdatesDroppedBeforeTheCompletionMakeItAMismatch) {
    // No collector takes from the recovery channel's queue (a C consumer
    // made without one), so at a capacity of 1 two of the three updates of
    // one instrument are dropped before their completion.
    Tervane::Quillora::ConsumerAccess::remove_collector(consumer());
    const size_t capacity = consumer().get_notify_queue_capacity();
    consumer().set_notify_queue_capacity(1);
    ASSERT_EQ(Error::NoError, cp().log_in());
    const std::string topic = "2|EQ|USD|ACME|";
    channel_test::TraceOn trace;
    channel_test::LogLines log;
    const time_t now = std::time(nullptr);
    ASSERT_EQ(Error::NoError, consumer().recover(topic, now - 3600, now, ZQConsumer::LIVE));
    const auto ended = events().wait_for(Event::RECOVERY_COMPLETE);
    consumer().set_notify_queue_capacity(capacity);
    ASSERT_EQ(1u, ended.size());
    const std::string one_time = subscribed_one_time_topic(log);
    ASSERT_EQ(36u, one_time.size());
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, ended[0].error.code());
    EXPECT_EQ(
        "Received 1 recovery messages for " + topic + " (" + one_time + "), but was expecting 3",
        ended[0].error.description());
    EXPECT_EQ(topic, ended[0].event.get_value("Topic"));
    EXPECT_EQ("1", ended[0].event.get_value("MessageCount"));
    EXPECT_TRUE(log.lacks("Received all "));
}
