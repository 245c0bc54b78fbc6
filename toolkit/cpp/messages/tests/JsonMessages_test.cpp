// Client JSON messages: exact texts written, escaping, and the reader's
// refusals and type checks.
#include "private/messages/JsonMessages.h"

#include <gtest/gtest.h>

using namespace Tervane::Quillora::JsonMessages;
using Tervane::Quillora::Error;
using Tervane::Quillora::ZQConsumer;

namespace {

// The envelope with the message's own stamp.
std::string envelope(const JsonMessage& m) {
    // Left without the closing brace so that each test can append its own members. The stamp is
    // taken from the message because it differs from run to run.
    return "{\"message_type\":\"" + m.m_message_type +
           "\",\"protocol_version\":2,\"message_timestamp\":\"" + m.m_message_timestamp + "\"";
}

}  // namespace

// Compares whole texts, so member order, spacing and the quoting of values are all fixed by this
// test.
TEST(JsonMessages, WritesExactTexts) {
    const SubscribeRequest sub("A.B.C", ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE);
    EXPECT_EQ(
        sub.json_string(),
        envelope(sub) + ",\"topic\":\"A.B.C\",\"snapshot_required\":\"Y\",\"data_mode\":\"RT\"}");
    // An empty topic is still written as a member, not left out.
    const SubscribeRequest dflt;
    EXPECT_EQ(
        dflt.json_string(),
        envelope(dflt) + ",\"topic\":\"\",\"snapshot_required\":\"N\",\"data_mode\":\"CANNED\"}");
    // A mode outside the enumeration gives an empty text instead of failing.
    EXPECT_EQ(SubscribeRequest("t", ZQConsumer::NO_SNAPSHOT, static_cast<DataMode>(9)).m_data_mode,
              "");
    // The in-house member is written only after it is set to true; before that the text is the
    // bare envelope.
    EndpointsRequest ep;
    EXPECT_EQ(ep.json_string(), envelope(ep) + "}");
    ep.set_inhouse(true);
    EXPECT_EQ(ep.json_string(), envelope(ep) + ",\"inhouse_request\":true}");
    const LoginRequest login;
    EXPECT_EQ(login.json_string(), envelope(login) + "}");
    EXPECT_EQ(LogoutRequest().m_message_type, "logout_request");
    EXPECT_EQ(Tervane::Quillora::JsonMessages::Heartbeat().m_message_type, "heartbeat");
    // Epochs and sequence numbers go out as JSON strings, zero and negative values included.
    const TimeRecoveryRequest tr("T", 0, -5, ZQConsumer::DELAYED);
    EXPECT_EQ(
        tr.json_string(),
        envelope(tr) +
            ",\"topic\":\"T\",\"start_epoch\":\"0\",\"end_epoch\":\"-5\",\"data_mode\":\"DL\"}");
    const SequenceRecoveryRequest sr("T", "tok", -1, 7);
    EXPECT_EQ(
        sr.json_string(),
        envelope(sr) +
            ",\"topic\":\"T\",\"auth_token\":\"tok\",\"begin_seq\":\"-1\",\"end_seq\":\"7\"}");
    const AuthenticationRequest auth("00ff", "abcd");
    EXPECT_EQ(auth.json_string(), envelope(auth) + ",\"iv\":\"00ff\",\"payload\":\"abcd\"}");
    const ConfigurationRequest cfg("field_map.txt");
    EXPECT_EQ(cfg.json_string(), envelope(cfg) + ",\"key\":\"field_map.txt\"}");
    const PublicKeyMessage pk("04ab");
    EXPECT_EQ(pk.json_string(), envelope(pk) + ",\"public_key\":\"04ab\",\"error\":\"\"}");
    // Only one member is set, which shows that the empty ones are written too.
    EndpointsResponse er;
    er.m_broadcast_host = "h";
    EXPECT_EQ(
        er.json_string(),
        envelope(er) +
            ",\"broadcast_host\":\"h\",\"broadcast_control\":\"\",\"broadcast_recovery\":\"\","
            "\"otp_auth_host\":\"\",\"otp_auth_service\":\"\",\"tarn_auth_host\":\"\","
            "\"tarn_auth_service\":\"\"}");
}

