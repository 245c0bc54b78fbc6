// A TCP listener of the feed peer on 127.0.0.1 (ephemeral port) with an
// accept thread and one thread per accepted connection. The port is bound at
// construction, so it is known before start(). stop() (or the destructor)
// raises the stop flag, which every wait of the connection threads watches,
// and joins every thread. Finished connection threads are joined as new
// connections arrive, so a long run does not pile them up. The threads are
// named "peer-accept" and "peer-conn".
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace feed_peer {

class PeerListener {
public:
    // Serves one accepted connection; owns `fd` (closes it when done).
    using Handler = std::function<void(int fd)>;

    explicit PeerListener(const char* who);
    ~PeerListener();
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    void start(Handler handler);
    // Idempotent; joins the accept thread and every connection thread.
    void stop();

    unsigned short port() const { return m_port; }
    // "127.0.0.1:<port>"
    std::string address() const;
    const std::atomic<bool>& stop_flag() const { return m_stop; }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void accept_loop();
    void reap(bool all);

    unsigned short m_port = 0;
    int m_fd = -1;
    Handler m_handler;
    std::atomic<bool> m_stop{false};
    bool m_started = false;
    std::thread m_acceptor;
    std::list<Worker> m_workers;  // touched by the accept thread until it is joined
};

}  // namespace feed_peer
