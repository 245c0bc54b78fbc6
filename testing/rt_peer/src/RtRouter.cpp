// RtRouter: the loopback record router (rt_router.h): its thread accepts
// publishers, reads their chunks and records every frame; the test's threads
// send, pause, close and wait.
// Threads: the router thread alone polls, accepts, reads and closes sockets
// (so a socket number is never reused under a reader); callers' threads
// write under the connection's write mutex and wait on `cv`. Lock order:
// a connection's write mutex, then `mu`.
// Must not: block the router thread on a write, or listen beyond 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "rt_router.h"
#include "vorn/rt/vorn_RT_RequestRep.h"

namespace rt_peer {

namespace {

// A send that the publisher does not take within this time fails, so that a
// test never hangs on a publisher that stopped reading.
const int ROUTER_SEND_TIMEOUT_MS = 5000;

// One publisher's socket and what was read from it. The object stays in the map after its socket
// closes, so the received bytes, sizes and errors of an ended connection can still be asked for by
// its id.
struct RouterConn {
    int id = 0;
    int fd = -1;  // closed by the router thread only, under write_mu
    bool open = true;
    bool closing = false;  // close_connection asked the router thread to close it
    // Held for a whole send, so the chunks of two senders cannot mix. end_conn takes it too, so
    // the descriptor cannot be closed, and its number reused, in the middle of a write.
    std::mutex write_mu;
    // One per connection, because the compressed stream carries on from send to send.
    DeflateChunker deflater;  // under write_mu
    // The rest under Impl::mu (the reader: router thread only).
    ChunkReader reader;
    // The bytes as they came, chunk heads included. Stays empty with drain_only, while
    // received_size counts in both modes.
    std::string received;
    uint64_t received_size = 0;
    // Set when the reader first refuses its input. Later bytes are still counted but no longer fed
    // to it.
    std::string reader_error;

    ~RouterConn() {
        if (fd >= 0) ::close(fd);
    }
};

using RouterClock = std::chrono::steady_clock;

}  // namespace

// The key comes with its length, so it is copied by length and not up to a NUL. A frame whose body
// did not parse gives an empty string.
std::string RouterFrame::key() const {
    if (!decoded) return std::string();
    int len = 0;
    const char* k = type == FRAME_REQUEST ? req.get_key(&len) : msg.get_key(&len);
    return std::string(k, static_cast<size_t>(len));
}

// Reads `msg`, which is filled for message and control frames. A request frame fills `req`
// instead.
std::string RouterFrame::field(int fid) const { return msg.get(fid).to_string(); }

// State shared by the router thread and the callers. Callers set a wish under `mu` (stop,
// want_listening, paused, a connection's closing) and wake the thread; the thread acts on it,
// records the result and notifies `cv`.
struct RtRouter::Impl {
    RouterOptions opts;
    uint16_t port = 0;
    // A pipe that ends the thread's endless poll: callers write to [1], the thread polls and
    // empties [0].
    int wake[2] = {-1, -1};
    std::thread thread;

    mutable std::mutex mu;
    std::condition_variable cv;
    // Under mu.
    bool stop = false;
    int listen_fd = -1;  // the router thread's; changed only there after start
    // The callers' wish; `listening` below is what the thread has reached. refuse_connections
    // waits for the two to agree.
    bool want_listening = true;
    bool listening = false;
    bool listen_failed = false;
    bool paused = false;
    // The pause as the thread last built its poll set (pause_reading waits
    // for it, so no read is under way once it returns).
    bool paused_applied = false;
    bool drop = false;
    int dropped = 0;
    // Also the source of ids: the first connection is 1, which leaves 0 free to mean "the newest".
    int accepted = 0;
    // Ordered by id, so the last entry is the newest connection. Entries stay until the router is
    // destroyed.
    std::map<int, std::shared_ptr<RouterConn>> conns;
    std::vector<RouterFrame> frames;
    // Counted with drain_only, where frames are skipped and not stored. drained_bytes below grows
    // in both modes.
    uint64_t drained_frames = 0;
    uint64_t drained_bytes = 0;

    // The result of the write is not looked at: the pipe does not block, and if it is full the
    // thread already has a wake-up waiting.
    void wake_thread() const {
        const char c = 1;
        ssize_t n;
        do {
            n = ::write(wake[1], &c, 1);
        } while (n < 0 && errno == EINTR);
    }

    // The connection `id` names (0: the newest); null when none. Under mu.
    std::shared_ptr<RouterConn> find(int id) const {
        if (conns.empty()) return nullptr;
        // Ids grow with each accepted connection, so the last key is the newest, whether it is
        // still open or not.
        if (id == 0) return conns.rbegin()->second;
        auto it = conns.find(id);
        return it == conns.end() ? nullptr : it->second;
    }

