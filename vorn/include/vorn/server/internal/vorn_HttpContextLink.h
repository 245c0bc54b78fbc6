// vorn_HttpContextLink (private): the link from a request context to the
// connection that holds its request, as the loop thread cuts it and other
// threads read it. A worker may ask for the peer while the loop ends the
// request and destroys the connection; the cut and that read share one
// process-wide lock, held only around a pointer store or a copy of the
// peer's name (no call out, so any caller's locks may be held).
//
// Also where a request finds its service and loop without
// vorn_global_lock_r: the loop thread builds contexts and handlers and
// deletes handlers, and must not wait for a holder of that lock (a pool
// handler may hold it while its answer waits for this very loop).
#pragma once

#include "vorn/server/vorn_HttpContext.h"

namespace vorn {

class HttpService;
class Selector2;

namespace detail {

// The process's service when it is an HTTP service, else null, read without
// vorn_global_lock_r (the service is set at its construction and cleared as
// its destructor ends).
HttpService* process_http_service();

// The request's service: its connection's while the connection holds the
// request, else the process's (as above). Any thread; takes the link's lock.
HttpService* context_service(const HttpContext::Impl& impl);

// The loop the request's handlers answer on: its service's (as above);
// without one, the default loop (a handler made outside a service: only then
// is vorn_global_lock_r taken, to make that loop).
Selector2* context_loop(const HttpContext::Impl& impl);

// Loop thread: the connection no longer holds the request; after this no
// thread reads the connection through the context.
void detach_context_connection(HttpContext::Impl& impl);

}  // namespace detail
}  // namespace vorn
