// The library's fork handlers against the exit clean-up: a process that
// exits while another of its threads forks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "qv_hang_guard.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

// A process that forks on one thread, holds vorn_global_lock_r on and off
// on another (each fork's handlers then wait for it), and exits from its
// main thread meanwhile: the exit clean-up unregisters the library's fork
// handlers while a fork may be inside one. Each grandchild leaves at once.
[[noreturn]] void exit_while_forking() {
    std::thread([] {
        for (;;) {
            const pid_t child = fork();
            if (child == 0) _exit(0);
            if (child > 0) waitpid(child, nullptr, 0);
        }
    }).detach();
    std::thread([] {
        for (;;) {
            pthread_mutex_lock(&vorn::vorn_global_lock_r);
            usleep(100);
            pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        }
    }).detach();
    usleep(20000);
    std::exit(0);
}

}  // namespace

// The exit clean-up of the library races forks on other threads: no fork
// fails (the C library ends the process when the handlers it runs change
// under it), and every process exits in time.
TEST(SysForkHooks, ExitWhileAnotherThreadForksEndsCleanly) {
    if (!qv_test::kForkedChildMayStartThreads) GTEST_SKIP() << "the child starts threads";
    const int kProcesses = 60;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) exit_while_forking();
        int status = 0;
        ASSERT_TRUE(qv_test::wait_child(pid, 10000, &status)) << "process " << i << " hung";
        ASSERT_TRUE(WIFEXITED(status)) << "process " << i << " died of signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ASSERT_EQ(0, WEXITSTATUS(status)) << "process " << i;
    }
}
