// IterMap encoding: exact bytes of every value type, the typed families with
// their reports, erase and bulk erase, the validation walk over received
// bytes (unknown ids, cut-short records), and the bounded field cursor.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "MD/MD_IterMap.h"
#include "md_test_dictionary.h"
#include "qv_bytes.h"

namespace {

using MD::IterMap;
using MD::MD_Message;
using namespace md_test;

using qv_test::Bytes;
using qv_test::hex_of;
using qv_test::to_hex;

// The ids come back in buffer order, and an id that occurs twice in the bytes is listed twice.
std::vector<uint16_t> itermap_ids(const MD_Message& m) {
    std::vector<uint16_t> ids;
    m.getFieldIDs(std::back_inserter(ids));
    return ids;
}

// The result only points into s, so s must outlive it. A temporary, as in str("ab"), lasts until
// the end of the full expression, which is enough for an add or update call. The size is 16 bits
// wide, so 65535 characters is the longest text that can be passed.
MD_Message::String str(const std::string& s) { return {s.data(), static_cast<uint16_t>(s.size())}; }

// Builds the exact text of a refused typed call. For strings the size includes the terminating
// zero byte.
std::string report(const char* what, unsigned id, unsigned type, unsigned size) {
    return std::string("IterMap Error: ") + what + "\n  Field id:   " + std::to_string(id) +
           "\n  Field type: " + std::to_string(type) + "\n  Field size: " + std::to_string(size) +
           "\n";
}
const char* const GET = "Attempting to GET a field of incorrect type OR overflow error";
const char* const ADD = "Attempting to ADD a field with incorrect id or type";
const char* const UPDATE = "Attempting to UPDATE a field with incorrect type";

// Builds the report the validation walk writes for each piece it cuts. An unknown id is reported
// with type 0 and size 0.
std::string bad_field(unsigned id, unsigned type, unsigned size) {
    return "Error: Bad Field on wire!  Skipping!\n  Field id:   " + std::to_string(id) +
           "\n  Field type: " + std::to_string(type) + "\n  Field size: " + std::to_string(size) +
           "\n";
}
// What is left of the message follows this heading, so most tests compare the output only up to
// this point.
const std::string kRemainder = "Remainder of message after stripping fields:\n  ";

class IterMapTest : public ::testing::Test {
protected:
    // As a fixture member the dictionary exists before the test body starts and outlives the
    // messages created in it. Messages need it to find the type that belongs to an id.
    TestDictionary dictionary;
};

// Runs `f` and returns what it wrote to the standard error stream.
template <class F>
std::string stderr_of(F f) {
    // The callable runs between start and end of the capture, so checks inside it still count.
    // Captures cannot be nested, so `f` must not start one.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST_F(IterMapTest, IntThenStringGiveTheDocumentedBytes) {
    IterMap m(true);
    ASSERT_TRUE(m.addInt(F_INT, 5));
    ASSERT_TRUE(m.addString(F_STRING, str("ab")));
    // Read as: header 01; id 10 as 0A 00 with the value 5 in four bytes; id 12 as 0C 00, length 3
    // as 03 00, then "ab" and a zero byte. Ids, lengths and values have the low byte first.
    EXPECT_EQ(hex_of(m), "01 0A 00 05 00 00 00 0C 00 03 00 61 62 00");
    EXPECT_EQ(m.getSize(), 14u);
    MD_Message::String s{};
    ASSERT_TRUE(m.getString(F_STRING, s));
    EXPECT_EQ(s.size, 2);
    // The string is not copied: the pointer leads into the message. The offset is 1 for the
    // header, 6 for the INT record, 2 for the id and 2 for the length, 11 in all.
    EXPECT_EQ(static_cast<const void*>(s.ptr), static_cast<const void*>(m.getBinary() + 11));
    EXPECT_EQ(itermap_ids(m), (std::vector<uint16_t>{F_INT, F_STRING}));

    MD::DATATYPES::TypeID type = 0;
    int size = 0;
    EXPECT_EQ(m.getDataPtr(F_STRING, type, size), m.getBinary() + 11);
    EXPECT_EQ(type, MD::DATATYPES::STRING);
    EXPECT_EQ(size, 3);  // the zero byte counts
    // The value 77 serves as a marker: for an absent field getDataPtr() returns null and must
    // leave both outputs alone.
    type = 77;
    size = 77;
    EXPECT_EQ(m.getDataPtr(F_CHAR, type, size), nullptr);
    EXPECT_EQ(type, 77);
    EXPECT_EQ(size, 77);
}

// Every value type: the exact record bytes, read back, and decoded again.
TEST_F(IterMapTest, EveryValueTypeEncodesLittleEndianAndReadsBack) {
    IterMap m(true);
    const uint8_t raw[] = {0xDE, 0xAD, 0xBE};
    MD::MD_DateTime dt(20200131, 93000000, -300);
    MD::MD_EpochNS ns;
    ns.set(0x0102030405060708ULL);
    ASSERT_TRUE(m.addChar(F_CHAR, 'x'));
    ASSERT_TRUE(m.addInt(F_INT, -2));
    ASSERT_TRUE(m.addInt64(F_INT64, 0x1122334455667788LL));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.0f));
    ASSERT_TRUE(m.addDouble(F_DOUBLE, -2.0));
    // An empty string still stores its zero byte, so it appears below with length 1 and not 0.
    ASSERT_TRUE(m.addString(F_STRING, str("")));
    ASSERT_TRUE(m.addBuffer(F_BUFFER, MD_Message::Buffer{raw, 3}));
    ASSERT_TRUE(m.addDateTime(F_DATETIME, dt));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, ns));

    // The date bytes come from the type's own serialize(), so this test fixes where they stand in
    // the record but not how a date is packed.
    char dt_bytes[8];
    MD::MD_DateTime::serialize(dt_bytes, dt);
    // One line per record in the order added. Fixed-size values follow the id directly, strings
    // have a two-byte length and buffers a four-byte one. The INT -2 shows as FE FF FF FF.
    const std::string expected =
        "01 "
        "01 00 78 "
        "0A 00 FE FF FF FF "
        "0D 00 88 77 66 55 44 33 22 11 "
        "0E 00 00 00 80 3F "
        "0F 00 00 00 00 00 00 00 00 C0 "
        "0C 00 01 00 00 "
        "10 00 03 00 00 00 DE AD BE "
        "11 00 " +
        to_hex(reinterpret_cast<const uint8_t*>(dt_bytes), 8) +
        " "
        "12 00 08 07 06 05 04 03 02 01";
    EXPECT_EQ(hex_of(m), expected);

    IterMap decoded(m.getBinary(), m.getSize());
    // The same checks run on the message that was built and on one decoded from its bytes, so the
    // index made by adding and the one made by walking must agree.
    for (const IterMap* msg : {&m, &decoded}) {
        char c = 0;
        int32_t i = 0;
        int64_t l = 0;
        float f = 0;
        double d = 0;
        MD_Message::String s{};
        MD_Message::Buffer b{};
        MD::MD_DateTime t;
        MD::MD_EpochNS e;
        ASSERT_TRUE(msg->getChar(F_CHAR, c));
        ASSERT_TRUE(msg->getInt(F_INT, i));
        ASSERT_TRUE(msg->getInt64(F_INT64, l));
        ASSERT_TRUE(msg->getFloat(F_FLOAT, f));
        ASSERT_TRUE(msg->getDouble(F_DOUBLE, d));
        ASSERT_TRUE(msg->getString(F_STRING, s));
        ASSERT_TRUE(msg->getBuffer(F_BUFFER, b));
        ASSERT_TRUE(msg->getDateTime(F_DATETIME, t));
        ASSERT_TRUE(msg->getEpochNS(F_EPOCH, e));
        EXPECT_EQ(c, 'x');
        EXPECT_EQ(i, -2);
        EXPECT_EQ(l, 0x1122334455667788LL);
        EXPECT_EQ(f, 1.0f);
        EXPECT_EQ(d, -2.0);
        // The stored length is 1, but the getter leaves the zero byte out of the size.
        EXPECT_EQ(s.size, 0);
        EXPECT_EQ(to_hex(b.ptr, b.size), "DE AD BE");
        EXPECT_EQ(t.m_packed, dt.m_packed);
        EXPECT_EQ(e, ns);
        EXPECT_EQ(msg->fieldCount(), 9u);
    }
    EXPECT_EQ(itermap_ids(decoded), itermap_ids(m));
}

