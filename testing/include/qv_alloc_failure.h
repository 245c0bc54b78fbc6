// Allocation failures on demand, for tests of what an exception leaves
// behind. A test file replaces the global operator new with one that calls
// failing_new, written out so that the build gives the file an executable of
// its own, followed by the other replacements it needs:
//     void* operator new(std::size_t size) { return qv_test::failing_new(size); }
//     QV_FAILING_NEW_COMPANIONS
// and arms a failure of the n-th allocation of the calling thread: other
// threads (a library thread, the logger's writer) allocate as usual.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qv_test {

// Allocations of this thread still to pass before one fails; 0: none fails.
inline thread_local long t_allocations_before_failure = 0;
// Allocations this thread asked for so far, failed ones included.
inline thread_local unsigned long t_allocations = 0;

// Not inlined (nor the deletes below): see QV_FAILING_NEW_COMPANIONS.
[[gnu::noinline]] inline void* failing_new(std::size_t size) {
    ++t_allocations;
    long& left = t_allocations_before_failure;
    if (left > 0 && --left == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

// Makes this thread's n-th allocation from now on fail (0: none).
inline void fail_allocation(long n) { t_allocations_before_failure = n; }

// The same for the nothrow form: null instead of the exception.
inline void* failing_new_nothrow(std::size_t size) noexcept {
    try {
        return failing_new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Runs `call` with this thread's n-th allocation failing, for n = 1, 2, ...
// until a run needs no failure. After each run that threw std::bad_alloc,
// `after_failure(n)` runs with allocation working again (it checks that the
// failure left nothing held). Returns the number of runs that threw; any
// other exception passes to the caller.
template <class Call, class Check>
int sweep_allocation_failures(Call call, Check after_failure) {
    int failed = 0;
    for (long n = 1;; ++n) {
        t_allocations_before_failure = n;
        bool threw = false;
        try {
            call();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool reached = t_allocations_before_failure == 0;
        t_allocations_before_failure = 0;
        if (threw) {
            ++failed;
            after_failure(n);
        }
        if (!reached) return failed;
    }
}

}  // namespace qv_test

// The nothrow form (it counts too, and answers null) and the deletes that go
// with a malloc-based operator new. The replaced operator new and these
// deletes are a matched pair, but gcc at -O2 inlines a delete into a caller
// that got its pointer from a call of operator new and warns that free()
// takes a pointer from a mismatched allocation function
// (-Wmismatched-new-delete); the reverse, malloc() seen through an inlined
// operator new, would warn at a call of operator delete. Kept out of line
// (failing_new too), the caller sees only operator new and operator delete.
#define QV_FAILING_NEW_COMPANIONS                                              \
    void* operator new(std::size_t size, const std::nothrow_t&) noexcept {     \
        return qv_test::failing_new_nothrow(size);                             \
    }                                                                          \
    [[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); } \
    [[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
