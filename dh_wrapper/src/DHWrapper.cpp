// Elliptic-curve key agreement (see DHWrapper.h) over OpenSSL: parameters
// and keys through the EVP key interface, points through the EC interface,
// the secret through EVP derivation and its digest through EVP SHA-256.
// Every temporary OpenSSL object is held by a unique_ptr and freed on every
// path.
#include "DHWrapper.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

// The EC_KEY interface is deprecated in OpenSSL 3 but is the one that
// converts points to and from hexadecimal for a raw key.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qdx {

namespace {

// Free is a template argument, not a stored pointer, so the deleter holds no state and the call is
// fixed at compile time. unique_ptr calls it only for a non-null pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

typedef Owned<EVP_PKEY, EVP_PKEY_free> PkeyPtr;
typedef Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> PkeyCtxPtr;
typedef Owned<EC_KEY, EC_KEY_free> EcKeyPtr;
typedef Owned<EC_POINT, EC_POINT_free> PointPtr;
typedef Owned<EVP_MD_CTX, EVP_MD_CTX_free> MdCtxPtr;

// OPENSSL_free is a macro and cannot be a template argument, so this function stands in for it in
// OpensslText.
void free_openssl_text(char* p) { OPENSSL_free(p); }
typedef Owned<char, free_openssl_text> OpensslText;

// Code returned for a failed step that queued no OpenSSL error.
constexpr uint64_t UNREPORTED_FAILURE = 1;

}  // namespace

// m_keys starts as an empty EVP_PKEY with no key type. Until generate_keys succeeds, public_key
// and derive_secret stop at EVP_PKEY_get1_EC_KEY and return an error.
DHWrapper::DHWrapper() : m_keys(EVP_PKEY_new(), EVP_PKEY_free) {
    // Readable error texts (a no-op after the first call in OpenSSL 3).
    ERR_load_crypto_strings();
}

uint64_t DHWrapper::get_error(std::string& err_desc) {
    // ERR_get_error removes the entry it returns, so another call gives the next one. An empty
    // queue leaves err_desc as it was.
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        err_desc = text;
    }
    return code;
}

uint64_t DHWrapper::failed(const char* step, std::string& err_desc) {
    // The queue is asked first because its text says more than the step name, which is used only
    // when the queue yields 0.
    const uint64_t code = get_error(err_desc);
    if (code != 0) return code;
    err_desc = std::string(step) + " failed";
    return UNREPORTED_FAILURE;
}

uint64_t DHWrapper::generate_keys(std::string& err_desc) {
    // Must be null: EVP_PKEY_paramgen then allocates the object itself, and params takes it over
    // once the call has succeeded.
    EVP_PKEY* raw_params = nullptr;
    PkeyCtxPtr param_ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!param_ctx) return failed("EVP_PKEY_CTX_new_id", err_desc);
    if (EVP_PKEY_paramgen_init(param_ctx.get()) != 1)
        return failed("EVP_PKEY_paramgen_init", err_desc);
    // The curve can be chosen only between paramgen_init and paramgen. derive_secret takes its
    // group from the resulting key, so this one line sets the curve for both sides.
    if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(param_ctx.get(), NID_secp521r1) != 1)
        return failed("EVP_PKEY_CTX_set_ec_paramgen_curve_nid", err_desc);
    if (EVP_PKEY_paramgen(param_ctx.get(), &raw_params) != 1)
        return failed("EVP_PKEY_paramgen", err_desc);
    PkeyPtr params(raw_params);

    PkeyCtxPtr key_ctx(EVP_PKEY_CTX_new(params.get(), nullptr));
    if (!key_ctx) return failed("EVP_PKEY_CTX_new", err_desc);
    if (EVP_PKEY_keygen_init(key_ctx.get()) != 1) return failed("EVP_PKEY_keygen_init", err_desc);
    EVP_PKEY* raw_key = nullptr;
    if (EVP_PKEY_keygen(key_ctx.get(), &raw_key) != 1) return failed("EVP_PKEY_keygen", err_desc);
    // Reached only when every step has succeeded, so a failure leaves the old pair in use. The
    // deleter is passed again because reset without one would fall back to plain delete.
    // m_shared_key is not touched: a session key derived with the old pair stays until the next
    // derive_secret.
    m_keys.reset(raw_key, EVP_PKEY_free);
    return 0;
}

