// Server message handling on a running consumer without a feed: replies are
// built from their frames as the channels would receive them and handed to
// the consumer's server-message entry; the commands they answer are put in
// the pending map as the command thread would leave them. Covers matching
// replies to requests, mismatched and unknown replies, the subscription
// path (including a snapshot completion that overtakes the subscribe
// response, a replayed permission, the subscriber cap and a subscribe that
// times out after its grant), snapshot errors and recovery completion.
#include "private/subscriptions/ServerMessageHandler.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../channel_test_util.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/session/ConnectionInfo.h"
#include "private/subscriptions/SubscriptionCommands.h"

using namespace Tervane::Quillora;
using namespace channel_test;
namespace SM = Tervane::Quillora::ServerMessages;

namespace {

// Feeds hand-built server messages into a real consumer and checks the events, log lines and
// subscription state that follow. pending() registers a command as if it had been sent, the frame
// builders make the reply, and inject() passes it to the consumer. Handling is asynchronous, so a
// test waits with event_for(), event_of() or log.has(), and calls drain() before it claims that
// something did not happen. A subscription takes two replies: a permission matched by request id,
// which brings the one-time topic, and then a response matched by that one-time topic.
constexpr int WORKERS = 3;
const std::string OK = "OK";

// The 16 bytes of the id as they stand in a frame, not its text form with dashes.
std::string raw(const boost::uuids::uuid& id) { return std::string(id.begin(), id.end()); }

// Writes the number with its lowest byte first in width bytes: le(7001, 2) gives 59 1b in hex, and
// le(3, 4) gives 03 00 00 00. Higher bytes that do not fit are dropped.
std::string le(uint32_t value, size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

SM::ServerMessage::ptr build(SM::Source source, std::initializer_list<std::string> parts) {
    zmq::multipart_t message = frames(parts);
    return SM::ServerMessage::build(message, source);
}

// For control messages the caller lists just the parts after the header.
SM::ServerMessage::ptr control(uint8_t type, std::initializer_list<std::string> parts) {
    zmq::multipart_t message = frames(parts);
    // pushstr inserts at the front, so the header ends up ahead of the parts although it is added
    // last.
    message.pushstr(header(1, type));
    return SM::ServerMessage::build(message, SM::CONTROL);
}

// Holds a consumer with no feed behind it, the cipher of the imagined server, and the recorder in
// which the consumer's events land.
class ServerMessageHandlerTest : public ::testing::Test {
protected:
    LogLines log{vorn::VORN_LOG_INFO};
    SocketFactorySet factories = make_factories();
    qdx::EncryptionWrapper server_cryptor;
    Recorder<Event> events;
    std::unique_ptr<ZQConsumerImpl> consumer;

    void SetUp() override {
        // Both ends get the same key, without a handshake, so that one-time topics encrypted by
        // server_cryptor can be decrypted by the consumer.
        const qdx::EncryptionWrapper::key_type key(32, 0x5a);
        server_cryptor.set_key(key);
        consumer = std::make_unique<ZQConsumerImpl>(1000);
        consumer->conn_info().m_cryptor.set_key(key);
        // The handler is in place before init() starts the consumer, so no event can come before
        // there is somewhere to record it.
        consumer->set_event_handler(&ServerMessageHandlerTest::on_event, this);
        consumer->init(WORKERS, factories);
    }
    // The consumer's callbacks hold a pointer to this fixture, so it is taken down here, while the
    // recorder and the log still exist.
    void TearDown() override { consumer.reset(); }

    static void on_event(const Event& event, void* closure) {
        // closure is the this pointer given at registration; a static function is needed because
        // the handler is a plain function with a context pointer.
        static_cast<ServerMessageHandlerTest*>(closure)->events.add(event);
    }

    // An asynchronous command waiting for its reply, as the command thread
    // leaves one after its handler.
    Command::ptr pending(Command::Type type, const std::vector<boost::any>& args,
                         const std::map<std::string, std::string>& results = {}) {
        auto cmd = std::make_shared<Command>();
        cmd->init(type, args, true, consumer->timer_manager(), 0,
                  EventHandler{&ServerMessageHandlerTest::on_event, this});
        // These values come back in the command's event, for example "RequestFiles" in the log-in
        // test, so they have to be there before the command can be answered.
        for (const auto& r : results) cmd->m_results[r.first] = r.second;
        EXPECT_TRUE(consumer->engine().add_pending_command(cmd));
        return cmd;
    }
    // The arguments ask for a required snapshot and delayed data, and the results carry the same
    // choice as text. A subscription made this way has a snapshot to wait for.
    Command::ptr pending_subscribe(const std::string& topic) {
        return pending(Command::SUBSCRIBE,
                       {topic, ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::DELAYED},
                       {{"Topic", topic}, {"SnapshotMode", "1"}, {"DataMode", "1"}});
    }

    void inject(const SM::ServerMessage::ptr& message) {
        // A frame set that does not parse gives a null message. The assertion then leaves inject()
        // only, not the calling test, which goes on and fails in its next wait.
        ASSERT_TRUE(message);
        consumer->server_messages().on_server_message(message);
    }

    // The one-time topic encrypted under the session key: (IV, ciphertext).
    std::pair<std::string, std::string> encrypted(const std::string& one_time_topic) {
        qdx::EncryptionWrapper::data_type cipher;
        qdx::EncryptionWrapper::key_type iv;
        std::string error;
        // The IV is filled in by encrypt() and has to travel with the ciphertext, which is why the
        // two are returned together.
        EXPECT_EQ(0u, server_cryptor.encrypt(one_time_topic, cipher, iv, error)) << error;
        return {std::string(iv.begin(), iv.end()), std::string(cipher.begin(), cipher.end())};
    }
    // The grant is found by the request id in its first frame. The port goes in as two bytes, and
    // the one-time topic goes in encrypted, as IV and ciphertext; the default port lets several
    // topics share a subscriber.
    SM::ServerMessage::ptr permission(const Command::ptr& cmd, const std::string& topic,
                                      const std::string& one_time_topic, uint16_t port = 7001) {
        const auto ott = encrypted(one_time_topic);
        return control(
            SM::SUBSCRIBE_PERMISSION_RESPONSE,
            {raw(cmd->m_id), OK, "SUBSCRIBE_PERMITTED", topic, le(port, 2), ott.first, ott.second});
    }
    // Carries the one-time topic in place of a request id, so it can be matched only after a
    // permission has tied that topic to a request.
    SM::ServerMessage::ptr subscribe_response(const std::string& topic,
                                              const std::string& one_time_topic) {
        return control(SM::SUBSCRIBE_RESPONSE, {one_time_topic, OK, "SUBSCRIBE_SUCCESS", topic});
    }
    static SM::ServerMessage::ptr snapshot_complete(const std::string& one_time_topic,
                                                    uint32_t count) {
        // The one-time topic appears twice, as the leading frame and again in the body, and count
        // is the number of snapshot messages in four bytes.
        return build(SM::STREAMING, {one_time_topic, header(1, SM::SNAPSHOT_COMPLETE),
                                     std::string(16, '\0'), one_time_topic, le(count, 4)});
    }

    // The event of the command, or a STOP event with an error when none came.
    Event event_for(const Command::ptr& cmd) {
        const std::string id = boost::uuids::to_string(cmd->m_id);
        Event found;
        // Searches from the first recorded event, so it also finds one that arrived before the
        // call, and matches by command id, which keeps events of other commands out.
        EXPECT_TRUE(events.wait_for_match(
            0, [&](const Event& e) { return e.id() == id; }, found))
            << "no event for " << Command::to_string(cmd->m_type);
        return found;
    }
    // Returns the first event of the type at or after from. With the default of 0 an older event
    // of that type would be found again, so a test expecting a second one has to pass a start.
    Event event_of(Event::EventType type, size_t from = 0) {
        Event found;
        EXPECT_TRUE(events.wait_for_match(
            from, [&](const Event& e) { return e.type() == type; }, found))
            << "no event of type " << Event::to_string(type);
        return found;
    }
    size_t count_of(Event::EventType type) {
        size_t n = 0;
        for (const Event& e : events.values()) n += e.type() == type;
        return n;
    }
    // Everything queued before it has been handled once this line shows.
    void drain() {
        // Uses a log-in reply for an id nobody asked for. It is queued behind the earlier messages
        // and produces one log line with its own id, so seeing that line means the queue was
        // worked off up to here. The reply makes no event, so counts stay right.
        const boost::uuids::uuid marker = Command::generate_uuid();
        inject(control(SM::LOGIN_RESPONSE, {raw(marker), OK, "LOGIN_SUCCESS"}));
        ASSERT_TRUE(log.has("for id " + boost::uuids::to_string(marker)));
    }
};

TEST_F(ServerMessageHandlerTest, LoginResponseFailsOrCompletesTheLogIn) {
    const Command::ptr refused = pending(Command::LOGIN, {false}, {{"RequestFiles", "0"}});
    // A code other than OK fails the command; the event's text joins the code and the reason,
    // giving "LOGIN_FAIL: BAD_USER".
    inject(control(SM::LOGIN_RESPONSE, {raw(refused->m_id), "LOGIN_FAIL", "BAD_USER"}));
    const Event failed = event_for(refused);
    EXPECT_EQ(Event::LOGIN, failed.type());
    EXPECT_EQ(Error(Error::ZQ_E_PROTOCOL, "Unable to log in,LOGIN_FAIL: BAD_USER"), failed.error());
    EXPECT_FALSE(consumer->logged_in());

    const Command::ptr login = pending(Command::LOGIN, {false}, {{"RequestFiles", "0"}});
    inject(control(SM::LOGIN_RESPONSE, {raw(login->m_id), OK, "LOGIN_SUCCESS"}));
    const Event done = event_for(login);
    EXPECT_EQ(Error::NoError, done.error());
    // The value stored when the command was made pending comes back in its event.
    EXPECT_EQ("0", done.get_value("RequestFiles"));
    EXPECT_TRUE(consumer->logged_in());
    EXPECT_TRUE(log.has("Login successful"));
}

TEST_F(ServerMessageHandlerTest, MismatchedRepliesFailTheirCommandAndTheThreadGoesOn) {
    // A log-in reply naming a subscribe does not log the session in.
    const Command::ptr subscribe = pending_subscribe("ABC|");
    // The id belongs to a known request, but of another type. The request is failed with a
    // protocol error, and the session must not count as logged in on the strength of it.
    inject(control(SM::LOGIN_RESPONSE, {raw(subscribe->m_id), OK, "LOGIN_SUCCESS"}));
    const Event not_login = event_for(subscribe);
    EXPECT_EQ(Event::SUBSCRIBE, not_login.type());
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, not_login.error().code());
    EXPECT_FALSE(consumer->logged_in());

    // A subscribe permission naming a file request: its arguments are not a
    // subscribe's.
    const Command::ptr file =
        pending(Command::REQUEST_FILE, {std::string("a.txt")}, {{"Filename", "a.txt"}});
    // Same rule for a grant: the file request is ended and no subscription is made for the topic
    // named in the reply.
    inject(permission(file, "ABC|", ott('a')));
    const Event not_subscribe = event_for(file);
    EXPECT_EQ(Event::REQUEST_FILE, not_subscribe.type());
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, not_subscribe.error().code());
    EXPECT_FALSE(consumer->is_subscribed("ABC|"));

