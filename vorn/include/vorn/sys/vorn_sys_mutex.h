// vorn_sys_mutex: the system layer's mutex type, its initialiser and the two
// process-wide mutexes. The global locks live from load to exit and are never
// destroyed; any thread may take them.
//
// Lock order where several are held: vorn_global_lock_r first, then the
// logger's own lock, then the logger's writer-queue lock (a leaf).
#pragma once

#include <pthread.h>

namespace vorn {

typedef pthread_mutex_t sys_mutex_t;

// Initialises `mutex`; `recursive` non-zero makes it recursive. Returns the
// first failing call's result, else 0.
int sys_mutex_init(sys_mutex_t* mutex, int recursive);

// Plain (non-recursive) process-wide mutex; serialises the property functions
// of the record interface.
extern sys_mutex_t vorn_global_lock;

// Recursive process-wide mutex: guards framework singletons and their lazy
// creation, the control bus and the statistics manager. Take it with
// vorn::ScopedLock<pthread_mutex_t>.
extern sys_mutex_t vorn_global_lock_r;

}  // namespace vorn
