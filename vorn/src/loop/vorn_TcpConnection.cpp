// vorn_TcpConnection: the first-generation buffered TCP connection: connect
// completion, set-up, reading, batched sending, closing with or without a
// flush, and the inactivity settings. Touches its socket, its buffers, its
// selector's registrations (under the selector's lock, through the socket
// adapter) and its selector's inactivity monitor; runs on the selector's
// owner thread.
#include "vorn/gen1/vorn_TcpConnection.h"

#include <climits>
#include <cstdlib>
#include <ctime>

#include "vorn/gen1/vorn_InactivityMonitor.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

// Capacity handed to the read and the write buffer when the connection is built.
const size_t BUFFER_CAPACITY = 512;
// The poll flags of sys_poll1: readable, urgent, writable.
const int POLL_READ = 1;
const int POLL_URGENT = 2;
const int POLL_WRITE = 4;

// Wall-clock time in whole seconds, so everything measured with it, the inactivity limit included,
// is only exact to a second.
sys_time_t now() { return static_cast<sys_time_t>(::time(nullptr)); }

// Stands in for a selector until set_selector stores one; never used as one.
Selector* placeholder_selector() {
    // Raw memory with the size and alignment of a Selector, in which no Selector is ever
    // constructed. Only its address counts: being static, it is the same on every call, which lets
    // selector() recognise it by comparing pointers.
    alignas(Selector) static unsigned char s_placeholder[sizeof(Selector)];
    return reinterpret_cast<Selector*>(s_placeholder);
}

// The socket calls take an int length. A larger buffer is offered in part: the bytes beyond
// INT_MAX stay in m_write_bytes and go out with later writes.
int io_count(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

hex_dump dump(const void* p, size_t n) { return hex_dump(p, n, 0, 0xFFFFFFFFu, ""); }

}  // namespace

// A new connection is DEAD and holds the placeholder, so set_selector() has to run before a
// connect or a server setup; otherwise selector() aborts the process.
TcpConnection::TcpConnection()
    : m_sock(this, SYS_INVALID_SOCKET, placeholder_selector()),
      m_read_bytes(BUFFER_CAPACITY),
      m_write_bytes(BUFFER_CAPACITY),
      m_batch_size(DEFAULT_BATCH_AMOUNT),
      m_closer(nullptr),
      m_id(0),
      m_closure(nullptr),
      m_state(DEAD),
      m_last_read(0),
      m_last_write(0),
      m_max_inactive(NO_INACTIVITY_CHECKING),
      m_r_last_act(0),
      m_w_last_act(0),
      m_read_size(READ_SIZE) {}

TcpConnection::~TcpConnection() {
    // An inactivity check that closed it may still mean to report it.
    InactivityMonitor::forget_reported(this);
    // The subclass is gone: on_close reaches this class's empty default.
    close(true, 0);
}

// Aborts instead of returning the placeholder, because no Selector object lives at that address
// and any call through it would work on raw memory.
Selector* TcpConnection::selector() const {
    Selector* s = m_sock.get_selector();
    if (s == placeholder_selector()) {
        VORN_PANIC("TcpConnection used before a selector was set");
        std::abort();
    }
    return s;
}

void TcpConnection::set_selector(Selector* select) { m_sock.set_selector(select); }

// The closer is called with the id and the closure given here once the socket has been closed. A
// null closer is skipped.
void TcpConnection::set_func(closefunc fp, unsigned int id, void* closure) {
    m_closer = fp;
    m_id = id;
    m_closure = closure;
}

// The default handshake ends at once and consumes nothing, so on_handshake_read() switches to
// on_read() and passes the very same bytes on to on_data().
bool TcpConnection::on_handshake_data(void* data, size_t size, size_t* consumed) {
    (void)data;
    (void)size;
    *consumed = 0;
    return true;
}

unsigned char* TcpConnection::reserve_write(size_t desired_size) {
    return m_write_bytes.reserve_write(desired_size);
}

// Second half of a pair: the caller fills the space reserve_write() returned, then commits the
// length it really used. A nonzero result from the send means that the connection has been closed
// already.
int TcpConnection::commit_write(size_t len_used) {
    if (dead()) {
        VORN_ERROR("Called commit_write() when there is no connection");
        return SYS_ERROR_ECLOSED;
    }
    m_write_bytes.commit_write(len_used);
    return send_buffered();
}

