// The authenticator's network side against a scripted HTTPS service on
// 127.0.0.1 (test CA trusted through QUILLORA_CA_FILE): login attempts and
// the counter, the session from the cookie and its file, the renewal timer
// driven by the authenticator's own thread, and the token fetch.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "OtpAuthenticator.h"
#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/rt/vorn_RtErrno.h"

using qv_test::HttpScriptServer;
using vorn::OtpAuthenticator;

namespace {

// 128 hex digits are 64 bytes, the shortest key the authenticator accepts. Each pair "aa" decodes
// to 0xAA, the byte that reference_otp fills its own key with, so the two must change together.
const std::string SESSION_KEY(128, 'a');

// A missing file reads as an empty string, because a stream that failed to open equals the end
// iterator at once. Comparisons then fail as ordinary mismatches, but file_counter would throw
// from std::stoll.
std::string session_file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Formats UTC in the dashed cookie style, for example "Thu, 01-Jan-1970 00:00:00 GMT" for 0. Tests
// compare this text exactly with what the authenticator reports and stores. It has whole seconds
// only, so a timer derived from it can be up to a second shorter than the offset suggests.
std::string cookie_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
    return buf;
}

// An empty cookie or token leaves its header out altogether rather than sending it empty, which is
// how IncompleteAnswers builds a 200 without a token.
std::string ok(const std::string& cookie, const std::string& token = "T1") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("X-Hxq-Auth-Token: " + token);
    if (!cookie.empty()) headers.push_back("Set-Cookie: " + cookie);
    return HttpScriptServer::response("HTTP/1.1 200 OK", headers, "");
}

std::string status(const std::string& line, const std::vector<std::string>& headers = {}) {
    return HttpScriptServer::response("HTTP/1.1 " + line, headers, "");
}

// The 4 skips the blank line that ends the headers. A request without one gives an empty body
// instead of an exception from substr.
std::string body_of(const std::string& request) {
    const size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? "" : request.substr(at + 4);
}

// The password for `counter`, by OpenSSL.
std::string reference_otp(int64_t counter) {
    unsigned char key[64];
    std::fill(key, key + 64, 0xAA);
    unsigned char msg[8];
    // Writes the counter big-endian, highest byte first: i = 0 shifts by 56 and i = 7 by 0, so
    // counter 7 becomes seven zero bytes followed by 07.
    for (int i = 0; i < 8; ++i)
        msg[i] = static_cast<unsigned char>(static_cast<uint64_t>(counter) >> (56 - 8 * i));
    unsigned char mac[64];
    unsigned len = 0;
    // The whole 64-byte HMAC-SHA-512 result is used with no truncation, so the password is 128
    // uppercase hex digits. The letter case matters because the tests compare request bodies as
    // text.
    HMAC(EVP_sha512(), key, 64, msg, 8, mac, &len);
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 15];
    }
    return out;
}

// Each test scripts the server's connections in the order the authenticator will make them, calls
// start(), and then checks results, log lines, the files in m_dir and the recorded requests. One
// scripted connection answers one request, so a change in the number of attempts shifts every
// later answer.
class OtpSessionTest : public ::testing::Test {
protected:
    OtpSessionTest() : m_server(HttpScriptServer::Tls::Trusted) {}

