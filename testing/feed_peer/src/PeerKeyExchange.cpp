// secp521r1 key pairs, ECDH and the session key of the loopback feed peer, on
// OpenSSL 3's EVP key interface (keys are built from and exported to their
// encoded points through key parameters; EC points only to compute a public
// point from a fixed private scalar).
#include "feed_peer/PeerKeyExchange.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace feed_peer {
namespace {

// Makes secp521r1 key pairs, at random or from a given private scalar, and turns the ECDH secret
// shared with a peer's point into a SHA-256 session key. Scalars and peer texts both go through
// key_from_data, which checks the point before a key is handed out. OpenSSL objects are held in
// smart pointers, so the early returns free them. Failures come back as nullopt, or as an empty
// text from public_key_text.
constexpr const char* CURVE = "secp521r1";
// Length of an uncompressed point: one format byte and two coordinates of 66 bytes (521 bits
// rounded up), so 1 + 2 * 66 = 133.
constexpr std::size_t POINT_LENGTH = 133;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
    return key == nullptr ? nullptr : std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// A key from an encoded point and, when given, a private scalar.
std::shared_ptr<EVP_PKEY> key_from_data(const Bytes& point, const BIGNUM* priv) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, CURVE, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1 ||
        (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
        return nullptr;
    // The builder may only refer to the pushed buffers; this call copies them, so point and priv
    // must stay alive up to here.
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // The selection follows what was pushed above: a key pair when there is a scalar, otherwise
    // the public half alone.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    // Ownership is taken before the check, so that a refused key is freed on the way out.
    std::shared_ptr<EVP_PKEY> owned = own(key);
    // Refuse points that are not on the curve (or the point at infinity).
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return owned;
}

}  // namespace

std::optional<PeerKeyPair> PeerKeyPair::generate() {
    std::shared_ptr<EVP_PKEY> key = own(EVP_EC_gen(CURVE));
    if (!key) return std::nullopt;
    return PeerKeyPair(key);
}

std::optional<PeerKeyPair> PeerKeyPair::from_private(const Bytes& scalar) {
    Group group(EC_GROUP_new_by_curve_name(NID_secp521r1));
    Bignum priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    // A private scalar must lie in 1 to order - 1. An empty input converts to zero and is refused
    // here too.
    if (!group || !priv || BN_is_zero(priv.get()) ||
        BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return std::nullopt;
    Point pub(EC_POINT_new(group.get()));
    Bytes point(POINT_LENGTH);
    // The scalar in third place multiplies the curve's generator; the null arguments leave out a
    // second point. point2oct returns the bytes written, 0 on failure, so one comparison covers
    // errors and wrong lengths.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                           point.size(), nullptr) != POINT_LENGTH)
        return std::nullopt;
    std::shared_ptr<EVP_PKEY> key = key_from_data(point, priv.get());
    if (!key) return std::nullopt;
    return PeerKeyPair(key);
}

std::string PeerKeyPair::public_key_text() const {
    Bytes point(POINT_LENGTH);
    std::size_t len = 0;
    // The length test also refuses a compressed encoding, which would take 1 + 66 = 67 bytes.
    if (EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size(), &len) != 1 ||
        len != POINT_LENGTH)
        return std::string();
    std::string text = to_hex(point);
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::optional<Bytes> PeerKeyPair::shared_secret(const std::string& peer_public_text) const {
    std::optional<Bytes> point = from_hex(peer_public_text);
    if (!point || point->empty()) return std::nullopt;
    std::shared_ptr<EVP_PKEY> peer = key_from_data(*point, nullptr);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    std::size_t len = 0;
    // Deriving into a null buffer only reports the size needed; the second call below writes the
    // secret.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return std::nullopt;
    Bytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return std::nullopt;
    // The second call may report fewer bytes than the first one allowed for.
    secret.resize(len);
    return secret;
}

std::optional<Bytes> PeerKeyPair::session_key(const std::string& peer_public_text) const {
    std::optional<Bytes> secret = shared_secret(peer_public_text);
    if (!secret) return std::nullopt;
    return sha256(*secret);
}

}  // namespace feed_peer
