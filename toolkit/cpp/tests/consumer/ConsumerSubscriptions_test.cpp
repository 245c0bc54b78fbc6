// The subscription commands and server message handling end to end against
// the loopback feed peer: log-in with the field dictionary download,
// subscribe with and without a snapshot (snapshot then updates through
// dispatch), the refusals of the handlers, unsubscribe, file requests,
// requests left unanswered, a time recovery with its completion, a
// snapshot error and time-out, and the server closing the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "../channel_test_util.h"
#include "consumer_peer_fixture.h"

using namespace consumer_peer;
using channel_test::LogLines;

namespace {

const std::string SUBSCRIBED_FX = "1|FX|";  // three instruments of the peer's market
// The counts expected below derive from this: a snapshot gives one record per instrument (3) and a
// recovery gives three per instrument (3 * 3 = 9).
const size_t FX_INSTRUMENTS = 3;

// Reads in binary so that contents compare byte for byte. A file that cannot be opened gives an
// empty string, not an error, so a comparison of two unreadable files would pass.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// compare() clips the range to the text's length, so a text shorter than the prefix comes out
// unequal and nothing is thrown.
bool subs_starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Each test sets the failures it needs on the peer, drives the consumer, then checks the returned
// errors, the recorded events and, in some tests, the log.
class ConsumerSubscriptions : public ConsumerPeerTest {
protected:
    // The one SNAPSHOT_COMPLETE event; the test fails when none or more came.
    RecordedEvent snapshot_event() {
        // EXPECT is used because gtest's ASSERT macros need a function returning void. With no
        // event the caller gets a default RecordedEvent, so its own checks run without indexing an
        // empty list.
        const auto complete = events().wait_for(Event::SNAPSHOT_COMPLETE);
        EXPECT_EQ(1u, complete.size());
        return complete.empty() ? RecordedEvent{} : complete[0];
    }
    // The change edits the failure settings by reference, so a test names only the fields it wants
    // to alter.
    void set_failures(const std::function<void(feed_peer::BusFailures&)>& change) {
        peer().bus().knobs().change(change);
    }
};

TEST_F(ConsumerSubscriptions, LogInWithFilesWritesTheFieldDictionary) {
    LogLines log(vorn::VORN_LOG_INFO);
    // The dictionary goes to the relative path etc/field_map.txt, and the write fails when the
    // directory is missing, as the next test shows. It therefore has to exist before the log-in.
    std::filesystem::create_directory("etc");
    ASSERT_EQ(Error::NoError, cp().log_in(true));
    EXPECT_TRUE(consumer().logged_in());
    EXPECT_TRUE(log.has("Login successful"));
    ASSERT_TRUE(log.has("Updated etc/field_map.txt"));
    const std::string written = read_file("etc/field_map.txt");
    // Checked apart from the comparison below, which would also hold if both reads came back
    // empty.
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(read_file(ConsumerPeer::default_settings().bus.dictionary_file), written);
    // The application learns that its dictionary is there.
    const auto arrived = events().wait_for(Event::REQUEST_FILE);
    ASSERT_EQ(1u, arrived.size());
    EXPECT_EQ(Error::NoError, arrived[0].error);
    EXPECT_EQ("field_map.txt", arrived[0].event.get_value("Filename"));
}

// Needs a working directory without etc. The log-in itself still returns NoError; the failed write
// shows only in the log and in the REQUEST_FILE event, which carries ZQ_E_RESOURCE and the file
// name.
TEST_F(ConsumerSubscriptions, LogInWithFilesWithoutEtcReportsTheFailedWrite) {
    LogLines log(vorn::VORN_LOG_INFO);
    ASSERT_EQ(Error::NoError, cp().log_in(true));
    EXPECT_TRUE(log.has("Unable to open etc/field_map.txt"));
    const auto failed = events().wait_for(Event::REQUEST_FILE);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(Error(Error::ZQ_E_RESOURCE, "Unable to open etc/field_map.txt"), failed[0].error);
    EXPECT_EQ("field_map.txt", failed[0].event.get_value("Filename"));
}

TEST_F(ConsumerSubscriptions, SubscribeWithSnapshotDeliversSnapshotThenUpdates) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    MessageCounter counter;
    ASSERT_EQ(Error::NoError, cp().count_messages(counter, SUBSCRIBED_FX));