    // Starts the service and points a fresh authenticator at it, starting
    // from counter 7.
    OtpAuthenticator& start() {
        m_server.start();
        m_ca.emplace("QUILLORA_CA_FILE", m_server.ca_file());
        m_auth.set_connection_info(details("K1"), true);
        m_auth.set_otp_endpoints(m_server.host_port(), "/otp", "X-Hxq-Auth-Token");
        m_auth.set_tarn_endpoints(m_server.host_port(), "/token");
        // Drops whatever the setup logged, so that tests can compare the captured lines exactly or
        // expect none at all.
        m_log.clear();
        return m_auth;
    }
    // Login details of key id `device_id`, counter 7, files in m_dir.
    OtpAuthenticator::ConnectionInfo details(const std::string& device_id) {
        OtpAuthenticator::ConnectionInfo info;
        // For a machine account the name is split at the hyphen:
        // SuccessfulLoginKeepsTheSessionAndNeverLogsSecrets expects username "ab" and serial "9"
        // in the request.
        info.user = "ab-9";
        info.device_id = device_id;
        info.key = SESSION_KEY;
        info.counter = "7";
        info.counter_filepath = m_dir.str();
        info.machine_account = true;
        return info;
    }
    // Reads the number after the first line of K1.data, the next counter to use. It is the tests'
    // main evidence of whether an attempt spent a password: 7 means none was spent since start().
    int64_t file_counter() {
        const std::string c = session_file_text(m_dir.path() / "K1.data");
        return std::stoll(c.substr(c.find('\n') + 1));
    }
    // Matches a complete log line, not a part of one, so any change to a message's wording fails
    // the test that names it.
    bool logged(const std::string& text) {
        const auto& l = m_log.lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test
    // without searching the rest.
    size_t count_prefix(const std::string& prefix) {
        return std::count_if(m_log.lines().begin(), m_log.lines().end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    // Renewal can call this on the authenticator's timer thread, so m_failures is written under
    // m_cb_mutex and the tests take the same lock before reading it.
    void on_renew_failed(const std::string& d) {
        std::lock_guard<std::mutex> g(m_cb_mutex);
        m_failures.push_back(d);
    }
    OtpAuthenticator::RenewFailedCallback callback() {
        return [this](const std::string& d) { on_renew_failed(d); };
    }

    qv_test::TempDir m_dir;
    HttpScriptServer m_server;
    std::optional<qv_test::ScopedEnv> m_ca;
    qv_test::LogCapture m_log;
    std::mutex m_cb_mutex;
    std::vector<std::string> m_failures;
    // Members are destroyed in reverse order, so the timer thread ends while the mutex, the
    // failure list, the log capture and the server it may touch still exist. New members that a
    // callback uses belong above this one.
    OtpAuthenticator m_auth;  // last: its timer thread goes first
};

}  // namespace

TEST_F(OtpSessionTest, SuccessfulLoginKeepsTheSessionAndNeverLogsSecrets) {
    const std::string expires = cookie_time(std::time(nullptr) + 3600);
    m_server.on_connection().respond(ok("HxqSessionId=S1; Expires=" + expires + "; Path=/"));
    // Turns logging up to its fullest before the login, so the search for secrets at the end
    // covers the most detailed output too.
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    vorn::Logger::set_debug(vorn::DEB_APP);
    OtpAuthenticator& a = start();
    std::string err;
    ASSERT_TRUE(a.authenticate(err, callback())) << err;

    EXPECT_EQ("T1", a.otp_auth_token());
    EXPECT_EQ("S1", a.hxq_session_id());
    EXPECT_EQ(expires, a.otp_expire_datetime());
    // The login used counter 7 and stored 8, so the same password is not produced again.
    EXPECT_EQ(8, file_counter());
    const auto session = m_dir.path() / "K1-Session.data";
    // The session file holds token, session id and expiry on three lines, with no newline after
    // the last.
    EXPECT_EQ("T1\nS1\n" + expires, session_file_text(session));
    struct stat st {};
    ASSERT_EQ(0, ::stat(session.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const unsigned period = a.otp_timer_period_ms();
    // The cookie expires 3600 s after the test read the clock, so the period cannot exceed 3600000
    // ms. The lower bound allows about five seconds for the login itself.
    EXPECT_GE(period, 3595000u);
    EXPECT_LE(period, 3600000u);
    EXPECT_NE(OtpAuthenticator::NO_TIMER, a.otp_expire_timer_id());

    ASSERT_EQ(1u, m_server.requests().size());
    const std::string request = m_server.requests()[0];
    EXPECT_EQ(0u, request.rfind("POST /otp HTTP/1.1\r\n", 0)) << request;
    EXPECT_NE(std::string::npos, request.find("\r\nContent-Type: application/json\r\n"));
    const std::string otp = reference_otp(7);
    // The password belongs to counter 7, the value before the increment. A machine account sends
    // "keyId", where LoginBodyIsEscapedJson shows a user account sending "appId" and "deviceId".
    EXPECT_EQ(R"({"username":"ab","serial":"9","otp":")" + otp + R"(","keyId":"K1"})",
              body_of(request));
    EXPECT_TRUE(logged("OTP Authentication successful"));
    EXPECT_TRUE(logged("Current OTP session expires at " + expires));
    for (const std::string& line : m_log.lines()) {
        EXPECT_EQ(std::string::npos, line.find(otp)) << line;
        // The id is searched for with its semicolon, as it stands in the Set-Cookie header, so
        // this catches the raw cookie being logged.
        EXPECT_EQ(std::string::npos, line.find("S1;")) << line;
        EXPECT_EQ(std::string::npos, line.find("\"username\"")) << line;
    }
}

TEST_F(OtpSessionTest, LoginBodyIsEscapedJson) {
    m_server.on_connection().respond(ok("HxqSessionId=S1"));
    OtpAuthenticator& a = start();
    OtpAuthenticator::ConnectionInfo info;
    info.user = "a\"b\\c";
    info.device_id = "K1";
    info.key = SESSION_KEY;
    info.counter = "7";
    info.counter_filepath = m_dir.str();
    info.machine_account = false;
    // Replaces the machine account that start() configured; the server address and endpoints set
    // there stay in use.
    a.set_connection_info(info, true);
    std::string err;
    ASSERT_EQ(vorn::RT_NO_ERROR, a.make_otp_request(err)) << err;
    // The user name a"b\c must arrive as a\"b\\c. Without the machine flag the name is not split
    // and the serial is sent empty.
    EXPECT_EQ(R"({"username":"a\"b\\c","serial":"","otp":")" + reference_otp(7) +
                  R"(","appId":"STAT","deviceId":"00000000-0000-0000-0000-000000000000"})",
              body_of(m_server.requests()[0]));
}

// A 401 means the server has seen the password, so each refusal spends one: five attempts take the
// counter from 7 to 12. The fifth refusal also ends the retries, which is why five answers are
// scripted.
TEST_F(OtpSessionTest, FiveRefusalsAdvanceTheCounterByFive) {
    for (int i = 0; i < 5; ++i)
        m_server.on_connection().respond(status("401 Unauthorized", {"X-Pelliro-Request-Key: rk"}));
    OtpAuthenticator& a = start();
    std::string err;
    EXPECT_EQ(vorn::RT_E_ACCESS, a.authenticate_otp(err));
    EXPECT_EQ("OTP authentication failed", err);
    EXPECT_EQ(12, file_counter());
    EXPECT_EQ(5u, count_prefix("Attempt #"));
    EXPECT_TRUE(
        logged("Attempt #5 to perform OTP authentication failed, err: OTP authentication failed"));
    EXPECT_TRUE(logged("OTP Authentication failed, tarn request key: rk, status:401"));
    EXPECT_TRUE(
        logged("OTP authentication failed 5 times, please check your credential or re-sync "
               "the OTP key and counter"));
}

// A 500 or a dropped connection is retried with the same password. Three such failures leave the
// counter at 7, and the fourth attempt succeeds and moves it to 8.
TEST_F(OtpSessionTest, ServerErrorsAndTransportFailuresKeepTheCounter) {
    m_server.on_connection().respond(status("500 Internal Server Error"));
    m_server.on_connection().read_request().close();
    m_server.on_connection().respond(status("500 Internal Server Error"));
    m_server.on_connection().respond(ok("HxqSessionId=S9"));
    OtpAuthenticator& a = start();
    std::string err;
    EXPECT_EQ(vorn::RT_NO_ERROR, a.authenticate_otp(err));
    EXPECT_EQ(8, file_counter());
    const auto requests = m_server.requests();
    ASSERT_EQ(4u, requests.size());
    // Equal bodies prove that all four attempts carried the password of one counter value.
    for (const std::string& r : requests) EXPECT_EQ(body_of(requests[0]), body_of(r));
    EXPECT_TRUE(
        logged("Attempt #1 to perform OTP authentication failed, err: OTP auth server "
               "internal error"));
    EXPECT_TRUE(
        logged("Attempt #2 to perform OTP authentication failed, err: Error receiving "
               "response from OTP auth server"));
}

// Four direct calls of make_otp_request, which makes one attempt without retrying. Each answer
// fails the login in a different way, yet each one spends a password, so the counter goes from 7
// to 11.
TEST_F(OtpSessionTest, IncompleteAnswers) {
    const std::string past = cookie_time(std::time(nullptr) - 60);
    m_server.on_connection().respond(ok("HxqSessionId=S1", ""));               // no token
    m_server.on_connection().respond(ok("HxqSessionId=S1; Expires=" + past));  // expired
    m_server.on_connection().respond(ok("Expires=" + cookie_time(std::time(nullptr) + 600)));
    m_server.on_connection().respond(status("302 Found"));
    OtpAuthenticator& a = start();
    std::string err;
    EXPECT_EQ(vorn::RT_E_ACCESS, a.make_otp_request(err));
    EXPECT_EQ("OTP Authentication failed", err);
    EXPECT_TRUE(logged("OTP Authentication failed, No cookie or auth token found, status:200"));

    err.clear();
    EXPECT_EQ(vorn::RT_E_ACCESS, a.make_otp_request(err));
    EXPECT_EQ("OTP Authentication failed", err);
    EXPECT_TRUE(logged("OTP auth service returned cookie that was already expired"));
    EXPECT_EQ(OtpAuthenticator::NO_TIMER, a.otp_expire_timer_id());

    err.clear();
    EXPECT_EQ(vorn::RT_E_ACCESS, a.make_otp_request(err));
    EXPECT_EQ("OTP Authentication failed", err);
    EXPECT_TRUE(logged("No HxqSessionId found in the OTP cookie"));
    // Here the cookie had a valid expiry but no session id: the timer is set even though the login
    // is reported as failed.
    EXPECT_NE(OtpAuthenticator::NO_TIMER, a.otp_expire_timer_id());

    // An unexpected status is only logged and err is left as it was. The preset text makes that
    // visible, where an empty string would not tell it from a cleared one.
    err = "previous";
    EXPECT_EQ(vorn::RT_E_ACCESS, a.make_otp_request(err));
    EXPECT_EQ("previous", err);
    EXPECT_TRUE(logged("Unknown status: 302"));
    EXPECT_EQ(11, file_counter());
}

TEST_F(OtpSessionTest, DefaultSessionLengthWithoutExpiry) {
    m_server.on_connection().respond(ok("HxqSessionId=S1; Path=/"));
    OtpAuthenticator& a = start();
    std::string err;
    // The authenticator reads the clock somewhere between these two samples. If the second changes
    // meanwhile, the expiry may match either one, so both are accepted below.
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(vorn::RT_NO_ERROR, a.make_otp_request(err)) << err;
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(logged("No expire time found in the OTP cookie, use default value: 43199 seconds"));
    // 43199 s, one second short of twelve hours, becomes 43199000 ms.
    EXPECT_EQ(43199000u, a.otp_timer_period_ms());
    const std::string text = a.otp_expire_datetime();
    EXPECT_TRUE(text == cookie_time(before + 43199) || text == cookie_time(after + 43199)) << text;
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"([A-Z][a-z]{2}, \d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d GMT)")));
}

