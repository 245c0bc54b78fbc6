// Container strings (escaped strings, pairs, containers) and hex byte text.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_StreamUtils.h"

namespace {

// Escapes into a fresh stream, so the result holds only what the writer added.
std::string escaped(const std::string& s) {
    std::ostringstream os;
    vorn::escape_container_string(os, s);
    return os.str();
}

template <typename C>
std::string printed(const C& c) {
    std::ostringstream os;
    vorn::print_container(os, c);
    return os.str();
}

// The items come back with their escapes still in place; callers that want the plain text pass
// each one to unescape_container_string.
std::vector<std::string> read_vector(const std::string& text) {
    std::istringstream is(text);
    std::vector<std::string> out;
    vorn::parse_vector(is, &out);
    return out;
}

TEST(vorn_StreamUtils, EscapeAndUnescape) {
    // Brackets, braces, parentheses, the bar and the backslash get a backslash in front. Commas
    // stay as they are, although they stand between the items of a container, because the braces
    // mark where an item ends.
    EXPECT_EQ("a\\(b\\)\\|c\\\\d", escaped("a(b)|c\\d"));
    EXPECT_EQ("\\[\\]\\{\\}", escaped("[]{}"));
    EXPECT_EQ("plain, text; 1.5", escaped("plain, text; 1.5"));
    EXPECT_EQ("", escaped(""));

    // A backslash at the very end has nothing to escape and is kept.
    EXPECT_EQ("x|y\\", vorn::unescape_container_string("x\\|y\\"));
    EXPECT_EQ("a\\b", vorn::unescape_container_string("a\\\\b"));
    EXPECT_EQ("", vorn::unescape_container_string(""));
    EXPECT_EQ("\\", vorn::unescape_container_string("\\"));

    // Contains all eight escaped characters, with a backslash before a bracket and one before an
    // ordinary letter, where a wrong order of unescaping would show.
    const std::string nasty = "(|)[\\]{}\\x";
    EXPECT_EQ(nasty, vorn::unescape_container_string(escaped(nasty)));
}

TEST(vorn_StreamUtils, ParsePair) {
    struct Case {
        const char* text;
        const char* first;
        const char* second;
    };
    // Text before the first '(' is skipped. Nested parentheses belong to the part they stand in,
    // so the bar in "((a|b)|c)" that counts is the second one. Another bar at the outer level is
    // dropped, which turns "(a|b|c)" into "a" and "bc". Escapes are copied unchanged.
    const Case cases[] = {
        {"(a|b\\|c)", "a", "b\\|c"},   {"((a|b)|c)", "(a|b)", "c"},
        {"junk (x|y) rest", "x", "y"}, {"(only", "only", ""},  // ends early: what was read stays
        {"(a|b|c)", "a", "bc"},        {"(\\)|\\()", "\\)", "\\("},
    };
    for (const auto& c : cases) {
        std::istringstream is(c.text);
        std::string s1 = "", s2 = "";
        vorn::parse_pair(is, &s1, &s2);
        EXPECT_EQ(c.first, s1) << c.text;
        EXPECT_EQ(c.second, s2) << c.text;
    }
    // Appends without clearing, and stops after the closing ')'.
    std::istringstream is("(1|2)(3|4)");
    std::string s1 = "p", s2 = "q";
    vorn::parse_pair(is, &s1, &s2);
    EXPECT_EQ("p1", s1);
    EXPECT_EQ("q2", s2);
    EXPECT_EQ('(', is.peek());
}

// The exact form may read its text from one of its outputs.
TEST(vorn_StreamUtils, ParseExactPairFromOneOfItsOutputs) {
    // Both strings hold the same text, and the loop takes first one and then the other as the
    // source. The call must finish reading the source before it overwrites it.
    for (int into = 0; into < 2; ++into) {
        std::string s1 = "(key|second)", s2 = "(key|second)";
        EXPECT_TRUE(vorn::parse_exact_pair(into == 0 ? s1 : s2, &s1, &s2)) << into;
        EXPECT_EQ("key", s1);
        EXPECT_EQ("second", s2);
    }
}

TEST(vorn_StreamUtils, ParseVector) {
    EXPECT_EQ((std::vector<std::string>{"a", "b\\}c"}), read_vector("[ {a}, {b\\}c} ]"));
    EXPECT_TRUE(read_vector("[  ]").empty());
    EXPECT_EQ((std::vector<std::string>{"[x]"}), read_vector("[ {[x]} ]"));
    // An item without its closing brace is dropped, while parse_pair keeps what it has read so
    // far.
    EXPECT_EQ((std::vector<std::string>{"a"}), read_vector("[ {a}, {unfinished"));
    EXPECT_TRUE(read_vector("").empty());
    EXPECT_EQ((std::vector<std::string>{"(1|2)"}), read_vector("[ {(1|2)} ]"));

    std::istringstream is("[ {a} ] tail");
    std::vector<std::string> out = {"kept"};
    // Appends to the vector and stops right after ']', so the rest of the line is still there for
    // the next reader.
    vorn::parse_vector(is, &out);
    EXPECT_EQ((std::vector<std::string>{"kept", "a"}), out);
    std::string rest;
    std::getline(is, rest);
    EXPECT_EQ(" tail", rest);
}

TEST(vorn_StreamUtils, PrintContainerRoundTrip) {
    const std::vector<std::string> v = {"a", "b"};
    EXPECT_EQ("[ {a}, {b} ]", printed(v));
    // Two blanks, one belonging to the opening bracket and one to the closing bracket.
    EXPECT_EQ("[  ]", printed(std::vector<std::string>{}));
    EXPECT_EQ("[ {(1|2)} ]", printed(std::map<int, int>{{1, 2}}));
    EXPECT_EQ("[ {1}, {2} ]", printed(std::vector<int>{1, 2}));

    // Includes an empty item, which must come back as an item of its own; the size check would
    // fail if it were lost.
    const std::vector<std::string> tricky = {"x|y", "[z]", "{w}", "", "back\\slash", "(p)"};
    std::vector<std::string> items = read_vector(printed(tricky));
    ASSERT_EQ(tricky.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(tricky[i], vorn::unescape_container_string(items[i]));

    // A map of strings: items are escaped pairs, read with parse_pair.
    const std::map<std::string, std::string> users = {{"al|ice", "pw(1)"}, {"bob", "x\\y"}};
    items = read_vector(printed(users));
    ASSERT_EQ(2u, items.size());
    std::map<std::string, std::string> back;
    for (const auto& item : items) {
        std::istringstream is(item);
        std::string k, val;
        vorn::parse_pair(is, &k, &val);
        // Splitting has to come before unescaping. The key "al|ice" is stored as "al\|ice", and if
        // it were unescaped first, its bar would be taken for the one between key and value.
        back[vorn::unescape_container_string(k)] = vorn::unescape_container_string(val);
    }
    EXPECT_EQ(users, back);
}

TEST(vorn_StreamUtils, WideStreamWritesTheSameEscapes) {
    std::wostringstream os;
    vorn::print_container(os, std::vector<std::string>{"a|b", "c"});
    EXPECT_EQ(L"[ {a\\|b}, {c} ]", os.str());
}

// The writer spelled with its template arguments escapes as the deduced
// call does: a text, a pair, and any other value as the stream writes it.
TEST(vorn_StreamUtils, EscapedStringWithExplicitTemplateArguments) {
    const std::string text = "a(b)|c";
    const std::pair<std::string, int> pair{"k|1", 2};
    std::ostringstream os;
    vorn::to_escaped_string<char, std::string>(os, text);
    os << ' ';
    // Only the two parts of the pair are escaped, not its own parentheses and bar: "k|1" and 2
    // give "(k\|1|2)".
    vorn::to_escaped_string<char, std::pair<std::string, int>>(os, pair);
    os << ' ';
    vorn::to_escaped_string<char, int>(os, 7);
    EXPECT_EQ("a\\(b\\)\\|c (k\\|1|2) 7", os.str());

    std::ostringstream deduced;
    vorn::to_escaped_string(deduced, text);
    deduced << ' ';
    vorn::to_escaped_string(deduced, pair);
    deduced << ' ';
    vorn::to_escaped_string(deduced, 7);
    EXPECT_EQ(os.str(), deduced.str());

    std::wostringstream wide;
    // The pair can be given as a braced list only because its type is spelled out; the compiler
    // could not deduce it from the braces.
    vorn::to_escaped_string<wchar_t, std::pair<std::string, std::string>>(wide, {"x]", "y"});
    EXPECT_EQ(L"(x\\]|y)", wide.str());
}

TEST(vorn_StreamUtils, HexByteText) {
    // The first empty line is skipped and the later one ends the input, so 45 is not read. The
    // tokens zz and 434 are passed over without stopping the line or the lines after it.
    std::istringstream is("\n41 0x42 0x4\nzz 434\n\n45\n");
    vorn::DynBuffer db(512);
    // Reading appends to the buffer, so this byte must still be in front afterwards.
    db.append("!", 1);
    is >> db;
    EXPECT_EQ(std::string("!\x41\x42\x04", 4),
              std::string(reinterpret_cast<const char*>(db.data()), db.size()));
}

TEST(vorn_StreamUtils, HexByteTokens) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    // A token counts as a byte if it has two hex digits, or one or two after 0x or 0X. A single
    // digit without the prefix is skipped, so the second row yields only the byte of its last
    // token. Expected texts with zero bytes are built with an explicit length.
    const Case cases[] = {
        {"4a 4A 0x4A 0X4a", "\x4A\x4A\x4A\x4A"},
        {"0x 0 4 0x123 0xg 0xag g0 x4 00", std::string(1, '\0')},
        {"  \t ff\t00  \r", std::string("\xFF\0", 2)},
        {"", ""},
        {"01\n   \n02", "\x01"},  // a blank line ends the input
        {"\n\n01", ""},           // only one leading empty line is skipped
        {"0x0 0xF", std::string("\0\x0F", 2)},
    };
    for (const auto& c : cases) {
        std::istringstream is(c.text);
        vorn::DynBuffer db(512);
        is >> db;
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(db.data()), db.size()))
            << c.text;
    }
}

}  // namespace
