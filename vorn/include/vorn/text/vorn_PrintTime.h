// vorn_PrintTime: the `print_time` stream manipulator, a local date and time
// as "MM/DD/YY hh:mm:ss" with optional milliseconds (".mmm").
// Owns no state; any thread. Must not log.
#pragma once

#include <ostream>

#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

struct print_time {
    explicit print_time(sys_time_t t_) : t(t_), m(-1) {}
    print_time(sys_time_t t_, int m_) : t(t_), m(m_) {}

    sys_time_t t;  // seconds since the epoch
    int m;         // milliseconds, or negative for none
};

std::ostream& operator<<(std::ostream& os, const print_time& pt);
std::wostream& operator<<(std::wostream& os, const print_time& pt);

}  // namespace vorn
