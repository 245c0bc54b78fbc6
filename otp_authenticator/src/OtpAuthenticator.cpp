// vorn::OtpAuthenticator, its local side (see OtpAuthenticator.h): the login
// details, the counter file, the password and the timer thread that drives
// the renewal. The network side (login, session, token) is in OtpSession.cpp.
#include "OtpAuthenticator.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal/OtpFileWrite.h"
#include "vorn/log/vorn_Logger.h"

namespace vorn {

namespace {

// The authenticator whose timer thread this is; null on every other thread
// (and on that one once the authenticator is deleted there). A tag only,
// never followed.
thread_local const OtpAuthenticator* t_timer_owner = nullptr;

// Whole text: optional sign, one or more digits, within the 64-bit range.
bool parse_counter_strict(const std::string& text, int64_t& out) {
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t j = i; j < text.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) return false;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    out = v;
    return true;
}

}  // namespace

OtpAuthenticator::OtpAuthenticator() = default;

OtpAuthenticator::~OtpAuthenticator() {
    {
        std::lock_guard<std::mutex> g(m_thread_mutex);
        m_stopping = true;
    }
    m_thread_cv.notify_all();
    if (!m_timer_thread.joinable()) return;
    if (on_timer_thread()) {
        // Deleted by the renewal-failed callback: the thread sees the mark
        // cleared when the callback returns and ends without touching this.
        t_timer_owner = nullptr;
        m_timer_thread.detach();
        return;
    }
    // The owner may hold vorn_global_lock_r here; the timer thread takes
    // only the session lock and this object's thread mutex, but a
    // renewal-failed callback that waits for a lock the deleting thread holds
    // keeps this join waiting (the header says so).
    m_timer_thread.join();
}

void OtpAuthenticator::set_connection_info(const ConnectionInfo& info, bool force_input) {
    SessionGuard session(m_session_lock);
    m_device_id = info.device_id;
    m_machine_account = info.machine_account;
    const std::string prefix = info.counter_filepath.empty() ? "" : info.counter_filepath + "/";
    m_counter_filepath = prefix + info.device_id + ".data";
    m_session_filepath = prefix + info.device_id + "-Session.data";

    // First use: no counter file yet is no error, the given values start one.
    // A file that is there but cannot be read still logs its ERROR.
    struct stat counter_file;
    const bool first_use =
        ::stat(m_counter_filepath.c_str(), &counter_file) != 0 && errno == ENOENT;
    if (!force_input && !first_use && read_counter_file(m_key, m_counter)) {
        VORN_INFO(
            "Found an existing counter file, use the values in the file instead. If this "
            "is not desired, pls set the flag force_input as true");
    } else {
        int64_t counter = 0;
        if (!parse_counter_strict(info.counter, counter))
            VORN_ERROR(info.counter << " is not a valid counter value");
        m_counter = counter;
        m_key = info.key;
        if (force_input)
            VORN_INFO(
                "Flag force_input is set to true, will use the inputted counter value and "
                "overwrite the value in current counter file if it exists");
        else
            VORN_INFO("No existing counter file found");
        if (write_counter_file(m_key.c_str(), m_counter))
            VORN_INFO("Created a new counter file " << m_counter_filepath);
        else
            VORN_ERROR("Unable to write to counter file " << m_counter_filepath);
    }

    const size_t hyphen = info.user.find('-');
    if (hyphen != std::string::npos) {
        m_user = info.user.substr(0, hyphen);
        m_serial = info.user.substr(hyphen + 1);
    } else {
        m_user = info.user;
        m_serial = info.serial;
    }
}

bool OtpAuthenticator::decode_key(std::string& key_bytes, std::string& err_desc) const {
    const size_t digits = 2 * KEY_BYTES;
    bool hex = m_key.size() >= digits;
    for (size_t i = 0; hex && i < m_key.size(); ++i)
        hex = std::isxdigit(static_cast<unsigned char>(m_key[i])) != 0;
    if (!hex) {
        err_desc = "OTP key must be hexadecimal text of at least " + std::to_string(digits) +
                   " digits (" + std::to_string(KEY_BYTES) + " bytes)";
        return false;
    }
    key_bytes.clear();
    CryptoPP::StringSource(m_key.substr(0, digits), true,
                           new CryptoPP::HexDecoder(new CryptoPP::StringSink(key_bytes)));
    return true;
}

std::string OtpAuthenticator::generate_otp(int64_t cur_counter, int64_t& new_counter) {
    SessionGuard session(m_session_lock);
    // Two's complement wrap at the top of the range instead of overflowing.
    new_counter = static_cast<int64_t>(static_cast<uint64_t>(cur_counter) + 1u);
    std::string key, err;
    if (!decode_key(key, err)) {
        VORN_ERROR(err);
        return std::string();
    }
    unsigned char message[8];
    const uint64_t c = static_cast<uint64_t>(cur_counter);
    for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(c >> (56 - 8 * i));

    std::string otp;
    CryptoPP::HMAC<CryptoPP::SHA512> hmac(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                          key.size());
    CryptoPP::ArraySource(message, sizeof message, true,
                          new CryptoPP::HashFilter(
                              hmac, new CryptoPP::HexEncoder(new CryptoPP::StringSink(otp), true)));
    // The password itself is a secret: only that one was made.
    VORN_DEB(DEB_APP, "Generated one-time password for counter " << cur_counter);
    return otp;
}