TEST_F(OtpSessionTest, FarExpiryIsClampedAndAReplacedTimerIsRemoved) {
    m_server.on_connection().respond(ok("HxqSessionId=S1; Expires=Fri, 31-Dec-2100 00:00:00 GMT"));
    m_server.on_connection().respond(ok("HxqSessionId=S2; Path=/"));
    OtpAuthenticator& a = start();
    std::string err;
    ASSERT_EQ(vorn::RT_NO_ERROR, a.make_otp_request(err)) << err;
    // The time left until 2100 does not fit in 32 bits of milliseconds, which hold about 49.7
    // days, so the period stops at the largest value instead of wrapping to a short one.
    EXPECT_EQ(0xFFFFFFFFu, a.otp_timer_period_ms());
    const unsigned first = a.otp_expire_timer_id();
    ASSERT_EQ(vorn::RT_NO_ERROR, a.make_otp_request(err)) << err;
    // The first timer's id was freed before the second was added.
    EXPECT_EQ(first, a.otp_expire_timer_id());
    // The first cancel removes the live timer. After that, cancelling again and clearing the
    // session must be harmless and silent, which the empty log shows.
    a.cancel_otp_timer();
    m_log.clear();
    a.cancel_otp_timer();
    a.clear_otp_session();
    EXPECT_TRUE(m_log.lines().empty());
}

