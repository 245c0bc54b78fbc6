// The legacy block ciphers against OpenSSL's EVP output for the same key, IV
// and data: CBC while every piece is whole blocks, CFB from the first piece
// that is not (continuing from the last CBC block), state kept across calls
// and copies; the static forms; weak DES keys; refused key lengths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "vorn/crypto/vorn_AES.h"
#include "vorn/crypto/vorn_Blowfish.h"
#include "vorn/crypto/vorn_DES.h"

namespace {

using qv_test::Bytes;
using qv_test::to_hex;

// Deterministic test bytes, so a failure repeats exactly. The i >> 3 term shifts the sequence by
// one more every eight bytes: with seed 1, byte 0 is 17, byte 1 is 148 and byte 8 is (1048 + 17 +
// 1) & 0xFF = 42. Since 17 is odd, two seeds less than 256 apart give different bytes at every
// index.
Bytes pattern(size_t n, unsigned int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 131u + seed * 17u + (i >> 3)) & 0xFF);
    return b;
}

// Selects both the reference algorithm in evp_cipher and the class built in make, so the two
// switches must be extended together.
enum class Kind { DES, AES, Blowfish };

// Single DES and Blowfish are only in OpenSSL's legacy provider.
void load_providers() {
    // The static initializer runs the loads once per process, and the providers stay loaded.
    // Loading one explicitly turns off OpenSSL's automatic fallback to the default provider, so
    // "default" has to be loaded as well or AES would no longer be found.
    static const bool loaded = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                               OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    // ASSERT_TRUE needs a function returning void, which is why this is not inside evp. On failure
    // it leaves only this function; evp carries on and reports its own failure.
    ASSERT_TRUE(loaded);
}

// The key length in bytes matters for AES alone, where anything but 16 or 24 selects the 256-bit
// cipher. Blowfish has one EVP cipher for all lengths, and evp sets the length on the context.
const EVP_CIPHER* evp_cipher(Kind kind, size_t key_len, bool cfb) {
    switch (kind) {
        case Kind::DES:
            return cfb ? EVP_des_cfb64() : EVP_des_cbc();
        case Kind::Blowfish:
            return cfb ? EVP_bf_cfb64() : EVP_bf_cbc();
        case Kind::AES:
            if (key_len == 16) return cfb ? EVP_aes_128_cfb128() : EVP_aes_128_cbc();
            if (key_len == 24) return cfb ? EVP_aes_192_cfb128() : EVP_aes_192_cbc();
            return cfb ? EVP_aes_256_cfb128() : EVP_aes_256_cbc();
    }
    // Reached only by a value outside the enumeration, as each enumerator returns inside the
    // switch.
    return nullptr;
}

// One EVP pass without padding over `data`.
Bytes evp(Kind kind, const Bytes& key, const Bytes& iv, const Bytes& data, bool cfb, bool enc) {
    load_providers();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An EVP update may write up to a block more than it was given. The 32 spare bytes cover both
    // block sizes used here, and n + m later trims them away.
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    // The cipher is set first without a key, because the key length must be known before the key
    // is scheduled; otherwise Blowfish would use its default of 16 bytes. The chain stops at the
    // first failing step. With padding off, the final call fails if CBC data is not whole blocks.
    const bool ok =
        EVP_CipherInit_ex(ctx, evp_cipher(kind, key.size(), cfb), nullptr, nullptr, nullptr, enc) ==
            1 &&
        EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), enc) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A non-fatal check, since a function that returns a value cannot use ASSERT. The context has
    // already been freed on both outcomes.
    EXPECT_TRUE(ok);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// What a stream of `pieces` must encrypt to: CBC over the leading pieces of
