// The concrete server messages: which frames carry their fields, their
// local constructors and their printed forms. Filled once by parse (on the
// channel thread that received them), read-only afterwards.
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <exception>

#include "ServerMessageFrames.h"
#include "private/ServerMessages.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {
namespace ServerMessages {

using Frames::index_within_bounds;
using Frames::read_frame;
using qdx::EncryptionWrapper;

namespace {

std::string piece(const char* name, const std::string& value) {
    return std::string(" ") + name + " [" + value + "]";
}
std::string piece(const char* name, const boost::uuids::uuid& id) {
    return piece(name, boost::uuids::to_string(id));
}
std::string piece(const char* name, uint32_t n) { return piece(name, std::to_string(n)); }
std::string hex_piece(const char* name, const std::vector<unsigned char>& bytes) {
    return piece(name, EncryptionWrapper::bytes_to_hex(bytes));
}

// The 36-character text form of an identifier, either letter case, nothing
// around it.
bool is_uuid_text(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

}  // namespace

// ---- MessageWithTopic, ErrorableResponse

MessageWithTopic::MessageWithTopic(Source source, uint8_t type) : ServerMessage(source, type) {}
MessageWithTopic::MessageWithTopic(Source source, uint8_t type, const std::string& topic)
    : ServerMessage(source, type), m_topic(topic) {}
MessageWithTopic::MessageWithTopic(Source source, uint8_t version, uint8_t type, int64_t timestamp,
                                   const std::string& topic)
    : ServerMessage(source, version, type, timestamp), m_topic(topic) {}
MessageWithTopic::~MessageWithTopic() = default;

bool MessageWithTopic::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return ServerMessage::parse(header, message) && read_frame(message, 0, m_topic);
}

std::string MessageWithTopic::members_string() const {
    return ServerMessage::members_string() + piece("topic", m_topic);
}

ErrorableResponse::ErrorableResponse(uint8_t type) : ServerMessage(CONTROL, type) {}
ErrorableResponse::ErrorableResponse(uint8_t type, const std::string& code, const std::string& key)
    : ServerMessage(CONTROL, type), m_response_code(code), m_response_key(key) {}
ErrorableResponse::~ErrorableResponse() = default;

bool ErrorableResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return ServerMessage::parse(header, message) && read_frame(message, 2, m_response_code) &&
           read_frame(message, 3, m_response_key);
}

std::string ErrorableResponse::members_string() const {
    return ServerMessage::members_string() + piece("response code", m_response_code) +
           piece("response key", m_response_key);
}

// ---- streaming and recovery completions

SnapshotComplete::SnapshotComplete()
    : MessageWithTopic(STREAMING, SNAPSHOT_COMPLETE), m_request_id(NIL_UUID) {}
SnapshotComplete::SnapshotComplete(const boost::uuids::uuid& request_id,
                                   const std::string& one_time_topic, uint32_t count)
    : MessageWithTopic(STREAMING, SNAPSHOT_COMPLETE),
      m_request_id(request_id),
      m_one_time_topic(one_time_topic),
      m_message_count(count) {}
SnapshotComplete::~SnapshotComplete() = default;

bool SnapshotComplete::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return MessageWithTopic::parse(header, message) && read_frame(message, 2, m_request_id) &&
           read_frame(message, 3, m_one_time_topic) && read_frame(message, 4, m_message_count);
}

std::string SnapshotComplete::members_string() const {
    return MessageWithTopic::members_string() + piece("request id", m_request_id) +
           piece("one time topic", m_one_time_topic) + piece("message count", m_message_count);
}

SnapshotError::SnapshotError()
    : MessageWithTopic(STREAMING, SNAPSHOT_ERROR), m_request_id(NIL_UUID) {}
SnapshotError::SnapshotError(const boost::uuids::uuid& request_id,
                             const std::string& one_time_topic, const std::string& error_message)
    : MessageWithTopic(STREAMING, SNAPSHOT_ERROR),
      m_request_id(request_id),
      m_one_time_topic(one_time_topic),
      m_error_message(error_message) {}
SnapshotError::~SnapshotError() = default;

bool SnapshotError::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return MessageWithTopic::parse(header, message) && read_frame(message, 2, m_request_id) &&
           read_frame(message, 3, m_one_time_topic) && read_frame(message, 4, m_error_message);
}

std::string SnapshotError::members_string() const {
    return MessageWithTopic::members_string() + piece("request id", m_request_id) +
           piece("one time topic", m_one_time_topic) + piece("error message", m_error_message);
}

