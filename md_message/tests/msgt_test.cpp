// Tests of the MsgT encoding: exact bytes of every value type, the error
// reports, loading of received bytes (type checks against the dictionary,
// truncated and malformed input), update, erase, copy and move.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MD/MD_MsgT.h"
#include "md_test_dictionary.h"
#include "qv_bytes.h"

using MD::MsgT;
using namespace md_test;

namespace {

using qv_test::Bytes;
using qv_test::bytes_of;
using qv_test::concat;
using qv_test::from_hex;

// Collects the ids in the order getFieldIDs yields them, which the tests compare with the order of
// the records in the bytes: once a field has been moved to the end, its id must come last here
// too.
std::vector<uint16_t> msgt_ids(const MD::MD_Message& msg) {
    std::vector<uint16_t> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    return ids;
}

// Builds the three-line block that ends each error report. Tests compare it with the whole
// captured stderr, so spacing and newlines count. The size is the value length in bytes, including
// a string's terminator: "abcd" is reported as 5.
std::string field_report(unsigned id, unsigned type, unsigned size) {
    return "  Field id:   " + std::to_string(id) + "\n  Field type: " + std::to_string(type) +
           "\n  Field size: " + std::to_string(size) + "\n";
}

// Renders the message through its stream operator, so the expected text follows that format and is
// not spelled out in the tests.
std::string printed_message(const MD::MD_Message& msg) {
    std::ostringstream os;
    os << msg;
    return os.str();
}

// The walk's full output for one cut record, given the message after the cut.
std::string walk_report(unsigned id, unsigned type, unsigned size, const MD::MD_Message& after) {
    // The remainder is printed from the message as it stands after loading, so pass the loaded
    // object and not the input. The text covers a single stripped record; input with two bad ones
    // would not match it.
    return "Error: Bad Field on wire!  Skipping!\n" + field_report(id, type, size) +
           "Remainder of message after stripping fields:\n  " + printed_message(after) + "\n";
}

// An empty message consists of exactly these four bytes, so the first record starts at offset 4.
const Bytes MAGIC = from_hex("48 58 51 31");

// gtest builds a new fixture for each test, so the dictionary exists before the body creates a
// message and outlives the messages local to that body. No test body names it.
class MsgTTest : public ::testing::Test {
protected:
    TestDictionary dict;
};

// The result points into s and copies nothing. With a literal argument the temporary string lives
// until the end of the full expression, which covers a call such as addString but not a stored
// result. The size is cut to 16 bits, so a text of 65536 bytes would come out with size 0.
MD::MD_Message::String msgt_str(const std::string& s) {
    return MD::MD_Message::String{s.data(), static_cast<uint16_t>(s.size())};
}

}  // namespace

TEST_F(MsgTTest, IntAndStringExactBytes) {
    MsgT msg(false);
    ASSERT_TRUE(msg.addInt(F_INT, 5));
    ASSERT_TRUE(msg.addString(F_STRING, msgt_str("ab")));
    // Each record is a 2-byte id, a 2-byte type, a 4-byte length and then the value, high byte
    // first. The string's length is 3 because the terminating zero is stored and counted.
    EXPECT_EQ(bytes_of(msg), concat({MAGIC, from_hex("00 0A 00 02 00 00 00 04 00 00 00 05"),
                                     from_hex("00 0C 00 06 00 00 00 03 61 62 00")}));
    // 4 header bytes, 8 + 4 for the INT and 8 + 3 for the string make 27.
    EXPECT_EQ(msg.getSize(), 27u);
    EXPECT_FALSE(msg.empty());

    MD::MD_Message::String s{};
    ASSERT_TRUE(msg.getString(F_STRING, s));
    EXPECT_EQ(std::string(s.ptr, s.size), "ab");
    // The string is a view into the message's own bytes: the second record starts at 4 + 12 = 16
    // and its value follows 8 header bytes later. Read such a view before changing the message,
    // since a change may move the bytes.
    EXPECT_EQ(s.ptr, reinterpret_cast<const char*>(msg.getBinary()) + 16 + 8);
    int32_t i = 0;
    ASSERT_TRUE(msg.getInt(F_INT, i));
    EXPECT_EQ(i, 5);
    EXPECT_EQ(msgt_ids(msg), (std::vector<uint16_t>{F_INT, F_STRING}));

    MD::MD_Message::TypeID type = 0;
    int size = 0;
    // Unlike getString, which gives size 2 for the same field, getDataPtr gives the stored length,
    // terminator included.
    const uint8_t* p = msg.getDataPtr(F_STRING, type, size);
    EXPECT_EQ(p, msg.getBinary() + 24);
    EXPECT_EQ(type, MD::DATATYPES::STRING);
    EXPECT_EQ(size, 3);
    // The marker value shows that looking up an absent id returns null without writing to the type
    // output.
    type = 99;
    EXPECT_EQ(msg.getDataPtr(F_CHAR, type, size), nullptr);
    EXPECT_EQ(type, 99);
}

