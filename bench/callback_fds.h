// The descriptor room for many message callbacks in a bench: each callback
// holds two descriptors, so a bench that registers thousands raises its soft
// descriptor limit first (never the hard one, which needs privileges).
// Called from the bench's main thread before the registrations.
#pragma once

#include <sys/resource.h>

#include <algorithm>

namespace bench_fds {

// Raises the soft limit towards two descriptors per callback plus `margin`
// for the rest of the process; returns how many callbacks fit, at most
// `wanted` (1 when the limit cannot be read or raised).
inline int callbacks_that_fit(int wanted, rlim_t margin) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    const rlim_t needed = 2 * static_cast<rlim_t>(wanted) + margin;
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    }
    if (limit.rlim_cur >= needed) return wanted;
    return limit.rlim_cur > margin + 2 ? static_cast<int>((limit.rlim_cur - margin) / 2) : 1;
}

}  // namespace bench_fds
