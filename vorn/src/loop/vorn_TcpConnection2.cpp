// vorn_TcpConnection2: the buffered TCP connection of the current event loop
// and its client and server setups.
//
// Owns one socket (through its socket adapter), the read and write buffers,
// the inactivity timer and the connection's state; touches nothing else. Runs
// on its loop's owner thread. Any slot or closer call may end the object's
// life, so after one the code returns without touching a member: deliveries
// are guarded by a stack of FlagGuards that every close and detach marks.
#include "vorn/loop/vorn_TcpConnection2.h"

#include <climits>
#include <ctime>

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/internal/vorn_SpareBuffers.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

// Number of timer intervals that one inactivity limit is split into, see arm_inactivity().
const unsigned DIVIDER = 4;
const size_t INITIAL_BUFFER_SIZE = 512;

using spare_buffers::give_back_spare;
using spare_buffers::read_spare;
using spare_buffers::take_spare;
using spare_buffers::write_spare;

// Stands in for a loop until set_selector installs the real one, so that an
// adapter never falls back to the default loop. It is never run; it lives
// until the process ends.
Selector2* placeholder_loop() {
    static Selector2* const s_placeholder = new Selector2(false);
    return s_placeholder;
}

// The socket calls take an int length, so a larger request is cut to INT_MAX. For a write,
// write_helper() keeps the uncut rest buffered.
int clamp_int(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

// Creates the placeholder loop ahead of time; constructors that run later without a loop find it
// ready.
void TcpConnection2::prepare_placeholder_loop() { placeholder_loop(); }

// Without a loop the adapters get the placeholder, and set_selector() has to install a real loop
// before a connection is set up. Both buffers start with no capacity of their own.
TcpConnection2::TcpConnection2(Selector2* selector)
    : m_sock(this, SYS_INVALID_SOCKET, selector != nullptr ? selector : placeholder_loop()),
      m_inactive(this, selector != nullptr ? selector : placeholder_loop()),
      m_read_bytes(0),
      m_write_bytes(0),
      m_recv_size(0),
      m_send_size(0),
      m_batch_size(DEFAULT_BATCH_AMOUNT),
      m_closer(nullptr),
      m_id(0),
      m_peer_ip(0),
      m_write_err(0),
      m_closure(nullptr),
      m_state(DEAD),
      m_peer_port(0),
      m_synchronous_callbacks(true),
      m_verbose(true),
      m_read_paused(false),
      m_handshake_done(false),
      m_last_read(0),
      m_last_write(0),
      m_max_inactive(NO_INACTIVITY_CHECKING),
      m_r_last_act(0),
      m_w_last_act(0),
      m_read_size(INITIAL_READ_SIZE),
      m_total_bytes_written(0),
      m_total_bytes_read(0),
      m_stack_flag(nullptr) {}

// Slots are this class's own by now, so the subclass's on_close is not called.
TcpConnection2::~TcpConnection2() {
    close(true, 0, true);
    // close() returns early on a connection that is already dead, so the timer is cancelled here
    // in every case. It must not fire for an object that no longer exists.
    cancel_inactivity();
    m_sock.close();  // drops bytes left for a lingering flush
}

// The default handshake is complete at once and uses no bytes, so everything received so far goes
// on to on_data().
bool TcpConnection2::on_handshake_data(void* data, size_t len, size_t* nread) {
    (void)data;
    (void)len;
    *nread = 0;
    return true;
}

// The later of the last read and the last write counts. With a read at 500, a write at 520 and a
// limit of 30, the connection is inactive from 550 on.
bool TcpConnection2::inactive(sys_time_t cur_time) const {
    const sys_time_t last = m_r_last_act > m_w_last_act ? m_r_last_act : m_w_last_act;
    return cur_time >= last + static_cast<sys_time_t>(m_max_inactive);
}

// ---- setup ----

void TcpConnection2::set_selector(Selector2* selector) {
    // Setting the loop already in use must change nothing: going on would drop the registrations
    // of a live connection.
    if (selector == m_sock.get_selector()) return;
    m_sock.clear(nullptr, nullptr);  // registrations stay with the loop that holds them
    // The timer belongs to the old loop too. It is not started again here; begin_setup() or
    // max_inactivity() does that on the new one.
    cancel_inactivity();
    m_sock.set_selector(selector);
    m_inactive.set_selector(selector);
}

void TcpConnection2::set_func(closefunc fp, unsigned id, void* closure) {
    m_closer = fp;
    m_id = id;
    m_closure = closure;
}

// The interval is a quarter of the limit in milliseconds: a limit of 10 seconds gives 10 * 1000 /
// 4 = 2500. Multiplying first keeps short limits usable, as 1 second gives 250 and not 0.
void TcpConnection2::arm_inactivity() {
    const unsigned period = m_max_inactive * 1000u / DIVIDER;
    m_inactive.set(static_cast<int>(period), &TcpConnection2::on_inactive_check, nullptr);
}

void TcpConnection2::cancel_inactivity() { m_inactive.clear(nullptr); }

// Zero means that the connect is under way; on_connect() learns how it ended. If it cannot be
// started, the result is the only report, and neither the closer nor on_close() is called.
int TcpConnection2::connect_async_helper(unsigned ip, unsigned short port) {
    if (!dead()) {
        VORN_ERROR("Cannot make a connection when one is already established.");
        return SYS_ERROR_EINVAL;
    }
    sys_socket_t s = SYS_INVALID_SOCKET;
    int rc = sys_tcp_connect_async(&s, ip, port, m_send_size, m_recv_size, SYS_CLOSE_ON_EXEC);
    if (rc != 0) {
        VORN_ERROR("sys_tcp_connect_async(" << sys_ip_port_to_string(ip, port) << ") err = " << rc);
        return rc;
    }
    begin_setup(s);
    // Both events lead to on_connect(), so the outcome is noticed whichever way the loop reports
    // it.
    rc = m_sock.set_write(&TcpConnection2::on_connect, nullptr);
    if (rc != 0) {
        VORN_ERROR("Selector::add_write_notify() err = " << rc << " socket = " << s);
    } else {
        rc = m_sock.set_read(&TcpConnection2::on_connect, nullptr);
        if (rc != 0) VORN_ERROR("Selector::add_read_notify() err = " << rc << " socket = " << s);
    }
    if (rc != 0) {
        m_sock.close();
        m_state = DEAD;
        cancel_inactivity();  // nothing is left for it to time out
        return rc;
    }
    Selector2* loop = get_selector();
    // The mode belongs to the loop and not to this connection, so it is changed under the loop's
    // lock.
    ScopedLock<Selector2> guard(*loop);
    loop->use_write_notify_as_except(true);
    return 0;
}

void TcpConnection2::begin_setup(sys_socket_t sock) {
    m_sock.attach(sock);  // disarms the old registrations, closes a different socket
    m_state = PEND_OPEN;
    // A pause or a finished handshake of the previous connection must not carry over:
    // resume_reading() picks its callback by these two flags.
    m_read_paused = false;
    m_handshake_done = false;
    m_total_bytes_read = 0;
    m_last_read = 0;
    m_last_write = 0;
    // Starts the clock for the connect itself. With a limit set, on_inactive_check() ends an
    // attempt that is still PEND_OPEN when the limit has passed.
    m_w_last_act = time(nullptr);
    // A new connection starts clean: nothing of an earlier one is sent on it
    // and no earlier send error is reported for it.
    m_write_bytes.clear();
    give_back_spare(m_write_bytes, write_spare());
    m_write_err = 0;
    if (m_max_inactive != 0) arm_inactivity();
    const int rc = sys_so_set_blocking(sock, false);
    if (rc != 0) VORN_WARN("sys_so_set_blocking() err = " << rc << " socket = " << sock);
}

// Makes the connection OPEN and returns 0, or tells why it is not usable. After -1 the object may
// be gone; after a failed send it has been closed here whatever close_on_err says.
int TcpConnection2::end_setup(const char* peer_name, unsigned ip, unsigned short port,
                              bool close_on_err) {
    m_peer_name = peer_name;
    m_peer_ip = ip;
    m_peer_port = port;
    m_write_err = 0;
    m_r_last_act = m_w_last_act = time(nullptr);
    int rc = m_sock.set_read(&TcpConnection2::on_handshake_read, nullptr);
    if (rc != 0) {
        VORN_ERROR(
            "Selector::add_read_notify() err:" << rc << " s:" << static_cast<sys_socket_t>(m_sock));
        // Without close_on_err the connection stays PEND_OPEN holding the
        // socket; the caller learns of it from the result.
        if (close_on_err) close(false, rc, true);
        return rc;
    }
    m_read_bytes.clear();
    // Measured before on_open(), so only bytes queued during the connect are sent regardless of
    // the batch size.
    const size_t queued = m_write_bytes.size();
    m_state = OPEN;
    {
        // on_open() may close or even delete the connection. The guard lives on the stack, so it
        // can be asked afterwards without touching the object, and -1 is returned before any
        // member is used.
        FlagGuard guard(&m_stack_flag);
        on_open();
        if (guard.closed()) return -1;
    }
    if (queued != 0 && !dead()) {
        rc = write_helper(time(nullptr), nullptr, 0);
        if (rc != 0) {
            close(false, rc, true);
            return rc;
        }
    }
    return 0;
}

// ---- events ----

void TcpConnection2::on_connect(sys_time_t cur_time, void* closure) {
    (void)cur_time;
    (void)closure;
    // Both registrations go first, so the outcome is handled only once and end_setup() can put its
    // own read callback in place.
    m_sock.clear(nullptr, nullptr);
    Selector2* loop = get_selector();
    {
        ScopedLock<Selector2> guard(*loop);
        loop->use_write_notify_as_except(false);
    }
    int ready = 0;
    // Timeout zero: the poll only asks for the present condition and does not hold up the loop.
    const int prc = sys_poll1(m_sock, 1 | 2 | 4, &ready, 0);
    if (prc != 0) VORN_WARN("sys_poll() error, err:" << prc);

    // The failure flag is tested before the writable one, so a socket that shows both counts as
    // failed.
    if ((ready & 2) != 0) {
        int so_err = 0;
        int code;
        const int qrc = sys_so_get_so_error(m_sock, &so_err);
        if (qrc != 0) {
            VORN_ERROR("TCP Connection failed, no error available so_opt e:" << qrc);
            code = qrc;
        } else if (so_err == 0) {
            VORN_ERROR("OS reported no error on socket, set to -1");
            // The connect did fail although the socket names no error. -1 keeps on_close() from
            // receiving 0, which would look like an ordinary close.
            code = -1;
        } else {
            code = so_err;
        }
        if (m_verbose)
            VORN_ERROR("TCP Connection failed e:" << code);
        else
            VORN_DEB_SUBJ(DEB_TRACE, "TcpConnection2", "TCP Connection failed e:" << code);
        close(false, code, true);
    } else if ((ready & 4) != 0) {
        int n = 0;
        // Sends nothing, but an error still pending on the socket can show here, before on_open()
        // announces the connection.
        const int wrc = sys_write_socket(m_sock, "", 0, &n);
        if (wrc != 0) {
            VORN_ERROR("TCP Connection failed e:" << wrc);
            close(false, wrc, true);
            return;
        }
        unsigned ip = 0;
        unsigned short port = 0;
        std::string name;
        const int grc = sys_getpeername(m_sock, &ip, &port);
        if (grc == 0) {
            name = sys_ip_port_to_string(ip, port);
        } else {
            VORN_WARN("sys_getpeername() err = " << grc);
            name = "0.0.0.0";
            ip = 0;
            port = 0;
        }
        // With close_on_err set, end_setup() has done all the closing itself. Only the log call
        // follows, since the object may be gone by now.
        if (end_setup(name.c_str(), ip, port, true) != 0) VORN_ERROR("TCP Connection failed");
    } else if (ready != 0) {
        VORN_ERROR("TcpConnection2::on_connect strange behavior!");
        close(false, 0, true);
    } else {
        VORN_WARN("TcpConnection2::on_connect triggered with no events!");
        // Keep waiting for the outcome rather than leave the connect hanging.
        if (m_sock.set_write(&TcpConnection2::on_connect, nullptr) == 0 &&
            m_sock.set_read(&TcpConnection2::on_connect, nullptr) == 0) {
            ScopedLock<Selector2> guard(*loop);
            loop->use_write_notify_as_except(true);
        }
    }
}

void TcpConnection2::give_back_read_buffer() { give_back_spare(m_read_bytes, read_spare()); }

// Makes one read into the buffer and leaves closing to the caller. Interrupted and would-block
// reads return 0 without adding bytes, so a delivery can follow that brings nothing new.
int TcpConnection2::read_helper(sys_time_t cur_time) {
    take_spare(m_read_bytes, read_spare(), m_read_size);
    unsigned char* dest = m_read_bytes.reserve_write(m_read_size);
    int n = 0;
    const int rc = sys_read(m_sock, dest, clamp_int(m_read_size), &n);
    if (rc == 0) {
        m_last_read = m_r_last_act = cur_time;
        m_read_bytes.commit_write(static_cast<size_t>(n));
        m_total_bytes_read += static_cast<uint64_t>(n);
        VORN_DEB_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      "(" << m_peer_name << "): Read the following " << n << " bytes"
                          << hex_dump(dest, m_dump_raw_input ? static_cast<size_t>(n) : 0, 0,
                                      0xFFFFFFFFu, ""));
        // A read that fills its whole request suggests that more is waiting, so the next one asks
        // for twice as much: 1000 bytes read of 1000 gives 2000, while 999 leaves the size alone.
        // The limit is tested before doubling, so the last step can go past MAX_READ_SIZE.
        if (m_read_size < MAX_READ_SIZE && static_cast<size_t>(n) == m_read_size) m_read_size *= 2;
        return 0;
    }
    if (rc == SYS_ERROR_EINTR || rc == SYS_ERROR_EWOULDBLOCK) {
        VORN_DEB(DEB_SOCKET_IN,
                 "(" << m_peer_name << "): sys_read() returned acceptable err = " << rc);
        return 0;
    }
    if (rc == SYS_ERROR_ECLOSED)
        VORN_DEB(DEB_SOCKET_IN, "(" << m_peer_name << "): connection closed");
    else if (rc == SYS_ERROR_ECONNRESET)
        VORN_DEB(DEB_SOCKET_IN, "(" << m_peer_name << "): connection reset by peer");
    else if (rc == SYS_ERROR_ECONNABORTED)
        VORN_DEB(DEB_SOCKET_IN, "(" << m_peer_name << "): software caused connection abort");
    else
        VORN_ERROR("(" << m_peer_name << ") - sys_read err: " << rc);
    return rc;
}

