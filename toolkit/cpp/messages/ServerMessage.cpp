// The server message base: name tables, frame readers, header frame reading
// and the factory that picks the concrete class from source and type. Called
// at once from the control channel and every worker: no state, no lock.
#include <boost/uuid/nil_generator.hpp>
#include <chrono>
#include <cstring>
#include <sstream>

#include "ServerMessageFrames.h"
#include "private/messages/ServerMessages.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {
namespace ServerMessages {

const std::string NO_ERR = "OK";
const boost::uuids::uuid NIL_UUID = boost::uuids::nil_uuid();

namespace {

constexpr vorn::EnumText<StreamingType> STREAMING_TYPE_TEXTS[] = {
    {NOT_STREAMING, "NOT_STREAMING"},     {STREAMING_UPDATE, "STREAMING_UPDATE"},
    {SNAPSHOT_UPDATE, "SNAPSHOT_UPDATE"}, {SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {SNAPSHOT_ERROR, "SNAPSHOT_ERROR"},
};
constexpr vorn::EnumText<ControlType> CONTROL_TYPE_TEXTS[] = {
    {NOT_CONTROL, "NOT_CONTROL"},
    {LOGIN_RESPONSE, "LOGIN_RESPONSE"},
    {LOGOUT_RESPONSE, "LOGOUT_RESPONSE"},
    {SUBSCRIBE_PERMISSION_RESPONSE, "SUBSCRIBE_PERMISSION_RESPONSE"},
    {REQUEST_RESPONSE, "REQUEST_RESPONSE"},
    {FORCE_DISCONNECT, "FORCE_DISCONNECT"},
    {SUBSCRIBE_RESPONSE, "SUBSCRIBE_RESPONSE"},
    {UNSUBSCRIBE_RESPONSE, "UNSUBSCRIBE_RESPONSE"},
    {RECOVERY_PERMISSION_RESPONSE, "RECOVERY_PERMISSION_RESPONSE"},
    {RECOVERY_RESPONSE, "RECOVERY_RESPONSE"},
    {CONFIGURATION_RESPONSE, "CONFIGURATION_RESPONSE"},
    {HEARTBEAT, "HEARTBEAT"},
};
constexpr vorn::EnumText<RecoveryType> RECOVERY_TYPE_TEXTS[] = {
    {NOT_RECOVERY, "NOT_RECOVERY"},
    {RECOVERY_UPDATE, "RECOVERY_UPDATE"},
    {RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
};
// The source as the log texts name it.
constexpr vorn::EnumText<Source> SOURCE_TEXTS[] = {
    {STREAMING, "streaming"},
    {CONTROL, "control"},
    {RECOVERY, "recovery"},
};
// Being constexpr, it needs no initialisation at load, so it does not depend on the order in which
// source files are initialised.
constexpr vorn::EnumTexts<Source> SOURCE_WORDS(SOURCE_TEXTS);

}  // namespace

const vorn::EnumTexts<StreamingType> ServerMessage::STREAMING_TYPE_NAMES(STREAMING_TYPE_TEXTS);
const vorn::EnumTexts<ControlType> ServerMessage::CONTROL_TYPE_NAMES(CONTROL_TYPE_TEXTS);
const vorn::EnumTexts<RecoveryType> ServerMessage::RECOVERY_TYPE_NAMES(RECOVERY_TYPE_TEXTS);

namespace Frames {

namespace {

// Fixed-width values: the first `width` bytes of the frame.
const unsigned char* fixed_frame(const zmq::multipart_t& message, std::size_t index,
                                 std::size_t width, const char* type_name) {
    // The bounds test must come first, as indexing the multipart message does not check the index
    // itself.
    if (!index_within_bounds(message, index)) return nullptr;
    const zmq::message_t& frame = message[index];
    // Only a short frame is refused. A longer one is accepted and its extra bytes ignored: a
    // 6-byte frame read as a uint32_t uses the first four bytes, while a 3-byte frame fails.
    if (frame.size() < width) {
        VORN_ERROR("Size of type " << type_name << " (" << width
                                   << ") is larger than size of frame " << index << " ("
                                   << frame.size() << ")");
        return nullptr;
    }
    // Points into the frame's own buffer, so it is valid only while the message is alive and
    // unchanged; the readers copy from it at once.
    return static_cast<const unsigned char*>(frame.data());
}

}  // namespace

// With three frames, indexes 0 to 2 pass. NO_FRAME is the largest size_t, so it would fail here
// with an ERROR record; members marked with it must be skipped before a reader is called.
bool index_within_bounds(const zmq::multipart_t& message, std::size_t index) {
    if (index < message.size()) return true;
    VORN_ERROR("Index " << index << " is out of bounds for message of size " << message.size());
    return false;
}

bool read_frame(const zmq::multipart_t& message, std::size_t index, std::string& out) {
    if (!index_within_bounds(message, index)) return false;
    const zmq::message_t& frame = message[index];
    // The frame's size sets the length, so NUL bytes inside are kept and an empty frame gives an
    // empty string.
    out.assign(static_cast<const char*>(frame.data()), frame.size());
    return true;
}

bool read_frame(const zmq::multipart_t& message, std::size_t index, boost::uuids::uuid& out) {
    // A uuid's size is fixed at 16 bytes, so it gives the needed width before anything is read.
    // The bytes are then copied in frame order, with no swapping.
    const unsigned char* p = fixed_frame(message, index, out.size(), "uuid");
    if (p == nullptr) return false;
    std::memcpy(out.data, p, out.size());
    return true;
}

// Little-endian whatever the host's byte order.
bool read_frame(const zmq::multipart_t& message, std::size_t index, uint32_t& out) {
    const unsigned char* p = fixed_frame(message, index, 4, "uint32_t");
    if (p == nullptr) return false;
    // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or
    // more shifted by 24 would not fit. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    out = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return true;
}

bool read_frame(const zmq::multipart_t& message, std::size_t index, uint16_t& out) {
    const unsigned char* p = fixed_frame(message, index, 2, "uint16_t");
    if (p == nullptr) return false;
    // Promotion to int is enough here, as the largest result, 65535, fits. Bytes 34 12 give
    // 0x1234.
    out = static_cast<uint16_t>(p[0] | p[1] << 8);
    return true;
}

bool read_frame(const zmq::multipart_t& message, std::size_t index,
                std::vector<unsigned char>& out) {
    if (!index_within_bounds(message, index)) return false;
    const zmq::message_t& frame = message[index];
    const unsigned char* p = static_cast<const unsigned char*>(frame.data());
    // Replaces the old content with the whole frame, whatever its length; an empty frame succeeds
    // and leaves an empty vector.
    out.assign(p, p + frame.size());
    return true;
}

}  // namespace Frames

ServerMessage::ServerMessage(Source source, uint8_t version, uint8_t type, int64_t timestamp)
    : m_source(source), m_version(version), m_type(type), m_timestamp(timestamp) {}

// For a message made without a header: version 1, stamped with the system clock in nanoseconds
// since its epoch. A later parse overwrites version, type and timestamp.
ServerMessage::ServerMessage(Source source, uint8_t type)
    : ServerMessage(source, 1, type,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()) {}

ServerMessage::~ServerMessage() = default;

// The base step takes over the header values and cannot fail; the frames are not looked at. The
// source stays as constructed, since it is known from the channel and not read here.
bool ServerMessage::parse(const MsgHeader& header, const zmq::multipart_t&) {
    m_version = header.get_version();
    m_type = header.get_message_type();
    m_timestamp = header.get_time_stamp();
    return true;
}

// Starts with a space so that it can follow the opening brace directly. A control heartbeat
// stamped 5 prints as " version [1] control type [HEARTBEAT] timestamp [5]".
std::string ServerMessage::members_string() const {
    std::ostringstream os;
    // Without the cast, the stream would print the uint8_t as a character instead of a number.
    os << " version [" << static_cast<unsigned>(m_version) << "]";
    // A source outside the table has no word and is left out of the text, as streaming a null
    // pointer is not allowed.
    if (const char* word = SOURCE_WORDS.find(m_source)) os << " " << word;
    os << " type [" << to_string(m_type, m_source) << "]";
    os << " timestamp [" << m_timestamp << "]";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const ServerMessage& msg) {
    return os << "{" << msg.members_string() << " }";
}

std::string ServerMessage::to_string(StreamingType type) {
    return STREAMING_TYPE_NAMES.text_or_number(type);
}
std::string ServerMessage::to_string(ControlType type) {
    return CONTROL_TYPE_NAMES.text_or_number(type);
}
std::string ServerMessage::to_string(RecoveryType type) {
    return RECOVERY_TYPE_NAMES.text_or_number(type);
}

// The same number can mean different things on different sources, so the source chooses the enum.
// A number with no name in that enum comes out as the number.
std::string ServerMessage::to_string(uint8_t type, Source source) {
    switch (source) {
        case CONTROL:
            return to_string(static_cast<ControlType>(type));
        case STREAMING:
            return to_string(static_cast<StreamingType>(type));
        case RECOVERY:
            return to_string(static_cast<RecoveryType>(type));
    }
    // Reached only with a source value outside the three enumerators.
    return std::string();
}

// On streaming and recovery one frame comes before the header, so such a message needs at least
// two frames; a control message needs one.
std::size_t ServerMessage::get_header_frame_index(Source source) {
    switch (source) {
        case STREAMING:
        case RECOVERY:
            return 1;
        case CONTROL:
            return 0;
    }
    // An unknown source gets index 0; build then finds no matching row in BUILDERS and returns
    // null.
    return 0;
}

// Judges by the number of bytes the header reports as read, not by the frame length. On false the
// header's content must not be used.
bool ServerMessage::parse_header_frame(MsgHeader& header, const zmq::message_t& frame) {
    const std::size_t n = header.deserialize(frame.data(), frame.size());
    if (n == MsgHeader::SIZE) return true;
    VORN_ERROR("Received message with malformed header: frame length ["
               << frame.size() << "] read [" << n << "] expected to read [" << MsgHeader::SIZE
               << "]");
    return false;
}

namespace {

// Every message type the factory builds, once: its source, its type number
// and its class.
struct Builder {
    Source source;
    uint8_t type;
    ServerMessage::ptr (*build)(const MsgHeader& header, const zmq::multipart_t& message);
};

// Gives every class's build_type the same plain function type, so that one table can hold them
// all.
template <class T>
ServerMessage::ptr build_as(const MsgHeader& header, const zmq::multipart_t& message) {
    return ServerMessage::build_type<T>(header, message);
}

// The update types of streaming and recovery have names but no row, so build treats them as
// unknown; callers must handle them before calling it. A new type needs a row here and an entry in
// its name table. Each source and type pair must appear once, since the first match wins.
const Builder BUILDERS[] = {
    {STREAMING, SNAPSHOT_COMPLETE, &build_as<SnapshotComplete>},
    {STREAMING, SNAPSHOT_ERROR, &build_as<SnapshotError>},
    {CONTROL, LOGIN_RESPONSE, &build_as<LoginResponse>},
    {CONTROL, LOGOUT_RESPONSE, &build_as<LogoutResponse>},
    {CONTROL, SUBSCRIBE_PERMISSION_RESPONSE, &build_as<SubscribePermissionResponse>},
    {CONTROL, REQUEST_RESPONSE, &build_as<RequestResponse>},
    {CONTROL, FORCE_DISCONNECT, &build_as<ForceDisconnect>},
    {CONTROL, SUBSCRIBE_RESPONSE, &build_as<SubscribeResponse>},
    {CONTROL, UNSUBSCRIBE_RESPONSE, &build_as<UnsubscribeResponse>},
    {CONTROL, RECOVERY_PERMISSION_RESPONSE, &build_as<RecoveryPermissionResponse>},
    {CONTROL, RECOVERY_RESPONSE, &build_as<RecoveryResponse>},
    {CONTROL, CONFIGURATION_RESPONSE, &build_as<ConfigurationResponse>},
    {CONTROL, HEARTBEAT, &build_as<Heartbeat>},
    {RECOVERY, RECOVERY_COMPLETE, &build_as<RecoveryComplete>},
};

}  // namespace

// Finds the header frame, reads it, then hands the whole message to the builder for its source and
// type. Missing header, malformed header and unknown type all give a null pointer, so callers must
// test the result.
ServerMessage::ptr ServerMessage::build(const zmq::multipart_t& message, Source source) {
    const std::size_t i = get_header_frame_index(source);
    // Guards the indexing below: a streaming message with one frame has i = 1 and size 1, and is
    // refused here, as is an empty message from any source.
    if (i >= message.size()) {
        VORN_ERROR("Received message without header: " << message.str());
        return ptr();
    }
    MsgHeader header;
    // parse_header_frame has already logged the reason, so no second record is written.
    if (!parse_header_frame(header, message[i])) return ptr();
    // Both source and type must match, as a type number has a meaning only within its source. The
    // builder's result is returned as it is.
    for (const Builder& b : BUILDERS)
        if (b.source == source && b.type == header.get_message_type())
            return b.build(header, message);
    // An unknown source is refused silently, as no channel has it.
    if (const char* word = SOURCE_WORDS.find(source))
        VORN_ERROR("Received " << word << " message with unknown type "
                               << static_cast<unsigned>(header.get_message_type()));
    return ptr();
}

}  // namespace ServerMessages
}  // namespace Quillora
}  // namespace Tervane
