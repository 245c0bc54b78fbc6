// vorn_HttpBody: the content of a request or response: a growable byte
// buffer read from the front, and the content status.
//
// Usually one thread owns the whole message. While the blocking HTTP client
// streams a response to its caller, the producer (network thread) attaches
// its own condition lock with attach_lock(): append, read and wait then pass
// through that lock, and every other operation (size, the text forms, data,
// empty, clear, assign, swap, copies, and the direct buffer work: reserve,
// commit, erase, resize, operator[] and buffer()) first waits until the
// producer has appended with a status other than CONTINUE, which also
// detaches the lock. The body never owns the lock; the producer keeps it
// alive until the transfer has ended. A body streamed by the HTTP network
// thread whose process was forked since stops waiting for it there: see
// internal/vorn_NetThreadCheck.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class HttpBody {
public:
    static constexpr size_t INITIAL_CAPACITY = 512;

    HttpBody();
    // Waits for a streamed `other` first; the copy is never streamed.
    HttpBody(const HttpBody& other);
    HttpBody& operator=(const HttpBody& other);
    ~HttpBody();

    // Producer side of a streamed body: from now on append signals `lock`.
    void attach_lock(ConditionLock* lock) {
        m_lock = lock;
        m_fork_epoch = 0;
    }
    bool streamed() const { return m_lock != nullptr; }

    // Adds the bytes at the end and stores the status; with a lock attached
    // under its mutex, waking one waiting reader afterwards.
    HttpBody& append(const void* p, size_t n, HttpContentStatus status);
    HttpBody& append(const void* p, size_t n) { return append(p, n, status()); }
    HttpBody& append(const std::string& s) { return append(s.data(), s.size(), status()); }
    HttpBody& append(const std::string& s, HttpContentStatus status) {
        return append(s.data(), s.size(), status);
    }
    HttpBody& assign(const void* p, size_t n);
    HttpBody& assign(const void* p, size_t n, HttpContentStatus status);

    // Moves up to n bytes from the front into dest and returns their count
    // (at most INT_MAX); -1 once no bytes are left and the status is ERROR.
    // On a streamed body it waits while nothing is there and the transfer is
    // still under way (so read(dest, 0) waits for its end and detaches).
    int read(void* dest, size_t n);

    // Plain store and read: no lock, no wake-up, no wait.
    void status(HttpContentStatus s) { m_status.store(s, std::memory_order_relaxed); }
    HttpContentStatus status() const { return m_status.load(std::memory_order_relaxed); }

    size_t size() const;
    const char* c_str() const;
    char* c_str_nc();
    const unsigned char* data() const;
    unsigned char* data();
    bool empty() const { return size() == 0; }
    // Empties the bytes; the status stays.
    void clear();

    // Direct buffer work: room for n more bytes at the end, n bytes written
    // there counted, n bytes dropped from the front, the size set, a byte.
    unsigned char* reserve(size_t n) {
        wait_if_streamed();
        return m_body.reserve_write(n);
    }
    void commit(size_t n) {
        wait_if_streamed();
        m_body.commit_write(n);
    }
    void erase(size_t n) {
        wait_if_streamed();
        m_body.erase(n);
    }
    void resize(size_t n) {
        wait_if_streamed();
        m_body.resize(n);
    }
    unsigned char& operator[](size_t i) {
        wait_if_streamed();
        return m_body[i];
    }
    const unsigned char& operator[](size_t i) const {
        wait_if_streamed();
        return m_body[i];
    }

    void swap(HttpBody& other);
    void swap(DynBuffer& other);
    void swap(DynBuffer& other, HttpContentStatus status);

    DynBuffer& buffer() {
        wait_if_streamed();
        return m_body;
    }
    const DynBuffer& buffer() const {
        wait_if_streamed();
        return m_body;
    }

    // Blocks until a streamed transfer has ended, then detaches the lock.
    // Nothing happens without a lock.
    void wait() const;

private:
    friend void attach_net_thread_lock(HttpBody& body, ConditionLock* lock);

    void wait_if_streamed() const {
        if (m_lock != nullptr) wait();
    }
    // True, with the lock detached, when the network thread's stream was
    // attached before this process was forked.
    bool stream_left_in_parent() const;

    mutable ConditionLock* m_lock;
    // The network thread's fork epoch when its stream attached m_lock; 0
    // for any other producer (never checked).
    unsigned m_fork_epoch = 0;
    DynBuffer m_body;
    // Mutable: a wait that finds the stream left in the parent ends it.
    mutable std::atomic<HttpContentStatus> m_status;
};

}  // namespace vorn
