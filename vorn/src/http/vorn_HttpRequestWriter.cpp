// vorn_HttpRequestWriter: the two request writers and the size bound they
// share. They write into the caller's buffer without checking its size, so
// approx_serialize_size() adds up the longest form of everything they may
// write. One thread at a time; hxqa_serialize changes the request's own
// framing headers and nothing else.
#include <algorithm>
#include <cstring>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

using http_detail::MAX_DECIMAL_DIGITS;

// Constant-initialised: the network thread may still write a request while
// it stops at exit, after the library's other static objects are destroyed.
constexpr char HOST[] = "Host";
constexpr char CONTENT_LENGTH[] = "Content-Length";
constexpr char TRANSFER_ENCODING[] = "Transfer-Encoding";
constexpr char CONNECTION[] = "Connection";
constexpr char EXPECT[] = "Expect";
constexpr char ACCEPT_ENCODING[] = "Accept-Encoding";

constexpr size_t lit_len(const char* s) { return *s == '\0' ? 0 : 1 + lit_len(s + 1); }

// Longest method, two blanks, the version and CR LF.
constexpr size_t REQUEST_LINE_FIXED = 7 + 2 + http_detail::VERSION_NAME_LEN + 2;
// The lines the writers may add or lengthen: one framing line (a 20-digit
// length or the chunked coding), connection, expect, accept-encoding and
// the fixed part of the host line.
constexpr size_t FRAMING_LINE = std::max(lit_len("Content-Length: \r\n") + MAX_DECIMAL_DIGITS,
                                         lit_len("Transfer-Encoding: chunked\r\n"));
constexpr size_t ADDED_LINES = FRAMING_LINE + lit_len("Connection: keep-alive\r\n") +
                               lit_len("Expect: 100-continue\r\n") +
                               lit_len("Accept-Encoding: gzip\r\n") + lit_len("Host: \r\n");
constexpr size_t HEAD_END = 2;

char* writer_put(char* p, const char* s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}
char* writer_put(char* p, const std::string& s) { return writer_put(p, s.data(), s.size()); }
char* put_crlf(char* p) { return writer_put(p, http_detail::LINE_DELIM, 2); }

char* writer_put_decimal(char* p, uint64_t v) {
    char digits[MAX_DECIMAL_DIGITS + 1];
    return writer_put(p, digits, itoa(digits, v));
}

char* put_method(char* p, HttpMethod m) {
    p = writer_put(p, http_detail::method_names[m], http_detail::method_names_len[m]);
    *p++ = ' ';
    return p;
}

char* put_version(char* p, HttpVersion v) {
    *p++ = ' ';
    p = writer_put(
        p, http_detail::version_names[http_detail::version_in_table(v) ? v : HTTPVERSION_UNDEFINED],
        http_detail::VERSION_NAME_LEN);
    return put_crlf(p);
}

std::string decimal(uint64_t v) {
    char digits[MAX_DECIMAL_DIGITS + 1];
    return std::string(digits, itoa(digits, v));
}

}  // namespace

bool HttpRequest2::host_line_needed() const {
    return m_version != HTTPVERSION_10 && !m_header.exists(HOST);
}

bool HttpRequest2::check_writable(bool to_proxy) const {
    if (m_method == HTTPMETHOD_UNDEFINED || !http_detail::method_in_table(m_method)) {
        VORN_ERROR("Cannot serialize HttpRequest2. Method has not been set.");
        return false;
    }
    // Host and fragment are held decoded: a line break in them would end
    // the request line or the host line early.
    if (!m_url.wire_safe()) {
        VORN_ERROR("Cannot serialize HttpRequest2. CR, LF or NUL in the URL.");
        return false;
    }
    if (to_proxy && !m_url.absolute()) {
        VORN_ERROR("Cannot serialize HttpRequest2 for proxy. Full url not given");
        return false;
    }
    if (host_line_needed() && m_url.host().empty()) {
        VORN_ERROR("Cannot serialize HttpRequest2. No host info provided.");
        return false;
    }
    return true;
}

size_t HttpRequest2::approx_serialize_size() const {
    fold_query_map();
    const size_t body = m_body.size();
    // The full URL is the longest request target either writer uses. A form
    // post moves the query from the request line into an empty body; chunked
    // coding frames the body.
    return REQUEST_LINE_FIXED + m_url.to_string().size() + (m_header.serialize_size() - 1) +
           ADDED_LINES + m_url.host().size() + HEAD_END +
           std::max(body + http_detail::MAX_CHUNK_FRAMING, m_url.query().size()) + 1;
}

