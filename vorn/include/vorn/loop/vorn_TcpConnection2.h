// vorn_TcpConnection2: a buffered, non-blocking TCP connection on one
// Selector2 event loop, and its two setups: TcpClientConnection2 (outgoing
// asynchronous connect) and TcpServerConnection2 (adopts an accepted socket).
//
// Owns: one socket, a read buffer (received bytes the subclass has not
// consumed yet, always followed by a NUL) and a write buffer (bytes accepted
// for sending), each held only while it holds bytes (an empty one goes back
// to its thread for the next connection that needs one), their readiness
// registrations and an inactivity timer.
// Everything it learns reaches the subclass through virtual slots: on_open,
// on_data, on_buffered_write, on_inactivity, on_close.
// Threads: the loop's owner thread only; no lock or atomic of its own; every
// change of a registration or of the timer is bracketed by the loop's
// lock()/unlock(). Slots run synchronously inside the handler or user call
// that caused them. A slot may close, detach or destroy its connection: every
// delivery in progress (nested ones included) then returns without touching
// the object. The closer (completion function) must not destroy the
// connection itself; hand it to Selector2::deferred_delete instead.
// Results are errno values (0 success, 32 closed, 22 misuse, 110 connect
// time-out, -1 no errno).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_time.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

// The mark of one guarded delivery to a slot. Guards nest: each remembers
// the one it interrupted, and a close marks every one of them closed.
class FlagGuard {
public:
    explicit FlagGuard(FlagGuard** var) : m_var(var), m_prev(*var), m_closed(false) {
        *m_var = this;
    }
    // After a close the connection may be gone: nothing is touched then.
    ~FlagGuard() {
        if (!m_closed) *m_var = m_prev;
    }
    bool closed() const { return m_closed; }
    // No delivery of the same connection is in progress around this one.
    bool outermost() const { return m_prev == nullptr; }
    // Marks this delivery and every one it interrupted.
    static void close_all(FlagGuard** var) {
        for (FlagGuard* g = *var; g != nullptr; g = g->m_prev) g->m_closed = true;
        *var = nullptr;
    }

private:
    FlagGuard(const FlagGuard&);
    FlagGuard& operator=(const FlagGuard&);

    FlagGuard** m_var;
    FlagGuard* m_prev;
    bool m_closed;
};

class TcpConnection2 {
public:
    enum State { DEAD = 0, PEND_CLOSE = 1, PEND_OPEN = 2, OPEN = 3 };

    static constexpr size_t DEFAULT_BATCH_AMOUNT = 0;
    static constexpr unsigned NO_INACTIVITY_CHECKING = 0;
    static constexpr unsigned MAX_INACTIVITY_SETTING = 2147483;  // seconds
    static constexpr size_t INITIAL_READ_SIZE = 65536;
    static constexpr size_t MAX_READ_SIZE = 1048576;

    // Called once the socket is finally closed or detached.
    typedef void (*closefunc)(unsigned id, void* closure);

    virtual ~TcpConnection2();

    // Makes the stand-in loop of connections built without one (made on
    // first use otherwise; it takes descriptors of its own). An acceptor
    // calls it before it accepts, so that a connection accepted with no
    // descriptor to spare needs none.
    static void prepare_placeholder_loop();

    // Room for `desired_size` bytes after the unsent bytes; no state check.
    void* reserve_write(size_t desired_size);
    int commit_write(size_t len_used);
    int write(const void* data, size_t len);
    int flush();
    int write_batch_size(size_t batch_amount);
    size_t write_batch_size() const { return m_batch_size; }

    // Close after flushing / discarding unsent bytes. on_close runs at once
    // only while synchronous callbacks are on.
    void close(int err);
    void close_noflush(int err);
    // Hands the open socket over; -1 on a dead connection.
    sys_socket_t detach();
    // Offers the buffered received bytes to on_data again, without a read.
    void trigger_on_data();
    // Read back-pressure on an open connection: while paused the socket is
    // not read, so new bytes wait in the kernel and the peer's window
    // closes; a peer's close is seen only once reading resumes. Bytes
    // already buffered stay as they are.
    void pause_reading();
    // Reads again; 0, or the loop's error (the connection is then closed).
    int resume_reading();
    bool reading_paused() const { return m_read_paused; }