// Every value type: the header and the value bytes an adder writes, and the
// value the getter reads back.
TEST_F(MsgTTest, ValueBytesOfEveryType) {
    MsgT msg(false);
    MD::MD_EpochNS one;
    one.set(1);
    MD::MD_DateTime dt;
    // Eight different bytes make the stored byte order visible.
    dt.m_packed = 0x0102030405060708ULL;
    // The zero in the middle shows that a buffer is delimited by its length alone; its record
    // holds 3 bytes with no terminator added.
    const uint8_t raw[3] = {0xAA, 0x00, 0xBB};

    ASSERT_TRUE(msg.addChar(F_CHAR, 'x'));
    ASSERT_TRUE(msg.addInt(F_INT, -2));
    ASSERT_TRUE(msg.addInt64(F_INT64, 1));
    ASSERT_TRUE(msg.addFloat(F_FLOAT, 1.0f));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, -2.0));
    ASSERT_TRUE(msg.addBuffer(F_BUFFER, MD::MD_Message::Buffer{raw, 3}));
    ASSERT_TRUE(msg.addDateTime(F_DATETIME, dt));
    ASSERT_TRUE(msg.addEpochNS(F_EPOCH, one));

    // INT, INT64, FLOAT and DOUBLE store the high byte first, so -2 is FF FF FF FE. The date-time
    // and epoch values are the exception, with the low byte first: epoch 1 starts with 01.
    const Bytes expected = concat({
        MAGIC,
        from_hex("00 01 00 01 00 00 00 01 78"),
        from_hex("00 0A 00 02 00 00 00 04 FF FF FF FE"),
        from_hex("00 0D 00 13 00 00 00 08 00 00 00 00 00 00 00 01"),
        from_hex("00 0E 00 04 00 00 00 04 3F 80 00 00"),
        from_hex("00 0F 00 05 00 00 00 08 C0 00 00 00 00 00 00 00"),
        from_hex("00 10 00 0E 00 00 00 03 AA 00 BB"),
        from_hex("00 11 00 14 00 00 00 08 08 07 06 05 04 03 02 01"),
        from_hex("00 12 00 16 00 00 00 08 01 00 00 00 00 00 00 00"),
    });
    EXPECT_EQ(bytes_of(msg), expected);

    char c = 0;
    int32_t i = 0;
    int64_t l = 0;
    float f = 0;
    double d = 0;
    MD::MD_Message::Buffer b{};
    MD::MD_DateTime dt2;
    MD::MD_EpochNS e;
    EXPECT_TRUE(msg.getChar(F_CHAR, c));
    EXPECT_EQ(c, 'x');
    EXPECT_TRUE(msg.getInt(F_INT, i));
    EXPECT_EQ(i, -2);
    EXPECT_TRUE(msg.getInt64(F_INT64, l));
    EXPECT_EQ(l, 1);
    EXPECT_TRUE(msg.getFloat(F_FLOAT, f));
    EXPECT_EQ(f, 1.0f);
    EXPECT_TRUE(msg.getDouble(F_DOUBLE, d));
    EXPECT_EQ(d, -2.0);
    EXPECT_TRUE(msg.getBuffer(F_BUFFER, b));
    EXPECT_EQ(Bytes(b.ptr, b.ptr + b.size), Bytes(raw, raw + 3));
    EXPECT_TRUE(msg.getDateTime(F_DATETIME, dt2));
    EXPECT_EQ(dt2.m_packed, dt.m_packed);
    EXPECT_TRUE(msg.getEpochNS(F_EPOCH, e));
    EXPECT_EQ(e.get(), 1u);

    // The same bytes loaded back index every field again.
    MsgT loaded(expected.data(), static_cast<uint32_t>(expected.size()));
    // Loading keeps the bytes exactly, including the low-byte-first values, and the getter below
    // finds the last field by its id.
    EXPECT_EQ(bytes_of(loaded), expected);
    EXPECT_EQ(loaded.fieldCount(), 8u);
    EXPECT_TRUE(loaded.getEpochNS(F_EPOCH, e));
    EXPECT_EQ(e.get(), 1u);
}

