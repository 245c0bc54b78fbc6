// vorn_WuxLogger: the shipper's settings, its queue and shipping thread, the
// POST of a batch with its retries, and the standard request fields.
// Threads: log() on any caller's thread (lock, push, maybe signal); the
// shipping thread takes the queue under m_lock, then serialises and posts
// without it (an http post runs on the network thread's connection pool
// while the shipping thread waits, an https post on the shipping thread
// itself); the destroying thread joins it. A forked child forgets the
// parent's queue and, unless the fork was made on the shipping thread, that
// thread; its first log() starts its own (vorn_WuxLoggerFork.cpp).
// Must not: hold m_lock while serialising or posting, or touch an event
// after handing it on.
#include "vorn/server/vorn_WuxLogger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "vorn/http/vorn_HttpClient2.h"
#include "vorn/http/vorn_HttpConnectionPool.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/server/internal/vorn_WuxLoggerFork.h"
#include "vorn/server/internal/vorn_WuxLoggerSeams.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/text/vorn_StringUtils.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

constexpr unsigned kWuxConnectTimeoutSecs = 5;
constexpr unsigned kWuxRequestTimeoutSecs = 30;
// The log service's answer is only logged: one past this is cut off and the
// attempt fails.
constexpr size_t kWuxMaxAnswerBytes = 1024 * 1024;
// What HttpClient2 returns when the answer passes its limit (libcurl's write
// error).
constexpr int kWuxCurlWriteError = 23;

// The answer of one POST, as far as it was read.
struct WuxAnswer {
    bool arrived = false;    // a status line came back (or a transport code)
    bool too_large = false;  // cut off past kWuxMaxAnswerBytes
    bool cut_off = false;    // not complete within the attempt's time bound
    int status = 0;
    std::string reason;
    std::string body;
};

// The longest wait for one http attempt, in milliseconds; 0: the request's
// connect and request time-outs together.
std::atomic<unsigned> s_attempt_limit_ms{0};

// One POST through the network thread's connection pool, its answer read up
// to a bound: past it the request is cancelled, so neither the answer's
// memory nor the network thread's time grows with what the peer sends. The
// attempt is bounded in time as well: the pool's time-outs end a silent
// peer, not one that trickles, so past the request's connect and request
// time-outs together the request is cancelled on the network thread and the
// attempt ends with what had arrived (a status, or nothing).
// The shipping thread waits on m_lock until the network thread has run the
// start task and, after a time-out, the cancel task, so that the network
// thread touches nothing of this object after the lock's last release.
class WuxPooledPost : private HttpConnectionPool::Delegate {
public:
    WuxPooledPost(const HttpRequest2& req, size_t max_answer)
        : m_req(req), m_max_answer(max_answer) {}

    // The time bound of one attempt in milliseconds.
    static unsigned attempt_limit_ms(const HttpRequest2& req) {
        const unsigned set = s_attempt_limit_ms.load();
        if (set != 0) return set;
        return (req.connect_timeout() + req.request_timeout()) * 1000u;
    }

    // 0 with the answer filled in (cut_off set when the time bound ended
    // it), or the error of a network thread that could not start (no
    // answer).
    //
    // Waits for the network thread. The caller (the shipping thread, or the
    // thread destroying the logger) may hold any lock of its own, the
    // recursive vorn_global_lock_r included; the network thread never needs
    // them: its loop is not in locking mode, and the tasks and pool callbacks
    // it runs for this post take m_lock only (a leaf) and the logger's locks.
    // The first wait ends at the time bound; the second only for the cancel
    // task, which the network thread runs after the start task, at once.
    int run(WuxAnswer* answer) {
        // m_lock is let go while posting: posting takes the manager lock,
        // which a stop of the network thread holds while that thread tells
        // the pool's clients (this one's callbacks take m_lock). The flags
        // are read under m_lock, so no task's end goes unseen.
        int rc = NetThreadManager::post_task_checked(&WuxPooledPost::start_task, this);
        if (rc != 0) return rc;
        ScopedLock<ConditionLock> guard(m_lock);
        const unsigned limit_ms = attempt_limit_ms(m_req);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!m_started || !m_done) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            guard.wait(static_cast<unsigned>(left.count()) + 1);
        }
        if (!m_started || !m_done) {
            guard.unlock();
            rc = NetThreadManager::post_task_checked(&WuxPooledPost::cancel_task, this);
            guard.lock();
            if (rc != 0) {
                // The network thread runs the start task already queued: wait
                // for it to end the request.
                while (!m_started || !m_done) guard.wait();
            } else {
                while (!m_started || !m_cancel_ran) guard.wait();
            }
        }
        *answer = std::move(m_answer);
        return 0;
    }

