// The feed's server-to-client messages: the source and type enumerations,
// the abstract ServerMessage with its factory `build`, and one class per
// message type, each with the list of its frames (FRAMES) that its parse
// and printed form walk. Every server message is outside input: a message
// that cannot be parsed becomes an empty pointer after one ERROR log record,
// and nothing is read past a frame's end. Built on the channel threads, read afterwards
// on any thread; the factory keeps no state of its own and takes no lock.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <zmq_addon.hpp>

#include "EncryptionWrapper.h"
#include "MsgHeader.h"
#include "vorn/text/vorn_EnumText.h"

namespace Tervane {
namespace Quillora {
namespace ServerMessages {

// Says which channel a message came from, and so how its type byte is read. The three type
// enumerations below reuse the same small numbers: byte 0 is STREAMING_UPDATE under STREAMING,
// LOGIN_RESPONSE under CONTROL and RECOVERY_UPDATE under RECOVERY. A type value means nothing
// without its source.
enum Source : int32_t { STREAMING = 0, CONTROL = 1, RECOVERY = 2 };

// The -1 member lies outside what the uint8_t type of a message can hold, so it can stand for "not
// of this source" without colliding with a real type. The fixed int32_t base lets any received
// byte be cast to the enumeration, even one that has no enumerator, so a switch over it needs a
// path for unknown values.
enum StreamingType : int32_t {
    NOT_STREAMING = -1,
    STREAMING_UPDATE = 0,
    SNAPSHOT_UPDATE = 1,
    SNAPSHOT_COMPLETE = 2,
    SNAPSHOT_ERROR = 3,
};

// The numbers are compared with a byte sent by the server, so they must not be renumbered or
// closed up: 10 to 14 have no enumerator here, and HEARTBEAT stays at 15.
enum ControlType : int32_t {
    NOT_CONTROL = -1,
    LOGIN_RESPONSE = 0,
    LOGOUT_RESPONSE = 1,
    SUBSCRIBE_PERMISSION_RESPONSE = 2,
    REQUEST_RESPONSE = 3,
    FORCE_DISCONNECT = 4,
    SUBSCRIBE_RESPONSE = 5,
    UNSUBSCRIBE_RESPONSE = 6,
    RECOVERY_PERMISSION_RESPONSE = 7,
    RECOVERY_RESPONSE = 8,
    CONFIGURATION_RESPONSE = 9,
    HEARTBEAT = 15,
};

enum RecoveryType : int32_t { NOT_RECOVERY = -1, RECOVERY_UPDATE = 0, RECOVERY_COMPLETE = 1 };

// The response code that means success, and the request id of a message
// that has none yet.
extern const std::string NO_ERR;
// Boost's uuid is a plain block of bytes in many of its versions and is then not cleared by
// default construction. The m_request_id members below have no initializer, so every constructor
// has to give them a value, this one when there is no id yet.
extern const boost::uuids::uuid NIL_UUID;

// Both byte types are taken from the encryption wrapper, so a received iv or ciphertext has the
// very type the wrapper works with and needs no conversion.
typedef qdx::EncryptionWrapper::key_type IvBytes;
typedef qdx::EncryptionWrapper::data_type CipherBytes;

// The frames a message class reads and prints (ServerMessageFrames.h).
template <class C>
struct FrameList;

// The base holds what every message has, and m_source together with m_type identifies the concrete
// class. The pure virtual destructor keeps the base abstract, yet it still needs a body in a
// source file because each derived destructor calls it.
class ServerMessage {
public:
    typedef std::shared_ptr<ServerMessage> ptr;

    // One table per enumeration, since the same number has a different name under each source.
    static const vorn::EnumTexts<StreamingType> STREAMING_TYPE_NAMES;
    static const vorn::EnumTexts<ControlType> CONTROL_TYPE_NAMES;
    static const vorn::EnumTexts<RecoveryType> RECOVERY_TYPE_NAMES;

    virtual ~ServerMessage() = 0;

