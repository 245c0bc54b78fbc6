// The consumer's logging operations and its framework log sink.
#include "private/engine/ConsumerLogging.h"

#include <vector>

#include "private/values/LogMessageImpl.h"

namespace Tervane {
namespace Quillora {

ForkMutex& ConsumerLogging::s_lock = *new ForkMutex();
ZQConsumer::LoggingCallback ConsumerLogging::s_logging_callback = nullptr;
vorn::Logger::LoggingFunction ConsumerLogging::s_default_callback = nullptr;

Error ConsumerLogging::log_open(const std::string& filename, bool append) {
    int rc = vorn::Logger::open(filename, append);
    if (rc == 0) return Error::NoError;
    return Error(Error::ZQ_E_ACCESS,
                 "Error " + std::to_string(rc) + ": Unable to open log at " + filename);
}

void ConsumerLogging::log_close() { vorn::Logger::close(); }

void ConsumerLogging::enable_verbose_logging() {
    vorn::Logger::set_debug(vorn::DEB_APP);
    vorn::Logger::set_debug(vorn::DEB_TRACE);
}

void ConsumerLogging::disable_verbose_logging() { vorn::Logger::clear_debug(); }

// The logger swaps its sink without any lock, so s_lock is held around no
// wait: a record delivered on another thread under vorn_logger_lock reaches
// the sink, which takes s_lock, while this runs. The sink replaced, of
// whatever kind (the default file sink, a function, an application's object),
// comes back from set_log_sink as a function that reinstalls exactly it.
void ConsumerLogging::set_logging_callback(ZQConsumer::LoggingCallback callback) {
    std::lock_guard<ForkMutex> lock(s_lock);
    s_logging_callback = callback;
    if (callback) {
        vorn::Logger::LoggingFunction previous = vorn::Logger::set_log_sink(&vorn_logging_callback);
        if (!s_default_callback && previous != &vorn_logging_callback)
            s_default_callback = previous;
    } else if (s_default_callback) {
        vorn::Logger::set_log_sink(s_default_callback);
    }
}

ZQConsumer::LoggingCallback ConsumerLogging::get_logging_callback() {
    std::lock_guard<ForkMutex> lock(s_lock);
    return s_logging_callback;
}

void ConsumerLogging::vorn_logging_callback(const vorn::Logger::Message* records, size_t count) {
    std::vector<LogMessage> messages(count);
    for (size_t i = 0; i < count; ++i) LogMessageImpl::copy_values(messages[i], records[i]);
    ZQConsumer::LoggingCallback callback = get_logging_callback();
    if (callback) callback(count ? messages.data() : nullptr, count);
}

}  // namespace Quillora
}  // namespace Tervane
