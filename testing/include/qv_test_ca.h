// A certificate authority made in memory for TLS test servers on 127.0.0.1.
//
// The CA's key and every server key stay in memory; only the CA certificate
// is ever written out, to a fresh temporary folder that the destructor
// removes again. Nothing secret touches the disk or the repository.
// Not thread-safe while being set up; the contexts it hands out are
// independent of it afterwards.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace qv_test {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

class TestCa {
public:
    // Generates the CA key and its self-signed certificate named `name`;
    // throws std::runtime_error when OpenSSL fails.
    explicit TestCa(const std::string& name);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // A TLS server context holding a fresh key and a certificate signed by
    // this CA for the subject alternative names `san`, in OpenSSL's
    // "DNS:localhost,IP:127.0.0.1" form. Throws when OpenSSL fails.
    SslCtxPtr server_context(const std::string& san) const;

    // Writes the CA certificate as PEM to "<new temporary folder>/ca.pem" on
    // the first call; returns its path.
    const std::string& ca_file();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::string m_dir;
    std::string m_file;
};

}  // namespace qv_test