TEST_F(IterMapTest, AddRefusalsAndPresentIds) {
    IterMap m(true);
    ASSERT_TRUE(m.addInt(F_INT, 5));
    const std::string before = hex_of(m);
    // Present id: false without a word.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.addInt(F_INT, 6)); }), "");
    // Id listed as FLOAT: the ADD report with the adder's type and size.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.addInt(F_FLOAT, 1)); }), report(ADD, F_FLOAT, 2, 4));
    // An id missing from the dictionary gets the same report as a wrong type. The size is 4: three
    // characters and the zero byte.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.addString(F_UNKNOWN, str("abc"))); }),
              report(ADD, F_UNKNOWN, 6, 4));
    // None of the refused calls may leave partial bytes behind.
    EXPECT_EQ(hex_of(m), before);
    EXPECT_FALSE(m.exists(F_FLOAT));
}

TEST_F(IterMapTest, GetReportsWrongTypeButNotAbsence) {
    IterMap m(true);
    ASSERT_TRUE(m.addFloat(F_FLOAT, 2.5f));
    int32_t v = 42;
    // The report shows the type and size of the field that is stored, FLOAT with 4 bytes, not
    // those of the INT that was asked for.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.getInt(F_FLOAT, v)); }), report(GET, F_FLOAT, 4, 4));
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.getInt(F_INT, v)); }), "");
    // Neither failed call may touch the caller's variable.
    EXPECT_EQ(v, 42);
}

