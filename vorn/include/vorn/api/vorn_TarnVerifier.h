// vorn_TarnVerifier: decides whether a signed user ticket (the "X-Tarn*"
// request headers) is genuine and unexpired. The signature header carries a
// DSA-1024 signature over SHA-1 of the other ticket headers (legacy
// algorithms, kept because the ticket issuers sign that way); it is checked
// against the public keys published by the ticket-key service as an XML
// document, fetched over HTTP (or verified HTTPS) and cached process-wide.
//
// Every member is static; any thread may call them. One recursive lock
// guards the cache and is held while signatures are checked; it is released
// during a key fetch, which runs on the calling thread (at most
// TARN_KEY_SERVER_TIMEOUT seconds of inactivity and the fetch deadline in
// all; a document past the size limit or nested too deep is refused before
// it is parsed). The cache is freed by a
// cleaner at process exit. Never logs a ticket.
//
// The key URL is HXQA_TICKET_KEY_URL, read when the cache is made, else
// DEFAULT_KEY_URL; set_key_url replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vorn {

class HttpHeader2;

// The key-cache lifetime in seconds: MIN_TARN_KEYS_TTL at first, changed by
// TarnVerifier::set_key_cache_ttl; TarnVerifier::TTL_FOREVER keeps cached
// keys for good. The verifier reads and writes it atomically.
extern uint32_t TARN_KEYS_TTL;
// The smallest lifetime set_key_cache_ttl accepts.
constexpr uint32_t MIN_TARN_KEYS_TTL = 870;
// Seconds of inactivity allowed to the key fetch.
constexpr int TARN_KEY_SERVER_TIMEOUT = 5;

class TarnVerifier {
public:
    enum tarn_errno : uint32_t {
        OK_TICKET = 0,
        MALFORMED_TICKET = 1,  // no expiry header, or no cached key verifies
        NO_SIGNATURE = 2,
        EXPIRED_TICKET = 3,
        NO_KEYS = 4,  // no public key available after the refresh rule
    };

    static constexpr const char* DEFAULT_KEY_URL = "http://tarn-keys.invalid/api-tarn/pubKey";
    // With this lifetime cached keys are never refreshed.
    static constexpr uint32_t TTL_FOREVER = 4294967295u;
    static constexpr uint32_t DEFAULT_FETCH_RETRY_DELAY = 30;
    // A key fetch ends, failed, after this many seconds in all.
    static constexpr uint32_t DEFAULT_FETCH_DEADLINE = 5;
    // A larger key document is refused unread.
    static constexpr size_t DEFAULT_MAX_KEY_DOCUMENT_SIZE = size_t(1) << 20;

    // Map form: lower-case header name to value. On a result other than
    // OK_TICKET, *error (when not null) gets the reason; otherwise untouched.
    static tarn_errno verify_tarn_ticket(const std::map<std::string, std::string>& headers,
                                         std::string* error);
    // Header form: the request's headers whose names begin with "X-Tarn"
    // (any case), lower-cased; the first of equal names wins.
    static tarn_errno verify_tarn_ticket(const HttpHeader2& headers, std::string* error);

    // Installs the PEM public keys as the cached set (stamping the fetch
    // time): 0 installed or unchanged (the previous PEM texts come back in
    // `new_pem_keys` when changed), 1 memory-buffer failure, 2 a PEM text
    // unreadable, 3 not a DSA key; on failure nothing changes.
    static int swap_keys(std::set<std::string>& new_pem_keys);

    // Key-cache lifetime in seconds; at least MIN_TARN_KEYS_TTL.
    static void set_key_cache_ttl(uint32_t seconds);
    // The URL of the key document, "http://" or "https://"; empty restores
    // HXQA_TICKET_KEY_URL or DEFAULT_KEY_URL.
    static void set_key_url(const std::string& url);
    static std::string key_url();
    // While no key is cached, a fetch that left the cache empty (failed, or
    // a document without keys) is not repeated for this many seconds (0:
    // every verification fetches).
    static void set_fetch_retry_delay(uint32_t seconds);
    // The whole key fetch (connect, request, answer) ends, as a failed
    // fetch, after this many seconds (at least 1).
    static void set_fetch_deadline(uint32_t seconds);
    // Largest key document accepted, in bytes.
    static void set_max_key_document_size(size_t bytes);
};

}  // namespace vorn
