// The signed-ticket verifier: its results and texts, the signed text and the
// header form, move-to-front of the matching key, key installation, and the
// key fetch from a scripted key service on 127.0.0.1 (plain and over TLS)
// with the lifetime, retry and failure rules driven by a test clock. The
// DSA-1024 keys are made by the test when it starts.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "qv_ticket_signer.h"
#include "vorn/api/internal/vorn_TarnVerifierSeams.h"
#include "vorn/api/vorn_TarnVerifier.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/text/vorn_StringUtils.h"

namespace {

using qv_test::HttpScriptServer;
using vorn::TarnVerifier;
typedef std::map<std::string, std::string> Ticket;

const time_t kStart = 1700000000;
time_t g_now = kStart;
time_t test_clock() { return g_now; }

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> Pkey;

struct Key {
    Pkey pkey;
    std::string pem;
    std::string fingerprint;  // SHA-256 of the DER public key, lower-case hex
};

Key make_key(EVP_PKEY* params_or_null, int type) {
    EVP_PKEY_CTX* ctx = params_or_null != nullptr ? EVP_PKEY_CTX_new(params_or_null, nullptr)
                                                  : EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(1, EVP_PKEY_keygen_init(ctx));
    if (type == EVP_PKEY_EC) EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
    EXPECT_EQ(1, EVP_PKEY_keygen(ctx, &raw));
    EVP_PKEY_CTX_free(ctx);
    Key k{Pkey(raw), qv_test::public_pem(raw), ""};
    unsigned char* der = nullptr;
    const int der_len = i2d_PUBKEY(raw, &der);
    unsigned char md[32];
    EVP_Digest(der, static_cast<size_t>(der_len), md, nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    k.fingerprint = vorn::to_hex_lower(md, sizeof md);
    return k;
}

// Three DSA-1024 keys over one set of parameters, and an EC key.
struct Keys {
    std::vector<Key> dsa;
    Key ec;
    Keys() {
        const qv_test::TicketPkey params = qv_test::dsa1024_params();
        for (int i = 0; i < 3; ++i) dsa.push_back(make_key(params.get(), EVP_PKEY_DSA));
        ec = make_key(nullptr, EVP_PKEY_EC);
        // In the order of their PEM texts, which is the cache's first order.
        std::sort(dsa.begin(), dsa.end(), [](const Key& a, const Key& b) { return a.pem < b.pem; });
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}
const Key& key(int i) { return keys().dsa[static_cast<size_t>(i)]; }

// The signed text: "name:value\r\n" for each entry but the signature, in
// ascending order of names.
std::string signed_text(const Ticket& t) { return qv_test::ticket_signed_text(t); }

std::string sign(const Key& k, const std::string& text) {
    const std::string sig = qv_test::ticket_signature(k.pkey.get(), text);
    EXPECT_FALSE(sig.empty());
    return sig;
}

// A ticket of five headers signed by `k`, valid for `valid_for` seconds.
Ticket ticket(const Key& k, time_t valid_for = 1000000000) {
    Ticket t = {{"x-tarn-expiration", std::to_string(g_now + valid_for)},
                {"x-tarn-user", "alice"},
                {"x-tarn-serial", "4711"},
                {"x-tarn-usertype", "EMPLOYEE"}};
    t["x-tarnsig-dsa1024"] = sign(k, signed_text(t));
    return t;
}

std::string key_document(const std::vector<std::string>& pems, const std::string& extra = "") {
    std::string doc = "<?xml version=\"1.0\"?>\n<PublicKeys version=\"2\">\n";
    for (size_t i = 0; i < pems.size(); ++i)
        doc += "  <Key id=\"" + std::to_string(i) + "\"><contents>\n" + pems[i] +
               "</contents></Key>\n";
    return doc + extra + "</PublicKeys>\n";
}

std::string ok_answer(const std::string& body) {
    return HttpScriptServer::response("HTTP/1.1 200 OK", {"Content-Type: text/xml"}, body);
}

bool has_line(qv_test::LogCapture& log, const std::string& text) {
    for (const std::string& l : log.lines())
        if (l == text) return true;
    return false;
}

std::string installed_line(const std::vector<const Key*>& ks) {
    std::string fps;
    for (const Key* k : ks) fps += (fps.empty() ? "" : ", ") + k->fingerprint;
    return "Installed " + std::to_string(ks.size()) + " tarn keys, SHA-256 fingerprints: " + fps;
}

std::vector<std::string> fingerprints(const std::vector<const Key*>& ks) {
    std::vector<std::string> out;
    for (const Key* k : ks) out.push_back(k->fingerprint);
    return out;
}

int install(const std::vector<const Key*>& ks) {
    std::set<std::string> pems;
    for (const Key* k : ks) pems.insert(k->pem);
    return TarnVerifier::swap_keys(pems);
}

// Every test starts with an empty cache, the test clock at kStart, and a
// key URL that fetches nothing ("none:" is refused without any connection).
class TarnVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys();
        g_now = kStart;
        vorn::detail::tarn_set_clock(&test_clock);
        vorn::detail::tarn_reset();
        TarnVerifier::set_key_url("none:");
    }
    void TearDown() override {
        vorn::detail::tarn_reset();
        vorn::detail::tarn_set_clock(nullptr);
    }
};

TEST_F(TarnVerifierTest, ResultsDecidedBeforeAnyKeyIsNeeded) {
    struct Case {
        const char* name;
        Ticket headers;
        TarnVerifier::tarn_errno result;
        std::string text;
    };
    const std::string now = std::to_string(kStart);
    const Case cases[] = {
        {"empty", {}, TarnVerifier::NO_SIGNATURE, "No DSA1024 signature found"},
        {"expiry only",
         {{"x-tarn-expiration", now}},
         TarnVerifier::NO_SIGNATURE,
         "No DSA1024 signature found"},
        {"upper-case signature name",
         {{"X-TARNSIG-DSA1024", "AAAA"}, {"x-tarn-expiration", now}},
         TarnVerifier::NO_SIGNATURE,
         "No DSA1024 signature found"},
        {"no expiry",
         {{"x-tarnsig-dsa1024", "AAAA"}, {"x-tarn-user", "alice"}},
         TarnVerifier::MALFORMED_TICKET,
         "No expiration header found"},
        {"expires this second",
         {{"x-tarnsig-dsa1024", "AAAA"}, {"x-tarn-expiration", now}},
         TarnVerifier::EXPIRED_TICKET,
         "Ticket is expired"},
        {"expired",
         {{"x-tarnsig-dsa1024", "AAAA"}, {"x-tarn-expiration", " -5"}},
         TarnVerifier::EXPIRED_TICKET,
         "Ticket is expired"},
        {"expiry not a number",
         {{"x-tarnsig-dsa1024", "AAAA"}, {"x-tarn-expiration", "soon"}},
         TarnVerifier::EXPIRED_TICKET,
         "Ticket is expired"},
    };
    qv_test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = "untouched";
        EXPECT_EQ(c.result, TarnVerifier::verify_tarn_ticket(c.headers, &error));
        EXPECT_EQ(c.text, error);
        EXPECT_EQ(c.result, TarnVerifier::verify_tarn_ticket(c.headers, nullptr));
    }
    EXPECT_TRUE(log.lines().empty());  // no fetch was tried