    // The command thread still serves.
    const Command::ptr login = pending(Command::LOGIN, {true}, {{"RequestFiles", "0"}});
    // A log-in that completes after the two mismatches shows that neither of them stopped the
    // thread that handles commands.
    inject(control(SM::LOGIN_RESPONSE, {raw(login->m_id), OK, "LOGIN_SUCCESS"}));
    EXPECT_EQ(Error::NoError, event_for(login).error());
}

TEST_F(ServerMessageHandlerTest, RepliesForUnknownRequestsAreDropped) {
    const boost::uuids::uuid unknown = Command::generate_uuid();
    inject(control(SM::LOGIN_RESPONSE, {raw(unknown), OK, "LOGIN_SUCCESS"}));
    // The number after "Received" is the message type: 0 for this log-in reply, and 1 for a logout
    // reply.
    EXPECT_TRUE(log.has("Received 0 for id " + boost::uuids::to_string(unknown) +
                        ", but no request with that id exists"));
    // Without a log line: a heartbeat given up on, a logout nobody waits for.
    inject(control(SM::HEARTBEAT, {raw(Command::generate_uuid())}));
    inject(control(SM::LOGOUT_RESPONSE, {raw(SM::NIL_UUID), OK, "LOGOUT_SUCCESS"}));
    // The absence of lines and events means something only after the messages above have been
    // handled.
    drain();
    EXPECT_TRUE(log.lacks("Received 15 for id"));
    EXPECT_TRUE(log.lacks("Received 1 for id"));
    EXPECT_TRUE(events.values().empty());
}

