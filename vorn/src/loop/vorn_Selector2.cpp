// vorn_Selector2: what the current loop adds to the shared handle (signals,
// running deferred calls on demand) and the clean-up of its default loop at
// process exit.
//
// Owns: the static clean-up object of the default loop.
// Threads: as the implementation's operations; the clean-up runs on the
// exiting thread, which becomes the default loop's owner unless another
// thread owns it (that loop is then left alone).
#include "vorn/loop/vorn_Selector2.h"

#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/loop/internal/vorn_SelectorPimpl.h"

namespace vorn {

Selector2::Selector2(bool use_locking) : detail::SelectorHandle<Selector2>(this, use_locking) {}

// The implementation goes while the handle is still whole: its destruction
// runs deferred and at-destruct callbacks that may use the handle.
Selector2::~Selector2() {
    delete pimpl;
    pimpl = nullptr;
}

size_t Selector2::dispatch_deferred_calls() { return pimpl->execute_deferred_calls(); }

int Selector2::post_deferred_call(DeferredCB cb, void* closure) {
    return pimpl->post_deferred_call(cb, closure);
}

bool Selector2::is_closing() const { return pimpl->is_closing(); }

void Selector2::set_signal_handler(SignalCB cb, void* closure) {
    pimpl->set_signal_handler(cb, closure);
}

void Selector2::raise_signal(int signal) { pimpl->raise_signal(signal); }

namespace {

// Its destructor, registered when the library is loaded, runs the default
// loop's pending deferred calls at exit and deletes the loop when it is empty
// (a loop another thread owns is left to that thread).
struct SelectorCleaner {
    ~SelectorCleaner() { SelectorPimpl<Selector2>::cleanup_default_selector(); }
} s_selector_cleaner VORN_LOAD_STEP(load_order::DEFAULT_LOOP);

}  // namespace

}  // namespace vorn
