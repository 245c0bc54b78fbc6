// RtRecordServer: the loopback record server (rt_record_server.h). One server
// thread polls the wake pipe, the listening socket and the current client:
// it accepts, sends the init message, checks the login, records frames,
// answers keepalives, writes what the test queued and, for the bench,
// streams update frames. Test threads only queue commands and read copies
// of what was recorded, under the server's mutex.
// Threads: the server thread (all socket I/O) and any test thread (the API).
// Must not: block the server thread on a socket (all client I/O is
// non-blocking) or wait without the wake pipe in its poll.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "RtRecordLogin.h"
#include "rt_peer_wire.h"
#include "rt_record_server.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Request.h"

namespace rt_peer {

namespace {

// Frames of the bench's stream built per write; each gets its own time stamp.
const int STREAM_BATCH = 128;
// The sequence number's field; prepare_stream numbers its filler fields from the next value, 3.
const int STREAM_SEQ_FID = 2;
// Ten digits count up to 9,999,999,999; put_digits drops whatever lies above them.
const int STREAM_SEQ_DIGITS = 10;

// The steady clock does not jump with wall time, so a reader that takes the same clock on this
// machine can subtract the stamp to get a delay.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes `value` as `width` zero-padded decimal digits at `dest`.
void put_digits(char* dest, int width, uint64_t value) {
    // Fills from the right: width 4 and value 37 give 0037. A value that is too wide loses its
    // leading digits.
    for (int i = width - 1; i >= 0; --i) {
        dest[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// A key matches a control word when it equals it or is a leading part of it
// (the receivers' rule; the empty key matches every word).
bool key_matches(const vorn::RT_Message& msg, const char* word) {
    int len = 0;
    const char* key = msg.get_key(&len);
    // The extra 1 lets the word's NUL take part, so a longer key fails: KA_REQX differs from
    // KA_REQ at the seventh byte. The key KA compares two bytes and matches.
    size_t n = std::min(static_cast<size_t>(len), std::strlen(word) + 1);
    return std::memcmp(key, word, n) == 0;
}

}  // namespace

// State falls into two groups: fields up to streamed are shared and need mu while the thread runs;
// the rest belongs to the server thread, apart from start and stop, which set up and tear down
// around its life.
struct RecordServer::Impl {
    // One action queued by a test thread. Frames uses frames, raw and chunking; Raw uses raw;
    // StreamStart uses stream; Close and StreamStop need nothing more.
    struct Command {
        enum Kind { Frames, Raw, Close, StreamStart, StreamStop } kind;
        std::vector<OutFrame> frames;
        Chunking chunking = Chunking::Plain;
        std::string raw;  // Raw: the bytes; Frames: frame-stream bytes after the frames
        StreamSettings stream;

        explicit Command(Kind k) : kind(k) {}
    };

    // One client connection; the server thread's only.
    struct Conn {
        // A login request moves WaitLogin to LoggedIn or Done. In Done the connection may stay
        // open and its frames are still recorded, but no stream runs.
        enum Stage { WaitLogin, LoggedIn, Done };
        int fd = -1;
        Stage stage = WaitLogin;
        LoginScript script;
        // The reader keeps this vector's address, so a Conn must stay where it was made; Impl
        // holds it by pointer.
        std::vector<uint16_t> header_log;  // chunk headers the reader took apart
        ChunkReader reader;
        DeflateChunker deflater{
            1};  // the fastest level: the bench's stream must outrun its readers
        RecordLogin login;
        std::string out;  // bytes not yet written
        // Start of the unsent part of out. flush resets both once everything has gone.
        size_t out_pos = 0;

        Conn() { reader.set_header_log(&header_log); }
    };

    // Shared with the test threads, under mu.
    mutable std::mutex mu;
    // Notified after changes to connections, client_up, logged_in, logins and frames, the values
    // the wait methods test.
    std::condition_variable cv;
    LoginScript script;
    int refuse = 0;
    bool answer_keepalive = true;
    bool stopping = false;
    int connections = 0;
    bool client_up = false;
    bool logged_in = false;
    std::vector<LoginRecord> logins;
    std::vector<ReceivedFrame> frames;
    std::vector<uint16_t> chunk_headers;
    std::vector<Command> commands;
    // Copy of stream_sent for test threads, refreshed after each batch.
    uint64_t streamed = 0;

    // The server thread's own.
    int listen_fd = -1;
    int wake_rd = -1;
    int wake_wr = -1;
    uint16_t port = 0;
    std::thread thread;
    std::unique_ptr<Conn> conn;
    bool stream_on = false;
    StreamSettings stream;
    uint64_t stream_sent = 0;
    // One streamed frame per tag, time and sequence patched in at their
    // offsets.
    struct StreamBody {
        std::string bytes;
        size_t time_at = 0;
        size_t seq_at = 0;
    };
    std::vector<StreamBody> stream_bodies;
    size_t stream_next = 0;  // the body of the next frame

    // Once stop has begun, commands are dropped without notice. The command is in the list before
    // the wake byte is written, so the woken thread is sure to find it.
    void queue(Command cmd) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (stopping) return;
            commands.push_back(std::move(cmd));
        }
        wake();
    }
    void wake() {
        char b = 1;
        ssize_t n = ::write(wake_wr, &b, 1);
        (void)n;  // a full pipe already wakes the thread
    }
    template <typename Pred>
    bool wait_for(int timeout_ms, Pred pred) {
        // The predicate runs under the lock, at once and after each notify. On a timeout the
        // result is its last value, so a condition that has just come true still counts.
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    }

    void run();
    void apply(Command& cmd);
    void accept_client();
    void drop_client();
    void read_client();
    void on_frame(const WireFrame& f);
    void on_login(const WireFrame& f);
    void answer_keepalive_of(const vorn::RT_Message& req);
    void push(char type, const vorn::RT_Message& msg, Chunking chunking = Chunking::Plain);
    void push_stream(const std::string& frames, Chunking chunking);
    bool flush();
    void fill_stream();
    void prepare_stream();
};

// One round of the loop serves the wake pipe first, then the listening socket, then the client.
// The first two restart the poll, because they may have replaced or dropped the client that fds[2]
// describes.
void RecordServer::Impl::run() {
    while (true) {
        pollfd fds[3] = {};
        fds[0] = {wake_rd, POLLIN, 0};
        fds[1] = {listen_fd, POLLIN, 0};
        int nfds = 2;
        if (conn) {
            short ev = POLLIN;
            bool streaming = stream_on && conn->stage == Conn::LoggedIn;
            // POLLOUT is asked for only with something to write; an idle socket is nearly always
            // writable and would make the loop spin.
            if (conn->out_pos < conn->out.size() || streaming) ev |= POLLOUT;
            fds[2] = {conn->fd, ev, 0};
            nfds = 3;
        }
        if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            char buf[256];
            // Emptied before the command list is taken. The other way round, a command queued in
            // between could lose its wake byte and wait for the next event.
            while (::read(wake_rd, buf, sizeof buf) > 0) {
            }
            std::vector<Command> cmds;
            {
                std::lock_guard<std::mutex> lock(mu);
                // Leaves the client and the sockets open; stop closes them after the join.
                if (stopping) return;
                cmds.swap(commands);
            }
            // Runs without the lock, as drop_client takes mu itself and a std::mutex cannot be
            // locked twice by one thread.
            for (Command& c : cmds) apply(c);
            // Written right away instead of waiting for the next poll to report POLLOUT.
            if (conn && !flush()) drop_client();
            continue;  // the client's poll entry may be stale now
        }
        if (fds[1].revents & POLLIN) {
            accept_client();
            continue;
        }
        if (nfds == 3 && conn) {
            // Hang-ups and errors go to read_client too, where recv reports them and the client is
            // dropped.
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) read_client();
            // read_client may have dropped the client, so conn is tested again.
            if (conn && (fds[2].revents & POLLOUT)) {
                if (!flush()) drop_client();
            }
        }
    }
}

