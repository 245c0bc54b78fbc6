// The steps both service skeletons share: configuration files and overrides,
// the masked command line, the log and statistics outputs with their
// fallback names, the verify-failed line, TERMINATE bodies and the "STATS."
// commands. Owns nothing and no lock; runs on the skeleton's thread. Values
// of secret keys never reach the log.
#include "vorn/service/internal/vorn_ServiceSteps.h"

#include <cctype>
#include <ctime>
#include <iterator>
#include <sstream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/sys/vorn_sys_addr.h"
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
    if (pieces.size() != 2) return false;
    *key = pieces[0];
    *value = pieces[1];
    return true;
}

// An override's text as it may be logged: the part after the first '='
// masked when the key before it (trimmed) is secret.
std::string masked_override(const std::string& text, const ConfigFile& secrets) {
    const size_t eq = text.find('=');
    const std::string raw_key = text.substr(0, eq);
    std::vector<std::string> pieces;
    split(std::back_inserter(pieces), raw_key.c_str(), '=', true, true);
    if (pieces.empty() || !secrets.is_secret_key(pieces[0])) return text;
    const std::string value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    return raw_key + "=" + ConfigFile::mask_value(value);
}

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

std::vector<std::string> config_file_list(const std::vector<std::string>& named,
                                          const std::string& app_name) {
    if (!named.empty()) return named;
    return {"etc/" + app_name + ".cfg", "cfg/" + app_name + ".cfg"};
}

bool read_config_files(const std::vector<std::string>& names, ConfigFile* config) {
    bool loaded = false;
    for (const std::string& name : names)
        if (read_one(name, false, config) == 0) loaded = true;
    if (config->empty()) VORN_WARN("Empty config file. Config filenames: " << name_list(names));
    const int pid = sys_getpid();
    if (!config->exists("PROCESS::PID") && pid > 0) config->set("PROCESS::PID", pid);
    if (!config->exists("SYSTEM::HOSTNAME")) {
        std::string host = sys_gethostname();
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        config->set("SYSTEM::HOSTNAME", host);
    }
    config->expand_variables();
    VORN_INFO("Config file:\n" << *config);
    return loaded;
}

int load_config_file(const std::string& name, ConfigFile* config) {
    return read_one(name, true, config);
}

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
    for (size_t i = 0; i + 1 < shown.size(); ++i) {
        if (args[i] != "--set") continue;
        shown[i + 1] = masked_override(args[i + 1], secrets);
        ++i;
    }
    return shown;
}

int open_log(const std::string& name, bool append, const std::string& app_name) {
    int rc = Logger::open(name, append);
    if (rc != 0) rc = Logger::open(app_name + ".log", append);
    return rc;
}

int open_stats(const std::string& app_name, std::string* stat_file) {
    if (StatsManager::open(*stat_file) == 0) return 0;
    *stat_file = app_name + ".stat";
    return StatsManager::open(*stat_file);
}

void log_verify_failed(const std::string& text, int err) {
    VORN_ERROR(text << err << " verify failed {"
                    << "(err==0)"
                    << "}");
}

int exit_code_from_body(const std::string& body) {
    if (body.empty() || body[0] < '0' || body[0] > '9') return 0;
    return from_string<int>(body);
}

void stats_command(const std::string& from, const std::string& subj, const std::string& body,
                   const std::string& stat_file, bool print_after_reopen) {
    const std::string module = body.empty() ? std::string("ALL") : body;
    if (subj == "STATS.WRITE") {
        VORN_INFO("req from:" << from << " to print stats");
        StatsManager::print_stats(static_cast<long>(::time(nullptr)));
    } else if (subj == "STATS.CLEAR") {
        VORN_INFO("req from:" << from << " to clear stats");
        StatsManager::clear_stats();
    } else if (subj == "STATS.REOPEN") {
        VORN_INFO("req from:" << from << " to reopen stat file");
        StatsManager::close();
        StatsManager::open(stat_file);
        if (print_after_reopen) StatsManager::print_stats(static_cast<long>(::time(nullptr)));
    } else if (subj == "STATS.ENABLE") {
        VORN_INFO("req from:" << from << " to enable stats");
        VORN_INFO("Enabling statistics for: " << module);
        StatsManager::enable(module);
    } else if (subj == "STATS.DISABLE") {
        VORN_INFO("req from:" << from << " to disable stats");
        VORN_INFO("Disabling statistics for: " << module);
        StatsManager::disable(module);
    } else if (subj == "STATS.DUMP") {
        VORN_INFO("req from:" << from << " to dump stats modules");
        VORN_INFO("Printing Modules");
        StatsManager::print_modules_to_log();
    } else {
        VORN_ERROR("Bad Stats Msg f:" << from << " s:" << subj << " b:" << body);
    }
}

}  // namespace service_steps
}  // namespace vorn
