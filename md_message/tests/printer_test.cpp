// The printed form of a message: the normal style (labels by name or id, a
// 22-character column, the value texts) and the price style that folds the
// _WHOLE/_NUM/_DENOM fields of a price into one line.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_mInt.h"
#include "md_test_dictionary.h"

using namespace md_test;
using MD::MD_Message;
using MD::MD_MsgPrinter;

// The price-style adaptor is made from a message (or its address).
static_assert(std::is_constructible_v<MD::PriceOutput, const MD_Message&>);
// PriceOutput can also be built from an address, which is the form used below as
// PriceOutput{&msg}.
static_assert(std::is_constructible_v<MD::PriceOutput, const MD_Message*>);

namespace {

// These ids must agree with the numbers in kExtra, because the tests add fields by id and expect
// the names the dictionary gives them.
constexpr FieldID F_LONG_NAME = 60;
constexpr FieldID F_Q_WHOLE = 61;
constexpr FieldID F_Q_NUM = 62;
constexpr FieldID F_R_WHOLE = 63;
constexpr FieldID F_R_NUM = 64;
constexpr FieldID F_R_DENOM = 65;
constexpr FieldID F_GONE = 66;

// Q has no _DENOM; R's _WHOLE is not an integer; GONE is the last entry so
// that a reload without it leaves the other slots in place.
const char* const kExtra =
    "A_VERY_LONG_FIELD_NAME_X 60 INT\n"
    "Q_WHOLE 61 INT\n"
    "Q_NUM 62 INT\n"
    "R_WHOLE 63 DOUBLE\n"
    "R_NUM 64 INT\n"
    "R_DENOM 65 INT\n"
    "LAST 65535 INT\n"
    "GONE 66 INT\n";

// Every test gets a fresh dictionary and an empty message. dict is declared before msg, so the
// names are loaded before the message is built and the message is destroyed first.
class Printer : public ::testing::Test {
protected:
    TestDictionary dict{kExtra};
    MD::mInt msg{true};
};

// A label padded to the printer's 22-character column.
std::string col(const std::string& label) {
    // A label of 22 characters or more comes back unpadded. Without that test the unsigned
    // subtraction would wrap for the 24-character name. "PX" gets 20 blanks.
    return label.size() >= 22 ? label : label + std::string(22 - label.size(), ' ');
}

// Takes the default path, operator<< on the message itself, which labels by name.
std::string normal(const MD_Message& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

std::string price(const MD_Message& m) {
    std::ostringstream os;
    os << MD::PriceOutput(m);
    return os.str();
}

}  // namespace

TEST_F(Printer, NormalStyleLabelsAndColumn) {
    ASSERT_TRUE(msg.addDouble(F_BID, 100.1));
    // The blanks are spelled out here instead of coming from col(), so the column width is checked
    // independently of the helper the other tests use.
    EXPECT_EQ("BID                    = 100.1\n", normal(msg));

    std::ostringstream by_id;
    // The last argument, false, switches the label from the name to the id, so BID becomes 22 in
    // the same column.
    by_id << MD_MsgPrinter(msg, MD_MsgPrinter::NORMAL, false);
    EXPECT_EQ("22                     = 100.1\n", by_id.str());

    MD::mInt long_name(true);
    ASSERT_TRUE(long_name.addInt(F_LONG_NAME, 5));
    // The name has 24 characters. It is neither cut nor padded, and the line simply runs past the
    // column.
    EXPECT_EQ("A_VERY_LONG_FIELD_NAME_X = 5\n", normal(long_name));
}

TEST_F(Printer, NormalStyleValueTexts) {
    // The NUL at index 2 comes before the end of the four bytes, so the expected text is "hi"
    // although the field holds all four.
    const uint8_t bytes[] = {'h', 'i', 0, 'x'};
    MD::MD_EpochNS ns;
    // This is the largest 64-bit unsigned value. It would print as -1 if the printer treated it as
    // signed.
    ns.set(18446744073709551615ULL);
    ASSERT_TRUE(msg.addChar(F_CHAR, 'q'));
    ASSERT_TRUE(msg.addInt(F_INT, -42));
    ASSERT_TRUE(msg.addInt64(F_INT64, -9000000000LL));
    ASSERT_TRUE(msg.addFloat(F_FLOAT, 1.5f));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, -0.25));
    ASSERT_TRUE(msg.addString(F_STRING, MD_Message::String{"ab\0cd", 5}));
    ASSERT_TRUE(msg.addBuffer(F_BUFFER, MD_Message::Buffer{bytes, 4}));
    ASSERT_TRUE(msg.addDateTime(F_DATETIME, MD::MD_DateTime(20200131, 93000000, -300)));
    ASSERT_TRUE(msg.addEpochNS(F_EPOCH, ns));
    EXPECT_EQ(col("TEST_CHAR") + " = q\n" + col("TEST_INT") + " = -42\n" + col("TEST_INT64") +
                  " = -9000000000\n" + col("TEST_FLOAT") + " = 1.5\n" + col("TEST_DOUBLE") +
                  " = -0.25\n" + col("TEST_STRING") + " = ab\n" + col("TEST_BUFFER") + " = hi\n" +
                  col("TEST_DATETIME") + " = 20200131 93000000 (-300)\n" + col("TEST_EPOCH") +
                  " = 18446744073709551615\n",
              normal(msg));

    MD::mInt empty_buffer(true);
    // The pointer is valid but the length is 0, and the length decides: the placeholder <BUFFER>
    // is printed instead of an empty text.
    ASSERT_TRUE(empty_buffer.addBuffer(F_BUFFER, MD_Message::Buffer{bytes, 0}));
    EXPECT_EQ(col("TEST_BUFFER") + " = <BUFFER>\n", normal(empty_buffer));
}