    // The topic is given in lower case and without its last bar; the consumer turns "1|fx" into
    // "1|FX|", and the checks below use that form.
    ASSERT_EQ(Error::NoError,
              consumer().subscribe("1|fx", ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE));
    EXPECT_TRUE(consumer().is_subscribed(SUBSCRIBED_FX));

    const RecordedEvent complete = snapshot_event();
    EXPECT_EQ(Error::NoError, complete.error);
    EXPECT_EQ(SUBSCRIBED_FX, complete.event.get_value("Topic"));
    EXPECT_EQ(std::to_string(FX_INSTRUMENTS), complete.event.get_value("SnapshotCount"));

    // The snapshot records, then live updates, reach the callback under the
    // instruments' own topics.
    ASSERT_TRUE(cp().dispatch_until([&] { return counter.total() > 2 * FX_INSTRUMENTS; }));
    // The wait above ends at seven messages or more. The snapshot accounts for three of them, so
    // at least four are updates.
    for (const auto& entry : counter.per_topic())
        EXPECT_TRUE(subs_starts_with(entry.first, SUBSCRIBED_FX));
    // Messages are counted by instrument topic, so further updates raise the totals but not the
    // number of entries, which stays at three.
    EXPECT_EQ(FX_INSTRUMENTS, counter.per_topic().size());
}

TEST_F(ConsumerSubscriptions, SubscribeWithoutSnapshotCompletesAsAnEvent) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    MessageCounter counter;
    ASSERT_EQ(Error::NoError, cp().count_messages(counter, "2|EQ|"));

    // The asynchronous call has no result to check here; the outcome arrives as a SUBSCRIBE event
    // with the normalized topic and the modes asked for.
    consumer().subscribe_async("2|eq|", ZQConsumer::NO_SNAPSHOT, ZQConsumer::DELAYED);
    const auto subscribed = events().wait_for(Event::SUBSCRIBE);
    ASSERT_EQ(1u, subscribed.size());
    EXPECT_EQ(Error::NoError, subscribed[0].error);
    EXPECT_EQ("2|EQ|", subscribed[0].event.get_value("Topic"));
    // Modes are reported as numbers in text: NO_SNAPSHOT is "0" and DELAYED is "1".
    EXPECT_EQ("0", subscribed[0].event.get_value("SnapshotMode"));
    EXPECT_EQ("1", subscribed[0].event.get_value("DataMode"));

    ASSERT_TRUE(cp().dispatch_until([&] { return counter.total() >= 4; }));
    // Looked at only after four messages have been dispatched, so data is already flowing when the
    // absence of a completion is checked.
    EXPECT_TRUE(events().of_type(Event::SNAPSHOT_COMPLETE).empty());
}