    // One second before the expiry passes the expiry test and needs keys.
    std::string error;
    const Ticket t = {{"x-tarnsig-dsa1024", "AAAA"}, {"x-tarn-expiration", now}};
    g_now = kStart - 1;
    EXPECT_EQ(TarnVerifier::NO_KEYS, TarnVerifier::verify_tarn_ticket(t, &error));
    EXPECT_EQ("Unable to retrieve keys", error);
    EXPECT_TRUE(has_line(log, "Unsupported scheme in tarn key url: none:"));
}

TEST_F(TarnVerifierTest, SignatureCoversEveryTicketHeaderButItself) {
    ASSERT_EQ(0, install({&key(0)}));
    const Ticket good = ticket(key(0));
    std::string error = "untouched";
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(good, &error));
    EXPECT_EQ("untouched", error);
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(good, nullptr));

    struct Change {
        const char* name;
        const char* header;
        const char* value;  // null: removed
    };
    const Change changes[] = {
        {"value changed", "x-tarn-user", "mallory"},
        {"header added", "x-tarn-role", "admin"},
        {"header removed", "x-tarn-serial", nullptr},
        {"expiry moved", "x-tarn-expiration", "1900000001"},
        {"signature not base64", "x-tarnsig-dsa1024", "!!!!"},
        {"signature of another key", "x-tarnsig-dsa1024", nullptr},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        Ticket t = good;
        if (c.value != nullptr)
            t[c.header] = c.value;
        else if (std::string(c.header) == "x-tarnsig-dsa1024")
            t[c.header] = sign(key(1), signed_text(t));
        else
            t.erase(c.header);
        EXPECT_EQ(TarnVerifier::MALFORMED_TICKET, TarnVerifier::verify_tarn_ticket(t, &error));
        EXPECT_EQ("Failed to verify ticket", error);
    }
    // A signature text longer than the local buffer.
    Ticket t = good;
    t["x-tarnsig-dsa1024"] = std::string(3000, 'A');
    EXPECT_EQ(TarnVerifier::MALFORMED_TICKET, TarnVerifier::verify_tarn_ticket(t, nullptr));
    // The signed text is exactly these bytes.
    Ticket by_hand = {{"x-tarn-expiration", "1900000000"}, {"x-tarn-user", "bob"}};
    by_hand["x-tarnsig-dsa1024"] =
        sign(key(0), "x-tarn-expiration:1900000000\r\nx-tarn-user:bob\r\n");
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(by_hand, nullptr));
}

