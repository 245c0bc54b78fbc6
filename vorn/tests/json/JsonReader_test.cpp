// JSON reader: tokens and their values, the accepted dialect, parse errors
// with their exact texts, tokens cut across refills at every offset, the
// nesting limit, peeking, array seeking, scalar extraction, token printing
// and the token pass-through into a writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "qv_doc_blocks.h"
#include "qv_json_chunk_reader.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonValue.h"
#include "vorn/json/vorn_JsonWriter.h"

using qv_test::json_cut;
using qv_test::json_token_trace;
using qv_test::JsonChunkReader;
using vorn::JsonMemoryReader;
using vorn::JsonReader;
using vorn::JsonToken;

namespace {

std::string trace(const std::string& doc, bool comments = false) {
    JsonMemoryReader r(doc.data(), doc.size());
    // Comment tokens have to be switched on or off before the first token is read, since the trace
    // runs through the whole document.
    r.comment_tokens(comments);
    return json_token_trace(r);
}

// The error text the reader ends with for `doc`.
std::string error_of(const std::string& doc) {
    // next_token() returns false both at a proper end and on an error, so the loop alone does not
    // tell them apart; the check after it makes a document that parses well fail the test.
    JsonMemoryReader r(doc.data(), doc.size());
    while (r.next_token()) {
    }
    EXPECT_TRUE(r.error()) << doc;
    return r.error_description();
}

// An array and not a pointer, so that sizeof kDocument - 1 gives its length without the closing
// zero. It mixes strict JSON with the dialect's additions: comments, a leading plus and literals
// in any case.
const char kDocument[] =
    "{ \"name\" : \"caf\\u00e9 \\\"x\\\"\", \"n\":-42,\"big\":18446744073709551615,\n"
    "  \"d\": 1.25e2, \"list\": [true, FALSE, Null, +7, 0.5, \"\", {}, []],\r\n"
    "  /* block */ \"o\": {\"k\": \"v\\/\"} // line\n"
    "}";

}  // namespace

TEST(JsonReader, TokensOfADocument) {
    // Brackets hold a token's text and the part after "=" its value. Numbers and literals keep
    // their spelling, as in dec[1.25e2] = 125, while strings are shown decoded: v\/ becomes v/.
    EXPECT_EQ(
        "OBJ_BEGIN[{]\nOBJ_KEY[name]\nstr[caf\xC3\xA9 \"x\"]\nOBJ_KEY[n]\nint[-42] = -42\n"
        "OBJ_KEY[big]\nuint[18446744073709551615] = 18446744073709551615\nOBJ_KEY[d]\n"
        "dec[1.25e2] = 125\nOBJ_KEY[list]\nARRAY_BEGIN\nbool[true] = true\n"
        "bool[FALSE] = false\nnull[Null]\nint[+7] = 7\ndec[0.5] = 0.5\nstr[]\nOBJ_BEGIN[{]\n"
        "OBJ_END\nARRAY_BEGIN\nARRAY_END\nARRAY_END\nOBJ_KEY[o]\nOBJ_BEGIN[{]\nOBJ_KEY[k]\n"
        "str[v/]\nOBJ_END\nOBJ_END\nEOF",
        trace(kDocument));
}

TEST(JsonReader, CommentsAreTokensOnlyWhenAsked) {
    EXPECT_EQ("int[1] = 1\nEOF", trace("/* c */ 1"));
    // The token of a line comment includes the line feed that ends it.
    EXPECT_EQ("comment[/* c */]\nint[1] = 1\ncomment[// x\n]\nEOF", trace("/* c */ 1// x\n", true));
    EXPECT_EQ("comment[/*/ still */]\nint[2] = 2\nEOF", trace("/*/ still */2", true));
    EXPECT_EQ("comment[/**/]\nint[3] = 3\nEOF", trace("/**/3", true));
}

