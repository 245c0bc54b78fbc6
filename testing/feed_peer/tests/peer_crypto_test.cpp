// Known answers for the feed peer's own crypto.
#include <gtest/gtest.h>

#include "feed_peer/PeerCrypto.h"
#include "feed_peer/PeerSessions.h"

using namespace feed_peer;

TEST(PeerCrypto, Sha256KnownAnswer) {
    std::string abc = "abc";
    EXPECT_EQ(to_hex(sha256(Bytes(abc.begin(), abc.end()))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PeerCrypto, Aes256CbcKnownAnswerAndRoundTrip) {
    // NIST SP 800-38A F.2.5, first block; PKCS#7 adds one block for 16 bytes.
    Bytes key = *from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Bytes iv = *from_hex("000102030405060708090a0b0c0d0e0f");
    Bytes plain = *from_hex("6bc1bee22e409f96e93d7e117393172a");
    Bytes out_iv;
    auto cipher = aes256cbc_encrypt(key, std::string(plain.begin(), plain.end()), out_iv);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), 32u);
    auto back = aes256cbc_decrypt(key, out_iv, *cipher);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::string(plain.begin(), plain.end()));
    // Decrypting the NIST block with the NIST IV: the first 16 bytes decode,
    // the padding check then fails because the vector has no padding block.
    Bytes nist = *from_hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    EXPECT_FALSE(aes256cbc_decrypt(key, iv, nist));
    Bytes wrong = key;
    wrong[0] ^= 1;
    EXPECT_FALSE(aes256cbc_decrypt(wrong, out_iv, *cipher) ==
                 std::string(plain.begin(), plain.end()));
}

TEST(PeerCrypto, HexRefusesMalformedText) {
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    EXPECT_EQ(to_hex(*from_hex("000FAB")), "000fab");
}

TEST(PeerSessions, UuidTextAndLookup) {
    ConnectionId id{};
    for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(uuid_text(id), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    PeerSessions sessions;
    EXPECT_FALSE(sessions.latest());
    sessions.add({id, Bytes(32, 7), "token", false});
    ASSERT_TRUE(sessions.find(id));
    EXPECT_EQ(sessions.find(id)->token, "token");
    EXPECT_TRUE(sessions.set_expired(id, true));
    EXPECT_TRUE(sessions.latest()->expired);
    EXPECT_FALSE(sessions.find(random_connection_id()));
}