TEST_F(Printer, EmptyMessagePrintsNothing) {
    EXPECT_EQ("", normal(msg));
    EXPECT_EQ("", price(msg));
}

TEST_F(Printer, UnreadableFieldPrintsTheEmptyValueAndId65535EndsThePrintout) {
    // INT 7, SHORT 5, then id 65535, then VOLUME: received mInt bytes.
    const uint8_t bytes[] = {6, 10, 0, 1, 7, 19, 0, 2, 5, 0, 0xFF, 0xFF, 1, 1, 40, 0, 1, 3};
    MD::mInt received(bytes, sizeof bytes);
    // All four fields are counted, yet only two lines are printed below. The printer is what stops
    // at id 65535, and a missing name is not the reason, since kExtra defines LAST under that id.
    ASSERT_EQ(4u, received.fieldCount());
    EXPECT_EQ(col("TEST_INT") + " = 7\n" + col("TEST_SHORT") + " = <VARIANT>\n", normal(received));
}

TEST_F(Printer, PriceStyleFoldsThePriceFields) {
    // The companions print nothing wherever they stand.
    ASSERT_TRUE(msg.addInt(F_PX_NUM, 1));
    ASSERT_TRUE(msg.addDouble(F_BID, 100.1));
    // The folded line stands where the _WHOLE field stands, between BID and VOLUME, although its
    // numerator came earlier and its denominator comes later. The value is 101 + 1/4 = 101.25.
    ASSERT_TRUE(msg.addInt(F_PX_WHOLE, 101));
    ASSERT_TRUE(msg.addInt(F_VOLUME, 12));
    ASSERT_TRUE(msg.addInt(F_PX_DENOM, 4));
    EXPECT_EQ(col("BID") + " = 100.1\n" + col("PX") + " = 101.25\n" + col("VOLUME") + " = 12\n",
              price(msg));
    // The adaptor made from the message's address prints the same.
    std::ostringstream os;
    os << MD::PriceOutput{&msg};
    EXPECT_EQ(price(msg), os.str());
}