// Closing a connection sends a logout and unsubscribes without a command
// waiting; their answers are expected until the next connect.
TEST_F(ServerMessageHandlerTest, AnswersToAClosingConnectionAreDroppedQuietly) {
    const boost::uuids::uuid logout = Command::generate_uuid();
    const std::string logout_text = boost::uuids::to_string(logout);
    // Posted to the engine ahead of the replies, so the expected logout id and one-time topic are
    // registered by the time the replies are looked at.
    consumer->engine().post(
        [&] { consumer->server_messages().expect_closing_answers(logout, {ott('c')}); });
    inject(control(SM::UNSUBSCRIBE_RESPONSE, {ott('c'), OK, "UNSUBSCRIBE_SUCCESS", "ABC|"}));
    inject(control(SM::LOGOUT_RESPONSE, {raw(logout), OK, "LOGOUT_SUCCESS"}));
    EXPECT_TRUE(log.has("Logged out of the closed connection, request id: " + logout_text));
    EXPECT_TRUE(log.has("Ignoring a response for " + ott('c')));
    drain();
    // An expected answer must avoid both the unknown-request line and the event for an unexpected
    // unsubscribe.
    EXPECT_TRUE(log.lacks("Received 1 for id " + logout_text));
    EXPECT_TRUE(log.lacks("but there is no pending request"));
    EXPECT_TRUE(events.values().empty());

    // After a new connect the same answers are unexpected again.
    consumer->engine().post([&] {
        // Registering and forgetting in one posted step leaves the state that follows a new
        // connect, with no reply able to come between the two.
        consumer->server_messages().expect_closing_answers(logout, {ott('d')});
        consumer->server_messages().forget_closing_answers();
    });
    inject(control(SM::LOGOUT_RESPONSE, {raw(logout), OK, "LOGOUT_SUCCESS"}));
    EXPECT_TRUE(
        log.has("Received 1 for id " + logout_text + ", but no request with that id exists"));
    inject(control(SM::UNSUBSCRIBE_RESPONSE, {ott('d'), OK, "UNSUBSCRIBE_SUCCESS", "ABC|"}));
    // An unsubscribe reply that nobody expects becomes an event of its own with this code, while
    // the unexpected logout only gets a log line.
    EXPECT_EQ(Error::ZQ_E_UNEXPECTED_UNSUBSCRIBE, event_of(Event::UNSUBSCRIBE).error().code());
}

