// Base64: encoded texts and sizes with and without line breaks, decoding of
// padded, broken and malformed text with the logged failure texts, and
// decoding that stays inside its buffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_Base64.h"

namespace {

// Sizes the output with base64_encode_size and then requires base64_encode to write exactly that
// many characters. Each test that calls this therefore checks that the two functions agree, for
// the given line setting.
std::string encode(const std::string& in, bool lines) {
    std::string out(vorn::base64_encode_size(in.size(), lines), '\0');
    size_t n = vorn::base64_encode(&out[0], in.data(), in.size(), lines);
    EXPECT_EQ(out.size(), n);
    return out;
}

// Decodes into an exact-size heap block, so an over-write is caught.
size_t decode(const std::string& text, std::string* out) {
    // Three bytes for each started group of four characters: a text of 5 characters gets 3 * 2 =
    // 6. This is the room the decoder may count on, even when the text is broken.
    const size_t cap = 3 * ((text.size() + 3) / 4);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[cap ? cap : 1]);
    // The text gets its own block without a terminating zero, so that a read past its end can be
    // caught as well as a write.
    std::unique_ptr<char[]> src(new char[text.size() ? text.size() : 1]);
    text.copy(src.get(), text.size());
    size_t n = vorn::base64_decode(buf.get(), src.get(), text.size());
    out->assign(reinterpret_cast<char*>(buf.get()), n);
    return n;
}

// The reference is bound to the lines of the capture, so the capture has to be declared first:
// members are initialized in the order of their declaration. gtest builds a new fixture for each
// test, so tests do not share captured lines.
class Base64 : public ::testing::Test {
protected:
    qv_test::LogCapture capture{vorn::VORN_LOG_WARN};
    std::vector<std::string>& warnings = capture.lines();
};

}  // namespace

TEST_F(Base64, EncodesGroupsAndPadding) {
    EXPECT_EQ("YWJj", encode("abc", false));
    EXPECT_EQ("YQ==", encode("a", false));
    EXPECT_EQ("YWI=", encode("ab", false));
    EXPECT_EQ("", encode("", true));
    // The length is given because the first byte is zero and would end a plain literal. The 24
    // bits split into the values 0, 15, 60 and 16, which are A, P, 8 and Q.
    EXPECT_EQ("AP8Q", encode(std::string("\x00\xff\x10", 3), false));
    // The 48 bytes split into 64 groups of six bits that count from 0 to 63, so each character of
    // the alphabet is checked at its place.
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
              encode(std::string(
                         "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97"
                         "\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf"
                         "\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                         48),
                     false));
}

TEST_F(Base64, LineBreaksEverySeventySixCharacters) {
    EXPECT_EQ(0u, vorn::base64_encode_size(0, true));
    // 58 bytes make 20 groups, or 80 characters, and one line break of two characters brings that
    // to 82.
    EXPECT_EQ(82u, vorn::base64_encode_size(58, true));
    EXPECT_EQ(80u, vorn::base64_encode_size(58, false));

    const std::string e57 = encode(std::string(57, 'x'), true);
    // 57 bytes give 19 groups and exactly 76 characters. A break is written only when more text
    // follows, so there is none here.
    EXPECT_EQ(76u, e57.size());
    EXPECT_EQ(std::string::npos, e57.find("\r\n"));

    const std::string e60 = encode(std::string(60, 'x'), true);
    ASSERT_EQ(82u, e60.size());
    EXPECT_EQ(vorn::base64_encode_size(60, true), e60.size());
    EXPECT_EQ("\r\n", e60.substr(76, 2));
    // Without the two characters at 76 and 77 the text must equal the one encoded without breaks.
    EXPECT_EQ(encode(std::string(60, 'x'), false), e60.substr(0, 76) + e60.substr(78));

    // 114 bytes fill exactly two lines: one break between them, none at the end.
    const std::string e114 = encode(std::string(114, 'y'), true);
    EXPECT_EQ(154u, e114.size());
    EXPECT_EQ(e114.size(), vorn::base64_encode_size(114, true));
    EXPECT_EQ("\r\n", e114.substr(76, 2));
    EXPECT_NE('\n', e114.back());
}

