// vorn_HttpClient: the pooled blocking client. The caller's thread posts
// each step to the network thread and waits on m_lock until the task has
// run; the pool client's callbacks (network thread) copy the response in and
// wake the caller. The older-generation send_request forms run HttpClient3
// on the caller's thread instead. Never holds m_lock while appending to the
// streamed body (the body takes that lock itself). In a forked child, m_lock
// is made anew at the first call, and a pool client the parent made is let
// go on the caller's thread, untouched.
#include "vorn/http/vorn_HttpClient.h"

#include <pthread.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <new>
#include <vector>

#include "vorn/http/internal/vorn_NetThreadCheck.h"
#include "vorn/http/vorn_HttpClient3.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

HttpClient::DPC::~DPC() {
    // Only when the waiting thread is cancelled mid-wait: the network thread
    // may still use this record.
    while (!complete) {
        VORN_ERROR("thread cancellation detected in HttpClient thread: "
                   << static_cast<unsigned long>(pthread_self()));
        client->m_lock.wait();
    }
}

namespace {

// How long a destructor whose cancel could not be posted waits for the
// request's end before it tries again.
constexpr unsigned kCancelRetryMs = 10;

// A blocking call on the network thread would wait for a task (or an answer)
// that only this thread can run: refused there.
bool refused_on_network_thread(const char* call) {
    if (!net_thread_is_current()) return false;
    VORN_ERROR("HttpClient::" << call << "() called on the network thread: refused");
    return true;
}

}  // namespace

HttpClient::HttpClient()
    : m_async_client(nullptr), m_rsp_header_rcvd(false), m_fork_epoch(net_fork_epoch()) {}

void HttpClient::renew_lock_after_fork() {
    const unsigned epoch = net_fork_epoch();
    if (m_fork_epoch == epoch) return;
    // A thread of the parent (the network thread in a callback, a caller, a
    // body reader) may have held m_lock at the fork, or waited on it. No
    // thread of this process can be using it: the child's network thread
    // reaches this client only through a task it posts, later, and the body
    // no longer takes the lock its stream attached before the fork.
    m_lock.renew_after_fork();
    m_fork_epoch = epoch;
}

HttpClient::~HttpClient() {
    // The pool client calls this object back until the cancel has run or
    // the request has ended: a cancel that cannot be posted (an allocation
    // failed) is tried again, each time after a short wait for the request's
    // end, which drops the pool client (a final event, or the network
    // thread's stop). The caller may hold vorn_global_lock_r here: the
    // network thread's tasks and callbacks take only m_lock.
    for (;;) {
        try {
            cancel();
            break;
        } catch (const std::bad_alloc&) {
            // On the network thread the pool's own cancel failed part-way,
            // with m_lock held: nothing is left to wait for or try again.
            if (net_thread_is_current()) std::terminate();
            m_lock.lock();
            if (m_async_client != nullptr) m_lock.timedwait(kCancelRetryMs);
            m_lock.unlock();
        }
    }
    m_response.body().attach_lock(nullptr);
}

int HttpClient::run_task(void (*task)(NetThreadManager*, void*), DPC& dpc) {
    // m_lock is let go while posting: posting takes the manager lock, which
    // cleanup() holds while the network thread (a task, a pool callback or
    // the error of a stopped pool) may wait for m_lock. The task cannot
    // finish unseen: completion is set and checked under m_lock. The wait
    // below may be made with vorn_global_lock_r held by the caller: the
    // network thread's tasks and callbacks take only this client's m_lock.
    m_lock.unlock();
    int err;
    try {
        err = NetThreadManager::post_task_checked(task, &dpc);
    } catch (...) {
        // Not queued (an allocation failed): no task will complete the
        // record, and the caller's guard releases m_lock again.
        m_lock.lock();
        dpc.complete = true;
        throw;
    }
    m_lock.lock();
    if (err != 0) {
        dpc.complete = true;
        return err;
    }
    while (!dpc.complete) m_lock.wait();
    return dpc.rtn;
}

void HttpClient::finish_task(DPC* dpc, int rtn) {
    HttpClient* c = dpc->client;
    dpc->rtn = rtn;
    dpc->complete = true;
    c->m_lock.broadcast();
    c->m_lock.unlock();
}

void HttpClient::drop_client() {
    HttpConnectionPool::Client* c = m_async_client;
    m_async_client = nullptr;
    c->decrement_reference();
}

