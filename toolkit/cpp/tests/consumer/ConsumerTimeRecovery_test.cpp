// A time recovery whose RECOVERY_COMPLETE never comes, against the loopback
// feed peer: after the recovery time-out it ends with one RECOVERY_COMPLETE
// event carrying ZQ_E_TIMEOUT and the count received, its one-time topic is
// unsubscribed on the recovery channel, and the next recovery completes as
// usual. The time-out is set to one second; the waits are bounds only.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "../channel_test_util.h"
#include "consumer_peer_fixture.h"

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