void RecordServer::Impl::apply(Command& cmd) {
    switch (cmd.kind) {
        case Command::Frames: {
            // Frames sent while no client is connected are lost, not kept for the next one.
            if (!conn) return;
            std::string stream_bytes;
            for (const OutFrame& f : cmd.frames) append_frame(&stream_bytes, f.type, f.body);
            // Frames and extra bytes go through one chunking call as a single run of bytes.
            push_stream(stream_bytes + cmd.raw, cmd.chunking);
            break;
        }
        case Command::Raw:
            // Skips framing and chunking: the bytes reach the socket exactly as given.
            if (conn) conn->out += cmd.raw;
            break;
        case Command::Close:
            if (conn) drop_client();
            break;
        case Command::StreamStart:
            stream = cmd.stream;
            // Allowed without a client. The stream then waits for the next connection that reaches
            // LoggedIn, since flush tests both conditions.
            stream_on = true;
            stream_sent = 0;
            prepare_stream();
            break;
        case Command::StreamStop:
            // Batches already in the out buffer are still sent.
            stream_on = false;
            break;
    }
}

void RecordServer::Impl::accept_client() {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    LoginScript s;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Refused connections count as well, so wait_connections sees them.
        ++connections;
        // Each refused connection uses up one: with refuse at 2, two are closed and the third is
        // served.
        if (refuse > 0) {
            --refuse;
            refused = true;
        }
        // The connection works on its own copy, so a later set_script affects the next client and
        // not this one.
        s = script;
    }
    cv.notify_all();
    if (refused || s.init_mode == InitMode::Close) {
        ::close(fd);
        return;
    }
    // One client at a time: a new connection pushes out the old one, and with it any running
    // stream.
    if (conn) drop_client();
    conn.reset(new Conn);
    conn->fd = fd;
    conn->script = s;
    {
        std::lock_guard<std::mutex> lock(mu);
        client_up = true;
    }
    cv.notify_all();
    // Skip sends no init message and expects no login, so the client counts as logged in from
    // here.
    if (s.init_mode == InitMode::Skip) {
        conn->stage = Conn::LoggedIn;
        {
            std::lock_guard<std::mutex> lock(mu);
            logged_in = true;
        }
        cv.notify_all();
        return;
    }
    // The client stays connected in WaitLogin without an init message; a login request it sends is
    // still checked.
    if (s.init_mode == InitMode::Silent) return;
    vorn::RT_Message init;
    std::string error;
    if (!conn->login.make_init(s, &init, &error)) {
        std::fprintf(stderr, "rt_peer: record server: %s\n", error.c_str());
        drop_client();
        return;
    }
    std::string bytes;
    // The script's extra frames surround the init message in the same run of bytes, so their order
    // on the wire is fixed.
    for (const OutFrame& f : s.before_init) append_frame(&bytes, f.type, f.body);
    append_message_frame(&bytes, FRAME_MESSAGE, init);
    for (const OutFrame& f : s.after_init) append_frame(&bytes, f.type, f.body);
    push_stream(bytes, s.login_chunking);
    if (!flush()) drop_client();
}

