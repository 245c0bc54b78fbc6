// Server messages from hand-made frames: header reading, the factory's
// refusals with their log texts, every message type's fields and printed
// form, and the frames and bytes that are ignored.
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <string>
#include <vector>

#include "private/messages/ServerMessages.h"
#include "qv_log_capture.h"

using namespace Tervane::Quillora::ServerMessages;

namespace {

// The position in the list is the frame index that the error texts refer to.
typedef std::vector<std::string> Frames;

// Header byte 0 (version << 4 | type) and a big-endian timestamp.
std::string header(unsigned version, unsigned type, uint64_t ts = 0x0102030405060708ull) {
    // The shift binds tighter than the or: version 1 with type 15 gives 0x1f.
    std::string h(1, static_cast<char>(version << 4 | type));
    // Runs from the highest byte down, so the default stamp is sent as 01 02 up to 08.
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(ts >> (8 * i)));
    return h;
}

// Sixteen raw bytes as sent in a frame; the next constant is the same id in text form.
const std::string ID(16, '\x11');
const char ID_TEXT[] = "11111111-1111-1111-1111-111111111111";

// Passes the size along with the data, so zero bytes inside a frame survive.
zmq::multipart_t multipart(const Frames& frames) {
    zmq::multipart_t m;
    for (const std::string& f : frames) m.addmem(f.data(), f.size());
    return m;
}

// Gives null both when the factory refuses the frames and when it builds another type, so a test
// that checks the pointer covers both.
template <typename T>
std::shared_ptr<T> build_as(const Frames& frames, Source source) {
    const zmq::multipart_t m = multipart(frames);
    return std::dynamic_pointer_cast<T>(ServerMessage::build(m, source));
}

// Builds and expects refusal with exactly one ERROR line (or none).
void expect_refused(const Frames& frames, Source source, const std::string& log_text) {
    // The capture has to exist before the build, whose records it collects.
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    const zmq::multipart_t m = multipart(frames);
    EXPECT_FALSE(ServerMessage::build(m, source));
    // A refusal must leave the caller's frames in place.
    EXPECT_EQ(m.size(), frames.size());
    if (log_text.empty()) {
        EXPECT_TRUE(capture.lines().empty());
    } else {
        // Ends the helper on a wrong count, since the next line reads the first entry.
        ASSERT_EQ(capture.lines().size(), 1u) << log_text;
        // Position 0 means the record starts with the text, so a case may give just the beginning
        // of a long message.
        EXPECT_EQ(capture.lines()[0].find(log_text), 0u) << capture.lines()[0];
    }
}

}  // namespace

TEST(ServerMessage, HeaderFrameReading) {
    MsgHeader h;
    // Nine header bytes and three extra ones; the result 9 below shows that the extra bytes are
    // not consumed.
    const std::string bytes = header(1, 15, 0x8000000000000001ull) + "xyz";
    EXPECT_EQ(h.deserialize(bytes.data(), bytes.size()), 9u);
    EXPECT_EQ(h.get_version(), 1);
    EXPECT_EQ(h.get_message_type(), 15);
    // The top bit is set, so the stamp turns negative: all 64 bits are kept rather than clipped.
    EXPECT_EQ(h.get_time_stamp(), static_cast<int64_t>(0x8000000000000001ull));
    MsgHeader short_one;
    // With eight bytes the first is read, but the stamp would need eight more. The count is
    // therefore 1 and the stamp stays 0.
    EXPECT_EQ(short_one.deserialize(bytes.data(), 8), 1u);
    EXPECT_EQ(short_one.get_time_stamp(), 0);
    // Zero length reads nothing, so a null pointer is accepted with it.
    EXPECT_EQ(short_one.deserialize(nullptr, 0), 0u);
}

TEST(ServerMessage, HeartbeatFromControlFrames) {
    // A heartbeat needs two frames; the third is there to be ignored.
    const auto hb = build_as<Tervane::Quillora::ServerMessages::Heartbeat>(
        {header(1, 15), ID, "ignored"}, CONTROL);
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->get_source(), CONTROL);
    EXPECT_EQ(hb->get_version(), 1);
    EXPECT_EQ(hb->get_type(), 15);
    EXPECT_EQ(hb->get_timestamp(), 0x0102030405060708);
    EXPECT_EQ(boost::uuids::to_string(hb->get_request_id()), ID_TEXT);
    std::ostringstream os;
    os << *hb;
    // The printed stamp is 0x0102030405060708 in decimal.
    EXPECT_EQ(
        os.str(),
        std::string(
            "{ version [1] control type [HEARTBEAT] timestamp [72623859790382856] request id [") +
            ID_TEXT + "] }");
}

