// vorn_RT_ConnectionText (private): the text helpers of the connection
// addressing. Stateless; any thread.
#pragma once

#include <string>

namespace vorn {

// "hxqrt://" put in front unless the text starts with it (case-sensitive),
// and every '+' written as "%2B" so that it survives the URL decoding.
std::string make_url_from_connection(const std::string& text);

// The text as it may be logged: a password in its authority replaced by
// "***" ("hxqrt://user:***@host", "user:***@host"), in every entry of a
// '|' list ("u1:***@a|u2:***@b").
std::string mask_connection_text(const std::string& text);

}  // namespace vorn