TEST(JsonReader, EveryCutGivesTheSameTokens) {
    // The texts are picked for cuts that can mislead: between the halves of a surrogate pair,
    // between the stars and the slash that end a comment, inside digits that already form a
    // number, and between a final escaped backslash and the closing quote.
    const std::string docs[] = {
        kDocument,
        "[\"esc\\\\\\\"aped\\\\\", \"\\ud83d\\ude00\", 12345678901234567890, -0.000125, null,"
        "true, false, /* c ** / */ 1 // z\n]",
        "123456",
        "\"\\\\\"",
    };
    for (bool comments : {false, true}) {
        for (const std::string& doc : docs) {
            std::string whole = trace(doc, comments);
            // Both ends are included, so one of the two pieces is empty at cut 0 and at
            // doc.size(); an empty piece must not change the tokens either.
            for (size_t cut = 0; cut <= doc.size(); ++cut) {
                JsonChunkReader r(json_cut(doc, {cut}));
                r.comment_tokens(comments);
                ASSERT_EQ(whole, json_token_trace(r)) << "cut at " << cut << " of " << doc;
            }
            // The hardest split: one byte per piece, so a token longer than a byte is put together
            // over several refills, and then an empty piece at the end.
            std::vector<std::string> bytes;
            for (char c : doc) bytes.push_back(std::string(1, c));
            bytes.push_back("");
            JsonChunkReader r(bytes);
            r.comment_tokens(comments);
            EXPECT_EQ(whole, json_token_trace(r)) << doc;
        }
    }
}

