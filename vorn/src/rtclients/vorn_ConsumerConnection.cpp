// vorn_ConsumerConnection: the consumer connection's request and message
// queues, the stock of messages handed back for reuse, the notify pair
// between the application and the communication thread, open and close, the
// thread's main loop with its keepalive and idle timers, and the statistics
// line.
//
// Threads: the application's threads call the queue operations, open, close,
// getFD and the statistics hooks; the communication thread runs main_loop and
// holds the connection lock except while it waits or calls a hook (the
// notify function, the start and stop hooks). Must not: take the connection
// lock while a queue's mutex is held, call a hook with a lock held, or join
// the communication thread from itself or while it runs the notify function
// or its start hook (close lets it go instead), or in a forked child one of
// the parent's (vorn_ConsumerConnectionFork.cpp forgets it).
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"

#include <openssl/dh.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

#include "vorn/crypto/vorn_SymmetricCipher.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace vorn {

namespace {

const size_t kConnBufferSize = 512;
const int kNotifyReadPiece = 256;

long conn_now() { return static_cast<long>(std::time(nullptr)); }

// The connection whose notify function this thread runs, if any.
thread_local const ConsumerConnection* tls_notifying = nullptr;

// Runs the notify function, marked as inside it for in_notify_function. The
// mark goes with the call, thrown out of or returned from: a mark left
// behind would refuse every later disconnect of the consumer on this thread.
void conn_call_notify(const ConsumerConnection* conn, NtfyFxn fn, void* closure) {
    struct Mark {
        const ConsumerConnection* outer;
        ~Mark() { tls_notifying = outer; }
    } mark{tls_notifying};
    tls_notifying = conn;
    fn(closure);
}

// The DH interface is deprecated in OpenSSL 3 but is the one the login's
// exchange is written with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void conn_free_dh(dh_st*& dh) {
    if (dh != nullptr) DH_free(dh);
    dh = nullptr;
}
#pragma GCC diagnostic pop

}  // namespace

// ---- queues ----------------------------------------------------------------

void RequestQueue::clear() {
    std::list<RT_RequestRep*> gone;
    {
        ScopedLock<RequestQueue> guard(*this);
        gone.swap(list);
    }
    for (RT_RequestRep* r : gone) delete r;
}

bool MessageQueue::push_all(std::list<RT_Message*>& lst, size_t n) {
    ScopedLock<MessageQueue> guard(*this);
    m_list.splice(m_list.end(), lst);
    const bool was_empty = m_size == 0;
    m_size = m_size + n;
    return was_empty || std::exchange(m_owed, false);
}

void MessageQueue::push_bounded(std::list<RT_Message*>& lst, size_t limit) {
    ScopedLock<MessageQueue> guard(*this);
    const size_t room = limit > m_size ? limit - m_size : 0;
    const size_t n = std::min(room, lst.size());
    if (n == lst.size())
        m_list.splice(m_list.end(), lst);  // constant time
    else
        m_list.splice(m_list.end(), lst, lst.begin(), std::next(lst.begin(), long(n)));
    m_size = m_size + n;
}

void MessageQueue::pop_all(std::list<RT_Message*>& lst) {
    ScopedLock<MessageQueue> guard(*this);
    lst.splice(lst.end(), m_list);
    m_size = 0;
    m_owed = false;
}

size_t MessageQueue::pop_some(std::list<RT_Message*>& lst, size_t limit) {
    ScopedLock<MessageQueue> guard(*this);
    if (limit >= m_list.size()) {
        lst.splice(lst.end(), m_list);
    } else {
        auto end = m_list.begin();
        std::advance(end, static_cast<long>(limit));
        lst.splice(lst.end(), m_list, m_list.begin(), end);
    }
    m_size = m_list.size();
    if (m_size == 0) m_owed = false;
    return m_size;
}

bool MessageQueue::owe_notify(bool* first) {
    ScopedLock<MessageQueue> guard(*this);
    *first = false;
    if (m_list.empty()) return false;
    *first = !std::exchange(m_owed, true);
    return true;
}

bool MessageQueue::take_owed() {
    ScopedLock<MessageQueue> guard(*this);
    return std::exchange(m_owed, false) && !m_list.empty();
}