// Hands the buffered bytes to on_data() and drops those it used; the rest is offered again with
// the next delivery. False means that the connection was closed meanwhile and that the caller must
// not touch the object.
bool TcpConnection2::deliver_data() {
    FlagGuard guard(&m_stack_flag);
    size_t nread = 0;
    m_read_bytes.c_str_nc();
    on_data(m_read_bytes.data(), m_read_bytes.size(), &nread);
    if (guard.closed()) return false;
    m_read_bytes.erase(nread);
    // An outer delivery of this connection still reads the buffer.
    if (guard.outermost()) give_back_read_buffer();
    return true;
}

// Two answers that must be kept apart: the return value says whether the connection is still
// there, *complete whether the handshake is over. Unused bytes stay buffered in either case of
// *complete.
bool TcpConnection2::deliver_handshake(bool* complete) {
    FlagGuard guard(&m_stack_flag);
    size_t nread = 0;
    m_read_bytes.c_str_nc();
    *complete = on_handshake_data(m_read_bytes.data(), m_read_bytes.size(), &nread);
    if (guard.closed()) return false;
    m_read_bytes.erase(nread);
    // An outer delivery of this connection still reads the buffer.
    if (guard.outermost()) give_back_read_buffer();
    return true;
}

void TcpConnection2::on_read(sys_time_t cur_time, void* closure) {
    (void)closure;
    const int rc = read_helper(cur_time);
    if (rc != 0) {
        close(false, rc, true);
        return;
    }
    // Stays the last step, since on_data() may have ended the object's life.
    deliver_data();
}