TEST_F(IterMapTest, UpdateInPlaceKeepsThePosition) {
    IterMap m(true);
    ASSERT_TRUE(m.addInt(F_INT, 5));
    ASSERT_TRUE(m.addChar(F_CHAR, 'a'));
    ASSERT_TRUE(m.updateInt(F_INT, 0x01020304));
    // Only the four value bytes change, low byte first, and the INT stays in front of the CHAR
    // added after it.
    EXPECT_EQ(hex_of(m), "01 0A 00 04 03 02 01 01 00 61");
    ASSERT_TRUE(m.updateString(F_STRING, str("q")));  // absent: added
    ASSERT_TRUE(m.updateString(F_STRING, str("z")));  // same length: in place
    // The string holds "z" where "q" was: two length bytes with the value 2, the character and the
    // zero byte.
    EXPECT_EQ(hex_of(m), "01 0A 00 04 03 02 01 01 00 61 0C 00 02 00 7A 00");
}

// A value of another length cannot be written over the old one, so the record is removed and
// appended anew. Code that relies on field order must expect this.
TEST_F(IterMapTest, UpdateWithOtherLengthMovesTheFieldToTheEnd) {
    IterMap m(true);
    ASSERT_TRUE(m.addString(F_STRING, str("ab")));
    ASSERT_TRUE(m.addInt(F_INT, 5));
    ASSERT_TRUE(m.updateString(F_STRING, str("wxyz")));
    // The INT record slides down to offset 1, directly after the header. The new string has length
    // 5, four characters plus the zero byte.
    EXPECT_EQ(hex_of(m), "01 0A 00 05 00 00 00 0C 00 05 00 77 78 79 7A 00");
    EXPECT_EQ(itermap_ids(m), (std::vector<uint16_t>{F_INT, F_STRING}));
    int32_t v = 0;
    ASSERT_TRUE(m.getInt(F_INT, v));  // re-indexed after the move
    EXPECT_EQ(v, 5);
}

// Size decides which way a wrong type fails. A FLOAT has the 4 bytes of the stored INT and is
// refused in place; an INT64 needs 8 and takes the path of erase and add.
TEST_F(IterMapTest, UpdateWithWrongType) {
    IterMap m(true);
    ASSERT_TRUE(m.addInt(F_INT, 5));
    const std::string before = hex_of(m);
    // Same size, other type: refused in place, message unchanged.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.updateFloat(F_INT, 1.0f)); }),
              report(UPDATE, F_INT, 2, 4));
    EXPECT_EQ(hex_of(m), before);
    // Other size: the old field is erased, then the add is refused.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.updateInt64(F_INT, 1)); }), report(ADD, F_INT, 19, 8));
    // On the second path the failed update costs the message its field, because the erase has
    // already happened when the add is refused.
    EXPECT_FALSE(m.exists(F_INT));
    EXPECT_EQ(hex_of(m), "01");
}

