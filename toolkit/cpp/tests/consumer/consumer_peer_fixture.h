// End-to-end fixture of the consumer against the loopback feed peer: a
// temporary working folder (the counter and session files and "etc/" land
// there), a started FeedPeer with one login account, QUILLORA_CA_FILE set
// to the peer's CA, and a ZQConsumer whose events go to a recorder that the
// test thread waits on with a bound. Helpers authenticate with the
// account's arguments, connect and log in, and count the data messages that
// dispatch() hands to a message callback.
//
// Use: derive from ConsumerPeerTest (optionally override peer_settings()
// or worker_count()), or hold a ConsumerPeer in a fixture of your own.
// One consumer per ConsumerPeer; the consumer goes before the peer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "ZQConsumer.h"
#include "feed_peer/FeedPeer.h"
#include "qv_test_util.h"

namespace consumer_peer {

using Tervane::Quillora::Error;
using Tervane::Quillora::Event;
using Tervane::Quillora::ZQConsumer;

// Generous: every wait of these tests normally ends well within a second.
inline constexpr std::chrono::seconds WAIT{20};

// The login account the peer knows: 64-byte key in hexadecimal.
struct Account {
    std::string user = "alice";
    std::string serial = "7";
    std::string key_id = "k1";
    std::string key_hex;
    std::int64_t counter = 5;