TEST_F(ServerMessageHandlerTest, MalformedCommandsAreLoggedAndTheThreadGoesOn) {
    // A server-message command that carries no message.
    auto bad = std::make_shared<Command>();
    // The argument is a string where the handler needs a message, so reading it fails inside the
    // handler and has to be caught there.
    bad->init(Command::SERVER_MESSAGE, {std::string("not a message")}, true,
              consumer->timer_manager(), 0, EventHandler{});
    consumer->engine().enqueue(bad);
    EXPECT_TRUE(log.has("8 handling SERVER_MESSAGE: Bad argument to handle_control_message: "));
    // A worker's acknowledgement for a topic nobody subscribed to.
    consumer->subscriptions().on_snapshot_complete_ack("NOPE|", 4, Error());
    EXPECT_TRUE(log.has(
        "8 handling SNAPSHOT_COMPLETE_ACK: Recevied snapshot complete ack for topic NOPE|, but "
        "no subscription exists for that topic"));
    // Works only if the command thread survived both failures, and then shows that neither made an
    // event.
    drain();
    EXPECT_TRUE(events.values().empty());
}

TEST_F(ServerMessageHandlerTest, RequestAndConfigurationResponses) {
    const Command::ptr recover =
        pending(Command::RECOVER, {std::string("T|"), time_t(1), time_t(2), ZQConsumer::LIVE});
    // A refused request ends its command with the code and the text joined by a colon.
    inject(control(SM::REQUEST_RESPONSE,
                   {raw(recover->m_id), "REQUEST_FAIL_NOT_LOGGED_IN", "Not logged in"}));
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "REQUEST_FAIL_NOT_LOGGED_IN: Not logged in"),
              event_for(recover).error());

    const Command::ptr missing =
        pending(Command::REQUEST_FILE, {std::string("nofile.txt")}, {{"Filename", "nofile.txt"}});
    // An empty last frame goes with a failure code. The event gets the not-found error and no
    // "Contents" at all, so a missing file can be told from an empty one.
    inject(control(SM::CONFIGURATION_RESPONSE,
                   {raw(missing->m_id), "CONFIGURATION_FAIL_NOT_FOUND", "nofile.txt", ""}));
    const Event not_found = event_for(missing);
    EXPECT_EQ(Error(Error::ZQ_E_NOT_FOUND,
                    "Unable to request nofile.txt, CONFIGURATION_FAIL_NOT_FOUND: nofile.txt"),
              not_found.error());
    EXPECT_FALSE(not_found.has_value("Contents"));

    const Command::ptr found =
        pending(Command::REQUEST_FILE, {std::string("map.txt")}, {{"Filename", "map.txt"}});
    // On success the file's text is in the last frame and reaches the caller unchanged as
    // "Contents", next to the "Filename" stored with the command.
    inject(control(SM::CONFIGURATION_RESPONSE,
                   {raw(found->m_id), OK, "map.txt", "field map", "A 1 INT\n"}));
    const Event contents = event_for(found);
    EXPECT_EQ(Error::NoError, contents.error());
    EXPECT_EQ("A 1 INT\n", contents.get_value("Contents"));
    EXPECT_EQ("map.txt", contents.get_value("Filename"));
}

