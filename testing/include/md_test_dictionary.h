// A small field dictionary for the message-library tests: one field of every
// value type, a few of the types without typed accessors (SHORT, UINT), and
// a fractional price triple. TestDictionary writes it as "field_map.txt" in
// a temporary directory and points CONFIG_PATH there for its lifetime; make
// one before the first dictionary use of the test process.
#pragma once

#include <optional>
#include <string>

#include "MD/MD_Types.h"
#include "qv_test_util.h"

namespace md_test {

using FieldID = MD::FIELDS::FieldID;

// Field ids of the standard test dictionary.
inline constexpr FieldID F_CHAR = 1;
inline constexpr FieldID F_INT = 10;
inline constexpr FieldID F_STRING = 12;
inline constexpr FieldID F_INT64 = 13;
inline constexpr FieldID F_FLOAT = 14;
inline constexpr FieldID F_DOUBLE = 15;
inline constexpr FieldID F_BUFFER = 16;
inline constexpr FieldID F_DATETIME = 17;
inline constexpr FieldID F_EPOCH = 18;
inline constexpr FieldID F_SHORT = 19;
inline constexpr FieldID F_UINT = 20;
inline constexpr FieldID F_BID = 22;  // DOUBLE
inline constexpr FieldID F_ASK = 23;  // DOUBLE
inline constexpr FieldID F_PX_WHOLE = 30;
inline constexpr FieldID F_PX_NUM = 31;
inline constexpr FieldID F_PX_DENOM = 32;
inline constexpr FieldID F_VOLUME = 40;  // INT
// Not in the dictionary.
inline constexpr FieldID F_UNKNOWN = 999;

inline const char* standard_dictionary_text() {
    return "TEST_CHAR 1 CHAR\n"
           "TEST_INT 10 INT\n"
           "TEST_STRING 12 STRING\n"
           "TEST_INT64 13 INT64\n"
           "TEST_FLOAT 14 FLOAT\n"
           "TEST_DOUBLE 15 DOUBLE\n"
           "TEST_BUFFER 16 BUFFER\n"
           "TEST_DATETIME 17 DATETIME\n"
           "TEST_EPOCH 18 EPOCH_NSEC\n"
           "TEST_SHORT 19 SHORT\n"
           "TEST_UINT 20 UINT\n"
           "BID 22 DOUBLE\n"
           "ASK 23 DOUBLE\n"
           "PX_WHOLE 30 INT\n"
           "PX_NUM 31 INT\n"
           "PX_DENOM 32 INT\n"
           "VOLUME 40 INT\n";
}

// Writes the standard dictionary (plus `extra` lines, "NAME id TYPE") and
// sets CONFIG_PATH to its directory while the object lives.
class TestDictionary {
public:
    explicit TestDictionary(const std::string& extra = std::string())
        : m_env("CONFIG_PATH", m_dir.str()) {
        m_dir.write("field_map.txt", std::string(standard_dictionary_text()) + extra);
    }
    const qv_test::TempDir& dir() const { return m_dir; }

private:
    qv_test::TempDir m_dir;
    qv_test::ScopedEnv m_env;
};

}  // namespace md_test