// whole blocks, then CFB over the rest from the last CBC ciphertext block.
Bytes expected_stream(Kind kind, const Bytes& key, const Bytes& iv, const Bytes& plain,
                      const std::vector<size_t>& pieces, size_t block) {
    // Bytes covered by CBC. For pieces 16, 32, 5, 16 and a block of 16 this ends at 48, leaving 21
    // bytes for CFB.
    size_t cbc_len = 0;
    for (size_t p : pieces) {
        // Stops for good at the first partial piece: whole-block pieces after it still belong to
        // CFB. An empty piece has remainder 0, so it does not end the CBC part.
        if (p % block != 0) break;
        cbc_len += p;
    }
    Bytes out = evp(kind, key, iv, Bytes(plain.begin(), plain.begin() + cbc_len), false, true);
    // The chaining value after CBC is its last ciphertext block. When the first piece is already
    // partial there is no such block, and CFB starts from the caller's IV.
    const Bytes cfb_iv = cbc_len == 0 ? iv : Bytes(out.end() - block, out.end());
    // One pass is enough whatever the remaining piece sizes are, because CFB continues byte by
    // byte and its output does not depend on where the calls are split.
    const Bytes rest =
        evp(kind, key, cfb_iv, Bytes(plain.begin() + cbc_len, plain.end()), true, true);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Hides the differing constructor units: AES takes its key length in bits (16 bytes become 128),
// Blowfish in bytes, and DES takes none.
std::unique_ptr<vorn::SymmetricCipher> make(Kind kind, const Bytes& key, const Bytes& iv) {
    const int len = static_cast<int>(key.size());
    switch (kind) {
        case Kind::DES:
            return std::unique_ptr<vorn::SymmetricCipher>(new vorn::DES(key.data(), iv.data()));
        case Kind::AES:
            return std::unique_ptr<vorn::SymmetricCipher>(
                new vorn::AES(len * 8, key.data(), iv.data()));
        case Kind::Blowfish:
            return std::unique_ptr<vorn::SymmetricCipher>(
                new vorn::Blowfish(len, key.data(), iv.data()));
    }
    return nullptr;
}

struct StreamCase {
    const char* name;
    Kind kind;
    // In bytes for all three ciphers; make converts it for AES.
    size_t key_len;
    size_t block;
    // Lengths of the successive calls. Their sum is the message length, and their remainders by
    // the block size decide where CBC gives way to CFB.
    std::vector<size_t> pieces;
};

// The pieces cover the edges of the mode switch. In the AES-192 row, 7 + 9 fills a CFB block
// exactly, yet the following 32 bytes must remain CFB. The DES row starting with 5 has no CBC part
// at all, and the rows with a 0 show that an empty call changes nothing.
const StreamCase kStreams[] = {
    {"AES-128 CBC, CBC, then CFB for good", Kind::AES, 16, 16, {16, 32, 5, 16}},
    {"AES-192 mid-block CFB pieces", Kind::AES, 24, 16, {16, 7, 9, 32, 1}},
    {"AES-256 long CBC, then CFB", Kind::AES, 32, 16, {48, 1, 15, 16, 3}},
    {"AES-128 whole blocks and an empty piece stay CBC", Kind::AES, 16, 16, {16, 0, 32, 64}},
    {"DES CBC then CFB-64", Kind::DES, 8, 8, {8, 16, 3, 8, 5}},
    {"DES CFB from the first piece", Kind::DES, 8, 8, {5, 8, 11, 0, 8}},
    {"Blowfish 16-byte key", Kind::Blowfish, 16, 8, {8, 16, 3, 8, 5}},
    {"Blowfish 56-byte key", Kind::Blowfish, 56, 8, {24, 13, 8}},
    {"Blowfish 57-byte key", Kind::Blowfish, 57, 8, {16, 3, 8}},
    {"Blowfish 72-byte key, the whole P-array", Kind::Blowfish, 72, 8, {8, 16, 5, 8}},
    {"Blowfish 1-byte key, CBC only", Kind::Blowfish, 1, 8, {8, 40}},
};

TEST(vorn_SymmetricCipher, StreamsMatchOpenSslAndDecryptInTheSamePieces) {
    unsigned int seed = 1;
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        // The seed advances for key, IV and plaintext in turn, so the first case uses 1, 2 and 3
        // and the next one 4, 5 and 6.
        const Bytes key = pattern(c.key_len, seed++), iv = pattern(c.block, seed++);
        size_t total = 0;
        for (size_t p : c.pieces) total += p;
        const Bytes plain = pattern(total, seed++);

        // Two objects are needed because every call advances the cipher's chaining state, and each
        // direction has to follow the stream from its start.
        auto enc = make(c.kind, key, iv);
        auto dec = make(c.kind, key, iv);
        ASSERT_EQ(c.block, enc->block_size());
        Bytes cipher(total), back(total);
        size_t at = 0;
        // Decryption gets the same piece sizes as encryption. The mode depends on them, so joining
        // or splitting pieces differently could decrypt CBC bytes as CFB.
        for (size_t p : c.pieces) {
            enc->encrypt(plain.data() + at, cipher.data() + at, p);
            dec->decrypt(cipher.data() + at, back.data() + at, p);
            at += p;
        }
        EXPECT_EQ(to_hex(expected_stream(c.kind, key, iv, plain, c.pieces, c.block)),
                  to_hex(cipher));
        EXPECT_EQ(to_hex(plain), to_hex(back));

        // In place gives the same bytes.
        auto in_place = make(c.kind, key, iv);
        // The buffer is input and output at once, so a cipher that read a byte after overwriting
        // it would differ from the separate-buffer result.
        Bytes buf = plain;
        at = 0;
        for (size_t p : c.pieces) {
            in_place->encrypt(buf.data() + at, buf.data() + at, p);
            at += p;
        }
        EXPECT_EQ(to_hex(cipher), to_hex(buf));
    }
}

