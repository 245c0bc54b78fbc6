// The mInt encoding: exact bytes of every value type, integer widths, the
// update rule (in place or moved to the end), the ADD reports, removal of one
// and of several fields, received bytes (odd lengths, unknown ids, truncated
// records and fragments) through the validation walk and its report cap,
// copies between pools, and the worked example of docs/mint_format.md.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MD/MD_mInt.h"
#include "md_test_dictionary.h"
#include "qv_bytes.h"

namespace {

using namespace md_test;
using MD::mInt;
using qv_test::Bytes;
using qv_test::from_hex;
using qv_test::hex_of;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A repeated id appears once for each of its records, so the list shows what lies in the buffer
// and not just what a lookup by id would find.
std::vector<FieldID> mint_ids(const MD::MD_Message& msg) {
    std::vector<FieldID> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    return ids;
}

// Construction runs the validation walk, so reports about bad records are written inside this call
// and a test must start its capture first. Callers pass temporaries, so the message has to hold
// its own copy of the bytes.
std::unique_ptr<mInt> from_bytes(const Bytes& bytes) {
    return std::make_unique<mInt>(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// This is the text expected from a three-line field report. The type is passed as its number, for
// example 2 for INT, 5 for DOUBLE and 6 for STRING; an id unknown to the dictionary is reported by
// the walk with type 0.
std::string report(FieldID id, unsigned type, unsigned size) {
    return "  Field id:   " + std::to_string(id) + "\n  Field type: " + std::to_string(type) +
           "\n  Field size: " + std::to_string(size) + "\n";
}

// The first text opens the report of a refused add, the second that of a record cut by the
// validation walk. The third introduces what is left of the message after a cut.
const std::string kIncorrectId = "mInt Error: Attempting to ADD a field with incorrect id!\n";
const std::string kBadField = "Error: Bad Field on wire!  Skipping!\n";
const std::string kMintRemainder = "Remainder of message after stripping fields:\n";

class MIntTest : public ::testing::Test {
protected:
    // As a base-class member it is constructed before the message that the derived bulk-removal
    // fixture holds, and destroyed after it.
    TestDictionary dict;
};

TEST_F(MIntTest, NewMessageIsTheHeaderByteAlone) {
    mInt msg(true);
    EXPECT_EQ(MD::PROTOCOLS::MINT, msg.protocol());
    EXPECT_EQ("06", hex_of(msg));
    EXPECT_EQ(1u, msg.getSize());
    EXPECT_TRUE(msg.empty());
    EXPECT_EQ(0u, msg.fieldCount());
    EXPECT_TRUE(mint_ids(msg).empty());
    // Nothing can be removed from a message without fields, so the single, set and vector forms
    // all return false.
    EXPECT_FALSE(msg.erase(F_INT));
    EXPECT_FALSE(msg.erase(std::set<FieldID>{F_INT}));
    EXPECT_FALSE(msg.erase(std::vector<FieldID>{F_INT}));
    int32_t v = 0;
    EXPECT_FALSE(msg.getInt(F_INT, v));

    auto created = msg.create();
    EXPECT_EQ(MD::PROTOCOLS::MINT, created->protocol());
    EXPECT_EQ("06", hex_of(*created));
}

TEST_F(MIntTest, IntegerWidthFollowsTheValue) {
    // Values from 0 to 127 take one byte, up to 32767 two, and the rest four, including every
    // negative value tested. Reading extends the sign, so 128 stored as the single byte 80 would
    // come back as -128. The smallest value is written as a subtraction because 2147483648 does
    // not fit an int literal.
    struct Case {
        int32_t value;
        const char* bytes;
    } cases[] = {
        {0, "06 0A 00 01 00"},
        {127, "06 0A 00 01 7F"},
        {128, "06 0A 00 02 80 00"},
        {32767, "06 0A 00 02 FF 7F"},
        {32768, "06 0A 00 04 00 80 00 00"},
        {-1, "06 0A 00 04 FF FF FF FF"},
        {-2147483647 - 1, "06 0A 00 04 00 00 00 80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        mInt msg(true);
        ASSERT_TRUE(msg.addInt(F_INT, c.value));
        EXPECT_EQ(c.bytes, hex_of(msg));
        int32_t back = 0;
        ASSERT_TRUE(msg.getInt(F_INT, back));
        EXPECT_EQ(c.value, back);
        // The same bytes received read back the same.
        auto received = from_bytes(from_hex(c.bytes));
        ASSERT_TRUE(received->getInt(F_INT, back));
        EXPECT_EQ(c.value, back);
    }
}

TEST_F(MIntTest, EveryValueTypeHasItsRecord) {
    mInt msg(true);
    const uint8_t raw[] = {0xDE, 0xAD};
    MD::MD_EpochNS epoch;
    // All eight bytes differ, here and in the packed date below, so a swapped byte order would
    // show in the record.
    epoch.set(0x0102030405060708ULL);
    MD::MD_DateTime dt;
    dt.m_packed = 0x1122334455667788ULL;
    ASSERT_TRUE(msg.addChar(F_CHAR, 'A'));
    ASSERT_TRUE(msg.addInt64(F_INT64, -2));
    ASSERT_TRUE(msg.addFloat(F_FLOAT, 1.0f));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, -2.5));
    ASSERT_TRUE(msg.addString(F_STRING, std::string("ab")));
    ASSERT_TRUE(msg.addBuffer(F_BUFFER, MD::MD_Message::Buffer{raw, 2}));
    ASSERT_TRUE(msg.addDateTime(F_DATETIME, dt));
    ASSERT_TRUE(msg.addEpochNS(F_EPOCH, epoch));
    // Each record is the id low byte first, the length, then the value. Text counts its closing
    // zero, so "ab" has length 3, while the buffer has none and stays at 2. INT64 is not shortened
    // like INT: -2 keeps all eight bytes.
    EXPECT_EQ(
        "06"
        " 01 00 01 41"
        " 0D 00 08 FE FF FF FF FF FF FF FF"
        " 0E 00 04 00 00 80 3F"
        " 0F 00 08 00 00 00 00 00 00 04 C0"
        " 0C 00 03 61 62 00"
        " 10 00 02 DE AD"
        " 11 00 08 88 77 66 55 44 33 22 11"
        " 12 00 08 08 07 06 05 04 03 02 01",
        hex_of(msg));
    EXPECT_EQ((std::vector<FieldID>{F_CHAR, F_INT64, F_FLOAT, F_DOUBLE, F_STRING, F_BUFFER,
                                    F_DATETIME, F_EPOCH}),
              mint_ids(msg));
    EXPECT_EQ(8u, msg.fieldCount());

    char c = 0;
    int64_t i64 = 0;
    float f = 0;
    double d = 0;
    std::string s;
    MD::MD_Message::Buffer b{};
    MD::MD_DateTime dt_back;
    MD::MD_EpochNS ep_back;
    ASSERT_TRUE(msg.getChar(F_CHAR, c));
    ASSERT_TRUE(msg.getInt64(F_INT64, i64));
    ASSERT_TRUE(msg.getFloat(F_FLOAT, f));
    ASSERT_TRUE(msg.getDouble(F_DOUBLE, d));
    ASSERT_TRUE(msg.getString(F_STRING, s));
    ASSERT_TRUE(msg.getBuffer(F_BUFFER, b));
    ASSERT_TRUE(msg.getDateTime(F_DATETIME, dt_back));
    ASSERT_TRUE(msg.getEpochNS(F_EPOCH, ep_back));
    EXPECT_EQ('A', c);
    EXPECT_EQ(-2, i64);
    EXPECT_EQ(1.0f, f);
    EXPECT_EQ(-2.5, d);
    EXPECT_EQ("ab", s);
    EXPECT_EQ(Bytes(raw, raw + 2), Bytes(b.ptr, b.ptr + b.size));
    EXPECT_EQ(dt.m_packed, dt_back.m_packed);
    EXPECT_EQ(epoch, ep_back);

    // A getter of another type than the dictionary's, or an absent id: false.
    int32_t i = 0;
    // The field exists and holds one byte, a valid INT length, yet the getter goes by the
    // dictionary's type and refuses it.
    EXPECT_FALSE(msg.getInt(F_CHAR, i));
    EXPECT_FALSE(msg.getDouble(F_FLOAT, d));
    EXPECT_FALSE(msg.getInt(F_INT, i));

    MD::DATATYPES::TypeID type = 0;
    int size = 0;
    // The raw access reports the stored length, so the text's closing zero is included and "ab"
    // gives 3.
    const uint8_t* p = msg.getDataPtr(F_STRING, type, size);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(MD::DATATYPES::STRING, type);
    EXPECT_EQ(3, size);
    EXPECT_EQ('a', p[0]);
    EXPECT_EQ(nullptr, msg.getDataPtr(F_INT, type, size));
}

// The worked example of docs/mint_format.md.
TEST_F(MIntTest, FormatDocumentExample) {
    // The total of 24 is the header byte plus records of 5, 7 and 11 bytes, each with 3 bytes of
    // id and length. The value 300 is hex 012C and is stored as 2C 01.
    mInt msg(true);
    ASSERT_TRUE(msg.addInt(F_INT, 300));
    ASSERT_TRUE(msg.addString(F_STRING, std::string("IBM")));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, 1.5));
    const char* example = "06 0A 00 02 2C 01 0C 00 04 49 42 4D 00 0F 00 08 00 00 00 00 00 00 F8 3F";
    EXPECT_EQ(example, hex_of(msg));
    EXPECT_EQ(24u, msg.getSize());

