// Basic types of the message library: the field id and compact number, the
// type codes with their fixed encoded sizes, and one entry of the type table.
// Constants only; usable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "MD/MD_Protocols.h"

namespace MD {

namespace FIELDS {
typedef uint16_t FieldID;
// Number of records a dictionary load had offered for insertion before this one.
typedef uint16_t CompactID;
}  // namespace FIELDS

namespace DATATYPES {

typedef uint8_t TypeID;

// Every type code once: X(Name, Code, Size), Size the fixed encoded size,
// 0 when the length travels with the value or the type is not encoded by
// size at all. The codes run from 0 without a gap: tables are indexed by code.
#define MD_TYPE_CODES(X) \
    X(RAW, 0, 0)         \
    X(CHAR, 1, 1)        \
    X(INT, 2, 4)         \
    X(SHORT, 3, 2)       \
    X(FLOAT, 4, 4)       \
    X(DOUBLE, 5, 8)      \
    X(STRING, 6, 0)      \
    X(VECTOR, 7, 0)      \
    X(MSG_T, 8, 0)       \
    X(DATE, 9, 4)        \
    X(TIME, 10, 4)       \
    X(FRACTION, 11, 12)  \
    X(CHILD_MSG, 12, 0)  \
    X(FOLDED_INT, 13, 0) \
    X(BUFFER, 14, 0)     \
    X(OPTI_PRICE, 15, 4) \
    X(UINT, 16, 4)       \
    X(LONG_INT, 17, 4)   \
    X(ULONG_INT, 18, 4)  \
    X(INT64, 19, 8)      \
    X(DATETIME, 20, 8)   \
    X(PRICE, 21, 0)      \
    X(EPOCH_NSEC, 22, 8)

#define MD_DETAIL_TYPE_CONSTANT(Name, Code, Size) inline constexpr TypeID Name = Code;
#define MD_DETAIL_TYPE_COUNT(Name, Code, Size) +1
#define MD_DETAIL_TYPE_CODE(Name, Code, Size) Code,
#define MD_DETAIL_TYPE_SIZE(Name, Code, Size) Size,
#define MD_DETAIL_TYPE_NAME(Name, Code, Size) #Name,

MD_TYPE_CODES(MD_DETAIL_TYPE_CONSTANT)

inline constexpr TypeID NUM_TYPES = 0 MD_TYPE_CODES(MD_DETAIL_TYPE_COUNT);

// Fixed encoded size per type code.
inline constexpr uint8_t length[NUM_TYPES] = {MD_TYPE_CODES(MD_DETAIL_TYPE_SIZE)};

namespace detail {
inline constexpr TypeID type_codes[NUM_TYPES] = {MD_TYPE_CODES(MD_DETAIL_TYPE_CODE)};
constexpr bool type_codes_run_from_zero() {
    for (TypeID i = 0; i < NUM_TYPES; ++i)
        if (type_codes[i] != i) return false;
    return true;
}
static_assert(type_codes_run_from_zero(), "type codes are table indexes: 0, 1, 2, ...");
}  // namespace detail

// One entry of the type table.
struct type_rec {
    TypeID id;
    std::string name;
    uint8_t size;
};

}  // namespace DATATYPES
}  // namespace MD
