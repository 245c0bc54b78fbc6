// vorn_HttpReasons (private): reason phrases the server's handlers answer
// with, shared by the service-wide and the per-URL handler. No state.
#pragma once

namespace vorn {

// 405, for a method the handler does not take.
inline constexpr char METHOD_NOT_ALLOWED_REASON[] = "METHOD NOT ALLOWED";

}  // namespace vorn