    auto received = from_bytes(from_hex(example));
    int32_t i = 0;
    std::string s;
    double d = 0;
    ASSERT_TRUE(received->getInt(F_INT, i));
    ASSERT_TRUE(received->getString(F_STRING, s));
    ASSERT_TRUE(received->getDouble(F_DOUBLE, d));
    EXPECT_EQ(300, i);
    EXPECT_EQ("IBM", s);
    EXPECT_EQ(1.5, d);
}

TEST_F(MIntTest, AddingAPresentFieldIsRefusedSilently) {
    mInt msg(true);
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    CaptureStderr();
    EXPECT_FALSE(msg.addInt(F_INT, 2));
    // The check for presence comes before the check of the type: a text offered for an INT field
    // would be reported if the field were absent, but here it is refused without a word.
    EXPECT_FALSE(msg.addString(F_INT, std::string("x")));
    EXPECT_EQ("", GetCapturedStderr());
    EXPECT_EQ("06 0A 00 01 01", hex_of(msg));
}

TEST_F(MIntTest, AddingWithTheWrongTypeOrAnUnknownIdIsReported) {
    // The reported type and size describe the value offered and not the field. An INT of 200
    // offered to F_FLOAT therefore shows type 2 and size 2, as 200 needs two bytes, and "ab" shows
    // 3 with its closing zero.
    struct Case {
        const char* name;
        std::function<bool(mInt&)> add;
        FieldID id;
        unsigned type;
        unsigned size;
    } cases[] = {
        {"char on INT", [](mInt& m) { return m.addChar(F_INT, 'x'); }, F_INT, 1, 1},
        {"int on FLOAT", [](mInt& m) { return m.addInt(F_FLOAT, 200); }, F_FLOAT, 2, 2},
        {"string unknown", [](mInt& m) { return m.addString(F_UNKNOWN, std::string("ab")); },
         F_UNKNOWN, 6, 3},
        {"double on SHORT", [](mInt& m) { return m.addDouble(F_SHORT, 1.0); }, F_SHORT, 5, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mInt msg(true);
        CaptureStderr();
        EXPECT_FALSE(c.add(msg));
        EXPECT_EQ(kIncorrectId + report(c.id, c.type, c.size), GetCapturedStderr());
        EXPECT_EQ("06", hex_of(msg));
        EXPECT_FALSE(msg.exists(c.id));
    }
}

TEST_F(MIntTest, LongestTextAndBytes) {
    mInt msg(true);
    // The length is a single byte, so a value can take at most 255 bytes. The closing zero uses
    // one of them, which leaves 254 characters for text, while a buffer may use all 255.
    const std::string text254(254, 't');
    const std::string text255(255, 't');
    const Bytes raw255(255, 0xAB);
    const Bytes raw256(256, 0xAB);

    ASSERT_TRUE(msg.addString(F_STRING, text254));
    EXPECT_EQ(1u + 3 + 255, msg.getSize());
    // Byte 0 is the header and bytes 1 and 2 are the id, so index 3 is the length of the first
    // record.
    EXPECT_EQ(0xFF, msg.getBinary()[3]);
    EXPECT_EQ(0, msg.getBinary()[msg.getSize() - 1]);
    std::string back;
    ASSERT_TRUE(msg.getString(F_STRING, back));
    EXPECT_EQ(text254, back);

    ASSERT_TRUE(msg.addBuffer(F_BUFFER, MD::MD_Message::Buffer{raw255.data(), 255}));
    EXPECT_EQ(1u + 258 + 258, msg.getSize());
    MD::MD_Message::Buffer b{};
    ASSERT_TRUE(msg.getBuffer(F_BUFFER, b));
    EXPECT_EQ(255, b.size);

    // A fresh message is used for the refusals, because in the first one both fields are present
    // and a second add would be refused silently before its length mattered.
    mInt other(true);
    CaptureStderr();
    EXPECT_FALSE(other.addString(F_STRING, text255));
    EXPECT_EQ("mInt Error: Attempting to ADD field of length 256 which is > max length 255\n",
              GetCapturedStderr());
    EXPECT_FALSE(other.exists(F_STRING));
    CaptureStderr();
    EXPECT_FALSE(other.addBuffer(F_BUFFER, MD::MD_Message::Buffer{raw256.data(), 256}));
    EXPECT_EQ("mInt Error: Attempting to ADD field of length 256 which is > max length 255\n",
              GetCapturedStderr());
    EXPECT_FALSE(other.exists(F_BUFFER));
    EXPECT_EQ("06", hex_of(other));

    // The id check comes first: an over-long value for a refused id gets
    // only the incorrect-id report.
    CaptureStderr();
    EXPECT_FALSE(other.addString(F_INT, text255));
    EXPECT_EQ(kIncorrectId + report(F_INT, 6, 256), GetCapturedStderr());

    // An update to an over-long value removes the field and leaves it absent.
    CaptureStderr();
    // The new length differs from the stored one, so the old record is removed first and the
    // append then fails. After a false result the caller cannot count on the old value still being
    // there.
    EXPECT_FALSE(msg.updateString(F_STRING, text255));
    // The text is not compared; the call is needed to end the capture, since googletest allows one
    // stderr capture at a time.
    GetCapturedStderr();
    EXPECT_FALSE(msg.exists(F_STRING));
    EXPECT_EQ((std::vector<FieldID>{F_BUFFER}), mint_ids(msg));
}

TEST_F(MIntTest, UpdateInPlaceOrMovedToTheEnd) {
    mInt msg(true);
    // The comments give the stored length L, which decides what an update does. 40000 is above
    // 32767 and so takes four bytes, stored as 40 9C 00 00.
    ASSERT_TRUE(msg.addInt(F_INT, 7));         // L 1
    ASSERT_TRUE(msg.addInt(F_VOLUME, 40000));  // L 4
    ASSERT_TRUE(msg.addString(F_STRING, std::string("ab")));
    ASSERT_TRUE(msg.addChar(F_CHAR, 'x'));
    ASSERT_EQ("06 0A 00 01 07 28 00 04 40 9C 00 00 0C 00 03 61 62 00 01 00 01 78", hex_of(msg));

    // Stored in 4 bytes: written in place, still 4 bytes.
    ASSERT_TRUE(msg.updateInt(F_VOLUME, 5));
    EXPECT_EQ("06 0A 00 01 07 28 00 04 05 00 00 00 0C 00 03 61 62 00 01 00 01 78", hex_of(msg));
    ASSERT_TRUE(msg.updateInt(F_VOLUME, -3));
    EXPECT_EQ("06 0A 00 01 07 28 00 04 FD FF FF FF 0C 00 03 61 62 00 01 00 01 78", hex_of(msg));

    // Stored in 1 byte: removed and appended again at the end, still 1 byte.
    ASSERT_TRUE(msg.updateInt(F_INT, 100));
    EXPECT_EQ("06 28 00 04 FD FF FF FF 0C 00 03 61 62 00 01 00 01 78 0A 00 01 64", hex_of(msg));

    // Text of the stored length: in place; of another length: moved to the end.
    ASSERT_TRUE(msg.updateString(F_STRING, std::string("cd")));
    EXPECT_EQ("06 28 00 04 FD FF FF FF 0C 00 03 63 64 00 01 00 01 78 0A 00 01 64", hex_of(msg));
    // "xyz" needs 4 bytes with its closing zero and the stored record has 3. The old record is cut
    // out, F_CHAR and F_INT close the gap, and the text goes to the end.
    ASSERT_TRUE(msg.updateString(F_STRING, std::string("xyz")));
    EXPECT_EQ("06 28 00 04 FD FF FF FF 01 00 01 78 0A 00 01 64 0C 00 04 78 79 7A 00", hex_of(msg));

    ASSERT_TRUE(msg.updateChar(F_CHAR, 'y'));
    ASSERT_TRUE(msg.updateDouble(F_DOUBLE, 2.0));  // absent: appended
    EXPECT_EQ(
        "06 28 00 04 FD FF FF FF 01 00 01 79 0A 00 01 64 0C 00 04 78 79 7A 00"
        " 0F 00 08 00 00 00 00 00 00 00 40",
        hex_of(msg));

    // Every field is still found where it now lies.
    int32_t i = 0;
    char c = 0;
    std::string s;
    ASSERT_TRUE(msg.getInt(F_VOLUME, i));
    EXPECT_EQ(-3, i);
    ASSERT_TRUE(msg.getInt(F_INT, i));
    EXPECT_EQ(100, i);
    ASSERT_TRUE(msg.getChar(F_CHAR, c));
    EXPECT_EQ('y', c);
    ASSERT_TRUE(msg.getString(F_STRING, s));
    EXPECT_EQ("xyz", s);
}

TEST_F(MIntTest, InPlaceUpdateRefusesAnotherType) {
    // A DOUBLE and a STRING of 8 stored bytes each.
    auto msg = from_bytes(
        from_hex("06 0F 00 08 00 00 00 00 00 00 F0 3F 0C 00 08 61 62 63 64 65 66 67 00"));
    const std::string before = hex_of(*msg);
    CaptureStderr();
    // Both new values take eight bytes, exactly the stored length, so a check of length alone
    // would let them overwrite the field. The type has to be compared as well; the reports name
    // the offered types, 19 for INT64 and 5 for DOUBLE.
    EXPECT_FALSE(msg->updateInt64(F_DOUBLE, 5));
    EXPECT_FALSE(msg->updateDouble(F_STRING, 1.0));
    EXPECT_EQ(kIncorrectId + report(F_DOUBLE, 19, 8) + kIncorrectId + report(F_STRING, 5, 8),
              GetCapturedStderr());
    EXPECT_EQ(before, hex_of(*msg));

    // Another length and another type: removed, then the append is refused.
    CaptureStderr();
    // The INT value 1 takes one byte against the eight stored, so this update goes through removal
    // and append. The append is refused for its type after the DOUBLE has already gone.
    EXPECT_FALSE(msg->updateInt(F_DOUBLE, 1));
    EXPECT_EQ(kIncorrectId + report(F_DOUBLE, 2, 1), GetCapturedStderr());
    EXPECT_FALSE(msg->exists(F_DOUBLE));
}

TEST_F(MIntTest, ReceivedValuesOfOddLengths) {
    // A received INT is readable at lengths 1, 2 and 4, with its sign extended: FF becomes -1, and
    // 80 FF, hex FF80, becomes -128. Lengths 0, 3 and 8 are refused.
    struct Case {
        const char* name;
        const char* bytes;
        FieldID id;
        bool ok;
        int32_t value;
    } ints[] = {
        {"L 1 0xFF", "06 0A 00 01 FF", F_INT, true, -1},
        {"L 2 sign", "06 0A 00 02 80 FF", F_INT, true, -128},
        {"L 3", "06 0A 00 03 01 02 03", F_INT, false, 0},
        {"L 0", "06 0A 00 00", F_INT, false, 0},
        {"L 8", "06 0A 00 08 01 00 00 00 00 00 00 00", F_INT, false, 0},
    };
    for (const Case& c : ints) {
        SCOPED_TRACE(c.name);
        auto msg = from_bytes(from_hex(c.bytes));
        // The walk judges whether a record is complete and its id known, not whether the length
        // suits the type. An INT of 3 bytes therefore exists, and it is the getter that turns it
        // down.
        ASSERT_TRUE(msg->exists(c.id));
        int32_t v = 12345;
        EXPECT_EQ(c.ok, msg->getInt(c.id, v));
        EXPECT_EQ(c.ok ? c.value : 12345, v);
    }

    // A STRING with L 0 reads as the empty text.
    auto empty_text = from_bytes(from_hex("06 0C 00 00"));
    // The size starts at 99 so that the 0 expected below must have been written by the getter.
    MD::MD_Message::String s{nullptr, 99};
    ASSERT_TRUE(empty_text->getString(F_STRING, s));
    EXPECT_EQ(0, s.size);
    std::string text = "unchanged";
    ASSERT_TRUE(empty_text->getString(F_STRING, text));
    EXPECT_EQ("", text);

    // A fixed-width value too short to read at the end of the content.
    auto short_double = from_bytes(from_hex("06 0F 00 01 05"));
    double d = 0;
    EXPECT_FALSE(short_double->getDouble(F_DOUBLE, d));
    auto short_epoch = from_bytes(from_hex("06 12 00 04 01 02 03 04"));
    MD::MD_EpochNS e;
    EXPECT_FALSE(short_epoch->getEpochNS(F_EPOCH, e));
    MD::MD_DateTime dt;
    auto short_dt = from_bytes(from_hex("06 11 00 02 01 02"));
    EXPECT_FALSE(short_dt->getDateTime(F_DATETIME, dt));
    auto empty_char = from_bytes(from_hex("06 01 00 00"));
    char ch = 0;
    EXPECT_FALSE(empty_char->getChar(F_CHAR, ch));
}

TEST_F(MIntTest, RepeatedIdIsIndexedAtItsLastRecord) {
    // Both records stay in the buffer and in the id list, but the index has one place per id and
    // the later record takes it, so the value is 7 and not 5.
    auto msg = from_bytes(from_hex("06 0A 00 01 05 0A 00 01 07"));
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_INT}), mint_ids(*msg));
    int32_t v = 0;
    ASSERT_TRUE(msg->getInt(F_INT, v));
    EXPECT_EQ(7, v);
}

