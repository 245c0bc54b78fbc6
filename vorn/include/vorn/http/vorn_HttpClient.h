// vorn_HttpClient: a blocking request/response interface over the shared
// connection pool of the network thread. Each step (send the header, send a
// body piece, cancel) is posted as a task to the network thread and the
// caller waits on the client's own condition lock until it has run; the
// response is delivered into the client's copy and its body keeps arriving
// under that lock (body readers wait for the rest).
//
// Two older-generation send_request forms bypass the pool: they run one
// request with HttpClient3 on the caller's thread (connection close).
//
// Threads: one calling thread at a time; the network thread runs the tasks
// and the pool callbacks. Every field is guarded by m_lock. On the network
// thread itself (a task or a pool delegate) the calls that would wait for it
// are refused with an ERROR line: send_header and send_body return EDEADLK,
// response() returns null instead of waiting; cancel() (and so the
// destructor) runs there at once. A refused send_header (and so request()
// or get()) abandons the request in progress as any refused send_header
// does: response() and try_response() then return null, never an earlier
// answer.
//
// In a forked child, a request the parent had in progress at the fork is
// never answered (it belongs to the parent's network thread): the client
// lets it go without touching it. send_header and send_body return 125
// (ECANCELED), response() and try_response() do not wait for it (a body
// still arriving ends with status ERROR), and cancel() and the destructor
// post nothing. The next request goes to the child's own network thread.
// Its lock, which a thread of the parent may have held or waited on at the
// fork, is made anew at the child's first call; a response's body still
// arriving at the fork ends with status ERROR when read there, whether or
// not the client was called first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/gen1/vorn_HttpRequest.h"
#include "vorn/gen1/vorn_HttpResponse.h"
#include "vorn/http/vorn_HttpConnectionPool.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/sys/vorn_Lockable.h"

namespace vorn {

class NetThreadManager;

class HttpClient : private HttpConnectionPool::Delegate {
public:
    typedef HttpRequest2 Request;
    typedef HttpResponse2 Response;

    HttpClient();
    // Cancels the request in progress; a cancel that cannot be posted (an
    // allocation fails) is tried again until it is, or until the request
    // has ended, so the network thread never calls back a freed client.
    ~HttpClient() override;

    // Hands the request to the pool: 0, or the pool client's error code (or
    // the error of a network thread that could not start).
    int send_header(const Request& req, HttpContentStatus status);
    // More body for the request in progress; 22 without one.
    int send_body(const void* body, size_t size, HttpContentStatus t);
    int send_request(const Request& req) { return send_header(req, HTTPCONTENTSTATUS_COMPLETE); }
    Response* request(const Request& req) {
        send_request(req);
        return response();
    }
    // Waits until the header has arrived (the response) or no request is in
    // progress any more (null).
    Response* response();
    // The same with one wait of at most max_wait_ms.
    Response* try_response(unsigned max_wait_ms);
    // Abandons the request in progress, if any.
    void cancel();

    // Older-generation forms, not pooled: a GET of the URL with HTTP/1.0
    // and "Connection: close", or the first-generation request; the reply's
    // status, reason and body go into `response`.
    int send_request(const std::string& escaped_url, HttpResponse& response, int timeout_seconds);
    int send_request(const HttpRequest& request, HttpResponse& response, int timeout_seconds);

    Response* get(const std::string& url);
    Response* del(const std::string& url);
    Response* post(const std::string& url);

private:
    struct DPC {
        explicit DPC(HttpClient* c) : DPC(c, nullptr, nullptr, 0, HTTPCONTENTSTATUS_UNDEFINED) {}
        DPC(HttpClient* c, const HttpRequest2* r, HttpContentStatus s) : DPC(c, r, nullptr, 0, s) {}
        DPC(HttpClient* c, const void* b, uint64_t n, HttpContentStatus s)
            : DPC(c, nullptr, b, n, s) {}
        DPC(HttpClient* c, const HttpRequest2* r, const void* b, uint64_t n, HttpContentStatus s)
            : client(c), request(r), body(b), size(n), status(s), rtn(0), complete(false) {}
        ~DPC();

        HttpClient* client;
        const HttpRequest2* request;
        const void* body;
        uint64_t size;
        HttpContentStatus status;
        int32_t rtn;
        bool complete;
    };

    HttpClient(const HttpClient&);
    HttpClient& operator=(const HttpClient&);

    // Posts the task and waits (m_lock held on entry and on return, let go
    // while posting). A post that throws leaves the record complete and
    // m_lock held, for the caller's guard to release.
    int run_task(void (*task)(NetThreadManager*, void*), DPC& dpc);
    static void send_header_dpc(NetThreadManager* mgr, void* closure);
    static void send_body_dpc(NetThreadManager* mgr, void* closure);
    static void send_cancel_dpc(NetThreadManager* mgr, void* closure);
    static void finish_task(DPC* dpc, int rtn);
    void drop_client();
    // With m_lock held: lets go a pool client that the parent made before
    // this process was forked (true), as described above.
    bool let_go_forgotten_client();
    // First in every call: in a child forked since this client last looked,
    // makes m_lock anew.
    void renew_lock_after_fork();
    static int run_plain(const HttpRequest2& req, HttpResponse& response, int timeout_seconds);
    Response* simple(HttpMethod method, const std::string& url);

    void on_header(HttpConnectionPool::Client& client, const HttpResponse2& rsp) override;
    void on_body(HttpConnectionPool::Client& client, const char* data, size_t len,
                 HttpContentStatus status) override;

    Response m_response;
    ConditionLock m_lock;
    HttpConnectionPool::Client* m_async_client;
    bool m_rsp_header_rcvd;
    // The network thread's fork epoch when this client last looked; read
    // and written by its caller only.
    unsigned m_fork_epoch;
};

}  // namespace vorn