TEST(ServerMessage, FactoryRefusals) {
    const std::string h12 = header(1, 0) + "abc";
    // One byte short of a whole header: the version and type byte can be read but the stamp
    // cannot, hence "read [1]" in the record.
    const std::string h8 = header(1, 0).substr(0, 8);
    // An empty log text means the refusal must leave no record, as for a subscribe permission
    // below its minimum of five frames or an unknown source. A streaming message has its header in
    // frame 1, so a lone topic counts as having no header.
    struct Case {
        Frames frames;
        Source source;
        const char* log;
    } cases[] = {
        {{}, CONTROL, "Received message without header: "},
        {{"topic"}, STREAMING, "Received message without header: "},
        {{h8, ID, "OK", "k"},
         CONTROL,
         "Received message with malformed header: frame length [8] read [1] expected to read [9]"},
        {{"", ID, "OK", "k"},
         CONTROL,
         "Received message with malformed header: frame length [0] read [0] expected to read [9]"},
        {{"t", header(1, 0)}, STREAMING, "Received streaming message with unknown type 0"},
        {{"t", header(1, 1)}, STREAMING, "Received streaming message with unknown type 1"},
        {{header(1, 12)}, CONTROL, "Received control message with unknown type 12"},
        {{"t", header(1, 0)}, RECOVERY, "Received recovery message with unknown type 0"},
        {{header(1, 0), ID, "OK"}, CONTROL, "Index 3 is out of bounds for message of size 3"},
        {{header(1, 0), std::string(15, 'x'), "OK", "k"},
         CONTROL,
         "Size of type uuid (16) is larger than size of frame 1 (15)"},
        {{header(1, 2), ID, "OK", "k", "topic", "\x01"},
         CONTROL,
         "Size of type uint16_t (2) is larger than size of frame 5 (1)"},
        {{header(1, 2), ID, "OK", "k", "topic", "\x01\x02", "iv"},
         CONTROL,
         "Index 7 is out of bounds for message of size 7"},
        {{header(1, 2), ID, "NO", "k"}, CONTROL, ""},
        {{"t", header(1, 2), ID, "ott", "abc"},
         STREAMING,
         "Size of type uint32_t (4) is larger than size of frame 4 (3)"},
        {{"{" + std::string(ID_TEXT) + "}", header(1, 1), "\x05\0\0\0"},
         RECOVERY,
         "RecoveryComplete topic {"},
        {{std::string(ID_TEXT) + " ", header(1, 1), "\x05\0\0\0"},
         RECOVERY,
         "RecoveryComplete topic "},
        {{"not-a-uuid-at-all-but-36-characters", header(1, 1), "\x05\0\0\0"},
         RECOVERY,
         "RecoveryComplete topic "},
        {{ID, header(1, 0)}, static_cast<Source>(7), ""},
    };
    // In the recovery cases the count literal ends at its first zero byte, leaving a frame of one
    // byte. That is never reported, because the topic is refused before the count is read.
    for (const Case& c : cases) expect_refused(c.frames, c.source, c.log);
    // Right length and dashes in the right places, so this topic is refused for its letters alone.
    // The count is a full four bytes, which leaves the topic as the sole cause.
    expect_refused(
        {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", header(1, 1), std::string("\x05\0\0\0", 4)},
        RECOVERY,
        "RecoveryComplete topic zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz is not a valid uuid");
}

TEST(ServerMessage, LongHeaderAndFixedFramesIgnoreTrailingBytes) {
    // The header has 12 bytes and the id frame 20; just the first 9 and 16 are used. Version 3 is
    // accepted and reported as sent.
    const auto r = build_as<LoginResponse>(
        {header(3, 0) + "abc", ID + "tail", "FAIL", "why", "extra"}, CONTROL);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_version(), 3);
    // A failed answer is still a built message: an error code does not make the factory refuse it.
    EXPECT_TRUE(r->has_error());
    EXPECT_EQ(r->get_response_code(), "FAIL");
    EXPECT_EQ(r->get_response_key(), "why");
    EXPECT_EQ(boost::uuids::to_string(r->get_request_id()), ID_TEXT);
}

