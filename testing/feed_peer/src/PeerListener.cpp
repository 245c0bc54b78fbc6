// The feed peer's loopback listener: accept thread and connection threads.
#include "PeerListener.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qv_socket_test_util.h"

namespace feed_peer {

// Accepts loopback connections on one thread and hands each descriptor to the handler on a thread
// of its own. stop() raises the flag, joins the accept thread and only then joins the workers.
// That order lets m_workers do without a lock, because no two threads touch the list at the same
// time.
PeerListener::PeerListener(const char* who)
    : m_fd(qv_test::open_loopback_listener(64, &m_port, who)) {}

PeerListener::~PeerListener() {
    // The accept loop polls and accepts on m_fd, so its thread must be gone before the descriptor
    // is closed.
    stop();
    if (m_fd >= 0) ::close(m_fd);
}

std::string PeerListener::address() const { return "127.0.0.1:" + std::to_string(m_port); }

void PeerListener::start(Handler handler) {
    if (m_started) return;
    m_handler = std::move(handler);
    m_started = true;
    m_acceptor = std::thread([this] { accept_loop(); });
}

void PeerListener::stop() {
    if (!m_started) return;
    m_started = false;
    m_stop = true;
    m_acceptor.join();
    reap(true);
}

void PeerListener::reap(bool all) {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void PeerListener::accept_loop() {
    // A client that vanishes must not end the process through a write; the
    // connection threads inherit this mask.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    pthread_setname_np(pthread_self(), "peer-accept");
    while (!m_stop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        // The 50 ms time-out bounds how long a quiet listener takes to notice m_stop.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd < 0) continue;
        reap(false);
        // Shared by the thread and its list entry; it is set after the handler returns, so
        // reap(false) joins without waiting for a connection.
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_workers.push_back({std::thread([this, fd, done] {
                                 pthread_setname_np(pthread_self(), "peer-conn");
                                 m_handler(fd);
                                 done->store(true);
                             }),
                             done});
    }
}

}  // namespace feed_peer