TEST_F(MIntTest, RemovingFields) {
    mInt msg(true);
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    ASSERT_TRUE(msg.erase(F_INT));
    EXPECT_EQ("06", hex_of(msg));
    EXPECT_TRUE(msg.empty());
    EXPECT_FALSE(msg.exists(F_INT));
    EXPECT_FALSE(msg.erase(F_INT));

    // The message was emptied just before, so this also shows that an id can be added again once
    // it has been removed.
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    ASSERT_TRUE(msg.addString(F_STRING, std::string("ab")));
    ASSERT_TRUE(msg.addChar(F_CHAR, 'z'));
    EXPECT_FALSE(msg.erase(F_DOUBLE));
    ASSERT_TRUE(msg.erase(F_STRING));
    // The text record took 6 bytes, so F_CHAR slides from offset 11 to offset 5. A stale index
    // entry would make the read below look in the wrong place.
    EXPECT_EQ("06 0A 00 01 01 01 00 01 7A", hex_of(msg));
    EXPECT_EQ(2u, msg.fieldCount());
    char c = 0;
    ASSERT_TRUE(msg.getChar(F_CHAR, c));  // re-indexed after the move
    EXPECT_EQ('z', c);
    int32_t i = 0;
    ASSERT_TRUE(msg.getInt(F_INT, i));
    EXPECT_EQ(1, i);
}