void TcpConnection2::on_handshake_read(sys_time_t cur_time, void* closure) {
    (void)closure;
    int rc = read_helper(cur_time);
    if (rc != 0) {
        close(false, rc, true);
        return;
    }
    bool complete = false;
    if (!deliver_handshake(&complete) || !complete) return;
    // Recorded even while reading is paused, so that resume_reading() later registers on_read()
    // and not the handshake callback again.
    m_handshake_done = true;
    // A handshake callback that paused reading must not have it switched on again here;
    // resume_reading() makes up for the registration.
    rc = m_read_paused ? 0 : m_sock.set_read(&TcpConnection2::on_read, nullptr);
    if (rc != 0) {
        VORN_ERROR("(" << m_peer_name << ") - set_read err: " << rc);
        close(true, rc, true);
        return;
    }
    // These bytes have already left the socket, so no readable event would announce them.
    if (!m_read_bytes.empty()) deliver_data();
}

// Null data means that the buffer is sent; otherwise the caller's bytes go out directly and only
// the unsent tail is copied. If 6000 of 10000 are taken, 4000 are appended and wait for
// on_write(). The direct form needs an empty buffer, or new bytes would overtake older ones.
int TcpConnection2::write_helper(sys_time_t cur_time, const void* data, size_t len) {
    const bool from_buffer = data == nullptr;
    if (from_buffer) {
        data = m_write_bytes.data();
        len = m_write_bytes.size();
    }
    if (len == 0) return 0;
    VORN_DEB_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                  "(" << m_peer_name << "): Attempting write of " << len << " bytes");
    int n = 0;
    int rc = sys_write_socket(m_sock, data, clamp_int(len), &n);
    if (rc == 0) {
        VORN_DEB(DEB_SOCKET_OUT, "(" << m_peer_name << "): Wrote the following " << n << " bytes"
                                     << hex_dump(data, static_cast<size_t>(n), 0, 0xFFFFFFFFu, ""));
        m_last_write = m_w_last_act = cur_time;
        m_total_bytes_written += static_cast<size_t>(n);
    } else if (rc == SYS_ERROR_EWOULDBLOCK) {
        VORN_DEB(DEB_SOCKET_OUT,
                 "(" << m_peer_name << "): sys_write_socket() gave acceptable err = " << rc);
        // Nothing was taken: the buffer keeps all its bytes, or the whole direct block is appended
        // below.
        n = 0;
    } else if (rc == SYS_ERROR_ECLOSED) {
        VORN_DEB(DEB_SOCKET_OUT, "(" << m_peer_name << "): connection closed");
        return rc;
    } else {
        VORN_ERROR("(" << m_peer_name << ") - sys_write_socket err: " << rc);
        return rc;
    }
    if (from_buffer)
        m_write_bytes.erase(static_cast<size_t>(n));
    else if (static_cast<size_t>(n) < len)
        append_write(static_cast<const unsigned char*>(data) + n, len - n);

    if (m_write_bytes.empty()) {
        give_back_spare(m_write_bytes, write_spare());
        // An idle socket is nearly always writable, so a registration left standing with nothing
        // to send would keep waking the loop.
        if (m_sock.is_write_set()) m_sock.clear_write(nullptr);
        return 0;
    }
    // An existing registration is kept as it is: during a flushing close it is
    // on_write_and_close(), and putting on_write() in its place would leave the socket unclosed.
    if (m_sock.is_write_set()) return 0;
    rc = m_sock.set_write(&TcpConnection2::on_write, nullptr);
    if (rc != 0) {
        VORN_ERROR("(" << m_peer_name << ") - set_write err: " << rc);
        return rc;
    }
    return 0;
}

