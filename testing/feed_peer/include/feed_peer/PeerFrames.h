// Frames of the messages the loopback feed peer sends, written from the wire
// description of the feed's server messages (docs/feed_server_messages.md)
// and of its data messages: a nine-byte header (version and type in byte 0,
// big-endian nanosecond timestamp), little-endian counts and ports, raw
// 16-byte request ids. Plain functions over byte strings; no state, any
// thread. Deliberately independent of the consumer's own parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace feed_peer {

using Frames = std::vector<std::string>;

// Protocol version written into every header; topic format version 1.
inline constexpr std::uint8_t WIRE_VERSION = 1;
// A one-time topic is a 36-character identifier text; a data message's
// subscribed-topic frame holds it, one separator byte, then the topic.
inline constexpr std::size_t OTT_LENGTH = 36;
inline constexpr char OTT_SEPARATOR = '|';

// Response code that means success; anything else is an error.
inline constexpr const char* CODE_OK = "OK";
// Code the consumer reads as the loss of its connection.
inline constexpr const char* CODE_NO_CONNECTION = "REQUEST_FAIL_NO_CONNECTION";

enum class ControlType : std::uint8_t {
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

enum class StreamingType : std::uint8_t {
    STREAMING_UPDATE = 0,
    SNAPSHOT_UPDATE = 1,
    SNAPSHOT_COMPLETE = 2,
    SNAPSHOT_ERROR = 3,
};

enum class RecoveryType : std::uint8_t {
    RECOVERY_UPDATE = 0,
    RECOVERY_COMPLETE = 1,
};

std::string header_frame(std::uint8_t type, std::int64_t timestamp_ns);
std::string le16_frame(std::uint16_t value);
std::string le32_frame(std::uint32_t value);
// Nanoseconds since the Unix epoch on the system clock.
std::int64_t now_ns();

// Control messages: the header first, then the frames of the type, in order.
Frames control_message(ControlType type, std::int64_t timestamp_ns, Frames rest);

// Request id, code, key: login, logout and request responses.
Frames request_answer(ControlType type, const std::string& request_id, const std::string& code,
                      const std::string& key);
Frames heartbeat_answer(const std::string& request_id);
Frames force_disconnect(const std::string& reason);
Frames subscribe_permission(const std::string& request_id, const std::string& code,
                            const std::string& key, const std::string& topic, std::uint16_t port,
                            const std::string& iv, const std::string& encrypted_ott);
// Subscribe and unsubscribe responses: the one-time topic, code, key, topic.
Frames subscription_answer(ControlType type, const std::string& ott, const std::string& code,
                           const std::string& key, const std::string& topic);
Frames recovery_permission(const std::string& request_id, const std::string& code,
                           const std::string& key, const std::string& topic, const std::string& iv,
                           const std::string& encrypted_ott);
Frames recovery_answer(const std::string& request_id, const std::string& code,
                       const std::string& key, const std::string& topic);
Frames configuration_answer(const std::string& request_id, const std::string& code,
                            const std::string& key, const std::string& description,
                            const std::string& text);

// Broadcast messages: topic frame, header, then the rest.
Frames streaming_update(const std::string& topic, std::int64_t timestamp_ns,
                        const std::string& payload);
Frames snapshot_update(const std::string& ott, const std::string& topic, std::int64_t timestamp_ns,
                       const std::string& request_id, const std::string& payload);
Frames snapshot_complete(const std::string& ott, std::int64_t timestamp_ns,
                         const std::string& request_id, std::uint32_t count);
Frames snapshot_error(const std::string& ott, std::int64_t timestamp_ns,
                      const std::string& request_id, const std::string& message);

// Recovery messages.
Frames recovery_update(const std::string& ott, const std::string& topic, std::int64_t timestamp_ns,
                       const std::string& payload);
Frames recovery_complete(const std::string& ott, std::int64_t timestamp_ns,
                         std::uint32_t expected_count);

}  // namespace feed_peer
