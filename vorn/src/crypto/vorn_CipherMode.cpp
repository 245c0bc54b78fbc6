// vorn_CipherMode: the CBC-to-CFB rule, the static forms' CFB position and
// the refused-key lines shared by the legacy block ciphers. Any thread; no state; touches only the
// flag it is given.
#include "vorn/crypto/internal/vorn_CipherMode.h"

#include "vorn/log/vorn_Logger.h"

namespace vorn {
namespace Detail {

bool cipher_stream_call(bool* stream_mode, size_t len, size_t block_size) {
    if (!*stream_mode && len % block_size == 0) return false;
    *stream_mode = true;
    return true;
}

int* cipher_position(const char* cipher, int* ivec_ctx, int* start, size_t block_size) {
    *start = 0;
    if (!ivec_ctx) return start;
    if (*ivec_ctx < 0 || static_cast<size_t>(*ivec_ctx) >= block_size) {
        VORN_ERROR(cipher << " CFB position " << *ivec_ctx << " outside 0 to " << block_size - 1
                          << ": taken as 0");
        *ivec_ctx = 0;
    }
    return ivec_ctx;
}

void cipher_key_refused(const char* cipher, int length, const char* unit, const char* allowed) {
    VORN_ERROR(cipher << " key of " << length << ' ' << unit << " refused: must be " << allowed);
}

void cipher_call_refused(const char* cipher, bool enc, int length, const char* unit) {
    VORN_ERROR(cipher << (enc ? " encrypt" : " decrypt")
                      << " not run: no key schedule for a key of " << length << ' ' << unit);
}

}  // namespace Detail
}  // namespace vorn
