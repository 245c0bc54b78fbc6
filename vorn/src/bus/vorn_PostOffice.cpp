// The control bus: the process-wide bus state, subscriptions, sending, the
// reader thread "vorn_PostOffice", the automatic answers and the owner loop's
// dispatch.
//
// Owns: the state (built in place in static storage on first use, never
// destroyed at exit, ended only by shutdown plus the last unsubscribe), the
// bus socket, the notify socket, and the heap copies handed to the detached
// delivery threads of thread-safe subscriptions.
// Threads: callers of the public operations, the reader thread, delivery
// threads, and the owner thread in dispatch(). Everything in the state is
// read and written under vorn_global_lock_r; whether a subscription is still
// live is written under it and read by its delivery threads without it.
// Processes: a forked child drops its copies of the parent's sockets and
// queue at its first bus call and brings a bus of its own up.
// Must not: wait for the reader or for a delivery thread (a caller may hold
// vorn_global_lock_r in any way, and the reader needs it); let a delivery
// thread take the bus lock (dispatch holds it through callbacks that may wait
// for a thread-safe one); hold the bus lock while waiting in a receive; close
// the bus socket while a reader may still receive on it; accept datagrams
// from outside the loopback network; log text received from the bus without
// escaping its control bytes.
#include "vorn/bus/vorn_PostOffice.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <list>
#include <memory>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "vorn/bus/internal/vorn_PostOfficeMessage.h"
#include "vorn/bus/internal/vorn_PostOfficeTestHook.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/sys/vorn_sys_udp.h"
#include "vorn/text/vorn_HexDump.h"
#include "vorn/text/vorn_StringUtils.h"
#include "vorn/text/vorn_SubjectPattern.h"

namespace vorn {

namespace postoffice {
std::atomic<void (*)()> g_before_delivery_live_check{nullptr};
}  // namespace postoffice

int PostOffice::listen_mcast_ip = static_cast<int>(0xE0004C1Eu);  // 224.0.76.30
int PostOffice::listen_port = 30256;

namespace {

using postoffice::Message;

void bus_lock() { pthread_mutex_lock(&vorn_global_lock_r); }

void bus_unlock() { pthread_mutex_unlock(&vorn_global_lock_r); }

// Holds the bus lock from construction to unlock() or scope end.
class BusGuard {
public:
    BusGuard() { bus_lock(); }
    ~BusGuard() {
        if (m_held) bus_unlock();
    }
    BusGuard(const BusGuard&) = delete;
    BusGuard& operator=(const BusGuard&) = delete;
    void lock() {
        bus_lock();
        m_held = true;
    }
    void unlock() {
        bus_unlock();
        m_held = false;
    }

private:
    bool m_held = true;
};

const char* const k_reply_ack = "%REPLY.ACK.";
const char* const k_reply_nak = "%REPLY.NAK.";

// What a subscription shares with its deliveries, which nobody waits for:
// whether it is still live (cleared under the bus lock, read by a delivery
// thread without it), so that a delivery that starts after it ended does
// nothing, and, for a MailBox, the box's callback
// object. The bus owns that object from the subscription on and it goes with
// the last holder, so that a delivery still running when the box is cleared
// or destroyed never calls into freed memory.
struct SubToken {
    std::atomic<bool> live{true};
    PostOffice::MessageVirtualCB* mail = nullptr;
    SubToken() = default;
    SubToken(const SubToken&) = delete;
    SubToken& operator=(const SubToken&) = delete;
    ~SubToken() { delete mail; }
};

struct SubEntry {
    unsigned int sid;
    std::string subject;
    std::string help;
    PostOffice::MessageCB cb;
    void* closure;
    bool mtsafe;
    bool sends_reply;
    std::shared_ptr<SubToken> token;
};

struct Callback {
    unsigned int sid;
    PostOffice::MessageCB cb;
    void* closure;
    bool mtsafe;
    std::string from;
    std::string subj;
    std::string body;
    std::shared_ptr<SubToken> token;
};

void run_delivery(const Callback& c) {
    if (c.token->mail != nullptr)
        c.token->mail->onMessage(c.from, c.subj, c.body);
    else
        c.cb(c.sid, c.from, c.subj, c.body, c.closure);
}

typedef std::list<SubEntry> SubList;

struct PostOfficeImpl {
    std::string app_name;
    sys_socket_t in_sock = SYS_INVALID_SOCKET;
    sys_socket_t notify_sock = SYS_INVALID_SOCKET;
    sys_thread_t thr_id = 0;
    // Process that started the last reader (a forked child has none).
    int reader_pid = 0;
    // Process that opened the bus socket or the notify socket; 0 while it has
    // opened neither. Another process is a forked child (leave_parents_bus).
    int sock_pid = 0;
    // The child's bus is brought up at its first bus call, as the parent's was.
    bool bring_up_after_fork = false;
    // Generation of the reader that serves in_sock; a reader whose
    // generation is no longer current has been retired and leaves.
    unsigned int reader_gen = 0;
    // Generation of the reader waiting in its receive on in_sock with the
    // lock released; 0 when none is.
    unsigned int recv_gen = 0;
    bool app_name_set = false;
    bool handle_internal = true;
    unsigned short port = 0;
    unsigned short notify_port = 0;
    int pid = 0;
    int num_notify_msgs = 0;
    unsigned int mcast_ip = 0;
    SubList subs;
    std::list<Callback> sync_cbs;
    std::vector<SubList::iterator> subs_by_id;
    std::vector<int> free_ids;

