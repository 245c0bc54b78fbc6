// vorn_LoopAdapters: the typed socket and timer adapters of both event loops,
// reached as Selector2::Socket<T>, Selector2::Timer<T>, Selector::Socket<T>
// and Selector::Timer<T>. They bind a descriptor's readiness, or a periodic
// timer, to member functions of one object.
//
// Owns: a Socket<T> owns its descriptor (close, attach and the destructor
// close it; release gives it up); neither adapter owns its object or loop.
// Threads: the loop's owner thread (any thread of a locking loop); every
// change of a registration or timer is bracketed by the loop's lock/unlock.
// Must not: be copied or moved while registered (the loop holds the
// adapter's address), or outlive its loop while registered.
#pragma once

#include <atomic>
#include <sstream>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_time.h"

// A WARN statement limited to 10 records per statement and key.
#define VORN_LOOP_WARN_LIMITED_(key, ...)                                                        \
    do {                                                                                         \
        const std::string vorn_lw_key_(key);                                                     \
        unsigned vorn_lw_count_ = 0;                                                             \
        if (::vorn::Logger::log_limited_check(10, __FILE__, __LINE__, vorn_lw_key_,              \
                                              vorn_lw_count_) &&                                 \
            ::vorn::Logger::pass_minimum_log_setting_p(::vorn::VORN_LOG_WARN)) {                 \
            ::vorn::Detail::LogStatement vorn_lw_st_;                                            \
            ::vorn::Detail::VornOStream::_vorn_log_context(vorn_lw_st_.stream()) << __VA_ARGS__; \
            const std::string& vorn_lw_text_ = vorn_lw_st_.text();                               \
            ::vorn::Logger::log_limited_p(::vorn::VORN_LOG_WARN, __FILE__, __LINE__,             \
                                          vorn_lw_text_.data(), vorn_lw_text_.size(), 10,        \
                                          vorn_lw_key_, vorn_lw_count_);                         \
        }                                                                                        \
    } while (0)

namespace vorn {
namespace detail {

// Per-generation texts; each loop header specialises it.
template <class Loop>
struct LoopAdapterTexts;

template <class Loop, class T>
class LoopSocket {
public:
    typedef void (T::*MemFunc)(sys_time_t now, void* closure);

    // A null `sel` means the default loop of the generation.
    LoopSocket(T* obj, sys_socket_t sock, Loop* sel)
        : m_sock(sock), object(obj), selector(sel != nullptr ? sel : Loop::get_default()) {}
    ~LoopSocket() {
        drop_write();
        drop_read();
        if (m_sock != SYS_INVALID_SOCKET) sys_close_socket(m_sock);
    }
    LoopSocket(const LoopSocket&) = delete;
    LoopSocket& operator=(const LoopSocket&) = delete;

    // 0, 22 for an empty adapter, or the loop's registration error. Setting a
    // direction already set only replaces the member function and closure.
    int set_read(MemFunc mem_func, void* closure) {
        return set(&rcb, &rcl, mem_func, closure, &Loop::add_read_notify, &LoopSocket::on_read);
    }
    int set_write(MemFunc mem_func, void* closure) {
        return set(&wcb, &wcl, mem_func, closure, &Loop::add_write_notify, &LoopSocket::on_write);
    }
    // The closure goes to `*closure` (when given), then the direction is dropped.
    void clear_read(void** closure) {
        if (closure != nullptr) *closure = rcl;
        drop_read();
    }
    void clear_write(void** closure) {
        if (closure != nullptr) *closure = wcl;
        drop_write();
    }
    void clear(void** rclosure, void** wclosure) {
        clear_write(wclosure);
        clear_read(rclosure);
    }
    // Gives up the descriptor, still open.
    sys_socket_t release() {
        drop_write();
        drop_read();
        const sys_socket_t s = m_sock;
        m_sock = SYS_INVALID_SOCKET;
        return s;
    }
    // Adopts `sock`, closing a different descriptor held before.
    void attach(sys_socket_t sock) {
        drop_write();
        drop_read();
        if (m_sock != SYS_INVALID_SOCKET && m_sock != sock) sys_close_socket(m_sock);
        m_sock = sock;
    }
    void close() {
        drop_write();
        drop_read();
        if (m_sock != SYS_INVALID_SOCKET) sys_close_socket(m_sock);
        m_sock = SYS_INVALID_SOCKET;
    }

