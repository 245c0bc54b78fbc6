// vorn::Service2 before and after its run: the start options, the one
// service of the process, opening the log, naming the process, building the
// configuration, the log size, installing the signal handlers, the
// accessors, the destructor and the process's exit code. Runs on the
// application thread (the configuration later also on the loop thread, for
// "CONFIG.REOPEN"); the service pointer is set and cleared under
// vorn_global_lock_r. Never logs a secret key's value.
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/internal/vorn_ExitSignalGate.h"
#include "vorn/service/internal/vorn_Service2Rep.h"
#include "vorn/service/internal/vorn_ServiceSteps.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace vorn {

namespace {

// The smallest accepted log size in bytes; init() replaces anything lower by the default.
const int kMinLogSize = 1000;

// The process's exit code, written from any thread.
std::atomic<int> s_exit_code(0);

std::vector<std::string> arguments_of(const ArgumentParser& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) out.push_back(args[i]);
    return out;
}

// Keeps a failure from being logged as error 0 when errno was not set.
int errno_or_minus_one() { return errno != 0 ? errno : -1; }

void install_handler(int sig, const char* name) {
    // The handler passes the exit signal gate: a child forked while it runs
    // on another thread must not count that frame.
    exit_signal_gate::track_forks();
    // With no flags, SA_RESTART among them, a blocking system call interrupted by the signal may
    // fail with EINTR, which lets a waiting thread notice it. The empty mask blocks no other
    // signal while the handler runs.
    struct sigaction sa = {};
    sa.sa_handler = &vorn_raw_os_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (::sigaction(sig, &sa, nullptr) != 0)
        VORN_ERROR("unable to install " << name << " handler e: " << errno_or_minus_one());
}

}  // namespace

// Before C++17, a use that binds an in-class constant to a reference needs these definitions to
// link.
const int Service2::DEFAULT_STATS_TIMER;
const int Service2::DEFAULT_LOG_SIZE_BYTES;

// ---------------------------------------------------------------------------
// Options

Service2::Options::Options(int argc, char** argv) : m_args(argc, argv, false) {
    // argv[0] gives a first name, so that options built from the command line alone have one; a
    // later appname() call replaces it.
    if (argc != 0 && argv != nullptr && argv[0] != nullptr) appname(argv[0]);
}

// The given name is only a default: "--appname" overrides it and "--Service", read last, overrides
// both. The arguments are consulted at each call, so the command line wins however often the name
// is set.
Service2::Options& Service2::Options::appname(const std::string& name) {
    std::string result = get_basename(name.c_str());
    if (result.empty()) result = name;
    m_args.get("--appname", &result);
    m_args.get("--Service", &result);
    m_appname = result;
    return *this;
}

Service2::Options& Service2::Options::command_line_start(bool enable) {
    m_command_line_start = enable;
    return *this;
}

Service2::Options& Service2::Options::handle_waitpid(bool handle) {
    m_handle_waitpid = handle;
    return *this;
}

// Null is allowed and makes the accessor below return the default loop.
Service2::Options& Service2::Options::selector(Selector2* selector) {
    m_selector = selector;
    return *this;
}

Service2::Options& Service2::Options::logname(const std::string& name) {
    m_logname = name;
    return *this;
}

Service2::Options& Service2::Options::default_logname(const std::string& name) {
    m_default_logname = name;
    return *this;
}

Service2::Options& Service2::Options::default_config(const ConfigFile& def_config) {
    m_default_config = def_config;
    return *this;
}

// Adds to the list, where the other setters replace their value.
Service2::Options& Service2::Options::secret_key(const std::string& name) {
    m_secret_keys.push_back(name);
    return *this;
}

Selector2* Service2::Options::selector() const {
    return m_selector != nullptr ? m_selector : Selector2::get_default();
}

// A name set with logname() is final and "--log" cannot change it; a default_logname() can be
// overridden. With neither, the application "feed" gets "log/feed.log". Worked out at the call, so
// a later appname() still counts.
std::string Service2::Options::logname() const {
    if (!m_logname.empty()) return m_logname;
    std::string name = m_default_logname.empty() ? "log/" + m_appname + ".log" : m_default_logname;
    m_args.get("--log", &name);
    return name;
}

// ---------------------------------------------------------------------------
// Construction

std::atomic<Service2*> Service2Rep::default_service(nullptr);
std::atomic<Selector2*> Service2Rep::signal_loop(nullptr);