private:
    static void start_task(NetThreadManager* mgr, void* closure) {
        WuxPooledPost* self = static_cast<WuxPooledPost*>(closure);
        self->m_client = mgr->connection_pool().create_client(self);
        const int rc = self->m_client->send_header(self->m_req.url().host(), self->m_req,
                                                   HTTPCONTENTSTATUS_COMPLETE);
        if (rc != 0) self->finish();  // nothing was sent: no answer
        ScopedLock<ConditionLock> guard(self->m_lock);
        self->m_started = true;
        guard.broadcast();
    }

    // Past the time bound: the request is abandoned (no callback follows).
    static void cancel_task(NetThreadManager*, void* closure) {
        WuxPooledPost* self = static_cast<WuxPooledPost*>(closure);
        if (self->m_client != nullptr) {
            self->m_client->cancel();
            self->m_answer.cut_off = true;
            self->finish();
        }
        ScopedLock<ConditionLock> guard(self->m_lock);
        self->m_cancel_ran = true;
        guard.broadcast();
    }

    // Keeps the answer's bytes up to the bound; false past it.
    bool keep(const char* data, size_t len) {
        if (len > m_max_answer - m_answer.body.size()) {
            m_answer.too_large = true;
            return false;
        }
        m_answer.body.append(data, len);
        return true;
    }

    void on_header(HttpConnectionPool::Client& client, const HttpResponse2& rsp) override {
        rsp.body().wait();
        m_answer.arrived = true;
        m_answer.status = static_cast<int>(rsp.status());
        m_answer.reason = rsp.reason();
        const bool kept = keep(rsp.body().c_str(), rsp.body().size());
        if (!kept && rsp.body().status() == HTTPCONTENTSTATUS_CONTINUE) client.cancel();
        if (!kept || rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE) finish();
    }

    void on_body(HttpConnectionPool::Client& client, const char* data, size_t len,
                 HttpContentStatus status) override {
        const bool kept = keep(data != nullptr ? data : "", len);
        if (!kept && status == HTTPCONTENTSTATUS_CONTINUE) client.cancel();
        if (!kept || status != HTTPCONTENTSTATUS_CONTINUE) finish();
    }

    // The end of the request: the pool client goes (after the callback that
    // calls this, when it is one) and the waiting thread wakes.
    void finish() {
        if (m_client == nullptr) return;
        HttpConnectionPool::Client* client = m_client;
        m_client = nullptr;
        client->decrement_reference();
        ScopedLock<ConditionLock> guard(m_lock);
        m_done = true;
        guard.broadcast();
    }

    const HttpRequest2& m_req;
    const size_t m_max_answer;
    ConditionLock m_lock;
    bool m_started = false;                          // under m_lock
    bool m_done = false;                             // under m_lock
    bool m_cancel_ran = false;                       // under m_lock
    HttpConnectionPool::Client* m_client = nullptr;  // network thread only
    WuxAnswer m_answer;  // network thread until m_done, then the caller's
};

// One query text decoded: '+' as blank, percent escapes, names lower-cased.
std::string wux_decoded(const char* begin, const char* end, bool lower) {
    std::string text(begin, end);
    if (lower)
        unescape_url(text, true);
    else
        unescape_url(text);
    return text;
}

// Digits after leading white space; 0 when there are none.
size_t wux_leading_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t n = 0;
    std::from_chars(text.data() + i, text.data() + text.size(), n);
    return n;
}