// Needs a client. Afterwards every reference into the old Conn is dead, so callers must return or
// test conn again. The flags are cleared after the close, so a thread woken by wait_disconnected
// finds the socket already closed.
void RecordServer::Impl::drop_client() {
    ::close(conn->fd);
    conn.reset();
    stream_on = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        client_up = false;
        logged_in = false;
    }
    cv.notify_all();
}

void RecordServer::Impl::read_client() {
    unsigned char buf[65536];
    // One read per poll round, at most 64 KB; what is left makes the next poll return at once.
    ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Zero means the peer closed its side, a negative value a real error; both end the connection.
    if (n <= 0) {
        drop_client();
        return;
    }
    // The headers are copied out even when feed fails, so a test can see those of a rejected
    // stream.
    bool fed = conn->reader.feed(buf, static_cast<size_t>(n));
    {
        std::lock_guard<std::mutex> lock(mu);
        chunk_headers.insert(chunk_headers.end(), conn->header_log.begin(), conn->header_log.end());
    }
    conn->header_log.clear();
    if (!fed) {
        drop_client();
        return;
    }
    // on_frame may drop the client through on_login, which is why conn is tested before each
    // frame.
    WireFrame f;
    while (conn && conn->reader.next_frame(&f)) on_frame(f);
}

void RecordServer::Impl::on_frame(const WireFrame& f) {
    Conn& c = *conn;
    // Just the first request of a connection is the login. Other frame types that arrive before it
    // are recorded below like any traffic.
    if (c.stage == Conn::WaitLogin && f.type == FRAME_REQUEST) {
        on_login(f);
        return;
    }
    ReceivedFrame r;
    r.type = f.type;
    r.raw = f.raw();
    unsigned len = static_cast<unsigned>(f.body.size());
    if (f.type == FRAME_REQUEST)
        r.decoded = r.request.deserialize(f.body.data(), len) == vorn::RT_NO_ERROR;
    else if (f.type == FRAME_CONTROL || f.type == FRAME_MESSAGE)
        r.decoded = r.message.deserialize(f.body.data(), len) == vorn::RT_NO_ERROR;
    // By the prefix rule of key_matches, a decoded control frame with the key KA or an empty key
    // is answered too.
    bool ka = r.decoded && f.type == FRAME_CONTROL && key_matches(r.message, "KA_REQ");
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        answer = answer_keepalive;
        // Keepalive requests are recorded as well, whether or not they get an answer.
        frames.push_back(r);
    }
    cv.notify_all();
    if (ka && answer) answer_keepalive_of(r.message);
}