TEST_F(TarnVerifierTest, HeaderFormTakesTicketHeadersInAnyCaseAndOrder) {
    ASSERT_EQ(0, install({&key(0)}));
    const Ticket t = ticket(key(0));
    auto header_of = [&t](const std::vector<std::pair<std::string, std::string>>& extra_first,
                          const std::vector<std::pair<std::string, std::string>>& extra_last) {
        vorn::HttpHeader2 h;
        for (const auto& e : extra_first) h.append_helper(e.first, e.second);
        h.set_helper("Host", "svc.example");
        // Reverse order and mixed-case names.
        for (auto it = t.rbegin(); it != t.rend(); ++it) {
            std::string name = it->first;
            name[0] = 'X';
            if (name == "x-tarn-expiration") name = "X-TARN-Expiration";
            h.set_helper(name, it->second);
        }
        for (const auto& e : extra_last) h.append_helper(e.first, e.second);
        return h;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> first, last;
        TarnVerifier::tarn_errno result;
    };
    const Case cases[] = {
        {"as signed", {}, {}, TarnVerifier::OK_TICKET},
        {"other headers",
         {{"Accept", "*/*"}},
         {{"X-Tar", "1"}, {"Cookie", "c"}},
         TarnVerifier::OK_TICKET},
        // The header block joins a repeated name's values with ",".
        {"repeated header", {}, {{"x-TARN-user", "mallory"}}, TarnVerifier::MALFORMED_TICKET},
        {"any X-Tarn name is signed", {}, {{"X-Tarnish", "1"}}, TarnVerifier::MALFORMED_TICKET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, TarnVerifier::verify_tarn_ticket(header_of(c.first, c.last), nullptr));
    }
    std::string error;
    EXPECT_EQ(TarnVerifier::NO_SIGNATURE,
              TarnVerifier::verify_tarn_ticket(vorn::HttpHeader2(), &error));
    EXPECT_EQ("No DSA1024 signature found", error);
}

TEST_F(TarnVerifierTest, MatchingKeyMovesToTheFront) {
    ASSERT_EQ(0, install({&key(0), &key(1), &key(2)}));
    EXPECT_EQ(fingerprints({&key(0), &key(1), &key(2)}), vorn::detail::tarn_key_fingerprints());
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(ticket(key(1)), nullptr));
    EXPECT_EQ(fingerprints({&key(1), &key(0), &key(2)}), vorn::detail::tarn_key_fingerprints());
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(ticket(key(2)), nullptr));
    EXPECT_EQ(fingerprints({&key(2), &key(0), &key(1)}), vorn::detail::tarn_key_fingerprints());
}

TEST_F(TarnVerifierTest, SwapKeysInstallsWholeSetsOrNothing) {
    qv_test::LogCapture log;
    ASSERT_EQ(0, install({&key(0), &key(1)}));
    EXPECT_EQ(std::vector<std::string>{installed_line({&key(0), &key(1)})}, log.lines());

    // The same set: nothing changes, the caller's set stays, nothing logged.
    log.clear();
    std::set<std::string> same = {key(1).pem, key(0).pem};
    EXPECT_EQ(0, TarnVerifier::swap_keys(same));
    EXPECT_EQ((std::set<std::string>{key(0).pem, key(1).pem}), same);
    EXPECT_TRUE(log.lines().empty());

    struct Bad {
        const char* name;
        std::string pem;
        int result;
        std::string line;
    };
    const Bad bads[] = {
        {"unreadable", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----", 2,
         "unable to read pem encoding for tarn key -----BEGIN PUBLIC KEY-----\nnot a key\n"
         "-----END PUBLIC KEY-----"},
        {"empty text", "", 2, "unable to read pem encoding for tarn key "},
        {"not DSA", keys().ec.pem, 3, "unable to allocate dsa for tarn key " + keys().ec.pem},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.name);
        log.clear();
        std::set<std::string> set = {key(2).pem, b.pem};
        EXPECT_EQ(b.result, TarnVerifier::swap_keys(set));
        EXPECT_EQ(std::vector<std::string>{b.line}, log.lines());
        EXPECT_EQ(fingerprints({&key(0), &key(1)}), vorn::detail::tarn_key_fingerprints());
    }

    // A different set: installed, the previous texts come back.
    log.clear();
    std::set<std::string> next = {key(2).pem};
    EXPECT_EQ(0, TarnVerifier::swap_keys(next));
    EXPECT_EQ((std::set<std::string>{key(0).pem, key(1).pem}), next);
    EXPECT_EQ(std::vector<std::string>{installed_line({&key(2)})}, log.lines());
    EXPECT_EQ(TarnVerifier::MALFORMED_TICKET,
              TarnVerifier::verify_tarn_ticket(ticket(key(0)), nullptr));
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(ticket(key(2)), nullptr));

    // A program may empty the cache on purpose; verifications then need keys.
    std::set<std::string> none;
    EXPECT_EQ(0, TarnVerifier::swap_keys(none));
    EXPECT_TRUE(vorn::detail::tarn_key_fingerprints().empty());
    EXPECT_EQ(TarnVerifier::NO_KEYS, TarnVerifier::verify_tarn_ticket(ticket(key(2)), nullptr));
}

