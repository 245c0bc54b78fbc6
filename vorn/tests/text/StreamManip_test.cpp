// print_time, args_dump, the wide-text inserters and the wide container
// escape: exact texts.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

#include "qv_test_util.h"
#include "vorn/text/vorn_ArgsDump.h"
#include "vorn/text/vorn_PrintTime.h"
#include "vorn/text/vorn_WideText.h"

namespace {

// A declaration, not a directive: it stays visible beside other inserters
// declared in this namespace.
using vorn::Detail::VornOStream::operator<<;

TEST(vorn_PrintTime, LocalTimeWithAndWithoutMilliseconds) {
    qv_test::ScopedEnv tz("TZ", std::string("UTC"));
    // Must follow the change of TZ, because the C library may otherwise go on using the zone it
    // read earlier.
    tzset();
    const vorn::sys_time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
    struct Case {
        vorn::print_time pt;
        std::string text;
    };
    // A negative millisecond value means no fraction, the same as leaving it out, while 0 prints
    // ".000". Shorter values are padded to three digits, so 7 gives ".007". The last row starts
    // from the first second of 2000 and adds three days and five seconds, which gives 01/04/00
    // 00:00:05.
    const Case cases[] = {
        {vorn::print_time(t), "11/14/23 22:13:20"},
        {vorn::print_time(t, -1), "11/14/23 22:13:20"},
        {vorn::print_time(t, 0), "11/14/23 22:13:20.000"},
        {vorn::print_time(t, 7), "11/14/23 22:13:20.007"},
        {vorn::print_time(t, 999), "11/14/23 22:13:20.999"},
        {vorn::print_time(946684800 + 3 * 86400 + 5), "01/04/00 00:00:05"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        os << c.pt;
        EXPECT_EQ(os.str(), c.text);
        std::wostringstream wos;
        wos << c.pt;
        // Widening the expected text character by character is enough because it holds only ASCII.
        EXPECT_EQ(wos.str(), std::wstring(c.text.begin(), c.text.end()));
    }
}

TEST(vorn_ArgsDump, VectorsAndTheNullEntry) {
    char prog[] = "prog", v[] = "-v";
    char* two[] = {prog, v};
    std::ostringstream os;
    os << std::hex << vorn::args_dump(2, two);
    EXPECT_EQ(os.str(), " argc:2 { {prog}, {-v} }");

    char* ten[10];
    // Ten entries show whether the count ignores std::hex: in base 16 it would print as "a". The
    // count of 2 above looks the same in both bases.
    for (char*& a : ten) a = prog;
    std::ostringstream hex_os;
    hex_os << std::hex << vorn::args_dump(10, ten);
    EXPECT_EQ(hex_os.str().substr(0, 11), " argc:10 { ");

    std::ostringstream none;
    // With a count of zero the vector is null and must not be read.
    none << vorn::args_dump(0, nullptr);
    EXPECT_EQ(none.str(), " argc:0 {  }");

    std::wostringstream wos;
    wos << vorn::args_dump(2, two);
    EXPECT_EQ(wos.str(), L" argc:2 { {prog}, {-v} }");

    char* with_null[] = {prog, nullptr, v};
    std::ostringstream bad;
    bad << vorn::args_dump(3, with_null);
    // The null entry sets badbit, and later output to the stream is then dropped. The text
    // therefore ends after the second opening brace, and "-v" does not appear.
    EXPECT_TRUE(bad.bad());
    EXPECT_EQ(bad.str(), " argc:3 { {prog}, {");
}

TEST(vorn_WideText, CLocaleDropsWhatItCannotRepresent) {
    // Set before the stream is built, because a new stream takes the global locale of that moment.
    std::locale::global(std::locale::classic());
    std::ostringstream os;
    os << std::wstring(L"a\u00e9b") << L"|" << static_cast<const wchar_t*>(nullptr) << L'z'
       << L'\u20ac' << L"";
    // The two accented or currency characters have no byte in the C locale and are left out
    // without failing the stream, as the "z" between them shows. The null pointer and the empty
    // text add nothing.
    EXPECT_EQ(os.str(), "ab|z");
}

TEST(vorn_WideText, Utf8LocaleConvertsAcrossBufferPieces) {
    try {
        std::locale::global(std::locale("C.UTF-8"));
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "C.UTF-8 locale not available";
    }
    std::wstring w;
    std::string expected;
    // Each character takes three bytes, so a piece of 256 bytes holds 85 whole characters and the
    // first byte of the next one.
    for (int i = 0; i < 300; ++i) {  // 900 bytes: several 256-byte pieces, split mid-character
        w += L"\u20ac";
        expected += "\xe2\x82\xac";
    }
    std::ostringstream os;
    os << w << L'\u00e9';
    EXPECT_EQ(os.str(), expected + "\xc3\xa9");
    // Puts the C locale back, since the global locale is shared by the tests that run later in
    // this process.
    std::locale::global(std::locale::classic());
}

TEST(vorn_WideText, WideContainerEscape) {
    std::wostringstream wos;
    EXPECT_EQ(&vorn::escape_container_string(wos, "a(b)|c\\d[e]{f}"), &wos);
    EXPECT_EQ(wos.str(), L"a\\(b\\)\\|c\\\\d\\[e\\]\\{f\\}");
    std::wostringstream empty;
    vorn::escape_container_string(empty, "");
    EXPECT_EQ(empty.str(), L"");
}

}  // namespace
