// vorn_RT_Properties: the record library's process-wide property store and
// its thin logging interface, reached through the static operations of JQW,
// and the library banner hxqrt_label.
//
// Owns: nothing per call; the store is one process-wide RT_GlobalState
// (private header), created on the first property operation and never
// destroyed. Threads: any thread; property operations are serialised by the
// store's own mutex (a leaf, created under vorn_global_lock); the log
// operations rely on the framework logger's locking. Must not: load
// properties or log from a log sink (the configuration reader and the log
// operations reach the logger). load_properties logs the reader's lines with
// the store's mutex held: a sink that runs on the logging thread must not call
// any property operation (it would wait for ever on that mutex).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

// The record library's log levels; each equals the framework level of the
// same name (vorn::LogLevel), so conversion keeps the number.
enum RT_LogLevel : uint32_t {
    RT_LOG_ALL = 0,
    RT_LOG_DEBUG = 1,
    RT_LOG_INFO = 2,
    RT_LOG_WARN = 3,
    RT_LOG_ERROR = 4,
    RT_LOG_PANIC = 5,
    RT_LOG_NONE = 6,
};

class JQW {
public:
    // Size of the buffer a caller hands to get_property: at most 255
    // characters of value and the terminating NUL.
    static constexpr size_t MAX_PROPERTY_SIZE = 256;

    // Copies the property's first value, or `default_value` (empty when null)
    // when the property is absent or has no value, into `value` (at least
    // MAX_PROPERTY_SIZE bytes, filled up with NULs, byte 255 always NUL).
    // Returns the value's length, at most 255; a longer value is cut to its
    // first 255 characters without a log line.
    static size_t get_property(const char* name, char* value, const char* default_value);
    // Sets the property to exactly one value; null stores an empty text.
    static void set_property(const char* name, const char* value);
    // Reads a path, "file:" or "http:" source into the store through the
    // configuration reader with variable expansion (%NAME%: a property, else
    // the environment). Without `append` the source replaces the whole store
    // once it is open. RT_E_NOT_FOUND for any failure of the reader (the
    // store is unchanged when the source cannot be opened; "reg" always
    // fails), else RT_NO_ERROR.
    static rt_errno load_properties(const char* uri, bool append);

    // Opens the framework log ("stderr" and "stdout" select those streams;
    // without append an old file moves to its name with ".old") and logs the
    // banner at INFO. RT_E_ACCESS when the log cannot be opened.
    static rt_errno log_open(const char* file_name, bool append);
    static void log_close();
    // Writes the first `len` bytes of `text` as one line at once, through the
    // logger's direct writer (dropped below the current level).
    static void log(RT_LogLevel level, const char* text, size_t len);
    // Sets the framework level and returns the previous one; above 6 changes
    // nothing.
    static RT_LogLevel log_level(RT_LogLevel level);
    // Sets the size at which the log file is rolled; returns the previous one.
    static size_t log_set_max(size_t size);

private:
    JQW() = delete;
};

// Hands one record (`len` bytes of `text`, the source file and line) to the
// framework logger: nothing below the current level, at once in the calling
// thread at RT_LOG_PANIC, queued for the writer otherwise.
void rt_log_p(RT_LogLevel level, const char* text, size_t len, const char* file, int line);

}  // namespace vorn

// The library banner, logged by JQW::log_open.
extern const char* hxqrt_label;