    // Turns a received multipart message into its typed message; an empty
    // pointer (after one ERROR record) when it cannot. `message` is unchanged.
    static ptr build(const zmq::multipart_t& message, Source source);
    // The result tells whether `header` may be used; the decoded header is what build_type and
    // parse take as their first argument.
    static bool parse_header_frame(MsgHeader& header, const zmq::message_t& frame);
    // The header's place depends on the source: streaming and recovery messages carry their topic
    // in frame 0, so their header has to sit elsewhere.
    static std::size_t get_header_frame_index(Source source);
    // T must derive publicly from ServerMessage and have a public default constructor. The object
    // is created empty and then filled by parse, which is virtual, so the call through the base
    // reference still runs T's own version. When parse gives false the half-filled object is
    // released and the caller gets an empty pointer, never a partly read message.
    template <typename T>
    static std::shared_ptr<T> build_type(const MsgHeader& header, const zmq::multipart_t& message) {
        std::shared_ptr<T> msg = std::make_shared<T>();
        ServerMessage& base = *msg;
        if (!base.parse(header, message)) return std::shared_ptr<T>();
        return msg;
    }

    static std::string to_string(StreamingType type);
    static std::string to_string(ControlType type);
    static std::string to_string(RecoveryType type);
    // A raw byte needs the source to pick its enumeration: 2 is SNAPSHOT_COMPLETE for STREAMING
    // but SUBSCRIBE_PERMISSION_RESPONSE for CONTROL. The three overloads above are chosen by the
    // enumeration's own type instead.
    static std::string to_string(uint8_t type, Source source);

    Source get_source() const { return m_source; }
    // Check get_source() before comparing this with an enumerator: the value 1 equals
    // SNAPSHOT_UPDATE, LOGOUT_RESPONSE and RECOVERY_COMPLETE alike, and the compiler accepts each
    // comparison.
    uint8_t get_type() const { return m_type; }
    uint8_t get_version() const { return m_version; }
    int64_t get_timestamp() const { return m_timestamp; }

