// Feeds multipart server messages made from the fuzzer input through the
// factory and every accessor. Input: byte 0 picks the source (mod 4, so an
// out-of-range source is tried too), then frames as a length byte followed
// by that many bytes (fewer at the end of the input).
#include <boost/uuid/uuid_io.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "private/messages/ServerMessages.h"
#include "vorn/log/vorn_Logger.h"

using namespace Tervane::Quillora::ServerMessages;

namespace {

// Malformed input makes the factory log errors, so the sink drops each record instead of writing
// output for every refused input.
void discard_sink(const vorn::Logger::Message*, size_t) {}

}  // namespace

// A refused message is a normal outcome and returns 0; a failure shows only as a crash or one of
// the traps below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The comma expression makes the sink call part of a static's initializer, so it runs on the
    // first input only.
    static bool once = (vorn::Logger::set_log_sink(&discard_sink), true);
    (void)once;
    if (size == 0) return 0;
    const Source source = static_cast<Source>(data[0] % 4);
    zmq::multipart_t message;
    // No step in the loop head: the body moves past the length byte and then past the frame, so
    // `i` never exceeds `size` and `size - i` cannot wrap.
    for (size_t i = 1; i < size;) {
        const size_t len = data[i++];
        // Cuts the last frame to what is left: for the bytes 01 05 61 62 the length says 5, two
        // bytes remain, and the frame is "ab". A length of 0 adds an empty frame.
        const size_t take = len < size - i ? len : size - i;
        message.addmem(data + i, take);
        i += take;
    }
    const ServerMessage::ptr m = ServerMessage::build(message, source);
    if (!m) return 0;
    std::ostringstream os;
    // Streaming the values makes the run actually read them, so a sanitizer can notice bad memory.
    os << *m << m->get_source() << m->get_type() << m->get_version() << m->get_timestamp();
    // The casts are not alternatives: a derived response matches here and again at its own type
    // below.
    if (auto p = std::dynamic_pointer_cast<ErrorableResponse>(m))
        os << p->has_error() << p->get_response_code() << p->get_response_key();
    if (auto p = std::dynamic_pointer_cast<MessageWithTopic>(m)) os << p->get_topic();
    if (auto p = std::dynamic_pointer_cast<SnapshotComplete>(m))
        os << p->get_request_id() << p->get_one_time_topic() << p->get_message_count();
    if (auto p = std::dynamic_pointer_cast<SnapshotError>(m))
        os << p->get_request_id() << p->get_one_time_topic() << p->get_error_message();
    if (auto p = std::dynamic_pointer_cast<RecoveryComplete>(m)) {
        // Equal counts must mean complete, for whatever expected count the input held.
        p->set_actual_message_count(p->get_expected_message_count());
        if (!p->received_all_messages()) __builtin_trap();
    }
    if (auto p = std::dynamic_pointer_cast<SubscribePermissionResponse>(m)) {
        os << p->get_request_id() << p->get_topic() << p->get_port() << p->get_identity();
        os << p->get_iv().size() << p->get_one_time_topic().size();
        // A success reads frames up to index 7, so accepting one with fewer than 8 frames means a
        // missing frame went unnoticed.
        if (!p->has_error() && message.size() < 8) __builtin_trap();
    }
    if (auto p = std::dynamic_pointer_cast<RecoveryPermissionResponse>(m))
        os << p->get_request_id() << p->get_topic() << p->get_iv().size()
           << p->get_one_time_topic().size();
    if (auto p = std::dynamic_pointer_cast<RecoveryResponse>(m))
        os << p->get_request_id() << p->get_topic();
    if (auto p = std::dynamic_pointer_cast<ConfigurationResponse>(m))
        os << p->get_request_id() << p->get_description() << p->get_text();
    if (auto p = std::dynamic_pointer_cast<SubscribeResponse>(m))
        os << p->get_topic() << p->get_one_time_topic();
    if (auto p = std::dynamic_pointer_cast<UnsubscribeResponse>(m))
        os << p->get_topic() << p->get_one_time_topic();
    if (auto p = std::dynamic_pointer_cast<LoginResponse>(m)) os << p->get_request_id();
    if (auto p = std::dynamic_pointer_cast<LogoutResponse>(m)) os << p->get_request_id();
    if (auto p = std::dynamic_pointer_cast<RequestResponse>(m)) os << p->get_request_id();
    if (auto p = std::dynamic_pointer_cast<Heartbeat>(m)) os << p->get_request_id();
    if (auto p = std::dynamic_pointer_cast<ForceDisconnect>(m)) os << p->get_reason();
    return 0;
}