    // For callers that do not hold `mu`. The shared pointer keeps the connection alive after the
    // lock is gone.
    std::shared_ptr<RouterConn> find_locked(int id) const {
        std::lock_guard<std::mutex> lk(mu);
        return find(id);
    }

    // Router thread: closes the socket and marks the connection ended.
    void end_conn(const std::shared_ptr<RouterConn>& c) {
        // Waits for a sender that is inside write_all. Taken before `mu`, in the same order as in
        // write_conn and close_connection.
        std::lock_guard<std::mutex> wl(c->write_mu);
        std::lock_guard<std::mutex> lk(mu);
        if (c->fd >= 0) ::close(c->fd);
        // From here run() leaves the connection out of its poll set and write_conn refuses it.
        c->fd = -1;
        c->open = false;
        c->closing = false;
        cv.notify_all();
    }

    // Router thread: brings the listening socket in line with want_listening.
    void apply_listening() {
        std::unique_lock<std::mutex> lk(mu);
        // Called on each turn of the loop; mostly there is nothing to change.
        if (want_listening == listening) return;
        if (!want_listening) {
            ::close(listen_fd);
            listen_fd = -1;
            listening = false;
        } else {
            // A copy, so `port` stays as the constructor left it. Callers read `port` without a
            // lock, and a publisher finds the router at the same address after a refusal ends.
            uint16_t p = port;
            const int fd = listen_loopback(&p, opts.recv_buffer);
            if (fd >= 0) {
                listen_fd = fd;
                listening = true;
            } else {
                listen_failed = true;
                // Drops the wish, or the loop would try again on each turn. The waiting
                // refuse_connections sees listen_failed and returns false, and a later call can
                // ask again.
                want_listening = false;
            }
        }
        cv.notify_all();
    }

    void accept_one() {
        // `listen_fd` is read without `mu` because this thread alone changes it once it runs.
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lk(mu);
        // The publisher's connect succeeds and then the connection ends, unlike a refusal, where
        // nobody listens. A dropped connection gets no id and does not count in `accepted`.
        if (drop) {
            ::close(fd);
            ++dropped;
            cv.notify_all();
            return;
        }
        // Turns off Nagle's delay, so that a small frame goes out at once and does not wait for
        // the acknowledgement of the one before.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto c = std::make_shared<RouterConn>();
        c->id = ++accepted;
        c->fd = fd;
        conns[c->id] = c;
        cv.notify_all();
    }