    // Copies version, type and timestamp from the header; reads no frame.
    virtual bool parse(const MsgHeader& header, const zmq::multipart_t& message);
    virtual std::string members_string() const;

protected:
    // Version comes before type and both are uint8_t, so swapped arguments compile without an
    // error and give a message of the wrong type.
    ServerMessage(Source source, uint8_t version, uint8_t type, int64_t timestamp);
    // Version 1 and the current time: messages built locally.
    ServerMessage(Source source, uint8_t type);

private:
    Source m_source;
    uint8_t m_version;
    uint8_t m_type;
    int64_t m_timestamp;
};

// Takes the base class, so whatever build returns can be printed through its pointer; test the
// pointer first, because build gives an empty one on failure.
std::ostream& operator<<(std::ostream& os, const ServerMessage& msg);

// Streaming and recovery messages: frame 0 is the topic.
class MessageWithTopic : public ServerMessage {
public:
    // Pure only to keep this class abstract, as its other virtual functions are all overridden; it
    // needs a body all the same.
    ~MessageWithTopic() override = 0;
    // Returns a copy, which stays valid after the message is gone.
    std::string get_topic() const { return m_topic; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

protected:
    MessageWithTopic(Source source, uint8_t type);
    MessageWithTopic(Source source, uint8_t type, const std::string& topic);  // built locally
    MessageWithTopic(Source source, uint8_t version, uint8_t type, int64_t timestamp,
                     const std::string& topic);

private:
    // FrameList is only declared in this header, which is enough for a static member's
    // declaration; the source file that defines FRAMES must see the full template. The
    // definition's initializer counts as class scope, so it may name the private m_topic.
    static const FrameList<MessageWithTopic> FRAMES;
    std::string m_topic;
};

// Control responses: frames 2 and 3 are the response code and key.
class ErrorableResponse : public ServerMessage {
public:
    ~ErrorableResponse() override = 0;
    // An exact text comparison: any code that differs from NO_ERR, even by case or a space, counts
    // as an error.
    bool has_error() const { return m_response_code != NO_ERR; }
    std::string get_response_code() const { return m_response_code; }
    std::string get_response_key() const { return m_response_key; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

protected:
    explicit ErrorableResponse(uint8_t type);
    ErrorableResponse(uint8_t type, const std::string& code, const std::string& key);

private:
    static const FrameList<ErrorableResponse> FRAMES;
    std::string m_response_code;
    std::string m_response_key;
};

// Carries two topics: the one inherited from MessageWithTopic, read from frame 0, and the one-time
// topic held here. The message count lets a receiver compare what it collected with what the
// server says it sent.
class SnapshotComplete : public MessageWithTopic {
public:
    SnapshotComplete();
    SnapshotComplete(const boost::uuids::uuid& request_id, const std::string& one_time_topic,
                     uint32_t count);
    ~SnapshotComplete() override;
    boost::uuids::uuid get_request_id() const { return m_request_id; }
    std::string get_one_time_topic() const { return m_one_time_topic; }
    uint32_t get_message_count() const { return m_message_count; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<SnapshotComplete> FRAMES;
    boost::uuids::uuid m_request_id;
    std::string m_one_time_topic;
    uint32_t m_message_count = 0;
};

class SnapshotError : public MessageWithTopic {
public:
    SnapshotError();
    SnapshotError(const boost::uuids::uuid& request_id, const std::string& one_time_topic,
                  const std::string& error_message);
    ~SnapshotError() override;
    boost::uuids::uuid get_request_id() const { return m_request_id; }
    std::string get_one_time_topic() const { return m_one_time_topic; }
    std::string get_error_message() const { return m_error_message; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<SnapshotError> FRAMES;
    boost::uuids::uuid m_request_id;
    std::string m_one_time_topic;
    std::string m_error_message;
};

// The expected count is a constructor argument, while the actual count has a setter so that the
// receiver can enter its own tally after the message is built.
class RecoveryComplete : public MessageWithTopic {
public:
    RecoveryComplete();
    RecoveryComplete(const std::string& topic, uint32_t expected_count);
    ~RecoveryComplete() override;
    uint32_t get_expected_message_count() const { return m_expected_message_count; }
    uint32_t get_actual_message_count() const { return m_actual_message_count; }
    // Tests equality, not "at least": with 120 expected, both 118 and 121 give false. With both
    // counts at their default of 0 it gives true, so the answer means something only once the
    // actual count has been set.
    bool received_all_messages() const {
        return m_actual_message_count == m_expected_message_count;
    }
    // Takes no lock, so call it before the message is handed to other threads, which read it
    // without one.
    void set_actual_message_count(uint32_t count) { m_actual_message_count = count; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<RecoveryComplete> FRAMES;
    uint32_t m_expected_message_count = 0;
    uint32_t m_actual_message_count = 0;
};

// The three responses that carry only a request id.
template <ControlType TYPE>
class RequestIdResponse : public ErrorableResponse {
public:
    RequestIdResponse();
    explicit RequestIdResponse(const boost::uuids::uuid& request_id);
    ~RequestIdResponse() override;
    boost::uuids::uuid get_request_id() const { return m_request_id; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<RequestIdResponse<TYPE>> FRAMES;
    boost::uuids::uuid m_request_id;
};
// Each alias is a distinct class with its own FRAMES, so a dynamic cast to LoginResponse does not
// match a LogoutResponse although their members are the same.
typedef RequestIdResponse<LOGIN_RESPONSE> LoginResponse;
typedef RequestIdResponse<LOGOUT_RESPONSE> LogoutResponse;
typedef RequestIdResponse<REQUEST_RESPONSE> RequestResponse;
// These declarations stop other source files from instantiating the template themselves; one
// source file must hold the matching explicit instantiations. A further response of this kind
// needs an alias, a declaration here and an instantiation there, or linking fails.
extern template class RequestIdResponse<LOGIN_RESPONSE>;
extern template class RequestIdResponse<LOGOUT_RESPONSE>;
extern template class RequestIdResponse<REQUEST_RESPONSE>;

// The grant for a subscription. Its one-time topic is ciphertext that goes with m_iv, so it has to
// be decrypted before it can be compared with the plain strings that TopicResponse and the
// snapshot messages carry.
class SubscribePermissionResponse : public ErrorableResponse {
public:
    SubscribePermissionResponse();
    SubscribePermissionResponse(const boost::uuids::uuid& request_id, const std::string& topic,
                                uint16_t port, const std::string& identity, const IvBytes& iv,
                                const CipherBytes& one_time_topic);
    ~SubscribePermissionResponse() override;
    boost::uuids::uuid get_request_id() const { return m_request_id; }
    std::string get_topic() const { return m_topic; }
    uint16_t get_port() const { return m_port; }
    std::string get_identity() const { return m_identity; }
    // Returns a reference into the message, unlike the string getters: keep the message's shared
    // pointer for as long as the bytes are used, or copy them.
    const IvBytes& get_iv() const { return m_iv; }
    const CipherBytes& get_one_time_topic() const { return m_one_time_topic; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<SubscribePermissionResponse> FRAMES;
    boost::uuids::uuid m_request_id;
    std::string m_topic;
    uint16_t m_port = 0;
    std::string m_identity;
    IvBytes m_iv;
    CipherBytes m_one_time_topic;
};

// Derives from ServerMessage directly, so it has no response code and no request id: it answers no
// particular request.
class ForceDisconnect : public ServerMessage {
public:
    ForceDisconnect();
    explicit ForceDisconnect(const std::string& reason);
    ~ForceDisconnect() override;
    std::string get_reason() { return m_reason; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<ForceDisconnect> FRAMES;
    std::string m_reason;
};

// Subscribe and unsubscribe responses: matched by topic, plain one-time topic.
template <ControlType TYPE>
class TopicResponse : public ErrorableResponse {
public:
    TopicResponse();
    TopicResponse(const std::string& topic, const std::string& one_time_topic);
    ~TopicResponse() override;
    std::string get_topic() const { return m_topic; }
    std::string get_one_time_topic() const { return m_one_time_topic; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<TopicResponse<TYPE>> FRAMES;
    std::string m_topic;
    std::string m_one_time_topic;
};
// There is no request id to match on here, so a waiting command has to be found by its topic. As
// with RequestIdResponse, the two aliases are unrelated classes.
typedef TopicResponse<SUBSCRIBE_RESPONSE> SubscribeResponse;
typedef TopicResponse<UNSUBSCRIBE_RESPONSE> UnsubscribeResponse;
extern template class TopicResponse<SUBSCRIBE_RESPONSE>;
extern template class TopicResponse<UNSUBSCRIBE_RESPONSE>;

// Like SubscribePermissionResponse it brings an iv and an encrypted one-time topic, but no port or
// identity.
class RecoveryPermissionResponse : public ErrorableResponse {
public:
    RecoveryPermissionResponse();
    RecoveryPermissionResponse(const boost::uuids::uuid& request_id, const std::string& topic,
                               const IvBytes& iv, const CipherBytes& one_time_topic);
    ~RecoveryPermissionResponse() override;
    boost::uuids::uuid get_request_id() const { return m_request_id; }
    std::string get_topic() const { return m_topic; }
    const IvBytes& get_iv() const { return m_iv; }
    // Also a reference that lives no longer than the message, and still ciphertext.
    const CipherBytes& get_one_time_topic() const { return m_one_time_topic; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<RecoveryPermissionResponse> FRAMES;
    boost::uuids::uuid m_request_id;
    std::string m_topic;
    IvBytes m_iv;
    CipherBytes m_one_time_topic;
};

// Unlike TopicResponse it carries the request id as well as the topic, so it can be tied to one
// request even when several concern the same topic.
class RecoveryResponse : public ErrorableResponse {
public:
    RecoveryResponse();
    RecoveryResponse(const boost::uuids::uuid& request_id, const std::string& topic);
    ~RecoveryResponse() override;
    boost::uuids::uuid get_request_id() const { return m_request_id; }
    std::string get_topic() const { return m_topic; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<RecoveryResponse> FRAMES;
    boost::uuids::uuid m_request_id;
    std::string m_topic;
};

class ConfigurationResponse : public ErrorableResponse {
public:
    ConfigurationResponse();
    // Description and text are both strings, so swapping them compiles; the order here is
    // description first.
    ConfigurationResponse(const boost::uuids::uuid& request_id, const std::string& description,
                          const std::string& text);
    ~ConfigurationResponse() override;
    boost::uuids::uuid get_request_id() const { return m_request_id; }
    std::string get_description() const { return m_description; }
    std::string get_text() const { return m_text; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<ConfigurationResponse> FRAMES;
    boost::uuids::uuid m_request_id;
    std::string m_description;
    std::string m_text;
};

// Shares its name with the engine's Heartbeat class and with JsonMessages::Heartbeat, so code
// outside this namespace should qualify it. It has no response code, hence no has_error(); the
// request id is what links it to the heartbeat command that was sent.
class Heartbeat : public ServerMessage {
public:
    Heartbeat();
    explicit Heartbeat(const boost::uuids::uuid& request_id);
    ~Heartbeat() override;
    boost::uuids::uuid get_request_id() const { return m_request_id; }
    bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
    std::string members_string() const override;

private:
    static const FrameList<Heartbeat> FRAMES;
    boost::uuids::uuid m_request_id;
};

}  // namespace ServerMessages
}  // namespace Quillora
}  // namespace Tervane