TEST_F(MIntTest, ClearKeepsTheFirstByte) {
    // The first byte is 09 and not 06, yet the record is read and the protocol is still MINT: the
    // class does not take its protocol from that byte. Clearing cuts back to the byte as received
    // and does not rewrite it.
    auto msg = from_bytes(from_hex("09 0A 00 01 05"));
    EXPECT_EQ(MD::PROTOCOLS::MINT, msg->protocol());
    ASSERT_TRUE(msg->exists(F_INT));
    msg->clear();
    EXPECT_EQ("09", hex_of(*msg));
    EXPECT_FALSE(msg->exists(F_INT));
    EXPECT_EQ(0u, msg->fieldCount());
    EXPECT_TRUE(msg->empty());
}

TEST_F(MIntTest, SetBinary) {
    mInt msg(true);
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    // A null pointer is refused before anything is replaced, so the old content survives the
    // failed call.
    EXPECT_FALSE(msg.setBinary(nullptr, 4));
    EXPECT_EQ("06 0A 00 01 01", hex_of(msg));

    const Bytes bytes = from_hex("06 01 00 01 41 0C 00 02 61 00");
    ASSERT_TRUE(msg.setBinary(bytes.data(), static_cast<uint32_t>(bytes.size())));
    // The new bytes replace the old content entirely, and the index is rebuilt from them; a
    // leftover entry would still find F_INT.
    EXPECT_FALSE(msg.exists(F_INT));
    EXPECT_EQ((std::vector<FieldID>{F_CHAR, F_STRING}), mint_ids(msg));
    std::string s;
    ASSERT_TRUE(msg.getString(F_STRING, s));
    EXPECT_EQ("a", s);

    // No bytes at all: the empty message, to which fields can be added.
    const MD::MessageAllocator fresh(std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                                     std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1));
    // The pointer is valid but the size is 0, so the header byte has to come from the message
    // itself.
    mInt none(bytes.data(), 0, fresh);
    EXPECT_EQ("06", hex_of(none));
    ASSERT_TRUE(none.addInt(F_INT, 2));
    EXPECT_TRUE(none.exists(F_INT));
    EXPECT_EQ("06 0A 00 01 02", hex_of(none));
}

