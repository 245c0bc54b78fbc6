// Feeds one input to the record message body reader. A body it accepts must
// be written back as the same bytes (the marker byte, which the reader does
// not look at, as the writer always writes it), with every field found by
// its id; a body it refuses must leave the message as it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Message.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

std::vector<uint8_t> body_of(const vorn::RT_Message& m) {
    std::vector<uint8_t> out(m.size());
    unsigned n = 0;
    m.serialize(out.data(), &n);
    if (n != out.size()) __builtin_trap();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    // An exact-size copy: reads past the input are caught.
    const std::vector<uint8_t> in(data, data + size);
    const uint8_t none = 0;

    vorn::RT_Message m;
    m.set_tag(17);
    m.set_key("BEFORE");
    m.append(9, "x");
    const std::vector<uint8_t> before = body_of(m);
    const vorn::rt_errno rc =
        m.deserialize(in.empty() ? &none : in.data(), static_cast<unsigned>(size));
    if (rc != vorn::RT_NO_ERROR) {
        if (rc != vorn::RT_E_PROTOCOL || body_of(m) != before || m.get_tag() != 17)
            __builtin_trap();
        return 0;
    }
    std::vector<uint8_t> expected = in;
    expected[5] = 0x66;
    if (body_of(m) != expected || m.count() > 254) __builtin_trap();
    for (const vorn::RT_FidField& f : m) {
        int len = -1;
        if (!m.get(f.fid, &len) || len > 255) __builtin_trap();
    }
    // The storage stays consistent through updates of what was read.
    if (m.count() > 0) {
        const int fid = m.get_by_idx(0).fid;
        m.set(fid, "a longer value than most");
        m.erase(m.get_by_idx(m.count() - 1).fid);
        if (body_of(m).size() != m.size()) __builtin_trap();
    }
    return 0;
}
