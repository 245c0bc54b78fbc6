// vorn_PrintTime: formats a time as local "MM/DD/YY hh:mm:ss[.mmm]" onto a
// narrow or wide stream. No state; any thread. Must not log.
#include "vorn/text/vorn_PrintTime.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "vorn/sys/internal/vorn_sys_localtime.h"

namespace vorn {

namespace {

std::string format_time(const print_time& pt) {
    time_t t = static_cast<time_t>(pt.t);
    struct tm tm_buf {};
    sys_localtime::local(t, &tm_buf);
    char text[64];
    if (pt.m >= 0)
        snprintf(text, sizeof(text), "%02d/%02d/%02d %02d:%02d:%02d.%03d", tm_buf.tm_mon + 1,
                 tm_buf.tm_mday, tm_buf.tm_year % 100, tm_buf.tm_hour, tm_buf.tm_min, tm_buf.tm_sec,
                 pt.m);
    else
        snprintf(text, sizeof(text), "%02d/%02d/%02d %02d:%02d:%02d", tm_buf.tm_mon + 1,
                 tm_buf.tm_mday, tm_buf.tm_year % 100, tm_buf.tm_hour, tm_buf.tm_min,
                 tm_buf.tm_sec);
    return text;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const print_time& pt) { return os << format_time(pt); }

std::wostream& operator<<(std::wostream& os, const print_time& pt) {
    return os << format_time(pt).c_str();
}

}  // namespace vorn
