// vorn_TimerManager: the delta list of periodic timers behind event loops and
// other passive timer owners.
//
// Owns: the entries (list nodes that move by splice when re-armed, so firing a
// timer allocates nothing), the id table and the free-id stack.
// Threads: the owner's thread only; nothing here locks.
// Must not: hold an entry across a callback (the callback may remove it), or
// read the clock anywhere but at construction and in dispatch().
#include "vorn/loop/vorn_TimerManager.h"

#include <cstdint>
#include <iterator>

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

TimerManager::timer_list::iterator TimerManager::find_slot(timer_list::iterator pos,
                                                           unsigned* remaining) {
    for (; pos != m_timers.end(); ++pos) {
        if (pos->relative_expiry >= *remaining) {
            pos->relative_expiry -= *remaining;
            break;
        }
        *remaining -= pos->relative_expiry;
    }
    return pos;
}

int TimerManager::add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id) {
    // Everything that can throw comes first, so a failed add changes nothing.
    timer_list node;
    node.push_back(TimerEntry{~0u, time_in_msecs, 0, cb, closure});
    const bool reuse = !m_free_timer_ids.empty();
    if (!reuse) m_timers_by_id.push_back(m_timers.end());

    unsigned remaining = time_in_msecs;
    const timer_list::iterator before = find_slot(m_timers.begin(), &remaining);
    const timer_list::iterator entry = node.begin();
    entry->relative_expiry = remaining;
    m_timers.splice(before, node, entry);

    unsigned id;
    if (reuse) {
        id = m_free_timer_ids.back();
        m_free_timer_ids.pop_back();
    } else {
        id = static_cast<unsigned>(m_timers_by_id.size() - 1);
    }
    m_timers_by_id[id] = entry;
    entry->tid = id;
    *timer_id = id;
    return 0;
}

int TimerManager::remove_timer(unsigned timer_id) {
    if (timer_id >= m_timers_by_id.size() || m_timers_by_id[timer_id] == m_timers.end())
        return SYS_ERROR_EINVAL;
    const timer_list::iterator entry = m_timers_by_id[timer_id];
    const unsigned delta = entry->relative_expiry;
    const timer_list::iterator behind = m_timers.erase(entry);
    if (behind != m_timers.end()) behind->relative_expiry += delta;
    m_timers_by_id[timer_id] = m_timers.end();
    m_free_timer_ids.push_back(timer_id);
    return 0;
}

void TimerManager::reinstall(timer_list::iterator entry) {
    unsigned remaining = entry->actual_expiry;
    const timer_list::iterator before = find_slot(std::next(entry), &remaining);
    entry->relative_expiry = remaining;
    // A no-op when the entry stays where it is.
    m_timers.splice(before, m_timers, entry);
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
    if (m_timers.empty()) return;

    unsigned elapsed = static_cast<unsigned>(time_elapsed_ms);
    for (TimerEntry& e : m_timers) {
        if (e.relative_expiry > elapsed) {
            e.relative_expiry -= elapsed;
            break;
        }
        elapsed -= e.relative_expiry;
        e.relative_expiry = 0;
    }

    while (!m_timers.empty() && m_timers.front().relative_expiry == 0) {
        const timer_list::iterator head = m_timers.begin();
        const unsigned tid = head->tid;
        const TimerCB cb = head->func_cb;
        void* const closure = head->closure;
        reinstall(head);
        cb(tid, closure, m_curr_time, static_cast<int>(m_curr_time_ms));
    }
}

std::ostream& TimerManager::print_state(std::ostream& os) const {
    for (const TimerEntry& e : m_timers)
        os << e.tid << '/' << e.relative_expiry << '/' << e.actual_expiry << '|';
    return os;
}

unsigned TimerManager::get_next_dispatch_time_ms() const {
    return m_timers.empty() ? ~0u : m_timers.front().relative_expiry;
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
