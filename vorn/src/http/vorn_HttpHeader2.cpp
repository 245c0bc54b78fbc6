// vorn_HttpHeader2: header lines with a case-insensitive index, their
// serialisation and parsing, and body framing (content length, chunked
// coding). Used by one thread at a time; logs refusals at ERROR through the
// framework logger and touches nothing outside the block.
#include "vorn/http/vorn_HttpHeader2.h"

#include <climits>
#include <cstring>
#include <functional>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

// ": " and CR LF of one line.
constexpr size_t LINE_OVERHEAD = 4;

// Whether `text` is a name or value stored in `lines`.
bool block_holds(const HttpHeader2::HeaderList& lines, const std::string& text) {
    const std::less<const void*> before;
    const void* at = &text;
    return !before(at, lines.data()) && before(at, lines.data() + lines.size());
}

// Blocks up to this many lines are searched by a scan: for the few headers
// of a usual request it is cheaper than hashing the name. The index is kept
// only for longer blocks, so a usual block allocates no table.
constexpr size_t kScanLines = 8;

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

const char* find_crlf(const char* p) {
    for (;;) {
        p = std::strchr(p, '\r');
        if (p == nullptr) return nullptr;
        if (p[1] == '\n') return p;
        ++p;
    }
}

}  // namespace

HttpHeader2::HttpHeader2()
    : m_searcher(SearchMap::Lazy()),
      m_content_length(0),
      m_body_bytes_read(0),
      m_len(1),
      m_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED),
      m_connection_type(HTTPCONNECTIONTYPE_UNDEFINED) {}

// A copy reads as its original does; an assignment keeps the block's own way.
HttpHeader2::HttpHeader2(const HttpHeader2& other) : HttpHeader2() {
    m_strict = other.m_strict;
    *this = other;
}

HttpHeader2& HttpHeader2::operator=(const HttpHeader2& other) {
    if (this == &other) return *this;
    // Room for two more lines: the copy of a served request takes its chain
    // id line without regrowing.
    m_headers.clear();
    m_headers.reserve(other.m_headers.size() + 2);
    m_headers.insert(m_headers.end(), other.m_headers.begin(), other.m_headers.end());
    index_all();
    m_len = other.m_len;
    m_content_length = other.m_content_length;
    m_body_bytes_read = other.m_body_bytes_read;
    m_transfer_encoding = other.m_transfer_encoding;
    m_connection_type = other.m_connection_type;
    return *this;
}

HttpHeader2::~HttpHeader2() {}

void HttpHeader2::index_all() {
    m_searcher.clear();
    if (m_headers.size() <= kScanLines) return;
    m_searcher.reserve_initial();
    for (size_t i = 0; i < m_headers.size(); ++i) m_searcher.emplace(m_headers[i].first, i);
}

void HttpHeader2::erase(const std::string& name) {
    const size_t line = locate(name);
    if (line == NONE) return;
    m_len -= m_headers[line].first.size() + m_headers[line].second.size() + LINE_OVERHEAD;
    m_headers.erase(m_headers.begin() + static_cast<std::ptrdiff_t>(line));
    // The lines after it moved up one place; a block back at the scan size
    // drops its index.
    index_all();
}

void HttpHeader2::clear() {
    m_searcher.clear();
    m_headers.clear();
    m_content_length = 0;
    m_body_bytes_read = 0;
    m_len = 1;
    m_transfer_encoding = HTTPTRANSFERENCODING_UNDEFINED;
    m_connection_type = HTTPCONNECTIONTYPE_UNDEFINED;
}

bool HttpHeader2::refuse_line_break(const std::string& name, const std::string& value) const {
    const bool bad_name = http_detail::has_line_break(name);
    if (!bad_name && !http_detail::has_line_break(value)) return false;
    // Values may be credentials: only a clean name is named.
    if (bad_name) {
        VORN_ERROR("Cannot set HttpHeader2 header. CR, LF or NUL in the name.");
    } else {
        VORN_ERROR("Cannot set HttpHeader2 header " << name << ". CR, LF or NUL in the value.");
    }
    return true;
}

size_t HttpHeader2::locate(std::string_view name) const {
    if (m_headers.size() <= kScanLines) {
        const equal_ci same;
        for (size_t i = 0; i < m_headers.size(); ++i)
            if (same(m_headers[i].first, name)) return i;
        return NONE;
    }
    SearchMap::const_iterator found = m_searcher.find(std::string(name));
    return found == m_searcher.end() ? NONE : found->second;
}

