// vorn_HttpTiming: times one outgoing HTTP request (created, connected,
// request header sent, response header received, complete) and reports it
// when the request ends: a status line and a detail block on standard error
// and an entry of an HTTP archive file (HAR 1.2), each switched on by a bit
// of the level read from HTTP_TIMING once, when the library is loaded.
// A recorder is created on the heap for one request and deletes itself when
// it reports: complete, complete_time and a completing response free it
// even when they throw (an allocation of the report failing), and the
// exception still reaches the caller. After such a call, returned or thrown,
// the caller must not touch the recorder again, nor delete it in a catch
// block.
//
// The archive is written under one process-wide lock, created owner-only
// (0600), flushed after every entry and closed (completed JSON) at exit;
// credential header values never reach it. The archive and the JSON form of
// an entry (operator<<, print_har_entry, close_archive) are defined in
// src/json/vorn_HttpTimingArchive.cpp: json sits above http.
// Threads: a recorder belongs to the thread of its request; archive entries
// from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

class JsonWriter;  // json/vorn_JsonWriter.h; the archive's JSON is written on the json side

// The decimal value of HTTP_TIMING (base 10), 0 when absent.
long http_timing_level();

class HttpTimingData {
public:
    HttpTimingData(const std::string& method, const std::string& url);
    HttpTimingData(const HttpRequest2& req);
    ~HttpTimingData();

    void init();
    void report();
    void print_status();
    void print_detail();
    void print_har_entry();

    // Milliseconds.
    int64_t duration() const;
    int64_t connect_duration() const;
    int64_t request_sent_duration() const;
    int64_t response_recvd_duration() const;
    int64_t body_duration() const;

    // Stamp = creation + duration_us.
    void stamp_from_duration(uint64_t duration_us, sys_time_t& stamp, unsigned& stamp_us) const;
    // Stamp = now; unchanged when the clock cannot be read.
    static void stamp_now(sys_time_t& stamp, unsigned& stamp_us);

    HttpRequest2* m_req;
    const HttpResponse2* m_rsp;
    std::string m_url;
    std::string m_method;
    std::string m_reason;
    sys_time_t m_req_time;
    unsigned m_req_time_us;
    sys_time_t m_connect_time;
    unsigned m_connect_time_us;
    sys_time_t m_reqhdr_time;
    unsigned m_reqhdr_time_us;
    sys_time_t m_rsphdr_time;
    unsigned m_rsphdr_time_us;
    sys_time_t m_rspbody_time;
    unsigned m_rspbody_time_us;
    unsigned m_status;
    int m_connection_error;
    bool m_response_hdr_rcvd;
    bool m_rsp_delete_flag;

private:
    HttpTimingData(const HttpTimingData&);
    HttpTimingData& operator=(const HttpTimingData&);
};

JsonWriter& operator<<(JsonWriter& w, const HttpTimingData& timing);

class HttpTiming {
public:
    enum Level { LEVEL_NONE = 0, LEVEL_PRINT = 1, LEVEL_DETAIL = 2, LEVEL_HAR_ARCHIVE = 8 };

    // HTTP_TIMING's value when the library was loaded.
    static Level level();

    HttpTiming(const std::string& method, const std::string& url);
    HttpTiming(const HttpRequest2& req);
    ~HttpTiming();

    // With LEVEL_NONE these still return a recorder (which only stamps).
    static HttpTiming* create(const std::string& url) { return new HttpTiming("GET", url); }
    static HttpTiming* create(const std::string& method, const std::string& url) {
        return new HttpTiming(method, url);
    }
    static HttpTiming* create(const HttpRequest2& req) { return new HttpTiming(req); }

    void tcp_connected();
    void request_header_sent();
    void connect_time(uint64_t useconds);
    void request_header_sent_time(uint64_t useconds);
    void response_recvd_time(uint64_t useconds);
    void response_status(unsigned status, const std::string& reason);
    // Null when the recorder reported and deleted itself. A completing call
    // that throws has deleted it too; one that does not complete keeps it.
    HttpTiming* response(int status, const std::string& reason, bool complete_flag);
    HttpTiming* response(const HttpResponse2& rsp);
    // End the request, report, delete the recorder (also when they throw);
    // always null.
    HttpTiming* complete(int err);
    HttpTiming* complete_time(uint64_t usecs, int err);
    void stamp_from_duration(uint64_t duration_us, sys_time_t& stamp, unsigned& stamp_us) {
        m_data->stamp_from_duration(duration_us, stamp, stamp_us);
    }

    const HttpTimingData& data() const { return *m_data; }
    // Completes and closes the archive (also done at process exit). A closed
    // archive is never reopened in this process: later entries are dropped.
    static void close_archive();

private:
    HttpTiming(const HttpTiming&);
    HttpTiming& operator=(const HttpTiming&);
    friend struct HttpTimingLevelAtLoad;

    HttpTimingData* m_data;
    // Set once at load (a load-order step), only read afterwards.
    static Level m_level;
};

}  // namespace vorn
