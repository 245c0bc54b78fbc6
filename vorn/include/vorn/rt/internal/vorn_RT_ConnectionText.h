// vorn_RT_ConnectionText (private): the text helpers of the connection
// addressing. Stateless; any thread.
#pragma once

#include <string>

namespace vorn {

// The text as it may be logged: a password in its authority replaced by
// "***" ("hxqrt://user:***@host", "user:***@host"), in every entry of a
// '|' list ("u1:***@a|u2:***@b").
std::string mask_connection_text(const std::string& text);

}  // namespace vorn
