// The session commands end to end against the loopback feed peer:
// authenticate (and its failure at the one-time-password step, with the
// key masked), connect synchronously and asynchronously, the order the
// handlers enforce, disconnect, and a shut-down that does not hang when the
// peer is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "channel_test_util.h"
#include "consumer_peer_fixture.h"

using namespace consumer_peer;

namespace {

// Drives one consumer through its session commands against a local peer and checks returned
// errors, recorded events, log lines and the authenticated and connected flags. The tests follow
// the order the session demands, authenticate before connect before login, and probe it with calls
// out of turn. Results of asynchronous work are awaited through the event recorder before they are
// read, and tests with a dead link or peer also bound the elapsed time.
class ConsumerSession : public ConsumerPeerTest {};

}  // namespace

TEST_F(ConsumerSession, AuthenticateThenConnectSynchronously) {
    ASSERT_EQ(Error::NoError, cp().authenticate());
    EXPECT_TRUE(consumer().authenticated());
    // Authentication alone must not bring up the link.
    EXPECT_FALSE(consumer().connected());

    ASSERT_EQ(Error::NoError, consumer().connect());
    EXPECT_TRUE(consumer().connected());
    // The link came up: one CONNECTION_CHANGED event with "Connected" = "1".
    const auto changes = events().wait_for(Event::CONNECTION_CHANGED);
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(Error::NoError, changes[0].error);
    EXPECT_EQ("1", changes[0].event.get_value("Connected"));
}

TEST_F(ConsumerSession, WrongKeyFailsAtTheLoginWithResultsAndKeyMasked) {
    // Tracing must be on and the capture in place before the call, or the trace line checked below
    // would be missed.
    channel_test::TraceOn trace;
    channel_test::LogLines log;
    std::string wrong = cp().account().key_hex;
    // Changes just the first digit, so the key keeps its length and form: a leading 'a' becomes
    // 'f', and a leading 'f' becomes 'e'.
    wrong[0] = wrong[0] == 'f' ? 'e' : 'f';

    cp().authenticate_async(wrong);
    const auto done = events().wait_for(Event::AUTHENTICATE);
    ASSERT_EQ(1u, done.size());
    const RecordedEvent& e = done[0];
    EXPECT_EQ(Error::ZQ_E_ACCESS, e.error.code()) << e.error.description();
    EXPECT_FALSE(consumer().authenticated());
    // Discovery passed: the failure came from the one-time-password login.
    EXPECT_FALSE(cp().peer().auth().received().empty());
    const Account& a = cp().account();
    // The failure event has to carry the arguments of the call, so that the receiver can tell
    // which attempt failed.
    EXPECT_EQ(cp().peer().auth_address(), e.event.get_value("Host"));
    EXPECT_EQ(a.user, e.event.get_value("User"));
    EXPECT_EQ(a.serial, e.event.get_value("Serial"));
    EXPECT_EQ(a.key_id, e.event.get_value("KeyId"));
    EXPECT_EQ("****", e.event.get_value("Key"));
    EXPECT_EQ(std::to_string(a.counter), e.event.get_value("Counter"));
    EXPECT_EQ(cp().dir(), e.event.get_value("Path"));
    EXPECT_EQ("0", e.event.get_value("ForceInput"));

    // The trace names the call with the key masked; no line shows either key.
    EXPECT_TRUE(log.has("cat:TRACE authenticate(\"" + cp().peer().auth_address() + "\", \"" +
                        a.user + "\", \"" + a.serial + "\", \"" + a.key_id + "\", \"****\", \"" +
                        std::to_string(a.counter) + "\", \"" + cp().dir() + "\", 0, 1, {"));
    // The check above waits for the trace line, so this scan covers a log that already contains
    // the call.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find(wrong)) << line;
        EXPECT_EQ(std::string::npos, line.find(a.key_hex)) << line;
    }
}

