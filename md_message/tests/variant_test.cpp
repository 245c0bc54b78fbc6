// MD_Variant: kinds, raw refills, conversions, ordering, sizes and stream
// output; BufferHolder copies; BadVariantCast.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "MD/MD_Types.h"
#include "MD/MD_Variant.h"

using MD::BadVariantCast;
using MD::BufferHolder;
using MD::MD_DateTime;
using MD::MD_EpochNS;
using MD::MD_Variant;
using MD::VariantMap;
using MD::VarType;

namespace {

// Goes through operator<<, whose text differs from CastString() for several kinds: an empty value
// prints as <VARIANT> here but casts to an empty string.
std::string printed_variant(const MD_Variant& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// The length comes from the string's size, so embedded NULs survive, provided the caller built the
// string with an explicit length.
MD_Variant buffer_of(const std::string& bytes) {
    return MD_Variant::CreateBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The larger key goes in first on purpose. Expected texts such as "(1, a), (2, b)" therefore show
// key order, not insertion order.
MD_Variant map_1a_2b() {
    VariantMap m;
    m[MD_Variant(2)] = MD_Variant("b");
    m[MD_Variant(1)] = MD_Variant("a");
    return MD_Variant::CreateMap(m);
}

// Exactly `n` heap bytes holding `src`, so that any read past them is caught
// by the address sanitizer.
std::unique_ptr<char[]> exact_bytes(const void* src, size_t n) {
    std::unique_ptr<char[]> p(new char[n]);
    std::memcpy(p.get(), src, n);
    return p;
}

// A value whose code 7 is none of the kinds MD_Variant stores. The code is kept but the four bytes
// are not, so the tests below expect length 0, a null data pointer and a throw from each cast.
MD_Variant unknown_code() { return MD_Variant::CopyRaw("abcd", 4, static_cast<VarType>(7)); }

TEST(Variant, EmptyValue) {
    // An empty value converts to zero, an empty text, an empty buffer or an empty map. CastChar is
    // the exception and throws.
    MD_Variant v;
    EXPECT_EQ(v.GetType(), VarType::DUMMY);
    EXPECT_EQ(printed_variant(v), "<VARIANT>");
    EXPECT_EQ(v.CastInt(), 0);
    EXPECT_EQ(v.CastShort(), 0);
    EXPECT_EQ(v.CastInt64(), 0);
    EXPECT_EQ(v.CastDouble(), 0.0);
    EXPECT_EQ(v.CastFloat(), 0.0f);
    EXPECT_EQ(v.CastString(), "");
    EXPECT_EQ(v.CastBuffer().size, 0u);
    EXPECT_EQ(v.CastBuffer().data, nullptr);
    EXPECT_TRUE(v.CastMap().empty());
    EXPECT_THROW(v.CastChar(), BadVariantCast);
    EXPECT_EQ(v.len(), 0u);
    EXPECT_EQ(v.getDataPtr(), nullptr);
}

TEST(Variant, BadVariantCastText) {
    try {
        // Catching it as std::bad_cast also shows that callers can handle BadVariantCast through
        // the standard base class.
        MD_Variant().CastChar();
        FAIL() << "no exception";
    } catch (const std::bad_cast& e) {
        EXPECT_STREQ(e.what(), "Dynamic Typing Error: bad variant cast");
    }
}

TEST(Variant, ConstructorsAndFactoriesChooseTheKind) {
    const MD_DateTime dt(20200131, 93000000, -300);
    // Each row gives the expected kind twice, by name and as a number. The short has its own
    // factory because a literal 5 is an int and would choose INT, while the suffixes u, l and ul
    // choose UINT, INT64 and UINT64.
    const struct {
        MD_Variant v;
        VarType kind;
        int32_t number;
    } cases[] = {
        {MD_Variant(), VarType::DUMMY, -1},
        {MD_Variant('x'), VarType::CHAR, 1},
        {MD_Variant(5), VarType::INT, 2},
        {MD_Variant::CreateShort(5), VarType::SHORT, 3},
        {MD_Variant(1.5f), VarType::FLOAT, 4},
        {MD_Variant(1.5), VarType::DOUBLE, 5},
        {MD_Variant("abc"), VarType::STRING, 6},
        {MD_Variant(std::string("abc")), VarType::STRING, 6},
        {MD_Variant::CreateMap(VariantMap()), VarType::MAP, 13},
        {buffer_of("ab"), VarType::BUFFER, 14},
        {MD_Variant(5u), VarType::UINT, 16},
        {MD_Variant(5ul), VarType::UINT64, 18},
        {MD_Variant(5l), VarType::INT64, 19},
        {MD_Variant(dt), VarType::DATETIME, 20},
        {MD_Variant(MD_EpochNS{5}), VarType::EPOCH_NSEC, 22},
        {MD_Variant::CreateChar('x'), VarType::CHAR, 1},
        {MD_Variant::CreateInt(5), VarType::INT, 2},
        {MD_Variant::CreateInt64(5), VarType::INT64, 19},
        {MD_Variant::CreateUnsignedInt(5), VarType::UINT, 16},
        {MD_Variant::CreateUnsignedInt64(5), VarType::UINT64, 18},
        {MD_Variant::CreateFloat(1.5f), VarType::FLOAT, 4},
        {MD_Variant::CreateDouble(1.5), VarType::DOUBLE, 5},
        {MD_Variant::CreateDateTime(dt), VarType::DATETIME, 20},
        {MD_Variant::CreateEpochNS(MD_EpochNS{5}), VarType::EPOCH_NSEC, 22},
        {MD_Variant::CreateString("abc"), VarType::STRING, 6},
        {MD_Variant::CreateBuffer(BufferHolder(2, "ab")), VarType::BUFFER, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(c.v.GetType(), c.kind);
        // The plain number pins the enumeration itself. Renumbering a kind would still pass the
        // check by name but fails here.
        EXPECT_EQ(c.v.GetType(), c.number);
    }
}

// A kind is a plain 32-bit enumeration whose numbers are the type codes, so a
// kind compares with a code as it stands.
static_assert(std::is_same_v<std::underlying_type_t<VarType>, int32_t>);
static_assert(std::is_convertible_v<VarType, int32_t>);
// STRING and INT64 stand for both families of names, and MD::INT64 shows that the enumerators are
// also visible directly in the namespace MD.
static_assert(VarType::STRING == MD::DATATYPES::STRING && MD::INT64 == MD::DATATYPES::INT64);

TEST(Variant, KindsCompareWithTypeCodes) {
    namespace DT = MD::DATATYPES;
    const MD_DateTime dt(20200131, 93000000, -300);
    const struct {
        MD_Variant v;
        DT::TypeID code;
    } cases[] = {
        {MD_Variant('x'), DT::CHAR},
        {MD_Variant(5), DT::INT},
        {MD_Variant::CreateShort(5), DT::SHORT},
        {MD_Variant(1.5f), DT::FLOAT},
        {MD_Variant(1.5), DT::DOUBLE},
        {MD_Variant("abc"), DT::STRING},
        {buffer_of("ab"), DT::BUFFER},
        {MD_Variant(5u), DT::UINT},
        {MD_Variant(5l), DT::INT64},
        {MD_Variant(dt), DT::DATETIME},
        {MD_Variant(MD_EpochNS{5}), DT::EPOCH_NSEC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        // The two sides have different enumeration types and are compared without a cast, which
        // works only while both convert to integers and share their numbers.
        EXPECT_TRUE(c.v.GetType() == c.code);
        EXPECT_FALSE(c.v.GetType() != c.code);
    }
    EXPECT_TRUE(MD_Variant("abc").GetType() == MD::DATATYPES::STRING);
    EXPECT_FALSE(MD_Variant(5).GetType() == MD::DATATYPES::INT64);
    // The empty value has kind -1, whereas RAW is 0, so an unset variant is never mistaken for a
    // raw one.
    EXPECT_FALSE(MD_Variant().GetType() == MD::DATATYPES::RAW);
}

TEST(Variant, AssignmentOperatorsChooseTheKind) {
    // One variant takes all the assignments in turn, so each of them must replace both the kind
    // and the payload left by the one before, including strings, buffers and maps.
    MD_Variant v;
    // The cast is needed because a plain 7 is an int and would select INT, as it does two checks
    // further down.
    EXPECT_EQ((v = static_cast<short>(7)).GetType(), VarType::SHORT);
    EXPECT_EQ(v.Short(), 7);
    EXPECT_EQ((v = 'c').GetType(), VarType::CHAR);
    EXPECT_EQ((v = 7).GetType(), VarType::INT);
    EXPECT_EQ((v = 7u).GetType(), VarType::UINT);
    EXPECT_EQ((v = 7l).GetType(), VarType::INT64);
    EXPECT_EQ((v = 7ul).GetType(), VarType::UINT64);
    EXPECT_EQ((v = 7.0f).GetType(), VarType::FLOAT);
    EXPECT_EQ((v = 7.0).GetType(), VarType::DOUBLE);
    EXPECT_EQ((v = MD_DateTime()).GetType(), VarType::DATETIME);
    EXPECT_EQ((v = MD_EpochNS{7}).GetType(), VarType::EPOCH_NSEC);
    EXPECT_EQ((v = std::string("s")).GetType(), VarType::STRING);
    EXPECT_EQ((v = "s").GetType(), VarType::STRING);
    EXPECT_EQ((v = BufferHolder(1, "s")).GetType(), VarType::BUFFER);
    EXPECT_EQ((v = VariantMap()).GetType(), VarType::MAP);
}

TEST(Variant, TypedAccessorsCheckTheKind) {
    MD_Variant v(5);
    v.Int() = 6;  // reference to the payload
    EXPECT_EQ(v.Int(), 6);
    // Typed accessors never convert. Even INT to INT64, which loses nothing, throws, and
    // CastInt64() is the call for that.
    EXPECT_THROW(v.Int64(), BadVariantCast);
    EXPECT_THROW(v.UnsignedInt(), BadVariantCast);
    EXPECT_THROW(v.String(), BadVariantCast);
    EXPECT_THROW(v.CheckTypeOrThrow(VarType::SHORT), BadVariantCast);
    EXPECT_NO_THROW(v.CheckTypeOrThrow(VarType::INT));

    MD_Variant s("ab");
    s.String() += "c";
    EXPECT_EQ(s.String(), "abc");
    MD_Variant e(MD_EpochNS{1});
    e.EpochNS().set_s(2);
    // 2 seconds are 2,000,000,000 nanoseconds. The setter replaces the earlier value of 1 ns
    // instead of adding to it.
    EXPECT_EQ(e.EpochNS().epoch_ns, 2000000000u);
    EXPECT_EQ(MD_Variant(4294967295u).UnsignedInt(), 4294967295u);
    EXPECT_EQ(MD_Variant(~0ul).UnsignedInt64(), ~0ul);
    EXPECT_EQ(MD_Variant(MD_DateTime(20200131, 1, 2)).DateTime().date(), 20200131);
}

TEST(Variant, CopiesAreDeep) {
    MD_Variant a("abc");
    MD_Variant b(a);
    // Writes through the copy's reference. If the two variants shared their text, the original
    // would read "xbc".
    b.String()[0] = 'x';
    EXPECT_EQ(a.String(), "abc");

    MD_Variant m = map_1a_2b();
    MD_Variant n;
    n = m;
    n.Map().clear();
    EXPECT_EQ(m.Map().size(), 2u);

    MD_Variant buf = buffer_of("xy");
    MD_Variant buf2(buf);
    // Different addresses mean each variant owns its bytes, so destroying or refilling one leaves
    // the other intact.
    EXPECT_NE(buf.Buffer().data, buf2.Buffer().data);

    MD_Variant dt(MD_DateTime(20200131, 1, 2));
    MD_Variant dt2(dt);
    // The date and time value also lies in separate storage for each copy, yet the two still
    // compare equal by content.
    EXPECT_NE(dt.getDataPtr(), dt2.getDataPtr());
    EXPECT_TRUE(dt == dt2);
}

TEST(Variant, SelfAssignmentAndSettingFromOwnContent) {
    MD_Variant v("abc");
    // The reference makes this a true self-assignment without writing v = v, which compilers warn
    // about.
    MD_Variant& alias = v;
    v = alias;
    EXPECT_EQ(v.String(), "abc");
    // The argument refers to the very string that is being replaced. A setter that released its
    // old payload before copying would read freed memory.
    v.String(v.String());
    EXPECT_EQ(v.String(), "abc");

    MD_Variant b = buffer_of("xyz");
    b.Buffer(b.Buffer());
    EXPECT_EQ(printed_variant(b), "xyz");
    // Here the source is a pointer into the variant's own buffer with a shorter length, so the new
    // bytes must be copied before the old block goes.
    b.Buffer(b.Buffer().data, 2);
    EXPECT_EQ(printed_variant(b), "xy");

    MD_Variant m = map_1a_2b();
    // The same rule holds for maps: the argument is the map that the call replaces.
    m.Map(m.Map());
    EXPECT_EQ(m.CastString(), "(1, a), (2, b)");
}

TEST(Variant, RawSettersReadTheKindsWidth) {
    const int16_t s = -2;
    const int32_t i = -3;
    const uint32_t u = 4000000000u;
    const int64_t i64 = -5;
    const uint64_t u64 = 0xFFFFFFFFFFFFFFF0ULL;
    const float f = 1.5f;
    const double d = 2.5;
    const uint64_t et = 123456789;
    char packed[8];
    // DATETIME travels as one packed 8-byte word, so the raw setter is fed the serialized form and
    // not the separate date, time and offset.
    MD_DateTime::serialize(packed, MD_DateTime(20200131, 93000000, -300));

    MD_Variant v;
    // Each source is a heap block of exactly the kind's width, and the temporary lives until the
    // end of the statement. The values are negative or above the signed range where possible, to
    // expose a wrong sign or width.
    v.Short(exact_bytes(&s, 2).get());
    EXPECT_EQ(v.Short(), -2);
    v.Int(exact_bytes(&i, 4).get());
    EXPECT_EQ(v.Int(), -3);
    v.UnsignedInt(exact_bytes(&u, 4).get());
    EXPECT_EQ(v.UnsignedInt(), 4000000000u);
    v.Int64(exact_bytes(&i64, 8).get());
    EXPECT_EQ(v.Int64(), -5);
    v.UnsignedInt64(exact_bytes(&u64, 8).get());
    EXPECT_EQ(v.UnsignedInt64(), u64);
    v.Float(exact_bytes(&f, 4).get());
    EXPECT_EQ(v.Float(), 1.5f);
    v.Double(exact_bytes(&d, 8).get());
    EXPECT_EQ(v.Double(), 2.5);
    v.EpochNS(exact_bytes(&et, 8).get());
    EXPECT_EQ(v.EpochNS().epoch_ns, et);
    v.DateTime(exact_bytes(packed, 8).get());
    EXPECT_EQ(printed_variant(v), "20200131 93000000 (-300)");
    // With a length the NUL is kept and len() is 5. The call without a length, just below, takes
    // the text up to its terminator.
    v.String("ab\0cd", 5);
    EXPECT_EQ(v.len(), 5u);
    v.String("abc");
    EXPECT_EQ(v.String(), "abc");
}

TEST(Variant, CopyReadsExactlyTheKindsWidthWhateverTheLength) {
    // Each byte is different, so the result shows which bytes were read. On a little-endian
    // machine the first byte is 0x08, the first two give 0x0708 and the first four 0x05060708.
    const int64_t wide = 0x0102030405060708LL;
    MD_Variant v;
    // Fixed-width kinds take their width from the source, whatever `length`
    // says (and no more: each source holds exactly that width).
    EXPECT_EQ(v.copy(exact_bytes(&wide, 8).get(), VarType::INT64, 2), 2u);
    EXPECT_EQ(v.Int64(), 0x0102030405060708LL);
    // The return value echoes the length passed in, not the number of bytes read: here it is 0
    // although all eight bytes were taken.
    EXPECT_EQ(v.copy(exact_bytes(&wide, 8).get(), VarType::UINT64, 0), 0u);
    EXPECT_EQ(v.UnsignedInt64(), 0x0102030405060708ULL);
    // The opposite case: the length claims 8 but the block holds a single byte, and a CHAR must
    // read no more than that.
    EXPECT_EQ(v.copy(exact_bytes(&wide, 1).get(), VarType::CHAR, 8), 8u);
    EXPECT_EQ(v.CastChar(), 0x08);
    EXPECT_EQ(v.copy(exact_bytes(&wide, 4).get(), VarType::INT, 8), 8u);
    EXPECT_EQ(v.Int(), 0x05060708);
    EXPECT_EQ(v.copy(exact_bytes(&wide, 2).get(), VarType::SHORT, 1), 1u);
    EXPECT_EQ(v.Short(), 0x0708);
    v.copy(exact_bytes(&wide, 8).get(), VarType::EPOCH_NSEC, 3);
    EXPECT_EQ(v.EpochNS().epoch_ns, 0x0102030405060708ULL);

    // DATETIME: the packed 8 bytes, also when `length` is short.
    char packed[8];
    MD_DateTime::serialize(packed, MD_DateTime(20200131, 93000000, -300));
    v.copy(exact_bytes(packed, 8).get(), VarType::DATETIME, 8);
    EXPECT_EQ(v.DateTime().m_packed, MD_DateTime(20200131, 93000000, -300).m_packed);
    // Changes the kind in between, so that the next check cannot pass on the DATETIME left over
    // from the previous copy.
    v.Int(0);
    v.copy(exact_bytes(packed, 8).get(), VarType::DATETIME, 3);
    EXPECT_EQ(v.DateTime().m_packed, MD_DateTime(20200131, 93000000, -300).m_packed);

    // For text and buffers the length does count: 3 bytes of "hello" give "hel", and an embedded
    // NUL does not end the copy of a buffer.
    EXPECT_EQ(v.copy("hello", VarType::STRING, 3), 3u);
    EXPECT_EQ(v.String(), "hel");
    v.copy("he\0lo", VarType::BUFFER, 5);
    EXPECT_EQ(v.len(), 5u);
    EXPECT_EQ(std::memcmp(v.getDataPtr(), "he\0lo", 5), 0);

    // Other codes: kind only. MAP: an empty map.
    v.copy("abcd", static_cast<VarType>(9), 4);
    // Code 9 is stored as it stands, but none of the four bytes are, so the length is 0.
    EXPECT_EQ(v.GetType(), 9);
    EXPECT_EQ(v.len(), 0u);
    v.copy("abcd", VarType::MAP, 4);
    EXPECT_TRUE(v.Map().empty());
    EXPECT_EQ(v.len(), 0u);
}

TEST(Variant, CopyRawReadsTheWidthWhateverTheSize) {
    const int32_t i = 77;
    // The size argument is 0, yet all four bytes of the int are read. As with copy(), the kind
    // decides the width, and only STRING and BUFFER follow the size.
    MD_Variant v = MD_Variant::CopyRaw(exact_bytes(&i, 4).get(), 0, VarType::INT);
    EXPECT_EQ(v.Int(), 77);
    const double d = 0.25;
    v = MD_Variant::CopyRaw(exact_bytes(&d, 8).get(), 1, VarType::DOUBLE);
    EXPECT_EQ(v.Double(), 0.25);
    v = MD_Variant::CopyRaw("abcdef", 4, VarType::STRING);
    EXPECT_EQ(v.String(), "abcd");
    v = MD_Variant::CopyRaw("abcdef", 2, VarType::BUFFER);
    EXPECT_EQ(v.len(), 2u);
    v = unknown_code();
    EXPECT_EQ(v.GetType(), 7);
}

TEST(Variant, IntegralCastTable) {
    // Narrow results keep the low bits: 70000 - 65536 = 4464 as a short. The largest UINT widens
    // to -1, not to 4294967295. Floating values drop their fraction, so -2.9 becomes -2. For "42a"
    // the casts up to 32 bits take the leading digits, while the 64-bit casts demand a complete
    // number and give 0.
    const struct {
        const char* name;
        MD_Variant v;
        int16_t s;
        int32_t i;
        uint32_t u;
        int64_t i64;
        uint64_t u64;
    } cases[] = {
        {"char -1", MD_Variant('\xff'), -1, -1, 0xFFFFFFFFu, -1, ~0ULL},
        {"short -2", MD_Variant::CreateShort(-2), -2, -2, 0xFFFFFFFEu, -2, ~1ULL},
        {"int 70000", MD_Variant(70000), 4464, 70000, 70000u, 70000, 70000u},
        {"uint max", MD_Variant(4294967295u), -1, -1, 4294967295u, -1, ~0ULL},
        {"int64 2^32+5", MD_Variant(0x100000005l), 5, 5, 5u, 0x100000005LL, 0x100000005ULL},
        {"uint64 max", MD_Variant(~0ul), -1, -1, 0xFFFFFFFFu, -1, ~0ULL},
        {"float -2.9", MD_Variant(-2.9f), -2, -2, 0xFFFFFFFEu, -2, ~1ULL},
        {"double 3000000000.5", MD_Variant(3000000000.5),
         static_cast<int16_t>(3000000000LL & 0xFFFF), static_cast<int32_t>(3000000000u),
         3000000000u, 3000000000LL, 3000000000ULL},
        {"text 70000", MD_Variant("70000"), 4464, 70000, 70000u, 70000, 70000u},
        {"text 42 and letter", MD_Variant("42a"), 42, 42, 42u, 0, 0u},
        {"text padded", MD_Variant(" 42 "), 42, 42, 42u, 42, 42u},
        {"text signed", MD_Variant("-42"), -42, -42, 0xFFFFFFD6u, -42,
         static_cast<uint64_t>(-42LL)},
        {"text empty", MD_Variant(""), 0, 0, 0u, 0, 0u},
        {"text letters", MD_Variant("x1"), 0, 0, 0u, 0, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.v.CastShort(), c.s);
        EXPECT_EQ(c.v.CastInt(), c.i);
        EXPECT_EQ(c.v.CastUnsignedInt(), c.u);
        EXPECT_EQ(c.v.CastInt64(), c.i64);
        EXPECT_EQ(c.v.CastUnsignedInt64(), c.u64);
    }
}

TEST(Variant, StrictTextParse) {
    // For the 64-bit cast the whole text must be one decimal number, with only white space allowed
    // around it. Anything else gives 0 without an exception, and so does a value one above the
    // largest int64, so a result of 0 does not prove that the text said "0".
    const struct {
        const char* text;
        int64_t want;
    } cases[] = {
        {"\t 42\n", 42},
        {"+42", 42},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", 0},  // does not fit
        {"4 2", 0},
        {"1,234", 0},  // the classic locale does not group
        {"0x10", 0},
        {"-", 0},
        {"   ", 0},
        {"1.5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MD_Variant(c.text).CastInt64(), c.want);
    }
}

// A number format with a comma after every three digits. The string returned by do_grouping holds
// the group size as a character value, hence "\3" and not "3".
struct CommaGroups : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(Variant, StrictTextParseFollowsTheGlobalLocalesGrouping) {
    // The previous global locale is kept for restoring. The new locale object takes ownership of
    // the facet, so there is no delete for it.
    const std::locale old =
        std::locale::global(std::locale(std::locale::classic(), new CommaGroups));
    EXPECT_EQ(MD_Variant(" 1,234,567 ").CastInt64(), 1234567);
    EXPECT_EQ(MD_Variant("-1,234").CastInt64(), -1234);
    // Separators are accepted but not required: plain digits still parse under a grouping locale.
    EXPECT_EQ(MD_Variant("1234").CastInt64(), 1234);
    // The global locale belongs to the whole process. Left in place, it would put commas into
    // numbers printed by streams that later tests create.
    std::locale::global(old);
}

TEST(Variant, FloatingValuesOutsideTheIntegerRangeSaturate) {
    // 1e30 lies far beyond the int64 range, where a plain C++ conversion is undefined. The casts
    // are expected to clamp to the nearest limit and to turn NaN into 0.
    const double big = 1e30, nan = std::nan("");
    EXPECT_EQ(MD_Variant(big).CastInt64(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(MD_Variant(-big).CastInt64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(MD_Variant(static_cast<float>(-big)).CastInt64(),
              std::numeric_limits<int64_t>::min());
    EXPECT_EQ(MD_Variant(nan).CastInt64(), 0);
    EXPECT_EQ(MD_Variant(nan).CastInt(), 0);
    // Narrower targets keep the low bits of the saturated 64-bit value.
    EXPECT_EQ(MD_Variant(big).CastInt(), -1);
    // The smallest int64 has only its top bit set, so its low 16 bits are 0. The largest has all
    // lower bits set, which is why the positive case above yields -1 as an int.
    EXPECT_EQ(MD_Variant(-big).CastShort(), 0);
    // Even for the unsigned target the limit is the signed maximum, 9223372036854775807, because
    // the value is clamped to int64 first.
    EXPECT_EQ(MD_Variant(std::numeric_limits<double>::infinity()).CastUnsignedInt64(),
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

TEST(Variant, FloatingCastTable) {
    // A float has 24 significant bits, so 4294967295 rounds up to 4294967296, while a double holds
    // it exactly. Text is read leniently here: "2.5xyz" gives 2.5, and text without leading digits
    // gives 0.
    const struct {
        const char* name;
        MD_Variant v;
        double d;
        float f;
    } cases[] = {
        {"char", MD_Variant('A'), 65.0, 65.0f},
        {"short", MD_Variant::CreateShort(-3), -3.0, -3.0f},
        {"int", MD_Variant(-7), -7.0, -7.0f},
        {"uint", MD_Variant(4294967295u), 4294967295.0, 4294967296.0f},
        {"int64", MD_Variant(-9l), -9.0, -9.0f},
        {"uint64", MD_Variant(~0ul), 18446744073709551615.0, 18446744073709551616.0f},
        {"float", MD_Variant(0.1f), static_cast<double>(0.1f), 0.1f},
        {"double", MD_Variant(0.1), 0.1, 0.1f},
        {"text", MD_Variant("2.5xyz"), 2.5, 2.5f},
        {"text no digits", MD_Variant("x"), 0.0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.v.CastDouble(), c.d);
        EXPECT_EQ(c.v.CastFloat(), c.f);
    }
    // This stands outside the table because the table calls CastFloat on each row, and for an
    // epoch value that cast throws.
    EXPECT_EQ(MD_Variant(MD_EpochNS{~0ULL}).CastDouble(), 18446744073709551615.0);
}

TEST(Variant, CharCast) {
    EXPECT_EQ(MD_Variant('q').CastChar(), 'q');
    EXPECT_EQ(MD_Variant("qr").CastChar(), 'q');
    // A text converts through its first character, so an empty one has nothing to give and throws,
    // just as the empty variant does.
    EXPECT_THROW(MD_Variant("").CastChar(), BadVariantCast);
}

// Which casts throw, per kind: Char, Short, Int/UnsignedInt, Int64/UnsignedInt64,
// Float, Double, String, Buffer, Map.
TEST(Variant, ImpossibleCastsThrow) {
    // The string has one position per cast, in the order listed above. For "xxx.x..xx", the epoch
    // row, only the 64-bit integers, Double and String convert. A number becomes a Char only if it
    // already is one, and Buffer and Map are reachable only from their own kind or from the empty
    // value.
    const struct {
        const char* name;
        MD_Variant v;
        const char* throws;  // 'x' throws, '.' converts
    } cases[] = {
        {"empty", MD_Variant(), "x........"},
        {"char", MD_Variant('c'), ".......xx"},
        {"short", MD_Variant::CreateShort(1), "x......xx"},
        {"int", MD_Variant(1), "x......xx"},
        {"uint", MD_Variant(1u), "x......xx"},
        {"int64", MD_Variant(1l), "x......xx"},
        {"uint64", MD_Variant(1ul), "x......xx"},
        {"float", MD_Variant(1.0f), "x......xx"},
        {"double", MD_Variant(1.0), "x......xx"},
        {"string", MD_Variant("1"), ".......xx"},
        {"epoch", MD_Variant(MD_EpochNS{1}), "xxx.x..xx"},
        {"datetime", MD_Variant(MD_DateTime()), "xxxxxx.xx"},
        {"map", map_1a_2b(), "xxxxxx.x."},
        {"buffer", buffer_of("1"), "xxxxxxx.x"},
        {"other code", unknown_code(), "xxxxxxxxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MD_Variant& v = c.v;
        // The order of these nine entries must match the positions in the throws strings, since
        // both are indexed by k.
        const std::vector<std::function<void()>> casts = {
            [&] { v.CastChar(); },
            [&] { v.CastShort(); },
            [&] {
                v.CastInt();
                v.CastUnsignedInt();
            },
            [&] {
                v.CastInt64();
                v.CastUnsignedInt64();
            },
            [&] { v.CastFloat(); },
            [&] { v.CastDouble(); },
            [&] { v.CastString(); },
            [&] { v.CastBuffer(); },
            [&] { v.CastMap(); },
        };
        for (size_t k = 0; k < casts.size(); ++k) {
            // Adds the position to the failure message, so a failing cast can be told apart from
            // the others in its row.
            SCOPED_TRACE(k);
            if (c.throws[k] == 'x') {
                EXPECT_THROW(casts[k](), BadVariantCast);
            } else {
                EXPECT_NO_THROW(casts[k]());
            }
        }
    }
}

TEST(Variant, CastStringTable) {
    VariantMap empty;
    // Floating values use six significant digits here, so 1234567.0 becomes 1.23457e+06, unlike
    // the stream output of the same double. Map entries are joined with ", ", and both an empty
    // map and an empty value give an empty text.
    const struct {
        MD_Variant v;
        const char* want;
    } cases[] = {
        {MD_Variant('x'), "x"},
        {MD_Variant::CreateShort(-12), "-12"},
        {MD_Variant(-5), "-5"},
        {MD_Variant(4294967295u), "4294967295"},
        {MD_Variant(-6l), "-6"},
        {MD_Variant(~0ul), "18446744073709551615"},
        {MD_Variant(MD_EpochNS{~0ULL}), "18446744073709551615"},
        {MD_Variant(0.5f), "0.5"},
        {MD_Variant(1234567.0), "1.23457e+06"},
        {MD_Variant(100.1), "100.1"},
        {MD_Variant(0.0001), "0.0001"},
        {MD_Variant("text"), "text"},
        {MD_Variant(MD_DateTime(20200131, 93000000, -300)), "20200131 93000000 (-300)"},
        {map_1a_2b(), "(1, a), (2, b)"},
        {MD_Variant::CreateMap(empty), ""},
        {MD_Variant(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.v.CastString(), c.want);
    }
}

TEST(Variant, CastBufferAndMapCopy) {
    // The length 3 is passed explicitly, because building the string from the literal alone would
    // stop at the NUL.
    MD_Variant b = buffer_of(std::string("a\0b", 3));
    BufferHolder h = b.CastBuffer();
    ASSERT_EQ(h.size, 3u);
    // The holder returned has its own block, so it stays valid when the variant is changed or
    // destroyed.
    EXPECT_NE(h.data, b.Buffer().data);
    EXPECT_EQ(std::memcmp(h.data, "a\0b", 3), 0);

    MD_Variant m = map_1a_2b();
    VariantMap copy = m.CastMap();
    copy.clear();
    EXPECT_EQ(m.Map().size(), 2u);
}

TEST(Variant, DifferentKindsOrderByKindNumber) {
    // Both hold 5, but the kinds differ, so the kind numbers alone decide: INT is 2 and INT64 is
    // 19.
    const MD_Variant i(5), i64(5l);
    EXPECT_FALSE(i == i64);
    EXPECT_TRUE(i != i64);
    EXPECT_TRUE(i < i64);
    EXPECT_TRUE(i <= i64);
    EXPECT_FALSE(i > i64);
    EXPECT_TRUE(i64 > i);
    EXPECT_TRUE(i64 >= i);
    EXPECT_TRUE(MD_Variant() < MD_Variant('a'));  // the empty value sorts first
    // The payload plays no part across kinds: DOUBLE is 5 and STRING is 6, so 1.0 sorts before
    // "0".
    EXPECT_TRUE(MD_Variant(1.0) < MD_Variant("0"));
}

TEST(Variant, SameKindOrderTable) {
    // The earlier date has the larger time of day, so the order holds only if the date weighs more
    // than the time in the packed word.
    MD_DateTime early(20200131, 1, 0), late(20200201, 0, 0);
    // The maps become {1:1}, {1:1, 2:0} and {1:2}. The first is less than the second because it
    // runs out first. The second is less than the third although it has more entries, because the
    // first entries already differ: value 1 against 2.
    VariantMap shorter, longer, bigger_value;
    shorter[MD_Variant(1)] = MD_Variant(1);
    longer = shorter;
    longer[MD_Variant(2)] = MD_Variant(0);
    bigger_value[MD_Variant(1)] = MD_Variant(2);
    // Each row has lo strictly below hi. A CHAR compares as signed, so '\x80' is below 'a',
    // whereas text compares bytes as unsigned, so "\x80" is above "a". Text also compares past an
    // embedded NUL.
    const struct {
        const char* name;
        MD_Variant lo, hi;
    } cases[] = {
        {"char signed", MD_Variant('\x80'), MD_Variant('a')},
        {"short", MD_Variant::CreateShort(-1), MD_Variant::CreateShort(1)},
        {"int signed", MD_Variant(-1), MD_Variant(1)},
        {"uint unsigned", MD_Variant(1u), MD_Variant(4294967295u)},
        {"int64 signed", MD_Variant(-1l), MD_Variant(1l)},
        {"uint64 unsigned", MD_Variant(1ul), MD_Variant(~0ul)},
        {"epoch unsigned", MD_Variant(MD_EpochNS{1}), MD_Variant(MD_EpochNS{~0ULL})},
        {"float", MD_Variant(-0.5f), MD_Variant(0.25f)},
        {"double", MD_Variant(1.0), MD_Variant(1.5)},
        {"text prefix", MD_Variant("ab"), MD_Variant("abc")},
        {"text bytes unsigned", MD_Variant("a"), MD_Variant("\x80")},
        {"text embedded NUL", MD_Variant(std::string("a\0a", 3)),
         MD_Variant(std::string("a\0b", 3))},
        {"buffer bytes", buffer_of("\x01\x02"), buffer_of("\x01\x03")},
        {"buffer prefix", buffer_of(""), buffer_of("\x01")},
        {"map by value", MD_Variant::CreateMap(shorter), MD_Variant::CreateMap(bigger_value)},
        {"map runs out first", MD_Variant::CreateMap(shorter), MD_Variant::CreateMap(longer)},
        {"map by key", MD_Variant::CreateMap(longer), MD_Variant::CreateMap(bigger_value)},
        {"datetime by packed word", MD_Variant(early), MD_Variant(late)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.lo < c.hi);
        EXPECT_TRUE(c.lo <= c.hi);
        EXPECT_TRUE(c.hi > c.lo);
        EXPECT_TRUE(c.hi >= c.lo);
        EXPECT_TRUE(c.lo != c.hi);
        EXPECT_FALSE(c.lo == c.hi);
        EXPECT_FALSE(c.hi < c.lo);
        EXPECT_FALSE(c.lo > c.hi);
        // An equal but separate object checks the other half of the ordering: equality by content,
        // with neither side less than the other.
        const MD_Variant same(c.lo);
        EXPECT_TRUE(same == c.lo);
        EXPECT_FALSE(same != c.lo);
        EXPECT_FALSE(same < c.lo);
        EXPECT_FALSE(same > c.lo);
        EXPECT_TRUE(same <= c.lo);
        EXPECT_TRUE(same >= c.lo);
    }
}

TEST(Variant, EmptyAndUnknownValuesAreEqualAmongThemselves) {
    EXPECT_TRUE(MD_Variant() == MD_Variant());
    EXPECT_FALSE(MD_Variant() < MD_Variant());
    EXPECT_TRUE(MD_Variant() <= MD_Variant());
    EXPECT_TRUE(unknown_code() == unknown_code());
    // An ordering used for map keys must never put a value before its equal, and this holds for
    // codes without a payload too.
    EXPECT_FALSE(unknown_code() < unknown_code());
}

TEST(Variant, NaNIsUnordered) {
    for (const MD_Variant& nan : {MD_Variant(std::nan("")), MD_Variant(std::nanf(""))}) {
        // The partner must have the same kind as the NaN. With different kinds the kind numbers
        // would decide and the NaN would never be looked at.
        const MD_Variant one = nan.GetType() == VarType::FLOAT ? MD_Variant(1.0f) : MD_Variant(1.0);
        // Comparing the NaN with itself as well rules out a shortcut that treats the same object
        // as equal.
        for (const MD_Variant* other : {&nan, &one}) {
            EXPECT_FALSE(nan == *other);
            EXPECT_TRUE(nan != *other);
            EXPECT_FALSE(nan < *other);
            EXPECT_FALSE(nan > *other);
            // Both <= and >= are false here, so neither may be written as the negation of the
            // opposite strict comparison.
            EXPECT_FALSE(nan <= *other);
            EXPECT_FALSE(nan >= *other);
            EXPECT_FALSE(*other <= nan);
        }
    }
}

TEST(Variant, ServesAsMapKey) {
    // Six assignments leave four entries: the repeated date and the repeated empty key overwrite
    // their values, while 5 as INT and 5 as INT64 are separate keys because their kinds differ.
    VariantMap m;
    m[MD_Variant(5l)] = MD_Variant("int64");
    m[MD_Variant(5)] = MD_Variant("int");
    m[MD_Variant()] = MD_Variant("empty");
    m[MD_Variant(MD_DateTime(20200131, 0, 0))] = MD_Variant("dt");
    m[MD_Variant(MD_DateTime(20200131, 0, 0))] = MD_Variant("dt again");
    m[MD_Variant()] = MD_Variant("empty again");
    ASSERT_EQ(m.size(), 4u);
    // Entries follow the kind numbers -1, 2, 19 and 20. The empty key casts to an empty text,
    // which leaves nothing before the first comma.
    EXPECT_EQ(MD_Variant::CreateMap(m).CastString(),
              "(, empty again), (5, int), (5, int64), (20200131 0 (0), dt again)");
}

TEST(Variant, LengthAndDataPointer) {
    VariantMap one;
    one[MD_Variant(1)] = MD_Variant(2);
    // The expected map lengths are the payload lengths plus 2 for each entry: 4 + 4 + 2 = 10 for
    // 1->2, and twice 4 + 1 + 2, which is 14, for the map with two texts.
    const struct {
        const char* name;
        MD_Variant v;
        uint32_t len;
    } cases[] = {
        {"char", MD_Variant('c'), 1},
        {"short", MD_Variant::CreateShort(1), 2},
        {"int", MD_Variant(1), 4},
        {"uint", MD_Variant(1u), 4},
        {"float", MD_Variant(1.0f), 4},
        {"double", MD_Variant(1.0), 8},
        {"uint64", MD_Variant(1ul), 8},
        {"int64", MD_Variant(1l), 8},
        {"datetime", MD_Variant(MD_DateTime()), 8},
        {"epoch", MD_Variant(MD_EpochNS{1}), 8},
        {"string", MD_Variant("abc"), 3},
        {"buffer", buffer_of("abcd"), 4},
        {"map 1->2", MD_Variant::CreateMap(one), 10},
        {"map 1->a, 2->b", map_1a_2b(), 14},
        {"empty", MD_Variant(), 0},
        {"other code", unknown_code(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.v.len(), c.len);
    }

    const MD_Variant i(0x01020304);
    int32_t back = 0;
    // Copying the bytes out avoids assuming anything about the pointer's type or alignment, and
    // shows that it leads straight to the payload in native byte order.
    std::memcpy(&back, i.getDataPtr(), 4);
    EXPECT_EQ(back, 0x01020304);
    const MD_Variant s("abc");
    EXPECT_EQ(std::string(static_cast<const char*>(s.getDataPtr()), s.len()), "abc");
    const MD_Variant dt(MD_DateTime(20200131, 93000000, -300));
    uint64_t packed = 0;
    std::memcpy(&packed, dt.getDataPtr(), 8);
    EXPECT_EQ(packed, MD_DateTime(20200131, 93000000, -300).m_packed);
    // A map has no contiguous bytes to point at, so the pointer is null although len() is not 0.
    // Callers cannot take a positive length as proof of readable data.
    EXPECT_EQ(map_1a_2b().getDataPtr(), nullptr);
    EXPECT_EQ(unknown_code().getDataPtr(), nullptr);
}

TEST(Variant, StreamOutputTable) {
    // A double shows more digits than a float and keeps a decimal point: 1234567.0 stays as it is,
    // while the float turns into 1.23457e+06. Text and buffers end at the first NUL. An empty
    // buffer, a map, an empty value and an unknown code print a placeholder in angle brackets, so
    // streaming does not throw where CastString would.
    const struct {
        MD_Variant v;
        const char* want;
    } cases[] = {
        {MD_Variant('c'), "c"},
        {MD_Variant::CreateShort(-7), "-7"},
        {MD_Variant(-8), "-8"},
        {MD_Variant(4294967295u), "4294967295"},
        {MD_Variant(~0ul), "18446744073709551615"},
        {MD_Variant(MD_EpochNS{~0ULL}), "18446744073709551615"},
        {MD_Variant(-9l), "-9"},
        {MD_Variant(1.5f), "1.5"},
        {MD_Variant(1234567.0f), "1.23457e+06"},
        {MD_Variant(100.1), "100.1"},
        {MD_Variant(1.0 / 3), "0.33333333333333"},
        {MD_Variant(1234567.0), "1234567.0"},
        {MD_Variant(std::string("ab\0cd", 5)), "ab"},
        {buffer_of(std::string("a\0c", 3)), "a"},
        {buffer_of("abc"), "abc"},  // no NUL: stops at the end of the bytes
        {buffer_of(""), "<BUFFER>"},
        {map_1a_2b(), "<MAP>"},
        {MD_Variant(MD_DateTime(20200131, 93000000, -300)), "20200131 93000000 (-300)"},
        {MD_Variant(), "<VARIANT>"},
        {unknown_code(), "<VARIANT>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(printed_variant(c.v), c.want);
    }
}

TEST(BufferHolder, OwnsACopyOfItsBytes) {
    // The source has no terminating NUL, so the size alone says where the bytes end.
    char src[3] = {'x', 'y', 'z'};
    BufferHolder a(3, src);
    // Changing the source after construction shows that the holder took a copy and did not keep
    // the pointer.
    src[0] = 'q';
    ASSERT_EQ(a.size, 3u);
    EXPECT_EQ(std::memcmp(a.data, "xyz", 3), 0);

    BufferHolder b(a);
    EXPECT_NE(b.data, a.data);
    EXPECT_EQ(std::memcmp(b.data, "xyz", 3), 0);

    BufferHolder c(1, "k");
    // The target holds one byte before this, so assignment has to provide room for three, and must
    // not share the block of the source.
    c = a;
    EXPECT_EQ(c.size, 3u);
    EXPECT_NE(c.data, a.data);
    EXPECT_EQ(std::memcmp(c.data, "xyz", 3), 0);

    unsigned char* before = c.data;
    BufferHolder& alias = c;
    c = alias;
    // Self-assignment leaves the block where it is. Releasing it first would destroy the bytes
    // that are about to be copied.
    EXPECT_EQ(c.data, before);
    EXPECT_EQ(c.size, 3u);

    // Assigning an empty holder drops the old bytes and leaves the same state as a new one: size 0
    // and a null pointer.
    c = BufferHolder();
    EXPECT_EQ(c.size, 0u);
    EXPECT_EQ(c.data, nullptr);
}

}  // namespace