size_t MessageQueue::size() const {
    ScopedLock<MessageQueue> guard(*this);
    return m_size;
}

bool MessageQueue::empty() const {
    ScopedLock<MessageQueue> guard(*this);
    return m_list.empty();
}

void MessageQueue::clear() {
    std::list<RT_Message*> gone;
    pop_all(gone);
    for (RT_Message* m : gone) delete m;
}

// ---- notify pair -----------------------------------------------------------

void send_notify(sys_socket_t sock, unsigned char msg_num) {
    // No pair (none made yet, or a forked child's copies closed): nothing
    // waits on it, and the next open drains and makes it readable anew.
    if (sock == SYS_INVALID_SOCKET) return;
    int written = 0;
    const int rc = sys_write_socket(sock, &msg_num, 1, &written);
    if (rc != 0) VORN_ERROR("Could not send notify e:" << rc);
}

std::pair<unsigned long, unsigned long> drain_notify_sock(sys_socket_t sock) {
    unsigned long sum = 0;
    unsigned long count = 0;
    unsigned char buf[kNotifyReadPiece];
    for (;;) {
        int n = 0;
        const int rc = sys_read(sock, buf, kNotifyReadPiece, &n);
        if (rc != 0) {
            if (rc != 11) VORN_ERROR("RT: something strange is happening e:" << rc << " nb:" << n);
            break;
        }
        for (int i = 0; i < n; ++i) sum += buf[i];
        count += static_cast<unsigned long>(n);
    }
    return {sum, count};
}

// ---- construction ----------------------------------------------------------

ConsumerConnection::ConsumerConnection()
    : connect_retry_timer_param(15),
      max_idle_time_allowed_param(15),
      connect_wait_time_param(60),
      connect_retry_timer_curr(15),
      login_time_left(60),
      read_buff(kConnBufferSize),
      sock_in_buff(kConnBufferSize),
      write_buff(kConnBufferSize),
      sock_out_buff(kConnBufferSize),
      app_comm_sock(SYS_INVALID_SOCKET),
      thrd_comm_sock(SYS_INVALID_SOCKET),
      server_sock(SYS_INVALID_SOCKET),
      notify_function(nullptr),
      notify_function_closure(nullptr),
      thread_create_function(nullptr),
      thread_destroy_function(nullptr),
      notify_due(false),
      opened(false),
      thr_id(),
      shutdown(false),
      dh(nullptr),
      ivec(),
      server_bytes_read(0),
      l_server_bytes_read(0),
      server_bytes_written(0),
      l_server_bytes_written(0),
      max_queued_messages(DEFAULT_MAX_QUEUED_MESSAGES),
      max_unsent_bytes(DEFAULT_MAX_UNSENT_BYTES),
      num_queue_pauses(0),
      num_output_pauses(0),
      queue_paused(false),
      output_paused(false),
      last_output_time(0),
      wake_on_take(false),
      thread_pid(0),
      attempt_sock(SYS_INVALID_SOCKET),
      descriptors_inherited(false),
      fork_took(0) {
    track_forks();
}

ConsumerConnection::~ConsumerConnection() {
    // Destroyed inside its own notify function on this thread (the call a
    // disconnect owed, made on the application's thread): the mark goes with
    // it, so a connection made later at this address is not taken for one
    // inside its notify function.
    if (tls_notifying == this) tls_notifying = nullptr;
    close(false);
    {
        ScopedLock<ConsumerConnection> guard(*this);
        sys_close_socket(app_comm_sock);
        sys_close_socket(thrd_comm_sock);
        app_comm_sock = SYS_INVALID_SOCKET;
        thrd_comm_sock = SYS_INVALID_SOCKET;
        sys_close_socket(server_sock);
        server_sock = SYS_INVALID_SOCKET;
        connection_protocols.clear();
        set_current_connection(nullptr);
        conn_free_dh(dh);
        cipher.reset();
        for (RT_Message* m : spare_messages) delete m;
        spare_messages.clear();
    }
    // Not under the connection lock: a fork holds the registry's mutex while
    // it waits for that lock.
    fork_registry::remove(&fork_entry);
}

