// The wait-on-many-sockets interface under the poller: a list of sockets,
// each with a handler run when it is readable, and its factory.
//
// Owns: its items' socket owners (shared).
// Threads: a poll object belongs to the thread that polls; its handlers run
// there. The factory may be called from any thread.
// Must not: hold a lock while handlers run.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "zmq_utils/ISocket.h"

namespace qdx {

typedef std::function<void(ISocket::ptr)> SocketHandler;

struct PollItem {
    ISocket::ptr socket;
    SocketHandler on_socket_readable;
};

class IPoll {
public:
    typedef std::vector<PollItem> PollItems;

    virtual ~IPoll() = default;
    // Replaces the watched items; false when an item cannot be watched.
    virtual bool set_poll_items(PollItems& items) = 0;
    // Waits up to `timeout` ms (-1: no limit, 0: at once), runs the handler of
    // every readable item and returns how many were readable.
    virtual int poll(long timeout) = 0;
};

class IPollFactory {
public:
    virtual ~IPollFactory() = default;
    virtual std::shared_ptr<IPoll> create_shared() = 0;
};

}  // namespace qdx