TEST_F(TarnVerifierTest, FetchesTheKeyDocumentOverPlainHttp) {
    HttpScriptServer server;
    // Extra elements, attributes and a second "contents" are ignored.
    server.on_connection()
        .respond(ok_answer(key_document({key(1).pem, key(0).pem, key(1).pem},
                                        "  <Note>x</Note>\n  <Key><contents>" + key(2).pem +
                                            "</contents><contents>junk</contents></Key>\n")))
        .close();
    server.start();
    const std::string url = server.url("/api-tarn/pubKey");
    TarnVerifier::set_key_url(url);
    qv_test::LogCapture log;
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(ticket(key(1)), nullptr));
    EXPECT_EQ(std::vector<std::string>{installed_line({&key(0), &key(1), &key(2)})}, log.lines());
    EXPECT_EQ(fingerprints({&key(1), &key(0), &key(2)}), vorn::detail::tarn_key_fingerprints());
    ASSERT_EQ(1u, server.requests().size());
    const std::string req = server.requests()[0];
    EXPECT_EQ(0u, req.find("GET /api-tarn/pubKey HTTP/1.0\r\n")) << req;
    EXPECT_NE(std::string::npos, req.find("\r\nConnection: close\r\n")) << req;
    // Fresh keys: no second fetch.
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(ticket(key(0)), nullptr));
    EXPECT_EQ(1, server.accept_count());
}

TEST_F(TarnVerifierTest, FailedFetchKeepsTheCachedKeys) {
    const std::string pem2 = key(2).pem;
    struct Case {
        const char* name;
        std::string answer;  // empty: the connection is reset
        std::string line;    // after "<url>" where it holds "@"
        bool prefix_only;
    };
    const std::string no_root = "<?xml version=\"1.0\"?><!-- no keys today -->";
    const std::string no_contents = key_document({pem2}, "<Key><content>x</content></Key>");
    const std::string bad_pem = key_document({pem2, "junk"});
    const Case cases[] = {
        {"transport", "", "HttpClient get failed for url: @", false},
        {"status", HttpScriptServer::response("HTTP/1.1 503 Service Unavailable", {}, "busy"),
         "Error in rsp from @: 503", false},
        {"not xml", ok_answer("<PublicKeys><Key>"), "Failed to parse tarn xml err: ", true},
        {"no root", ok_answer(no_root), "Failed to parse tarn xml document: " + no_root, false},
        {"no contents", ok_answer(no_contents),
         "Missing 'contents' tag in tarn xml document: " + no_contents, false},
        {"unreadable key", ok_answer(bad_pem), "unable to read pem encoding for tarn key junk",
         false},
    };
    HttpScriptServer server;
    for (const Case& c : cases) {
        if (c.answer.empty())
            server.on_connection().read_request().reset();
        else
            server.on_connection().respond(c.answer).close();
    }
    server.start();
    const std::string url = server.url("/api-tarn/pubKey");
    int fetches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::detail::tarn_reset();
        TarnVerifier::set_key_url(url);
        g_now = kStart;
        ASSERT_EQ(0, install({&key(0)}));
        g_now += 871;  // stale
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(TarnVerifier::OK_TICKET,
                  TarnVerifier::verify_tarn_ticket(ticket(key(0)), nullptr));
        EXPECT_EQ(++fetches, server.accept_count());
        std::string line = c.line;
        if (line.find('@') != std::string::npos) line.replace(line.find('@'), 1, url);
        // The client may log the transport failure first.
        ASSERT_FALSE(log.lines().empty());
        if (c.prefix_only)
            EXPECT_EQ(0u, log.lines().back().find(line)) << log.lines().back();
        else
            EXPECT_EQ(line, log.lines().back());
        EXPECT_EQ(fingerprints({&key(0)}), vorn::detail::tarn_key_fingerprints());
        // The failed attempt counts as a fetch: no other before the lifetime.
        g_now += 870;
        EXPECT_EQ(TarnVerifier::OK_TICKET,
                  TarnVerifier::verify_tarn_ticket(ticket(key(0)), nullptr));
        EXPECT_EQ(fetches, server.accept_count());
    }
}

