// vorn_HttpBody: body bytes and content status, and the hand-over of a body
// streamed from a producer thread to one consumer through the producer's
// condition lock. Never creates or destroys that lock; in a forked child
// never takes the lock of a network thread's stream made before the fork.
#include "vorn/http/vorn_HttpBody.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "vorn/http/internal/vorn_NetThreadCheck.h"

namespace vorn {

HttpBody::HttpBody()
    : m_lock(nullptr), m_body(INITIAL_CAPACITY), m_status(HTTPCONTENTSTATUS_UNDEFINED) {}

HttpBody::HttpBody(const HttpBody& other)
    : m_lock(nullptr),
      m_body((other.wait_if_streamed(), std::max(INITIAL_CAPACITY, other.m_body.size()))),
      m_status(other.status()) {
    m_body.append(other.m_body.data(), other.m_body.size());
}

HttpBody& HttpBody::operator=(const HttpBody& other) {
    wait_if_streamed();
    other.wait_if_streamed();
    if (this != &other) {
        m_body.assign(other.m_body.data(), other.m_body.size());
        status(other.status());
    }
    return *this;
}

HttpBody::~HttpBody() {}

void attach_net_thread_lock(HttpBody& body, ConditionLock* lock) {
    body.m_lock = lock;
    body.m_fork_epoch = lock != nullptr ? net_fork_epoch() : 0;
}

bool HttpBody::stream_left_in_parent() const {
    if (m_fork_epoch == 0 || m_fork_epoch == net_fork_epoch()) return false;
    // The producer is a thread of the parent, which this process does not
    // have; it may have held the lock at the fork.
    m_lock = nullptr;
    HttpContentStatus s = HTTPCONTENTSTATUS_CONTINUE;
    m_status.compare_exchange_strong(s, HTTPCONTENTSTATUS_ERROR);
    return true;
}

HttpBody& HttpBody::append(const void* p, size_t n, HttpContentStatus s) {
    ConditionLock* lock = m_lock;
    if (lock == nullptr) {
        m_body.append(p, n);
        status(s);
        return *this;
    }
    ScopedLock<ConditionLock> guard(*lock);
    m_body.append(p, n);
    status(s);
    guard.unlock();
    lock->signal();
    return *this;
}

HttpBody& HttpBody::assign(const void* p, size_t n) {
    wait_if_streamed();
    m_body.assign(p, n);
    return *this;
}

HttpBody& HttpBody::assign(const void* p, size_t n, HttpContentStatus s) {
    assign(p, n);
    status(s);
    return *this;
}

namespace {

// Copies and consumes up to n bytes from the front of `body`.
size_t take_front(DynBuffer& body, void* dest, size_t n) {
    const size_t k = std::min({n, body.size(), static_cast<size_t>(INT_MAX)});
    if (k != 0) std::memcpy(dest, body.data(), k);
    body.erase(k);
    return k;
}

}  // namespace

int HttpBody::read(void* dest, size_t n) {
    ConditionLock* lock = m_lock;
    if (lock == nullptr || stream_left_in_parent()) {
        const size_t k = take_front(m_body, dest, n);
        if (k == 0 && status() == HTTPCONTENTSTATUS_ERROR) return -1;
        return static_cast<int>(k);
    }
    // The wait below releases the producer's lock; the caller may hold any of
    // its own (vorn_global_lock_r among them): the producer (the network
    // thread's append) takes only this lock. A read of 0 bytes waits for the
    // end of the transfer like any read that finds nothing.
    ScopedLock<ConditionLock> guard(*lock);
    for (;;) {
        const size_t k = take_front(m_body, dest, n);
        const HttpContentStatus s = status();
        if (s != HTTPCONTENTSTATUS_CONTINUE) {
            m_lock = nullptr;
            if (k == 0 && s == HTTPCONTENTSTATUS_ERROR) return -1;
            return static_cast<int>(k);
        }
        if (k > 0) return static_cast<int>(k);
        guard.wait();
    }
}

void HttpBody::wait() const {
    ConditionLock* lock = m_lock;
    if (lock == nullptr || stream_left_in_parent()) return;
    ScopedLock<ConditionLock> guard(*lock);
    while (status() == HTTPCONTENTSTATUS_CONTINUE) guard.wait();
    m_lock = nullptr;
}

size_t HttpBody::size() const {
    wait_if_streamed();
    return m_body.size();
}

const char* HttpBody::c_str() const {
    wait_if_streamed();
    return m_body.c_str();
}

char* HttpBody::c_str_nc() {
    wait_if_streamed();
    return m_body.c_str_nc();
}

const unsigned char* HttpBody::data() const {
    wait_if_streamed();
    return m_body.data();
}

unsigned char* HttpBody::data() {
    wait_if_streamed();
    return m_body.data();
}

void HttpBody::clear() {
    wait_if_streamed();
    m_body.clear();
}

void HttpBody::swap(HttpBody& other) {
    wait_if_streamed();
    other.wait_if_streamed();
    m_body.swap(other.m_body);
    const HttpContentStatus s = status();
    status(other.status());
    other.status(s);
}

void HttpBody::swap(DynBuffer& other) {
    wait_if_streamed();
    m_body.swap(other);
}

void HttpBody::swap(DynBuffer& other, HttpContentStatus s) {
    swap(other);
    status(s);
}

}  // namespace vorn
