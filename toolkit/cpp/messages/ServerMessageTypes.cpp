// The concrete server messages: each class's list of frames, which parse
// and the printed form both walk, and their local constructors. Filled once
// by parse (on the channel thread that received them), read-only afterwards.
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <exception>
#include <variant>

#include "ServerMessageFrames.h"
#include "private/messages/ServerMessages.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {
namespace ServerMessages {

using Frames::read_frame;
using qdx::EncryptionWrapper;

namespace {

// Base form the other overloads end in. The leading space lets pieces be appended with no
// separator logic: `piece("topic", "A.B")` gives " topic [A.B]", and an empty value still prints
// as " topic []".
std::string piece(const char* name, const std::string& value) {
    return std::string(" ") + name + " [" + value + "]";
}
// Uses the lower-case dashed text, so an identifier that arrived as 16 raw bytes prints in the
// usual 36-character form.
std::string piece(const char* name, const boost::uuids::uuid& id) {
    return piece(name, boost::uuids::to_string(id));
}
// Also serves the 16-bit port, which widens to `uint32_t`: the value 0x1234 prints as " port
// [4660]".
std::string piece(const char* name, uint32_t n) { return piece(name, std::to_string(n)); }
// Hex keeps zero and unprintable bytes visible: the bytes 00 0f print as "000f".
std::string piece(const char* name, const std::vector<unsigned char>& bytes) {
    return piece(name, EncryptionWrapper::bytes_to_hex(bytes));
}

// Whether the members read only on success are there: only a control
// response can answer with an error.
bool answered_ok(const ServerMessage&) { return true; }
// Overload resolution on the static message type picks this one for classes derived from
// `ErrorableResponse`. The answer means something only once the response code is read, so the
// base's frames have to be parsed before a derived list is walked.
bool answered_ok(const ErrorableResponse& response) { return !response.has_error(); }

// The members of `list` in order, each from its frame; false at the first
// frame that is missing or too short (after its one ERROR record).
template <class C>
bool read_frames(C& msg, const FrameList<C>& list, const zmq::multipart_t& message) {
    // Too few frames for the list's own minimum is a refusal with no log record, unlike a frame
    // found missing in the loop below. With a minimum of 5, a message of 4 frames ends here.
    if (message.size() < list.quiet_minimum) return false;
    for (const FrameField<C>& f : list.fields) {
        // Two kinds of entry are passed over without failing: members no frame carries, and
        // success-only members of an error answer. The sender may therefore leave the latter
        // frames out entirely.
        if (f.frame == NO_FRAME || (f.use == FrameUse::IF_OK && !answered_ok(msg))) continue;
        // The variant holds a pointer to member, so the type of the member selects the
        // `read_frame` overload and with it the size check, such as 16 bytes for a uuid or 4 for a
        // `uint32_t`.
        const bool read = std::visit(
            [&](auto member) { return read_frame(message, f.frame, msg.*member); }, f.member);
        // Members read before the failing frame keep their new values, so a message whose parse
        // returned false is only partly filled and must not be used.
        if (!read) return false;
    }
    return true;
}

// " name [value]" for each member of `list` in order; byte vectors in hex.
template <class C>
std::string print_frames(const C& msg, const FrameList<C>& list) {
    std::string s;
    for (const FrameField<C>& f : list.fields) {
        // Success-only members of an error answer were never read, so they are left out rather
        // than printed with their initial values. `NO_FRAME` entries are not skipped here, which
        // is how a member set after parsing still appears in the printed form.
        if (f.use == FrameUse::IF_OK && !answered_ok(msg)) continue;
        s += std::visit([&](auto member) { return piece(f.name, msg.*member); }, f.member);
    }
    return s;
}

// The 36-character text form of an identifier, either letter case, nothing
// around it.
bool is_uuid_text(const std::string& text) {
    // The length test comes first and refuses forms that boost's converter accepts, such as the
    // text in braces (38 characters) or without dashes (32).
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes close the groups of 8, 4, 4 and 4 digits, which puts them at indexes 8, 13, 18
        // and 23 and leaves 12 digits at the end.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: `isxdigit` is undefined for a negative value, and a plain `char` from
        // the wire may be one.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

}  // namespace

// parse and members_string of a class whose own members are all in its
// FRAMES: the base's members first, then the list. The variable arguments
// are the template head of a class template.
#define QV_PARSE_AND_PRINT_FRAMES(Class, Base, ...)                                           \
    __VA_ARGS__ bool Class::parse(const MsgHeader& header, const zmq::multipart_t& message) { \
        return Base::parse(header, message) && read_frames(*this, FRAMES, message);           \
    }                                                                                         \
    __VA_ARGS__ std::string Class::members_string() const {                                   \
        return Base::members_string() + print_frames(*this, FRAMES);                          \
    }

// ---- MessageWithTopic, ErrorableResponse

const FrameList<MessageWithTopic> MessageWithTopic::FRAMES = {
    {0, &MessageWithTopic::m_topic, "topic"},
};

// The topic stays empty until parse fills it from frame 0.
MessageWithTopic::MessageWithTopic(Source source, uint8_t type) : ServerMessage(source, type) {}
MessageWithTopic::MessageWithTopic(Source source, uint8_t type, const std::string& topic)
    : ServerMessage(source, type), m_topic(topic) {}
// Takes the header values from the caller, where the shorter constructors pass on only source and
// type.
MessageWithTopic::MessageWithTopic(Source source, uint8_t version, uint8_t type, int64_t timestamp,
                                   const std::string& topic)
    : ServerMessage(source, version, type, timestamp), m_topic(topic) {}
MessageWithTopic::~MessageWithTopic() = default;
// The topic sits in frame 0 and the header in frame 1, so the lists of derived classes number
// their own frames from 2.
QV_PARSE_AND_PRINT_FRAMES(MessageWithTopic, ServerMessage)

const FrameList<ErrorableResponse> ErrorableResponse::FRAMES = {
    {2, &ErrorableResponse::m_response_code, "response code"},
    {3, &ErrorableResponse::m_response_key, "response key"},
};

// The code starts empty, which counts as an error, so a response that was never parsed does not
// pass for a success.
ErrorableResponse::ErrorableResponse(uint8_t type) : ServerMessage(CONTROL, type) {}
ErrorableResponse::ErrorableResponse(uint8_t type, const std::string& code, const std::string& key)
    : ServerMessage(CONTROL, type), m_response_code(code), m_response_key(key) {}
ErrorableResponse::~ErrorableResponse() = default;
// Reads frames 2 and 3 before any derived list, which the `IF_OK` entries depend on. Frame 1 is
// left to the derived class because its content differs: a request id in some responses, a
// one-time topic in others.
QV_PARSE_AND_PRINT_FRAMES(ErrorableResponse, ServerMessage)

// ---- streaming and recovery completions

const FrameList<SnapshotComplete> SnapshotComplete::FRAMES = {
    {2, &SnapshotComplete::m_request_id, "request id"},
    {3, &SnapshotComplete::m_one_time_topic, "one time topic"},
    {4, &SnapshotComplete::m_message_count, "message count"},
};

// The nil id holds the place until frame 2 is read.
SnapshotComplete::SnapshotComplete()
    : MessageWithTopic(STREAMING, SNAPSHOT_COMPLETE), m_request_id(NIL_UUID) {}
// Only source and type go to the base, so a locally built completion has an empty topic; the
// one-time topic is a separate member.
SnapshotComplete::SnapshotComplete(const boost::uuids::uuid& request_id,
                                   const std::string& one_time_topic, uint32_t count)
    : MessageWithTopic(STREAMING, SNAPSHOT_COMPLETE),
      m_request_id(request_id),
      m_one_time_topic(one_time_topic),
      m_message_count(count) {}
SnapshotComplete::~SnapshotComplete() = default;
// Parses the topic first, then frames 2 to 4. The count is a fixed-size value, so a frame 4 of 3
// bytes refuses the whole message, while longer frames have their extra bytes ignored.
QV_PARSE_AND_PRINT_FRAMES(SnapshotComplete, MessageWithTopic)

const FrameList<SnapshotError> SnapshotError::FRAMES = {
    {2, &SnapshotError::m_request_id, "request id"},
    {3, &SnapshotError::m_one_time_topic, "one time topic"},
    {4, &SnapshotError::m_error_message, "error message"},
};

SnapshotError::SnapshotError()
    : MessageWithTopic(STREAMING, SNAPSHOT_ERROR), m_request_id(NIL_UUID) {}
// As with the completion, the inherited topic stays empty when the message is built locally.
SnapshotError::SnapshotError(const boost::uuids::uuid& request_id,
                             const std::string& one_time_topic, const std::string& error_message)
    : MessageWithTopic(STREAMING, SNAPSHOT_ERROR),
      m_request_id(request_id),
      m_one_time_topic(one_time_topic),
      m_error_message(error_message) {}
SnapshotError::~SnapshotError() = default;
// The error text is a plain string frame, so it may have any length, but frame 4 itself must be
// present.
QV_PARSE_AND_PRINT_FRAMES(SnapshotError, MessageWithTopic)

const FrameList<RecoveryComplete> RecoveryComplete::FRAMES = {
    {2, &RecoveryComplete::m_expected_message_count, "expected message count"},
    {NO_FRAME, &RecoveryComplete::m_actual_message_count, "actual message count"},
};

RecoveryComplete::RecoveryComplete() : MessageWithTopic(RECOVERY, RECOVERY_COMPLETE) {}
// No identifier check is made here, so a local message may carry a topic that parse would refuse.
// With an expected count of 0 it already counts as fully received, because the actual count starts
// at 0.
RecoveryComplete::RecoveryComplete(const std::string& topic, uint32_t expected_count)
    : MessageWithTopic(RECOVERY, RECOVERY_COMPLETE, topic),
      m_expected_message_count(expected_count) {}
RecoveryComplete::~RecoveryComplete() = default;

// Written out instead of using the macro because the topic has to be checked between the base's
// frames and this class's own.
bool RecoveryComplete::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    if (!MessageWithTopic::parse(header, message)) return false;
    // Valid only after the base's parse, which is what reads frame 0 into the topic.
    const std::string topic = get_topic();
    // The topic comes from the server: a text that is no identifier is
    // refused here rather than thrown out of the conversion.
    bool valid = is_uuid_text(topic);
    // The converter runs only on text that passed the stricter check. Its result is dropped; what
    // counts is whether it throws.
    if (valid) {
        try {
            (void)boost::uuids::string_generator()(topic);
        } catch (const std::exception&) {
            // Turns the exception into an ordinary refusal, so parse reports bad input through its
            // return value alone.
            valid = false;
        }
    }
    if (!valid) {
        VORN_ERROR("RecoveryComplete topic " << topic << " is not a valid uuid");
        return false;
    }
    // Reached only with a valid topic, so a message with both a bad topic and a missing count
    // produces one record, about the topic.
    return read_frames(*this, FRAMES, message);
}

// Pairs with the hand-written parse, since the macro would define both. The actual count is
// printed last although no frame supplies it, so it shows 0 until a caller sets it.
std::string RecoveryComplete::members_string() const {
    return MessageWithTopic::members_string() + print_frames(*this, FRAMES);
}

// ---- control responses

template <ControlType TYPE>
const FrameList<RequestIdResponse<TYPE>> RequestIdResponse<TYPE>::FRAMES = {
    {1, &RequestIdResponse::m_request_id, "request id"},
};

// The template argument doubles as the message type passed to the base, so the instantiations
// differ only in that value.
template <ControlType TYPE>
RequestIdResponse<TYPE>::RequestIdResponse() : ErrorableResponse(TYPE), m_request_id(NIL_UUID) {}
template <ControlType TYPE>
RequestIdResponse<TYPE>::RequestIdResponse(const boost::uuids::uuid& request_id)
    : ErrorableResponse(TYPE), m_request_id(request_id) {}
template <ControlType TYPE>
RequestIdResponse<TYPE>::~RequestIdResponse() = default;
// The members of this template are defined only in this source file, so code elsewhere can link
// only against the instantiations listed below. Another response type of this shape needs its own
// line there.
QV_PARSE_AND_PRINT_FRAMES(RequestIdResponse<TYPE>, ErrorableResponse, template <ControlType TYPE>)

template class RequestIdResponse<LOGIN_RESPONSE>;
template class RequestIdResponse<LOGOUT_RESPONSE>;
template class RequestIdResponse<REQUEST_RESPONSE>;

// An answer without frame 4 is refused without a record.
const FrameList<SubscribePermissionResponse> SubscribePermissionResponse::FRAMES(
    QuietMinimum{5},
    {
        {1, &SubscribePermissionResponse::m_request_id, "request id"},
        {4, &SubscribePermissionResponse::m_topic, "subscribed topic"},
        {5, &SubscribePermissionResponse::m_port, "port", FrameUse::IF_OK},
        {6, &SubscribePermissionResponse::m_iv, "iv", FrameUse::IF_OK},
        {7, &SubscribePermissionResponse::m_one_time_topic, "one time topic", FrameUse::IF_OK},
    });

// The success-only members keep their initial values after an error answer is parsed, so the port
// reads 0 and the byte vectors are empty.
SubscribePermissionResponse::SubscribePermissionResponse()
    : ErrorableResponse(SUBSCRIBE_PERMISSION_RESPONSE), m_request_id(NIL_UUID) {}
// The identity can be set only here: no entry of the frame list names it, so it is empty in a
// parsed message and missing from the printed form.
SubscribePermissionResponse::SubscribePermissionResponse(const boost::uuids::uuid& request_id,
                                                         const std::string& topic, uint16_t port,
                                                         const std::string& identity,
                                                         const IvBytes& iv,
                                                         const CipherBytes& one_time_topic)
    : ErrorableResponse(SUBSCRIBE_PERMISSION_RESPONSE),
      m_request_id(request_id),
      m_topic(topic),
      m_port(port),
      m_identity(identity),
      m_iv(iv),
      m_one_time_topic(one_time_topic) {}
SubscribePermissionResponse::~SubscribePermissionResponse() = default;
// A success needs frames 0 to 7, eight in all, while an error answer is complete with five. A
// success cut to seven frames passes the quiet minimum and is then refused with a record for index
// 7.
QV_PARSE_AND_PRINT_FRAMES(SubscribePermissionResponse, ErrorableResponse)

const FrameList<ForceDisconnect> ForceDisconnect::FRAMES = {
    {1, &ForceDisconnect::m_reason, "reason"},
};

// Derives straight from `ServerMessage`: there is no response code or key, so frame 1 directly
// follows the header and is the whole content.
ForceDisconnect::ForceDisconnect() : ServerMessage(CONTROL, FORCE_DISCONNECT) {}
ForceDisconnect::ForceDisconnect(const std::string& reason)
    : ServerMessage(CONTROL, FORCE_DISCONNECT), m_reason(reason) {}
ForceDisconnect::~ForceDisconnect() = default;
QV_PARSE_AND_PRINT_FRAMES(ForceDisconnect, ServerMessage)

// The topic is printed first. Reading frame 1 after frame 4 changes no
// outcome: with frames 2 and 3 read, frame 1 is always there.
template <ControlType TYPE>
const FrameList<TopicResponse<TYPE>> TopicResponse<TYPE>::FRAMES = {
    {4, &TopicResponse::m_topic, "topic"},
    {1, &TopicResponse::m_one_time_topic, "one time topic"},
};

template <ControlType TYPE>
TopicResponse<TYPE>::TopicResponse() : ErrorableResponse(TYPE) {}
// The topic comes first here, although on the wire the one-time topic is frame 1 and the topic is
// frame 4.
template <ControlType TYPE>
TopicResponse<TYPE>::TopicResponse(const std::string& topic, const std::string& one_time_topic)
    : ErrorableResponse(TYPE), m_topic(topic), m_one_time_topic(one_time_topic) {}
template <ControlType TYPE>
TopicResponse<TYPE>::~TopicResponse() = default;
// Frame 1 holds a one-time topic instead of a request id, so nothing in these responses names the
// request they answer. Both topics are read whether or not the code is an error.
QV_PARSE_AND_PRINT_FRAMES(TopicResponse<TYPE>, ErrorableResponse, template <ControlType TYPE>)

template class TopicResponse<SUBSCRIBE_RESPONSE>;
// As above, a further type of this shape must be instantiated here to be linkable.
template class TopicResponse<UNSUBSCRIBE_RESPONSE>;

// There is no quiet minimum, so an answer without frame 4 leaves an ERROR record, unlike the
// subscribe permission. A success needs seven frames and an error answer five.
const FrameList<RecoveryPermissionResponse> RecoveryPermissionResponse::FRAMES = {
    {1, &RecoveryPermissionResponse::m_request_id, "request id"},
    {4, &RecoveryPermissionResponse::m_topic, "topic"},
    {5, &RecoveryPermissionResponse::m_iv, "iv", FrameUse::IF_OK},
    {6, &RecoveryPermissionResponse::m_one_time_topic, "one time topic", FrameUse::IF_OK},
};

RecoveryPermissionResponse::RecoveryPermissionResponse()
    : ErrorableResponse(RECOVERY_PERMISSION_RESPONSE), m_request_id(NIL_UUID) {}
// Takes no response code, so a message built this way still answers `has_error()` with true; the
// same holds for the other local constructors that set only their own members.
RecoveryPermissionResponse::RecoveryPermissionResponse(const boost::uuids::uuid& request_id,
                                                       const std::string& topic, const IvBytes& iv,
                                                       const CipherBytes& one_time_topic)
    : ErrorableResponse(RECOVERY_PERMISSION_RESPONSE),
      m_request_id(request_id),
      m_topic(topic),
      m_iv(iv),
      m_one_time_topic(one_time_topic) {}
RecoveryPermissionResponse::~RecoveryPermissionResponse() = default;
QV_PARSE_AND_PRINT_FRAMES(RecoveryPermissionResponse, ErrorableResponse)

const FrameList<RecoveryResponse> RecoveryResponse::FRAMES = {
    {1, &RecoveryResponse::m_request_id, "request id"},
    {4, &RecoveryResponse::m_topic, "topic"},
};

RecoveryResponse::RecoveryResponse()
    : ErrorableResponse(RECOVERY_RESPONSE), m_request_id(NIL_UUID) {}
RecoveryResponse::RecoveryResponse(const boost::uuids::uuid& request_id, const std::string& topic)
    : ErrorableResponse(RECOVERY_RESPONSE), m_request_id(request_id), m_topic(topic) {}
RecoveryResponse::~RecoveryResponse() = default;
// The topic has no `IF_OK` mark, so an error answer must carry frame 4 too.
QV_PARSE_AND_PRINT_FRAMES(RecoveryResponse, ErrorableResponse)

const FrameList<ConfigurationResponse> ConfigurationResponse::FRAMES = {
    {1, &ConfigurationResponse::m_request_id, "request id"},
    {4, &ConfigurationResponse::m_description, "description"},
    {5, &ConfigurationResponse::m_text, "text", FrameUse::IF_OK},
};

ConfigurationResponse::ConfigurationResponse()
    : ErrorableResponse(CONFIGURATION_RESPONSE), m_request_id(NIL_UUID) {}
ConfigurationResponse::ConfigurationResponse(const boost::uuids::uuid& request_id,
                                             const std::string& description,
                                             const std::string& text)
    : ErrorableResponse(CONFIGURATION_RESPONSE),
      m_request_id(request_id),
      m_description(description),
      m_text(text) {}
ConfigurationResponse::~ConfigurationResponse() = default;
// The description is read in both cases and tells which item failed; the text is read only on
// success. That makes five frames for an error and six for a success.
QV_PARSE_AND_PRINT_FRAMES(ConfigurationResponse, ErrorableResponse)

const FrameList<Heartbeat> Heartbeat::FRAMES = {
    {1, &Heartbeat::m_request_id, "request id"},
};

Heartbeat::Heartbeat() : ServerMessage(CONTROL, HEARTBEAT), m_request_id(NIL_UUID) {}
Heartbeat::Heartbeat(const boost::uuids::uuid& request_id)
    : ServerMessage(CONTROL, HEARTBEAT), m_request_id(request_id) {}
Heartbeat::~Heartbeat() = default;
// No response code exists here, so the general `answered_ok` applies and the id is always read.
// Frames after it are ignored.
QV_PARSE_AND_PRINT_FRAMES(Heartbeat, ServerMessage)

}  // namespace ServerMessages
}  // namespace Quillora
}  // namespace Tervane
