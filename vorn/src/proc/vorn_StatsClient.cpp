// vorn_StatsClient: subscribes an object's statistics module and forwards the
// manager's callbacks to its virtual operations.
//
// Owns: nothing beyond the registration. Threads: construction and
// destruction on the owner's thread; call_print and call_clear under
// vorn_global_lock_r on the reporting thread. Must not: take any lock of its
// own.
#include "vorn/proc/vorn_StatsClient.h"

namespace vorn {

StatsClient::StatsClient(const std::string& name, bool enabled) : statsclient_cb(this) {
    statsclient_cb.subscribe(name, &StatsClient::call_print, &StatsClient::call_clear, enabled);
}

StatsClient::~StatsClient() { statsclient_cb.clear(); }

void StatsClient::call_print(std::ostream& out, long now, int delta_seconds) {
    on_print_stats(out, now, delta_seconds);
}

void StatsClient::call_clear(long now) { on_clear_stats(now); }

}  // namespace vorn