TEST(ServerMessage, ControlResponsesWithRequestIdAndTopic) {
    // The key frame is empty but present, which is enough; leaving it out would be a refusal.
    EXPECT_TRUE(build_as<LogoutResponse>({header(1, 1), ID, "OK", ""}, CONTROL));
    const auto rr = build_as<RequestResponse>({header(1, 3), ID, "ok", ""}, CONTROL);
    ASSERT_TRUE(rr);
    EXPECT_TRUE(rr->has_error());  // letter case counts
    const auto fd = build_as<ForceDisconnect>({header(1, 4), "session expired"}, CONTROL);
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->get_reason(), "session expired");
    // Frame 1 carries the one-time topic in this type, not a request id.
    const auto sr = build_as<SubscribeResponse>({header(1, 5), "ott", "OK", "", "A.B"}, CONTROL);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->get_one_time_topic(), "ott");
    EXPECT_EQ(sr->get_topic(), "A.B");
    // Cuts off the header part and compares the rest. The topic from frame 4 prints before the
    // one-time topic from frame 1, because printing follows the list and not the frame numbers.
    EXPECT_EQ(sr->members_string().substr(sr->members_string().find(" response")),
              " response code [OK] response key [] topic [A.B] one time topic [ott]");
    EXPECT_TRUE(build_as<UnsubscribeResponse>({header(1, 6), "ott", "OK", "", "A.B"}, CONTROL));
    const auto rec = build_as<RecoveryResponse>({header(1, 8), ID, "OK", "", "A.B"}, CONTROL);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->get_topic(), "A.B");
}

TEST(ServerMessage, SubscribePermissionResponse) {
    // Little-endian, so the bytes 34 12 make 0x1234, printed below as 4660. The "zz" appended to
    // this frame is ignored.
    const std::string port("\x34\x12", 2);
    const auto ok = build_as<SubscribePermissionResponse>(
        {header(1, 2), ID, "OK", "", "A.B", port + "zz", std::string("\x00\x0f", 2), "\xab"},
        CONTROL);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->get_port(), 0x1234);
    EXPECT_EQ(ok->get_iv(), (IvBytes{0x00, 0x0f}));
    EXPECT_EQ(ok->get_one_time_topic(), CipherBytes{0xab});
    // No frame carries the identity, so it is empty after parsing.
    EXPECT_EQ(ok->get_identity(), "");
    const std::string s = ok->members_string();
    EXPECT_EQ(s.substr(s.find(" request id")),
              std::string(" request id [") + ID_TEXT +
                  "] subscribed topic [A.B] port [4660] iv [000f] one time topic [ab]");
    // An error answer needs only frames 0 to 4 and prints no optional pieces.
    const auto err =
        build_as<SubscribePermissionResponse>({header(1, 2), ID, "DENIED", "no", "A.B"}, CONTROL);
    ASSERT_TRUE(err);
    // Frames 5 to 7 were not sent, so these members keep their initial values.
    EXPECT_EQ(err->get_port(), 0);
    EXPECT_TRUE(err->get_iv().empty());
    EXPECT_EQ(err->members_string().find(" port"), std::string::npos);
}

TEST(ServerMessage, RecoveryPermissionAndConfigurationResponses) {
    // The last frame is empty but present: a byte vector has no minimum length, so the answer is
    // accepted.
    const auto rp = build_as<RecoveryPermissionResponse>(
        {header(1, 7), ID, "OK", "", "A.B", "iv", ""}, CONTROL);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->get_iv(), (IvBytes{'i', 'v'}));
    EXPECT_TRUE(rp->get_one_time_topic().empty());
    // The same answer without that frame has six frames, so index 6 is missing and the message is
    // refused.
    expect_refused({header(1, 7), ID, "OK", "", "A.B", "iv"}, CONTROL,
                   "Index 6 is out of bounds for message of size 6");
    // With an error code the two success-only frames may be left out, and five frames suffice.
    EXPECT_TRUE(build_as<RecoveryPermissionResponse>({header(1, 7), ID, "E", "", "A.B"}, CONTROL));
    const auto cr = build_as<ConfigurationResponse>(
        {header(1, 9), ID, "OK", "", "field_map.txt", "1 A"}, CONTROL);
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->get_description(), "field_map.txt");
    EXPECT_EQ(cr->get_text(), "1 A");
    const auto ce = build_as<ConfigurationResponse>({header(1, 9), ID, "E", "", "d"}, CONTROL);
    ASSERT_TRUE(ce);
    EXPECT_EQ(ce->members_string().find(" text ["), std::string::npos);
}

