// The process mark: the same all through a process, and in a forked child
// its own pid with the count advanced once, already inside an application's
// child handler that runs after the library's.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "qv_hang_guard.h"
#include "vorn/sys/vorn_sys_process_mark.h"

using vorn::ProcessMark;
using vorn::sys_process_mark;

namespace {

ProcessMark g_in_child_handler{0, 0};

void note_mark_in_child() { g_in_child_handler = sys_process_mark(); }

}  // namespace

TEST(SysProcessMark, ChildAndGrandchildHaveMarksOfTheirOwn) {
    const ProcessMark parent = sys_process_mark();
    EXPECT_EQ(::getpid(), parent.pid);
    EXPECT_TRUE(parent == sys_process_mark());
    // Registered after the library's: runs after its child handler.
    ASSERT_EQ(0, pthread_atfork(nullptr, nullptr, &note_mark_in_child));
    const int code = qv_test::forked_child_exit_code(
        [parent] {
            const ProcessMark child = sys_process_mark();
            if (child.pid != ::getpid() || child.generation != parent.generation + 1) return 2;
            if (g_in_child_handler != child) return 3;
            // What a grandchild that got this child's pid (once it ended)
            // would be taken for, were the pid all: not the grandchild.
            return qv_test::forked_child_exit_code(
                [child] {
                    const ProcessMark grandchild = sys_process_mark();
                    const ProcessMark reused{grandchild.pid, child.generation};
                    return grandchild != reused && grandchild.generation == child.generation + 1
                               ? 0
                               : 4;
                },
                10000);
        },
        20000);
    EXPECT_EQ(0, code);
    EXPECT_TRUE(parent == sys_process_mark());
}
