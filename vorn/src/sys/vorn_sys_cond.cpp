// vorn_sys_cond: the timed condition wait of the system layer. Any thread;
// keeps no state.
#include "vorn/sys/vorn_sys_cond.h"

#include <ctime>

namespace vorn {

int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms) {
    // The deadline is on the real-time clock, the condition's default clock.
    struct timespec ts = {0, 0};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec > 999999999L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(cv, mx, &ts);
}

}  // namespace vorn
