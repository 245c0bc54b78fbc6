// The connection monitor interface: one boolean callback (true connected,
// false disconnected) for one socket, and its factory.
//
// Owns: the callback.
// Threads: start() runs the monitor in the calling thread until stop(), which
// may come from any thread; the callback runs in the thread that called start.
// Must not: be started twice.
#pragma once

#include <functional>
#include <memory>

#include "zmq_utils/ISocket.h"

namespace qdx {

class ISocketMonitor {
public:
    typedef std::function<void(bool)> Callback;

    virtual ~ISocketMonitor() = default;
    // Returns when the monitor stops: attach() and run() on one thread. Keeps
    // a shared owner of `socket` until it returns.
    virtual void start(ISocket::ptr socket) = 0;
    // The same in two steps, for a socket whose owner runs another thread:
    // attach() on the socket's own thread (it touches the socket), run() on
    // the monitor's thread until stop(); the socket is owned from attach()
    // until run() returns. The monitor must be released on the socket's
    // thread too, while the socket is still open.
    virtual void attach(ISocket::ptr socket) = 0;
    virtual void run() = 0;
    virtual void stop() = 0;
    // Set before start().
    virtual void set_callback(Callback callback) = 0;
};

class ISocketMonitorFactory {
public:
    virtual ~ISocketMonitorFactory() = default;
    virtual std::shared_ptr<ISocketMonitor> create_shared() = 0;
};

}  // namespace qdx
