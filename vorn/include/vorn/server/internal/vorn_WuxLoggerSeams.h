// vorn_WuxLoggerSeams (private): the seam tests use to shorten the time bound
// of the log shipper's http attempts. Not for programs. Callable from any
// thread; it takes effect at the next attempt.
#pragma once

namespace vorn {
namespace detail {

// The longest wait, in milliseconds, for one http attempt's answer; 0 puts
// back the request's connect and request time-outs together (35 s).
void wux_set_attempt_limit_ms(unsigned ms);

}  // namespace detail
}  // namespace vorn
