// vorn_Env: the framework's environment readers. The first call snapshots the
// process environment; later calls answer from the snapshot (changes made to
// the environment afterwards are not seen). A name not present exactly is
// found ignoring case. After the exit clean-up has freed the snapshot, calls
// read the live environment with the same rule. Safe from any thread; the
// cache's mutex is a leaf lock.
#pragma once

#include <string>

namespace vorn {

// The value, or "" when the name is not set (a set, empty value counts as set).
std::string getenv(const char* name);
// The value, or `defval` when the name is not set.
std::string getenv(const char* name, const char* defval);
std::string getenv(const char* name, const std::string& defval);
// The value read with strtol in base 10 and truncated to int, or `defval` when
// the name is not set; a set value that holds no number gives 0.
int getenv_int(const char* name, int defval);

}  // namespace vorn