void TcpConnection2::on_write(sys_time_t cur_time, void* closure) {
    (void)closure;
    const int rc = write_helper(cur_time, nullptr, 0);
    if (rc != 0) {
        close(false, rc, true);
        return;
    }
    // Called after each pass that did not fail, even when bytes remain buffered. No member is used
    // after it.
    on_buffered_write();
}

void TcpConnection2::on_write_and_close(sys_time_t cur_time, void* closure) {
    (void)closure;
    const int rc = write_helper(cur_time, nullptr, 0);
    if (rc == 0 && !m_write_bytes.empty()) return;  // the next writable event goes on
    // The flush is finished or has failed. on_close() was called when the close began, so only the
    // closer is left, and it comes last.
    m_sock.close();
    if (m_closer != nullptr) m_closer(m_id, m_closure);
}

void TcpConnection2::on_inactive_check(sys_time_t cur_time, int msecs, void* closure) {
    (void)msecs;
    (void)closure;
    if (!inactive(cur_time)) return;
    // A connect that takes too long is closed with a timeout error. An established connection is
    // not closed here; on_inactivity() decides what happens to it.
    if (m_state == PEND_OPEN) {
        close(false, SYS_ERROR_ETIMEDOUT, true);
        return;
    }
    on_inactivity(cur_time);
}

