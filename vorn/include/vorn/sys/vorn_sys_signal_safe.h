// vorn_sys_signal_safe: text formatting for code that may only make
// async-signal-safe calls (a signal handler, a child between fork and exec):
// no allocation, no lock, no locale. Any thread; no state.
#pragma once

#include <cstddef>

namespace vorn {

// The decimal text of v, NUL-terminated, into buf (at least 12 bytes);
// returns its length.
inline size_t sys_format_int(char* buf, int v) {
    char tmp[12];
    size_t n = 0;
    unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t len = 0;
    if (v < 0) buf[len++] = '-';
    while (n > 0) buf[len++] = tmp[--n];
    buf[len] = '\0';
    return len;
}

}  // namespace vorn