// A copy taken in the middle of a CFB block carries the key, the chaining
// vector, the position and the mode.
template <class Cipher>
void expect_copy_continues(Cipher original, size_t block) {
    const Bytes plain = pattern(3 * block, 9);
    Bytes a(3 * block), b(3 * block);
    // One whole block runs as CBC, then 3 bytes switch to CFB and leave the position at 3, so the
    // copy is taken with all parts of the state in use.
    original.encrypt(plain.data(), a.data(), block);
    original.encrypt(plain.data() + block, a.data() + block, 3);
    Cipher copy(original);
    // Gives b the prefix that only the original produced, so the whole buffers can be compared.
    std::copy(a.begin(), a.begin() + block + 3, b.begin());
    const size_t rest = 2 * block - 3;
    // The original runs first on purpose: if the copy shared any state with it, the copy would
    // start from an advanced position and vector and its bytes would differ. For a 16-byte block
    // the rest is 2 * 16 - 3 = 29 bytes.
    original.encrypt(plain.data() + block + 3, a.data() + block + 3, rest);
    copy.encrypt(plain.data() + block + 3, b.data() + block + 3, rest);
    EXPECT_EQ(to_hex(a), to_hex(b));
}

TEST(vorn_SymmetricCipher, CopiesCarryTheWholeState) {
    // One key and IV serve all three ciphers: Blowfish is told to use 20 of the 32 key bytes, and
    // the 8-byte-block ciphers use the front of the IV.
    const Bytes key = pattern(32, 3), iv = pattern(16, 4);
    expect_copy_continues(vorn::AES(256, key.data(), iv.data()), 16);
    expect_copy_continues(vorn::DES(key.data(), iv.data()), 8);
    expect_copy_continues(vorn::Blowfish(20, key.data(), iv.data()), 8);
}

// The static forms of AES and Blowfish share one shape.
typedef void (*StaticFn)(const void*, void*, size_t, int, const unsigned char*, unsigned char*,
                         int*);

struct StaticCase {
    const char* name;
    Kind kind;
    StaticFn enc;
    StaticFn dec;
    // The length as the static form expects it: bits for AES, bytes for Blowfish. It differs from
    // key_len, which is always bytes and sizes the key buffer.
    int key_arg;
    size_t key_len;
    size_t block;
};

// Later tests pick entries 0 (AES-128) and 2 (Blowfish) by index, so new rows belong at the end.
const StaticCase kStatics[] = {
    {"AES-128", Kind::AES, &vorn::AES::encrypt, &vorn::AES::decrypt, 128, 16, 16},
    {"AES-256", Kind::AES, &vorn::AES::encrypt, &vorn::AES::decrypt, 256, 32, 16},
    {"Blowfish", Kind::Blowfish, &vorn::Blowfish::encrypt, &vorn::Blowfish::decrypt, 16, 16, 8},
    {"Blowfish 72-byte key", Kind::Blowfish, &vorn::Blowfish::encrypt, &vorn::Blowfish::decrypt, 72,
     72, 8},
};

