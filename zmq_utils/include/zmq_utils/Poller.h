// The poller of a channel thread: named sockets, each with a message handler;
// poll() waits for readable sockets and hands each a bounded batch of waiting
// multipart messages (one for a REP socket).
//
// Owns: the poll object, the item lists and the socket names; shares the
// sockets with their owners.
// Threads: poll(), read_from_socket and every handler run in the polling
// thread, which alone touches the per-socket read state. add_socket,
// remove_socket, get_names and close_all_sockets may run in any thread (also
// from a handler) and hold m_lock; edits take effect at the next poll().
// Lock: m_lock is a leaf; it is never held while handlers run.
// Must not: let a ZeroMQ error escape poll(): it is logged at ERROR; other
// exceptions pass through.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zmq_utils/IPoll.h"

namespace qdx {

class Poller {
public:
    // The handler may take frames out of the message.
    typedef std::function<void(zmq::multipart_t&)> MessageHandler;

    Poller(const std::shared_ptr<IPollFactory>& poll_factory, size_t batch_size);
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // An empty handler is refused with an ERROR line. Adding a socket twice
    // watches it twice and keeps the second name.
    void add_socket(const std::string& name, ISocket::ptr socket, MessageHandler handler);
    // False when the socket is not watched.
    bool remove_socket(ISocket::ptr socket);
    // Waits up to `timeout` ms (-1: no limit) and reads; the number of
    // readable sockets, 0 on time-out, -1 when polling failed.
    int poll(long timeout);
    // The watched sockets' names joined by ", ".
    std::string get_names();
    // Closes every watched socket; the items stay registered.
    void close_all_sockets();

    bool update_no_lock_set();
    // Reads one batch from `socket` and hands each message to `handler`
    // (polling thread only).
    void read_from_socket(const ISocket::ptr& socket, const MessageHandler& handler,
                          const std::string& name);

private:
    // What the polling thread keeps per socket between reads: the socket's
    // ZeroMQ type (read at the first read) and the reused message.
    struct ReadState {
        int type = -1;
        zmq::multipart_t message;
    };
    void read_from_socket(const ISocket::ptr& socket, const MessageHandler& handler,
                          const std::string& name, ReadState& state);

    const size_t m_batch_size;
    std::atomic<bool> m_set_updated{false};
    std::mutex m_lock;
    IPoll::PollItems m_items_no_lock;
    IPoll::PollItems m_items_with_lock;
    std::shared_ptr<IPoll> m_poll;
    std::map<ISocket::ptr, std::string, std::owner_less<ISocket::ptr>> m_name_map;
};

}  // namespace qdx
