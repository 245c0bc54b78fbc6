// MD_EpochNS: the value of an EPOCH_NSEC field, nanoseconds since
// 1970-01-01 00:00 UTC in one unsigned 64-bit word. A plain value type with
// no shared state; any thread may use its own copies.
#pragma once

#include <cstdint>

namespace MD {

struct MD_EpochNS {
    uint64_t epoch_ns = 0;

    void set_s(uint64_t s) { epoch_ns = s * 1000000000ULL; }
    void set_ms(uint64_t ms) { epoch_ns = ms * 1000000ULL; }
    void set_us(uint64_t us) { epoch_ns = us * 1000ULL; }
    void set(uint64_t ns) { epoch_ns = ns; }

    // Whole units; the remainder is dropped.
    uint64_t get_s() const { return epoch_ns / 1000000000ULL; }
    uint64_t get_ms() const { return epoch_ns / 1000000ULL; }
    uint64_t get_us() const { return epoch_ns / 1000ULL; }
    uint64_t get() const { return epoch_ns; }

    bool operator==(const MD_EpochNS& o) const { return epoch_ns == o.epoch_ns; }
    bool operator!=(const MD_EpochNS& o) const { return epoch_ns != o.epoch_ns; }
    bool operator<(const MD_EpochNS& o) const { return epoch_ns < o.epoch_ns; }
    bool operator<=(const MD_EpochNS& o) const { return epoch_ns <= o.epoch_ns; }
    bool operator>(const MD_EpochNS& o) const { return epoch_ns > o.epoch_ns; }
    bool operator>=(const MD_EpochNS& o) const { return epoch_ns >= o.epoch_ns; }
};

}  // namespace MD
