// RtPeerWire: the loopback record peers' frames, plain and compressed chunks,
// chunk reader and blocking loopback socket helpers (rt_peer_wire.h).
// Threads: none inside; each writer or reader belongs to one thread at a time.
// Must not: use the framework's framing engine or chunk inflater (the peers
// check those), or open a socket on any address but 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "rt_peer_wire.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"

namespace rt_peer {

void append_frame(std::string* out, char type, const void* body, size_t len) {
    // The body length goes out as 24 bits, high byte first: a body of 70000 bytes (0x011170) gets
    // the bytes 01 11 70 after the type. Only the low 24 bits are written, so a body must be
    // shorter than 2^24 bytes for a reader to find the next frame.
    const char head[FRAME_HEADER_SIZE] = {type, static_cast<char>((len >> 16) & 0xFF),
                                          static_cast<char>((len >> 8) & 0xFF),
                                          static_cast<char>(len & 0xFF)};
    out->append(head, FRAME_HEADER_SIZE);
    // An empty body may come with a null pointer, so it is not passed to append; the frame is then
    // just its header.
    if (len > 0) out->append(static_cast<const char*>(body), len);
}

void append_frame(std::string* out, char type, const std::string& body) {
    append_frame(out, type, body.data(), body.size());
}

std::string message_body(const vorn::RT_Message& msg) {
    // size() serves as the upper bound for the buffer; serialize reports how much it really wrote,
    // and the string is cut to that. A message that fails to serialize gives an empty body, which
    // append_message_frame still sends out as a frame with length 0.
    std::string body(msg.size(), '\0');
    unsigned written = 0;
    if (msg.serialize(&body[0], &written) != vorn::RT_NO_ERROR) return std::string();
    body.resize(written);
    return body;
}

std::string request_body(const vorn::RT_Request& req) {
    std::string body(req.size(), '\0');
    unsigned written = 0;
    req.serialize(&body[0], &written);
    body.resize(written);
    return body;
}

void append_message_frame(std::string* out, char type, const vorn::RT_Message& msg) {
    append_frame(out, type, message_body(msg));
}

void append_request_frame(std::string* out, const vorn::RT_Request& req) {
    append_frame(out, FRAME_REQUEST, request_body(req));
}

void append_chunk_header(std::string* out, uint16_t header) {
    // High byte first, whatever the host's byte order: header 0x1234 becomes 12 34, which is how
    // ChunkReader::feed puts it together again.
    out->push_back(static_cast<char>(header >> 8));
    out->push_back(static_cast<char>(header & 0xFF));
}

void append_plain_chunks(std::string* out, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    // The cut ignores frame boundaries: one chunk can hold several frames, and a frame longer than
    // MAX_CHUNK_PAYLOAD runs on into the next chunk. The reader joins the payloads before it looks
    // for frames. Empty input adds no chunk at all.
    while (len > 0) {
        const size_t n = len < MAX_CHUNK_PAYLOAD ? len : MAX_CHUNK_PAYLOAD;
        append_chunk_header(out, static_cast<uint16_t>(n));
        out->append(p, n);
        p += n;
        len -= n;
    }
}

std::string plain_chunks(const std::string& frames) {
    std::string out;
    append_plain_chunks(&out, frames.data(), frames.size());
    return out;
}

// ---- compressed chunks ----------------------------------------------------

struct DeflateChunker::State {
    // zlib's internal state points back at this z_stream, so it must not move after deflateInit;
    // State is on the heap and stays at one address.
    z_stream strm{};
    // Set only when deflateInit succeeded; without it append_chunks refuses to work and the
    // destructor has nothing to end.
    bool ok = false;
    std::string scratch;
};

DeflateChunker::DeflateChunker(int level) : m_state(new State) {
    m_state->ok = deflateInit(&m_state->strm, level) == Z_OK;
}

DeflateChunker::~DeflateChunker() {
    if (m_state->ok) deflateEnd(&m_state->strm);
}

// One deflate stream runs through all calls, so later chunks can refer back to data from earlier
// ones. The receiver must get every chunk, in order, through a single inflater.
bool DeflateChunker::append_chunks(std::string* out, const void* data, size_t len) {
    if (!m_state->ok) return false;
    z_stream& s = m_state->strm;
    std::string& z = m_state->scratch;
    // The output is gathered here first, so that a deflate failure leaves `out` untouched and the
    // chunk lengths are known before their headers are written.
    z.clear();
    s.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    s.avail_in = static_cast<uInt>(len);
    char buf[16384];
    do {
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof(buf);
        // The sync flush brings out everything given so far and ends on a byte boundary, so the
        // reader can decode these frames without waiting for later data. The stream itself stays
        // open.
        const int rc = deflate(&s, Z_SYNC_FLUSH);
        // Z_BUF_ERROR only means that no progress was possible. It comes up when the previous
        // round filled `buf` exactly and nothing was left to flush, and the loop then ends because
        // avail_out is not 0.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        z.append(buf, sizeof(buf) - s.avail_out);
    } while (s.avail_out == 0 || s.avail_in > 0);
    // The compressed bytes are cut at arbitrary points, so a chunk after the first need not be
    // decodable alone; only the payloads joined in order form the deflate stream.
    for (size_t at = 0; at < z.size();) {
        const size_t n = z.size() - at < MAX_CHUNK_PAYLOAD ? z.size() - at : MAX_CHUNK_PAYLOAD;
        append_chunk_header(out, static_cast<uint16_t>(CHUNK_COMPRESSED | n));
        out->append(z, at, n);
        at += n;
    }
    return true;
}

std::string DeflateChunker::chunks(const std::string& frames) {
    std::string out;
    append_chunks(&out, frames.data(), frames.size());
    return out;
}

// ---- reading --------------------------------------------------------------

std::string WireFrame::raw() const {
    // The header depends only on the type and the body length, so building the frame again gives
    // the same bytes as were received.
    std::string out;
    append_frame(&out, type, body);
    return out;
}

// Data moves through two buffers: feed() takes chunks off `in` and appends their plain or inflated
// payloads to `frames`, and next_frame() or skip_frame() takes whole frames off that. Each buffer
// is consumed by advancing a position; compact() drops the used part later.
struct ChunkReader::State {
    std::string in;  // received bytes; in_pos is the first not taken apart
    size_t in_pos = 0;
    std::string frames;  // joined payloads; fr_pos is the first not handed out
    size_t fr_pos = 0;
    z_stream strm{};
    bool inflating = false;
    bool failed = false;
    std::string error;
    uint64_t chunks = 0;
    uint64_t compressed = 0;
    // Not owned: the caller's vector must outlive the reader or be replaced through set_header_log
    // first.
    std::vector<uint16_t>* header_log = nullptr;