// A document without any "Key" is a fetch that succeeded with no keys: the
// key service withdraws them all. The empty cache then waits the retry
// delay before the next fetch, as after a failed one.
TEST_F(TarnVerifierTest, KeyDocumentWithoutKeysWithdrawsEveryCachedKey) {
    HttpScriptServer server;
    server.on_connection().respond(ok_answer("<PublicKeys><Other/></PublicKeys>")).close();
    server.on_connection().respond(ok_answer(key_document({key(1).pem}))).close();
    server.start();
    TarnVerifier::set_key_url(server.url("/api-tarn/pubKey"));
    ASSERT_EQ(0, install({&key(0), &key(2)}));
    g_now += 871;  // stale
    qv_test::LogCapture log;
    std::string error;
    EXPECT_EQ(TarnVerifier::NO_KEYS, TarnVerifier::verify_tarn_ticket(ticket(key(0)), &error));
    EXPECT_EQ("Unable to retrieve keys", error);
    EXPECT_EQ(1, server.accept_count());
    EXPECT_TRUE(vorn::detail::tarn_key_fingerprints().empty());
    EXPECT_EQ(std::vector<std::string>{installed_line({})}, log.lines());
    const time_t emptied = g_now;
    g_now = emptied + 29;
    EXPECT_EQ(TarnVerifier::NO_KEYS, TarnVerifier::verify_tarn_ticket(ticket(key(1)), nullptr));
    EXPECT_EQ(1, server.accept_count());
    g_now = emptied + 30;
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(ticket(key(1)), nullptr));
    EXPECT_EQ(2, server.accept_count());
}

// A key server that chooses the body (the default key URL is plain HTTP):
// a document nested 200,000 deep, a 64 MB one, one past the configured size
// limit, and one trickled a byte at a time. Each is a failed fetch within
// the deadline, and no log line carries more than a bounded part of it.
TEST_F(TarnVerifierTest, HostileKeyServerIsAFailedFetchWithinBounds) {
    std::string deep = "<PublicKeys>";
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    deep += std::string(64, 'x') + "</PublicKeys>";
    std::string huge = "<PublicKeys><Note>";
    huge.append(size_t(64) << 20, 'x');
    huge += "</Note></PublicKeys>";
    const std::string good = ok_answer(key_document({key(0).pem}));
    struct Case {
        const char* name;
        size_t max_document;  // 0: the default
        std::string line;     // the ERROR line starts with it
    };
    const Case cases[] = {
        {"deep", 0, "Failed to parse tarn xml err: "},
        {"huge", 0, "HttpClient get failed for url: "},
        {"over the set limit", 200, "HttpClient get failed for url: "},
        {"trickled", 0, "HttpClient get failed for url: "},
    };
    HttpScriptServer server;
    server.on_connection().respond(ok_answer(deep)).close();
    server.on_connection().respond(ok_answer(huge)).close();
    server.on_connection().respond(good).close();
    // About two minutes for the whole answer at this pace.
    server.on_connection().read_request().send(good, 1, 100).close();
    server.start();
    const Ticket t = ticket(key(0));
    int fetches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::detail::tarn_reset();
        TarnVerifier::set_key_url(server.url("/api-tarn/pubKey"));
        TarnVerifier::set_fetch_deadline(1);
        if (c.max_document != 0) TarnVerifier::set_max_key_document_size(c.max_document);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        const auto t0 = std::chrono::steady_clock::now();
        std::string error;
        EXPECT_EQ(TarnVerifier::NO_KEYS, TarnVerifier::verify_tarn_ticket(t, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
        EXPECT_EQ("Unable to retrieve keys", error);
        EXPECT_EQ(++fetches, server.accept_count());
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(0u, log.lines().back().find(c.line)) << log.lines().back().substr(0, 200);
        for (const std::string& l : log.lines()) EXPECT_LT(l.size(), 1200u);
    }
    // The defaults: a few seconds in all, 1 MiB.
    EXPECT_EQ(5u, TarnVerifier::DEFAULT_FETCH_DEADLINE);
    EXPECT_EQ(size_t(1) << 20, TarnVerifier::DEFAULT_MAX_KEY_DOCUMENT_SIZE);
}

TEST_F(TarnVerifierTest, KeyLifetimeRules) {
    HttpScriptServer server;
    for (int i = 0; i < 6; ++i)
        server.on_connection().respond(ok_answer(key_document({key(0).pem}))).close();
    server.start();
    TarnVerifier::set_key_url(server.url("/api-tarn/pubKey"));
    const Ticket t = ticket(key(0));
    time_t last_fetch = g_now;
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(t, nullptr));
    struct Step {
        const char* name;
        uint32_t ttl;  // 1: leave as it is
        time_t after_last_fetch;
        int accepts;
    };
    const Step steps[] = {
        {"default lifetime", 1, 870, 1},       {"past the lifetime", 1, 871, 2},
        {"0 is raised to 870", 0, 870, 2},     {"so 871 fetches", 1, 871, 3},
        {"869 is raised to 870", 869, 870, 3}, {"and 871 fetches", 1, 871, 4},
        {"a longer lifetime", 1000, 1000, 4},  {"forever", TarnVerifier::TTL_FOREVER, 100000000, 4},
        {"clock set back", 870, -1, 5},
    };
    int seen = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.ttl != 1) TarnVerifier::set_key_cache_ttl(s.ttl);
        g_now = last_fetch + s.after_last_fetch;
        EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(t, nullptr));
        EXPECT_EQ(s.accepts, server.accept_count());
        if (server.accept_count() > seen) last_fetch = g_now;
        seen = server.accept_count();
    }
    // A lifetime written to the process-wide name directly rules as well.
    vorn::TARN_KEYS_TTL = 5000;
    g_now = last_fetch + 5000;
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(t, nullptr));
    EXPECT_EQ(5, server.accept_count());
    g_now = last_fetch + 5001;
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(t, nullptr));
    EXPECT_EQ(6, server.accept_count());
}

