// vorn::Service2 while it runs: start, the main loop, ending it (exit,
// terminate, TERMINATE messages, SIGINT and SIGTERM), reaping children on
// SIGCHLD, the "STATS.*" and "CONFIG.*" bus subjects, the statistics timer
// and module, and stop. Everything runs on the application thread, which owns
// the loop while main_loop runs; only the raw signal handler runs in signal
// context, and it does nothing but mark the signal pending on the loop of a
// started service (and, once the exit clean-up began, nothing at all).
#include "vorn/service/internal/vorn_Service2Rep.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/internal/vorn_ExitSignalGate.h"
#include "vorn/service/internal/vorn_ServiceSteps.h"

// Carries a service from start to stop on one Selector2 loop. start() ties signals, the statistics
// timer, the bus subjects and the bus's notify socket to that loop, then runs the application's
// hooks; main_loop() blocks until the loop's exit is called. A raw OS signal enters through this
// function, is raised on the loop and comes back out in on_signal_cb; bus messages arrive through
// call_po_dispatch. The ways to end meet in the loop's exit, whose code main_loop() keeps in
// rtn_code for stop() to return. stop() must follow a start that failed as well, since start()
// leaves its earlier steps in place.
extern "C" void vorn_raw_os_signal_handler(int sig) { vorn::Service2Rep::handle_os_signal(sig); }

