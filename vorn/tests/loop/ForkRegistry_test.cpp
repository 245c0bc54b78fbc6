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

namespace {

// A listed lock that records when a fork tries it: its place among the
// fork's takes and the time left of the fork's bound then.
struct RecordedLock {
    pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    int place = 0;
    double left_s = -1;
    vorn::fork_registry::Entry entry;
};

std::atomic<int> g_fork_registry_takes{0};

bool take_recorded(void* owner, const timespec& until) {
    auto* lock = static_cast<RecordedLock*>(owner);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    lock->place = ++g_fork_registry_takes;
    lock->left_s = static_cast<double>(until.tv_sec - now.tv_sec) +
                   static_cast<double>(until.tv_nsec - now.tv_nsec) / 1e9;
    return pthread_mutex_timedlock(&lock->mx, &until) == 0;
}

}  // namespace

// An entry marked last, linked after another (so ahead of it in the list),
// whose lock a thread holds for the whole fork: the fork tries the other
// entry first, with nearly the whole bound left, and gets it; the marked one
// only after it, so a stuck lock of a last entry never takes the bound away
// from the others.
TEST(ForkRegistry, EntryMarkedLastIsTakenAfterTheOthers) {
    RecordedLock other;
    RecordedLock held;
    for (RecordedLock* lock : {&other, &held}) {
        lock->entry.take = &take_recorded;
        lock->entry.give_back = [](void* owner) {
            pthread_mutex_unlock(&static_cast<RecordedLock*>(owner)->mx);
        };
        lock->entry.renew = [](void* owner) {
            pthread_mutex_init(&static_cast<RecordedLock*>(owner)->mx, nullptr);
        };
        lock->entry.owner = lock;
    }
    held.entry.last = true;
    vorn::fork_registry::add(&other.entry);
    vorn::fork_registry::add(&held.entry);

    std::atomic<bool> holding{false};
    std::atomic<bool> forked{false};
    std::thread holder([&] {
        pthread_mutex_lock(&held.mx);
        holding = true;
        while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_unlock(&held.mx);
    });
    while (!holding) std::this_thread::yield();
    {
        qv_test::HangGuard guard("a fork with a listed lock held", 30);
        const pid_t child = fork();
        if (child == 0) _exit(0);
        forked = true;
        int status = -1;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    holder.join();
    vorn::fork_registry::remove(&held.entry);
    vorn::fork_registry::remove(&other.entry);

    ASSERT_GT(other.place, 0);
    EXPECT_GT(held.place, other.place);
    EXPECT_GT(other.left_s, 0.5);
}