// ---- open and close --------------------------------------------------------

rt_errno ConsumerConnection::open(bool async, RT_Message* auth_mesg) {
    forget_inherited();
    ScopedLock<ConsumerConnection> guard(*this);
    if (opened) return RT_NO_ERROR;
    if (connection_protocols.empty()) {
        VORN_ERROR("RT: ConsumerConnection::open() no host name assigned");
        return RT_E_INVAL;
    }
    if (app_comm_sock == SYS_INVALID_SOCKET) {
        const int rc = sys_tcp_pipe_open(&app_comm_sock, &thrd_comm_sock, false, SYS_CLOSE_ON_EXEC);
        if (rc != 0) {
            VORN_ERROR("RT: ConsumerConnection(), Error creating TCP pipe e: " << rc);
            app_comm_sock = SYS_INVALID_SOCKET;
            thrd_comm_sock = SYS_INVALID_SOCKET;
            return static_cast<rt_errno>(rc);
        }
    }
    drain_notify_sock(thrd_comm_sock);
    drain_notify_sock(app_comm_sock);
    // A disconnect(true)'s DISCONNECTED may still be queued: an asynchronous
    // connect writes nothing more before a push into an empty queue.
    readable_while_queued();

    if (async) {
        connect_retry_timer_curr = 0;
    } else {
        guard.unlock();
        const int rc = connect(auth_mesg);
        if (rc != 0) return static_cast<rt_errno>(rc);
        guard.lock();
        connect_retry_timer_curr = connect_retry_timer_param;
    }

    thread_link = std::make_shared<CommThreadLink>();
    const int rc = sys_thread_create(&thr_id, &ConsumerConnection::comm_thread_start_fxn, this);
    if (rc != 0) {
        thread_link.reset();
        VORN_ERROR("ConsumerConnection: error creating communication thread e:" << rc);
        if (!async) {
            sys_close_socket(server_sock);
            server_sock = SYS_INVALID_SOCKET;
        }
        return static_cast<rt_errno>(rc);
    }
    thread_pid = ::getpid();
    opened = true;
    return RT_NO_ERROR;
}

rt_errno ConsumerConnection::close(bool wakeup_dispatch) {
    if (forget_inherited()) return RT_NO_ERROR;
    std::shared_ptr<CommThreadLink> link;
    sys_thread_t thread;
    // A thread inside the notify function or its start hook is not waited
    // for: either may wait for a lock this caller holds (vorn_global_lock_r,
    // the consumer's mutex). Nor is the thread itself (its notify function or
    // hook destroying the consumer). Either is let go: it ends touching only
    // its link. Otherwise the thread is joined: it needs the connection lock
    // (released here), the queues' mutexes (leaves) and the logger, and the
    // closing flag keeps it from starting a notify call or its start hook;
    // what it still runs of the application's is the thread stop hook, which
    // must not wait for a lock the closing caller holds.
    bool let_go;
    {
        ScopedLock<ConsumerConnection> guard(*this);
        if (!opened) return RT_NO_ERROR;
        shutdown = true;
        send_notify(app_comm_sock, 0);
        if (wakeup_dispatch) send_notify(thrd_comm_sock, 0);
        link = thread_link;
        thread = thr_id;
        std::lock_guard<std::mutex> g(link->mx);
        link->closing = true;
        link->let_go = link->in_notify || pthread_equal(thread, pthread_self());
        let_go = link->let_go;
        // A thread let go in a login attempt's notify call closes the
        // attempt's socket itself: no longer the connection's, in the same
        // step, so that a fork's child never closes its number once reused.
        if (let_go) attempt_sock = SYS_INVALID_SOCKET;
    }
    if (let_go)
        sys_thread_detach(thread);
    else
        sys_thread_join(thread, nullptr);

    ScopedLock<ConsumerConnection> guard(*this);
    reset_after_thread();
    drain_notify_sock(thrd_comm_sock);
    drain_notify_sock(app_comm_sock);
    return RT_NO_ERROR;
}

