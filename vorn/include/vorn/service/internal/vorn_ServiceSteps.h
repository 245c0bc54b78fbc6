// vorn_ServiceSteps (private): the steps both service skeletons take alike,
// with the same log lines: the configuration file list, building the
// configuration from files with the built-in parameters, the "--set"
// overrides, the command line with secret values masked, opening the log
// under its fallback name, opening the statistics output under its fallback
// name, the verify-failed line, the exit code of a TERMINATE body and the
// "STATS." bus commands. Owns nothing; no lock. Each step runs on the thread
// that owns the skeleton (its constructor's thread, then its loop's thread);
// nothing here may log a secret key's value.
#pragma once

#include <string>
#include <vector>

#include "vorn/config/vorn_ConfigFile.h"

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

// Opens the statistics output under *stat_file, then under "<app>.stat"
// (stored in *stat_file) when that fails. 0, or the second attempt's error.
int open_stats(const std::string& app_name, std::string* stat_file);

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

}  // namespace service_steps
}  // namespace vorn
