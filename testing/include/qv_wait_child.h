// Waiting for a forked child with a bound, for tests of any library.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qv_test {

// Waits up to max_ms for a child process to end: true with its wait status
// when it did; otherwise it is killed (SIGKILL), reaped, and false.
inline bool wait_child(pid_t pid, int max_ms, int* status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (::waitpid(pid, status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qv_test