// ---- user operations ----

int TcpConnection2::write_result(int rc) {
    m_write_err = rc;
    if (rc != 0 && m_synchronous_callbacks) close(false, rc, true);
    // Returns the local value, because close() may have ended the object's life.
    return rc;
}

void* TcpConnection2::reserve_write(size_t desired_size) {
    take_spare(m_write_bytes, write_spare(), desired_size);
    return m_write_bytes.reserve_write(desired_size);
}

void TcpConnection2::append_write(const void* data, size_t len) {
    take_spare(m_write_bytes, write_spare(), len);
    m_write_bytes.append(data, len);
}

// Follows reserve_write(): the caller has filled the space and commits the length used. Below the
// batch size, or while a write registration stands, the bytes just wait.
int TcpConnection2::commit_write(size_t len_used) {
    if (m_write_err != 0) return m_write_err;
    if (dead()) {
        VORN_WARN("Called commit_write() when there is no connection");
        return SYS_ERROR_ECLOSED;
    }
    m_write_bytes.commit_write(len_used);
    if (m_write_bytes.size() >= m_batch_size && !m_sock.is_write_set())
        return write_result(write_helper(time(nullptr), nullptr, 0));
    return 0;
}

int TcpConnection2::write(const void* data, size_t len) {
    if (m_write_err != 0) return m_write_err;
    if (dead()) {
        VORN_WARN("Called write() when there is no connection");
        return SYS_ERROR_ECLOSED;
    }
    // The socket is not ready yet or the connect is still running. Appending keeps the order, and
    // the registered callback sends the bytes later.
    if (m_sock.is_write_set()) {
        append_write(data, len);
        return 0;
    }
    int rc;
    // With a batch size of 1000, a block of 1500 goes straight from the caller's memory if nothing
    // is buffered, while 300 bytes are only collected. Once older bytes wait, a new block has to
    // queue behind them.
    if (m_write_bytes.empty() && len >= m_batch_size) {
        rc = write_helper(time(nullptr), data, len);
    } else {
        append_write(data, len);
        if (m_write_bytes.size() < m_batch_size) return 0;
        rc = write_helper(time(nullptr), nullptr, 0);
    }
    return write_result(rc);
}