    void check_pid();
    void leave_parents_bus();
    void bring_up_after_leaving();
    int open_socket();
    int start_thread();
    int bring_up();
    void retire_socket();
    int send_message(const Message& msg);
    void send_dummy_data();
    void send_answer(const Message& msg, const char* subject_prefix, const std::string& body);
    void send_nak(const Message& msg, const char* body) {
        send_answer(msg, k_reply_nak, body ? body : "");
    }
    void handle_internal_message(const Message& msg);
    void deliver(const Message& msg);
    void start_delivery(const Callback& cb, const Message& msg);
    void notify();
};

alignas(PostOfficeImpl) unsigned char s_storage[sizeof(PostOfficeImpl)];
PostOfficeImpl* s_impl = nullptr;
bool s_post_office_shutdown = false;

// Called with the bus lock held. In a forked child, the first call leaves
// the parent's bus and, with `bring_up`, brings one of the child's own up
// (see bring_up_after_leaving).
PostOfficeImpl* getPostOfficeImpl(bool bring_up = true) {
    if (s_impl == nullptr) {
        if (s_post_office_shutdown) return nullptr;
        s_impl = new (s_storage) PostOfficeImpl();
        s_impl->check_pid();
    }
    s_impl->leave_parents_bus();
    if (bring_up) s_impl->bring_up_after_leaving();
    return s_impl;
}

void cleanup_post_office() {
    s_impl->retire_socket();
    if (s_impl->notify_sock != SYS_INVALID_SOCKET) sys_close_socket(s_impl->notify_sock);
    s_impl->~PostOfficeImpl();
    s_impl = nullptr;
}

unsigned int read_socket_loop(void*);
unsigned int start_cb(void* arg);

void PostOfficeImpl::check_pid() {
    int current = static_cast<int>(getpid());
    if (current == pid) return;
    pid = current;
    if (app_name_set) return;
    char name[64];
    snprintf(name, sizeof name, "?%iunknown%i?", pid, static_cast<int>(time(nullptr)));
    app_name = name;
}

// A forked child has copies of the parent's sockets but not its reader: the
// parent's reader would read what is addressed to the child, and the parent's
// notify packets would wake the child's loop. The child closes its copies
// (closing, unlike shutdown(), leaves the parent's socket as it is), drops
// the queued deliveries, which are the parent's to run, and keeps the
// subscriptions, which are its own too. Runs in the child's first bus call,
// not in a fork handler.
void PostOfficeImpl::leave_parents_bus() {
    const int current = static_cast<int>(getpid());
    if (sock_pid == 0 || sock_pid == current) return;
    sock_pid = 0;
    if (in_sock != SYS_INVALID_SOCKET) {
        sys_close_socket(in_sock);
        in_sock = SYS_INVALID_SOCKET;
        bring_up_after_fork = !s_post_office_shutdown;
    }
    if (notify_sock != SYS_INVALID_SOCKET) {
        sys_close_socket(notify_sock);
        notify_sock = SYS_INVALID_SOCKET;
        notify_port = 0;
    }
    sync_cbs.clear();
    ++reader_gen;
    recv_gen = 0;
    thr_id = 0;
    reader_pid = 0;
}

// A child whose parent's bus was up brings its own up: a failure is logged
// and the next bus call tries again.
void PostOfficeImpl::bring_up_after_leaving() {
    if (bring_up_after_fork && bring_up() == 0) bring_up_after_fork = false;
}

int PostOfficeImpl::open_socket() {
    unsigned short p = static_cast<unsigned short>(PostOffice::listen_port);
    unsigned int g = static_cast<unsigned int>(PostOffice::listen_mcast_ip);
    sys_socket_t s = SYS_INVALID_SOCKET;
    int e = sys_udp_open(&s, p, true, SYS_CLOSE_ON_EXEC);
    if (e != 0) {
        VORN_ERROR("PostOffice: unable to open udp port " << p << " E:" << e);
        return e;
    }
    if (g != 0) {
        if ((e = sys_mcast_join(s, g, SYS_LOCALHOST)) != 0) {
            VORN_ERROR("PostOffice: unable to join mcast address " << ip_address(g, p)
                                                                   << " e:" << e);
        } else if ((e = sys_so_set_ttl(s, 0)) != 0) {
            VORN_WARN("PostOffice: setsockopt unable to set ttl. E:" << e);
        } else if ((e = sys_so_set_mcast_if(s, SYS_LOCALHOST)) != 0) {
            VORN_ERROR("PostOffice unable to send on localhost interface e:" << e);
        }
        if (e != 0) {
            sys_close_socket(s);
            return e;
        }
    }
    in_sock = s;
    sock_pid = static_cast<int>(getpid());
    mcast_ip = g;
    port = p;
    return 0;
}

// The reader is detached and never joined: it leaves by itself once its
// socket was retired or failed, or the bus was shut down.
int PostOfficeImpl::start_thread() {
    sys_thread_t t;
    const unsigned int gen = ++reader_gen;
    int e = sys_thread_create(&t, read_socket_loop,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(gen)));
    if (e != 0) {
        VORN_ERROR("PostOffice: start_thread() E:" << e);
        sys_close_socket(in_sock);
        in_sock = SYS_INVALID_SOCKET;
        return e;
    }
    // The reader waits for the bus lock, which the caller holds, before it
    // does anything: it is still there to be named.
    sys_thread_setname(t, "vorn_PostOffice");
    thr_id = t;
    reader_pid = static_cast<int>(getpid());
    int d = sys_thread_detach(t);
    if (d != 0) VORN_WARN("PostOffice: ThreadDetach E:" << d);
    return 0;
}

// Takes the bus socket out of service without waiting for anything (the
// caller may hold vorn_global_lock_r any number of times and in any way).
// The reader holds the lock at every moment but its receive, so with the lock
// held here it is either waiting in that receive or not reading this socket
// at all (not started yet, ended, the caller itself, or a forked child's
// parent's reader). A receiving reader is woken and closes the socket itself
// when it has the lock again: a descriptor closed under a receive could be
// reused by another socket and read from. Otherwise the socket is closed here.
// Called with the lock held.
void PostOfficeImpl::retire_socket() {
    const sys_socket_t s = in_sock;
    if (s == SYS_INVALID_SOCKET) return;
    in_sock = SYS_INVALID_SOCKET;
    const bool receiving =
        recv_gen != 0 && recv_gen == reader_gen && reader_pid == static_cast<int>(getpid());
    ++reader_gen;
    recv_gen = 0;
    if (receiving)
        // Wakes the receive (on a UDP socket the call reports ENOTCONN but
        // shuts the receiving side all the same).
        ::shutdown(s, SHUT_RD);
    else
        sys_close_socket(s);
}

int PostOfficeImpl::bring_up() {
    if (in_sock != SYS_INVALID_SOCKET) return 0;
    int e = open_socket();
    return e != 0 ? e : start_thread();
}

int PostOfficeImpl::send_message(const Message& msg) {
    unsigned char buf[Message::MAX_SIZE];
    int n = 0;
    if (msg.encode(buf, sizeof buf, &n) != 0) return -1;
    int sent = 0;
    int e = sys_sendto(in_sock, buf, n, &sent, mcast_ip, port);
    VORN_DEB_SUBJ(DEB_OUTPUT, "POSTOFFICE",
                  "post() sock: " << in_sock << " ip: " << mcast_ip << " port:" << port
                                  << " E:" << e << " sz:" << sent
                                  << " data=" << hex_dump(buf, static_cast<size_t>(n)));
    if (e != 0)
        VORN_ERROR("PostOffice::sendto E:" << e << " Msg->"
                                           << hex_dump(buf, static_cast<size_t>(n)));
    return e;
}

void PostOfficeImpl::send_dummy_data() {
    check_pid();
    Message msg;
    msg.dest_app = msg.src_app = app_name;
    msg.dest_pid = msg.src_pid = std::to_string(pid);
    msg.subject = "_PING";
    unsigned char buf[Message::MAX_SIZE];
    int n = 0;
    int sent = 0;
    if (msg.encode(buf, sizeof buf, &n) == 0) sys_sendto(in_sock, buf, n, &sent, mcast_ip, port);
}

// An answer of the bus itself: the address pairs of `msg` swapped, so that it
// goes back to the sender from the address the request was sent to.
void PostOfficeImpl::send_answer(const Message& msg, const char* subject_prefix,
                                 const std::string& body) {
    Message a;
    a.dest_app = msg.src_app;
    a.dest_pid = msg.src_pid;
    a.src_app = msg.dest_app;
    a.src_pid = msg.dest_pid;
    a.subject = subject_prefix + msg.subject;
    a.body = body;
    send_message(a);
}

// A log line may reach a sink that calls the bus (the lock is recursive): it
// may end a subscription, or the whole state. So the subscriptions are read
// whole before the first line, and the state is looked up again after it.
void PostOfficeImpl::handle_internal_message(const Message& msg) {
    if (!handle_internal) return;
    std::ostringstream answer;
    if (msg.subject == "_HELP") {
        answer << "Application [" << app_name << "] with pid [" << pid
               << "] subscribed to subjects: \n";
        std::vector<std::string> lines;
        for (const SubEntry& s : subs) {
            const char* reply = s.sends_reply ? "true" : "false";
            const char* mt = s.mtsafe ? "true>" : "false>";
            answer << std::left << std::setw(20) << s.subject << " <reply: " << reply
                   << " mt: " << mt << "\n"
                   << s.help << "\n";
            std::ostringstream line;
            line << "PO:" << std::left << std::setw(15) << s.subject << " <reply: " << reply
                 << " mt: " << mt << "\n"
                 << s.help;
            lines.push_back(line.str());
        }
        for (const std::string& line : lines) VORN_INFO(line);
    } else if (msg.subject == "_HEARTBEAT") {
        answer << "I am alive\n";
    } else {
        std::string text = "PO: Unknown internal message: " + msg.subject + "," + msg.body +
                           " from " + msg.src_pid + ":" + msg.src_app;
        VORN_WARN(escape_control_chars(text));
        answer << text << "\n";
    }
    if (s_impl != this) return;  // ended by a line just logged
    send_answer(msg, k_reply_ack, answer.str());
}

void PostOfficeImpl::start_delivery(const Callback& cb, const Message& msg) {
    Callback* copy = new Callback(cb);
    sys_thread_t t;
    int e = sys_thread_create(&t, start_cb, copy);
    if (e != 0) {
        VORN_ERROR("Thread create error: "
                   << e << ", Msg: ("
                   << escape_control_chars(cb.from + "[" + cb.subj + "] " + cb.body) << ")");
        delete copy;
        if (msg.subject.empty() || msg.subject[0] != '%')
            send_nak(msg, "ERROR: Could not create dispatch thread");
        return;
    }
    int d = sys_thread_detach(t);
    if (d != 0) VORN_WARN("ThreadDetach E:" << d);
}

// One accepted, normalised datagram. The matches are taken before anything
// is logged or sent (see handle_internal_message): one whose subscription a
// sink ended meanwhile gets nothing, and nothing more is done once a sink
// ended the state.
void PostOfficeImpl::deliver(const Message& msg) {
    if (!msg.subject.empty() && msg.subject[0] == '_') {
        handle_internal_message(msg);
        return;
    }
    const bool is_reply = !msg.subject.empty() && msg.subject[0] == '%';
    const std::string from = msg.src_pid + ":" + msg.src_app;
    std::vector<std::pair<Callback, bool>> matches;  // with sends_reply
    for (const SubEntry& s : subs) {
        if (!subjcmp(msg.subject.c_str(), s.subject.c_str())) continue;
        matches.emplace_back(
            Callback{s.sid, s.cb, s.closure, s.mtsafe, from, msg.subject, msg.body, s.token},
            s.sends_reply);
    }
    for (std::pair<Callback, bool>& m : matches) {
        if (s_impl != this) return;
        Callback& cb = m.first;
        if (!cb.token->live.load(std::memory_order_relaxed)) continue;
        if (cb.mtsafe)
            start_delivery(cb, msg);
        else
            sync_cbs.push_back(std::move(cb));
        if (!m.second && !is_reply && s_impl == this) send_nak(msg, nullptr);
    }
    if (matches.empty() && !is_reply) send_nak(msg, "ERROR: No subscriptions for this subject");
}

void PostOfficeImpl::notify() {
    if (notify_sock == SYS_INVALID_SOCKET || sync_cbs.empty()) return;
    int value = ++num_notify_msgs;
    int sent = 0;
    int e = sys_sendto(notify_sock, &value, sizeof value, &sent, SYS_LOCALHOST, notify_port);
    if (e != 0) VORN_ERROR("PostOffice: notify sendto E:" << e);
}

unsigned int read_socket_loop(void* arg) {
    const unsigned int gen = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(arg));
    unsigned char buf[Message::MAX_SIZE];
    BusGuard guard;
    while (!s_post_office_shutdown) {
        PostOfficeImpl* po = getPostOfficeImpl();
        // Retired before it first ran, or closed after an error.
        if (po->reader_gen != gen || po->in_sock == SYS_INVALID_SOCKET) break;
        const sys_socket_t s = po->in_sock;
        po->recv_gen = gen;
        guard.unlock();
        int n = 0;
        unsigned int from_ip = 0;
        unsigned short from_port = 0;
        int e = sys_recvfrom(s, buf, sizeof buf, &n, &from_ip, &from_port);
        guard.lock();
        po = s_impl;
        // Retired while receiving: the socket was left to this reader to
        // close. Checked before anything is logged, since a log line may
        // reach a sink that calls the bus.
        if (po == nullptr || po->reader_gen != gen) {
            sys_close_socket(s);
            break;
        }
        po->recv_gen = 0;
        VORN_DEB_SUBJ(DEB_INPUT, "POSTOFFICE",
                      "read_socket_loop() E:" << e << " sz:" << n
                                              << " data=" << hex_dump(buf, static_cast<size_t>(n)));
        if (s_post_office_shutdown) break;
        po = s_impl;
        if (po == nullptr || po->reader_gen != gen) break;  // retired by a line just logged
        if (e == 4) continue;
        if (e != 0) {
            VORN_ERROR("PostOffice: Error reading socket. E:" << e);
            sys_close_socket(s);
            po->in_sock = SYS_INVALID_SOCKET;
            break;
        }
        // Host-local bus: nothing from outside the loopback network is read.
        if (!postoffice::is_loopback_sender(from_ip)) continue;
        Message msg;
        if (msg.decode(buf, n) != 0) {
            VORN_WARN("PO: Bad packet from " << ip_address(from_ip, from_port) << " sz = " << n
                                             << hex_dump(buf, static_cast<size_t>(n)));
            continue;
        }
        postoffice::normalise(msg);
        po->check_pid();
        if (postoffice::is_addressed_to(msg, po->pid, po->app_name)) {
            po->deliver(msg);
            po = s_impl;  // a sink of a line logged there may have ended the state
            if (po == nullptr) break;
        }
        po->notify();
    }
    return 0;
}