TEST(JsonReader, ParseErrorTexts) {
    // The part between the bars is the unread input, at most 16 bytes: "@0123456789abcdefXYZ]" is
    // shown as "@0123456789abcde". It starts where parsing stopped, so a number running into
    // letters shows the letters, while a bad literal or string is shown from its start. Input that
    // ends inside a token shows nothing there and names the partial token instead.
    const std::pair<const char*, const char*> cases[] = {
        {"", "unexpected EOF/EOS - ...||... at line: 1"},
        {"[1,]", "unexpected array end - ...|]|... at line: 1"},
        {"[,1]", "unexpected comma - ...|,1]|... at line: 1"},
        {"{\"a\":1,}", "unexpected obj end - ...|}|... at line: 1"},
        {"1 2", "unexpected digits - ...|2|... at line: 1"},
        {"[\"a\\xb\"]", "unexpected backslash - ...|a\\xb\"]|... at line: 1"},
        {"nul", "unexpected EOF/EOS partial token[nul] - ...||... at line: 1"},
        {"[nulx]", "parse error null|true|false - ...|nulx]|... at line: 1"},
        {"\n\n@", "unexpected character - ...|@|... at line: 3"},
        {"// c\n @", "unexpected character - ...|@|... at line: 1"},
        {"/x", "parsing comment - ...|x|... at line: 1"},
        {"/* open", "unexpected EOF/EOS partial token[/* open] - ...||... at line: 1"},
        {"\"abc", "unexpected EOF/EOS partial token[abc] - ...||... at line: 1"},
        {":", "unexpected colon - ...|:|... at line: 1"},
        {"{1}", "unexpected digits - ...|1}|... at line: 1"},
        {"{\"a\" 1}", "unexpected digits - ...|1}|... at line: 1"},
        {"{\"a\":\"b\" \"c\"}", "unexpected quote - ...|\"c\"}|... at line: 1"},
        {"[}", "unexpected obj end - ...|}|... at line: 1"},
        {"{]", "unexpected array end - ...|]|... at line: 1"},
        {"1[", "unexpected array start - ...|[|... at line: 1"},
        {"1{", "unexpected obj start - ...|{|... at line: 1"},
        {"{true}", "unexpected token - ...|true}|... at line: 1"},
        {"[true", "unexpected EOF/EOS - ...||... at line: 1"},
        {"{\"a\":1} x", "unexpected character - ...|x|... at line: 1"},
        {"[0123456789abcdefghij]", "unexpected character - ...|abcdefghij]|... at line: 1"},
        {"[\"x\", 1234567890123456789012345z]", "unexpected character - ...|z]|... at line: 1"},
        {"[\"ok\", @0123456789abcdefXYZ]",
         "unexpected character - ...|@0123456789abcde|... at line: 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, error_of(c.first)) << c.first;
}

TEST(JsonReader, TwoTopLevelValuesGiveTheFirstThenAnError) {
    JsonMemoryReader r("1 2", 3);
    // The first value is handed out before the reader looks at what follows it, so a caller that
    // stops here does not learn that the document is malformed.
    ASSERT_TRUE(r.next_token());
    EXPECT_EQ(JsonToken::json_token_integer, r.current_token().type());
    EXPECT_EQ(1, r.current_token().m_integer);
    EXPECT_FALSE(r.next_token());
    EXPECT_EQ("unexpected digits - ...|2|... at line: 1", r.error_description());
}

TEST(JsonReader, AnErrorIsFinal) {
    JsonMemoryReader r("[1,]", 4);
    while (r.next_token()) {
    }
    std::string first = r.error_description();
    EXPECT_FALSE(r.next_token());
    EXPECT_FALSE(r.next_token());
    // Neither a later set_error() nor a seek replaces the first error, so the text keeps pointing
    // at the place where parsing really stopped.
    r.set_error("later");
    EXPECT_EQ(first, r.error_description());
    EXPECT_EQ(JsonToken::json_token_error, r.current_token().type());
    EXPECT_FALSE(r.seek_to_next_array_element());
    EXPECT_EQ(first, r.error_description());
}

TEST(JsonReader, NumbersAndTheirValues) {
    struct Case {
        const char* text;
        JsonToken::Type type;
        // Compared for integer and decimal tokens; uinteger is compared for uinteger tokens alone,
        // so the zero in the other column of a case is just a filler.
        int64_t integer;
        uint64_t uinteger;
        double decimal;
    };
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const uint64_t kUMax = std::numeric_limits<uint64_t>::max();
    // The type follows from spelling and size: a fraction or exponent gives a decimal, and a whole
    // number above 9223372036854775807 a uinteger. A decimal's integer value is cut towards zero,
    // so -1.9 gives -1. Whole numbers out of range stop at the nearest limit: twenty nines give
    // 18446744073709551615, and with a minus -9223372036854775808.
    const Case cases[] = {
        {"+5", JsonToken::json_token_integer, 5, 0, 5.0},
        {"-0", JsonToken::json_token_integer, 0, 0, 0.0},
        {"007", JsonToken::json_token_integer, 7, 0, 7.0},
        {"1e3", JsonToken::json_token_decimal, 1000, 0, 1000.0},
        {"1.9", JsonToken::json_token_decimal, 1, 0, 1.9},
        {"-1.9", JsonToken::json_token_decimal, -1, 0, -1.9},
        {"9223372036854775807", JsonToken::json_token_integer, std::numeric_limits<int64_t>::max(),
         0, 9223372036854775807.0},
        {"9223372036854775808", JsonToken::json_token_uinteger, 0, 9223372036854775808ull,
         9223372036854775808.0},
        {"18446744073709551615", JsonToken::json_token_uinteger, 0, kUMax, 18446744073709551615.0},
        {"99999999999999999999", JsonToken::json_token_uinteger, 0, kUMax, 18446744073709551615.0},
        {"-9223372036854775808", JsonToken::json_token_integer, kMin, 0, -9223372036854775808.0},
        {"-99999999999999999999", JsonToken::json_token_integer, kMin, 0, -9223372036854775808.0},
        // Beyond the range of the integer value: saturated, never undefined.
        {"1e400", JsonToken::json_token_decimal, std::numeric_limits<int64_t>::max(), 0,
         std::numeric_limits<double>::infinity()},
        {"-1e400", JsonToken::json_token_decimal, kMin, 0,
         -std::numeric_limits<double>::infinity()},
        {"1e19", JsonToken::json_token_decimal, std::numeric_limits<int64_t>::max(), 0, 1e19},
    };
    for (const Case& c : cases) {
        JsonMemoryReader r(c.text, std::strlen(c.text));
        ASSERT_TRUE(r.next_token()) << c.text;
        const JsonToken& t = r.current_token();
        EXPECT_EQ(c.type, t.type()) << c.text;
        EXPECT_EQ(std::string(c.text), std::string(t.data(), t.size()));
        if (c.type != JsonToken::json_token_uinteger) {
            EXPECT_EQ(c.integer, t.m_integer) << c.text;
        }
        if (c.type == JsonToken::json_token_uinteger) {
            EXPECT_EQ(c.uinteger, t.m_uinteger) << c.text;
        }
        EXPECT_EQ(c.decimal, t.m_decimal) << c.text;
        // The number is the whole document, so the next read has to meet the end of the input and
        // not a second token.
        EXPECT_FALSE(r.next_token());
        EXPECT_EQ(JsonToken::json_token_eof, r.current_token().type()) << c.text;
        // The end of the document carries none of the value's numbers.
        EXPECT_EQ(0, r.current_token().m_integer) << c.text;
        EXPECT_EQ(0u, r.current_token().m_uinteger) << c.text;
        EXPECT_EQ(0.0, r.current_token().m_decimal) << c.text;
    }
}

TEST(JsonReader, ContinueTokensCarryZeroNumbers) {
    // Each window ends after a value (and maybe more) without the end of the
    // input: the continue token that waits for the next window carries no
    // number of the value before it.
    const char* windows[] = {"[7.5 ",     "[true\n", "[18446744073709551615 ",
                             "[-3, \"ab", "[-3 ,tr", "[2 /* c"};
    for (const char* w : windows) {
        JsonReader r;
        const char* p = w;
        const char* end = w + std::strlen(w);
        // A new reader already stands on a continue token, so the type alone would end the loop
        // before the first call; p == w keeps it going until some input has been consumed.
        while (r.current_token().type() != JsonToken::json_token_continue || p == w) {
            // parse() returns how many bytes it consumed, and the next call goes on from there.
            // The false says that more input may follow, so an unfinished token is kept as a
            // continue token and is no error.
            p += r.parse(p, end, false);
            // Checked on every turn, because a reader in error would not reach a continue token
            // and the loop would not end.
            ASSERT_FALSE(r.error()) << w << ": " << r.error_description();
        }
        const JsonToken& t = r.current_token();
        EXPECT_EQ(end, p) << w;
        EXPECT_EQ(0, t.m_integer) << w;
        EXPECT_EQ(0u, t.m_uinteger) << w;
        EXPECT_EQ(0.0, t.m_decimal) << w;
    }
}

TEST(JsonReader, StringEscapesDecodeToUtf8) {
    const std::pair<const char*, std::string> cases[] = {
        {"\"a\\u00e9b\"",
         "a\xC3\xA9"
         "b"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\udc00\"", "\xEF\xBF\xBD"},
        {"\"\\ud83dx\"", "\xEF\xBF\xBDx"},
        {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD"},
        {"\"\\u20AC\\u0041\\u07ff\"",
         "\xE2\x82\xAC"
         "A\xDF\xBF"},
        {"\"\\b\\f\\n\\r\\t\\/\\\\\\\"\"", "\b\f\n\r\t/\\\""},
        {"\"raw \x01\xff bytes\"", "raw \x01\xff bytes"},
    };
    for (const auto& c : cases) {
        JsonMemoryReader r(c.first, std::strlen(c.first));
        ASSERT_TRUE(r.next_token()) << c.first;
        EXPECT_EQ(c.second, std::string(r.current_token().data(), r.current_token().size()))
            << c.first;
    }
}

TEST(JsonReader, UnescapeFunction) {
    std::string s = "plain";
    // The string is decoded in place; the result is 0 on success, also when there is nothing to
    // decode, and -1 for an escape that is unknown or cut off.
    EXPECT_EQ(0, vorn::json_unescape_string(s));
    EXPECT_EQ("plain", s);
    s = "bad\\q";
    EXPECT_EQ(-1, vorn::json_unescape_string(s));
    // A failed call leaves the text as it was, so a caller can still show it in a message.
    EXPECT_EQ("bad\\q", s);
    s = "end\\";
    EXPECT_EQ(-1, vorn::json_unescape_string(s));
    s = "x\\n\\u12";  // too short: copied as it stands
    EXPECT_EQ(0, vorn::json_unescape_string(s));
    EXPECT_EQ("x\n\\u12", s);
}

TEST(JsonReader, NestingDeeperThan512LevelsIsRefused) {
    // Exactly at the limit: 512 open arrays are accepted and the document reads to its end.
    std::string ok = std::string(512, '[') + std::string(512, ']');
    JsonMemoryReader r(ok.data(), ok.size());
    while (r.next_token()) {
    }
    EXPECT_EQ(JsonToken::json_token_eof, r.current_token().type());

    std::string deep = std::string(513, '[') + std::string(513, ']');
    // The 513th bracket is refused before it is consumed, so the 16 bytes shown are that bracket
    // and the first 15 closing ones.
    EXPECT_EQ("nesting deeper than 512 levels - ...|[" + std::string(15, ']') + "|... at line: 1",
              error_of(deep));
    // The input is never closed, yet the error is about nesting and not about an early end: the
    // depth is checked as each bracket opens, which bounds the work on hostile or broken input.
    std::string huge(1000000, '[');
    EXPECT_NE(std::string::npos, error_of("{\"a\":" + huge).find("nesting deeper than 512 levels"));
}

TEST(JsonReader, SetErrorDescribesTheCurrentToken) {
    JsonMemoryReader r("[\n[1]]", 6);
    ASSERT_TRUE(r.next_token());
    ASSERT_TRUE(r.next_token());
    r.set_error("Expected value[int,string,bool,decimal,null]");
    EXPECT_EQ("Expected value[int,string,bool,decimal,null] got (ARRAY_BEGIN) at line: 2",
              r.error_description());
    EXPECT_FALSE(r.next_token());
}

TEST(JsonReader, TokensPrint) {
    const std::pair<const char*, const char*> cases[] = {
        {"5", "int[5] = 5"},    {"\"s\"", "str[s]"},         {"tRue", "bool[tRue] = true"},
        {"null", "null[null]"}, {"2.50", "dec[2.50] = 2.5"}, {"{", "OBJ_BEGIN[{]"},
        {"[", "ARRAY_BEGIN"},
    };
    for (const auto& c : cases) {
        JsonMemoryReader r(c.first, std::strlen(c.first));
        r.next_token();
        std::ostringstream os;
        os << r.current_token();
        EXPECT_EQ(c.second, os.str());
    }
    // Built by hand to print a token whose end has not arrived: the type in the making and the
    // bytes collected so far are shown behind CONTINUE.
    JsonToken pending;
    pending.m_type = JsonToken::json_token_continue;
    pending.m_partial_token_type = JsonToken::json_token_string;
    pending.m_tbuff = "abc";
    std::ostringstream os;
    os << pending;
    EXPECT_EQ("CONTINUE str[abc]", os.str());
    JsonToken odd;
    // A number that is no named type, to show that printing falls back to the bare number.
    odd.m_type = static_cast<JsonToken::Type>(3);
    os.str("");
    os << odd;
    EXPECT_EQ("???[3]", os.str());
}

TEST(JsonReader, PeekAndSeek) {
    const char doc[] = "[ /* c */ 1 , null, {\"k\" : [] } ]";
    JsonMemoryReader r(doc, sizeof doc - 1);
    ASSERT_TRUE(r.next_token());  // [
    // peek_token() gives the type of what comes next without reading it. It does skip blanks and
    // comments, and consumes a comma or colon on the way, so the next_token() after it delivers
    // the value itself. A number is reported as any_value, as the exact type is not known from its
    // start.
    EXPECT_EQ(JsonToken::json_token_any_value, r.peek_token());
    ASSERT_TRUE(r.seek_to_next_array_element());
    ASSERT_TRUE(r.next_token());
    EXPECT_EQ(1, r.current_token().m_integer);
    EXPECT_EQ(JsonToken::json_token_null, r.peek_token());  // consumes the comma
    ASSERT_TRUE(r.next_token());
    EXPECT_EQ(JsonToken::json_token_object_begin, r.peek_token());
    ASSERT_TRUE(r.next_token());
    ASSERT_TRUE(r.next_token());                                   // key
    EXPECT_EQ(JsonToken::json_token_array_begin, r.peek_token());  // consumes the colon
    ASSERT_TRUE(r.next_token());
    // True means that an element follows and is still to be read; false at the end of the array
    // means that the closing bracket has been consumed and is now the current token.
    EXPECT_FALSE(r.seek_to_next_array_element());  // reads "]"
    EXPECT_EQ(JsonToken::json_token_array_end, r.current_token().type());
    EXPECT_EQ(JsonToken::json_token_object_end, r.peek_token());
    ASSERT_TRUE(r.next_token());
    EXPECT_FALSE(r.seek_to_next_array_element());
    EXPECT_FALSE(r.error());
    EXPECT_FALSE(r.next_token());
    EXPECT_EQ(JsonToken::json_token_eof, r.current_token().type());

    JsonMemoryReader cut("[1", 2);
    cut.next_token();
    cut.next_token();
    // False also stands for a failure, here an array that is never closed, so a caller has to look
    // at error() after its loop over the elements.
    EXPECT_FALSE(cut.seek_to_next_array_element());
    EXPECT_EQ("unexpected EOF when parsing array got (int[1] = 1) at line: 1",
              cut.error_description());

    JsonMemoryReader commas(",", 1);
    // -1 is the result for input that cannot start a value; the token in the error is still the
    // empty initial one because nothing was read.
    EXPECT_EQ(-1, commas.peek_token());
    EXPECT_EQ("unexpected comma got (CONTINUE ws[]) at line: 1", commas.error_description());

    JsonMemoryReader empty("  ", 2);
    // Peeking returns the end as a type but records an error as well, since a caller that peeks
    // expects something to follow.
    EXPECT_EQ(JsonToken::json_token_eof, empty.peek_token());
    EXPECT_EQ("unexpected EOF in peek token got (CONTINUE ws[]) at line: 1",
              empty.error_description());
}

TEST(JsonReader, ScalarExtraction) {
    const char doc[] = "[\"42\", \"x\", 3.9, true, 70000, null, 1.50, \"\\u0041\", -1]";
    JsonMemoryReader r(doc, sizeof doc - 1);
    // The opening bracket has to be read first; after that each extraction passes the comma before
    // its element by itself.
    ASSERT_TRUE(r.next_token());
    int32_t i = -1;
    uint16_t u16 = 0;
    int64_t l = 0;
    uint32_t u = 0;
    std::string s;
    r >> i;
    EXPECT_EQ(42, i);
    // The text "x" is no number and gives 0 without an error, so a caller cannot tell it from a
    // real zero.
    r >> i;
    EXPECT_EQ(0, i);
    r >> l;
    EXPECT_EQ(3, l);
    r >> u;
    EXPECT_EQ(1u, u);
    r >> u16;
    // Narrowing keeps the low bits: 70000 - 65536 = 4464. In the same way -1 read into a uint32_t
    // below gives 4294967295.
    EXPECT_EQ(4464u, u16);
    r >> s;
    EXPECT_EQ("null", s);
    r >> s;
    // A number read into a string keeps its spelling, so the final zero of 1.50 survives; null
    // likewise arrives as the text "null".
    EXPECT_EQ("1.50", s);
    r >> s;
    EXPECT_EQ("A", s);
    r >> u;
    EXPECT_EQ(4294967295u, u);
    EXPECT_FALSE(r.error());

    // An array, an object and a uinteger token cannot be extracted as a scalar; the largest
    // uinteger gives an error here instead of being narrowed.
    for (const char* bad : {"[[1]]", "[18446744073709551615]", "[{}]"}) {
        JsonMemoryReader b(bad, std::strlen(bad));
        b.next_token();
        int64_t v = 0;
        b >> v;
        EXPECT_TRUE(b.error()) << bad;
        EXPECT_EQ(0u,
                  b.error_description().find("Expected value[int,string,bool,decimal,null] got ("))
            << b.error_description();
    }
}

TEST(JsonReader, StringListsReadArraysAndNull) {
    const char doc[] = "[[\"a\", 1, null], null, {}]";
    JsonMemoryReader r(doc, sizeof doc - 1);
    r.next_token();
    std::vector<std::string> v{"old"};
    // The list is replaced and not added to: "old" is gone. Scalars in it become texts, and null
    // as an element is the text "null", whereas null in place of the whole list, read next,
    // empties it.
    r >> v;
    EXPECT_EQ((std::vector<std::string>{"a", "1", "null"}), v);
    r >> v;
    EXPECT_TRUE(v.empty());
    v = {"keep"};
    r >> v;
    // On a token that is neither an array nor null the target keeps its contents, so the error has
    // to be checked to know that "keep" was not read.
    EXPECT_EQ(std::vector<std::string>{"keep"}, v);
    EXPECT_EQ("Expected array begin got (OBJ_BEGIN[{]) at line: 1", r.error_description());

    JsonMemoryReader nested("[[\"a\"]]", 7);
    // Nothing is read beforehand, so the outer bracket opens the list and the inner array stands
    // where a scalar is expected.
    nested >> v;
    EXPECT_EQ(0u, nested.error_description().find("Expected value[int,string,bool,decimal,null]"));
}

TEST(JsonReader, TokensPassIntoAWriterUnchanged) {
    std::ostringstream os;
    {
        // The inner block ends the writer before os is examined, so the check sees the complete
        // output the writer leaves behind.
        vorn::JsonStreamWriter w(os);
        JsonMemoryReader r(kDocument, sizeof kDocument - 1);
        r.comment_tokens(true);
        // The end token is passed on too, as the condition is tested after writing. Comment tokens
        // reach the writer but leave no text, and numbers and literals are written from their
        // values: 1.25e2 becomes 125.0, +7 becomes 7 and FALSE becomes false.
        do {
            r.next_token();
            w.token(r.current_token());
        } while (!r.error() && r.current_token().type() != JsonToken::json_token_eof);
        EXPECT_FALSE(w.error()) << w.error_description();
    }
    EXPECT_EQ(
        "{\"name\":\"caf\xC3\xA9 \\\"x\\\"\",\"n\":-42,\"big\":18446744073709551615,\"d\":125.0,"
        "\"list\":[true,false,null,7,0.5,\"\",{},[]],\"o\":{\"k\":\"v/\"}}",
        os.str());
}

TEST(JsonReader, StreamReaderRefillsAcrossItsBuffer) {
    std::string text(300000, 'q');
    std::string doc = "[\"" + text + "\", 12345]";
    std::istringstream is(doc);
    vorn::JsonStreamReader r(is);
    ASSERT_TRUE(r.next_token());
    ASSERT_TRUE(r.next_token());
    // However many refills the string took, the token offers it as one continuous text.
    EXPECT_EQ(text, std::string(r.current_token().data(), r.current_token().size()));
    ASSERT_TRUE(r.next_token());
    EXPECT_EQ(12345, r.current_token().m_integer);
    ASSERT_TRUE(r.next_token());
    EXPECT_FALSE(r.next_token());
    EXPECT_EQ(JsonToken::json_token_eof, r.current_token().type());
}

TEST(JsonReader, UnderflowIsPublic) {
    // A caller may refill through the base: the stream reader fills the
    // window from its stream; the base reader marks the end of the input.
    std::istringstream is("[1]");
    vorn::JsonStreamReader stream(is);
    JsonReader& base = stream;
    // Called through the base, it still runs the stream reader's own refill. The trace then starts
    // from the filled window, with no token lost or repeated.
    base.underflow();
    EXPECT_EQ("ARRAY_BEGIN\nint[1] = 1\nARRAY_END\nEOF", json_token_trace(stream));

    JsonReader plain;
    // With no source behind it the base reader ends up with empty input, which gives the same
    // error as an empty document.
    plain.underflow();
    EXPECT_FALSE(plain.next_token());
    EXPECT_EQ("unexpected EOF/EOS - ...||... at line: 1", plain.error_description());
}

TEST(JsonReader, ResetReusesAReader) {
    JsonMemoryReader r("[1,]", 4);
    while (r.next_token()) {
    }
    ASSERT_TRUE(r.error());
    const char next[] = "{\"a\":true}";
    // reset() comes first because an error is otherwise final; set_buffer() then supplies the new
    // text, with true meaning that no further input follows.
    r.reset();
    r.set_buffer(next, next + sizeof next - 1, true);
    EXPECT_EQ(1, r.line_number());
    EXPECT_EQ("OBJ_BEGIN[{]\nOBJ_KEY[a]\nbool[true] = true\nOBJ_END\nEOF", json_token_trace(r));
}

TEST(JsonReader, DialectPageExamples) {
    std::vector<std::string> blocks = qv_test::doc_blocks("json_dialect.md");
    // The blocks are used by position: a document, its output when written back, a faulty document
    // and its error text. A block added to the page or moved in it breaks this test.
    ASSERT_EQ(4u, blocks.size());
    JsonMemoryReader r(blocks[0].data(), blocks[0].size());
    vorn::JsonValue v;
    r >> v;
    ASSERT_FALSE(r.error()) << r.error_description();
    std::ostringstream os;
    {
        vorn::JsonStreamWriter w(os);
        w << v;
        w.endl();
    }
    EXPECT_EQ(blocks[1], os.str());
    std::string error = error_of(blocks[2]);
    std::string shown;  // the page shows the line feed as "\n"
    // Just the line feed is replaced, since the error quotes raw input; the other bytes are
    // copied. The line feed added in the comparison below is the one that ends the block on the
    // page.
    for (char c : error) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_EQ(blocks[3], shown + "\n");
}