TEST_F(Printer, PriceStyleDefaultsAndDoubleFormatting) {
    struct Case {
        const char* name;
        std::vector<std::pair<FieldID, int32_t>> fields;
        const char* expected_price;
    };
    // An absent denominator counts as 100, so 101 + 1/100 gives 101.01. A denominator of 0 or
    // below makes the entire price 0, not just the fraction. 123456 + 78/100 is 123456.78 and
    // rounds to 123457 at six digits, while an absent numerator adds nothing to 3.
    const Case cases[] = {
        {"denominator absent", {{F_PX_WHOLE, 101}, {F_PX_NUM, 1}}, "101.01"},
        {"denominator 0", {{F_PX_WHOLE, 101}, {F_PX_NUM, 1}, {F_PX_DENOM, 0}}, "0"},
        {"negative denominator", {{F_PX_WHOLE, 5}, {F_PX_DENOM, -4}}, "0"},
        {"six significant digits", {{F_PX_WHOLE, 123456}, {F_PX_NUM, 78}}, "123457"},
        {"numerator absent", {{F_PX_WHOLE, 3}, {F_PX_DENOM, 8}}, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new message for each row keeps a companion field of one case from leaking into the
        // next.
        MD::mInt m(true);
        for (const auto& f : c.fields) ASSERT_TRUE(m.addInt(f.first, f.second));
        EXPECT_EQ(col("PX") + " = " + c.expected_price + "\n", price(m));
    }
}

TEST_F(Printer, PriceStylePlainLineWhenACompanionNameIsMissingOrWholeIsNoInteger) {
    // Q_DENOM is not in the dictionary, so Q_WHOLE keeps its full name and its plain value instead
    // of becoming a folded "Q" line.
    ASSERT_TRUE(msg.addInt(F_Q_WHOLE, 7));
    ASSERT_TRUE(msg.addInt(F_Q_NUM, 1));
    ASSERT_TRUE(msg.addDouble(F_R_WHOLE, 2.5));
    ASSERT_TRUE(msg.addInt(F_R_NUM, 1));
    ASSERT_TRUE(msg.addInt(F_R_DENOM, 4));
    // Q_NUM, R_NUM and R_DENOM still print nothing, even though no price was folded from them.
    EXPECT_EQ(col("Q_WHOLE") + " = 7\n" + col("R_WHOLE") + " = 2.5\n", price(msg));
}

TEST_F(Printer, UnknownIdPrintsAsNumberInNormalStyleAndThrowsInPriceStyle) {
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    // The field goes in while the dictionary still knows its id, and it stands between two known
    // fields to show what happens to the output before and after it.
    ASSERT_TRUE(msg.addInt(F_GONE, 2));
    ASSERT_TRUE(msg.addInt(F_VOLUME, 3));
    // The dictionary loses GONE, its last entry; the message still holds it.
    const auto path = dict.dir().write("field_map.txt", std::string(standard_dictionary_text()) +
                                                            "A_VERY_LONG_FIELD_NAME_X 60 INT\n"
                                                            "Q_WHOLE 61 INT\nQ_NUM 62 INT\n"
                                                            "R_WHOLE 63 DOUBLE\nR_NUM 64 INT\n"
                                                            "R_DENOM 65 INT\nLAST 65535 INT\n");
    // From here on id 66 has no name. msg was filled earlier and is not rebuilt.
    MD::MD_FieldMap::reload_text(path.string());

    // The stored 2 is no longer shown: the label falls back to the id and the value to <VARIANT>.
    // Printing then goes on with VOLUME.
    EXPECT_EQ(col("TEST_INT") + " = 1\n" + col("66") + " = <VARIANT>\n" + col("VOLUME") + " = 3\n",
              normal(msg));

    std::ostringstream os;
    // A try block is used so that both the exception text and what had reached the stream can be
    // checked.
    try {
        os << MD::PriceOutput(msg);
        ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ("Invalid id passed to MD_FieldMap::idToName()", e.what());
    }
    // Output is written field by field, so the line before the unknown id stays in the stream and
    // VOLUME is never reached.
    EXPECT_EQ(col("TEST_INT") + " = 1\n", os.str());
}