TEST_F(IterMapTest, LongStringsAndTheLengthLimit) {
    IterMap m(true);
    // The length 40001 is above 32767, so this also catches code that treats the 16-bit length as
    // signed.
    const std::string a(40000, 'a'), b(40000, 'b');
    ASSERT_TRUE(m.addInt(F_INT, 1));
    ASSERT_TRUE(m.addString(F_STRING, str(a)));
    std::string out;
    ASSERT_TRUE(m.getString(F_STRING, out));
    EXPECT_EQ(out, a);
    ASSERT_TRUE(m.updateString(F_STRING, str(b)));
    // Header 1, INT record 6, string id and length 4, then 40000 characters and the zero byte:
    // 40012 bytes.
    EXPECT_EQ(m.getSize(), 1u + 6 + 4 + 40001);
    EXPECT_EQ(itermap_ids(m), (std::vector<uint16_t>{F_INT, F_STRING}));
    ASSERT_TRUE(m.getString(F_STRING, out));
    EXPECT_EQ(out, b);

    // 65535 text bytes would need a length of 65536: refused, never wrapped.
    const std::string huge(65535, 'h');
    const std::string before = hex_of(m);
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.updateString(F_STRING, str(huge))); }),
              report(UPDATE, F_STRING, 6, 65536));
    // The excess length is noticed before the old field is erased, so this failed update keeps the
    // old value, unlike one with a wrong type and another size.
    EXPECT_EQ(hex_of(m), before);
    ASSERT_TRUE(m.erase(F_STRING));
    EXPECT_EQ(hex_of(m), "01 0A 00 01 00 00 00");
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.addString(F_STRING, str(huge))); }),
              report(ADD, F_STRING, 6, 65536));
    // 65534 characters plus the zero byte give 65535, the largest length the two-byte prefix can
    // hold.
    const std::string most(65534, 'm');
    ASSERT_TRUE(m.addString(F_STRING, str(most)));
    ASSERT_TRUE(m.getString(F_STRING, out));
    EXPECT_EQ(out.size(), 65534u);
}

// Removing a record shifts what follows. The string takes 2 + 2 + 4 = 8 bytes, so the INT moves
// from offset 12 to offset 4 and its index entry must move along.
TEST_F(IterMapTest, EraseOneReindexesTheFollowingFields) {
    IterMap m(true);
    ASSERT_TRUE(m.addChar(F_CHAR, 'a'));
    ASSERT_TRUE(m.addString(F_STRING, str("abc")));
    ASSERT_TRUE(m.addInt(F_INT, 7));
    ASSERT_TRUE(m.erase(F_STRING));
    // Erasing an id that is no longer there returns false.
    EXPECT_FALSE(m.erase(F_STRING));
    EXPECT_EQ(hex_of(m), "01 01 00 61 0A 00 07 00 00 00");
    int32_t v = 0;
    char c = 0;
    ASSERT_TRUE(m.getInt(F_INT, v));
    ASSERT_TRUE(m.getChar(F_CHAR, c));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(m.fieldCount(), 2u);
}

TEST_F(IterMapTest, BulkErase) {
    IterMap m(true);
    ASSERT_TRUE(m.addChar(F_CHAR, 'a'));
    ASSERT_TRUE(m.addInt(F_INT, 1));
    ASSERT_TRUE(m.addDouble(F_DOUBLE, 1.0));
    ASSERT_TRUE(m.addString(F_STRING, str("s")));
    // Nothing to erase counts as success and leaves all four fields.
    EXPECT_TRUE(m.erase(std::set<uint16_t>{}));
    EXPECT_EQ(m.fieldCount(), 4u);
    // One absent id: the others go, the result is false.
    EXPECT_FALSE(m.erase(std::vector<uint16_t>{F_INT, F_DOUBLE, F_FLOAT}));
    // The two erased records lay between the CHAR and the string, so the string slides down and
    // must still be found at its new offset.
    EXPECT_EQ(hex_of(m), "01 01 00 61 0C 00 02 00 73 00");
    std::string s;
    ASSERT_TRUE(m.getString(F_STRING, s));
    EXPECT_EQ(s, "s");
    // The ids may come in a set as well as in a vector. Both are present this time, so the result
    // is true.
    EXPECT_TRUE(m.erase(std::set<uint16_t>{F_CHAR, F_STRING}));
    EXPECT_TRUE(m.empty());
}

