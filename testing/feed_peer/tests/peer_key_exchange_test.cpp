// Known answers for the peer's key agreement and one-time password: RFC 4231
// vectors for HMAC-SHA-512, the secp521r1 generator as the public key of
// scalar 1, and ECDH round trips between fixed and random keys.
#include <gtest/gtest.h>

#include <string>

#include "feed_peer/PeerKeyExchange.h"
#include "feed_peer/PeerOtp.h"

using namespace feed_peer;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The generator of secp521r1, uncompressed.
const std::string GENERATOR =
    "0400C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1D"
    "C127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B"
    "446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650";

// Public keys and passwords are written in upper-case hex but to_hex writes lower case, so one
// side is folded before comparing. Digits pass through unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// The keys cover both HMAC paths: 20 and 4 bytes are padded to SHA-512's 128-byte block, while 131
// bytes exceed it and are hashed first.
TEST(PeerOtp, HmacSha512Rfc4231) {
    struct Case {
        Bytes key;
        std::string data;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
         "ea3f4e4be9d914eeb61f1702e696c203a126854"},
        {bytes_of("Jefe"), "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
         "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
         "d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_hex(hmac_sha512(c.key, bytes_of(c.data))), c.mac);
}

TEST(PeerOtp, PasswordIsUpperHexOfTheBigEndianCounter) {
    Bytes key(64);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    // -1 is eight 0xFF bytes; 258 is 00..01 02.
    EXPECT_EQ(lower(otp_password(key, -1)), to_hex(hmac_sha512(key, Bytes(8, 0xff))));
    // 258 is 1 * 256 + 2, so the last two of the eight bytes are 01 02; a little-endian counter
    // would put 02 first and give another MAC.
    EXPECT_EQ(lower(otp_password(key, 258)),
              to_hex(hmac_sha512(key, Bytes{0, 0, 0, 0, 0, 0, 1, 2})));
    std::string p = otp_password(key, 7);
    // The 64-byte MAC is written whole, two digits a byte, with no truncation to a short code.
    EXPECT_EQ(p.size(), 128u);
    EXPECT_EQ(p.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(p, otp_password(key, 8));
    // Only the first 64 key bytes count.
    Bytes longer = key;
    // At 65 bytes the key still fits HMAC's 128-byte block, so HMAC itself would use the extra
    // byte. Equal passwords therefore show that otp_password cuts the key beforehand.
    longer.push_back(0x55);
    EXPECT_EQ(otp_password(longer, 7), p);
}

TEST(PeerKeyExchange, ScalarOneHasTheGeneratorAsPublicKey) {
    // One times the generator is the generator, so the expected key needs no separate calculation.
    // It also shows that a scalar shorter than 66 bytes is accepted.
    auto one = PeerKeyPair::from_private(Bytes{1});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->public_key_text(), GENERATOR);
    // A 521-bit coordinate takes 66 bytes, so the text is 1 + 66 + 66 = 133 bytes, or 266 hex
    // digits.
    EXPECT_EQ(GENERATOR.size(), PUBLIC_KEY_TEXT_LENGTH);
    // Zero is refused because a private scalar must lie between 1 and the group order minus 1.
    EXPECT_FALSE(PeerKeyPair::from_private(Bytes{0}));
    EXPECT_FALSE(PeerKeyPair::from_private(Bytes(66, 0xff)));  // beyond the group order
}

TEST(PeerKeyExchange, FixedKeysAgreeOnTheKnownSecret) {
    Bytes a_scalar = *from_hex("0123456789abcdef0123456789abcdef");
    Bytes b_scalar = *from_hex("fedcba9876543210fedcba9876543210fedcba98");
    auto a = PeerKeyPair::from_private(a_scalar);
    auto b = PeerKeyPair::from_private(b_scalar);
    ASSERT_TRUE(a && b);
    // a with the generator as peer gives a*G, whose X is a's own public X.
    auto with_g = a->shared_secret(GENERATOR);
    ASSERT_TRUE(with_g);
    EXPECT_EQ(with_g->size(), 66u);
    // Skips the two digits of the 04 prefix and takes X, 66 bytes or 132 digits. The secret must
    // keep its leading zero bytes to match.
    EXPECT_EQ(to_hex(*with_g), lower(a->public_key_text().substr(2, 132)));
    // Both directions give the same secret, and the session key is its SHA-256.
    auto ab = a->shared_secret(b->public_key_text());
    // The lower-case key text also checks that a peer's key is read in either case.
    auto ba = b->shared_secret(lower(a->public_key_text()));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
    EXPECT_EQ(*a->session_key(b->public_key_text()), sha256(*ab));
}

TEST(PeerKeyExchange, RandomKeysRoundTripAndBadPointsAreRefused) {
    auto a = PeerKeyPair::generate();
    auto b = PeerKeyPair::generate();
    ASSERT_TRUE(a && b);
    std::string text = a->public_key_text();
    // The length holds for random keys only if short coordinates are padded with leading zeros to
    // full width.
    EXPECT_EQ(text.size(), PUBLIC_KEY_TEXT_LENGTH);
    EXPECT_EQ(text.substr(0, 2), "04");
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(text, b->public_key_text());
    auto k1 = a->session_key(b->public_key_text());
    auto k2 = b->session_key(text);
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(k1->size(), 32u);
    EXPECT_EQ(*k1, *k2);

    std::string off_curve = GENERATOR;
    // Changing the last digit alters Y while X stays the same, so the text keeps its length and
    // prefix but the point no longer satisfies the curve equation.
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';
    // Besides that point: empty text, text that is not hex, a key cut off after 66 bytes, and 00,
    // the standard encoding of the point at infinity, which cannot serve as a public key.
    for (const std::string& bad : {std::string(), std::string("xyz"), off_curve,
                                   GENERATOR.substr(0, 132), std::string("00")})
        EXPECT_FALSE(a->shared_secret(bad)) << bad;
}
