// The consumer's public object: forwards every call to its implementation.
// The synchronous connect that times out after the link came up disconnects
// again; everything else lives in the implementation and its parts. Every
// call runs inside the implementation's call gate, so a deletion from
// another thread ends its wait and waits for it to return, and a call after
// the exit handler's release runs nothing: an operation returns
// ZQ_E_SHUTDOWN "Consumer deleted", a query or getter false or 0. In a
// forked child a consumer inherited from the parent runs nothing either
// (ZQ_E_SHUTDOWN "Consumer made in another process"; a call without a result
// logs it), and its deletion forgets it.
#include "ZQConsumer.h"

#include <system_error>
#include <thread>
#include <type_traits>

#include "private/consumer/LiveConsumers.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/engine/ConsumerLogging.h"
#include "private/engine/ConsumerSettings.h"
#include "private/subscriptions/SubscriptionMap.h"
#include "private/timers/ThreadOwner.h"
#include "vorn/log/vorn_Logger.h"
#include "zmq_utils/ZmqMonitor.h"
#include "zmq_utils/ZmqPoll.h"
#include "zmq_utils/ZmqSocketAdapter.h"

namespace Tervane {
namespace Quillora {

namespace {
const char* const API_VERSION = "1.0.11";
const int IO_THREADS = 1;
const int MAX_SOCKETS = 1023;

// Runs `op` inside the gate; once the deletion or the release at exit began
// it runs nothing and returns ZQ_E_SHUTDOWN "Consumer deleted" for an
// operation, false or 0 for a query or getter. In a process other than the
// consumer's (a forked child) it runs nothing and touches no lock: an
// operation returns ZQ_E_SHUTDOWN "Consumer made in another process", which
// a call without a result (an asynchronous one: no event can follow) logs.
template <class Result>
Result refused(bool in_another_process) {
    if constexpr (std::is_same_v<Result, Error>) {
        return in_another_process ? ZQConsumerImpl::refused_in_another_process()
                                  : Error(Error::ZQ_E_SHUTDOWN, "Consumer deleted");
    } else if constexpr (std::is_void_v<Result>) {
        if (in_another_process)
            VORN_ERROR(ZQConsumerImpl::refused_in_another_process().description()
                       << ": the call is refused");
    } else {
        return Result();
    }
}

template <class Op>
auto in_call(const ZQConsumerImpl* impl, Op&& op) -> decltype(op()) {
    const ZQConsumerImpl::Call in(*impl);
    if (in) return op();
    return refused<decltype(op())>(in.in_another_process());
}

// The process-wide settings: outside the gate (they touch nothing of the
// consumer), refused only in another process.
template <class Op>
auto in_process(const ZQConsumerImpl* impl, Op&& op) -> decltype(op()) {
    if (impl->made_in_this_process()) return op();
    return refused<decltype(op())>(true);
}
}  // namespace

ZQConsumer::ZQConsumer(int, int worker_count, int high_watermark) : m_impl(nullptr) {
    // The threads started from here, and those they start, are this
    // consumer's.
    const void* const tag = ThreadOwner::new_tag();
    const ThreadOwner::Scope owner(tag);
    m_impl = new ZQConsumerImpl(high_watermark);
    m_impl->set_owner_tag(tag);
    SocketFactorySet factories;
    factories.socket = std::make_shared<qdx::ZmqSocketAdapterFactory>(IO_THREADS, MAX_SOCKETS);
    factories.poll = std::make_shared<qdx::ZmqPollFactory>();
    factories.monitor = std::make_shared<qdx::ZmqMonitorFactory>();
    try {
        m_impl->init(worker_count, factories);
        m_impl->init_heartbeat_thread();
    } catch (...) {
        delete m_impl;
        throw;
    }
    LiveConsumers::add(this);
    VORN_INFO("Created new ZQConsumer with API version " << API_VERSION);
}

ZQConsumer::ZQConsumer(int unused, int worker_count) : ZQConsumer(unused, worker_count, 0) {}

ZQConsumer::~ZQConsumer() {
    VORN_DEB(vorn::DEB_TRACE, "~ZQConsumer");
    ZQConsumerImpl* impl = m_impl;
    // Inherited by a forked child: its threads, locks and descriptors are
    // the parent's, so nothing of it is joined, closed or freed here.
    if (!impl->made_in_this_process()) {
        LiveConsumers::forget(this);
        return;
    }
    // Being released by the exit handler, which waits for this thread (a
    // callback, or inside a call): the handler frees the implementation
    // afterwards. Any other thread waits there until the release has ended
    // (bounded: past that it frees nothing, as for a consumer left running).
    if (!LiveConsumers::remove(this,
                               impl->inside_call() || ThreadOwner::current() == impl->owner_tag()))
        return;
    // From here the exit handler counts this deletion as under way.
    if (impl->left_running_at_exit()) {
        // Left running at exit: its threads use it to the end of the process.
        LiveConsumers::note_left_running();
        LiveConsumers::deletion_ends();
        return;
    }
    if (impl->waits_for_current_thread()) {
        // Deleted inside one of its own callbacks or calls: the deletion
        // waits for this thread, so a thread of its own deletes it once this
        // one has gone back (what the consumer's threads use stays until
        // they are joined).
        try {
            std::thread([impl] {
                ThreadOwner::set(impl->owner_tag());
                delete impl;
                LiveConsumers::deletion_ends();
            }).detach();
        } catch (const std::system_error& e) {
            LiveConsumers::note_left_running();
            LiveConsumers::deletion_ends();
            VORN_ERROR("Unable to delete the consumer from its own thread: "
                       << e.what() << "; its threads are left running");
        }
        return;
    }
    delete impl;
    LiveConsumers::deletion_ends();
}

Error ZQConsumer::stop() {
    return in_call(m_impl, [&] { return m_impl->stop(false); });
}
void ZQConsumer::stop_async() {
    in_call(m_impl, [&] { m_impl->stop(true); });
}

Error ZQConsumer::authenticate(const std::string& host, const std::string& user,
                               const std::string& serial, const std::string& key_id,
                               const std::string& key, const std::string& counter,
                               const std::string& path, bool force_input) {
    return in_call(m_impl, [&] {
        return m_impl->authenticate(host, user, serial, key_id, key, counter, path, force_input,
                                    false);
    });
}

void ZQConsumer::authenticate_async(const std::string& host, const std::string& user,
                                    const std::string& serial, const std::string& key_id,
                                    const std::string& key, const std::string& counter,
                                    const std::string& path, bool force_input) {
    in_call(m_impl, [&] {
        m_impl->authenticate(host, user, serial, key_id, key, counter, path, force_input, true);
    });
}

Error ZQConsumer::authenticate(const std::string& host, const std::string& user,
                               const std::string& key_id, const std::string& key,
                               const std::string& counter, const std::string& path,
                               bool force_input) {
    return authenticate(host, user, std::string(), key_id, key, counter, path, force_input);
}

void ZQConsumer::authenticate_async(const std::string& host, const std::string& user,
                                    const std::string& key_id, const std::string& key,
                                    const std::string& counter, const std::string& path,
                                    bool force_input) {
    authenticate_async(host, user, std::string(), key_id, key, counter, path, force_input);
}

Error ZQConsumer::connect() {
    // Not read through this object after the wait: a callback of this
    // thread may have deleted the facade meanwhile (the gate keeps the
    // implementation until this call has left).
    ZQConsumerImpl* const impl = m_impl;
    return in_call(impl, [impl] {
        const EventHandler handler = impl->get_event_handler();
        Error result = impl->connect(false, handler);
        // A link that came up too late is taken down again: the caller was
        // told the connect failed.
        if (result.code() == Error::ZQ_E_TIMEOUT && impl->connected()) {
            impl->disconnect(false, handler);
        }
        return result;
    });
}

void ZQConsumer::connect_async() {
    in_call(m_impl, [&] { m_impl->connect(true); });
}
Error ZQConsumer::disconnect() {
    return in_call(m_impl, [&] { return m_impl->disconnect(false); });
}
void ZQConsumer::disconnect_async() {
    in_call(m_impl, [&] { m_impl->disconnect(true); });
}
Error ZQConsumer::log_in(bool request_files) {
    return in_call(m_impl, [&] { return m_impl->log_in(request_files, false); });
}
void ZQConsumer::log_in_async(bool request_files) {
    in_call(m_impl, [&] { m_impl->log_in(request_files, true); });
}

Error ZQConsumer::subscribe(const std::string& topic, SnapshotMode snapshot_mode,
                            DataMode data_mode) {
    return in_call(m_impl,
                   [&] { return m_impl->subscribe(topic, snapshot_mode, data_mode, false); });
}

void ZQConsumer::subscribe_async(const std::string& topic, SnapshotMode snapshot_mode,
                                 DataMode data_mode) {
    in_call(m_impl, [&] { m_impl->subscribe(topic, snapshot_mode, data_mode, true); });
}

Error ZQConsumer::unsubscribe(const std::string& topic) {
    return in_call(m_impl, [&] { return m_impl->unsubscribe(topic, false); });
}
void ZQConsumer::unsubscribe_async(const std::string& topic) {
    in_call(m_impl, [&] { m_impl->unsubscribe(topic, true); });
}

Error ZQConsumer::request_file(const std::string& filename, std::string& contents_out) {
    return in_call(m_impl, [&] { return m_impl->request_file(filename, contents_out, false); });
}

void ZQConsumer::request_file_async(const std::string& filename) {
    in_call(m_impl, [&] {
        std::string unused;
        m_impl->request_file(filename, unused, true);
    });
}

Error ZQConsumer::recover(const std::string& topic, time_t begin_time, time_t end_time,
                          DataMode data_mode) {
    return in_call(m_impl,
                   [&] { return m_impl->recover(topic, begin_time, end_time, data_mode, false); });
}

void ZQConsumer::recover_async(const std::string& topic, time_t begin_time, time_t end_time,
                               DataMode data_mode) {
    in_call(m_impl, [&] { m_impl->recover(topic, begin_time, end_time, data_mode, true); });
}

bool ZQConsumer::connected() const {
    return in_call(m_impl, [&] { return m_impl->connected(); });
}
bool ZQConsumer::authenticated() const {
    return in_call(m_impl, [&] { return m_impl->authenticated(); });
}
bool ZQConsumer::logged_in() const {
    return in_call(m_impl, [&] { return m_impl->logged_in(); });
}
bool ZQConsumer::is_subscribed(const std::string& topic) const {
    return in_call(m_impl, [&] { return m_impl->is_subscribed(topic); });
}

unsigned int ZQConsumer::timeout_sec() const {
    return in_call(m_impl, [&] { return m_impl->settings().timeout_sec(); });
}
void ZQConsumer::timeout_sec(unsigned int seconds) {
    in_call(m_impl, [&] { m_impl->settings().timeout_sec(seconds); });
}

unsigned int ZQConsumer::snapshot_timeout_sec() const {
    return in_call(m_impl, [&] { return m_impl->subscription_map().snapshot_timeout_sec(); });
}

void ZQConsumer::snapshot_timeout_sec(unsigned int seconds) {
    VORN_DEB(vorn::DEB_TRACE, "snapshot_timeout_sec(" << seconds << ")");
    in_call(m_impl, [&] { m_impl->subscription_map().snapshot_timeout_sec(seconds); });
}

unsigned int ZQConsumer::heartbeat_timeout_sec() const {
    return in_call(m_impl, [&] { return m_impl->settings().heartbeat_timeout_sec(); });
}
void ZQConsumer::heartbeat_timeout_sec(unsigned int seconds) {
    in_call(m_impl, [&] { m_impl->settings().heartbeat_timeout_sec(seconds); });
}
unsigned int ZQConsumer::heartbeat_interval_sec() const {
    return in_call(m_impl, [&] { return m_impl->settings().heartbeat_interval_sec(); });
}
void ZQConsumer::heartbeat_interval_sec(unsigned int seconds) {
    in_call(m_impl, [&] { m_impl->settings().heartbeat_interval_sec(seconds); });
}
unsigned int ZQConsumer::max_snapshot_queue_size() const {
    return in_call(m_impl, [&] { return m_impl->settings().max_snapshot_queue_size(); });
}
void ZQConsumer::max_snapshot_queue_size(unsigned int size) {
    in_call(m_impl, [&] { m_impl->settings().max_snapshot_queue_size(size); });
}
unsigned int ZQConsumer::recovery_timeout_sec() const {
    return in_call(m_impl, [&] { return m_impl->settings().recovery_timeout_sec(); });
}
void ZQConsumer::recovery_timeout_sec(unsigned int seconds) {
    in_call(m_impl, [&] { m_impl->settings().recovery_timeout_sec(seconds); });
}
unsigned int ZQConsumer::max_subscribers() const {
    return in_call(m_impl, [&] { return m_impl->settings().max_subscribers(); });
}
void ZQConsumer::max_subscribers(unsigned int count) {
    in_call(m_impl, [&] { m_impl->settings().max_subscribers(count); });
}

// Process-wide values, but calls of a consumer all the same: refused on the
// parent's consumer in a forked child, as every other call.
size_t ZQConsumer::get_notify_queue_message_limit() const {
    return in_process(m_impl, [] { return ConsumerSettings::get_notify_queue_message_limit(); });
}
void ZQConsumer::set_notify_queue_message_limit(size_t limit) {
    in_process(m_impl, [&] { ConsumerSettings::set_notify_queue_message_limit(limit); });
}
int ZQConsumer::get_notify_queue_time_limit_ms() const {
    return in_process(m_impl, [] { return ConsumerSettings::get_notify_queue_time_limit_ms(); });
}
void ZQConsumer::set_notify_queue_time_limit_ms(int limit) {
    in_process(m_impl, [&] { ConsumerSettings::set_notify_queue_time_limit_ms(limit); });
}
size_t ZQConsumer::get_notify_queue_capacity() const {
    return in_process(m_impl, [] { return ConsumerSettings::get_notify_queue_capacity(); });
}
void ZQConsumer::set_notify_queue_capacity(size_t capacity) {
    in_process(m_impl, [&] { ConsumerSettings::set_notify_queue_capacity(capacity); });
}
uint64_t ZQConsumer::get_notify_queue_dropped_count() const {
    return in_process(m_impl, [] { return ConsumerSettings::get_notify_queue_dropped_count(); });
}
size_t ZQConsumer::get_dispatch_batch_limit() const {
    return in_call(m_impl,
                   [&] { return ConsumerSettings::get_dispatch_batch_limit(m_impl->collector()); });
}
void ZQConsumer::set_dispatch_batch_limit(size_t limit) {
    in_call(m_impl,
            [&] { ConsumerSettings::set_dispatch_batch_limit(m_impl->collector(), limit); });
}

void ZQConsumer::enable_latency_tracking(unsigned int bucket_interval_sec) {
    in_call(m_impl, [&] {
        ConsumerSettings::enable_latency_tracking(*m_impl->latency_tracker(), bucket_interval_sec);
    });
}
void ZQConsumer::disable_latency_tracking() {
    in_call(m_impl,
            [&] { ConsumerSettings::disable_latency_tracking(*m_impl->latency_tracker()); });
}

void ZQConsumer::event_cb(EventCallback callback, void* closure) {
    in_call(m_impl, [&] { m_impl->set_event_handler(callback, closure); });
}
void ZQConsumer::event_cb(EventCallback callback) {
    in_call(m_impl, [&] { m_impl->set_event_handler(callback, nullptr); });
}

Error ZQConsumer::register_callback(const std::string& topic_prefix, MessageCallback callback,
                                    void* closure, DataSource source, SocketType& fd) {
    return in_call(m_impl, [&] {
        return ConsumerSettings::register_callback(m_impl->collector(), topic_prefix, callback,
                                                   closure, source, fd);
    });
}
Error ZQConsumer::register_callback(const std::string& topic_prefix, MessageCallback callback,
                                    void* closure, SocketType& fd) {
    return register_callback(topic_prefix, callback, closure, MARKET, fd);
}
Error ZQConsumer::unregister_callback(const std::string& topic_prefix, DataSource source) {
    return in_call(m_impl, [&] {
        return ConsumerSettings::unregister_callback(m_impl->collector(), topic_prefix, source);
    });
}
Error ZQConsumer::unregister_callback(const std::string& topic_prefix) {
    return unregister_callback(topic_prefix, MARKET);
}
Error ZQConsumer::unregister_callback(SocketType fd) {
    return in_call(m_impl,
                   [&] { return ConsumerSettings::unregister_callback(m_impl->collector(), fd); });
}
Error ZQConsumer::get_notify_socket(const std::string& topic_prefix, DataSource source,
                                    SocketType& fd) {
    return in_call(m_impl, [&] {
        return ConsumerSettings::get_notify_socket(m_impl->collector(), topic_prefix, source, fd);
    });
}
Error ZQConsumer::get_notify_socket(const std::string& topic_prefix, SocketType& fd) {
    return get_notify_socket(topic_prefix, MARKET, fd);
}
Error ZQConsumer::dispatch(long int timeout_ms) {
    return in_call(m_impl,
                   [&] { return ConsumerSettings::dispatch(m_impl->collector(), timeout_ms); });
}
Error ZQConsumer::dispatch_fd(SocketType fd) {
    return in_call(m_impl, [&] { return ConsumerSettings::dispatch_fd(m_impl->collector(), fd); });
}

Error ZQConsumer::log_open(const std::string& filename, bool append) {
    return ConsumerLogging::log_open(filename, append);
}
void ZQConsumer::log_close() { ConsumerLogging::log_close(); }
void ZQConsumer::enable_verbose_logging() { ConsumerLogging::enable_verbose_logging(); }
void ZQConsumer::disable_verbose_logging() { ConsumerLogging::disable_verbose_logging(); }
void ZQConsumer::set_logging_callback(LoggingCallback callback) {
    ConsumerLogging::set_logging_callback(callback);
}

}  // namespace Quillora
}  // namespace Tervane
