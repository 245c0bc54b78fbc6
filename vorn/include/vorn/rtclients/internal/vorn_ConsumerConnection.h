// vorn_ConsumerConnection (private): the transport engine under the record
// consumer: the server list, the request and message queues with their
// notify pair, the communication thread that connects, logs in, writes
// request frames, reads and inflates message frames and obeys line control
// messages. One class over three sources: vorn_ConsumerConnection.cpp
// (queues, notify pair, open/close, main loop, statistics),
// vorn_ConsumerConnectionLogin.cpp (server list, connection cycles, login),
// vorn_ConsumerConnectionIO.cpp (frames, chunks, reading, writing, control).
//
// Owns: the server entries and the current copy, the server socket, the four
// buffers, the login state (DH object, IV, cipher), the inflate stream, the
// notify pair and the communication thread. Threads: the application's
// threads queue requests, take messages and wait on getFD(); the one
// communication thread per open connection does all socket I/O while it
// holds the connection lock (non-recursive), released only while it waits.
// Lock order: the connection lock, then a queue's mutex (leaves); the stock
// of handed-back messages has its own mutex, a leaf too; a thread link's
// mutex is a leaf. The hooks (notify, thread create/destroy) run with none
// of these held.
// Must not: join a communication thread that runs the notify function or its
// start hook (either may wait for a lock the closing caller holds): close
// lets such a thread go, and it ends touching only its thread link.
// Forks: a fork takes the connection lock and the queues' mutexes within the
// fork registry's bound, and the child makes them anew; in a forked child
// the connection a thread of the parent runs counts as dropped
// (vorn_ConsumerConnectionFork.cpp).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn/loop/internal/vorn_ForkRegistry.h"
#include "vorn/rt/internal/vorn_RT_ChunkInflater.h"
#include "vorn/rt/vorn_RT_ConnectionProtocol.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/text/vorn_DynBuffer.h"

struct dh_st;  // OpenSSL's Diffie-Hellman object (DH)

namespace vorn {

class SymmetricCipher;

typedef void (*NtfyFxn)(void*);

// A plain (non-recursive) Lockable that a fork takes within a bound and a
// forked child makes anew (the connection's fork registry entry).
class ForkRenewedLockable : public Lockable {
public:
    ForkRenewedLockable() : Lockable(false, false) {}
    // True when taken before `until` (CLOCK_REALTIME).
    bool lock_until(const timespec& until) const {
        return pthread_mutex_timedlock(m_lock_p, &until) == 0;
    }
    // In a forked child, while no thread of the child uses it.
    void renew_after_fork() { sys_mutex_init(m_lock_p, 0); }
};

// Requests queued by the application for the communication thread.
class RequestQueue : public ForkRenewedLockable {
public:
    RequestQueue() {}
    ~RequestQueue() { clear(); }
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Deletes every queued request, under the queue's mutex.
    void clear();

    std::list<RT_RequestRep*> list;  // owned; first in, first out
};

// Received messages waiting for the application.
class MessageQueue : public ForkRenewedLockable {
public:
    MessageQueue() : m_size(0), m_owed(false) {}
    ~MessageQueue() { clear(); }
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Moves the whole list to the end and adds n to the count; true when a
    // notify call is due: the queue was empty, or a call was owed (this is
    // that call, so it is no longer owed).
    bool push_all(std::list<RT_Message*>& lst, size_t n);
    // Moves messages from the front of `lst` while fewer than `limit` are
    // queued; those that did not fit stay in `lst`.
    void push_bounded(std::list<RT_Message*>& lst, size_t limit);
    // Moves every queued message into `lst` and sets the count to 0.
    void pop_all(std::list<RT_Message*>& lst);
    // Moves at most `limit` messages from the front into `lst`; returns how
    // many stay queued (the count becomes that). An empty queue owes no call.
    size_t pop_some(std::list<RT_Message*>& lst, size_t limit);
    // Messages left queued owe a notify call: whether the queue holds any,
    // and in `*first` whether none was owed before.
    bool owe_notify(bool* first);
    // Whether an owed call is to be made now (messages still queued); it is
    // no longer owed either way.
    bool take_owed();
    size_t size() const;
    bool empty() const;
    // Takes the messages out under the mutex, deletes them after it.
    void clear();