// One delivery to a thread-safe subscription, on a detached thread of its
// own. It takes no bus lock, not even to see whether its subscription is
// still live: dispatch() holds that lock through synchronous callbacks,
// which may wait for this one.
unsigned int start_cb(void* arg) {
    std::unique_ptr<Callback> cb(static_cast<Callback*>(arg));
    if (void (*hook)() = postoffice::g_before_delivery_live_check.load()) hook();
    if (cb->token->live.load(std::memory_order_acquire)) run_delivery(*cb);
    return 0;
}

}  // namespace

// ---- identity and address --------------------------------------------------

int PostOffice::set_application_name(const std::string& app_name) {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, set_app_name ignored");
        return -1;
    }
    po->app_name = app_name;
    for (char& c : po->app_name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    po->app_name_set = true;
    return 0;
}

int PostOffice::set_listen_address(unsigned int mcast_ip, unsigned short port) {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, set_listen_address ignored");
        return -1;
    }
    listen_mcast_ip = static_cast<int>(mcast_ip);
    listen_port = port;
    if (po->in_sock == SYS_INVALID_SOCKET) return 0;
    VORN_WARN("set_listen_address called after PostOffice thread started");
    po->send_dummy_data();
    po->retire_socket();
    return po->bring_up();
}

void PostOffice::get_listen_address(unsigned int* ip, unsigned short* port) {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl();
    *ip = po != nullptr ? po->mcast_ip : 0;
    *port = po != nullptr ? po->port : 0;
}

