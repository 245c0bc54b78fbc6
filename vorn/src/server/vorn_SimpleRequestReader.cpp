// vorn_SimpleRequestReader: the request reader, refusal answers, close rule
// and response writer shared by the two simple server connections.
//
// Threads: the owning connection's loop thread only. Must not: log requests
// (the parser logs what it refuses).
#include "vorn/server/detail/vorn_SimpleRequestReader.h"

#include <cctype>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/log/vorn_Logger.h"

namespace vorn {
namespace detail {

namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// True when one of the ','-separated pieces of `value`, trimmed, is "close".
bool value_lists_close(const std::string& value) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        size_t b = start, e = end;
        while (b < e && is_blank(value[b])) ++b;
        while (e > b && is_blank(value[e - 1])) --e;
        if (value.compare(b, e - b, "close") == 0 && e - b == 5) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

SimpleRequestReader::SimpleRequestReader(bool keep_alive_shortcut)
    : m_max_header_len(m_request.max_header_len()), m_keep_alive_shortcut(keep_alive_shortcut) {}

void SimpleRequestReader::reset() {
    m_request.clear();
    m_request.max_header_len(m_max_header_len);
    m_bytes_needed = 0;
    m_header_seen = false;
}

void SimpleRequestReader::max_header_len(size_t n) {
    m_max_header_len = n;
    m_request.max_header_len(n);
}

bool SimpleRequestReader::body_too_large(const char* pending, size_t pending_len) {
    const HttpHeader2& h = m_request.header();
    if (h.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
        m_refused_size = h.get_content_length();
        return m_refused_size > m_max_body;
    }
    // Chunked: the data held plus that of the chunk under way once its size
    // line is in. Size lines and the last chunk are framing, which the
    // parser bounds on its own.
    m_refused_size =
        m_request.body().size() + http_detail::request_chunk_size(pending, pending + pending_len);
    return m_refused_size > m_max_body;
}

void SimpleRequestReader::note_connection_header() {
    std::string value;
    if (!m_request.header().get_helper("Connection", value)) return;
    if (m_keep_alive_shortcut && value == "keep-alive") return;
    if (value_lists_close(value)) m_close_pending = true;
}

SimpleRequestReader::Outcome SimpleRequestReader::parse(const char* data, size_t len,
                                                        size_t* consumed, bool* header_now) {
    *header_now = false;
    if (len < m_bytes_needed) return WAIT;
    size_t used = 0;
    const int rc = m_request.deserialize(data, len, &used);
    *consumed += used;
    if (rc < 0) {
        reset();
        return MALFORMED;
    }
    // The parser answers the bytes still missing; the input must reach what
    // it left unconsumed plus those before another try is worth it.
    m_bytes_needed = rc > 0 ? static_cast<uint64_t>(len - used) + static_cast<uint64_t>(rc) : 0;
    if (m_request.header_deserialized()) {
        // What the parse left is the chunk under way, or the next request.
        if (body_too_large(data + used, rc > 0 ? len - used : 0)) {
            reset();
            return TOO_LARGE;
        }
        if (!m_header_seen) {
            m_header_seen = true;
            *header_now = true;
        }
    }
    if (rc > 0) return WAIT;
    note_connection_header();
    return COMPLETE;
}

void make_refusal(SimpleRequestReader::Outcome outcome, const SimpleRequestReader& reader,
                  const std::string& peer, HttpResponse2& response) {
    if (outcome == SimpleRequestReader::TOO_LARGE) {
        VORN_ERROR("Request body too large from " << peer << ": " << reader.refused_size()
                                                  << " bytes, limit " << reader.max_body_size());
        response.status(HTTPSTATUS_REQUEST_ENTITY_TOO_LARGE).reason("Request body too large");
    } else {
        // The parser has logged what it refused.
        response.status(HTTPSTATUS_BAD_REQUEST).reason("Malformed Request");
    }
    response.version(HTTPVERSION_10);
    response.header().set("Connection", "close");
}

bool response_closes(const HttpResponse2& response, bool close_pending) {
    if (close_pending || response.version() == HTTPVERSION_10) return true;
    std::string value;
    return response.header().get_helper("Connection", value) && value == "close";
}

bool log_unsent() {
    VORN_ERROR("HttpResponse was not sent");
    return false;
}

}  // namespace detail
}  // namespace vorn
