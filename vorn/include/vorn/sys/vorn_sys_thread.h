// vorn_sys_thread: starting, naming, joining and detaching threads, sleeping,
// and the process id. Every function is safe from any thread and follows the
// sys_* result convention (vorn_sys_errno.h); nothing here logs. A thread
// started by sys_thread_create must be joined or detached by its owner.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vorn {

typedef pthread_t sys_thread_t;
typedef pthread_t sys_thread_id_t;
// A process id; the platform's own type, so code written with pid_t fits.
typedef pid_t sys_pid_t;

// A thread function: one untyped argument, a 32-bit exit code.
typedef unsigned int (*sys_threadfxn)(void*);

// Starts a joinable thread running start_addr(param) and writes its handle to
// *thread_id. Returns 0 or the thread library's error number (then *thread_id
// is unspecified).
int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param);

// Sets the thread's name at the operating system (at most 15 characters);
// returns that call's result.
int sys_thread_setname(sys_thread_t thread_id, const std::string& thread_name);
int sys_thread_setname(sys_thread_t thread_id, const char* thread_name);

// Ends the calling thread with `exit_code`.
[[noreturn]] void sys_thread_exit(unsigned int exit_code);

// Waits for the thread to end; on success stores its exit code when
// `exit_code` is not null. Returns the join result.
int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code);

// Detaches the thread; returns the detach result.
int sys_thread_detach(sys_thread_t thread_id);

// Sleeps once for `milliseconds`; 0, or errno (-1 when 0) on failure; an
// interruption gives 4.
int sys_thread_sleep(unsigned int milliseconds);

// The same sleep, resumed with the remaining time after every interruption;
// 0, or any other failure as errno (-1 when 0).
int sys_thread_sleep_complete(unsigned int milliseconds);

// The calling process's id.
inline sys_pid_t sys_getpid() { return ::getpid(); }

}  // namespace vorn
