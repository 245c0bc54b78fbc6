// The bus thread of the loopback feed peer: one poll loop over the control,
// broadcast and recovery sockets, timed tasks and the update schedule.
#include "feed_peer/FeedBus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "feed_peer/BusShared.h"
#include "feed_peer/ControlServer.h"
#include "feed_peer/GrantedPublisher.h"
#include "vorn/log/vorn_Logger.h"

namespace feed_peer {

using Clock = std::chrono::steady_clock;

// An endpoint that could not be bound: the text names it and its port.
struct BindError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FeedBus::Loop {
    Loop(BusSettings settings, PeerSessions& sessions, PeerKnobs& knobs)
        : shared(std::move(settings), sessions, knobs), control(shared), recovery(shared) {
        // Names its ZeroMQ threads "<prefix>/ZMQbg/..." so that a process that
        // also runs a consumer (the end-to-end bench) tells them apart.
        zmq_ctx_set(context.handle(), ZMQ_THREAD_NAME_PREFIX, PEER_ZMQ_THREAD_PREFIX);
        for (std::size_t i = 0;
             i < std::max<std::size_t>(1, shared.settings.broadcast_ports.size()); ++i) {
            broadcasts.push_back(std::make_unique<BroadcastServer>(shared, i));
            shared.broadcasts.push_back(broadcasts.back().get());
        }
        shared.settings.broadcast_ports.resize(broadcasts.size(), 0);
        shared.control = &control;
        shared.recovery = &recovery;
        shared.own_broadcast = [this](const std::string& topic) { return own_broadcast(topic); };
    }

    // The topic's own endpoint, bound on a free port the first time.
    BroadcastServer* own_broadcast(const std::string& topic) {
        std::unique_ptr<BroadcastServer>& own = own_ports[topic];
        if (own) return own.get();
        auto opened = std::make_unique<BroadcastServer>(shared, BroadcastServer::OWN_PORT);
        try {
            opened->open(context, 0, shared.settings.send_high_water_mark);
        } catch (const zmq::error_t& e) {
            VORN_ERROR("Feed peer: cannot open a port for " << topic << ": " << e.what());
            own_ports.erase(topic);
            return nullptr;
        }
        VORN_INFO("Feed peer: port " << opened->port() << " opened for " << topic);
        own = std::move(opened);
        return own.get();
    }

    // Every broadcast endpoint: the configured ones, then the topics' own.
    std::vector<BroadcastServer*> all_broadcasts() const {
        std::vector<BroadcastServer*> out = shared.broadcasts;
        for (const auto& entry : own_ports) out.push_back(entry.second.get());
        return out;
    }

    // Binds every endpoint, remembering the ports for the next start.
    // Binds every endpoint; on failure throws a zmq::error_t whose text
    // names the endpoint and its port ("control port 5555: Address already
    // in use").
    void open() {
        BusSettings& s = shared.settings;
        s.control_port = bind("control", s.control_port,
                              [&](std::uint16_t port) { return control.open(context, port); });
        s.recovery_port = bind("recovery", s.recovery_port, [&](std::uint16_t port) {
            return recovery.open(context, port, s.send_high_water_mark);
        });
        for (auto& broadcast : broadcasts) {
            std::uint16_t& port = s.broadcast_ports[broadcast->index()];
            port = bind("broadcast", port, [&](std::uint16_t p) {
                return broadcast->open(context, p, s.send_high_water_mark);
            });
        }
        for (auto& entry : own_ports)
            bind("broadcast", entry.second->port(), [&](std::uint16_t p) {
                return entry.second->open(context, p, s.send_high_water_mark);
            });
    }

    template <typename Open>
    static std::uint16_t bind(const char* what, std::uint16_t port, Open open) {
        try {
            return open(port);
        } catch (const zmq::error_t& e) {
            throw BindError(std::string(what) + " port " +
                            (port == 0 ? std::string("(any)") : std::to_string(port)) + ": " +
                            e.what());
        }
    }

    void close() {
        control.close();
        recovery.close();
        for (auto& broadcast : broadcasts) broadcast->close();
        for (auto& entry : own_ports) entry.second->close();
        shared.tasks.clear();
    }

    // Publishes the updates that are due by now, in turns over the
    // instruments; returns when the next one is due.
    Clock::time_point publish_due(std::atomic<std::uint64_t>& published) {
        const double rate = shared.settings.updates_per_second;
        if (rate <= 0 || shared.market.size() == 0) return Clock::time_point::max();
        const auto interval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        const Clock::time_point now = Clock::now();
        if (now - next_update > std::chrono::seconds(1)) next_update = now;  // no catch-up bursts
        for (int batch = 0; next_update <= now && batch < 1000; ++batch) {
            const std::size_t i = next_instrument++ % shared.market.size();
            const Instrument& instrument = shared.market.instrument(i);
            const PeerMarket::Tick tick = shared.market.next_update(i);
            const Frames update =
                streaming_update(instrument.topic(), tick.timestamp_ns, tick.payload);
            shared.broadcasts[shared.broadcast_index(instrument.product_code)]->publish(update);
            for (auto& entry : own_ports) entry.second->publish(update);
            published.fetch_add(1, std::memory_order_relaxed);
            next_update += interval;
        }
        return next_update;
    }

