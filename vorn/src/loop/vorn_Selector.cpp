// vorn_Selector: the first-generation loop handle; everything it does is the
// shared handle's (its default loop is never destroyed).
//
// Owns: its implementation, through the shared handle.
#include "vorn/gen1/vorn_Selector.h"

#include "vorn/loop/internal/vorn_SelectorPimpl.h"

namespace vorn {

Selector::Selector(bool use_locking) : detail::SelectorHandle<Selector>(this, use_locking) {}

// The implementation goes while the handle is still whole: its destruction
// runs deferred and at-destruct callbacks that may use the handle.
Selector::~Selector() {
    delete pimpl;
    pimpl = nullptr;
}

}  // namespace vorn