TEST_F(Base64, DecodeResultsAndWarnings) {
    struct Case {
        const char* text;
        size_t result;
        const char* bytes;
        // A result of 0 stands both for empty input and for failure; the warning tells them apart.
        // A failure discards whole groups already read, as "YWJjYWJj=" shows. Blanks and line
        // breaks are skipped inside the text, but after the last group they make the decoder look
        // for another one and fail on length. Text behind complete padding is ignored.
        const char* warning;  // null: none
    } cases[] = {
        {"YWJj", 3, "abc", nullptr},
        {"YQ==", 1, "a", nullptr},
        {"YWI=", 2, "ab", nullptr},
        {"YQ=x", 1, "a", "there should be two '=' at end, not one"},
        {"YQ=", 0, "", "failing early on length"},
        {"=QUJD", 0, "", "failing early on '='"},
        {"Y=", 0, "", "failing early on '='"},
        {"YWJj\r\n", 0, "", "failing early on length"},
        {"YW\r\nJj", 3, "abc", nullptr},
        {"YWJ", 0, "", "failing early on length"},
        {"Y", 0, "", "failing early on length"},
        {"YWJjYQ==trailing", 4, "abca", nullptr},
        {"", 0, "", nullptr},
        {"\r\n", 0, "", "failing early on length"},
        // Skipped bytes, '=' and the end met after or inside runs of whole
        // quartets.
        {"YWJj YWJj", 6, "abcabc", nullptr},
        {"YWJ jYWJjYWJj", 9, "abcabcabc", nullptr},
        {"YWJjYWJj=", 0, "", "failing early on '='"},
        {"YWJjYWJjYQ=", 0, "", "failing early on length"},
        {"YWJjYWJjYWI=YWJj", 8, "abcabcab", nullptr},
    };
    for (const Case& c : cases) {
        // The rows share one capture, so each starts with an empty list.
        warnings.clear();
        std::string out;
        EXPECT_EQ(c.result, decode(c.text, &out)) << c.text;
        if (c.result) {
            EXPECT_EQ(c.bytes, out) << c.text;
        }
        if (c.warning) {
            // Comparing the whole list also requires that the warning was logged exactly once.
            EXPECT_EQ(std::vector<std::string>{c.warning}, warnings) << c.text;
        } else {
            EXPECT_TRUE(warnings.empty()) << c.text;
        }
    }
}

TEST_F(Base64, NoWarningWhenWarnIsFilteredOut) {
    // The level is raised after the fixture has set up its capture. The same input logs a length
    // failure in the table above; here the result is still 0, but nothing is logged.
    vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
    std::string out;
    EXPECT_EQ(0u, decode("YQ=", &out));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(Base64, RoundTripsEveryByteValueWithLineBreaks) {
    std::string all;
    // 256 leaves a remainder of 1 when divided by 3, so each repetition shifts the values by one
    // place. After three, each byte value has stood in all three positions of a group.
    for (int rep = 0; rep < 3; ++rep)
        for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // 56, 57 and 58 lie around the end of the first line: the first two give 76 characters, the
    // third needs a break.
    for (size_t len :
         {size_t(1), size_t(2), size_t(3), size_t(56), size_t(57), size_t(58), all.size()}) {
        const std::string src = all.substr(0, len);
        std::string out;
        EXPECT_EQ(len, decode(encode(src, true), &out)) << len;
        EXPECT_EQ(src, out) << len;
    }
}

TEST_F(Base64, PartialGroupsStayInsideTheDestination) {
    // Every prefix of a text, in an exact 3 × ⌈size / 4⌉ buffer (ASan checks).
    const std::string text = "TWFu\r\nIGlz IGRp=c3Rp==bmd1aXNoZWQ";
    // The result is not looked at, since many prefixes are malformed. What counts is that the
    // blocks of decode() have no spare room, so a partial group written too far is caught.
    for (size_t len = 0; len <= text.size(); ++len) {
        std::string out;
        decode(text.substr(0, len), &out);
    }
}
