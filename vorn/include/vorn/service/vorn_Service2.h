// vorn_Service2: the skeleton of a long-running service on the current event
// loop (vorn::Selector2). An application derives from it, overrides the
// virtual hooks it needs and drives it from its main thread: construct,
// start, main_loop, stop, destroy; the process then returns get_exit_code().
//
// Construction opens the log, names the process on the control bus and in
// the statistics output, builds the configuration (defaults, files,
// "PROCESS::PID", "SYSTEM::HOSTNAME", "--set" overrides) and installs the
// signal handlers. start attaches the statistics file and timer, the bus
// subjects "STATS.*", "TERMINATE.+" and "CONFIG.*" (taken from any process
// on this host; each logs its sender) and the loop's signal callback (set
// by start, not by construction); SIGINT and SIGTERM end the loop like a
// TERMINATE message. stop detaches all of it: a signal before start or
// after stop does not reach the service (the handlers stay installed until
// the destructor, doing nothing meanwhile), and a stopped
// or never-started service has nothing on its loop, so the loop may be
// deleted before it. Values of secret configuration keys ("USERS" and any
// named through Options::secret_key) are masked wherever they are logged.
//
// One service per process lifetime: the destructor clears the process's
// service pointer, but it also shuts the control bus down for good, so a
// second service built afterwards ends the process with "PO: set_name e:-1"
// and status 1.
//
// Threads: the application thread constructs, starts, runs (it becomes the
// loop's owner and runs every callback: bus subjects, statistics timer,
// signals), stops and destroys. exit, terminate, get_default and the exit
// code may be used from any thread. The raw signal handler only marks the
// signal pending on the loop. Must not: be copied; be used after a refused
// construction (start, stop and main_loop then answer 22).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "vorn/config/vorn_ArgumentParser.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

class Selector2;
class Service2Rep;

class Service2 {
public:
    static const int DEFAULT_STATS_TIMER = 30;
    static const int DEFAULT_LOG_SIZE_BYTES = 40000000;

    // The start options; only read while the service is being constructed.
    class Options {
    public:
        // The command line (no splitting of "-xVALUE"); names the application
        // after argv[0] when there is one.
        Options(int argc, char** argv);

        // The base name of `name` (the whole name when that is empty), then
        // replaced by "--appname" and then "--Service" values on the command
        // line.
        Options& appname(const std::string& name);
        Options& command_line_start(bool enable);
        Options& handle_waitpid(bool handle);
        Options& selector(Selector2* selector);
        Options& logname(const std::string& name);
        Options& default_logname(const std::string& name);
        Options& default_config(const ConfigFile& def_config);
        // One more configuration key whose values are masked in the log
        // ("USERS" always is).
        Options& secret_key(const std::string& name);

        const std::string& appname() const { return m_appname; }
        bool command_line_start() const { return m_command_line_start; }
        // Reaping children on SIGCHLD takes every child of the process: do
        // not combine with code that waits for its own children.
        bool handle_waitpid() const { return m_handle_waitpid; }
        // The loop, or the process's default one.
        Selector2* selector() const;
        // The program's name, else "--log", else the default name or
        // "log/<app>.log".
        std::string logname() const;
        const ConfigFile& default_config() const { return m_default_config; }
        const std::vector<std::string>& secret_keys() const { return m_secret_keys; }
        ArgumentParser& args() { return m_args; }
        const ArgumentParser& args() const { return m_args; }

    private:
        ArgumentParser m_args;
        std::string m_appname;
        std::string m_logname;
        std::string m_default_logname;
        Selector2* m_selector = nullptr;
        bool m_handle_waitpid = false;
        bool m_command_line_start = false;
        ConfigFile m_default_config;
        std::vector<std::string> m_secret_keys;
    };

    // Returns also when the start was refused (no state): start then answers
    // 22. A second service in the process ends it with status 1.
    Service2(const Options& options);
    virtual ~Service2();
    Service2(const Service2&) = delete;
    Service2& operator=(const Service2&) = delete;

    // The application's hooks; the defaults are described in the source.
    virtual int initialize();
    virtual int cleanup();
    virtual int pre_main();
    virtual int post_main(int err, int rtn);
    virtual void on_terminate(const std::string& frm, const std::string& sub,
                              const std::string& body);
    virtual void on_print_stats(std::ostream& os, sys_time_t ctime, int seconds_delta);
    virtual void on_clear_stats(sys_time_t ctime);
    virtual void on_config_change();
    virtual void on_child_exit(sys_pid_t child_pid, int ecode, bool core_dumped);
    virtual void print_usage(std::ostream& out);

    // 0, or the first failing step's error; 22 without state or when started.
    // Signals reach the service from here on, also after a failing step.
    int start();
    // Runs the loop on the calling thread: the loop's error or the exit code.
    int main_loop(int* exit_code);
    // Any thread: ends main_loop with exit_code.
    void exit(int exit_code);
    // The last main_loop result; 22 without state. Returns once no signal
    // handler can still reach the loop; it may then be deleted.
    int stop();
    // Sends this process "TERMINATE." + subj with the code as body.
    int terminate(const std::string& subj, int exit_code);

    static void set_exit_code(int code);
    // The recorded code; 255 for a code that is not 0 but whose lowest byte is.
    static int get_exit_code();

    // Without state (refused start) these answer empty values or null.
    const std::string& app_name() const;
    const ArgumentParser& get_arguments() const;
    const ConfigFile& get_config() const;
    bool config_exists() const;
    Selector2* get_selector() const;
    int load_config_file(const std::string& filename);
    // Before start; 0 turns statistics off. A longer period than 2147483 s
    // (INT_MAX milliseconds) is held there.
    void set_stat_timer_interval(unsigned secs);

    static Service2* get_default();

protected:
    Service2(const std::string& app_name, int argc, char** argv, bool allow_cmd_line_start,
             Selector2* pSelector, const char* def_logname, bool linux_enable_waitpid);

    virtual int _initialize();
    virtual int _cleanup();

private:
    friend class Service2Rep;
    void init(const Options& options);

    Service2Rep* rep;
};

}  // namespace vorn
