// vorn::OtpAuthenticator, its local side (see OtpAuthenticator.h): the login
// details, the counter file, the password, the timer thread that drives
// the renewal and what a forked child does with that thread and the locks.
// The network side (login, session, token) is in OtpSession.cpp.
#include "OtpAuthenticator.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>

#include "internal/OtpFileWrite.h"
#include "vorn/log/vorn_Logger.h"

namespace vorn {

namespace {

// The authenticator whose timer thread this is; null on every other thread
// (and on that one once the authenticator is deleted there). A tag only,
// never followed.
thread_local const OtpAuthenticator* t_timer_owner = nullptr;

// In a forked child, the timer threads' states it inherited without their
// threads, newest first, chained through TimerThread::forgotten_next. Never
// used, joined or freed (their threads are not here, and freeing one would
// destroy a condition a parent's thread waited on): kept reachable for the
// leak checker. Inherited by a child's own children with the rest.
std::atomic<void*> g_forgotten_timer_threads{nullptr};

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

// The timer thread's state, apart from the authenticator's: a forked child
// that does not have the thread forgets it whole (adopt_in_child).
struct OtpAuthenticator::TimerThread {
    explicit TimerThread(OtpAuthenticator* a) : owner(a) {}
    OtpAuthenticator* const owner;
    std::mutex mutex;
    std::condition_variable cv;  // the thread waits here between its turns
    bool stopping = false;       // under mutex
    pthread_t id{};
    void* forgotten_next = nullptr;  // in g_forgotten_timer_threads
};

OtpAuthenticator::OtpAuthenticator() : m_process(sys_process_mark()) {}

OtpAuthenticator::~OtpAuthenticator() {
    check_process(false);  // a parent's thread is forgotten, not joined
    TimerThread* const t = m_thread;
    if (t == nullptr) return;
    {
        std::lock_guard<std::mutex> g(t->mutex);
        t->stopping = true;
    }
    t->cv.notify_all();
    if (on_timer_thread()) {
        // Deleted by the renewal-failed callback: the thread sees the mark
        // cleared when the callback returns and ends without touching this
        // or its state.
        t_timer_owner = nullptr;
        pthread_detach(t->id);
        delete t;
        return;
    }
    // The owner may hold vorn_global_lock_r here; the timer thread takes
    // only the session lock and its own mutex, but a renewal-failed callback
    // that waits for a lock the deleting thread holds keeps this join
    // waiting (the header says so).
    pthread_join(t->id, nullptr);
    delete t;
}

// The first call in a forked child (the process mark differs: a pid alone
// may be an ended ancestor's, reused) takes the authenticator over, on one
// thread; the child's other callers wait for it whatever locks they hold
// (vorn_global_lock_r included): until it marks the process as the owner it
// takes no lock and waits for nothing. A thread of the parent that was
// taking it over as that process forked is not here: its mark names another
// process.
void OtpAuthenticator::check_process(bool keep_renewal) {
    const ProcessMark me = sys_process_mark();
    if (m_process.load(std::memory_order_acquire) == me) return;
    ProcessMark adopter = m_adopter.load(std::memory_order_acquire);
    do {
        if (adopter == me) {
            while (m_process.load(std::memory_order_acquire) != me) sched_yield();
            return;
        }
    } while (!m_adopter.compare_exchange_weak(adopter, me, std::memory_order_acq_rel));
    adopt_in_child(me, keep_renewal);
}

void OtpAuthenticator::adopt_in_child(ProcessMark me, bool keep_renewal) {
    // The parent's timer thread is not here, unless this is it (the fork
    // was made from a callback it runs): its state is forgotten, so that the
    // next armed timer starts a thread of the child's own.
    const bool forgot = m_thread != nullptr && !on_timer_thread();
    if (forgot) {
        void* head = g_forgotten_timer_threads.load(std::memory_order_relaxed);
        do {
            m_thread->forgotten_next = head;
        } while (!g_forgotten_timer_threads.compare_exchange_weak(
            head, m_thread, std::memory_order_release, std::memory_order_relaxed));
        m_thread = nullptr;
    }
    // No thread of this process holds a lock of ours yet but the caller,
    // and it may hold only the session lock (recursive: it is free to it).
    // A lock that is not free was held by a thread of the parent: a renewal
    // or the owner's call, in its login or token exchange, the session
    // half-made, or a walk of the timer list, its frame on that thread's
    // stack. The locks are made anew, and the session and the timer list
    // dropped, before another thread of the child may see the process as
    // the owner (and log in, only to have its session dropped here).
    const bool held = !m_session_lock.try_lock();
    if (held) {
        new (&m_session_lock) std::recursive_mutex();
        m_dispatching = false;
        m_walking = false;
        m_renewal_due = NO_TIMER;
        m_failure_pending = false;
        m_pending_failure.clear();
        m_timers.forget_in_child();
        m_otp_expire_timer_id = NO_TIMER;
        m_timer_period_ms = 0;
        m_otp_cookie.clear();
        m_otp_auth_token.clear();
        m_hxq_session_id.clear();
        m_otp_expire_datetime.clear();
    } else {
        m_session_lock.unlock();
    }
    if (m_lock.try_lock())
        m_lock.unlock();
    else
        new (&m_lock) std::mutex();
    // A session the child keeps keeps its renewal: the timer armed in the
    // parent goes off here too, driven by a timer thread of the child's own
    // (started while no other thread of the child may use this; it waits
    // for the mark below like them).
    std::string start_failure;
    if (!held && forgot && keep_renewal && m_otp_expire_timer_id != NO_TIMER) {
        try {
            start_timer_thread();
        } catch (const std::system_error& e) {
            start_failure = e.what();
        }
    }
    m_process.store(me, std::memory_order_release);
    if (!start_failure.empty()) VORN_ERROR("OTP renewal in the forked child: " << start_failure);
    // A session a thread of the parent was making or renewing is dropped
    // (cleared above): the child is not logged in. Nothing is logged here: an
    // application's fork handler that runs before the library's may call in
    // while the logger's lock is still the fork's.
}

void OtpAuthenticator::set_connection_info(const ConnectionInfo& info, bool force_input) {
    SessionGuard session(session_lock());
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
    SessionGuard session(session_lock());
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
    SessionGuard session(session_lock());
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
    SessionGuard session(session_lock());
    std::string counter_str;
    if (!read_counter_file(key, counter_str)) return false;
    // Leading blanks, a sign and digits; the rest is ignored; no number
    // reads as 0 and an overflow as the nearest bound.
    counter = otp_file::counter_value(counter_str.c_str());
    return true;
}

bool OtpAuthenticator::write_counter_file(const char* key, const char* counter_cstr) {
    SessionGuard session(session_lock());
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
    SessionGuard session(session_lock());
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
    SessionGuard session(session_lock());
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
        SessionGuard session(session_lock());
        // Only the outermost walk defers (a renewal's login does not
        // dispatch, but a callback may call back in).
        const bool outer = !m_dispatching;
        m_dispatching = true;
        const bool walking = m_walking;
        m_walking = true;
        m_timers.dispatch();
        m_walking = walking;
        if (!walking) run_due_renewal();
        if (!outer) return;
        m_dispatching = false;
        if (!m_failure_pending) return;
        m_failure_pending = false;
        failure.swap(m_pending_failure);
    }
    // No lock of ours held: the callback may call back in or delete this.
    report_renewal_failure(failure);
}

void OtpAuthenticator::run_due_renewal() {
    const unsigned tid = m_renewal_due;
    m_renewal_due = NO_TIMER;
    if (tid != NO_TIMER) renew_otp_session(tid);
}

bool OtpAuthenticator::stopping() {
    if (m_thread == nullptr) return false;
    std::lock_guard<std::mutex> g(m_thread->mutex);
    return m_thread->stopping;
}

bool OtpAuthenticator::on_timer_thread() const { return t_timer_owner == this; }

void OtpAuthenticator::start_timer_thread() {
    if (m_thread != nullptr) return;
    // Started with its state alone, nothing else allocated for it, so that
    // a child that forgets the state leaves nothing unreachable behind.
    // Set first: the thread (and a child it forks) may use it at once.
    std::unique_ptr<TimerThread> t(new TimerThread(this));
    m_thread = t.get();
    const int rc = pthread_create(&t->id, nullptr, &OtpAuthenticator::run_timer_thread, t.get());
    if (rc != 0) {
        m_thread = nullptr;
        throw std::system_error(rc, std::generic_category(), "otp_timer thread");
    }
    t.release();
}

void* OtpAuthenticator::run_timer_thread(void* thread) noexcept {
    TimerThread* const t = static_cast<TimerThread*>(thread);
    OtpAuthenticator* const self = t->owner;
    t_timer_owner = self;
    if (self->m_timer_thread_start) self->m_timer_thread_start();
    pthread_setname_np(pthread_self(), "otp_timer");
    self->timer_loop(t);
    return nullptr;
}

void OtpAuthenticator::timer_loop(TimerThread* t) {
    std::unique_lock<std::mutex> lk(t->mutex);
    while (!t->stopping) {
        t->cv.wait_for(lk, std::chrono::seconds(1));
        if (t->stopping) break;
        lk.unlock();
        dispatch_timers();
        // The destructor ran here (from the renewal-failed callback): this
        // object is gone, and the thread's state with it.
        if (t_timer_owner != this) {
            lk.release();
            return;
        }
        lk.lock();
    }
}

}  // namespace vorn
