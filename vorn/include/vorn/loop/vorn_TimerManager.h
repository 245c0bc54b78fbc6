// vorn_TimerManager: a passive list of periodic millisecond timers.
//
// Owns: its timer entries (a table indexed by timer id), a binary heap of the
// armed ids ordered by due time, and the stack of freed ids. Due times count
// on the manager's own millisecond clock; each timer's delay behind the one
// ahead of it is worked out only when printed. It has no thread, lock or clock
// of its own: time moves only when the owner calls dispatch(), which reads the
// wall clock and runs the timers that came due, each re-armed for its full
// period before its callback runs.
// Threads: one thread at a time (an event loop's owner, or whoever holds the
// loop's lock); callbacks run on the dispatching thread and may add or remove
// any timer of the same manager, their own included, or destroy the manager
// (by destroying its loop): dispatch() then returns at once.
// Must not: be shared between threads without the owner's lock, or be copied.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // Frees every timer; no callback runs. Every dispatch() in progress on
    // the manager (a callback's nested dispatch() and the ones it interrupted)
    // stops at once, touching nothing.
    ~TimerManager();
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

    // In a forked child whose dispatching thread is not there (it was inside
    // dispatch() at the fork): forgets that dispatch without touching its
    // frames, which lay on the missing thread's stack, and every timer, whose
    // list that thread may have left half-changed. Ids start from 0 again.
    void forget_in_child();

    // "id/delta/period|" for every timer in due order.
    std::ostream& print_state(std::ostream& os) const;

    bool empty() const { return m_heap.empty(); }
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
    // One armed timer's place in the heap. `due` counts on m_now; 0 means due
    // at once, ahead of everything else due (a period of 0). Among equal due
    // times the higher `seq` (armed later) goes first.
    struct HeapEntry {
        uint64_t due;
        uint64_t seq;
        unsigned tid;
    };
    // One id's timer; `heap_pos` is kFreeId while the id is not in use.
    struct TimerEntry {
        unsigned actual_expiry;  // the period
        TimerCB func_cb;
        void* closure;
        size_t heap_pos;
    };
    static constexpr size_t kFreeId = ~static_cast<size_t>(0);

    static bool earlier(const HeapEntry& a, const HeapEntry& b) {
        return a.due < b.due || (a.due == b.due && a.seq > b.seq);
    }
    // The heap key of a timer armed now for `period` milliseconds.
    HeapEntry arm(unsigned tid, unsigned period) {
        return HeapEntry{period == 0 ? 0 : m_now + period, ++m_seq, tid};
    }
    // When `e` is due on m_now's count; an overdue timer counts as due now.
    uint64_t due_at(const HeapEntry& e) const { return e.due > m_now ? e.due : m_now; }
    void put(size_t pos, const HeapEntry& e);
    void sift_up(size_t pos);
    void sift_down(size_t pos);

    std::vector<HeapEntry> m_heap;           // m_heap[0] is due first
    std::vector<TimerEntry> m_timers_by_id;  // indexed by timer id
    std::vector<unsigned> m_free_timer_ids;  // last freed on top
    uint64_t m_now = 0;                      // milliseconds advanced so far
    uint64_t m_seq = 0;                      // arming counter
    sys_time_t m_curr_time;
    unsigned m_curr_time_ms;
    // One dispatch() in progress, on the dispatching thread's stack, linked to
    // the dispatch it interrupted (a callback may dispatch the same manager
    // again, or two threads may take turns inside it). The destructor clears
    // `alive` in every linked frame; a dispatch that returns, normally or by
    // an exception, unlinks its own wherever it sits in the list.
    struct DispatchFrame {
        bool alive;
        DispatchFrame* outer;
    };
    DispatchFrame* m_dispatch_frames = nullptr;
};

}  // namespace vorn