void ConsumerConnection::reset_after_thread() {
    thread_link.reset();
    thread_pid = 0;
    notify_due = false;
    disconnect();
    messages.clear();
    requests.clear();
    opened = false;
    shutdown = false;
    connect_retry_timer_curr = connect_retry_timer_param;
    conn_free_dh(dh);
    cipher.reset();
    std::memset(ivec, 0, sizeof(ivec));
}

sys_socket_t ConsumerConnection::getFD() {
    ScopedLock<ConsumerConnection> guard(*this);
    return app_comm_sock;
}

NtfyFxn ConsumerConnection::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                NtfyFxn thread_create_fxn,
                                                NtfyFxn thread_destroy_fxn, void** old_closure) {
    // The queue's mutex only: the communication thread never holds it while
    // it calls a hook, so a hook may switch the hooks itself.
    ScopedLock<MessageQueue> queue_guard(messages);
    const NtfyFxn previous = notify_function;
    if (old_closure != nullptr) *old_closure = notify_function_closure;
    notify_function = notify_fxn;
    notify_function_closure = closure;
    thread_create_function = thread_create_fxn;
    thread_destroy_function = thread_destroy_fxn;
    return previous;
}

// ---- requests and messages -------------------------------------------------

void ConsumerConnection::add_request(const RT_RequestRep* req) {
    RT_RequestRep* copy = new RT_RequestRep(*req);
    ScopedLock<RequestQueue> guard(requests);
    const bool was_empty = requests.list.empty();
    requests.list.push_back(copy);
    if (was_empty) send_notify(app_comm_sock, 0);
}

void ConsumerConnection::add_requests(std::list<RT_RequestRep*>& reqs) {
    bool was_empty;
    {
        ScopedLock<RequestQueue> guard(requests);
        was_empty = requests.list.empty();
        requests.list.splice(requests.list.end(), reqs);
    }
    if (was_empty) send_notify(app_comm_sock, 0);
}

void ConsumerConnection::add_cancel(int tag) {
    RT_RequestRep* cancel = new RT_RequestRep;
    cancel->tag = tag;
    cancel->type = RT_Request::REQUEST_TYPE_CANCEL;
    cancel->symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
    ScopedLock<RequestQueue> guard(requests);
    const bool was_empty = requests.list.empty();
    requests.list.push_back(cancel);
    if (was_empty) send_notify(app_comm_sock, 0);
}

namespace {

// Queues the messages and writes the notify byte when the queue was empty;
// true then (the notify function is due).
bool conn_queue_messages(MessageQueue& messages, sys_socket_t sock,
                         std::list<RT_Message*>& msg_list, size_t num_msgs) {
    if (num_msgs == 0) return false;
    if (!messages.push_all(msg_list, num_msgs)) return false;
    send_notify(sock, 1);  // 1 however many: a count would wrap to 0
    return true;
}

}  // namespace

void NotifyCall::run() const {
    if (fn != nullptr) conn_call_notify(conn, fn, closure);
}

NotifyCall ConsumerConnection::notify_call() {
    ScopedLock<MessageQueue> guard(messages);
    return NotifyCall{this, notify_function, notify_function_closure};
}

void ConsumerConnection::push_messages_and_notify(std::list<RT_Message*>& msg_list,
                                                  size_t num_msgs) {
    if (conn_queue_messages(messages, thrd_comm_sock, msg_list, num_msgs)) notify_call().run();
}

bool ConsumerConnection::post_control_msg_deferred(RT_Message* msg) {
    std::list<RT_Message*> one(1, msg);
    return conn_queue_messages(messages, thrd_comm_sock, one, 1);
}

void ConsumerConnection::push_messages_locked(std::list<RT_Message*>& msg_list, size_t num_msgs) {
    if (conn_queue_messages(messages, thrd_comm_sock, msg_list, num_msgs)) notify_due = true;
}

void ConsumerConnection::post_control_msg_locked(RT_Message* msg) {
    std::list<RT_Message*> one(1, msg);
    push_messages_locked(one, 1);
}

bool ConsumerConnection::in_notify_function() const { return tls_notifying == this; }

