// vorn::OtpAuthenticator: the one-time-password login client of the feed
// session. Keeps the shared key and the moving counter in the counter file,
// computes the password (HMAC-SHA-512 of the counter), logs in to the login
// service over HTTPS with up to five attempts, holds the session the service
// opens (token, session id, expiry) and records it in the session file,
// renews it when it expires, and fetches the feed access token with it.
//
// Threads: the owner's thread (the consumer's command thread) calls the
// operations; the renewal runs on the authenticator's own timer thread
// "otp_timer", started when the first renewal timer is armed and joined by
// the destructor, which drives the timer list about once a second. Every
// operation holds the session lock (recursive), so a renewal never runs
// while the owner uses the session; the renewal-failed callback runs on the
// timer thread after that lock is released, so it may use this
// authenticator, wait for another thread that does, or delete it (the timer
// thread then ends without touching it again). `m_lock` (a leaf, taken after the session lock)
// guards the endpoints and the token that otp_auth_token() reads from any
// thread.
// Forks: in a forked child (told by the process mark, not the pid, which a
// descendant may share with an ended ancestor) the first call (the
// destructor included) forgets the parent's timer thread (its state is kept
// reachable, never joined or destroyed); a session the child keeps keeps its
// renewal, driven by a timer thread of the child's own that this first call
// starts (the destructor starts none); when another thread of the parent
// held the session lock at the fork (a renewal's login, a walk of the timer
// list), both locks are made anew and the session and the timer list are
// dropped before any other thread of the child may use the authenticator:
// the child is not logged in (nothing is logged there: the call may come
// from an application's fork handler that runs before the library's). A fork made on the timer
// thread keeps that thread as the child's.
// Secrets (key, password, request bodies, cookie, token) are never logged;
// the counter and session files are created owner-only (0600); a file that
// is there keeps its mode, owner and group when it is replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "vorn/loop/vorn_TimerManager.h"
#include "vorn/sys/vorn_sys_process_mark.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

class HttpRequest2;
class HttpResponse2;

class OtpAuthenticator {
public:
    // The login details handed in by the caller.
    struct ConnectionInfo {
        std::string user;              // may carry the serial behind a hyphen
        std::string serial;            // may be empty
        std::string device_id;         // the key id: names the files
        std::string key;               // the shared key, hexadecimal (128 digits)
        std::string counter;           // the starting counter, decimal
        std::string counter_filepath;  // directory of both files; empty: working directory
        std::string
            session_filepath;  // carried only: the session file lies beside the counter file
        bool machine_account = false;  // selects the login body
    };

    typedef std::function<void(const std::string& description)> RenewFailedCallback;

    enum SetTimerResult { GOOD = 0, DEFAULT = 1, EXPIRED = 2 };

    static constexpr unsigned NO_TIMER = 0xFFFFFFFFu;
    // Session length when the login cookie names no usable expiry.
    static constexpr int64_t DEFAULT_SESSION_SECS = 43199;
    // Bound of every login and token request, in seconds.
    static constexpr int DEFAULT_REQUEST_TIMEOUT_SECS = 30;
    static constexpr int LOGIN_ATTEMPTS = 5;
    // Largest answer (body) of a login or token request: far above a token
    // or a small JSON document, so an endless answer fails the request.
    static constexpr size_t MAX_ANSWER_BYTES = 1048576;
    // Bytes of the key the password is computed with.
    static constexpr size_t KEY_BYTES = 64;

    OtpAuthenticator();
    // Stops and joins the timer thread (on that thread itself, from the
    // renewal-failed callback, lets it end on its own; in a forked child,
    // only a thread of the child's own); an armed timer goes with the list.
    ~OtpAuthenticator();
    OtpAuthenticator(const OtpAuthenticator&) = delete;
    OtpAuthenticator& operator=(const OtpAuthenticator&) = delete;

    // Counter file and password (the counter file holds the key, a line
    // feed and the next counter in decimal).
    void set_connection_info(const ConnectionInfo& info, bool force_input);
    // The password for `cur_counter` (128 upper-case hexadecimal digits);
    // `new_counter` = `cur_counter` + 1. Empty when the key is unusable.
    std::string generate_otp(int64_t cur_counter, int64_t& new_counter);
    bool read_counter_file(std::string& key, std::string& counter_str);
    bool read_counter_file(std::string& key, int64_t& counter);
    bool write_counter_file(const char* key, const char* counter_cstr);
    bool write_counter_file(const char* key, int64_t counter);

    // Endpoints: host (with optional port) and URL path of the login and
    // token services, and the name of the login's token header (kept only:
    // the header is always "X-Hxq-Auth-Token").
    void set_otp_endpoints(const std::string& host, const std::string& service,
                           const std::string& token_header);
    void set_tarn_endpoints(const std::string& host, const std::string& service);