TEST_F(ConsumerSession, EachStepRefusedUntilItsPredecessorSucceeded) {
    // Builds the whole expected error, so each comparison covers the text as well as the code.
    const auto inval = [](const char* text) { return Error(Error::ZQ_E_INVAL, text); };
    EXPECT_EQ(inval("Must authenticate before trying to connect"), consumer().connect());
    EXPECT_EQ(inval("Must be connected before logging in"), consumer().log_in(false));
    EXPECT_EQ(inval("Already disconnected"), consumer().disconnect());

    ASSERT_EQ(Error::NoError, cp().authenticate());
    // Authentication does not stand in for a connection: login is still refused, now with the
    // other argument value.
    EXPECT_EQ(inval("Must be connected before logging in"), consumer().log_in(true));
    // Not connected: the authentication stays.
    EXPECT_EQ(inval("Already disconnected"), consumer().disconnect());
    EXPECT_TRUE(consumer().authenticated());

    ASSERT_EQ(Error::NoError, consumer().connect());
    EXPECT_EQ(inval("Must call disconnect before connecting again"), consumer().connect());
    EXPECT_EQ(inval("Cannot authenticate while already connected"), cp().authenticate());
    // The refused calls must leave the existing connection up.
    EXPECT_TRUE(consumer().connected());
}

TEST_F(ConsumerSession, AsynchronousConnectReportsTheRequestThenTheLink) {
    ASSERT_EQ(Error::NoError, cp().authenticate());
    consumer().connect_async();
    // The link event is the last one expected, so waiting for it first means the full list can
    // then be read without another wait.
    ASSERT_EQ(1u, events().wait_for(Event::CONNECTION_CHANGED).size());
    const std::vector<RecordedEvent> all = events().events();
    std::vector<Event::EventType> types;
    for (const RecordedEvent& e : all) types.push_back(e.type);
    // Compares the whole list, so an additional event, a missing one or a swapped order fails
    // here. The synchronous authenticate must therefore have recorded none.
    ASSERT_EQ((std::vector<Event::EventType>{Event::CONNECT, Event::CONNECTION_CHANGED}), types);
    EXPECT_EQ(Error::NoError, all[0].error);
    EXPECT_EQ("", all[0].all_values);
    EXPECT_EQ("1", all[1].event.get_value("Connected"));
    EXPECT_TRUE(consumer().connected());
}

TEST_F(ConsumerSession, DisconnectClosesTheSession) {
    ASSERT_EQ(Error::NoError, cp().connect());
    // Waits for the link-up event so that the later count of two can only be completed by the
    // disconnect.
    ASSERT_EQ(1u, events().wait_for(Event::CONNECTION_CHANGED).size());
    // Starts after the connect, which keeps log lines from the set-up out of the checks.
    channel_test::LogLines log;
    ASSERT_EQ(Error::NoError, consumer().disconnect());
    EXPECT_FALSE(consumer().connected());
    // A disconnect that succeeds also drops the authentication, unlike the refused one in the test
    // of the step order.
    EXPECT_FALSE(consumer().authenticated());
    // This check waits for its line while the next one looks just once, so the order matters:
    // absence is judged after the closing has been logged.
    EXPECT_TRUE(log.has("Connection closed"));
    // Not logged in: no logout was sent.
    EXPECT_TRUE(log.lacks("Logging out due to closed connection"));
    // The recorder counts from the start of the test: index 0 is the link coming up, index 1 the
    // link going down.
    const auto changes = events().wait_for(Event::CONNECTION_CHANGED, 2);
    ASSERT_EQ(2u, changes.size());
    EXPECT_EQ("0", changes[1].event.get_value("Connected"));
    // The session can be built again.
    ASSERT_EQ(Error::NoError, cp().connect());
    EXPECT_TRUE(consumer().connected());
}

TEST_F(ConsumerSession, SynchronousConnectTimesOutWhenTheLinkCannotComeUp) {
    ASSERT_EQ(Error::NoError, cp().authenticate());
    // Stopped after authentication, which needs the peer, so that the connect is the step that
    // fails.
    peer().bus().stop();
    consumer().timeout_sec(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in CONNECT"), consumer().connect());
    // Ten seconds against a time-out of one leaves room for a slow machine while still catching a
    // wait that ignores the setting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The requested connection was taken down again.
    EXPECT_FALSE(consumer().connected());
    // No link event may appear, as the link never came up and so has no change to report.
    EXPECT_TRUE(events().of_type(Event::CONNECTION_CHANGED).empty());
}

TEST_F(ConsumerSession, ShutDownDoesNotHangWithThePeerGone) {
    ASSERT_EQ(Error::NoError, cp().connect());
    // The peer goes away while the session is still connected, so the shut-down cannot count on an
    // answer.
    peer().stop();
    // The clock starts after the peer has stopped, so only the consumer's destruction is measured.
    const auto started = std::chrono::steady_clock::now();
    cp().destroy_consumer();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}