// The lifetime and its limits are names of the namespace, and the setter
// writes the lifetime there.
TEST_F(TarnVerifierTest, LifetimeNamesAreProcessWide) {
    EXPECT_EQ(870u, vorn::MIN_TARN_KEYS_TTL);
    EXPECT_EQ(5, vorn::TARN_KEY_SERVER_TIMEOUT);
    EXPECT_EQ(870u, vorn::TARN_KEYS_TTL);
    TarnVerifier::set_key_cache_ttl(2000);
    EXPECT_EQ(2000u, vorn::TARN_KEYS_TTL);
    TarnVerifier::set_key_cache_ttl(10);
    EXPECT_EQ(vorn::MIN_TARN_KEYS_TTL, vorn::TARN_KEYS_TTL);
}

TEST_F(TarnVerifierTest, EmptyCacheWaitsBeforeFetchingAgain) {
    HttpScriptServer server;
    const std::string busy = HttpScriptServer::response("HTTP/1.1 503 Service Unavailable", {}, "");
    server.on_connection().respond(busy).close();
    server.on_connection().respond(busy).close();
    server.on_connection().respond(busy).close();
    server.on_connection().respond(busy).close();
    server.on_connection().respond(ok_answer(key_document({key(0).pem}))).close();
    server.start();
    TarnVerifier::set_key_url(server.url("/k"));
    const Ticket t = ticket(key(0));
    struct Step {
        time_t at;
        uint32_t retry_delay;  // 1: leave as it is
        TarnVerifier::tarn_errno result;
        int accepts;
    };
    const Step steps[] = {
        {0, 1, TarnVerifier::NO_KEYS, 1},   // fails
        {29, 1, TarnVerifier::NO_KEYS, 1},  // within 30 s: no fetch
        {30, 1, TarnVerifier::NO_KEYS, 2},  // fails again
        {-5, 1, TarnVerifier::NO_KEYS, 3},  // clock set back: fetches
        {-4, 0, TarnVerifier::NO_KEYS, 4},  // without delay: every time
        {-2, 3, TarnVerifier::NO_KEYS, 4},  // a shorter delay, not yet over
        {-1, 1, TarnVerifier::OK_TICKET, 5},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        if (s.retry_delay != 1) TarnVerifier::set_fetch_retry_delay(s.retry_delay);
        g_now = kStart + s.at;
        std::string error;
        EXPECT_EQ(s.result, TarnVerifier::verify_tarn_ticket(t, &error));
        if (s.result == TarnVerifier::NO_KEYS) {
            EXPECT_EQ("Unable to retrieve keys", error);
        }
        EXPECT_EQ(s.accepts, server.accept_count());
    }
}