int TcpConnection::write(const void* data, size_t len) {
    if (dead()) {
        VORN_WARN("Called write() when there is no connection");
        return SYS_ERROR_ECLOSED;
    }
    m_write_bytes.append(data, len);
    return send_buffered();
}

void TcpConnection::drop_unsent_output() {
    m_write_bytes.clear();
    // Only an OPEN connection gives up its write registration. In PEND_OPEN that registration
    // waits for the connect, and in PEND_CLOSE on_write_and_close() still has to run, find the
    // buffer empty and close the socket.
    if (m_state == OPEN) m_sock.clear_write(nullptr);
}

// Holds bytes back until a full batch is there: with a batch size of 1000, writes of 400, 400 and
// 300 bytes cause one send of 1100. While a write registration stands, on_write() or the end of
// the connect sends the bytes, so nothing is attempted here.
int TcpConnection::send_buffered() {
    if (m_write_bytes.size() < m_batch_size || m_sock.is_write_set()) return 0;
    const int err = write_helper(now());
    if (err != 0) close(false, err);
    return err;
}

// Sends what is buffered whatever the batch size. Zero does not mean that all bytes have left: a
// rest the socket would not take waits for on_write(), and during a connect the bytes wait for
// end_setup().
int TcpConnection::flush() {
    if (dead()) return SYS_ERROR_ECLOSED;
    if (m_state == PEND_OPEN) return 0;
    const int err = write_helper(now());
    if (err != 0) close(false, err);
    return err;
}

void TcpConnection::close() { close(true, 0); }

int TcpConnection::write_batch_size(size_t batch_amount) {
    m_batch_size = batch_amount;
    // A smaller batch size can make bytes due that were held back under the old one, so they are
    // sent now rather than at the next write.
    if (m_state != OPEN || m_sock.is_write_set() || m_write_bytes.size() < m_batch_size) return 0;
    const int err = write_helper(now());
    if (err != 0) close(false, err);
    return err;
}

void TcpConnection::read_size(size_t read_per_sys_call) {
    m_read_size = read_per_sys_call != 0 ? read_per_sys_call : READ_SIZE;
}

// Both activity times restart here, so the new limit counts from this call and not from older
// traffic. On a dead connection the value is only stored; begin_setup() starts the watch when a
// socket arrives.
void TcpConnection::max_inactivity(unsigned seconds) {
    m_max_inactive = seconds < MAX_INACTIVITY_SETTING ? seconds : MAX_INACTIVITY_SETTING;
    m_r_last_act = m_w_last_act = now();
    if (m_max_inactive == NO_INACTIVITY_CHECKING)
        unwatch_inactivity();
    else if (!dead())
        InactivityMonitor::watch(selector(), this);
}

// The later of the last read and the last write counts. With a read at 100, a write at 130 and a
// limit of 60, the connection becomes inactive at 190.
bool TcpConnection::inactive(sys_time_t cur_time) const {
    const sys_time_t last = m_r_last_act > m_w_last_act ? m_r_last_act : m_w_last_act;
    return last + static_cast<sys_time_t>(m_max_inactive) <= cur_time;
}

void TcpConnection::unwatch_inactivity() {
    // A dead connection is in no monitor (close() and a failed connect remove
    // it before it dies) and its selector may be gone, or a placeholder when
    // it never had one: its lock is not taken.
    if (dead()) return;
    InactivityMonitor::unwatch(m_sock.get_selector(), this);
}

// Common start of outgoing and accepted connections. The selector is fetched first, so that a
// missing one aborts before the socket is taken over.
void TcpConnection::begin_setup(sys_socket_t sock) {
    Selector* const select = selector();
    m_sock.attach(sock);
    m_state = PEND_OPEN;
    m_last_read = m_last_write = 0;
    // Set before the monitor starts watching; otherwise a connection object used again would be
    // judged by the activity of its former peer.
    m_w_last_act = now();
    if (m_max_inactive != NO_INACTIVITY_CHECKING) InactivityMonitor::watch(select, this);
    const int err = sys_so_set_blocking(sock, false);
    if (err != 0) VORN_WARN("sys_so_set_blocking() err = " << err << " socket = " << sock);
}