namespace vorn {

namespace {

// Bounds one run of handle_sig_child, interrupted waitpid calls included, so that a flood of
// ending children cannot hold the loop thread.
const int kMaxReapsPerSignal = 1000;

// Passed along with the STATS.* subscription. The subjects listed must stay in step with the
// branches of service_steps::stats_command; an empty module name there means ALL.
const char kStatsHelp[] =
    "STATS.WRITE          Write to Stat File Immediately\n"
    "STATS.CLEAR          Sends a on_clear_stats to all modules\n"
    "STATS.REOPEN         Re-opens stats File (in-case it was deleted)\n"
    "STATS.ENABLE         {module name} Enables the stats from module\n"
    "STATS.DISABLE        {module name} Disables the stats from module\n"
    "STATS.DUMP           Dumps all active modules";

// Records a start step's result as the exit code; a failure also gets its
// verify line.
int recorded(int rc, const char* text) {
    // Called with 0 as well, so a step that succeeds also records its result.
    Service2::set_exit_code(rc);
    if (rc != 0) service_steps::log_verify_failed(text, rc);
    return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start

int Service2::start() {
    if (rep == nullptr) {
        // An exit code that is already nonzero is kept; kServiceRefused fills in just when none
        // was set.
        if (get_exit_code() == 0) set_exit_code(kServiceRefused);
        return kServiceRefused;
    }
    if (rep->args.exists("-?") || rep->args.exists("--help")) {
        print_usage(std::cerr);
        // Leaves the process from here, before signals are tied or anything is subscribed, so
        // there is nothing to undo.
        std::exit(3);
    }
    // num_inits stays 1 until stop() lowers it, so a second call is refused even when the first
    // one failed halfway. The refusal leaves the first start's registrations alone.
    if (rep->num_inits != 0) {
        VORN_ERROR("A Service2 can only be started once");
        set_exit_code(kServiceRefused);
        return kServiceRefused;
    }
    rep->num_inits = 1;
    // Signals reach a started service, also one whose start fails below.
    rep->tie_signals();

    // The steps run in order and the first failure ends the start with its code. Nothing is rolled
    // back here; stop() takes down whatever was set up.
    return [this]() -> int {
        int rc = 0;
        // An interval of 0 switches off the whole statistics part: no file, no timer, no STATS.*
        // subject and no print or clear callbacks.
        if (rep->stat_interval != 0) {
            // For an app_name of "foo" this is stat/foo.stat. open_stats may change the member to
            // its fallback name, so that STATS.REOPEN later opens the file really in use.
            rep->stat_file = "stat/" + rep->app_name + ".stat";
            rep->args.get("--stat", &rep->stat_file);
            rc = recorded(service_steps::open_stats(rep->app_name, &rep->stat_file),
                          "opening stat e:");
            if (rc != 0) return rc;
            VORN_INFO(rep->app_name << " setting stat timer to " << rep->stat_interval);
            // The interval is in seconds and the timer takes milliseconds: 60 becomes 60000.
            rc = recorded(
                rep->stat_timer.set(rep->stat_interval * 1000, &Service2Rep::on_stats, nullptr),
                "set stat timer e:");
            if (rc != 0) return rc;
            rc = recorded(rep->stat_mb.subscribe("STATS.*", kStatsHelp, rep,
                                                 &Service2Rep::on_stats_msg, false, false),
                          "stats subscribe e:");
            if (rc != 0) return rc;
            rc = recorded(rep->stat_cb.subscribe(rep->app_name, &Service2Rep::on_print_stats_cb,
                                                 &Service2Rep::on_clear_stats_cb, true),
                          "cb for stats e:");
            if (rc != 0) return rc;
        }

        // The exit code is left alone here.
        rc = rep->tie_po_to_select();
        if (rc != 0) {
            service_steps::log_verify_failed("tie_po_to_select() e:", rc);
            return rc;
        }
        rc = recorded(rep->term_mb.subscribe("TERMINATE.+", service_steps::kTerminateHelp, rep,
                                             &Service2Rep::on_terminate_msg, true, false),
                      "cb for term msg e:");
        if (rc != 0) return rc;
        rc = recorded(rep->config_mb.subscribe("CONFIG.*", service_steps::kConfigHelp, rep,
                                               &Service2Rep::on_config_msg, false, false),
                      "cb for config msg e:");
        if (rc != 0) return rc;

        unsigned int ip = 0;
        unsigned short port = 0;
        PostOffice::get_listen_address(&ip, &port);
        VORN_INFO("PostOffice listening on " << ip_address(ip, port));

        // The hooks come last, so application code runs with the bus, the subjects and the signals
        // already in place. _initialize() goes first, and its failure keeps initialize() from
        // running.
        rc = recorded(_initialize(), "Service2 Initialization error: ");
        if (rc != 0) return rc;
        rc = initialize();
        set_exit_code(rc);
        if (rc != 0) {
            VORN_PANIC("Application Initialization error: " << rc);
            return rc;
        }
        VORN_INFO(rep->app_name << " initialized successfully!!!");
        return 0;
    }();
}

int Service2Rep::tie_po_to_select() {
    return service_steps::tie_bus(m_pSelector, &Service2Rep::call_po_dispatch, this, &po_sock);
}

// Goes through lock_steps because a dispatch may be owed at this moment: the retry timer has to be
// dropped too, or it would put the socket back on the loop.
void Service2Rep::untie_po_to_select() { lock_steps.untie_bus(&po_sock); }

// Hands its own address and closure on, so that a dispatch put off by a busy lock can register the
// same pair again later.
void Service2Rep::call_po_dispatch(sys_socket_t, sys_time_t, void* closure) {
    Service2Rep* self = static_cast<Service2Rep*>(closure);
    self->lock_steps.dispatch_bus(&self->po_sock, &Service2Rep::call_po_dispatch, self);
}

// ---------------------------------------------------------------------------
// Main loop and its end

int Service2::main_loop(int* exit_code) {
    if (rep == nullptr) return kServiceRefused;
    int local = 0;
    // The loop writes the exit code through this pointer, and a caller passing null gets the local
    // cell, so *cell can be read below in both cases.
    int* cell = exit_code != nullptr ? exit_code : &local;
    const int err = pre_main();
    if (err != 0) {
        VORN_ERROR("in pre_main() e:" << err);
        // post_main runs even though the loop never did. *cell then still holds the caller's own
        // value, or 0 when no pointer was given.
        post_main(err, *cell);
        rep->rtn_code = err;
        set_exit_code(err);
        return err;
    }
    int result = rep->m_pSelector->main_loop(cell);
    VORN_INFO(rep->app_name << " exiting err:" << result << " rtn:" << *cell);
    post_main(result, *cell);
    // An error of the loop itself wins over the exit code: a result of 0 with a cell of 3 returns
    // 3, while a result of 5 with the same cell returns 5.
    if (result == 0) result = *cell;
    rep->rtn_code = result;
    set_exit_code(result);
    return result;
}

// The closure is no pointer to anything; it carries the exit code itself, widened through
// intptr_t, so nothing is allocated or freed.
void Service2Rep::svc_exit(Selector2* selector, void* closure) {
    selector->exit(static_cast<int>(reinterpret_cast<intptr_t>(closure)));
}

// Queues svc_exit on the loop instead of ending it here, so the caller gets control back before
// the loop stops.
void Service2::exit(int exit_code) {
    if (rep == nullptr) return;
    rep->m_pSelector->add_deferred_call(&Service2Rep::svc_exit,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(exit_code)));
}

// The code travels as decimal text: terminate("foo", 3) posts "3" to TERMINATE.foo, and the
// receiver's on_terminate turns it back into 3. The return value tells whether the post worked,
// not whether a service ended.
int Service2::terminate(const std::string& subj, int exit_code) {
    const int rc = PostOffice::post("", "TERMINATE." + subj, std::to_string(exit_code));
    if (rc != 0) VORN_ERROR("Unable to post terminate message err:" << rc);
    return rc;
}

// Calls the loop's exit directly, as its callers here, the bus subject and the signal callback,
// already run on the loop.
void Service2::on_terminate(const std::string&, const std::string&, const std::string& body) {
    if (rep != nullptr) rep->m_pSelector->exit(service_steps::exit_code_from_body(body));
}

// ---------------------------------------------------------------------------
// Signals

void Service2Rep::handle_os_signal(int sig) {
    // Past the exit clean-up's start the gate stays shut: the loop may be freed.
    if (!exit_signal_gate::enter()) return;
    if (default_service.load() != nullptr) {
        // stop() clears the loop and waits for this use to end.
        const unsigned slot = exit_signal_gate::begin_use();
        // Must be read after begin_use. untie_signals clears the pointer and then waits for users,
        // so a handler either sees null here or is waited for; reading it earlier would let the
        // loop be deleted before raise_signal.
        Selector2* loop = signal_loop.load();
        if (loop != nullptr) loop->raise_signal(sig);
        exit_signal_gate::end_use(slot);
    }
    // Pairs with enter() above and is reached with or without a default service.
    exit_signal_gate::leave();
}

void Service2Rep::tie_signals() {
    m_pSelector->set_signal_handler(&Service2Rep::on_signal_cb, service);
    // Published after the callback is set, so a signal raised on the loop from now on finds
    // on_signal_cb in place.
    signal_loop.store(m_pSelector);
    signals_tied = true;
}

// The raw handler's loop first, and its last use waited out: from then on no
// handler raises on the loop, which may be deleted as soon as this returns.
// A signal raised before finds no callback: a pass delivering signals stops
// at the cleared callback, also when stop() runs inside it. The caller may
// hold vorn_global_lock_r (around stop(), or the bus dispatch's when stop()
// runs from a bus subject): the awaited handler frames take no lock.
void Service2Rep::untie_signals() {
    // Covers a stop() without a start() and a second stop(), where no callback is left to remove.
    if (!signals_tied) return;
    signal_loop.store(nullptr);
    exit_signal_gate::wait_for_users();
    m_pSelector->set_signal_handler(nullptr, nullptr);
    signals_tied = false;
}

void Service2Rep::on_signal_cb(int sig, void* closure) {
    Service2* service = static_cast<Service2*>(closure);
    if (sig == SIGINT || sig == SIGTERM) {
        VORN_INFO(service->app_name() << " recvd a termination signal: " << sig);
        // The empty body gives exit code 0. No reply address is stored on this path, so stop()
        // answers nobody.
        service->on_terminate("", "TERMINATE.SIGNAL", "");
    } else if (sig == SIGCHLD) {
        handle_sig_child(service);
    } else {
        VORN_ERROR("unknown signal caught: " << sig);
    }
}

void Service2Rep::handle_sig_child(Service2* service) {
    // Pending SIGCHLDs can merge into one, so a single signal may stand for several children and
    // the loop goes on until none is left to collect. WNOHANG keeps waitpid from blocking the
    // thread, and -1 takes any child of the process, also one that other code means to wait for.
    for (int tries = 0; tries < kMaxReapsPerSignal; ++tries) {
        int status = 0;
        const sys_pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            // The low 7 bits hold the killing signal, or 0 for a normal exit with its code in the
            // next byte. So 0x0300 reports 3, while 0x8b reports -11 with the core flag true, as
            // bit 0x80 is set.
            if ((status & 0x7f) == 0)
                service->on_child_exit(pid, (status >> 8) & 0xff, false);
            else
                service->on_child_exit(pid, -(status & 0x7f), (status & 0x80) != 0);
            continue;
        }
        // Children are still running but none of them has ended.
        if (pid == 0) return;
        if (pid == -1) {
            // The usual end once the last child has been collected, hence no log line.
            if (errno == ECHILD) return;
            if (errno == EINTR) {
                errno = 0;
                continue;
            }
            VORN_ERROR("unknown error waitpid err: " << (errno == 0 ? -1 : errno));
            return;
        }
        VORN_ERROR("waitpid returned unexpected value " << pid
                                                        << " err: " << (errno == 0 ? -1 : errno));
        return;
    }
    // Children beyond the limit stay uncollected until another SIGCHLD brings control back here.
    VORN_ERROR("processed 1000 child exits in 1 signal, may miss children");
}

// ---------------------------------------------------------------------------
// Bus subjects and statistics

void Service2Rep::on_stats_msg(const std::string& from, const std::string& subj,
                               const std::string& body) {
    service_steps::stats_command(from, subj, body, stat_file, false);
}

void Service2Rep::on_config_msg(const std::string& from, const std::string& subj,
                                const std::string& body) {
    service_steps::config_command(
        from, subj, body, [this] { read_config_files(); }, [this] { service->on_config_change(); });
}

void Service2Rep::on_terminate_msg(const std::string& from, const std::string& subj,
                                   const std::string& body) {
    // The lambda may capture by reference because terminate_command runs it before returning. The
    // sender and subject are kept for the answer that stop() gives.
    service_steps::terminate_command(
        app_name, from, subj, [&] { service->on_terminate(from, subj, body); }, &terminate_msg_to,
        &terminate_msg_subj);
}

void Service2Rep::on_stats(sys_time_t ctime, int, void*) {
    // If vorn_global_lock_r is busy, the report is put off and later written with this ctime.
    lock_steps.write_stats(static_cast<long>(ctime));
}

void Service2Rep::on_print_stats_cb(std::ostream& os, long ctime, int delta) {
    service->on_print_stats(os, ctime, delta);
}

void Service2Rep::on_clear_stats_cb(long ctime) { service->on_clear_stats(ctime); }

// The default for a service without statistics of its own: the first report logs this line and
// drops the subscription, so later reports no longer ask it.
void Service2::on_print_stats(std::ostream&, sys_time_t, int) {
    if (rep == nullptr) return;
    VORN_INFO(rep->app_name << " no stats, unsubscribing with StatsManager");
    rep->stat_cb.clear();
}

// ---------------------------------------------------------------------------
// Stop

void Service2Rep::drop_subscriptions() {
    // The reverse of the order in start(). With a statistics interval of 0 the last two were never
    // subscribed and are cleared all the same.
    config_mb.clear();
    term_mb.clear();
    stat_cb.clear();
    stat_mb.clear();
}

int Service2::stop() {
    if (rep == nullptr) return kServiceRefused;
    VORN_INFO(rep->app_name << " is going down!!!");
    // The hooks run while the bus, statistics and signals still work, in the reverse order of the
    // initialize hooks. Their errors are logged but neither stop the shutdown nor change the
    // result.
    int rc = cleanup();
    if (rc != 0) VORN_ERROR("Application cleanup error: " << rc);
    rc = _cleanup();
    if (rc != 0) VORN_ERROR("Service2 cleanup error: " << rc);
    rep->drop_subscriptions();
    VORN_INFO("shutting down the Stats Engine");
    // Stopped before the statistics file is closed, so that no timed report comes after the close.
    rep->stat_timer.clear(nullptr);
    rc = StatsManager::close();
    if (rc != 0) VORN_ERROR("closing StatsManager e:" << rc);
    rep->untie_signals();
    rep->untie_po_to_select();
    if (rep->num_inits != 0) --rep->num_inits;
    VORN_INFO("Service2 has been shutdown");
    // Comes after everything else is down, because the message tells the requester that the
    // clean-up is finished.
    service_steps::answer_terminate(rep->app_name, &rep->terminate_msg_to,
                                    &rep->terminate_msg_subj);
    return rep->rtn_code;
}

// ---------------------------------------------------------------------------
// Default hooks

int Service2::initialize() { return 0; }
int Service2::cleanup() { return 0; }
// A nonzero result from here keeps the loop from running at all, whereas the result of post_main
// is ignored.
int Service2::pre_main() { return 0; }
int Service2::post_main(int, int) { return 0; }
int Service2::_initialize() { return 0; }
int Service2::_cleanup() { return 0; }
void Service2::on_clear_stats(sys_time_t) {}
void Service2::on_config_change() {}
// Ignoring the child's end leaves no zombie, since handle_sig_child has collected it before the
// call.
void Service2::on_child_exit(sys_pid_t, int, bool) {}

void Service2::print_usage(std::ostream& out) {
    out << "\n"
        << "    Usage: " << get_arguments().at(0, "") << " [options]\n"
        << "\n"
        << "    -?/--help                Prints this usage\n"
        << "    --appname  [name]        App name\n"
        << "    --config   [file]        Config file name\n"
        << "    --set      [key]=[value] Config variable override\n"
        << "                             Can be used multiple times\n"
        << "    --log      [file]        Logfile name, defaults to stderr\n"
        << "    --logsize  [size]        Max log file size before rollover\n"
        << "    --service  [name]        Name of service\n"
        << "    --Service  [name]        Name of service\n"
        << "    --stat     [file]        Stats file name\n";
}

}  // namespace vorn