bool ConsumerConnection::hand_over_on_notify_return(void (*fn)(void*), void* arg) {
    // Only the communication thread runs the function with a link; on an
    // application thread (the call a disconnect(true) owed, made after the
    // consumer's mutex is released) there is nothing to hand the engine to:
    // the caller destroys it there.
    if (!in_notify_function()) return false;
    std::shared_ptr<CommThreadLink> link;
    {
        ScopedLock<ConsumerConnection> guard(*this);
        // Closed meanwhile (the thread let go): the caller frees at once.
        if (!opened || !pthread_equal(thr_id, pthread_self())) return false;
        link = thread_link;
    }
    set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> g(link->mx);
    link->free_fn = fn;
    link->free_arg = arg;
    return true;
}

bool ConsumerConnection::notify_from_thread(const std::shared_ptr<CommThreadLink>& link) {
    const NotifyCall call = notify_call();
    if (call.fn == nullptr) return true;
    {
        std::lock_guard<std::mutex> g(link->mx);
        if (link->closing) return !link->let_go;
        link->in_notify = true;
    }
    call.run();
    // From here on the connection may be gone (let go, or handed over): only
    // the link is touched until it says the thread is still held.
    void (*free_fn)(void*) = nullptr;
    void* free_arg = nullptr;
    {
        std::lock_guard<std::mutex> g(link->mx);
        link->in_notify = false;
        if (!link->let_go && link->free_fn == nullptr) return true;
        free_fn = link->free_fn;
        free_arg = link->free_arg;
        link->free_fn = nullptr;
    }
    // Frees the owner, whose destruction closes this connection from its own
    // thread: the thread is let go there and ends.
    if (free_fn != nullptr) free_fn(free_arg);
    return false;
}

void ConsumerConnection::leave_queued(bool readable) {
    bool first = false;
    if (!messages.owe_notify(&first)) return;
    if (readable) send_notify(thrd_comm_sock, 0);
    // Wakes the thread for the call; a byte no thread reads (a closed
    // connection) is drained by the next open, whose thread makes the call.
    if (first && app_comm_sock != SYS_INVALID_SOCKET) send_notify(app_comm_sock, 0);
}

void ConsumerConnection::readable_while_queued() {
    if (!messages.empty()) send_notify(thrd_comm_sock, 0);
}

bool ConsumerConnection::take_notify_due() {
    const bool owed = messages.take_owed();
    if (owed) send_notify(thrd_comm_sock, 0);
    return std::exchange(notify_due, false) || owed;
}

size_t ConsumerConnection::take_messages(std::list<RT_Message*>& lst, size_t limit) {
    const size_t left = messages.pop_some(lst, limit);
    if (left <= max_queued_messages.load() / 2 && wake_on_take.load() &&
        wake_on_take.exchange(false))
        send_notify(app_comm_sock, 0);
    return left;
}

void ConsumerConnection::recycle_messages(std::list<RT_Message*>& lst) {
    recycled.push_bounded(lst, RECYCLE_LIMIT);
    for (RT_Message* m : lst) delete m;
    lst.clear();
}

void ConsumerConnection::post_control_msg(RT_Message* msg) {
    std::list<RT_Message*> one(1, msg);
    push_messages_and_notify(one, 1);
}

RT_Message* ConsumerConnection::make_control_msg(const char* msg, rt_errno err,
                                                 const char* e_desc) {
    RT_Message* m = new RT_Message;
    m->set_tag(0);
    m->set_key(msg);
    if (err != RT_NO_ERROR) m->set_error(err, e_desc ? e_desc : "");
    return m;
}

void ConsumerConnection::drain_notify() {
    ScopedLock<ConsumerConnection> guard(*this);
    if (app_comm_sock != SYS_INVALID_SOCKET) drain_notify_sock(app_comm_sock);
}

// ---- connection state ------------------------------------------------------

int ConsumerConnection::disconnect() {
    sys_close_socket(server_sock);
    server_sock = SYS_INVALID_SOCKET;
    read_buff.clear();
    sock_in_buff.clear();
    write_buff.clear();
    sock_out_buff.clear();
    output_paused = false;
    // A fresh stream, so that nothing of this connection's compressed input
    // reaches the next one.
    const int end_rc = z_strm.end();
    if (end_rc != Z_OK && !shutdown) VORN_ERROR("inflateEnd failed; e: " << end_rc);
    z_strm.reset();
    return 0;
}