// Nothing here calls renew_otp_session: the two-second expiry makes the timer thread log in again
// by itself and take the second scripted answer.
TEST_F(OtpSessionTest, RenewalFiresOnItsOwnAndReplacesTheSession) {
    m_server.on_connection().respond(
        ok("HxqSessionId=S1; Expires=" + cookie_time(std::time(nullptr) + 2), "T1"));
    m_server.on_connection().respond(ok("HxqSessionId=S2; Path=/", "T2"));
    OtpAuthenticator& a = start();
    std::string err;
    ASSERT_TRUE(a.authenticate(err, callback())) << err;
    ASSERT_EQ("S1", a.hxq_session_id());
    // Polls rather than sleeping a fixed time, so the test ends soon after the renewal and still
    // allows a slow machine 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (a.hxq_session_id() != "S2" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ("S2", a.hxq_session_id());
    EXPECT_EQ("T2", a.otp_auth_token());
    // Renewal is a full login with its own password: the counter goes from 7 to 8 at login and to
    // 9 at renewal.
    EXPECT_EQ(9, file_counter());
    EXPECT_TRUE(logged("Current OTP session expires! Trying to renew."));
    std::lock_guard<std::mutex> g(m_cb_mutex);
    EXPECT_TRUE(m_failures.empty());
}