// ---- subscriptions and sending ---------------------------------------------

int PostOffice::subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                          void* closure, unsigned int* subscription_id, bool sends_reply,
                          bool mtsafe) {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, subscribe ignored");
        return -1;
    }
    if (cb == nullptr) return 22;
    int e = po->bring_up();
    if (e != 0) return e;

    std::string pattern = subj;
    for (char& c : pattern) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::shared_ptr<SubToken> token = std::make_shared<SubToken>();
    // Room for a new id first: an allocation that fails leaves no
    // subscription without an id behind, live for good.
    std::vector<SubList::iterator>& by_id = po->subs_by_id;
    if (po->free_ids.empty() && by_id.size() == by_id.capacity())
        by_id.reserve(by_id.empty() ? 8 : 2 * by_id.capacity());
    po->subs.push_back(SubEntry{INVALID_SUBSCRIPTION_ID, pattern, help_string, cb, closure, mtsafe,
                                sends_reply, std::move(token)});
    SubList::iterator it = std::prev(po->subs.end());
    unsigned int id;
    if (!po->free_ids.empty()) {
        id = static_cast<unsigned int>(po->free_ids.back());
        po->free_ids.pop_back();
        po->subs_by_id[id] = it;
    } else {
        po->subs_by_id.push_back(it);
        id = static_cast<unsigned int>(po->subs_by_id.size() - 1);
    }
    // Nothing can fail from here: a MailBox's callback object now belongs to
    // the subscription (see SubToken and MailBox::clear). A failure above
    // left it the box's, which still frees it.
    if (cb == &MailBox::on_message && closure != nullptr)
        it->token->mail = static_cast<MailBox*>(closure)->cb;
    it->sid = id;
    if (subscription_id != nullptr) *subscription_id = id;
    return 0;
}

