// vorn_Service: the first-generation service skeleton and its private state
// ServiceRep (command line, configuration, statistics timer and module, the
// three bus subscriptions, the bus notify socket on the loop).
//
// Threads: the application's thread constructs, starts, stops and destroys;
// the loop thread runs the bus handlers and the timer (the bus dispatches
// under vorn_global_lock_r, the loop of a locking Selector holds it for a
// pass). num_reps and default_service are read and written under
// vorn_global_lock_r; vorn_exit_program runs in signal context and touches
// nothing of the service.
// Must not: release anything before exiting the process on a refused
// construction; call into the loop from signal context.
#include "vorn/service/vorn_Service.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/config/vorn_ArgumentParser.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/service/internal/vorn_ServiceSteps.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_signal_safe.h"
#include "vorn/sys/vorn_sys_thread.h"

// A log statement written at once (not queued for the writer thread): for the
// lines that precede ending the process.
#define SVC_LOG_NOW(level, ...)                                                              \
    do {                                                                                     \
        if (::vorn::Logger::pass_minimum_log_setting_p(level)) {                             \
            ::vorn::Detail::LogStatement svc_st_;                                            \
            ::vorn::Detail::VornOStream::_vorn_log_context(svc_st_.stream()) << __VA_ARGS__; \
            ::vorn::Logger::log_now_p(                                                       \
                ::vorn::Logger::Message(svc_st_.text(), level, __FILE__, __LINE__));         \
        }                                                                                    \
    } while (0)

namespace vorn {

namespace {

const char* const kGen1StatsHelp =
    "STATS.WRITE          Write to Stat File Immediately\n"
    "STATS.CLEAR          Sends a on_clear_stats to all modules\n"
    "STATS.REOPEN         Re-opens the Stats File (in-case it was deleted\n"
    "STATS.ENABLE         {module name} Enables the stats from module\n"
    "STATS.DISABLE        {module name} Disables the stats from module\n"
    "STATS.DUMP           Dumps all active modules";

// The command line as the log shows it: secret "--set" values masked.
ArgumentParser printable_args(const ArgumentParser& args, const ConfigFile& secrets) {
    // masked_arguments() works on plain strings, so the arguments are copied out and a new parser
    // is built from the masked list; the parser the service itself reads keeps the real values.
    std::vector<std::string> all;
    for (size_t i = 0; i < args.size(); ++i) all.push_back(args[i]);
    return ArgumentParser(service_steps::masked_arguments(all, secrets));
}

}  // namespace

// State behind one Service. The constructor fills the names, the arguments and the configuration;
// start() puts the timer, the bus socket and the subscriptions in place; stop() or the destructor
// takes them away. Callbacks arrive here with this object as their target and are passed on to the
// hooks of the owning Service.
class ServiceRep {
public:
    ServiceRep(Service* svc, Selector* sel)
        : service(svc), m_pSelector(sel), stat_timer(this, sel), lock_steps(sel), stat_cb(this) {}
    // Unties the bus and the timer from the loop before anything else goes,
    // so a service destroyed while started leaves no callback behind. A
    // stopped or never-started one has nothing there and makes no call to
    // its loop, which may be gone already (an idle timer's clear makes none).
    ~ServiceRep() {
        // num_inits is 1 from start() until stop(), also when start() failed halfway, so a partial
        // start is untied here too.
        if (num_inits != 0) {
            ScopedLock<Selector> guard(*m_pSelector);
            untie_po_to_select();
        }
        // After a stop() these were already cleared there, so clearing twice must stay harmless.
        stat_cb.clear();
        config_mb.clear();
        term_mb.clear();
        stat_mb.clear();
        stat_timer.clear(nullptr);
    }
    // Not copyable: the timer, the subscriptions and the bus callback are given the address of
    // this object, which a copy would not share.
    ServiceRep(const ServiceRep&) = delete;
    ServiceRep& operator=(const ServiceRep&) = delete;

    void read_config_files();
    int tie_po_to_select();
    void untie_po_to_select();
    static void call_po_dispatch(sys_socket_t sock, sys_time_t now, void* closure);
    void on_stats(sys_time_t ctime, int msecs, void* closure);
    void on_stats_msg(const std::string& from, const std::string& subj, const std::string& body);
    void on_terminate_msg(const std::string& from, const std::string& subj,
                          const std::string& body);
    void on_config_msg(const std::string& from, const std::string& subj, const std::string& body);
    void on_print_stats_cb(std::ostream& os, long ctime, int delta_secs) {
        service->on_print_stats(os, ctime, delta_secs);
    }
    void on_clear_stats_cb(long ctime) { service->on_clear_stats(ctime); }

