// vorn_ServiceSteps (private): the steps both service skeletons take alike,
// with the same log lines: the configuration file list, building the
// configuration from files with the built-in parameters, the "--set"
// overrides, the command line with secret values masked, opening the log
// under its fallback name, opening the statistics output under its fallback
// name, the verify-failed line, the exit code of a TERMINATE body, the bus
// commands ("STATS.", "CONFIG.", "TERMINATE" and stop's answer to it) and
// the bus's notify socket on the loop, and the loop's bus dispatch and
// report without waiting for vorn_global_lock_r (LoopLockSteps). Owns
// nothing but that retry timer; no lock of its own. Each step runs on the
// thread that owns the skeleton (its constructor's thread, then its loop's
// thread); nothing here may log a secret key's value.
#pragma once

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/loop/detail/vorn_LoopAdapters.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {
namespace service_steps {

// The help texts of the TERMINATE and CONFIG subscriptions (the same for
// both skeletons; their STATS texts differ).
inline constexpr char kTerminateHelp[] =
    "TERMINATE.[COMMAND] Execute command and shutdown this process ASAP.";
inline constexpr char kConfigHelp[] =
    "CONFIG.REOPEN        Reads the config file sends on_config_change event.";

// The configuration files: those named on the command line ("--config"), in
// their order, or "etc/<app>.cfg" then "cfg/<app>.cfg" when none is named.
std::vector<std::string> config_file_list(const std::vector<std::string>& named,
                                          const std::string& app_name);

// Reads every file, appending to `config` (not cleared here; expansion after
// all files), with the "Opening / Successfully read / Error reading config
// file" lines; warns when the set is still empty; adds "PROCESS::PID" and
// "SYSTEM::HOSTNAME" (lower case) where missing; expands variables; logs the
// set at INFO after "Config file:\n", secret values masked. True when at
// least one file was read.
bool read_config_files(const std::vector<std::string>& names, ConfigFile* config);

// Reads one more file into `config` (expanded), with the same lines. The
// reader's result.
int load_config_file(const std::string& name, ConfigFile* config);

// Applies the values given after "--set", in order: each must split at '='
// into exactly a key and a value (white space trimmed, empty pieces
// dropped); logs "Config override:" (secret values masked) and sets the
// key, or logs the ERROR line. The number of values that did not parse.
int apply_overrides(const std::vector<std::string>& set_values, ConfigFile* config);

// The arguments with the value after each "--set" masked when its key is a
// secret key of `secrets`: "KEY=(alice|***)" for a container pair, "KEY=***"
// otherwise.
std::vector<std::string> masked_arguments(const std::vector<std::string>& args,
                                          const ConfigFile& secrets);

// Opens the log under `name`, then under "<app>.log" when that fails. 0, or
// the second attempt's error.
int open_log(const std::string& name, bool append, const std::string& app_name);

// The longest statistics period in seconds: `start` arms the loop's timer
// with the period in int milliseconds.
inline constexpr unsigned kMaxStatSecs = std::numeric_limits<int>::max() / 1000;

// The period set_stat_timer_interval keeps: secs, held at kMaxStatSecs.
inline int stat_interval_secs(unsigned secs) {
    return static_cast<int>(std::min(secs, kMaxStatSecs));
}

// Opens the statistics output under *stat_file, then under "<app>.stat"
// (stored in *stat_file) when that fails. 0, or the second attempt's error.
int open_stats(const std::string& app_name, std::string* stat_file);

// Writes one statistics report to the statistics output; a report that
// was not written whole logs ERROR with its error.
void write_stats(long now);

// ERROR: text, err, " verify failed {(err==0)}" (a failed start step).
void log_verify_failed(const std::string& text, int err);

// The exit code a TERMINATE body asks for: its leading decimal number when
// it starts with a digit, else 0.
int exit_code_from_body(const std::string& body);

// Runs one "STATS." bus command (WRITE, CLEAR, REOPEN, ENABLE, DISABLE,
// DUMP; anything else is logged as a bad message) with its log line; every
// command logs the sender. REOPEN reopens `stat_file` and, with
// `print_after_reopen`, writes a report at once.
void stats_command(const std::string& from, const std::string& subj, const std::string& body,
                   const std::string& stat_file, bool print_after_reopen);

// Runs one "CONFIG." bus command: "CONFIG.REOPEN" logs the sender, calls
// `reread` (the skeleton rebuilds its configuration), logs "config file
// reopened", then calls `changed` (the service's on_config_change); any
// other subject is logged as a bad message.
void config_command(const std::string& from, const std::string& subj, const std::string& body,
                    const std::function<void()>& reread, const std::function<void()>& changed);

// A "TERMINATE" bus message: logs it under `app_name`, calls `on_terminate`
// (the service's hook), then keeps the sender and the subject in *reply_to
// and *reply_subj for the answer of answer_terminate.
void terminate_command(const std::string& app_name, const std::string& from,
                       const std::string& subj, const std::function<void()>& on_terminate,
                       std::string* reply_to, std::string* reply_subj);

// stop's answer to a kept TERMINATE message (none when *reply_to is empty):
// "<app> is going down!!!" at INFO, then the reply "<app> Cleanup
// finished... calling exit" (the bus sends it as "%REPLY.ACK." + subject).
// Both cells are emptied.
void answer_terminate(const std::string& app_name, std::string* reply_to, std::string* reply_subj);

// The read callback of the bus's notify socket, as both loops (Selector,
// Selector2) take it.
typedef void (*BusReadCB)(sys_socket_t sock, sys_time_t now, void* closure);

// Registers the bus's notify socket on `loop` for reading, calling `cb`
// with `closure`, and stores it in *po_sock. 0, the bus's error, or the
// loop's (logged "Unable to add to Selector. E:"); *po_sock is left alone
// on an error.
template <class Loop>
int tie_bus(Loop* loop, BusReadCB cb, void* closure, sys_socket_t* po_sock);

// Removes *po_sock from `loop` when it is registered and marks it not.
template <class Loop>
void untie_bus(Loop* loop, sys_socket_t* po_sock);

// The read callback's work: runs the queued bus handlers on this thread.
// When that fails, logs "PostOffice: dispatch(), E:" and unties the socket,
// so no later message reaches the skeleton.
template <class Loop>
void dispatch_bus(Loop* loop, sys_socket_t* po_sock);

// The loop's bus dispatch and statistics report, which take
// vorn_global_lock_r, without the loop's thread ever waiting for it: a
// thread holding it may be waiting for the loop (a pool worker writing an
// answer through it, a task waiting for a deferred call). Each takes the
// lock only when it is free at once (always on a locking loop, whose pass
// holds it); otherwise the work is owed: the notify socket goes off the loop
// (it stays readable) and a timer tries again every 10 ms, then puts the
// socket back (its next readiness dispatches) and writes the report.
template <class Loop>
class LoopLockSteps {
public:
    explicit LoopLockSteps(Loop* loop) : m_retry(this, loop) {}
    LoopLockSteps(const LoopLockSteps&) = delete;
    LoopLockSteps& operator=(const LoopLockSteps&) = delete;

    // The notify socket's read callback: dispatch_bus now, or owed (also
    // while a report is owed, which keeps reports in time order). `cb`
    // and `closure` are what tie_bus registered. The bus handlers run inside
    // it and a failed dispatch unties *po_sock after them, so a started
    // skeleton is not destroyed inside its own handlers: it is destroyed
    // after `stop`, on the thread that started it.
    void dispatch_bus(sys_socket_t* po_sock, BusReadCB cb, void* closure);
    // The statistics timer: write_stats now (an owed report is then
    // dropped: this one covers its period), or owed with its time.
    void write_stats(long now);
    // Stops the retry and forgets what is owed (a socket off the loop is
    // marked untied), then untie_bus.
    void untie_bus(sys_socket_t* po_sock);

private:
    void owe();
    void on_retry(sys_time_t now, int ms, void* closure);

    detail::LoopTimer<Loop, LoopLockSteps> m_retry;
    sys_socket_t* m_owed_sock = nullptr;  // the socket off the loop, or null
    BusReadCB m_cb = nullptr;
    void* m_closure = nullptr;
    bool m_report_owed = false;
    long m_report_time = 0;
};

}  // namespace service_steps
}  // namespace vorn