// Ignores the batch size. Zero can still leave bytes buffered: during a connect they wait for
// end_setup(), and otherwise a rest the socket refused waits for on_write().
int TcpConnection2::flush() {
    if (m_write_err != 0) return m_write_err;
    if (dead()) {
        VORN_WARN("Called flush() when there is no connection");
        return SYS_ERROR_ECLOSED;
    }
    if (pending()) return 0;
    return write_result(write_helper(time(nullptr), nullptr, 0));
}

int TcpConnection2::write_batch_size(size_t batch_amount) {
    m_batch_size = batch_amount;
    if (m_write_err != 0) return m_write_err;
    // Bytes held back under a larger batch size may be due under the new one, so they are sent
    // now.
    if (!dead() && !pending() && m_write_bytes.size() >= batch_amount && !m_sock.is_write_set())
        return write_result(write_helper(time(nullptr), nullptr, 0));
    return m_write_err;
}

// The last argument only decides whether on_close() is called; the closer does not depend on it.
void TcpConnection2::close(int err) { close(true, err, m_synchronous_callbacks); }

void TcpConnection2::close_noflush(int err) { close(false, err, m_synchronous_callbacks); }

// DEAD comes first, so the connection already counts as closed while the socket is being given up.
// Callbacks are left to the caller.
void TcpConnection2::hard_close_socket() {
    m_state = DEAD;
    m_sock.close();  // both notifications disarmed, then the descriptor closed
    m_write_bytes.clear();
    give_back_spare(m_write_bytes, write_spare());
}

