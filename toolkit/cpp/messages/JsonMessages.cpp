// Client JSON messages: the envelope, the per-message members and the
// rapidjson writer and reader. rapidjson's writer escapes every string, so
// a value can never change the object's shape.
#include "private/messages/JsonMessages.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "vorn/sys/internal/vorn_sys_localtime.h"
#include "vorn/text/vorn_EnumText.h"

namespace Tervane {
namespace Quillora {
namespace JsonMessages {

namespace {

// Texts end at their first NUL, as the wire form does.
void add_string(rapidjson::Document& doc, const char* name, const std::string& value) {
    // StringRef keeps only the pointer to the name, so the name must outlive the document; callers
    // pass string literals. The value is copied into the document's allocator. AddMember does not
    // look for an existing member, so adding a name twice would write it twice.
    doc.AddMember(rapidjson::StringRef(name), rapidjson::Value(value.c_str(), doc.GetAllocator()),
                  doc.GetAllocator());
}

// A member that is absent or not a string leaves the field as it was, so a partial message keeps
// the values the object was constructed with.
void read_json_string(const rapidjson::Document& doc, const char* name, std::string& field) {
    const auto it = doc.FindMember(name);
    // The assignment goes through a C string, so a text holding an escaped NUL is cut there, just
    // as add_string cuts on the way out.
    if (it != doc.MemberEnd() && it->value.IsString()) field = it->value.GetString();
}

constexpr vorn::EnumText<DataMode> DATA_MODE_TEXTS[] = {
    {ZQConsumer::LIVE, "RT"},
    {ZQConsumer::DELAYED, "DL"},
    {ZQConsumer::CANNED, "CANNED"},
};

// A mode missing from the table gives an empty text; without the "" fallback a null pointer could
// reach the std::string.
std::string data_mode_text(DataMode mode) {
    return vorn::EnumTexts<DataMode>(DATA_MODE_TEXTS).find(mode, "");
}

}  // namespace

// The timestamp is taken at construction, not when json_string runs, so a message kept for a while
// goes out with the time it was made. A later parse may replace all three values.
JsonMessage::JsonMessage(const std::string& message_type)
    : m_message_type(message_type),
      m_protocol_version(PROTOCOL_VERSION),
      m_message_timestamp(generate_timestamp()) {}

JsonMessage::~JsonMessage() = default;

// UTC in whole seconds: time 0 gives 19700101T000000. These 15 characters and the closing NUL fit
// the 32-byte buffer; strftime returns the length without the NUL.
std::string JsonMessage::generate_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The broken-down time goes into this call's own tm, not into a static buffer as with
    // std::gmtime, so threads can build messages at once.
    vorn::sys_localtime::utc(now, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    return std::string(text, n);
}

std::string JsonMessage::json_string() const {
    rapidjson::Document doc;
    doc.SetObject();
    // The concrete class's version runs here and adds its members after the envelope. The document
    // refers to member names without owning them, so they must stay valid until Accept has written
    // the text.
    serialize_fields_to_doc(doc);
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    return std::string(out.GetString(), out.GetSize());
}

// The fields change only after the whole text has parsed as an object, so a failed parse leaves
// the message as it was. The message type is taken over from the text like any other member, not
// compared with the current one.
Error JsonMessage::parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    // The object test is needed as well as the parse test: [1] is valid JSON, but FindMember may
    // only be called on an object.
    if (doc.HasParseError() || !doc.IsObject())
        return Error(Error::ZQ_E_INVAL, "Could not parse json message: " + text);
    deserialize_doc_to_fields(doc);
    return Error::NoError;
}

// Overrides call this first, so the envelope members lead the object. The version goes out as a
// JSON number, the other two as strings.
void JsonMessage::serialize_fields_to_doc(rapidjson::Document& doc) const {
    add_string(doc, "message_type", m_message_type);
    doc.AddMember("protocol_version", m_protocol_version, doc.GetAllocator());
    add_string(doc, "message_timestamp", m_message_timestamp);
}

// Each pair holds a member name and a pointer to its text; the pointers are followed without a
// null test. Members are written in list order.
void JsonMessage::write_strings(rapidjson::Document& doc,
                                std::initializer_list<StringOut> members) {
    for (const StringOut& m : members) add_string(doc, m.first, *m.second);
}

void JsonMessage::read_strings(const rapidjson::Document& doc,
                               std::initializer_list<StringIn> members) {
    for (const StringIn& m : members) read_json_string(doc, m.first, *m.second);
}

void JsonMessage::deserialize_doc_to_fields(const rapidjson::Document& doc) {
    read_json_string(doc, "message_type", m_message_type);
    const auto it = doc.FindMember("protocol_version");
    // Only a JSON integer that fits an int is taken: the string "2" or the number 2.0 leaves the
    // version as it was.
    if (it != doc.MemberEnd() && it->value.IsInt()) m_protocol_version = it->value.GetInt();
    read_json_string(doc, "message_timestamp", m_message_timestamp);
}

EndpointsRequest::EndpointsRequest() : JsonMessage("endpoints_request") {}
void EndpointsRequest::serialize_fields_to_doc(rapidjson::Document& doc) const {
    JsonMessage::serialize_fields_to_doc(doc);
    // The flag is written only when set. A reader that finds no such member keeps its own
    // m_inhouse, so reading into an object where it is already true does not clear it.
    if (m_inhouse) doc.AddMember("inhouse_request", true, doc.GetAllocator());
}
void EndpointsRequest::deserialize_doc_to_fields(const rapidjson::Document& doc) {
    JsonMessage::deserialize_doc_to_fields(doc);
    const auto it = doc.FindMember("inhouse_request");
    if (it != doc.MemberEnd() && it->value.IsBool()) m_inhouse = it->value.GetBool();
}

EndpointsResponse::EndpointsResponse() : JsonMessage("endpoints_response") {}

LoginRequest::LoginRequest() : JsonMessage("login_request") {}
LogoutRequest::LogoutRequest() : JsonMessage("logout_request") {}
Heartbeat::Heartbeat() : JsonMessage("heartbeat") {}

SubscribeRequest::SubscribeRequest()
    : SubscribeRequest("", ZQConsumer::NO_SNAPSHOT, ZQConsumer::CANNED) {}
// The enums become wire texts here, once. Any snapshot mode other than REQUIRE_SNAPSHOT gives "N".
SubscribeRequest::SubscribeRequest(const std::string& topic, SnapshotMode snapshot, DataMode mode)
    : JsonMessage("subscribe_request"),
      m_topic(topic),
      m_snapshot_required(snapshot == ZQConsumer::REQUIRE_SNAPSHOT ? "Y" : "N"),
      m_data_mode(data_mode_text(mode)) {}

UnsubscribeRequest::UnsubscribeRequest(const std::string& topic)
    : JsonMessage("unsubscribe_request"), m_topic(topic) {}

PublicKeyMessage::PublicKeyMessage() : JsonMessage("public_key") {}
PublicKeyMessage::PublicKeyMessage(const std::string& public_key)
    : JsonMessage("public_key"), m_public_key(public_key) {}

KeyExchangeComplete::KeyExchangeComplete() : JsonMessage("key_exchange_complete") {}

// Stores both texts as given: nothing is encrypted here, so the caller passes the finished payload
// with the iv that belongs to it.
EncryptedMessage::EncryptedMessage(const std::string& message_type, const std::string& iv,
                                   const std::string& payload)
    : JsonMessage(message_type), m_iv(iv), m_payload(payload) {}

AuthenticationRequest::AuthenticationRequest(const std::string& iv, const std::string& payload)
    : EncryptedMessage("authentication_request", iv, payload) {}

AuthenticationResponse::AuthenticationResponse() : JsonMessage("authentication_response") {}

ConfigurationRequest::ConfigurationRequest(const std::string& key)
    : JsonMessage("configuration_request"), m_key(key) {}

// The times travel as decimal strings, so 90 becomes "90". The cast to long long picks one
// to_string overload whatever type time_t is. The order of start and end is not checked here.
TimeRecoveryRequest::TimeRecoveryRequest(const std::string& topic, std::time_t start,
                                         std::time_t end, DataMode mode)
    : JsonMessage("time_recovery_request"),
      m_topic(topic),
      m_start_epoch(std::to_string(static_cast<long long>(start))),
      m_end_epoch(std::to_string(static_cast<long long>(end))),
      m_data_mode(data_mode_text(mode)) {}

// The sequence numbers travel as decimal strings too, and being signed, -1 would go out as "-1".
// Neither their range nor their order is checked here.
SequenceRecoveryRequest::SequenceRecoveryRequest(const std::string& topic,
                                                 const std::string& auth_token, int32_t begin_seq,
                                                 int32_t end_seq)
    : JsonMessage("sequence_recovery_request"),
      m_topic(topic),
      m_auth_token(auth_token),
      m_begin_seq(std::to_string(begin_seq)),
      m_end_seq(std::to_string(end_seq)) {}

}  // namespace JsonMessages
}  // namespace Quillora
}  // namespace Tervane