    // Bytes per read; 0 restores 65536.
    void read_size(size_t read_per_sys_call);
    size_t read_size() const { return m_read_size; }
    // Inactivity limit in seconds (0 off, at most 2147483); checked every
    // limit / 4.
    void max_inactivity(unsigned seconds);
    unsigned max_inactivity() const { return m_max_inactive; }
    // Socket buffer sizes for the next outgoing connect (0: the default).
    void set_so_recv_size(int size) { m_recv_size = size; }
    int get_so_recv_size() const { return m_recv_size; }
    void set_so_send_size(int size) { m_send_size = size; }
    int get_so_send_size() const { return m_send_size; }

    bool dead() const { return m_state == DEAD || m_state == PEND_CLOSE; }
    bool pending() const { return m_state == PEND_CLOSE || m_state == PEND_OPEN; }
    State state() const { return m_state; }
    sys_time_t last_read() const { return m_last_read; }
    sys_time_t last_write() const { return m_last_write; }
    sys_time_t last_read_activity() const { return m_r_last_act; }
    sys_time_t last_write_activity() const { return m_w_last_act; }
    bool read_set() const { return m_sock.is_read_set(); }
    bool write_set() const { return m_sock.is_write_set(); }
    const void* read_buffer() const { return m_read_bytes.data(); }
    size_t read_buffer_size() const { return m_read_bytes.size(); }
    size_t write_buffer_size() const { return m_write_bytes.size(); }
    size_t get_bytes_written() const { return m_total_bytes_written; }
    void clear_bytes_written() { m_total_bytes_written = 0; }
    // Bytes received on the connection since it was set up.
    uint64_t get_bytes_read() const { return m_total_bytes_read; }
    const std::string& peer_name() const { return m_peer_name; }
    unsigned peer_ip() const { return m_peer_ip; }
    unsigned short peer_port() const { return m_peer_port; }
    sys_socket_t sock() const { return m_sock; }
    unsigned get_id() const { return m_id; }
    void set_verbose(bool verbose) { m_verbose = verbose; }

protected:
    // A null loop leaves the connection without one until set_selector.
    explicit TcpConnection2(Selector2* selector = nullptr);

    Selector2* get_selector() const { return m_sock.get_selector(); }
    void disable_synchronous_callbacks() { m_synchronous_callbacks = false; }
    bool verbose() const { return m_verbose; }
    // Off: the input trace names the byte count only, for a protocol whose
    // input carries credentials and which dumps it masked itself.
    void dump_raw_input(bool on) { m_dump_raw_input = on; }

    virtual void on_open() {}
    virtual void on_close(int err) { (void)err; }
    // Store in *nread how many of the `len` bytes were consumed (preset 0).
    virtual void on_data(void* data, size_t len, size_t* nread) = 0;
    // True ends the handshake phase.
    virtual bool on_handshake_data(void* data, size_t len, size_t* nread);
    virtual void on_buffered_write() {}
    virtual void on_inactivity(sys_time_t cur_time) { (void)cur_time; }
    virtual bool inactive(sys_time_t cur_time) const;

    // Setup steps of the two setups.
    void set_selector(Selector2* selector);
    void set_func(closefunc fp, unsigned id, void* closure);
    int connect_async_helper(unsigned ip, unsigned short port);
    void begin_setup(sys_socket_t sock);
    int end_setup(const char* peer_name, unsigned ip, unsigned short port, bool close_on_err);
    void close(bool do_flush, int err, bool call_onclose);

private:
    TcpConnection2(const TcpConnection2&);
    TcpConnection2& operator=(const TcpConnection2&);

    void on_connect(sys_time_t cur_time, void* closure);
    void on_handshake_read(sys_time_t cur_time, void* closure);
    void on_read(sys_time_t cur_time, void* closure);
    void on_write(sys_time_t cur_time, void* closure);
    void on_write_and_close(sys_time_t cur_time, void* closure);
    void on_inactive_check(sys_time_t cur_time, int msecs, void* closure);

