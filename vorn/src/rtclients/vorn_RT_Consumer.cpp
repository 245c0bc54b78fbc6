// vorn_RT_Consumer: the record consumer's facade: one trace line per
// operation, the engine's mutex around the call, the forward to the engine,
// and the results of a facade whose engine is gone (only while its
// destructor runs).
//
// Threads: the application's threads; callbacks re-enter here from
// dispatch with the mutex held (it is recursive). Must not: print a
// password (the trace shows "***"), touch the facade in dispatch after
// the wait (the engine's dispatch never does), or call the notify function
// that connect or disconnect owes before the mutex is released, or touch the
// consumer after it.
#include "vorn/rtclients/vorn_RT_Consumer.h"

#include <algorithm>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_ConnectionText.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

namespace {

// Null texts print as empty ones.
const char* rtc_text(const char* s) { return s ? s : ""; }

// Frees an engine handed to its communication thread (destroyed inside the
// notify function), once that function has returned.
void rtc_free_engine(void* engine) {
    RT_ConsumerImpl* e = static_cast<RT_ConsumerImpl*>(engine);
    e->lock();
    delete e;  // releases the mutex
}

}  // namespace

RT_Consumer::RT_Consumer() : impl(nullptr) {
    VORN_DEB(DEB_TRACE, "RT_Consumer::RT_Consumer()");
    // The engine's statistics module is subscribed by its base, before its
    // connection is made, and the reports run under vorn_global_lock_r: made
    // under that lock, the engine is whole before a report reaches it. The
    // lock is recursive (a caller may hold it); the engine takes its own
    // mutex after it (the lock order) and waits for no thread.
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    impl = new RT_ConsumerImpl;
}

RT_Consumer::~RT_Consumer() {
    VORN_DEB(DEB_TRACE, "RT_Consumer::~RT_Consumer()");
    RT_ConsumerImpl* engine = impl;
    if (!engine) return;
    engine->lock();
    impl = nullptr;
    engine->drop_inherited_connection();  // a forked child's: nothing to join
    if (!engine->in_dispatch) {
        // Inside the notify function on the communication thread: that
        // thread frees the engine once the function returns.
        if (engine->connection.hand_over_on_notify_return(&rtc_free_engine, engine)) {
            engine->unlock();
            return;
        }
        delete engine;  // releases the mutex
        return;
    }
    // A dispatch is running (in a callback on this thread, or waiting in
    // another): it destroys the engine when it next looks. The connection's
    // thread and server socket go now, and the byte wakes a waiting dispatch.
    engine->in_dispatch = false;
    engine->connection.close(true);
    send_notify(engine->connection.thrd_comm_sock, 0);
    engine->unlock();
}

rt_errno RT_Consumer::connect(bool async_connect, const char* version, const char* platform) {
    VORN_DEB(DEB_TRACE, "RT_Consumer::connect(" << rtc_text(version) << ")");
    if (!impl) return RT_E_INVAL;
    rt_errno rc;
    NotifyCall owed;
    {
        ScopedLock<RT_ConsumerImpl> guard(*impl);
        rc = impl->connect(async_connect, version, platform);
        owed = impl->take_owed_notify();
    }
    owed.run();  // as in disconnect
    return rc;
}

rt_errno RT_Consumer::disconnect(bool keep_registrations) {
    VORN_DEB(DEB_TRACE, "RT_Consumer::disconnect(" << keep_registrations << ")");
    if (!impl) return RT_NO_ERROR;
    rt_errno rc;
    NotifyCall owed;
    {
        ScopedLock<RT_ConsumerImpl> guard(*impl);
        rc = impl->disconnect(keep_registrations);
        owed = impl->take_owed_notify();
    }
    // The notify call for the DISCONNECTED queued, made holding no lock of
    // the consumer's: the function may wait for vorn_global_lock_r, which
    // comes before the consumer's mutex, and may destroy the consumer, so
    // nothing of it is touched afterwards. What the caller holds itself
    // (vorn_global_lock_r, or the consumer's mutex through lock()) it holds
    // here too.
    owed.run();
    return rc;
}

rt_errno RT_Consumer::workstation_connect(const char*, const char*, bool) { return RT_E_INVAL; }

rt_errno RT_Consumer::set_connection_info(const char* uri) {
    VORN_DEB(DEB_TRACE,
             "RT_Consumer::set_connection_info(" << mask_connection_text(rtc_text(uri)) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->connection.set_connection_info(uri);
}

rt_errno RT_Consumer::set_connection_info(const char* host_name, const char* user,
                                          const char* passwd) {
    VORN_DEB(DEB_TRACE, "RT_Consumer::set_connection_info(" << rtc_text(user) << ":"
                                                            << (passwd ? "***" : "") << "@"
                                                            << rtc_text(host_name) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->connection.set_connection_info(host_name, user, passwd);
}

const char* RT_Consumer::get_connection_info(size_t* dest_sz) const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::get_connection_info()");
    if (!impl) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->connection.get_connection_info(dest_sz);
}

bool RT_Consumer::is_connected() const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::is_connected()");
    if (!impl) return false;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    impl->drop_inherited_connection();
    return impl->is_connected;
}

const char* RT_Consumer::get_connected_host() const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::get_connected_host()");
    if (!impl) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->connection.get_connected_host();
}

void RT_Consumer::set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure) {
    VORN_DEB(DEB_TRACE,
             "RT_Consumer::set_connection_ctrl_cb(" << (cb != nullptr) << ", " << closure << ")");
    if (!impl) return;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    if (old_closure) *old_closure = impl->conn_ctrl_closure;
    impl->connection_ctrl_cb = cb;
    impl->conn_ctrl_closure = closure;
}