bool HttpClient::let_go_forgotten_client() {
    if (m_async_client == nullptr || !net_pool_client_forgotten(*m_async_client)) return false;
    // The forgotten pool keeps the client (and this object's reference):
    // its loop and sockets are the parent's, and no answer comes here. The
    // request ends as a cancelled one does.
    m_async_client = nullptr;
    // A body the parent's thread had finished (the fork came before it let
    // the pool client go) keeps its status; only an unfinished one fails.
    if (m_response.body().status() == HTTPCONTENTSTATUS_CONTINUE)
        m_response.body().status(HTTPCONTENTSTATUS_ERROR);
    m_lock.broadcast();
    return true;
}

int HttpClient::send_header(const Request& req, HttpContentStatus status) {
    renew_lock_after_fork();
    if (refused_on_network_thread("send_header")) {
        // As after any refused send_header, no request is left in progress
        // and no earlier answer is read back as this one's: response() and
        // try_response() return null. (On this thread cancel() waits for
        // nothing.)
        cancel();
        m_lock.lock();
        m_rsp_header_rcvd = false;
        m_lock.unlock();
        return EDEADLK;
    }
    // The guard is declared before the record: an exception unwinds the
    // record (completed) with m_lock held, then releases the lock.
    ScopedLock<ConditionLock> guard(m_lock);
    if (let_go_forgotten_client()) {
        m_rsp_header_rcvd = false;
        return ECANCELED;
    }
    DPC dpc(this, &req, status);
    return run_task(&HttpClient::send_header_dpc, dpc);
}

void HttpClient::send_header_dpc(NetThreadManager* mgr, void* closure) {
    DPC* dpc = static_cast<DPC*>(closure);
    HttpClient* c = dpc->client;
    c->m_lock.lock();
    if (c->m_async_client == nullptr)
        c->m_async_client =
            mgr->connection_pool().create_client(static_cast<HttpConnectionPool::Delegate*>(c));
    const int rtn =
        c->m_async_client->send_header(dpc->request->url().host(), *dpc->request, dpc->status);
    c->m_rsp_header_rcvd = false;
    if (rtn != 0) c->drop_client();
    finish_task(dpc, rtn);
}

int HttpClient::send_body(const void* body, size_t size, HttpContentStatus t) {
    renew_lock_after_fork();
    ScopedLock<ConditionLock> guard(m_lock);
    if (m_async_client == nullptr) {
        guard.unlock();
        VORN_ERROR("send_body() called with no request outstanding");
        return 22;
    }
    if (let_go_forgotten_client()) return ECANCELED;
    if (refused_on_network_thread("send_body")) return EDEADLK;
    DPC dpc(this, body, size, t);
    return run_task(&HttpClient::send_body_dpc, dpc);
}

void HttpClient::send_body_dpc(NetThreadManager* mgr, void* closure) {
    (void)mgr;
    DPC* dpc = static_cast<DPC*>(closure);
    HttpClient* c = dpc->client;
    c->m_lock.lock();
    const int rtn = c->m_async_client != nullptr
                        ? c->m_async_client->send_body(dpc->body, dpc->size, dpc->status)
                        : 0;
    finish_task(dpc, rtn);
}

void HttpClient::cancel() {
    renew_lock_after_fork();
    ScopedLock<ConditionLock> guard(m_lock);
    if (m_async_client == nullptr || let_go_forgotten_client()) return;
    DPC dpc(this);
    if (net_thread_is_current()) {
        // The pool is this thread's own: cancelled here, nothing to wait for
        // (the task takes m_lock itself and calls no delegate).
        guard.unlock();
        send_cancel_dpc(nullptr, &dpc);
        return;
    }
    run_task(&HttpClient::send_cancel_dpc, dpc);
}

void HttpClient::send_cancel_dpc(NetThreadManager* mgr, void* closure) {
    (void)mgr;
    DPC* dpc = static_cast<DPC*>(closure);
    HttpClient* c = dpc->client;
    c->m_lock.lock();
    if (c->m_async_client != nullptr) {
        c->m_async_client->cancel();
        c->m_response.body().status(HTTPCONTENTSTATUS_ERROR);
        c->drop_client();
    }
    finish_task(dpc, 0);
}

