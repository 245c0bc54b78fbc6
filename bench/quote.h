// The benchmarks' quote: a typical 20-field message (ten INT, eight DOUBLE, a
// short STRING, a DATETIME), its dictionary, its values as a plain struct, and
// how the message library builds and reads it. Shared by the message
// benchmark and the side-by-side comparison so that both time the same
// message.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "MD/MD_Message.h"

namespace quote {

typedef MD::FIELDS::FieldID FieldID;

constexpr int kFields = 20;
constexpr int kInts = 10;
constexpr int kDoubles = 8;
constexpr FieldID kFirstInt = 100;
constexpr FieldID kFirstDouble = 110;
constexpr FieldID kSymbol = 118;
constexpr FieldID kTime = 119;

// Writes the quote dictionary to a temporary directory and points
// CONFIG_PATH there, once, before the dictionary is first used.
inline void setup_dictionary() {
    static const bool done = [] {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("qv_quote_bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "field_map.txt")
            << "Q_BID_SIZE 100 INT\nQ_ASK_SIZE 101 INT\nQ_LAST_SIZE 102 INT\nQ_VOLUME 103 INT\n"
               "Q_TRADES 104 INT\nQ_BID_EXCH 105 INT\nQ_ASK_EXCH 106 INT\nQ_SEQ 107 INT\n"
               "Q_STATUS 108 INT\nQ_COND 109 INT\n"
               "Q_BID 110 DOUBLE\nQ_ASK 111 DOUBLE\nQ_LAST 112 DOUBLE\nQ_OPEN 113 DOUBLE\n"
               "Q_HIGH 114 DOUBLE\nQ_LOW 115 DOUBLE\nQ_CLOSE 116 DOUBLE\nQ_VWAP 117 DOUBLE\n"
               "Q_SYMBOL 118 STRING\nQ_TIME 119 DATETIME\n";
        ::setenv("CONFIG_PATH", dir.c_str(), 1);
        MD::MD_FieldMap::instance();
        std::filesystem::remove_all(dir);
        return true;
    }();
    (void)done;
}

// Every value of one quote; the symbol points into the decoded buffer (or a
// literal when built), as a reader would see it.
struct Values {
    int32_t ints[kInts];
    double doubles[kDoubles];
    const char* symbol;
    size_t symbol_size;
    int32_t date;
    int32_t time;
    int16_t gmt_offset;

    bool operator==(const Values& o) const {
        return std::memcmp(ints, o.ints, sizeof ints) == 0 &&
               std::memcmp(doubles, o.doubles, sizeof doubles) == 0 &&
               symbol_size == o.symbol_size &&
               (symbol_size == 0 || std::memcmp(symbol, o.symbol, symbol_size) == 0) &&
               date == o.date && time == o.time && gmt_offset == o.gmt_offset;
    }
    bool operator!=(const Values& o) const { return !(*this == o); }
};

// The quote with sequence number `seq`. Sizes up to 100000: the compact
// encoding sees 1-, 2- and 4-byte integers.
inline Values values(int seq) {
    Values v;
    for (int i = 0; i < kInts; ++i) v.ints[i] = seq * 977 + (kFirstInt + i) * 131;
    for (int i = 0; i < kDoubles; ++i) v.doubles[i] = 100.25 + (kFirstDouble + i) + seq * 0.01;
    v.symbol = "ABCD.N";
    v.symbol_size = 6;
    v.date = 20240614;
    v.time = 93000123;
    v.gmt_offset = -240;
    return v;
}

inline void build(MD::MD_Message& m, const Values& v) {
    for (int i = 0; i < kInts; ++i) m.addInt(kFirstInt + i, v.ints[i]);
    for (int i = 0; i < kDoubles; ++i) m.addDouble(kFirstDouble + i, v.doubles[i]);
    m.addString(kSymbol, MD::MD_Message::String{v.symbol, static_cast<uint16_t>(v.symbol_size)});
    m.addDateTime(kTime, MD::MD_DateTime(v.date, v.time, v.gmt_offset));
}

inline void build(MD::MD_Message& m, int seq) { build(m, values(seq)); }

// Reads every field; a field that is missing leaves its value zero.
inline Values read(const MD::MD_Message& m) {
    Values v{};
    for (int i = 0; i < kInts; ++i) m.getInt(kFirstInt + i, v.ints[i]);
    for (int i = 0; i < kDoubles; ++i) m.getDouble(kFirstDouble + i, v.doubles[i]);
    MD::MD_Message::String s{nullptr, 0};
    if (m.getString(kSymbol, s)) {
        v.symbol = s.ptr;
        v.symbol_size = s.size;
    }
    MD::MD_DateTime dt;
    if (m.getDateTime(kTime, dt)) {
        v.date = dt.date();
        v.time = dt.time();
        v.gmt_offset = dt.exch_gmt_offset();
    }
    return v;
}

// A checksum of every field, for benchmarks that only need the reads done.
inline int64_t sum(const Values& v) {
    int64_t s = 0;
    for (int32_t i : v.ints) s += i;
    for (double d : v.doubles) s += static_cast<int64_t>(d);
    return s + static_cast<int64_t>(v.symbol_size) + v.date;
}

}  // namespace quote