RT_Consumer::NtfyFxn RT_Consumer::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                      NtfyFxn thread_create_fxn,
                                                      NtfyFxn thread_destroy_fxn,
                                                      void** old_closure) {
    if (!impl) return nullptr;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->connection.set_notify_function(notify_fxn, closure, thread_create_fxn,
                                                thread_destroy_fxn, old_closure);
}

rt_errno RT_Consumer::get_notify_socket(int* socket) const {
    VORN_DEB(DEB_TRACE,
             "RT_Consumer::get_notify_socket(" << static_cast<const void*>(socket) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    impl->drop_inherited_connection();
    *socket = impl->notify_fd;
    return impl->notify_fd == SYS_INVALID_SOCKET ? RT_E_NO_CONN : RT_NO_ERROR;
}

rt_errno RT_Consumer::create_mswin_dispatch_window() {
    VORN_DEB(DEB_TRACE, "RT_Consumer::create_mswin_dispatch_window()");
    return RT_E_INVAL;
}

rt_errno RT_Consumer::destroy_mswin_dispatch_window() {
    VORN_DEB(DEB_TRACE, "RT_Consumer::destroy_mswin_dispatch_window()");
    return RT_E_INVAL;
}

void RT_Consumer::enable_caching(bool is_enabled) {
    if (!impl) return;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    impl->caching_enabled = is_enabled;
}

rt_errno RT_Consumer::lock() const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::lock()");
    if (impl) impl->lock();
    return RT_NO_ERROR;
}

rt_errno RT_Consumer::unlock() const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::unlock()");
    if (impl) impl->unlock();
    return RT_NO_ERROR;
}

size_t RT_Consumer::get_services(RT_Message* msg) const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::get_services(" << *msg << ")");
    if (!impl) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    impl->drop_inherited_connection();
    return impl->get_services(msg);
}

size_t RT_Consumer::stat_get_num_messages_received() const {
    if (!impl) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->num_messages_received;
}

void RT_Consumer::stat_reset_num_messages_received() {
    if (!impl) return;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    impl->num_messages_received = 0;
}

void RT_Consumer::set_limits(const Limits& limits) {
    VORN_DEB(DEB_TRACE, "RT_Consumer::set_limits(" << limits.max_queued_messages << ", "
                                                   << limits.dispatch_batch_limit << ", "
                                                   << limits.max_unsent_bytes << ")");
    if (!impl) return;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    impl->connection.max_queued_messages = std::max<size_t>(limits.max_queued_messages, 1);
    impl->dispatch_batch_limit = std::max<size_t>(limits.dispatch_batch_limit, 1);
    impl->connection.max_unsent_bytes = std::max<size_t>(limits.max_unsent_bytes, 1);
}

RT_Consumer::Limits RT_Consumer::get_limits() const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::get_limits()");
    if (!impl) return Limits{0, 0, 0};
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return Limits{impl->connection.max_queued_messages.load(), impl->dispatch_batch_limit,
                  impl->connection.max_unsent_bytes.load()};
}

size_t RT_Consumer::stat_get_num_queue_pauses() const {
    return impl ? static_cast<size_t>(impl->connection.num_queue_pauses.load()) : 0;
}

size_t RT_Consumer::stat_get_num_output_pauses() const {
    return impl ? static_cast<size_t>(impl->connection.num_output_pauses.load()) : 0;
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
    VORN_DEB(DEB_TRACE, "RT_Consumer::request(" << req << ", " << (cb != nullptr) << ", " << closure
                                                << ", " << static_cast<void*>(tag) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->request(req, cb, closure, tag);
}

rt_errno RT_Consumer::cancel(int tag, void** closure) {
    VORN_DEB(DEB_TRACE,
             "RT_Consumer::cancel(" << tag << ", " << static_cast<void*>(closure) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->cancel(tag, closure);
}

rt_errno RT_Consumer::update_cb(int tag, MesgCB cb, void* closure, void** old_closure) {
    VORN_DEB(DEB_TRACE,
             "RT_Consumer::update_cb(" << tag << ", " << (cb != nullptr) << ", " << closure << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->update_cb(tag, cb, closure, old_closure);
}

rt_errno RT_Consumer::get_record(int tag, const RT_Record** r, void** closure) const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::get_record(" << tag << ", " << static_cast<const void*>(r)
                                                   << ", " << static_cast<void*>(closure) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_record(tag, r, closure);
}

rt_errno RT_Consumer::get_record(int tag, RT_Record& r, void** closure) const {
    VORN_DEB(DEB_TRACE,
             "RT_Consumer::get_record(" << tag << ", " << static_cast<const void*>(&r) << ")");
    if (!impl) return RT_E_INVAL;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_record(tag, r, closure);
}

unsigned RT_Consumer::num_tags(unsigned* num_srv_subs) const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::num_tags()");
    if (!impl) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->num_tags(num_srv_subs);
}

int RT_Consumer::get_next_tag(int tag_after, unsigned* srv_tag) const {
    VORN_DEB(DEB_TRACE, "RT_Consumer::get_next_tag(" << tag_after << ")");
    if (!impl) return 0;
    ScopedLock<RT_ConsumerImpl> guard(*impl);
    return impl->get_next_tag(tag_after, srv_tag);
}

rt_errno RT_Consumer::dispatch(int max_wait_time_in_ms) {
    VORN_DEB(DEB_TRACE, "RT_Consumer::dispatch(" << max_wait_time_in_ms << ")");
    // The engine takes its own mutex and may outlive this facade.
    return impl ? impl->dispatch(max_wait_time_in_ms) : RT_E_SHUTDOWN;
}

}  // namespace vorn