void HttpClient::on_header(HttpConnectionPool::Client& client, const HttpResponse2& rsp) {
    (void)client;
    m_lock.lock();
    m_response.body().attach_lock(nullptr);
    m_response = rsp;
    m_rsp_header_rcvd = true;
    if (rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE) {
        if (m_async_client != nullptr) drop_client();
    } else {
        attach_net_thread_lock(m_response.body(), &m_lock);
    }
    m_lock.broadcast();
    m_lock.unlock();
}

void HttpClient::on_body(HttpConnectionPool::Client& client, const char* data, size_t len,
                         HttpContentStatus status) {
    (void)client;
    // The streamed body takes m_lock itself and wakes its reader.
    m_response.body().append(data != nullptr ? data : "", len, status);
    m_lock.lock();
    if (status != HTTPCONTENTSTATUS_CONTINUE && m_async_client != nullptr) drop_client();
    m_lock.broadcast();
    m_lock.unlock();
}

HttpClient::Response* HttpClient::response() {
    renew_lock_after_fork();
    m_lock.lock();
    let_go_forgotten_client();
    for (;;) {
        if (m_rsp_header_rcvd) {
            m_lock.unlock();
            return &m_response;
        }
        if (m_async_client == nullptr) {
            m_lock.unlock();
            return nullptr;
        }
        if (refused_on_network_thread("response")) {
            m_lock.unlock();
            return nullptr;
        }
        m_lock.wait();
    }
}

HttpClient::Response* HttpClient::try_response(unsigned max_wait_ms) {
    renew_lock_after_fork();
    m_lock.lock();
    let_go_forgotten_client();
    if (!m_rsp_header_rcvd && m_async_client != nullptr && max_wait_ms > 0)
        m_lock.timedwait(max_wait_ms);
    Response* r = m_rsp_header_rcvd ? &m_response : nullptr;
    m_lock.unlock();
    return r;
}

HttpClient::Response* HttpClient::simple(HttpMethod method, const std::string& url) {
    Request req;
    req.method(method);
    req.url().reset(url);
    return request(req);
}

HttpClient::Response* HttpClient::get(const std::string& url) {
    return simple(HTTPMETHOD_GET, url);
}
HttpClient::Response* HttpClient::del(const std::string& url) {
    return simple(HTTPMETHOD_DELETE, url);
}
HttpClient::Response* HttpClient::post(const std::string& url) {
    return simple(HTTPMETHOD_POST, url);
}

// ---- older-generation forms (no pool) ----

int HttpClient::run_plain(const HttpRequest2& req, HttpResponse& response, int timeout_seconds) {
    HttpClient3 client;
    HttpResponse2 reply;
    const int rc = client.send_request(reply, req, timeout_seconds);
    response.status(
        HttpResponse::Status(static_cast<HttpResponse::Status::StatusCode>(reply.status())),
        reply.reason());
    reply.body().wait();
    reply.body().swap(response.content());
    return rc;
}

int HttpClient::send_request(const std::string& escaped_url, HttpResponse& response,
                             int timeout_seconds) {
    HttpRequest2 req;
    req.method(HTTPMETHOD_GET).version(HTTPVERSION_10);
    req.url().reset(escaped_url);
    req.header().set_connection_type(HTTPCONNECTIONTYPE_CLOSE);
    req.header().set("Connection", "close");
    return run_plain(req, response, timeout_seconds);
}

int HttpClient::send_request(const HttpRequest& request, HttpResponse& response,
                             int timeout_seconds) {
    HttpRequest2 req;
    const int code = request.method().code();
    if (code >= 1 && code <= 8) req.method(static_cast<HttpMethod>(code));
    req.url().path(request.path());
    req.url().fragment(request.fragment());
    std::string query;
    for (const std::string& name : request.parameter_names()) {
        std::vector<std::string> values;
        request.get_parameters(name, std::back_inserter(values));
        for (const std::string& v : values) {
            std::string n = name, e = v;
            query += escape_url(n) + "=" + escape_url(e) + "&";
        }
    }
    if (!query.empty()) query.pop_back();
    const std::string& content = request.content();
    req.body().append(content.data(), content.size());
    if (req.method() == HTTPMETHOD_POST && content.empty())
        req.body().append(query.data(), query.size());
    else if (!query.empty())
        req.url().query(query);
    for (const auto& h : request) req.header().set_helper(h.first, h.second);
    req.header().set_connection_type(HTTPCONNECTIONTYPE_CLOSE);
    req.header().set("Connection", "close");
    return run_plain(req, response, timeout_seconds);
}

}  // namespace vorn
