// vorn_HttpHandler: the per-request handlers. HttpAsyncHandler: method
// dispatch, the 405 defaults, the loop-side writes and the deletion after
// the loop's pass. HttpHandler: the same as a worker-pool task whose writes
// are posted to the loop (DPC) and waited for under the handler's lock,
// completed and destroyed on the loop.
// Loop thread except HttpHandler::execute and what it calls (one worker).
// The handler's lock is a leaf: nothing is called while it is held. The
// loop thread never takes vorn_global_lock_r here: a handler finds its loop
// and service through its request (vorn_HttpContextLink.h), as a pool
// handler holding that lock may be waiting for the loop to write for it.
#include "vorn/server/vorn_HttpHandler.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "vorn/log/vorn_Logger.h"
#include "vorn/server/internal/vorn_HttpContextLink.h"
#include "vorn/server/internal/vorn_HttpReasons.h"
#include "vorn/server/internal/vorn_HttpServiceDetail.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

// ---- HttpAsyncHandler ----

HttpAsyncHandler::HttpAsyncHandler(const HttpContext& ctx)
    : HttpUrlHandler("deprecate"),
      m_context(ctx),
      m_deferred_delete_scheduled(false),
      m_loop(detail::context_loop(*ctx.impl())) {}

HttpAsyncHandler::~HttpAsyncHandler() {
    HttpContext::Impl* impl = m_context.impl();
    if (!impl->m_is_complete && !impl->m_is_cancelled)
        impl->send_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
    impl->m_handler = nullptr;
}

void HttpAsyncHandler::handle_cancel(HttpContext& ctx) {
    (void)ctx;
    on_cancel();
}

void HttpAsyncHandler::handle_request_header(HttpContext& ctx) {
    (void)ctx;
    on_request_header();
}

void HttpAsyncHandler::handle_request_body(HttpContext& ctx) {
    (void)ctx;
    on_request_body();
}

int HttpAsyncHandler::send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                                           HttpContext& ctx) {
    (void)ctx;
    return loop_send_header(rsp, status);
}

int HttpAsyncHandler::send_response_body(const void* data, std::size_t n, HttpContentStatus status,
                                         HttpContext& ctx) {
    (void)ctx;
    return loop_send_body(data, n, status);
}

int HttpAsyncHandler::loop_send_header(const HttpResponse2& rsp, HttpContentStatus status) {
    HttpContext::Impl* impl = m_context.impl();
    const int rc = impl->send_header(rsp, nullptr, 0, status);
    if (status != HTTPCONTENTSTATUS_CONTINUE) {
        deferred_delete();
    } else if (impl->m_is_complete) {
        VORN_ERROR(impl->m_req_key << " invalid complete flag, Handler will be deleted");
        deferred_delete();
    }
    return rc;
}

int HttpAsyncHandler::loop_send_body(const void* data, std::size_t n, HttpContentStatus status) {
    HttpContext::Impl* impl = m_context.impl();
    const int rc = impl->send_body(data, n, status);
    if (status != HTTPCONTENTSTATUS_CONTINUE) {
        deferred_delete();
    } else if (impl->m_is_complete) {
        VORN_ERROR(impl->m_req_key << " invalid complete flag, Handler will be deleted");
        deferred_delete();
    }
    return rc;
}

void HttpAsyncHandler::on_request_header() {
    const HttpBody& body = m_context.request().body();
    body.wait();
    if (body.status() == HTTPCONTENTSTATUS_COMPLETE) on_request();
}

void HttpAsyncHandler::on_request_body() {
    const HttpBody& body = m_context.request().body();
    body.wait();
    const HttpContentStatus status = body.status();
    if (status == HTTPCONTENTSTATUS_COMPLETE)
        on_request();
    else if (status == HTTPCONTENTSTATUS_ERROR)
        deferred_delete();
}

