// Session cipher (see EncryptionWrapper.h): AES-256-CBC through OpenSSL EVP
// with one cipher context per call, so calls share nothing but the key.
#include "EncryptionWrapper.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace qdx {

namespace {

// Frees the context on every early return, which lets encrypt and decrypt leave at any failing
// step without cleanup code.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
typedef std::unique_ptr<EVP_CIPHER_CTX, CtxFree> CtxPtr;

const char EMPTY_KEY_TEXT[] = "EMPTY SHARED KEY";

// Returns 0 to 15 for a digit of either case. The -1 for other characters is what makes
// hex_to_bytes stop reading.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

unsigned long EncryptionWrapper::get_error(std::string& error) const {
    // Takes the entry off the calling thread's queue, so threads sharing one wrapper do not pick
    // up each other's errors.
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        error = text;
    }
    return code;
}

unsigned long EncryptionWrapper::step_failed(const char* step, std::string& error) const {
    const unsigned long code = get_error(error);
    if (code != 0) return code;
    // Some OpenSSL failures queue nothing; a 0 here would read as success.
    error = std::string(step) + " failed";
    return 1;
}

unsigned long EncryptionWrapper::check_key(std::string& error) const {
    if (m_shared_key.empty()) {
        error = EMPTY_KEY_TEXT;
        return 1;
    }
    // EVP_EncryptInit_ex and EVP_DecryptInit_ex get the key as a bare pointer and read 32 bytes
    // from it, so a shorter vector would be read past its end. This check has to come before
    // either call.
    if (m_shared_key.size() != KEY_SIZE) {
        error = "SHARED KEY IS NOT " + std::to_string(KEY_SIZE) + " BYTES";
        return 1;
    }
    return 0;
}

unsigned long EncryptionWrapper::encrypt(const std::string& plain, data_type& cipher,
                                         key_type& iv_out, std::string& error) const {
    if (const unsigned long rc = check_key(error)) return rc;
    const int n = static_cast<int>(plain.size());
    // EVP takes lengths as int. The limit keeps the text and the padding added to it, at most 16
    // bytes, within that range. n is not used before this check.
    if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) {
        error = "PLAIN TEXT TOO LONG";
        return 1;
    }
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return step_failed("EVP_CIPHER_CTX_new", error);
    const EVP_CIPHER* aes = EVP_aes_256_cbc();
    // The IV is built in a local vector of 16 bytes, so iv_out stays as it was if a later step
    // fails.
    key_type iv(static_cast<std::size_t>(EVP_CIPHER_iv_length(aes)));
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
        return step_failed("RAND_bytes", error);
    if (EVP_EncryptInit_ex(ctx.get(), aes, nullptr, m_shared_key.data(), iv.data()) != 1)
        return step_failed("EVP_EncryptInit_ex", error);
    const int block = EVP_CIPHER_CTX_block_size(ctx.get());
    // PKCS#7 adds 1 to 16 bytes, so a full block is added even when the text already fills its
    // last one. With block 16, n = 0 gives 16, n = 15 gives 16, n = 16 gives 32 and n = 17 gives
    // 32.
    data_type out(static_cast<std::size_t>(block) * (1 + static_cast<std::size_t>(n / block)));
    int written = 0;
    // Writes whole blocks only and keeps the remainder in the context. For n = 17 written becomes
    // 16, and the last byte waits for EVP_EncryptFinal_ex.
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &written,
                          reinterpret_cast<const unsigned char*>(plain.data()), n) != 1)
        return step_failed("EVP_EncryptUpdate", error);
    int last = 0;
    // Pads what is left and writes it straight after the earlier blocks. For n = 17 that is 16
    // more bytes, 32 in total, which fills out exactly.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1)
        return step_failed("EVP_EncryptFinal_ex", error);
    out.resize(static_cast<std::size_t>(written + last));
    // The outputs change only here, after the last step that can fail, so a caller never gets a
    // ciphertext without its IV.
    cipher.swap(out);
    iv_out.swap(iv);
    return 0;
}

unsigned long EncryptionWrapper::decrypt(const data_type& cipher, const key_type& iv,
                                         std::string& plain, std::string& error) const {
    if (const unsigned long rc = check_key(error)) return rc;
    // The IV comes from a server frame: its first 16 bytes are the IV; a
    // shorter one is refused rather than read past its end.
    if (iv.size() < IV_SIZE) {
        error = "IV IS SHORTER THAN " + std::to_string(IV_SIZE) + " BYTES";
        return 1;
    }
    // Keeps the size valid as the int that EVP_DecryptUpdate takes.
    if (cipher.size() > static_cast<std::size_t>(INT32_MAX) - 64) {
        error = "CIPHER TEXT TOO LONG";
        return 1;
    }
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return step_failed("EVP_CIPHER_CTX_new", error);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, m_shared_key.data(), iv.data()) !=
        1)
        return step_failed("EVP_DecryptInit_ex", error);
    // EVP_DecryptUpdate may write up to one block more than its input.
    const int block = EVP_CIPHER_CTX_block_size(ctx.get());
    data_type out(cipher.size() + static_cast<std::size_t>(block));
    int written = 0;
    // With padding on, the last full block is held back, since only the final call can tell
    // padding from text. For 32 bytes of input this writes 16.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, cipher.data(),
                          static_cast<int>(cipher.size())) != 1)
        return step_failed("EVP_DecryptUpdate", error);
    int last = 0;
    // Checks and strips the padding. It fails when the input is empty, is not a multiple of 16
    // bytes, or ends in malformed padding, as a wrong key usually produces.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &last) != 1)
        return step_failed("EVP_DecryptFinal_ex", error);
    // plain is first touched here, so text from a decryption that failed half-way is never handed
    // out. The padding is not counted in written + last.
    plain.assign(reinterpret_cast<const char*>(out.data()),
                 static_cast<std::size_t>(written + last));
    return 0;
}

EncryptionWrapper::data_type EncryptionWrapper::hex_to_bytes(const std::string& hex) {
    // Reading stops at the first character that is no hex digit: its pair
    // keeps the digits before it, every later pair is 0.
    data_type out;
    out.reserve(hex.size() / 2);
    bool stopped = false;
    // Writing the bound as i + 1 avoids size() - 1, which would wrap round for an empty string. It
    // also drops an unpaired last digit: "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned value = 0;
        // Once stopped is set this loop no longer runs, but each later pair still adds a byte, so
        // the length stays hex.size() / 2. "1g2233" gives 01 00 00: the 1 is kept as the value 1,
        // not 0x10.
        for (std::size_t k = i; k < i + 2 && !stopped; ++k) {
            const int d = hex_digit(hex[k]);
            if (d < 0)
                stopped = true;
            else
                value = value * 16 + static_cast<unsigned>(d);
        }
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

std::string EncryptionWrapper::bytes_to_hex(const data_type& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: 0xab gives 'a' from 0xab >> 4 = 10, then 'b' from 0xab & 15 = 11.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace qdx
