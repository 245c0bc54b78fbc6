// Feeds one input to the HTTP model's readers of outside text: the header
// block (header lines, then the rest as body under each framing), the query
// map and the URL. Whatever is accepted must write back within the size the
// writer reports and never as more lines than were stored.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpQueryMap.h"
#include "vorn/http/vorn_HttpUrl.h"
#include "vorn/log/vorn_Logger.h"

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

void check_written(const vorn::HttpHeader2& h) {
    std::vector<char> out(h.serialize_size());
    size_t n = 0;
    h.serialize(out.data(), &n);
    if (n + 1 != out.size()) __builtin_trap();
    size_t crlf = 0;
    for (size_t i = 0; i < n; ++i) {
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) __builtin_trap();
        if (out[i] == '\r' && (i + 1 >= n || out[i + 1] != '\n')) __builtin_trap();
        if (out[i] == '\n') ++crlf;
    }
    if (crlf != h.count()) __builtin_trap();
}

void fuzz_body(vorn::HttpHeader2 h, vorn::HttpTransferEncoding te, const char* p, size_t n) {
    h.set_transfer_encoding(te);
    if (te == vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) h.set_content_length(n / 2);
    for (int steps = 0; steps < 64; ++steps) {
        const std::vector<char> copy(p, p + n);  // exact size: reads past it are caught
        size_t consumed = 0, chunk_len = 0;
        const char* chunk = nullptr;
        bool complete = false;
        const int rc =
            h.deserialize_body(copy.data(), copy.size(), &consumed, &chunk, &chunk_len, &complete);
        if (consumed > n) __builtin_trap();
        if (chunk != nullptr && (chunk < copy.data() || chunk + chunk_len > copy.data() + n))
            __builtin_trap();
        if (rc != 0 || complete || consumed == 0) return;
        p += consumed;
        n -= consumed;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);

    vorn::HttpHeader2 h;
    size_t consumed = 0;
    const int rc = h.deserialize(text.c_str(), &consumed);
    if (consumed > size) __builtin_trap();
    check_written(h);
    if (rc == 0) {
        const char* body = text.data() + consumed;
        const size_t body_len = size - consumed;
        for (vorn::HttpTransferEncoding te :
             {vorn::HTTPTRANSFERENCODING_CHUNK, vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH,
              vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH, vorn::HTTPTRANSFERENCODING_UNDEFINED})
            fuzz_body(h, te, body, body_len);
    }

    vorn::HttpQueryMap q;
    q.deserialize(text.data(), text.size(), ',', false);
    std::string back;
    q.serialize(back, '\0');

    vorn::HttpUrl u(text.c_str());
    if (u.path().empty() || u.path()[0] != '/') __builtin_trap();
    if (u.wire_safe() && vorn::http_detail::has_line_break(u.to_string())) __builtin_trap();
    return 0;
}
