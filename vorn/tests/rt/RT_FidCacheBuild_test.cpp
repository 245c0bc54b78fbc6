// The record cache's construction against the lock the statistics reports
// and forks take: the bucket table, as large as the cache's capacity, is
// allocated before vorn_global_lock_r, so another thread can take the lock
// meanwhile; and an allocation failure anywhere in the construction leaves
// nothing allocated behind (the leak checker ends the process otherwise).
// Replaces the global operator new and operator new[].
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>
#include <thread>

#include "qv_alloc_failure.h"
#include "qv_log_capture.h"
#include "vorn/rt/internal/vorn_RT_FidCacheTable.h"
#include "vorn/rt/vorn_RT_FidCache.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

// The size of the array allocation to watch (0: none), and what a second
// thread's try of vorn_global_lock_r gave while it was being made.
std::atomic<std::size_t> g_watched_bytes{0};
std::atomic<int> g_try_during_watched{-1};

void try_the_global_lock_from_another_thread() {
    std::thread other([] {
        const int rc = ::pthread_mutex_trylock(&vorn::vorn_global_lock_r);
        if (rc == 0) ::pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        g_try_during_watched = rc;
    });
    other.join();
}

}  // namespace

void* operator new(std::size_t size) { return qv_test::failing_new(size); }
QV_FAILING_NEW_COMPANIONS

[[gnu::noinline]] void* operator new[](std::size_t size) {
    std::size_t watched = g_watched_bytes.load();
    if (watched != 0 && size == watched && g_watched_bytes.compare_exchange_strong(watched, 0))
        try_the_global_lock_from_another_thread();
    return ::operator new(size);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept { ::operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using vorn::RT_FidCache;
using vorn::RT_FidCacheImpl;
using vorn::RT_RecordInternal;

// A cache of a million items has a table of 2^20 heads (8 MiB): made while
// another thread tries vorn_global_lock_r, the try gets it.
TEST(RT_FidCacheBuild, TableIsAllocatedWithoutTheGlobalLock) {
    qv_test::LogCapture quiet(vorn::VORN_LOG_ERROR);  // no line for the cache made
    const unsigned items = 1000000;
    ASSERT_EQ(RT_FidCacheImpl::buckets(items), 1u << 20);
    g_watched_bytes = (std::size_t{1} << 20) * sizeof(RT_RecordInternal*);
    {
        RT_FidCache big("big", items);
        EXPECT_EQ(big.size(), 0u);
    }
    EXPECT_EQ(g_watched_bytes.load(), 0u) << "the table was not allocated as an array";
    EXPECT_EQ(g_try_during_watched.load(), 0)
        << "vorn_global_lock_r was held (EBUSY is " << EBUSY << ")";
}

// Each allocation of the construction failing in turn: the failure reaches
// the caller as std::bad_alloc and the table, made before the cache owned
// it, is freed once (a leak or a double free ends the process).
TEST(RT_FidCacheBuild, AllocationFailureLeavesNothingBehind) {
    qv_test::LogCapture quiet(vorn::VORN_LOG_ERROR);
    const int failed =
        qv_test::sweep_allocation_failures([] { RT_FidCache cache("failing", 64); }, [](long) {});
    EXPECT_GE(failed, 2);  // at least the table and the cache itself
}

}  // namespace