// Writes the event as the next member of the body that `writer` fills,
// after a CR LF when the body holds an event already. A write the writer
// refuses is logged and cut off again, so the body holds only whole events.
void wux_append_event(JsonMemoryWriter<HttpBody>& writer, const LogEvent& event) {
    HttpBody& body = writer.json();
    const size_t mark = body.size();
    if (mark != 0) body.append("\r\n", 2);
    writer.reset();
    writer << event;
    writer.close();
    if (!writer.error()) return;
    VORN_ERROR("Json write error for " << to_json_string(event) << "\n"
                                       << writer.error_description());
    writer.json().resize(mark);
    writer.reset();
}

// The fields every shipped request carries; see WuxLogger::log(HttpContext&).
void add_standard_fields(HttpContext& ctx, LogEvent* event) {
    LogEvent& e = *event;
    const HttpRequest2& req = ctx.request();
    const HttpHeader2& hdr = req.header();
    if (ctx.is_cancelled()) e["isCancelled"] = JsonValue(true);
    e["requestKey"] = JsonValue(ctx.request_key());
    e["chainId"] = JsonValue(ctx.chain_id());
    sys_time_t now = 0;
    unsigned now_us = 0;
    sys_gettimeofday(&now, &now_us);
    const int64_t duration = (now - ctx.request_tstamp()) * 1000 +
                             (static_cast<int64_t>(now_us) - ctx.request_tstamp_us()) / 1000;
    e["duration"] = JsonValue(duration);
    e["url"] = JsonValue(req.url().absolute_path());
    e["method"] = JsonValue(to_string(req.method()));
    e["httpVer"] = JsonValue(to_string(ctx.request_version()));
    e["clientIp"] = JsonValue(ctx.client_ip());
    const uint64_t length = hdr.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH
                                ? hdr.get_content_length()
                                : 0;
    e["contentLength"] = JsonValue(length);
    static const struct {
        const char* header;
        const char* key;
    } kCopied[] = {
        {"host", "hdrHost"},
        {"user-agent", "hdrUserAgent"},
        {"x-tarn-username", "user"},
        {"x-tarn-serial", "serial"},
        {"x-tarn-original-username", "originalUsername"},
        {"x-tarn-original-serial", "originalSerial"},
        {"x-tarn-userstate", "userState"},
    };
    std::string value;
    for (const auto& c : kCopied)
        if (hdr.get_lower(c.header, &value)) e[c.key] = JsonValue(value);
}

}  // namespace

namespace detail {

WuxShipWork::WuxShipWork(const std::string& url) : req(url) {
    req.method(HTTPMETHOD_POST)
        .connect_timeout(kWuxConnectTimeoutSecs)
        .request_timeout(kWuxRequestTimeoutSecs);
    req.header().set("Content-Type", "application/json");
}

void wux_set_attempt_limit_ms(unsigned ms) { s_attempt_limit_ms.store(ms); }

}  // namespace detail

WuxLoggerConfiguration::WuxLoggerConfiguration()
    : m_batch_send_size(DEFAULT_BATCH_SEND_SIZE),
      m_max_send_size(DEFAULT_MAX_SEND_SIZE),
      m_max_send_bytes(DEFAULT_MAX_SEND_BYTES),
      m_max_queue_size(DEFAULT_MAX_QUEUE_SIZE),
      m_max_latency_secs(DEFAULT_MAX_LATENCY_SECS),
      m_log_everything(false),
      m_retry_pause_ms(DEFAULT_RETRY_PAUSE_MS),
      m_https(false) {}

WuxLoggerConfiguration::WuxLoggerConfiguration(const WuxLoggerConfiguration& other) = default;

WuxLoggerConfiguration& WuxLoggerConfiguration::operator=(const WuxLoggerConfiguration& other) =
    default;

WuxLoggerConfiguration::~WuxLoggerConfiguration() {}

WuxLoggerConfiguration& WuxLoggerConfiguration::url(const std::string& url) {
    std::string scheme, query;
    split_url(url.c_str(), &scheme, &m_wuxhost, nullptr, nullptr, &m_wuxpath, &query, nullptr);
    std::map<std::string, std::string> options;
    const char* p = query.data();
    const char* end = p + query.size();
    while (p != nullptr && p < end) {
        const char *nb, *ne, *vb, *ve;
        p = parse_query_variable(p, end, &nb, &ne, &vb, &ve);
        if (nb == ne) continue;
        options.emplace(wux_decoded(nb, ne, true), wux_decoded(vb, ve, false));
    }
    m_log_everything = options.count("everything") != 0;
    const auto latency = options.find("latency");
    if (latency != options.end() && !latency->second.empty())
        m_max_latency_secs = wux_leading_number(latency->second);
    // An https service is posted to over https only: never downgraded.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    m_https = scheme == "https";
    m_url = (m_https ? "https://" : "http://") + m_wuxhost + m_wuxpath;
    return *this;
}

