// vorn_StatsClient: the base of an object that reports to the statistics
// manager under a module name: constructing it subscribes the module, the
// manager's print and clear calls reach the object's on_print_stats and
// on_clear_stats, destroying it unsubscribes.
//
// Owns: one registration (StatsManager::StatCB). Threads: the callbacks run
// on whichever thread prints or clears the statistics, under
// vorn_global_lock_r, never under the object's own locks. Must not: be
// reported while its derived part is being destroyed: a derived destructor
// calls stats_unsubscribe() first (once it returns no callback is running).
#pragma once

#include <iosfwd>
#include <string>

#include "vorn/proc/vorn_StatsManager.h"

namespace vorn {

class StatsClient : public StatsManager::StatsVirtualCB {
public:
    // Subscribes `name`; when the manager refuses, the object has no module
    // and sub_id stays all ones.
    explicit StatsClient(const std::string& name, bool enabled = true);
    ~StatsClient() override;
    StatsClient(const StatsClient&) = delete;
    StatsClient& operator=(const StatsClient&) = delete;

    bool stats_registered() const { return statsclient_cb.sub_id != StatCBType::INVALID_ID; }
    unsigned int stats_id() const { return statsclient_cb.sub_id; }

    // The manager's callbacks, forwarded to the virtual operations.
    void call_print(std::ostream& out, long now, int delta_seconds);
    void call_clear(long now);

protected:
    // Removes the module now; a second call (and the destructor's) does nothing.
    void stats_unsubscribe() { statsclient_cb.clear(); }

private:
    typedef StatsManager::StatCB<StatsClient> StatCBType;
    StatCBType statsclient_cb;
};

}  // namespace vorn
