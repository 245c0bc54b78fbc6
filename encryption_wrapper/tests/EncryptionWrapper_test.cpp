// Session cipher: known AES-256-CBC vectors, round trips, key and IV checks,
// failures and the hex conversions.
#include "EncryptionWrapper.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

using qdx::EncryptionWrapper;
typedef EncryptionWrapper::data_type Bytes;

namespace {

// Short form for the tests below. It also puts hex_to_bytes on the path of every vector, so an
// error there would show in the NIST comparisons too.
Bytes hex(const std::string& s) { return EncryptionWrapper::hex_to_bytes(s); }

// NIST SP 800-38A F.2.5 CBC-AES256.Encrypt.
const char NIST_KEY[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char NIST_IV[] = "000102030405060708090a0b0c0d0e0f";
// The two literals join into 128 digits, that is 64 bytes or four whole blocks, with no padding.
const char NIST_PLAIN[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char NIST_CIPHER[] =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// CBC chaining spelled out over single-block AES, independent of the
// wrapper: used to check the wrapper's output for a random IV.
Bytes reference_cbc(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    // prev holds the block to be mixed into the next input: the IV at first, then the last
    // ciphertext block.
    Bytes out, prev = iv;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    // With padding off, each 16-byte update gives its 16 bytes at once and no final call is
    // needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // plain must be a whole number of blocks, since the inner loop reads 16 bytes each time.
    // Callers pass either the NIST text or the result of pkcs7.
    for (size_t off = 0; off < plain.size(); off += 16) {
        unsigned char in[16], block[32];
        for (int i = 0; i < 16; ++i) in[i] = plain[off + i] ^ prev[i];
        int n = 0;
        EVP_EncryptUpdate(ctx, block, &n, in, 16);
        prev.assign(block, block + 16);
        out.insert(out.end(), block, block + 16);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes pkcs7(Bytes plain) {
    // Always 1 to 16, never 0: a length of 17 gets 15 bytes of value 15, and a length of 16 gets a
    // whole block of value 16.
    const size_t pad = 16 - plain.size() % 16;
    plain.insert(plain.end(), pad, static_cast<unsigned char>(pad));
    return plain;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(EncryptionWrapper, ReferenceChainingMatchesNistVectors) {
    // Checks the reference against published values first, because later tests take its output as
    // the truth.
    EXPECT_EQ(EncryptionWrapper::bytes_to_hex(
                  reference_cbc(hex(NIST_KEY), hex(NIST_IV), hex(NIST_PLAIN))),
              NIST_CIPHER);
}

TEST(EncryptionWrapper, DecryptsNistVectorsWithPaddingBlock) {
    EncryptionWrapper w(hex(NIST_KEY));
    // The wrapper always expects padding and the NIST vectors have none, so a padded ciphertext of
    // 80 bytes is made here.
    const Bytes cipher = reference_cbc(hex(NIST_KEY), hex(NIST_IV), pkcs7(hex(NIST_PLAIN)));
    // A CBC block depends only on the blocks before it, so the added padding block must leave the
    // first 64 bytes equal to the published ones.
    ASSERT_EQ(EncryptionWrapper::bytes_to_hex(Bytes(cipher.begin(), cipher.begin() + 64)),
              NIST_CIPHER);
    std::string plain, err;
    ASSERT_EQ(w.decrypt(cipher, hex(NIST_IV), plain, err), 0u) << err;
    EXPECT_EQ(plain, text(hex(NIST_PLAIN)));
}

TEST(EncryptionWrapper, EncryptsAsCbcWithPaddingUnderItsRandomIv) {
    EncryptionWrapper w(hex(NIST_KEY));
    // The lengths lie on both sides of a block boundary, where the padding changes: 15 gives 16
    // bytes of ciphertext, 16 gives 32 and 64 gives 80.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 64u}) {
        const std::string plain = text(hex(NIST_PLAIN)).substr(0, n);
        Bytes cipher, iv;
        std::string err;
        ASSERT_EQ(w.encrypt(plain, cipher, iv, err), 0u) << err;
        ASSERT_EQ(iv.size(), 16u);
        EXPECT_EQ(cipher.size(), 16 * (1 + n / 16)) << n;
        // The IV is random, so no fixed ciphertext can be expected. The reference is computed
        // again with the IV that encrypt returned.
        EXPECT_EQ(cipher,
                  reference_cbc(hex(NIST_KEY), iv, pkcs7(Bytes(plain.begin(), plain.end()))))
            << n;
        std::string back;
        ASSERT_EQ(w.decrypt(cipher, iv, back, err), 0u) << err;
        EXPECT_EQ(back, plain);
    }
}

TEST(EncryptionWrapper, EachEncryptionHasItsOwnIv) {
    // Parentheses matter: Bytes(32, 7) is 32 bytes of value 7, whereas Bytes{32, 7} would be two
    // bytes.
    EncryptionWrapper w(Bytes(32, 7));
    Bytes c1, iv1, c2, iv2;
    std::string err, p1, p2;
    // Text and key are the same in both calls, so the IV alone can make the ciphertexts differ.
    ASSERT_EQ(w.encrypt("the feed token", c1, iv1, err), 0u);
    ASSERT_EQ(w.encrypt("the feed token", c2, iv2, err), 0u);
    EXPECT_NE(iv1, iv2);
    EXPECT_NE(c1, c2);
    ASSERT_EQ(w.decrypt(c1, iv1, p1, err), 0u);
    ASSERT_EQ(w.decrypt(c2, iv2, p2, err), 0u);
    EXPECT_EQ(p1, "the feed token");
    EXPECT_EQ(p2, "the feed token");
}

TEST(EncryptionWrapper, EmptyKeyRefusesBothWaysUntilSet) {
    EncryptionWrapper w;
    // Marker values: finding them unchanged after the refused calls shows that a failure does not
    // write to the outputs.
    Bytes cipher{1}, iv{2};
    std::string plain = "kept", err;
    EXPECT_EQ(w.encrypt("x", cipher, iv, err), 1u);
    EXPECT_EQ(err, "EMPTY SHARED KEY");
    EXPECT_EQ(cipher, Bytes{1});
    EXPECT_EQ(iv, Bytes{2});
    err.clear();
    EXPECT_EQ(w.decrypt(Bytes(16, 0), Bytes(16, 0), plain, err), 1u);
    EXPECT_EQ(err, "EMPTY SHARED KEY");
    EXPECT_EQ(plain, "kept");
    w.set_key(Bytes(32, 1));
    EXPECT_EQ(w.get_key(), Bytes(32, 1));
    EXPECT_EQ(w.encrypt("x", cipher, iv, err), 0u);
    EXPECT_EQ(w.decrypt(cipher, iv, plain, err), 0u);
    EXPECT_EQ(plain, "x");
}

TEST(EncryptionWrapper, RefusesKeysOfTheWrongLengthAndShortIvs) {
    // 16 is a valid AES-128 key length and 64 is more than enough bytes, yet both must be refused:
    // the length has to be exactly 32.
    for (size_t len : {1u, 16u, 31u, 33u, 64u}) {
        EncryptionWrapper w(Bytes(len, 3));
        Bytes cipher{9}, iv{9};
        std::string plain = "kept", err;
        EXPECT_NE(w.encrypt("x", cipher, iv, err), 0u) << len;
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(cipher, Bytes{9});
        err.clear();
        EXPECT_NE(w.decrypt(Bytes(16, 0), Bytes(16, 0), plain, err), 0u) << len;
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(plain, "kept");
    }
    EncryptionWrapper w(Bytes(32, 3));
    Bytes cipher, iv;
    std::string err;
    // Gives a valid ciphertext and IV, so in the loops below only the IV's length can cause a
    // refusal.
    ASSERT_EQ(w.encrypt("abc", cipher, iv, err), 0u);
    for (size_t len : {0u, 1u, 15u}) {
        std::string plain = "kept";
        err.clear();
        EXPECT_EQ(w.decrypt(cipher, Bytes(iv.begin(), iv.begin() + len), plain, err), 1u) << len;
        EXPECT_EQ(err, "IV IS SHORTER THAN 16 BYTES");
        EXPECT_EQ(plain, "kept");
    }
    // A longer IV decrypts with its first 16 bytes; the rest is not read.
    for (size_t extra : {1u, 16u, 100u}) {
        Bytes longer = iv;
        longer.insert(longer.end(), extra, static_cast<unsigned char>(0xA5 + extra));
        std::string plain;
        err.clear();
        EXPECT_EQ(w.decrypt(cipher, longer, plain, err), 0u) << extra << " " << err;
        EXPECT_EQ(plain, "abc") << extra;
    }
}

TEST(EncryptionWrapper, DecryptFailuresReportOpenSslErrors) {
    EncryptionWrapper w(Bytes(32, 5));
    Bytes cipher, iv;
    std::string err;
    // The text is exactly 16 bytes long, so the ciphertext has 32: one block of text and one of
    // padding. That leaves enough for the 20-byte cut below, which is one block and 4 bytes.
    ASSERT_EQ(w.encrypt("sixteen bytes!!!", cipher, iv, err), 0u);
    struct Case {
        const char* name;
        Bytes key, cipher;
    } cases[] = {
        {"wrong key", Bytes(32, 6), cipher},
        {"empty ciphertext", Bytes(32, 5), Bytes()},
        {"partial block", Bytes(32, 5), Bytes(cipher.begin(), cipher.begin() + 20)},
    };
    for (const Case& c : cases) {
        EncryptionWrapper other(c.key);
        std::string plain = "kept";
        err.clear();
        const unsigned long rc = other.decrypt(c.cipher, iv, plain, err);
        // Under a wrong key the last block decrypts to noise. Noise ending in the byte 01 counts
        // as one byte of padding, so about 1 run in 256 succeeds with garbage, and this case is
        // then skipped.
        if (std::string(c.name) == "wrong key" && rc == 0)
            continue;  // 1 in ~256: valid padding by chance
        EXPECT_NE(rc, 0u) << c.name;
        EXPECT_FALSE(err.empty()) << c.name;
        EXPECT_EQ(plain, "kept") << c.name;
    }
}

TEST(EncryptionWrapper, WrongIvSpoilsOnlyTheFirstBlock) {
    EncryptionWrapper w(Bytes(32, 8));
    Bytes cipher, iv;
    std::string err, plain;
    const std::string text32 = "0123456789abcdefFEDCBA9876543210";
    ASSERT_EQ(w.encrypt(text32, cipher, iv, err), 0u);
    // The IV is mixed only into the first plaintext block. Flipping its byte 0 flips the same byte
    // of the text, so '0' (0x30) becomes 0xcf.
    Bytes bad = iv;
    bad[0] ^= 0xff;
    // Still succeeds: the padding sits in the third block, which is mixed with the second
    // ciphertext block and not with the IV.
    ASSERT_EQ(w.decrypt(cipher, bad, plain, err), 0u);
    EXPECT_NE(plain.substr(0, 16), text32.substr(0, 16));
    EXPECT_EQ(plain.substr(16), text32.substr(16));
}

TEST(EncryptionWrapper, HexConversions) {
    EXPECT_EQ(EncryptionWrapper::bytes_to_hex(Bytes{0x00, 0x0f, 0xab}), "000fab");
    EXPECT_EQ(EncryptionWrapper::bytes_to_hex(Bytes()), "");
    EXPECT_EQ(hex("000FAB"), (Bytes{0x00, 0x0f, 0xab}));
    // An odd last digit is dropped, so three digits give one byte, and the single digit in the
    // next check gives none.
    EXPECT_EQ(hex("abc"), Bytes{0xab});
    EXPECT_EQ(hex("a"), Bytes());
    EXPECT_EQ(hex(""), Bytes());
    // The pair with the bad character keeps its 1, and the valid digits after it are no longer
    // read but still count as zero bytes.
    EXPECT_EQ(hex("1g2233"), (Bytes{0x01, 0x00, 0x00}));
}