int PostOffice::unsubscribe(unsigned int subscription_id) {
    BusGuard guard;
    // A child that gives up its last subscription needs no bus of its own.
    PostOfficeImpl* po = getPostOfficeImpl(false);
    if (po == nullptr) {
        VORN_ERROR("PostOffice: cleaned up invalid subid:" << subscription_id);
        return -1;
    }
    if (subscription_id >= po->subs_by_id.size() ||
        po->subs_by_id[subscription_id] == po->subs.end())
        return 22;
    // Room for the freed id first: an allocation that fails leaves the
    // subscription as it was, never removed with its id lost.
    std::vector<int>& free_ids = po->free_ids;
    if (free_ids.size() == free_ids.capacity())
        free_ids.reserve(free_ids.empty() ? 8 : 2 * free_ids.capacity());
    po->sync_cbs.remove_if(
        [subscription_id](const Callback& c) { return c.sid == subscription_id; });
    // Deliveries already running on their own threads are not waited for;
    // one that has not yet started does nothing.
    SubList::iterator it = po->subs_by_id[subscription_id];
    it->token->live.store(false, std::memory_order_release);
    po->subs.erase(it);
    po->subs_by_id[subscription_id] = po->subs.end();
    free_ids.push_back(static_cast<int>(subscription_id));
    if (!po->subs.empty()) po->bring_up_after_leaving();
    if (s_post_office_shutdown && po->subs.empty()) cleanup_post_office();
    return 0;
}

