// Hang tests: a guard that ends the process with a message when the scope it
// watches is not left in time (an operation that never returns cannot be
// stopped otherwise, and the suite must not hang), and a thread that keeps
// logging records while it holds the logger's lock.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "qv_wait_child.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"

namespace qv_test {

class HangGuard {
public:
    explicit HangGuard(std::string what, int seconds = 5)
        : m_what(std::move(what)), m_watch([this, seconds] {
              std::unique_lock<std::mutex> lock(m_mx);
              if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_left; })) {
                  std::fprintf(stderr, "FAILED: %s did not return within %d s\n", m_what.c_str(),
                               seconds);
                  std::fflush(stderr);
                  ::_exit(1);
              }
          }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(m_mx);
            m_left = true;
        }
        m_cv.notify_one();
        m_watch.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    std::string m_what;
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_left = false;
    std::thread m_watch;
};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer ends a multi-threaded fork's child that starts a thread.
constexpr bool kForkedChildMayStartThreads = false;
#else
constexpr bool kForkedChildMayStartThreads = true;
#endif

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator here keeps no lock over a fork: a child of a
// process whose other threads were allocating may block for ever as its
// first new thread allocates. Forks made at random moments of a busy process
// start no thread in the child under it; a fork from a quiet process may.
constexpr bool kChildOfABusyProcessMayStartThreads = false;
#else
constexpr bool kChildOfABusyProcessMayStartThreads = kForkedChildMayStartThreads;
#endif

// Runs `body` (which returns an exit code, or ends the process itself) in a
// forked child that then leaves with _exit; waits up to max_ms for it. Its
// exit code, or -1 when it did not exit in time (then killed) or died of a
// signal.
template <class F>
int forked_child_exit_code(F body, int max_ms) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (pid < 0) return -1;
    int status = 0;
    if (!wait_child(pid, max_ms, &status) || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// In a forked child whose one thread goes on as a worker of a task pool (its
// task, or a call it served, forked): the child ends with `code` as that
// thread ends, running no exit clean-up (the parent's other threads, and what
// only they reach, are not there).
inline void end_child_as_its_thread_ends(int code) {
    static int s_code;
    static pthread_key_t key;
    s_code = code;
    if (pthread_key_create(&key, [](void*) { ::_exit(s_code); }) == 0)
        pthread_setspecific(key, &s_code);
}

// The exit code of a forked child that deletes `object` (as above).
template <class T>
int forked_child_deleting(T* object, int max_ms) {
    return forked_child_exit_code(
        [object] {
            delete object;
            return 0;
        },
        max_ms);
}

// Whether another thread takes `lock` within `seconds` (a lock left held for
// ever by a thread that has gone never comes free; one held for a moment by
// a library thread does).
inline bool lock_comes_free(pthread_mutex_t* lock, int seconds = 2) {
    bool taken = false;
    std::thread([&] {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += seconds;
        if (pthread_mutex_timedlock(lock, &deadline) == 0) {
            taken = true;
            pthread_mutex_unlock(lock);
        }
    }).join();
    return taken;
}

// Logs one ERROR record after another, each while it holds vorn_logger_lock
// (as the logger's own settings calls do), until the object goes. Without a
// writer thread each record reaches the sink on this thread, under the lock.
class LoggingUnderLoggerLock {
public:
    explicit LoggingUnderLoggerLock(const char* text) : m_text(text), m_thread([this] { run(); }) {}
    ~LoggingUnderLoggerLock() {
        m_stop = true;
        m_thread.join();
    }
    LoggingUnderLoggerLock(const LoggingUnderLoggerLock&) = delete;
    LoggingUnderLoggerLock& operator=(const LoggingUnderLoggerLock&) = delete;

    // Records logged so far.
    int count() const { return m_count.load(); }

private:
    void run() {
        while (!m_stop) {
            pthread_mutex_lock(&vorn::vorn_logger_lock);
            VORN_ERROR(m_text);
            pthread_mutex_unlock(&vorn::vorn_logger_lock);
            ++m_count;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const char* m_text;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

}  // namespace qv_test
