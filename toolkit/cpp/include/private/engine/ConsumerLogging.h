// ConsumerLogging: the consumer's process-wide logging operations on the
// framework logger: the log file, verbose logging and the application's
// logging callback, installed as the framework's log sink. s_lock guards
// the callback, the saved default sink and the swapping of the sink; the
// sink calls the callback after releasing it, on whichever thread the
// framework delivers records. A forked child finds s_lock free (ForkMutex).
#pragma once

#include <cstddef>
#include <string>

#include "Error.h"
#include "ZQConsumer.h"
#include "private/timers/ForkMutex.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

class ConsumerLogging {
public:
    // Opens the framework's log file; on failure ZQ_E_ACCESS "Error <n>:
    // Unable to open log at <filename>".
    static Error log_open(const std::string& filename, bool append);
    static void log_close();
    // DEB_APP, then DEB_TRACE.
    static void enable_verbose_logging();
    // Every debug category off.
    static void disable_verbose_logging();

    // Stores the callback; a non-null one installs vorn_logging_callback as
    // the framework's sink with set_log_sink (the sink found at the first
    // installation, of any kind, is kept as the function set_log_sink hands
    // back for it), null puts that first sink back (nothing when none was
    // replaced).
    static void set_logging_callback(ZQConsumer::LoggingCallback callback);
    static ZQConsumer::LoggingCallback get_logging_callback();
    // The sink: one callback call per batch with copies of the records.
    static void vorn_logging_callback(const vorn::Logger::Message* records, size_t count);

private:
    // Never destroyed: a consumer left running at exit still logs.
    static ForkMutex& s_lock;
    static ZQConsumer::LoggingCallback s_logging_callback;
    static vorn::Logger::LoggingFunction s_default_callback;
};

}  // namespace Quillora
}  // namespace Tervane
