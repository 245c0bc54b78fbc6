// Frame readers of the server messages: take one value out of one frame of a
// multipart message without ever reading past the frame's end. A failed read
// logs one ERROR record, returns false and leaves the destination unchanged.
// Stateless; any thread. Internal to the message sources.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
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
}  // namespace ServerMessages
}  // namespace Quillora
}  // namespace Tervane
