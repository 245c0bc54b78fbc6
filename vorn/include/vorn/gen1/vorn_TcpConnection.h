// vorn_TcpConnection: the first-generation buffered non-blocking TCP
// connection on a vorn::Selector. Owns its socket (through the loop's socket
// adapter), the bytes read and not yet consumed, and the bytes accepted for
// sending and not yet sent; reports to a subclass through on_open, on_close,
// on_data, on_handshake_data and on_inactivity. Idle checks are made by the
// selector's one InactivityMonitor.
//
// Threads: the owner thread of its selector runs every operation and
// callback; the connection takes the selector's lock only around changes of
// its registrations. Must not: be destroyed inside one of its own callbacks
// (the closer, on_close and on_inactivity run in the middle of its code), or
// be used before a selector is set (set_selector, or the client and server
// set-ups).
#pragma once

#include <cstddef>
#include <string>

#include "vorn/gen1/vorn_Selector.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_time.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class InactivityMonitor;

class TcpConnection {
public:
    // The owner's notification that the connection has finished closing.
    typedef void (*closefunc)(unsigned int id, void* closure);

    enum State { DEAD = 0, PEND_CLOSE = 1, PEND_OPEN = 2, OPEN = 3 };

    static constexpr size_t DEFAULT_BATCH_AMOUNT = 0;
    static constexpr unsigned NO_INACTIVITY_CHECKING = 0;
    static constexpr unsigned MAX_INACTIVITY_SETTING = 2147483;
    static constexpr size_t READ_SIZE = 2048;

    TcpConnection();
    virtual ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Room for `desired_size` bytes at the end of the write buffer; any state.
    unsigned char* reserve_write(size_t desired_size);
    // Adds reserved (commit_write) or given (write) bytes to the write buffer
    // and sends once at least the batch size is buffered and no write wait is
    // armed. 0, 32 on a dead connection, or the send's error (the connection
    // is then closed).
    int commit_write(size_t len_used);
    int write(const void* data, size_t len);
    // One send attempt now: 32 when dead, 0 while opening, else its result.
    int flush();
    // Closes after sending what is buffered; on_close(0). Bytes the flush
    // cannot send (a send error) are dropped.
    void close();
    // Closes with or without flushing; on_close(err).
    void close(bool do_flush, int err);

    int write_batch_size(size_t batch_amount);
    size_t write_batch_size() const { return m_batch_size; }
    // Bytes per read call; 0 restores READ_SIZE.
    void read_size(size_t read_per_sys_call);
    size_t read_size() const { return m_read_size; }
    // Seconds without reads and writes before on_inactivity; 0 switches the
    // checks off; capped at MAX_INACTIVITY_SETTING.
    void max_inactivity(unsigned seconds);
    unsigned max_inactivity() const { return m_max_inactive; }
    // True when the later activity stamp plus the limit is at most cur_time.
    bool inactive(sys_time_t cur_time) const;

    bool dead() const { return m_state == DEAD || m_state == PEND_CLOSE; }
    bool pending() const { return m_state == PEND_CLOSE || m_state == PEND_OPEN; }
    State state() const { return m_state; }
    sys_time_t last_read() const { return m_last_read; }
    sys_time_t last_write() const { return m_last_write; }
    size_t write_buffer_size() const { return m_write_bytes.size(); }
    const std::string& peer_name() const { return m_peer_name; }
    sys_socket_t sock() const { return m_sock; }
    unsigned int get_id() const { return m_id; }

    // Owner operations, for subclasses and whoever sets a connection up.
    // The selector is set before anything else.
    void set_selector(Selector* select);
    // The closer, called with `id` and `closure` when closing has finished.
    void set_func(closefunc fp, unsigned int id, void* closure);
    // Starts connecting to an IPv4 address and port in host byte order: 0,
    // 22 when not dead, or the error of starting. A flushing close still
    // under way ends first as a failed flush does (its bytes dropped, the
    // closer called); when the closer sets up a connection of its own, the
    // connection is no longer dead: 22, and nothing more is started.
    int connect_async_helper(unsigned int ip, unsigned short port);
    // Adopts a connected socket (PEND_OPEN), then finishes the set-up (OPEN,
    // on_open): 0 or the error of registering for reads.
    void begin_setup(sys_socket_t sock);
    int end_setup(const std::string& peer_name);

protected:
    // Ends a flushing close still under way as a failed flush ends (socket
    // closed, unsent bytes dropped, the closer called); false when the
    // closer has set up a new connection.
    bool end_pending_flush();
    // Drops the bytes accepted for sending and not yet sent (and an open
    // connection's write wait): output meant for a connection that is gone.
    void drop_unsent_output();

    virtual void on_open() {}
    virtual void on_close(int err) { (void)err; }
    // All unconsumed bytes, NUL-terminated; *consumed starts at 0.
    virtual void on_data(void* data, size_t size, size_t* consumed) = 0;
    // True when the handshake is finished; the default finishes at once.
    virtual bool on_handshake_data(void* data, size_t size, size_t* consumed);
    virtual void on_inactivity(sys_time_t cur_time) { (void)cur_time; }

private:
    friend class InactivityMonitor;

    Selector* selector() const;
    void on_connect(sys_time_t cur_time, void* closure);
    void on_handshake_read(sys_time_t cur_time, void* closure);
    void on_read(sys_time_t cur_time, void* closure);
    void on_write(sys_time_t cur_time, void* closure);
    void on_write_and_close(sys_time_t cur_time, void* closure);
    int read_helper(sys_time_t cur_time);
    int write_helper(sys_time_t cur_time);
    // Hands the read buffer to on_data and drops what it consumed.
    void deliver_read_bytes();
    // Sends when the batch is full and no write wait is armed.
    int send_buffered();
    // Arms the write wait when bytes remain, withdraws it otherwise.
    int update_write_wait();
    void unwatch_inactivity();

    Selector::Socket<TcpConnection> m_sock;
    std::string m_peer_name;
    DynBuffer m_read_bytes;
    DynBuffer m_write_bytes;
    size_t m_batch_size;
    closefunc m_closer;
    unsigned int m_id;
    void* m_closure;
    State m_state;
    sys_time_t m_last_read;
    sys_time_t m_last_write;
    unsigned m_max_inactive;
    sys_time_t m_r_last_act;
    sys_time_t m_w_last_act;
    size_t m_read_size;
};

}  // namespace vorn
