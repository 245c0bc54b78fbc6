// A hook for the bus's tests: a function that every thread-safe delivery
// thread calls first, before it reads whether its subscription is still
// live, so that a test can hold a delivery there until its subscription has
// ended. Null (nothing called) unless a test sets it. Framework-internal:
// only the bus and its tests use it.
#pragma once

#include <atomic>

namespace vorn {
namespace postoffice {

extern std::atomic<void (*)()> g_before_delivery_live_check;

}  // namespace postoffice
}  // namespace vorn
