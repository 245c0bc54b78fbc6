// Bytes and their hex text for tests: `from_hex("0a 0B")` gives the bytes,
// `to_hex(bytes)` the text "0A 0B" (upper case, one blank between bytes),
// `bytes_of(msg)` / `hex_of(msg)` what a message's getBinary holds, and
// `concat` joins byte strings. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv_test {

typedef std::vector<uint8_t> Bytes;

// Hex byte values separated by white space; a token that is not one byte in
// hex throws std::invalid_argument, so a typo fails the test loudly.
inline Bytes from_hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        std::size_t used = 0;
        const unsigned long v = std::stoul(token, &used, 16);
        if (used != token.size() || token.size() > 2 || v > 0xFF)
            throw std::invalid_argument("not a hex byte: " + token);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

inline std::string to_hex(const uint8_t* p, std::size_t n) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", unsigned{p[i]});
        out += buf;
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }

// The encoded bytes of a message (anything with getBinary() and getSize()).
template <class Message>
Bytes bytes_of(const Message& msg) {
    return Bytes(msg.getBinary(), msg.getBinary() + msg.getSize());
}

template <class Message>
std::string hex_of(const Message& msg) {
    return to_hex(msg.getBinary(), msg.getSize());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qv_test