TEST_F(IterMapTest, ClearCopyAndMove) {
    IterMap m(true);
    ASSERT_TRUE(m.addInt(F_INT, 3));
    IterMap copy(m);
    EXPECT_EQ(hex_of(copy), hex_of(m));
    // A copy has a buffer of its own; changing one message cannot affect the other.
    EXPECT_NE(copy.getBinary(), m.getBinary());
    std::unique_ptr<MD_Message> cloned = m.clone();
    EXPECT_EQ(hex_of(*cloned), hex_of(m));
    EXPECT_TRUE(cloned->exists(F_INT));

    const uint8_t* buffer = m.getBinary();
    // Moving hands over the buffer itself, so the address stays the same and no bytes are copied.
    IterMap moved(std::move(m));
    EXPECT_EQ(moved.getBinary(), buffer);
    EXPECT_EQ(hex_of(m), "01");  // the moved-from message is an empty message
    EXPECT_FALSE(m.exists(F_INT));
    // move() passes the same buffer on to a new message behind the base class pointer, still
    // indexed.
    std::unique_ptr<MD_Message> taken = moved.move();
    EXPECT_EQ(taken->getBinary(), buffer);
    EXPECT_TRUE(taken->exists(F_INT));

    IterMap other(true);
    ASSERT_TRUE(other.addChar(F_CHAR, 'z'));
    // Assignment replaces the bytes and the index together. A leftover index entry for F_CHAR
    // would point into unrelated bytes.
    other = copy;
    EXPECT_EQ(hex_of(other), "01 0A 00 03 00 00 00");
    EXPECT_FALSE(other.exists(F_CHAR));
    EXPECT_TRUE(other.exists(F_INT));

    other.clear();
    EXPECT_EQ(hex_of(other), "01");
    EXPECT_FALSE(other.exists(F_INT));
    // create() yields an empty message, whereas clone() above carries the fields along.
    EXPECT_EQ(hex_of(*copy.create()), "01");
}

TEST_F(IterMapTest, AllocatorPoolsAndRefusedBytes) {
    MD::MessageAllocator alloc(std::make_shared<MD::ReusableContainer<MD::MsgData>>(4),
                               std::make_shared<MD::ReusableContainer<MD::Optimizer>>(4));
    const Bytes wire = {0x01, 0x0A, 0x00, 0x09, 0x00, 0x00, 0x00};
    // The address is kept only to be compared later; it is not dereferenced after its message is
    // gone.
    const uint8_t* pooled = nullptr;
    {
        // The inner scope matters: the buffer goes back to the pool when `m` is destroyed, and
        // only then can the next message receive it.
        IterMap m(wire.data(), static_cast<uint32_t>(wire.size()), alloc);
        EXPECT_EQ(hex_of(m), to_hex(wire));
        pooled = m.getBinary();
    }
    // The next message on the pool gets that buffer back, reset.
    IterMap again(false, alloc);
    EXPECT_EQ(again.getBinary(), pooled);
    EXPECT_EQ(hex_of(again), "01");
    // The index comes from a pool as well. Without a reset the id from the earlier message would
    // still seem to be present.
    EXPECT_FALSE(again.exists(F_INT));
    // Null or header-less bytes are refused and leave the message as it was.
    ASSERT_TRUE(again.addChar(F_CHAR, 'c'));
    EXPECT_FALSE(again.setBinary(nullptr, 5));
    EXPECT_FALSE(again.setBinary(wire.data(), 0));
    EXPECT_EQ(hex_of(again), "01 01 00 63");
    // Constructing from null gives an empty message with just its header, not an unusable object.
    IterMap from_null(nullptr, 0);
    EXPECT_EQ(hex_of(from_null), "01");
}

TEST_F(IterMapTest, IteratorVisitsEveryFieldInBufferOrder) {
    IterMap m(true);
    ASSERT_TRUE(m.addString(F_STRING, str("hi")));
    ASSERT_TRUE(m.addInt(F_INT, -9));
    std::vector<uint16_t> ids;
    std::vector<uint32_t> sizes;
    for (IterMap::iterator it = m.begin(); it < m.end(); ++it) {
        ids.push_back(it->id());
        sizes.push_back(it->size());
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{F_STRING, F_INT}));
    // For a string, size() is the stored length with the zero byte, so "hi" gives 3. The
    // conversion to String further down leaves that byte out.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{3, 4}));
    IterMap::iterator it = m.begin();
    // The cursor converts to whatever type is asked for, so the caller has to choose the one that
    // fits the field.
    const MD_Message::String text = *it;
    EXPECT_EQ(std::string(text.ptr, text.size), "hi");
    ++it;
    const int32_t v = *it;
    EXPECT_EQ(v, -9);
    EXPECT_TRUE(it->isValid());
    ++it;
    EXPECT_TRUE(it == m.end());
}

// ---- received bytes ------------------------------------------------------