TEST_F(TarnVerifierTest, RotatedDocumentReplacesTheKeys) {
    HttpScriptServer server;
    server.on_connection().respond(ok_answer(key_document({key(0).pem}))).close();
    server.on_connection().respond(ok_answer(key_document({key(1).pem}))).close();
    server.on_connection().respond(ok_answer(key_document({key(1).pem}))).close();
    server.start();
    TarnVerifier::set_key_url(server.url("/api-tarn/pubKey"));
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    const Ticket old_key = ticket(key(0)), new_key = ticket(key(1));
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(old_key, nullptr));
    g_now += 871;
    std::string error;
    EXPECT_EQ(TarnVerifier::MALFORMED_TICKET, TarnVerifier::verify_tarn_ticket(old_key, &error));
    EXPECT_EQ("Failed to verify ticket", error);
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(new_key, nullptr));
    g_now += 871;  // the same document again: nothing installed
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(new_key, nullptr));
    EXPECT_EQ(3, server.accept_count());
    EXPECT_EQ((std::vector<std::string>{installed_line({&key(0)}), installed_line({&key(1)})}),
              log.lines());
}

// A document with CR LF line ends gives the PEM texts as received (CRs
// kept), so keys installed in that form are seen as unchanged.
TEST_F(TarnVerifierTest, CrLfKeyTextsAreKeptExactly) {
    auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    std::string pem = crlf(key(0).pem);
    while (!pem.empty() && std::isspace(static_cast<unsigned char>(pem.back()))) pem.pop_back();
    HttpScriptServer server;
    server.on_connection().respond(ok_answer(crlf(key_document({key(0).pem})))).close();
    server.start();
    TarnVerifier::set_key_url(server.url("/api-tarn/pubKey"));
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    std::set<std::string> installed = {pem};
    ASSERT_EQ(0, TarnVerifier::swap_keys(installed));
    g_now += 871;  // stale: the same keys fetched again change nothing
    EXPECT_EQ(TarnVerifier::OK_TICKET, TarnVerifier::verify_tarn_ticket(ticket(key(0)), nullptr));
    EXPECT_EQ(1, server.accept_count());
    EXPECT_EQ(std::vector<std::string>{installed_line({&key(0)})}, log.lines());
    std::set<std::string> again = {pem};
    EXPECT_EQ(0, TarnVerifier::swap_keys(again));
    EXPECT_EQ(std::set<std::string>{pem}, again);  // unchanged: nothing handed back
}

// The nesting is checked on the very bytes the parser reads. The parser
// steps over a UTF-8 character by its lead byte alone: past a zero byte in
// the body, or (a CR LF counting two bytes) onto a '<' that a copy with LF
// line ends would have stepped over. Either way the document is refused,
// and the deep nesting behind that step is never parsed.
TEST_F(TarnVerifierTest, NestingIsCheckedOnTheBytesParsed) {
    const std::string bom = "\xEF\xBB\xBF";
    std::string past_zero =
        bom + "<?xml version=\"\xF0" + std::string(1, '\0') + "ab\"?><PublicKeys>";
    std::string past_crlf = bom + "<PublicKeys>";
    for (int i = 0; i < 300000; ++i) {
        past_zero += "<a>";
        past_crlf += "\xF0\r\nx<a>";
    }
    past_zero += "</PublicKeys>";
    past_crlf += "</PublicKeys>";
    HttpScriptServer server;
    server.on_connection().respond(ok_answer(past_zero)).close();
    server.on_connection().respond(ok_answer(past_crlf)).close();
    server.start();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        vorn::detail::tarn_reset();
        TarnVerifier::set_key_url(server.url("/api-tarn/pubKey"));
        TarnVerifier::set_max_key_document_size(size_t(4) << 20);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        std::string error;
        EXPECT_EQ(TarnVerifier::NO_KEYS, TarnVerifier::verify_tarn_ticket(ticket(key(0)), &error));
        EXPECT_EQ(i + 1, server.accept_count());
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(0u, log.lines().back().find("Failed to parse tarn xml "))
            << log.lines().back().substr(0, 200);
    }
}

