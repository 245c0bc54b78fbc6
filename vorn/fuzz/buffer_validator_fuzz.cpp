// Hands one input to the framed buffer validator as a received frame and as
// a payload: a received frame is adopted only when it is whole and its
// payload lies within it (no bytes at all make an empty validator); a frame built from a payload is
// always adopted and gives the payload back.
#include <cstdint>
#include <cstring>

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/vorn_BufferValidator.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;

    vorn::BufferValidator received;
    if (received.deserialize(data, size)) {
        // No bytes: an empty validator, holding no frame.
        if (size == 0 ? received.size() != 0 || received.data() != nullptr || !received.is_valid()
                      : received.size() + 12 != size ||
                            received.data() != received.serialize() + 8 || !received.is_valid())
            __builtin_trap();
    } else if (size == 0 || received.size() != 0 || received.data() != nullptr) {
        __builtin_trap();
    }

    const vorn::BufferValidator sent(data, size);
    vorn::BufferValidator copy;
    if (!copy.deserialize(sent.serialize(), sent.serialize_size()) || copy.size() != size ||
        (size != 0 && std::memcmp(copy.data(), data, size) != 0))
        __builtin_trap();
    return 0;
}
