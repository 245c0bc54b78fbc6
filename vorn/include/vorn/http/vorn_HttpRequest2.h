// vorn_HttpRequest2: an HTTP/1.x request: target URL, query parameters,
// header block, identity, body, method, version and the settings a client
// connection applies (proxy, time-outs, retries, header limit). Clients write
// it with serialize (read-only, a complete request) or hxqa_serialize (the
// event-driven client's fast path, which fixes the framing headers in the
// request first); a server fills it from received bytes with deserialize.
// HttpRequestPrinter puts a request into a log text with credentials
// censored.
//
// One thread at a time; the body alone may be streamed from another thread,
// and every operation that needs its size or bytes waits for the transfer to
// end. Both writers write into a buffer of approx_serialize_size() bytes and
// never beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "vorn/http/vorn_HttpBody.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpPrincipal.h"
#include "vorn/http/vorn_HttpQueryMap.h"
#include "vorn/http/vorn_HttpUrl.h"
#include "vorn/http/vorn_HttpUtils.h"

namespace vorn {

class HttpRequestPrinter;

class HttpRequest2 {
public:
    static constexpr size_t DEFAULT_MAX_HEADER_LEN = 8192;
    static constexpr unsigned DEFAULT_CONNECT_TIMEOUT = 5;
    static constexpr unsigned DEFAULT_REQUEST_TIMEOUT = 600;
    static constexpr unsigned DEFAULT_RETRY_COUNT = 1;

    // GET, HTTP/1.1, URL "http" scheme with path "/".
    HttpRequest2();
    // The defaults with the URL split from `url` alone (no scheme added).
    HttpRequest2(const std::string& url);
    // Copies every field; the copy's principal works on the copy's header.
    HttpRequest2(const HttpRequest2& other);
    HttpRequest2& operator=(const HttpRequest2& other);
    ~HttpRequest2();

    // Back to the defaults for reuse, except that the URL is left without a
    // scheme and the body keeps its content status.
    void clear();

    HttpMethod method() const { return m_method; }
    HttpRequest2& method(HttpMethod m) {
        m_method = m;
        return *this;
    }
    HttpVersion version() const { return m_version; }
    HttpRequest2& version(HttpVersion v) {
        m_version = v;
        return *this;
    }
    HttpUrl& url() { return m_url; }
    const HttpUrl& url() const { return m_url; }
    HttpHeader2& header() { return m_header; }
    const HttpHeader2& header() const { return m_header; }
    HttpBody& body() { return m_body; }
    const HttpBody& body() const { return m_body; }
    HttpPrincipal& principal() { return m_principal; }
    const HttpPrincipal& principal() const { return m_principal; }
    const std::string& proxy() const { return m_proxy; }
    HttpRequest2& proxy(const std::string& p) {
        m_proxy = p;
        return *this;
    }
    unsigned connect_timeout() const { return m_connect_timeout; }
    HttpRequest2& connect_timeout(unsigned s) {
        m_connect_timeout = s;
        return *this;
    }
    unsigned request_timeout() const { return m_request_timeout; }
    HttpRequest2& request_timeout(unsigned s) {
        m_request_timeout = s;
        return *this;
    }
    unsigned retry_count() const { return m_retry_count; }
    HttpRequest2& retry_count(unsigned n) {
        m_retry_count = n;
        return *this;
    }
    size_t max_header_len() const { return m_max_header_len; }
    HttpRequest2& max_header_len(size_t n) {
        m_max_header_len = n;
        return *this;
    }
    char query_value_delim() const { return m_query_value_delim; }
    HttpRequest2& query_value_delim(char c) {
        m_query_value_delim = c;
        return *this;
    }
    bool compression() const { return m_compress; }
    HttpRequest2& compression(bool b) {
        m_compress = b;
        return *this;
    }
    bool get_expect_continue() const { return m_expect_continue; }
    HttpRequest2& set_expect_continue(bool b) {
        m_expect_continue = b;
        return *this;
    }
    bool header_deserialized() const { return m_header_deserialized; }

