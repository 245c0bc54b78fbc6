// The in-memory test CA: EC P-256 keys, X.509 v3 certificates for the CA and
// for servers, the CA's PEM file in a temporary folder. OpenSSL only.
#include "qv_test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace qv_test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
    Key k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!k) throw std::runtime_error("test CA: key generation failed");
    return k;
}

// Throws if the extension cannot be built or added. X509_add_ext stores a copy, so the local
// extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
        throw std::runtime_error("test CA: certificate extension failed");
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`; self-signed CA when `issuer` is null.
Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
    // Shared by every CA in the process and atomic, so certificates made on different threads
    // still get distinct serial numbers.
    static std::atomic<long> serial{1};
    Cert c(X509_new(), &X509_free);
    X509* x = c.get();
    // X.509 versions are encoded from zero: 2 means v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from one hour ago until one day ahead, so a small clock difference does not make a new
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject must be filled in before the
    // issuer name is copied from it.
    X509* signer = issuer != nullptr ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    // The hash is taken from the public key set above. This extension must come before the
    // authority key identifier, which for a self-signed certificate is read back from this same
    // certificate.
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
    if (issuer == nullptr) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would invalidate it.
    if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        throw std::runtime_error("test CA: signing failed");
    return c;
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

struct TestCa::Impl {
    Key key = new_key();
    Cert cert{nullptr, &X509_free};
};

TestCa::TestCa(const std::string& name) : m_impl(new Impl) {
    m_impl->cert = new_cert(m_impl->key.get(), name.c_str(), nullptr, nullptr, nullptr);
}

// The file goes first, since rmdir removes only an empty directory. Both names are empty if
// ca_file() was never called.
TestCa::~TestCa() {
    if (!m_file.empty()) std::remove(m_file.c_str());
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
}

// Each call makes a new key and server certificate signed by this CA. The context holds its own
// references to both, so the local handles may be released on return.
SslCtxPtr TestCa::server_context(const std::string& san) const {
    Key key = new_key();
    Cert cert =
        new_cert(key.get(), "qv test server", m_impl->cert.get(), m_impl->key.get(), san.c_str());
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        throw std::runtime_error("test CA: TLS set-up failed");
    return ctx;
}

// The file is written on the first call and its path reused afterwards. There is no lock, so the
// first call must not race with another.
const std::string& TestCa::ca_file() {
    if (!m_file.empty()) return m_file;
    char dir[] = "/tmp/qv_test_ca_XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("test CA: no temporary directory");
    m_dir = dir;
    std::string file = m_dir + "/ca.pem";
    FILE* f = std::fopen(file.c_str(), "w");
    bool ok = f != nullptr && PEM_write_X509(f, m_impl->cert.get()) == 1;
    if (f != nullptr) std::fclose(f);
    if (!ok) {
        std::remove(file.c_str());
        throw std::runtime_error("test CA: cannot write " + file);
    }
    // Set only after a complete write, so a non-empty m_file always names a finished PEM file.
    m_file = file;
    return m_file;
}

}  // namespace qv_test