// Decodes and checks the login, records the verdict, then answers as the script says. The answer
// is only placed in the out buffer; the next poll round writes it.
void RecordServer::Impl::on_login(const WireFrame& f) {
    Conn& c = *conn;
    const LoginScript& s = c.script;
    LoginRecord rec;
    vorn::RT_RequestRep req;
    if (req.deserialize(f.body.data(), static_cast<unsigned>(f.body.size())) != vorn::RT_NO_ERROR) {
        rec.failure = "login request does not decode";
    } else {
        c.login.check(req, s, &rec);
    }
    // In every mode but Check the login is refused, yet failure keeps the true verdict, so a test
    // can tell a bad request from a scripted refusal.
    bool accept = s.answer_mode == AnswerMode::Check && rec.failure.empty();
    rec.accepted = accept;
    c.stage = accept ? Conn::LoggedIn : Conn::Done;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Record and flag change under one lock. logged_in is set before the answer is written, so
        // wait_connected can return before the client has seen CONNECTED.
        logins.push_back(rec);
        logged_in = accept;
    }
    cv.notify_all();
    switch (s.answer_mode) {
        case AnswerMode::Silent:
            return;
        case AnswerMode::Close:
            // s and c refer to the Conn destroyed here, so nothing may use them after this call.
            drop_client();
            return;
        default:
            break;
    }
    vorn::RT_Message answer;
    answer.set_tag(0);
    answer.set_key("CONNECTED");
    if (accept) {
        for (const std::string& svc : s.services)
            answer.append(vorn::FIDS::SERVICE_NAME, svc.c_str());
        if (!s.default_service.empty())
            answer.append(vorn::FIDS::DEFAULT_SERVICE, s.default_service.c_str());
    } else {
        // A refusal carries the same CONNECTED key as an acceptance; the error in the message is
        // what sets it apart.
        answer.set_error(static_cast<vorn::rt_errno>(s.refuse_error), s.refuse_description.c_str());
    }
    std::string bytes;
    for (const OutFrame& f : s.before_answer) append_frame(&bytes, f.type, f.body);
    append_message_frame(&bytes, FRAME_MESSAGE, answer);
    push_stream(bytes, s.login_chunking);
}

