// One field of every value type on the standard test dictionary
// (md_test_dictionary.h): add them to a message, and check that a message
// holds exactly these values. For the message-library tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MD/MD_Message.h"
#include "md_test_dictionary.h"

namespace md_test {

// The leading zero makes the size matter: read as a C string, these four bytes would end at once.
inline const uint8_t kEveryTypeBytes[] = {0, 1, 2, 0xFF};
inline const MD::MD_DateTime kEveryTypeDateTime(20200131, 93000000, -300);

// Their ids, in the order add_every_value_type adds them.
inline const std::vector<FieldID> kEveryTypeIds = {
    F_CHAR, F_INT, F_INT64, F_FLOAT, F_DOUBLE, F_STRING, F_BUFFER, F_DATETIME, F_EPOCH};

// A failed ASSERT returns from this function only, leaving the later fields unadded while the
// caller runs on.
inline void add_every_value_type(MD::MD_Message& m) {
    ASSERT_TRUE(m.addChar(F_CHAR, 'c'));
    // Needs more than 16 bits: cut to int16_t it would come back as -4464.
    ASSERT_TRUE(m.addInt(F_INT, -70000));
    // The low 32 bits are all zero, so a value narrowed to 32 bits would read back as 0.
    ASSERT_TRUE(m.addInt64(F_INT64, 1LL << 40));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 2.5f));
    ASSERT_TRUE(m.addDouble(F_DOUBLE, 100.1));
    ASSERT_TRUE(m.addString(F_STRING, std::string("text")));
    ASSERT_TRUE(m.addBuffer(F_BUFFER, MD::MD_Message::Buffer{kEveryTypeBytes, 4}));
    ASSERT_TRUE(m.addDateTime(F_DATETIME, kEveryTypeDateTime));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, MD::MD_EpochNS{123456789012345ULL}));
}

// Fields are looked up by id, so their order in the message is not checked.
inline void expect_every_value_type(const MD::MD_Message& m) {
    char c = 0;
    int32_t i = 0;
    int64_t i64 = 0;
    float f = 0;
    double d = 0;
    std::string s;
    MD::MD_Message::Buffer b{nullptr, 0};
    MD::MD_DateTime dt;
    MD::MD_EpochNS ns;
    EXPECT_TRUE(m.getChar(F_CHAR, c));
    EXPECT_EQ('c', c);
    EXPECT_TRUE(m.getInt(F_INT, i));
    EXPECT_EQ(-70000, i);
    EXPECT_TRUE(m.getInt64(F_INT64, i64));
    EXPECT_EQ(1LL << 40, i64);
    EXPECT_TRUE(m.getFloat(F_FLOAT, f));
    EXPECT_EQ(2.5f, f);
    EXPECT_TRUE(m.getDouble(F_DOUBLE, d));
    // Exact equality holds only if all double bits survive; 100.1 passed through a float would
    // differ.
    EXPECT_EQ(100.1, d);
    EXPECT_TRUE(m.getString(F_STRING, s));
    EXPECT_EQ("text", s);
    // ASSERT here and on the size, because memcmp below reads four bytes through b.ptr.
    ASSERT_TRUE(m.getBuffer(F_BUFFER, b));
    ASSERT_EQ(4u, b.size);
    EXPECT_EQ(0, std::memcmp(kEveryTypeBytes, b.ptr, 4));
    EXPECT_TRUE(m.getDateTime(F_DATETIME, dt));
    EXPECT_EQ(kEveryTypeDateTime.m_packed, dt.m_packed);
    EXPECT_TRUE(m.getEpochNS(F_EPOCH, ns));
    EXPECT_EQ(123456789012345ULL, ns.get());
}

}  // namespace md_test
