// vorn_HttpTiming: the request timing recorder: stamps, durations, the
// status line and detail block on standard error. The archive entries it
// reports are written by json/vorn_HttpTimingArchive.cpp (the JSON side,
// above http), which owns the archive's state and its closing at exit.
#include "vorn/http/vorn_HttpTiming.h"

#include <sys/time.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_PrintTime.h"

namespace vorn {

// Reads the environment on each call, base 10. An unset variable or text without leading digits
// gives 0, and trailing text is ignored, so "3x" gives 3. The result is used as a set of bits, not
// as a rank.
long http_timing_level() {
    const char* v = std::getenv("HTTP_TIMING");
    return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

namespace {

// Milliseconds from stamp 1 to stamp 2. Both differences are signed, so a smaller microsecond part
// in the later stamp needs no borrow: 10 s 900000 us to 12 s 100000 us is 2000000 - 800000 =
// 1200000 us, or 1200 ms. The division drops fractions, so 999 us counts as 0.
int64_t diff_ms(sys_time_t s1, unsigned us1, sys_time_t s2, unsigned us2) {
    const int64_t us = (static_cast<int64_t>(s2) - static_cast<int64_t>(s1)) * 1000000 +
                       (static_cast<int64_t>(us2) - static_cast<int64_t>(us1));
    return us / 1000;
}

}  // namespace

// Stays at LEVEL_NONE until the load step below has run, so a recorder used earlier during static
// initialisation reports nothing.
HttpTiming::Level HttpTiming::m_level = HttpTiming::LEVEL_NONE;

// Reads HTTP_TIMING at load, after the archive's closing is registered.
struct HttpTimingLevelAtLoad {
    HttpTimingLevelAtLoad() {
        HttpTiming::m_level = static_cast<HttpTiming::Level>(http_timing_level());
    }
};
namespace {
HttpTimingLevelAtLoad s_http_timing_level VORN_LOAD_STEP(load_order::HTTP_TIMING_LEVEL);
}  // namespace

// Returns the value cached at load; changing the environment later has no effect here, unlike with
// http_timing_level().
HttpTiming::Level HttpTiming::level() { return m_level; }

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
    // The request is copied only when the archive needs it at the end. init() resets m_rsp but
    // leaves m_req alone, so the copy survives the call below.
    if ((HttpTiming::level() & HttpTiming::LEVEL_HAR_ARCHIVE) != 0) m_req = new HttpRequest2(req);
    init();
}

// m_req is null or our own copy. m_rsp may be the caller's object, so it is deleted only when the
// flag marks it as a copy.
HttpTimingData::~HttpTimingData() {
    delete m_req;
    if (m_rsp_delete_flag) delete m_rsp;
}

// Zero seconds marks a stamp as not taken, which the duration methods and print_detail() test for.
// The request stamp comes last because the clearing above would wipe it; the clock thus starts at
// construction.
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

// Wall-clock time. If the clock call fails the stamp keeps its old value, so one never set still
// reads as not taken.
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
    // Both microsecond parts are below 1000000, so one carry is enough: a start of 100 s 700000 us
    // plus 2500000 us gives 102 s 1200000 us, then 103 s 200000 us.
    if (stamp_us >= 1000000) {
        stamp_us -= 1000000;
        ++stamp;
    }
}

// Has no check for a missing end stamp, so it is meaningful only once the body stamp is set. Each
// completing path sets that before calling report().
int64_t HttpTimingData::duration() const {
    return diff_ms(m_req_time, m_req_time_us, m_rspbody_time, m_rspbody_time_us);
}

int64_t HttpTimingData::connect_duration() const {
    if (m_connect_time == 0) return -1;
    return diff_ms(m_req_time, m_req_time_us, m_connect_time, m_connect_time_us);
}

// Counted from the connect stamp, not from the request start, so the phases follow one another
// without overlap. Each is cut to whole milliseconds, so their sum can fall short of duration().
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
    // The line is built apart and written in one insertion, which also keeps the width and
    // alignment settings off std::cerr.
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

// The duration counts from the request start, not from the previous phase; the same holds for the
// other calls that take microseconds.
void HttpTiming::connect_time(uint64_t us) {
    m_data->stamp_from_duration(us, m_data->m_connect_time, m_data->m_connect_time_us);
}