uint64_t DHWrapper::public_key(std::string& public_key, std::string& err_desc) {
    // get1 adds a reference, which ec gives back. The get0 results below are borrowed from ec and
    // must not be freed or outlive it.
    EcKeyPtr ec(EVP_PKEY_get1_EC_KEY(m_keys.get()));
    if (!ec) return failed("EVP_PKEY_get1_EC_KEY", err_desc);
    const EC_POINT* point = EC_KEY_get0_public_key(ec.get());
    const EC_GROUP* group = EC_KEY_get0_group(ec.get());
    if (point == nullptr || group == nullptr) return failed("EC_KEY_get0_public_key", err_desc);
    // The text is allocated by OpenSSL, so it is copied into the caller's string and then released
    // through OpensslText.
    OpensslText hex(EC_POINT_point2hex(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr));
    if (!hex) return failed("EC_POINT_point2hex", err_desc);
    public_key = hex.get();
    return 0;
}

uint64_t DHWrapper::derive_secret(const std::string& peer_key, std::string& err_desc) {
    EcKeyPtr ec(EVP_PKEY_get1_EC_KEY(m_keys.get()));
    if (!ec) return failed("EVP_PKEY_get1_EC_KEY", err_desc);
    const EC_GROUP* group = EC_KEY_get0_group(ec.get());
    if (group == nullptr) return failed("EC_KEY_get0_group", err_desc);
    PointPtr point(EC_POINT_new(group));
    if (!point) return failed("EC_POINT_new", err_desc);
    // The decoded point is written into the one already owned, so the returned pointer is only
    // tested and never freed. Text that is not hexadecimal, has the wrong length or names a point
    // off the curve ends here.
    if (EC_POINT_hex2point(group, peer_key.c_str(), point.get(), nullptr) == nullptr)
        return failed("EC_POINT_hex2point", err_desc);

    EcKeyPtr peer_ec(EC_KEY_new());
    if (!peer_ec) return failed("EC_KEY_new", err_desc);
    // The group must be set first, since the public key is checked against it. Both calls copy, so
    // peer_ec does not depend on point or ec afterwards.
    if (EC_KEY_set_group(peer_ec.get(), group) != 1 ||
        EC_KEY_set_public_key(peer_ec.get(), point.get()) != 1)
        return failed("EC_KEY_set_public_key", err_desc);
    PkeyPtr peer(EVP_PKEY_new());
    if (!peer) return failed("EVP_PKEY_new", err_desc);
    // set1 takes its own reference, so peer and peer_ec can each release theirs in either order.
    if (EVP_PKEY_set1_EC_KEY(peer.get(), peer_ec.get()) != 1)
        return failed("EVP_PKEY_set1_EC_KEY", err_desc);

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(m_keys.get(), nullptr));
    if (!ctx) return failed("EVP_PKEY_CTX_new", err_desc);
    if (EVP_PKEY_derive_init(ctx.get()) != 1) return failed("EVP_PKEY_derive_init", err_desc);
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return failed("EVP_PKEY_derive_set_peer", err_desc);
    size_t secret_len = 0;
    // With a null buffer the call only reports the size needed, which is 66 bytes for secp521r1
    // (521 bits rounded up).
    if (EVP_PKEY_derive(ctx.get(), nullptr, &secret_len) != 1)
        return failed("EVP_PKEY_derive", err_desc);
    std::vector<unsigned char> secret(secret_len);
    // secret_len goes in as the buffer's capacity and comes back as the length written, which is
    // why the digest below uses it and not secret.size().
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &secret_len) != 1)
        return failed("EVP_PKEY_derive", err_desc);

    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) return failed("EVP_MD_CTX_new", err_desc);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    if (EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), secret.data(), secret_len) != 1 ||
        EVP_DigestFinal_ex(md.get(), digest, &digest_len) != 1)
        return failed("SHA-256", err_desc);
    // The raw secret is wiped once it is hashed. OPENSSL_cleanse is used because a plain memset on
    // memory about to be freed may be optimised away.
    OPENSSL_cleanse(secret.data(), secret.size());
    // The pointer is replaced, not the bytes behind it, so handles given out by shared_key() keep
    // the earlier key. digest_len is 32 here, although the buffer has room for the largest digest.
    m_shared_key = std::make_shared<std::vector<unsigned char>>(digest, digest + digest_len);
    OPENSSL_cleanse(digest, sizeof digest);
    return 0;
}

}  // namespace qdx
