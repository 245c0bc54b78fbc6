// vorn_HttpClient2: the blocking libcurl client (one easy handle per client,
// used only by the thread that runs the request) and the process's libcurl
// initialisation, done at load time by the static g_curl_initializer and
// undone at exit; libcurl's opt-in verbose trace goes through verbose_trace
// on the requesting thread. Must not: turn certificate or host verification
// off, raise signals (CURLOPT_NOSIGNAL), follow redirects, or let a
// credential header's value into the verbose trace.
#include "vorn/http/vorn_HttpClient2.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/log/vorn_Logger.h"

namespace vorn {

namespace {

// libcurl's global state: made before any user code runs, kept until exit.
// OpenSSL 1.1 and later lock their own state, so no locking or thread-id
// callbacks are installed.
class CURLGlobalInitializer {
public:
    CURLGlobalInitializer() {
        CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
        if (code != CURLE_OK) {
            VORN_PANIC("Error initializing libcurl: " << static_cast<int>(code));
            std::exit(1);
        }
    }
    ~CURLGlobalInitializer() { curl_global_cleanup(); }
    CURLGlobalInitializer(const CURLGlobalInitializer&) = delete;
    CURLGlobalInitializer& operator=(const CURLGlobalInitializer&) = delete;
};

CURLGlobalInitializer g_curl_initializer VORN_LOAD_STEP(load_order::CURL);

// Opens each connection of the client close-on-exec from its creation: the
// connection kept for the next request is the client's own, and a program
// the process starts must not hold it open.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* addr) {
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// libcurl's own trace on standard error, only when the environment asks
// for it ("CURLOPT_VERBOSE" present, any value); read once.
bool get_curlopt_verbose() {
    static const bool verbose = std::getenv("CURLOPT_VERBOSE") != nullptr;
    return verbose;
}

// libcurl's verbose trace as libcurl itself writes it on standard error
// ("* " before its own texts, "> " before headers sent, "< " before headers
// received; no data), except that the values of credential headers (login
// token, session id, cookies, authorizations) are censored: a trace handed
// out to diagnose a TLS problem must hand out no session.
int verbose_trace(CURL*, curl_infotype type, char* data, size_t size, void*) {
    const char* prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT:
            prefix = "* ";
            break;
        case CURLINFO_HEADER_IN:
            prefix = "< ";
            break;
        case CURLINFO_HEADER_OUT:
            prefix = "> ";
            break;
        default:
            return 0;
    }
    const std::string text = prefix + http_detail::censored_lines(data, size);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
}

bool is_tls_failure(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
           code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CERTPROBLEM;
}

}  // namespace

class HttpClient2Impl {
public:
    HttpClient2Impl() {
        m_err_buff[0] = '\0';
        const char* ca = std::getenv("QUILLORA_CA_FILE");
        if (ca != nullptr) m_ca_file = ca;
    }
    ~HttpClient2Impl() {
        if (m_curl_handle != nullptr) curl_easy_cleanup(m_curl_handle);
    }

    int curl_perform(const char* url, int max_inactivity_sec, HttpMethod method,
                     const void* req_content, size_t req_content_size, HttpVersion version,
                     curl_slist* header_list, HttpResponse2* rsp);

    struct ResponseData {
        std::vector<std::string> header_lines;
        HttpResponse2* rsp;
        size_t max_size;
    };
    struct RequestContent {
        const char* data;
        size_t size;
    };

    static int parse_header(const std::vector<std::string>& header_lines, HttpResponse2* rsp);
    static size_t header_callback(char* ptr, size_t size, size_t nmemb, void* user_data);
    static size_t write_callback(char* ptr, size_t size, size_t nmemb, void* user_data);
    static size_t read_callback(char* ptr, size_t size, size_t nmemb, void* user_data);

    CURL* m_curl_handle = nullptr;
    char m_err_buff[CURL_ERROR_SIZE];
    std::string m_proxy_host;
    std::string m_proxy_user;
    std::string m_proxy_pass;
    std::string m_ca_file;
    size_t m_max_response_size = std::numeric_limits<size_t>::max();
    bool m_send_empty_headers = false;

private:
    int init_curl_handle();
};