    std::list<RT_Message*> m_list;  // owned
    size_t m_size;                  // added since the queue was last emptied
    // A dispatch left messages queued and no notify call has been made for
    // them since; only while the queue holds messages.
    bool m_owed;
};

// What a communication thread shares with its connection, so that a thread
// let go while it runs the notify function or its start hook still finds it
// after the connection is gone. Fields under `mx`.
struct CommThreadLink {
    std::mutex mx;
    bool closing = false;  // close has begun: no notify call or start hook starts
    // The thread runs the notify function or its start hook.
    bool in_notify = false;
    // close left the thread: it ends without touching the connection and
    // without calling an application function again.
    bool let_go = false;
    // An owner handed over inside the notify function (the consumer's engine
    // destroyed there), freed by the thread once the function returns.
    void (*free_fn)(void*) = nullptr;
    void* free_arg = nullptr;
    // Set only in a forked child that forgot the link of a thread of the
    // parent (not in the child): its share, kept for good, and the link
    // forgotten before it. Neither the thread nor `mx` is touched there.
    std::shared_ptr<CommThreadLink> forgotten_share;
    CommThreadLink* forgotten_before = nullptr;
    // The queues the child held for that connection, moved here untouched.
    std::list<RT_Message*> forgotten_messages;
    std::list<RT_RequestRep*> forgotten_requests;
};

class ConsumerConnection;

// For tests: when set, the communication thread calls it in a login attempt
// right before the owed notify call that precedes the token request, with the
// connection lock held (it must not take that lock). Null unless a test sets
// it.
extern std::atomic<void (*)()> g_before_token_request_hook;

// A notify call taken under a lock and made once the caller holds none:
// run() calls the function (if any), marked as inside conn's notify
// function, and touches nothing of the connection afterwards (the function
// may destroy it with its consumer).
struct NotifyCall {
    const ConsumerConnection* conn = nullptr;
    NtfyFxn fn = nullptr;
    void* closure = nullptr;
    void run() const;
};

// Writes the one byte `msg_num`; a failure is logged and otherwise ignored.
void send_notify(sys_socket_t sock, unsigned char msg_num);
// Reads the non-blocking socket in pieces of at most 256 bytes until a read
// fails; returns the sum of the byte values and the number of bytes read.
std::pair<unsigned long, unsigned long> drain_notify_sock(sys_socket_t sock);

class ConsumerConnection : public ForkRenewedLockable {
public:
    // Steps of one login attempt.
    enum ConnectionState {
        WAIT_TCP_CONNECT = 0,
        READ_INIT_MSG = 1,
        SEND_LOGIN_REQ = 2,
        READ_LOGIN_MSG = 3,
    };
    // Received messages are handed over one by one.
    static const int READ_CACHE_SIZE = 1;
    // At most this many handed-back messages wait for reuse: enough for the
    // backlog of a burst the application took late, so that a long stream
    // is decoded into reused messages only (about 2.3 KiB each).
    static constexpr size_t RECYCLE_LIMIT = 16384;
    // Bounds against a server that outruns the application or stops reading
    // (defaults of max_queued_messages and max_unsent_bytes): past either
    // the thread stops reading the server, so that TCP holds the server
    // back, until the application has taken half the queue or the server
    // half the unsent bytes. A normal burst (an image per subscription)
    // stays well below the first; the second is many keepalive answers.
    static constexpr size_t DEFAULT_MAX_QUEUED_MESSAGES = 65536;
    static constexpr size_t DEFAULT_MAX_UNSENT_BYTES = size_t(4) << 20;

    ConsumerConnection();
    ~ConsumerConnection();
    ConsumerConnection(const ConsumerConnection&) = delete;
    ConsumerConnection& operator=(const ConsumerConnection&) = delete;