RecoveryComplete::RecoveryComplete() : MessageWithTopic(RECOVERY, RECOVERY_COMPLETE) {}
RecoveryComplete::RecoveryComplete(const std::string& topic, uint32_t expected_count)
    : MessageWithTopic(RECOVERY, RECOVERY_COMPLETE, topic),
      m_expected_message_count(expected_count) {}
RecoveryComplete::~RecoveryComplete() = default;

bool RecoveryComplete::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    if (!MessageWithTopic::parse(header, message)) return false;
    const std::string topic = get_topic();
    // The topic comes from the server: a text that is no identifier is
    // refused here rather than thrown out of the conversion.
    bool valid = is_uuid_text(topic);
    if (valid) {
        try {
            (void)boost::uuids::string_generator()(topic);
        } catch (const std::exception&) {
            valid = false;
        }
    }
    if (!valid) {
        VORN_ERROR("RecoveryComplete topic " << topic << " is not a valid uuid");
        return false;
    }
    return read_frame(message, 2, m_expected_message_count);
}

std::string RecoveryComplete::members_string() const {
    return MessageWithTopic::members_string() +
           piece("expected message count", m_expected_message_count) +
           piece("actual message count", m_actual_message_count);
}

// ---- control responses

template <ControlType TYPE>
RequestIdResponse<TYPE>::RequestIdResponse() : ErrorableResponse(TYPE), m_request_id(NIL_UUID) {}
template <ControlType TYPE>
RequestIdResponse<TYPE>::RequestIdResponse(const boost::uuids::uuid& request_id)
    : ErrorableResponse(TYPE), m_request_id(request_id) {}
template <ControlType TYPE>
RequestIdResponse<TYPE>::~RequestIdResponse() = default;

template <ControlType TYPE>
bool RequestIdResponse<TYPE>::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, m_request_id);
}

template <ControlType TYPE>
std::string RequestIdResponse<TYPE>::members_string() const {
    return ErrorableResponse::members_string() + piece("request id", m_request_id);
}

template class RequestIdResponse<LOGIN_RESPONSE>;
template class RequestIdResponse<LOGOUT_RESPONSE>;
template class RequestIdResponse<REQUEST_RESPONSE>;

SubscribePermissionResponse::SubscribePermissionResponse()
    : ErrorableResponse(SUBSCRIBE_PERMISSION_RESPONSE), m_request_id(NIL_UUID) {}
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

bool SubscribePermissionResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    if (!ErrorableResponse::parse(header, message) || !parse_always(message)) return false;
    return has_error() || parse_on_no_error(message);
}

bool SubscribePermissionResponse::parse_always(const zmq::multipart_t& message) {
    if (message.size() < 5) return false;
    return read_frame(message, 1, m_request_id) && read_frame(message, 4, m_topic);
}

bool SubscribePermissionResponse::parse_on_no_error(const zmq::multipart_t& message) {
    return read_frame(message, 5, m_port) && index_within_bounds(message, 6) &&
           read_frame(message, 6, m_iv) && index_within_bounds(message, 7) &&
           read_frame(message, 7, m_one_time_topic);
}

std::string SubscribePermissionResponse::members_string() const {
    std::string s = ErrorableResponse::members_string() + piece("request id", m_request_id) +
                    piece("subscribed topic", m_topic);
    if (!has_error())
        s += piece("port", m_port) + hex_piece("iv", m_iv) +
             hex_piece("one time topic", m_one_time_topic);
    return s;
}

ForceDisconnect::ForceDisconnect() : ServerMessage(CONTROL, FORCE_DISCONNECT) {}
ForceDisconnect::ForceDisconnect(const std::string& reason)
    : ServerMessage(CONTROL, FORCE_DISCONNECT), m_reason(reason) {}
ForceDisconnect::~ForceDisconnect() = default;

bool ForceDisconnect::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return ServerMessage::parse(header, message) && read_frame(message, 1, m_reason);
}

std::string ForceDisconnect::members_string() const {
    return ServerMessage::members_string() + piece("reason", m_reason);
}

template <ControlType TYPE>
TopicResponse<TYPE>::TopicResponse() : ErrorableResponse(TYPE) {}
template <ControlType TYPE>
TopicResponse<TYPE>::TopicResponse(const std::string& topic, const std::string& one_time_topic)
    : ErrorableResponse(TYPE), m_topic(topic), m_one_time_topic(one_time_topic) {}
