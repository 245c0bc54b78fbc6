// The end-to-end benchmarks' check of one C-interface call: true when it was
// made and its error handle holds no error; otherwise the failure goes to
// standard error. Used on the benchmark's own thread; no state.
#pragma once

#include <cstdio>

#include "quillora/quillora.h"

inline bool ok(const char* what, bool called, const ErrorHandle* e) {
    bool none = false;
    if (called && Error_NoError(e, &none) && none) return true;
    const char* text = "not called";
    if (called) Error_get_description(e, &text);
    std::fprintf(stderr, "%s failed: %s\n", what, text);
    return false;
}