TEST_F(MIntTest, CopiesAndMoves) {
    auto data_pool = std::make_shared<MD::ReusableContainer<MD::MsgData>>(1);
    auto index_pool = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1);
    const MD::MessageAllocator allocator(data_pool, index_pool);

    const uint8_t* pooled_storage = nullptr;
    const uint8_t* clone_storage = nullptr;
    {
        // The inner scope ends the life of both messages, which is when their buffers go back to
        // the pools inspected afterwards. Their addresses have to be noted before that.
        mInt msg(true, allocator);
        ASSERT_TRUE(msg.addInt(F_INT, 9));
        pooled_storage = msg.getBinary();
        // The clone does not share the original's allocator: its buffer comes from the
        // process-wide pool, as the check after the scope shows.
        auto copy = msg.clone();
        EXPECT_EQ("06 0A 00 01 09", hex_of(*copy));
        EXPECT_NE(pooled_storage, copy->getBinary());
        int32_t v = 0;
        ASSERT_TRUE(copy->getInt(F_INT, v));
        EXPECT_EQ(9, v);
        clone_storage = copy->getBinary();
    }
    // The clone gave its buffer back to the process-wide pool, the original
    // to the allocator's pool.
    std::unique_ptr<MD::MsgData> from_process(
        MD::ReusableContainer<MD::MsgData>::processWide()->get());
    EXPECT_EQ(clone_storage, from_process->data());
    std::unique_ptr<MD::MsgData> from_allocator(data_pool->get());
    EXPECT_EQ(pooled_storage, from_allocator->data());

    // move(): the new message takes the content; the old one is left empty.
    mInt a(true);
    ASSERT_TRUE(a.addChar(F_CHAR, 'm'));
    // The source stays usable after the move and holds just its header; it takes part in the swap
    // below as the empty side.
    auto moved = a.move();
    EXPECT_EQ("06 01 00 01 6D", hex_of(*moved));
    EXPECT_EQ("06", hex_of(a));
    EXPECT_FALSE(a.exists(F_CHAR));

    // swap exchanges contents; the counts follow.
    mInt b(true);
    ASSERT_TRUE(b.addInt(F_INT, 1));
    ASSERT_TRUE(b.addInt(F_VOLUME, 2));
    a.swap(b);
    EXPECT_EQ(2u, a.fieldCount());
    EXPECT_EQ(0u, b.fieldCount());
    EXPECT_EQ("06 0A 00 01 01 28 00 01 02", hex_of(a));

    // Assignment copies bytes and index; self-assignment changes nothing.
    mInt c(true);
    c = a;
    c = c;
    EXPECT_EQ(hex_of(a), hex_of(c));
    // F_VOLUME is the second record, so reading it through the copy checks the copied index and
    // not just the bytes.
    int32_t v = 0;
    ASSERT_TRUE(c.getInt(F_VOLUME, v));
    EXPECT_EQ(2, v);
}