void ConsumerConnection::set_current_connection(std::unique_ptr<RT_ConnectionProtocol> entry) {
    std::shared_ptr<const std::string> host;
    if (entry) host = std::make_shared<const std::string>(entry->host);
    current_connection = std::move(entry);
    std::atomic_store(&stats_host, std::move(host));
}

void ConsumerConnection::prevent_future_reconnection() {
    if (current_connection) current_connection->user.clear();
    for (auto& entry : connection_protocols) entry->user.clear();
}

bool ConsumerConnection::update_read_pauses() {
    // The wish for a wake-up comes before the look at the queue, so that a
    // taker that empties it meanwhile sees the wish.
    wake_on_take.store(true);
    const size_t queued = messages.size();
    const size_t max_queued = std::max<size_t>(max_queued_messages.load(), 1);
    if (!queue_paused && queued >= max_queued) {
        queue_paused = true;
        const uint64_t n = ++num_queue_pauses;
        VORN_WARN("RT: " << queued << " messages wait for dispatch; reading from the server "
                         << "paused until the application takes half of them (pause " << n << ")");
    } else if (queue_paused && queued <= max_queued / 2) {
        queue_paused = false;
    }
    if (!queue_paused) wake_on_take.store(false);

    const size_t unsent = unsent_bytes();
    const size_t max_unsent = std::max<size_t>(max_unsent_bytes.load(), 1);
    if (!output_paused && unsent > max_unsent) {
        output_paused = true;
        last_output_time = conn_now();
        const uint64_t n = ++num_output_pauses;
        VORN_WARN("RT: " << unsent << " bytes wait for the server; reading from it paused until "
                         << "it takes half of them (pause " << n << ")");
    } else if (output_paused && unsent <= max_unsent / 2) {
        output_paused = false;
    }
    return !queue_paused && !output_paused;
}

// ---- statistics ------------------------------------------------------------

// Takes no lock (see stats_host): it runs under vorn_global_lock_r, which
// the notify function may wait for while the thread holds the connection
// lock.
void ConsumerConnection::on_print_stats(std::ostream& os, long, int delta) {
    const std::shared_ptr<const std::string> host = std::atomic_load(&stats_host);
    const sys_socket_t fd = server_sock.load();
    const uint64_t rd = server_bytes_read.load();
    const uint64_t wr = server_bytes_written.load();
    const uint64_t lrd = l_server_bytes_read.load();
    const uint64_t lwr = l_server_bytes_written.load();
    os << "host=" << (host ? *host : std::string()) << " fd=" << static_cast<uint32_t>(fd)
       << " read=" << rd << " written=" << wr
       << " bps(R/W)= " << static_cast<double>(rd - lrd) * 8 / delta << "/"
       << static_cast<double>(wr - lwr) * 8 / delta << "\n";
    l_server_bytes_read.store(rd);
    l_server_bytes_written.store(wr);
}

void ConsumerConnection::on_clear_stats(long) {
    server_bytes_read.store(0);
    l_server_bytes_read.store(0);
    server_bytes_written.store(0);
    l_server_bytes_written.store(0);
}

// ---- the communication thread ----------------------------------------------

unsigned ConsumerConnection::comm_thread_start_fxn(void* arg) {
    return static_cast<ConsumerConnection*>(arg)->main_loop();
}

namespace {

// Whether close let the thread go.
bool conn_let_go(const std::shared_ptr<CommThreadLink>& link) {
    std::lock_guard<std::mutex> g(link->mx);
    return link->let_go;
}

}  // namespace