TEST(JsonMessages, TimestampIsFifteenCharacters) {
    const LoginRequest a;
    // Must hold before index 8 is read: eight characters, the 'T', then six more.
    ASSERT_EQ(a.m_message_timestamp.size(), 15u);
    EXPECT_EQ(a.m_message_timestamp[8], 'T');
}

TEST(JsonMessages, EscapesValuesAndStopsAtNul) {
    // Seven characters, among them a quote, a backslash, a line feed and a brace. The brace needs
    // no escape and must not end the object when read back.
    const UnsubscribeRequest u(std::string("a\"b\\c\n}", 7));
    EXPECT_EQ(u.json_string(), envelope(u) + ",\"topic\":\"a\\\"b\\\\c\\n}\"}");
    // Parsing the written text has to undo the escaping exactly.
    UnsubscribeRequest back("");
    ASSERT_EQ(back.parse(u.json_string()).code(), 0);
    EXPECT_EQ(back.m_topic, u.m_topic);
    // The explicit length 5 keeps the zero byte in the string; only "ab" in front of it is
    // written.
    const ConfigurationRequest nul(std::string("ab\0cd", 5));
    EXPECT_EQ(nul.json_string(), envelope(nul) + ",\"key\":\"ab\"}");
}

TEST(JsonMessages, ParseRefusesWhatIsNotOneObject) {
    // An array, an empty text, a second object after the first, a truncated object and a bare
    // string.
    for (const char* text : {"[1,2]", "", "{\"error\":\"x\"} {}", "{\"error\":", "\"s\""}) {
        KeyExchangeComplete k;
        // Set beforehand to show that a refused text leaves the members as they were, even where
        // it holds a complete object with an "error" member.
        k.m_error = "kept";
        const Error r = k.parse(text);
        EXPECT_EQ(r.code(), 8) << text;
        EXPECT_EQ(r.description(), std::string("Could not parse json message: ") + text);
        EXPECT_EQ(k.m_error, "kept");
    }
}

TEST(JsonMessages, ParseTakesMembersOfTheRightType) {
    AuthenticationResponse a;
    // A member of the wrong type is passed over without an error: the version given as text stays
    // 2 and the numeric error stays empty. The unknown member "other" is ignored as well.
    const Error r = a.parse(
        "{\"message_type\":\"authentication_response\",\"protocol_version\":\"9\",\"error\":5,"
        "\"connection_id\":\"c\",\"expire_time\":\"2030\",\"other\":1}");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.description(), "");
    EXPECT_EQ(a.m_protocol_version, 2);
    EXPECT_EQ(a.m_error, "");
    EXPECT_EQ(a.m_connection_id, "c");
    EXPECT_EQ(a.m_expire_time, "2030");
    PublicKeyMessage p;
    // The same members with the right types do replace the defaults.
    ASSERT_EQ(p.parse("{\"protocol_version\":3,\"public_key\":\"04\",\"error\":\"bad\"}").code(),
              0);
    EXPECT_EQ(p.m_protocol_version, 3);
    EXPECT_EQ(p.m_public_key, "04");
    EXPECT_EQ(p.m_error, "bad");
    EndpointsRequest e;
    ASSERT_EQ(e.parse("{\"inhouse_request\":true}").code(), 0);
    EXPECT_TRUE(e.m_inhouse);
    // The text "false" is not a boolean, so the true from the previous parse stays.
    ASSERT_EQ(e.parse("{\"inhouse_request\":\"false\"}").code(), 0);
    EXPECT_TRUE(e.m_inhouse);
}
