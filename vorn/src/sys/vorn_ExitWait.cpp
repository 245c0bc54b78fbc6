// vorn_ExitWait: the bounded waits of the clean-ups at process exit. Any
// thread, usually the exiting one; touches only vorn_global_lock_r and the
// logger.
#include "vorn/sys/internal/vorn_ExitWait.h"

#include <time.h>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {
namespace exit_wait {

bool lock_global(const char* what) {
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += kSeconds;
    if (pthread_mutex_timedlock(&vorn_global_lock_r, &at) == 0) return true;
    VORN_WARN("vorn_global_lock_r not free within " << kSeconds << " s at exit: " << what
                                                    << " left");
    return false;
}

}  // namespace exit_wait
}  // namespace vorn
