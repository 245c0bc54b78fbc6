// vorn_HttpServerConnection: the server side of one accepted HTTP/1.0 or
// HTTP/1.1 connection. Reads one request at a time (request line, header,
// body by Content-Length or chunked), hands it to the subclass through the
// hooks on_header / on_body / on_request / on_cancel, and writes the
// response the subclass gives back (send, send_body), choosing its framing
// and whether the connection survives it. Requests a client sends before the
// previous response is complete stay buffered and are answered in order.
//
// Owns: the current request, the response bookkeeping, the limits (request
// body cap, unsent output, read and idle time-outs, body rate), a zero-delay
// timer that resumes parsing of buffered requests and the timer of the
// request's deadlines. Knows nothing of routes or handlers.
// Back-pressure: the connection stops reading while a whole request waits
// for its response and more bytes are buffered behind it, while its unsent
// output is above max_output_bytes, or while more than the header cap is
// buffered unparsed beyond what the current piece needs; it reads again
// once that clears.
// Threads: the owner thread of its Selector2 only; no lock of its own.
// Closing never destroys it: whoever set it up (the acceptor) deletes it
// from its close callback through a timer, never inside a hook.
// Results are 0 or errno values: 22 misuse, 32 connection gone or response
// aborted, 71 refused request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/loop/vorn_TcpConnection2.h"
#include "vorn/text/vorn_Zlib.h"

namespace vorn {

class HttpServerConnection : public TcpServerConnection2 {
public:
    // Longest request line and header block, leading blank lines excluded.
    static constexpr size_t MAX_HEADER_BYTES = 1048576;
    static constexpr uint64_t DEFAULT_MAX_BODY_BYTES = 64ull * 1024 * 1024;
    static constexpr unsigned DEFAULT_READ_TIMEOUT_SECS = 60;
    static constexpr unsigned DEFAULT_IDLE_TIMEOUT_SECS = 60;
    static constexpr size_t DEFAULT_MAX_OUTPUT_BYTES = 1048576;
    static constexpr unsigned DEFAULT_MIN_BODY_RATE = 1024;
    // The close code of a refused request (EPROTO) and of a time-out.
    static constexpr int REFUSED_CODE = 71;
    static constexpr int TIMEOUT_CODE = 110;

    HttpServerConnection();
    ~HttpServerConnection() override;

    // Writes the status line and header of `rsp`, the body it holds, then
    // `extra` (n bytes). COMPLETE: that is the whole body; CONTINUE: more
    // follows through send_body; ERROR: abort, the connection closes.
    int send(const HttpResponse2& rsp, const void* extra, size_t n, HttpContentStatus status);
    // One further body piece after send.
    int send_body(const void* data, size_t n, HttpContentStatus status);
    // The interim "100 Continue" answer to a request that asked for it.
    int send_100_continue();
    // Ends the current response (send and send_body call it themselves).
    int complete_response(int err);

    bool request_outstanding() const { return m_request_outstanding; }
    HttpVersion request_version() const { return m_req_version; }
    // The current and every later response closes the connection.
    void set_shutdown() { m_shutdown = true; }
    // Sets the request's "X-Hxqa-Request-Key" header (replacing any value).
    void set_request_key(const std::string& key);
    // The error the connection ended with (0 while it lives).
    int error_code() const { return m_error_code; }

    // Limits. A request announcing, or a chunked body reaching (a chunk is
    // judged by its size line), more than max_body_bytes gets 413 and the
    // connection closes. The read time-out closes a connection whose
    // request header or body stalls, and is also the head's deadline,
    // counted from its first byte whatever arrives after; the idle time-out
    // closes a kept-alive connection waiting for its next request; both in
    // seconds, 0 off. A body must bring at least min_body_rate bytes a
    // second over each read time-out period (0: no rate). No time-out runs
    // while the subclass answers. Reading pauses while more than
    // max_output_bytes wait to be sent.
    void max_body_bytes(uint64_t n) { m_max_body_bytes = n; }
    uint64_t max_body_bytes() const { return m_max_body_bytes; }
    void max_output_bytes(size_t n);
    size_t max_output_bytes() const { return m_max_output_bytes; }
    void min_body_rate(unsigned bytes_per_sec) { m_min_body_rate = bytes_per_sec; }
    unsigned min_body_rate() const { return m_min_body_rate; }
    void read_timeout(unsigned secs);
    unsigned read_timeout() const { return m_read_timeout; }
    void idle_timeout(unsigned secs);
    unsigned idle_timeout() const { return m_idle_timeout; }

protected:
    // A request with its whole body in m_req (through the default on_header
    // and on_body only).
    virtual void on_request(const HttpRequest2& req) { (void)req; }
    // The connection ended after the request body was complete and before
    // the response was.
    virtual void on_cancel(int err) { (void)err; }
    // Once per request, when its header is parsed; the body bytes read with
    // it are already in req's body. Default: on_request when COMPLETE.
    virtual void on_header(const HttpRequest2& req, HttpContentStatus status);
    // Each further body piece; ERROR with no data when the connection ends
    // inside the body. Default: appends to m_req's body, on_request when
    // COMPLETE.
    virtual void on_body(const char* data, size_t n, HttpContentStatus status);