int HttpRequest2::serialize(void* dest, size_t* nwritten, bool for_proxy) const {
    fold_query_map();
    *nwritten = 0;
    if (!check_writable(for_proxy)) return -1;
    const bool add_host = host_line_needed();
    const size_t body_size = m_body.size();
    unsigned long announced = 0;
    const bool has_length = m_header.get(CONTENT_LENGTH, &announced);
    if (has_length && announced != body_size) {
        VORN_ERROR(
            "Cannot serialize HttpRequest2. Content-Length does not equal given content size. "
            "Content-Length = "
            << announced << ", given content size = " << body_size);
        return -1;
    }
    const std::string& query = m_url.query();
    const bool form_post =
        !has_length && m_method == HTTPMETHOD_POST && !query.empty() && body_size == 0;

    char* const start = static_cast<char*>(dest);
    char* p = put_method(start, m_method);
    if (for_proxy) {
        p = m_url.protocol().empty() ? writer_put(p, "http", 4) : writer_put(p, m_url.protocol());
        p = writer_put(p, "://", 3);
        p = writer_put(p, m_url.host());
    }
    p = writer_put(p, m_url.path());
    if (!form_post && !query.empty()) {
        *p++ = '?';
        p = writer_put(p, query);
    }
    if (!m_url.fragment().empty()) {
        *p++ = '#';
        p = writer_put(p, m_url.fragment());
    }
    p = put_version(p, m_version);
    p += m_header.hxqa_serialize(p);
    if (add_host) {
        p = writer_put(p, "Host: ", 6);
        p = put_crlf(writer_put(p, m_url.host()));
    }
    if (!has_length) {
        p = writer_put(p, "Content-Length: ", 16);
        p = put_crlf(writer_put_decimal(p, form_post ? query.size() : body_size));
    }
    p = put_crlf(p);
    if (form_post) {
        p = writer_put(p, query);
    } else if (body_size != 0) {
        p = writer_put(p, reinterpret_cast<const char*>(m_body.data()), body_size);
    }
    *p = '\0';
    *nwritten = static_cast<size_t>(p - start);
    return 0;
}

int HttpRequest2::hxqa_serialize(void* dest, size_t* nwritten, uint64_t* content_written,
                                 bool complete) {
    fold_query_map();
    *nwritten = 0;
    *content_written = 0;
    const bool to_proxy = !m_proxy.empty();
    if (!check_writable(to_proxy)) return -1;
    const bool add_host = host_line_needed();

    char* const start = static_cast<char*>(dest);
    char* p = put_method(start, m_method);
    p = writer_put(p, to_proxy ? m_url.to_string() : m_url.relative_path());
    p = put_version(p, m_version);

    // Framing: the announced encoding decides; the announced length may
    // grow to the body held, and shrinks to it once the body is complete.
    const size_t body_size = m_body.size();
    const bool chunked = m_header.is_chunked();
    if (chunked) {
        m_header.erase(CONTENT_LENGTH);
        m_header.set_helper(TRANSFER_ENCODING, "chunked");
    } else {
        uint64_t length = body_size;
        if (m_header.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
            length = m_header.get_content_length();
            if (length < body_size) {
                VORN_WARN("request " << m_url.to_string() << " body size: " << body_size
                                     << " exceeds Content-Length: " << length);
                length = body_size;
            } else if (complete) {
                length = body_size;
            }
        }
        m_header.erase(TRANSFER_ENCODING);
        m_header.set_helper(CONTENT_LENGTH, decimal(length));
        m_header.set_content_length(length);
        if (length == 0 && m_expect_continue) {
            VORN_WARN("Expect header unset for no content " << m_url.to_string());
            m_expect_continue = false;
        }
    }

    switch (m_header.get_connection_type()) {
        case HTTPCONNECTIONTYPE_KEEP_ALIVE:
            m_header.set_helper(CONNECTION, "keep-alive");
            break;
        case HTTPCONNECTIONTYPE_CLOSE:
            m_header.set_helper(CONNECTION, "close");
            break;
        default:
            if (m_version == HTTPVERSION_10) {
                m_header.set_connection_type(HTTPCONNECTIONTYPE_CLOSE);
                m_header.set_helper(CONNECTION, "close");
            } else {
                m_header.set_connection_type(HTTPCONNECTIONTYPE_KEEP_ALIVE);
                m_header.set_helper(CONNECTION, "keep-alive");
            }
            break;
    }

    if (m_expect_continue && m_version == HTTPVERSION_10) {
        VORN_WARN("Expect header unset for HTTP/1.0 url: " << m_url.to_string());
        m_expect_continue = false;
    }
    if (m_expect_continue) {
        m_header.set_helper(EXPECT, "100-continue");
    } else {
        m_header.erase(EXPECT);
    }
    if (m_compress) m_header.set_helper(ACCEPT_ENCODING, "gzip");

    p += m_header.hxqa_serialize(p);
    if (add_host) {
        p = writer_put(p, "Host: ", 6);
        p = put_crlf(writer_put(p, m_url.host()));
    }
    p = put_crlf(p);

    // With expect-continue the body waits for the server's interim answer.
    if ((body_size != 0 || complete) && !m_expect_continue) {
        if (chunked) {
            p += HttpHeader2::serialize_chunk(p, m_body.data(), body_size, complete);
        } else if (body_size != 0) {
            p = writer_put(p, reinterpret_cast<const char*>(m_body.data()), body_size);
        }
        *content_written = body_size;
    }
    *p = '\0';
    *nwritten = static_cast<size_t>(p - start);
    return 0;
}

}  // namespace vorn