    ~State() {
        if (inflating) inflateEnd(&strm);
    }

    bool inflate_piece(const char* p, size_t n) {
        // The inflater is set up at the first compressed payload and then kept, as all compressed
        // chunks of a connection continue one stream. A connection with plain chunks only never
        // creates it.
        if (!inflating) {
            if (inflateInit(&strm) != Z_OK) return fail("inflateInit failed");
            inflating = true;
        }
        strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        strm.avail_in = static_cast<uInt>(n);
        // A first guess at the output size, not a limit: a 100-byte payload gets room for 864
        // bytes, and the loop adds the same again whenever that is filled.
        const size_t step = n * 8 + 64;
        for (;;) {
            const size_t old = frames.size();
            frames.resize(old + step);
            // Taken anew in each round, because the resize may have moved the string's storage.
            strm.next_out = reinterpret_cast<Bytef*>(&frames[old]);
            strm.avail_out = static_cast<uInt>(step);
            const int rc = inflate(&strm, Z_SYNC_FLUSH);
            // Cuts off the unused room before any return, so that filler bytes are never taken for
            // frame data, not even after an error.
            frames.resize(old + step - strm.avail_out);
            if (rc == Z_STREAM_END) return true;
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return fail(std::string("inflate failed: ") + (strm.msg ? strm.msg : "") + " (" +
                            std::to_string(rc) + ")");
            }
            // Done only when the input is used up and output room is left. A completely full
            // buffer may mean that inflate still holds output, so another round follows; if there
            // was none, that round ends with Z_BUF_ERROR and untouched room.
            if (strm.avail_out != 0 && strm.avail_in == 0) return true;
            if (rc == Z_BUF_ERROR && strm.avail_out != 0) return true;
        }
    }

