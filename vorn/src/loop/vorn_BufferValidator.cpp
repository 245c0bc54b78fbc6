// vorn_BufferValidator: building and checking self-checking frames. Touches
// its own frame, the caller's bytes and, for random frames, the C library's
// generator (seeded once per process); logs failed checks at ERROR.
#include "vorn/loop/vorn_BufferValidator.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "ByteCoding.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

size_t BufferValidator::MaxBufferSize = 8192;

namespace {

const unsigned char preamble[4] = {'Q', 'e', 'l', 'v'};
const size_t FRAME_OVERHEAD = BufferValidator::HEADER_SIZE + BufferValidator::TRAILER_SIZE;

const int FRAME_VALID = 0;
const int BAD_MAGIC = 1;
const int BAD_LENGTH = 2;
const int BAD_CHECKSUM = 3;

// Checks a frame of n bytes (n may be 0): the header is read only when the
// bytes hold it, so a short frame fails on its magic or its length.
int check_frame(const unsigned char* p, size_t n) {
    if (n < sizeof(preamble) || std::memcmp(p, preamble, sizeof(preamble)) != 0) return BAD_MAGIC;
    if (n < FRAME_OVERHEAD) return BAD_LENGTH;
    const uint32_t length = detail::load_be<4>(p + 4);
    if (n != static_cast<uint64_t>(length) + FRAME_OVERHEAD) return BAD_LENGTH;
    const uint32_t stored = detail::load_be<4>(p + BufferValidator::HEADER_SIZE + length);
    if (stored != BufferValidator::checksum(p + BufferValidator::HEADER_SIZE, length))
        return BAD_CHECKSUM;
    return FRAME_VALID;
}

// rand() scaled to [0, range).
size_t scaled_rand(size_t range) {
    return static_cast<size_t>(static_cast<double>(std::rand()) * static_cast<double>(range) /
                               2147483648.0);
}

}  // namespace

uint32_t BufferValidator::checksum(const void* payload, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(payload);
    uint64_t h = 0;
    for (size_t i = 0; i < size; ++i) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return static_cast<uint32_t>(h);
}

BufferValidator::BufferValidator() : _buf_ptr(nullptr), _buffer_size(0) {}

BufferValidator::BufferValidator(const void* buff, size_t size)
    : _buf_ptr(nullptr), _buffer_size(0) {
    _init(buff, size);
}

BufferValidator::BufferValidator(size_t size) : _buf_ptr(nullptr), _buffer_size(0) {
    static bool s_seeded = false;
    if (!s_seeded) {
        s_seeded = true;
        std::srand(static_cast<unsigned>(std::time(nullptr)));
    }
    if (size == 0) size = 1 + scaled_rand(MaxBufferSize);
    std::unique_ptr<unsigned char[]> payload(new unsigned char[size]);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(scaled_rand(256));
    _init(payload.get(), size);
}

BufferValidator::~BufferValidator() { delete[] _buf_ptr; }

void BufferValidator::_init(const void* buff, size_t size) {
    unsigned char* frame = new unsigned char[size + FRAME_OVERHEAD];
    std::memcpy(frame, preamble, sizeof(preamble));
    detail::store_be<4>(frame + 4, static_cast<uint32_t>(size));
    if (size != 0) std::memcpy(frame + HEADER_SIZE, buff, size);
    detail::store_be<4>(frame + HEADER_SIZE + size, checksum(buff, size));
    _buf_ptr = frame;
    _buffer_size = size + FRAME_OVERHEAD;
}

const unsigned char* BufferValidator::data() const {
    return _buffer_size != 0 ? _buf_ptr + HEADER_SIZE : nullptr;
}

size_t BufferValidator::size() const {
    return _buffer_size != 0 ? detail::load_be<4>(_buf_ptr + 4) : 0;
}

int BufferValidator::_validate() const {
    if (_buf_ptr == nullptr || _buffer_size == 0) return FRAME_VALID;
    return check_frame(_buf_ptr, _buffer_size);
}

bool BufferValidator::deserialize(const void* from, size_t size) {
    // No bytes make an empty validator, valid and holding no frame; any
    // other received frame is checked in full, so a short one is refused.
    if (size == 0) {
        delete[] _buf_ptr;
        _buf_ptr = nullptr;
        _buffer_size = 0;
        return true;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(from);
    const int code = check_frame(bytes, size);
    if (code != FRAME_VALID) {
        VORN_ERROR("Deserialization failed to validate, error=" << code);
        return false;
    }
    unsigned char* frame = new unsigned char[size];
    std::memcpy(frame, bytes, size);
    delete[] _buf_ptr;
    _buf_ptr = frame;
    _buffer_size = size;
    return true;
}

bool BufferValidator::is_valid() const {
    const int code = _validate();
    if (code == FRAME_VALID) return true;
    VORN_ERROR("Validation failed error=" << code << " " << *this);
    return false;
}

std::ostream& operator<<(std::ostream& os, const BufferValidator& bv) {
    return os << "BufferValidator:\n" << hex_dump(bv._buf_ptr, bv._buffer_size, 0, 0xFFFFFFFFu, "");
}

}  // namespace vorn
