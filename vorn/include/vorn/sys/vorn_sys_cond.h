// vorn_sys_cond: the system layer's condition variable and its timed wait.
// Any thread; the caller holds the mutex it passes.
#pragma once

#include <pthread.h>

#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

// A condition used with sys_cond_timedwait keeps the default (real-time) clock.
typedef pthread_cond_t sys_cond_t;

// Waits on `cv` with `mx` held until signalled or `timeout_ms` has passed,
// deadline on the real-time clock. Returns the wait's result: 0 when woken,
// 110 (SYS_ERROR_ETIMEDOUT) when the deadline passed.
int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms);

}  // namespace vorn