TEST_F(OtpSessionTest, FailedRenewalTellsTheCallback) {
    m_server.on_connection().respond(
        ok("HxqSessionId=S1; Expires=" + cookie_time(std::time(nullptr) + 3600)));
    // One renewal makes up to five login attempts, so five refusals are needed before it gives up.
    for (int i = 0; i < 5; ++i) m_server.on_connection().respond(status("401 Unauthorized"));
    OtpAuthenticator& a = start();
    std::string err;
    ASSERT_TRUE(a.authenticate(err, callback())) << err;
    // An id that does not match the current timer is logged and otherwise ignored: no request is
    // sent, so the scripted refusals remain for the next call, and the callback is not told.
    a.renew_otp_session(a.otp_expire_timer_id() + 1);
    EXPECT_TRUE(logged(
        "Wrong timer call, passed timer id (" + std::to_string(a.otp_expire_timer_id() + 1) +
        ") does not match session's timer id (" + std::to_string(a.otp_expire_timer_id()) + ")"));
    // With the right id the renewal runs, uses up the five refusals, drops the session and reports
    // the last error to the callback.
    a.renew_otp_session(a.otp_expire_timer_id());
    EXPECT_TRUE(logged("Renewing OTP session failed, disconnect the connection to server"));
    EXPECT_EQ("", a.otp_auth_token());
    a.renew_otp_session(0);
    EXPECT_TRUE(logged("Session contains invalid timer id"));
    std::lock_guard<std::mutex> g(m_cb_mutex);
    // Three calls but two entries: the mismatched id left none, while the failed renewal and the
    // id 0 left one each, in call order.
    EXPECT_EQ((std::vector<std::string>{"OTP authentication failed",
                                        "Session contains invalid timer id"}),
              m_failures);
}

