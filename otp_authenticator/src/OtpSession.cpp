// vorn::OtpAuthenticator, its network side (see OtpAuthenticator.h): the
// login attempts over HTTPS, the session taken from the login response, its
// renewal timer, and the token fetch. Requests go through a new blocking
// HttpClient2 each (TLS verified, QUILLORA_CA_FILE honoured) with a bounded
// transfer time and a bounded answer.
#include <curl/curl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "OtpAuthenticator.h"
#include "vorn/http/vorn_HttpClient2.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/sys/internal/vorn_sys_localtime.h"

namespace vorn {

namespace {

// The token's header in the login answer and in the token request; the name
// the caller gives to set_otp_endpoints is only kept.
const char TOKEN_HEADER[] = "X-Hxq-Auth-Token";
// Stands in for a device id in the login body of an account that is not a machine account.
const char NIL_DEVICE_ID[] = "00000000-0000-0000-0000-000000000000";

// The value that follows `key` in the cookie text: after the first
// character of `delimiter` behind the key, up to the first character of
// `end_mark` or the end. Empty when the key or the delimiter is missing.
void find_session_value(std::string& des, const std::string& src, const std::string& key,
                        const std::string& delimiter, const std::string& end_mark) {
    // Cleared before the search, so the early returns leave an empty result and not an old one.
    // For the same reason des and src must be different strings.
    des.clear();
    const size_t at = src.find(key);
    if (at == std::string::npos) return;
    // The delimiter search starts at the key's first character, so a key must not itself contain a
    // delimiter character. With key "HxqSessionId", delimiter "=" and end mark ";", the text
    // "HxqSessionId=ab12; Path=/" yields "ab12".
    const size_t delim = src.find_first_of(delimiter, at);
    if (delim == std::string::npos) return;
    const size_t end = src.find_first_of(end_mark, delim + 1);
    // Both marks are left out of the value: in "Expires=abc;" the delimiter is at 7 and the end
    // mark at 11, so 11 - 7 - 1 = 3 characters are copied.
    des = src.substr(delim + 1, end == std::string::npos ? std::string::npos : end - delim - 1);
}

std::string format_cookie_time(std::time_t t) {
    std::tm tm{};
    vorn::sys_localtime::utc(t, &tm);
    char buf[64];
    // In the C locale a four-digit year gives 29 characters, well within the buffer. strftime
    // returns 0 when the text does not fit, which would make the result empty.
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

}  // namespace

void OtpAuthenticator::set_otp_endpoints(const std::string& host, const std::string& service,
                                         const std::string& token_header) {
    check_process();
    // Only the short lock is taken here, not the session lock that a login holds during its whole
    // HTTPS exchange. New endpoints can therefore be set while a login runs; that attempt keeps
    // the values it has already copied.
    std::lock_guard<std::mutex> g(m_lock);
    m_otp_host = host;
    m_otp_service = service;
    m_otp_token_header = token_header;
}

void OtpAuthenticator::set_tarn_endpoints(const std::string& host, const std::string& service) {
    check_process();
    std::lock_guard<std::mutex> g(m_lock);
    m_tarn_host = host;
    m_tarn_service = service;
}

void OtpAuthenticator::set_request_timeout(int seconds) {
    // Waits for a running login or token fetch to finish, so the limit does not change in the
    // middle of a request.
    SessionGuard session(session_lock());
    // Zero and negative values become 1 second; -5, for example, is stored as 1.
    m_request_timeout_secs = std::max(seconds, 1);
}

// The token is guarded by the short lock, so this call can answer while a login or renewal holds
// the session lock. During a renewal the answer can be empty, because the old token is cleared
// before the new login starts.
std::string OtpAuthenticator::otp_auth_token() {
    check_process();
    std::lock_guard<std::mutex> g(m_lock);
    return m_otp_auth_token;
}

std::string OtpAuthenticator::hxq_session_id() {
    SessionGuard session(session_lock());
    return m_hxq_session_id;
}

// Gives the cookie's own expiry text, or the default time that setup_otp_session_renew writes when
// the cookie's text cannot be parsed.
std::string OtpAuthenticator::otp_expire_datetime() {
    SessionGuard session(session_lock());
    return m_otp_expire_datetime;
}

unsigned OtpAuthenticator::otp_expire_timer_id() {
    SessionGuard session(session_lock());
    return m_otp_expire_timer_id;
}

// Zero means that no renewal timer is set, since cancel_otp_timer resets the period together with
// the id.
unsigned OtpAuthenticator::otp_timer_period_ms() {
    SessionGuard session(session_lock());
    return m_timer_period_ms;
}

// The JSON writer escapes quotes and control characters, and the explicit lengths keep a value
// whole even if it contains a zero byte. A machine account gives a body such as
// {"username":"u","serial":"s","otp":"123456","keyId":"d"}.
std::string OtpAuthenticator::login_body(const std::string& otp) const {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("username");
    w.String(m_user.c_str(), static_cast<rapidjson::SizeType>(m_user.size()));
    w.Key("serial");
    w.String(m_serial.c_str(), static_cast<rapidjson::SizeType>(m_serial.size()));
    w.Key("otp");
    w.String(otp.c_str(), static_cast<rapidjson::SizeType>(otp.size()));
    // A machine account is identified by its device id under "keyId"; any other account sends the
    // fixed application id with the nil device id.
    if (m_machine_account) {
        w.Key("keyId");
        w.String(m_device_id.c_str(), static_cast<rapidjson::SizeType>(m_device_id.size()));
    } else {
        w.Key("appId");
        w.String("STAT");
        w.Key("deviceId");
        w.String(NIL_DEVICE_ID);
    }
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

// Returns the client's transfer code, 0 for success; the HTTP status is left to the caller.
// too_large is written only for an oversized answer, so callers pass in an empty string and test
// it afterwards.
int OtpAuthenticator::send(HttpResponse2& response, const HttpRequest2& request,
                           const std::string& host, std::string& too_large) {
    HttpClient2 client;
    client.set_max_response_size(MAX_ANSWER_BYTES);
    // The token request's two session headers go even when empty.
    client.set_send_empty_headers(true);
    const int rc = client.send_request(response, request, m_request_timeout_secs);
    // The client refuses a longer answer from its write step, which gives
    // libcurl's write error: nothing else here fails that way.
    if (rc == CURLE_WRITE_ERROR)
        too_large =
            "answer from " + host + " larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes";
    return rc;
}

// Makes one login attempt, holding the session lock from reading the counter to saving the
// session, so two attempts cannot use the same counter value at once. A nested call from
// authenticate_otp already holds that lock, so it has to allow re-entry by the same thread.
int OtpAuthenticator::make_otp_request(std::string& result) {
    SessionGuard session(session_lock());
    HttpRequest2 request;
    std::string host;
    request.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    {
        // Where both locks are held, the session lock is taken first and m_lock second. Keep this
        // order, since the reverse could deadlock. The host is copied so that the slow request
        // runs without m_lock.
        std::lock_guard<std::mutex> g(m_lock);
        request.url().protocol("https").host(m_otp_host).path(m_otp_service);
        host = m_otp_host;
    }
    request.header().append_helper("Content-Type", "application/json");

    int64_t cur_counter = 0;
    // The counter comes from the file on each attempt, not from m_counter, so a repeated attempt
    // picks up the value stored by the one before.
    if (!read_counter_file(m_key, cur_counter)) {
        result = "Failed to read counter file";
        return RT_E_NO_CONN;
    }
    std::string key_bytes;
    // The decoded bytes are not used further here; the call checks that the key is usable before
    // anything is sent, and on failure leaves the reason in result.
    if (!decode_key(key_bytes, result)) {
        VORN_ERROR(result << ", counter file " << m_counter_filepath);
        return RT_E_ACCESS;
    }
    int64_t new_counter = 0;
    // new_counter is filled in by this call but stored only once the service has answered with
    // something other than 500.
    const std::string body = login_body(generate_otp(cur_counter, new_counter));
    // The body carries the password: only the attempt is logged.
    VORN_DEB(DEB_APP,
             "Sending OTP login request for user " << m_user << ", counter " << cur_counter);
    request.body().append(body, HTTPCONTENTSTATUS_COMPLETE);

    HttpResponse2 response;
    std::string too_large;
    const int rc = send(response, request, host, too_large);
    // On a transfer error the counter file stays as it was, so the next attempt sends a password
    // made from the same counter.
    if (rc != 0) {
        VORN_ERROR("Error receiving response from OTP auth server, err:"
                   << rc << ", request: " << HttpRequestPrinter(request).header(true).body(false));
        result = "Error receiving response from OTP auth server";
        if (!too_large.empty()) result += ": " + too_large;
        return RT_E_NO_CONN;
    }
    // A 500 returns before the counter is stored, just like a transfer error. Any other status, a
    // 401 included, stores the new counter first, so the next attempt uses a fresh password.
    const int status = static_cast<int>(response.status());
    if (status == 500) {
        VORN_ERROR("OTP auth server internal error, request: "
                   << HttpRequestPrinter(request).header(true).body(false));
        result = "OTP auth server internal error";
        return RT_E_NO_CONN;
    }
    // The service consumed this counter value.
    write_counter_file(m_key.c_str(), new_counter);
    m_counter = new_counter;
    if (status == 401) {
        std::string request_key;
        response.header().get_helper("X-Pelliro-Request-Key", request_key);
        VORN_ERROR("OTP Authentication failed, tarn request key: " << request_key
                                                                   << ", status:" << status);
        result = "OTP authentication failed";
        return RT_E_ACCESS;
    }
    if (status != 200) {
        VORN_ERROR("Unknown status: " << status);
        return RT_E_ACCESS;
    }

    bool have_token;
    {
        // The header value goes straight into the member that otp_auth_token() reads under m_lock,
        // hence the lock around the lookup.
        std::lock_guard<std::mutex> g(m_lock);
        have_token = response.header().get_helper(TOKEN_HEADER, m_otp_auth_token);
    }
    const bool have_cookie = response.header().get_helper("Set-Cookie", m_otp_cookie);
    if (!have_token || !have_cookie) {
        VORN_ERROR("OTP Authentication failed, No cookie or auth token found, status:" << status);
        result = "OTP Authentication failed";
        return RT_E_ACCESS;
    }
    VORN_INFO("OTP Authentication successful");
    VORN_DEB(DEB_APP, "OTP Cookie received, " << m_otp_cookie.size() << " bytes");

    // Must come before setup_otp_session_renew, which parses this field and replaces it with a
    // default time when it cannot.
    find_session_value(m_otp_expire_datetime, m_otp_cookie, "Expires", "=", ";");
    if (!m_otp_expire_datetime.empty())
        VORN_INFO("Current OTP session expires at " << m_otp_expire_datetime);
    else
        VORN_ERROR("No expire time found in the OTP cookie, use default value: "
                   << DEFAULT_SESSION_SECS << " seconds");
    if (setup_otp_session_renew() == EXPIRED) {
        VORN_ERROR("OTP auth service returned cookie that was already expired");
        result = "OTP Authentication failed";
        return RT_E_ACCESS;
    }
    find_session_value(m_hxq_session_id, m_otp_cookie, "HxqSessionId", "=", ";");
    if (m_hxq_session_id.empty()) {
        VORN_ERROR("No HxqSessionId found in the OTP cookie");
        result = "OTP Authentication failed";
        return RT_E_ACCESS;
    }
    // Reached only with a token, a session id and an expiry text in place, so an incomplete login
    // is not saved. The token can be read without m_lock because the session lock, held here, also
    // covers the places that write it.
    write_session_file(m_otp_auth_token, m_hxq_session_id, m_otp_expire_datetime);
    return RT_NO_ERROR;
}

// Repeats make_otp_request until it succeeds or LOGIN_ATTEMPTS is used up, and returns the code of
// the last attempt. Judge success by that code alone: error_desc keeps the text of a failed first
// attempt even when the second succeeds.
int OtpAuthenticator::authenticate_otp(std::string& error_desc) {
    SessionGuard session(session_lock());
    int rc = RT_NO_ERROR;
    for (int attempt = 1; attempt <= LOGIN_ATTEMPTS; ++attempt) {
        rc = make_otp_request(error_desc);
        if (rc == RT_NO_ERROR) return rc;
        // A garbled key is found here, before anything is sent, and its line
        // is written: another attempt would only repeat both.
        std::string unused_bytes, unused_text;
        // RT_E_ACCESS also stands for a refused login, so decoding the key again tells the two
        // cases apart. The throwaway strings keep error_desc unchanged.
        if (rc == RT_E_ACCESS && !decode_key(unused_bytes, unused_text)) return rc;
        VORN_ERROR("Attempt #" << attempt
                               << " to perform OTP authentication failed, err: " << error_desc);
        // A renewal running while the authenticator goes stops early.
        if (stopping()) return rc;
    }
    VORN_ERROR("OTP authentication failed "
               << LOGIN_ATTEMPTS
               << " times, please check your credential or re-sync the OTP key and counter");
    return rc;
}

bool OtpAuthenticator::authenticate(std::string& err_desc, RenewFailedCallback cb) {
    // A later renewal runs from the timer with no caller to return an error to, so the callback is
    // its only way to report failure.
    if (!cb) {
        err_desc = "Callback must not be null";
        return false;
    }
    SessionGuard session(session_lock());
    // Stored before the login, because a successful login arms the timer whose failure needs it.
    // It stays stored if the login fails.
    m_renew_failed_cb = std::move(cb);
    return authenticate_otp(err_desc) == RT_NO_ERROR;
}

// Uses the session already held and does not log in by itself; without a session the two headers
// go out empty and the service's status decides the outcome.
bool OtpAuthenticator::get_quillora_token(std::string& quillora_token, std::string& err_desc) {
    SessionGuard session(session_lock());
    HttpRequest2 request;
    std::string host;
    request.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    {
        std::lock_guard<std::mutex> g(m_lock);
        request.url().protocol("https").host(m_tarn_host).path(m_tarn_service);
        request.header().append_helper("X-Hxq-HxqSessionId", m_hxq_session_id);
        request.header().append_helper(TOKEN_HEADER, m_otp_auth_token);
        host = m_tarn_host;
    }
    HttpResponse2 response;
    std::string too_large;
    const int rc = send(response, request, host, too_large);
    if (rc != 0) {
        err_desc = "Error receiving response from tarn";
        if (!too_large.empty()) err_desc += ": " + too_large;
        VORN_ERROR(err_desc << ", err:" << rc);
        return false;
    }
    const int status = static_cast<int>(response.status());
    if (status == 200) {
        const char* data = reinterpret_cast<const char*>(response.content());
        const size_t size = response.content_size();
        // The content is read up to its first zero byte or its size, whichever comes first, so it
        // need not be terminated: the five bytes "ab", zero, "cd" give "ab". A 200 with no content
        // yields an empty token and still returns true.
        quillora_token.assign(data, data != nullptr ? strnlen(data, size) : 0);
        return true;
    }
    // A refusal leaves the session and its timer untouched; the caller decides whether to log in
    // again.
    if (status == 401)
        err_desc = "Error authenticating: " + response.reason();
    else
        err_desc = "Could not communicate with tarn";
    VORN_ERROR(err_desc);
    return false;
}

// Drops the session in memory and its timer, but keeps the counter, the callback and the saved
// session file, so a renewal can log in again straight afterwards.
void OtpAuthenticator::clear_otp_session() {
    SessionGuard session(session_lock());
    m_otp_cookie.clear();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_otp_auth_token.clear();
    }
    m_hxq_session_id.clear();
    m_otp_expire_datetime.clear();
    cancel_otp_timer();
}

void OtpAuthenticator::cancel_otp_timer() {
    SessionGuard session(session_lock());
    if (m_otp_expire_timer_id != NO_TIMER) {
        const int rc = m_timers.remove_timer(m_otp_expire_timer_id);
        if (rc != 0) VORN_ERROR("Remove OTP timer failed, err:" << rc);
    }
    // The id is forgotten even if the removal failed. If a new timer is then armed, a late call
    // from the old one no longer matches and is ignored by renew_otp_session.
    m_otp_expire_timer_id = NO_TIMER;
    m_timer_period_ms = 0;
}

// Turns the expiry text into a timer delay. The EXPIRED case returns before the old timer is
// cancelled, so it leaves timer, id and period as they were.
OtpAuthenticator::SetTimerResult OtpAuthenticator::setup_otp_session_renew() {
    SessionGuard session(session_lock());
    const std::time_t now = std::time(nullptr);
    // curl_getdate gives -1 for text it cannot parse, an empty string included, which leads to the
    // default session length.
    const std::time_t expiry = curl_getdate(m_otp_expire_datetime.c_str(), nullptr);
    SetTimerResult result = GOOD;
    uint64_t delay_ms;
    if (expiry == -1) {
        // The computed time is written back so that the getter, the log and the session file show
        // the expiry actually used.
        m_otp_expire_datetime = format_cookie_time(now + DEFAULT_SESSION_SECS);
        delay_ms = static_cast<uint64_t>(DEFAULT_SESSION_SECS) * 1000u;
        result = DEFAULT;
    } else if (expiry <= now) {
        return EXPIRED;
    } else {
        // An expiry 90 seconds away gives 90000 ms. The product needs 64 bits: 60 days are
        // 5184000000 ms, which the next step cuts to 4294967295 ms, about 49.7 days.
        delay_ms = static_cast<uint64_t>(expiry - now) * 1000u;
    }
    // The timer list counts in 32 bits: a later expiry renews early.
    const unsigned period = static_cast<unsigned>(std::min<uint64_t>(delay_ms, 0xFFFFFFFFu));

    // One renewal timer at a time.
    cancel_otp_timer();
    // The list measures a new timer from its last clock reading.
    sys_time_t secs;
    unsigned usecs;
    // The list takes milliseconds, hence the division. If the clock cannot be read, the timer is
    // still added and counts from the list's earlier reading.
    if (sys_gettimeofday(&secs, &usecs) == 0) m_timers.set_time(secs, usecs / 1000);
    // The list gets a bare pointer to this object, so the timer must be removed before the object
    // goes. The id stored here is the one renew_otp_session compares with.
    m_timers.add_timer(period, &OtpAuthenticator::on_otp_session_expire, this,
                       &m_otp_expire_timer_id);
    // Set after cancel_otp_timer, which would otherwise reset it to zero.
    m_timer_period_ms = period;
    // Called on each arming, renewals included, so it has to accept that the thread may already be
    // running.
    start_timer_thread();
    return result;
}

void OtpAuthenticator::on_otp_session_expire(unsigned tid, void* closure, sys_time_t, int) {
    // Nothing may touch the object after this call, since a failed renewal can end in a callback
    // that deletes it.
    static_cast<OtpAuthenticator*>(closure)->renew_otp_session(tid);
}

void OtpAuthenticator::renew_otp_session(unsigned tid) {
    // Declared outside the locked block because the report is made after the session lock is
    // released.
    std::string failure;
    {
        SessionGuard session(session_lock());
        if (m_walking) {
            // Run by dispatch_timers once the timer list is left: a fork
            // during the login then finds no frame of this thread there.
            m_renewal_due = tid;
            return;
        }
        if (m_otp_expire_timer_id == NO_TIMER) {
            failure = "Session contains invalid timer id";
            VORN_ERROR(failure);
            clear_otp_session();
        } else if (tid != m_otp_expire_timer_id) {
            // A call from a timer that has since been replaced: the current session and its own
            // timer stay, and no failure is reported.
            VORN_ERROR("Wrong timer call, passed timer id ("
                       << tid << ") does not match session's timer id (" << m_otp_expire_timer_id
                       << ")");
            return;
        } else {
            VORN_INFO("Current OTP session expires! Trying to renew.");
            // Cleared only after the id check, as this also resets the timer id. The old token is
            // gone even if the login below fails.
            clear_otp_session();
            if (authenticate_otp(failure) == RT_NO_ERROR) {
                VORN_INFO("OTP session is renewed, it will expire at " << m_otp_expire_datetime);
                return;
            }
            VORN_ERROR("Renewing OTP session failed, disconnect the connection to server");
        }
        if (m_dispatching) {
            // Told by dispatch_timers once the timer list is left.
            m_failure_pending = true;
            m_pending_failure = failure;
            return;
        }
    }
    // The session lock is already released here. Calling from inside the block would let the
    // callback delete the object while the guard still has to unlock it.
    report_renewal_failure(failure);
}

void OtpAuthenticator::report_renewal_failure(const std::string& desc) {
    // The callback is copied under the lock and run from the copy without it, so deleting the
    // authenticator or setting another callback does not destroy the function being run. If the
    // callback may delete the object, desc must not be one of its members.
    RenewFailedCallback cb;
    {
        SessionGuard session(session_lock());
        cb = m_renew_failed_cb;
    }
    // Last: the callback may delete this authenticator.
    if (cb) cb(desc);
}

}  // namespace vorn
