// vorn_TarnVerifier: the signed-ticket check (signed text, SHA-1, DSA), the
// process-wide key cache with its lifetime and retry rules, the key-document
// fetch and reading, and the cache's clean-up at exit. Any thread may call
// in; the recursive lock guards the cache and is released while keys are
// fetched. Must never log a ticket, and never install a partial fetched key
// set.
#include "vorn/api/vorn_TarnVerifier.h"

#include <openssl/bio.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <strings.h>
#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "MD_FieldFile.h"
#include "vorn/api/internal/vorn_TarnVerifierSeams.h"
#include "vorn/http/vorn_HttpClient2.h"
#include "vorn/http/vorn_HttpClient3.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/log/internal/vorn_LoadOrder.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/text/vorn_Base64.h"
#include "vorn/text/vorn_StringUtils.h"

// The tickets are signed with DSA-1024 over SHA-1 by their issuers; OpenSSL 3
// marks the DSA key and one-shot SHA-1 calls deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vorn {

// The key cache: one per process, made on first use, freed at exit.
class VerifierData {
public:
    VerifierData();
    ~VerifierData();
    VerifierData(const VerifierData&) = delete;
    VerifierData& operator=(const VerifierData&) = delete;

    // Installs the set unless equal to the cached one (0); on success the
    // caller's set holds the previous texts. 1, 2, 3: nothing changed.
    int swap_keys(std::set<std::string>& new_pem_keys);
    void free_keys();

    std::set<std::string> pem_keys;
    // In the order they are tried: the key that matched last stands first.
    std::vector<DSA*> dsa_keys;
    time_t last_fetch_time = 0;
    // When the last fetch left the cache without a key (0: it did not).
    time_t empty_fetch_time = 0;
    std::string key_url;
};

// Read and written without the lock, through atomic builtins (a plain
// variable by its declaration); readers take the value stored last.
uint32_t TARN_KEYS_TTL = MIN_TARN_KEYS_TTL;

