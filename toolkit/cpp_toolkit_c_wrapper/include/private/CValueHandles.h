// CValueHandles: the records behind the C interface's value handles, each a
// unique owner of one consumer value, and `c_guarded`, which runs an entry
// point's body so that no C++ exception reaches the C caller. Private to the
// C interface sources and their tests.
#pragma once

#include <memory>
#include <utility>

#include "Error.h"
#include "Event.h"
#include "LogMessage.h"
#include "private/delivery/Message.h"
#include "quillora/quillora.h"

struct ErrorHandle {
    std::unique_ptr<Tervane::Quillora::Error> ptr;
};

struct EventHandle {
    std::unique_ptr<Tervane::Quillora::Event> ptr;
};

struct LogMessageHandle {
    std::unique_ptr<Tervane::Quillora::LogMessage> ptr;
};

struct ToolkitMessageHandle {
    Tervane::Quillora::Message::ptr ptr;
};

// A message callback registered through C and the application's closure.
struct WrapperClosure {
    MessageCallback_C cb = nullptr;
    void* closure = nullptr;
};

namespace Tervane {
namespace Quillora {

// The body's result, or `on_failure` when it throws.
template <class R, class Body>
R c_guarded(R on_failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return on_failure;
    }
}

// Writes reader(value) to *out, where value is what `h` owns; false, and
// nothing written, for a NULL handle, a handle without a value, a NULL
// out-pointer or a reader that throws.
template <class Handle, class Out, class Reader>
bool c_read(const Handle* h, Out* out, Reader&& reader) noexcept {
    if (h == nullptr || !h->ptr || out == nullptr) return false;
    return c_guarded(false, [&] {
        *out = reader(*h->ptr);
        return true;
    });
}

// A new handle owning a value built from `args`; NULL when memory runs out.
template <class Handle, class T, class... Args>
Handle* c_make_handle(Args&&... args) noexcept {
    return c_guarded<Handle*>(nullptr, [&] {
        auto value = std::make_unique<T>(std::forward<Args>(args)...);
        return new Handle{std::move(value)};
    });
}

}  // namespace Quillora
}  // namespace Tervane
