// Timed tasks, endpoint lookup and ZeroMQ helpers of the peer's bus thread.
#include "feed_peer/BusShared.h"

#include <cstdlib>
#include <thread>

#include "vorn/log/vorn_Logger.h"

namespace feed_peer {

// Due times use the loop's clock, and the running number records the order of posting. Nothing
// runs here: a task waits until run_due() is called, even with a zero delay.
void PeerTasks::post(Clock::duration delay, std::function<void()> task) {
    m_queue.push({Clock::now() + delay, m_next_order++, std::move(task)});
}

PeerTasks::Clock::time_point PeerTasks::run_due() {
    while (!m_queue.empty() && m_queue.top().when <= Clock::now()) {
        // Copied and popped before it runs, because the task may itself post and so change the
        // queue.
        std::function<void()> task = m_queue.top().task;
        m_queue.pop();
        task();
    }
    // The bus loop takes the smaller of this and the next update's time as its wake-up; max()
    // stands for nothing queued.
    return m_queue.empty() ? Clock::time_point::max() : m_queue.top().when;
}

void PeerTasks::clear() { m_queue = {}; }

std::size_t BusShared::broadcast_index(int product_code) const {
    const auto n = static_cast<long>(broadcasts.empty() ? 1 : broadcasts.size());
    // Keeps negative codes in range: with three endpoints, -1 % 3 is -1, plus 3 is 2, so index 2;
    // code 7 gives 1.
    return static_cast<std::size_t>(((product_code % n) + n) % n);
}

BroadcastServer* BusShared::broadcast_for_topic(const std::string& topic) const {
    if (broadcasts.empty()) return nullptr;
    const std::string head = topic.substr(0, topic.find('|'));
    char* end = nullptr;
    const long product = std::strtol(head.c_str(), &end, 10);
    // "7|X" is routed by 7; an empty or not wholly numeric head goes to the first endpoint.
    if (head.empty() || end == nullptr || *end != '\0') return broadcasts.front();
    return broadcasts[broadcast_index(static_cast<int>(product))];
}

bool send_frames(zmq::socket_t& socket, const Frames& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool last = i + 1 == frames.size();
        zmq::send_flags flags = zmq::send_flags::dontwait;
        if (!last) flags = flags | zmq::send_flags::sndmore;
        // A full queue gives false instead of blocking the bus thread.
        if (!socket.send(zmq::buffer(frames[i]), flags)) return false;
    }
    return true;
}

Frames receive_frames(zmq::socket_t& socket) {
    Frames out;
    zmq::message_t part;
    if (!socket.recv(part, zmq::recv_flags::dontwait)) return out;
    out.push_back(part.to_string());
    while (part.more()) {
        // ZeroMQ delivers multipart messages whole, so the remaining parts are already there and
        // this does not wait.
        if (!socket.recv(part, zmq::recv_flags::none)) break;
        out.push_back(part.to_string());
    }
    return out;
}

std::uint16_t bind_loopback(zmq::socket_t& socket, std::uint16_t port) {
    // Unsent messages are discarded on close, so they cannot hold up the context's shutdown.
    socket.set(zmq::sockopt::linger, 0);
    const std::string address =
        "tcp://127.0.0.1:" + (port == 0 ? std::string("*") : std::to_string(port));
    // A port given back by a just-closed socket may still be held by the
    // I/O thread for a moment: retry briefly.
    for (int attempt = 0;; ++attempt) {
        try {
            socket.bind(address);
            break;
        } catch (const zmq::error_t& e) {
            // Up to 100 pauses of 20 ms, about two seconds; other errors are thrown at once.
            if (e.num() != EADDRINUSE || attempt >= 100) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const std::string bound = socket.get(zmq::sockopt::last_endpoint);
    return static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
}

}  // namespace feed_peer
