// Frame readers of the server messages: take one value out of one frame of a
// multipart message without ever reading past the frame's end. A failed read
// logs one ERROR record, returns false and leaves the destination unchanged.
// Also the shape of a message class's frame list: which frame fills which
// member under which printed name. Stateless; any thread. Internal to the
// message sources.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>
#include <zmq_addon.hpp>

namespace Tervane {
namespace Quillora {
namespace ServerMessages {
namespace Frames {

bool index_within_bounds(const zmq::multipart_t& message, std::size_t index);
bool read_frame(const zmq::multipart_t& message, std::size_t index, std::string& out);
bool read_frame(const zmq::multipart_t& message, std::size_t index, boost::uuids::uuid& out);
bool read_frame(const zmq::multipart_t& message, std::size_t index, uint32_t& out);
bool read_frame(const zmq::multipart_t& message, std::size_t index, uint16_t& out);
bool read_frame(const zmq::multipart_t& message, std::size_t index,
                std::vector<unsigned char>& out);

}  // namespace Frames

// When a listed member is read from its frame and printed.
enum class FrameUse {
    ALWAYS,
    IF_OK,  // only when the response code is exactly OK
};

// The frame of a member that is never read, only printed: the consumer sets it.
inline constexpr std::size_t NO_FRAME = static_cast<std::size_t>(-1);

// One member of a message class C: its frame, the member, its printed name.
template <class C>
struct FrameField {
    std::size_t frame;
    std::variant<std::string C::*, boost::uuids::uuid C::*, uint32_t C::*, uint16_t C::*,
                 std::vector<unsigned char> C::*>
        member;
    const char* name;
    FrameUse use = FrameUse::ALWAYS;
};

// A message with fewer frames than this is refused without a record.
struct QuietMinimum {
    std::size_t frames;
};

// The members a message class adds to its base, in the order they are read
// and printed.
// The lists are process-wide and never freed: a consumer left running at
// exit still reads server messages with them after static destruction.
template <class C>
struct FrameList {
    FrameList(std::initializer_list<FrameField<C>> f)
        : fields(*new std::vector<FrameField<C>>(f)) {}
    FrameList(QuietMinimum minimum, std::initializer_list<FrameField<C>> f)
        : quiet_minimum(minimum.frames), fields(*new std::vector<FrameField<C>>(f)) {}

    std::size_t quiet_minimum = 0;
    const std::vector<FrameField<C>>& fields;
};
}  // namespace ServerMessages
}  // namespace Quillora
}  // namespace Tervane
