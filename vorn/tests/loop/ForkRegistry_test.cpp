// The registry of live task pools and loops against forks from a signal
// handler: the fork may interrupt its own thread inside add or remove.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "qv_hang_guard.h"
#include "vorn/loop/internal/vorn_ForkRegistry.h"

namespace {

std::atomic<int> g_fork_registry_forks{0};
std::atomic<int> g_fork_registry_children_failed{0};

void fork_from_signal_handler(int) {
    const int saved = errno;
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        ++g_fork_registry_children_failed;
    ++g_fork_registry_forks;
    errno = saved;
}

}  // namespace

// A thread links and unlinks a pool's entry over and over while a signal
// handler that forks interrupts it, often while it holds the registry: no
// fork waits for ever for what its own thread holds, each child ends well,
// and the thread goes on afterwards.
TEST(ForkRegistry, ForksFromASignalHandlerThatInterruptsAddOrRemove) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = fork_from_signal_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    vorn::fork_registry::Entry entry;
    entry.renew = [](void*) {};
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::thread changer([&] {
        while (!stop) {
            vorn::fork_registry::add(&entry);
            vorn::fork_registry::remove(&entry);
            ++rounds;
        }
    });
    const int kForks = 100;
    {
        qv_test::HangGuard guard("forks from a signal handler inside the registry", 30);
        for (int i = 0; i < kForks; ++i) {
            // The thread has gone on since the last fork (the first round
            // also installs the fork handlers, outside any signal).
            const long seen = rounds;
            while (rounds == seen) std::this_thread::yield();
            pthread_kill(changer.native_handle(), SIGUSR1);
            while (g_fork_registry_forks == i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        stop = true;
        changer.join();
    }
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(kForks, g_fork_registry_forks.load());
    EXPECT_EQ(0, g_fork_registry_children_failed.load());
}
