// Every thread's stack of the test process, printed to standard error by the
// debugger when the machine has one (nothing otherwise): called where a test
// gives up waiting for a thread of the library to finish, so that a hang seen
// only on another machine leaves its trace in the test's output.
#pragma once

#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qv_wait_child.h"

extern char** environ;

namespace qv_test {

inline void dump_thread_stacks() {
    const char* const gdb = "/usr/bin/gdb";
    if (::access(gdb, X_OK) != 0) return;
    // Where attaching is limited to a process's descendants, the debugger
    // (a child) may still attach to this process.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(::getpid());
    std::fprintf(stderr, "--- stacks of every thread of process %s ---\n", pid.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    const char* const argv[] = {
        "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt 30", nullptr};
    pid_t child = -1;
    const int rc =
        ::posix_spawn(&child, gdb, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc == 0) wait_child(child, 120000, &status);
    std::fprintf(stderr, "--- end of stacks ---\n");
}

}  // namespace qv_test