int PostOffice::post(const std::string& to, const std::string& subject, const std::string& body) {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, post() ignored");
        return -1;
    }
    int e = po->bring_up();
    if (e != 0) return e;
    po->check_pid();
    Message msg;
    msg.src_pid = std::to_string(po->pid);
    msg.src_app = po->app_name;
    if (to.empty()) {
        msg.dest_pid = msg.src_pid;
    } else {
        size_t colon = to.find(':');
        if (colon == std::string::npos) {
            VORN_ERROR("PostOffice: Invalid argument in post: " << to << ", " << subject << ", "
                                                                << body);
            return 22;
        }
        msg.dest_pid = to.substr(0, colon);
        msg.dest_app = to.substr(colon + 1);
    }
    msg.subject = subject;
    msg.body = body;
    return po->send_message(msg);
}

int PostOffice::reply(const std::string& to, const std::string& org_subj, const std::string& body) {
    return post(to, k_reply_ack + org_subj, body);
}

int PostOffice::set_internal_message_handing(bool enable) {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, set_internal_message_handling ignored");
        return -1;
    }
    po->handle_internal = enable;
    return 0;
}

int PostOffice::shutdown() {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl(false);
    if (po == nullptr || s_post_office_shutdown) {
        VORN_DEB(DEB_TRACE, "PostOffice: shutdown called already");
        return 0;
    }
    s_post_office_shutdown = true;
    po->bring_up_after_fork = false;
    VORN_DEB(DEB_TRACE, "PostOffice is shutting down...");
    if (po->notify_sock != SYS_INVALID_SOCKET) {
        sys_close_socket(po->notify_sock);
        po->notify_sock = SYS_INVALID_SOCKET;
        po->sync_cbs.clear();
    }
    // The reader leaves by itself; it is not waited for.
    if (po->in_sock != SYS_INVALID_SOCKET) {
        po->send_dummy_data();
        po->retire_socket();
    }
    if (po->subs.empty()) cleanup_post_office();
    return 0;
}

