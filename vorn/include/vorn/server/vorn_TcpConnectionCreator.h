// vorn_TcpConnectionCreator: the base of an acceptor's connection factory.
// It makes a connection object for each accepted socket, destroys it when the
// acceptor is done with it, counts the connections made and not yet
// destroyed, and calls the empty callback each time that count falls to 0
// (a service draining its ports waits for it).
//
// Threads: the acceptor's loop thread only; no lock. Must not: destroy a
// connection it did not make, or be deleted before the acceptor that owns it
// has destroyed its connections (the acceptor deletes it last).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

template <class T>
class TcpConnectionCreator {
public:
    typedef T connection_type;
    typedef std::function<void(TcpConnectionCreator&)> EmptyCB;

    explicit TcpConnectionCreator(EmptyCB empty_cb = EmptyCB()) : m_empty_cb(std::move(empty_cb)) {}
    virtual ~TcpConnectionCreator() {}
    TcpConnectionCreator(const TcpConnectionCreator&) = delete;
    TcpConnectionCreator& operator=(const TcpConnectionCreator&) = delete;

    // A new connection for an accepted socket (not yet set up), counted.
    T* create() {
        if (++m_num_outstanding_connections < 1)
            VORN_ERROR("Assertion Failed: m_num_outstanding_connections >= 1");
        return make_connection();
    }

    // Deletes `conn` (null: nothing to delete) and counts it gone; the empty
    // callback runs when none is left.
    void destroy(T* conn) {
        delete conn;
        if (--m_num_outstanding_connections < 0) {
            VORN_ERROR("Assertion Failed: m_num_outstanding_connections >= 0");
            return;
        }
        if (m_num_outstanding_connections == 0 && m_empty_cb) m_empty_cb(*this);
    }

    int64_t outstanding() const { return m_num_outstanding_connections; }

protected:
    virtual T* make_connection() = 0;

private:
    int64_t m_num_outstanding_connections = 0;
    EmptyCB m_empty_cb;
};

}  // namespace vorn