TEST(vorn_SymmetricCipher, StaticFormsContinueThroughTheCallersIvAndPosition) {
    for (const StaticCase& c : kStatics) {
        SCOPED_TRACE(c.name);
        const Bytes key = pattern(c.key_len, 5), iv = pattern(c.block, 6);
        // Both lengths leave a remainder, which selects CFB: the total is 21 bytes for AES and 13
        // for Blowfish.
        const size_t first = 5, total = c.block + 5;
        const Bytes plain = pattern(total, 7);

        // Pieces of 5 and block - 5 bytes sharing IV and position continue
        // one CFB stream: the first block of a single call over more.
        Bytes chain = iv, split(c.block);
        int pos = 0;
        c.enc(plain.data(), split.data(), first, c.key_arg, key.data(), chain.data(), &pos);
        EXPECT_EQ(5, pos);
        // The second piece is 11 bytes for AES and 3 for Blowfish, so it is partial too and
        // continues CFB from position 5. It fills the block, and the position wraps to 0.
        c.enc(plain.data() + first, split.data() + first, c.block - first, c.key_arg, key.data(),
              chain.data(), &pos);
        EXPECT_EQ(0, pos);
        Bytes whole(total);
        Bytes chain2 = iv;
        int pos2 = 0;
        c.enc(plain.data(), whole.data(), total, c.key_arg, key.data(), chain2.data(), &pos2);
        EXPECT_EQ(to_hex(evp(c.kind, key, iv, plain, true, true)), to_hex(whole));
        EXPECT_EQ(to_hex(Bytes(whole.begin(), whole.begin() + c.block)), to_hex(split));
        // The earlier calls changed the IV and position in place, so decryption needs the starting
        // values back.
        chain = iv;
        pos = 0;
        Bytes back(total);
        c.dec(whole.data(), back.data(), total, c.key_arg, key.data(), chain.data(), &pos);
        EXPECT_EQ(to_hex(plain), to_hex(back));

        // Whole blocks are CBC, the IV advancing across calls.
        const Bytes blocks = pattern(3 * c.block, 8);
        Bytes cbc(blocks.size());
        chain = iv;
        // One block, then two: the second call matches EVP only if the first left its last
        // ciphertext block in chain. The decryption below takes all three blocks in one call,
        // showing that CBC results do not depend on the split.
        c.enc(blocks.data(), cbc.data(), c.block, c.key_arg, key.data(), chain.data(), nullptr);
        c.enc(blocks.data() + c.block, cbc.data() + c.block, 2 * c.block, c.key_arg, key.data(),
              chain.data(), nullptr);
        EXPECT_EQ(to_hex(evp(c.kind, key, iv, blocks, false, true)), to_hex(cbc));
        chain = iv;
        Bytes cbc_back(cbc.size());
        c.dec(cbc.data(), cbc_back.data(), cbc.size(), c.key_arg, key.data(), chain.data(),
              nullptr);
        EXPECT_EQ(to_hex(blocks), to_hex(cbc_back));

        // A null position starts every call's CFB at 0; a kept one continues.
        Bytes iv_null = iv, iv_zero = iv, out_null(first), out_zero(first);
        // The second round starts from the IVs the first one left, so it also shows that both
        // forms update the IV alike. The explicit position is set to 0 anew each round, since a
        // call of 5 bytes moves it on.
        for (int round = 0; round < 2; ++round) {
            int zero = 0;
            c.enc(plain.data(), out_null.data(), first, c.key_arg, key.data(), iv_null.data(),
                  nullptr);
            c.enc(plain.data(), out_zero.data(), first, c.key_arg, key.data(), iv_zero.data(),
                  &zero);
            EXPECT_EQ(to_hex(out_zero), to_hex(out_null));
            EXPECT_EQ(to_hex(iv_zero), to_hex(iv_null));
        }
    }
}

