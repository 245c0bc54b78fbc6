// Timer manager in a forked child whose dispatching thread was inside a
// callback at the fork: forget_in_child() leaves that dispatch (its frames
// lay on the missing thread's stack) and the list it was changing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "qv_hang_guard.h"
#include "vorn/loop/vorn_TimerManager.h"

namespace {

// Pipes of the callback that waits inside the dispatch: it writes a byte to
// the first, then reads one from the second.
int g_stalled_pipe[2];
int g_go_on_pipe[2];

void stall_in_callback(unsigned, void*, vorn::sys_time_t, int) {
    const char c = 1;
    if (::write(g_stalled_pipe[1], &c, 1) != 1) return;
    char r;
    (void)!::read(g_go_on_pipe[0], &r, 1);
}

void idle_timer_cb(unsigned, void*, vorn::sys_time_t, int) {}

}  // namespace

// The dispatching thread's stack is unmapped in the child, so a touch of its
// frame ends the child; after forget_in_child() the manager is empty, runs a
// new timer and is destroyed without one.
TEST(TimerManagerFork, ChildForgetsADispatchUnderWayOnAMissingThread) {
    ASSERT_EQ(0, ::pipe(g_stalled_pipe));
    ASSERT_EQ(0, ::pipe(g_go_on_pipe));
    auto* tm = new vorn::TimerManager;
    unsigned id = 0;
    ASSERT_EQ(0, tm->add_timer(10, &stall_in_callback, nullptr, &id));
    void* stack = nullptr;
    size_t stack_size = 0;
    std::thread dispatcher([tm] { tm->dispatch(10); });
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_getattr_np(dispatcher.native_handle(), &attr));
    pthread_attr_getstack(&attr, &stack, &stack_size);
    pthread_attr_destroy(&attr);
    char c;
    ASSERT_EQ(1, ::read(g_stalled_pipe[0], &c, 1));
    const int code = qv_test::forked_child_exit_code(
        [tm, stack, stack_size] {
            if (::munmap(stack, stack_size) != 0) return 2;
            tm->forget_in_child();
            if (!tm->empty() || tm->get_next_dispatch_time_ms() != ~0u) return 3;
            unsigned fresh = 99;
            if (tm->add_timer(5, &idle_timer_cb, nullptr, &fresh) != 0 || fresh != 0) return 4;
            tm->dispatch(5);
            delete tm;
            return 0;
        },
        10000);
    EXPECT_EQ(0, code);
    ASSERT_EQ(1, ::write(g_go_on_pipe[1], &c, 1));
    dispatcher.join();
    delete tm;
    for (int fd : {g_stalled_pipe[0], g_stalled_pipe[1], g_go_on_pipe[0], g_go_on_pipe[1]})
        ::close(fd);
}