// A session that expires and cannot be renewed: the callback runs on the
// timer thread with no lock of the authenticator held (another thread may
// use it meanwhile) and may delete it there.
TEST_F(OtpSessionTest, RenewalFailedCallbackMayUseAndDeleteItsAuthenticator) {
    m_server.on_connection().respond(
        ok("HxqSessionId=S1; Expires=" + cookie_time(std::time(nullptr) + 2), "T1"));
    for (int i = 0; i < 5; ++i) m_server.on_connection().respond(status("401 Unauthorized"));
    // Called for the server and the CA setting; the fixture's own authenticator stays idle, since
    // a member object could not be deleted by the callback.
    start();
    auto* a = new OtpAuthenticator;
    a->set_connection_info(details("K2"), true);
    a->set_otp_endpoints(m_server.host_port(), "/otp", "X-Hxq-Auth-Token");
    std::promise<std::string> told;
    std::string err;
    ASSERT_TRUE(a->authenticate(err, [a, &told](const std::string& d) {
        // Another thread reads the session while the callback waits for it.
        auto reader = std::async(std::launch::async, [a] { return a->hxq_session_id(); });
        // If the callback ran under the session lock, the reader would block on it while the
        // callback waits for the reader. The limit of three seconds turns that deadlock into a
        // readable failure.
        if (reader.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            // Still held: the reader waits for ever, so its future is left.
            new std::future<std::string>(std::move(reader));
            told.set_value("the session lock was held during the callback");
            return;
        }
        // The text and the captured variables are used after this delete, so the authenticator
        // must run a callable and pass a string that both outlive it. The promise is set last, so
        // the test continues only once the deletion has returned.
        delete a;
        told.set_value(d);
    })) << err;
    // The guard's 30 seconds exceed the 25 seconds of the wait below, so a callback that never
    // comes is reported by the assertion first.
    qv_test::HangGuard guard("renewal-failed callback deleting its authenticator", 30);
    auto done = told.get_future();
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(25)));
    EXPECT_EQ("OTP authentication failed", done.get());
}

TEST_F(OtpSessionTest, EmptyCallbackSendsNothingAndBadKeyIsRefused) {
    OtpAuthenticator& a = start();
    std::string err;
    // A null callback is refused before anything is logged or sent.
    EXPECT_FALSE(a.authenticate(err, nullptr));
    EXPECT_EQ("Callback must not be null", err);
    EXPECT_TRUE(m_log.lines().empty());

    OtpAuthenticator::ConnectionInfo info;
    info.device_id = "K2";
    // Valid hexadecimal, but 4 digits instead of the 128 required.
    info.key = "ABCD";
    info.counter = "1";
    info.counter_filepath = m_dir.str();
    a.set_connection_info(info, true);
    EXPECT_EQ(vorn::RT_E_ACCESS, a.make_otp_request(err));
    EXPECT_EQ("OTP key must be hexadecimal text of at least 128 digits (64 bytes)", err);
    EXPECT_EQ(0, m_server.accept_count());
    // The rejected key spent no password: the counter is still 1. The substr skips the file's
    // first five characters to reach the number.
    EXPECT_EQ(1, std::stoll(session_file_text(m_dir.path() / "K2.data").substr(5)));

    // A whole authentication with that key fails at once, with one line.
    m_log.clear();
    EXPECT_FALSE(a.authenticate(err, [](const std::string&) {}));
    EXPECT_EQ("OTP key must be hexadecimal text of at least 128 digits (64 bytes)", err);
    // Comparing the whole log shows that a bad key is not retried; five attempts would have left
    // more than one line.
    EXPECT_EQ(std::vector<std::string>{"OTP key must be hexadecimal text of at least 128 digits "
                                       "(64 bytes), counter file " +
                                       (m_dir.path() / "K2.data").string()},
              m_log.lines());
    EXPECT_EQ(0, m_server.accept_count());
}

