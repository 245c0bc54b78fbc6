// vorn_InactivityMonitor: the idle checks of the first-generation TCP
// connections of one vorn::Selector: the set of connections with an
// inactivity limit and one periodic timer, at a quarter of the smallest limit
// added since the set was last empty, that finds the idle ones.
//
// Owns: its timer and the set (not the connections). The process-wide
// registry from selector to monitor is guarded by a leaf mutex of its own
// (never vorn_global_lock_r, which a thread waiting for the loop may hold); a
// monitor is destroyed with its selector (at the selector's destruction) or
// at process exit, whichever comes first. Threads: add, remove and the checks
// run on the selector's owner thread, under the selector's lock; a
// connection's lookup and its add or remove are one step under that lock
// (on a locking loop vorn_global_lock_r, under which the exit clean-up
// deletes the monitors).
#pragma once

#include <set>

#include "vorn/gen1/vorn_Selector.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

class TcpConnection;

class InactivityMonitor {
public:
    static constexpr unsigned DIVIDER = 4;
    static constexpr int NO_PERIOD = 2147483647;

    // The monitor of `select` (null: the default selector), made on first use.
    static InactivityMonitor* get_monitor(Selector* select);
    // The monitor of `select` when one exists, else null.
    static InactivityMonitor* find_monitor(Selector* select);
    // Destroys every monitor but those of non-locking loops that the calling
    // thread does not own, and the registry once empty (run at process exit;
    // nothing when vorn_global_lock_r is not free within the exit bound).
    static void cleanup_monitors();

    // Watches a connection with a non-zero limit; the period only shrinks.
    void add(TcpConnection* con);
    // Stops watching it; the last one out stops the timer. A check in
    // progress no longer visits it.
    void remove(TcpConnection* con);
    // The timer's callback: stamps, closes pending ones with 110 and calls
    // on_inactivity of every idle connection. The idle ones are collected
    // first; one that leaves the monitor during the callbacks (closed or
    // deleted by another's callback) is skipped. A callback that deletes the
    // selector (and so this monitor) ends the check after that connection's
    // on_inactivity, which a connection the selector's destruction deleted
    // (its deferred deletion) no longer gets.
    void check_inactivity(sys_time_t cur_time, int msec, void* closure);

    int period_ms() const { return m_period_ms; }
    bool is_armed() const { return m_checker.is_set(); }
    size_t size() const { return m_connections.size(); }

private:
    explicit InactivityMonitor(Selector* select);
    ~InactivityMonitor();
    InactivityMonitor(const InactivityMonitor&) = delete;
    InactivityMonitor& operator=(const InactivityMonitor&) = delete;

    void rearm();
    // A connection's add to, or remove from, its selector's monitor (`select`
    // null: the default selector), looked up and changed in one step.
    static void watch(Selector* select, TcpConnection* con);
    static void unwatch(Selector* select, TcpConnection* con);
    static void forget_selector(void* select);
    // A connection is being destroyed: a check on this thread that closed it
    // and has still to report it reports nothing.
    static void forget_reported(TcpConnection* con);
    friend class TcpConnection;

    struct Walk;

    Selector::Timer<InactivityMonitor> m_checker;
    int m_period_ms;
    std::set<TcpConnection*> m_connections;
    // The idle connections a check in progress has still to visit (and the
    // check it runs in, when nested); remove() takes a connection out.
    Walk* m_walk = nullptr;
};

}  // namespace vorn