namespace {

VerifierData* s_verifier_data = nullptr;
pthread_mutex_t s_tarn_verifier_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<uint32_t> s_fetch_retry_delay{TarnVerifier::DEFAULT_FETCH_RETRY_DELAY};
std::atomic<detail::TarnClock> s_clock{nullptr};
std::atomic<uint32_t> s_fetch_deadline{TarnVerifier::DEFAULT_FETCH_DEADLINE};
std::atomic<size_t> s_max_key_document{TarnVerifier::DEFAULT_MAX_KEY_DOCUMENT_SIZE};
VerifierCleaner s_verifier_cleaner VORN_LOAD_STEP(load_order::VERIFIER_KEYS);

typedef ScopedLock<pthread_mutex_t> Guard;

time_t now() {
    detail::TarnClock clock = s_clock.load();
    return clock != nullptr ? clock() : ::time(nullptr);
}

std::string configured_key_url() {
    const char* env = std::getenv("HXQA_TICKET_KEY_URL");
    return env != nullptr && *env != '\0' ? std::string(env)
                                          : std::string(TarnVerifier::DEFAULT_KEY_URL);
}

// The caller holds the lock.
VerifierData* get_instance() {
    if (s_verifier_data == nullptr) s_verifier_data = new VerifierData;
    return s_verifier_data;
}

std::string fingerprint(DSA* key) {
    unsigned char* der = nullptr;
    const int len = i2d_DSA_PUBKEY(key, &der);
    if (len <= 0) {
        ERR_clear_error();
        return "?";
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    const int ok = EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (ok != 1) return "?";
    return to_hex_lower(md, md_len);
}

std::string fingerprints(const std::vector<DSA*>& keys) {
    std::string out;
    for (DSA* k : keys) out += (out.empty() ? "" : ", ") + fingerprint(k);
    return out;
}

bool has_scheme(const std::string& url, const char* scheme) {
    const size_t n = std::strlen(scheme);
    return url.size() >= n && ::strncasecmp(url.c_str(), scheme, n) == 0;
}

std::string trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
    s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
    return s;
}

// Longest part of a key document that an ERROR line shows.
constexpr size_t kLoggedDocumentPrefix = 1024;

// The start of a document for a log line, with its full size when cut.
std::string document_for_log(const std::string& body) {
    if (body.size() <= kLoggedDocumentPrefix) return body;
    return body.substr(0, kLoggedDocumentPrefix) + "... (" + std::to_string(body.size()) +
           " bytes)";
}

// Deepest element nesting accepted in a key document (it needs three).
constexpr size_t kMaxKeyDocumentNesting = 16;

// GETs the key document from `url` (HTTP/1.0, close; "https" over verified
// TLS only) within the fetch deadline and the document size limit, and
// collects its keys' PEM texts. False, with one ERROR line, when the fetch
// or the document fails. A document without any "Key" gives an empty set,
// which withdraws every cached key. A document nested too deep is refused
// before it is parsed.
bool fetch_keys(const std::string& url, std::set<std::string>* new_pem_keys) {
    const uint32_t deadline = s_fetch_deadline.load(std::memory_order_relaxed);
    const size_t max_size = s_max_key_document.load(std::memory_order_relaxed);
    // No wait is longer than the whole fetch may take.
    const int inactivity = static_cast<int>(std::min<uint32_t>(deadline, TARN_KEY_SERVER_TIMEOUT));
    HttpRequest2 request;
    request.method(HTTPMETHOD_GET);
    request.version(HTTPVERSION_10);
    request.url().reset(url);
    request.header().set_connection_close();
    request.header().set_helper("Connection", "close");
    HttpResponse2 response;
    int rc;
    if (has_scheme(url, "https://")) {
        HttpClient2 client;
        client.set_max_response_size(max_size);
        // The client's time-out bounds the whole transfer.
        rc = client.send_request(response, request, static_cast<int>(deadline));
    } else if (has_scheme(url, "http://")) {
        HttpClient3 client;
        client.set_max_response_size(max_size);
        client.set_exchange_deadline(deadline);
        rc = client.send_request(response, request, inactivity);
    } else {
        VORN_ERROR("Unsupported scheme in tarn key url: " << url);
        return false;
    }
    if (rc != 0) {
        VORN_ERROR("HttpClient get failed for url: " << url);
        return false;
    }
    if (response.status() != HTTPSTATUS_OK) {
        VORN_ERROR("Error in rsp from " << url << ": " << static_cast<int>(response.status()));
        return false;
    }
    const std::string body(response.body().c_str(), response.body().size());
    if (body.size() > max_size) {
        VORN_ERROR("Tarn xml document of " << body.size() << " bytes refused: the limit is "
                                           << max_size << " bytes");
        return false;
    }
    // The parser recurses once per element level: check the nesting first,
    // on the very bytes then parsed (the body up to its first zero byte, line
    // ends as received, so that the PEM texts keep their CRs).
    TiXmlBase::SetCondenseWhiteSpace(false);
    std::string text = body;
    if (!MD::check_xml_text(text, kMaxKeyDocumentNesting)) {
        VORN_ERROR("Failed to parse tarn xml err: malformed or nested deeper than "
                   << kMaxKeyDocumentNesting << " elements document: " << document_for_log(body));
        return false;
    }
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    if (doc.Error()) {
        VORN_ERROR("Failed to parse tarn xml err: " << doc.ErrorDesc()
                                                    << " document: " << document_for_log(body));
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (root == nullptr) {
        VORN_ERROR("Failed to parse tarn xml document: " << document_for_log(body));
        return false;
    }
    for (const TiXmlElement* key = root->FirstChildElement("Key"); key != nullptr;
         key = key->NextSiblingElement("Key")) {
        const TiXmlElement* contents = key->FirstChildElement("contents");
        if (contents == nullptr) {
            VORN_ERROR("Missing 'contents' tag in tarn xml document: " << document_for_log(body));
            return false;
        }
        // An empty "contents" gives an empty text, which no key reads from.
        new_pem_keys->insert(trimmed(contents->GetText()));
    }
    return true;
}

bool needs_refresh(const VerifierData& data, time_t t) {
    if (data.dsa_keys.empty()) return true;
    const uint32_t ttl = __atomic_load_n(&TARN_KEYS_TTL, __ATOMIC_RELAXED);
    if (ttl == TarnVerifier::TTL_FOREVER) return false;
    // A clock set back behind the last fetch gives a huge elapsed time.
    const uint32_t elapsed = static_cast<uint32_t>(t - data.last_fetch_time);
    return elapsed > ttl;
}

// With no key cached, a fetch that left the cache empty (it failed, or the
// key service withdrew every key) less than the retry delay ago is not
// repeated.
bool retry_delayed(const VerifierData& data, time_t t) {
    if (data.empty_fetch_time == 0 || t < data.empty_fetch_time) return false;
    return static_cast<uint64_t>(t - data.empty_fetch_time) <
           s_fetch_retry_delay.load(std::memory_order_relaxed);
}

TarnVerifier::tarn_errno verify_ticket(const unsigned char* header_hash, size_t hash_size,
                                       const unsigned char* signature, size_t signature_size) {
    Guard lock(s_tarn_verifier_lock);
    VerifierData* data = get_instance();
    const time_t t = now();
    if (needs_refresh(*data, t) && !(data->dsa_keys.empty() && retry_delayed(*data, t))) {
        data->last_fetch_time = t;
        const std::string url = data->key_url;
        lock.unlock();
        std::set<std::string> new_pem_keys;
        const bool fetched = fetch_keys(url, &new_pem_keys);
        lock.lock();
        data = get_instance();
        if (fetched) data->swap_keys(new_pem_keys);
        data->empty_fetch_time = data->dsa_keys.empty() ? now() : 0;
    }
    if (data->dsa_keys.empty()) return TarnVerifier::NO_KEYS;
    std::vector<DSA*>& keys = data->dsa_keys;
    for (size_t i = 0; i < keys.size(); ++i) {
        const int ok = DSA_verify(NID_sha1, header_hash, static_cast<int>(hash_size), signature,
                                  static_cast<int>(signature_size), keys[i]);
        if (ok == 1) {
            if (i != 0) std::swap(keys[0], keys[i]);
            return TarnVerifier::OK_TICKET;
        }
        // A signature that is no DER at all leaves errors behind.
        if (ok < 0) ERR_clear_error();
    }
    return TarnVerifier::MALFORMED_TICKET;
}

}  // namespace

VerifierData::VerifierData() : key_url(configured_key_url()) {}

VerifierData::~VerifierData() {
    free_keys();
    CRYPTO_cleanup_all_ex_data();
    ERR_free_strings();
    ERR_remove_state(0);
    EVP_cleanup();
}

void VerifierData::free_keys() {
    for (DSA* k : dsa_keys) DSA_free(k);
    dsa_keys.clear();
    pem_keys.clear();
}

int VerifierData::swap_keys(std::set<std::string>& new_pem_keys) {
    if (new_pem_keys == pem_keys) return 0;
    std::vector<DSA*> built;
    auto fail = [&built](int result) {
        for (DSA* k : built) DSA_free(k);
        ERR_clear_error();
        return result;
    };
    for (const std::string& pem : new_pem_keys) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (bio == nullptr) {
            VORN_ERROR("malloc failure in BIO_NEW_MEM");
            return fail(1);
        }
        EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (pkey == nullptr) {
            VORN_ERROR("unable to read pem encoding for tarn key " << pem);
            return fail(2);
        }
        DSA* dsa = EVP_PKEY_get1_DSA(pkey);
        EVP_PKEY_free(pkey);
        if (dsa == nullptr) {
            VORN_ERROR("unable to allocate dsa for tarn key " << pem);
            return fail(3);
        }
        built.push_back(dsa);
    }
    dsa_keys.swap(built);
    pem_keys.swap(new_pem_keys);
    for (DSA* k : built) DSA_free(k);
    VORN_INFO("Installed " << dsa_keys.size()
                           << " tarn keys, SHA-256 fingerprints: " << fingerprints(dsa_keys));
    return 0;
}

