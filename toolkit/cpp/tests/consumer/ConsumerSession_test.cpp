// The session commands end to end against the loopback feed peer:
// authenticate (and its failure at the one-time-password step, with the
// key masked), connect synchronously and asynchronously, the order the
// handlers enforce, disconnect, and a shut-down that does not hang when the
// peer is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../channel_test_util.h"
#include "consumer_peer_fixture.h"
#include "private/consumer/SessionCommands.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/engine/Command.h"
#include "private/engine/CommandEngine.h"

using namespace consumer_peer;

namespace {

// Takes a consumer through authenticate, connect, log-in, subscribe, file request and disconnect,
// and checks that each step is refused, succeeds or fails as it should. Synchronous calls are
// judged by the Error they return. What comes back as events is collected by a recorder, so the
// tests wait for an event type before they look at its values. The tests on the ConsumerSession
// fixture talk to the loopback peer, whose bus, login and endpoints they change to provoke
// failures. Those on LocalConsumer use no peer: they report channel states to the session directly
// or queue commands straight to the engine.
class ConsumerSession : public ConsumerPeerTest {};

}  // namespace

TEST_F(ConsumerSession, AuthenticateThenConnectSynchronously) {
    ASSERT_EQ(Error::NoError, cp().authenticate());
    EXPECT_TRUE(consumer().authenticated());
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
    // Tracing and log capture both start before the call, because the trace line checked below is
    // written by the call itself.
    channel_test::TraceOn trace;
    channel_test::LogLines log;
    std::string wrong = cp().account().key_hex;
    // Changes only the first digit, so the key keeps its length but always differs from the
    // account's: "3a..." becomes "fa...", and "fa..." becomes "ea...".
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
    // The failure event hands back the arguments of the call, so a caller can tell which attempt
    // failed. The key is the one value replaced.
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
    // Goes through every captured line, not just the trace line, and looks for both the key that
    // was sent and the account's real one.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find(wrong)) << line;
        EXPECT_EQ(std::string::npos, line.find(a.key_hex)) << line;
    }
}

TEST_F(ConsumerSession, EachStepRefusedUntilItsPredecessorSucceeded) {
    const auto inval = [](const char* text) { return Error(Error::ZQ_E_INVAL, text); };
    EXPECT_EQ(inval("Must authenticate before trying to connect"), consumer().connect());
    EXPECT_EQ(inval("Must be connected before logging in"), consumer().log_in(false));
    EXPECT_EQ(inval("Already disconnected"), consumer().disconnect());

    ASSERT_EQ(Error::NoError, cp().authenticate());
    // Authentication alone does not allow a log-in. The argument is true here and false above, so
    // both forms are seen to be refused before a connection exists.
    EXPECT_EQ(inval("Must be connected before logging in"), consumer().log_in(true));
    // Not connected: the authentication stays.
    EXPECT_EQ(inval("Already disconnected"), consumer().disconnect());
    EXPECT_TRUE(consumer().authenticated());

    ASSERT_EQ(Error::NoError, consumer().connect());
    // Once connected, a second connect and a new authentication are both refused, and the refusals
    // must leave the existing connection up, as the last check shows.
    EXPECT_EQ(inval("Must call disconnect before connecting again"), consumer().connect());
    EXPECT_EQ(inval("Cannot authenticate while already connected"), cp().authenticate());
    EXPECT_TRUE(consumer().connected());
}

TEST_F(ConsumerSession, AsynchronousConnectReportsTheRequestThenTheLink) {
    ASSERT_EQ(Error::NoError, cp().authenticate());
    consumer().connect_async();
    // Waits for the later of the two expected events. Once it is recorded the CONNECT event must
    // be there too, so the whole list can be compared without a further wait.
    ASSERT_EQ(1u, events().wait_for(Event::CONNECTION_CHANGED).size());
    const std::vector<RecordedEvent> all = events().events();
    std::vector<Event::EventType> types;
    for (const RecordedEvent& e : all) types.push_back(e.type);
    // Comparing the full list checks the order and also that nothing else was recorded: the
    // synchronous authenticate above adds no event of its own.
    ASSERT_EQ((std::vector<Event::EventType>{Event::CONNECT, Event::CONNECTION_CHANGED}), types);
    EXPECT_EQ(Error::NoError, all[0].error);
    EXPECT_EQ("", all[0].all_values);
    EXPECT_EQ("1", all[1].event.get_value("Connected"));
    EXPECT_TRUE(consumer().connected());
}