bool HttpHeader2::set_helper(const std::string& name, const std::string& value) {
    if (refuse_line_break(name, value)) return false;
    const size_t found = locate(name);
    if (found != NONE) {
        std::string& stored = m_headers[found].second;
        m_len = m_len - stored.size() + value.size();
        stored = value;
        return true;
    }
    if (m_headers.size() == m_headers.capacity() &&
        (block_holds(m_headers, name) || block_holds(m_headers, value))) {
        // A text of this block, which the growth of the line array moves:
        // copied first. The array grows as its own growth would (1, 2, 4,
        // ... lines), so a kept block holds no room for lines it never had.
        const std::string name_copy(name), value_copy(value);
        m_headers.reserve(m_headers.empty() ? 1 : 2 * m_headers.size());
        return set_helper(name_copy, value_copy);
    }
    m_headers.emplace_back(name, value);
    if (m_headers.size() == kScanLines + 1)
        index_all();
    else if (m_headers.size() > kScanLines)
        m_searcher.emplace(name, m_headers.size() - 1);
    m_len += name.size() + value.size() + LINE_OVERHEAD;
    return true;
}

bool HttpHeader2::append_helper(const std::string& name, const std::string& value) {
    const size_t found = locate(name);
    if (found == NONE) return set_helper(name, value);
    if (refuse_line_break(name, value)) return false;
    std::string& stored = m_headers[found].second;
    // The value may be `stored` itself: only its length before the comma is
    // appended.
    const size_t n = value.size();
    stored.reserve(stored.size() + 1 + n);
    stored += ',';
    stored.append(value, 0, n);
    m_len += n + 1;
    return true;
}

const std::string* HttpHeader2::find_value(std::string_view name) const {
    const size_t found = locate(name);
    return found == NONE ? nullptr : &m_headers[found].second;
}

bool HttpHeader2::get_helper(std::string_view name, std::string& value) const {
    const std::string* v = find_value(name);
    if (v == nullptr) return false;
    value = *v;
    return true;
}

const std::string& HttpHeader2::get_lower(std::string_view name_lower,
                                          const std::string& def_value) const {
    const std::string* v = find_value(name_lower);
    return v != nullptr ? *v : def_value;
}

bool HttpHeader2::has_value_lower(const char* lower, const char* value) const {
    const std::string* v = find_value(lower);
    return v != nullptr && strcasecmp(v->c_str(), value) == 0;
}

size_t HttpHeader2::hxqa_serialize(char* buff) const {
    char* p = buff;
    for (const Header& h : m_headers) {
        std::memcpy(p, h.first.data(), h.first.size());
        p += h.first.size();
        *p++ = ':';
        *p++ = ' ';
        std::memcpy(p, h.second.data(), h.second.size());
        p += h.second.size();
        *p++ = '\r';
        *p++ = '\n';
    }
    *p = '\0';
    return static_cast<size_t>(p - buff);
}

int HttpHeader2::serialize(char* dest, size_t* bytes_written) const {
    // Names and values never hold a NUL, so copying by length writes the same
    // bytes as copying them as terminated texts.
    const size_t n = hxqa_serialize(dest);
    if (bytes_written != nullptr) *bytes_written = n;
    return 0;
}

int HttpHeader2::deserialize(const char* src, size_t* consumed) {
    *consumed = 0;
    size_t taken = 0;
    const char* p = src;
    if (*p == '\0') return 1;
    for (;;) {
        const char* eol = find_crlf(p);
        if (eol == nullptr) {
            *consumed = taken;
            return 1;
        }
        if (eol == p) {
            *consumed = taken + 2;
            return apply_special_headers();
        }
        const char* colon =
            static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(eol - p)));
        const char* v = colon != nullptr ? colon + 1 : nullptr;
        if (v != nullptr) {
            while (v < eol && is_space(*v)) ++v;
        }
        // A bare CR or LF inside a line would become a line break when the
        // header is written again.
        if (colon == nullptr || http_detail::has_line_break(p, static_cast<size_t>(colon - p)) ||
            http_detail::has_line_break(v, static_cast<size_t>(eol - v))) {
            VORN_ERROR("Cannot deserialize HttpHeader2. Malformed header.");
            *consumed = taken;
            return -1;
        }
        append_helper(std::string(p, colon), std::string(v, eol));
        taken += static_cast<size_t>(eol - p) + 2;
        p = eol + 2;
        if (*p == '\0') {
            *consumed = taken;
            return 1;
        }
    }
}

