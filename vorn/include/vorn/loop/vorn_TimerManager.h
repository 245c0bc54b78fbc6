// vorn_TimerManager: a passive list of periodic millisecond timers.
//
// Owns: its timer entries, kept in due order as a delta list (each entry holds
// only its delay behind the entry ahead of it), the id table and the stack of
// freed ids. It has no thread, lock or clock of its own: time moves only when
// the owner calls dispatch(), which reads the wall clock and runs the timers
// that came due, each re-armed for its full period before its callback runs.
// Threads: one thread at a time (an event loop's owner, or whoever holds the
// loop's lock); callbacks run on the dispatching thread and may add or remove
// any timer of the same manager, their own included.
// Must not: be shared between threads without the owner's lock, or be copied.
#pragma once

#include <list>
#include <ostream>
#include <vector>

#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

class TimerManager {
public:
    // Timer id, closure, and the manager's last clock reading (seconds since
    // the epoch and its millisecond part, 0 to 999).
    typedef void (*TimerCB)(unsigned timer_id, void* closure, sys_time_t now_secs, int now_msecs);

    // Empty, with a first clock reading.
    TimerManager();
    // Frees every timer; no callback runs.
    ~TimerManager() = default;
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // Adds a timer first due `time_in_msecs` after the last clock reading and
    // then every `time_in_msecs` after each firing; ahead of timers due at the
    // same moment. The id (the last freed one first, else the next new one)
    // goes to `*timer_id`. Returns 0.
    int add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id);
    // 0, or 22 (EINVAL) when the id is not in use. Later timers keep their
    // due times.
    int remove_timer(unsigned timer_id);

    // Reads the clock and advances by the time passed since the last reading.
    void dispatch();
    // Advances by `time_elapsed_ms` without reading the clock and runs every
    // due timer once. A negative value (clock gone back) is logged and taken
    // as 0.
    void dispatch(int time_elapsed_ms);

    // "id/delta/period|" for every timer in due order.
    std::ostream& print_state(std::ostream& os) const;

    bool empty() const { return m_timers.empty(); }
    sys_time_t get_time() const { return m_curr_time; }
    unsigned get_time_ms() const { return m_curr_time_ms; }
    // Milliseconds from the last reading until the first timer is due; all
    // bits set when there is no timer.
    unsigned get_next_dispatch_time_ms() const;

    // Stores a new reading; returns the milliseconds since the previous one.
    int set_time(sys_time_t secs, unsigned msecs);
    // (curr - prev) * 1000 + curr_ms - prev_ms, in 32-bit arithmetic (the
    // seconds difference is cut to 32 bits first).
    static int difftime_ms(sys_time_t curr, unsigned curr_ms, sys_time_t prev, unsigned prev_ms);

private:
    struct TimerEntry {
        unsigned tid;
        unsigned actual_expiry;    // the period
        unsigned relative_expiry;  // behind the entry ahead (the first: behind the reading)
        TimerCB func_cb;
        void* closure;
    };
    typedef std::list<TimerEntry> timer_list;

    // Walks from `pos` spending `*remaining`: stops at the first entry whose
    // delta covers it (that delta is reduced by it) or at the end, and returns
    // the position to insert before; `*remaining` is then the new entry's delta.
    timer_list::iterator find_slot(timer_list::iterator pos, unsigned* remaining);
    // Re-arms the leading, due entry for its full period.
    void reinstall(timer_list::iterator entry);

    timer_list m_timers;
    std::vector<timer_list::iterator> m_timers_by_id;  // end() for a free id
    std::vector<unsigned> m_free_timer_ids;            // last freed on top
    sys_time_t m_curr_time;
    unsigned m_curr_time_ms;
};

}  // namespace vorn