    bool is_read_set() const { return rcb != nullptr; }
    bool is_write_set() const { return wcb != nullptr; }
    void* get_read_closure() const { return rcl; }
    void* get_write_closure() const { return wcl; }
    bool valid() const { return m_sock != SYS_INVALID_SOCKET; }
    bool empty() const { return m_sock == SYS_INVALID_SOCKET; }
    operator sys_socket_t() const { return m_sock; }
    Loop* get_selector() const { return selector; }

private:
    friend T;
    typedef int (Loop::*AddFunc)(sys_socket_t, typename Loop::SocketCB, void*);

    // Only while nothing is registered: registrations stay with the old loop.
    void set_selector(Loop* s) { selector = s; }

    int set(MemFunc* cb, void** cl, MemFunc mem_func, void* closure, AddFunc add,
            typename Loop::SocketCB trampoline) {
        ScopedLock<Loop> guard(*selector);
        if (*cb != nullptr) {
            *cb = mem_func;
            *cl = closure;
            return 0;
        }
        if (m_sock == SYS_INVALID_SOCKET) return SYS_ERROR_EINVAL;
        const int rc = (selector->*add)(m_sock, trampoline, this);
        if (rc != 0) {
            *cb = nullptr;
            *cl = nullptr;
            return rc;
        }
        *cb = mem_func;
        *cl = closure;
        return 0;
    }
    void drop_read() {
        if (rcb == nullptr) return;
        ScopedLock<Loop> guard(*selector);
        selector->remove_read_notify(m_sock);
        rcb = nullptr;
        rcl = nullptr;
    }
    void drop_write() {
        if (wcb == nullptr) return;
        ScopedLock<Loop> guard(*selector);
        selector->remove_write_notify(m_sock);
        wcb = nullptr;
        wcl = nullptr;
    }
    static void on_read(sys_socket_t, sys_time_t ctime, void* closure) {
        LoopSocket* self = static_cast<LoopSocket*>(closure);
        (self->object->*(self->rcb))(ctime, self->rcl);
    }
    static void on_write(sys_socket_t, sys_time_t ctime, void* closure) {
        LoopSocket* self = static_cast<LoopSocket*>(closure);
        (self->object->*(self->wcb))(ctime, self->wcl);
    }

    sys_socket_t m_sock;
    T* object;
    MemFunc rcb = nullptr;
    MemFunc wcb = nullptr;
    void* rcl = nullptr;
    void* wcl = nullptr;
    Loop* selector;
};

template <class Loop, class T>
class LoopTimer {
public:
    typedef void (T::*MemFunc)(sys_time_t now, int msecs, void* closure);
    static constexpr unsigned INVALID_TIMER_ID = ~0u;

