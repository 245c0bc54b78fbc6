// A hook for the inactivity monitors' tests: a function that a connection
// calls between looking its selector's monitor up and adding itself to it or
// removing itself from it, so that a test can hold it there while another
// thread (the exit clean-up) goes on. Null (nothing called) unless a test
// sets it. Framework-internal: only the monitors and their tests use it.
#pragma once

#include <atomic>

namespace vorn {
namespace inactivity_monitor {

extern std::atomic<void (*)()> g_between_lookup_and_change;

}  // namespace inactivity_monitor
}  // namespace vorn
