// vorn_HttpServiceKeys: the HTTP service's request keys, each thread's
// current request (a thread-specific slot) with the log-line hook that
// prefixes every line with that request's key, and the set-up of the remote
// log shipper. Keys are made on the loop thread only; the thread slot is
// touched by each thread for itself; the hook runs on every thread that
// logs. Must not: release a context from the slot's destructor (it only
// reports the thread that ended with one).
#include <openssl/evp.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/server/internal/vorn_HttpServiceDetail.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_WuxLogger.h"

namespace vorn {

namespace {

const char kKeyHexDigits[] = "0123456789ABCDEF";

// Made once per process and never deleted: the loop's worker threads outlive
// the service and may log after it is gone, and a deleted key must not be
// read.
pthread_key_t g_key_tls_context;
std::once_flag g_key_tls_once;
// A service uses the slot. Read by every thread that logs; written by the
// service's set-up and destruction.
std::atomic<bool> g_tls_key_initialized{false};
// The key exists (made once, never deleted): a slot can be emptied even
// after the service that filled it has gone.
std::atomic<bool> g_tls_key_made{false};

void key_put_hex(std::string& out, unsigned char byte) {
    out += kKeyHexDigits[byte >> 4];
    out += kKeyHexDigits[byte & 0x0f];
}

void remove_context(void* value) {
    const HttpContext* ctx = static_cast<const HttpContext*>(value);
    VORN_PANIC("context exists for a thread that is exiting ctx url: "
               << (ctx != nullptr ? ctx->request().url().to_string() : std::string()));
    pthread_setspecific(g_key_tls_context, nullptr);
}

}  // namespace

namespace detail {

void seed_request_keys(const std::string& host, unsigned short port, const std::string& pid,
                       long seconds, unsigned short seed[3], char hash[4]) {
    const std::string text = host + std::to_string(port) + pid + std::to_string(seconds);
    unsigned char md[EVP_MAX_MD_SIZE] = {};
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1)
        VORN_ERROR("MD5 digest of the request key seed failed");
    seed[0] = static_cast<unsigned short>(md[0] << 8 | md[1]);
    seed[1] = static_cast<unsigned short>(md[2] << 8 | md[3]);
    seed[2] = static_cast<unsigned short>(md[4] << 8 | md[5]);
    hash[0] = kKeyHexDigits[md[6] >> 4];
    hash[1] = kKeyHexDigits[md[6] & 0x0f];
    hash[2] = kKeyHexDigits[md[7] >> 4];
    hash[3] = kKeyHexDigits[md[7] & 0x0f];
}

std::string next_request_key(unsigned short seed[3], const char hash[4]) {
    (void)nrand48(seed);
    std::string key(hash, 4);
    key.reserve(16);
    for (int i = 0; i < 3; ++i) {
        key_put_hex(key, static_cast<unsigned char>(seed[i] & 0xff));
        key_put_hex(key, static_cast<unsigned char>(seed[i] >> 8));
    }
    return key;
}

}  // namespace detail

void HttpService::seed_nrand() {
    for (char c : m_service_hash)
        if (c != 0) return;
    detail::seed_request_keys(m_hostname, m_default_port, m_pid,
                              static_cast<long>(std::time(nullptr)), m_seed, m_service_hash);
}

std::string HttpService::allocate_request_id() {
    return detail::next_request_key(m_seed, m_service_hash);
}

// ---------------------------------------------------------------------------
// The current request of a thread

void HttpService::install_thread_context_key() {
    std::call_once(g_key_tls_once, [] {
        const int rc = pthread_key_create(&g_key_tls_context, &remove_context);
        if (rc != 0) {
            VORN_PANIC("unable to create tls key for HTTP Context. err: " << rc);
            std::exit(1);
        }
        g_tls_key_made = true;
    });
    g_tls_key_initialized = true;
    Detail::VornOStream::set_log_context_cb(&http_handler_log_context);
}

void HttpService::remove_thread_context_key() {
    if (!g_tls_key_initialized.exchange(false)) return;
    pthread_setspecific(g_key_tls_context, nullptr);
}

void detail::set_thread_request(const HttpContext* ctx) {
    if (g_tls_key_initialized) pthread_setspecific(g_key_tls_context, ctx);
}

void detail::clear_thread_request() {
    // Also once the service has gone: a handler that ran across its
    // destruction must not leave its request in the slot, whose destructor
    // would read it when the thread ends.
    if (g_tls_key_made) pthread_setspecific(g_key_tls_context, nullptr);
}

void HttpService::set_thread_context(const HttpContext* ctx) const {
    detail::set_thread_request(ctx);
}

void HttpService::remove_thread_context(const HttpContext*) const {
    detail::clear_thread_request();
}

const HttpContext* HttpService::get_thread_context() {
    if (!g_tls_key_initialized) return nullptr;
    return static_cast<const HttpContext*>(pthread_getspecific(g_key_tls_context));
}

std::ostream& http_handler_log_context(std::ostream& os) {
    const HttpContext* ctx = HttpService::get_thread_context();
    if (ctx != nullptr) os << ctx->request_key() << ' ';
    return os;
}

// ---------------------------------------------------------------------------
// Remote log shipping

void HttpService::enable_wux_logging(const std::string& url) {
    if (url.empty()) return;
    // A copy: `url` may be the configuration of the shipper deleted below.
    const std::string wanted = url;
    if (m_logger != nullptr) {
        VORN_WARN("re-initializing wux logger");
        delete m_logger;
        m_logger = nullptr;
    }
    WuxLoggerConfiguration config;
    config.url(wanted);
    config.log_everything(m_log_everything);
    VORN_INFO("using wux at: " << config.wux_host() << " idx/type: " << config.wux_path()
                               << " log-everything: " << (config.log_everything() ? 1 : 0)
                               << " max-latency: " << config.max_latency_seconds());
    m_logger = new WuxLogger(config);
}

}  // namespace vorn