TEST(vorn_SymmetricCipher, DesStaticFormsStartFromTheGivenIvEveryCall) {
    const Bytes key = pattern(8, 11), iv = pattern(8, 12), plain = pattern(24, 13);
    // A copy to compare with at the end, as the calls receive a pointer into iv itself.
    const Bytes iv_before = iv;
    const Bytes cbc = evp(Kind::DES, key, iv, plain, false, true);
    // The second round would give other ciphertext if the first had written its chaining block
    // back to the IV, as the AES and Blowfish forms do.
    for (int round = 0; round < 2; ++round) {
        Bytes out(plain.size());
        vorn::DES::encrypt(plain.data(), out.data(), plain.size(), key.data(), iv.data(), nullptr);
        EXPECT_EQ(to_hex(cbc), to_hex(out));
        Bytes back(plain.size());
        vorn::DES::decrypt(out.data(), back.data(), out.size(), key.data(), iv.data(), nullptr);
        EXPECT_EQ(to_hex(plain), to_hex(back));
    }
    // CFB: the position is updated, the IV is not, so a second call from
    // position 0 repeats the first.
    const Bytes cfb = evp(Kind::DES, key, iv, Bytes(plain.begin(), plain.begin() + 5), true, true);
    for (int round = 0; round < 2; ++round) {
        int pos = 0;
        Bytes out(5);
        vorn::DES::encrypt(plain.data(), out.data(), 5, key.data(), iv.data(), &pos);
        EXPECT_EQ(5, pos);
        EXPECT_EQ(to_hex(cfb), to_hex(out));
    }
    EXPECT_EQ(to_hex(iv_before), to_hex(iv));
}

// A CFB position outside the block is taken as 0 (with an ERROR line): the
// call encrypts and decrypts as from 0, in place too, stores the position it
// reached, and writes nothing past the caller's IV.
TEST(vorn_SymmetricCipher, StaticFormsTakeAPositionOutsideTheBlockAsZero) {
    // Adapters to the shared signature: the DES forms take no key length, so that argument is
    // dropped. Without captures, the lambdas convert to plain function pointers.
    const StaticFn des_enc = [](const void* in, void* out, size_t len, int,
                                const unsigned char* key, unsigned char* iv,
                                int* pos) { vorn::DES::encrypt(in, out, len, key, iv, pos); };
    const StaticFn des_dec = [](const void* in, void* out, size_t len, int,
                                const unsigned char* key, unsigned char* iv,
                                int* pos) { vorn::DES::decrypt(in, out, len, key, iv, pos); };
    const StaticCase cases[] = {
        kStatics[0], kStatics[2], {"DES", Kind::DES, des_enc, des_dec, 0, 8, 8}};
    for (const StaticCase& c : cases) {
        const Bytes key = pattern(c.key_len, 21), iv = pattern(c.block, 22);
        // Three bytes past a block force CFB and make the expected end position 3 for both block
        // sizes, provided the call really started at 0.
        const Bytes plain = pattern(c.block + 3, 23);
        const std::string name = c.kind == Kind::AES   ? "AES"
                                 : c.kind == Kind::DES ? "DES"
                                                       : "Blowfish";
        const int last = static_cast<int>(c.block) - 1;
        // The block size is the first value out of range. 1000 tells refusal from wrapping: modulo
        // 16 it would start AES at 8 and end at 11 instead of 3. The extremes catch a check that
        // overflows.
        for (int bad : {static_cast<int>(c.block), 1000, -1, -1000000, INT_MIN, INT_MAX}) {
            SCOPED_TRACE(std::string(c.name) + " position " + std::to_string(bad));
            qv_test::LogCapture log;
            // The IV alone in its allocation: a write past it is a sanitizer report.
            std::unique_ptr<unsigned char[]> chain(new unsigned char[c.block]);
            std::copy(iv.begin(), iv.end(), chain.get());
            Bytes data = plain;
            int pos = bad;
            c.enc(data.data(), data.data(), data.size(), c.key_arg, key.data(), chain.get(), &pos);
            EXPECT_EQ(to_hex(evp(c.kind, key, iv, plain, true, true)), to_hex(data));
            EXPECT_EQ(3, pos);

            // Encryption advanced the IV and replaced the position, so both are set again before
            // decrypting the same buffer in place.
            std::copy(iv.begin(), iv.end(), chain.get());
            pos = bad;
            c.dec(data.data(), data.data(), data.size(), c.key_arg, key.data(), chain.get(), &pos);
            EXPECT_EQ(to_hex(plain), to_hex(data));
            EXPECT_EQ(3, pos);
            const std::string line = name + " CFB position " + std::to_string(bad) +
                                     " outside 0 to " + std::to_string(last) + ": taken as 0";
            // One line from encrypt and one from decrypt. The capture is created anew for each
            // position, so nothing carries over from the previous value.
            EXPECT_EQ(std::vector<std::string>({line, line}), log.lines());
        }
    }
}

