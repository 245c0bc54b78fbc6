// Framework-internal access to the logger's state, for the parts of the
// logger that live in other units (settings, opening and closing, rate-limited
// statements) and for tests. Not for applications.
//
// Lock order: vorn_global_lock_r, then vorn_logger_lock, then the writer
// queue's lock (a leaf, never visible here).
#pragma once

#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

// Recursive and statically initialised: usable before any constructor runs
// and after the last destructor. Guards the output settings, the debug filters
// and the statement counts.
extern sys_mutex_t vorn_logger_lock;

namespace Detail {

// Selects the log destination. "stderr" and "stdout" select that standard
// stream; any other name is opened as the log file, for appending with
// `append`, else after the previous file was moved aside to its ".old" name.
// Only a file is moved aside; a directory or device under the name stays.
// Stores `append`. On failure (logged at ERROR) the old file is moved back,
// standard error stays the stream, and errno (-1 when 0) is returned; else 0.
int logger_set_destination(const std::string& file_name, bool append);

// Closes a log file; standard error becomes the stream and the names are
// forgotten.
void logger_close_destination();

// The stored log file name; empty while a standard stream is used.
std::string logger_file_name();
// Where lines go now: "stderr" when no stream is set or the stream is
// standard error (a roll that could not reopen its file included, and a log
// whose name is busy until it opens again), "stdout"
// for standard output, else the file name.
std::string logger_destination_name();
// The append flag of the last destination.
bool logger_append();

// Whether a writer thread is started (LOGGER_ASYNC); on by default.
bool logger_async();
void logger_set_async(bool on);

// Starts the writer thread "vorn_Logger" unless one runs. Returns 0, or the
// thread-creation error (then logged at ERROR, and records stay synchronous).
int logger_start_writer();
// Stops and joins the writer; records from now on are written synchronously.
// Records still queued are written out before the thread ends. With
// `wait_ms` 0 or more, waits at most that long, then lets the thread go
// (detached) with what it has not written yet.
void logger_stop_writer(int wait_ms = -1);
bool logger_writer_running();

// Frees every subject filter and filter description and disables all debug
// categories.
void logger_reset_debug();

// Runs a debug text command ("CLEAR", "PRINT", "[DEBUG] [category [filter]]"),
// already upper-cased, and returns the reply. The caller holds vorn_logger_lock.
std::string change_debug(const std::string& body);

}  // namespace Detail
}  // namespace vorn