TEST_F(MsgTTest, ReportsOfGetAddUpdate) {
    MsgT msg(false);
    ASSERT_TRUE(msg.addString(F_STRING, msgt_str("ab")));
    ASSERT_TRUE(msg.addInt(F_INT, 5));
    const Bytes before = bytes_of(msg);

    // An op returns true if the refused call succeeded, or, where it checks this, if it touched
    // its output. Empty stderr_text means that the refusal must be silent, as for an absent id on
    // get or a present id on add.
    struct Case {
        const char* name;
        std::function<bool(MsgT&)> op;
        std::string stderr_text;
    };
    // The numbers in a report come from different places. Get shows the stored type and length.
    // Add shows the offered ones: type 2 for an INT offered to F_FLOAT. Update mixes them, with
    // the stored type and the new value's size, so updateInt64 on an INT reports type 2 and size
    // 8.
    const std::vector<Case> cases = {
        {"get of another type",
         [](MsgT& m) {
             // The preset 7 detects a getter that writes its output even though it returns false.
             int32_t v = 7;
             return m.getInt(F_STRING, v) || v != 7;
         },
         "MsgT Error: Attempting to GET a field of incorrect type!\n" + field_report(12, 6, 3)},
        {"get of an absent id",
         [](MsgT& m) {
             int32_t v;
             return m.getInt(F_CHAR, v);
         },
         ""},
        {"add with the dictionary's other type", [](MsgT& m) { return m.addInt(F_FLOAT, 1); },
         "MsgT Error: Attempting to ADD a field with incorrect id or type!\n" +
             field_report(14, 2, 4)},
        {"add of an unknown id",
         [](MsgT& m) {
             // Four characters are passed but 5 is reported, because the terminator is counted
             // before the add is refused.
             return m.addString(F_UNKNOWN, MD::MD_Message::String{"abcd", 4});
         },
         "MsgT Error: Attempting to ADD a field with incorrect id or type!\n" +
             field_report(999, 6, 5)},
        {"add of a present id", [](MsgT& m) { return m.addInt(F_INT, 9); }, ""},
        {"update with another type", [](MsgT& m) { return m.updateInt64(F_INT, 9); },
         "MsgT Error: Attempting to UPDATE a field with an incorrect type!\n" +
             field_report(10, 2, 8)},
        {"update with the same size, other type", [](MsgT& m) { return m.updateFloat(F_INT, 9); },
         "MsgT Error: Attempting to UPDATE a field with an incorrect type!\n" +
             field_report(10, 2, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // All cases share one message, so each relies on the earlier ones having left it
        // unchanged.
        EXPECT_FALSE(c.op(msg));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(bytes_of(msg), before);  // never changed, never removed
    }
    EXPECT_EQ(msgt_ids(msg), (std::vector<uint16_t>{F_STRING, F_INT}));
}

TEST_F(MsgTTest, UpdateInPlaceOrMovedToTheEnd) {
    MsgT msg(false);
    ASSERT_TRUE(msg.addString(F_STRING, msgt_str("ab")));
    ASSERT_TRUE(msg.addInt(F_INT, 5));

    // Both new values have the stored length (4 bytes, and 2 characters plus terminator), so they
    // are overwritten where they are and the string stays first.
    ASSERT_TRUE(msg.updateInt(F_INT, 6));
    ASSERT_TRUE(msg.updateString(F_STRING, msgt_str("cd")));
    EXPECT_EQ(bytes_of(msg), concat({MAGIC, from_hex("00 0C 00 06 00 00 00 03 63 64 00"),
                                     from_hex("00 0A 00 02 00 00 00 04 00 00 00 06")}));

    // The value grows from 3 to 5 bytes, so the old record is taken out and a new one goes at the
    // end. The INT record slides from offset 15 to 4, and its index entry has to follow.
    ASSERT_TRUE(msg.updateString(F_STRING, msgt_str("wxyz")));
    EXPECT_EQ(bytes_of(msg), concat({MAGIC, from_hex("00 0A 00 02 00 00 00 04 00 00 00 06"),
                                     from_hex("00 0C 00 06 00 00 00 05 77 78 79 7A 00")}));
    EXPECT_EQ(msgt_ids(msg), (std::vector<uint16_t>{F_INT, F_STRING}));
    int32_t i = 0;
    EXPECT_TRUE(msg.getInt(F_INT, i));  // re-indexed after the move
    EXPECT_EQ(i, 6);

    // An absent id is added.
    ASSERT_TRUE(msg.updateChar(F_CHAR, 'q'));
    EXPECT_EQ(msgt_ids(msg), (std::vector<uint16_t>{F_INT, F_STRING, F_CHAR}));
}

TEST_F(MsgTTest, LongestStringHasLengthOver16Bits) {
    MsgT msg(false);
    // 65535 is the largest size a 16-bit string size can hold. With the terminator the stored
    // length is 65536, or 00 01 00 00, which is lost if the length is handled in 16 bits anywhere
    // on the way.
    const std::string text(65535, 'z');
    ASSERT_TRUE(msg.addString(F_STRING, text));
    EXPECT_EQ(msg.getSize(), 4u + 8u + 65536u);
    EXPECT_EQ(Bytes(msg.getBinary() + 4, msg.getBinary() + 12),
              from_hex("00 0C 00 06 00 01 00 00"));
    std::string back;
    ASSERT_TRUE(msg.getString(F_STRING, back));
    EXPECT_EQ(back, text);
    // In place with another text of the same length.
    ASSERT_TRUE(msg.updateString(F_STRING, std::string(65535, 'y')));
    EXPECT_EQ(msg.getSize(), 4u + 8u + 65536u);
    ASSERT_TRUE(msg.getString(F_STRING, back));
    EXPECT_EQ(back, std::string(65535, 'y'));
    EXPECT_TRUE(msg.erase(F_STRING));
    EXPECT_EQ(bytes_of(msg), MAGIC);
}

TEST_F(MsgTTest, LoadedHeaderIsNotExamined) {
    const Bytes in =
        concat({from_hex("48 00 00 00"), from_hex("00 0A 00 02 00 00 00 04 00 00 00 07")});
    auto msg = MD::MD_Message::createFromBytes(in.data(), static_cast<uint32_t>(in.size()));
    ASSERT_NE(msg, nullptr);
    // Only the first header byte agrees with MAGIC, yet the bytes are still taken as MSGT, and the
    // header is kept as received instead of being rewritten.
    EXPECT_EQ(msg->protocol(), MD::PROTOCOLS::MSGT);
    EXPECT_EQ(bytes_of(*msg), in);
    int32_t v = 0;
    EXPECT_TRUE(msg->getInt(F_INT, v));
    EXPECT_EQ(v, 7);
    // clear keeps the loaded header bytes.
    msg->clear();
    EXPECT_EQ(bytes_of(*msg), from_hex("48 00 00 00"));
    EXPECT_TRUE(msg->empty());
}

// Received bytes the walk cuts: a stored type that disagrees with the
// dictionary, an unknown id, records cut short by the end of the content.
TEST_F(MsgTTest, WalkCutsBadRecords) {
    const Bytes good_int = from_hex("00 0A 00 02 00 00 00 04 00 00 00 07");
    const Bytes good_char = from_hex("00 01 00 01 00 00 00 01 41");
    // The id, type and size are those the report must show for the cut record; remaining is the
    // content after the cut, header included.
    struct Case {
        const char* name;
        Bytes input;
        Bytes remaining;
        unsigned id, type, size;
    };
    // The first two bad records are complete, so the walk can step over them by their length and
    // keep the field behind. The others run past the end, and only what came before survives. For
    // the huge length the value starts at 24, and 24 + 0xFFFFFFFF wraps to 23 in 32 bits, which
    // would seem to fit in the 25 bytes of input. Where the length field is incomplete, size is
    // reported as 0.
    const std::vector<Case> cases = {
        {"FLOAT type byte on an INT id",
         concat({MAGIC, from_hex("00 0A 00 04 00 00 00 04 3F 80 00 00"), good_char}),
         concat({MAGIC, good_char}), 10, 4, 4},
        {"unknown id", concat({MAGIC, from_hex("03 E7 00 02 00 00 00 04 00 00 00 01"), good_int}),
         concat({MAGIC, good_int}), 999, 2, 4},
        {"value cut short", concat({MAGIC, good_char, from_hex("00 0A 00 02 00 00 00 04 00 00")}),
         concat({MAGIC, good_char}), 10, 2, 4},
        {"length beyond 32-bit offsets",
         concat({MAGIC, good_int, from_hex("00 0C 00 06 FF FF FF FF 61")}),
         concat({MAGIC, good_int}), 12, 6, 0xFFFFFFFFu},
        {"header cut short", concat({MAGIC, good_int, from_hex("00 01 00 01 00")}),
         concat({MAGIC, good_int}), 1, 1, 0},
        {"two header bytes", concat({MAGIC, from_hex("00 0A")}), MAGIC, 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture must start before construction, since the walk runs and reports inside the
        // constructor.
        testing::internal::CaptureStderr();
        MsgT msg(c.input.data(), static_cast<uint32_t>(c.input.size()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bytes_of(msg), c.remaining);
        EXPECT_EQ(err, walk_report(c.id, c.type, c.size, msg));
        // Every remaining field reads, and nothing reads past the content.
        for (uint16_t id : msgt_ids(msg)) {
            MD::MD_Variant v;
            EXPECT_TRUE(msg.get(id, v)) << id;
        }
        // Iterating over the records must agree with the id index: a cut record may not linger in
        // either.
        for (auto it = msg.begin(); it < msg.end(); ++it) EXPECT_TRUE(msg.exists(it->id()));
    }
}

TEST_F(MsgTTest, TypeHeldOnlyInTheFourthHeaderByte) {
    // Byte 2 of the type is not zero: the code is byte 3 alone.
    const Bytes in = concat({MAGIC, from_hex("00 0A 7F 02 00 00 00 04 00 00 01 00")});
    // The type bytes 7F 02 count as type 2, so the field passes the dictionary check without a
    // report. The 7F is still kept in the content, as the last comparison shows.
    testing::internal::CaptureStderr();
    MsgT msg(in.data(), static_cast<uint32_t>(in.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    int32_t v = 0;
    EXPECT_TRUE(msg.getInt(F_INT, v));
    EXPECT_EQ(v, 256);
    EXPECT_EQ(bytes_of(msg), in);
}

TEST_F(MsgTTest, OddLengthsReadSafely) {
    // STRING with L 0 reads as the empty text; an INT with L 2 is refused.
    const Bytes in = concat(
        {MAGIC, from_hex("00 0C 00 06 00 00 00 00"), from_hex("00 0A 00 02 00 00 00 02 00 01")});
    MsgT msg(in.data(), static_cast<uint32_t>(in.size()));
    // The INT with a 2-byte value is loaded too: its type matches the dictionary, and the length
    // is only checked when the field is read.
    EXPECT_EQ(msg.fieldCount(), 2u);

    // The preset 99 proves that the size is written. With a stored length of 0 there is no
    // terminator to take off; subtracting one regardless would wrap a 16-bit size to 65535.
    MD::MD_Message::String s{nullptr, 99};
    ASSERT_TRUE(msg.getString(F_STRING, s));
    EXPECT_EQ(s.size, 0);

    // The stored type is the right one here and only the length is wrong, yet the refusal uses the
    // same "incorrect type" text. The size of 2 in the report tells the cases apart.
    testing::internal::CaptureStderr();
    int32_t v = 42;
    EXPECT_FALSE(msg.getInt(F_INT, v));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "MsgT Error: Attempting to GET a field of incorrect type!\n" + field_report(10, 2, 2));
    EXPECT_EQ(v, 42);

    // An update with the right length replaces it by a whole field at the end.
    ASSERT_TRUE(msg.updateInt(F_INT, 3));
    EXPECT_TRUE(msg.getInt(F_INT, v));
    EXPECT_EQ(v, 3);
}

TEST_F(MsgTTest, ShortInputIsRefused) {
    // Lengths 0 to 3 are all shorter than the 4-byte header. The 3 input bytes are enough for the
    // largest n.
    for (uint32_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const Bytes in = from_hex("48 58 51");
        MsgT built(in.data(), n);
        EXPECT_EQ(bytes_of(built), MAGIC);  // a refused load leaves an empty message
        EXPECT_TRUE(built.empty());

        MsgT msg(false);
        ASSERT_TRUE(msg.addInt(F_INT, 1));
        const Bytes before = bytes_of(msg);
        // On a message that already has content, a refused load must leave both bytes and index as
        // they were, so the length has to be checked before anything is replaced.
        EXPECT_FALSE(msg.setBinary(in.data(), n));
        EXPECT_EQ(bytes_of(msg), before);
        EXPECT_TRUE(msg.exists(F_INT));
    }
    MsgT msg(false);
    // A null pointer is refused even with a length that would be long enough.
    EXPECT_FALSE(msg.setBinary(nullptr, 10));
    EXPECT_EQ(bytes_of(msg), MAGIC);
}

TEST_F(MsgTTest, Erase) {
    MsgT msg(false);
    EXPECT_FALSE(msg.erase(F_INT));
    // On an empty message even an empty set gives false, whereas the same call gives true further
    // down, once the message has fields.
    EXPECT_FALSE(msg.erase(std::set<uint16_t>{}));
    EXPECT_FALSE(msg.erase(std::vector<uint16_t>{F_INT}));

    ASSERT_TRUE(msg.addInt(F_INT, 1));
    ASSERT_TRUE(msg.addChar(F_CHAR, 'c'));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, 2.5));
    ASSERT_TRUE(msg.addString(F_STRING, msgt_str("s")));

    EXPECT_TRUE(msg.erase(std::set<uint16_t>{}));
    EXPECT_FALSE(msg.erase(F_FLOAT));
    EXPECT_TRUE(msg.erase(F_CHAR));
    EXPECT_EQ(msgt_ids(msg), (std::vector<uint16_t>{F_INT, F_DOUBLE, F_STRING}));
    double d = 0;
    // Removing the 9-byte CHAR record moves the DOUBLE from offset 25 to 16; reading it shows that
    // the index was adjusted as well.
    EXPECT_TRUE(msg.getDouble(F_DOUBLE, d));
    EXPECT_EQ(d, 2.5);

    // One listed id absent: the others go, the result is false.
    EXPECT_FALSE(msg.erase(std::vector<uint16_t>{F_INT, F_CHAR, F_STRING}));
    EXPECT_EQ(bytes_of(msg),
              concat({MAGIC, from_hex("00 0F 00 05 00 00 00 08 40 04 00 00 00 00 00 00")}));
    EXPECT_TRUE(msg.getDouble(F_DOUBLE, d));
    EXPECT_TRUE(msg.erase(std::set<uint16_t>{F_DOUBLE}));
    EXPECT_TRUE(msg.empty());
    EXPECT_EQ(msg.fieldCount(), 0u);
}

TEST_F(MsgTTest, CopyCloneMoveClear) {
    MsgT msg(false);
    ASSERT_TRUE(msg.addInt(F_INT, 5));
    ASSERT_TRUE(msg.addString(F_STRING, msgt_str("ab")));
    const Bytes content = bytes_of(msg);

    MsgT copy(msg);
    EXPECT_EQ(bytes_of(copy), content);
    auto cloned = msg.clone();
    EXPECT_EQ(bytes_of(*cloned), content);
    std::string s;
    EXPECT_TRUE(cloned->getString(F_STRING, s));
    EXPECT_EQ(s, "ab");

    MsgT other(false);
    other = msg;
    EXPECT_EQ(bytes_of(other), content);
    // Self-assignment must not clear the content before copying it.
    other = other;
    EXPECT_EQ(bytes_of(other), content);

    // move() hands the content to a new message object and leaves the source usable, with its
    // header in place and no indexed fields.
    auto moved = msg.move();
    EXPECT_EQ(bytes_of(*moved), content);
    EXPECT_TRUE(moved->exists(F_INT));
    EXPECT_EQ(bytes_of(msg), MAGIC);  // the moved-from message is empty
    EXPECT_FALSE(msg.exists(F_INT));

    MsgT taken(std::move(copy));
    EXPECT_EQ(bytes_of(taken), content);

    taken.clear();
    EXPECT_EQ(bytes_of(taken), MAGIC);
    EXPECT_FALSE(taken.exists(F_INT));
    // The id was present before clear, and adding a present id is refused, so success here shows
    // that the index was emptied along with the bytes.
    EXPECT_TRUE(taken.addInt(F_INT, 1));
}

TEST_F(MsgTTest, IteratorVisitsFieldsInOrder) {
    MsgT msg(false);
    ASSERT_TRUE(msg.addInt(F_INT, -9));
    ASSERT_TRUE(msg.addString(F_STRING, msgt_str("hi")));
    ASSERT_TRUE(msg.addEpochNS(F_EPOCH, MD::MD_EpochNS{77}));

    std::vector<uint16_t> ids;
    for (auto it = msg.begin(); it < msg.end(); ++it) ids.push_back(it->id());
    EXPECT_EQ(ids, msgt_ids(msg));

    auto it = msg.begin();
    EXPECT_EQ(it->type(), MD::DATATYPES::INT);
    // The target type selects the conversion from the iterator's value, so each variable must be
    // declared with the type of the field it reads.
    const int32_t v = *it;
    EXPECT_EQ(v, -9);
    ++it;
    const MD::MD_Message::String text = *it;
    EXPECT_EQ(std::string(text.ptr, text.size), "hi");
    ++it;
    const MD::MD_EpochNS e = *it;
    EXPECT_EQ(e.get(), 77u);
    ++it;
    EXPECT_TRUE(it == msg.end());

    // The shared iteration reads each value through its typed getter.
    std::vector<uint16_t> shared;
    // The qualified names are needed to reach the base class iteration, because the begin and end
    // of MsgT would otherwise be chosen. This iterator yields pairs with the id first.
    for (auto v = msg.MD::MD_Message::begin(); v != msg.MD::MD_Message::end(); ++v)
        shared.push_back(v->first);
    EXPECT_EQ(shared, ids);
}

// The worked example of docs/msgt_format.md, byte for byte.
TEST_F(MsgTTest, FormatPageExample) {
    MsgT msg(false);
    ASSERT_TRUE(msg.addInt(F_INT, 5));
    ASSERT_TRUE(msg.addString(F_STRING, msgt_str("ab")));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, 1.5));
    ASSERT_TRUE(msg.addEpochNS(F_EPOCH, MD::MD_EpochNS{1000}));
    // Keep these bytes in step with the format page. The epoch value 1000 is 0x03E8 and appears as
    // E8 03, low byte first, while the DOUBLE 1.5 starts with its high byte 3F.
    const Bytes page = from_hex(
        "48 58 51 31 "
        "00 0A 00 02 00 00 00 04 00 00 00 05 "
        "00 0C 00 06 00 00 00 03 61 62 00 "
        "00 0F 00 05 00 00 00 08 3F F8 00 00 00 00 00 00 "
        "00 12 00 16 00 00 00 08 E8 03 00 00 00 00 00 00");
    EXPECT_EQ(bytes_of(msg), page);
    // 4 header bytes plus records of 12, 11, 16 and 16 bytes make 59.
    EXPECT_EQ(msg.getSize(), 59u);
}
