// Feeds one input to the record request body reader as a whole body. A
// refused body must leave the request exactly as it was; an accepted one must
// write back to a body that reads again to the same bytes, and print.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Request.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

std::vector<uint8_t> body_of(const vorn::RT_Request& r) {
    std::vector<uint8_t> out(r.size());
    unsigned written = 0;
    r.serialize(out.data(), &written);
    if (written != out.size()) __builtin_trap();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    vorn::RT_Request req("SVC", "KEY", true, vorn::RT_Request::SYMBOL_TYPE_ISIN, "opt", "tok");
    const std::vector<uint8_t> before = body_of(req);
    const vorn::rt_errno rc = req.deserialize(data, static_cast<unsigned>(size));
    const std::vector<uint8_t> after = body_of(req);
    if (rc != vorn::RT_NO_ERROR) {
        const vorn::rt_errno want = data == nullptr ? vorn::RT_E_INVAL : vorn::RT_E_PROTOCOL;
        if (rc != want || after != before) __builtin_trap();
        return 0;
    }
    // The body is the start of what the request writes back: the texts it
    // did not carry keep their earlier values after it.
    if (after.size() < size || std::memcmp(after.data(), data, size) != 0) __builtin_trap();
    vorn::RT_Request again;
    if (again.deserialize(after.data(), static_cast<unsigned>(after.size())) != vorn::RT_NO_ERROR ||
        body_of(again) != after)
        __builtin_trap();
    std::ostringstream os;
    os << req;
    return 0;
}