TEST(vorn_SymmetricCipher, WeakDesKeysWarnOnceAndStillEncrypt) {
    // The first three are weak keys, for which encrypting twice gives back the plaintext; the last
    // two are semi-weak, where a second, different key undoes the first. is_weak_key must report
    // both kinds.
    const char* weak[] = {"01 01 01 01 01 01 01 01", "FE FE FE FE FE FE FE FE",
                          "1F 1F 1F 1F 0E 0E 0E 0E", "01 FE 01 FE 01 FE 01 FE",
                          "E0 01 E0 01 F1 01 F1 01"};
    for (const char* hex : weak)
        EXPECT_TRUE(vorn::DES::is_weak_key(qv_test::from_hex(hex).data())) << hex;
    EXPECT_FALSE(vorn::DES::is_weak_key(pattern(8, 14).data()));

    const Bytes key = qv_test::from_hex(weak[0]), iv = pattern(8, 15), plain = pattern(16, 16);
    qv_test::LogCapture log;
    vorn::DES des(key.data(), iv.data());
    // Fatal, because the next check indexes the first line.
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("Key passed into DES constructor is weak and will provide inferior encryption",
              log.lines()[0]);
    Bytes out(plain.size());
    des.encrypt(plain.data(), out.data(), plain.size());
    EXPECT_EQ(to_hex(evp(Kind::DES, key, iv, plain, false, true)), to_hex(out));
    // An ordinary key adds no line. The count still being 1 also shows that encrypting with the
    // weak key did not repeat the warning.
    vorn::DES plain_key(pattern(8, 14).data(), iv.data());
    EXPECT_EQ(1u, log.lines().size());
}