// Frees the cache only under the verifier's lock, so never under a thread
// that verifies a ticket at that moment. The lock is only tried, never
// waited for: the exiting thread may hold vorn_logger_lock (exit from a log
// sink) while the lock's holder logs a key installation, and vorn_global_lock_r,
// which the holder never takes. A cache in use is left to the end of the
// process (still reachable, nothing else holds on to it).
VerifierCleaner::~VerifierCleaner() {
    if (pthread_mutex_trylock(&s_tarn_verifier_lock) != 0) return;
    delete s_verifier_data;
    s_verifier_data = nullptr;
    pthread_mutex_unlock(&s_tarn_verifier_lock);
}

TarnVerifier::tarn_errno TarnVerifier::verify_tarn_ticket(
    const std::map<std::string, std::string>& headers, std::string* error) {
    auto fail = [error](tarn_errno result, const char* text) {
        if (error != nullptr) *error = text;
        return result;
    };
    const auto sig = headers.find("x-tarnsig-dsa1024");
    if (sig == headers.end()) return fail(NO_SIGNATURE, "No DSA1024 signature found");
    const auto exp = headers.find("x-tarn-expiration");
    if (exp == headers.end()) return fail(MALFORMED_TICKET, "No expiration header found");
    const time_t expiry = static_cast<time_t>(fast_atoi64(exp->second.data(), exp->second.size()));
    if (difftime(expiry, now()) <= 0) return fail(EXPIRED_TICKET, "Ticket is expired");

    // Signed text: "name:value\r\n" for every entry but the signature, in
    // the map's order.
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    for (auto h = headers.begin(); h != headers.end(); ++h) {
        if (h == sig) continue;
        SHA1_Update(&ctx, h->first.data(), h->first.size());
        SHA1_Update(&ctx, ":", 1);
        SHA1_Update(&ctx, h->second.data(), h->second.size());
        SHA1_Update(&ctx, "\r\n", 2);
    }
    unsigned char header_hash[SHA_DIGEST_LENGTH];
    SHA1_Final(header_hash, &ctx);

    unsigned char local[1024];
    std::vector<unsigned char> large;
    unsigned char* decoded = local;
    if (sig->second.size() > sizeof local) {
        large.resize(sig->second.size());
        decoded = large.data();
    }
    const size_t decoded_size = base64_decode(decoded, sig->second.data(), sig->second.size());
    const tarn_errno result = verify_ticket(header_hash, sizeof header_hash, decoded, decoded_size);
    if (result == NO_KEYS) return fail(result, "Unable to retrieve keys");
    if (result == MALFORMED_TICKET) return fail(result, "Failed to verify ticket");
    return result;
}