WuxLoggerConfiguration& WuxLoggerConfiguration::log_everything(bool everything) {
    m_log_everything = everything;
    return *this;
}

WuxLoggerConfiguration& WuxLoggerConfiguration::retry_pause_ms(unsigned ms) {
    m_retry_pause_ms = ms;
    return *this;
}

extern "C" unsigned int wux_log_thread_routine(void* logger) {
    detail::WuxLoggerFork::enter_shipping_thread(static_cast<WuxLogger*>(logger));
    static_cast<WuxLogger*>(logger)->log_thread();
    return 0;
}

WuxLogger::WuxLogger(const WuxLoggerConfiguration& config)
    : m_config(config), m_thread(), m_running(true), m_fork(new detail::WuxLoggerFork(this)) {
    const int rc = detail::WuxLoggerFork::start_shipping_thread(*this);
    if (rc != 0) VORN_PANIC("Unable to create log thread for WuxLogger err: " << rc);
}

WuxLogger::~WuxLogger() {
    m_lock.lock();
    if (m_running) {
        m_running = false;
        m_lock.signal();
        m_lock.unlock();
        const int rc = sys_thread_join(m_thread, nullptr);
        if (rc != 0) VORN_ERROR("unable to join logging thread err: " << rc);
        detail::WuxShipWork rest(m_config.url());
        m_lock.lock();
        rest.batch.swap(m_messages);
        m_lock.unlock();
        wux_send(rest);
    } else {
        // Sent from a queue of its own: in the child of a fork made from a
        // log sink during the post, the fork's step takes the logger's queue
        // and makes the lock anew, held by no thread.
        detail::WuxShipWork rest(m_config.url());
        rest.batch.swap(m_messages);
        const pid_t pid = ::getpid();
        wux_send(rest);
        if (::getpid() == pid) m_lock.unlock();
    }
    delete m_fork;
}

void WuxLogger::log(std::unique_ptr<LogEvent>& event) {
    if (!event) return;
    size_t queued;
    int start_err = 0;
    {
        ScopedLock<ConditionLock> guard(m_lock);
        if (m_fork->forked) start_err = m_fork->settle(*this);
        queued = m_messages.size();
        if (queued < m_config.max_queue_size()) {
            m_messages.push_back(event.release());
            // With no latency the thread waits for any event at all.
            if (m_messages.size() >= m_config.batch_send_size() ||
                m_config.max_latency_seconds() == 0)
                guard.signal();
        }
    }
    if (start_err != 0) VORN_PANIC("Unable to create log thread for WuxLogger err: " << start_err);
    if (event) VORN_ERROR("log queue exceeded limit: " << queued << " dropping message");
}

void WuxLogger::log(HttpContext& ctx) {
    std::unique_ptr<LogEvent> event(ctx.release_log());
    if (!event) return;
    add_standard_fields(ctx, event.get());
    log(event);
}

void WuxLogger::log_thread() {
    // Made before the thread started (by the constructor, or by a child's
    // first log()); forgotten with the thread by a child forked elsewhere.
    detail::WuxShipWork& work = *m_fork->work;
    while (get_messages(work.batch) == 1) wux_send(work);
}

int WuxLogger::get_messages(MessageQueue& messages) {
    ScopedLock<ConditionLock> guard(m_lock);
    if (!m_running) return 0;
    const size_t latency = m_config.max_latency_seconds();
    if (latency == 0) {
        // No time-out: sleep until something is queued or the logger stops.
        while (m_running && m_messages.empty()) guard.wait();
    } else if (m_messages.size() < m_config.batch_send_size()) {
        const uint64_t ms = static_cast<uint64_t>(latency) * 1000;
        guard.wait(
            static_cast<unsigned>(std::min<uint64_t>(ms, std::numeric_limits<unsigned>::max())));
    }
    messages.swap(m_messages);
    return 1;
}

