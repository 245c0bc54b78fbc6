// MD_DateTime: the value of a DATETIME field, a calendar date, a time of day
// and an exchange offset from GMT packed into one 64-bit word:
//   bits 0-27  time (not interpreted)      bits 33-36 month (modulo 16)
//   bits 28-32 day of month (modulo 32)    bits 37-44 year - 1900
//   bits 45-63 exchange GMT offset, a signed 16-bit value sign-extended
// A plain value type with no shared state; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace MD {

class MD_DateTime {
public:
    // The zero word: date 19000000, time 0, offset 0.
    MD_DateTime() = default;
    // `date` is YYYYMMDD. Month and day are stored unchecked; a year outside
    // 1900..2155 cannot be packed and ends the process with status 1.
    MD_DateTime(int date, int time, short exch_gmt_offset);

    int date() const;
    int time() const;
    short exch_gmt_offset() const;

    // The 8-byte form: m_packed, least significant byte first.
    static void serialize(char* dst, const MD_DateTime& src);
    static void deserialize(MD_DateTime& dst, const char* src);

    uint64_t m_packed = 0;
};

// "YYYYMMDD time (offset)", e.g. "20200131 93000000 (-300)".
std::ostream& operator<<(std::ostream& os, const MD_DateTime& dt);

}  // namespace MD