void RecordServer::Impl::answer_keepalive_of(const vorn::RT_Message& req) {
    vorn::RT_Message resp;
    resp.set_tag(0);
    resp.set_key("KA_RESP");
    int plen = 0;
    const char* perm = req.get_permissions(&plen);
    // The request's permissions are echoed in the response.
    resp.set_permissions(perm, plen);
    push(FRAME_CONTROL, resp);
}

void RecordServer::Impl::push(char type, const vorn::RT_Message& msg, Chunking chunking) {
    std::string bytes;
    append_message_frame(&bytes, type, msg);
    push_stream(bytes, chunking);
}

// Only appends to the out buffer, and needs a client. A caller that wants the bytes written
// without waiting for the next poll calls flush afterwards.
void RecordServer::Impl::push_stream(const std::string& bytes, Chunking chunking) {
    if (chunking == Chunking::Deflate)
        conn->deflater.append_chunks(&conn->out, bytes.data(), bytes.size());
    else
        append_plain_chunks(&conn->out, bytes.data(), bytes.size());
}

// Writes what the socket takes; false when the client is gone. A streaming
// connection gets at most one new batch per call, so the poll (and with it
// stop() and the test's commands) is never starved by a fast reader.
bool RecordServer::Impl::flush() {
    // Set after one new batch, so the next time the buffer runs empty the loop ends even if the
    // socket would take more.
    bool filled = false;
    while (true) {
        Conn& c = *conn;
        if (c.out_pos == c.out.size()) {
            c.out.clear();
            c.out_pos = 0;
            if (filled || !stream_on || c.stage != Conn::LoggedIn) return true;
            fill_stream();
            filled = true;
            // fill_stream adds nothing once the frame limit is reached.
            if (c.out.empty()) return true;
        }
        ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        // EAGAIN means a full socket buffer: the rest stays in out and run asks for POLLOUT.
        // MSG_NOSIGNAL makes a closed peer an error return, not a SIGPIPE that would end the
        // process.
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c.out_pos += static_cast<size_t>(n);
    }
}

// Encodes one complete frame per tag up front, so that streaming needs to patch digits and copy
// bytes but not build messages.
void RecordServer::Impl::prepare_stream() {
    stream_bodies.clear();
    stream_next = 0;
    const int tags = stream.tags > 1 ? stream.tags : 1;
    for (int i = 0; i < tags; ++i) {
        // With 3 tags, tag 10 and key X the frames are 10/X0, 11/X1 and 12/X2; a single tag keeps
        // the plain key.
        const std::string key = tags > 1 ? stream.key + std::to_string(i) : stream.key;
        vorn::RT_Message msg = RecordServer::data_message(stream.tag + i, key, false, {});
        // A run of T and below it a run of S hold the places of the digits. They have the final
        // widths, so patching never changes the frame's length.
        msg.append(RecordServer::STREAM_TIME_FID,
                   std::string(RecordServer::STREAM_TIME_DIGITS, 'T').c_str());
        msg.append(STREAM_SEQ_FID, std::string(STREAM_SEQ_DIGITS, 'S').c_str());
        char value[32];
        for (int fid = STREAM_SEQ_FID + 1; fid <= RecordServer::STREAM_FIELDS; ++fid) {
            // Filler values differ by field: a fid of 3 gives 103.0111, stored under field 9.
            std::snprintf(value, sizeof value, "%d.%04d", 100 + fid, fid * 37);
            msg.append(fid * 3, value);
        }
        StreamBody body;
        append_message_frame(&body.bytes, FRAME_MESSAGE, msg);
        // Offsets are searched for in the encoded frame, so this code need not know the layout of
        // the encoding.
        body.time_at = body.bytes.find(std::string(RecordServer::STREAM_TIME_DIGITS, 'T'));
        body.seq_at = body.bytes.find(std::string(STREAM_SEQ_DIGITS, 'S'));
        stream_bodies.push_back(std::move(body));
    }
}