// ---- the validation walk through mInt ----

TEST_F(MIntTest, UnknownIdIsCutWithTheReport) {
    // The capture must start before the message is built, because the walk reports from inside the
    // constructor.
    CaptureStderr();
    auto msg = from_bytes(from_hex("06 E7 03 01 41"));
    // The bytes E7 03 are hex 03E7, the id 999. Its only record is cut, so no bytes are left to
    // show and the remainder line holds nothing but its two leading spaces.
    EXPECT_EQ(kBadField + report(F_UNKNOWN, 0, 1) + kMintRemainder + "  \n", GetCapturedStderr());
    EXPECT_EQ("06", hex_of(*msg));
    EXPECT_TRUE(msg->empty());
}

TEST_F(MIntTest, UnknownIdAmongKnownOnes) {
    CaptureStderr();
    auto msg = from_bytes(from_hex("06 0A 00 01 05 E7 03 02 41 42 01 00 01 7A"));
    const std::string err = GetCapturedStderr();
    // Here fields remain after the cut, and their printed form is left open: the test fixes just
    // the beginning of the report.
    EXPECT_THAT(err,
                testing::StartsWith(kBadField + report(F_UNKNOWN, 0, 2) + kMintRemainder + "  "));
    // An unknown id with a complete record does not end the walk: its 5 bytes are cut by their
    // length, and the F_CHAR record behind them is kept and indexed.
    EXPECT_EQ("06 0A 00 01 05 01 00 01 7A", hex_of(*msg));
    char c = 0;
    ASSERT_TRUE(msg->getChar(F_CHAR, c));
    EXPECT_EQ('z', c);
}

