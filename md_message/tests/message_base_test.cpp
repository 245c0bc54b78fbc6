// The encoding-independent operations of a message, exercised on mInt: the
// price from three integer fields, copying between messages, the field
// report, swap, the text and dynamic-value accessors, and field iteration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_mInt.h"
#include "md_test_dictionary.h"
#include "md_test_fields.h"

using namespace md_test;
using MD::MD_Message;
using MD::MD_Variant;
using MD::VarType;

namespace {

// Googletest builds a new fixture object for each test, so the dictionary is constructed before
// each test body. It has to be in place before a message is built from received bytes, because a
// record whose id it does not know is cut.
class MessageBase : public ::testing::Test {
protected:
    // Id 50 lies beyond the standard fields; id 65535 is the iterator's end mark.
    TestDictionary dict{"GONE 50 INT\nLAST 65535 INT\n"};
};

// mInt bytes: header 6, then records (id little-endian, length, value).
std::vector<uint8_t> mint_bytes(std::initializer_list<std::vector<uint8_t>> records) {
    // Nothing is checked or filled in here: {F_INT, 0, 1, 42} simply becomes 0A 00 01 2A after the
    // 06. An id above 255 has to be split by hand, low byte first, as the 65535 record below does.
    std::vector<uint8_t> out{6};
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The ids are kept in the order reported, so comparing the result with a literal list checks order
// and count as well as presence.
std::vector<FieldID> message_ids(const MD_Message& msg) {
    std::vector<FieldID> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    return ids;
}

}  // namespace

// The price is whole + numerator / denominator, and one present field is enough for success. A
// missing whole part counts as 0 and a missing denominator as 100.
TEST_F(MessageBase, GetWNDTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<FieldID, int32_t>> fields;
        bool expected_ok;
        double expected;
    };
    // Worked values: 50 alone gives 0 + 50/100 = 0.5, and 12 with 3 and 8 gives 12 + 3/8 = 12.375.
    // The fraction is added even to a negative whole part, so -2 with 1 and 4 gives -1.75 and not
    // -2.25.
    const Case cases[] = {
        {"none present", {}, false, -7.0},
        {"numerator only", {{F_PX_NUM, 50}}, true, 0.5},
        {"all three", {{F_PX_WHOLE, 12}, {F_PX_NUM, 3}, {F_PX_DENOM, 8}}, true, 12.375},
        {"whole only", {{F_PX_WHOLE, 7}}, true, 7.0},
        {"negative whole", {{F_PX_WHOLE, -2}, {F_PX_NUM, 1}, {F_PX_DENOM, 4}}, true, -1.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MD::mInt msg(true);
        for (const auto& f : c.fields) ASSERT_TRUE(msg.addInt(f.first, f.second));
        // No case computes -7.0, so finding it afterwards shows that a failed call left the output
        // alone.
        double result = -7.0;
        EXPECT_EQ(c.expected_ok, msg.getWND(F_PX_WHOLE, F_PX_NUM, F_PX_DENOM, result));
        EXPECT_DOUBLE_EQ(c.expected, result);
    }
}

TEST_F(MessageBase, GetWNDIgnoresFieldsNotOfTypeIntAndDoesNotCheckTheDenominator) {
    MD::mInt msg(true);
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, 3.5));
    double result = -7.0;
    // A DOUBLE field in the whole position cannot be read as INT: nothing read.
    EXPECT_FALSE(msg.getWND(F_DOUBLE, F_PX_NUM, F_PX_DENOM, result));
    EXPECT_EQ(-7.0, result);

    // From here the numerator and denominator are readable, which is enough for success although
    // the whole position still names a DOUBLE field. The division 1/0 is done in double and gives
    // infinity, not an integer trap.
    ASSERT_TRUE(msg.addInt(F_PX_NUM, 1));
    ASSERT_TRUE(msg.addInt(F_PX_DENOM, 0));
    EXPECT_TRUE(msg.getWND(F_DOUBLE, F_PX_NUM, F_PX_DENOM, result));
    EXPECT_TRUE(std::isinf(result));
}

TEST_F(MessageBase, PrintErrorWritesThreeExactLines) {
    testing::internal::CaptureStderr();
    // Both calls run under one capture, so the expected text below is two three-line reports with
    // nothing between them.
    MD_Message::printError(7, 2, 4);
    // Only the low 32 bits of the size are shown.
    MD_Message::printError(65535, 255, (std::size_t{1} << 32) + 5);
    EXPECT_EQ(
        "  Field id:   7\n"
        "  Field type: 2\n"
        "  Field size: 4\n"
        "  Field id:   65535\n"
        "  Field type: 255\n"
        "  Field size: 5\n",
        testing::internal::GetCapturedStderr());
}

