// The steps both service skeletons share: configuration files and overrides,
// the masked command line, the log and statistics outputs with their
// fallback names, the verify-failed line, TERMINATE bodies, the bus
// commands and the bus's notify socket on either loop, with the loop's bus
// dispatch and report that never wait for vorn_global_lock_r. Owns nothing
// but that retry timer and no lock; runs on the skeleton's thread. Values of
// secret keys never reach the log.
#include "vorn/service/internal/vorn_ServiceSteps.h"

#include <pthread.h>

#include <cctype>
#include <ctime>
#include <iterator>
#include <sstream>

#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/text/vorn_StreamUtils.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {
namespace service_steps {

namespace {

// "[  ]", or "[ {a}, {b} ]" with each name escaped as a container element.
std::string name_list(const std::vector<std::string>& names) {
    std::ostringstream os;
    os << "[ ";
    for (size_t i = 0; i < names.size(); ++i) {
        os << (i == 0 ? "{" : ", {");
        escape_container_string(os, names[i]);
        os << "}";
    }
    os << " ]";
    return os.str();
}

// The key and value of one "--set" value, or false when it does not split
// into exactly two pieces.
bool split_override(const std::string& text, std::string* key, std::string* value) {
    std::vector<std::string> pieces;
    split(std::back_inserter(pieces), text.c_str(), '=', true, true);
    // On false the two outputs are left as they were.
    if (pieces.size() != 2) return false;
    *key = pieces[0];
    *value = pieces[1];
    return true;
}

// An override's text as it may be logged: the part after the first '='
// masked when the key before it (trimmed) is secret.
std::string masked_override(const std::string& text, const ConfigFile& secrets) {
    // Cut at the first '=' by hand and not with split_override, because malformed overrides are
    // logged too: for a secret KEY, "KEY=a=b" has all of "a=b" masked.
    const size_t eq = text.find('=');
    // Without an '=' eq is npos, and the whole text counts as the key.
    const std::string raw_key = text.substr(0, eq);
    std::vector<std::string> pieces;
    split(std::back_inserter(pieces), raw_key.c_str(), '=', true, true);
    if (pieces.empty() || !secrets.is_secret_key(pieces[0])) return text;
    const std::string value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    return raw_key + "=" + ConfigFile::mask_value(value);
}

// A failed read is just a warning, and the result tells the caller. The expand flag lets
// read_config_files put off variable expansion until all its files are in.
int read_one(const std::string& name, bool expand, ConfigFile* config) {
    VORN_INFO("Opening config file: " << name);
    const int rc = config->read(name, true, expand);
    if (rc == 0)
        VORN_INFO("Successfully read config file: " << name);
    else
        VORN_WARN("Error reading config file: " << name << " e:" << rc);
    return rc;
}

}  // namespace

// Given names replace the defaults completely. For "foo" the defaults are etc/foo.cfg and
// cfg/foo.cfg, and read_config_files tries both, not just the first one found.
std::vector<std::string> config_file_list(const std::vector<std::string>& named,
                                          const std::string& app_name) {
    if (!named.empty()) return named;
    return {"etc/" + app_name + ".cfg", "cfg/" + app_name + ".cfg"};
}

bool read_config_files(const std::vector<std::string>& names, ConfigFile* config) {
    bool loaded = false;
    // All names go into the same config, and a failure does not stop the rest; one readable file
    // is enough for a true result.
    for (const std::string& name : names)
        if (read_one(name, false, config) == 0) loaded = true;
    if (config->empty()) VORN_WARN("Empty config file. Config filenames: " << name_list(names));
    const int pid = sys_getpid();
    // The built-in values yield to ones set in the files, and go in before the expansion so that
    // variables can refer to them.
    if (!config->exists("PROCESS::PID") && pid > 0) config->set("PROCESS::PID", pid);
    if (!config->exists("SYSTEM::HOSTNAME")) {
        std::string host = sys_gethostname();
        // The cast matters: tolower is undefined for a negative char, which a byte above 127 can
        // be.
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        config->set("SYSTEM::HOSTNAME", host);
    }
    // Done once at the end, because a variable in one file may refer to a value from a later file.
    config->expand_variables();
    VORN_INFO("Config file:\n" << *config);
    return loaded;
}

int load_config_file(const std::string& name, ConfigFile* config) {
    return read_one(name, true, config);
}

// A malformed override is logged, counted and skipped while the others still apply: with one bad
// value out of three, two are set and 1 is returned.
int apply_overrides(const std::vector<std::string>& set_values, ConfigFile* config) {
    int failures = 0;
    for (const std::string& text : set_values) {
        std::string key, value;
        if (!split_override(text, &key, &value)) {
            VORN_ERROR("ERROR: Unable to parse --set <KEY>=<VALUE>. Got: --set "
                       << masked_override(text, *config));
            ++failures;
            continue;
        }
        VORN_INFO("Config override: \"" << key << "\" = \"" << config->printable_value(key, value)
                                        << "\"");
        config->set(key, value);
    }
    return failures;
}

std::vector<std::string> masked_arguments(const std::vector<std::string>& args,
                                          const ConfigFile& secrets) {
    std::vector<std::string> shown(args);
    // Written as i + 1 < size, so that an empty list does not wrap around and a trailing "--set"
    // without a value is not read past.
    for (size_t i = 0; i + 1 < shown.size(); ++i) {
        if (args[i] != "--set") continue;
        shown[i + 1] = masked_override(args[i + 1], secrets);
        // Steps over the value, so that a value which itself reads "--set" is not taken for
        // another option.
        ++i;
    }
    return shown;
}

// The result is that of the last attempt: an error from the first name is lost once the fallback
// has been tried.
int open_log(const std::string& name, bool append, const std::string& app_name) {
    int rc = Logger::open(name, append);
    if (rc != 0) rc = Logger::open(app_name + ".log", append);
    return rc;
}

// Writes the fallback name into *stat_file before trying it, so the caller's name has changed even
// when the second open fails as well.
int open_stats(const std::string& app_name, std::string* stat_file) {
    if (StatsManager::open(*stat_file) == 0) return 0;
    *stat_file = app_name + ".stat";
    return StatsManager::open(*stat_file);
}

// Takes no lock itself; LoopLockSteps calls it with vorn_global_lock_r held. A failure goes to the
// log and not to the caller.
void write_stats(long now) {
    const int e = StatsManager::print_stats(now);
    if (e != 0)
        VORN_ERROR("Statistics report not written to " << StatsManager::get_filename() << ": "
                                                       << sys_error_text(e));
}

// The text is expected to end with its own label: "set stat timer e:" with 22 logs "set stat timer
// e:22 verify failed {(err==0)}".
void log_verify_failed(const std::string& text, int err) {
    VORN_ERROR(text << err << " verify failed {"
                    << "(err==0)"
                    << "}");
}

// A body counts as a code just when it begins with a digit: "12" gives 12, while an empty body,
// "stop" and "-1" give 0.
int exit_code_from_body(const std::string& body) {
    if (body.empty() || body[0] < '0' || body[0] > '9') return 0;
    return from_string<int>(body);
}

void stats_command(const std::string& from, const std::string& subj, const std::string& body,
                   const std::string& stat_file, bool print_after_reopen) {
    // Matters to ENABLE and DISABLE alone; the other branches do not use it.
    const std::string module = body.empty() ? std::string("ALL") : body;
    if (subj == "STATS.WRITE") {
        VORN_INFO("req from:" << from << " to print stats");
        write_stats(static_cast<long>(::time(nullptr)));
    } else if (subj == "STATS.CLEAR") {
        VORN_INFO("req from:" << from << " to clear stats");
        StatsManager::clear_stats();
    } else if (subj == "STATS.REOPEN") {
        VORN_INFO("req from:" << from << " to reopen stat file");
        // Closing first is what makes REOPEN help after a deletion: a handle kept open would go on
        // writing to the removed file.
        StatsManager::close();
        StatsManager::open(stat_file);
        if (print_after_reopen) write_stats(static_cast<long>(::time(nullptr)));
    } else if (subj == "STATS.ENABLE") {
        VORN_INFO("Enabling statistics for: " << module);
        StatsManager::enable(module);
    } else if (subj == "STATS.DISABLE") {
        VORN_INFO("Disabling statistics for: " << module);
        StatsManager::disable(module);
    } else if (subj == "STATS.DUMP") {
        VORN_INFO("Printing Modules");
        StatsManager::print_modules_to_log();
    } else {
        VORN_ERROR("Bad Stats Msg f:" << from << " s:" << subj << " b:" << body);
    }
}

void config_command(const std::string& from, const std::string& subj, const std::string& body,
                    const std::function<void()>& reread, const std::function<void()>& changed) {
    if (subj != "CONFIG.REOPEN") {
        VORN_ERROR("Bad Config Msg f:" << from << " s:" << subj << " b:" << body);
        return;
    }
    VORN_INFO("req from:" << from << " to reopen config file");
    // The files are read again before the change hook runs, so the hook already sees the new
    // values.
    reread();
    VORN_INFO("config file reopened");
    changed();
}

void terminate_command(const std::string& app_name, const std::string& from,
                       const std::string& subj, const std::function<void()>& on_terminate,
                       std::string* reply_to, std::string* reply_subj) {
    // Besides running the hook, this remembers who asked, for answer_terminate to use after the
    // clean-up. A later message replaces an earlier one, so the last sender gets the answer.
    VORN_INFO(app_name << " recvd a termination msg from " << from);
    on_terminate();
    *reply_to = from;
    *reply_subj = subj;
}

void answer_terminate(const std::string& app_name, std::string* reply_to, std::string* reply_subj) {
    // Empty when no TERMINATE message came, for example after a signal or a call of exit().
    if (!reply_to->empty()) {
        VORN_INFO(app_name << " is going down!!!");
        PostOffice::reply(*reply_to, *reply_subj, app_name + " Cleanup finished... calling exit");
    }
    // Cleared so that a second stop() does not answer the same request again.
    reply_to->clear();
    reply_subj->clear();
}

template <class Loop>
int tie_bus(Loop* loop, BusReadCB cb, void* closure, sys_socket_t* po_sock) {
    // A local until the loop has accepted it: *po_sock changes on success alone, and untie_bus
    // relies on it to tell whether something is registered.
    sys_socket_t sock = SYS_INVALID_SOCKET;
    int e = PostOffice::get_notify_socket(&sock);
    if (e != 0) return e;
    e = loop->add_read_notify(sock, cb, closure);
    if (e != 0) {
        VORN_ERROR("Unable to add to Selector. E:" << e);
        return e;
    }
    *po_sock = sock;
    return 0;
}

template <class Loop>
void untie_bus(Loop* loop, sys_socket_t* po_sock) {
    // Nothing was tied, or an earlier failure already untied it, so calling this twice does no
    // harm.
    if (*po_sock == SYS_INVALID_SOCKET) return;
    loop->remove_read_notify(*po_sock);
    *po_sock = SYS_INVALID_SOCKET;
}

template <class Loop>
void dispatch_bus(Loop* loop, sys_socket_t* po_sock) {
    // A failing bus is taken off the loop, so the loop stops calling back for it; bus subjects
    // then no longer reach the service through this socket.
    const int e = PostOffice::dispatch(0);
    if (e == 0) return;
    VORN_ERROR("PostOffice: dispatch(), E:" << e);
    untie_bus(loop, po_sock);
}

namespace {

// How often owed loop work tries vorn_global_lock_r again.
const int kLockRetryMs = 10;

}  // namespace

template <class Loop>
void LoopLockSteps<Loop>::dispatch_bus(sys_socket_t* po_sock, BusReadCB cb, void* closure) {
    // An owed report goes first (a STATS.WRITE dispatched now would precede
    // it with a later time): the dispatch waits for the retry with it.
    if (m_report_owed || pthread_mutex_trylock(&vorn_global_lock_r) != 0) {
        // Taken off the loop while the dispatch is owed, since the unread data would otherwise
        // keep calling back until the lock is free.
        m_retry.get_selector()->remove_read_notify(*po_sock);
        // Points at the caller's variable, which must outlive the retry; non-null means that a
        // dispatch is owed.
        m_owed_sock = po_sock;
        m_cb = cb;
        m_closure = closure;
        owe();
        return;
    }
    // Subject handlers run inside this call and so with vorn_global_lock_r held by this thread.
    service_steps::dispatch_bus(m_retry.get_selector(), po_sock);
    pthread_mutex_unlock(&vorn_global_lock_r);
}

template <class Loop>
void LoopLockSteps<Loop>::write_stats(long now) {
    if (pthread_mutex_trylock(&vorn_global_lock_r) != 0) {
        // One report at most is owed, with the latest time: if 100 and 160 both find the lock
        // busy, a single report for 160 is written.
        m_report_owed = true;
        m_report_time = now;
        owe();
        return;
    }
    m_report_owed = false;  // this report covers the period of one owed
    service_steps::write_stats(now);
    pthread_mutex_unlock(&vorn_global_lock_r);
}

template <class Loop>
void LoopLockSteps<Loop>::untie_bus(sys_socket_t* po_sock) {
    // Without this the retry could still fire and register the socket again. An owed report is
    // dropped unwritten.
    m_retry.clear(nullptr);
    m_report_owed = false;
    // An owed socket is already off the loop, so marking it invalid makes the call below return
    // without removing it a second time.
    if (m_owed_sock != nullptr) *m_owed_sock = SYS_INVALID_SOCKET;
    m_owed_sock = nullptr;
    service_steps::untie_bus(m_retry.get_selector(), po_sock);
}

template <class Loop>
void LoopLockSteps<Loop>::owe() {
    // One timer serves both debts, as on_retry settles the socket and the report together.
    if (m_retry.is_set()) return;
    const int rc = m_retry.set(kLockRetryMs, &LoopLockSteps::on_retry, nullptr);
    if (rc != 0) VORN_ERROR("Service: lock retry timer e:" << rc);
}

// The socket goes back on the loop first, then the owed report is written.
template <class Loop>
void LoopLockSteps<Loop>::on_retry(sys_time_t, int, void*) {
    // The timer is left set here, so the next try comes kLockRetryMs later.
    if (pthread_mutex_trylock(&vorn_global_lock_r) != 0) return;
    m_retry.clear(nullptr);
    if (m_owed_sock != nullptr) {
        sys_socket_t* const sock = m_owed_sock;
        m_owed_sock = nullptr;
        // The dispatch itself is not made here: with the socket back, the loop calls m_cb for the
        // data still waiting.
        const int e = m_retry.get_selector()->add_read_notify(*sock, m_cb, m_closure);
        if (e != 0) {
            // The caller's variable then reads as untied, and a later untie_bus does nothing for
            // it.
            VORN_ERROR("Unable to add to Selector. E:" << e);
            *sock = SYS_INVALID_SOCKET;
        }
    }
    // Copied and reset before the write, so code that the report calls finds none owed.
    const bool report = m_report_owed;
    m_report_owed = false;
    if (report) service_steps::write_stats(m_report_time);
    pthread_mutex_unlock(&vorn_global_lock_r);
}

// The two loops the skeletons run on.
template class LoopLockSteps<Selector>;
template class LoopLockSteps<Selector2>;
// The template bodies are in a source file, so other sources can link just the loop types named
// here; another loop type needs its own set of these lines.
template int tie_bus<Selector>(Selector*, BusReadCB, void*, sys_socket_t*);
template int tie_bus<Selector2>(Selector2*, BusReadCB, void*, sys_socket_t*);
template void untie_bus<Selector>(Selector*, sys_socket_t*);
template void untie_bus<Selector2>(Selector2*, sys_socket_t*);
template void dispatch_bus<Selector>(Selector*, sys_socket_t*);
template void dispatch_bus<Selector2>(Selector2*, sys_socket_t*);

}  // namespace service_steps
}  // namespace vorn
