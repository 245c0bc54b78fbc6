// Packing, unpacking, 8-byte form and printed form of MD_DateTime. Pure
// functions of their arguments; safe from any thread. The constructor ends
// the process on an unpackable year, so it must not be given untrusted dates
// where that is not acceptable.
#include "MD/MD_DateTime.h"

#include <cstdlib>
#include <iostream>

#include "ByteCoding.h"

namespace MD {

namespace {
constexpr int kMinYear = 1900;
constexpr int kMaxYear = 2155;

constexpr unsigned kDayShift = 28;
constexpr unsigned kMonthShift = 33;
constexpr unsigned kYearShift = 37;
constexpr unsigned kOffsetShift = 45;
constexpr uint64_t kTimeMask = 0xFFFFFFFULL;  // 28 bits
}  // namespace

MD_DateTime::MD_DateTime(int date, int time, short exch_gmt_offset) {
    const int year = date / 10000;
    const int month = (date / 100) % 100;
    const int day = date % 100;
    // Unsigned arithmetic keeps the masks and shifts defined for any input.
    m_packed =
        (static_cast<uint64_t>(static_cast<uint32_t>(time)) & kTimeMask) |
        ((static_cast<uint64_t>(static_cast<uint32_t>(day)) & 0x1F) << kDayShift) |
        ((static_cast<uint64_t>(static_cast<uint32_t>(month)) & 0xF) << kMonthShift) |
        ((static_cast<uint64_t>(static_cast<uint32_t>(year - kMinYear)) & 0xFF) << kYearShift) |
        (static_cast<uint64_t>(static_cast<int64_t>(exch_gmt_offset)) << kOffsetShift);
    if (year < kMinYear || year > kMaxYear) {
        std::cerr << "Invalid year. Must be between " << kMinYear << " and " << kMaxYear
                  << std::endl;
        std::exit(1);
    }
}

int MD_DateTime::date() const {
    const int year = static_cast<int>((m_packed >> kYearShift) & 0xFF);
    const int month = static_cast<int>((m_packed >> kMonthShift) & 0xF);
    const int day = static_cast<int>((m_packed >> kDayShift) & 0x1F);
    return (kMinYear + year) * 10000 + month * 100 + day;
}

int MD_DateTime::time() const { return static_cast<int>(m_packed & kTimeMask); }

short MD_DateTime::exch_gmt_offset() const {
    // The low 16 bits of the sign-extended field are the offset itself.
    return static_cast<short>(static_cast<uint16_t>(m_packed >> kOffsetShift));
}

void MD_DateTime::serialize(char* dst, const MD_DateTime& src) {
    vorn::detail::store_le<8>(dst, src.m_packed);
}

void MD_DateTime::deserialize(MD_DateTime& dst, const char* src) {
    dst.m_packed = vorn::detail::load_le<8>(src);
}

std::ostream& operator<<(std::ostream& os, const MD_DateTime& dt) {
    return os << dt.date() << ' ' << dt.time() << " (" << dt.exch_gmt_offset() << ')';
}

}  // namespace MD