TEST_F(MessageBase, SwapExchangesContentAndFieldCountFollows) {
    MD::mInt a(true), b(true);
    ASSERT_TRUE(a.addInt(F_INT, 1));
    ASSERT_TRUE(a.addDouble(F_DOUBLE, 2.5));
    ASSERT_TRUE(b.addString(F_STRING, std::string("xy")));
    // The bytes are copied into vectors before the swap, because getBinary points into storage
    // that belongs to a message and may hold other content afterwards.
    const std::vector<uint8_t> a_bytes(a.getBinary(), a.getBinary() + a.getSize());
    const std::vector<uint8_t> b_bytes(b.getBinary(), b.getBinary() + b.getSize());
    EXPECT_EQ(2u, a.fieldCount());
    EXPECT_EQ(1u, b.fieldCount());

    a.swap(b);
    EXPECT_EQ(b_bytes, std::vector<uint8_t>(a.getBinary(), a.getBinary() + a.getSize()));
    EXPECT_EQ(a_bytes, std::vector<uint8_t>(b.getBinary(), b.getBinary() + b.getSize()));
    EXPECT_EQ(1u, a.fieldCount());
    EXPECT_EQ(2u, b.fieldCount());
    std::string text;
    EXPECT_TRUE(a.getString(F_STRING, text));
    EXPECT_EQ("xy", text);
    int32_t i = 0;
    // Bytes alone would not prove the swap: lookups must follow them too. F_INT must now be found
    // through b and no longer through a, so each message's index has to travel with its content.
    EXPECT_FALSE(a.getInt(F_INT, i));
    EXPECT_TRUE(b.getInt(F_INT, i));
    EXPECT_EQ(1, i);
}

TEST_F(MessageBase, StdStringAccessors) {
    MD::mInt msg(true);
    std::string text = "unchanged";
    EXPECT_FALSE(msg.getString(F_STRING, text));
    EXPECT_EQ("unchanged", text);

    EXPECT_TRUE(msg.addString(F_STRING, std::string("hello")));
    // Add never overwrites: the second text is refused and the read below still finds the first.
    // Replacing a value takes an update.
    EXPECT_FALSE(msg.addString(F_STRING, std::string("again")));
    EXPECT_TRUE(msg.getString(F_STRING, text));
    EXPECT_EQ("hello", text);
    // The empty text is a stored value, distinct from an absent field: the getter returns true and
    // clears the old contents of the string, whereas the absent field above returned false and
    // left them.
    EXPECT_TRUE(msg.updateString(F_STRING, std::string("")));
    EXPECT_TRUE(msg.getString(F_STRING, text));
    EXPECT_EQ("", text);
}

TEST_F(MessageBase, CopyMsgCopiesEveryValueTypeAndOverwritesPresentFields) {
    MD::mInt src(true), dst(true);
    add_every_value_type(src);
    // The destination starts with two fields that the source also has and one that it lacks, so
    // the copy has to overwrite, add and leave alone in a single call.
    ASSERT_TRUE(dst.addInt(F_INT, 1));  // overwritten by the source
    ASSERT_TRUE(dst.addString(F_STRING, std::string("much longer text")));
    ASSERT_TRUE(dst.addDouble(F_BID, 99.5));  // absent from the source: stays

    testing::internal::CaptureStderr();
    dst.copyMsg(src);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    expect_every_value_type(dst);
    double d = 0;
    EXPECT_TRUE(dst.getDouble(F_BID, d));
    EXPECT_EQ(99.5, d);
    // Nine value types come from the source and F_BID was there before, which makes 10. A larger
    // count would mean that an overwritten F_INT or F_STRING had left its old record behind.
    EXPECT_EQ(10u, dst.fieldCount());

    // Copying a message onto itself leaves it as it was.
    const std::vector<uint8_t> before(dst.getBinary(), dst.getBinary() + dst.getSize());
    // Comparing whole buffers also fixes the order of the records, which comparing values one by
    // one would miss.
    dst.copyMsg(dst);
    EXPECT_EQ(before, std::vector<uint8_t>(dst.getBinary(), dst.getBinary() + dst.getSize()));
}

