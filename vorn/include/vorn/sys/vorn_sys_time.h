// vorn_sys_time: the system layer's time type and time-of-day reading. Any
// thread; no state.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace vorn {

// Whole seconds since 1970-01-01 UTC.
typedef int64_t sys_time_t;

// Seconds and microseconds of the real-time clock; both 0 when the clock
// cannot be read.
inline void sys_gettimeofday(sys_time_t* time_sec, unsigned int* usecs) {
    struct timeval tv;
    if (::gettimeofday(&tv, nullptr) != 0) {
        *time_sec = 0;
        *usecs = 0;
        return;
    }
    *time_sec = static_cast<sys_time_t>(tv.tv_sec);
    *usecs = static_cast<unsigned int>(tv.tv_usec);
}

}  // namespace vorn
