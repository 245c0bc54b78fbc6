// vorn_HttpAsyncClientConnection: a small event-driven HTTP/1.x client for
// programs that run their own Selector2 loop: one whole request at a time,
// the result handed to on_response (and optionally on_header / on_chunk).
// The TCP connection is kept for the next request to the same address and
// port. Every outcome is reported once through on_response (but see below
// for a request made after a failure without clear()): a response, or a
// failure with status 0, an error number and a reason text (a connection
// that ends before its response is complete reports "Socket Error, e=32").
// Between requests, stray bytes or an idle time-out close the kept
// connection silently; the response delivered last stays as it was.
//
// After a failure, call clear() before the next request: the error number
// is reset only by clear(). Without it the next request's callbacks carry
// the old error, even for a good answer, and the default on_chunk, seeing
// an error, logs each chunk at ERROR and never reaches on_response: such a
// chunked answer is not reported at all.
//
// The callbacks may clear(), close or destroy the object, and the last
// callback of an answer may start the next request after clear(); a close
// made there reports nothing more.
//
// Threads: the loop's owner thread only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/loop/vorn_TcpConnection2.h"

namespace vorn {

class HttpAsyncClientConnection : public TcpClientConnection2 {
public:
    static constexpr unsigned DEFAULT_CONNECT_TIMEOUT = 5;

    // A null selector means Selector2::get_default().
    HttpAsyncClientConnection(Selector2* selector);
    ~HttpAsyncClientConnection() override;

    // 0, or -1 while a request is in progress. Failures found now are
    // reported through on_response before this returns. Keeps the error
    // number: clear() first after a failure.
    int request(const HttpRequest2& req);
    // Request, response and error back to their initial values; a request in
    // progress is abandoned silently.
    void clear();

    unsigned connect_timeout() const { return m_con_timeout; }
    void connect_timeout(unsigned seconds) { m_con_timeout = seconds; }
    unsigned max_inactivity() const { return m_max_inactive; }
    void max_inactivity(unsigned seconds) { m_max_inactive = seconds; }

    // Once the response head is parsed.
    virtual void on_header(HttpRequest2& req, HttpResponse2& rsp);
    // Each chunk of a chunked response; the end is a call with size 0. The
    // default collects the chunks and ends in on_response.
    virtual void on_chunk(int err, HttpRequest2& req, const void* data, size_t size);
    // Once per request: err 0 for a response, else the failure.
    virtual void on_response(int err, HttpRequest2& req, HttpResponse2& rsp) = 0;

protected:
    void on_open() override;
    void on_close(int err) override;
    void on_data(void* data, size_t len, size_t* bytes_parsed) override;
    void on_inactivity(sys_time_t now) override;

private:
    HttpAsyncClientConnection(const HttpAsyncClientConnection&);
    HttpAsyncClientConnection& operator=(const HttpAsyncClientConnection&);

    void do_connect();
    void send_request();
    void fail(int err, const char* reason);
    // `begun`: the count of requests begun when the input came in.
    void parse_body(const char* src, size_t len, size_t* bytes_parsed, unsigned begun);
    // Whether the request the input came for is still in progress after a
    // callback (not ended by clear() or a close, no other one begun).
    bool still_current(unsigned begun) const;
    // After an answer's last callback: no request in progress and the
    // connection closed on leftover bytes, unless the callback began the
    // next request.
    void end_request(unsigned begun, bool leftovers);
    // Guarded callbacks: false when the object was destroyed inside.
    template <class Callback>
    bool run_guarded(Callback&& callback);
    bool execute_on_header();
    bool execute_on_chunk(const void* data, size_t size);
    bool execute_on_response();

    HttpRequest2 m_req;
    HttpResponse2 m_rsp;
    int m_err;
    int* m_cb_guard;
    unsigned m_con_timeout;
    unsigned m_max_inactive;
    size_t m_bytes_needed;
    bool m_header_deserialized;
    bool m_clearing;
    bool m_handling_req;
    unsigned m_cur_ip;
    unsigned short m_cur_port;
    // Requests begun so far: a callback that begins one is told apart.
    unsigned m_requests_begun;
    // The answer's last callback is running: the request has its report.
    bool m_delivering;
};

}  // namespace vorn