void PostOffice::lock() { bus_lock(); }

void PostOffice::unlock() { bus_unlock(); }

// ---- owner loop -------------------------------------------------------------

int PostOffice::get_notify_socket(sys_socket_t* sock) {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl();
    *sock = SYS_INVALID_SOCKET;
    if (po == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, get_notify_socket ignored");
        return -1;
    }
    if (po->notify_sock != SYS_INVALID_SOCKET) {
        *sock = po->notify_sock;
        return 0;
    }
    // Bound to loopback only: the packets come from this process.
    sys_socket_t s = SYS_INVALID_SOCKET;
    int e = sys_udp_bind(&s, SYS_LOCALHOST, 0, false, SYS_CLOSE_ON_EXEC);
    if (e != 0) {
        VORN_ERROR("PostOffice: unable to open notify sock. E:" << e);
        return e;
    }
    unsigned int local_ip = 0;
    unsigned short local_port = 0;
    if ((e = sys_so_set_blocking(s, false)) != 0) {
        VORN_ERROR("PostOffice: unable to set non-blocking mode. E:" << e);
    } else if ((e = sys_getsockname(s, &local_ip, &local_port)) != 0) {
        VORN_ERROR("PostOffice: unable to open get local port. E:" << e);
    }
    if (e != 0) {
        sys_close_socket(s);
        return e;
    }
    po->notify_sock = s;
    po->sock_pid = static_cast<int>(getpid());
    po->notify_port = local_port;
    *sock = s;
    return 0;
}

