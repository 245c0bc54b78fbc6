// vorn_HttpContextLink (private): the link from a request context to the
// connection that holds its request, as the loop thread cuts it and other
// threads read it. A worker may ask for the peer while the loop ends the
// request and destroys the connection; the cut and that read share one
// process-wide lock, held only around a pointer store or a copy of the
// peer's name (no call out, so any caller's locks may be held).
#pragma once

#include "vorn/server/vorn_HttpContext.h"

namespace vorn {
namespace detail {

// Loop thread: the connection no longer holds the request; after this no
// thread reads the connection through the context.
void detach_context_connection(HttpContext::Impl& impl);

}  // namespace detail
}  // namespace vorn
