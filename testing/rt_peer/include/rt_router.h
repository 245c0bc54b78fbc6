// rt_router: a loopback record router for the publishers' tests and
// benchmark. It listens on 127.0.0.1 (an ephemeral port unless given),
// accepts publishers (one or several connections at once), takes apart every
// chunk and frame they send with its own wire code (rt_peer_wire.h) and
// records each frame: its type byte, the body decoded through the
// framework's codecs (a message for 'R' and 'C', a request for 'Q') and the
// raw bytes. The test makes it send requests, cancels, KA_REQ, KILL, any
// message or raw bytes, pause and resume reading (with a small receive
// buffer, so that a publisher's writes stay partial), close a connection,
// and refuse connections. Waits have time limits, so tests never sleep
// blind. In drain mode it only counts frames, for the benchmark.
//
// Threads: one router thread of its own (accept, read, record), woken by a
// pipe; every public operation may be called from any thread. Sends write on
// the caller's thread. The destructor stops and joins the thread and closes
// every socket. Must not: open a socket on any address but 127.0.0.1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt_peer_wire.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"

namespace rt_peer {

struct RouterOptions {
    uint16_t port = 0;        // 0: an ephemeral port
    int recv_buffer = 0;      // > 0: SO_RCVBUF of the listening (so accepted) sockets
    bool drain_only = false;  // count frames only: nothing decoded or recorded
};

// One recorded frame.
struct RouterFrame {
    int conn = 0;          // the connection it came on: 1 for the first accepted
    char type = 0;         // 'Q', 'R', 'C' or whatever byte came
    std::string raw;       // the whole frame: type, 24-bit length, body
    bool decoded = false;  // the body decoded (as `msg` or `req`)
    vorn::RT_Message msg;  // 'R' and 'C'
    vorn::RT_Request req;  // 'Q'

    std::string body() const { return raw.size() > 4 ? raw.substr(4) : std::string(); }
    // The message's (or request's) key; "" when not decoded.
    std::string key() const;
    // A message field as text; "" when absent.
    std::string field(int fid) const;
};

class RtRouter {
public:
    explicit RtRouter(const RouterOptions& opts = RouterOptions());
    ~RtRouter();
    RtRouter(const RtRouter&) = delete;
    RtRouter& operator=(const RtRouter&) = delete;

    // false when the listening socket could not be opened.
    bool ok() const;
    uint16_t port() const;
    // "127.0.0.1:<port>", the publishers' address text.
    std::string address() const;

    // ---- connections ----
    // Waits until `n` connections have been accepted in all (refused ones
    // not counted).
    bool wait_connection(int timeout_ms, int n = 1);
    int connections() const;  // accepted so far
    // Number of the newest connection (0 before the first); sends go there
    // unless a connection number is given.
    int current() const;
    bool is_open(int conn = 0) const;
    // Waits until the connection has ended: the publisher closed it (end of
    // stream or error) or the router did.
    bool wait_closed(int timeout_ms, int conn = 0);
    // Closes the connection at once (the publisher sees end of stream).
    void close_connection(int conn = 0);
    // true: the listening socket is closed, so connects are refused;
    // false: listens again on the same port.
    bool refuse_connections(bool refuse);
    // true: every new connection is accepted and closed at once (counted by
    // dropped(), not by connections()).
    void drop_connections(bool drop);
    int dropped() const;

    // ---- recorded frames ----
    // Waits until at least `n` frames have been recorded in all.
    bool wait_frames(size_t n, int timeout_ms);
    // Waits for a recorded frame whose decoded key is `key`, after the first
    // `from` frames; stores its index.
    bool wait_key(const std::string& key, int timeout_ms, size_t from = 0, size_t* index = nullptr);
    size_t frame_count() const;
    RouterFrame frame(size_t i) const;  // an empty frame when out of range
    std::vector<RouterFrame> frames() const;
    void clear_frames();
    // Every byte received on a connection, chunk headers included.
    std::string received_bytes(int conn = 0) const;
    uint64_t received_size(int conn = 0) const;
    // The last failure of a connection's chunk reader ("" when none).
    std::string reader_error(int conn = 0) const;

    // ---- sending (plain chunks unless `compressed`) ----
    // Each returns false when the connection is not open or a write fails.
    bool send_request(vorn::RT_Request::ReqType type, const std::string& service,
                      const std::string& key, int tag, const std::string& options = "",
                      int conn = 0);
    bool send_watch(const std::string& service, const std::string& key, int tag, int conn = 0);
    bool send_snap(const std::string& service, const std::string& key, int tag, int conn = 0);
    bool send_cancel(const std::string& service, const std::string& key, int tag, int conn = 0);
    bool send_request(const vorn::RT_Request& req, int conn = 0);
    // 'C' KA_REQ with the permissions text (tag 0).
    bool send_ka_req(const std::string& permissions = "", int conn = 0);
    // 'C' KILL; with an error section when `error` is not 0.
    bool send_kill(int error = 0, const std::string& text = "", int conn = 0);
    // Any message as one frame of `type` ('R' or 'C').
    bool send_message(char type, const vorn::RT_Message& msg, int conn = 0);
    // A frame stream (built with append_frame and friends) cut into chunks:
    // plain, or compressed through the connection's deflate stream.
    bool send_frames(const std::string& frames, bool compressed = false, int conn = 0);
    // Bytes as they are (chunk headers included).
    bool send_raw(const std::string& bytes, int conn = 0);

    // ---- flow control ----
    // Stops (and restarts) reading every connection, so that the
    // publisher's socket fills up. While paused the router does not notice
    // a publisher closing either (wait_closed waits for the resume). Returns
    // once the router thread reads no more.
    void pause_reading();
    void resume_reading();

    // ---- drain mode (benchmark) ----
    uint64_t drained_frames() const;
    uint64_t drained_bytes() const;
    bool wait_drained(uint64_t frames, int timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rt_peer