TEST_F(MessageBase, CopyMsgSkipsIdsUnknownToTheDictionaryAndTypesWithoutAccessors) {
    // A SHORT record (id 19, L 2) next to an INT record, as received.
    const auto bytes = mint_bytes({{F_INT, 0, 1, 42}, {F_SHORT, 0, 2, 5, 0}, {50, 0, 1, 9}});
    // The source must be built while id 50 is still in the dictionary. Built after the reload, it
    // would lose that record during construction and the copy would have nothing unknown to skip.
    MD::mInt src(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ((std::vector<FieldID>{F_INT, F_SHORT, 50}), message_ids(src));

    // The dictionary loses id 50 (its last entry): the source still holds it.
    const auto path = dict.dir().write("field_map.txt", standard_dictionary_text());
    MD::MD_FieldMap::reload_text(path.string());
    ASSERT_EQ(MD::MD_FieldMap::instance()->end(), MD::MD_FieldMap::instance()->findById(50));

    MD::mInt dst(true);
    testing::internal::CaptureStderr();
    dst.copyMsg(src);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Id 50 is skipped because the dictionary lookup fails, and F_SHORT because no typed accessor
    // handles it. Both are passed over without a report, and the INT field is copied all the same.
    EXPECT_EQ((std::vector<FieldID>{F_INT}), message_ids(dst));
    int32_t i = 0;
    EXPECT_TRUE(dst.getInt(F_INT, i));
    EXPECT_EQ(42, i);
}

TEST_F(MessageBase, VariantRoundTripForEveryValueType) {
    // The zero in the middle shows that a buffer's length comes from its size and is not found by
    // searching for a terminator.
    const uint8_t raw[] = {'a', 0, 'b'};
    const MD::MD_DateTime dt(20200131, 93000000, -300);
    MD::MD_EpochNS ns;
    ns.set(42);
    struct Case {
        FieldID id;
        MD_Variant first;
        MD_Variant second;  // the update, of another encoded length where possible
    };
    // For mInt, 5 takes one byte and 70000 four, and the two texts and buffers also differ in
    // length. Those updates must therefore replace the whole record, while the fixed-width types
    // can be written where they lie.
    const Case cases[] = {
        {F_CHAR, MD_Variant('x'), MD_Variant('y')},
        {F_INT, MD_Variant(5), MD_Variant(70000)},
        {F_INT64, MD_Variant::CreateInt64(-9), MD_Variant::CreateInt64(1LL << 40)},
        {F_FLOAT, MD_Variant(1.25f), MD_Variant(-2.5f)},
        {F_DOUBLE, MD_Variant(100.1), MD_Variant(7.0)},
        {F_STRING, MD_Variant("ab"), MD_Variant("longer text")},
        {F_BUFFER, MD_Variant::CreateBuffer(raw, 3), MD_Variant::CreateBuffer(raw, 1)},
        {F_DATETIME, MD_Variant(dt), MD_Variant(MD::MD_DateTime(19991231, 1, 60))},
        {F_EPOCH, MD_Variant(ns), MD_Variant::CreateEpochNS(MD::MD_EpochNS{7})},
    };
    MD::mInt msg(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(msg.add(c.id, c.first));
        EXPECT_FALSE(msg.add(c.id, c.second));  // present: not added
        MD_Variant out;
        // This read follows the refused add, so it also proves that the second value did not leak
        // into the stored field.
        ASSERT_TRUE(msg.get(c.id, out));
        EXPECT_EQ(c.first.GetType(), out.GetType());
        if (c.first.GetType() == VarType::DATETIME)
            EXPECT_EQ(c.first.DateTime().m_packed, out.DateTime().m_packed);
        else
            EXPECT_EQ(c.first, out);

        EXPECT_TRUE(msg.update(c.id, c.second));
        ASSERT_TRUE(msg.get(c.id, out));
        if (c.second.GetType() == VarType::DATETIME)
            EXPECT_EQ(c.second.DateTime().m_packed, out.DateTime().m_packed);
        else
            EXPECT_EQ(c.second, out);
    }
    // Nine ids and nine records: an update that removes a record and appends it again must not
    // leave two behind.
    EXPECT_EQ(9u, msg.fieldCount());
}

TEST_F(MessageBase, VariantOfAnotherKindIsRefused) {
    MD::mInt msg(true);
    ASSERT_TRUE(msg.addInt(F_INT, 3));
    ASSERT_TRUE(msg.addString(F_STRING, std::string("keep")));
    const std::vector<uint8_t> before(msg.getBinary(), msg.getBinary() + msg.getSize());

    struct Case {
        FieldID id;
        MD_Variant value;
    };
    // F_INT and F_STRING are present and the other ids are absent, so update is tried both ways.
    // Kinds must match exactly: even an INT64 holding 3, which would fit an INT, is refused.
    const Case cases[] = {
        {F_INT, MD_Variant(2.5)},               // DOUBLE into INT
        {F_INT, MD_Variant::CreateInt64(3)},    // INT64 into INT
        {F_STRING, MD_Variant(12)},             // INT into STRING (no pointer read)
        {F_DOUBLE, MD_Variant("1.5")},          // STRING into DOUBLE
        {F_BUFFER, MD_Variant("bytes")},        // STRING into BUFFER
        {F_DATETIME, MD_Variant(1L)},           // INT64 into DATETIME
        {F_CHAR, MD_Variant()},                 // empty value
        {F_SHORT, MD_Variant::CreateShort(1)},  // a type without accessors
        {F_UNKNOWN, MD_Variant(1)},             // not in the dictionary
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_FALSE(msg.add(c.id, c.value));
        EXPECT_FALSE(msg.update(c.id, c.value));
    }
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Equal bytes show that update checks the kind before it removes anything, so a refused value
    // costs neither the old INT nor the old text.
    EXPECT_EQ(before, std::vector<uint8_t>(msg.getBinary(), msg.getBinary() + msg.getSize()));
}

TEST_F(MessageBase, VariantGetFailureLeavesTheValueUnchanged) {
    // A received SHORT record: readable by no typed getter.
    const auto bytes = mint_bytes({{F_SHORT, 0, 2, 5, 0}});
    MD::mInt msg(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(msg.exists(F_SHORT));
    // The three ids fail for different reasons: the first is stored but has no getter, the second
    // is known but absent, and the third is not in the dictionary.
    for (FieldID id : {F_SHORT, F_INT, F_UNKNOWN}) {
        MD_Variant out(77);
        EXPECT_FALSE(msg.get(id, out));
        EXPECT_EQ(MD_Variant(77), out);
    }
}

TEST_F(MessageBase, IterationVisitsFieldsInBufferOrderWithTheirValues) {
    MD::mInt msg(true);
    ASSERT_TRUE(msg.addDouble(F_BID, 100.25));
    ASSERT_TRUE(msg.addInt(F_INT, 4));
    ASSERT_TRUE(msg.addString(F_STRING, std::string("s")));

    std::vector<std::pair<FieldID, MD_Variant>> seen;
    for (MD_Message::const_iterator it = msg.begin(); it != msg.end(); ++it) {
        EXPECT_EQ(it->first, it.getId());
        seen.push_back(*it);
    }
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(F_BID, seen[0].first);
    EXPECT_EQ(MD_Variant(100.25), seen[0].second);
    EXPECT_EQ(F_INT, seen[1].first);
    EXPECT_EQ(MD_Variant(4), seen[1].second);
    EXPECT_EQ(F_STRING, seen[2].first);
    EXPECT_EQ(MD_Variant("s"), seen[2].second);

    // With only the header byte there is no first field, so begin must already equal end and a
    // loop never enters its body.
    MD::mInt empty(true);
    EXPECT_TRUE(empty.begin() == empty.end());
}

TEST_F(MessageBase, IterationEndsEarlyAtId65535AndShowsUnreadableFieldsEmpty) {
    // INT 42, SHORT 5, then a record with id 65535, then one more INT.
    const auto bytes = mint_bytes(
        {{F_INT, 0, 1, 42}, {F_SHORT, 0, 2, 5, 0}, {0xFF, 0xFF, 1, 1}, {F_VOLUME, 0, 1, 8}});
    MD::mInt msg(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The count covers all four records, including the one with id 65535, which the fixture's
    // dictionary knows, and the F_VOLUME record behind it. Iteration below stops at two, so the
    // two ways of counting differ here.
    ASSERT_EQ(4u, msg.fieldCount());

    std::vector<std::pair<FieldID, MD_Variant>> seen;
    // The iterator is declared outside the loop because it is stepped once more after it has
    // reached the end.
    MD_Message::const_iterator it = msg.begin();
    for (; it != msg.end(); ++it) seen.push_back(*it);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(MD_Variant(42), seen[0].second);
    // The SHORT field is visited with the empty value, not the INT before it.
    EXPECT_EQ(F_SHORT, seen[1].first);
    EXPECT_EQ(VarType::DUMMY, seen[1].second.GetType());
    // Stepping an iterator that sits on the end mark keeps it there.
    ++it;
    EXPECT_TRUE(it == msg.end());
}
