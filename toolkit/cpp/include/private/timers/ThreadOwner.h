// ThreadOwner: the consumer a thread belongs to, marked first thing on every
// thread a consumer starts; a thread started by one of its threads inherits
// the mark (inherit), and the facade marks its constructing thread while the
// first ones start. So the consumer tells its own threads from others
// without reading its parts, which may be going at that moment. A tag only,
// never followed; null on every other thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace Tervane {
namespace Quillora {

class ThreadOwner {
public:
    // A tag that no consumer had before: never an address, never reused,
    // so a mark left on a thread never names a later consumer.
    static const void* new_tag() {
        static std::atomic<std::uintptr_t> s_last{0};
        return reinterpret_cast<const void*>(s_last.fetch_add(1) + 1);
    }
    static const void* current() { return t_owner; }
    static void set(const void* owner) { t_owner = owner; }
    // Wraps a thread's body: it runs marked with the starting thread's owner.
    template <class Body>
    static auto inherit(Body&& body) {
        return [owner = t_owner, body = std::forward<Body>(body)]() mutable {
            t_owner = owner;
            body();
        };
    }
    // Marks the calling thread for a scope, then restores its mark.
    class Scope {
    public:
        explicit Scope(const void* owner) : m_saved(t_owner) { t_owner = owner; }
        ~Scope() { t_owner = m_saved; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const void* m_saved;
    };

private:
    static inline thread_local const void* t_owner = nullptr;
};

}  // namespace Quillora
}  // namespace Tervane