void WuxLogger::wux_send(detail::WuxShipWork& work) {
    MessageQueue& messages = work.batch;
    if (messages.empty()) return;
    // A fork made on this thread while it sends (from a log sink) leaves the
    // events to the parent, which posts them: the child posts no further
    // attempt, and frees its copies of the rest unsent; it never closes the
    // https client's connection, which is the parent's.
    const pid_t pid = ::getpid();
    const auto in_child = [pid] { return ::getpid() != pid; };
    HttpRequest2& req = work.req;

    // While a part is posted and between its attempts, what holds memory is
    // the work's (a child forked then keeps it reachable): the writer and an
    // attempt's answer are gone by then.
    size_t next = 0;
    while (next < messages.size() && !in_child()) {
        size_t count = 0;
        {
            JsonMemoryWriter<HttpBody> writer;
            for (;;) {
                std::unique_ptr<LogEvent> event(messages[next]);
                messages[next++] = nullptr;
                wux_append_event(writer, *event);
                ++count;
                if (next == messages.size() || count >= m_config.max_send_size() ||
                    writer.json().size() > m_config.max_send_bytes())
                    break;
            }
            req.body().swap(writer.json());
        }
        req.body().status(HTTPCONTENTSTATUS_COMPLETE);
        if (req.body().empty()) continue;

        bool posted = false;
        for (int attempt = 1; attempt <= MAX_ATTEMPTS && !posted && !in_child(); ++attempt) {
            if (attempt > 1) sys_thread_sleep(m_config.retry_pause_ms());
            WuxAnswer answer;
            int rc = 0;
            if (m_config.is_https()) {
                if (!work.verified) {
                    work.verified.reset(new HttpClient2());
                    work.verified->set_max_response_size(kWuxMaxAnswerBytes);
                }
                HttpResponse2 rsp;
                rc = work.verified->send_request(rsp, req, kWuxRequestTimeoutSecs);
                answer.too_large = rc == kWuxCurlWriteError;
                // An answer cut off past the limit still carries its status.
                if (rc == 0 || (answer.too_large && rsp.status() != 0)) {
                    answer.arrived = true;
                    answer.status = static_cast<int>(rsp.status());
                    answer.reason = rsp.reason();
                    answer.body.assign(rsp.body().c_str(), rsp.body().size());
                }
            } else {
                rc = WuxPooledPost(req, kWuxMaxAnswerBytes).run(&answer);
            }
            if (answer.too_large)
                VORN_ERROR("answer from " << m_config.wux_host() << " exceeds the limit of "
                                          << kWuxMaxAnswerBytes << " bytes");
            if (answer.cut_off)
                VORN_ERROR("answer from " << m_config.wux_host() << " not complete within "
                                          << WuxPooledPost::attempt_limit_ms(req) << " ms");
            // The status decides; an answer cut off after a 200 was accepted
            // all the same, and posting it again would duplicate its events.
            posted = answer.arrived && answer.status == 200;
            if (posted) break;
            std::string failure;
            if (answer.arrived)
                failure = to_string(answer.status) + " " + answer.reason + "\n" +
                          (answer.too_large || answer.cut_off ? std::string() : answer.body);
            else if (rc != 0)
                failure = "no response (transfer error " + to_string(rc) + ")\n";
            else
                failure = "no response\n";
            VORN_ERROR("unable to post to wux retry: " << attempt << " " << failure << "\nSent:\n"
                                                       << HttpRequestPrinter(req));
        }
        if (!posted && !in_child())
            VORN_WARN("unable to post to wux after " << MAX_ATTEMPTS << " attempts, dropped "
                                                     << count << " events");
    }
    for (size_t i = next; i < messages.size(); ++i) delete messages[i];
    messages.clear();
    // The last part's body is not kept while the thread waits.
    {
        HttpBody spent;
        spent.swap(req.body());
    }
    // The https connection of a child forked here is the parent's.
    if (in_child())
        detail::WuxLoggerFork::forget_client(work.verified.release());
    else
        work.verified.reset();
}

}  // namespace vorn
