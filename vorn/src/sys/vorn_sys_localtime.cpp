// vorn_sys_localtime: the leaf mutex around the C library's time
// conversions and its fork hooks.
//
// Owns: the leaf (constant-initialised, never destroyed), the parent's last
// local offset, whether this process may call the C library's time-zone
// code (false in a child whose fork did not take the leaf), and per forking
// thread what each fork under way did with the leaf.
// Must not: allocate, log or call out under the leaf beyond the one
// conversion, nor wait for anything while holding it.
#include "vorn/sys/internal/vorn_sys_localtime.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/sys/internal/vorn_sys_fork_hooks.h"

namespace vorn {
namespace sys_localtime {

namespace {

pthread_mutex_t s_mx = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t s_once = PTHREAD_ONCE_INIT;
// Whether the C library's time-zone lock may be taken in this process.
std::atomic<bool> s_tz_usable{true};
// The last local conversion's offset and daylight flag, for a child that
// may not convert.
std::atomic<long> s_last_gmtoff{0};
std::atomic<int> s_last_isdst{0};
// Forks that gave up waiting for the leaf, for tests (inherited by a child).
std::atomic<unsigned> s_forks_missed{0};
// Set while this thread is in a conversion (from before it waits for the
// leaf): a fork from a signal handler on it must not wait for the leaf.
thread_local bool t_converting = false;
// Set while a fork on this thread holds the leaf.
thread_local bool t_fork_holds = false;

// What each fork under way on this thread did, innermost last: a fork from
// a signal handler may come between another fork's prepare and its parent
// or child hook. `took`: this fork locked the leaf; `safe`: no thread can be
// inside the C library's conversion (this fork or an outer one holds the
// leaf). Deeper nesting than this keeps neither.
struct ForkStep {
    bool took;
    bool safe;
};
const int kMaxNesting = 8;
thread_local ForkStep t_steps[kMaxNesting];
thread_local int t_depth = 0;

// A fork waits this long at most for the leaf: it is held only around one
// conversion, so past this its holder is stopped (or blocked reading a
// zone file). Timed on the monotonic clock, so a step of the wall clock
// neither lengthens nor shortens it.
const long kForkWaitNs = 10000000L;

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Tries the leaf until kForkWaitNs have passed, napping between tries.
bool take_for_fork() {
    const int64_t until = monotonic_ns() + kForkWaitNs;
    for (;;) {
        if (pthread_mutex_trylock(&s_mx) == 0) return true;
        if (monotonic_ns() >= until) return false;
        const timespec nap{0, 50000};
        nanosleep(&nap, nullptr);
    }
}

// Runs last of the library's fork hooks (the lowest slot), after every
// other lock the fork takes, so nothing the leaf's holder waits for is held
// by the fork: under the leaf a thread runs only the one conversion, which
// takes no lock of the library's. The forking thread may hold any of the
// library's locks here (vorn_global_lock_r above all, and those the other
// hooks took).
void prepare_fork() {
    ForkStep step{false, false};
    if (t_fork_holds) {
        step.safe = true;
    } else if (!t_converting) {
        step.took = take_for_fork();
        step.safe = step.took;
        if (!step.took) s_forks_missed.fetch_add(1, std::memory_order_relaxed);
        t_fork_holds = step.took;
    }
    if (t_depth >= 0 && t_depth < kMaxNesting) t_steps[t_depth] = step;
    ++t_depth;
}

ForkStep pop_step() {
    const int depth = --t_depth;
    return depth >= 0 && depth < kMaxNesting ? t_steps[depth] : ForkStep{false, false};
}

void parent_after_fork() {
    if (!pop_step().took) return;
    t_fork_holds = false;
    pthread_mutex_unlock(&s_mx);
}

// The child's only thread. Without the leaf, another thread may have been
// inside the C library's conversion, holding its lock: this child never
// calls it again. The leaf is made anew unless an outer fork on this thread
// still holds it (its own hook releases it).
void child_after_fork() {
    const ForkStep step = pop_step();
    if (!step.safe) {
        s_tz_usable.store(false, std::memory_order_relaxed);
        // Its holder is not in this process (unless this very thread is in
        // a conversion): made anew, so that this child's own forks do not
        // wait for it.
        if (!t_converting) s_mx = PTHREAD_MUTEX_INITIALIZER;
        return;
    }
    if (!step.took) return;
    t_fork_holds = false;
    pthread_mutex_unlock(&s_mx);
    if (t_depth <= 0) s_mx = PTHREAD_MUTEX_INITIALIZER;
}

// An error of pthread_atfork leaves the leaf unused by forks: the
// conversions then run as before (no worse than without it).
void install() {
    sys_fork_hooks::set(sys_fork_hooks::TIME_ZONE, &prepare_fork, &parent_after_fork,
                        &child_after_fork);
}

// At load: a fork begun before the process's first conversion runs the
// hooks of the slots set when it began.
struct InstallAtLoad {
    InstallAtLoad() { pthread_once(&s_once, &install); }
} s_install_at_load VORN_LOAD_STEP(load_order::TIME_ZONE_FORKS);

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

template <class F>
bool convert(F call, time_t t, struct tm* out) {
    pthread_once(&s_once, &install);
    // An application's fork handler on the forking thread, while that fork
    // holds the leaf: no other thread can be in a conversion.
    if (t_fork_holds) return call(&t, out) != nullptr;
    t_converting = true;
    pthread_mutex_lock(&s_mx);
    const bool ok = call(&t, out) != nullptr;
    pthread_mutex_unlock(&s_mx);
    t_converting = false;
    return ok;
}

}  // namespace

unsigned forks_that_missed_the_leaf() { return s_forks_missed.load(std::memory_order_relaxed); }

bool utc_by_hand(time_t t, struct tm* out) {
    const int64_t secs = static_cast<int64_t>(t);
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Past about 5.8 million million years the days' arithmetic could
    // overflow; the year is out of int's range long before.
    if (days > INT64_C(1) << 40 || days < -(INT64_C(1) << 40)) return false;
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, &y, &m, &d);
    if (y - 1900 > INT_MAX || y - 1900 < INT_MIN) return false;
    static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    *out = tm{};
    out->tm_sec = static_cast<int>(rem % 60);
    out->tm_min = static_cast<int>(rem / 60 % 60);
    out->tm_hour = static_cast<int>(rem / 3600);
    out->tm_mday = static_cast<int>(d);
    out->tm_mon = static_cast<int>(m) - 1;
    out->tm_year = static_cast<int>(y - 1900);
    out->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    out->tm_yday = kBefore[m - 1] + static_cast<int>(d) - 1 + (leap && m > 2 ? 1 : 0);
    out->tm_zone = "GMT";
    return true;
}

bool local(time_t t, struct tm* out) {
    if (!s_tz_usable.load(std::memory_order_relaxed)) {
        const long off = s_last_gmtoff.load(std::memory_order_relaxed);
        time_t shifted = 0;
        if (__builtin_add_overflow(t, static_cast<time_t>(off), &shifted)) return false;
        if (!utc_by_hand(shifted, out)) return false;
        out->tm_gmtoff = off;
        out->tm_isdst = s_last_isdst.load(std::memory_order_relaxed);
        out->tm_zone = nullptr;  // the zone's name is the C library's
        return true;
    }
    if (!convert([](const time_t* tp, struct tm* o) { return localtime_r(tp, o); }, t, out))
        return false;
    s_last_gmtoff.store(out->tm_gmtoff, std::memory_order_relaxed);
    s_last_isdst.store(out->tm_isdst, std::memory_order_relaxed);
    return true;
}

bool utc(time_t t, struct tm* out) {
    if (!s_tz_usable.load(std::memory_order_relaxed)) return utc_by_hand(t, out);
    return convert([](const time_t* tp, struct tm* o) { return gmtime_r(tp, o); }, t, out);
}

}  // namespace sys_localtime
}  // namespace vorn
