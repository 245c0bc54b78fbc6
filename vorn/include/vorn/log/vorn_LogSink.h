// Where the logger hands its records: the sink interface.
//
// Owns: nothing. A sink is its owner's object; the logger only holds a
// pointer to the one installed with Logger::set_sink and never destroys it.
// The framework's own sinks are the default file sink (log_write_default) and
// the function installed with Logger::set_log_sink; Logger::set_log_sink hands
// back a replaced object as a function bound to it.
// Threads: write() runs on the writer thread "vorn_Logger" for queued records,
// and on the logging thread itself for PANIC records and whenever no writer
// runs, so calls may overlap; a sink guards what it shares. The writer thread
// holds no lock during the call, but a record delivered on the logging thread
// may come with any lock that thread holds: the logger's own settings (the
// debug setters, the bus commands, opening and closing the log) log their
// lines with vorn_logger_lock held, and a caller may hold vorn_global_lock_r.
// A sink therefore must not wait for another thread that may need either
// lock, nor call Logger::close on the writer thread or under vorn_logger_lock
// (close waits for the writer thread, whose sink may need that lock). On the
// writer thread a sink must not take vorn_global_lock_r either: close waits
// for the writer's last records while its caller holds that lock. Nor may a
// sink call the record library's property operations (JQW::get_property and
// the others) on the logging thread: JQW::load_properties logs the
// configuration reader's lines with the property store's mutex held, so such
// a sink waits for ever on that mutex.
// Must not: keep the records pointer after write() returns. A record a sink
// logs itself comes back to it.
#pragma once

#include <cstddef>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

class LogSink {
public:
    // Receives `count` consecutive records in the order they were handed over;
    // `count` may be 0 (the writer thread delivers empty batches).
    virtual void write(const Logger::Message* records, size_t count) = 0;

protected:
    LogSink() = default;
    LogSink(const LogSink&) = default;
    LogSink& operator=(const LogSink&) = default;
    // Not virtual: the logger never destroys a sink. Trivial, so that a sink
    // with a constant initializer is ready before any constructor of the
    // process runs and is still there after the last destructor.
    ~LogSink() = default;
};

}  // namespace vorn