TEST_F(ServerMessageHandlerTest, SubscribeResponseWithoutRequestBecomesASubscribeEvent) {
    // No permission was ever given for this one-time topic, so there is no command to complete.
    // The reply is still reported, as a subscribe event built from the topic alone.
    inject(subscribe_response("NOPE|", ott('n')));
    const Event unexpected = event_of(Event::SUBSCRIBE);
    EXPECT_EQ(Error(Error::ZQ_E_UNEXPECTED_SUBSCRIBE,
                    "Received subscribe_response for NOPE|, but there is no pending request "
                    "for that topic"),
              unexpected.error());
    EXPECT_EQ("NOPE|", unexpected.get_value("Topic"));
    // Both modes come from the request's stored results, and here there is no request to take them
    // from.
    EXPECT_FALSE(unexpected.has_value("SnapshotMode"));
    EXPECT_FALSE(unexpected.has_value("DataMode"));
}

TEST_F(ServerMessageHandlerTest, SnapshotCompleteAheadOfTheSubscribeResponseIsKept) {
    const std::string topic = "ABC|";
    const std::string one_time_topic = ott('a');
    const Command::ptr subscribe = pending_subscribe(topic);
    inject(permission(subscribe, topic, one_time_topic));
    // Waits until the grant is in effect, because the one-time topic is unknown before that and
    // the completions below would have nothing to belong to.
    ASSERT_TRUE(log.has("Created new subscriber on port 7001"));
    // Every worker has seen the snapshot's end before the subscribe response.
    for (int i = 0; i < WORKERS; ++i) inject(snapshot_complete(one_time_topic, 0));
    drain();
    // The end of the snapshot is held back: the user must not hear of it before hearing that the
    // subscription succeeded.
    EXPECT_TRUE(events.values().empty());
    EXPECT_TRUE(log.lacks("not waiting on snapshots"));

    // Completes the subscribe and releases the completion that was kept, so two events follow from
    // this one message.
    inject(subscribe_response(topic, one_time_topic));
    const Event subscribed = event_for(subscribe);
    EXPECT_EQ(Event::SUBSCRIBE, subscribed.type());
    EXPECT_EQ(Error::NoError, subscribed.error());
    EXPECT_EQ(topic, subscribed.get_value("Topic"));
    EXPECT_TRUE(log.has("Subscribed to 'ABC|'"));

    const Event complete = event_of(Event::SNAPSHOT_COMPLETE);
    EXPECT_EQ(Error::NoError, complete.error());
    EXPECT_EQ(topic, complete.get_value("Topic"));
    EXPECT_EQ("0", complete.get_value("SnapshotCount"));
    EXPECT_TRUE(consumer->is_subscribed(topic));

    // The same topic granted again is refused; the first stays.
    const Command::ptr again = pending_subscribe(topic);
    // The second grant has a new one-time topic but the same topic, and it is the topic that must
    // be unique.
    inject(permission(again, topic, ott('b')));
    EXPECT_EQ(Error(Error::ZQ_E_EXISTS, "Pending or active subscription for ABC| already exists"),
              event_for(again).error());
    EXPECT_TRUE(consumer->is_subscribed(topic));

    // Another topic on the same port shares its subscriber.
    const Command::ptr other = pending(
        Command::SUBSCRIBE, {std::string("DEF|"), ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE});
    // permission() uses port 7001 again by default, so the subscriber made for the first topic has
    // to serve this one as well.
    inject(permission(other, "DEF|", ott('d')));
    inject(subscribe_response("DEF|", ott('d')));
    EXPECT_EQ(Error::NoError, event_for(other).error());
    EXPECT_TRUE(consumer->is_subscribed("DEF|"));
    size_t created = 0;
    for (const std::string& line : log.lines())
        created += line.find("Created new subscriber on port") != std::string::npos;
    EXPECT_EQ(1u, created);
}