void TcpConnection2::close(bool do_flush, int err, bool call_onclose) {
    // Comes before the dead() test, so that the destructor of a connection already dead still
    // marks the deliveries that are running on the stack.
    if (m_stack_flag != nullptr) FlagGuard::close_all(&m_stack_flag);
    if (dead()) return;
    if (m_state == PEND_OPEN) {
        Selector2* loop = get_selector();
        ScopedLock<Selector2> guard(*loop);
        loop->use_write_notify_as_except(false);
    }
    cancel_inactivity();
    m_sock.clear_read(nullptr);
    m_read_bytes.clear();

    bool lingering = false;
    // After a failed write on an open connection no flush is tried, as it would run into the same
    // broken socket.
    if (do_flush && !(m_state == OPEN && m_write_err != 0)) {
        if (m_state == OPEN) write_helper(time(nullptr), nullptr, 0);  // result not needed here
        if (!m_write_bytes.empty() && m_write_err == 0) {
            // Replaces on_write() or on_connect() as the write callback, so the next writable
            // event carries on with the flush and then closes. If registering fails, the remaining
            // bytes are dropped by the hard close.
            const int rc = m_sock.set_write(&TcpConnection2::on_write_and_close, nullptr);
            if (rc != 0)
                VORN_ERROR("(" << m_peer_name << ") - set_write err: " << rc);
            else
                lingering = true;
        }
    }
    if (lingering) {
        // The socket stays open for the remaining bytes. The closer is called from
        // on_write_and_close(), while on_close() follows right below.
        m_state = PEND_CLOSE;
    } else {
        hard_close_socket();
        if (m_closer != nullptr) m_closer(m_id, m_closure);
    }
    // A stored write error takes precedence: if a send failed with 5 and the owner then closes
    // with 0, on_close() receives 5.
    if (call_onclose) on_close(m_write_err != 0 ? m_write_err : err);
}

// Gives the open descriptor to the caller, who has to close it from now on. Received bytes not yet
// consumed are dropped, and both the closer and on_close() are still called.
sys_socket_t TcpConnection2::detach() {
    if (dead()) {
        VORN_ERROR("Attempt to call detach() on a dead connection.");
        return SYS_INVALID_SOCKET;
    }
    if (pending() || !m_write_bytes.empty())
        VORN_WARN(
            "Calling detach() on a connection when the state is pending or when there are "
            "oustanding writes leaves the socket in an unknown state");
    if (m_stack_flag != nullptr) FlagGuard::close_all(&m_stack_flag);
    cancel_inactivity();
    m_read_bytes.clear();
    m_state = DEAD;
    // Released before the callbacks run, so nothing they do to this object can close the
    // descriptor. The local copy is returned because the object may be gone by then.
    const sys_socket_t s = m_sock.release();  // disarms both notifications, keeps it open
    if (m_closer != nullptr) m_closer(m_id, m_closure);
    on_close(0);
    return s;
}

// Offers the bytes kept from earlier reads to on_data() again without reading the socket. The
// length can be zero.
void TcpConnection2::trigger_on_data() {
    if (dead()) return;
    deliver_data();
}

// Stops reading only: writes go on, and unread data stays in the system's socket buffer, where TCP
// flow control slows the sender down. The peer's close is not noticed by a read until reading
// resumes.
void TcpConnection2::pause_reading() {
    if (m_state != OPEN || m_read_paused) return;
    m_read_paused = true;
    if (m_sock.is_read_set()) m_sock.clear_read(nullptr);
}