    // ---- queues, notify pair, open/close, main loop, statistics ----
    rt_errno open(bool async, RT_Message* auth_mesg);
    rt_errno close(bool wakeup_dispatch);
    sys_socket_t getFD();
    NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                NtfyFxn thread_destroy_fxn, void** old_closure);
    void add_request(const RT_RequestRep* req);
    void add_requests(std::list<RT_RequestRep*>& reqs);
    void add_cancel(int tag);
    void get_messages(std::list<RT_Message*>& lst) { take_messages(lst, SIZE_MAX); }
    // Takes at most `limit` queued messages; returns how many stay queued.
    // Wakes a thread whose reading waits for the queue once it is down to
    // half its bound. Any thread; takes the message queue's mutex.
    size_t take_messages(std::list<RT_Message*>& lst, size_t limit);
    // A dispatch that returns with messages still queued: the application's
    // end is made readable again, so that a wait on getFD() does not miss
    // them, and a notify call is owed. The communication thread makes it
    // (woken here the first time), unless a push into the queue comes first
    // and makes it; it is made once, and not once the queue is empty.
    // `readable` false: only owed (a closed consumer: the next open makes
    // the end readable again, and its thread makes the call).
    // Any thread; the caller may hold the consumer's mutex and
    // vorn_global_lock_r: this takes only the queue's mutex (a leaf) and
    // writes on the non-blocking pair, waiting for no thread.
    void leave_queued(bool readable);
    // Makes the application's end readable when messages are queued: a path
    // that drained it (open) or that owes no further call (a dispatch whose
    // owed call is made as it returns) must not leave them unannounced.
    // Any thread; takes only the queue's mutex (a leaf).
    void readable_while_queued();
    size_t get_num_messages() const { return messages.size(); }
    // Hands taken messages (allocated with new, as the queue's are) back
    // for the communication thread to decode later frames into, instead of
    // deleting them on this thread: a message freed on another thread than
    // the one that allocated it costs both threads the allocator's lock.
    // Keeps up to RECYCLE_LIMIT, deletes the rest here; empties `lst`.
    // Any thread; takes only the stock's mutex.
    void recycle_messages(std::list<RT_Message*>& lst);
    size_t get_num_recycled() const { return recycled.size(); }
    // Without the connection lock: queues the messages, writes the notify
    // byte and calls the notify function when the queue was empty.
    void push_messages_and_notify(std::list<RT_Message*>& msg_list, size_t num_msgs);
    void post_control_msg(RT_Message* msg);
    // Queues the message and writes the notify byte when the queue was
    // empty; true then: the notify function is due, and the caller, which
    // may hold the consumer's mutex, makes the call (notify_call) once it
    // has released every lock.
    bool post_control_msg_deferred(RT_Message* msg);
    // The notify function and its closure as they are now (the message
    // queue's mutex only).
    NotifyCall notify_call();
    // Connection lock held: the same, but the notify function is left to the
    // thread holding the lock, which calls it once it has released the lock
    // (take_notify_due).
    void push_messages_locked(std::list<RT_Message*>& msg_list, size_t num_msgs);
    void post_control_msg_locked(RT_Message* msg);
    // Whether this thread is inside this connection's notify function.
    bool in_notify_function() const;
    // Called inside the notify function on the communication thread: switches
    // every hook off and has the thread call fn(arg) once the function has
    // returned (the engine freed there). False elsewhere (nothing done).
    bool hand_over_on_notify_return(void (*fn)(void*), void* arg);
    static RT_Message* make_control_msg(const char* msg, rt_errno err, const char* e_desc);
    void drain_notify();
    // Connection lock held. Closes the server socket, empties the buffers
    // and ends the inflate stream (ERROR "inflateEnd failed; e: " code when
    // zlib refuses, unless shutting down), then starts a fresh one.
    int disconnect();
    // Connection lock held.
    void prevent_future_reconnection();
    // Connection lock held, the thread gone (joined, let go or forgotten):
    // what close does after the join but the drain of the notify pair.
    void reset_after_thread();