TEST_F(OtpSessionTest, MissingCounterFileFailsTheAttempt) {
    OtpAuthenticator& a = start();
    // The file is removed after the setup, so the attempt itself must notice the loss. It stops
    // before connecting, as the accept count shows.
    std::filesystem::remove(m_dir.path() / "K1.data");
    std::string err;
    EXPECT_EQ(vorn::RT_E_NO_CONN, a.make_otp_request(err));
    EXPECT_EQ("Failed to read counter file", err);
    EXPECT_EQ(0, m_server.accept_count());
}

// The server stays silent for 4 s against a timeout of 1 s. Finishing in under 3 s shows that the
// timeout ended the wait and not the server closing, and the counter stays at 7.
TEST_F(OtpSessionTest, SilentServerTimesOut) {
    m_server.on_connection().read_request().pause_ms(4000).close();
    OtpAuthenticator& a = start();
    a.set_request_timeout(1);
    std::string err;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vorn::RT_E_NO_CONN, a.make_otp_request(err));
    EXPECT_EQ("Error receiving response from OTP auth server", err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(7, file_counter());
}

// A service that never ends its answer: each request stops at 1 MiB and
// fails as a transport failure that names the host and the bound.
TEST_F(OtpSessionTest, EndlessAnswersFailAtTheBound) {
    // These headers would make a successful login, and no content length tells the client where
    // the body ends. The size bound alone makes the attempt fail.
    const std::string head =
        "HTTP/1.1 200 OK\r\nX-Hxq-Auth-Token: T1\r\nSet-Cookie: HxqSessionId=S1\r\n\r\n";
    const size_t endless = size_t(1) << 30;
    // Five endless answers for the five attempts of authenticate_otp, then one good login and one
    // endless answer for the token fetch.
    for (int i = 0; i < 5; ++i) m_server.on_connection().respond(head).flood(endless);
    m_server.on_connection().respond(ok("HxqSessionId=S1"));
    m_server.on_connection().respond("HTTP/1.1 200 OK\r\n\r\n").flood(endless);
    OtpAuthenticator& a = start();
    // Long enough for 1 MiB on a loaded machine; an unbounded read runs into it.
    a.set_request_timeout(10);
    const std::string too_large =
        ": answer from " + m_server.host_port() + " larger than 1048576 bytes";

    std::string err;
    EXPECT_EQ(vorn::RT_E_NO_CONN, a.authenticate_otp(err));
    EXPECT_EQ("Error receiving response from OTP auth server" + too_large, err);
    // Passing the bound counts as a transport failure, so all five attempts keep counter 7.
    EXPECT_EQ(7, file_counter());
    EXPECT_EQ(5u, count_prefix("Error receiving response from OTP auth server, err:23, "));

    // The good answer gives the token fetch a session, and the fetch must then hit the same bound
    // with its own wording.
    ASSERT_EQ(vorn::RT_NO_ERROR, a.make_otp_request(err)) << err;
    std::string token = "x";
    EXPECT_FALSE(a.get_quillora_token(token, err));
    EXPECT_EQ("Error receiving response from tarn" + too_large, err);
    EXPECT_TRUE(logged("Error receiving response from tarn" + too_large + ", err:23"));
}

// Before any login both session headers still go, empty, in their order.
TEST_F(OtpSessionTest, TokenFetchWithoutASessionSendsBothHeadersEmpty) {
    m_server.on_connection().respond(status("401 Go Away"));
    OtpAuthenticator& a = start();
    std::string err, token;
    EXPECT_FALSE(a.get_quillora_token(token, err));
    // The text after the colon is the reason phrase of the server's status line, here "Go Away".
    EXPECT_EQ("Error authenticating: Go Away", err);
    ASSERT_EQ(1u, m_server.requests().size());
    const std::string request = m_server.requests()[0];
    // The leading line break ties the match to the start of a header line. The searches stop at
    // the colon because the value is expected to be empty.
    const size_t sid = request.find("\r\nX-Hxq-HxqSessionId:");
    const size_t tok = request.find("\r\nX-Hxq-Auth-Token:");
    ASSERT_NE(std::string::npos, sid) << request;
    ASSERT_NE(std::string::npos, tok) << request;
    EXPECT_LT(sid, tok);
    // Nothing but white space after either name.
    for (const size_t at : {sid, tok}) {
        const size_t colon = request.find(':', at);
        const size_t end = request.find("\r\n", colon);
        EXPECT_EQ(std::string::npos,
                  request.substr(colon + 1, end - colon - 1).find_first_not_of(' '))
            << request;
    }
}

