// The key agreement against an independent peer made here with OpenSSL's
// EC interface: public key text shape, agreement in both directions, and
// the refusal of bad peer keys.
#include "DHWrapper.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// A secp521r1 key pair of the test's own, with its public point in hex.
struct PeerKey {
    std::unique_ptr<EC_KEY, void (*)(EC_KEY*)> key{EC_KEY_new_by_curve_name(NID_secp521r1),
                                                   EC_KEY_free};
    // EXPECT is used because a fatal ASSERT returns from the function with no value, which
    // GoogleTest does not support in constructors.
    PeerKey() { EXPECT_EQ(1, EC_KEY_generate_key(key.get())); }

    std::string public_hex() const {
        char* hex =
            EC_POINT_point2hex(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                               POINT_CONVERSION_UNCOMPRESSED, nullptr);
        // The copy must be made before OPENSSL_free releases the text.
        std::string out(hex);
        OPENSSL_free(hex);
        return out;
    }

    // SHA-256 of the X coordinate (66 bytes, big-endian) of our private
    // scalar times the other side's point.
    std::vector<unsigned char> session_key(const std::string& other_hex) const {
        // The secret is computed by point multiplication instead of EVP derivation, so an error in
        // the wrapper's use of EVP cannot hide by being repeated here.
        const EC_GROUP* g = EC_KEY_get0_group(key.get());
        EC_POINT* other = EC_POINT_hex2point(g, other_hex.c_str(), nullptr, nullptr);
        EC_POINT* shared = EC_POINT_new(g);
        BIGNUM* x = BN_new();
        // The null third argument leaves out the generator term, so shared is just the private
        // scalar times other.
        EXPECT_EQ(1, EC_POINT_mul(g, shared, nullptr, other, EC_KEY_get0_private_key(key.get()),
                                  nullptr));
        EXPECT_EQ(1, EC_POINT_get_affine_coordinates(g, shared, x, nullptr, nullptr));
        std::vector<unsigned char> xbytes(66);
        // The padded form keeps leading zeros. 66 bytes hold 528 bits but X has at most 521, so
        // the top byte is 0 or 1. Without padding, X would come out shorter in about half the runs
        // and the digest would not match.
        BN_bn2binpad(x, xbytes.data(), 66);
        std::vector<unsigned char> digest(SHA256_DIGEST_LENGTH);
        SHA256(xbytes.data(), xbytes.size(), digest.data());
        BN_free(x);
        EC_POINT_free(shared);
        EC_POINT_free(other);
        return digest;
    }
};

// Serves as the usual setup: generation must come before public_key. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string key_of(qdx::DHWrapper& w) {
    std::string key, err;
    EXPECT_EQ(0u, w.generate_keys(err)) << err;
    EXPECT_EQ(0u, w.public_key(key, err)) << err;
    return key;
}

}  // namespace

TEST(DHWrapper, PublicKeyIsUncompressedUpperCaseHexAndFreshPerWrapper) {
    qdx::DHWrapper a, b;
    const std::string ka = key_of(a);
    // 2 digits of prefix plus 2 coordinates of 132 digits make 266. This is an ASSERT because the
    // substr below relies on the length.
    ASSERT_EQ(266u, ka.size());
    EXPECT_EQ("04", ka.substr(0, 2));
    EXPECT_TRUE(std::all_of(ka.begin(), ka.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
    }));
    EXPECT_NE(ka, key_of(b));
}

TEST(DHWrapper, AgreesWithIndependentPeerInBothCases) {
    PeerKey peer;
    qdx::DHWrapper w;
    const std::string mine = key_of(w);
    // The peer multiplies its scalar by the wrapper's point, the wrapper does the reverse, and
    // both reach the same point.
    const std::vector<unsigned char> expected = peer.session_key(mine);

    std::string err;
    EXPECT_EQ(nullptr, w.shared_key());
    ASSERT_EQ(0u, w.derive_secret(peer.public_hex(), err)) << err;
    ASSERT_NE(nullptr, w.shared_key());
    EXPECT_EQ(expected, *w.shared_key());

    // Lower-case digits are read alike; the earlier key handle stays valid.
    const qdx::DHWrapper::data_ptr first = w.shared_key();
    std::string lower = peer.public_hex();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    ASSERT_EQ(0u, w.derive_secret(lower, err)) << err;
    EXPECT_EQ(expected, *w.shared_key());
    // Same bytes but another address: the second derivation made a new vector and did not
    // overwrite the one that first holds.
    EXPECT_NE(first.get(), w.shared_key().get());
    EXPECT_EQ(expected, *first);
}

TEST(DHWrapper, TwoWrappersAgree) {
    qdx::DHWrapper a, b;
    const std::string ka = key_of(a), kb = key_of(b);
    std::string err;
    ASSERT_EQ(0u, a.derive_secret(kb, err)) << err;
    ASSERT_EQ(0u, b.derive_secret(ka, err)) << err;
    // The ASSERTs above stop the test if a derivation failed, so neither pointer is null when it
    // is dereferenced here.
    ASSERT_EQ(32u, a.shared_key()->size());
    EXPECT_EQ(*a.shared_key(), *b.shared_key());
}

TEST(DHWrapper, BadPeerKeysFailWithTextAndKeepTheKey) {
    PeerKey peer;
    qdx::DHWrapper w;
    key_of(w);
    std::string off_curve = peer.public_hex();
    // X fills digits 2 to 133, so digit 100 changes X while Y stays. The conditional makes sure
    // the digit really changes, even when it was already 1.
    off_curve[100] = off_curve[100] == '1' ? '2' : '1';  // Y no longer fits X
    for (const std::string& bad : {std::string("not hex at all"), off_curve, std::string()}) {
        // A fresh string per round, so a text found in it was set by this call. No derivation has
        // succeeded yet, hence the null key in each round.
        std::string err;
        EXPECT_NE(0u, w.derive_secret(bad, err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
        EXPECT_EQ(nullptr, w.shared_key()) << bad;
    }
    std::string err;
    ASSERT_EQ(0u, w.derive_secret(peer.public_hex(), err));
    const std::vector<unsigned char> good = *w.shared_key();
    // The prefix is right, but 2 bytes follow it where 132 are needed. The comparison after it
    // shows that the failure left the good key in place.
    EXPECT_NE(0u, w.derive_secret("04ABCD", err));
    EXPECT_EQ(good, *w.shared_key());
}

TEST(DHWrapper, UseBeforeKeyGenerationFails) {
    PeerKey peer;
    // generate_keys is deliberately not called, so m_keys is still the empty object from the
    // constructor.
    qdx::DHWrapper w;
    std::string key = "unchanged", err;
    EXPECT_NE(0u, w.public_key(key, err));
    EXPECT_EQ("unchanged", key);
    EXPECT_FALSE(err.empty());
    err.clear();
    EXPECT_NE(0u, w.derive_secret(peer.public_hex(), err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(nullptr, w.shared_key());
}

// Checks that the empty EVP_PKEY made by the constructor can be freed without a key ever being put
// in it.
TEST(DHWrapper, DestroyedRightAfterConstruction) { qdx::DHWrapper w; }
