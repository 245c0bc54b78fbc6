// vorn_HttpTiming: the request timing recorder: stamps, durations, the
// status line and detail block on standard error, and the HTTP archive
// entries. Owns the archive's process-wide state (g_http_timing_lock, the
// output stream and its JSON writer) and its closing at exit. Credential
// header values are censored before anything reaches the archive; the file
// is created owner-only.
#include "vorn/http/vorn_HttpTiming.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/private/vorn_HttpCensor.h"
#include "vorn/text/vorn_PrintTime.h"

namespace vorn {

long http_timing_level() {
    const char* v = std::getenv("HTTP_TIMING");
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

namespace {

pthread_mutex_t g_http_timing_lock = PTHREAD_MUTEX_INITIALIZER;
std::ofstream* g_har_output_stream = nullptr;
JsonWriter* g_har_writer = nullptr;

int64_t diff_ms(sys_time_t s1, unsigned us1, sys_time_t s2, unsigned us2) {
    const int64_t us = (static_cast<int64_t>(s2) - static_cast<int64_t>(s1)) * 1000000 +
                       (static_cast<int64_t>(us2) - static_cast<int64_t>(us1));
    return us / 1000;
}

// Creates (or truncates) the file owner-only; false when it cannot be.
bool create_private_file(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

void open_archive() {
    const char* env = std::getenv("HTTP_TIMING_ARCHIVE_FILENAME");
    const std::string name = env != nullptr ? env : "http_outgoing.har";
    std::ofstream* out = new std::ofstream();
    if (create_private_file(name)) out->open(name, std::ios::out | std::ios::trunc);
    std::ostream* target = out;
    if (!out->is_open()) {
        std::cerr << "HTTP_TIMING: Error opening " << name << std::endl;
        target = &std::cerr;
    }
    g_har_output_stream = out;
    g_har_writer = new JsonStreamWriter(*target);
    g_har_writer->object_begin();
    g_har_writer->key("version").value("1.2");
    g_har_writer->key("creator").object_begin();
    g_har_writer->key("name").value("vorn");
    g_har_writer->key("version").value("1.1");
    g_har_writer->object_end();
    g_har_writer->key("entries").array_begin();
}

struct HttpTimingCleanup {
    ~HttpTimingCleanup() { HttpTiming::close_archive(); }
};

HttpTimingCleanup g_http_timing_cleanup;

// The header block as the archive may show it.
void write_headers(JsonWriter& w, const HttpHeader2& hdr) {
    w.array_begin();
    for (const auto& h : hdr) {
        const std::string v = http_detail::censored_value(h.first, h.second);
        w.object_begin().key("name").value(h.first.c_str(), h.first.size());
        w.key("value").value(v.c_str(), v.size()).object_end();
    }
    w.array_end();
}

std::string censored_response_text(const HttpResponse2& rsp) {
    HttpResponse2 copy(rsp);
    for (const auto& h : rsp.header())
        if (http_detail::is_credential_header(h.first))
            copy.header().set_helper(h.first, http_detail::censored_value(h.first, h.second));
    std::ostringstream os;
    os << copy;
    return os.str();
}

}  // namespace

HttpTiming::Level HttpTiming::m_level = static_cast<HttpTiming::Level>(http_timing_level());

// ---- data ----

HttpTimingData::HttpTimingData(const std::string& method, const std::string& url)
    : m_req(nullptr), m_rsp(nullptr), m_url(url), m_method(method) {
    init();
}

HttpTimingData::HttpTimingData(const HttpRequest2& req)
    : m_req(nullptr), m_rsp(nullptr), m_url(req.url().to_string()) {
    std::ostringstream m;
    m << req.method();
    m_method = m.str();
    if ((HttpTiming::level() & HttpTiming::LEVEL_HAR_ARCHIVE) != 0) m_req = new HttpRequest2(req);
    init();
}

HttpTimingData::~HttpTimingData() {
    delete m_req;
    if (m_rsp_delete_flag) delete m_rsp;
}

void HttpTimingData::init() {
    m_rsp = nullptr;
    m_req_time = m_connect_time = m_reqhdr_time = m_rsphdr_time = m_rspbody_time = 0;
    m_req_time_us = m_connect_time_us = m_reqhdr_time_us = m_rsphdr_time_us = m_rspbody_time_us = 0;
    m_status = 0;
    m_connection_error = 0;
    m_response_hdr_rcvd = false;
    m_rsp_delete_flag = false;
    stamp_now(m_req_time, m_req_time_us);
}

void HttpTimingData::stamp_now(sys_time_t& stamp, unsigned& stamp_us) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return;
    stamp = tv.tv_sec;
    stamp_us = static_cast<unsigned>(tv.tv_usec);
}

void HttpTimingData::stamp_from_duration(uint64_t duration_us, sys_time_t& stamp,
                                         unsigned& stamp_us) const {
    stamp = m_req_time + static_cast<sys_time_t>(duration_us / 1000000);
    stamp_us = m_req_time_us + static_cast<unsigned>(duration_us % 1000000);
    if (stamp_us >= 1000000) {
        stamp_us -= 1000000;
        ++stamp;
    }
}

int64_t HttpTimingData::duration() const {
    return diff_ms(m_req_time, m_req_time_us, m_rspbody_time, m_rspbody_time_us);
}

int64_t HttpTimingData::connect_duration() const {
    if (m_connect_time == 0) return -1;
    return diff_ms(m_req_time, m_req_time_us, m_connect_time, m_connect_time_us);
}

int64_t HttpTimingData::request_sent_duration() const {
    if (m_connect_time == 0 || m_reqhdr_time == 0) return -1;
    return diff_ms(m_connect_time, m_connect_time_us, m_reqhdr_time, m_reqhdr_time_us);
}

// Without a response-header stamp (a request that failed first) the wait
// and receive phases are unknown: -1.
int64_t HttpTimingData::response_recvd_duration() const {
    if (m_reqhdr_time == 0) return 0;
    if (m_rsphdr_time == 0) return -1;
    return diff_ms(m_reqhdr_time, m_reqhdr_time_us, m_rsphdr_time, m_rsphdr_time_us);
}

int64_t HttpTimingData::body_duration() const {
    if (m_rsphdr_time == 0) return -1;
    return diff_ms(m_rsphdr_time, m_rsphdr_time_us, m_rspbody_time, m_rspbody_time_us);
}

void HttpTimingData::report() {
    const int level = HttpTiming::level();
    if ((level & HttpTiming::LEVEL_PRINT) != 0) print_status();
    if ((level & HttpTiming::LEVEL_DETAIL) != 0) print_detail();
    if ((level & HttpTiming::LEVEL_HAR_ARCHIVE) != 0) print_har_entry();
}

void HttpTimingData::print_status() {
    sys_time_t now = 0;
    unsigned now_us = 0;
    stamp_now(now, now_us);
    std::ostringstream os;
    os << print_time(now, static_cast<int>(now_us / 1000)) << " " << std::right << std::setw(7)
       << duration() << " HTTP-" << std::left << std::setw(12) << m_method << " " << std::setw(3)
       << m_status << " [" << m_reason << "] " << m_url;
    std::cerr << os.str() << std::endl;
}

void HttpTimingData::print_detail() {
    struct Line {
        const char* label;
        sys_time_t t;
        unsigned us;
        bool always;
    } lines[] = {
        {"  create time       : ", m_req_time, m_req_time_us, true},
        {"  tcp connect time  : ", m_connect_time, m_connect_time_us, false},
        {"  send req hdr time : ", m_reqhdr_time, m_reqhdr_time_us, false},
        {"  recv rsp hdr time : ", m_rsphdr_time, m_rsphdr_time_us, false},
        {"  recv rsp body time: ", m_rspbody_time, m_rspbody_time_us, false},
    };
    for (const Line& l : lines) {
        std::cerr << l.label;
        if (l.always || l.t != 0)
            std::cerr << print_time(l.t, static_cast<int>(l.us / 1000));
        else
            std::cerr << "@NA";
        std::cerr << std::endl;
    }
}

void HttpTimingData::print_har_entry() {
    pthread_mutex_lock(&g_http_timing_lock);
    if (g_har_writer == nullptr) open_archive();
    *g_har_writer << *this;
    g_har_writer->flush();
    pthread_mutex_unlock(&g_http_timing_lock);
}

JsonWriter& operator<<(JsonWriter& w, const HttpTimingData& t) {
    char date[64] = "";
    char zone[16] = "";
    struct tm tmv;
    const time_t created = t.m_req_time;
    if (localtime_r(&created, &tmv) != nullptr) {
        std::strftime(date, sizeof(date), "%FT%T", &tmv);
        std::strftime(zone, sizeof(zone), "%z", &tmv);
    }
    char started[96];
    std::snprintf(started, sizeof(started), "%s.%.3d%s", date,
                  static_cast<int>(t.m_req_time_us / 1000), zone);
    w.object_begin();
    w.key("startedDateTime").value(started);
    w.key("time").value(static_cast<int64_t>(t.duration()));
    w.key("request").object_begin();
    w.key("method").value(t.m_method.c_str(), t.m_method.size());
    w.key("url").value(t.m_url.c_str(), t.m_url.size());
    if (t.m_req != nullptr) {
        std::ostringstream v;
        v << t.m_req->version();
        const std::string version = v.str();
        w.key("httpVersion").value(version.c_str(), version.size());
        w.key("headers");
        write_headers(w, t.m_req->header());
        w.key("bodySize").value(static_cast<uint64_t>(t.m_req->body().size()));
    }
    w.object_end();
    w.key("response");
    if (t.m_rsp != nullptr) {
        const std::string text = censored_response_text(*t.m_rsp);
        w.value(text.c_str(), text.size());
    } else {
        w.object_begin();
        w.key("status").value(static_cast<uint32_t>(t.m_status));
        w.key("statusText").value(t.m_reason.c_str(), t.m_reason.size());
        w.object_end();
    }
    w.key("timings").object_begin();
    w.key("connect").value(static_cast<int64_t>(t.connect_duration()));
    w.key("send").value(static_cast<int64_t>(t.request_sent_duration()));
    w.key("wait").value(static_cast<int64_t>(t.response_recvd_duration()));
    w.key("receive").value(static_cast<int64_t>(t.body_duration()));
    w.object_end();
    if (t.m_connection_error != 0) {
        const std::string c = "connection err: " + std::to_string(t.m_connection_error);
        w.key("comment").value(c.c_str(), c.size());
    }
    w.object_end();
    return w;
}

// ---- recorder ----

HttpTiming::HttpTiming(const std::string& method, const std::string& url)
    : m_data(new HttpTimingData(method, url)) {}

HttpTiming::HttpTiming(const HttpRequest2& req) : m_data(new HttpTimingData(req)) {}

HttpTiming::~HttpTiming() { delete m_data; }

void HttpTiming::tcp_connected() {
    HttpTimingData::stamp_now(m_data->m_connect_time, m_data->m_connect_time_us);
}

void HttpTiming::request_header_sent() {
    HttpTimingData::stamp_now(m_data->m_reqhdr_time, m_data->m_reqhdr_time_us);
}

void HttpTiming::connect_time(uint64_t us) {
    m_data->stamp_from_duration(us, m_data->m_connect_time, m_data->m_connect_time_us);
}

void HttpTiming::request_header_sent_time(uint64_t us) {
    m_data->stamp_from_duration(us, m_data->m_reqhdr_time, m_data->m_reqhdr_time_us);
}

void HttpTiming::response_recvd_time(uint64_t us) {
    m_data->stamp_from_duration(us, m_data->m_rsphdr_time, m_data->m_rsphdr_time_us);
}

void HttpTiming::response_status(unsigned status, const std::string& reason) {
    m_data->m_status = status;
    m_data->m_reason = reason;
}

HttpTiming* HttpTiming::finish() {
    m_data->report();
    delete this;
    return nullptr;
}

HttpTiming* HttpTiming::response(int status, const std::string& reason, bool complete_flag) {
    if (m_data->m_response_hdr_rcvd) {
        if (complete_flag) return complete(0);
        VORN_ERROR("HttpTiming::response() invoked twice");
        return this;
    }
    if (m_data->m_rsphdr_time == 0)
        HttpTimingData::stamp_now(m_data->m_rsphdr_time, m_data->m_rsphdr_time_us);
    m_data->m_status = static_cast<unsigned>(status);
    m_data->m_reason = reason;
    m_data->m_response_hdr_rcvd = true;
    if (!complete_flag) return this;
    m_data->m_rspbody_time = m_data->m_rsphdr_time;
    m_data->m_rspbody_time_us = m_data->m_rsphdr_time_us;
    return finish();
}

HttpTiming* HttpTiming::response(const HttpResponse2& rsp) {
    rsp.body().wait();
    const bool complete = rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE;
    if ((m_level & LEVEL_HAR_ARCHIVE) != 0) {
        if (complete) {
            if (m_data->m_rsp_delete_flag) delete m_data->m_rsp;
            m_data->m_rsp = &rsp;
            m_data->m_rsp_delete_flag = false;
        } else if (m_data->m_rsp == nullptr) {
            m_data->m_rsp = new HttpResponse2(rsp);
            m_data->m_rsp_delete_flag = true;
        }
    }
    return response(rsp.status(), rsp.reason(), complete);
}

HttpTiming* HttpTiming::complete(int err) {
    if (m_data->m_status == 0) {
        m_data->m_status = static_cast<unsigned>(err);
        m_data->m_reason = "HttpClient Interface Error";
    }
    m_data->m_connection_error = err;
    HttpTimingData::stamp_now(m_data->m_rspbody_time, m_data->m_rspbody_time_us);
    return finish();
}

HttpTiming* HttpTiming::complete_time(uint64_t usecs, int err) {
    if (m_data->m_status == 0) {
        m_data->m_status = static_cast<unsigned>(err);
        m_data->m_reason = "HttpClient Interface Error";
    }
    m_data->m_connection_error = err;
    m_data->stamp_from_duration(usecs, m_data->m_rspbody_time, m_data->m_rspbody_time_us);
    return finish();
}

void HttpTiming::close_archive() {
    pthread_mutex_lock(&g_http_timing_lock);
    if (g_har_writer != nullptr) {
        g_har_writer->array_end();
        g_har_writer->object_end();
        g_har_writer->flush();
        delete g_har_writer;
        delete g_har_output_stream;
        g_har_writer = nullptr;
        g_har_output_stream = nullptr;
    }
    pthread_mutex_unlock(&g_http_timing_lock);
}

}  // namespace vorn