    // Stores `cb` and logs in; false with the description in `err_desc`.
    bool authenticate(std::string& err_desc, RenewFailedCallback cb);
    // Up to five login attempts: 0, or the last attempt's code
    // (RT_E_NO_CONN or RT_E_ACCESS).
    int authenticate_otp(std::string& error_desc);
    // One login attempt; `result` gets the failure description.
    int make_otp_request(std::string& result);
    // The feed access token, fetched with the session.
    bool get_quillora_token(std::string& quillora_token, std::string& err_desc);
    // The login's token; any thread.
    std::string otp_auth_token();
    // Forgets the session and removes its timer; the files stay.
    void clear_otp_session();
    void cancel_otp_timer();
    // Arms the renewal timer from the expiry text.
    SetTimerResult setup_otp_session_renew();
    void renew_otp_session(unsigned tid);
    static void on_otp_session_expire(unsigned tid, void* closure, sys_time_t current_time,
                                      int msecs);

    bool write_session_file(const std::string& otp_auth_token, const std::string& otp_hxqsession_id,
                            const std::string& otp_expire_datetime);
    bool read_session_file(std::string& otp_auth_token, std::string& otp_hxqsession_id,
                           std::string& otp_expire_datetime);

    // Runs the due timers now (the timer thread does this once a second).
    void dispatch_timers();
    // Bound of the following login and token requests; at least 1 second.
    void set_request_timeout(int seconds);

    // State, for the owner's checks.
    const std::string& user() const { return m_user; }
    const std::string& serial() const { return m_serial; }
    int64_t counter() const { return m_counter; }
    const std::string& counter_filepath() const { return m_counter_filepath; }
    const std::string& session_filepath() const { return m_session_filepath; }
    std::string hxq_session_id();
    std::string otp_expire_datetime();
    unsigned otp_expire_timer_id();
    // Period of the renewal timer in milliseconds; 0 when none is armed.
    unsigned otp_timer_period_ms();
    // True on this authenticator's timer thread (inside a renewal).
    bool on_timer_thread() const;
    // Run first thing on the timer thread; set before the first
    // authentication (the owner marks the thread as its own).
    void set_timer_thread_start(std::function<void()> start) {
        m_timer_thread_start = std::move(start);
    }

private:
    typedef std::unique_lock<std::recursive_mutex> SessionGuard;
    // The timer thread's own state (OtpAuthenticator.cpp).
    struct TimerThread;

    // The session lock, once the calling process is known to own it.
    std::recursive_mutex& session_lock() {
        check_process();
        return m_session_lock;
    }
    // In a forked child, first thing in every call: see the header's top.
    void check_process(bool keep_renewal = true);
    void adopt_in_child(ProcessMark me, bool keep_renewal);
    void start_timer_thread();
    // True once the destructor has begun.
    bool stopping();
    static void* run_timer_thread(void* thread) noexcept;
    void timer_loop(TimerThread* thread);
    // Runs the renewal the timer list found due (outside the list's walk).
    void run_due_renewal();
    // Calls the renewal-failed callback, if any, with no lock held.
    void report_renewal_failure(const std::string& desc);
    // The first KEY_BYTES bytes of `m_key`; false (with a description)
    // when it is not hexadecimal text of at least that many bytes.
    bool decode_key(std::string& key_bytes, std::string& err_desc) const;
    std::string login_body(const std::string& otp) const;
    // One request within the time and size bounds; `too_large` names the
    // host and the bound when the answer passed it.
    int send(HttpResponse2& response, const HttpRequest2& request, const std::string& host,
             std::string& too_large);

    std::mutex m_lock;
    std::string m_user;
    std::string m_serial;
    std::string m_key;
    std::string m_device_id;
    std::string m_counter_filepath;
    std::string m_session_filepath;
    std::string m_hxq_session_id;
    std::string m_otp_cookie;
    std::string m_otp_auth_token;
    std::string m_otp_expire_datetime;
    unsigned m_otp_expire_timer_id = NO_TIMER;
    int64_t m_counter = 0;
    bool m_machine_account = false;
    TimerManager m_timers;
    RenewFailedCallback m_renew_failed_cb;
    std::string m_otp_host;
    std::string m_otp_service;
    std::string m_otp_token_header;
    std::string m_tarn_host;
    std::string m_tarn_service;

    int m_request_timeout_secs = DEFAULT_REQUEST_TIMEOUT_SECS;
    unsigned m_timer_period_ms = 0;
    std::recursive_mutex m_session_lock;
    std::function<void()> m_timer_thread_start;
    // The running timer thread's state; null before the first one starts.
    TimerThread* m_thread = nullptr;
    // The process whose threads use the locks and the timer thread, and the
    // one whose thread is taking them over (check_process).
    std::atomic<ProcessMark> m_process;
    std::atomic<ProcessMark> m_adopter{ProcessMark{0, 0}};
    // Set while the timer list runs on the timer thread: a renewal failure
    // there is kept in m_pending_failure and told once the list and the
    // session lock are left (the list is still walked after its callback).
    bool m_dispatching = false;
    bool m_failure_pending = false;
    std::string m_pending_failure;
    // Set while the timer list is walked: a renewal that comes due there
    // waits in m_renewal_due until the walk is left, so that its login
    // (the session lock's long hold) never runs inside the list.
    bool m_walking = false;
    unsigned m_renewal_due = NO_TIMER;
};

}  // namespace vorn