void HttpAsyncHandler::on_request() {
    switch (m_context.request().method()) {
        case HTTPMETHOD_GET:
            on_get();
            break;
        case HTTPMETHOD_POST:
            on_post();
            break;
        case HTTPMETHOD_HEAD:
            on_head();
            break;
        case HTTPMETHOD_DELETE:
            on_delete();
            break;
        case HTTPMETHOD_OPTIONS:
            on_options();
            break;
        case HTTPMETHOD_PUT:
            on_put();
            break;
        case HTTPMETHOD_TRACE:
            on_trace();
            break;
        default:
            m_context.send_error(HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
            break;
    }
}

void HttpAsyncHandler::on_cancel() { deferred_delete(); }

// The default on_query answers 405, so calling it is the same as answering
// 405 here when a subclass leaves it alone.
void HttpAsyncHandler::on_get() { on_query(); }

void HttpAsyncHandler::on_post() {
    HttpRequest2& req = m_context.request();
    if (!req.header().has_value_lower("content-type", "application/x-www-form-urlencoded")) {
        m_context.send_error(HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
        return;
    }
    req.process_body_into_query_map();
    on_query();
}

void HttpAsyncHandler::on_put() {
    m_context.send_error(HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpAsyncHandler::on_delete() {
    m_context.send_error(HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpAsyncHandler::on_head() {
    m_context.send_error(HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpAsyncHandler::on_options() {
    m_context.send_error(HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpAsyncHandler::on_trace() {
    m_context.send_error(HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}
void HttpAsyncHandler::on_query() {
    m_context.send_error(HTTPSTATUS_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_REASON);
}

// Demangled once per class and kept for the process: log lines name the
// class as it is written in the source.
const char* HttpAsyncHandler::name() {
    static std::mutex lock;
    static std::map<std::type_index, std::string> names;
    const std::type_info& type = typeid(*this);
    std::lock_guard<std::mutex> guard(lock);
    auto it = names.find(type);
    if (it == names.end()) {
        const char* mangled = type.name();
        if (*mangled == '*') ++mangled;
        int status = 0;
        char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        it = names.emplace(type, status == 0 && plain != nullptr ? plain : mangled).first;
        std::free(plain);
    }
    return it->second.c_str();
}

bool HttpAsyncHandler::is_async() { return true; }

void HttpAsyncHandler::deferred_delete() {
    if (m_deferred_delete_scheduled) {
        VORN_WARN(m_context.request_key()
                  << " HttpAsyncHandler::deferred_delete(): handler "
                  << static_cast<const void*>(this) << " already scheduled for deferred delete");
        return;
    }
    m_deferred_delete_scheduled = true;
    m_loop->deferred_delete(this, "HttpHandler", __FILE__, __LINE__);
}

HttpService* HttpAsyncHandler::service() const {
    return detail::context_service(*m_context.impl());
}

// ---- HttpHandler ----

HttpHandler::HttpHandler(const HttpContext& ctx)
    : HttpAsyncHandler(ctx),
      apc(m_loop->get_apc_scheduler()),
      m_worker_writes(WROTE_NOTHING),
      m_cancelled(false) {
    m_context.request().body().attach_lock(&m_lock);
}

HttpHandler::~HttpHandler() { m_context.request().body().attach_lock(nullptr); }

int HttpHandler::send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                                      HttpContext& ctx) {
    (void)ctx;
    DPC dpc = {this, &rsp, nullptr, status, 0, false, -1};
    return post_and_wait(dpc, &HttpHandler::send_header_dpc);
}

int HttpHandler::send_response_body(const void* data, std::size_t n, HttpContentStatus status,
                                    HttpContext& ctx) {
    (void)ctx;
    DPC dpc = {this, nullptr, data, status, n, false, -1};
    return post_and_wait(dpc, &HttpHandler::send_body_dpc);
}

int HttpHandler::post_and_wait(DPC& dpc, Selector2::DeferredCB cb) {
    // On the loop itself (a framework answer in the handler's place) the
    // write is done at once: waiting would block the loop on itself.
    const sys_thread_id_t owner = m_loop->get_thread_owner();
    if (owner != 0 && pthread_equal(owner, pthread_self())) {
        cb(m_loop, &dpc);
        return dpc.rtn_code;
    }
    m_worker_writes = dpc.status == HTTPCONTENTSTATUS_CONTINUE ? WROTE_PART : WROTE_FINAL;
    // The connection is gone, or the loop will not run the write: nothing
    // would ever answer the wait.
    const bool cancelled = m_cancelled.load(std::memory_order_acquire);
    if (cancelled || m_loop->post_deferred_call(cb, &dpc) != 0) {
        const char* what = cb == &HttpHandler::send_header_dpc ? "send_header()" : "send_body()";
        VORN_WARN(m_context.request_key() << " " << what
                                          << (cancelled ? " after connection was closed."
                                                        : " while the event loop is closing."));
        return SYS_ERROR_ECLOSED;
    }
    ScopedLock<ConditionLock> guard(m_lock);
    while (!dpc.complete) guard.wait();
    return dpc.rtn_code;
}

void HttpHandler::finish_dpc(Selector2* selector, DPC* dpc, bool header) {
    HttpHandler* h = dpc->handler;
    int rc = SYS_ERROR_ECLOSED;
    if (selector == nullptr || !selector->is_closing())
        rc = header ? h->loop_send_header(*dpc->rsp, dpc->status)
                    : h->loop_send_body(dpc->data, dpc->size, dpc->status);
    {
        ScopedLock<ConditionLock> guard(h->m_lock);
        dpc->rtn_code = rc;
        dpc->complete = true;
    }
    // Signalled after the lock is released, so the woken worker does not
    // run only to block on the lock the loop still holds. The lock is the
    // handler's, which only this (the loop) thread deletes.
    h->m_lock.broadcast();
}

void HttpHandler::send_header_dpc(Selector2* selector, void* closure) {
    finish_dpc(selector, static_cast<DPC*>(closure), true);
}

void HttpHandler::send_body_dpc(Selector2* selector, void* closure) {
    finish_dpc(selector, static_cast<DPC*>(closure), false);
}

void HttpHandler::on_request_header() { on_request(); }

void HttpHandler::on_cancel() {
    // Before destroy: a queued task is deleted by it.
    m_cancelled.store(true, std::memory_order_release);
    apc::destroy();
}

bool HttpHandler::is_async() { return false; }

void HttpHandler::deferred_delete() {}

void HttpHandler::execute() {
    // The thread's current request through the process's slot, not through
    // the service: looking the service up takes vorn_global_lock_r, which a
    // thread waiting for this pool (its shutdown, or the loop's deletion)
    // may hold. The task itself takes no lock but the handler's own.
    detail::set_thread_request(&m_context);
    std::string failure;
    try {
        on_request_header();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    detail::clear_thread_request();
    // Reported outside the thread's current request: the line names the key
    // itself, as the loop's lines do.
    if (!failure.empty()) worker_failed(failure.c_str());
}

void HttpHandler::worker_failed(const char* what) {
    VORN_ERROR(m_context.request_key() << " handler " << name() << " threw: " << what);
    if (m_worker_writes == WROTE_NOTHING) {
        m_context.response()
            .status(HTTPSTATUS_INTERNAL_SERVER_ERROR)
            .reason("Service can't respond");
        m_context.send_response();
    } else if (m_worker_writes == WROTE_PART) {
        m_context.send_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
    }
}

void HttpHandler::complete() {
    HttpContext::Impl* impl = m_context.impl();
    if (!impl->m_header_sent)
        impl->send_header(impl->m_rsp, nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
    apc::destroy();
}

void HttpHandler::destruct() { delete this; }

std::string HttpHandler::grouping() const {
    const HttpRequest2& req = m_context.request();
    std::string group = req.principal().user();
    if (!group.empty()) return group;
    std::string serial;
    req.header().get_lower("x-tarn-username", &group);
    if (req.header().get_lower("x-tarn-serial", &serial) && !serial.empty()) group += "-" + serial;
    return group.empty() ? req.url().path() : group;
}

}  // namespace vorn