int HttpClient2Impl::init_curl_handle() {
    m_curl_handle = curl_easy_init();
    if (m_curl_handle == nullptr) {
        VORN_ERROR("Error initializing CURL handle");
        return -1;
    }
    return 0;
}

int HttpClient2Impl::curl_perform(const char* url, int max_inactivity_sec, HttpMethod method,
                                  const void* req_content, size_t req_content_size,
                                  HttpVersion version, curl_slist* header_list,
                                  HttpResponse2* rsp) {
    if (m_curl_handle == nullptr && init_curl_handle() != 0) return -1;
    CURL* h = m_curl_handle;
    curl_easy_reset(h);
    m_err_buff[0] = '\0';

#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_err_buff);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient2Impl::header_callback);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient2Impl::write_callback);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient2Impl::read_callback);
    // These requests carry passwords and tokens: the server must prove who
    // it is.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, m_ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH,
                     static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
    if (get_curlopt_verbose()) {
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &verbose_trace);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }

    rsp->clear();
    ResponseData rd{{}, rsp, m_max_response_size};
    RequestContent rc{static_cast<const char*>(req_content), req_content_size};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &rd);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &rd);
    curl_easy_setopt(h, CURLOPT_READDATA, &rc);
    curl_easy_setopt(h, CURLOPT_URL, url);
    // libcurl's 0 is no limit; a negative value asks for none either.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(std::max(max_inactivity_sec, 0)));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, m_proxy_host.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxy_user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxy_pass.c_str());

    switch (method) {
        case HTTPMETHOD_GET:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case HTTPMETHOD_POST:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(req_content_size));
            break;
        case HTTPMETHOD_HEAD:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case HTTPMETHOD_DELETE:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case HTTPMETHOD_PUT:
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                             static_cast<curl_off_t>(req_content_size));
            break;
        default:
            VORN_ERROR("HTTP request method not supported: " << method);
            return -1;
    }
    if (version == HTTPVERSION_10) {
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    } else if (version == HTTPVERSION_11) {
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    } else {
        VORN_ERROR("HTTP request version has not been set");
        return -1;
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // The caller's own line carries only the number: the cause goes first.
        if (is_tls_failure(code))
            VORN_ERROR("TLS failure during HTTP transfer (" << curl_easy_strerror(code)
                                                            << "): " << m_err_buff);
        else
            VORN_ERROR("HTTP transfer failed (" << curl_easy_strerror(code) << " " << code
                                                << "): " << m_err_buff);
        if (code == CURLE_WRITE_ERROR) {
            // Cut off at the size limit: the status that came stays known
            // (0 when none came).
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            rsp->status(static_cast<HttpStatus>(status));
        }
        return static_cast<int>(code);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
        VORN_ERROR("Unable to get status code from HTTP response");
        return -1;
    }
    rsp->status(static_cast<HttpStatus>(status));
    if (rd.header_lines.empty()) return 0;
    return parse_header(rd.header_lines, rsp);
}

size_t HttpClient2Impl::header_callback(char* ptr, size_t size, size_t nmemb, void* user_data) {
    ResponseData* rd = static_cast<ResponseData*>(user_data);
    size_t n = size * nmemb;
    std::string line(ptr, n);
    size_t end = line.find_last_not_of(" \t\r\n");
    line.erase(end == std::string::npos ? 0 : end + 1);
    // A new status line: what came before was an interim answer or a
    // proxy's reply to its tunnel request.
    if (line.compare(0, 5, "HTTP/") == 0) rd->header_lines.clear();
    if (!line.empty()) rd->header_lines.push_back(line);
    return n;
}

size_t HttpClient2Impl::write_callback(char* ptr, size_t size, size_t nmemb, void* user_data) {
    ResponseData* rd = static_cast<ResponseData*>(user_data);
    size_t n = size * nmemb;
    HttpBody& body = rd->rsp->body();
    if (n > rd->max_size || body.size() > rd->max_size - n) {
        VORN_ERROR("HTTP response body exceeds the limit of " << rd->max_size << " bytes");
        return 0;  // libcurl ends the transfer with a write error
    }
    body.append(ptr, n, body.status());
    return n;
}

