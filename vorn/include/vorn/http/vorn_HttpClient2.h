// vorn_HttpClient2: blocking HTTP and HTTPS client over libcurl. Sends one
// request at a time on the caller's thread and fills an HttpResponse2 with the
// status, reason, headers and body of the answer. The libcurl handle is made
// by the first request and reused (with its open connections) until the
// client goes.
//
// HTTPS always verifies the server's certificate chain and host name, against
// the system's CA store or, when set, a CA bundle file: the environment
// variable QUILLORA_CA_FILE (read when the client is made) or set_ca_file().
//
// One thread at a time per client; separate clients may run concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"

namespace vorn {

class HttpClient2Impl;

class HttpClient2 {
public:
    HttpClient2();
    ~HttpClient2();
    HttpClient2(const HttpClient2&) = delete;
    HttpClient2& operator=(const HttpClient2&) = delete;

    // Proxy for the following requests; an empty host means a direct
    // connection, whatever the environment names.
    void set_proxy(const std::string& host, const std::string& user, const std::string& pass);
    void clear_proxy();

    // CA bundle (PEM file) to verify HTTPS servers with instead of the
    // system's store; empty selects the system's store.
    void set_ca_file(const std::string& path);
    const std::string& ca_file() const;

    // Largest response body accepted (bytes) by the following requests; a
    // longer one fails the transfer with libcurl's write error (23), the
    // response then holding the status that came (0 when none did). No
    // limit until set.
    void set_max_response_size(size_t bytes);

    // Each request header goes to libcurl as name ": " value, so libcurl
    // leaves out one whose value is empty. With this on, such a header is
    // sent with its empty value (libcurl's "Name;" form). Off until set.
    void set_send_empty_headers(bool on);

    // Performs the request. 0 when an answer with a status code arrived,
    // whatever the status; libcurl's error code (positive) when the transfer
    // failed; -1 when no libcurl handle could be made, the method or version
    // cannot be sent, no status code came back, or the answer's head is
    // malformed. `max_inactivity_sec` bounds the whole transfer; 0 or a
    // negative value means no limit.
    int send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec);

    // An HTTP/1.1 GET of `url` without request headers or body.
    int get(const std::string& url, HttpResponse2* response, int max_inactivity_sec);

private:
    std::unique_ptr<HttpClient2Impl> m_impl;
};

}  // namespace vorn