TEST_F(ConsumerSubscriptions, HandlersRefuseWhatTheStateDoesNotAllow) {
    // Connects without logging in, the state in which the first three requests below must be
    // refused.
    ASSERT_EQ(Error::NoError, cp().connect());
    std::string contents = "unchanged";
    // The calls run while the array is being built, in the order written. The unsubscribe is
    // refused for a different reason from the others: the topic, normalized from "abc" to "ABC|",
    // was never subscribed.
    const struct {
        Error got;
        std::string description;
    } refusals[] = {
        {consumer().subscribe(SUBSCRIBED_FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE),
         "Must be logged in before subscribing"},
        {consumer().request_file("field_map.txt", contents),
         "Must be logged in before requesting a file"},
        {consumer().recover(SUBSCRIBED_FX, 0, 10, ZQConsumer::LIVE),
         "Must be logged in before issuing recover request"},
        {consumer().unsubscribe("abc"), "Cannot unsubscribe from ABC|: topic is not subscribed"},
    };
    for (const auto& r : refusals) EXPECT_EQ(Error(Error::ZQ_E_INVAL, r.description), r.got);
    // A refused file request leaves the caller's string as it was.
    EXPECT_EQ("unchanged", contents);

    ASSERT_EQ(Error::NoError, consumer().log_in(false));
    ASSERT_EQ(Error::NoError,
              consumer().subscribe(SUBSCRIBED_FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    // Overlap is refused in both directions. Here the new topic lies inside the subscribed 1|FX|;
    // the next check asks for "1|", which contains it.
    EXPECT_EQ(Error(Error::ZQ_E_INVAL,
                    "Unable to have overlapping subscriptions, unsubscribe from 1|FX| before "
                    "subscribing to 1|FX|EURUSD|"),
              consumer().subscribe("1|fx|eurusd", ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    EXPECT_EQ(Error(Error::ZQ_E_INVAL,
                    "Unable to have overlapping subscriptions, unsubscribe from 1|FX| before "
                    "subscribing to 1|"),
              consumer().subscribe("1", ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
}

TEST_F(ConsumerSubscriptions, UnsubscribeForgetsTheTopic) {
    LogLines log(vorn::VORN_LOG_INFO);
    ASSERT_EQ(Error::NoError, cp().log_in());
    ASSERT_EQ(Error::NoError,
              consumer().subscribe(SUBSCRIBED_FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    // Unsubscribe normalizes its topic as subscribe does, so "1|fx" finds the subscription held as
    // "1|FX|".
    ASSERT_EQ(Error::NoError, consumer().unsubscribe("1|fx"));
    EXPECT_FALSE(consumer().is_subscribed(SUBSCRIBED_FX));
    EXPECT_TRUE(log.has("Unsubscribed from '1|FX|'"));
    // The topic can be taken up again.
    EXPECT_EQ(Error::NoError,
              consumer().subscribe(SUBSCRIBED_FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
}

TEST_F(ConsumerSubscriptions, RequestFileReturnsTheContentsOrNotFound) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    std::string contents;
    ASSERT_EQ(Error::NoError, consumer().request_file("field_map.txt", contents));
    EXPECT_EQ(read_file(ConsumerPeer::default_settings().bus.dictionary_file), contents);

    std::string untouched = "before";
    const Error missing = consumer().request_file("nofile.txt", untouched);
    EXPECT_EQ(Error::ZQ_E_NOT_FOUND, missing.code());
    // Only the start is compared, up to the status name and colon; the text after that is left
    // open and printed on failure.
    EXPECT_TRUE(subs_starts_with(missing.description(),
                                 "Unable to request nofile.txt, CONFIGURATION_FAIL_NOT_FOUND: "))
        << missing.description();
    EXPECT_EQ("before", untouched);
}

// Requests the server never answers: each time-out's event carries what its
// handler wrote before sending, so the application can tell which of the
// requests in flight it was.
TEST_F(ConsumerSubscriptions, UnansweredRequestsTimeOutWithTheirResults) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    // Muted only after the log-in, so the log-in gets its answers as usual.
    set_failures([](feed_peer::BusFailures& f) {
        f.mute_subscribe = true;
        f.mute_configuration = true;
    });
    // Shortened after the log-in for the same reason: only the three requests below are meant to
    // run into the one-second limit.
    consumer().timeout_sec(1);
    // All three requests are in flight together, since the asynchronous calls do not wait for an
    // answer. They differ in topic and modes so that each time-out can be told from the others.
    consumer().subscribe_async("1|fx", ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::DELAYED);
    consumer().subscribe_async("2|EQ|", ZQConsumer::NO_SNAPSHOT, ZQConsumer::CANNED);
    consumer().request_file_async("field_map.txt");

    // Keyed by topic, so the order in which the two time-outs arrive does not matter.
    std::map<std::string, std::string> modes;  // topic to "SnapshotMode/DataMode"
    for (const RecordedEvent& e : events().wait_for(Event::SUBSCRIBE, 2)) {
        EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in SUBSCRIBE"), e.error);
        modes[e.event.get_value("Topic")] =
            e.event.get_value("SnapshotMode") + "/" + e.event.get_value("DataMode");
    }
    // For example, "1|fx" with REQUIRE_SNAPSHOT and DELAYED gives "1/1" under "1|FX|"; NO_SNAPSHOT
    // with CANNED gives "0/2".
    EXPECT_EQ((std::map<std::string, std::string>{{"1|FX|", "1/1"}, {"2|EQ|", "0/2"}}), modes);
    const auto file = events().wait_for(Event::REQUEST_FILE);
    ASSERT_EQ(1u, file.size());
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in REQUEST_FILE"), file[0].error);
    // The file name is the only value in the event: it was written before sending, and no answer
    // came to add more.
    EXPECT_EQ("FILENAME: field_map.txt", file[0].all_values);
}

TEST_F(ConsumerSubscriptions, RecoverCompletesThenReportsTheRecoveredCount) {
    ASSERT_EQ(Error::NoError, cp().log_in());
    MessageCounter counter;
    // Recovered records are counted by a callback registered for RECOVERY.
    ASSERT_EQ(Error::NoError, cp().count_messages(counter, SUBSCRIBED_FX, ZQConsumer::RECOVERY));
    // Taken once, so both recoveries ask for the same one-hour window and should bring the same
    // nine records.
    const time_t now = std::time(nullptr);
    const std::string records = std::to_string(3 * FX_INSTRUMENTS);

    ASSERT_EQ(Error::NoError, consumer().recover(SUBSCRIBED_FX, now - 3600, now, ZQConsumer::LIVE));
    auto complete = events().wait_for(Event::RECOVERY_COMPLETE);
    ASSERT_EQ(1u, complete.size());
    EXPECT_EQ(Error::NoError, complete[0].error);
    EXPECT_EQ(SUBSCRIBED_FX, complete[0].event.get_value("Topic"));
    EXPECT_EQ(records, complete[0].event.get_value("MessageCount"));
    EXPECT_TRUE(cp().dispatch_until([&] { return counter.total() >= 3 * FX_INSTRUMENTS; }));

    // The server announces one record more than it sent.
    set_failures([](feed_peer::BusFailures& f) { f.recovery_count_offset = 1; });
    ASSERT_EQ(Error::NoError, consumer().recover(SUBSCRIBED_FX, now - 3600, now, ZQConsumer::LIVE));
    // Recorded events add up, so the wait is for two: the first recovery's completion stays at
    // index 0 and the new one is at index 1.
    complete = events().wait_for(Event::RECOVERY_COMPLETE, 2);
    ASSERT_EQ(2u, complete.size());
    const Error short_count = complete[1].error;
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, short_count.code());
    // The text in parentheses changes from one recovery to the next, so the description is checked
    // in two pieces around it.
    EXPECT_TRUE(subs_starts_with(short_count.description(),
                                 "Received " + records + " recovery messages for 1|FX| ("))
        << short_count.description();
    // The peer announces 9 + 1 = 10 records while 9 arrive, and that difference is what turns the
    // completion into a ZQ_E_PROTOCOL error.
    EXPECT_NE(std::string::npos,
              short_count.description().find("), but was expecting " +
                                             std::to_string(3 * FX_INSTRUMENTS + 1)));
    // MessageCount is the number received, 9, not the 10 announced.
    EXPECT_EQ(records, complete[1].event.get_value("MessageCount"));
}

TEST_F(ConsumerSubscriptions, SnapshotErrorIsReportedOnce) {
    set_failures([](feed_peer::BusFailures& f) { f.snapshot_error = "no snapshot today"; });
    ASSERT_EQ(Error::NoError, cp().log_in());
    // The subscription itself succeeds. The snapshot's failure comes separately, as the error of
    // the SNAPSHOT_COMPLETE event.
    ASSERT_EQ(Error::NoError,
              consumer().subscribe(SUBSCRIBED_FX, ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE));
    const RecordedEvent failed = snapshot_event();
    EXPECT_EQ(
        Error(Error::ZQ_E_PROTOCOL, "Failed to receive snapshots for 1|FX|: no snapshot today"),
        failed.error);
    EXPECT_EQ(SUBSCRIBED_FX, failed.event.get_value("Topic"));
    EXPECT_EQ("0", failed.event.get_value("SnapshotCount"));
    // A failed snapshot does not end the subscription; the topic stays subscribed.
    EXPECT_TRUE(consumer().is_subscribed(SUBSCRIBED_FX));
}

TEST_F(ConsumerSubscriptions, SnapshotTimeOutIsReportedAsASnapshotError) {
    set_failures([](feed_peer::BusFailures& f) { f.withhold_snapshot_complete = true; });
    // Set before the subscribe, whose snapshot it limits; the value reappears in the error text as
    // "after 1 seconds".
    consumer().snapshot_timeout_sec(1);
    ASSERT_EQ(Error::NoError, cp().log_in());
    ASSERT_EQ(Error::NoError,
              consumer().subscribe(SUBSCRIBED_FX, ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE));
    const RecordedEvent timed_out = snapshot_event();
    // The code is ZQ_E_PROTOCOL, not ZQ_E_TIMEOUT: the time-out takes the same form as an error
    // sent by the server, with its own text after the topic.
    EXPECT_EQ(Error(Error::ZQ_E_PROTOCOL,
                    "Failed to receive snapshots for 1|FX|: Snapshot request timed out: Did not "
                    "receive SNAPSHOT_COMPLETE after 1 seconds"),
              timed_out.error);
    EXPECT_EQ("0", timed_out.event.get_value("SnapshotCount"));
}

TEST_F(ConsumerSubscriptions, ServerClosingTheConnectionIsLoggedAndClosesIt) {
    LogLines log(vorn::VORN_LOG_INFO);
    ASSERT_EQ(Error::NoError, cp().log_in());
    const auto session = peer().sessions().latest();
    // Stops the test here if the peer has no session, since the next line dereferences it.
    ASSERT_TRUE(session);
    // The consumer logs the connection id as text, so the peer's id is converted to match the
    // lines expected below.
    const std::string id = feed_peer::uuid_text(session->connection_id);
    ASSERT_TRUE(peer().bus().force_disconnect(session->connection_id, "maintenance"));
    EXPECT_TRUE(log.has("10 handling SERVER_MESSAGE: Server closed connection (id: " + id +
                        "), reason: maintenance"));
    EXPECT_TRUE(log.has("Connection closed"));
    // The recovery attempt names the id of the connection that was closed.
    EXPECT_TRUE(log.has("Attempting to recover connection (id " + id + ")"));
}

TEST_F(ConsumerSubscriptions, ExpiredSessionFailsTheRequestAndClosesTheConnection) {
    LogLines log(vorn::VORN_LOG_INFO);
    ASSERT_EQ(Error::NoError, cp().log_in());
    const auto session = peer().sessions().latest();
    ASSERT_TRUE(session);
    const std::string id = feed_peer::uuid_text(session->connection_id);
    // Only the peer's session is marked. The consumer still counts itself as logged in, so the
    // subscribe passes its local check and is refused by the server.
    peer().sessions().set_expired(session->connection_id, true);
    const Error refused =
        consumer().subscribe(SUBSCRIBED_FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE);
    // Local refusals use ZQ_E_INVAL too; the server's status at the start of the description tells
    // this case apart.
    EXPECT_EQ(Error::ZQ_E_INVAL, refused.code());
    EXPECT_TRUE(subs_starts_with(refused.description(), "REQUEST_FAIL_NO_CONNECTION: "))
        << refused.description();
    // The refusal does more than fail the request: the consumer also closes the connection and
    // starts to recover it under the old id.
    EXPECT_TRUE(log.has("Connection closed"));
    EXPECT_TRUE(log.has("Attempting to recover connection (id " + id + ")"));
}

}  // namespace