    bool fail(const std::string& why) {
        failed = true;
        error = why;
        return false;
    }

    void compact() {
        // Erasing moves the remaining bytes, so it waits until more than 64 KiB are used and they
        // make up over half of the buffer. With 70000 used of 100000 bytes it erases; with 70000
        // of 200000 it does not.
        if (in_pos > 65536 && in_pos * 2 > in.size()) {
            in.erase(0, in_pos);
            in_pos = 0;
        }
        if (fr_pos > 65536 && fr_pos * 2 > frames.size()) {
            frames.erase(0, fr_pos);
            fr_pos = 0;
        }
    }

    // The next whole frame's body length, or -1 while it is incomplete.
    long next_frame_len() const {
        const size_t left = frames.size() - fr_pos;
        if (left < FRAME_HEADER_SIZE) return -1;
        // Read as unsigned, since a length byte of 0x80 or more would otherwise be sign-extended.
        // Length bytes 00 01 02 give 258, and the frame counts as whole once the header and 258
        // more bytes are there.
        const auto* h = reinterpret_cast<const unsigned char*>(frames.data() + fr_pos);
        const size_t len = (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
        return left - FRAME_HEADER_SIZE < len ? -1 : static_cast<long>(len);
    }
};

ChunkReader::ChunkReader() : m_state(new State) {}
ChunkReader::~ChunkReader() = default;

bool ChunkReader::feed(const void* data, size_t len) {
    State& s = *m_state;
    // A failure is final, because the inflate stream cannot be picked up again in the middle.
    // Frames completed before it can still be fetched with next_frame().
    if (s.failed) return false;
    s.in.append(static_cast<const char*>(data), len);
    while (s.in.size() - s.in_pos >= CHUNK_HEADER_SIZE) {
        const auto* h = reinterpret_cast<const unsigned char*>(s.in.data() + s.in_pos);
        const uint16_t header = static_cast<uint16_t>((h[0] << 8) | h[1]);
        const size_t n = header & CHUNK_LENGTH_MASK;
        // An incomplete chunk stays in `in` until a later call brings the rest, so callers may
        // feed pieces of any size.
        if (s.in.size() - s.in_pos < CHUNK_HEADER_SIZE + n) break;
        // Logged before the payload is inflated, so the header of a chunk that fails is in the log
        // although chunks() does not count it.
        if (s.header_log) s.header_log->push_back(header);
        const char* payload = s.in.data() + s.in_pos + CHUNK_HEADER_SIZE;
        if (header & CHUNK_COMPRESSED) {
            if (n > 0 && !s.inflate_piece(payload, n)) return false;
            ++s.compressed;
        } else {
            s.frames.append(payload, n);
        }
        ++s.chunks;
        s.in_pos += CHUNK_HEADER_SIZE + n;
    }
    // Only after the loop: `payload` points into `in`, and erasing there earlier would invalidate
    // it.
    s.compact();
    return true;
}

bool ChunkReader::next_frame(WireFrame* out) {
    State& s = *m_state;
    const long len = s.next_frame_len();
    // Returns false with `out` unchanged while the frame is incomplete, so the caller can feed
    // more and ask again.
    if (len < 0) return false;
    out->type = s.frames[s.fr_pos];
    out->body.assign(s.frames, s.fr_pos + FRAME_HEADER_SIZE, static_cast<size_t>(len));
    s.fr_pos += FRAME_HEADER_SIZE + static_cast<size_t>(len);
    s.compact();
    return true;
}

// Advances like next_frame() but copies no body, which suits callers that only count frames;
// `type` may be null.
bool ChunkReader::skip_frame(char* type) {
    State& s = *m_state;
    const long len = s.next_frame_len();
    if (len < 0) return false;
    if (type) *type = s.frames[s.fr_pos];
    s.fr_pos += FRAME_HEADER_SIZE + static_cast<size_t>(len);
    s.compact();
    return true;
}

void ChunkReader::set_header_log(std::vector<uint16_t>* log) { m_state->header_log = log; }

bool ChunkReader::failed() const { return m_state->failed; }
const std::string& ChunkReader::error() const { return m_state->error; }
uint64_t ChunkReader::chunks() const { return m_state->chunks; }
uint64_t ChunkReader::compressed_chunks() const { return m_state->compressed; }
size_t ChunkReader::buffered() const {
    // Adds chunk bytes not yet taken apart to joined payload bytes not yet handed out. 0 means
    // that the input so far ended exactly at the end of both a chunk and a frame.
    return (m_state->in.size() - m_state->in_pos) + (m_state->frames.size() - m_state->fr_pos);
}

// ---- sockets --------------------------------------------------------------

int listen_loopback(uint16_t* port, int recv_buffer, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets the same port be bound again while old connections on it linger in TIME_WAIT, as when a
    // listener is closed and reopened on its port.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Set before listen(), because accepted sockets inherit the size and the TCP window is
    // negotiated during the handshake.
    if (recv_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof(recv_buffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(*port);
    socklen_t alen = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
        // close() may overwrite errno, so the cause of the failure is kept for the caller. `*port`
        // is written only on success, when getsockname has told which port the kernel chose for a
        // request of 0.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Turns off Nagle's algorithm, so that small frames go out at once instead of waiting for
    // earlier data to be acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

namespace {

using PeerClock = std::chrono::steady_clock;

// Milliseconds left until `end`, or -1 for no limit.
int rt_peer_ms_left(bool limited, PeerClock::time_point end) {
    // poll() takes -1 as "wait without limit", so the result can be handed to it directly.
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - PeerClock::now());
    // Never negative, since that would turn an expired limit into an endless wait. Less than one
    // millisecond left is rounded down to 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd`: 1 ready, 0 time-out, -1 error.
int rt_peer_wait(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, timeout_ms);
        // A hang-up or socket error also counts as ready; the send or recv that follows reports
        // what happened.
        if (rc >= 0) return rc;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

bool write_all(int fd, const void* data, size_t len, int timeout_ms) {
    const char* p = static_cast<const char*>(data);
    const bool limited = timeout_ms >= 0;
    // One deadline covers the whole transfer, however many partial sends it takes. A negative
    // timeout means no limit; 0 sends what fits now and fails with ETIMEDOUT if bytes remain.
    // After a failure part of the data may already be sent.
    const auto end = PeerClock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    while (len > 0) {
        // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline even on a
        // blocking socket, and MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const int rc = rt_peer_wait(fd, POLLOUT, rt_peer_ms_left(limited, end));
        if (rc < 0) return false;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

bool write_all(int fd, const std::string& bytes, int timeout_ms) {
    return write_all(fd, bytes.data(), bytes.size(), timeout_ms);
}

ssize_t read_some(int fd, void* buf, size_t cap, int timeout_ms) {
    const int rc = rt_peer_wait(fd, POLLIN, timeout_ms);
    if (rc < 0) return -1;
    if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    for (;;) {
        const ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
        // 0 is the end of the stream, distinct from a time-out, which gives -1 with errno
        // ETIMEDOUT.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // poll() can report a socket as readable when recv then finds nothing; this is passed on
        // as a time-out instead of waiting again.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            errno = ETIMEDOUT;
        }
        return -1;
    }
}

bool read_frame(int fd, ChunkReader* reader, WireFrame* out, int timeout_ms) {
    const auto end = PeerClock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    // Frames already buffered are handed out before the clock is looked at, so one read that
    // brought three frames serves three calls, even with a timeout of 0.
    while (!reader->next_frame(out)) {
        const int left = rt_peer_ms_left(true, end);
        if (left == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        const ssize_t n = read_some(fd, buf, sizeof(buf), left);
        // The end of the stream also ends here, without errno being set; bytes of an unfinished
        // frame stay in the reader.
        if (n <= 0) return false;
        // For malformed compressed data the reason is in reader->error(), not in errno.
        if (!reader->feed(buf, static_cast<size_t>(n))) return false;
    }
    return true;
}

}  // namespace rt_peer
