// vorn_InactivityMonitor: per-selector idle checks of first-generation TCP
// connections and the process-wide registry of monitors. The registry is
// guarded by a leaf mutex of its own (a fork takes it and the child makes it
// anew); a monitor's set and timer by its selector's lock, which a
// connection also holds from its lookup to its add or remove. A selector's
// monitor is destroyed when the selector is, so the clean-up at exit only
// meets live selectors (the default one is never destroyed); it leaves the
// monitors of non-locking loops that the exiting thread does not own, which
// other threads may still use, and all of them when the global lock is not
// free within the exit bound.
#include "vorn/gen1/vorn_InactivityMonitor.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "vorn/gen1/vorn_TcpConnection.h"
#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/loop/internal/vorn_ForkRegistry.h"
#include "vorn/loop/internal/vorn_InactivityMonitorTestHook.h"
#include "vorn/sys/internal/vorn_ExitWait.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/text/vorn_HashMap.h"

namespace vorn {

namespace inactivity_monitor {
std::atomic<void (*)()> g_between_lookup_and_change{nullptr};
}  // namespace inactivity_monitor

namespace {

void between_lookup_and_change() {
    if (auto hook = inactivity_monitor::g_between_lookup_and_change.load(std::memory_order_acquire))
        hook();
}

typedef HashMap<Selector*, InactivityMonitor*> MonitorsMap_t;

// The registry's mutex, a leaf: held only around the map's own operations
// (no call out, no wait), so that a loop's thread never waits for
// vorn_global_lock_r to look its monitor up (a thread holding that lock may
// be waiting for the loop). A fork takes it and the child makes it anew.
pthread_mutex_t s_registry_mx = PTHREAD_MUTEX_INITIALIZER;
MonitorsMap_t* m_map = nullptr;

bool fork_take(void*, const timespec& until) {
    return pthread_mutex_timedlock(&s_registry_mx, &until) == 0;
}
void fork_give_back(void*) { pthread_mutex_unlock(&s_registry_mx); }
void fork_renew(void*) { sys_mutex_init(&s_registry_mx, 0); }

fork_registry::Entry s_fork_entry;

struct InactivityMonitorCleaner {
    InactivityMonitorCleaner() {
        s_fork_entry.take = &fork_take;
        s_fork_entry.give_back = &fork_give_back;
        s_fork_entry.renew = &fork_renew;
        fork_registry::add(&s_fork_entry);
    }
    ~InactivityMonitorCleaner() { InactivityMonitor::cleanup_monitors(); }
};
InactivityMonitorCleaner inactivity_monitor_cleaner VORN_LOAD_STEP(load_order::INACTIVITY_MONITORS);

}  // namespace

// The idle connections of one check. Those that leave the monitor while
// the callbacks run are cleared to null by remove(): a connection deleted by
// another's callback is never visited, and a new one made at its address is
// not in the walk. A callback that deletes the selector destroys the monitor,
// which marks the walk ended: it stops after that connection's report and
// touches the monitor no more.
struct InactivityMonitor::Walk {
    explicit Walk(InactivityMonitor* monitor) : owner(monitor), outer(monitor->m_walk) {
        owner->m_walk = this;
    }
    ~Walk() {
        if (!ended) owner->m_walk = outer;
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    InactivityMonitor* owner;
    Walk* outer;
    bool ended = false;
    std::vector<TcpConnection*> idle;
};

namespace {

// A connection a check on this thread closes with 110 and has then to
// report: the close's callbacks may delete the selector, whose destruction
// runs its deferred calls, the connection's own deferred deletion among them.
// Its destructor clears the mark, so the report goes only to one still there.
class Reported {
public:
    explicit Reported(TcpConnection* con) : m_con(con), m_outer(t_innermost) { t_innermost = this; }
    ~Reported() { t_innermost = m_outer; }
    Reported(const Reported&) = delete;
    Reported& operator=(const Reported&) = delete;

