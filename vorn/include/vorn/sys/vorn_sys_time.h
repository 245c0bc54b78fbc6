// vorn_sys_time: the system layer's time type and time-of-day reading. Any
// thread; no state.
#pragma once

#include <sys/time.h>

#include <cerrno>
#include <cstdint>

namespace vorn {

// Whole seconds since 1970-01-01 UTC.
typedef int64_t sys_time_t;

// Seconds and microseconds of the real-time clock. Returns 0, or the errno
// value (-1 when errno is 0) with both outputs 0 when the clock cannot be
// read; callers that need other values for an unreadable clock test it.
inline int sys_gettimeofday(sys_time_t* time_sec, unsigned int* usecs) {
    struct timeval tv;
    if (::gettimeofday(&tv, nullptr) != 0) {
        const int err = errno != 0 ? errno : -1;
        *time_sec = 0;
        *usecs = 0;
        return err;
    }
    *time_sec = static_cast<sys_time_t>(tv.tv_sec);
    *usecs = static_cast<unsigned int>(tv.tv_usec);
    return 0;
}

}  // namespace vorn
