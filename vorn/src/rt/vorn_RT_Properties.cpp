// vorn_RT_Properties: the record library's property store (one process-wide
// RT_GlobalState in static storage), its log hooks and the library banner.
//
// Owns: the state, created on the first property operation under
// vorn_global_lock and never destroyed, so a late caller at exit still finds
// it. Threads: any; property operations hold the state's mutex, a leaf.
// Must not: log while that mutex is held, or show a property's value in a
// log line.
#include "vorn/rt/vorn_RT_Properties.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_PropertiesState.h"
#include "vorn/sys/vorn_sys_mutex.h"

const char* hxqrt_label =
    "@(#) release hxqrt library version 2.1.6 Build 1 built Apr 27 2020 @ 17:29:24 by build";

namespace vorn {

namespace {

// Static storage of the one state; g_rt_state points to it once it is built.
alignas(RT_GlobalState) unsigned char g_rt_state_storage[sizeof(RT_GlobalState)];
std::atomic<RT_GlobalState*> g_rt_state{nullptr};

// Longest value a caller's buffer holds.
constexpr size_t kRtMaxPropertyValue = JQW::MAX_PROPERTY_SIZE - 1;

}  // namespace

RT_GlobalState& RT_GlobalState::instance() {
    RT_GlobalState* state = g_rt_state.load(std::memory_order_acquire);
    if (state != nullptr) return *state;
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock);
    state = g_rt_state.load(std::memory_order_relaxed);
    if (state == nullptr) {
        state = new (g_rt_state_storage) RT_GlobalState();
        g_rt_state.store(state, std::memory_order_release);
    }
    return *state;
}

size_t JQW::get_property(const char* name, char* value, const char* default_value) {
    std::string result = default_value != nullptr ? default_value : "";
    if (name != nullptr) {
        RT_GlobalState& state = RT_GlobalState::instance();
        ScopedLock<Lockable> guard(state);
        const std::vector<std::string>* values = state.cfg.values(name);
        if (values != nullptr && !values->empty()) result = values->front();
    }
    // A longer value is cut to its first 255 characters, silently.
    std::strncpy(value, result.c_str(), MAX_PROPERTY_SIZE);
    value[kRtMaxPropertyValue] = '\0';
    return result.size() > kRtMaxPropertyValue ? kRtMaxPropertyValue : result.size();
}

void JQW::set_property(const char* name, const char* value) {
    if (name == nullptr) return;
    RT_GlobalState& state = RT_GlobalState::instance();
    ScopedLock<Lockable> guard(state);
    state.cfg.set(name, std::string(value != nullptr ? value : ""));
}

rt_errno JQW::load_properties(const char* uri, bool append) {
    if (uri == nullptr) return RT_E_NOT_FOUND;
    RT_GlobalState& state = RT_GlobalState::instance();
    ScopedLock<Lockable> guard(state);
    return state.cfg.read(uri, append, true) == 0 ? RT_NO_ERROR : RT_E_NOT_FOUND;
}

rt_errno JQW::log_open(const char* file_name, bool append) {
    if (file_name == nullptr || Logger::open(file_name, append) != 0) return RT_E_ACCESS;
    VORN_INFO(hxqrt_label);
    return RT_NO_ERROR;
}

void JQW::log_close() { Logger::close(); }

void JQW::log(RT_LogLevel level, const char* text, size_t len) {
    if (text == nullptr) len = 0;
    const int precision = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    Logger::log(static_cast<LogLevel>(level), "%.*s", precision, text != nullptr ? text : "");
}

RT_LogLevel JQW::log_level(RT_LogLevel level) {
    return static_cast<RT_LogLevel>(Logger::log_level(static_cast<LogLevel>(level)));
}

size_t JQW::log_set_max(size_t size) { return Logger::set_max_size(size); }

void rt_log_p(RT_LogLevel level, const char* text, size_t len, const char* file, int line) {
    if (!Logger::pass_minimum_log_setting_p(static_cast<LogLevel>(level))) return;
    const Logger::Message record(text != nullptr ? std::string(text, len) : std::string(),
                                 static_cast<LogLevel>(level), file != nullptr ? file : "", line);
    if (level == RT_LOG_PANIC)
        Logger::log_now_p(record);
    else
        Logger::log_async_p(record);
}

}  // namespace vorn