// Turns a connected socket into an OPEN connection. If the read registration fails, the state
// stays PEND_OPEN and the socket stays held: closing is up to the caller, as on_connect() does.
int TcpConnection::end_setup(const std::string& peer_name) {
    m_peer_name = peer_name;
    m_r_last_act = m_w_last_act = now();
    const int err = m_sock.set_read(&TcpConnection::on_handshake_read, nullptr);
    if (err != 0) {
        VORN_ERROR("Selector::add_read_notify() err:" << err << " s:" << m_sock);
        return err;
    }
    m_read_bytes.clear();
    // Taken before on_open() so that only bytes queued during the connect force a send below the
    // batch size. What on_open() itself writes into an empty buffer follows the normal batching.
    const bool had_bytes = m_write_bytes.size() != 0;
    m_state = OPEN;
    on_open();
    // on_open() may have closed the connection, in which case there is no socket left to write to.
    // A write that fails here is reported by close(), so the setup itself still returns 0.
    if (had_bytes && !dead()) {
        const int werr = write_helper(now());
        if (werr != 0) close(false, werr);
    }
    return 0;
}

bool TcpConnection::end_pending_flush() {
    // The flush of the connection closed before ends here as a failed flush
    // ends: its bytes are not the new peer's. A flush that has ended (socket
    // closed) has called the closer already.
    if (m_state != PEND_CLOSE || !m_sock.valid()) return true;
    m_sock.close();
    m_write_bytes.clear();
    // DEAD is set before the closer runs, so the closer finds an object on which it can set up a
    // new connection. The return value then tells the caller whether it did.
    m_state = DEAD;
    if (m_closer != nullptr) m_closer(m_id, m_closure);
    // A connection the closer set up is still there when it is open, opening
    // or flushing its own close.
    return m_state == DEAD || (m_state == PEND_CLOSE && !m_sock.valid());
}

// Zero means only that the connect has started. Its outcome arrives later in on_connect(), which
// ends in on_open() or on_close(); a failure to start is told by the result alone, without
// on_close().
int TcpConnection::connect_async_helper(unsigned int ip, unsigned short port) {
    if (!dead()) {
        VORN_ERROR("Cannot make a connection when one is already established.");
        return SYS_ERROR_EINVAL;
    }
    // A closer that set up a connection of its own leaves this one
    // established: the address asked for is not tried.
    if (!end_pending_flush()) {
        VORN_ERROR("Cannot make a connection when one is already established.");
        return SYS_ERROR_EINVAL;
    }
    Selector* const select = selector();
    sys_socket_t s = SYS_INVALID_SOCKET;
    const int err = sys_tcp_connect_async(&s, ip, port, 0, 0, SYS_CLOSE_ON_EXEC);
    if (err != 0) {
        VORN_ERROR("sys_tcp_connect_async(" << sys_ip_port_to_string(ip, port)
                                            << ") err = " << err);
        return err;
    }
    begin_setup(s);
    int rc = m_sock.set_write(&TcpConnection::on_connect, nullptr);
    if (rc != 0) {
        VORN_ERROR("Selector::add_write_notify() err = " << rc << " socket = " << s);
    } else {
        rc = m_sock.set_read(&TcpConnection::on_connect, nullptr);
        if (rc != 0) VORN_ERROR("Selector::add_read_notify() err = " << rc << " socket = " << s);
    }
    if (rc != 0) {
        // The watch has to end before the state becomes DEAD, because unwatch_inactivity() does
        // nothing for a dead connection and the monitor would keep its entry.
        unwatch_inactivity();
        m_sock.close();
        m_state = DEAD;
        return rc;
    }
    // Raised only after both registrations have succeeded, so the error paths above have nothing
    // to lower. on_connect(), or close() on a connect still waiting, lowers it again.
    select->use_write_notify_as_except(true);
    return 0;
}