int HttpHeader2::apply_special_headers() {
    m_body_bytes_read = 0;
    if (has_value_lower("transfer-encoding", "chunked")) {
        m_transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
    } else if (const std::string* cl = find_value("content-length")) {
        uint64_t length = 0;
        const bool read =
            m_strict ? http_detail::parse_content_length(cl->data(), cl->size(), &length)
                     : http_detail::read_answer_content_length(cl->data(), cl->size(), &length);
        if (!read) {
            VORN_ERROR("Content length too large, or negative length: " << *cl);
            return -1;
        }
        m_transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
        m_content_length = length;
    } else {
        m_transfer_encoding = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
    }
    m_connection_type = HTTPCONNECTIONTYPE_UNDEFINED;
    if (has_value_lower("connection", "keep-alive"))
        m_connection_type = HTTPCONNECTIONTYPE_KEEP_ALIVE;
    else if (has_value_lower("connection", "close"))
        m_connection_type = HTTPCONNECTIONTYPE_CLOSE;
    return 0;
}

int HttpHeader2::deserialize_body(const char* src, size_t src_len, size_t* consumed,
                                  const char** chunk, size_t* chunk_len, bool* complete) {
    switch (m_transfer_encoding) {
        case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
            const uint64_t missing = m_content_length - m_body_bytes_read;
            const size_t n = missing < src_len ? static_cast<size_t>(missing) : src_len;
            m_body_bytes_read += n;
            *chunk = src;
            *consumed = n;
            *chunk_len = n;
            *complete = m_body_bytes_read == m_content_length;
            return 0;
        }
        case HTTPTRANSFERENCODING_NO_CONTENT_LENGTH:
            m_body_bytes_read += src_len;
            *chunk = src;
            *consumed = src_len;
            *chunk_len = src_len;
            *complete = false;
            return 0;
        case HTTPTRANSFERENCODING_CHUNK: {
            *complete = false;
            *consumed = 0;
            const char* end = src + src_len;
            const char* eol = http_detail::find_crlf(src, end);
            if (eol == nullptr) return 1;
            uint64_t size = 0;
            const bool read = m_strict ? http_detail::parse_chunk_size(src, eol, &size)
                                       : http_detail::read_answer_chunk_size(src, eol, &size);
            if (!read) {
                VORN_ERROR("Cannot deserialize HttpHeader2 body. Bad chunk size line.");
                return -1;
            }
            if (size == 0) {
                const char* last = http_detail::find_blank_line(src, end);
                if (last == nullptr) return 1;
                // A request's trailer with a bare CR or LF, or a NUL, could
                // end elsewhere for another reader.
                if (m_strict && http_detail::breaks_inside_lines(src, last + 2)) return -2;
                *chunk = nullptr;
                *chunk_len = 0;
                *consumed = static_cast<size_t>(last - src) + 4;
                *complete = true;
                return 0;
            }
            const size_t line = static_cast<size_t>(eol - src) + 2;
            const uint64_t available = src_len - line;
            if (available < size + 2) return http_detail::clamp_needed(size + 2 - available);
            const char* data = src + line;
            *chunk = data;
            *chunk_len = static_cast<size_t>(size);
            if (data[size] != '\r' || data[size + 1] != '\n') return -2;
            *consumed = line + static_cast<size_t>(size) + 2;
            m_body_bytes_read += size;
            if (src_len - *consumed >= 5 && std::memcmp(src + *consumed, "0\r\n\r\n", 5) == 0) {
                *consumed += 5;
                *complete = true;
            }
            return 0;
        }
        default:
            *complete = false;
            *chunk = nullptr;
            *chunk_len = 0;
            *consumed = 0;
            VORN_ERROR("unknown transfer encoding: " << m_transfer_encoding);
            return -1;
    }
}

size_t HttpHeader2::max_chunk_size(size_t len) { return len + http_detail::MAX_CHUNK_FRAMING; }

size_t HttpHeader2::serialize_chunk(void* dest, const void* chunk, size_t len, bool complete) {
    char* p = static_cast<char*>(dest);
    if (len == 0) {
        std::memcpy(p, "0\r\n\r\n", 5);
        return 5;
    }
    char digits[http_detail::MAX_HEX_DIGITS + 1];
    const size_t nd = itoa_base16_lower(digits, len);
    std::memcpy(p, digits, nd);
    p += nd;
    *p++ = '\r';
    *p++ = '\n';
    std::memcpy(p, chunk, len);
    p += len;
    *p++ = '\r';
    *p++ = '\n';
    if (complete) {
        std::memcpy(p, "0\r\n\r\n", 5);
        p += 5;
    }
    return static_cast<size_t>(p - static_cast<char*>(dest));
}

std::ostream& operator<<(std::ostream& os, const HttpHeader2& val) {
    for (const HttpHeader2::Header& h : val) os << h.first << ": " << h.second << "\n";
    return os;
}

}  // namespace vorn