    bool gone() const { return m_con == nullptr; }
    static void forget(TcpConnection* con) {
        for (Reported* r = t_innermost; r != nullptr; r = r->m_outer)
            if (r->m_con == con) r->m_con = nullptr;
    }

private:
    TcpConnection* m_con;
    Reported* const m_outer;
    static thread_local Reported* t_innermost;
};

thread_local Reported* Reported::t_innermost = nullptr;

}  // namespace

void InactivityMonitor::forget_reported(TcpConnection* con) { Reported::forget(con); }

InactivityMonitor::InactivityMonitor(Selector* select)
    : m_checker(this, select), m_period_ms(NO_PERIOD) {}

InactivityMonitor::~InactivityMonitor() {
    for (Walk* walk = m_walk; walk != nullptr; walk = walk->outer) walk->ended = true;
    m_walk = nullptr;
    m_connections.clear();
    m_checker.clear(nullptr);
}

InactivityMonitor* InactivityMonitor::get_monitor(Selector* select) {
    if (InactivityMonitor* found = find_monitor(select)) return found;
    // Made outside the registry's mutex: a monitor of the default selector
    // (null) looks that selector up under vorn_global_lock_r.
    InactivityMonitor* made = new InactivityMonitor(select);
    InactivityMonitor* found = nullptr;
    {
        ScopedLock<pthread_mutex_t> guard(s_registry_mx);
        if (m_map == nullptr) m_map = new MonitorsMap_t();
        MonitorsMap_t::iterator it = m_map->find(select);
        if (it != m_map->end())
            found = it->second;
        else
            (*m_map)[select] = made;
    }
    if (found != nullptr) {
        delete made;
        return found;
    }
    // A destroyed selector takes its monitor with it (the default selector,
    // also reached through null, is never destroyed).
    if (select != nullptr) select->at_destruct(&InactivityMonitor::forget_selector, select);
    return made;
}

InactivityMonitor* InactivityMonitor::find_monitor(Selector* select) {
    ScopedLock<pthread_mutex_t> guard(s_registry_mx);
    if (m_map == nullptr) return nullptr;
    MonitorsMap_t::iterator it = m_map->find(select);
    return it != m_map->end() ? it->second : nullptr;
}

// The lookup and the change are one step under the loop's lock. On a
// locking loop that is vorn_global_lock_r, under which the exit clean-up
// deletes the monitors: it never deletes one between the two. The caller may
// hold that lock already (recursive); the step calls nothing out and waits for
// no thread, so the exit clean-up's bounded wait for it ends. A loop that does
// not lock takes nothing: its thread never waits for the global lock here.
void InactivityMonitor::watch(Selector* select, TcpConnection* con) {
    ScopedLock<Selector> guard(select != nullptr ? *select : *Selector::get_default());
    InactivityMonitor* const monitor = get_monitor(select);
    between_lookup_and_change();
    monitor->add(con);
}

void InactivityMonitor::unwatch(Selector* select, TcpConnection* con) {
    ScopedLock<Selector> guard(select != nullptr ? *select : *Selector::get_default());
    InactivityMonitor* const monitor = find_monitor(select);
    if (monitor == nullptr) return;
    between_lookup_and_change();
    monitor->remove(con);
}

void InactivityMonitor::forget_selector(void* select) {
    InactivityMonitor* monitor;
    {
        ScopedLock<pthread_mutex_t> guard(s_registry_mx);
        if (m_map == nullptr) return;
        MonitorsMap_t::iterator it = m_map->find(static_cast<Selector*>(select));
        if (it == m_map->end()) return;
        monitor = it->second;
        m_map->erase(it);
    }
    delete monitor;
}

void InactivityMonitor::cleanup_monitors() {
    // Bounded: at exit another thread may hold the lock while it waits,
    // without bound, for the exiting one; the monitors then stay. Held
    // while the monitors go: a locking loop's timer is cleared under it.
    if (!exit_wait::lock_global("the inactivity monitors")) return;
    ScopedLock<pthread_mutex_t> global(vorn_global_lock_r, true);
    std::vector<InactivityMonitor*> gone;
    {
        ScopedLock<pthread_mutex_t> guard(s_registry_mx);
        if (m_map == nullptr) return;
        // A non-locking loop that the exiting thread does not own may still
        // be in use: run by its owner, whose timer it is alone, or, with no
        // owner (not run yet, or left), by any thread, whose connections
        // still find the monitor here (its lock takes nothing). Such entries
        // stay; the rest go.
        std::vector<Selector*> keys;
        for (MonitorsMap_t::value_type& entry : *m_map) {
            const Selector* sel = entry.second->m_checker.get_selector();
            const sys_thread_id_t owner = sel->get_thread_owner();
            if (!sel->always_locks() && !pthread_equal(owner, pthread_self())) continue;
            keys.push_back(entry.first);
        }
        for (Selector* key : keys) {
            MonitorsMap_t::iterator it = m_map->find(key);
            gone.push_back(it->second);
            m_map->erase(it);
        }
        if (m_map->empty()) {
            delete m_map;
            m_map = nullptr;
        }
    }
    for (InactivityMonitor* monitor : gone) delete monitor;
}

void InactivityMonitor::rearm() {
    m_checker.set(m_period_ms, &InactivityMonitor::check_inactivity, nullptr);
}

void InactivityMonitor::add(TcpConnection* con) {
    if (con->m_max_inactive == TcpConnection::NO_INACTIVITY_CHECKING) return;
    ScopedLock<Selector> guard(*m_checker.get_selector());
    const unsigned period = (con->m_max_inactive * 1000u) / DIVIDER;
    if (period < static_cast<unsigned>(m_period_ms)) {
        m_period_ms = static_cast<int>(period);
        rearm();
    } else if (m_connections.empty()) {
        rearm();
    }
    m_connections.insert(con);
}

void InactivityMonitor::remove(TcpConnection* con) {
    ScopedLock<Selector> guard(*m_checker.get_selector());
    m_connections.erase(con);
    for (Walk* walk = m_walk; walk != nullptr; walk = walk->outer)
        std::replace(walk->idle.begin(), walk->idle.end(), con,
                     static_cast<TcpConnection*>(nullptr));
    if (!m_connections.empty()) return;
    m_checker.clear(nullptr);
    m_period_ms = NO_PERIOD;
}

void InactivityMonitor::check_inactivity(sys_time_t cur_time, int msec, void* closure) {
    (void)msec;
    (void)closure;
    // Collected first: the callbacks may add or remove connections, and
    // remove() clears a removed one from the walk.
    Walk walk(this);
    for (TcpConnection* con : m_connections)
        if (con->inactive(cur_time)) walk.idle.push_back(con);
    for (size_t i = 0; i < walk.idle.size(); ++i) {
        // Its own close below takes it out of the walk: read it first.
        TcpConnection* const con = walk.idle[i];
        if (con == nullptr) continue;
        con->m_r_last_act = cur_time;
        con->m_w_last_act = cur_time;
        // The report follows such a close even when the close's callbacks
        // deleted the selector: it touches only the connection, when that is
        // still there.
        if (con->pending()) {
            const Reported reported(con);
            con->close(false, SYS_ERROR_ETIMEDOUT);
            if (reported.gone()) {
                if (walk.ended) return;
                continue;
            }
        }
        con->on_inactivity(cur_time);
        if (walk.ended) return;  // the monitor is gone with its selector
    }
}

}  // namespace vorn