void TcpConnection::on_connect(sys_time_t cur_time, void* closure) {
    (void)cur_time;
    (void)closure;
    // Both read and write were registered with on_connect(). Clearing them together makes the
    // outcome handled once, whichever event came first, and frees the read slot for end_setup().
    m_sock.clear(nullptr, nullptr);
    selector()->use_write_notify_as_except(false);

    int events = 0;
    // A poll with timeout zero asks for the socket's present condition without blocking the
    // selector's thread.
    const int perr = sys_poll1(m_sock, POLL_READ | POLL_URGENT | POLL_WRITE, &events, 0);
    if (perr != 0) VORN_WARN("sys_poll() error, err:" << perr);
    // Tested before the writable flag, so a socket that shows both counts as failed. The reason
    // comes from the socket's pending error.
    if ((events & POLL_URGENT) != 0) {
        int so_error = 0;
        const int qerr = sys_so_get_so_error(m_sock, &so_error);
        if (qerr != 0) {
            VORN_ERROR("TCP Connection failed, no error available so_opt e:" << qerr);
            close(false, qerr);
        } else {
            VORN_ERROR("TCP Connection failed e:" << so_error);
            close(false, so_error);
        }
        return;
    }
    if ((events & POLL_WRITE) != 0) {
        int written = 0;
        // A write of no bytes sends nothing but can still bring out an error, which then ends the
        // attempt before on_open() has announced a connection.
        const int werr = sys_write_socket(m_sock, "", 0, &written);
        if (werr != 0) {
            VORN_ERROR("TCP Connection failed e:" << werr);
            close(false, werr);
            return;
        }
    } else {
        VORN_ERROR("TcpConnection::on_connect strange behavior!");
        close(false, 0);
        return;
    }

    std::string peer = "0.0.0.0";
    unsigned int address = 0;
    unsigned short port = 0;
    const int gerr = sys_getpeername(m_sock, &address, &port);
    if (gerr != 0)
        VORN_WARN("sys_getpeername() err = " << gerr);
    else
        peer = sys_ip_port_to_string(address, port);
    const int serr = end_setup(peer);
    if (serr != 0) {
        VORN_ERROR("TCP Connection failed");
        close(false, serr);
    }
}

// on_data() says how many bytes it used and the rest stays at the front of the buffer. If it uses
// 6 of 10, the next delivery starts with the remaining 4, followed by whatever was read since.
void TcpConnection::deliver_read_bytes() {
    size_t consumed = 0;
    on_data(m_read_bytes.c_str_nc(), m_read_bytes.size(), &consumed);
    // on_data() may have closed the connection, which empties the buffer, so there is nothing left
    // to erase.
    if (dead()) return;
    m_read_bytes.erase(consumed);
}

void TcpConnection::on_handshake_read(sys_time_t cur_time, void* closure) {
    (void)closure;
    const int err = read_helper(cur_time);
    if (err != 0) {
        close(false, err);
        return;
    }
    size_t consumed = 0;
    const bool finished =
        on_handshake_data(m_read_bytes.c_str_nc(), m_read_bytes.size(), &consumed);
    if (dead()) return;
    m_read_bytes.erase(consumed);
    // An unfinished handshake keeps this callback registered. Unused bytes remain buffered and are
    // shown again together with those of the next read.
    if (!finished) return;
    const int rc = m_sock.set_read(&TcpConnection::on_read, nullptr);
    if (rc != 0) {
        VORN_ERROR("(" << m_peer_name << ") - set_read err: " << rc);
        close(false, rc);
        return;
    }
    // Bytes that came in behind the handshake are already out of the socket, so no readable event
    // would announce them. They are delivered here.
    if (m_read_bytes.size() != 0) deliver_read_bytes();
}

void TcpConnection::on_read(sys_time_t cur_time, void* closure) {
    (void)closure;
    const int err = read_helper(cur_time);
    if (err != 0) {
        close(false, err);
        return;
    }
    deliver_read_bytes();
}

// Makes one read for each event and leaves closing to the caller. Interrupted and would-block
// reads return 0 with the buffer unchanged, so on_data() can be called without any new bytes.
int TcpConnection::read_helper(sys_time_t cur_time) {
    unsigned char* const dest = m_read_bytes.reserve_write(m_read_size);
    int got = 0;
    const int err = sys_read(m_sock, dest, io_count(m_read_size), &got);
    if (err == 0) {
        m_last_read = cur_time;
        m_read_bytes.commit_write(static_cast<size_t>(got));
        m_r_last_act = cur_time;
        VORN_DEB_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      "(" << m_peer_name << "): Read the following " << got << " bytes"
                          << dump(dest, static_cast<size_t>(got)));
        return 0;
    }
    if (err == SYS_ERROR_EINTR || err == SYS_ERROR_EWOULDBLOCK) {
        VORN_DEB_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      "(" << m_peer_name << "): sys_read() returned acceptable err = " << err);
        return 0;
    }
    if (err == SYS_ERROR_ECLOSED) {
        VORN_DEB_SUBJ(DEB_SOCKET_IN, m_peer_name, "(" << m_peer_name << "): connection closed");
        return err;
    }
    VORN_ERROR("(" << m_peer_name << ") - sys_read err: " << err);
    return err;
}