void RecordServer::Impl::fill_stream() {
    std::string batch;
    int count = 0;
    for (; count < STREAM_BATCH; ++count) {
        // A limit of 0 streams without end. With 200 frames the first call sends 128, the second
        // 72, and the third finds none left and ends the stream.
        if (stream.frames != 0 && stream_sent + count >= stream.frames) break;
        StreamBody& body = stream_bodies[stream_next];
        // Tags take turns, and the turn carries over from one batch to the next.
        stream_next = (stream_next + 1) % stream_bodies.size();
        // The stamp is the moment the frame is built, so a measured delay includes its time in the
        // out buffer. The stored body is patched in place and then copied.
        put_digits(&body.bytes[body.time_at], RecordServer::STREAM_TIME_DIGITS,
                   static_cast<uint64_t>(steady_ns()));
        put_digits(&body.bytes[body.seq_at], STREAM_SEQ_DIGITS, stream_sent + count);
        batch += body.bytes;
    }
    if (count == 0) {
        stream_on = false;
        return;
    }
    stream_sent += count;
    push_stream(batch, stream.chunking);
    {
        std::lock_guard<std::mutex> lock(mu);
        // Counts frames placed in the out buffer, which the client may not have received yet.
        streamed = stream_sent;
    }
}

RecordServer::RecordServer() : m_impl(new Impl) {}

RecordServer::RecordServer(LoginScript script) : m_impl(new Impl) {
    m_impl->script = std::move(script);
}

RecordServer::~RecordServer() { stop(); }

bool RecordServer::start() {
    Impl& d = *m_impl;
    // Calling start on a running server changes nothing and reports success.
    if (d.thread.joinable()) return true;
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    d.wake_rd = p[0];
    d.wake_wr = p[1];
    // listen_loopback fills in the port, which clients then get from port or host.
    d.port = 0;
    d.listen_fd = listen_loopback(&d.port);
    if (d.listen_fd < 0) {
        ::close(d.wake_rd);
        ::close(d.wake_wr);
        d.wake_rd = d.wake_wr = -1;
        return false;
    }
    ::fcntl(d.listen_fd, F_SETFL, ::fcntl(d.listen_fd, F_GETFL) | O_NONBLOCK);
    // Lets a stopped server start again; logins, frames and counters from the earlier run are
    // kept.
    d.stopping = false;
    // The thread refers to the Impl, so the object must outlive it; the destructor's stop joins
    // first.
    d.thread = std::thread([&d] { d.run(); });
    return true;
}

// The order matters: set the flag, wake the thread, join it, then close. Closing a descriptor
// before the join could pull it from under the poll. A second call finds no thread and returns.
void RecordServer::stop() {
    Impl& d = *m_impl;
    if (!d.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.stopping = true;
    }
    d.wake();
    d.thread.join();
    // After the join this thread may touch conn, which until then belonged to the server thread.
    if (d.conn) d.drop_client();
    ::close(d.listen_fd);
    ::close(d.wake_rd);
    ::close(d.wake_wr);
    d.listen_fd = d.wake_rd = d.wake_wr = -1;
}

// Read without the lock, so it should be called after start has returned.
uint16_t RecordServer::port() const { return m_impl->port; }

std::string RecordServer::host() const { return "127.0.0.1:" + std::to_string(m_impl->port); }

void RecordServer::set_script(const LoginScript& script) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->script = script;
}

LoginScript RecordServer::script() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->script;
}

void RecordServer::refuse_connections(int count) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    // Replaces the remaining count; it does not add to it.
    m_impl->refuse = count;
}

void RecordServer::set_answer_keepalive(bool on) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->answer_keepalive = on;
}