    Service* service;
    // The final name, after a "--Service" argument; the bus name, the statistics name and the
    // default log and stat file names derive from it.
    std::string app_name;
    // Filled in by start() when statistics are on; the STATS commands work on it later.
    std::string stat_file;
    // Who asked for the termination and under which subject. terminate_command() gets both fields
    // to fill, and stop() answers from them once the service is down.
    std::string terminate_msg_to;
    std::string terminate_msg_subj;
    // In seconds; 0 makes start() leave out the statistics altogether.
    int stat_interval = Service::DEFAULT_STATS_TIMER;
    // Set at the end of main_loop() and handed out by stop(), so it stays 0 if the loop was never
    // run.
    int rtn_code = 0;
    ArgumentParser args;
    ConfigFile config_file;
    // Kept after construction because a CONFIG message reads the same files again.
    std::vector<std::string> config_filenames;
    // Passed by address to the steps that tie, dispatch and untie the bus, so that they share one
    // record of the socket.
    sys_socket_t po_sock = SYS_INVALID_SOCKET;
    // Used as a flag, 0 or 1: start() refuses to run unless it is 0, and the destructor touches
    // the loop's lock only if it is not.
    unsigned int num_inits = 0;
    // Not owned: it comes from the caller or is the default Selector, and is not deleted here.
    Selector* m_pSelector;
    Selector::Timer<ServiceRep> stat_timer;
    service_steps::LoopLockSteps<Selector> lock_steps;
    PostOffice::MailBox stat_mb;
    PostOffice::MailBox term_mb;
    PostOffice::MailBox config_mb;
    StatsManager::StatCB<ServiceRep> stat_cb;

