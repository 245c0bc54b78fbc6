// vorn_HttpConnection: reading, parsing, answering and writing of the
// first-generation simple HTTP server connection.
//
// Threads: the default loop's thread. Must not: touch the object after a
// call that may have removed it (send_response, on_write) without checking
// m_gone.
#include "vorn/server/vorn_HttpConnection.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/text/internal/vorn_DynBufferDump.h"

namespace vorn {

namespace {

// Its first two bytes are also the LINE_END of the last header line, and parse_request relies on
// that to find the end of that line.
const char HEADER_END[] = "\r\n\r\n";
const char LINE_END[] = "\r\n";
const char NAME_SEPARATOR[] = ": ";
const char MALFORMED_HEADER[] = "Bad request: malformed header";

// The first `pat` in [b, e), or null.
const char* find_in(const char* b, const char* e, const char* pat) {
    // A range that is reversed, or shorter than the pattern, gives null before memmem sees it. The
    // search goes by length, so zero bytes in the input do not stop it.
    const size_t n = std::strlen(pat);
    if (e < b || static_cast<size_t>(e - b) < n) return nullptr;
    return static_cast<const char*>(memmem(b, static_cast<size_t>(e - b), pat, n));
}

// The cast matters: isspace is undefined for a negative char, which bytes above 127 are where char
// is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next white-space-delimited token in [*p, e); *p moves past it.
std::string next_token(const char** p, const char* e) {
    while (*p < e && is_space(**p)) ++*p;
    const char* start = *p;
    while (*p < e && !is_space(**p)) ++*p;
    // When only white space is left, the token is empty and *p stops at e, so a short request line
    // yields empty strings rather than an error here.
    return std::string(start, *p);
}

// Decimal digits only, within 64 bits; blanks and tabs around them (the
// header's optional white space) are allowed, a sign or anything else not.
bool parse_length(const std::string& text, uint64_t* value) {
    const size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    const size_t e = text.find_last_not_of(" \t") + 1;
    // 19 digits reach at most 9999999999999999999, below the 64-bit limit of 18446744073709551615,
    // so the sum below cannot wrap. Leading zeros count towards the 19.
    if (e - b > 19) return false;
    uint64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// Writes [p, p + n) to a socket without the broken-pipe signal: 0, 11 with
// *written short of n, or the error.
int send_all(sys_socket_t sock, const unsigned char* p, int n, int* written) {
    *written = 0;
    // Each pass resumes behind the bytes already taken, and *written stays right on every return,
    // so the caller can drop just what was sent.
    while (*written < n) {
        int w = 0;
        const int rc = sys_write_socket(sock, p + *written, n - *written, &w);
        *written += w;
        if (rc == SYS_ERROR_EINTR) continue;
        if (rc != 0) return rc;
        // Zero bytes without an error would repeat forever, so it is reported as a closed
        // connection.
        if (w == 0) return SYS_ERROR_ECLOSED;
    }
    return 0;
}

}  // namespace

HttpConnection::HttpConnection(TcpServer<HttpConnection>* server, sys_socket_t sock,
                               const std::string& description)
    : m_server(server),
      m_socket(this, sock, Selector::get_default()),
      m_description(description),
      m_read_buffer(READ_STEP),
      m_write_buffer(512) {}

// on_read may be running further up the stack when the object is destroyed. m_gone then points to
// a flag in that call's frame, and setting it tells on_read to return without using a member.
HttpConnection::~HttpConnection() {
    if (m_gone != nullptr) *m_gone = true;
    m_socket.close();
}

// No input arrives until this has registered on_read. A socket that is neither registered nor
// valid gives SYS_ERROR_EINVAL.
int HttpConnection::setup() {
    if (!m_socket.is_read_set() && !m_socket.valid()) return SYS_ERROR_EINVAL;
    return m_socket.set_read(&HttpConnection::on_read, nullptr);
}

// False means that no answer is sent: on_read drops the request and goes on with the next one. A
// subclass returns true to have the response it filled sent.
bool HttpConnection::handle_request(HttpRequest&, HttpResponse&) { return false; }

// Replaces whatever body the response had with one line of plain text built from the status and
// the reason. An override that returns false sends nothing, and for a refused request on_read then
// removes the connection.
bool HttpConnection::handle_error(HttpRequest&, HttpResponse& response) {
    response.content().clear();
    response.set_header("Content-Type", "text/plain");
    std::ostringstream os;
    os << "HTTP " << static_cast<int>(response.status().code()) << ' ' << response.status().name()
       << " - " << response.reason() << '\n';
    response.content().append(os.str());
    return true;
}

void HttpConnection::on_read(sys_time_t, void*) {
    // Room for a full READ_STEP behind the kept bytes must exist before the read, which writes
    // past the buffer's current size. Only the resize further down makes the new bytes part of the
    // contents.
    m_read_buffer.reserve(m_read_buffer.size() + READ_STEP);
    int n = 0;
    const int rc = sys_read(m_socket, m_read_buffer.end(), static_cast<int>(READ_STEP), &n);
    if (rc == SYS_ERROR_EINTR || rc == SYS_ERROR_EWOULDBLOCK) {
        VORN_WARN("sys_read returned acceptable error: " << rc);
        return;
    }
    if (rc == SYS_ERROR_ECLOSED) {
        VORN_WARN("Connection closed unexpectedly");
        m_server->remove_client(this);
        return;
    }
    if (rc != 0) {
        VORN_ERROR("sys_read failed: " << rc);
        m_server->remove_client(this);
        return;
    }
    // Reading goes on after a refusal so that a close or an error is still noticed, but the size
    // is not raised, so these bytes are dropped.
    if (m_refused) return;  // the answer to a refused request is on its way
    m_read_buffer.resize(m_read_buffer.size() + static_cast<size_t>(n));
    VORN_DEB(DEB_INPUT,
             "Read from " << m_description << ' ' << detail::dyn_buffer_dump(m_read_buffer));

    // The flag lives on the stack because it has to outlive the object. The destructor sets it
    // through m_gone.
    bool gone = false;
    m_gone = &gone;
    // One read may hold several requests, or only part of one. parse_request returns the bytes
    // used, 0 to wait for more, or a negative value to refuse.
    while (!m_read_buffer.empty()) {
        const int taken = parse_request(m_request, m_response);
        if (taken == 0) break;
        if (taken < 0) {
            // After a refusal the start of a next request is unknown, so nothing further is
            // parsed. The Connection header makes send_response end the connection once the answer
            // is written.
            m_refused = true;
            m_read_buffer.clear();
            m_response.set_header("Connection", "close");
            if (handle_error(m_request, m_response))
                send_response(m_response);
            else
                m_server->remove_client(this);  // nothing to say: end it now
            // If the write is still pending the object lives on, and m_gone must not keep pointing
            // to a local that is about to vanish.
            if (!gone) m_gone = nullptr;
            return;
        }
        // Reset only once a request is whole, so that the next one has its own header parsed.
        m_skip_header = false;
        m_read_buffer.erase(static_cast<size_t>(taken));
        // A status other than OK passes through handle_error, which supplies the body or, by
        // returning false, stops the answer.
        if (handle_request(m_request, m_response) &&
            (m_response.status() == HttpResponse::Status::OK ||
             handle_error(m_request, m_response))) {
            std::string connection;
            if (m_request.get_header("Connection", connection) && connection == "close")
                m_response.set_header("Connection", connection);
            send_response(m_response);
        }
        if (gone) return;
        // The next request starts from nothing, also after one not answered.
        m_request.clear();
        m_response.clear();
    }
    m_gone = nullptr;
}

// Parsing restarts from the front of the buffer on each call, since nothing is erased until the
// request is whole. Before the header's end has arrived neither request nor response is touched.
int HttpConnection::parse_request(HttpRequest& request, HttpResponse& response) {
    const char* const buf = reinterpret_cast<const char*>(m_read_buffer.c_str());
    const char* const end = buf + m_read_buffer.size();
    const char* const header_end = find_in(buf, end, HEADER_END);
    // The header was parsed by an earlier call and is still in the buffer, so header_end is found
    // again. Parsing it twice would append each header a second time.
    if (m_skip_header) return parse_body(request, response, header_end + 4);
    if (header_end == nullptr) {
        if (m_read_buffer.size() <= MAX_HEADER_SIZE) {
            VORN_INFO("Waiting on more input for header. Buffer so far: "
                      << detail::dyn_buffer_dump(m_read_buffer));
            return 0;
        }
        VORN_ERROR("Header is too large. Size: " << m_read_buffer.size());
        response.status(HttpResponse::Status::REQUEST_ENTITY_TOO_LARGE, "Header too large");
        return -1;
    }
    // A NUL would end the header early for a reader of C strings.
    if (std::memchr(buf, '\0', static_cast<size_t>(header_end - buf)) != nullptr) {
        VORN_ERROR("Malformed header: NUL byte from " << m_description);
        response.status(HttpResponse::Status::BAD_REQUEST, MALFORMED_HEADER);
        return -1;
    }

    const char* p = buf;
    const std::string method = next_token(&p, header_end);
    request.method().name(method);
    if (request.method().code() == HttpRequest::Method::UNDEFINED) {
        VORN_ERROR("Invalid method: " << method);
        response.status(HttpResponse::Status::METHOD_NOT_ALLOWED, "Invalid method: " + method);
        return -1;
    }
    request.uri(next_token(&p, header_end));
    request.protocol(next_token(&p, header_end));
    const char* line_end = find_in(p, end, LINE_END);
    if (line_end == nullptr) {
        VORN_ERROR("Malformed header");
        response.status(HttpResponse::Status::BAD_REQUEST, MALFORMED_HEADER);
        return -1;
    }
    // For "GET / HTTP/1.1", then "A: b" and the blank line, line_end starts at 14 and header_end
    // is 20. The line runs from 16 to 20 with its separator at 17, giving "A" and "b"; line_end
    // becomes 20 and the loop ends.
    while (line_end < header_end) {
        const char* const line = line_end + 2;
        const char* const next_end = find_in(line, end, LINE_END);
        const char* const sep = find_in(line, next_end, NAME_SEPARATOR);
        if (sep == nullptr) {
            VORN_ERROR("Malformed header name: c=" << std::string(line, next_end));
            response.status(HttpResponse::Status::BAD_REQUEST, MALFORMED_HEADER);
            return -1;
        }
        const std::string name(line, sep);
        const std::string value(sep + 2, next_end);
        VORN_DEB(DEB_APP, name << ": " << value);
        request.append_header(name, value);
        line_end = next_end;
    }
    // Set before the body is looked at, because parse_body may return 0 and the next read must
    // then resume at the body.
    m_skip_header = true;
    return parse_body(request, response, header_end + 4);
}

int HttpConnection::parse_body(HttpRequest& request, HttpResponse& response, const char* body) {
    const char* const buf = reinterpret_cast<const char*>(m_read_buffer.c_str());
    const char* const end = buf + m_read_buffer.size();
    // Any case, and only once: a second length would let another reader
    // frame the bytes differently.
    const std::string* length_text = nullptr;
    int lengths = 0;
    for (const auto& h : request) {
        if (strcasecmp(h.first.c_str(), "Content-Length") != 0) continue;
        length_text = &h.second;
        ++lengths;
    }
    // Without a Content-Length the body counts as empty, and bytes behind the header are taken as
    // the next request.
    uint64_t length = 0;
    if (length_text != nullptr) {
        if (lengths > 1 || !parse_length(*length_text, &length)) {
            VORN_ERROR("Malformed Content-Length from " << m_description << ": " << *length_text);
            response.status(HttpResponse::Status::BAD_REQUEST,
                            "Bad request: malformed Content-Length");
            return -1;
        }
        // Checked against the announced length, so an oversized body is refused before it is
        // collected in the buffer.
        if (length > m_max_body) {
            VORN_ERROR("Request body too large from " << m_description << ": " << length
                                                      << " bytes, limit " << m_max_body);
            response.status(HttpResponse::Status::REQUEST_ENTITY_TOO_LARGE,
                            "Request body too large");
            return -1;
        }
        const size_t present = static_cast<size_t>(end - body);
        if (present < length) {
            VORN_DEB(DEB_APP, "Received " << present << " of " << length
                                          << " expected bytes for content. Buffer so far: "
                                          << detail::dyn_buffer_dump(m_read_buffer));
            return 0;
        }
        request.content(std::string(body, static_cast<size_t>(length)));
    }
    // Counts the header, its four closing bytes and the body: 40 header bytes and a length of 5
    // give 49, and a buffer of 60 keeps 11 for the next request.
    const int taken = static_cast<int>(body + length - buf);
    switch (request.method().code()) {
        case HttpRequest::Method::GET:
            return taken;
        case HttpRequest::Method::POST:
            request.parse_query();
            return taken;
        // Reached by methods that have a known name but no support here; an unknown name was
        // refused in parse_request.
        default:
            response.status(HttpResponse::Status::NOT_IMPLEMENTED, "Unimplemented method");
            return -1;
    }
}

// Puts the answer behind any bytes still unsent, which keeps answers in order, and tries to write
// at once. The connection may be gone on return.
void HttpConnection::send_response(HttpResponse& response) {
    const size_t size = response.content().size();
    if (!response.has_header("Content-Length") && size != 0 && !response.has_header("Content-Type"))
        VORN_WARN("Content provided without the Content-Type header");
    // Always the size sent, so that the client frames the answer as written.
    response.set_header("Content-Length", size);
    if (response.protocol() == "HTTP/1.0") response.set_header("Connection", "close");

    std::ostringstream os;
    os << response.protocol() << ' ' << static_cast<int>(response.status().code()) << ' '
       << response.reason() << "\r\n";
    for (const auto& h : response) os << h.first << ": " << h.second << "\r\n";
    os << "\r\n";
    std::string connection;
    if (response.get_header("Connection", connection) && connection == "close")
        m_expire_after_write = true;
    m_write_buffer.append(os.str());
    m_write_buffer.append(response.content().data(), size);
    // The response passed in may be m_response itself, so clearing waits until its bytes are in
    // the write buffer. It also has to precede on_write, which may remove the object.
    m_request.clear();
    m_response.clear();
    on_write(0, nullptr);
}

// Runs both directly from send_response and as the loop's write callback.
void HttpConnection::on_write(sys_time_t, void*) {
    VORN_DEB(DEB_OUTPUT, "Attempting write to " << m_description << ' '
                                                << detail::dyn_buffer_dump(m_write_buffer));
    int written = 0;
    const int rc = send_all(m_socket, m_write_buffer.data(),
                            static_cast<int>(m_write_buffer.size()), &written);
    // Done before the result is examined, so a partial write is never repeated: with 600 of 1000
    // bytes taken, the other 400 wait for the next call.
    m_write_buffer.erase(static_cast<size_t>(written));
    if (rc == 0) {
        if (m_socket.is_write_set()) m_socket.clear_write(nullptr);
        // Removal waits until the buffer is fully written, and nothing may use the object after
        // it.
        if (m_expire_after_write) m_server->remove_client(this);
        return;
    }
    if (rc == SYS_ERROR_EWOULDBLOCK) {
        // The callback is registered only when the socket would block, and cleared above once all
        // is written.
        if (!m_socket.is_write_set()) m_socket.set_write(&HttpConnection::on_write, nullptr);
        return;
    }
    if (rc == SYS_ERROR_ECLOSED) {
        VORN_WARN("Connection closed unexpectedly");
    } else {
        VORN_ERROR("sys_write_complete failed: " << rc);
    }
    m_server->remove_client(this);
}

}  // namespace vorn
