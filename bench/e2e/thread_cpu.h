// CPU time per thread of this process, for the end-to-end bench: every
// thread's name (/proc/self/task/<tid>/comm), the role it was started for
// and its CPU clock, read in snapshots whose difference is the CPU a thread
// spent over a measured window. The role of a thread comes from a
// pthread_create wrapper in thread_cpu.cpp that names a std::thread after
// the function it runs (the class of a channel component for the
// consumer's channel threads). Snapshots are taken on the bench's main
// thread; the role table is locked, any thread may add to it. Reads only
// this process; changes no thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace e2e_cpu {

struct ThreadTime {
    std::string name;  // the kernel's thread name
    std::string role;  // what it was started for ("" when unknown)
    std::int64_t cpu_ns = 0;
};

// Every live thread of the process by thread id.
using Snapshot = std::map<pid_t, ThreadTime>;

Snapshot snapshot();

// CPU spent by each thread between two snapshots; a thread missing from
// `before` counts from its start, one missing from `after` is left out.
Snapshot spent(const Snapshot& before, const Snapshot& after);

// The calling thread's id.
pid_t current_tid();

// The CPU clock of one thread of this process, in nanoseconds (0 when the
// thread is gone).
std::int64_t thread_cpu_ns(pid_t tid);

}  // namespace e2e_cpu