// Returns once the command is queued; the server thread frames and writes it later. The
// send_message and send_control calls end up here.
void RecordServer::send_frames(const std::vector<OutFrame>& frames, Chunking chunking) {
    Impl::Command c(Impl::Command::Frames);
    c.frames = frames;
    c.chunking = chunking;
    m_impl->queue(std::move(c));
}

void RecordServer::send_message(const vorn::RT_Message& msg, Chunking chunking) {
    send_frames({out_frame(FRAME_MESSAGE, msg)}, chunking);
}

void RecordServer::send_control(const vorn::RT_Message& msg, Chunking chunking) {
    send_frames({out_frame(FRAME_CONTROL, msg)}, chunking);
}

void RecordServer::send_ka_req(const std::string& permissions) {
    vorn::RT_Message m = control_message("KA_REQ");
    m.set_permissions(permissions.data(), static_cast<int>(permissions.size()));
    send_control(m);
}

void RecordServer::send_reconnect(int delay_seconds) {
    // The delay travels in the message's error field.
    send_control(control_message("RECONNECT", delay_seconds));
}

void RecordServer::send_kill(int error, const std::string& description) {
    send_control(control_message("KILL", error, description));
}

void RecordServer::send_stream_bytes(const std::string& bytes, Chunking chunking) {
    // A Frames command with no frames: the bytes skip framing but still go through chunking,
    // unlike send_raw.
    Impl::Command c(Impl::Command::Frames);
    c.raw = bytes;
    c.chunking = chunking;
    m_impl->queue(std::move(c));
}

void RecordServer::send_raw(const std::string& bytes) {
    Impl::Command c(Impl::Command::Raw);
    c.raw = bytes;
    m_impl->queue(std::move(c));
}

void RecordServer::close_connection() { m_impl->queue(Impl::Command(Impl::Command::Close)); }

bool RecordServer::wait_connections(int n, int timeout_ms) {
    // The total grows over the object's life and clear_frames leaves it alone, so n is a running
    // total, not a number of new connections.
    return m_impl->wait_for(timeout_ms, [this, n] { return m_impl->connections >= n; });
}

bool RecordServer::wait_logins(int n, int timeout_ms) {
    return m_impl->wait_for(timeout_ms,
                            [this, n] { return static_cast<int>(m_impl->logins.size()) >= n; });
}

bool RecordServer::wait_connected(int timeout_ms) {
    return m_impl->wait_for(timeout_ms, [this] { return m_impl->logged_in; });
}

bool RecordServer::wait_frames(size_t n, int timeout_ms) {
    // Counts frames recorded since the last clear_frames; the login request is not among them.
    return m_impl->wait_for(timeout_ms, [this, n] { return m_impl->frames.size() >= n; });
}

bool RecordServer::wait_disconnected(int timeout_ms) {
    // True at once when no client has connected yet, so wait for the connection first.
    return m_impl->wait_for(timeout_ms, [this] { return !m_impl->client_up; });
}

int RecordServer::connections() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->connections;
}

std::vector<LoginRecord> RecordServer::logins() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->logins;
}

// Returns a copy, so the caller can read it while the server thread goes on recording.
std::vector<ReceivedFrame> RecordServer::frames() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->frames;
}

std::vector<uint16_t> RecordServer::chunk_headers() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->chunk_headers;
}

// Clears frames and chunk headers together; logins and the connection count stay.
void RecordServer::clear_frames() {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->frames.clear();
    m_impl->chunk_headers.clear();
}

void RecordServer::start_stream(const StreamSettings& settings) {
    Impl::Command c(Impl::Command::StreamStart);
    c.stream = settings;
    m_impl->queue(std::move(c));
}

void RecordServer::stop_stream() { m_impl->queue(Impl::Command(Impl::Command::StreamStop)); }

// Keeps the figure of the last stream until a new one has built its first batch.
uint64_t RecordServer::frames_streamed() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->streamed;
}

}  // namespace rt_peer
