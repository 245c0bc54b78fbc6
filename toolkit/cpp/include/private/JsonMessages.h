// The consumer's JSON requests to the feed and the handshake messages the
// servers answer in the same form: flat objects with an envelope of three
// members ("message_type", "protocol_version", "message_timestamp"). Each
// message is a plain value used by one thread at a time; nothing is shared.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "Error.h"
#include "ZQConsumer.h"

namespace Tervane {
namespace Quillora {
namespace JsonMessages {

// Snapshot and data modes of a subscription: the consumer's own.
typedef ZQConsumer::SnapshotMode SnapshotMode;
typedef ZQConsumer::DataMode DataMode;

// The envelope lives here as public members, while json_string() and parse() are not virtual: a
// derived type varies only through the two protected hooks. A message with members of its own
// overrides both; LoginRequest, LogoutRequest and Heartbeat override neither and so add nothing to
// the envelope.
class JsonMessage {
public:
    // Has its value in the class but no definition here: using it as a number is fine, while
    // binding it to a const reference, as std::min does, also needs a definition in one source
    // file.
    static const int32_t PROTOCOL_VERSION = 2;

    std::string m_message_type;
    int32_t m_protocol_version;
    std::string m_message_timestamp;

    std::string json_string() const;
    // No error, or ZQ_E_INVAL with "Could not parse json message: " and the
    // text when it is not one JSON object.
    Error parse(const std::string& text);

protected:
    // Protected, so only a derived type can be built. Explicit, so a bare string never turns into
    // a message by itself.
    explicit JsonMessage(const std::string& message_type);
    // Protected as well: code outside the hierarchy can't delete a message through a JsonMessage
    // pointer, nor slice one into a local JsonMessage. Declaring it also suppresses the implicit
    // move operations, so moving a message copies its strings.
    virtual ~JsonMessage();
    // Not pure, so a type without extra members can inherit it. A member added to a derived type
    // belongs in both hooks, or it is lost in one direction.
    virtual void serialize_fields_to_doc(rapidjson::Document& doc) const;
    virtual void deserialize_doc_to_fields(const rapidjson::Document& doc);

private:
    static std::string generate_timestamp();
};

class EndpointsRequest : public JsonMessage {
public:
    EndpointsRequest();
    ~EndpointsRequest() override;
    void set_inhouse(bool inhouse) { m_inhouse = inhouse; }
    // Initialised here, so a request on which set_inhouse() is never called holds false.
    bool m_inhouse = false;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class EndpointsResponse : public JsonMessage {
public:
    EndpointsResponse();
    ~EndpointsResponse() override;
    std::string m_broadcast_host, m_broadcast_control, m_broadcast_recovery, m_otp_auth_host,
        m_otp_auth_service, m_tarn_auth_host, m_tarn_auth_service;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class LoginRequest : public JsonMessage {
public:
    LoginRequest();
    ~LoginRequest() override;
};

class LogoutRequest : public JsonMessage {
public:
    LogoutRequest();
    ~LogoutRequest() override;
};

class Heartbeat : public JsonMessage {
public:
    Heartbeat();
    ~Heartbeat() override;
};

class SubscribeRequest : public JsonMessage {
public:
    SubscribeRequest();
    SubscribeRequest(const std::string& topic, SnapshotMode snapshot, DataMode mode);
    ~SubscribeRequest() override;
    // All three are texts, although the constructor takes the last two as enum values; code that
    // assigns them directly must supply the text form.
    std::string m_topic, m_snapshot_required, m_data_mode;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class UnsubscribeRequest : public JsonMessage {
public:
    // There is no default constructor, so even an object meant only for parse() needs a topic
    // first.
    explicit UnsubscribeRequest(const std::string& topic);
    ~UnsubscribeRequest() override;
    std::string m_topic;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class PublicKeyMessage : public JsonMessage {
public:
    PublicKeyMessage();
    explicit PublicKeyMessage(const std::string& public_key);
    ~PublicKeyMessage() override;
    std::string m_public_key, m_error;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class KeyExchangeComplete : public JsonMessage {
public:
    KeyExchangeComplete();
    ~KeyExchangeComplete() override;
    std::string m_error;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

// Takes the message type from its caller because derived types supply their own. It is given no
// key, so the payload has to be prepared before construction.
class EncryptedMessage : public JsonMessage {
public:
    // Three parameters of the same type: swapping the iv and the payload still compiles.
    EncryptedMessage(const std::string& message_type, const std::string& iv,
                     const std::string& payload);
    ~EncryptedMessage() override;
    std::string m_iv, m_payload;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

// Inherits both hooks from EncryptedMessage, so a change to how that type writes or reads its
// members changes this request too.
class AuthenticationRequest : public EncryptedMessage {
public:
    AuthenticationRequest(const std::string& iv, const std::string& payload);
    ~AuthenticationRequest() override;
};

class AuthenticationResponse : public JsonMessage {
public:
    AuthenticationResponse();
    ~AuthenticationResponse() override;
    std::string m_error, m_connection_id, m_expire_time;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class ConfigurationRequest : public JsonMessage {
public:
    explicit ConfigurationRequest(const std::string& key);
    ~ConfigurationRequest() override;
    std::string m_key;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class TimeRecoveryRequest : public JsonMessage {
public:
    // Start comes before end; both are time_t, so the compiler does not notice a swap.
    TimeRecoveryRequest(const std::string& topic, std::time_t start, std::time_t end,
                        DataMode mode);
    ~TimeRecoveryRequest() override;
    std::string m_topic, m_start_epoch, m_end_epoch, m_data_mode;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class SequenceRecoveryRequest : public JsonMessage {
public:
    // The bounds are 32-bit signed, at most 2147483647; a wider sequence number passed here would
    // be narrowed silently before it is stored as text. Unlike TimeRecoveryRequest, this takes a
    // token and no data mode.
    SequenceRecoveryRequest(const std::string& topic, const std::string& auth_token,
                            int32_t begin_seq, int32_t end_seq);
    ~SequenceRecoveryRequest() override;
    std::string m_topic, m_auth_token, m_begin_seq, m_end_seq;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

}  // namespace JsonMessages
}  // namespace Quillora
}  // namespace Tervane
