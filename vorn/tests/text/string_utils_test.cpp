// Text and number utilities: hex, decimal in and out, strings and lists.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "vorn/text/vorn_StringUtils.h"

namespace {

// One row for the unsigned 32-bit reader: the text, whose full length is passed along with it, and
// the number it must give.
struct U32Case {
    const char* text;
    uint32_t expected;
};

TEST(vorn_StringUtils, FastAtoui32) {
    // Leading blanks and zeros do not count toward the length that selects the strtoul path, so
    // the row with six zeros in front is still a number of ten digits. 4294967296 is 2^32 and
    // wraps to 0.
    const U32Case cases[] = {
        {"000123", 123},
        {"  42", 42},
        {"0000", 0},
        {"", 0},
        {"7", 7},
        {"123456789", 123456789u},
        {"4294967295", 4294967295u},
        {"4294967296", 0},  // ten characters go through strtoul and wrap
        {"0000004294967295", 4294967295u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, vorn::fast_atoui32(c.text, std::strlen(c.text))) << c.text;
    // Only the given span is read.
    EXPECT_EQ(12u, vorn::fast_atoui32("1234", 2));
}

TEST(vorn_StringUtils, FastAtoui64AndAtoi64) {
    EXPECT_EQ(1234567890123ull, vorn::fast_atoui64("1234567890123", 13));
    EXPECT_EQ(18446744073709551615ull, vorn::fast_atoui64("18446744073709551615", 20));
    // The length of 3 leaves out the last blank, so only a blank and two zeros are read.
    EXPECT_EQ(0u, vorn::fast_atoui64(" 00 ", 3));

    struct Case {
        const char* text;
        int64_t expected;
    };
    // Blanks may stand before the sign. Text without any digit gives 0, so the result alone cannot
    // tell it from a real zero.
    const Case cases[] = {
        {"-12", -12},
        {"+7", 7},
        {" ", 0},
        {"  -9", -9},
        {"-9223372036854775807", -9223372036854775807LL},  // long: strtoll
        {"9223372036854775807", 9223372036854775807LL},
        {"-1234567890123", -1234567890123LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, vorn::fast_atoi64(c.text, std::strlen(c.text))) << c.text;
}

TEST(vorn_StringUtils, FastAtoi32) {
    EXPECT_EQ(-45, vorn::fast_atoi32(" -45", 4));
    EXPECT_EQ(45, vorn::fast_atoi32("+45", 3));
    EXPECT_EQ(0, vorn::fast_atoi32("   ", 3));
    // Written as a subtraction because 2147483648 does not fit an int, so the plain negative
    // literal would have a wider type.
    EXPECT_EQ(-2147483647 - 1, vorn::fast_atoi32("-2147483648", 11));
}

TEST(vorn_StringUtils, FastAtof) {
    struct Case {
        const char* text;
        double expected;
    };
    // "-.5" has no digits before the point, so the sign must be kept apart from the integer part:
    // a whole part of zero cannot carry it.
    const Case cases[] = {
        {"1.05", 1.05},
        {"-.5", -0.5},
        {"12", 12.0},
        {"+3.25", 3.25},
        {".75", 0.75},
        {"-12.000000001", -12.000000001},
        {"0.1234567890", 0.123456789},  // ten fraction digits: strtod
        {"", 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(c.expected, vorn::fast_atof(c.text, std::strlen(c.text))) << c.text;
    // No '.': the 32-bit signed path, which wraps.
    EXPECT_DOUBLE_EQ(-2147483648.0, vorn::fast_atof("2147483648", 10));
}

TEST(vorn_StringUtils, FastAtofLongTextKeepsItsLeadingDigits) {
    // 256 characters: the C library fallback must see the number, not an
    // empty copy.
    std::string text = "1." + std::string(254, '0');
    EXPECT_DOUBLE_EQ(1.0, vorn::fast_atof(text.data(), text.size()));
    std::string big = "2." + std::string(400, '5');
    // The tolerance allows the long tail to be cut off, as long as the leading digits are kept.
    EXPECT_NEAR(2.5555555, vorn::fast_atof(big.data(), big.size()), 1e-6);
}

TEST(vorn_StringUtils, ItoaDecimal) {
    struct Case {
        uint64_t value;
        const char* text;
    };
    // Most rows lie where the number of digits changes, because the returned length is checked as
    // well as the text.
    const Case cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {99, "99"},
        {100, "100"},
        {999, "999"},
        {1000, "1000"},
        {1234567, "1234567"},
        {18446744073709551615ull, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        // Room for the 20 digits of the largest 64-bit value and the terminating zero.
        char buf[21];
        // Filled with a nonzero character, so that a terminator the function forgot is not
        // supplied by a leftover zero.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(std::strlen(c.text), vorn::itoa(buf, c.value));
        EXPECT_STREQ(c.text, buf);
    }
    char buf[11];
    // The cast selects the 32-bit version, which needs only ten digits and the terminator.
    EXPECT_EQ(10u, vorn::itoa(buf, static_cast<uint32_t>(4294967295u)));
    EXPECT_STREQ("4294967295", buf);
    EXPECT_EQ(1u, vorn::itoa(buf, static_cast<uint32_t>(0)));
    EXPECT_STREQ("0", buf);
}

TEST(vorn_StringUtils, ItoaHex) {
    // Sixteen hex digits and the terminator. Leading zeros are not written, so 0x1F takes two
    // digits and zero takes one.
    char buf[17];
    EXPECT_EQ(2u, vorn::itoa_base16(buf, 0x1F));
    EXPECT_STREQ("1F", buf);
    EXPECT_EQ(2u, vorn::itoa_base16_lower(buf, 255));
    EXPECT_STREQ("ff", buf);
    EXPECT_EQ(1u, vorn::itoa_base16(buf, 0));
    EXPECT_STREQ("0", buf);
    EXPECT_EQ(16u, vorn::itoa_base16(buf, 0xFEDCBA9876543210ull));
    EXPECT_STREQ("FEDCBA9876543210", buf);
}

TEST(vorn_StringUtils, HexToBinary) {
    unsigned char d[4] = {0, 0, 0, 0};
    // The length counts hex characters, not bytes: four characters fill d[0] and d[1].
    EXPECT_TRUE(vorn::hex_to_binary(d, "0aFf", 4));
    EXPECT_EQ(0x0A, d[0]);
    EXPECT_EQ(0xFF, d[1]);

    unsigned char e[4] = {0x11, 0x11, 0x11, 0x11};
    EXPECT_FALSE(vorn::hex_to_binary(e, "abc", 3));  // odd: nothing written
    EXPECT_EQ(0x11, e[0]);
    // The pair "12" is stored before "0g" is found to be bad. The valid first digit of that pair
    // must not reach e[1], so a caller cannot rely on the buffer being unchanged after false.
    EXPECT_FALSE(vorn::hex_to_binary(e, "120g34", 6));  // bytes before the bad pair stay
    EXPECT_EQ(0x12, e[0]);
    EXPECT_EQ(0x11, e[1]);
    EXPECT_FALSE(vorn::hex_to_binary(e, "0g", 2));
    EXPECT_TRUE(vorn::hex_to_binary(e, "", 0));

    // An odd number of characters has no valid size and gives -1, which must be checked before the
    // result is used as a length.
    EXPECT_EQ(-1, vorn::hex_to_binary_buffer_size(3));
    EXPECT_EQ(2, vorn::hex_to_binary_buffer_size(4));
    EXPECT_EQ(0, vorn::hex_to_binary_buffer_size(0));
}

TEST(vorn_StringUtils, HexTranslateTable) {
    // Goes through all 256 byte values, since the table is indexed by a byte; those that are not
    // hex digits must hold -1, which cannot be mistaken for a digit.
    for (int c = 0; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        EXPECT_EQ(expected, vorn::g_private_hex_translate_buffer[c]) << c;
    }
}

TEST(vorn_StringUtils, ToHexLowerRoundTrip) {
    unsigned char all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    std::string hex = vorn::to_hex_lower(all, sizeof(all));
    EXPECT_EQ("00010203", hex.substr(0, 8));
    // 256 bytes give 512 characters, so the last two bytes start at 508.
    EXPECT_EQ("feff", hex.substr(508));
    unsigned char back[256];
    ASSERT_TRUE(vorn::hex_to_binary(back, hex.data(), hex.size()));
    EXPECT_EQ(0, std::memcmp(all, back, sizeof(all)));
    EXPECT_EQ("", vorn::to_hex_lower(all, 0));
}

TEST(vorn_StringUtils, ToStringAndFromString) {
    EXPECT_EQ("-17", vorn::to_string(-17));
    EXPECT_EQ("65535", vorn::to_string(static_cast<unsigned short>(65535)));
    EXPECT_EQ("4000000000", vorn::to_string(4000000000ul));
    // A typed variable, because the literal nullptr has its own type and would not select the
    // version for character pointers by itself. A null pointer gives the empty text.
    const char* null_text = nullptr;
    EXPECT_EQ("", vorn::to_string(null_text));
    const char* text = "abc";
    EXPECT_EQ("abc", vorn::to_string(text));

    EXPECT_EQ(42, vorn::from_string<int>("  42abc"));
    EXPECT_EQ(-3, vorn::from_string<int>("-3"));
    // Text without a number gives 0 and no error. Above, reading stops at the first character that
    // is not part of the number.
    EXPECT_EQ(0, vorn::from_string<int>("abc"));
}

TEST(vorn_StringUtils, ToBoolHelper) {
    struct Case {
        const char* text;
        bool expected;
    };
    // Numbers other than zero and the words yes and true, in any case, give true. Unknown words
    // give false instead of an error.
    const Case cases[] = {
        {"YES", true}, {"yes", true},    {"True", true}, {"2", true},  {"1", true},
        {"no", false}, {"FALSE", false}, {"abc", false}, {"0", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, vorn::to_bool_helper(c.text)) << c.text;
}

TEST(vorn_StringUtils, CaseFunctions) {
    EXPECT_EQ(0, vorn::strcasecmp("LoGgEr", "logger"));
    // Only three characters are compared, so the differing fourth does not matter.
    EXPECT_EQ(0, vorn::strncasecmp("ABCx", "abcy", 3));
    // Bits are counted from 1: 0x10 has only bit 4 set, which gives 5.
    EXPECT_EQ(5, vorn::ffs(0x10));
    EXPECT_EQ("LOGGER.DEBUG_1", vorn::to_upper("logger.Debug_1"));
}

TEST(vorn_StringUtils, EscapeControlChars) {
    // The backslash is escaped too, so a real line break and the two characters \n in the input
    // stay different in the output. The literal with the zero byte is split because a hex escape
    // takes all hex digits that follow it, and the "de" of "del" would join \x1b; its explicit
    // length of 17 keeps the zero inside.
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"plain text: 1.5 [ok]", "plain text: 1.5 [ok]"},
        {"a\nERROR forged", "a\\nERROR forged"},
        {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0esc\x1b"
                     "del\x7f"
                     "unit\x1f",
                     17),
         "nul\\x00esc\\x1Bdel\\x7Funit\\x1F"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes above 0x7F are kept
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, vorn::escape_control_chars(c.text)) << c.text;
}

TEST(vorn_StringUtils, Join) {
    std::string dest = "x:";
    vorn::join(&dest, {"a", "b", "c"}, ',');
    EXPECT_EQ("x:a,b,c", dest);  // appended, not cleared
    vorn::join(&dest, {}, ',');
    EXPECT_EQ("x:a,b,c", dest);
    EXPECT_EQ("one", vorn::join({"one"}, '/'));
    EXPECT_EQ("", vorn::join({}, '/'));

    // The destination may be one of the tokens: they are read as if copied.
    std::vector<std::string> tokens{"a", "b", "c"};
    // The old value "b" must be used both as the start of the result and as the middle token: "b"
    // followed by "a,b,c" gives "ba,b,c".
    vorn::join(&tokens[1], tokens, ',');
    EXPECT_EQ("ba,b,c", tokens[1]);
}

TEST(vorn_StringUtils, Split) {
    std::vector<std::string> parts;
    // The last two arguments turn on trimming and the dropping of empty parts. The return value
    // counts the parts written, not those dropped.
    EXPECT_EQ(3u, vorn::split(std::back_inserter(parts), "/api//v1/users/", '/', false, true));
    EXPECT_EQ((std::vector<std::string>{"api", "v1", "users"}), parts);

    parts.clear();
    // Four delimiters always leave five parts when empty ones are kept, including one at each end.
    EXPECT_EQ(5u, vorn::split(std::back_inserter(parts), "/a//b/", '/', false, false));
    EXPECT_EQ((std::vector<std::string>{"", "a", "", "b", ""}), parts);

    parts.clear();
    // The middle part is a single blank. It is dropped only because trimming comes before the test
    // for emptiness.
    EXPECT_EQ(2u, vorn::split(std::back_inserter(parts), " a , ,b ", ',', true, true));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), parts);
}

TEST(vorn_StringUtils, AppendToList) {
    vorn::AppendToListConfig cfg;
    EXPECT_EQ(',', cfg.delimiter);
    cfg.AllowRepeat(false);

    std::string list;
    EXPECT_EQ(0u, vorn::append_to_list(&list, "", cfg));
    EXPECT_EQ("", list);
    // The return value is the new length of the list, or 0 if nothing was added: 1 for "a", then 3
    // for "a,b" and 5 for "a,b,a".
    EXPECT_EQ(1u, vorn::append_to_list(&list, "a", cfg));
    EXPECT_EQ(0u, vorn::append_to_list(&list, "a", cfg));  // equals the whole list
    EXPECT_EQ(3u, vorn::append_to_list(&list, "b", cfg));
    EXPECT_EQ(0u, vorn::append_to_list(&list, "b", cfg));  // equals the last entry
    EXPECT_EQ(5u, vorn::append_to_list(&list, "a", cfg));  // only the last entry is compared
    EXPECT_EQ("a,b,a", list);

    std::string l2 = "ab";
    EXPECT_EQ(4u, vorn::append_to_list(&l2, "b", cfg));  // "b" is not an entry of "ab"
    EXPECT_EQ("ab,b", l2);

    std::string l3 = "x";
    // The setters can be chained, so a configuration can be built inside the call.
    EXPECT_EQ(3u, vorn::append_to_list(
                      &l3, "x", vorn::AppendToListConfig().Delimiter(';').AllowRepeat(true)));
    EXPECT_EQ("x;x", l3);

    // The list appended to itself, as if copied first.
    std::string l4 = "a";
    EXPECT_EQ(3u, vorn::append_to_list(&l4, l4, vorn::AppendToListConfig().AllowRepeat(true)));
    EXPECT_EQ("a,a", l4);
    // At 22 characters the text is too long for the usual inline storage of a string, so growing
    // the list may free the memory the token is read from.
    std::string l5 = "a-list-longer-than-sso";
    vorn::append_to_list(&l5, l5, vorn::AppendToListConfig().AllowRepeat(true));
    EXPECT_EQ("a-list-longer-than-sso,a-list-longer-than-sso", l5);
    // Here the token equals the whole list, though not its last entry, and that is enough to
    // refuse it.
    EXPECT_EQ(0u, vorn::append_to_list(&l5, l5, cfg));
}

}  // namespace