void HttpTiming::request_header_sent_time(uint64_t us) {
    m_data->stamp_from_duration(us, m_data->m_reqhdr_time, m_data->m_reqhdr_time_us);
}

void HttpTiming::response_recvd_time(uint64_t us) {
    m_data->stamp_from_duration(us, m_data->m_rsphdr_time, m_data->m_rsphdr_time_us);
}

// Does not mark the response as received, so a later response() still runs in full. A nonzero
// status set here keeps complete() from putting the error code in its place.
void HttpTiming::response_status(unsigned status, const std::string& reason) {
    m_data->m_status = status;
    m_data->m_reason = reason;
}

// A null return means the recorder has deleted itself, so callers must go on with the returned
// pointer only, and the object must come from new.
HttpTiming* HttpTiming::response(int status, const std::string& reason, bool complete_flag) {
    if (m_data->m_response_hdr_rcvd) {
        // The status and reason of this second call are dropped in favour of the first ones; only
        // the end stamp is still needed.
        if (complete_flag) return complete(0);
        VORN_ERROR("HttpTiming::response() invoked twice");
        return this;
    }
    // A completing call frees the recorder whatever throws from here on.
    std::unique_ptr<HttpTiming> self(complete_flag ? this : nullptr);
    // A stamp already set by response_recvd_time() is kept.
    if (m_data->m_rsphdr_time == 0)
        HttpTimingData::stamp_now(m_data->m_rsphdr_time, m_data->m_rsphdr_time_us);
    m_data->m_status = static_cast<unsigned>(status);
    m_data->m_reason = reason;
    m_data->m_response_hdr_rcvd = true;
    if (!complete_flag) return this;
    // Header and body end together here, so body_duration() comes out as 0.
    m_data->m_rspbody_time = m_data->m_rsphdr_time;
    m_data->m_rspbody_time_us = m_data->m_rsphdr_time_us;
    m_data->report();
    return nullptr;
}

HttpTiming* HttpTiming::response(const HttpResponse2& rsp) {
    rsp.body().wait();
    // Any body status other than CONTINUE counts as complete and ends the recorder.
    const bool complete = rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE;
    if ((level() & LEVEL_HAR_ARCHIVE) != 0) {
        if (complete) {
            if (m_data->m_rsp_delete_flag) delete m_data->m_rsp;
            // Borrowing is enough here: the call below reports and frees the recorder before this
            // method returns. A copy left by an earlier incomplete call is released first.
            m_data->m_rsp = &rsp;
            m_data->m_rsp_delete_flag = false;
        } else if (m_data->m_rsp == nullptr) {
            // The recorder outlives this call, so it needs its own copy. Further incomplete calls
            // keep the first one.
            m_data->m_rsp = new HttpResponse2(rsp);
            m_data->m_rsp_delete_flag = true;
        }
    }
    return response(rsp.status(), rsp.reason(), complete);
}

HttpTiming* HttpTiming::complete(int err) {
    std::unique_ptr<HttpTiming> self(this);  // freed whatever throws
    // Status 0 means no response was recorded, so the error code is shown in its place.
    if (m_data->m_status == 0) {
        m_data->m_status = static_cast<unsigned>(err);
        m_data->m_reason = "HttpClient Interface Error";
    }
    m_data->m_connection_error = err;
    HttpTimingData::stamp_now(m_data->m_rspbody_time, m_data->m_rspbody_time_us);
    m_data->report();
    return nullptr;
}

// Works like complete(), but the end stamp is the request start plus usecs instead of the current
// time.
HttpTiming* HttpTiming::complete_time(uint64_t usecs, int err) {
    std::unique_ptr<HttpTiming> self(this);  // freed whatever throws
    if (m_data->m_status == 0) {
        m_data->m_status = static_cast<unsigned>(err);
        m_data->m_reason = "HttpClient Interface Error";
    }
    m_data->m_connection_error = err;
    m_data->stamp_from_duration(usecs, m_data->m_rspbody_time, m_data->m_rspbody_time_us);
    m_data->report();
    return nullptr;
}

}  // namespace vorn