TEST_F(ServerMessageHandlerTest, SnapshotErrorFromEveryWorkerGivesOneEvent) {
    const std::string topic = "XYZ|";
    const std::string one_time_topic = ott('x');
    const Command::ptr subscribe = pending_subscribe(topic);
    inject(permission(subscribe, topic, one_time_topic));
    inject(subscribe_response(topic, one_time_topic));
    EXPECT_EQ(Error::NoError, event_for(subscribe).error());

    // Sends as many copies as there are workers, since each of them reports the error, and the
    // user must get one event from the 3.
    for (int i = 0; i < WORKERS; ++i)
        inject(build(SM::STREAMING, {one_time_topic, header(1, SM::SNAPSHOT_ERROR),
                                     std::string(16, '\0'), one_time_topic, "no data"}));
    const Event failed = event_of(Event::SNAPSHOT_COMPLETE);
    EXPECT_EQ(Error(Error::ZQ_E_PROTOCOL, "Failed to receive snapshots for XYZ|: no data"),
              failed.error());
    EXPECT_EQ(topic, failed.get_value("Topic"));
    EXPECT_EQ("0", failed.get_value("SnapshotCount"));
    // The other copies and the workers' acknowledgements end silently.
    drain();
    // Handling the copies can queue acknowledgements behind the first marker, so a second marker
    // is needed to get past those too before counting.
    drain();
    EXPECT_EQ(1u, count_of(Event::SNAPSHOT_COMPLETE));
}

TEST_F(ServerMessageHandlerTest, RecoveryCompleteReportsTheCountsAndForgetsTheRecovery) {
    const std::string topic = "1|FUT|USD|ES|";
    const std::string one_time_topic = "0f0e0d0c-0b0a-0908-0706-050403020100";
    const Command::ptr recover =
        pending(Command::RECOVER, {topic, time_t(1), time_t(2), ZQConsumer::LIVE});
    // The permission carries the one-time topic encrypted; the completion below names it in plain
    // text, and the consumer has to connect the two.
    const auto ott_bytes = encrypted(one_time_topic);
    inject(control(SM::RECOVERY_PERMISSION_RESPONSE, {raw(recover->m_id), OK, "RECOVERY_PERMITTED",
                                                      topic, ott_bytes.first, ott_bytes.second}));
    inject(control(SM::RECOVERY_RESPONSE, {raw(recover->m_id), OK, "RECOVERY_SUCCESS", topic}));
    EXPECT_EQ(Error::NoError, event_for(recover).error());
    EXPECT_TRUE(log.has("Subscribed to " + topic + " for recovery"));

    // The frame says 3 messages were sent. The cast is needed to set the number received, which is
    // not part of the frame, to 2, so the two disagree by one.
    auto short_by_one = std::dynamic_pointer_cast<SM::RecoveryComplete>(
        build(SM::RECOVERY, {one_time_topic, header(1, SM::RECOVERY_COMPLETE), le(3, 4)}));
    ASSERT_TRUE(short_by_one);
    short_by_one->set_actual_message_count(2);
    inject(short_by_one);
    const Event complete = event_of(Event::RECOVERY_COMPLETE);
    EXPECT_EQ(Error(Error::ZQ_E_PROTOCOL, "Received 2 recovery messages for " + topic + " (" +
                                              one_time_topic + "), but was expecting 3"),
              complete.error());
    EXPECT_EQ(topic, complete.get_value("Topic"));
    // The event reports the number that arrived, not the number announced.
    EXPECT_EQ("2", complete.get_value("MessageCount"));

    // The same message again finds no recovery, because the first one removed it even though it
    // ended in an error. No second event may follow.
    inject(short_by_one);
    EXPECT_TRUE(log.has("Received recovery_complete for topic " + one_time_topic +
                        ", but that topic is not known"));
    EXPECT_EQ(1u, count_of(Event::RECOVERY_COMPLETE));
}