TEST_F(IterMapTest, WalkCutsAnUnknownIdAsTwoBytesAndContinues) {
    // 999 (unknown), then an INT field 10.
    const Bytes wire = {0x01, 0xE7, 0x03, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00};
    // The id 999 is 0x03E7, sent as E7 03. With no type known its value length is unknown too, so
    // just the two id bytes are cut and the walk goes on right after them.
    IterMap m(true);
    const std::string err = stderr_of([&] { EXPECT_TRUE(m.setBinary(wire.data(), 9)); });
    EXPECT_EQ(err.substr(0, bad_field(999, 0, 0).size() + kRemainder.size()),
              bad_field(999, 0, 0) + kRemainder);
    // The good record has moved up over the cut bytes, and the index must point to its new place.
    EXPECT_EQ(hex_of(m), "01 0A 00 05 00 00 00");
    int32_t v = 0;
    ASSERT_TRUE(m.getInt(F_INT, v));
    EXPECT_EQ(v, 5);
}

TEST_F(IterMapTest, WalkReadsAnUnknownFieldsValueAsFurtherIds) {
    // A sender that knew 999 as INT wrote the value 01 00 41 00: here it
    // reads as the CHAR field 1 holding 'A', then a lone byte (id 0) is cut.
    const Bytes wire = {0x01, 0xE7, 0x03, 0x01, 0x00, 0x41, 0x00};
    // After E7 03 is cut, 01 00 41 forms a complete CHAR record. The last 00 is only half an id;
    // it reads as id 0 and gives the second report.
    IterMap m(true);
    const std::string err = stderr_of([&] { m.setBinary(wire.data(), 7); });
    const std::string reports = bad_field(999, 0, 0) + bad_field(0, 0, 0);
    EXPECT_EQ(err.substr(0, reports.size() + kRemainder.size()), reports + kRemainder);
    EXPECT_EQ(hex_of(m), "01 01 00 41");
    char c = 0;
    ASSERT_TRUE(m.getChar(F_CHAR, c));
    EXPECT_EQ(c, 'A');
}

TEST_F(IterMapTest, WalkOfOnlyUnknownIdsLeavesTheHeader) {
    const Bytes wire = {0x01, 0xE7, 0x03};
    IterMap m(true);
    // Nothing remains after the header, so the heading is followed by a bare line end, and the
    // whole output can be compared.
    EXPECT_EQ(stderr_of([&] { m.setBinary(wire.data(), 3); }),
              bad_field(999, 0, 0) + kRemainder + "\n");
    EXPECT_EQ(hex_of(m), "01");
    EXPECT_TRUE(itermap_ids(m).empty());
}

// Repeated records stay in the buffer. The getter goes through the index, where the later offset
// replaced the earlier one, and so returns 'b'.
TEST_F(IterMapTest, DuplicateIdsKeepTheLastOffsetAndAllBytes) {
    const Bytes wire = {0x01, 0x01, 0x00, 0x61, 0x01, 0x00, 0x62};
    IterMap m(wire.data(), 7);
    EXPECT_EQ(itermap_ids(m), (std::vector<uint16_t>{F_CHAR, F_CHAR}));
    char c = 0;
    ASSERT_TRUE(m.getChar(F_CHAR, c));
    EXPECT_EQ(c, 'b');
    // fieldCount() counts distinct ids, while getFieldIDs() walks the bytes and lists both
    // records.
    EXPECT_EQ(m.fieldCount(), 1u);
}