    // Services constructed in this process (never cleared: one per process
    // lifetime) and the live one (cleared by its destructor).
    static unsigned int num_reps;
    static Service* default_service;
};

unsigned int ServiceRep::num_reps = 0;
Service* ServiceRep::default_service = nullptr;

// ---- configuration ---------------------------------------------------------

void ServiceRep::read_config_files() {
    // Cleared first, so that a key removed from the files is gone after a reread instead of
    // keeping its old value.
    config_file.clear();
    service_steps::read_config_files(config_filenames, &config_file);
}

// ---- the bus on the loop ---------------------------------------------------

int ServiceRep::tie_po_to_select() {
    // The callback is a static function, so this travels as the closure and call_po_dispatch()
    // casts it back.
    return service_steps::tie_bus(m_pSelector, &ServiceRep::call_po_dispatch, this, &po_sock);
}

void ServiceRep::untie_po_to_select() { lock_steps.untie_bus(&po_sock); }

void ServiceRep::call_po_dispatch(sys_socket_t, sys_time_t, void* closure) {
    // The cast is right only as long as tie_po_to_select() passes a ServiceRep as closure. The
    // socket argument is ignored; po_sock is what counts.
    ServiceRep* self = static_cast<ServiceRep*>(closure);
    self->lock_steps.dispatch_bus(&self->po_sock, &ServiceRep::call_po_dispatch, self);
}

// ---- statistics and bus commands -------------------------------------------

void ServiceRep::on_stats(sys_time_t ctime, int, void*) {
    lock_steps.write_stats(static_cast<long>(ctime));
}

void ServiceRep::on_stats_msg(const std::string& from, const std::string& subj,
                              const std::string& body) {
    service_steps::stats_command(from, subj, body, stat_file, true);
}

void ServiceRep::on_config_msg(const std::string& from, const std::string& subj,
                               const std::string& body) {
    // The first callback rereads the files into config_file, the second tells the application. The
    // reread happens inside the bus handler, so config_file changes under whoever holds a
    // reference from get_config().
    service_steps::config_command(
        from, subj, body, [this] { read_config_files(); }, [this] { service->on_config_change(); });
}

void ServiceRep::on_terminate_msg(const std::string& from, const std::string& subj,
                                  const std::string& body) {
    // The callback captures from, subj and body by reference, so it must run before
    // terminate_command() returns. The sender and subject are stored apart, because the answer is
    // sent much later, by stop().
    service_steps::terminate_command(
        app_name, from, subj, [&] { service->on_terminate(from, subj, body); }, &terminate_msg_to,
        &terminate_msg_subj);
}

// ---- construction and destruction ------------------------------------------

Service::Service(const std::string& app_name, int argc, char** argv, bool allow_cmd_line_start,
                 Selector* pSelector)
    : rep(nullptr) {
    // A null pSelector means the process's default loop.
    Selector* loop = pSelector != nullptr ? pSelector : Selector::get_default();
    // The loop's lock is taken before vorn_global_lock_r and held until the constructor ends,
    // while the global one is released as soon as the two statics are set.
    ScopedLock<Selector> loop_guard(*loop);
    {
        ScopedLock<pthread_mutex_t> global(vorn_global_lock_r);
        // Tests the count and not default_service, so a second Service is refused even after the
        // first was destroyed. The test and the update share one hold of the lock; otherwise two
        // threads could both find 0 and go on.
        if (ServiceRep::num_reps != 0) {
            SVC_LOG_NOW(VORN_LOG_ERROR, "Only one Service is allowed per process");
            SVC_LOG_NOW(VORN_LOG_PANIC, "Tried to create more than one Service");
            ::exit(1);
        }
        ServiceRep::num_reps = 1;
        ServiceRep::default_service = this;
    }

    ServiceRep* state = new ServiceRep(this, loop);
    state->args.set_args(argc, argv, false);
    // Unless the caller allows a plain start, one of the two arguments must be present. This is
    // checked before the log is opened, so that a start by hand cannot touch the log of a running
    // service. The exit status is 2 here and 1 for the other failures of this constructor.
    if (!allow_cmd_line_start && !state->args.exists("--service", false) &&
        !state->args.exists("--Service", true)) {
        SVC_LOG_NOW(VORN_LOG_ERROR, "Please don't start "
                                        << app_name
                                        << " from the command line. You may smash logfiles!");
        ::exit(2);
    }

    // A name whose basename comes out empty is used whole; "--Service" then overrides either. This
    // has to be settled before the steps below, which hand the name to the bus, the statistics and
    // the log.
    state->app_name = get_basename(app_name.c_str());
    if (state->app_name.empty()) state->app_name = app_name;
    state->args.get("--Service", &state->app_name);
    const std::string& name = state->app_name;
    state->stat_interval = DEFAULT_STATS_TIMER;
    state->rtn_code = 0;

    int e = PostOffice::set_application_name(name);
    if (e != 0) {
        VORN_PANIC("PO: set_name e:" << e);
        ::exit(1);
    }
    e = StatsManager::set_application_name(name);
    if (e != 0) {
        VORN_PANIC("Stats: set_name e:" << e);
        ::exit(1);
    }

    // For the name "feed" this gives "log/feed.log", which "--log" can replace.
    std::string log_name = "log/" + name + ".log";
    state->args.get("--log", &log_name);
    e = service_steps::open_log(log_name, false, name);
    if (e != 0) {
        VORN_PANIC("opening " << log_name << " e:" << e);
        ::exit(1);
    }

    VORN_INFO(name << "[pid:" << sys_getpid() << "] Initializing. Args:\n  "
                   << printable_args(state->args, state->config_file));

    // The "--config" arguments and the name together decide the list of files. The list is stored
    // before the first read, since read_config_files() takes it from there.
    std::vector<std::string> named;
    state->args.get_all("--config", &named, false);
    state->config_filenames = service_steps::config_file_list(named, name);
    state->read_config_files();

    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, vorn_exit_program);
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGUSR2, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGALRM, SIG_IGN);
    ::signal(SIGTERM, vorn_exit_program);
    ::signal(SIGSTKFLT, SIG_IGN);
    ::signal(SIGIO, SIG_IGN);
    ::signal(SIGPWR, SIG_IGN);

    // Set last: until here rep is null, and the accessors use it without a check, so nothing above
    // may call them.
    rep = state;
}

Service::~Service() {
    // The state goes first, while the bus still works, because its destructor unties the socket
    // and drops the subscriptions. The logger is closed last, since the steps before it still log.
    delete rep;
    rep = nullptr;
    {
        ScopedLock<pthread_mutex_t> global(vorn_global_lock_r);
        if (ServiceRep::default_service == this) ServiceRep::default_service = nullptr;
    }
    VORN_INFO("shutting down the Post Office");
    const int e = PostOffice::shutdown();
    if (e != 0) VORN_ERROR("PO: shutdown e:" << e);
    VORN_INFO("shutting down the Logger");
    VORN_INFO("GOODBYE");
    Logger::close();
}

// ---- start, main loop, stop ------------------------------------------------

