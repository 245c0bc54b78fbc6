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

inline constexpr TypeID RAW = 0;
inline constexpr TypeID CHAR = 1;
inline constexpr TypeID INT = 2;
inline constexpr TypeID SHORT = 3;
inline constexpr TypeID FLOAT = 4;
inline constexpr TypeID DOUBLE = 5;
inline constexpr TypeID STRING = 6;
inline constexpr TypeID VECTOR = 7;
inline constexpr TypeID MSG_T = 8;
inline constexpr TypeID DATE = 9;
inline constexpr TypeID TIME = 10;
inline constexpr TypeID FRACTION = 11;
inline constexpr TypeID CHILD_MSG = 12;
inline constexpr TypeID FOLDED_INT = 13;
inline constexpr TypeID BUFFER = 14;
inline constexpr TypeID OPTI_PRICE = 15;
inline constexpr TypeID UINT = 16;
inline constexpr TypeID LONG_INT = 17;
inline constexpr TypeID ULONG_INT = 18;
inline constexpr TypeID INT64 = 19;
inline constexpr TypeID DATETIME = 20;
inline constexpr TypeID PRICE = 21;
inline constexpr TypeID EPOCH_NSEC = 22;

inline constexpr TypeID NUM_TYPES = 23;

// Fixed encoded size per type code; 0 when the length travels with the value
// or the type is not encoded by size at all.
inline constexpr uint8_t length[NUM_TYPES] = {
    0,   // RAW
    1,   // CHAR
    4,   // INT
    2,   // SHORT
    4,   // FLOAT
    8,   // DOUBLE
    0,   // STRING
    0,   // VECTOR
    0,   // MSG_T
    4,   // DATE
    4,   // TIME
    12,  // FRACTION
    0,   // CHILD_MSG
    0,   // FOLDED_INT
    0,   // BUFFER
    4,   // OPTI_PRICE
    4,   // UINT
    4,   // LONG_INT
    4,   // ULONG_INT
    8,   // INT64
    8,   // DATETIME
    0,   // PRICE
    8,   // EPOCH_NSEC
};

// One entry of the type table.
struct type_rec {
    TypeID id;
    std::string name;
    uint8_t size;
};

}  // namespace DATATYPES
}  // namespace MD