bool OtpAuthenticator::read_counter_file(std::string& key, std::string& counter_str) {
    SessionGuard session(m_session_lock);
    key.clear();
    counter_str.clear();
    std::string content;
    bool readable = false;
    try {
        std::ifstream in(m_counter_filepath, std::ios::binary);
        if (in)
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        readable = in || in.eof();
    } catch (const std::exception&) {
        // A read error (a directory at that path, say) throws from the stream buffer.
    }
    if (!readable) {
        VORN_ERROR("Unable to read OTP counter file " << m_counter_filepath);
        return false;
    }
    const size_t lf = content.find('\n');
    if (lf == std::string::npos || lf + 1 == content.size()) {
        VORN_ERROR("Malformed OTP counter file " << m_counter_filepath);
        return false;
    }
    key = content.substr(0, lf);
    if (!key.empty() && key.back() == '\r') key.pop_back();
    counter_str = content.substr(lf + 1);
    return !key.empty();
}

bool OtpAuthenticator::read_counter_file(std::string& key, int64_t& counter) {
    SessionGuard session(m_session_lock);
    std::string counter_str;
    if (!read_counter_file(key, counter_str)) return false;
    // Leading blanks, a sign and digits; the rest is ignored; no number
    // reads as 0 and an overflow as the nearest bound.
    counter = otp_file::counter_value(counter_str.c_str());
    return true;
}

bool OtpAuthenticator::write_counter_file(const char* key, const char* counter_cstr) {
    SessionGuard session(m_session_lock);
    if (!otp_file::write_private_file(m_counter_filepath, std::string(key) + "\n" + counter_cstr,
                                      otp_file::counter_in_place_steps)) {
        VORN_ERROR("Unable to write OTP counter file " << m_counter_filepath);
        return false;
    }
    return true;
}

bool OtpAuthenticator::write_counter_file(const char* key, int64_t counter) {
    return write_counter_file(key, std::to_string(counter).c_str());
}

bool OtpAuthenticator::write_session_file(const std::string& otp_auth_token,
                                          const std::string& otp_hxqsession_id,
                                          const std::string& otp_expire_datetime) {
    SessionGuard session(m_session_lock);
    if (!otp_file::write_private_file(
            m_session_filepath,
            otp_auth_token + "\n" + otp_hxqsession_id + "\n" + otp_expire_datetime)) {
        VORN_ERROR("Unable to write to " << m_session_filepath);
        return false;
    }
    return true;
}

bool OtpAuthenticator::read_session_file(std::string& otp_auth_token,
                                         std::string& otp_hxqsession_id,
                                         std::string& otp_expire_datetime) {
    SessionGuard session(m_session_lock);
    std::ifstream in(m_session_filepath);
    if (!in) {
        VORN_ERROR("Unable to read " << m_session_filepath);
        return false;
    }
    otp_auth_token.clear();
    otp_hxqsession_id.clear();
    otp_expire_datetime.clear();
    std::getline(in, otp_auth_token) && std::getline(in, otp_hxqsession_id) &&
        std::getline(in, otp_expire_datetime);
    if (otp_auth_token.empty() || otp_hxqsession_id.empty() || otp_expire_datetime.empty()) {
        VORN_ERROR("Value in " << m_device_id << "-Session.data is empty");
        return false;
    }
    return true;
}

void OtpAuthenticator::dispatch_timers() {
    std::string failure;
    {
        SessionGuard session(m_session_lock);
        // Only the outermost walk defers (a renewal's login does not
        // dispatch, but a callback may call back in).
        const bool outer = !m_dispatching;
        m_dispatching = true;
        m_timers.dispatch();
        if (!outer) return;
        m_dispatching = false;
        if (!m_failure_pending) return;
        m_failure_pending = false;
        failure.swap(m_pending_failure);
    }
    // No lock of ours held: the callback may call back in or delete this.
    report_renewal_failure(failure);
}

bool OtpAuthenticator::stopping() {
    std::lock_guard<std::mutex> g(m_thread_mutex);
    return m_stopping;
}

bool OtpAuthenticator::on_timer_thread() const { return t_timer_owner == this; }

void OtpAuthenticator::start_timer_thread() {
    if (m_timer_thread.joinable()) return;
    m_timer_thread = std::thread([this] {
        t_timer_owner = this;
        if (m_timer_thread_start) m_timer_thread_start();
        pthread_setname_np(pthread_self(), "otp_timer");
        timer_loop();
    });
}

void OtpAuthenticator::timer_loop() {
    std::unique_lock<std::mutex> lk(m_thread_mutex);
    while (!m_stopping) {
        m_thread_cv.wait_for(lk, std::chrono::seconds(1));
        if (m_stopping) break;
        lk.unlock();
        dispatch_timers();
        // The destructor ran here (from the renewal-failed callback): this
        // object is gone, the mutex with it.
        if (t_timer_owner != this) {
            lk.release();
            return;
        }
        lk.lock();
    }
}

}  // namespace vorn
