// The framework library's C hooks and version banner (see vorn_LibHooks.h).
// No state beyond the banner pointer; callable from any thread; touches no
// other part of the framework (the assertion hook bypasses the logger).
#include "vorn/proc/vorn_LibHooks.h"

#include <cstdio>
#include <cstdlib>

extern "C" {

const char* vorn_label = "@(#)libquillora vorn framework 1.0.0";

int vorn_initialize(void) { return 0; }

int vorn_cleanup(void) { return 0; }

int vorn_checked_initialize(void) { return 0; }

int vorn_abort_on_err(int err, const char* file, int lineno) {
    if (err == 0) return 0;
    fprintf(stderr, "PANIC: Err:%i File: %s Line: %i\n", err, file, lineno);
    fflush(stderr);
    abort();
}

}  // extern "C"
