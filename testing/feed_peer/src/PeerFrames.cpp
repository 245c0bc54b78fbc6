// Byte layout of the peer's outgoing messages.
#include "feed_peer/PeerFrames.h"

#include <chrono>

namespace feed_peer {
namespace {

// Because the result begins with the one-time topic, a subscription to that topic alone matches it
// as a prefix.
std::string subscribed_topic(const std::string& ott, const std::string& topic) {
    std::string out = ott;
    out.push_back(OTT_SEPARATOR);
    out += topic;
    return out;
}

// Lowest byte first: 0x0102 at width 2 becomes 02 01. The width must not exceed the size of the
// value, as shifting by its full bit count is undefined.
template <typename T>
std::string little_endian(T value, std::size_t width) {
    std::string out(width, '\0');
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

}  // namespace

// Nine bytes: the version in the high half of byte 0, the type in the low half, then the timestamp
// with its highest byte first. A timestamp of 258 puts 01 in byte 7 and 02 in byte 8. Ports and
// counts, by contrast, go out little-endian.
std::string header_frame(std::uint8_t type, std::int64_t timestamp_ns) {
    std::string out(9, '\0');
    out[0] = static_cast<char>((WIRE_VERSION << 4) | (type & 0x0f));
    auto ts = static_cast<std::uint64_t>(timestamp_ns);
    for (int i = 8; i >= 1; --i, ts >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(ts & 0xff);
    return out;
}

std::string le16_frame(std::uint16_t value) { return little_endian(value, 2); }
std::string le32_frame(std::uint32_t value) { return little_endian(value, 4); }

// Wall-clock time since the epoch, so it can jump when the system clock is set.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Puts the header in front of the given frames, whose order is kept. The control message builders
// below go through here, so they list only what follows the header.
Frames control_message(ControlType type, std::int64_t timestamp_ns, Frames rest) {
    rest.insert(rest.begin(), header_frame(static_cast<std::uint8_t>(type), timestamp_ns));
    return rest;
}

Frames request_answer(ControlType type, const std::string& request_id, const std::string& code,
                      const std::string& key) {
    return control_message(type, now_ns(), {request_id, code, key});
}

Frames heartbeat_answer(const std::string& request_id) {
    return control_message(ControlType::HEARTBEAT, now_ns(), {request_id});
}

Frames force_disconnect(const std::string& reason) {
    return control_message(ControlType::FORCE_DISCONNECT, now_ns(), {reason});
}

// Port, IV and encrypted one-time topic are added only for CODE_OK. A grant thus has 8 frames with
// the header and a refusal 5, so a reader must look at the code before it expects the rest.
Frames subscribe_permission(const std::string& request_id, const std::string& code,
                            const std::string& key, const std::string& topic, std::uint16_t port,
                            const std::string& iv, const std::string& encrypted_ott) {
    Frames rest{request_id, code, key, topic};
    if (code == CODE_OK) {
        rest.push_back(le16_frame(port));
        rest.push_back(iv);
        rest.push_back(encrypted_ott);
    }
    return control_message(ControlType::SUBSCRIBE_PERMISSION_RESPONSE, now_ns(), std::move(rest));
}

// Names the subscription by its one-time topic, not by a request id, and serves both the subscribe
// and the unsubscribe answer.
Frames subscription_answer(ControlType type, const std::string& ott, const std::string& code,
                           const std::string& key, const std::string& topic) {
    return control_message(type, now_ns(), {ott, code, key, topic});
}

// Like subscribe_permission but without a port frame: 7 frames for a grant, 5 for a refusal.
Frames recovery_permission(const std::string& request_id, const std::string& code,
                           const std::string& key, const std::string& topic, const std::string& iv,
                           const std::string& encrypted_ott) {
    Frames rest{request_id, code, key, topic};
    if (code == CODE_OK) {
        rest.push_back(iv);
        rest.push_back(encrypted_ott);
    }
    return control_message(ControlType::RECOVERY_PERMISSION_RESPONSE, now_ns(), std::move(rest));
}

// Carries the request id where subscription_answer carries the one-time topic.
Frames recovery_answer(const std::string& request_id, const std::string& code,
                       const std::string& key, const std::string& topic) {
    return control_message(ControlType::RECOVERY_RESPONSE, now_ns(),
                           {request_id, code, key, topic});
}

// The description goes out with any code, the configuration text only with CODE_OK.
Frames configuration_answer(const std::string& request_id, const std::string& code,
                            const std::string& key, const std::string& description,
                            const std::string& text) {
    Frames rest{request_id, code, key, description};
    if (code == CODE_OK) rest.push_back(text);
    return control_message(ControlType::CONFIGURATION_RESPONSE, now_ns(), std::move(rest));
}

// The first frame is the plain topic, with no one-time topic before it, so the message reaches
// every client subscribed to a matching prefix.
Frames streaming_update(const std::string& topic, std::int64_t timestamp_ns,
                        const std::string& payload) {
    return {topic,
            header_frame(static_cast<std::uint8_t>(StreamingType::STREAMING_UPDATE), timestamp_ns),
            payload};
}

// ZeroMQ matches subscriptions against the first frame only. The combined topic is there for
// delivery and is repeated after the request id as part of the message content.
Frames snapshot_update(const std::string& ott, const std::string& topic, std::int64_t timestamp_ns,
                       const std::string& request_id, const std::string& payload) {
    const std::string subscribed = subscribed_topic(ott, topic);
    return {subscribed,
            header_frame(static_cast<std::uint8_t>(StreamingType::SNAPSHOT_UPDATE), timestamp_ns),
            request_id, subscribed, payload};
}

// No instrument topic here: the bare one-time topic is enough to reach the client. The count tells
// it how many updates to expect.
Frames snapshot_complete(const std::string& ott, std::int64_t timestamp_ns,
                         const std::string& request_id, std::uint32_t count) {
    return {ott,
            header_frame(static_cast<std::uint8_t>(StreamingType::SNAPSHOT_COMPLETE), timestamp_ns),
            request_id, ott, le32_frame(count)};
}

// Same frames as snapshot_complete, with the message text in place of the count.
Frames snapshot_error(const std::string& ott, std::int64_t timestamp_ns,
                      const std::string& request_id, const std::string& message) {
    return {ott,
            header_frame(static_cast<std::uint8_t>(StreamingType::SNAPSHOT_ERROR), timestamp_ns),
            request_id, ott, message};
}

// Has no request id, unlike a snapshot update. The timestamp is the record's own time inside the
// requested window, not the time of sending.
Frames recovery_update(const std::string& ott, const std::string& topic, std::int64_t timestamp_ns,
                       const std::string& payload) {
    return {subscribed_topic(ott, topic),
            header_frame(static_cast<std::uint8_t>(RecoveryType::RECOVERY_UPDATE), timestamp_ns),
            payload};
}

// The count comes from the caller as it is; send_records may shift it away from the number of
// records really sent.
Frames recovery_complete(const std::string& ott, std::int64_t timestamp_ns,
                         std::uint32_t expected_count) {
    return {ott,
            header_frame(static_cast<std::uint8_t>(RecoveryType::RECOVERY_COMPLETE), timestamp_ns),
            le32_frame(expected_count)};
}

}  // namespace feed_peer
