// vorn_Selector2: the current event loop. One owner thread runs its passes:
// readiness callbacks, periodic timers, signals raised from any thread (or an
// operating-system signal handler), deferred calls handed over from any
// thread, and at destruction a stack of clean-up callbacks. Shared operations
// are described in detail/vorn_SelectorHandle.h; this generation adds
// signals, running deferred calls on demand and deferred deletion.
//
// Threads: see vorn_SelectorHandle.h; raise_signal, add_deferred_call and
// deferred_delete are safe from any thread.
// Must not: be copied.
#pragma once

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/detail/vorn_LoopAdapters.h"
#include "vorn/loop/detail/vorn_SelectorHandle.h"

namespace vorn {

class Selector2 : public detail::SelectorHandle<Selector2> {
public:
    template <class T>
    using Socket = detail::LoopSocket<Selector2, T>;
    template <class T>
    using Timer = detail::LoopTimer<Selector2, T>;

    // Locking mode when `use_locking` (see the handle's notes).
    Selector2(bool use_locking = false);
    ~Selector2();

    // Any thread. Runs one batch of deferred calls; how many ran. A call
    // that deletes the loop ends the batch; the calls behind it run with the
    // loop's destruction when this thread deleted it (else they go with it).
    size_t dispatch_deferred_calls();
    // Any thread. As add_deferred_call for a caller that waits for its call:
    // 0, or 32 (nothing queued) once the loop's destruction began. The calls
    // queued before then run ahead of the pool's shutdown, so they must
    // check is_closing() and fail rather than do their work. So do the calls
    // a worker of the loop's own pool queues in either form, also those it
    // queues while the destruction waits for it to leave.
    int post_deferred_call(DeferredCB cb, void* closure);
    // Any thread. True once the loop's destruction began.
    bool is_closing() const;
    // Owner. The handler of raised signals (null: none).
    void set_signal_handler(SignalCB cb, void* closure);
    // Any thread, also a signal handler: signal 1..32 is delivered once by
    // the next pass; other numbers are ignored.
    void raise_signal(int signal);

    // Any thread. Deletes `obj` on the loop thread with the next batch of
    // deferred calls. `obj_name` (may be null), `file` and `line` only
    // describe the hand-over in the trace.
    template <class T>
    void deferred_delete(T* obj, const char* obj_name, const char* file, int line);
};

template <class T>
void deferred_delete_callback(Selector2* selector, void* closure) {
    (void)selector;
    VORN_DEB_SUBJ(DEB_TRACE, "DeferredDelete", "deleting obj " << closure);
    if (closure != nullptr) delete static_cast<T*>(closure);
}

template <class T>
void Selector2::deferred_delete(T* obj, const char* obj_name, const char* file, int line) {
    VORN_DEB_SUBJ(DEB_TRACE, "Selector2",
                  "scheduling object "
                      << static_cast<const void*>(obj) << " for deferred deletion ("
                      << (obj_name != nullptr ? obj_name : "no object name given") << ") " << file
                      << ":" << line);
    add_deferred_call(&deferred_delete_callback<T>, obj);
}

namespace detail {
template <>
struct LoopAdapterTexts<Selector2> {
    static const char* invalid_timer_id() { return "Invalid id"; }
};
}  // namespace detail

}  // namespace vorn
