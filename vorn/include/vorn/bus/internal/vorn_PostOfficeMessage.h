// The control bus's datagram: six length-prefixed byte strings (destination
// application and process id, source application and process id, subject,
// body), each a big-endian 16-bit length followed by its bytes, 5000 bytes at
// most. Plain values and the byte helpers that write and read them; no state,
// any thread. Framework-internal: only the bus and its tests use it.
// Must not: log anything but the two decode/encode failures, or lock.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// Big-endian 16-bit store and load.
inline void setint16be(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xFF);
}
inline uint16_t getuint16be(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Writes `s` as its 16-bit length and its bytes; returns the position after
// it. The caller has checked the room (and that the length fits 16 bits).
inline unsigned char* setstringbe(unsigned char* p, const std::string& s) {
    setint16be(p, static_cast<uint16_t>(s.size()));
    p += 2;
    s.copy(reinterpret_cast<char*>(p), s.size());
    return p + s.size();
}

// Reads one length-prefixed string at `pos`, which moves past it. False,
// with `pos` unchanged, when the length or the bytes run past `end`.
inline bool parse_stringbe(const unsigned char*& pos, const unsigned char* end, std::string& out) {
    if (end - pos < 2) return false;
    size_t len = getuint16be(pos);
    if (static_cast<size_t>(end - pos) < len + 2) return false;
    out.assign(reinterpret_cast<const char*>(pos + 2), len);
    pos += len + 2;
    return true;
}

namespace postoffice {

// True for a sender the bus listens to: the loopback network 127.0.0.0/8
// (host byte order). Everything else is dropped before decoding.
inline bool is_loopback_sender(unsigned int ip) { return (ip >> 24) == 127; }

struct Message {
    enum { MAX_SIZE = 5000 };

    std::string dest_app;
    std::string dest_pid;
    std::string src_app;
    std::string src_pid;
    std::string subject;
    std::string body;

    // Writes the datagram into `dest_buff` (room for MAX_SIZE bytes) and its
    // length into *bytes_written; 0, or -1 (logged, nothing written) when it
    // would exceed MAX_SIZE or `dest_size`.
    int encode(void* dest_buff, int dest_size, int* bytes_written) const;

    // Fills the six fields from one datagram; 0 when it is well formed (six
    // strings, nothing left over), else -1 after the error line.
    int decode(const void* src_buff, int src_size);
};

// Receiver's normal form: subject upper-cased, dest_app lower-cased (byte by
// byte, as the C library's toupper/tolower).
void normalise(Message& msg);

// The acceptance rule for a normalised message: a dest_pid not starting with
// '*' is read as a C integer (base 0) and must equal `pid`; with '*', dest_app
// must start with '*' or equal `app_name`.
bool is_addressed_to(const Message& msg, int pid, const std::string& app_name);

}  // namespace postoffice
}  // namespace vorn
