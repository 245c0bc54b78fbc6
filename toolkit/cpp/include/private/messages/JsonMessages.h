// The consumer's JSON requests to the feed and the handshake messages the
// servers answer in the same form: flat objects with an envelope of three
// members ("message_type", "protocol_version", "message_timestamp"). Each
// message is a plain value used by one thread at a time; nothing is shared.
#pragma once

#include <rapidjson/document.h>

#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>

#include "Error.h"
#include "ZQConsumer.h"

namespace Tervane {
namespace Quillora {
namespace JsonMessages {

// Snapshot and data modes of a subscription: the consumer's own.
typedef ZQConsumer::SnapshotMode SnapshotMode;
typedef ZQConsumer::DataMode DataMode;

class JsonMessage {
public:
    static constexpr int32_t PROTOCOL_VERSION = 2;

    std::string m_message_type;
    int32_t m_protocol_version;
    std::string m_message_timestamp;

    std::string json_string() const;
    // No error, or ZQ_E_INVAL with "Could not parse json message: " and the
    // text when it is not one JSON object.
    Error parse(const std::string& text);

protected:
    // A member's JSON name and the string that holds it.
    typedef std::pair<const char*, const std::string*> StringOut;
    typedef std::pair<const char*, std::string*> StringIn;

    explicit JsonMessage(const std::string& message_type);
    virtual ~JsonMessage();
    virtual void serialize_fields_to_doc(rapidjson::Document& doc) const;
    virtual void deserialize_doc_to_fields(const rapidjson::Document& doc);
    // Each member in order; a reader leaves a member that is absent or not
    // a string unchanged.
    static void write_strings(rapidjson::Document& doc, std::initializer_list<StringOut> members);
    static void read_strings(const rapidjson::Document& doc,
                             std::initializer_list<StringIn> members);

private:
    static std::string generate_timestamp();
};

// Declares a message's string members, each the JSON member's name after
// "m_", and the writer and reader that take them in this order after the
// envelope: QV_JSON_STRING_MEMBERS(topic, data_mode) declares m_topic and
// m_data_mode. For a class derived from JsonMessage itself; last in the class.
#define QV_JSON_DETAIL_DECLARE(r, data, name) std::string BOOST_PP_CAT(m_, name);
#define QV_JSON_DETAIL_ENTRY(r, data, name) {BOOST_PP_STRINGIZE(name), &BOOST_PP_CAT(m_, name)},
#define QV_JSON_STRING_MEMBERS(...)                                                         \
public:                                                                                     \
    BOOST_PP_SEQ_FOR_EACH(QV_JSON_DETAIL_DECLARE, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)) \
                                                                                            \
protected:                                                                                  \
    void serialize_fields_to_doc(rapidjson::Document& doc) const override {                 \
        JsonMessage::serialize_fields_to_doc(doc);                                          \
        write_strings(doc, {BOOST_PP_SEQ_FOR_EACH(QV_JSON_DETAIL_ENTRY, _,                  \
                                                  BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))}); \
    }                                                                                       \
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override {               \
        JsonMessage::deserialize_doc_to_fields(doc);                                        \
        read_strings(doc, {BOOST_PP_SEQ_FOR_EACH(QV_JSON_DETAIL_ENTRY, _,                   \
                                                 BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))});  \
    }

class EndpointsRequest : public JsonMessage {
public:
    EndpointsRequest();
    void set_inhouse(bool inhouse) { m_inhouse = inhouse; }
    bool m_inhouse = false;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class EndpointsResponse : public JsonMessage {
public:
    EndpointsResponse();
    QV_JSON_STRING_MEMBERS(broadcast_host, broadcast_control, broadcast_recovery, otp_auth_host,
                           otp_auth_service, tarn_auth_host, tarn_auth_service)
};

class LoginRequest : public JsonMessage {
public:
    LoginRequest();
};

class LogoutRequest : public JsonMessage {
public:
    LogoutRequest();
};

class Heartbeat : public JsonMessage {
public:
    Heartbeat();
};

class SubscribeRequest : public JsonMessage {
public:
    SubscribeRequest();
    SubscribeRequest(const std::string& topic, SnapshotMode snapshot, DataMode mode);
    QV_JSON_STRING_MEMBERS(topic, snapshot_required, data_mode)
};

class UnsubscribeRequest : public JsonMessage {
public:
    explicit UnsubscribeRequest(const std::string& topic);
    QV_JSON_STRING_MEMBERS(topic)
};

class PublicKeyMessage : public JsonMessage {
public:
    PublicKeyMessage();
    explicit PublicKeyMessage(const std::string& public_key);
    QV_JSON_STRING_MEMBERS(public_key, error)
};

class KeyExchangeComplete : public JsonMessage {
public:
    KeyExchangeComplete();
    QV_JSON_STRING_MEMBERS(error)
};

class EncryptedMessage : public JsonMessage {
public:
    EncryptedMessage(const std::string& message_type, const std::string& iv,
                     const std::string& payload);
    QV_JSON_STRING_MEMBERS(iv, payload)
};

class AuthenticationRequest : public EncryptedMessage {
public:
    AuthenticationRequest(const std::string& iv, const std::string& payload);
};

class AuthenticationResponse : public JsonMessage {
public:
    AuthenticationResponse();
    QV_JSON_STRING_MEMBERS(error, connection_id, expire_time)
};

class ConfigurationRequest : public JsonMessage {
public:
    explicit ConfigurationRequest(const std::string& key);
    QV_JSON_STRING_MEMBERS(key)
};

class TimeRecoveryRequest : public JsonMessage {
public:
    TimeRecoveryRequest(const std::string& topic, std::time_t start, std::time_t end,
                        DataMode mode);
    QV_JSON_STRING_MEMBERS(topic, start_epoch, end_epoch, data_mode)
};

class SequenceRecoveryRequest : public JsonMessage {
public:
    SequenceRecoveryRequest(const std::string& topic, const std::string& auth_token,
                            int32_t begin_seq, int32_t end_seq);
    QV_JSON_STRING_MEMBERS(topic, auth_token, begin_seq, end_seq)
};

}  // namespace JsonMessages
}  // namespace Quillora
}  // namespace Tervane
