// vorn_RT_ConsumerImpl: the record consumer engine's construction and
// destruction, connect with its version and platform checks, disconnect,
// the service query, the "RT_Consumer" statistics module and the process's
// default consumer.
//
// Threads: the application's threads under the engine's mutex; the
// statistics writer calls on_print_stats and on_clear_stats under
// vorn_global_lock_r, never under this mutex; get_default from any thread,
// holding that lock or not. Must not: take the engine's
// mutex in the statistics hooks (the destructor unsubscribes after
// releasing it), or leave the connection's thread running past destruction.
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <ostream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

const char* const RT_CONSUMER_VERSION = "2.1";
const char* const RT_CONSUMER_PLATFORM = "gcc7_x86_linux64";

namespace {

// Constant-initialised, read without a lock: a function-local static's
// guard would be a lock taken before vorn_global_lock_r, which a caller
// holding that lock would wait for while the first call waits for it.
std::atomic<RT_Consumer*> default_consumer{nullptr};

bool rtc_same(const char* given, const char* wanted) {
    return given != nullptr && std::strcmp(given, wanted) == 0;
}

}  // namespace

RT_Consumer* RT_Consumer::get_default() {
    RT_Consumer* consumer = default_consumer.load(std::memory_order_acquire);
    if (consumer != nullptr) return consumer;
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    consumer = default_consumer.load(std::memory_order_relaxed);
    if (consumer == nullptr) {
        consumer = new RT_Consumer;
        default_consumer.store(consumer, std::memory_order_release);
    }
    return consumer;
}

RT_ConsumerImpl::RT_ConsumerImpl()
    // The mutex is taken in the body, not by its base: registering the
    // statistics module takes vorn_global_lock_r, which comes before this
    // mutex in the lock order (the facade makes the engine holding it).
    : Lockable(false, true),
      StatsClient("RT_Consumer", true),
      caching_enabled(true),
      is_connected(false),
      is_opened(false),
      in_dispatch(false),
      in_callbacks(false),
      notify_owed(false),
      num_disconnects(0),
      notify_fd(SYS_INVALID_SOCKET),
      window_id(nullptr),
      connection_ctrl_cb(nullptr),
      conn_ctrl_closure(nullptr),
      default_service("HXQ1"),
      num_messages_received(0),
      dispatch_batch_limit(DEFAULT_DISPATCH_BATCH_LIMIT) {
    lock();
    add_reserved_entries();
    unlock();
}

RT_ConsumerImpl::~RT_ConsumerImpl() {
    if (window_id) destroy_dispatch_window();
    connection_ctrl_cb = nullptr;
    conn_ctrl_closure = nullptr;
    cb_tags.clear();
    clear_subscriptions();
    is_connected = false;
    is_opened = false;
    num_disconnects = 0;
    notify_fd = SYS_INVALID_SOCKET;
    unlock();
    // No statistics line may reach a connection being destroyed.
    stats_unsubscribe();
    // The connection's destructor then closes it and joins its thread.
}

rt_errno RT_ConsumerImpl::destroy_dispatch_window() {
    VORN_ERROR("destroy_dispatch_window() called in a non-windows environment");
    return RT_E_INVAL;
}

void RT_ConsumerImpl::on_print_stats(std::ostream& os, long now, int delta_secs) {
    connection.on_print_stats(os, now, delta_secs);
}

void RT_ConsumerImpl::on_clear_stats(long now) { connection.on_clear_stats(now); }

rt_errno RT_ConsumerImpl::connect(bool async_connect, const char* version, const char* platform) {
    VORN_INFO("version: " << (version ? version : "")
                          << " platform: " << (platform ? platform : ""));
    if (!rtc_same(version, RT_CONSUMER_VERSION)) {
        VORN_ERROR("Client application connecting with version: "
                   << (version ? version : "") << " library version = " << RT_CONSUMER_VERSION);
        return RT_E_VERSION;
    }
    if (!rtc_same(platform, RT_CONSUMER_PLATFORM)) {
        VORN_ERROR("Client application connecting with platform: "
                   << (platform ? platform : "") << " library platform = " << RT_CONSUMER_PLATFORM);
        return RT_E_VERSION;
    }
    ScopedLock<RT_ConsumerImpl> guard(*this);
    if (is_opened) {
        const rt_errno rc = disconnect(false);
        if (rc != RT_NO_ERROR) return rc;
    }
    // Only disconnect(true) leaves messages queued on a closed consumer: its
    // DISCONNECTED, which dispatch has still to turn into stale notices.
    const bool loss_pending = connection.get_num_messages() != 0;
    RT_Message reply;
    const rt_errno rc = connection.open(async_connect, &reply);
    if (rc != RT_NO_ERROR) return rc;
    is_connected = !async_connect;
    notify_fd = connection.getFD();
    is_opened = true;
    if (async_connect) return RT_NO_ERROR;
    if (!loss_pending) {
        insert_services(&reply);
        reconnect_services(&reply);
        return RT_NO_ERROR;
    }
    // The stale subscriptions are requested again only after that loss is
    // handled: the reply goes behind it as the CONNECTED dispatch handles
    // next (open left the notify socket readable for the queued loss).
    RT_Message* connected = new RT_Message(reply);
    connected->set_tag(0);
    if (connection.post_control_msg_deferred(connected)) notify_owed = true;
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::disconnect(bool keep_registrations) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    // The notify function runs on the thread that closing would stop, or
    // inside a disconnect already under way.
    if (connection.in_notify_function()) {
        VORN_ERROR("RT_Consumer::disconnect() called inside the notify function");
        return RT_E_INVAL;
    }
    drop_inherited_connection();
    const bool was_opened = is_opened;
    connection.close(in_dispatch);
    // close() drains the pair after its wake-up byte; a dispatch waiting in
    // another thread must still see one.
    if (in_dispatch && was_opened) send_notify(connection.thrd_comm_sock, 0);
    is_connected = false;
    is_opened = false;
    ++num_disconnects;
    if (keep_registrations) {
        // The subscriptions stay; an opened consumer reports them stale in
        // its next dispatch, a closed one has nothing to report.
        if (was_opened && connection.post_control_msg_deferred(ConsumerConnection::make_control_msg(
                              "DISCONNECTED", RT_E_SHUTDOWN, "disconnect() called")))
            notify_owed = true;
    } else {
        cb_tags.clear();
        clear_subscriptions();
        add_reserved_entries();
        available_services.clear();
    }
    return RT_NO_ERROR;
}

void RT_ConsumerImpl::drop_inherited_connection() {
    if (!connection.forget_inherited_thread()) return;
    is_connected = false;
    available_services.clear();
    notify_fd = SYS_INVALID_SOCKET;
    // A dispatch running in a thread of the parent (waiting) is not here; one
    // whose callback forked goes on in the child on this very thread.
    if (!in_callbacks) in_dispatch = false;
}

NotifyCall RT_ConsumerImpl::take_owed_notify() {
    if (in_callbacks || !notify_owed) return NotifyCall();
    notify_owed = false;
    return connection.notify_call();
}

size_t RT_ConsumerImpl::get_services(RT_Message* msg) const {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    msg->clear();
    for (const std::string& name : available_services)
        if (msg->append(FIDS::SERVICE_NAME, name.data(), static_cast<int>(name.size())) !=
            RT_NO_ERROR)
            break;
    return static_cast<size_t>(msg->count());
}

}  // namespace vorn
