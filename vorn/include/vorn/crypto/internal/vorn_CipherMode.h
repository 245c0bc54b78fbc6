// vorn_CipherMode: what the legacy block ciphers share: the rule that turns a
// stream from CBC to CFB, the static forms' CFB position, and the lines that report a refused key
// length. For the crypto sources only; any thread, no state.
#pragma once

#include <cstddef>

namespace vorn {
namespace Detail {

// True when this call runs CFB: the stream already does, or `len` is not a
// whole number of blocks (which switches it for good).
bool cipher_stream_call(bool* stream_mode, size_t len, size_t block_size);

// The CFB position a static call runs from: `ivec_ctx`, or `start` (0) when
// null. A position outside 0 to block_size - 1 would make OpenSSL index past
// the caller's IV: it is logged ("AES CFB position 1000 outside 0 to 15:
// taken as 0") and set to 0, so the call still runs and stores its position.
int* cipher_position(const char* cipher, int* ivec_ctx, int* start, size_t block_size);

// The constructor's ERROR line for a key length it cannot schedule, e.g.
// "AES key of 100 bits refused: must be 128, 192 or 256 bits".
void cipher_key_refused(const char* cipher, int length, const char* unit, const char* allowed);

// The ERROR line of an encrypt or decrypt that produces nothing because the
// key length was refused, e.g. "AES encrypt not run: no key schedule for a
// key of 100 bits".
void cipher_call_refused(const char* cipher, bool enc, int length, const char* unit);

}  // namespace Detail
}  // namespace vorn