TEST(vorn_SymmetricCipher, RefusedKeyLengthsProduceNothing) {
    struct Refused {
        Kind kind;
        // In bits for AES and bytes for Blowfish, as the unit text says; it is passed unchanged to
        // constructors and static forms.
        int length;
        std::string ctor_line;
        std::string unit;
    };
    // Blowfish is tried just outside both ends of its range, at 0 and 73, and with a negative
    // length.
    const Refused cases[] = {
        {Kind::AES, 100, "AES key of 100 bits refused: must be 128, 192 or 256 bits", "bits"},
        {Kind::AES, 0, "AES key of 0 bits refused: must be 128, 192 or 256 bits", "bits"},
        {Kind::AES, 512, "AES key of 512 bits refused: must be 128, 192 or 256 bits", "bits"},
        {Kind::Blowfish, 0, "Blowfish key of 0 bytes refused: must be 1 to 72 bytes", "bytes"},
        {Kind::Blowfish, 73, "Blowfish key of 73 bytes refused: must be 1 to 72 bytes", "bytes"},
        {Kind::Blowfish, -1, "Blowfish key of -1 bytes refused: must be 1 to 72 bytes", "bytes"},
    };
    // 80 key bytes exceed the longest length claimed in the table (73 bytes, or 512 bits = 64
    // bytes), so a cipher that did read the key would stay inside the buffer.
    const Bytes key = pattern(80, 17), iv = pattern(16, 18), plain = pattern(32, 19);
    for (const Refused& c : cases) {
        const std::string name = c.kind == Kind::AES ? "AES" : "Blowfish";
        SCOPED_TRACE(name + " " + std::to_string(c.length));
        const std::string tail =
            " not run: no key schedule for a key of " + std::to_string(c.length) + " " + c.unit;
        // Started before construction so that the constructor's own line is captured first.
        qv_test::LogCapture log;
        std::unique_ptr<vorn::SymmetricCipher> cipher;
        if (c.kind == Kind::AES)
            cipher.reset(new vorn::AES(c.length, key.data(), iv.data()));
        else
            cipher.reset(new vorn::Blowfish(c.length, key.data(), iv.data()));
        // A fill value that shows any write to the output, including plaintext passed through
        // unencrypted.
        const Bytes untouched(plain.size(), 0xAA);
        Bytes out = untouched;
        cipher->encrypt(plain.data(), out.data(), 16);  // whole blocks: CBC
        cipher->encrypt(plain.data(), out.data(), 5);   // CFB
        cipher->decrypt(plain.data(), out.data(), 16);
        EXPECT_EQ(to_hex(untouched), to_hex(out));

        Bytes chain = iv;
        // Not 0, so that resetting the position would be noticed as well as advancing it.
        int pos = 3;
        // Only the function pointers are taken from the table; the refused length replaces the
        // entry's own key_arg.
        const StaticCase& forms = c.kind == Kind::AES ? kStatics[0] : kStatics[2];
        forms.enc(plain.data(), out.data(), 5, c.length, key.data(), chain.data(), &pos);
        forms.dec(plain.data(), out.data(), 16, c.length, key.data(), chain.data(), &pos);
        EXPECT_EQ(to_hex(untouched), to_hex(out));
        EXPECT_EQ(to_hex(iv), to_hex(chain));
        EXPECT_EQ(3, pos);

        // In call order: the constructor, three member calls, then two static calls. Each refused
        // operation logs its own line, and the member and static forms use the same text.
        const std::vector<std::string> lines = {c.ctor_line,
                                                name + " encrypt" + tail,
                                                name + " encrypt" + tail,
                                                name + " decrypt" + tail,
                                                name + " encrypt" + tail,
                                                name + " decrypt" + tail};
        EXPECT_EQ(lines, log.lines());
    }
}

// A cipher of the caller's own, written from the interface's declaration:
// every one of its operations overrides the interface's.
class XorCipher final : public vorn::SymmetricCipher {
public:
    size_t block_size() override { return 4; }
    void encrypt(const void* in, void* out, size_t len) override { run(in, out, len); }
    void decrypt(const void* in, void* out, size_t len) override { run(in, out, len); }

private:
    // XOR with a constant undoes itself, so one routine serves both directions: 0x99 becomes 0xC3
    // and then 0x99 again. It works byte by byte, for any length, without keeping state.
    static void run(const void* in, void* out, size_t len) {
        for (size_t i = 0; i < len; ++i)
            static_cast<uint8_t*>(out)[i] = static_cast<const uint8_t*>(in)[i] ^ 0x5A;
    }
};
// Pins the exact type of the member: making block_size const or changing its return type stops the
// build here.
static_assert(std::is_same_v<decltype(&vorn::SymmetricCipher::block_size),
                             size_t (vorn::SymmetricCipher::*)()>);
// Fails to compile if the interface gains a pure virtual operation that XorCipher does not
// override.
static_assert(!std::is_abstract_v<XorCipher>);

TEST(vorn_SymmetricCipher, ACipherOfTheCallersOwnServesThroughTheInterface) {
    // Held and deleted through the interface, as a caller would do it, so the calls below go
    // through virtual dispatch.
    std::unique_ptr<vorn::SymmetricCipher> cipher(new XorCipher);
    EXPECT_EQ(cipher->block_size(), 4u);
    // Six bytes are not a multiple of the 4-byte block size, so a partial block passes through the
    // interface too.
    const Bytes plain = pattern(6, 9);
    Bytes sealed(6), back(6);
    cipher->encrypt(plain.data(), sealed.data(), sealed.size());
    cipher->decrypt(sealed.data(), back.data(), back.size());
    // Without this check, a cipher that merely copied its input would pass the round trip.
    EXPECT_NE(to_hex(plain), to_hex(sealed));
    EXPECT_EQ(to_hex(plain), to_hex(back));
}

}  // namespace
