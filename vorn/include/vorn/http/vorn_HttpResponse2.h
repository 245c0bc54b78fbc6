// vorn_HttpResponse2: an HTTP/1.x response (status line, header block, body)
// with its three writers and its parsers.
//
// Writers (serialize, serialize_chunk, hxqa_serialize) write into a buffer
// the caller reserved with approx_serialize_size(), which bounds every byte
// any of them writes, the final NUL included; they never change the response.
// Parsers take received bytes followed by a NUL, report the bytes they used
// in *consumed, and return 0 when done, a positive count while more input is
// needed and a negative value for malformed input.
//
// No locks of its own: one thread at a time. Body reads wait for a body that
// another thread still streams (HttpBody).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "vorn/http/vorn_HttpBody.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class HttpResponse2 {
public:
    // Longest status line and header block a parser accepts.
    static constexpr size_t MAX_HEADER_LEN = 4096;

    HttpResponse2();

    HttpVersion version() const { return m_version; }
    HttpResponse2& version(HttpVersion v) {
        m_version = v;
        return *this;
    }
    HttpStatus status() const { return m_status; }
    HttpResponse2& status(HttpStatus s) {
        m_status = s;
        return *this;
    }
    bool is_serializable_status() const { return m_status >= 100 && m_status <= 599; }
    HttpStatus status_serialized() const {
        return is_serializable_status() ? m_status : HTTPSTATUS_BAD_STATUS;
    }
    const std::string& reason() const { return m_reason; }
    HttpResponse2& reason(const char* r) {
        m_reason = r != nullptr ? r : "";
        return *this;
    }
    HttpResponse2& reason(const std::string& r) {
        m_reason = r;
        return *this;
    }
    HttpResponse2& reason(const char* begin, const char* end) {
        m_reason.assign(begin, end);
        return *this;
    }

    HttpHeader2& header() { return m_header; }
    const HttpHeader2& header() const { return m_header; }
    HttpBody& body() { return m_body; }
    const HttpBody& body() const { return m_body; }

    size_t content_size() const { return m_body.size(); }
    const unsigned char* content() const { return m_body.data(); }
    DynBuffer& content_buffer() { return m_body.buffer(); }
    const DynBuffer& content_buffer() const { return m_body.buffer(); }
    unsigned char* reserve_content(size_t n) { return m_body.reserve(n); }
    void commit_content(size_t n) { m_body.commit(n); }
    HttpResponse2& set_content(const void* data, size_t n) {
        m_body.assign(data, n);
        return *this;
    }
    HttpResponse2& append_content(const void* data, size_t n) {
        m_body.append(data, n);
        return *this;
    }
    void clear_content() { m_body.clear(); }
    void erase_content(size_t n) { m_body.erase(n); }
    void swap_content(DynBuffer& other) { m_body.swap(other); }

    HttpTransferEncoding get_transfer_encoding() const { return m_transfer_encoding; }
    bool is_chunked() const { return m_transfer_encoding == HTTPTRANSFERENCODING_CHUNK; }
    // The status line and header block have been parsed.
    bool header_deserialized() const { return m_header_deserialized; }
    uint64_t current_chunk_size() const { return m_cur_chunk_size; }

    // Back to a new response's values; the body's storage and content status
    // stay (a streamed body is waited for).
    void clear();

    // Bytes to reserve for any writer, its final NUL included.
    size_t approx_serialize_size() const;

    // The whole response, a "Content-Length" line added when the block has
    // none (unless "Connection: close" or status 100). 0, or -1 with an ERROR
    // record and *nwritten 0: no status, no reason, a reason holding CR, LF
    // or NUL, or a stored length other than the body size.
    int serialize(void* dest, size_t* nwritten) const;
    // The body as one chunk (upper-case hex size), preceded by the status
    // line and headers when `first_chunk`; an empty body is the last chunk.
    // 0, or -1 as serialize for the status and reason.
    int serialize_chunk(void* dest, size_t* nwritten, bool first_chunk) const;
    // The server's writer: checks the transfer headers against the framing
    // the connection has chosen (`transfer_encoding`, `content_length`, in
    // and out), writes the missing ones, repairs contradictions on a copy of
    // the header block, and appends the body in that framing. Never fails.
    size_t hxqa_serialize(void* dest, uint64_t content_size, bool entity_body_forbidden,
                          bool set_connection_close, bool complete,
                          HttpTransferEncoding& transfer_encoding, uint64_t& content_length,
                          HttpVersion version) const;

    // Status line and header block, then the body framing for
    // deserialize_body: 0, 1 (more input), or negative (malformed).
    int deserialize_header(const char* src, size_t len, size_t* consumed);
    // Header on the first call, then as much body as has arrived: 0 when
    // complete, a positive count of bytes wanted, negative when malformed.
    int deserialize(const char* src, size_t len, size_t* consumed, bool parse_body);
    // After deserialize_header: one chunk into `dest` (chunked), or length-
    // or close-framed body bytes into the body.
    int deserialize_body(const char* src, DynBuffer* dest, size_t len, size_t* consumed);

private:
    // Shared by the writers: 0, or -1 with the record of the first fault.
    int serialize_error_check() const;
    // Status line (`status_text` holds the code) and the stored header
    // lines, then `extra` and the empty line; returns the end.
    char* write_head(char* p, const char* status_text, size_t status_len, const char* extra,
                     size_t extra_len) const;
    char* verify_and_serialize_headers(char* write, uint64_t content_size,
                                       bool entity_body_forbidden, bool conn_close, bool complete,
                                       HttpTransferEncoding& transfer_encoding,
                                       uint64_t& content_length) const;
    char* fix_and_serialize_headers(char* write, uint64_t content_size, bool entity_body_forbidden,
                                    bool conn_close, bool complete,
                                    HttpTransferEncoding& transfer_encoding,
                                    uint64_t& content_length, int where) const;

    // Status line and header block; *head_len is the bytes it took.
    int parse_head(const char* src, size_t len, size_t* head_len);
    // Appends what is missing of a body of `length` bytes; the count still
    // missing (0 when complete).
    int take_length_framed(const char* src, size_t len, uint64_t length, size_t* consumed);

    HttpVersion m_version;
    HttpStatus m_status;
    std::string m_reason;
    HttpHeader2 m_header;
    HttpBody m_body;
    bool m_header_deserialized;
    HttpTransferEncoding m_transfer_encoding;
    uint64_t m_content_size;
    uint64_t m_cur_chunk_size;
};

std::ostream& operator<<(std::ostream& os, const HttpResponse2& response);

}  // namespace vorn