int PostOffice::dispatch(int /*max_wait_time_in_ms*/) {
    BusGuard guard;
    PostOfficeImpl* po = getPostOfficeImpl();
    if (po == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, dispatch ignored");
        return -1;
    }
    while (!po->sync_cbs.empty()) {
        Callback cb = std::move(po->sync_cbs.front());
        po->sync_cbs.pop_front();
        run_delivery(cb);
        if (s_post_office_shutdown) {
            VORN_ERROR("PostOffice: shutdown called during dispatch");
            return -1;
        }
        // A callback that forked comes back here in the child too, where the
        // rest of the queue is the parent's.
        po->leave_parents_bus();
    }
    if (po->notify_sock == SYS_INVALID_SOCKET) return 0;
    unsigned char packet[64];
    for (;;) {
        int n = 0;
        unsigned int from_ip = 0;
        unsigned short from_port = 0;
        int e = sys_recvfrom(po->notify_sock, packet, sizeof packet, &n, &from_ip, &from_port);
        if (e == 11) break;
        if (e == 4) continue;
        if (e != 0) {
            VORN_WARN("PostOffice: error reading notify sock.  E:" << e);
            return e;
        }
        if (n != 4) VORN_WARN("PostOffice: dispatcher received malformed notify packet.");
    }
    return 0;
}

// ---- MailBox ----------------------------------------------------------------

void PostOffice::MessageVirtualCB::onMessage(const std::string&, const std::string&,
                                             const std::string&) {}

PostOffice::MessageVirtualCB::~MessageVirtualCB() {}

// Once subscribed, the callback object belongs to the subscription, which
// frees it with its last running delivery: the box neither waits for those
// nor deletes it.
void PostOffice::MailBox::clear() {
    if (cb == nullptr) return;
    if (sub_id != INVALID_SUBSCRIPTION_ID)
        PostOffice::unsubscribe(sub_id);
    else
        delete cb;
    cb = nullptr;
    sub_id = INVALID_SUBSCRIPTION_ID;
}

void PostOffice::MailBox::on_message(unsigned int, const std::string& from, const std::string& subj,
                                     const std::string& body, void* closure) {
    MailBox* mb = static_cast<MailBox*>(closure);
    if (mb != nullptr && mb->cb != nullptr) mb->cb->onMessage(from, subj, body);
}

}  // namespace vorn

extern "C" int vorn_shutdown_postoffice(void) { return vorn::PostOffice::shutdown(); }
