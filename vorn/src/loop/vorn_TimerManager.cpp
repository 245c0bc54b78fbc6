// vorn_TimerManager: the periodic timers behind event loops and other passive
// timer owners, in a binary heap indexed by timer id.
//
// Owns: the id table (each entry knows its place in the heap, so removal finds
// it at once), the heap (re-arming a timer changes its key in place and sifts
// it down, so firing allocates nothing) and the free-id stack.
// Threads: the owner's thread only; nothing here locks.
// Must not: hold an entry across a callback (the callback may remove it), or
// read the clock anywhere but at construction and in dispatch().
#include "vorn/loop/vorn_TimerManager.h"

#include <algorithm>
#include <cstdint>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"

namespace vorn {

namespace {

// The stored reading when the wall clock cannot be read.
constexpr sys_time_t kUnreadableSecs = -1;
constexpr unsigned kUnreadableMsecs = 4294967;

void read_clock(sys_time_t* secs, unsigned* msecs) {
    unsigned usecs = 0;
    if (sys_gettimeofday(secs, &usecs) != 0) {
        *secs = kUnreadableSecs;
        *msecs = kUnreadableMsecs;
        return;
    }
    *msecs = usecs / 1000;
}

}  // namespace

TimerManager::TimerManager() { read_clock(&m_curr_time, &m_curr_time_ms); }

TimerManager::~TimerManager() {
    for (DispatchFrame* f = m_dispatch_frames; f != nullptr; f = f->outer) f->alive = false;
}

void TimerManager::forget_in_child() {
    m_dispatch_frames = nullptr;
    m_heap.clear();
    m_timers_by_id.clear();
    m_free_timer_ids.clear();
}

void TimerManager::put(size_t pos, const HeapEntry& e) {
    m_heap[pos] = e;
    m_timers_by_id[e.tid].heap_pos = pos;
}

void TimerManager::sift_up(size_t pos) {
    const HeapEntry e = m_heap[pos];
    while (pos > 0) {
        const size_t parent = (pos - 1) / 2;
        if (!earlier(e, m_heap[parent])) break;
        put(pos, m_heap[parent]);
        pos = parent;
    }
    put(pos, e);
}

void TimerManager::sift_down(size_t pos) {
    const HeapEntry e = m_heap[pos];
    const size_t n = m_heap.size();
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n) break;
        if (child + 1 < n && earlier(m_heap[child + 1], m_heap[child])) ++child;
        if (!earlier(m_heap[child], e)) break;
        put(pos, m_heap[child]);
        pos = child;
    }
    put(pos, e);
}

int TimerManager::add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id) {
    // Everything that can throw comes first, so a failed add changes nothing.
    if (m_heap.size() == m_heap.capacity())
        m_heap.reserve(std::max<size_t>(16, 2 * m_heap.capacity()));
    const TimerEntry entry{time_in_msecs, cb, closure, kFreeId};
    unsigned id;
    if (m_free_timer_ids.empty()) {
        m_timers_by_id.push_back(entry);
        id = static_cast<unsigned>(m_timers_by_id.size() - 1);
    } else {
        id = m_free_timer_ids.back();
        m_free_timer_ids.pop_back();
        m_timers_by_id[id] = entry;
    }
    m_heap.push_back(arm(id, time_in_msecs));
    sift_up(m_heap.size() - 1);
    *timer_id = id;
    return 0;
}

int TimerManager::remove_timer(unsigned timer_id) {
    if (timer_id >= m_timers_by_id.size() || m_timers_by_id[timer_id].heap_pos == kFreeId)
        return SYS_ERROR_EINVAL;
    const size_t pos = m_timers_by_id[timer_id].heap_pos;
    const HeapEntry last = m_heap.back();
    m_heap.pop_back();
    m_timers_by_id[timer_id].heap_pos = kFreeId;
    m_free_timer_ids.push_back(timer_id);
    if (pos < m_heap.size()) {
        // The last entry fills the hole and moves whichever way its key says.
        put(pos, last);
        if (pos > 0 && earlier(last, m_heap[(pos - 1) / 2]))
            sift_up(pos);
        else
            sift_down(pos);
    }
    return 0;
}

void TimerManager::dispatch() {
    sys_time_t secs;
    unsigned msecs;
    read_clock(&secs, &msecs);
    dispatch(set_time(secs, msecs));
}

void TimerManager::dispatch(int time_elapsed_ms) {
    if (time_elapsed_ms < 0) {
        VORN_WARN("TimerManager: Time went back by " << -static_cast<int64_t>(time_elapsed_ms)
                                                     << " ms");
        time_elapsed_ms = 0;
    }
    if (m_heap.empty()) return;

    // Every timer due at or before the new count runs once, newest-armed first
    // among equal due times; each is re-armed from now before its callback.
    m_now += static_cast<unsigned>(time_elapsed_ms);
    // A callback may destroy the manager, here or in a dispatch nested inside
    // this one: nothing is touched after that. A frame still alive on the way
    // out (also by an exception) unlinks itself wherever it sits: two threads
    // taking turns can leave this dispatch while a later one is still linked.
    DispatchFrame frame{true, m_dispatch_frames};
    m_dispatch_frames = &frame;
    struct Unlink {
        DispatchFrame* frame;
        DispatchFrame** head;
        ~Unlink() {
            if (!frame->alive) return;
            for (DispatchFrame** p = head; *p != nullptr; p = &(*p)->outer) {
                if (*p == frame) {
                    *p = frame->outer;
                    return;
                }
            }
        }
    } unlink{&frame, &m_dispatch_frames};
    while (!m_heap.empty() && m_heap[0].due <= m_now) {
        const unsigned tid = m_heap[0].tid;
        const TimerEntry& t = m_timers_by_id[tid];
        const TimerCB cb = t.func_cb;
        void* const closure = t.closure;
        m_heap[0] = arm(tid, t.actual_expiry);
        sift_down(0);
        cb(tid, closure, m_curr_time, static_cast<int>(m_curr_time_ms));
        if (!frame.alive) return;
    }
}

std::ostream& TimerManager::print_state(std::ostream& os) const {
    std::vector<HeapEntry> order(m_heap);
    std::sort(order.begin(), order.end(), earlier);
    uint64_t prev = m_now;
    for (const HeapEntry& e : order) {
        const uint64_t due = due_at(e);
        os << e.tid << '/' << static_cast<unsigned>(due - prev) << '/'
           << m_timers_by_id[e.tid].actual_expiry << '|';
        prev = due;
    }
    return os;
}

unsigned TimerManager::get_next_dispatch_time_ms() const {
    return m_heap.empty() ? ~0u : static_cast<unsigned>(due_at(m_heap[0]) - m_now);
}
int TimerManager::set_time(sys_time_t secs, unsigned msecs) {
    const int elapsed = difftime_ms(secs, msecs, m_curr_time, m_curr_time_ms);
    m_curr_time = secs;
    m_curr_time_ms = msecs;
    return elapsed;
}

int TimerManager::difftime_ms(sys_time_t curr, unsigned curr_ms, sys_time_t prev,
                              unsigned prev_ms) {
    // Unsigned arithmetic wraps where the signed form would overflow.
    const uint32_t secs =
        static_cast<uint32_t>(static_cast<uint64_t>(curr) - static_cast<uint64_t>(prev));
    return static_cast<int>(secs * 1000u + curr_ms - prev_ms);
}

}  // namespace vorn