size_t HttpClient2Impl::read_callback(char* ptr, size_t size, size_t nmemb, void* user_data) {
    RequestContent* rc = static_cast<RequestContent*>(user_data);
    size_t n = std::min(size * nmemb, rc->size);
    if (n != 0) std::memcpy(ptr, rc->data, n);
    rc->data += n;
    rc->size -= n;
    return n;
}

int HttpClient2Impl::parse_header(const std::vector<std::string>& header_lines,
                                  HttpResponse2* rsp) {
    const std::string& status_line = header_lines.front();
    size_t first = status_line.find(' ');
    if (first == std::string::npos) {
        VORN_ERROR("Bad HTTP status line in response: " << status_line);
        return -1;
    }
    std::string proto = status_line.substr(0, first);
    if (proto == "HTTP/1.0") {
        rsp->version(HTTPVERSION_10);
    } else if (proto == "HTTP/1.1") {
        rsp->version(HTTPVERSION_11);
    } else {
        rsp->version(HTTPVERSION_UNDEFINED);
        VORN_ERROR("HTTP version not recognized in response: " << proto);
        return -1;
    }
    // An empty reason phrase is legal ("HTTP/1.1 200"): the trailing blank
    // was cut with the line end.
    size_t second = status_line.find(' ', first + 1);
    rsp->reason(second == std::string::npos ? std::string() : status_line.substr(second + 1));
    for (size_t i = 1; i < header_lines.size(); ++i) {
        const std::string& line = header_lines[i];
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            VORN_ERROR("Bad HTTP header in response: " << line);
            return -1;
        }
        // Every white-space character (C isspace) before the value is skipped.
        size_t value = line.find_first_not_of(" \t\r\n\v\f", colon + 1);
        rsp->header().append_helper(
            line.substr(0, colon), value == std::string::npos ? std::string() : line.substr(value));
    }
    return 0;
}

HttpClient2::HttpClient2() : m_impl(new HttpClient2Impl) {}

HttpClient2::~HttpClient2() = default;

void HttpClient2::set_proxy(const std::string& host, const std::string& user,
                            const std::string& pass) {
    m_impl->m_proxy_host = host;
    m_impl->m_proxy_user = user;
    m_impl->m_proxy_pass = pass;
}

void HttpClient2::clear_proxy() { set_proxy(std::string(), std::string(), std::string()); }

void HttpClient2::set_ca_file(const std::string& path) { m_impl->m_ca_file = path; }

const std::string& HttpClient2::ca_file() const { return m_impl->m_ca_file; }

void HttpClient2::set_max_response_size(size_t bytes) { m_impl->m_max_response_size = bytes; }

void HttpClient2::set_send_empty_headers(bool on) { m_impl->m_send_empty_headers = on; }

int HttpClient2::send_request(HttpResponse2& response, const HttpRequest2& request,
                              int max_inactivity_sec) {
    curl_slist* list = nullptr;
    for (const HttpHeader2::Header& h : request.header()) {
        // libcurl drops a header written "Name: " with nothing after it;
        // "Name;" is its form for sending one with an empty value.
        std::string line = h.second.empty() && m_impl->m_send_empty_headers
                               ? h.first + ";"
                               : h.first + ": " + h.second;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            VORN_ERROR("Out of memory building the HTTP header list");
            curl_slist_free_all(list);
            return -1;
        }
        list = grown;
    }
    HttpBody& body =
        const_cast<HttpBody&>(request.body());  // waits for a body still being produced
    size_t size = body.size();
    const char* data = body.c_str_nc();
    request.approx_serialize_size();  // writes a changed query map back into the URL
    int rc = m_impl->curl_perform(request.url().to_string().c_str(), max_inactivity_sec,
                                  request.method(), data, size, request.version(), list, &response);
    curl_slist_free_all(list);
    return rc;
}

int HttpClient2::get(const std::string& url, HttpResponse2* response, int max_inactivity_sec) {
    return m_impl->curl_perform(url.c_str(), max_inactivity_sec, HTTPMETHOD_GET, nullptr, 0,
                                HTTPVERSION_11, nullptr, response);
}

}  // namespace vorn
