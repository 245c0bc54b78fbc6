// The process's default record consumer: its first creation while another
// thread holds vorn_global_lock_r and asks for it too. Each case runs in a
// process of its own (registered isolated): the first call of the process is
// the one under test.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "qv_hang_guard.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using vorn::RT_Consumer;

// Waits up to 2 s for thread `tid` of this process to sleep (blocked on a
// lock, here); false when it did not.
bool rtcdef_sleeping(long tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(path);
        std::string stat;
        std::getline(f, stat);
        // "pid (comm) S ...": the state follows the last ')'.
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Thread A makes the process's first call and waits for the lock; this
// thread holds the lock (as a publisher's handler runs under it) and asks
// too: both get the one default consumer.
TEST(RtConsumerDefault, FirstCallWhileAnotherThreadHoldsTheGlobalLock) {
    qv_test::HangGuard guard("get_default() from two threads", 10);
    std::atomic<long> a_tid{0};
    std::atomic<RT_Consumer*> from_a{nullptr};
    RT_Consumer* from_b = nullptr;
    {
        vorn::ScopedLock<pthread_mutex_t> held(vorn::vorn_global_lock_r);
        std::thread a([&] {
            a_tid = static_cast<long>(::syscall(SYS_gettid));
            from_a = RT_Consumer::get_default();
        });
        while (a_tid.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(rtcdef_sleeping(a_tid.load()));
        from_b = RT_Consumer::get_default();
        held.unlock();
        a.join();
    }
    ASSERT_NE(nullptr, from_b);
    EXPECT_EQ(from_b, from_a.load());
    EXPECT_EQ(from_b, RT_Consumer::get_default());
}

}  // namespace
