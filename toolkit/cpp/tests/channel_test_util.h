// Helpers for the channel-thread tests: one ZeroMQ factory set per test, a
// requester socket, a thread-safe log capture and callback recorders that
// the test thread waits on, feed frames (header, integers) and the routed
// and feed message layouts the channels read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <zmq_addon.hpp>

#include "Error.h"
#include "MD/MD_FieldDefs.h"
#include "consumer_test_util.h"
#include "private/delivery/IDataQueue.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_io.h"
#include "zmq_utils/SocketFactorySet.h"
#include "zmq_utils/ZmqMonitor.h"
#include "zmq_utils/ZmqPoll.h"
#include "zmq_utils/ZmqSocketAdapter.h"

namespace channel_test {

// Generous: every wait of these tests normally ends in milliseconds.
inline constexpr std::chrono::seconds WAIT{20};

inline Tervane::Quillora::SocketFactorySet make_factories() {
    Tervane::Quillora::SocketFactorySet set;
    set.socket = std::make_shared<qdx::ZmqSocketAdapterFactory>(1, 1023);
    set.poll = std::make_shared<qdx::ZmqPollFactory>();
    set.monitor = std::make_shared<qdx::ZmqMonitorFactory>();
    return set;
}

// A socket factory whose ZeroMQ sockets record every option set on them,
// with the socket type; polls and monitors work on them as usual.
class OptionRecordingFactory : public qdx::ISocketFactory {
public:
    struct Option {
        int socket_type;
        int option;
        std::string value;
    };

    qdx::ISocket::u_ptr create_unique(int type) override {
        return qdx::ISocket::u_ptr(new Adapter(*this, type));
    }
    qdx::ISocket::ptr create_shared(int type) override {
        return std::make_shared<Adapter>(*this, type);
    }
    std::vector<Option> options() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_options;
    }

private:
    class Adapter : public qdx::ZmqSocketAdapter {
    public:
        using qdx::ZmqSocketAdapter::setsockopt;
        Adapter(OptionRecordingFactory& f, int type)
            : ZmqSocketAdapter(f.m_context, type), m_factory(f), m_type(type) {}
        void setsockopt(int option, const void* value, size_t length) override {
            {
                std::lock_guard<std::mutex> g(m_factory.m_mutex);
                m_factory.m_options.push_back(
                    Option{m_type, option, std::string(static_cast<const char*>(value), length)});
            }
            ZmqSocketAdapter::setsockopt(option, value, length);
        }

    private:
        OptionRecordingFactory& m_factory;
        int m_type;
    };

    zmq::context_t m_context{1, 1023};
    mutable std::mutex m_mutex;
    std::vector<Option> m_options;
};

// Collects log lines from any thread; reads copy under the lock. One
// process-wide lock guards the current capture, so a channel thread never
// writes into a capture that is going away.
class LogLines {
public:
    explicit LogLines(vorn::LogLevel min_level = vorn::VORN_LOG_ALL) : m_min(min_level) {
        {
            std::lock_guard<std::mutex> g(mutex());
            current() = this;
        }
        m_old = vorn::Logger::set_log_sink(&LogLines::sink);
    }
    ~LogLines() {
        vorn::Logger::set_log_sink(m_old);
        std::lock_guard<std::mutex> g(mutex());
        current() = nullptr;
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mutex());
        return m_lines;
    }
    // The lines at `level` or above.
    std::vector<std::string> lines_at(vorn::LogLevel level) const {
        std::lock_guard<std::mutex> g(mutex());
        std::vector<std::string> out;
        for (size_t i = 0; i < m_lines.size(); ++i)
            if (m_levels[i] >= level) out.push_back(m_lines[i]);
        return out;
    }
    // True when a line contains `text` (waits up to WAIT for it).
    bool has(const std::string& text) const {
        std::unique_lock<std::mutex> lock(mutex());
        return m_cv.wait_for(lock, WAIT, [&] { return find(text); });
    }
    // True when no line contains `text` now.
    bool lacks(const std::string& text) const {
        std::lock_guard<std::mutex> g(mutex());
        return !find(text);
    }

private:
    bool find(const std::string& text) const {
        for (const std::string& l : m_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static LogLines*& current() {
        static LogLines* c = nullptr;
        return c;
    }
    static void sink(const vorn::Logger::Message* records, size_t count) {
        std::lock_guard<std::mutex> g(mutex());
        LogLines* c = current();
        if (!c) return;
        for (size_t i = 0; i < count; ++i)
            if (records[i].m_level >= c->m_min) {
                c->m_lines.push_back(records[i].m_msg);
                c->m_levels.push_back(records[i].m_level);
            }
        c->m_cv.notify_all();
    }

    vorn::LogLevel m_min;
    vorn::Logger::LoggingFunction m_old = nullptr;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::vector<vorn::LogLevel> m_levels;  // of each line
};

// Turns DEB_TRACE debug lines on for the object's lifetime.
class TraceOn {
public:
    TraceOn() : m_level(vorn::g_currloglevel) {
        __atomic_fetch_or(&vorn::g_logDebugFlags, static_cast<uint32_t>(vorn::DEB_TRACE),
                          __ATOMIC_RELAXED);
        vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    }
    ~TraceOn() {
        __atomic_fetch_and(&vorn::g_logDebugFlags, ~static_cast<uint32_t>(vorn::DEB_TRACE),
                           __ATOMIC_RELAXED);
        vorn::Logger::log_level(m_level);
    }

private:
    vorn::LogLevel m_level;
};

// Values handed to a callback on another thread, waited for by the test.
template <class T>
class Recorder {
public:
    void add(const T& value) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_values.push_back(value);
        m_cv.notify_all();
    }
    // The values once `n` arrived, or what came within WAIT.
    std::vector<T> wait_for(size_t n) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, WAIT, [&] { return m_values.size() >= n; });
        return m_values;
    }
    std::vector<T> values() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_values;
    }
    // The first value from index `from` on that `pred` accepts, waiting up
    // to WAIT; false when none came.
    template <class Pred>
    bool wait_for_match(size_t from, Pred pred, T& out) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, WAIT, [&] {
            for (size_t i = from; i < m_values.size(); ++i)
                if (pred(m_values[i])) {
                    out = m_values[i];
                    return true;
                }
            return false;
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<T> m_values;
};