// The header name handed to set_otp_endpoints is kept, never sent or read.
TEST_F(OtpSessionTest, TokenHeaderIsAlwaysTheSameName) {
    m_server.on_connection().respond(ok("HxqSessionId=S1", "T1"));
    m_server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "TOK"));
    OtpAuthenticator& a = start();
    // Overrides the name given in start() with one that neither the scripted answer nor the
    // request uses, so a login that depended on it would find no token.
    a.set_otp_endpoints(m_server.host_port(), "/otp", "X-Other-Token");
    std::string err, token;
    ASSERT_EQ(vorn::RT_NO_ERROR, a.make_otp_request(err)) << err;
    EXPECT_EQ("T1", a.otp_auth_token());
    ASSERT_TRUE(a.get_quillora_token(token, err)) << err;
    // Request 0 is the login; request 1 is the token fetch.
    const std::string request = m_server.requests()[1];
    EXPECT_NE(std::string::npos, request.find("\r\nX-Hxq-Auth-Token: T1\r\n")) << request;
    EXPECT_EQ(std::string::npos, request.find("X-Other-Token")) << request;
}

// The scripted answers are used strictly in order: one login, then five fetches covering a body
// with a NUL, an empty body, a 401, a 403 and a dropped connection.
TEST_F(OtpSessionTest, TokenFetch) {
    m_server.on_connection().respond(ok("HxqSessionId=S1"));
    // The length 8 is needed: built from the literal alone, the string would end at the NUL and
    // never send "junk". The fetch must return "TOK", the part before the NUL.
    m_server.on_connection().respond(
        HttpScriptServer::response("HTTP/1.1 200 OK", {}, std::string("TOK\0junk", 8)));
    m_server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, ""));
    m_server.on_connection().respond(status("401 Go Away"));
    m_server.on_connection().respond(status("403 Forbidden"));
    m_server.on_connection().read_request().close();
    OtpAuthenticator& a = start();
    std::string err;
    ASSERT_EQ(vorn::RT_NO_ERROR, a.make_otp_request(err)) << err;
    // A non-empty start value shows that the fetch replaces the token, including with an empty one
    // for the empty body below.
    std::string token = "x";
    ASSERT_TRUE(a.get_quillora_token(token, err));
    EXPECT_EQ("TOK", token);
    const std::string request = m_server.requests()[1];
    EXPECT_EQ(0u, request.rfind("GET /token HTTP/1.1\r\n", 0)) << request;
    const size_t sid = request.find("\r\nX-Hxq-HxqSessionId: S1\r\n");
    const size_t tok = request.find("\r\nX-Hxq-Auth-Token: T1\r\n");
    EXPECT_NE(std::string::npos, sid);
    EXPECT_NE(std::string::npos, tok);
    EXPECT_LT(sid, tok);
    ASSERT_TRUE(a.get_quillora_token(token, err));
    EXPECT_EQ("", token);
    EXPECT_FALSE(a.get_quillora_token(token, err));
    EXPECT_EQ("Error authenticating: Go Away", err);
    EXPECT_FALSE(a.get_quillora_token(token, err));
    // Unlike the 401, a 403 gives a fixed message without the server's reason phrase.
    EXPECT_EQ("Could not communicate with tarn", err);
    EXPECT_FALSE(a.get_quillora_token(token, err));
    EXPECT_EQ("Error receiving response from tarn", err);
}