    // The body under request-level names.
    HttpRequest2& append_content(const void* p, size_t n) {
        m_body.append(p, n);
        return *this;
    }
    HttpRequest2& set_content(const void* p, size_t n) {
        m_body.assign(p, n);
        return *this;
    }
    void clear_content() { m_body.clear(); }
    unsigned char* reserve_content(size_t n) { return m_body.reserve(n); }
    void commit_content(size_t n) { m_body.commit(n); }
    void swap_content(DynBuffer& other) { m_body.swap(other); }
    const char* content() const { return m_body.c_str(); }
    size_t content_size() const { return m_body.size(); }

    // The query parameters; parsed from the URL's query on first use. A
    // changed map is written back into the URL before the request is sized,
    // written or printed.
    HttpQueryMap& query_map();
    const HttpQueryMap& query_map() const;
    // Adds the parameters of a form-encoded body to the query map.
    HttpRequest2& process_body_into_query_map();

    // Bytes both writers need at most, their final NUL included.
    size_t approx_serialize_size() const;
    // The complete request: request line (the full URL when `for_proxy`),
    // the header lines plus "Host" and "Content-Length" where missing, and
    // the body; a NUL follows. 0, or -1 with an ERROR record and *nwritten 0.
    int serialize(void* dest, size_t* nwritten, bool for_proxy) const;
    // The client fast path: fixes the framing, connection, expect and
    // accept-encoding headers in this request, then writes the head and the
    // body held so far (as one chunk when chunked; the last chunk too when
    // `complete`) unless the request waits for a 100-continue answer.
    // *content_written receives the body bytes written. 0, or -1.
    int hxqa_serialize(void* dest, size_t* nwritten, uint64_t* content_written, bool complete);

    // Fills the request from received bytes (followed by a NUL): negative
    // for a refused request (nothing taken), 1 while the head is incomplete
    // (nothing taken), 0 once the request is complete, otherwise the bytes
    // still expected (at most INT_MAX). *consumed receives the bytes taken.
    // Call again with further bytes once header_deserialized() is true.
    int deserialize(const char* src, size_t len, size_t* consumed);

private:
    friend std::ostream& operator<<(std::ostream& os, const HttpRequestPrinter& p);

    // Writes a changed query map back into the URL. The URL and the map then
    // carry the same parameters as before, so const writers may do it.
    void fold_query_map() const;
    bool host_line_needed() const;
    bool check_writable(bool to_proxy) const;
    int parse_head(const char* src, size_t len, size_t* consumed);
    int take_body(const char* src, size_t len, size_t* consumed);
    int take_chunks(const char* src, size_t len, size_t* taken);

    std::string m_proxy;
    mutable HttpUrl m_url;
    mutable HttpQueryMap m_query_map;
    HttpHeader2 m_header;
    HttpPrincipal m_principal;
    HttpBody m_body;
    HttpMethod m_method;
    HttpVersion m_version;
    size_t m_max_header_len;
    unsigned m_connect_timeout;
    unsigned m_request_timeout;
    unsigned m_retry_count;
    char m_query_value_delim;
    bool m_header_deserialized;
    bool m_expect_continue;
    bool m_compress;
    // A chunked body has reached its last chunk.
    bool m_chunks_complete;
};

// Prints a request for logs: "METHOD URL VERSION", then optionally each
// header on its own line and a hex dump of the body. Credentials in headers
// (ticket signatures, Authorization, Proxy-Authorization, Cookie,
// Set-Cookie) are always censored.
class HttpRequestPrinter {
public:
    HttpRequestPrinter(const HttpRequest2& request)
        : m_request(request),
          m_print_header(true),
          m_print_body(true),
          m_censor_tarn_ticket(true) {}
    HttpRequestPrinter& header(bool b) {
        m_print_header = b;
        return *this;
    }
    HttpRequestPrinter& body(bool b) {
        m_print_body = b;
        return *this;
    }
    bool censor_tarn_ticket() const { return m_censor_tarn_ticket; }

private:
    friend std::ostream& operator<<(std::ostream& os, const HttpRequestPrinter& p);

    const HttpRequest2& m_request;
    bool m_print_header;
    bool m_print_body;
    bool m_censor_tarn_ticket;
};

std::ostream& operator<<(std::ostream& os, const HttpRequestPrinter& p);

}  // namespace vorn
