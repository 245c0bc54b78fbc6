// The peer's outgoing frames: the worked example of the server-message
// format page byte for byte, and, as a second check, every message the peer
// builds read back by the consumer's own server-message factory.
#include <gtest/gtest.h>

#include <zmq_addon.hpp>

#include "feed_peer/PeerCrypto.h"
#include "feed_peer/PeerFrames.h"
#include "private/messages/ServerMessages.h"

namespace {

using namespace feed_peer;
namespace SM = Tervane::Quillora::ServerMessages;

// Frames are binary strings that may hold zero bytes, so the tests compare them as hex, which also
// keeps a failure message readable.
std::string hex(const std::string& bytes) {
    return feed_peer::to_hex(feed_peer::Bytes(bytes.begin(), bytes.end()));
}

TEST(PeerFrames, WorkedExampleOfTheFormatPage) {
    // The explicit length is needed because the literal begins with a zero byte: built from the
    // pointer alone, the string would end there and be empty.
    const std::string request_id("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
                                 16);
    // Midnight UTC on 1 January 2024, in nanoseconds since the Unix epoch.
    const std::int64_t ts = 1704067200000000000LL;
    Frames f = snapshot_complete("snap.0001", ts, request_id, 300);
    ASSERT_EQ(5u, f.size());
    // The header is nine bytes. In 0x12 the high nibble is version 1 and the low nibble type 2;
    // the other eight bytes are the timestamp, most significant byte first.
    EXPECT_EQ(
        "1217a610170165"
        "0000",
        hex(f[1]));
    EXPECT_EQ("00112233445566778899aabbccddeeff", hex(f[2]));
    EXPECT_EQ("736e61702e30303031", hex(f[3]));
    // The count is four bytes, low byte first: 300 is 0x012c, so 2c 01 00 00.
    EXPECT_EQ("2c010000", hex(f[4]));
    EXPECT_EQ("3930", hex(le16_frame(0x3039)));
}

// Rebuilds the frames as a ZeroMQ multipart message, lets the consumer's factory choose the class,
// then casts to the expected one. The result is null if parsing failed or another class was
// chosen, so callers assert on it before reading any field.
template <typename T>
std::shared_ptr<T> consumer_reads(const Frames& frames, SM::Source source) {
    zmq::multipart_t message;
    for (const std::string& frame : frames) message.addstr(frame);
    SM::ServerMessage::ptr parsed = SM::ServerMessage::build(message, source);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    // After a failure the cast of a null pointer simply yields null.
    EXPECT_TRUE(parsed) << hex(frames.size() > 1 ? frames[1] : frames[0]);
    return std::dynamic_pointer_cast<T>(parsed);
}

TEST(PeerFrames, ConsumerFactoryReadsEveryPeerMessage) {
    // The binary request id is 16 bytes, while the one-time topic is 36 characters of UUID text.
    // The IV and sealed topic are filler of one and two AES blocks; nothing here decrypts them,
    // only their sizes are compared.
    const std::string rid(16, '\x42');
    const std::string ott = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string iv(16, '\x07');
    const std::string sealed(32, '\x09');

    auto login = consumer_reads<SM::LoginResponse>(
        request_answer(ControlType::LOGIN_RESPONSE, rid, "OK", "LOGIN_SUCCESS"), SM::CONTROL);
    ASSERT_TRUE(login);
    EXPECT_EQ(0, login->get_type());
    EXPECT_FALSE(login->has_error());
    auto refused = consumer_reads<SM::RequestResponse>(
        request_answer(ControlType::REQUEST_RESPONSE, rid, CODE_NO_CONNECTION, "Session expired"),
        SM::CONTROL);
    ASSERT_TRUE(refused);
    EXPECT_EQ(CODE_NO_CONNECTION, refused->get_response_code());
    EXPECT_EQ("Session expired", refused->get_response_key());

    // Port 40123 is above 32767, so reading its two bytes as a signed number would give -25413 and
    // fail the check.
    auto permission = consumer_reads<SM::SubscribePermissionResponse>(
        subscribe_permission(rid, "OK", "SUBSCRIBE_PERMITTED", "1|FX|", 40123, iv, sealed),
        SM::CONTROL);
    ASSERT_TRUE(permission);
    EXPECT_EQ("1|FX|", permission->get_topic());
    EXPECT_EQ(40123, permission->get_port());
    EXPECT_EQ(iv.size(), permission->get_iv().size());
    EXPECT_EQ(sealed.size(), permission->get_one_time_topic().size());
    // A refusal has no port or sealed topic to offer. With 0 and empty frames the factory must
    // still produce the same class, with the error set, not null.
    auto denied = consumer_reads<SM::SubscribePermissionResponse>(
        subscribe_permission(rid, "NO", "No", "1|FX|", 0, "", ""), SM::CONTROL);
    ASSERT_TRUE(denied);
    EXPECT_TRUE(denied->has_error());

    auto subscribed = consumer_reads<SM::SubscribeResponse>(
        subscription_answer(ControlType::SUBSCRIBE_RESPONSE, ott, "OK", "SUBSCRIBE_SUCCESS",
                            "1|FX|"),
        SM::CONTROL);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ("1|FX|", subscribed->get_topic());
    EXPECT_EQ(ott, subscribed->get_one_time_topic());
    // The same builder makes both answers, so this checks that the control type alone changes the
    // class the consumer creates.
    ASSERT_TRUE(consumer_reads<SM::UnsubscribeResponse>(
        subscription_answer(ControlType::UNSUBSCRIBE_RESPONSE, ott, "OK", "x", "1|FX|"),
        SM::CONTROL));

    auto recovery_permission_msg = consumer_reads<SM::RecoveryPermissionResponse>(
        recovery_permission(rid, "OK", "RECOVERY_PERMITTED", "2|EQ|", iv, sealed), SM::CONTROL);
    ASSERT_TRUE(recovery_permission_msg);
    EXPECT_EQ("2|EQ|", recovery_permission_msg->get_topic());
    auto recovered = consumer_reads<SM::RecoveryResponse>(
        recovery_answer(rid, "OK", "RECOVERY_SUCCESS", "2|EQ|"), SM::CONTROL);
    ASSERT_TRUE(recovered);
    EXPECT_EQ("2|EQ|", recovered->get_topic());

    auto file = consumer_reads<SM::ConfigurationResponse>(
        configuration_answer(rid, "OK", "field_map.txt", "Configuration file", "A 1 INT\n"),
        SM::CONTROL);
    ASSERT_TRUE(file);
    EXPECT_EQ("A 1 INT\n", file->get_text());
    auto missing = consumer_reads<SM::ConfigurationResponse>(
        configuration_answer(rid, "CONFIGURATION_FAIL_NOT_FOUND", "k", "", ""), SM::CONTROL);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->has_error());

