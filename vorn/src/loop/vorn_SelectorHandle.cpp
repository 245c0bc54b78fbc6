// vorn_SelectorHandle: the operations both loop handles share, each forwarded
// to the loop's implementation; instantiated for Selector2 and Selector.
//
// Owns: nothing beyond the handle's implementation pointer.
// Threads: as the implementation's operations.
#include "vorn/loop/detail/vorn_SelectorHandle.h"

#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/internal/vorn_SelectorPimpl.h"
#include "vorn/loop/vorn_Selector2.h"

namespace vorn {
namespace detail {

// Forwards each loop operation to the SelectorPimpl created here, which holds the sockets, timers
// and queued calls and gets self to pass to callbacks. get_default() is the exception: it needs no
// handle and goes to a static function. The handle adds no checks or locking, so thread rules and
// panics come from the implementation.
template <class T>
SelectorHandle<T>::SelectorHandle(T* self, bool use_locking)
    : pimpl(new SelectorPimpl<T>(self, use_locking)) {}

template <class T>
SelectorHandle<T>::~SelectorHandle() {
    // Both loop classes delete pimpl and null it in their own destructors, which makes this a
    // no-op for them.
    delete pimpl;
}

template <class T>
int SelectorHandle<T>::main_loop(int* user_exit_code) {
    // Repeats dispatch(-1) until it returns nonzero; a requested exit comes back as 0, a failed
    // wait as its error code.
    return pimpl->main_loop(user_exit_code);
}

template <class T>
int SelectorHandle<T>::dispatch(int ms_to_wait, int* user_exit_code) {
    // The first caller becomes the owner if there is none, and a different thread panics. A timer
    // due in 200 ms shortens a wait of 1000 to 200.
    return pimpl->dispatch(ms_to_wait, user_exit_code);
}

template <class T>
void SelectorHandle<T>::exit(int exit_code) {
    // Only records the code and a flag; the next dispatch() reports them, after which the loop can
    // be run again.
    pimpl->exit(exit_code);
}

template <class T>
int SelectorHandle<T>::add_read_notify(sys_socket_t s, SocketCB cb, void* closure) {
    return pimpl->add_read_notify(s, cb, closure);
}

template <class T>
int SelectorHandle<T>::add_write_notify(sys_socket_t s, SocketCB cb, void* closure) {
    return pimpl->add_write_notify(s, cb, closure);
}

template <class T>
void SelectorHandle<T>::remove_read_notify(sys_socket_t s) {
    pimpl->remove_read_notify(s);
}

template <class T>
void SelectorHandle<T>::remove_write_notify(sys_socket_t s) {
    pimpl->remove_write_notify(s);
}

template <class T>
void SelectorHandle<T>::remove(sys_socket_t s) {
    pimpl->remove_write_notify(s);
    pimpl->remove_read_notify(s);
}

template <class T>
bool SelectorHandle<T>::is_read_notify_set(sys_socket_t s) {
    return pimpl->is_read_notify_set(s);
}

template <class T>
bool SelectorHandle<T>::is_write_notify_set(sys_socket_t s) {
    return pimpl->is_write_notify_set(s);
}

template <class T>
int SelectorHandle<T>::add_timer(unsigned time_in_msecs, TimerCB cb, void* closure,
                                 unsigned* timer_id) {
    return pimpl->add_timer(time_in_msecs, cb, closure, timer_id);
}

template <class T>
int SelectorHandle<T>::remove_timer(unsigned timer_id) {
    return pimpl->remove_timer(timer_id);
}

template <class T>
void SelectorHandle<T>::add_deferred_call(DeferredCB cb, void* closure) {
    // Any refusal by a retired loop is lost here, as nothing is returned.
    pimpl->add_deferred_call(cb, closure);
}

template <class T>
void SelectorHandle<T>::set_thread_owner(sys_thread_id_t new_owner) {
    // Also passed on to the task pool if one exists. An owner of 0 lets the next dispatching
    // thread claim the loop.
    pimpl->set_thread_owner(new_owner);
}

template <class T>
sys_thread_id_t SelectorHandle<T>::get_thread_owner() const {
    return pimpl->get_thread_owner();
}

template <class T>
void SelectorHandle<T>::at_destruct(DestructCB cb, void* closure) {
    // Calls run last registered first, after the loop's final deferred batch.
    pimpl->at_destruct(cb, closure);
}

template <class T>
bool SelectorHandle<T>::is_empty() const {
    // The loop's own wake-up pipe is one read registration, so empty means exactly one input, no
    // outputs and no timers.
    return pimpl->is_empty();
}

template <class T>
void SelectorHandle<T>::print_stats(std::ostream& os) {
    pimpl->print_stats(os);
}

template <class T>
void SelectorHandle<T>::use_write_notify_as_except(bool enable) {
    pimpl->use_write_notify_as_except(enable);
}

template <class T>
bool SelectorHandle<T>::always_locks() const {
    return pimpl->always_locks();
}

template <class T>
void SelectorHandle<T>::lock() const {
    pimpl->lock();
}

template <class T>
void SelectorHandle<T>::unlock() const {
    pimpl->unlock();
}

template <class T>
APCScheduler* SelectorHandle<T>::get_apc_scheduler() {
    // Creates the pool on first use, which a thread other than a set owner may not do; the loop
    // deletes it.
    return pimpl->get_apc_scheduler();
}

template <class T>
T* SelectorHandle<T>::get_default() {
    // Created on first use under vorn_global_lock_r, so concurrent first callers get the same
    // loop.
    return SelectorPimpl<T>::get_default();
}

// The member definitions are in this source file, so a further handle type needs its own
// instantiation here to link.
template class SelectorHandle<Selector>;
template class SelectorHandle<Selector2>;

}  // namespace detail
}  // namespace vorn
