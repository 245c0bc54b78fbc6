// Feeds one input to the first-generation response parser as a client
// would: whole, and in pieces with each completed response removed before
// the next call. No call may report more bytes than the buffer holds, and a
// completed body has exactly the announced length. Pieces are fed with the
// parser's waiting notices (INFO) off.
#include <algorithm>
#include <cstdint>
#include <string>

#include "vorn/gen1/vorn_ResponseParser.h"
#include "vorn/log/vorn_Logger.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

void check_complete(const vorn::HttpResponse& r, size_t used, size_t held) {
    if (used > held) __builtin_trap();
    int length = 0;
    if (used != 0 && r.status().code() != vorn::HttpResponse::Status::REQUEST_ENTITY_TOO_LARGE &&
        r.get_header("Content-Length", length) && length > 0 &&
        r.content().size() != static_cast<size_t>(length))
        __builtin_trap();
}

void feed_in_pieces(const char* p, size_t n, size_t step) {
    vorn::HttpResponse r;
    vorn::DynBuffer buffer(16);
    bool skip_header = false;
    for (size_t off = 0; off < n; off += step) {
        buffer.append(p + off, std::min(step, n - off));
        for (int responses = 0; responses < 8 && buffer.size() != 0; ++responses) {
            const size_t used = vorn::ResponseParser()(r, buffer, skip_header);
            check_complete(r, used, buffer.size());
            if (used == 0) break;
            buffer.erase(used);
            r.clear();
            skip_header = false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    if (size == 0) return 0;
    const char* p = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    feed_in_pieces(p, n, n == 0 ? 1 : n);
    // Fed in pieces, every call that still waits for the header block logs a
    // dump of the whole buffer: formatting those (quadratic in the input)
    // would take nearly all the time, and the whole feed above already logs
    // each kind of statement once.
    const vorn::LogLevel level = vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    feed_in_pieces(p, n, 1 + data[0] % 13);
    vorn::Logger::log_level(level);
    return 0;
}