int TcpConnection2::resume_reading() {
    if (!m_read_paused) return 0;
    m_read_paused = false;
    // On a connection that is not OPEN only the flag is reset, as there is no reading to resume.
    if (m_state != OPEN || m_sock.is_read_set()) return 0;
    // A pause can fall within the handshake, so the callback that was interrupted is the one
    // registered again.
    const int rc = m_handshake_done ? m_sock.set_read(&TcpConnection2::on_read, nullptr)
                                    : m_sock.set_read(&TcpConnection2::on_handshake_read, nullptr);
    if (rc != 0) {
        VORN_ERROR("(" << m_peer_name << ") - set_read err: " << rc);
        close(false, rc, m_synchronous_callbacks);
    }
    return rc;
}

void TcpConnection2::read_size(size_t read_per_sys_call) {
    // Also the new starting point for the doubling in read_helper(). Zero stands for the initial
    // size.
    m_read_size = read_per_sys_call != 0 ? read_per_sys_call : INITIAL_READ_SIZE;
}

void TcpConnection2::max_inactivity(unsigned seconds) {
    m_max_inactive = seconds < MAX_INACTIVITY_SETTING ? seconds : MAX_INACTIVITY_SETTING;
    // The limit counts from this call and not from older traffic.
    m_r_last_act = m_w_last_act = time(nullptr);
    if (m_max_inactive == 0) {
        cancel_inactivity();
        return;
    }
    // The limit is stored, and begin_setup() starts the timer once there is a socket.
    if (dead()) return;
    arm_inactivity();
}

// ---- client and server setups ----

TcpClientConnection2::TcpClientConnection2(Selector2* select)
    : TcpConnection2(select != nullptr ? select : Selector2::get_default()) {}

int TcpClientConnection2::connect(unsigned ip, unsigned short port) {
    return connect_async_helper(ip, port);
}

int TcpClientConnection2::connect(const char* host_port) {
    unsigned ip = 0;
    unsigned short port = 0;
    const int rc = sys_parse_ip_port(host_port, &ip, &port, 0);
    // A string that cannot be parsed leaves the connection as it was.
    if (rc != 0) {
        VORN_ERROR("sys_parse_ip_port() err = " << rc << " on " << host_port);
        return rc;
    }
    return connect(ip, port);
}

// nread is left alone on purpose of the contract with deliver_handshake(), which sets it to 0
// beforehand: no byte counts as used.
bool TcpClientConnection2::on_handshake_data(void* data, size_t len, size_t* nread) {
    (void)data;
    (void)len;
    (void)nread;
    return true;
}

int TcpServerConnection2::server_setup(Selector2* select, sys_socket_t sock,
                                       TcpConnection2::closefunc closer, unsigned id,
                                       void* closure) {
    // No loop to run on: refused before anything is stored; the socket is
    // the connection's either way, so it is closed here.
    if (select == nullptr) {
        if (sock != SYS_INVALID_SOCKET) sys_close_socket(sock);
        return SYS_ERROR_EINVAL;
    }
    unsigned ip = 0;
    unsigned short port = 0;
    std::string name;
    const int grc = sys_getpeername(sock, &ip, &port);
    if (grc == 0) {
        name = sys_ip_port_to_string(ip, port);
    } else {
        VORN_WARN("sys_getpeername() err = " << grc);
        name = "unknown peer";
        ip = 0;
        port = 0;
    }
    // Has to come before begin_setup(), so that the timer and the read registration are made on
    // the loop the connection will run on.
    set_selector(select);
    begin_setup(sock);  // from here the connection owns the socket
    const int rc = end_setup(name.c_str(), ip, port, false);
    // A registration error leaves the socket held (PEND_OPEN); after any
    // other failure it is closed and the object may be gone.
    if (rc != 0) return rc;
    // The new closer is installed only after success. A setup that fails, or a connection that
    // on_open() closes, is reported by the result and not through this closer.
    set_func(closer, id, closure);
    return 0;
}

// Ends the handshake at once. deliver_handshake() has set the count to 0, so all bytes go on to
// on_data().
bool TcpServerConnection2::on_handshake_data(void* data, size_t len, size_t* nread) {
    (void)data;
    (void)len;
    (void)nread;
    return true;
}

}  // namespace vorn
