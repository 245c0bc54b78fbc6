// vorn_sys_localtime: the leaf mutex around the C library's time
// conversions, the gate that keeps a fork's wait for it fair, and their fork
// hooks.
//
// Owns: the leaf and the gate (constant-initialised, never destroyed), the
// parent's last local offset, whether this process may call the C library's
// time-zone code (false in a child whose fork did not take the leaf), and per
// forking thread what each fork under way did with the gate and the leaf.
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

// The leaf: held around the C library's conversion only.
pthread_mutex_t s_mx = PTHREAD_MUTEX_INITIALIZER;
// The gate: a conversion passes it (locks and unlocks it) before it takes the
// leaf, and a fork holds it while it waits for the leaf, so that only the
// conversions already past it go before the fork, however busy the threads
// that convert.
pthread_mutex_t s_gate = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t s_once = PTHREAD_ONCE_INIT;
// Whether the C library's time-zone lock may be taken in this process.
std::atomic<bool> s_tz_usable{true};
// The last local conversion's offset (seconds east of UTC) times two plus
// its daylight flag, one word so that the two go together; kUnknown until a
// local conversion has finished.
const long kUnknown = LONG_MIN;
std::atomic<long> s_last_local{kUnknown};
// Forks that gave up waiting for the leaf, for tests (inherited by a child).
std::atomic<unsigned> s_forks_missed{0};
// Set while this thread is in a conversion (from before it passes the gate):
// a fork from a signal handler on it must wait for neither.
thread_local bool t_converting = false;
// Set while this thread holds the leaf around the C library's conversion (a
// thread in a conversion may only be waiting for the gate or the leaf).
thread_local bool t_holds_leaf = false;
// Set while a fork on this thread holds the leaf.
thread_local bool t_fork_holds = false;
// Set while a fork on this thread holds the gate (from just before it waits
// for it): conversions and nested forks on this thread pass it by.
thread_local bool t_fork_gate = false;

// What each fork under way on this thread did, innermost last: a fork from
// a signal handler may come between another fork's prepare and its parent
// or child hook. `took_gate`, `took`: this fork locked the gate, the leaf;
// `safe`: no thread can be inside the C library's conversion (this fork or
// an outer one holds the leaf). Deeper nesting than this keeps none.
struct ForkStep {
    bool took_gate;
    bool took;
    bool safe;
};
const int kMaxNesting = 8;
thread_local ForkStep t_steps[kMaxNesting];
thread_local int t_depth = 0;

// A fork waits this long at most for the gate and the leaf together, as long
// as for the fork registry's locks: the leaf is held only around one
// conversion, so past this its holder is stopped (or blocked reading a zone
// file). On the real-time clock, as the fork's other timed waits.
const long kForkWaitNs = 1000000000L;

// Blocks on the gate, then on the leaf, until one deadline: a conversion that
// releases the leaf and comes straight back finds the gate held, so the fork
// gets the leaf next (a try-and-nap loop would lose to it time after time).
bool take_for_fork(bool* took_gate) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kForkWaitNs;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    if (!t_fork_gate) {
        t_fork_gate = true;
        *took_gate = pthread_mutex_timedlock(&s_gate, &until) == 0;
        t_fork_gate = *took_gate;
        if (!*took_gate) return false;
    }
    return pthread_mutex_timedlock(&s_mx, &until) == 0;
}

// Runs last of the library's fork hooks (the lowest slot), after every
// other lock the fork takes, so nothing the leaf's holder waits for is held
// by the fork: under the leaf a thread runs only the one conversion, which
// takes no lock of the library's. The forking thread may hold any of the
// library's locks here (vorn_global_lock_r above all, and those the other
// hooks took).
void prepare_fork() {
    ForkStep step{false, false, false};
    if (t_fork_holds) {
        step.safe = true;
    } else if (!t_converting) {
        step.took = take_for_fork(&step.took_gate);
        step.safe = step.took;
        if (!step.took) s_forks_missed.fetch_add(1, std::memory_order_relaxed);
        t_fork_holds = step.took;
    }
    if (t_depth >= 0 && t_depth < kMaxNesting) t_steps[t_depth] = step;
    ++t_depth;
}

ForkStep pop_step() {
    const int depth = --t_depth;
    return depth >= 0 && depth < kMaxNesting ? t_steps[depth] : ForkStep{false, false, false};
}

// Whether a conversion on this thread runs inside a fork's hooks (an
// application's fork handler between the library's prepare and its parent
// or child hook) whose step did not make conversions safe.
bool inside_an_unsafe_fork_step() {
    const int depth = t_depth;
    return depth > 0 && depth <= kMaxNesting && !t_steps[depth - 1].safe;
}