// Keeps the write registration only as long as bytes wait; an idle socket is nearly always
// writable and would wake the selector without end. An existing registration is left alone, since
// during a flushing close it belongs to on_write_and_close().
int TcpConnection::update_write_wait() {
    if (m_write_bytes.size() == 0) {
        m_sock.clear_write(nullptr);
        return 0;
    }
    if (m_sock.is_write_set()) return 0;
    const int rc = m_sock.set_write(&TcpConnection::on_write, nullptr);
    if (rc != 0) VORN_ERROR("(" << m_peer_name << ") - set_write err: " << rc);
    return rc;
}

// Makes one write attempt and never closes; the callers do that on an error. If 3000 of 5000 bytes
// are taken, 2000 stay buffered and update_write_wait() has the next writable event continue with
// them.
int TcpConnection::write_helper(sys_time_t cur_time) {
    if (m_write_bytes.size() == 0) return 0;
    VORN_DEB_SUBJ(
        DEB_SOCKET_OUT, m_peer_name,
        "(" << m_peer_name << "): Attempting write of " << m_write_bytes.size() << " bytes");
    int sent = 0;
    const int err =
        sys_write_socket(m_sock, m_write_bytes.data(), io_count(m_write_bytes.size()), &sent);
    VORN_DEB_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                  "(" << m_peer_name << "): Wrote the following " << sent << " bytes"
                      << dump(m_write_bytes.data(), static_cast<size_t>(sent)));
    // Erased before the result is looked at, so that bytes the socket has accepted are not sent a
    // second time.
    if (sent > 0) m_write_bytes.erase(static_cast<size_t>(sent));
    if (err == 0) {
        m_last_write = m_w_last_act = cur_time;
        return update_write_wait();
    }
    if (err == SYS_ERROR_EWOULDBLOCK) {
        VORN_DEB_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                      "(" << m_peer_name << "): sys_write_socket() gave acceptable err = " << err);
        return update_write_wait();
    }
    if (err == SYS_ERROR_ECLOSED) {
        VORN_DEB_SUBJ(DEB_SOCKET_OUT, m_peer_name, "(" << m_peer_name << "): connection closed");
        return err;
    }
    VORN_ERROR("(" << m_peer_name << ") - sys_write_socket err: " << err);
    return err;
}

void TcpConnection::on_write(sys_time_t cur_time, void* closure) {
    (void)closure;
    const int err = write_helper(cur_time);
    if (err != 0) close(false, err);
}

void TcpConnection::close(bool do_flush, int err) {
    if (dead()) return;
    // Only a connect still waiting raised the selector's write-as-exception
    // mode; its completion lowers it before closing.
    if (m_state == PEND_OPEN && m_sock.is_write_set())
        selector()->use_write_notify_as_except(false);
    // Must come while the connection is not yet dead, since unwatch_inactivity() skips dead ones.
    unwatch_inactivity();
    m_sock.clear_read(nullptr);
    m_read_bytes.clear();
    if (do_flush) {
        // The result is not needed: whatever is still in the buffer afterwards, for any reason, is
        // handed to on_write_and_close(), which meets a lasting error again and then closes.
        if (m_state == OPEN) write_helper(now());
        if (m_write_bytes.size() != 0) {
            const int rc = m_sock.set_write(&TcpConnection::on_write_and_close, nullptr);
            if (rc == 0) {
                // on_close() is called now, although the socket stays open for the remaining
                // bytes. The closer follows from on_write_and_close() when the socket is really
                // closed.
                m_state = PEND_CLOSE;
                on_close(err);
                return;
            }
            VORN_ERROR("(" << m_peer_name << ") - set_write err: " << rc);
        }
    }
    // Set before the closer and on_close() run, so that a close() from inside either of them
    // returns at once.
    m_state = DEAD;
    m_sock.close();
    m_write_bytes.clear();
    if (m_closer != nullptr) m_closer(m_id, m_closure);
    on_close(err);
}

void TcpConnection::on_write_and_close(sys_time_t cur_time, void* closure) {
    (void)closure;
    const int err = write_helper(cur_time);
    // Bytes remain and the write did not fail, so the registration stays and the next writable
    // event continues. The state stays PEND_CLOSE even after the socket is closed, which is why
    // end_pending_flush() also checks that the socket is valid.
    if (err == 0 && m_write_bytes.size() != 0) return;
    m_sock.close();
    // What a failed flush could not send is abandoned with the connection:
    // none of it goes to the next peer.
    m_write_bytes.clear();
    if (m_closer != nullptr) m_closer(m_id, m_closure);
}

}  // namespace vorn