int Service::start() {
    // Statistics come first, then the bus on the loop, the TERMINATE and CONFIG subscriptions, and
    // finally the two hooks. A failing step returns its error at once and undoes nothing: what was
    // set up before it stays until stop() or the destructor.
    ServiceRep* r = rep;
    ScopedLock<Selector> loop_guard(*r->m_pSelector);
    if (r->num_inits != 0) {
        VORN_ERROR("A Service can only be started once");
        return 22;
    }
    // Set before the first step that can fail, so after a failed start a second call returns 22
    // until stop() has run.
    r->num_inits = 1;
    const std::string& name = r->app_name;
    int e = 0;

    // With an interval of 0 there is no stat file, timer, STATS subscription or print callback;
    // the bus is tied all the same.
    if (r->stat_interval != 0) {
        // For the name "feed" this is "stat/feed.stat" unless "--stat" names another. It goes to
        // open_stats() by pointer, and on_stats_msg() uses what is left in it.
        r->stat_file = "stat/" + name + ".stat";
        r->args.get("--stat", &r->stat_file);
        e = service_steps::open_stats(name, &r->stat_file);
        if (e != 0) {
            service_steps::log_verify_failed("opening stat e:", e);
            return e;
        }
        VORN_INFO(name << " start, setting stat timer to " << r->stat_interval);
        // Seconds become milliseconds: an interval of 60 sets 60000. The product is an int, so
        // with 32 bits 2147483 seconds is the largest interval that fits.
        e = r->stat_timer.set(r->stat_interval * 1000, &ServiceRep::on_stats, nullptr);
        if (e != 0) {
            service_steps::log_verify_failed("set stat timer e:", e);
            return e;
        }
        e = r->stat_mb.subscribe("STATS.*", kGen1StatsHelp, r, &ServiceRep::on_stats_msg, false,
                                 false);
        if (e != 0) {
            service_steps::log_verify_failed("stats subscribe e:", e);
            return e;
        }
        e = r->stat_cb.subscribe(name, &ServiceRep::on_print_stats_cb,
                                 &ServiceRep::on_clear_stats_cb, true);
        if (e != 0) {
            service_steps::log_verify_failed("cb for stats e:", e);
            return e;
        }
    }

    e = r->tie_po_to_select();
    if (e != 0) {
        service_steps::log_verify_failed("tie_po_to_select() e:", e);
        return e;
    }
    e = r->term_mb.subscribe("TERMINATE.+", service_steps::kTerminateHelp, r,
                             &ServiceRep::on_terminate_msg, true, false);
    if (e != 0) {
        service_steps::log_verify_failed("cb for term msg e:", e);
        return e;
    }
    e = r->config_mb.subscribe("CONFIG.*", service_steps::kConfigHelp, r,
                               &ServiceRep::on_config_msg, false, false);
    if (e != 0) {
        service_steps::log_verify_failed("cb for config msg e:", e);
        return e;
    }
    // This hook runs with the loop's lock held, unlike initialize() below.
    e = _initialize();
    if (e != 0) {
        service_steps::log_verify_failed("Service Initialization error: ", e);
        return e;
    }
    // Released before the application's own initialize(), so that its code, however long it takes,
    // does not keep other threads from the loop's lock.
    loop_guard.unlock();

    e = initialize();
    if (e != 0) {
        VORN_ERROR("Application Initialization error: " << e);
        return e;
    }
    VORN_INFO(name << " initialized successfully!!!");
    return 0;
}

int Service::main_loop(int* exit_code) {
    // A nonzero result keeps the loop from running: *exit_code and rtn_code are then left as they
    // were.
    int e = pre_main();
    if (e != 0) {
        VORN_ERROR("in pre_main() e:" << e);
        return e;
    }
    // Preset so that post_main(), the log line and *exit_code have a defined value even if the
    // loop writes none.
    int code = -999;
    e = rep->m_pSelector->main_loop(&code);
    if (exit_code != nullptr) *exit_code = code;
    post_main(e, code);
    VORN_INFO(rep->app_name << " exiting err:" << e << " rtn:" << code);
    // A loop error wins over the exit code: error 5 with code 0 gives 5, error 0 with code 3 gives
    // 3. stop() returns the same value later.
    rep->rtn_code = e != 0 ? e : code;
    return rep->rtn_code;
}