    // Router thread: reads what the connection has and records its frames.
    void read_conn(const std::shared_ptr<RouterConn>& c, char* buf, size_t cap) {
        ssize_t n;
        do {
            // MSG_DONTWAIT, so that a poll result that no longer holds cannot block the thread
            // that serves the other sockets as well.
            n = ::recv(c->fd, buf, cap, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero is the publisher's orderly end, a negative value a broken connection. Both end it
        // the same way.
        if (n <= 0) {
            end_conn(c);
            return;
        }
        const size_t got = static_cast<size_t>(n);
        // Frames are parsed into this batch without `mu`, so waiting test threads are not held up
        // by decoding. They are moved to `frames` under one lock below.
        std::vector<RouterFrame> batch;
        uint64_t counted = 0;
        // Stays true when the reader had failed before this read, so the error text recorded at
        // the first failure is kept.
        bool fed = true;
        if (!c->reader.failed()) fed = c->reader.feed(buf, got);
        if (opts.drain_only) {
            while (c->reader.skip_frame()) ++counted;
        } else {
            WireFrame wf;
            // One read may complete several frames or none; the reader keeps an unfinished one for
            // the next feed.
            while (c->reader.next_frame(&wf)) {
                RouterFrame f;
                f.conn = c->id;
                f.type = wf.type;
                f.raw = wf.raw();
                const auto len = static_cast<unsigned>(wf.body.size());
                if (wf.type == FRAME_REQUEST) {
                    // A body that does not parse is still recorded, with its raw bytes and
                    // `decoded` false, so a test can look at it.
                    f.decoded = f.req.deserialize(wf.body.data(), len) == vorn::RT_NO_ERROR;
                } else if (wf.type == FRAME_MESSAGE || wf.type == FRAME_CONTROL) {
                    f.decoded = f.msg.deserialize(wf.body.data(), len) == vorn::RT_NO_ERROR;
                }
                batch.push_back(std::move(f));
            }
        }
        std::lock_guard<std::mutex> lk(mu);
        // Bytes and frames become visible under the same lock: a test woken by a frame also finds
        // that frame's bytes in received_bytes.
        c->received_size += got;
        if (!opts.drain_only) c->received.append(buf, got);
        if (!fed) c->reader_error = c->reader.error();
        drained_frames += counted;
        drained_bytes += got;
        for (auto& f : batch) frames.push_back(std::move(f));
        cv.notify_all();
    }

    // The router thread's loop. Each turn brings the listener in line, builds the poll set under
    // `mu`, closes what was asked to be closed, sleeps in poll, then accepts and reads. No lock is
    // held while it sleeps.
    void run() {
        std::vector<char> buf(opts.drain_only ? 262144 : 65536);
        std::vector<pollfd> pfds;
        std::vector<std::shared_ptr<RouterConn>> polled;
        for (;;) {
            apply_listening();
            std::vector<std::shared_ptr<RouterConn>> to_close;
            pfds.clear();
            polled.clear();
            // The wake pipe is at index 0; the index arithmetic after the poll counts on it.
            pfds.push_back(pollfd{wake[0], POLLIN, 0});
            {
                std::lock_guard<std::mutex> lk(mu);
                // Returns without closing sockets. The destructor does that after the join.
                if (stop) return;
                if (listening) pfds.push_back(pollfd{listen_fd, POLLIN, 0});
                for (auto& kv : conns) {
                    const auto& c = kv.second;
                    if (c->fd < 0) continue;
                    // Looked at before `paused`, so that close_connection also works while reading
                    // is paused.
                    if (c->closing) {
                        to_close.push_back(c);
                    } else if (!paused) {
                        pfds.push_back(pollfd{c->fd, POLLIN, 0});
                        polled.push_back(c);
                    }
                }
                // The set just built follows `paused`, and reads are made from that set alone. So
                // a waiter that sees paused_applied true knows that no read is running and none
                // will start.
                if (paused_applied != paused) {
                    paused_applied = paused;
                    cv.notify_all();
                }
            }
            if (!to_close.empty()) {
                for (auto& c : to_close) end_conn(c);
                continue;
            }
            // There is no timeout, so whoever changes something this loop must act on has to call
            // wake_thread afterwards.
            if (::poll(pfds.data(), pfds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (pfds[0].revents) {
                char drain[64];
                // Empties the pipe, which ends the loop with EAGAIN once nothing is left. A byte
                // left behind would make the next poll return at once.
                while (::read(wake[0], drain, sizeof(drain)) > 0) {
                }
            }
            size_t i = 1;
            // The listener is in the set when there is one entry more than the pipe and the
            // connections. With two connections and a listener the set has 4 entries, 4 > 3, and
            // the connections are at 2 and 3; without it 3 > 3 fails and they are at 1 and 2.
            if (pfds.size() > polled.size() + 1) {
                if (pfds[1].revents) accept_one();
                i = 2;
            }
            for (size_t k = 0; k < polled.size(); ++k, ++i) {
                // An error or hang-up also sets revents. The recv in read_conn then tells how the
                // connection ended.
                if (pfds[i].revents) read_conn(polled[k], buf.data(), buf.size());
            }
        }
    }

    // `done` runs with `mu` held, so it reads the state directly and must not call a method that
    // locks `mu`. At the timeout the result is what `done` says then.
    bool wait_for(int timeout_ms, const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), done);
    }

    // The way out for all sends. With `chunk` the bytes are cut into plain or compressed chunks,
    // without it they go out as they are. False when there is no such connection, it is ending, or
    // the write fails.
    bool write_conn(int id, const std::string& bytes, bool chunk, bool compressed) {
        std::shared_ptr<RouterConn> c = find_locked(id);
        if (!c) return false;
        // Kept until the write is over, while `mu` is held for the check alone. A slow publisher
        // therefore holds up senders to itself but not the readers of the router's state.
        std::lock_guard<std::mutex> wl(c->write_mu);
        {
            std::lock_guard<std::mutex> lk(mu);
            if (!c->open || c->closing || c->fd < 0) return false;
        }
        std::string out;
        if (!chunk) {
            out = bytes;
        } else if (compressed) {
            // Compressed and written under the same lock, so the pieces of the deflate stream
            // reach the publisher in the order they were made.
            if (!c->deflater.append_chunks(&out, bytes.data(), bytes.size())) return false;
        } else {
            append_plain_chunks(&out, bytes.data(), bytes.size());
        }
        return write_all(c->fd, out, ROUTER_SEND_TIMEOUT_MS);
    }
};

// Does not throw when the setup fails: it returns before the thread starts, and ok() reports that.
RtRouter::RtRouter(const RouterOptions& opts) : m_impl(new Impl) {
    Impl& s = *m_impl;
    s.opts = opts;
    s.port = opts.port;
    if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    s.listen_fd = listen_loopback(&s.port, opts.recv_buffer);
    if (s.listen_fd < 0) return;
    s.listening = true;
    // Started last, because the thread uses the options, the pipe and the listening socket set
    // above.
    s.thread = std::thread([this] { m_impl->run(); });
}

RtRouter::~RtRouter() {
    Impl& s = *m_impl;
    if (s.thread.joinable()) {
        {
            std::lock_guard<std::mutex> lk(s.mu);
            s.stop = true;
        }
        s.wake_thread();
        // The thread must be gone before the sockets and the pipe it polls are closed below.
        s.thread.join();
    }
    s.conns.clear();  // closes the sockets
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    for (int fd : s.wake) {
        if (fd >= 0) ::close(fd);
    }
}

bool RtRouter::ok() const { return m_impl->thread.joinable(); }
// Needs no lock: the port is settled before the thread starts and does not change afterwards.
uint16_t RtRouter::port() const { return m_impl->port; }
std::string RtRouter::address() const { return "127.0.0.1:" + std::to_string(m_impl->port); }

// `n` counts connections accepted since the start, ended ones included and dropped ones not.
bool RtRouter::wait_connection(int timeout_ms, int n) {
    return m_impl->wait_for(timeout_ms, [&] { return m_impl->accepted >= n; });
}

int RtRouter::connections() const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    return m_impl->accepted;
}

// The newest connection's id equals the number accepted, so this is 0 before the first one.
int RtRouter::current() const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    return m_impl->accepted;
}

bool RtRouter::is_open(int conn) const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    auto c = m_impl->find(conn);
    // A connection on its way to being closed already counts as not open, as in write_conn.
    return c && c->open && !c->closing;
}

