// AES, SHA-256 and random bytes for the loopback feed peer, on OpenSSL's EVP.
#include "feed_peer/PeerCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace feed_peer {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Returns -1 for anything that is not a hex digit, which from_hex turns into a failure.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Writes a fresh random IV into iv on each call with a 32-byte key; the caller has to pass it on,
// since decryption needs the same one. Any other key size gives nullopt and leaves iv alone.
std::optional<Bytes> aes256cbc_encrypt(const Bytes& key, const std::string& plain, Bytes& iv) {
    if (key.size() != 32) return std::nullopt;
    iv = random_bytes(16);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        return std::nullopt;
    // CBC padding adds 1 to 16 bytes, so 5 bytes become 16 and 16 become 32. The final call writes
    // its block after the n bytes already produced.
    Bytes out(plain.size() + 16);
    int n = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Besides wrong key or IV sizes, nullopt also covers ciphertext that is not whole blocks or whose
// padding does not check out.
std::optional<std::string> aes256cbc_decrypt(const Bytes& key, const Bytes& iv,
                                             const Bytes& cipher) {
    if (key.size() != 32 || iv.size() != 16) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        return std::nullopt;
    // OpenSSL may ask for a block more room than the input; the string is cut to the real length
    // at the end.
    std::string out(cipher.size() + 16, '\0');
    int n = 0, tail = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptUpdate(ctx.get(), dst, &n, cipher.data(), static_cast<int>(cipher.size())) !=
            1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + n, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Throws on failure, so a caller never gets a partly filled digest.
Bytes sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != 32)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

// Throws if the generator fails, so the zero-filled buffer is never handed out as random. For n of
// 0 the result is empty.
Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return out;
}

// Two lowercase digits per byte, high half first, so the byte 10 becomes "0a".
std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// Takes digits in either case: "a3" gives 10 << 4 | 3, which is 163. An odd length or a foreign
// character gives nullopt, while empty text gives an empty result.
std::optional<Bytes> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace feed_peer
