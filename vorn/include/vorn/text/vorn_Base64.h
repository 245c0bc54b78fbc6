// vorn_Base64: base64 (standard alphabet, '=' padding) with optional CRLF
// line breaks every 76 characters. Stateless and reentrant; works only on the
// caller's buffers and never touches anything else.
#pragma once

#include <cstddef>

namespace vorn {

// Output length of base64_encode: 4 × ⌈src_len / 3⌉, plus 2 for each line
// break; 0 for an empty input.
size_t base64_encode_size(size_t src_len, bool insertNewLines);

// Encodes `size` bytes into `dest` (base64_encode_size bytes, no terminator
// written); returns the number of bytes written.
size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines);

// Decodes `size` bytes of text into `dest`, skipping characters outside the
// alphabet; returns the number of bytes produced, 0 on failure (logged at
// WARN). `dest` needs 3 bytes for every 4 text characters, a partial group of
// characters counting as a whole one: 3 × ⌈size / 4⌉.
size_t base64_decode(void* dest, const void* src, size_t size);

}  // namespace vorn