    auto bye = consumer_reads<SM::ForceDisconnect>(force_disconnect("maintenance"), SM::CONTROL);
    ASSERT_TRUE(bye);
    EXPECT_EQ("maintenance", bye->get_reason());
    ASSERT_TRUE(consumer_reads<SM::Heartbeat>(heartbeat_answer(rid), SM::CONTROL));

    // From here the source changes, since it is passed to the factory along with the frames:
    // snapshot endings are read as STREAMING and the recovery ending as RECOVERY.
    auto complete = consumer_reads<SM::SnapshotComplete>(snapshot_complete(ott, now_ns(), rid, 7),
                                                         SM::STREAMING);
    ASSERT_TRUE(complete);
    EXPECT_EQ(ott, complete->get_one_time_topic());
    EXPECT_EQ(7u, complete->get_message_count());
    auto failed = consumer_reads<SM::SnapshotError>(snapshot_error(ott, now_ns(), rid, "No data"),
                                                    SM::STREAMING);
    ASSERT_TRUE(failed);
    EXPECT_EQ("No data", failed->get_error_message());

    auto done =
        consumer_reads<SM::RecoveryComplete>(recovery_complete(ott, now_ns(), 9), SM::RECOVERY);
    ASSERT_TRUE(done);
    EXPECT_EQ(ott, done->get_topic());
    EXPECT_EQ(9u, done->get_expected_message_count());
}

}  // namespace
