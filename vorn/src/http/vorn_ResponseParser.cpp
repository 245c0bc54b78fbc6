// vorn_ResponseParser: the first-generation response parser. Reads only the
// caller's buffer, bounded by its data and the NUL it writes after them;
// fills only the caller's response. Logs waits (INFO, DEBUG) and refusals.
#include "vorn/gen1/vorn_ResponseParser.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/internal/vorn_DynBufferDump.h"

namespace vorn {

namespace {

using detail::dyn_buffer_dump;
using http_detail::FIELD_SEPARATOR;
using http_detail::HEADER_DELIM;
using http_detail::LINE_DELIM;

const size_t LINE_DELIM_LEN = 2;
const size_t HEADER_DELIM_LEN = 4;
const size_t FIELD_SEPARATOR_LEN = 2;

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p, const char* end) {
    while (p < end && is_blank(*p)) ++p;
    return p;
}
const char* next_white(const char* p, const char* end) {
    while (p < end && !is_white(*p)) ++p;
    return p;
}

// Status line [p, line_end): protocol, code and reason.
void parse_status_line(HttpResponse& response, const char* p, const char* line_end) {
    const char* q = next_white(p, line_end);
    response.protocol(std::string(p, q));
    p = skip_blanks(q, line_end);
    q = next_white(p, line_end);
    std::istringstream code_text(std::string(p, q));
    int code = 0;
    code_text >> code;
    p = skip_blanks(q, line_end);
    response.status(HttpResponse::Status(static_cast<HttpResponse::Status::StatusCode>(code)),
                    std::string(p, line_end));
}

// Header lines after the status line up to the header block's end `block`
// (where its CR LF CR LF starts). Every line found lies within the block: the
// block ends at the first empty line after the status line.
void parse_header_lines(HttpResponse& response, const char* line_end, const char* block) {
    while (line_end < block) {
        const char* const line = line_end + LINE_DELIM_LEN;
        line_end = std::strstr(line, LINE_DELIM);
        const char* const sep =
            std::search(line, line_end, FIELD_SEPARATOR, FIELD_SEPARATOR + FIELD_SEPARATOR_LEN);
        if (sep == line_end) {
            VORN_WARN("Skipping a response header line without \": \", length "
                      << (line_end - line));
            continue;
        }
        std::string name(line, sep);
        std::string value(sep + FIELD_SEPARATOR_LEN, line_end);
        VORN_DEB(DEB_INPUT, name << FIELD_SEPARATOR << value);
        response.append_header(name, value);
    }
}

}  // namespace

size_t ResponseParser::operator()(HttpResponse& response, const DynBuffer& buffer,
                                  bool& skip_header) const {
    const char* const data = buffer.c_str();
    const size_t size = buffer.size();

    // Empty lines before the status line are skipped, and the header block
    // is searched for from the status line on, so that leading empty lines
    // are never taken for its end.
    const char* start = data;
    while (is_white(*start)) ++start;
    const char* const block = std::strstr(start, HEADER_DELIM);
    if (block == nullptr) {
        if (size > MAX_HEADER_SIZE) {
            VORN_ERROR("Header is too large. Size: " << size);
            response.clear();
            response.status(HttpResponse::Status::REQUEST_ENTITY_TOO_LARGE, "Header is too large");
            return size;
        }
        VORN_INFO("Waiting on more input for header. Buffer so far: " << dyn_buffer_dump(buffer));
        return 0;
    }
    const char* const body = block + HEADER_DELIM_LEN;

    if (!skip_header) {
        const char* const status_end = std::strstr(start, LINE_DELIM);
        parse_status_line(response, start, status_end);
        VORN_DEB(DEB_INPUT, "Response headers:");
        parse_header_lines(response, status_end, block);
        skip_header = true;
    }

    const size_t header_size = static_cast<size_t>(body - data);
    int length = 0;
    if (!response.get_header("Content-Length", length)) return header_size;
    if (length < 0) {
        VORN_WARN("Negative Content-Length " << length << " taken as no body");
        return header_size;
    }
    const size_t present = size - header_size;
    const size_t expected = static_cast<size_t>(length);
    if (present >= expected) {
        response.content().append(body, expected);
        return header_size + expected;
    }
    VORN_DEB(DEB_INPUT, "Received " << present << " of " << expected
                                    << " expected bytes for content. Buffer so far: "
                                    << dyn_buffer_dump(buffer));
    return 0;
}

}  // namespace vorn