// A record cut short by the end of the bytes is cut with the walk's report;
// nothing past the content is indexed or read.
TEST_F(IterMapTest, WalkCutsRecordsThatRunPastTheEnd) {
    struct Case {
        const char* name;
        Bytes wire;
        std::string report;
    };
    // Each case puts a whole INT record before the damaged one. The reported size is the length
    // field as far as it could be read, so the halved buffer prefix 01 00 gives 1; for the INT it
    // is the type's own 4. A lone 0C reads as id 12 with size 0.
    const std::vector<Case> cases = {
        {"string value short",
         {0x01, 0x0A, 0x00, 0x05, 0, 0, 0, 0x0C, 0x00, 0x05, 0x00, 0x61, 0x62},
         bad_field(12, 6, 5)},
        {"string prefix short",
         {0x01, 0x0A, 0x00, 0x05, 0, 0, 0, 0x0C, 0x00, 0x05},
         bad_field(12, 6, 5)},
        {"buffer prefix short",
         {0x01, 0x0A, 0x00, 0x05, 0, 0, 0, 0x10, 0x00, 0x01, 0x00},
         bad_field(16, 14, 1)},
        {"int value short",
         {0x01, 0x0A, 0x00, 0x05, 0, 0, 0, 0x0A, 0x00, 0x01},
         bad_field(10, 2, 4)},
        {"one id byte", {0x01, 0x0A, 0x00, 0x05, 0, 0, 0, 0x0C}, bad_field(12, 6, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IterMap m(true);
        // setBinary() still returns true: cutting a damaged tail is not a refusal, so a caller
        // learns of the loss only from the report.
        const std::string err = stderr_of(
            [&] { EXPECT_TRUE(m.setBinary(c.wire.data(), static_cast<uint32_t>(c.wire.size()))); });
        EXPECT_EQ(err.substr(0, c.report.size() + kRemainder.size()), c.report + kRemainder);
        // The record in front of the damage survives and can still be read.
        EXPECT_EQ(hex_of(m), "01 0A 00 05 00 00 00");
        EXPECT_EQ(itermap_ids(m), (std::vector<uint16_t>{F_INT}));
        int32_t v = 0;
        ASSERT_TRUE(m.getInt(F_INT, v));
        EXPECT_EQ(v, 5);
    }
}

TEST_F(IterMapTest, StringWithStoredLengthZeroReadsAsEmpty) {
    // The stored length is 0, without even a zero byte, so the next record starts directly after
    // the prefix at offset 5.
    const Bytes wire = {0x01, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x41};
    IterMap m(true);
    EXPECT_EQ(stderr_of([&] { m.setBinary(wire.data(), 8); }), "");
    // The outputs start with other contents, so that a getter which returned true without setting
    // them would be noticed.
    MD_Message::String s{"x", 1};
    EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(m.getString(F_STRING, s)); }), "");
    EXPECT_EQ(s.size, 0);
    std::string text = "unchanged";
    ASSERT_TRUE(m.getString(F_STRING, text));
    EXPECT_EQ(text, "");
    // The CHAR after the empty string is found, which shows that the walk advanced by exactly the
    // four bytes of id and length.
    EXPECT_EQ(itermap_ids(m), (std::vector<uint16_t>{F_STRING, F_CHAR}));
}