// A refused recovery (its RECOVERY_RESPONSE carries an error and the plain
// topic) is found by its request: the recovery is forgotten with its
// watch, so no time-out follows, and a late completion is unknown.
TEST_F(ServerMessageHandlerTest, RefusedRecoveryIsForgottenWithItsWatch) {
    // Set before the recovery is permitted, so that its watch runs for one second and the test can
    // outwait it.
    consumer->settings().recovery_timeout_sec(1);
    const std::string topic = "1|FUT|USD|NQ|";
    const std::string one_time_topic = "1f1e1d1c-1b1a-1918-1716-151413121110";
    const Command::ptr recover =
        pending(Command::RECOVER, {topic, time_t(1), time_t(2), ZQConsumer::LIVE});
    const auto ott_bytes = encrypted(one_time_topic);
    inject(control(SM::RECOVERY_PERMISSION_RESPONSE, {raw(recover->m_id), OK, "RECOVERY_PERMITTED",
                                                      topic, ott_bytes.first, ott_bytes.second}));
    // Names the request id and the plain topic but not the one-time topic, so the recovery has to
    // be found through its request.
    inject(control(SM::RECOVERY_RESPONSE,
                   {raw(recover->m_id), "RECOVERY_FAIL", "NOT_ENTITLED", topic}));
    EXPECT_EQ(Error(Error::ZQ_E_ACCESS, "RECOVERY_FAIL: NOT_ENTITLED"), event_for(recover).error());
    EXPECT_TRUE(log.has("Unable to complete recovery for topic " + topic +
                        ": RECOVERY_FAIL: NOT_ENTITLED"));

    // Past the recovery time-out: nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // 1.5 seconds have passed against a time-out of one, so a watch left behind would have fired
    // and made an event.
    drain();
    EXPECT_EQ(0u, count_of(Event::RECOVERY_COMPLETE));
    // Says 0 messages, which would be a correct completion if the recovery were still known. Being
    // dropped therefore shows that it was forgotten.
    inject(build(SM::RECOVERY, {one_time_topic, header(1, SM::RECOVERY_COMPLETE), le(0, 4)}));
    drain();
    EXPECT_TRUE(log.has("Received recovery_complete for topic " + one_time_topic +
                        ", but that topic is not known"));
    EXPECT_EQ(0u, count_of(Event::RECOVERY_COMPLETE));
}

TEST_F(ServerMessageHandlerTest, ReplayedPermissionIsIgnoredAndTheResponseCompletesTheRequest) {
    const std::string topic = "ABC|";
    const Command::ptr subscribe = pending_subscribe(topic);
    inject(permission(subscribe, topic, ott('a')));
    // A replay, or one naming another one-time topic: the request has its grant.
    inject(permission(subscribe, topic, ott('a')));
    // Differs from the first grant in both one-time topic and port. Accepting it would move the
    // request to another subscriber, so it must be ignored like the exact replay.
    inject(permission(subscribe, topic, ott('b'), 7002));
    const std::string ignored = "Ignoring subscribe permission for ABC| with id " +
                                boost::uuids::to_string(subscribe->m_id) +
                                ": that request was granted already (ABC| on port 7001)";
    drain();
    size_t warnings = 0;
    for (const std::string& line : log.lines()) warnings += line.find(ignored) != std::string::npos;
    // One warning for each of the two later grants, both naming port 7001, the one granted first.
    EXPECT_EQ(2u, warnings);
    EXPECT_TRUE(events.values().empty());
    EXPECT_TRUE(log.lacks("Created new subscriber on port 7002"));

    // The first one-time topic still completes the request, so the ignored grants have not
    // replaced it.
    inject(subscribe_response(topic, ott('a')));
    EXPECT_EQ(Error::NoError, event_for(subscribe).error());
    EXPECT_TRUE(consumer->is_subscribed(topic));
}