TEST_F(ConsumerSession, DisconnectClosesTheSession) {
    ASSERT_EQ(Error::NoError, cp().connect());
    // The event of the connect has to be recorded before the disconnect, so that the second one
    // awaited below is certain to belong to the disconnect.
    ASSERT_EQ(1u, events().wait_for(Event::CONNECTION_CHANGED).size());
    channel_test::LogLines log;
    ASSERT_EQ(Error::NoError, consumer().disconnect());
    EXPECT_FALSE(consumer().connected());
    EXPECT_FALSE(consumer().authenticated());
    EXPECT_TRUE(log.has("Connection closed"));
    // Not logged in: no logout was sent.
    EXPECT_TRUE(log.lacks("Logging out due to closed connection"));
    // The count includes the event already seen after the connect, hence 2 and not 1; index 1 is
    // the disconnect's.
    const auto changes = events().wait_for(Event::CONNECTION_CHANGED, 2);
    ASSERT_EQ(2u, changes.size());
    EXPECT_EQ("0", changes[1].event.get_value("Connected"));
    // The session can be built again.
    ASSERT_EQ(Error::NoError, cp().connect());
    EXPECT_TRUE(consumer().connected());
}

TEST_F(ConsumerSession, SynchronousConnectTimesOutWhenTheLinkCannotComeUp) {
    ASSERT_EQ(Error::NoError, cp().authenticate());
    // Stopped only after the authentication, which has to succeed first; otherwise connect would
    // be refused at once instead of waiting for a link.
    peer().bus().stop();
    consumer().timeout_sec(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in CONNECT"), consumer().connect());
    // The limit is far above the one-second time-out, so a slow machine does not fail the test,
    // yet a connect that hangs does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The requested connection was taken down again.
    EXPECT_FALSE(consumer().connected());
    // The link never came up, so the overall state never changed and not even a "0" is reported.
    EXPECT_TRUE(events().of_type(Event::CONNECTION_CHANGED).empty());
}

TEST_F(ConsumerSession, EndpointZeroMqRefusesFailsTheConnectNamingItAndWhy) {
    // Discovery takes whatever ZeroMQ addresses the server names; one that
    // ZeroMQ cannot connect to fails the connect, which leaves nothing
    // connected.
    const feed_peer::Endpoints served = peer().endpoints();
    // Each row replaces one endpoint, and a null pointer keeps the served one. In the first row
    // the returned error carries ZeroMQ's reason; in the second it names only the address, and the
    // reason appears in the log alone.
    const struct {
        const char* control;
        const char* recovery;
        Error want;
        const char* logged;
    } cases[] = {
        {"bogus://control", nullptr,
         Error(Error::ZQ_E_NO_CONN, "Can not connect to bogus://control: Protocol not supported"),
         "Can not connect to bogus://control: Protocol not supported"},
        {nullptr, "tcp://no-port", Error(Error::ZQ_E_NO_CONN, "Can not connect to tcp://no-port"),
         "Can not connect to tcp://no-port: Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want.description());
        cp().make_consumer();
        // Starts from the served endpoints each time, so the second case has a good control
        // address again and fails on its recovery address only.
        feed_peer::Endpoints named = served;
        if (c.control) named.broadcast_control = c.control;
        if (c.recovery) named.broadcast_recovery = c.recovery;
        // Must be set before authenticate, since that is where the endpoints are discovered. The
        // authentication still succeeds; the bad address shows only at connect.
        peer().auth().set_endpoints(named);
        channel_test::LogLines log(vorn::VORN_LOG_ERROR);
        ASSERT_EQ(Error::NoError, cp().authenticate());
        EXPECT_EQ(c.want, consumer().connect());
        EXPECT_TRUE(log.has(c.logged));
        EXPECT_FALSE(consumer().connected());
    }
}

TEST_F(ConsumerSession, LogInThenDisconnectLogsOut) {
    ASSERT_EQ(Error::NoError, cp().connect());
    // The asynchronous form is used because its LOGIN event shows the argument as text: false
    // arrives as "0".
    consumer().log_in_async(false);
    const auto logins = events().wait_for(Event::LOGIN);
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(Error::NoError, logins[0].error);
    EXPECT_EQ("0", logins[0].event.get_value("RequestFiles"));
    EXPECT_TRUE(consumer().logged_in());
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Already logged in"), consumer().log_in(false));

    channel_test::LogLines log;
    ASSERT_EQ(Error::NoError, consumer().disconnect());
    EXPECT_FALSE(consumer().logged_in());
    EXPECT_FALSE(consumer().connected());
    EXPECT_FALSE(consumer().authenticated());
    const std::string prefix = "Logging out due to closed connection, request id: ";
    // Without this assertion the loop below would pass without having checked any id if the line
    // were absent.
    ASSERT_TRUE(log.has(prefix));
    for (const std::string& line : log.lines()) {
        const size_t at = line.find(prefix);
        if (at == std::string::npos) continue;
        const std::string id = line.substr(at + prefix.size());
        // 32 hexadecimal digits and 4 hyphens make 36 characters. The first group has 8 digits, so
        // the first hyphen is at index 8.
        EXPECT_EQ(36u, id.size()) << line;  // canonical hyphenated form
        EXPECT_EQ('-', id[8]) << line;
    }
    EXPECT_TRUE(log.has("Connection closed"));
}

TEST_F(ConsumerSession, ShutDownDoesNotHangWithThePeerGone) {
    // Logged in, so the heartbeat thread is sending too.
    consumer().heartbeat_interval_sec(1);
    ASSERT_EQ(Error::NoError, cp().log_in());
    peer().stop();
    const auto started = std::chrono::steady_clock::now();
    // Only the destruction is timed. It runs after the peer has stopped, so nothing on the other
    // side can answer it.
    cp().destroy_consumer();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

namespace {

// A consumer without a peer, for what needs no network.
struct LocalConsumer {
    LocalConsumer() { consumer.event_cb(&EventRecorder::callback, &events); }
    Tervane::Quillora::ZQConsumerImpl& impl() {
        return *Tervane::Quillora::ZQConsumerImpl::get_impl(consumer);
    }
    // Queues an asynchronous command of `type` with `args` straight to the
    // engine, as the consumer's own producers do.
    void inject(Tervane::Quillora::Command::Type type,
                const Tervane::Quillora::CommandEngine::Args& args) {
        // Bypasses the consumer's public methods, so a test can give a handler arguments that
        // their typed parameters would not let through.
        auto cmd = std::make_shared<Tervane::Quillora::Command>();
        cmd->init(type, args, true, impl().timer_manager(), 0, impl().get_event_handler());
        impl().engine().enqueue(cmd);
    }
    // Declared before the consumer and so destroyed after it: the callback holds this recorder's
    // address, which must stay valid until the consumer is gone.
    EventRecorder events;
    ZQConsumer consumer{0, 1};
};

}  // namespace

TEST(ConsumerSessionLocal, ConnectionChangedOnlyWhenTheOverallStateFlips) {
    LocalConsumer local;
    channel_test::LogLines log;
    // Four reports follow, and only two flip the overall state. Channel 0 up leaves it down
    // because channel 1 is still down; channel 1 up gives "1"; the repeated report changes
    // nothing; component 5, new and down, gives "0".
    auto& session = local.impl().session();
    // The control (0) and recovery (1) channels are seeded as not connected.
    session.set_component_connected(0, true);
    EXPECT_TRUE(log.has("Component 0 connected = 1"));
    session.set_component_connected(1, true);
    ASSERT_EQ(1u, local.events.wait_for(Event::CONNECTION_CHANGED).size());
    session.set_component_connected(1, true);
    // A subscriber's first report adds its entry.
    session.set_component_connected(5, false);
    EXPECT_TRUE(log.has("Component 5 connected = 0"));
    const auto changes = local.events.wait_for(Event::CONNECTION_CHANGED, 2);
    ASSERT_EQ(2u, changes.size());
    EXPECT_EQ("1", changes[0].event.get_value("Connected"));
    EXPECT_EQ("0", changes[1].event.get_value("Connected"));
    EXPECT_TRUE(log.has("Disconnected from "));
    local.consumer.stop();  // every queued command has run
    // Counted again after the stop, so that a surplus event still queued at the earlier wait would
    // show up here.
    EXPECT_EQ(2u, local.events.of_type(Event::CONNECTION_CHANGED).size());
}

TEST(ConsumerSessionLocal, MistypedArgumentsFailTheHandler) {
    using Tervane::Quillora::Command;
    LocalConsumer local;
    const struct {
        Command::Type type;
        Event::EventType event;
        Tervane::Quillora::CommandEngine::Args args;
        const char* prefix;
    } cases[] = {
        {Command::AUTHENTICATE,
         Event::AUTHENTICATE,
         {std::string("h"), 7},
         "Bad argument to handle_authenticate: "},
        {Command::LOGIN, Event::LOGIN, {std::string("yes")}, "Bad argument to handle_log_in: "},
        {Command::CONNECTION_CHANGED,
         Event::CONNECTION_CHANGED,
         {},
         "Bad argument to handle_connection_changed: "},
    };
    // The recorder is shared by all the cases. Each case has an event type of its own, so exactly
    // one event is expected every time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        local.inject(c.type, c.args);
        const auto got = local.events.wait_for(c.event);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(Error::ZQ_E_INVAL, got[0].error.code());
        const std::string& text = got[0].error.description();
        // The text must begin with the prefix and go on after it: a reason is required, but its
        // wording is left open.
        EXPECT_EQ(0u, text.find(c.prefix)) << text;
        EXPECT_GT(text.size(), std::string(c.prefix).size()) << text;
    }
}

TEST_F(ConsumerSession, NoEventAfterDestructionWithASnapshotTimerArmed) {
    // Set before the subscription, so that its snapshot stays incomplete and the time-out remains
    // pending.
    peer().bus().knobs().change(
        [](feed_peer::BusFailures& f) { f.withhold_snapshot_complete = true; });
    ASSERT_EQ(Error::NoError, cp().log_in());
    consumer().snapshot_timeout_sec(1);
    ASSERT_EQ(Error::NoError,
              consumer().subscribe("1|FX|", ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE));
    // Looked up as subscribe stores it: upper case, "|"-ended.
    for (const char* topic : {"1|fx", "1|FX", "1|FX|"})
        EXPECT_TRUE(consumer().is_subscribed(topic));
    // The match is on the whole topic, not on a prefix: "1|F" does not find "1|FX|".
    EXPECT_FALSE(consumer().is_subscribed(""));
    EXPECT_FALSE(consumer().is_subscribed("1|F"));
    // The snapshot time-out falls due while the consumer goes down, or
    // after: either way it reaches nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    cp().destroy_consumer();
    // Compared with a count and not with zero, because the session has already produced events.
    // The recorder belongs to the fixture and can still be read here. The waits add up to 2.4
    // seconds, well past the one-second time-out.
    const size_t delivered = events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(delivered, events().size());
}

TEST_F(ConsumerSession, RequestFileFillsContentsOnlyOnSuccess) {
    // A marker value: the refused request must leave it untouched, and the successful one must
    // replace it, not append to it.
    std::string contents = "kept";
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "Must be logged in before requesting a file"),
              consumer().request_file("field_map.txt", contents));
    EXPECT_EQ("kept", contents);

    ASSERT_EQ(Error::NoError, cp().log_in());
    ASSERT_EQ(Error::NoError, consumer().request_file("field_map.txt", contents));
    std::ifstream served(feed_peer::BusSettings().dictionary_file);
    const std::string expected((std::istreambuf_iterator<char>(served)),
                               std::istreambuf_iterator<char>());
    // A file that could not be opened would read as empty, and the comparison below could then
    // pass on two empty strings.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, contents);
}
