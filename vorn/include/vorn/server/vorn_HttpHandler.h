// vorn_HttpHandler: the per-request handler classes applications derive
// from. HttpAsyncHandler runs on the event-loop thread: one object per
// request, made when the header arrives, it waits for the body, dispatches
// by method (on_get, on_post, ...; 405 for what the subclass leaves out) and
// deletes itself through the loop's deferred deletion once its answer is
// final or the request is cancelled. HttpHandler is the same interface run
// as a task on the loop's worker pool: its method operation runs on a worker
// thread, reads the body as it streams in, and each write is posted to the
// loop (a DPC record) and waited for; when the task is done the loop
// completes an open answer and destroys the task.
//
// Owns: a context handle each (one reference). HttpHandler owns its
// condition lock, installed as the request body's lock for its life.
// Threads: HttpAsyncHandler on the loop thread only, no lock. HttpHandler:
// execute() and what it calls on one worker at a time; complete(),
// destruct(), cancellation and destruction on the loop. Lock order: the
// handler's lock is a leaf (no callback runs while it is held).
// A handler finds its loop and service through its request (the request's
// connection, else the process's service), never waiting for
// vorn_global_lock_r on the loop thread; it keeps the loop it was made with.
// Must not: a pool handler's writes never come from the loop thread (the
// loop would wait for itself). On a loop in locking mode, which holds
// vorn_global_lock_r for each pass, a pool handler that writes while it
// holds that lock waits for ever: the loop cannot run the write until the
// handler lets the lock go.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpUrlHandler.h"
#include "vorn/sys/vorn_Lockable.h"

namespace vorn {

class HttpService;
class HttpHandler;

class HttpAsyncHandler : public HttpUrlHandler {
public:
    HttpAsyncHandler(const HttpContext& ctx);
    // Ends an open answer with an error piece unless the request is complete
    // or cancelled, clears the context's handler, drops the handle.
    ~HttpAsyncHandler() override;

    void handle_cancel(HttpContext& ctx) override;
    void handle_request_header(HttpContext& ctx) override;
    void handle_request_body(HttpContext& ctx) override;
    // Loop-side writes: the context state's send; a final status (or a
    // further piece after the response completed) schedules the deletion.
    int send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                             HttpContext& ctx) override;
    int send_response_body(const void* data, std::size_t n, HttpContentStatus status,
                           HttpContext& ctx) override;

    // Waits for a locked body; on_request once the body is complete.
    virtual void on_request_header();
    // As on_request_header; a body that ended in error deletes the handler.
    virtual void on_request_body();
    // Calls the operation of the request's method; 405 for others.
    virtual void on_request();
    // Deletes the handler (after the loop's pass).
    virtual void on_cancel();
    // on_query().
    virtual void on_get();
    // A form body ("application/x-www-form-urlencoded") goes into the query
    // map, then on_query(); any other content type: 405.
    virtual void on_post();
    // Each answers 405 "METHOD NOT ALLOWED".
    virtual void on_put();
    virtual void on_delete();
    virtual void on_head();
    virtual void on_options();
    virtual void on_trace();
    virtual void on_query();
    // The class of the object, as the run-time type names it.
    virtual const char* name();
    // True for a handler that runs on the loop, false for a pool handler.
    virtual bool is_async();
    // Deletes the object on the loop after its current pass; once only.
    virtual void deferred_delete();

    HttpContext& context() { return m_context; }
    const HttpContext& context() const { return m_context; }
    // The request's service (its connection's, else the process's) when it
    // is an HTTP service, else null. Takes no vorn_global_lock_r.
    HttpService* service() const;

protected:
    // The loop-side half of a write, shared with the pool handler's posted
    // writes.
    int loop_send_header(const HttpResponse2& rsp, HttpContentStatus status);
    int loop_send_body(const void* data, std::size_t n, HttpContentStatus status);

    HttpContext m_context;
    bool m_deferred_delete_scheduled;
    // The loop the handler was made on: its deletion (and a pool handler's
    // task and writes) go there.
    Selector2* const m_loop;
};

// One write posted from a worker to the loop. Lives on the worker's stack
// until the loop has done the write.
struct DPC {
    HttpHandler* handler;
    const HttpResponse2* rsp;
    const void* data;
    HttpContentStatus status;
    std::size_t size;
    bool complete;
    int rtn_code;
};

class HttpHandler : public HttpAsyncHandler, public apc {
public:
    // The task belongs to the worker pool of the handler's loop; its lock
    // becomes the request body's lock. Writes while holding
    // vorn_global_lock_r wait for ever on a loop in locking mode (above).
    HttpHandler(const HttpContext& ctx);
    // Takes the lock off the request body, then as HttpAsyncHandler.
    ~HttpHandler() override;

    using HttpAsyncHandler::name;

    // Posted to the loop and waited for (worker thread only).
    int send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                             HttpContext& ctx) override;
    int send_response_body(const void* data, std::size_t n, HttpContentStatus status,
                           HttpContext& ctx) override;
    // on_request() at once: code that reads the body waits for it.
    void on_request_header() override;
    // Cancels the task (loop thread).
    void on_cancel() override;
    bool is_async() override;
    // Nothing: the pool destroys the task.
    void deferred_delete() override;

    // Worker thread: the request becomes the thread's current one while
    // on_request_header runs; an exception is caught and answered there.
    void execute() override;
    // Loop thread: sends the default response when nothing was sent, then
    // hands the task to the pool's destroy.
    void complete() override;
    // Loop thread: deletes the object.
    void destruct() override;
    // The fairness key: the principal's user, else "x-tarn-username" with
    // "-" and "x-tarn-serial" when a serial is given, else the URL path.
    std::string grouping() const override;

    // The loop-side halves of posted writes (closure: the DPC).
    static void send_header_dpc(Selector2* selector, void* closure);
    static void send_body_dpc(Selector2* selector, void* closure);

private:
    // What the worker has written so far (the worker's own bookkeeping).
    enum WorkerWrites { WROTE_NOTHING, WROTE_PART, WROTE_FINAL };

    // Posts the record to the service's loop and waits until it is done;
    // 32 at once when the request was cancelled or the loop is going away.
    int post_and_wait(DPC& dpc, Selector2::DeferredCB cb);
    // The loop side of a posted write: does it (or fails it with 32 when
    // the loop is closing), then hands the result to the waiting worker.
    static void finish_dpc(Selector2* selector, DPC* dpc, bool header);
    // An exception escaped the method operation: ERROR, then 500 when
    // nothing was written, else the answer ends in error.
    void worker_failed(const char* what);

    ConditionLock m_lock;
    WorkerWrites m_worker_writes;
    // Set on the loop when the request is cancelled; read by the worker.
    std::atomic<bool> m_cancelled;
};

}  // namespace vorn