bool RtRouter::wait_closed(int timeout_ms, int conn) {
    // Looked up once, so with conn 0 the wait stays on the connection that is newest now, even if
    // another arrives meanwhile.
    auto c = m_impl->find_locked(conn);
    if (!c) return false;
    return m_impl->wait_for(timeout_ms, [&] { return !c->open; });
}

void RtRouter::close_connection(int conn) {
    auto c = m_impl->find_locked(conn);
    if (!c) return;
    {
        // Lets a send in progress finish before the shutdown.
        std::lock_guard<std::mutex> wl(c->write_mu);
        std::lock_guard<std::mutex> lk(m_impl->mu);
        if (!c->open) return;
        // The publisher sees the end at once; the router thread frees the
        // socket number.
        ::shutdown(c->fd, SHUT_RDWR);
        c->closing = true;
    }
    m_impl->wake_thread();
    // On return the thread has normally closed the socket; the limit keeps a test from hanging.
    m_impl->wait_for(ROUTER_SEND_TIMEOUT_MS, [&] { return !c->open; });
}

// Closes or reopens the listening socket; connections already accepted stay. True once the thread
// has done it, false when it could not listen again or took too long.
bool RtRouter::refuse_connections(bool refuse) {
    Impl& s = *m_impl;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.want_listening = !refuse;
        // Cleared, or a failure from an earlier call would end this wait at once.
        s.listen_failed = false;
    }
    s.wake_thread();
    return s.wait_for(ROUTER_SEND_TIMEOUT_MS, [&] {
        return s.listening == !refuse || s.listen_failed;
    }) && !s.listen_failed;
}

void RtRouter::drop_connections(bool drop) {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    // The thread needs no wake-up: it reads the flag when the next connection arrives.
    m_impl->drop = drop;
}

int RtRouter::dropped() const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    return m_impl->dropped;
}

bool RtRouter::wait_frames(size_t n, int timeout_ms) {
    return m_impl->wait_for(timeout_ms, [&] { return m_impl->frames.size() >= n; });
}

bool RtRouter::wait_key(const std::string& key, int timeout_ms, size_t from, size_t* index) {
    // Kept between wake-ups, so a frame is compared once however often the wait is woken. To find
    // the next frame with the same key, pass the found index plus 1 as `from`.
    size_t seen = from;
    return m_impl->wait_for(timeout_ms, [&] {
        for (; seen < m_impl->frames.size(); ++seen) {
            if (m_impl->frames[seen].key() == key) {
                if (index) *index = seen;
                return true;
            }
        }
        return false;
    });
}

size_t RtRouter::frame_count() const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    return m_impl->frames.size();
}