    BusShared shared;
    zmq::context_t context{1};
    ControlServer control;
    std::vector<std::unique_ptr<BroadcastServer>> broadcasts;
    std::map<std::string, std::unique_ptr<BroadcastServer>> own_ports;  // by topic
    RecoveryServer recovery;
    std::size_t next_instrument = 0;
    Clock::time_point next_update{};
};

FeedBus::FeedBus(BusSettings settings, PeerSessions& sessions)
    : m_loop(std::make_unique<Loop>(std::move(settings), sessions, m_knobs)),
      m_wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FeedBus::~FeedBus() {
    stop();
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

bool FeedBus::start() {
    if (m_running.load()) return true;
    if (m_wake_fd < 0) {
        VORN_ERROR("Feed peer: cannot create its wake-up descriptor");
        return false;
    }
    if (!ensure_dictionary(m_loop->shared.settings.dictionary_file)) return false;
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    m_thread = std::thread([this, &started] { run(started); });
    if (!result.get()) {
        m_thread.join();
        return false;
    }
    m_running.store(true);
    return true;
}

namespace {

// True while something still accepts TCP connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// libzmq closes a listener on its I/O thread, after the socket's close has
// returned: waits (at most two seconds) until the ports refuse connections,
// so that a client connecting after stop() finds nobody.
void wait_until_closed(const BusEndpoints& endpoints) {
    std::vector<std::uint16_t> ports = endpoints.broadcast_ports;
    ports.push_back(endpoints.control_port);
    ports.push_back(endpoints.recovery_port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (const std::uint16_t port : ports) {
        while (port != 0 && port_accepts(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

void FeedBus::stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        const std::uint64_t one = 1;
        if (::write(m_wake_fd, &one, sizeof one) < 0) {
            // The counter is full: the loop is awake anyway.
        }
    }
    m_thread.join();
    wait_until_closed(endpoints());
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopping = false;
    m_running.store(false);
}

BusEndpoints FeedBus::endpoints() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_endpoints;
}

bool FeedBus::call(std::function<void()> work) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_running.load() || m_stopping) return false;
        m_calls.push_back([&work, &done] {
            work();
            done.set_value();
        });
        const std::uint64_t one = 1;
        if (::write(m_wake_fd, &one, sizeof one) < 0) {
            // The counter is full: the loop is awake anyway.
        }
    }
    finished.wait();
    return true;
}

bool FeedBus::force_disconnect(const ConnectionId& connection, const std::string& reason) {
    bool sent = false;
    const std::string routing_id(connection.begin(), connection.end());
    const bool ran = call([&] { sent = m_loop->control.force_disconnect(routing_id, reason); });
    return ran && sent;
}

void FeedBus::run(std::promise<bool>& started) {
    pthread_setname_np(pthread_self(), "peer-bus");
    Loop& loop = *m_loop;
    try {
        loop.open();
    } catch (const BindError& e) {
        VORN_ERROR("Feed peer: cannot bind its endpoints: " << e.what());
        loop.close();
        started.set_value(false);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const BusSettings& s = loop.shared.settings;
        m_endpoints.broadcast_host = "tcp://127.0.0.1";
        m_endpoints.broadcast_control = "tcp://127.0.0.1:" + std::to_string(s.control_port);
        m_endpoints.broadcast_recovery = "tcp://127.0.0.1:" + std::to_string(s.recovery_port);
        m_endpoints.control_port = s.control_port;
        m_endpoints.recovery_port = s.recovery_port;
        m_endpoints.broadcast_ports = s.broadcast_ports;
    }
    VORN_INFO("Feed peer: control on port " << loop.shared.settings.control_port
                                            << ", recovery on port "
                                            << loop.shared.settings.recovery_port);
    started.set_value(true);

    loop.next_update = Clock::now();
    Clock::time_point next_due = Clock::now();
    for (;;) {
        std::vector<zmq::pollitem_t> items;
        items.push_back({nullptr, m_wake_fd, ZMQ_POLLIN, 0});
        items.push_back({loop.control.socket()->handle(), 0, ZMQ_POLLIN, 0});
        items.push_back({loop.recovery.socket()->handle(), 0, ZMQ_POLLIN, 0});
        const std::vector<BroadcastServer*> broadcasts = loop.all_broadcasts();
        for (BroadcastServer* broadcast : broadcasts)
            items.push_back({broadcast->socket()->handle(), 0, ZMQ_POLLIN, 0});
        // The poll waits in whole milliseconds; a shorter wait until the next
        // update sleeps to that deadline instead, so that a rate above 1,000
        // updates/s paces the thread without spinning (publish_due then sends
        // everything that fell due meanwhile).
        const auto wait = std::clamp<Clock::duration>(
            next_due - Clock::now(), Clock::duration::zero(), std::chrono::milliseconds(100));
        const auto whole_ms = std::chrono::floor<std::chrono::milliseconds>(wait);
        if (whole_ms.count() == 0 && wait > Clock::duration::zero())
            std::this_thread::sleep_until(next_due);
        zmq::poll(items, whole_ms);

        std::vector<std::function<void()>> calls;
        bool stopping = false;
        if (items[0].revents & ZMQ_POLLIN) {
            std::uint64_t count = 0;
            if (::read(m_wake_fd, &count, sizeof count) < 0) {
                // Nothing to read: another wake-up was consumed already.
            }
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            calls.swap(m_calls);
            stopping = m_stopping;
        }
        for (auto& work : calls) work();
        if (stopping) break;
        if (items[1].revents & ZMQ_POLLIN) loop.control.on_readable();
        if (items[2].revents & ZMQ_POLLIN) loop.recovery.on_readable();
        for (std::size_t i = 0; i < broadcasts.size(); ++i)
            if (items[3 + i].revents & ZMQ_POLLIN) broadcasts[i]->on_readable();
        next_due = std::min(loop.shared.tasks.run_due(), loop.publish_due(m_updates));
    }
    loop.close();
}

}  // namespace feed_peer