    int read_helper(sys_time_t cur_time);
    // An idle connection holds no buffer: it takes the thread's spare before
    // bytes go into an empty one and gives it back once it is empty again
    // (the read buffer after a delivery consumed everything, the write
    // buffer after everything is sent).
    void give_back_read_buffer();
    void append_write(const void* data, size_t len);
    int write_helper(sys_time_t cur_time, const void* data, size_t len);
    // Stores a send result; a failure with synchronous callbacks closes.
    int write_result(int rc);
    // Guarded delivery of the read buffer; false when the connection was
    // closed inside (then nothing may be touched).
    bool deliver_data();
    bool deliver_handshake(bool* complete);
    void arm_inactivity();
    void cancel_inactivity();
    void hard_close_socket();

    Selector2::Socket<TcpConnection2> m_sock;
    Selector2::Timer<TcpConnection2> m_inactive;
    std::string m_peer_name;
    DynBuffer m_read_bytes;
    DynBuffer m_write_bytes;
    int m_recv_size;
    int m_send_size;
    size_t m_batch_size;
    closefunc m_closer;
    unsigned m_id;
    unsigned m_peer_ip;
    int m_write_err;
    void* m_closure;
    State m_state;
    unsigned short m_peer_port;
    bool m_synchronous_callbacks;
    bool m_verbose;
    bool m_read_paused;
    bool m_handshake_done;
    bool m_dump_raw_input = true;
    sys_time_t m_last_read;
    sys_time_t m_last_write;
    unsigned m_max_inactive;
    sys_time_t m_r_last_act;
    sys_time_t m_w_last_act;
    size_t m_read_size;
    size_t m_total_bytes_written;
    uint64_t m_total_bytes_read;
    FlagGuard* m_stack_flag;  // innermost delivery in progress, or null
};

// Opens by an asynchronous outgoing connect.
class TcpClientConnection2 : public TcpConnection2 {
public:
    // A null loop means Selector2::get_default().
    TcpClientConnection2(Selector2* select);

    // Starts the connect (host-order address and port): 0, 22 when not
    // dead(), or the socket layer's error. The outcome comes later as
    // on_open() or on_close(code).
    int connect(unsigned ip, unsigned short port);
    // "host:port" (dotted address or name, number or service); the lookup
    // blocks. -1 without ':'.
    int connect(const char* host_port);
    Selector2* get_selector() const { return TcpConnection2::get_selector(); }

protected:
    void on_open() override {}
    void on_close(int err) override { (void)err; }
    bool on_handshake_data(void* data, size_t len, size_t* nread) override;
    void on_inactivity(sys_time_t cur_time) override { (void)cur_time; }

private:
    TcpClientConnection2(const TcpClientConnection2&);
    TcpClientConnection2& operator=(const TcpClientConnection2&);
};

// Adopts a socket an acceptor has accepted.
class TcpServerConnection2 : public TcpConnection2 {
public:
    TcpServerConnection2() {}

    // Takes ownership of `sock` and opens at once (on_open runs). 0 on
    // success, then `closer` is installed. On a registration error (the
    // loop's error) the connection stays PEND_OPEN and still holds the
    // socket; on any other result (-1 when on_open closed it, a send error,
    // or 22 for a null `select`, refused before anything is stored) the
    // socket is closed. Either way the caller must not close the
    // descriptor itself: destroying the connection closes a socket it still
    // holds, so the descriptor is closed exactly once.
    int server_setup(Selector2* select, sys_socket_t sock, TcpConnection2::closefunc closer,
                     unsigned id, void* closure);

protected:
    void on_open() override {}
    void on_close(int err) override { (void)err; }
    bool on_handshake_data(void* data, size_t len, size_t* nread) override;
    void on_inactivity(sys_time_t cur_time) override { (void)cur_time; }

private:
    TcpServerConnection2(const TcpServerConnection2&);
    TcpServerConnection2& operator=(const TcpServerConnection2&);
};

}  // namespace vorn
