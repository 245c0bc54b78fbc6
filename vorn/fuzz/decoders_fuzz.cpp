// Feeds one input to every decoder of text and bytes from outside: base64,
// URL unescaping and splitting, inflate (detected header, raw, in two blocks,
// and the decompressor), the container-string readers and the hex readers.
// Each gets an exact-size copy, so any read or write past it is caught.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_Base64.h"
#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_StreamUtils.h"
#include "vorn/text/vorn_StringUtils.h"
#include "vorn/text/vorn_UrlCoding.h"
#include "vorn/text/vorn_Zlib.h"

namespace {

// Failures are logged; the texts are built but go nowhere.
void discard_sink(const vorn::Logger::Message*, size_t) {}

void fuzz_base64(const uint8_t* data, size_t size) {
    // Room for three bytes per four characters, rounding a partial group up: 5 characters give 2
    // groups and 6 bytes, and no input gives an empty buffer.
    std::vector<unsigned char> out(3 * ((size + 3) / 4));
    size_t n = vorn::base64_decode(out.data(), data, size);
    if (n > out.size()) __builtin_trap();
}

void fuzz_url(const std::string& text) {
    std::string s = text;
    vorn::unescape_url(s);
    s = text;
    vorn::unescape_url(s, true);
    // The pointer overload takes no length, so this copy needs its own terminator; a 0 byte inside
    // the input ends the text earlier.
    std::vector<char> z(text.begin(), text.end());
    z.push_back('\0');
    vorn::unescape_url(z.data());

    const std::string c = text.c_str();  // up to the first 0 byte
    std::string a, b, d, e, f, g, h;
    vorn::split_url(c.c_str(), &a, &b, &d, &e, &f, &g, &h);
    vorn::split_uri(c.c_str(), &a, &b, &d, &e, &f);
    // Each call resumes from the pointer the last one returned, so the loop ends only if the
    // parser keeps advancing until it returns null.
    for (const char* p = c.c_str(); (p = vorn::parse_path_variable(p, &a)) != nullptr;) {
    }
    // No terminator is added here, unlike above: the parser has only `end` to tell it where to
    // stop.
    std::vector<char> q(text.begin(), text.end());
    const char* p = q.data();
    const char* end = p + q.size();
    const char *nb, *ne, *vb, *ve;
    while ((p = vorn::parse_query_variable(p, end, &nb, &ne, &vb, &ve)) != nullptr) {
        if (nb > ne || vb > ve || ve > end) __builtin_trap();
    }
}

void fuzz_inflate(const uint8_t* data, size_t size) {
    const unsigned int n = static_cast<unsigned int>(size);
    for (bool noheader : {false, true}) {
        vorn::DynBuffer out(512);
        vorn::zlib_inflate(data, n, out, noheader);
    }
    vorn::ZlibStreamInflate strm;
    if (strm.initialize(false) == Z_OK) {
        vorn::DynBuffer out(512);
        const unsigned int half = n / 2;
        // The second block continues the same stream, and only if the first returned 0. With n = 5
        // the blocks are 2 and 3 bytes; with n = 1 the first is empty.
        if (strm.inflate(data, half, out) == 0) strm.inflate(data + half, n - half, out);
        strm.cleanup();
    }
    vorn::ZlibDecompressor dec;
    dec.decompress(data, size);
}

void fuzz_container_and_hex(const std::string& text) {
    {
        std::istringstream is(text);
        std::string s1, s2;
        vorn::parse_pair(is, &s1, &s2);
        vorn::unescape_container_string(s1);
    }
    {
        std::istringstream is(text);
        std::vector<std::string> items;
        vorn::parse_vector(is, &items);
        for (const std::string& item : items) vorn::unescape_container_string(item);
    }
    {
        std::istringstream is(text);
        vorn::DynBuffer db(512);
        is >> db;
    }
    std::vector<char> hex(text.begin(), text.end());
    const int bytes = vorn::hex_to_binary_buffer_size(hex.size());
    // A negative size skips the decoding; cast to size_t it would become a huge allocation.
    if (bytes >= 0) {
        std::vector<unsigned char> out(static_cast<size_t>(bytes));
        vorn::hex_to_binary(out.data(), hex.data(), hex.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initializer runs on the first input only, before any decoder can log; the comma
    // expression just gives it a value to store.
    static const bool quiet = (vorn::Logger::set_log_sink(discard_sink), true);
    (void)quiet;
    // Built with the length, so 0 bytes in the input stay in the text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz_base64(data, size);
    fuzz_url(text);
    fuzz_inflate(data, size);
    fuzz_container_and_hex(text);
    return 0;
}