TEST(ServerMessage, StreamingAndRecoveryCompletions) {
    // The count frame has eight bytes; the first four give 5 in little-endian order, and the ff
    // bytes after them must not leak into the value. The sixth frame is ignored.
    const auto sc = build_as<SnapshotComplete>(
        {"A.B", header(1, 2), ID, "ott", std::string("\x05\0\0\0\xff\xff\xff\xff", 8), "sub"},
        STREAMING);
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->get_source(), STREAMING);
    EXPECT_EQ(sc->get_topic(), "A.B");
    EXPECT_EQ(sc->get_message_count(), 5u);
    EXPECT_EQ(sc->get_one_time_topic(), "ott");
    const auto se =
        build_as<SnapshotError>({"A.B", header(1, 3), ID, "ott", "timed out"}, STREAMING);
    ASSERT_TRUE(se);
    EXPECT_EQ(se->get_error_message(), "timed out");
    // Upper-case digits are valid, and the topic is kept as sent instead of being turned into
    // lower case, as the printed form below shows.
    const std::string upper = "ABCDEF01-2345-6789-ABCD-EF0123456789";
    const auto rc =
        build_as<RecoveryComplete>({upper, header(1, 1), std::string("\x02\x01\0\0", 4)}, RECOVERY);
    ASSERT_TRUE(rc);
    // The bytes 02 01 00 00 make 0x102, which is 258.
    EXPECT_EQ(rc->get_expected_message_count(), 0x102u);
    // The actual count never comes from a frame; it starts at 0, so the message is incomplete
    // until the receiver sets it.
    EXPECT_FALSE(rc->received_all_messages());
    rc->set_actual_message_count(0x102);
    EXPECT_TRUE(rc->received_all_messages());
    EXPECT_EQ(rc->members_string().substr(rc->members_string().find(" topic")),
              " topic [" + upper + "] expected message count [258] actual message count [258]");
}

TEST(ServerMessage, LocallyBuiltMessages) {
    const SnapshotError se(NIL_UUID, "ott", "no snapshot");
    // The local constructor takes a one-time topic only, so the inherited topic stays empty.
    EXPECT_EQ(se.get_topic(), "");
    EXPECT_EQ(se.get_version(), 1);
    // The stamp is set at construction and cannot be known here, so only a lower bound is checked.
    EXPECT_GT(se.get_timestamp(), 1600000000000000000);
    EXPECT_EQ(se.get_type(), SNAPSHOT_ERROR);
    // Nothing expected and nothing received counts as complete, and this topic is not checked for
    // being an identifier.
    const RecoveryComplete rc("t", 0);
    EXPECT_TRUE(rc.received_all_messages());
    ForceDisconnect fd("renewal failed");
    EXPECT_EQ(fd.get_reason(), "renewal failed");
    EXPECT_TRUE(LoginResponse(NIL_UUID).has_error());  // empty code is not "OK"
}

TEST(ServerMessage, TypeNames) {
    // A value without a name prints as its number.
    EXPECT_EQ(ServerMessage::to_string(static_cast<ControlType>(10)), "10");
    EXPECT_EQ(ServerMessage::to_string(NOT_STREAMING), "NOT_STREAMING");
    EXPECT_EQ(ServerMessage::to_string(2, CONTROL), "SUBSCRIBE_PERMISSION_RESPONSE");
    EXPECT_EQ(ServerMessage::to_string(1, RECOVERY), "RECOVERY_COMPLETE");
    // With an unknown source there is no table to look in, and the result is empty rather than the
    // number.
    EXPECT_EQ(ServerMessage::to_string(1, static_cast<Source>(5)), "");
    // Adding a type name to one of these tables changes its count, so the test has to be updated
    // along with it.
    EXPECT_EQ(ServerMessage::STREAMING_TYPE_NAMES.size(), 5u);
    EXPECT_EQ(ServerMessage::CONTROL_TYPE_NAMES.size(), 12u);
    EXPECT_EQ(ServerMessage::RECOVERY_TYPE_NAMES.size(), 3u);
}