template <class T>
zmq::message_t native(T value) {
    return zmq::message_t(&value, sizeof(value));
}

template <class T>
T read_native(const zmq::message_t& frame) {
    T value{};
    std::memcpy(&value, frame.data(), sizeof(value) < frame.size() ? sizeof(value) : frame.size());
    return value;
}

inline std::string bytes(const zmq::message_t& frame) { return frame.to_string(); }

// The nine-byte feed header: version and type in byte 0, big-endian time.
inline std::string header(uint8_t version, uint8_t type, int64_t time_stamp = 0) {
    std::string h(1, static_cast<char>((version << 4) | (type & 15)));
    const uint64_t t = static_cast<uint64_t>(time_stamp);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((t >> shift) & 0xff);
    return h;
}

inline zmq::multipart_t frames(std::initializer_list<std::string> parts) {
    zmq::multipart_t m;
    for (const std::string& p : parts) m.addstr(p);
    return m;
}

// Binds `socket` to an ephemeral port on 127.0.0.1 and returns the endpoint.
inline std::string bind_loopback(qdx::ISocket& socket) {
    socket.bind("tcp://127.0.0.1:*");
    char endpoint[256] = {0};
    size_t len = sizeof(endpoint);
    socket.getsockopt(ZMQ_LAST_ENDPOINT, endpoint, len);
    return std::string(endpoint);
}

// Receives one multipart message within WAIT; false when none came.
inline bool recv_within(qdx::ISocket& socket, zmq::multipart_t& message,
                        std::chrono::milliseconds limit = WAIT) {
    int timeout = static_cast<int>(limit.count());
    socket.setsockopt(ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
    const bool got = socket.recv(message, 0);
    timeout = -1;
    socket.setsockopt(ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
    return got;
}

// ---- data queues of workers and the recovery channel

inline bool readable(vorn::sys_socket_t fd, int wait_ms) {
    vorn::sys_poll_sock_t entry{fd, vorn::SYS_POLL_READ, 0};
    int ready = 0;
    return vorn::sys_poll(&entry, 1, &ready, wait_ms) == 0 && ready == 1;
}

// Every message the queue delivers until `n` arrived (or WAIT passed), then
// whatever else shows within a short look.
inline std::vector<Tervane::Quillora::Message::ptr> take(Tervane::Quillora::IDataQueue& q,
                                                         size_t n) {
    std::vector<Tervane::Quillora::Message::ptr> out;
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < until) {
        const int wait_ms = out.size() >= n ? 100 : 200;
        if (!readable(q.get_fd(), wait_ms)) {
            if (out.size() >= n) break;
            continue;
        }
        Tervane::Quillora::MessageFifo batch;
        q.swap(batch);
        while (!batch.empty()) {
            out.push_back(std::move(batch.front()));
            batch.pop();
        }
    }
    return out;
}

inline std::string field_string(const Tervane::Quillora::Message& m, MD::FIELDS::FieldID id) {
    std::string s;
    if (m.data) m.data->getString(id, s);
    return s;
}
inline int64_t genesis_of(const Tervane::Quillora::Message& m) {
    int64_t g = -1;
    if (m.data) m.data->getInt64(MD::FIELDS::MSG_GENESIS, g);
    return g;
}
inline int volume_of(const Tervane::Quillora::Message& m) {
    int32_t v = -1;
    if (m.data) m.data->getInt(consumer_test::F_VOLUME, v);
    return v;
}

// An mInt payload with VOLUME and, when given, MSG_GENESIS, VENDOR_SYMBOL
// and ISO_CODE.
inline std::string payload(int volume, int64_t genesis = -1, const std::string& symbol = "",
                           const std::string& iso = "") {
    std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
    m->addInt(consumer_test::F_VOLUME, volume);
    if (genesis >= 0) m->addInt64(MD::FIELDS::MSG_GENESIS, genesis);
    if (!symbol.empty()) m->addString(MD::FIELDS::VENDOR_SYMBOL, symbol);
    if (!iso.empty()) m->addString(MD::FIELDS::ISO_CODE, iso);
    return std::string(reinterpret_cast<const char*>(m->getBinary()), m->getSize());
}

// A 36-character one-time topic.
inline std::string ott(char c) {
    return std::string(8, c) + "-" + std::string(4, c) + "-" + std::string(4, c) + "-" +
           std::string(4, c) + "-" + std::string(12, c);
}

}  // namespace channel_test

namespace Tervane {
namespace Quillora {
inline void PrintTo(const Error& e, std::ostream* os) {
    *os << "Error{" << e.code() << ", \"" << e.description() << "\"}";
}
}  // namespace Quillora
}  // namespace Tervane