int Service::stop() {
    ServiceRep* r = rep;
    const std::string& name = r->app_name;
    VORN_INFO(name << " is going down!!!");
    // The application cleans up first and without the loop's lock, while its bus and statistics
    // are still in place, the mirror image of start(). Errors from here on are logged and the
    // shutdown goes on, so that one failing step does not leave the rest attached.
    int e = cleanup();
    if (e != 0) VORN_ERROR("Application cleanup error: " << e);

    ScopedLock<Selector> loop_guard(*r->m_pSelector);
    e = _cleanup();
    if (e != 0) VORN_ERROR("Service cleanup error: " << e);
    // The subscriptions go before the bus is untied, and the statistics callback and timer before
    // StatsManager is closed, so that no handler is left that could call into something already
    // shut.
    r->config_mb.clear();
    r->term_mb.clear();
    r->stat_cb.clear();
    r->stat_mb.clear();
    VORN_INFO("shutting down the Stats Engine");
    r->stat_timer.clear(nullptr);
    e = StatsManager::close();
    if (e != 0) VORN_ERROR("closing StatsManager e:" << e);
    r->untie_po_to_select();
    // Tells the destructor that nothing is left on the loop, and lets the check in start() pass
    // again.
    r->num_inits = 0;
    VORN_INFO("Service has been shutdown");

    // Sent last, so that whoever asked for the termination hears of it once the service is down.
    // The bus can still carry it because PostOffice is shut down later, in the destructor.
    service_steps::answer_terminate(name, &r->terminate_msg_to, &r->terminate_msg_subj);
    return r->rtn_code;
}

void Service::exit(int exit_code) { rep->m_pSelector->exit(exit_code); }

int Service::terminate(const std::string& subj, int exit_code) {
    // The code travels as text: terminate("feed", 3) posts "TERMINATE.feed" with the body "3",
    // which the default on_terminate() turns back into 3.
    const int e = PostOffice::post("", "TERMINATE." + subj, std::to_string(exit_code));
    if (e != 0) VORN_ERROR("Unable to post terminate message err:" << e);
    return e;
}

void Service::set_stat_timer_interval(unsigned int secs) {
    // start() is the reader of this value, so a change made while the service runs does not touch
    // the timer already set.
    rep->stat_interval = service_steps::stat_interval_secs(secs);
}

// ---- accessors -------------------------------------------------------------

const std::string& Service::app_name() { return rep->app_name; }
const ArgumentParser& Service::get_arguments() { return rep->args; }
// A reference to the live object: its contents are replaced when a CONFIG message rereads the
// files, and it ends with the Service.
const ConfigFile& Service::get_config() { return rep->config_file; }
bool Service::config_exists() const { return !rep->config_file.empty(); }
Selector& Service::get_selector() { return *rep->m_pSelector; }

Service* Service::get_default() {
    // The lock covers the read of the pointer, not its later use: the caller must know that the
    // Service outlives that use.
    ScopedLock<pthread_mutex_t> global(vorn_global_lock_r);
    return ServiceRep::default_service;
}

// ---- default hooks ---------------------------------------------------------

int Service::initialize() { return 0; }
// A nonzero result is logged by stop(), which carries on regardless.
int Service::cleanup() { return 0; }
int Service::pre_main() { return 0; }
// main_loop() ignores this result; the exit code is not changed by it.
int Service::post_main(int, int) { return 0; }
int Service::_initialize() { return 0; }
int Service::_cleanup() { return 0; }
void Service::on_clear_stats(sys_time_t) {}
void Service::on_config_change() {}

// A code travels as the body's leading decimal digits; anything else (a sign
// included) means 0.
void Service::on_terminate(const std::string&, const std::string&, const std::string& body) {
    // This is the member exit(), which goes to the loop, not the C function: the process is not
    // ended here, and main_loop() and stop() can finish in order.
    exit(service_steps::exit_code_from_body(body));
}

void Service::on_print_stats(std::ostream&, sys_time_t, int) {
    // start() subscribes the callback whether or not the application has statistics. This default
    // takes it off again at the first print, and on_clear_stats() goes with it, as both hang on
    // the same stat_cb. A class with statistics overrides this method.
    VORN_INFO(rep->app_name << " no stats, unsubscribing with StatsManager");
    ScopedLock<Selector> loop_guard(*rep->m_pSelector);
    rep->stat_cb.clear();
}

}  // namespace vorn

// Only async-signal-safe calls: the number is formatted by hand, written
// with write(2), and _exit skips every exit handler.
extern "C" void vorn_exit_program(int sig) {
    static const char kText[] = "got a signal ";
    // The text without its terminator takes 13 bytes of 30, which leaves 17 for the number and the
    // newline; a 32-bit int needs at most 11 characters.
    char buf[sizeof kText + 16];
    size_t len = sizeof kText - 1;
    memcpy(buf, kText, len);
    len += vorn::sys_format_int(buf + len, sig);
    buf[len++] = '\n';
    // One write for the whole line, "got a signal 15" for signal 15. Its result changes nothing,
    // as the process ends next either way.
    ssize_t rc = ::write(STDERR_FILENO, buf, len);
    (void)rc;
    ::_exit(0);
}
