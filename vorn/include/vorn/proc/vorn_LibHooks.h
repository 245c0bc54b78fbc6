// The framework library's C interface: life-cycle hooks, an assertion hook
// and the version banner. Unmangled names for programs that load the library
// from C. Every facility of the framework sets itself up on first use and
// cleans up at exit, so the life-cycle hooks have nothing to do and may be
// called in any order, any number of times, from any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The library's version banner; "@(#)" marks it for what-string tools. The
// logger writes it when a log is opened; null is allowed.
extern const char* vorn_label;

// Do nothing; return 0.
int vorn_initialize(void);
int vorn_cleanup(void);
int vorn_checked_initialize(void);

// Returns 0 when `err` is 0. Otherwise writes "PANIC: Err:<err> File: <file>
// Line: <lineno>" to standard error and aborts the process.
int vorn_abort_on_err(int err, const char* file, int lineno);

#ifdef __cplusplus
}
#endif
