// vorn_Selector: the first-generation event loop. The same passes, rules and
// texts as vorn::Selector2 (loop/detail/vorn_SelectorHandle.h) without signals;
// deferred calls receive a Selector*. Its default loop works in locking mode
// and lives until the process ends.
//
// Threads: see vorn_SelectorHandle.h.
// Must not: be copied.
#pragma once

#include "vorn/loop/detail/vorn_LoopAdapters.h"
#include "vorn/loop/detail/vorn_SelectorHandle.h"

namespace vorn {

class Selector : public detail::SelectorHandle<Selector> {
public:
    template <class T>
    using Socket = detail::LoopSocket<Selector, T>;
    template <class T>
    using Timer = detail::LoopTimer<Selector, T>;

    // Locking mode when `use_locking` (see the handle's notes).
    Selector(bool use_locking = false);
    ~Selector();
};

namespace detail {
template <>
struct LoopAdapterTexts<Selector> {
    static const char* invalid_timer_id() { return "Invalid timer id"; }
};
}  // namespace detail

}  // namespace vorn