template <ControlType TYPE>
TopicResponse<TYPE>::~TopicResponse() = default;

template <ControlType TYPE>
bool TopicResponse<TYPE>::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, m_one_time_topic) &&
           read_frame(message, 4, m_topic);
}

template <ControlType TYPE>
std::string TopicResponse<TYPE>::members_string() const {
    return ErrorableResponse::members_string() + piece("topic", m_topic) +
           piece("one time topic", m_one_time_topic);
}

template class TopicResponse<SUBSCRIBE_RESPONSE>;
template class TopicResponse<UNSUBSCRIBE_RESPONSE>;

RecoveryPermissionResponse::RecoveryPermissionResponse()
    : ErrorableResponse(RECOVERY_PERMISSION_RESPONSE), m_request_id(NIL_UUID) {}
RecoveryPermissionResponse::RecoveryPermissionResponse(const boost::uuids::uuid& request_id,
                                                       const std::string& topic, const IvBytes& iv,
                                                       const CipherBytes& one_time_topic)
    : ErrorableResponse(RECOVERY_PERMISSION_RESPONSE),
      m_request_id(request_id),
      m_topic(topic),
      m_iv(iv),
      m_one_time_topic(one_time_topic) {}
RecoveryPermissionResponse::~RecoveryPermissionResponse() = default;

bool RecoveryPermissionResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    if (!ErrorableResponse::parse(header, message) || !parse_always(message)) return false;
    return has_error() || parse_on_no_error(message);
}

bool RecoveryPermissionResponse::parse_always(const zmq::multipart_t& message) {
    return read_frame(message, 1, m_request_id) && read_frame(message, 4, m_topic);
}

bool RecoveryPermissionResponse::parse_on_no_error(const zmq::multipart_t& message) {
    return index_within_bounds(message, 5) && read_frame(message, 5, m_iv) &&
           index_within_bounds(message, 6) && read_frame(message, 6, m_one_time_topic);
}

std::string RecoveryPermissionResponse::members_string() const {
    std::string s = ErrorableResponse::members_string() + piece("request id", m_request_id) +
                    piece("topic", m_topic);
    if (!has_error()) s += hex_piece("iv", m_iv) + hex_piece("one time topic", m_one_time_topic);
    return s;
}

RecoveryResponse::RecoveryResponse()
    : ErrorableResponse(RECOVERY_RESPONSE), m_request_id(NIL_UUID) {}
RecoveryResponse::RecoveryResponse(const boost::uuids::uuid& request_id, const std::string& topic)
    : ErrorableResponse(RECOVERY_RESPONSE), m_request_id(request_id), m_topic(topic) {}
RecoveryResponse::~RecoveryResponse() = default;

bool RecoveryResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, m_request_id) &&
           read_frame(message, 4, m_topic);
}

std::string RecoveryResponse::members_string() const {
    return ErrorableResponse::members_string() + piece("request id", m_request_id) +
           piece("topic", m_topic);
}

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

bool ConfigurationResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    if (!ErrorableResponse::parse(header, message) || !parse_always(message)) return false;
    return has_error() || parse_on_no_error(message);
}

bool ConfigurationResponse::parse_always(const zmq::multipart_t& message) {
    return read_frame(message, 1, m_request_id) && read_frame(message, 4, m_description);
}

bool ConfigurationResponse::parse_on_no_error(const zmq::multipart_t& message) {
    return read_frame(message, 5, m_text);
}

std::string ConfigurationResponse::members_string() const {
    std::string s = ErrorableResponse::members_string() + piece("request id", m_request_id) +
                    piece("description", m_description);
    if (!has_error()) s += piece("text", m_text);
    return s;
}

Heartbeat::Heartbeat() : ServerMessage(CONTROL, HEARTBEAT), m_request_id(NIL_UUID) {}
Heartbeat::Heartbeat(const boost::uuids::uuid& request_id)
    : ServerMessage(CONTROL, HEARTBEAT), m_request_id(request_id) {}
Heartbeat::~Heartbeat() = default;

bool Heartbeat::parse(const MsgHeader& header, const zmq::multipart_t& message) {
    return ServerMessage::parse(header, message) && read_frame(message, 1, m_request_id);
}

std::string Heartbeat::members_string() const {
    return ServerMessage::members_string() + piece("request id", m_request_id);
}

}  // namespace ServerMessages
}  // namespace Quillora
}  // namespace Tervane
