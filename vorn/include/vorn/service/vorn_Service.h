// vorn_Service: the skeleton of a long-running service on the first-generation
// event loop (vorn::Selector). An application derives from it, overrides some
// of its hooks and drives it from its main thread: construct, start,
// main_loop, stop, destroy. The skeleton names the process on the control bus
// and in the statistics output, opens the log, reads the configuration files,
// ends the process at once on SIGINT and SIGTERM, writes the statistics
// report periodically and answers the bus subjects "STATS.*", "TERMINATE.+"
// and "CONFIG.*" on the loop thread, from any process of the host (each
// command's sender is logged). The configuration and the command line it
// logs show the values of secret keys ("USERS") masked.
//
// Owns: its private state (command line, configuration, statistics timer,
// bus subscriptions, statistics registration); not the loop.
// One service per process lifetime: a second construction, even after the
// first service was destroyed, ends the process with status 1. The
// destructor shuts the control bus down for good and closes the log.
// Threads: construction, start, main_loop, stop and destruction on the
// application's thread; the hooks run there or on the loop thread (bus
// commands, the timer). The constructor, start (up to _initialize) and stop
// (from _cleanup on) hold the loop's lock, which for a locking loop (the
// default one) is vorn_global_lock_r. terminate() and get_default() may be
// called from any thread.
// Must not: be destroyed from a hook; stop before destruction is the
// supported order (destroying a started service unties it from the loop).
// A stopped or never-started service makes no call to its loop when
// destroyed, so the loop may go first.
#pragma once

#include <ostream>
#include <string>

#include "vorn/config/vorn_ArgumentParser.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

class ServiceRep;

class Service {
public:
    // Seconds between two statistics reports.
    static constexpr int DEFAULT_STATS_TIMER = 30;

    // app_name: the program's name or path (as a rule argv[0]); the
    // application name is its base name, or the value after "--Service".
    // Unless allow_cmd_line_start, the command line must hold "--service" or
    // "--Service" with a value (else the process ends with status 2). A null
    // loop means Selector::get_default(). Returns only when constructed:
    // every refusal ends the process (status 1 or 2).
    Service(const std::string& app_name, int argc, char** argv, bool allow_cmd_line_start,
            Selector* pSelector);
    virtual ~Service();

    // 0; 22 when already started; otherwise the failing step's error. A
    // failed start leaves what it set up for stop() to undo.
    int start();
    // Runs the loop until exit(): the loop's error, or the exit code; the
    // result of a non-zero pre_main() without running the loop.
    int main_loop(int* exit_code);
    // Undoes start and answers a pending TERMINATE message; returns the last
    // main_loop result (0 before the first). Never fails.
    int stop();
    // Ends main_loop with exit_code (the loop's owner-thread rule applies).
    void exit(int exit_code);
    // Posts "TERMINATE." + subj with the decimal code to this process: the
    // way for another thread to end the loop. 0 or the bus error.
    int terminate(const std::string& subj, int exit_code);

    // Seconds between statistics reports from the next start on; 0 turns the
    // statistics output, timer, "STATS.*" subject and module off. A longer
    // period than 2147483 s (INT_MAX milliseconds) is held there.
    void set_stat_timer_interval(unsigned int secs);

    const std::string& app_name();
    const ArgumentParser& get_arguments();
    const ConfigFile& get_config();
    // True when the configuration holds at least one parameter.
    bool config_exists() const;
    Selector& get_selector();

    // The service of this process; null before the first construction and
    // after its destruction.
    static Service* get_default();

    // The application's initialisation, called last by start() without the
    // loop's lock; non-zero makes start fail.
    virtual int initialize();
    // The application's clean-up, called first by stop().
    virtual int cleanup();
    // Called by main_loop before the loop runs; non-zero ends main_loop.
    virtual int pre_main();
    // Called after the loop ended; the result is not used.
    virtual int post_main(int err, int exit_code);
    // Default: ends the main loop with the code read from the body.
    virtual void on_terminate(const std::string& from, const std::string& subj,
                              const std::string& body);
    // Default: logs that there are no statistics and leaves the report.
    virtual void on_print_stats(std::ostream& os, sys_time_t ctime, int delta_secs);
    virtual void on_clear_stats(sys_time_t ctime);
    // Called on the loop thread after "CONFIG.REOPEN" re-read the files.
    virtual void on_config_change();

protected:
    // A framework layer between this class and the application: called by
    // start() before initialize() and by stop() after cleanup(), under the
    // loop's lock.
    virtual int _initialize();
    virtual int _cleanup();

private:
    friend class ServiceRep;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    ServiceRep* rep;
};

}  // namespace vorn

// The handler of SIGINT and SIGTERM: writes "got a signal N\n" to standard
// error and ends the process with status 0 (async-signal-safe calls only).
extern "C" void vorn_exit_program(int sig);