TEST_F(MIntTest, TruncatedRecordsAreCutWithTheReport) {
    // The type comes from the dictionary and the size from the length byte, or 0 where that byte
    // is missing. Missing id bytes count as 0 too: a lone 0C is still read as id 12, while a lone
    // E7 is hex E7 and not the 999 of the earlier tests.
    struct Case {
        const char* name;
        const char* bytes;
        const char* kept;
        FieldID id;
        unsigned type;
        unsigned size;
    } cases[] = {
        {"value runs past the end", "06 0A 00 04 01 02", "06", F_INT, 2, 4},
        {"text runs past the end", "06 01 00 01 41 0C 00 09 61", "06 01 00 01 41", F_STRING, 6, 9},
        {"two-byte header fragment", "06 01 00 01 41 0C 00", "06 01 00 01 41", F_STRING, 6, 0},
        {"one-byte header fragment", "06 01 00 01 41 0C", "06 01 00 01 41", F_STRING, 6, 0},
        {"unknown id fragment", "06 E7", "06", 0xE7, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        auto msg = from_bytes(from_hex(c.bytes));
        EXPECT_THAT(GetCapturedStderr(),
                    testing::StartsWith(kBadField + report(c.id, c.type, c.size) + kMintRemainder));
        EXPECT_EQ(c.kept, hex_of(*msg));
        EXPECT_FALSE(msg->exists(c.id));
        // A kept text longer than the header byte holds one whole record in this table, so the
        // expected number of ids is 1 or 0.
        const size_t whole = from_hex(c.kept).size() > 1 ? 1u : 0u;
        EXPECT_EQ(whole, mint_ids(*msg).size());
    }
}

// Every prefix of a valid message keeps exactly its whole records.
TEST_F(MIntTest, EveryPrefixKeepsItsWholeRecords) {
    const Bytes full =
        from_hex("06 0A 00 02 2C 01 0C 00 04 49 42 4D 00 0F 00 08 00 00 00 00 00 00 F8 3F");
    // These are the offsets at which the header and each record end: 1, then 1 + 5 = 6, 6 + 7 = 13
    // and 13 + 11 = 24.
    const size_t ends[] = {1, 6, 13, 24};
    for (size_t n = 1; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        size_t kept = 0, records = 0;
        // The last end not beyond n wins, and its position equals the number of whole records
        // because the header comes first. For n = 10 that is end 6 with one record, so 4 bytes
        // have to be cut.
        for (size_t i = 0; i < 4; ++i)
            if (ends[i] <= n) kept = ends[i], records = i;
        CaptureStderr();
        auto msg = from_bytes(Bytes(full.begin(), full.begin() + n));
        const std::string err = GetCapturedStderr();
        // A report is expected exactly when something was cut. That is so for 20 of the 24
        // prefixes, well below the cap tested next.
        EXPECT_EQ(kept != n, err.find(kBadField) == 0);
        EXPECT_EQ(kept, msg->getSize());
        EXPECT_EQ(records, mint_ids(*msg).size());
        EXPECT_EQ(records, msg->fieldCount());
    }
}

TEST_F(MIntTest, ReportsStopAfter101) {
    const Bytes bad = from_hex("06 E7 03 00");
    CaptureStderr();
    // Each message carries one bad record, and 105 of them go past the cap. The cap silences the
    // reports but not the cutting, so each message must still end up as the header alone. The
    // exact counts below need the counter to start from zero.
    for (int i = 0; i < 105; ++i) {
        auto msg = from_bytes(bad);
        EXPECT_EQ("06", hex_of(*msg));
    }
    const std::string err = GetCapturedStderr();
    // Counts how often a text occurs by searching again from one position after each hit.
    auto count = [&err](const std::string& what) {
        size_t n = 0;
        for (size_t pos = err.find(what); pos != std::string::npos; pos = err.find(what, pos + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(101u, count(kBadField));
    EXPECT_EQ(100u, count(kMintRemainder));  // the 101st walk ends with the counter above 100
}

// ---- bulk removal through mInt ----

class MIntBulkEraseTest : public MIntTest {
protected:
    // The records start at offsets 1, 5, 9 and 14 and take 4, 4, 5 and 4 bytes, which the removals
    // below rely on. A failed assertion here keeps googletest from running the test body.
    void SetUp() override {
        ASSERT_TRUE(msg.addInt(F_INT, 1));
        ASSERT_TRUE(msg.addChar(F_CHAR, 'c'));
        ASSERT_TRUE(msg.addString(F_STRING, std::string("s")));
        ASSERT_TRUE(msg.addInt(F_VOLUME, 4));
    }
    mInt msg{true};
};

TEST_F(MIntBulkEraseTest, AdjacentFieldsGoAndTheRestIsReindexed) {
    // The list names the fields in the reverse of their buffer order, so it need not be sorted.
    // Together they take 9 bytes, and F_VOLUME moves from offset 14 to 5.
    ASSERT_TRUE(msg.erase(std::vector<FieldID>{F_STRING, F_CHAR}));
    EXPECT_EQ("06 0A 00 01 01 28 00 01 04", hex_of(msg));
    EXPECT_EQ(2u, msg.fieldCount());
    int32_t v = 0;
    ASSERT_TRUE(msg.getInt(F_VOLUME, v));
    EXPECT_EQ(4, v);
}

TEST_F(MIntBulkEraseTest, ScatteredAndDuplicateIds) {
    // The fields removed are not neighbours, so the survivors move by different amounts: F_CHAR by
    // the 4 bytes of F_INT, and F_VOLUME by 9, as the text goes too.
    ASSERT_TRUE(msg.erase(std::set<FieldID>{F_INT, F_STRING}));
    EXPECT_EQ("06 01 00 01 63 28 00 01 04", hex_of(msg));
    char c = 0;
    ASSERT_TRUE(msg.getChar(F_CHAR, c));
    EXPECT_EQ('c', c);
    // Naming an id twice is not treated as naming a missing one: the field is removed once and the
    // result is still true.
    ASSERT_TRUE(msg.erase(std::vector<FieldID>{F_VOLUME, F_VOLUME}));
    EXPECT_EQ("06 01 00 01 63", hex_of(msg));
}

TEST_F(MIntBulkEraseTest, MissingIdsAndEmptyLists) {
    // With fields present, an empty list leaves nothing undone and counts as success. The last
    // check in this test gets false for the same list, because by then the message itself is
    // empty.
    EXPECT_TRUE(msg.erase(std::vector<FieldID>{}));
    EXPECT_TRUE(msg.erase(std::set<FieldID>{}));
    EXPECT_EQ(4u, msg.fieldCount());
    // False means that at least one id was not found, not that nothing happened: F_CHAR is removed
    // although F_DOUBLE is missing.
    EXPECT_FALSE(msg.erase(std::set<FieldID>{F_CHAR, F_DOUBLE}));
    EXPECT_FALSE(msg.exists(F_CHAR));
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_STRING, F_VOLUME}), mint_ids(msg));
    ASSERT_TRUE(msg.erase(std::vector<FieldID>{F_INT, F_STRING, F_VOLUME}));
    EXPECT_EQ("06", hex_of(msg));
    EXPECT_FALSE(msg.erase(std::vector<FieldID>{}));  // empty message: false
}

}  // namespace