    // ---- a forked child (vorn_ConsumerConnectionFork.cpp) ----
    // Links fork_entry (by the constructor; the destructor unlinks it).
    void track_forks();
    // Whether the connection is open with a thread started in another
    // process (this is a forked child, the thread the parent's). Any thread;
    // takes no lock.
    bool thread_inherited() const;
    // In a forked child, on a connection whose thread is the parent's: the
    // connection counts as dropped and becomes a closed one. The thread and
    // its link are forgotten, kept reachable (never joined, detached or
    // woken), with the queued messages and requests (never freed); the
    // child's copies of the server socket, of a waiting login attempt's
    // socket and of the notify pair are closed (the parent's stay open:
    // nothing is written to them, nor shut down), the login state freed.
    // Without such a thread, the child's copies of the descriptors the
    // child hook marked (the pair a closed connection keeps, a synchronous
    // connect's socket) are closed the same way. The next open makes a
    // notify pair and a thread of the child's own. True when anything was
    // forgotten; false (and nothing done) elsewhere. Called first by every
    // operation that would join the thread or use the pair; the connection
    // lock and the queues' mutexes were made anew by the fork.
    bool forget_inherited();
    // The communication thread, connection lock held, before each wait:
    // whether it is to call the notify function, for messages it queued into
    // an empty queue or for those a dispatch left queued (owed; the
    // application's end is then made readable too).
    bool take_notify_due();
    // Connection lock held: bytes built or chunked and not yet written.
    size_t unsent_bytes() const { return write_buff.size() + sock_out_buff.size(); }
    // Connection lock held: starts and ends the pauses of reading (one WARN
    // and one count per pause); whether the server may be read now.
    bool update_read_pauses();
    void on_print_stats(std::ostream& os, long ctime, int delta);
    void on_clear_stats(long ctime);
    static unsigned comm_thread_start_fxn(void* arg);
    unsigned main_loop();
    // The communication thread, connection lock not held: calls the notify
    // function unless close has begun. False when close let the thread go
    // meanwhile: the caller then ends the thread at once, touching nothing of
    // the connection (it may be gone).
    bool notify_from_thread(const std::shared_ptr<CommThreadLink>& link);

    // ---- server list, connection cycles, login ----
    rt_errno set_connection_info(const char* host, const char* usr, const char* pass);
    rt_errno set_connection_info(const char* uri);
    // Connection lock held.
    int parse_connection_info(const char* uri);
    const char* get_connection_info(size_t* dest_sz);
    // A copy of the current entry's host text made under the lock; null when
    // there is none or it is empty. The text stays valid until the next call
    // of this form on this connection.
    const char* get_connected_host();
    // The same as a copy: false (and `host` emptied) when there is none.
    bool get_connected_host(std::string& host);
    // Connection lock held: replaces current_connection (and stats_host).
    void set_current_connection(std::unique_ptr<RT_ConnectionProtocol> entry);
    // `link`: the communication thread's own, whose login makes a notify
    // call a dispatch owes before each wait and before the token request;
    // none on the application's thread (a synchronous connect), which leaves
    // that call to the thread. `*let_go` set: close let the thread go during
    // such a call; the caller ends the thread touching nothing of the
    // connection.
    int connect(RT_Message* login_msg, const std::shared_ptr<CommThreadLink>& link = nullptr,
                bool* let_go = nullptr);
    int attempt_connection(RT_Message* login_msg, const std::shared_ptr<CommThreadLink>& link,
                           bool* let_go);
    // False when close let the thread go during a notify call.
    bool connect_loop(bool post_ctrl_msg, const std::shared_ptr<CommThreadLink>& link);
    int build_login_request_tarn(const RT_Message& init_msg, RT_RequestRep* login_req);
    int build_login_request_dh(const RT_Message& init_msg, RT_RequestRep* login_req);

    // ---- frames, chunks, reading, writing, line control (lock held) ----
    // Appends one 'Q' frame of the request to write_buff; int.
    int append_request_frame(const RT_RequestRep& req);
    int write_request(const RT_RequestRep& req);
    int write_control(const RT_Message& msg);
    int write_keepalive_request();
    int write_keepalive_response(const RT_Message& ka_req);
    int write_socket();
    int flush_socket();
    int write_all_requests();
    int read_socket();
    // Decodes the whole chunks of sock_in_buff into read_buff, holding them
    // back while read_buff already holds a largest frame; int.
    int decode_chunks();
    int read_messages();
    // Walks the whole frames already in read_buff without reading the
    // socket: what read_messages does after its read.
    int read_buffered_frames();
    // Whether read_buff holds a whole frame (the login checks it before it
    // waits for the socket again).
    bool frame_buffered() const;
    int read_single_message(RT_Message* msg, bool* complete);
    int handle_line_ctrl_msg(const RT_Message& msg);
    bool error_processing_ready_events(int nready, sys_poll_sock_t* poll_socks,
                                       long the_current_time, bool write_flag,
                                       long* last_read_time);
    bool disconnect_on_error(int err, const char* error_msg);