// Gives back what this fork took, the leaf first.
void give_back(const ForkStep& step) {
    if (step.took) {
        t_fork_holds = false;
        pthread_mutex_unlock(&s_mx);
    }
    if (step.took_gate) {
        t_fork_gate = false;
        pthread_mutex_unlock(&s_gate);
    }
}

void parent_after_fork() { give_back(pop_step()); }

// The child's only thread. Without the leaf, another thread may have been
// inside the C library's conversion, holding its lock: this child never
// calls it again. The gate and the leaf are made anew unless a fork on this
// thread still holds them (an outer fork, whose own hook releases them):
// another thread that held them is not in this process, and this child's own
// forks must not wait for it.
void child_after_fork() {
    const ForkStep step = pop_step();
    give_back(step);
    if (!t_fork_gate) s_gate = PTHREAD_MUTEX_INITIALIZER;
    if (!step.safe) {
        s_tz_usable.store(false, std::memory_order_relaxed);
        // This very thread may be in the C library's conversion, holding the
        // leaf; if it was only waiting for it, it takes the new one and, as
        // conversions are no longer usable, converts by hand.
        if (!t_holds_leaf) s_mx = PTHREAD_MUTEX_INITIALIZER;
        return;
    }
    if (step.took && t_depth <= 0) s_mx = PTHREAD_MUTEX_INITIALIZER;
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

// `*by_hand` is set when the time was converted by hand after all.
template <class F, class H>
bool convert(F call, H by_hand_call, time_t t, struct tm* out, bool* by_hand) {
    pthread_once(&s_once, &install);
    // An application's fork handler on the forking thread, while that fork
    // holds the leaf: no other thread can be in a conversion.
    if (t_fork_holds) return call(&t, out) != nullptr;
    t_converting = true;
    // The caller may hold any of the library's locks (vorn_global_lock_r,
    // vorn_logger_lock around the logger's formatting, an area's own). The
    // gate's holder is a fork's prepare, which has taken or given up every
    // other lock it takes, and then waits, bounded, only for the leaf; the
    // leaf's holder runs only the C library's conversion.
    if (!t_fork_gate) {
        pthread_mutex_lock(&s_gate);
        pthread_mutex_unlock(&s_gate);
    }
    pthread_mutex_lock(&s_mx);
    // A child whose fork (from a signal handler on this thread, while it
    // waited for the gate or the leaf) missed the leaf.
    if (!s_tz_usable.load(std::memory_order_relaxed)) {
        pthread_mutex_unlock(&s_mx);
        t_converting = false;
        *by_hand = true;
        return by_hand_call(t, out);
    }
    t_holds_leaf = true;
    const bool ok = call(&t, out) != nullptr;
    t_holds_leaf = false;
    pthread_mutex_unlock(&s_mx);
    t_converting = false;
    return ok;
}

// No C library call: in a child whose fork did not take the leaf, and in an
// application's fork handler during such a fork (in the parent the leaf may
// be held for a long while; in the child, before the library's child hook,
// it is still held by a thread that is not there).
bool must_convert_by_hand() {
    return !s_tz_usable.load(std::memory_order_relaxed) || inside_an_unsafe_fork_step();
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

namespace {

// The parent's last local offset applied by hand; before any local
// conversion has finished: UTC.
bool local_by_hand(time_t t, struct tm* out) {
    const long last = s_last_local.load(std::memory_order_relaxed);
    const int isdst = last == kUnknown ? 0 : static_cast<int>(last & 1);
    const long off = last == kUnknown ? 0 : (last - isdst) / 2;
    time_t shifted = 0;
    if (__builtin_add_overflow(t, static_cast<time_t>(off), &shifted)) return false;
    if (!utc_by_hand(shifted, out)) return false;
    out->tm_gmtoff = off;
    out->tm_isdst = isdst;
    out->tm_zone = nullptr;  // the zone's name is the C library's
    return true;
}

}  // namespace

bool local(time_t t, struct tm* out, bool* by_hand) {
    bool hand = must_convert_by_hand();
    const bool ok = hand
                        ? local_by_hand(t, out)
                        : convert([](const time_t* tp, struct tm* o) { return localtime_r(tp, o); },
                                  &local_by_hand, t, out, &hand);
    if (by_hand != nullptr) *by_hand = hand;
    // Only the C library's offset is the parent's last one.
    if (ok && !hand)
        s_last_local.store(out->tm_gmtoff * 2 + (out->tm_isdst > 0 ? 1 : 0),
                           std::memory_order_relaxed);
    return ok;
}

bool utc(time_t t, struct tm* out, bool* by_hand) {
    bool hand = must_convert_by_hand();
    const bool ok = hand ? utc_by_hand(t, out)
                         : convert([](const time_t* tp, struct tm* o) { return gmtime_r(tp, o); },
                                   &utc_by_hand, t, out, &hand);
    if (by_hand != nullptr) *by_hand = hand;
    return ok;
}

}  // namespace sys_localtime
}  // namespace vorn