// Every message type from its complete frames: the printed form names each
// field read from its frame in order, and each type needs its last listed
// frame (an error answer ends at frame 4).
TEST(ServerMessage, EveryTypeReadsAndPrintsItsFrames) {
    // Shared pieces of the expected texts. Responses print code and key ahead of the id because
    // the base's members come first, although the id is in the earlier frame.
    const std::string id = std::string(" request id [") + ID_TEXT + "]";
    const std::string ok_key = " response code [OK] response key [k]";
    const std::string no_key = " response code [NO] response key [k]";
    struct Case {
        Source source;
        Frames frames;
        const char* type_name;
        std::string fields;
        // Set only for the error answer to a subscribe permission: without its last frame it has
        // four, fewer than its quiet minimum of five.
        bool quiet_without_last = false;
    } cases[] = {
        {CONTROL, {header(1, 0), ID, "OK", "k"}, "LOGIN_RESPONSE", ok_key + id},
        {CONTROL, {header(1, 1), ID, "OK", "k"}, "LOGOUT_RESPONSE", ok_key + id},
        {CONTROL,
         {header(1, 2), ID, "OK", "k", "A.B", "\x34\x12", std::string("\x00\x0f", 2), "\xab"},
         "SUBSCRIBE_PERMISSION_RESPONSE",
         ok_key + id + " subscribed topic [A.B] port [4660] iv [000f] one time topic [ab]"},
        {CONTROL,
         {header(1, 2), ID, "NO", "k", "A.B"},
         "SUBSCRIBE_PERMISSION_RESPONSE",
         no_key + id + " subscribed topic [A.B]",
         true},
        {CONTROL, {header(1, 3), ID, "OK", "k"}, "REQUEST_RESPONSE", ok_key + id},
        {CONTROL, {header(1, 4), "bye"}, "FORCE_DISCONNECT", " reason [bye]"},
        {CONTROL,
         {header(1, 5), "ott", "OK", "k", "A.B"},
         "SUBSCRIBE_RESPONSE",
         ok_key + " topic [A.B] one time topic [ott]"},
        {CONTROL,
         {header(1, 6), "ott", "OK", "k", "A.B"},
         "UNSUBSCRIBE_RESPONSE",
         ok_key + " topic [A.B] one time topic [ott]"},
        {CONTROL,
         {header(1, 7), ID, "OK", "k", "A.B", "iv", "\x01"},
         "RECOVERY_PERMISSION_RESPONSE",
         ok_key + id + " topic [A.B] iv [6976] one time topic [01]"},
        {CONTROL,
         {header(1, 7), ID, "NO", "k", "A.B"},
         "RECOVERY_PERMISSION_RESPONSE",
         no_key + id + " topic [A.B]"},
        {CONTROL,
         {header(1, 8), ID, "OK", "k", "A.B"},
         "RECOVERY_RESPONSE",
         ok_key + id + " topic [A.B]"},
        {CONTROL,
         {header(1, 9), ID, "OK", "k", "d", "t"},
         "CONFIGURATION_RESPONSE",
         ok_key + id + " description [d] text [t]"},
        {CONTROL,
         {header(1, 9), ID, "NO", "k", "d"},
         "CONFIGURATION_RESPONSE",
         no_key + id + " description [d]"},
        {CONTROL, {header(1, 15), ID}, "HEARTBEAT", id},
        {STREAMING,
         {"A.B", header(1, 2), ID, "ott", std::string("\x05\0\0\0", 4)},
         "SNAPSHOT_COMPLETE",
         " topic [A.B]" + id + " one time topic [ott] message count [5]"},
        {STREAMING,
         {"A.B", header(1, 3), ID, "ott", "err"},
         "SNAPSHOT_ERROR",
         " topic [A.B]" + id + " one time topic [ott] error message [err]"},
        {RECOVERY,
         {ID_TEXT, header(1, 1), std::string("\x05\0\0\0", 4)},
         "RECOVERY_COMPLETE",
         std::string(" topic [") + ID_TEXT +
             "] expected message count [5] actual message count [0]"},
    };
    // Indexed by the numeric value of the source, so the order must match the enumeration.
    const char* source_words[] = {" streaming", " control", " recovery"};
    for (const Case& c : cases) {
        // Adds the type name to a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.type_name);
        const zmq::multipart_t m = multipart(c.frames);
        const ServerMessage::ptr msg = ServerMessage::build(m, c.source);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->get_source(), c.source);
        std::ostringstream os;
        os << *msg;
        // Compares the complete printed form, so an extra, missing or reordered field fails as
        // well.
        EXPECT_EQ(os.str(), std::string("{ version [1]") + source_words[c.source] + " type [" +
                                c.type_name + "] timestamp [72623859790382856]" + c.fields + " }");
        // Once the last frame is gone, its index equals the new size: a login response cut from
        // four frames to three reports index 3 for size 3.
        Frames shorter = c.frames;
        shorter.pop_back();
        const std::string n = std::to_string(shorter.size());
        expect_refused(shorter, c.source,
                       c.quiet_without_last
                           ? ""
                           : "Index " + n + " is out of bounds for message of size " + n);
    }
}