    // A null `sel` means the default loop of the generation.
    LoopTimer(T* obj, Loop* sel)
        : object(obj), selector(sel != nullptr ? sel : Loop::get_default()) {}
    ~LoopTimer() { clear(nullptr); }
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // (Re)starts the timer: `mem_func` every `millisecs` ms. 0, the loop's
    // error (the member function and closure are dropped), RT_E_INVAL for a
    // null member function or RT_E_NO_SERV when the loop gave no id. A
    // refused call leaves the timer idle (no later clear or destruction
    // calls the loop, so it may then outlive its loop), keeping its previous
    // closure for get_closure() and clear(). A re-arm goes from the old id
    // straight to the new one, never through INVALID_TIMER_ID.
    int set(int millisecs, MemFunc mem_func, void* closure) {
        ScopedLock<Loop> guard(*selector);
        const unsigned old = m_timer_id.load(std::memory_order_relaxed);
        if (old != INVALID_TIMER_ID) selector->remove_timer(old);
        if (mem_func == nullptr) return refuse(RT_E_INVAL);
        unsigned id = INVALID_TIMER_ID;
        const int rc =
            selector->add_timer(static_cast<unsigned>(millisecs), &LoopTimer::on_expiry, this, &id);
        if (rc != 0) {
            m_timer_id.store(INVALID_TIMER_ID);
            cb = nullptr;
            cl = nullptr;
            m_kept.store(nullptr);
            m_holds.store(false);
            return rc;
        }
        if (id == INVALID_TIMER_ID) return refuse(RT_E_NO_SERV);
        cb = mem_func;
        cl = closure;
        m_holds.store(true);
        m_timer_id.store(id);
        return 0;
    }
    // The closure goes to `*closure` (when given), then the timer stops and
    // forgets its member function and closure. An idle timer (never set,
    // cleared, refused or dropped on a loop error) makes no loop call, in
    // both modes, so it may outlive its loop; its clear only hands over the
    // closure a refused set kept (once), an atomic, so it never races a set
    // from another thread. Any other clear runs under the loop's lock: one
    // that finds the id not yet stored while the member function is (a set
    // under way on another thread) waits for that set and removes the timer
    // it armed. On a locking loop another thread may clear while the loop
    // thread re-arms: set() never shows the id as not set in between, so an
    // armed timer is always removed under the loop's lock.
    void clear(void** closure) {
        if (m_timer_id.load() == INVALID_TIMER_ID && !m_holds.load()) {
            void* const kept = m_kept.exchange(nullptr);
            if (closure != nullptr) *closure = kept;
            return;
        }
        ScopedLock<Loop> guard(*selector);
        if (!m_holds.load(std::memory_order_relaxed)) {  // refused meanwhile
            void* const kept = m_kept.exchange(nullptr);
            if (closure != nullptr) *closure = kept;
            return;
        }
        if (closure != nullptr) *closure = cl;
        const unsigned id = m_timer_id.load(std::memory_order_relaxed);
        if (id != INVALID_TIMER_ID) selector->remove_timer(id);
        m_timer_id.store(INVALID_TIMER_ID);
        cb = nullptr;
        cl = nullptr;
        m_kept.store(nullptr);
        m_holds.store(false);
    }

    bool is_set() const { return m_timer_id.load() != INVALID_TIMER_ID; }
    void* get_closure() const { return m_holds.load() ? cl : m_kept.load(); }
    Loop* get_selector() const { return selector; }
    // Only while idle.
    void set_selector(Loop* s) { selector = s; }

private:
    friend T;

    // Under the loop's lock, the timer already removed: idle from now on,
    // the closure kept where an idle clear() reads it.
    int refuse(int rc) {
        m_timer_id.store(INVALID_TIMER_ID);
        // Idle already (cleared or refused before): what is kept stays.
        if (m_holds.load(std::memory_order_relaxed)) m_kept.store(cl);
        m_holds.store(false);
        return rc;
    }

    static void on_expiry(unsigned tid, void* closure, sys_time_t ctime, int msecs) {
        if (tid == INVALID_TIMER_ID) {
            VORN_LOOP_WARN_LIMITED_(std::string(__FILE__ ":") + std::to_string(__LINE__),
                                    LoopAdapterTexts<Loop>::invalid_timer_id());
            return;
        }
        if (closure == nullptr) {
            VORN_LOOP_WARN_LIMITED_(std::to_string(tid), "Empty closure for timer tid: " << tid);
            return;
        }
        LoopTimer* self = static_cast<LoopTimer*>(closure);
        const unsigned current = self->m_timer_id.load(std::memory_order_relaxed);
        if (tid != current || current == INVALID_TIMER_ID || self->object == nullptr ||
            self->cb == nullptr) {
            VORN_LOOP_WARN_LIMITED_(
                std::to_string(current),
                "Wrong callback for timer: " << current << ", tid: " << tid << ", object: 0x"
                                             << std::hex << static_cast<const void*>(self->object)
                                             << ", cb: 0x" << (self->cb != nullptr ? 1 : 0));
            return;
        }
        (self->object->*(self->cb))(ctime, msecs, self->cl);
    }

    // Written under the loop's lock; read without it only to see whether
    // the timer is set.
    std::atomic<unsigned> m_timer_id{INVALID_TIMER_ID};
    // True while a set() holds the timer (from storing `cb` and `cl` until
    // a clear, a refused set or a loop error); written with them.
    std::atomic<bool> m_holds{false};
    // The closure a refused set() kept, while idle; null otherwise.
    std::atomic<void*> m_kept{nullptr};
    T* object;
    MemFunc cb = nullptr;
    void* cl = nullptr;
    Loop* selector;
};

}  // namespace detail
}  // namespace vorn