TarnVerifier::tarn_errno TarnVerifier::verify_tarn_ticket(const HttpHeader2& headers,
                                                          std::string* error) {
    std::map<std::string, std::string> ticket;
    for (const HttpHeader2::Header& h : headers) {
        if (::strncasecmp(h.first.c_str(), "X-Tarn", 6) != 0) continue;
        std::string name = h.first;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ticket.emplace(std::move(name), h.second);  // the first occurrence wins
    }
    return verify_tarn_ticket(ticket, error);
}

int TarnVerifier::swap_keys(std::set<std::string>& new_pem_keys) {
    Guard lock(s_tarn_verifier_lock);
    VerifierData* data = get_instance();
    data->last_fetch_time = now();
    const int result = data->swap_keys(new_pem_keys);
    if (result == 0 && !data->dsa_keys.empty()) data->empty_fetch_time = 0;
    return result;
}

void TarnVerifier::set_key_cache_ttl(uint32_t seconds) {
    __atomic_store_n(&TARN_KEYS_TTL, std::max(seconds, MIN_TARN_KEYS_TTL), __ATOMIC_RELAXED);
}

void TarnVerifier::set_key_url(const std::string& url) {
    Guard lock(s_tarn_verifier_lock);
    get_instance()->key_url = url.empty() ? configured_key_url() : url;
}

std::string TarnVerifier::key_url() {
    Guard lock(s_tarn_verifier_lock);
    return get_instance()->key_url;
}

void TarnVerifier::set_fetch_deadline(uint32_t seconds) {
    s_fetch_deadline.store(std::max<uint32_t>(seconds, 1), std::memory_order_relaxed);
}

void TarnVerifier::set_max_key_document_size(size_t bytes) {
    s_max_key_document.store(bytes, std::memory_order_relaxed);
}

void TarnVerifier::set_fetch_retry_delay(uint32_t seconds) {
    s_fetch_retry_delay.store(seconds, std::memory_order_relaxed);
}

namespace detail {

void tarn_set_clock(TarnClock clock) { s_clock.store(clock); }

void tarn_reset() {
    Guard lock(s_tarn_verifier_lock);
    VerifierData* data = get_instance();
    data->free_keys();
    data->last_fetch_time = 0;
    data->empty_fetch_time = 0;
    data->key_url = configured_key_url();
    __atomic_store_n(&TARN_KEYS_TTL, MIN_TARN_KEYS_TTL, __ATOMIC_SEQ_CST);
    s_fetch_retry_delay.store(TarnVerifier::DEFAULT_FETCH_RETRY_DELAY);
    s_fetch_deadline.store(TarnVerifier::DEFAULT_FETCH_DEADLINE);
    s_max_key_document.store(TarnVerifier::DEFAULT_MAX_KEY_DOCUMENT_SIZE);
}

std::vector<std::string> tarn_key_fingerprints() {
    Guard lock(s_tarn_verifier_lock);
    std::vector<std::string> out;
    for (DSA* k : get_instance()->dsa_keys) out.push_back(fingerprint(k));
    return out;
}

}  // namespace detail

}  // namespace vorn
