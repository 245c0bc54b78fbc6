// vorn_DirectoryClient (private): what the directory's request sources
// share: escaping of path segments and query values, one request/response
// exchange through a fresh pooled client carrying the system ticket, the
// reading of a response body as JSON into a record, and the trace line.
// Used on the caller's thread only; never on the network thread.
#pragma once

#include <cstddef>
#include <string>

#include "vorn/api/vorn_Directory.h"
#include "vorn/http/vorn_HttpClient.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"

namespace vorn {

// Appends the value to a bulk-update body, percent-encoded when needed.
void append_val(HttpBody& body, const std::string& val);

// The deployment lookup through `label` at depth `recursion` of the chain.
int find_deployment_impl(const std::string& app, const std::string& label, std::string* depid,
                         int recursion);

namespace directory {

// The largest directory answer body taken by default (far above any real
// one); a larger one abandons the request.
constexpr size_t kDefaultMaxAnswerBytes = size_t(64) << 20;
// The bound in force for every following request, process-wide.
size_t max_answer_bytes();
void set_max_answer_bytes(size_t bytes);

// One path segment as given, but for the bytes that would move it out of
// its place in the request's target: '/', '?', '#', blanks and NUL become
// %XX, and a segment "." or ".." is encoded whole. '%' and '+' pass.
std::string segment(const std::string& s);
// A path of segments: each piece between '/' encoded as a segment.
std::string path(const std::string& p);
// A query value as given, but for '#', blanks, NUL, '&', ';' and '+' as
// %XX; a query name also with '=' and '%' as %XX.
std::string query_value(const std::string& s);
std::string query_name(const std::string& s);
// True when the query name `name`, percent-decoded and compared without
// regard to case, is "_method".
bool names_method(const std::string& name);
// "http://" + host + "/hxqa" + path.
std::string url(const std::string& host, const std::string& path);
// Appends text to a body after JSON escaping (a bulk body is a JSON array
// of strings built by concatenation).
void append_raw(HttpBody& body, const std::string& text);

// One request to the directory and its response.
class Exchange {
public:
    // The request with the method and URL; `timeouts` sets 15 s to connect
    // and 30 s for the request (else the request's defaults).
    Exchange(HttpMethod method, const std::string& url, bool timeouts);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    HttpRequest2& request() { return m_request; }
    // Adds the system ticket and sends: 0 when a response arrived, else the
    // client's refusal (no response exists then).
    int send();
    HttpResponse2& response() { return *m_response; }
    int status() const { return static_cast<int>(m_response->status()); }
    const std::string& reason() const { return m_response->reason(); }
    // Waits for the whole response body, taking it as it arrives: 0, or
    // E2BIG (7) once it passes max_answer_bytes() (ERROR naming the host
    // and the bound; the request is abandoned, the body left empty).
    int take_body();
    // The whole response body as text (take_body first; empty past the bound).
    const std::string& body();
    // The response for printing, its body taken (take_body) first.
    const HttpResponse2& traced_response();
    // Reads the body as one JSON object into `record`: true on success,
    // else the reader's error text in `error`.
    bool read(JsonSerializable& record, std::string* error);
    // DEBUG under DEB_TRACE and `subject`: `what`, the request with its
    // header (ticket signatures censored) and body, and the response.
    void trace(const char* subject, const char* what);

private:
    HttpRequest2 m_request;
    HttpClient m_client;
    HttpResponse2* m_response;
    std::string m_body;
    bool m_body_taken;
    int m_body_error;
};

}  // namespace directory
}  // namespace vorn