TEST_F(TarnVerifierTest, HttpsKeyUrlIsFetchedOverVerifiedTlsOnly) {
    struct Case {
        HttpScriptServer::Tls tls;
        TarnVerifier::tarn_errno result;
    };
    const Case cases[] = {
        {HttpScriptServer::Tls::Trusted, TarnVerifier::OK_TICKET},
        {HttpScriptServer::Tls::WrongHost, TarnVerifier::NO_KEYS},
        {HttpScriptServer::Tls::Untrusted, TarnVerifier::NO_KEYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tls));
        vorn::detail::tarn_reset();
        HttpScriptServer server(c.tls);
        server.on_connection().respond(ok_answer(key_document({key(0).pem}))).close();
        server.start();
        qv_test::ScopedEnv ca("QUILLORA_CA_FILE", server.ca_file());
        const std::string url = server.url("/api-tarn/pubKey");
        ASSERT_EQ(0u, url.find("https://127.0.0.1:"));
        TarnVerifier::set_key_url(url);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(c.result, TarnVerifier::verify_tarn_ticket(ticket(key(0)), nullptr));
        if (c.result == TarnVerifier::OK_TICKET) {
            ASSERT_EQ(1u, server.requests().size());
            EXPECT_EQ(0u, server.requests()[0].find("GET /api-tarn/pubKey HTTP/1.0\r\n"));
        } else {
            // Refused during the handshake, never retried in the clear.
            EXPECT_TRUE(server.requests().empty());
            EXPECT_EQ(1, server.accept_count());
            EXPECT_TRUE(has_line(log, "HttpClient get failed for url: " + url));
        }
    }
}

TEST_F(TarnVerifierTest, KeyUrlFromTheEnvironmentOrTheSetting) {
    {
        qv_test::ScopedEnv env("HXQA_TICKET_KEY_URL", std::nullopt);
        vorn::detail::tarn_reset();
        EXPECT_EQ("http://tarn-keys.invalid/api-tarn/pubKey", TarnVerifier::key_url());
    }
    qv_test::ScopedEnv env("HXQA_TICKET_KEY_URL", std::string("https://127.0.0.1:8443/keys"));
    vorn::detail::tarn_reset();
    EXPECT_EQ("https://127.0.0.1:8443/keys", TarnVerifier::key_url());
    TarnVerifier::set_key_url("http://127.0.0.1:8080/api-tarn/pubKey");
    EXPECT_EQ("http://127.0.0.1:8080/api-tarn/pubKey", TarnVerifier::key_url());
    TarnVerifier::set_key_url("");
    EXPECT_EQ("https://127.0.0.1:8443/keys", TarnVerifier::key_url());
}

TEST_F(TarnVerifierTest, ThreadsShareTheCache) {
    // Two keys that keep trading the front place; the third is not cached.
    ASSERT_EQ(0, install({&key(0), &key(2)}));
    const Ticket a = ticket(key(0)), b = ticket(key(2)), bad = ticket(key(1));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 25; ++n) {
                if (TarnVerifier::verify_tarn_ticket((n + i) % 2 ? a : b, nullptr) !=
                    TarnVerifier::OK_TICKET)
                    ++failures;
                if (n % 10 == 0 && TarnVerifier::verify_tarn_ticket(bad, nullptr) !=
                                       TarnVerifier::MALFORMED_TICKET)
                    ++failures;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
}

// The exit clean-up while other threads verify tickets: it must never free
// the keys under a running check (a use after free before). It runs here
// with vorn_global_lock_r held, as an exit from a callback may hold it; the
// clean-up never waits for the verifier's lock. Once no thread verifies,
// it frees the cache: the next check finds no key (the URL fetches none).
TEST_F(TarnVerifierTest, ExitCleanUpWhileThreadsVerify) {
    qv_test::ScopedEnv url("HXQA_TICKET_KEY_URL", "none:");
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);  // the installations' INFO lines
    ASSERT_EQ(0, install({&key(0), &key(1), &key(2)}));
    const Ticket tickets[] = {ticket(key(0)), ticket(key(1)), ticket(key(2))};
    std::atomic<bool> stop{false};
    std::atomic<int> verified{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            for (int n = i; !stop.load(); ++n) {
                const auto r = TarnVerifier::verify_tarn_ticket(tickets[n % 3], nullptr);
                if (r != TarnVerifier::OK_TICKET && r != TarnVerifier::NO_KEYS) ++unexpected;
                ++verified;
            }
        });
    {
        qv_test::HangGuard guard("the verifier's exit clean-up", 20);
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        for (int round = 0; round < 200; ++round) {
            { vorn::VerifierCleaner cleaner; }
            // A fresh cache (the cleaned one, or one made since) gets the keys again.
            install({&key(0), &key(1), &key(2)});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        stop = true;
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(0, unexpected.load());
    EXPECT_GT(verified.load(), 0);
    { vorn::VerifierCleaner cleaner; }
    EXPECT_TRUE(vorn::detail::tarn_key_fingerprints().empty());
    EXPECT_EQ(TarnVerifier::NO_KEYS, TarnVerifier::verify_tarn_ticket(tickets[0], nullptr));
}

}  // namespace
