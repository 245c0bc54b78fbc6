// The logger's run-time control: the LOGGER_* environment variables (applied
// at load and at every vorn::Logger::open) and the "LOGGER.*" commands taken
// from the control bus, both through one command handler. Framework-internal.
//
// Lock order: vorn_global_lock_r (the bus lock), then vorn_logger_lock.
#pragma once

#include <string>

namespace vorn {

namespace Detail {

// The help text registered with the "LOGGER.*" subscription.
extern const char* const logger_help_text;

// Runs one logger command ("LOGGER." and a key) and returns its reply. The
// caller holds vorn_global_lock_r and then vorn_logger_lock. "LOGGER.OPEN"
// only reopens the current log file (an empty body or that file's own name).
std::string logger_command(const std::string& subj, const std::string& body);

}  // namespace Detail
}  // namespace vorn