    // ---- members (tests set the three time parameters to 1 s) ----
    int connect_retry_timer_param;    // seconds between connection cycles (15)
    int max_idle_time_allowed_param;  // seconds of silence before KA_REQ (15); x4 drops
    int connect_wait_time_param;      // seconds for one login attempt (60)
    int connect_retry_timer_curr;     // seconds left before the next cycle
    // Seconds left of the login attempt under way, set before its token
    // request, which must end within them.
    int login_time_left;
    DynBuffer read_buff;      // frame bytes after chunk decoding
    DynBuffer sock_in_buff;   // raw bytes read from the server
    DynBuffer write_buff;     // frames not yet cut into chunks
    DynBuffer sock_out_buff;  // chunk bytes waiting for the socket
    // The output holds the LOGIN request: its bytes carry the credential, so
    // the socket dump shows their count only.
    bool login_in_output = false;
    RequestQueue requests;
    MessageQueue messages;
    MessageQueue recycled;  // handed back, waiting for reuse (count = m_size)
    // Taken from `recycled` by the decoding walk (connection lock held); the
    // front one is the next frame's message. Owned.
    std::list<RT_Message*> spare_messages;
    sys_socket_t app_comm_sock;   // application end of the notify pair
    sys_socket_t thrd_comm_sock;  // communication thread's end
    std::string m_connection_string;
    std::string m_connected_host;  // backing text of get_connected_host()
    std::vector<std::unique_ptr<RT_ConnectionProtocol>> connection_protocols;
    std::unique_ptr<RT_ConnectionProtocol> current_connection;
    // current_connection's host text for the statistics line, which reads it
    // and server_sock without the connection lock: the communication thread
    // may hold that lock while it runs the notify function, which may wait
    // for vorn_global_lock_r, held around the statistics hooks. Replaced
    // (std::atomic_store) whenever current_connection is; null when none.
    std::shared_ptr<const std::string> stats_host;
    // Written under the connection lock; atomic for the statistics line.
    std::atomic<sys_socket_t> server_sock;
    // The three hooks and the closure: written and read under the message
    // queue's mutex only; each call runs on a copy.
    NtfyFxn notify_function;
    void* notify_function_closure;
    NtfyFxn thread_create_function;
    NtfyFxn thread_destroy_function;
    // Connection lock: messages went into an empty queue from a caller that
    // held the lock; the notify function is still to be called.
    bool notify_due;
    bool opened;
    sys_thread_t thr_id;
    std::shared_ptr<CommThreadLink> thread_link;  // the running thread's (connection lock)
    volatile bool shutdown;
    dh_st* dh;  // owned (DH_free)
    unsigned char ivec[16];
    std::unique_ptr<SymmetricCipher> cipher;
    RT_ChunkInflater z_strm;  // one inflate stream per connection
    std::atomic<uint64_t> server_bytes_read;
    std::atomic<uint64_t> l_server_bytes_read;
    std::atomic<uint64_t> server_bytes_written;
    std::atomic<uint64_t> l_server_bytes_written;
    // Settings (any thread): messages queued for the application, and bytes
    // unsent to the server, past which reading pauses (at least 1).
    std::atomic<size_t> max_queued_messages;
    std::atomic<size_t> max_unsent_bytes;
    // Pauses so far: for a full message queue, and for unsent output.
    std::atomic<uint64_t> num_queue_pauses;
    std::atomic<uint64_t> num_output_pauses;
    // The thread's (connection lock held): the pauses under way, and the
    // last time the server took output bytes (seconds).
    bool queue_paused;
    bool output_paused;
    long last_output_time;
    // Set by a thread paused for the queue; the taker that brings the queue
    // down to half clears it and wakes the thread.
    std::atomic<bool> wake_on_take;
    // The process the communication thread was started in (a forked child
    // whose fork the thread itself made goes on with it: the child's); 0
    // while there is none. Written under the connection lock.
    std::atomic<pid_t> thread_pid;
    // The socket of the login attempt under way while it waits, when
    // server_sock shows none; none otherwise (connection lock).
    sys_socket_t attempt_sock;
    // Set by the fork's child hook when the child holds descriptors of the
    // parent's (the notify pair, a login attempt's or synchronous connect's
    // socket) and is not on the connection's own thread; forget_inherited
    // closes the child's copies and clears it.
    std::atomic<bool> descriptors_inherited;
    // The entry in the fork registry, linked for the connection's life, and
    // which of the four locks the fork under way took (bits).
    fork_registry::Entry fork_entry;
    unsigned fork_took;
};

}  // namespace vorn