    Account() {
        static const char* digits = "0123456789abcdef";
        for (int i = 0; i < 64; ++i) {
            const unsigned b = static_cast<unsigned>(i * 7 + 1) & 0xFF;
            key_hex += digits[b >> 4];
            key_hex += digits[b & 15];
        }
    }
    feed_peer::OtpAccount otp_account() const {
        return feed_peer::OtpAccount{user, serial, key_id, key_hex, counter};
    }
};

// One delivered event, copied out of the event thread.
struct RecordedEvent {
    Event::EventType type = Event::STOP;
    Error error;
    std::string id;
    std::string all_values;
    Event event;  // the whole event, for get_value of any key
};

// Records every event the consumer delivers; the test thread waits on it.
class EventRecorder {
public:
    static void callback(const Event& event, void* closure) {
        static_cast<EventRecorder*>(closure)->add(event);
    }
    void add(const Event& event) {
        RecordedEvent r;
        r.type = event.type();
        r.error = event.error();
        r.id = event.id();
        r.all_values = event.all_values();
        r.event = event;
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back(r);
        m_cv.notify_all();
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }
    std::vector<RecordedEvent> of_type(Event::EventType type) const {
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& e : events())
            if (e.type == type) out.push_back(e);
        return out;
    }
    // The events of `type` once `n` arrived, or those that came within `limit`.
    std::vector<RecordedEvent> wait_for(Event::EventType type, size_t n = 1,
                                        std::chrono::milliseconds limit = WAIT) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return count_locked(type) >= n; });
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& e : m_events)
            if (e.type == type) out.push_back(e);
        return out;
    }
    // The first event from index `from` on that `pred` accepts, within `limit`.
    std::optional<RecordedEvent> wait_for_match(std::function<bool(const RecordedEvent&)> pred,
                                                size_t from = 0,
                                                std::chrono::milliseconds limit = WAIT) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<RecordedEvent> found;
        m_cv.wait_for(lock, limit, [&] {
            for (size_t i = from; i < m_events.size(); ++i)
                if (pred(m_events[i])) {
                    found = m_events[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events.size();
    }

private:
    size_t count_locked(Event::EventType type) const {
        size_t n = 0;
        for (const RecordedEvent& e : m_events) n += e.type == type;
        return n;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<RecordedEvent> m_events;
};

// Counts the data messages dispatch() hands to a callback, per topic.
class MessageCounter {
public:
    static void callback(const std::string& topic, MD::MD_Message&, void* closure) {
        auto* self = static_cast<MessageCounter*>(closure);
        std::lock_guard<std::mutex> g(self->m_mutex);
        ++self->m_per_topic[topic];
        ++self->m_total;
    }
    size_t total() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_total;
    }
    std::map<std::string, size_t> per_topic() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_per_topic;
    }

private:
    mutable std::mutex m_mutex;
    size_t m_total = 0;
    std::map<std::string, size_t> m_per_topic;
};

// The peer, the working folder and one consumer.
class ConsumerPeer {
public:
    explicit ConsumerPeer(feed_peer::FeedPeerSettings settings = default_settings(),
                          int workers = 2)
        : m_old_cwd(std::filesystem::current_path()) {
        std::filesystem::current_path(m_dir.path());
        settings.accounts.push_back(m_account.otp_account());
        m_peer = std::make_unique<feed_peer::FeedPeer>(settings);
        if (!m_peer->start()) throw std::runtime_error("feed peer did not start");
        m_ca.emplace("QUILLORA_CA_FILE", m_peer->ca_file());
        make_consumer(workers);
    }
    ~ConsumerPeer() {
        m_consumer.reset();
        m_peer.reset();
        std::error_code ec;
        std::filesystem::current_path(m_old_cwd, ec);
    }
    ConsumerPeer(const ConsumerPeer&) = delete;
    ConsumerPeer& operator=(const ConsumerPeer&) = delete;

    // Fast updates, short data delay, one broadcast port.
    static feed_peer::FeedPeerSettings default_settings() {
        feed_peer::FeedPeerSettings s;
        s.bus.broadcast_ports = {0};
        s.bus.updates_per_second = 100;
        s.bus.data_delay = std::chrono::milliseconds(20);
        return s;
    }

    // Destroys the consumer (if any) and builds a new one with its events
    // going to events().
    void make_consumer(int workers = 2) {
        m_consumer.reset();
        m_consumer = std::make_unique<ZQConsumer>(0, workers);
        m_consumer->event_cb(&EventRecorder::callback, &m_events);
    }
    void destroy_consumer() { m_consumer.reset(); }
    // Hands the consumer over to the caller, who deletes it.
    ZQConsumer* release_consumer() { return m_consumer.release(); }

    ZQConsumer& consumer() { return *m_consumer; }
    feed_peer::FeedPeer& peer() { return *m_peer; }
    EventRecorder& events() { return m_events; }
    const Account& account() const { return m_account; }
    // The working folder; also the folder of the counter and session files.
    std::string dir() const { return m_dir.str(); }

    // authenticate with the account's arguments; `key` replaces the key
    // when given.
    Error authenticate(std::optional<std::string> key = std::nullopt) {
        return m_consumer->authenticate(m_peer->auth_address(), m_account.user, m_account.serial,
                                        m_account.key_id, key ? *key : m_account.key_hex,
                                        std::to_string(m_account.counter), dir(), false);
    }
    void authenticate_async(std::optional<std::string> key = std::nullopt) {
        m_consumer->authenticate_async(m_peer->auth_address(), m_account.user, m_account.serial,
                                       m_account.key_id, key ? *key : m_account.key_hex,
                                       std::to_string(m_account.counter), dir(), false);
    }
    // authenticate, connect; each step's first failure.
    Error connect() {
        Error e = authenticate();
        if (e != Error::NoError) return e;
        return m_consumer->connect();
    }
    // authenticate, connect, log in.
    Error log_in(bool request_files = false) {
        Error e = connect();
        if (e != Error::NoError) return e;
        return m_consumer->log_in(request_files);
    }

    // Registers `counter` for `prefix` (source MARKET unless given).
    Error count_messages(MessageCounter& counter, const std::string& prefix,
                         ZQConsumer::DataSource source = ZQConsumer::MARKET) {
        int fd = -1;
        return m_consumer->register_callback(prefix, &MessageCounter::callback, &counter, source,
                                             fd);
    }
    // Dispatches until `done` holds or `limit` passes; returns `done()`.
    bool dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) m_consumer->dispatch(50);
        return done();
    }

private:
    qv_test::TempDir m_dir;
    std::filesystem::path m_old_cwd;
    Account m_account;
    std::unique_ptr<feed_peer::FeedPeer> m_peer;
    std::optional<qv_test::ScopedEnv> m_ca;
    EventRecorder m_events;
    std::unique_ptr<ZQConsumer> m_consumer;
};

// A gtest fixture holding one ConsumerPeer, built in SetUp.
class ConsumerPeerTest : public ::testing::Test {
protected:
    virtual feed_peer::FeedPeerSettings peer_settings() { return ConsumerPeer::default_settings(); }
    virtual int worker_count() { return 2; }

    void SetUp() override {
        m_cp = std::make_unique<ConsumerPeer>(peer_settings(), worker_count());
    }
    void TearDown() override { m_cp.reset(); }

    ConsumerPeer& cp() { return *m_cp; }
    ZQConsumer& consumer() { return m_cp->consumer(); }
    feed_peer::FeedPeer& peer() { return m_cp->peer(); }
    EventRecorder& events() { return m_cp->events(); }

    std::unique_ptr<ConsumerPeer> m_cp;
};

}  // namespace consumer_peer
