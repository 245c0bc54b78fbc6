// vorn_HttpRequest2: the request's defaults, copies and reset, its query
// map, and the log printer. One thread at a time; touches nothing outside
// the request except waiting on a streamed body.
#include "vorn/http/vorn_HttpRequest2.h"

#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

HttpRequest2::HttpRequest2() : HttpRequest2(std::string()) {
    m_url.clear();
    m_url.protocol("http");
}

HttpRequest2::HttpRequest2(const std::string& url)
    : m_proxy(),
      m_url(url),
      m_query_map(),
      m_header(),
      m_principal(m_header),
      m_body(),
      m_method(HTTPMETHOD_GET),
      m_version(HTTPVERSION_11),
      m_max_header_len(DEFAULT_MAX_HEADER_LEN),
      m_connect_timeout(DEFAULT_CONNECT_TIMEOUT),
      m_request_timeout(DEFAULT_REQUEST_TIMEOUT),
      m_retry_count(DEFAULT_RETRY_COUNT),
      m_query_value_delim('\0'),
      m_header_deserialized(false),
      m_expect_continue(false),
      m_compress(false),
      m_chunks_complete(false) {
    // The request's own block reads its framing numbers strictly.
    m_header.m_strict = true;
}

// The principal is bound to this request's header first; assignment then
// copies the identity alone.
// Member by member: building an empty request first would make its URL and
// tables only to overwrite them.
HttpRequest2::HttpRequest2(const HttpRequest2& other)
    : m_proxy(other.m_proxy),
      m_url(other.m_url),
      m_query_map(other.m_query_map),
      m_header(other.m_header),
      m_principal(m_header),
      m_body(other.m_body),
      m_method(other.m_method),
      m_version(other.m_version),
      m_max_header_len(other.m_max_header_len),
      m_connect_timeout(other.m_connect_timeout),
      m_request_timeout(other.m_request_timeout),
      m_retry_count(other.m_retry_count),
      m_query_value_delim(other.m_query_value_delim),
      m_header_deserialized(other.m_header_deserialized),
      m_expect_continue(other.m_expect_continue),
      m_compress(other.m_compress),
      m_chunks_complete(other.m_chunks_complete) {
    m_principal = other.m_principal;  // stays bound to this request's header
}

HttpRequest2& HttpRequest2::operator=(const HttpRequest2& other) {
    if (this == &other) return *this;
    m_proxy = other.m_proxy;
    m_url = other.m_url;
    m_query_map = other.m_query_map;
    m_header = other.m_header;
    m_principal = other.m_principal;  // stays bound to this request's header
    m_body = other.m_body;
    m_method = other.m_method;
    m_version = other.m_version;
    m_max_header_len = other.m_max_header_len;
    m_connect_timeout = other.m_connect_timeout;
    m_request_timeout = other.m_request_timeout;
    m_retry_count = other.m_retry_count;
    m_query_value_delim = other.m_query_value_delim;
    m_header_deserialized = other.m_header_deserialized;
    m_expect_continue = other.m_expect_continue;
    m_compress = other.m_compress;
    m_chunks_complete = other.m_chunks_complete;
    return *this;
}

HttpRequest2::~HttpRequest2() {}

void HttpRequest2::clear() {
    m_principal.clear();
    m_proxy.clear();
    m_url.clear();
    m_header.clear();
    m_body.clear();
    m_query_map.clear();
    m_query_map.state(HttpQueryMap::QUERY_MAP_UNINITIALIZED);
    m_method = HTTPMETHOD_GET;
    m_version = HTTPVERSION_11;
    m_max_header_len = DEFAULT_MAX_HEADER_LEN;
    m_connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    m_request_timeout = DEFAULT_REQUEST_TIMEOUT;
    m_retry_count = DEFAULT_RETRY_COUNT;
    m_query_value_delim = '\0';
    m_header_deserialized = false;
    m_expect_continue = false;
    m_compress = false;
    m_chunks_complete = false;
}

const HttpQueryMap& HttpRequest2::query_map() const {
    if (m_query_map.state() == HttpQueryMap::QUERY_MAP_UNINITIALIZED) {
        const std::string& q = m_url.query();
        m_query_map.deserialize(q.data(), q.size(), m_query_value_delim, false);
    }
    return m_query_map;
}

HttpQueryMap& HttpRequest2::query_map() {
    static_cast<const HttpRequest2*>(this)->query_map();
    return m_query_map;
}

HttpRequest2& HttpRequest2::process_body_into_query_map() {
    query_map();
    const size_t n = m_body.size();  // waits for a streamed body
    m_query_map.deserialize(m_body.c_str(), n, m_query_value_delim, true);
    return *this;
}

void HttpRequest2::fold_query_map() const {
    if (m_query_map.state() != HttpQueryMap::QUERY_MAP_DIRTY) return;
    std::string query;
    m_query_map.serialize(query, m_query_value_delim);
    m_url.query(query);
    m_query_map.state(HttpQueryMap::QUERY_MAP_INITIALIZED);
}

std::ostream& operator<<(std::ostream& os, const HttpRequestPrinter& p) {
    const HttpRequest2& req = p.m_request;
    req.fold_query_map();
    os << req.method() << " " << req.url().to_string() << " " << req.version();
    if (p.m_print_header) {
        for (const HttpHeader2::Header& h : req.header())
            os << "\n" << h.first << ": " << http_detail::censored_value(h.first, h.second);
    }
    if (p.m_print_body) {
        const HttpBody& body = req.body();
        const size_t n = body.size();  // waits for a streamed body
        os << hex_dump(body.c_str(), n, 0, 0xFFFFFFFFu, "");
    }
    return os;
}

}  // namespace vorn
