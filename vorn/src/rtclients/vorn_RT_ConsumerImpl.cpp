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
#include "vorn/sys/internal/vorn_sys_fork_hooks.h"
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
      dispatch_batch_limit(DEFAULT_DISPATCH_BATCH_LIMIT),
      fork_held_before(false) {
    lock();
    add_reserved_entries();
    unlock();
    // Linked after the connection's entry: the registry takes the entries
    // of one kind newest first, so a fork takes this mutex before the
    // connection lock (the lock order).
    fork_entry.take = &RT_ConsumerImpl::fork_take;
    fork_entry.give_back = &RT_ConsumerImpl::fork_give_back;
    fork_entry.renew = &RT_ConsumerImpl::fork_renew;
    fork_entry.owner = this;
    // A callback or a synchronous connect may hold the mutex past the bound:
    // taken after every other kind, so that it takes none of the bound from
    // the pools' and loops' queue mutexes.
    fork_entry.last = true;
    fork_registry::add(&fork_entry);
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
    // Not under the mutex: a fork holds the registry's mutex while it waits
    // for this one.
    fork_registry::remove(&fork_entry);
    // No statistics line may reach a connection being destroyed.
    stats_unsubscribe();
    // The connection's destructor then closes it and joins its thread.
}

// Inside fork(), on the forking thread, which holds the registry's mutex,
// vorn_global_lock_r and vorn_logger_lock (the lock order puts all of them
// before this mutex), and may hold this mutex itself (a fork from a callback
// or under the public lock(): recursive, so taken at once). A holder on
// another thread may be in a callback of the application's or a synchronous
// connect's login, or wait for the logger's lock: the wait ends at the
// bound, and the child makes the mutex anew all the same (its holder is a
// thread of the parent).
bool RT_ConsumerImpl::fork_take(void* engine, const timespec& until) {
    RT_ConsumerImpl* e = static_cast<RT_ConsumerImpl*>(engine);
    const bool took = pthread_mutex_timedlock(e->m_lock_p, &until) == 0;
    // glibc keeps a recursive mutex's levels in __data.__count, read by its
    // owner: above one, the forking thread held it before.
    e->fork_held_before = took && e->m_lock.__data.__count > 1;
    return took;
}

// What take took (in the child refused: the owner's thread id changed
// there; the mutex is made anew next).
void RT_ConsumerImpl::fork_give_back(void* engine) {
    static_cast<RT_ConsumerImpl*>(engine)->unlock();
}

// In the child, its only thread: made anew, whoever held it. A forking
// thread that held it before (a callback, lock()) holds it again with its
// own levels, so the rest of its callback runs alone and its releases
// match; a lock of another thread of the parent's (its callback under way
// included) is gone with that thread.
void RT_ConsumerImpl::fork_renew(void* engine) {
    RT_ConsumerImpl* e = static_cast<RT_ConsumerImpl*>(engine);
    // The forking thread's own levels (the fork's level, which give_back
    // could not release here, taken off): it keeps them in the child.
    const int levels = e->fork_held_before ? e->m_lock.__data.__count - 1 : 0;
    if (e->fork_held_before) sys_fork_hooks::forget_held_in_child(e->m_lock_p);
    // Callbacks run under the mutex: unless the forking thread held it, a
    // callback under way is another thread's, which the child does not have.
    if (!e->fork_held_before) e->in_callbacks = false;
    e->fork_held_before = false;
    sys_mutex_init(e->m_lock_p, 1);
    for (int i = 0; i < levels; ++i) pthread_mutex_lock(e->m_lock_p);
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
    if (!connection.forget_inherited()) return;
    notify_fd = SYS_INVALID_SOCKET;
    // A dispatch running in a thread of the parent (waiting) is not here; one
    // whose callback forked goes on in the child on this very thread.
    if (!in_callbacks) in_dispatch = false;
    // A closed consumer keeps what it was told (a disconnect(true)'s loss
    // still to dispatch): only the parent's descriptors went.
    if (!is_opened) return;
    is_connected = false;
    available_services.clear();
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
