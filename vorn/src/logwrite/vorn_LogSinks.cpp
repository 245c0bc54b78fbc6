// The sink word's installers, set_sink and set_log_sink, and what they hand
// back: the fixed objects that stand for functions and the fixed functions
// that stand for objects, each bound for good to the first function or object
// it stood for (64 of each).
//
// Owns: those objects and functions and their binding slots.
// Threads: any thread that installs a sink; deliveries (vorn_Logger.cpp) read
// the sink word on every thread. Everything here is lock-free.
// Must not: take a lock: an installer may hold a lock that a sink takes.
#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include "vorn/log/vorn_LogSink.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerState.h"

namespace vorn {

using Detail::g_log_state;

namespace {

// The sinks behind set_log_sink: one object per function, bound for good to
// the first function installed through it, so that what set_sink hands back
// for a function installs that same function again. Past the last slot one
// shared object serves every further function, replaced in place (a delivery
// that already holds it calls either the old function or the new one).
class LogFunctionSink final : public LogSink {
public:
    constexpr LogFunctionSink() : m_fn(nullptr) {}
    void write(const Logger::Message* records, size_t count) override {
        m_fn.load(std::memory_order_acquire)(records, count);
    }
    Logger::LoggingFunction get() const { return m_fn.load(std::memory_order_acquire); }
    Logger::LoggingFunction exchange(Logger::LoggingFunction fn) {
        return m_fn.exchange(fn, std::memory_order_acq_rel);
    }
    // Binds a free object to `fn`; true when it is (now or already) `fn`'s.
    bool bind(Logger::LoggingFunction fn) {
        Logger::LoggingFunction bound = nullptr;
        return m_fn.compare_exchange_strong(bound, fn, std::memory_order_acq_rel) || bound == fn;
    }

private:
    std::atomic<Logger::LoggingFunction> m_fn;
};
constexpr size_t kFunctionSinkSlots = 64;
LogFunctionSink s_function_sinks[kFunctionSinkSlots];
LogFunctionSink s_shared_function_sink;

// The object bound to `fn` (slots fill in order and are never freed, so a
// bound one is found before any free one); null once every slot is another's.
LogFunctionSink* bound_function_sink(Logger::LoggingFunction fn) {
    for (LogFunctionSink& sink : s_function_sinks)
        if (sink.bind(fn)) return &sink;
    return nullptr;
}

LogFunctionSink* as_bound_function_sink(LogSink* sink) {
    for (LogFunctionSink& bound : s_function_sinks)
        if (sink == &bound) return &bound;
    return nullptr;
}

// Functions that stand for objects installed with set_sink, so that
// set_log_sink can hand back any sink it replaces as a function: the
// function of slot I delivers to the object bound to slot I. A slot, once
// bound, stays bound to its object's address for the life of the process, so
// a function handed out keeps naming its object. Binding is lock-free, like
// the swaps themselves.
constexpr size_t kObjectSinkSlots = 64;
std::atomic<LogSink*> s_object_sinks[kObjectSinkSlots];

template <size_t I>
void object_sink_function(const Logger::Message* records, size_t count) {
    s_object_sinks[I].load(std::memory_order_acquire)->write(records, count);
}

template <size_t... I>
constexpr std::array<Logger::LoggingFunction, sizeof...(I)> object_sink_functions(
    std::index_sequence<I...>) {
    return {{&object_sink_function<I>...}};
}
constexpr std::array<Logger::LoggingFunction, kObjectSinkSlots> s_object_sink_functions =
    object_sink_functions(std::make_index_sequence<kObjectSinkSlots>());

// The function bound to `sink`, binding the first free slot on first use
// (slots fill in order and are never freed, so a bound object is found
// before any free slot); null once every slot is bound to another object.
Logger::LoggingFunction function_for_object(LogSink* sink) {
    for (size_t i = 0; i < kObjectSinkSlots; ++i) {
        LogSink* bound = nullptr;
        if (s_object_sinks[i].compare_exchange_strong(bound, sink, std::memory_order_acq_rel) ||
            bound == sink)
            return s_object_sink_functions[i];
    }
    return nullptr;
}

// The object a function of function_for_object stands for, or null.
LogSink* object_for_function(Logger::LoggingFunction fn) {
    for (size_t i = 0; i < kObjectSinkSlots; ++i)
        if (s_object_sink_functions[i] == fn)
            return s_object_sinks[i].load(std::memory_order_acquire);
    return nullptr;
}

}  // namespace

// The sink reference is one word, swapped atomically without any lock: an
// installer may hold a lock that a sink takes, while a record is delivered
// under vorn_logger_lock on another thread.
LogSink* Logger::set_sink(LogSink* sink) {
    if (sink == nullptr) sink = &Detail::g_log_file_sink;
    return g_log_state.sink.exchange(sink, std::memory_order_acq_rel);
}

// Lock-free like set_sink: the sink word is swapped once, so a delivery
// calls the old sink or the new. What it returns, called, delivers to the sink it replaced and,
// passed back, installs exactly that sink again.
Logger::LoggingFunction Logger::set_log_sink(LoggingFunction sink) {
    LogSink* installed;
    LoggingFunction shared_prev = nullptr;
    bool shared_swapped = false;
    LogSink* object = sink != nullptr ? object_for_function(sink) : nullptr;
    if (object != nullptr) {
        // A function standing for an object: the object itself goes back.
        installed = object;
    } else if (sink == nullptr || sink == log_write_default) {
        // A null function would crash the next delivery: it selects the
        // default file sink, as set_sink(nullptr) does.
        installed = &Detail::g_log_file_sink;
    } else {
        installed = bound_function_sink(sink);
        if (installed == nullptr) {
            shared_prev = s_shared_function_sink.exchange(sink);
            shared_swapped = true;
            installed = &s_shared_function_sink;
        }
    }
    LogSink* prev = g_log_state.sink.exchange(installed, std::memory_order_acq_rel);
    if (prev == &s_shared_function_sink)
        return shared_swapped ? shared_prev : s_shared_function_sink.get();
    if (LogFunctionSink* bound = as_bound_function_sink(prev)) return bound->get();
    if (prev == &Detail::g_log_file_sink) return log_write_default;
    return function_for_object(prev);
}

}  // namespace vorn
