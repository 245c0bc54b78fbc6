// vorn_Service2Rep (private): the state of a vorn::Service2 and the
// callbacks that act on it: building the configuration, the bus subjects,
// the statistics timer and module, the loop's signal callback and the bus
// notify socket on the loop. Owned by its service; used on the service's
// application thread, which is also the loop's owner while main_loop runs.
// The raw signal handler touches only the two atomics below and the exit
// signal gate.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/config/vorn_ArgumentParser.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/service/internal/vorn_ServiceSteps.h"
#include "vorn/service/vorn_Service2.h"

extern "C" void vorn_raw_os_signal_handler(int sig);

namespace vorn {

// The result and exit code of a refused or repeated start.
constexpr int kServiceRefused = 22;

class Service2Rep {
public:
    Service2Rep(Service2* svc, const Service2::Options& options);

    // Rebuilds the configuration: defaults, files, built-in keys, expansion,
    // "--set" overrides. Ends the process (status 1) when an override does
    // not parse.
    void read_config_files();
    int load_config_file(const std::string& filename);

    // The bus's notify socket on the loop: 0 or the error.
    int tie_po_to_select();
    // Also drops the bus dispatch and report lock_steps still owes.
    void untie_po_to_select();
    static void call_po_dispatch(sys_socket_t sock, sys_time_t current_time, void* closure);

    void on_stats(sys_time_t ctime, int ms, void* closure);
    void on_stats_msg(const std::string& from, const std::string& subj, const std::string& body);
    void on_terminate_msg(const std::string& from, const std::string& subj,
                          const std::string& body);
    void on_config_msg(const std::string& from, const std::string& subj, const std::string& body);
    void on_print_stats_cb(std::ostream& os, long ctime, int delta);
    void on_clear_stats_cb(long ctime);

    // Drops "CONFIG.*", "TERMINATE.+", the statistics module and "STATS.*",
    // each only if held.
    void drop_subscriptions();

    // start(): the loop's signal callback, and the loop as the raw handler's
    // target. untie_signals (stop, destructor) clears both, only when set,
    // and returns once no handler can still raise on the loop.
    void tie_signals();
    void untie_signals();

    // Signal context: marks the signal pending on the service's loop.
    static void handle_os_signal(int sig);
    // The loop's signal callback (closure: the service), on the loop thread.
    static void on_signal_cb(int sig, void* closure);
    // Reaps exited children (at most 1000 a signal) for on_child_exit.
    static void handle_sig_child(Service2* service);
    // Deferred call of exit(): ends the loop with the code in `closure`.
    static void svc_exit(Selector2* selector, void* closure);

    Service2* service;
    std::string app_name;
    std::string stat_file;
    std::string terminate_msg_to;
    std::string terminate_msg_subj;
    int stat_interval = 0;
    int rtn_code = 0;
    ArgumentParser args;
    ConfigFile config_file;
    ConfigFile default_config_file;
    bool config_file_loaded = false;
    std::vector<std::string> config_filenames;
    sys_socket_t po_sock = -1;  // -1: not on the loop
    bool signals_tied = false;  // the signal callback and target are on the loop
    unsigned num_inits = 0;
    Selector2* m_pSelector;
    Selector2::Timer<Service2Rep> stat_timer;
    service_steps::LoopLockSteps<Selector2> lock_steps{m_pSelector};
    PostOffice::MailBox stat_mb;
    PostOffice::MailBox term_mb;
    PostOffice::MailBox config_mb;
    StatsManager::StatCB<Service2Rep> stat_cb;

    // The process's service: set and cleared under vorn_global_lock_r, read
    // without it by the raw signal handler and by the HTTP server's loop-side
    // lookups (a loop thread must not wait for a holder of that lock).
    static std::atomic<Service2*> default_service;
    // The loop the raw signal handler raises signals on (null: none); set
    // by tie_signals, cleared by untie_signals.
    static std::atomic<Selector2*> signal_loop;
};

}  // namespace vorn
