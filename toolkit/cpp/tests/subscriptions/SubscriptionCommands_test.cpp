// Subscription commands without a consumer: topic normalisation and the
// counting of the workers' snapshot acknowledgements into one outcome.
#include "private/subscriptions/SubscriptionCommands.h"

#include <gtest/gtest.h>

#include <string>

#include "private/subscriptions/SubscriptionMap.h"
#include "qv_log_capture.h"

using namespace Tervane::Quillora;

namespace {

// The topic is rewritten in place. A bar is added when the last character is not one, so ""
// becomes "|", while "abc||" keeps both of its bars. Upper-casing touches ASCII letters and leaves
// other bytes alone: in the last case the t changes and the \xe9 on either side does not.
TEST(SubscriptionCommandsTest, FormatTopicUpperCasesAndEndsWithOneBar) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"abc", "ABC|"},    {"ABC|", "ABC|"},      {"", "|"},
        {"|", "|"},         {"a|b", "A|B|"},       {"Mixed.Case-1", "MIXED.CASE-1|"},
        {"abc||", "ABC||"}, {"x y\tz", "X Y\tZ|"}, {"\xe9t\xe9", "\xe9T\xe9|"},
    };
    for (const Case& c : cases) {
        std::string topic = c.in;
        SubscriptionCommands::format_topic(topic);
        EXPECT_EQ(c.out, topic) << "input [" << c.in << "]";
    }
}

// Three workers report their counts; the last acknowledgement finishes.
SnapshotRequest acked(uint32_t expected, const uint32_t (&counts)[3],
                      const Error (&errors)[3] = {Error(), Error(), Error()}) {
    SnapshotRequest request;
    request.expected_count = expected;
    // Completion depends on the number of acknowledgements, not on the total reached: with counts
    // 10, 0 and 5 the total runs 10, 10, 15, and the worker reporting 0 still counts as one of the
    // three. An expected count of 16 therefore finishes on the third call too.
    for (int i = 0; i < 3; ++i) {
        const bool done = SubscriptionCommands::count_ack(request, counts[i], errors[i], 3);
        EXPECT_EQ(i == 2, done) << "acknowledgement " << i;
    }
    return request;
}

TEST(SubscriptionCommandsTest, AllSnapshotsReceivedGivesNoErrorAndLogsTheTotal) {
    // The capture starts before the acknowledgements are counted, so the single line asserted
    // below covers both the counting and the outcome.
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    SnapshotRequest request = acked(15, {10, 0, 5});
    EXPECT_EQ(15u, request.total_count);
    EXPECT_EQ(3u, request.acks_received);
    EXPECT_EQ(Error::NoError, SubscriptionCommands::snapshot_outcome(request, "ABC|", "ott-1"));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_NE(std::string::npos, log.lines()[0].find("Received all 15 snapshots for ABC| (ott-1)"));
}

// The total is one short of 16, yet the third acknowledgement still finishes the request; the
// shortfall shows up when the outcome is built.
TEST(SubscriptionCommandsTest, CountMismatchIsAProtocolError) {
    SnapshotRequest request = acked(16, {10, 0, 5});
    const Error outcome = SubscriptionCommands::snapshot_outcome(request, "ABC|", "ott-1");
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, outcome.code());
    EXPECT_EQ("Received 15 snapshots for ABC| (ott-1), but was expecting 16",
              outcome.description());
}

TEST(SubscriptionCommandsTest, WorkerErrorsComeFirstAndAreJoinedWithTheCountText) {
    const Error worker(Error::ZQ_E_LIMIT, "Snapshot queue full for ott-1");
    const Error other(Error::ZQ_E_RESOURCE, "second failure");
    // Errors arrive with the second and third acknowledgements. The outcome takes its code from
    // the earlier one, ZQ_E_LIMIT, and joins the texts in order of arrival, with the count
    // mismatch last.
    SnapshotRequest request = acked(16, {10, 0, 5}, {Error(), worker, other});
    const Error outcome = SubscriptionCommands::snapshot_outcome(request, "ABC|", "ott-1");
    EXPECT_EQ(Error::ZQ_E_LIMIT, outcome.code());
    EXPECT_EQ(
        "Snapshot queue full for ott-1; second failure; "
        "Received 15 snapshots for ABC| (ott-1), but was expecting 16",
        outcome.description());
}

TEST(SubscriptionCommandsTest, WorkerErrorAloneKeepsItsCodeAndText) {
    const Error worker(Error::ZQ_E_INVAL, "worker failed");
    // Here 10 + 0 + 5 matches the expected 15, so no count text may be appended to the worker's
    // own.
    SnapshotRequest request = acked(15, {10, 0, 5}, {worker, Error(), Error()});
    const Error outcome = SubscriptionCommands::snapshot_outcome(request, "ABC|", "ott-1");
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "worker failed"), outcome);
}

}  // namespace
