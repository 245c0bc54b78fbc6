// rt_peer_wire: the loopback record peers' own chunk and frame code, shared
// by the record server and the router: frames (type byte, 24-bit big-endian
// length, body), plain chunks of at most 2047 bytes, compressed chunks from
// one persistent deflate stream cut at sync-flush points, a reader that turns
// received bytes (plain and compressed chunks) back into frames, and blocking
// socket helpers on 127.0.0.1.
//
// Written on zlib and POSIX directly, so that the peers never check the
// framework's framing against itself; the message and request bodies go
// through the framework's codecs. Threads: none inside; each object is used
// by one thread at a time. Must not: talk to any address but loopback.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn {
class RT_Message;
class RT_Request;
}  // namespace vorn

namespace rt_peer {

// Frame types.
inline constexpr char FRAME_REQUEST = 'Q';
inline constexpr char FRAME_MESSAGE = 'R';
inline constexpr char FRAME_CONTROL = 'C';

inline constexpr size_t FRAME_HEADER_SIZE = 4;
inline constexpr size_t MAX_FRAME_BODY = 0xFFFFFF;
inline constexpr size_t CHUNK_HEADER_SIZE = 2;
inline constexpr size_t MAX_CHUNK_PAYLOAD = 2047;
inline constexpr uint16_t CHUNK_COMPRESSED = 0x0800;
inline constexpr uint16_t CHUNK_LENGTH_MASK = 0x07FF;

// Appends one frame: `type`, the body length as 24-bit big-endian, the body.
// A body longer than MAX_FRAME_BODY is cut to its length field's low 24 bits
// in the header (on purpose: tests may build broken frames); the body is
// appended whole.
void append_frame(std::string* out, char type, const void* body, size_t len);
void append_frame(std::string* out, char type, const std::string& body);
// A message body (framework codec) as a frame of `type` ('R' or 'C').
void append_message_frame(std::string* out, char type, const vorn::RT_Message& msg);
// A request body (framework codec) as a 'Q' frame.
void append_request_frame(std::string* out, const vorn::RT_Request& req);
// The bodies alone.
std::string message_body(const vorn::RT_Message& msg);
std::string request_body(const vorn::RT_Request& req);

// Appends one chunk header (big-endian).
void append_chunk_header(std::string* out, uint16_t header);
// Cuts `len` bytes of frame stream into plain chunks of MAX_CHUNK_PAYLOAD
// bytes and a shorter last one, each headed by its length. Nothing for 0.
void append_plain_chunks(std::string* out, const void* data, size_t len);
std::string plain_chunks(const std::string& frames);

// One connection's compressing writer: a zlib-format deflate stream that
// lives as long as the object; each call deflates its input with
// Z_SYNC_FLUSH and cuts the output into chunks of at most MAX_CHUNK_PAYLOAD
// bytes whose headers carry CHUNK_COMPRESSED and the payload length.
class DeflateChunker {
public:
    explicit DeflateChunker(int level = -1);  // -1: zlib's default level
    ~DeflateChunker();
    DeflateChunker(const DeflateChunker&) = delete;
    DeflateChunker& operator=(const DeflateChunker&) = delete;

    // false when zlib fails (nothing is appended then).
    bool append_chunks(std::string* out, const void* data, size_t len);
    std::string chunks(const std::string& frames);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// One received frame.
struct WireFrame {
    char type = 0;
    std::string body;
    // The whole frame as it travelled: type, length and body.
    std::string raw() const;
};

// One connection's reader: takes received bytes apart into chunks (plain, or
// compressed through one inflate stream for the connection; the four top
// header bits are ignored), joins their payloads and cuts the result into
// frames. A frame is handed out only when all of its body has arrived.
class ChunkReader {
public:
    ChunkReader();
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // Takes in received bytes. false once a compressed piece does not
    // inflate; the reader then stays failed (error() says why).
    bool feed(const void* data, size_t len);
    // Moves the next complete frame into `out`; false when none is complete.
    bool next_frame(WireFrame* out);
    // Counts the next complete frame without copying its body (for a reader
    // that only drains); false when none is complete.
    bool skip_frame(char* type = nullptr);

    // Every chunk header taken apart from now on is appended to `*log`
    // (null: none is). The log must outlive the reader or be unset first.
    void set_header_log(std::vector<uint16_t>* log);

    bool failed() const;
    const std::string& error() const;
    uint64_t chunks() const;             // chunks taken apart so far
    uint64_t compressed_chunks() const;  // of which compressed
    size_t buffered() const;             // bytes waiting: partial chunk and frame stream

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Sockets (127.0.0.1 only).
// A listening TCP socket on 127.0.0.1; `*port` in: the port (0 for an
// ephemeral one), out: the port bound. `recv_buffer` > 0 sets SO_RCVBUF before
// listen, so that accepted sockets start with a small window. -1 on failure.
int listen_loopback(uint16_t* port, int recv_buffer = 0, int backlog = 16);
// A blocking connection to 127.0.0.1:`port`; -1 on failure.
int connect_loopback(uint16_t port);
// Writes all `len` bytes, waiting (poll) while the socket would block; never
// raises SIGPIPE. `timeout_ms` < 0 waits without limit. false on error or
// time-out (errno says which: ETIMEDOUT for the time-out).
bool write_all(int fd, const void* data, size_t len, int timeout_ms = -1);
bool write_all(int fd, const std::string& bytes, int timeout_ms = -1);
// Waits up to `timeout_ms` for input and reads once, at most `cap` bytes:
// the count read, 0 at end of stream, -1 on error or time-out (errno
// ETIMEDOUT).
ssize_t read_some(int fd, void* buf, size_t cap, int timeout_ms);
// Reads until a whole frame has arrived through `reader`, up to
// `timeout_ms` in all; false on time-out, end of stream or a reader failure.
bool read_frame(int fd, ChunkReader* reader, WireFrame* out, int timeout_ms);

}  // namespace rt_peer