// The cursor alone, over blocks of exactly the record's size, so that
// AddressSanitizer sees any read past them.
TEST_F(IterMapTest, CursorReadsNothingPastTheContent) {
    const MD::MD_FieldMap& fmap = *MD::MD_FieldMap::instance();
    struct Case {
        const char* name;
        Bytes bytes;
        uint16_t id;
        uint32_t size;
        std::size_t length;
        bool truncated;
    };
    // The length is what the record claims, not what is there: 4 + 7 = 11 for the string with only
    // half its prefix, 2 + 8 = 10 for the double. An unknown id has length 2 and does not count as
    // truncated.
    const std::vector<Case> cases = {
        {"one byte", {0x0C}, 12, 0, 4, true},
        {"string prefix cut", {0x0C, 0x00, 0x07}, 12, 7, 11, true},
        {"buffer prefix cut", {0x10, 0x00, 0xFF, 0xFF}, 16, 0xFFFF, 6 + 0xFFFF, true},
        {"double value cut", {0x0F, 0x00, 0x00, 0x00, 0xF0}, 15, 8, 10, true},
        {"unknown id", {0xE7, 0x03}, 999, 0, 2, false},
        {"string whole", {0x0C, 0x00, 0x02, 0x00, 0x41, 0x00}, 12, 2, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes exact(c.bytes);
        const MD::WalkInfo info = IterMap::Field::walk_info(exact.data(), exact.size(), fmap);
        EXPECT_EQ(info.id, c.id);
        EXPECT_EQ(info.report_size, c.size);
        EXPECT_EQ(info.length, c.length);
        EXPECT_EQ(info.truncated, c.truncated);

        const IterMap::Field f(exact.data(), exact.data() + exact.size(), fmap);
        EXPECT_EQ(f.isValid(), !c.truncated);
        // The next position is held at the end of the block. For the cut buffer the claimed length
        // is 65541, far past its four bytes.
        EXPECT_EQ(f.next_ptr(),
                  reinterpret_cast<const char*>(exact.data() + std::min(c.length, exact.size())));
        // Conversions yield and read only the value bytes that are there.
        const std::size_t value_bytes =
            exact.size() > f.header_length() ? exact.size() - f.header_length() : 0;
        // The count above is set to 0 when the header alone is longer than the block. With one
        // byte and a header of four, the unsigned subtraction would wrap to a huge number and the
        // checks below would pass for any size.
        const MD_Message::String text = f;
        const MD_Message::Buffer bytes = f;
        EXPECT_LE(text.size, value_bytes);
        EXPECT_LE(bytes.size, value_bytes);
        (void)static_cast<char>(f);
        (void)static_cast<int32_t>(f);
        (void)static_cast<double>(f);
        (void)static_cast<MD::MD_EpochNS>(f);
    }
    const Bytes cut_double = {0x0F, 0x00, 0x00, 0x00, 0xF0};
    const IterMap::Field f(cut_double.data(), cut_double.data() + cut_double.size(), fmap);
    // The value bytes present are 00 00 F0, low byte first, so F0 is the third byte and the result
    // is 0xF00000.
    EXPECT_EQ(static_cast<int64_t>(f), 0xF00000);  // missing bytes read as zero
}

// A field the dictionary now types longer than its bytes (a reload after
// decoding) is refused by the getter with the GET report, not read past.
TEST_F(IterMapTest, GetterRefusesAFieldThatRunsPastTheContent) {
    const Bytes wire = {0x01, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00};
    IterMap m(wire.data(), 7);
    std::string text = standard_dictionary_text();
    // The 15 characters replaced are exactly "TEST_INT 10 INT", so the rest of the dictionary text
    // stays as it was.
    text.replace(text.find("TEST_INT 10 INT"), 15, "TEST_INT 10 DOUBLE");
    dictionary.dir().write("field_map.txt", text);
    // The message was decoded while id 10 was an INT with four value bytes. From here on the same
    // bytes are looked up as a DOUBLE that needs eight.
    MD::MD_FieldMap::reload_text((dictionary.dir().path() / "field_map.txt").string());
    double d = 0;
    // The report shows the type and size the dictionary gives now, DOUBLE with 8 bytes.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(m.getDouble(F_INT, d)); }), report(GET, F_INT, 5, 8));
    // The id can still be listed, since its two bytes are complete.
    EXPECT_EQ(itermap_ids(m), (std::vector<uint16_t>{F_INT}));
    MD::DATATYPES::TypeID type = 0;
    int size = 0;
    ASSERT_NE(m.getDataPtr(F_INT, type, size), nullptr);
    EXPECT_EQ(size, 4);  // only the bytes that are there
    // Same stored length but cut short: never written in place.
    EXPECT_TRUE(m.updateDouble(F_INT, 1.5));
    // The short record was replaced by a complete one with eight value bytes. 1.5 is
    // 0x3FF8000000000000, so F8 3F comes last.
    EXPECT_EQ(hex_of(m), "01 0A 00 00 00 00 00 00 00 F8 3F");
}

// The worked example of docs/itermap_format.md, byte for byte.
TEST_F(IterMapTest, FormatPageExample) {
    IterMap m(true);
    // 1000 is 0x03E8, which gives the bytes E8 03 00 00 below.
    ASSERT_TRUE(m.addInt(F_INT, 1000));
    ASSERT_TRUE(m.addString(F_STRING, str("IBM")));
    const uint8_t blob[] = {0xCA, 0xFE};
    ASSERT_TRUE(m.addBuffer(F_BUFFER, MD_Message::Buffer{blob, 2}));
    // F_BID has id 22, written 16 00. The double 101.25 is 0x4059500000000000, hence the ending 50
    // 59 40.
    ASSERT_TRUE(m.addDouble(F_BID, 101.25));
    EXPECT_EQ(hex_of(m),
              "01 "
              "0A 00 E8 03 00 00 "
              "0C 00 04 00 49 42 4D 00 "
              "10 00 02 00 00 00 CA FE "
              "16 00 00 00 00 00 00 50 59 40");
    // Header 1, INT 6, string 8, buffer 8 and double 10 add up to 33.
    EXPECT_EQ(m.getSize(), 33u);
    IterMap decoded(m.getBinary(), m.getSize());
    // Decoding the same bytes must find all four records in the order they were added, with
    // nothing cut.
    EXPECT_EQ(itermap_ids(decoded), (std::vector<uint16_t>{F_INT, F_STRING, F_BUFFER, F_BID}));
}

}  // namespace
