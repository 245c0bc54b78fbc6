// MD_CGuard: helpers of the C entry points of libquorvet. `guarded` runs an
// entry point's body so that no C++ exception reaches the C caller (the
// failure value stands in for any that is thrown); `make_handle` wraps an
// owned object in a new handle. Private to the C interface sources; no state.
#pragma once

#include <memory>
#include <utility>

namespace MD {
namespace c_api {

template <class R, class Body>
R guarded(R on_failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return on_failure;
    }
}

// A new handle owning `object`; NULL when there is no object or no memory
// (the object is then destroyed).
template <class Handle, class T>
Handle* make_handle(std::unique_ptr<T> object) noexcept {
    if (!object) return nullptr;
    return guarded<Handle*>(nullptr, [&] {
        Handle* handle = new Handle{object.get()};
        object.release();
        return handle;
    });
}

}  // namespace c_api
}  // namespace MD