// stat_timer is built from m_pSelector, so the class must declare m_pSelector before it: members
// are initialized in the order of declaration, not of this list.
Service2Rep::Service2Rep(Service2* svc, const Service2::Options& options)
    : service(svc),
      app_name(options.appname()),
      args(options.args()),
      default_config_file(options.default_config()),
      m_pSelector(options.selector()),
      stat_timer(this, m_pSelector),
      stat_cb(this) {
    // The secret keys are marked in the defaults because these are used to mask the logged
    // arguments before any file is read, and because each reread starts from them.
    for (const std::string& key : options.secret_keys()) default_config_file.add_secret_key(key);
}

Service2::Service2(const Options& options) : rep(nullptr) { init(options); }

Service2::Service2(const std::string& app_name, int argc, char** argv, bool allow_cmd_line_start,
                   Selector2* pSelector, const char* def_logname, bool linux_enable_waitpid)
    : rep(nullptr) {
    Options options(argc, argv);
    // Replaces the name taken from argv[0]. A null def_logname becomes an empty string, which
    // logname() treats as not given.
    options.appname(app_name)
        .command_line_start(allow_cmd_line_start)
        .selector(pSelector)
        .default_logname(def_logname != nullptr ? def_logname : "")
        .handle_waitpid(linux_enable_waitpid);
    init(options);
}

// Ends in one of three ways if the process goes on: rep set with everything done, rep set but
// nothing opened or installed (help was asked for), or rep null with the exit code set (start
// refused or log not opened). The accessors cope with a null rep.
void Service2::init(const Options& options) {
    rep = nullptr;
    bool second = false;
    {
        ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
        // Tested and set in one hold of the lock, so of two threads just one gets through. The
        // destructor clears the pointer, so a new Service2 can follow one that was destroyed.
        second = Service2Rep::default_service.load() != nullptr;
        if (!second) Service2Rep::default_service.store(this);
    }
    if (second) {
        VORN_PANIC("Only one Service is allowed per process");
        std::exit(1);
    }

    Service2Rep* state = new Service2Rep(this, options);
    const ArgumentParser& args = state->args;
    // The state is kept so that the name and the arguments can be read, but no log file is opened
    // and no signal handler changed.
    if (args.exists("-?") || args.exists("--help")) {
        rep = state;
        return;
    }
    if (!options.command_line_start() && !args.exists("--service") &&
        !args.exists("--appname", true) && !args.exists("--Service", true)) {
        VORN_ERROR("Please don't start " << state->app_name
                                         << " from the command line. You may smash logfiles!");
        // A constructor returns nothing, so the refusal is reported through the process's exit
        // code and the null rep.
        set_exit_code(kServiceRefused);
        delete state;
        return;
    }
    state->stat_interval = DEFAULT_STATS_TIMER;
    state->rtn_code = 0;

    int rc = PostOffice::set_application_name(state->app_name);
    if (rc != 0) {
        VORN_PANIC("PO: set_name e:" << rc);
        std::exit(1);
    }
    rc = StatsManager::set_application_name(state->app_name);
    if (rc != 0) {
        VORN_PANIC("Stats: set_name e:" << rc);
        std::exit(1);
    }

    const std::string logname = options.logname();
    rc = service_steps::open_log(logname, args.exists("--log-append"), state->app_name);
    if (rc != 0) {
        VORN_PANIC("opening " << logname << " e:" << rc);
        // Unlike the two naming failures above, this one does not end the process; the caller
        // finds the reason in the exit code.
        set_exit_code(rc);
        delete state;
        return;
    }
    VORN_INFO(state->app_name << "[pid:" << sys_getpid() << "] Initializing. Args:\n  "
                              << ArgumentParser(service_steps::masked_arguments(
                                     arguments_of(args), state->default_config_file)));

    std::vector<std::string> named;
    args.get_all("--config", &named);
    state->config_filenames = service_steps::config_file_list(named, state->app_name);
    state->read_config_files();

    // "--logsize" beats the LOGSIZE entry of the configuration, which beats the default. A
    // "--logsize" of 999 is reported and replaced by the default, 1000 is accepted. The check also
    // catches negative numbers, which the cast to size_t below would turn into huge limits.
    int log_size =
        state->config_file.get<int>(state->app_name + "::LOGSIZE", DEFAULT_LOG_SIZE_BYTES);
    std::string text;
    if (args.get("--logsize", &text)) log_size = from_string<int>(text);
    if (log_size < kMinLogSize) {
        VORN_ERROR("Invalid log size limit of " << log_size << ". Value must be >= " << kMinLogSize
                                                << ". Reverting to default of "
                                                << DEFAULT_LOG_SIZE_BYTES << " bytes.");
        log_size = DEFAULT_LOG_SIZE_BYTES;
    }
    VORN_INFO("Setting max log size to " << log_size << " bytes");
    Logger::set_max_size(static_cast<size_t>(log_size));

    // The loop's signal callback comes with start(): nothing of a service
    // that is not started is on its loop.
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM}) ::signal(sig, SIG_IGN);
    install_handler(SIGINT, "SIGINT");
    install_handler(SIGTERM, "SIGTERM");
    // Without this option SIGCHLD is left alone here, so an application that waits for its own
    // children is not disturbed.
    if (options.handle_waitpid()) install_handler(SIGCHLD, "SIGCHLD");
    for (int sig : {16, 29, 30}) ::signal(sig, SIG_IGN);

    rep = state;
}