unsigned ConsumerConnection::main_loop() {
    ScopedLock<ConsumerConnection> guard(*this);
    const std::shared_ptr<CommThreadLink> link = thread_link;  // the thread's own share
    const long idle_limit = 4L * max_idle_time_allowed_param;
    const int wait_ms = max_idle_time_allowed_param * 1000;
    sys_poll_sock_t socks[2];
    socks[0].sock = thrd_comm_sock;
    socks[0].events = SYS_POLL_READ;
    long last_read = conn_now();
    bool first_cycle = server_sock == SYS_INVALID_SOCKET;
    NtfyFxn hook;
    void* closure;
    {
        ScopedLock<MessageQueue> queue_guard(messages);
        hook = thread_create_function;
        closure = notify_function_closure;
    }
    // The hooks run without the connection lock, as the notify function does;
    // close lets the thread go while the start hook runs. A start hook not
    // begun when close began is not run, nor then the stop hook.
    guard.unlock();
    bool skipped_start = false;
    if (hook != nullptr) {
        {
            std::lock_guard<std::mutex> g(link->mx);
            skipped_start = link->closing;
            link->in_notify = !skipped_start;
        }
        if (!skipped_start) hook(closure);
        std::lock_guard<std::mutex> g(link->mx);
        link->in_notify = false;
    }
    if (conn_let_go(link)) return 0;  // let go during the hook, or the hook closed the connection
    guard.lock();

    while (!shutdown) {
        if (server_sock == SYS_INVALID_SOCKET) {
            const bool due = take_notify_due();
            guard.unlock();
            if (due && !notify_from_thread(link)) return 0;
            if (!connect_loop(first_cycle, link)) return 0;
            guard.lock();
            if (shutdown) break;
            first_cycle = false;
            last_read = conn_now();
            if (server_sock == SYS_INVALID_SOCKET) continue;
        }
        // Frames left over from the login's reads, or held back while the
        // queue was full, are handed on before the thread waits again.
        if (disconnect_on_error(read_buffered_frames(), "Error during read")) continue;
        // Requests wait in their queue while the server takes no output.
        if (!output_paused && write_all_requests() < 0) continue;

        const bool reading = update_read_pauses();
        const bool write_flag = !sock_out_buff.empty();
        socks[0].events_ready = 0;
        socks[1].sock = server_sock;
        socks[1].events =
            static_cast<short>((reading ? SYS_POLL_READ : 0) | (write_flag ? SYS_POLL_WRITE : 0));
        socks[1].events_ready = 0;
        int nready = 0;
        // A call a dispatch owes wakes the thread here (a 0 byte on its end)
        // and is made with no lock held. The dispatching thread may hold
        // vorn_global_lock_r and the consumer's mutex while it writes that
        // byte; this thread takes neither, and the dispatch waits for nothing.
        const bool due = take_notify_due();
        guard.unlock();
        if (due && !notify_from_thread(link)) return 0;
        const int rc = sys_poll(socks, 2, &nready, wait_ms);
        guard.lock();
        if (shutdown) break;

        const long now = conn_now();
        // A failed socket is read (and dropped) while reading pauses too.
        if (!reading && (socks[1].events_ready & ~SYS_POLL_WRITE) != 0)
            socks[1].events_ready = static_cast<short>(socks[1].events_ready | SYS_POLL_READ);
        if (rc != 0) {
            if (rc != 4) VORN_ERROR("RT: ConsumerConnection sys_poll() failed e:" << rc);
        } else if (!error_processing_ready_events(nready, socks, now, write_flag, &last_read)) {
            if (output_paused) {
                // Only the server taking output counts: without it for the
                // idle limit the connection goes, to be made again later.
                if (now >= std::max(last_read, last_output_time) + idle_limit) {
                    VORN_ERROR("RT: server not reading: " << unsent_bytes() << " bytes unsent for "
                                                          << idle_limit << " s");
                    disconnect_on_error(110, "server not reading");
                }
            } else if (queue_paused) {
                last_read = now;  // the server is not idle: the application is slow
            } else if (now >= last_read + idle_limit) {
                disconnect_on_error(110, "Idle Connection Timeout");
            } else if (now >= last_read + max_idle_time_allowed_param) {
                disconnect_on_error(write_keepalive_request(), "Error during KA write");
            }
        }
    }
    {
        ScopedLock<MessageQueue> queue_guard(messages);
        hook = thread_destroy_function;
        closure = notify_function_closure;
    }
    guard.unlock();
    if (hook != nullptr && !skipped_start && !conn_let_go(link)) hook(closure);
    return 0;
}

}  // namespace vorn