    void on_open() override;
    void on_close(int err) override;
    void on_data(void* data, size_t len, size_t* nread) override;
    void on_inactivity(sys_time_t cur_time) override;
    void on_buffered_write() override;

    // 1: header incomplete; 0: parsed into m_req, *used bytes taken;
    // negative: refused, answered and closed.
    int deserialize_header(const char* buf, size_t len, size_t* used);
    int send_content(const void* data, size_t n, bool complete);
    // Logs, answers status and reason with "Connection: close" when no
    // response header went out yet, and closes with flush and code 71.
    void handle_bad_request(const char* bytes, size_t n, HttpStatus status, const char* reason);
    void log_bad_request(const char* bytes, size_t n, const char* reason);

    HttpRequest2 m_req;

private:
    HttpServerConnection(const HttpServerConnection&);
    HttpServerConnection& operator=(const HttpServerConnection&);

    // Parses the buffered bytes [buf, buf + len); returns the bytes taken.
    size_t parse(char* buf, size_t len);
    // Takes body pieces from [buf, buf + len) into *used; false when the
    // connection closed inside.
    bool read_body(const char* buf, size_t len, size_t* used);
    // Hands the header over (once per request).
    void deliver_header(HttpContentStatus status);
    void body_too_large(const char* bytes, size_t n);
    // Connection header of the request: keep-alive or close.
    void settle_connection_type();
    void reset_request();
    void give_back_idle_body();
    // The time-out that fits the connection's state, given `buffered`
    // unparsed bytes.
    void update_timeout(size_t buffered);
    void arm_resume();
    void on_resume(sys_time_t now, int msecs, void* closure);
    // Pauses or resumes reading for `buffered` unparsed bytes (see the
    // back-pressure rule above).
    void update_reading(size_t buffered);
    // Arms, keeps or clears the head deadline and the body rate period.
    void update_deadline(size_t buffered);
    void on_deadline(sys_time_t now, int msecs, void* closure);
    // Closes a stalled connection; the subclass hears of a request it holds.
    void time_out();
    bool output_full() const { return write_buffer_size() > m_max_output_bytes; }

    HttpTransferEncoding m_rsp_transfer_encoding;
    HttpConnectionType m_req_connection_type;
    HttpVersion m_req_version;
    ZlibStreamDeflate m_deflator;  // responses are never compressed: stays idle
    size_t m_req_bytes_needed;
    uint64_t m_rsp_content_length;
    uint64_t m_rsp_content_written;
    uint64_t m_req_body_bytes;
    uint64_t m_max_body_bytes;
    std::unique_ptr<Selector2::Timer<HttpServerConnection>> m_resume;
    std::unique_ptr<Selector2::Timer<HttpServerConnection>> m_deadline;
    uint64_t m_period_rx_bytes;  // bytes read when the body's period began
    size_t m_max_output_bytes;
    unsigned m_read_timeout;
    unsigned m_idle_timeout;
    unsigned m_min_body_rate;
    // What m_deadline times: nothing, the head, the body's rate.
    enum DeadlineKind { NO_DEADLINE, HEAD_DEADLINE, BODY_PERIOD };
    DeadlineKind m_deadline_kind;
    int m_error_code;
    bool m_header_deserialized;
    bool m_header_delivered;
    bool m_close_pending;
    bool m_request_outstanding;
    bool m_request_body_complete;
    bool m_shutdown;
    bool m_compress_rsp;
    bool m_in_on_data;
};

}  // namespace vorn