void Service2Rep::read_config_files() {
    // Built up in three layers, the later one winning: defaults, files, "--set" arguments. A key
    // with 1 as default, 2 in a file and 3 in "--set" ends as 3. Starting from the defaults drops
    // what an earlier read brought in, and the overrides must be applied again after each read or
    // a reopen would lose them.
    config_file = default_config_file;
    if (service_steps::read_config_files(config_filenames, &config_file)) config_file_loaded = true;
    std::vector<std::string> overrides;
    args.get_all("--set", &overrides);
    if (service_steps::apply_overrides(overrides, &config_file) != 0) {
        VORN_PANIC("Unable to process command line parameters");
        std::exit(1);
    }
}

int Service2Rep::load_config_file(const std::string& filename) {
    // The name is kept even if loading fails, so the next read_config_files() tries the file
    // again.
    config_filenames.push_back(filename);
    const int rc = service_steps::load_config_file(filename, &config_file);
    if (rc == 0) config_file_loaded = true;
    return rc;
}

// ---------------------------------------------------------------------------
// Destruction

Service2::~Service2() {
    // Done before the state is taken apart, so that a signal arriving meanwhile no longer enters
    // the handler.
    for (int sig : {SIGCHLD, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    if (rep != nullptr) {
        // A service destroyed while started: the loop must not call back into
        // the freed state. A stopped or never-started one has nothing on its
        // loop (each step below is then idle), so its loop may be gone.
        rep->untie_signals();
        rep->drop_subscriptions();
        rep->stat_timer.clear(nullptr);
        rep->untie_po_to_select();
        delete rep;
        rep = nullptr;
    }
    VORN_INFO("shutting down the Post Office");
    const int rc = PostOffice::shutdown();
    if (rc != 0) VORN_ERROR("PO: shutdown e:" << rc);
    VORN_INFO("shutting down the Logger");
    VORN_INFO("GOODBYE");
    // Closed after the last log line of this destructor.
    Logger::close();
    // Cleared at the very end: until the bus and the log are down, a new Service2 is still refused
    // by init().
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    Service2Rep::default_service.store(nullptr);
}

// ---------------------------------------------------------------------------
// Accessors

namespace {
// The accessor returns a reference, so the empty name needs a lifetime beyond the call.
const std::string& empty_name() {
    static const std::string name;
    return name;
}
}  // namespace

const std::string& Service2::app_name() const {
    return rep != nullptr ? rep->app_name : empty_name();
}

const ArgumentParser& Service2::get_arguments() const {
    static const ArgumentParser none;
    return rep != nullptr ? rep->args : none;
}

const ConfigFile& Service2::get_config() const {
    static const ConfigFile none;
    return rep != nullptr ? rep->config_file : none;
}

// Tells whether a file was loaded at some time, not whether the configuration has entries:
// defaults and "--set" values do not count, and a later read that loads nothing does not reset it.
bool Service2::config_exists() const { return rep != nullptr && rep->config_file_loaded; }

Selector2* Service2::get_selector() const { return rep != nullptr ? rep->m_pSelector : nullptr; }

int Service2::load_config_file(const std::string& filename) {
    return rep != nullptr ? rep->load_config_file(filename) : kServiceRefused;
}

void Service2::set_stat_timer_interval(unsigned secs) {
    if (rep != nullptr) rep->stat_interval = service_steps::stat_interval_secs(secs);
}

Service2* Service2::get_default() {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    // The pointer may outlive its object once the lock is released; the caller must keep the
    // service alive while using it.
    return Service2Rep::default_service.load();
}

void Service2::set_exit_code(int code) { s_exit_code.store(code); }

int Service2::get_exit_code() {
    const int code = s_exit_code.load();
    // The system keeps the low 8 bits of an exit status, so 256 would look like success. Such
    // codes become 255; 0 and 3 are returned as they are.
    if (code != 0 && (code & 0xff) == 0) return 255;
    return code;
}

}  // namespace vorn