RouterFrame RtRouter::frame(size_t i) const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    // A copy, because the router thread may move the vector's storage when it adds a frame. An
    // index past the end gives an empty frame.
    return i < m_impl->frames.size() ? m_impl->frames[i] : RouterFrame();
}

std::vector<RouterFrame> RtRouter::frames() const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    return m_impl->frames;
}

void RtRouter::clear_frames() {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    // Indexes and wait_frames start from 0 again; the received bytes and the drained counters
    // stay.
    m_impl->frames.clear();
}

std::string RtRouter::received_bytes(int conn) const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    auto c = m_impl->find(conn);
    return c ? c->received : std::string();
}

uint64_t RtRouter::received_size(int conn) const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    auto c = m_impl->find(conn);
    return c ? c->received_size : 0;
}

std::string RtRouter::reader_error(int conn) const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    auto c = m_impl->find(conn);
    return c ? c->reader_error : std::string();
}

bool RtRouter::send_request(vorn::RT_Request::ReqType type, const std::string& service,
                            const std::string& key, int tag, const std::string& options, int conn) {
    vorn::RT_Request req(type, service.c_str(), "", options.c_str(), "");
    req.rep->key = key;  // as it is: set_key would split a "service::key" text
    req.rep->tag = tag;
    return send_request(req, conn);
}

bool RtRouter::send_watch(const std::string& service, const std::string& key, int tag, int conn) {
    return send_request(vorn::RT_Request::REQUEST_TYPE_WATCH, service, key, tag, "", conn);
}

bool RtRouter::send_snap(const std::string& service, const std::string& key, int tag, int conn) {
    return send_request(vorn::RT_Request::REQUEST_TYPE_SNAP, service, key, tag, "", conn);
}

bool RtRouter::send_cancel(const std::string& service, const std::string& key, int tag, int conn) {
    return send_request(vorn::RT_Request::REQUEST_TYPE_CANCEL, service, key, tag, "", conn);
}

bool RtRouter::send_request(const vorn::RT_Request& req, int conn) {
    std::string frames;
    append_request_frame(&frames, req);
    return send_frames(frames, false, conn);
}

bool RtRouter::send_ka_req(const std::string& permissions, int conn) {
    vorn::RT_Message m;
    // Keepalive request: a control message with tag 0 that carries the given text as its
    // permissions.
    m.set_key("KA_REQ");
    m.set_tag(0);
    m.set_permissions(permissions.data(), static_cast<int>(permissions.size()));
    return send_message(FRAME_CONTROL, m, conn);
}

bool RtRouter::send_kill(int error, const std::string& text, int conn) {
    vorn::RT_Message m;
    m.set_key("KILL");
    m.set_tag(0);
    // With error 0 the message carries no error, and `text` is not sent.
    if (error != 0) {
        m.set_error(static_cast<vorn::rt_errno>(error), text.data(), static_cast<int>(text.size()));
    }
    return send_message(FRAME_CONTROL, m, conn);
}

bool RtRouter::send_message(char type, const vorn::RT_Message& msg, int conn) {
    std::string frames;
    append_message_frame(&frames, type, msg);
    return send_frames(frames, false, conn);
}

bool RtRouter::send_frames(const std::string& frames, bool compressed, int conn) {
    return m_impl->write_conn(conn, frames, true, compressed);
}

bool RtRouter::send_raw(const std::string& bytes, int conn) {
    // No chunk heads are added, so a test can send chunks of its own making, malformed ones too.
    return m_impl->write_conn(conn, bytes, false, false);
}

void RtRouter::pause_reading() {
    {
        std::lock_guard<std::mutex> lk(m_impl->mu);
        m_impl->paused = true;
    }
    m_impl->wake_thread();
    // While paused the thread does not watch the connections at all: unread bytes collect in the
    // socket buffers, and a publisher's close is noticed after the resume.
    m_impl->wait_for(2000, [this] { return m_impl->paused_applied; });
}

void RtRouter::resume_reading() {
    {
        std::lock_guard<std::mutex> lk(m_impl->mu);
        m_impl->paused = false;
    }
    // Does not wait; reading starts again when the thread builds its next poll set.
    m_impl->wake_thread();
}

uint64_t RtRouter::drained_frames() const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    return m_impl->drained_frames;
}

uint64_t RtRouter::drained_bytes() const {
    std::lock_guard<std::mutex> lk(m_impl->mu);
    return m_impl->drained_bytes;
}

bool RtRouter::wait_drained(uint64_t frames, int timeout_ms) {
    // Needs drain_only, since the count does not grow without it.
    return m_impl->wait_for(timeout_ms, [&] { return m_impl->drained_frames >= frames; });
}

}  // namespace rt_peer