TEST_F(ServerMessageHandlerTest, GrantOnAPortPastTheSubscriberCapFailsOnlyItsRequest) {
    // Lowered before the first grant, so that grant takes the single place.
    consumer->settings().max_subscribers(1);
    const Command::ptr first = pending_subscribe("ABC|");
    inject(permission(first, "ABC|", ott('a'), 7001));
    const Command::ptr refused = pending_subscribe("DEF|");
    // Needs a subscriber on a second port, which would be number 2 of 1 allowed. The request fails
    // with a limit error and leaves no subscription behind.
    inject(permission(refused, "DEF|", ott('d'), 7002));
    EXPECT_EQ(Error(Error::ZQ_E_LIMIT,
                    "Unable to subscribe to DEF| on port 7002: the consumer has reached its "
                    "limit of 1 subscribers (max_subscribers)"),
              event_for(refused).error());
    EXPECT_FALSE(consumer->is_subscribed("DEF|"));
    EXPECT_TRUE(log.lacks("Created new subscriber on port 7002"));

    // The port that has its subscriber takes further grants; the first
    // request goes on.
    const Command::ptr shared = pending_subscribe("GHI|");
    // The cap counts subscribers, not topics: port 7001 already has one, so a further topic there
    // adds none.
    inject(permission(shared, "GHI|", ott('g'), 7001));
    inject(subscribe_response("ABC|", ott('a')));
    inject(subscribe_response("GHI|", ott('g')));
    EXPECT_EQ(Error::NoError, event_for(first).error());
    EXPECT_EQ(Error::NoError, event_for(shared).error());
    EXPECT_TRUE(consumer->is_subscribed("ABC|"));
    EXPECT_TRUE(consumer->is_subscribed("GHI|"));
}

TEST_F(ServerMessageHandlerTest, GrantedSubscribeThatTimesOutIsDroppedAndItsAnswersIgnored) {
    const std::string topic = "ABC|";
    const Command::ptr subscribe = pending_subscribe(topic);
    // Has to be set before wait_until_completed(), which starts the time-out with it.
    subscribe->m_timeout = 1;
    consumer->engine().wait_until_completed(subscribe);  // arms the time-out
    inject(permission(subscribe, topic, ott('a')));
    drain();
    // Already true after the grant, before any subscribe response. A time-out therefore has
    // something to take back.
    EXPECT_TRUE(consumer->is_subscribed(topic));

    // The subscribe response is withheld on purpose, so the time-out is what ends the command.
    EXPECT_EQ(Error(Error::ZQ_E_TIMEOUT, "Timed out in SUBSCRIBE"), event_for(subscribe).error());
    ASSERT_TRUE(
        log.has("Dropped the subscription to ABC| (" + ott('a') + "): its SUBSCRIBE timed out"));
    // Checked after the log line of the drop has appeared, because the time-out event alone does
    // not show that the subscription is gone.
    EXPECT_FALSE(consumer->is_subscribed(topic));

    // The late answers to the grant and to its giving up change nothing.
    inject(subscribe_response(topic, ott('a')));
    inject(control(SM::UNSUBSCRIBE_RESPONSE, {ott('a'), OK, "UNSUBSCRIBE_SUCCESS", topic}));
    drain();
    // The one event is the time-out: the late success and the unsubscribe reply add neither an
    // event nor a subscription, and no unexpected-unsubscribe error.
    EXPECT_EQ(1u, events.values().size());
    EXPECT_TRUE(log.lacks("Subscribed to 'ABC|'"));
    EXPECT_FALSE(consumer->is_subscribed(topic));
    // And the topic can be asked for again.
    const Command::ptr again = pending_subscribe(topic);
    // Uses a new one-time topic, as the old one still stands for the request that was given up.
    inject(permission(again, topic, ott('b')));
    inject(subscribe_response(topic, ott('b')));
    EXPECT_EQ(Error::NoError, event_for(again).error());
    EXPECT_TRUE(consumer->is_subscribed(topic));
}

}  // namespace
