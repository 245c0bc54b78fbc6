// Header block: case-insensitive lines in insertion order with their
// serialised size, header text parsing, transfer fields, body framing
// (content length, chunked) and the refusal of bytes that would break lines.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"

using vorn::HttpHeader2;

namespace {

// Writes the block through both serializers and checks that they agree byte for byte. The size
// reported by the block counts the terminating NUL, so a block of n text bytes reports n + 1. The
// first buffer has 8 spare bytes filled with 'Z' to make an overrun visible, and n starts at 999
// so that a length left unwritten cannot pass.
std::string serialized(const HttpHeader2& h) {
    std::vector<char> buf(h.serialize_size() + 8, 'Z');
    size_t n = 999;
    EXPECT_EQ(0, h.serialize(buf.data(), &n));
    EXPECT_EQ(h.serialize_size(), n + 1);
    EXPECT_EQ('\0', buf[n]);
    EXPECT_EQ('Z', buf[n + 1]);  // nothing written past the reported size
    // This buffer has exactly the reported size, with no spare bytes. The comparison covers n + 1
    // bytes, so the NUL has to match too.
    std::vector<char> fast(h.serialize_size(), 'Z');
    EXPECT_EQ(n, h.hxqa_serialize(fast.data()));
    EXPECT_EQ(0, std::memcmp(buf.data(), fast.data(), n + 1));
    return std::string(buf.data(), n);
}

// Parses a whole header text into `h`; returns the result, `consumed` out.
int parse(HttpHeader2& h, const std::string& text, size_t* consumed) {
    // No length is passed, so the parser finds the end of the text by its NUL. A text with a NUL
    // inside would end there.
    return h.deserialize(text.c_str(), consumed);
}

}  // namespace

TEST(HttpHeader2, SetReplacesInPlaceKeepingTheFirstSpelling) {
    HttpHeader2 h;
    // An empty block still reports 1, for the NUL alone.
    EXPECT_EQ(1u, h.serialize_size());
    EXPECT_EQ("", serialized(h));
    // The third call matches the first line in another case: it changes the value to "b" but keeps
    // the spelling "Content-Type" and its place before X-B. The number 17u is stored as text.
    h.set("Content-Type", "a").set("X-B", 17u).set("content-type", std::string("b"));
    EXPECT_EQ(2u, h.count());
    EXPECT_EQ("b", h.get<std::string>("CONTENT-TYPE"));
    EXPECT_EQ("Content-Type: b\r\nX-B: 17\r\n", serialized(h));
    // Removing X-B takes 9 bytes off the size: 3 for the name, 2 for "17" and 4 for ": " and CRLF,
    // so 27 becomes 18. Erasing a name that is not there must leave the total alone.
    h.erase("x-b");
    EXPECT_EQ(18u, h.serialize_size());  // 1 + 12 + 1 + 4
    h.erase("absent");
    EXPECT_EQ(18u, h.serialize_size());

    // The stream form ends each line with a bare LF, unlike the serialized form with its CRLF.
    std::ostringstream os;
    os << h.set("Z", "1");
    EXPECT_EQ("Content-Type: b\nZ: 1\n", os.str());
}

TEST(HttpHeader2, AppendJoinsValuesWithAComma) {
    HttpHeader2 h;
    // Appending to a name that is not there yet creates the line without a comma. An empty value
    // still adds its comma to an existing line, so "5" becomes "5,".
    h.append("Accept", "a").append("ACCEPT", "b").append("N", 5).append("N", "");
    EXPECT_EQ("a,b", h.get<std::string>("accept"));
    EXPECT_EQ("5,", h.get<std::string>("n"));
    EXPECT_EQ("Accept: a,b\r\nN: 5,\r\n", serialized(h));
}

TEST(HttpHeader2, LookupForms) {
    HttpHeader2 h;
    h.set("Num", "42").set("Text", "abc");
    std::string s = "untouched";
    // A failed lookup returns false and leaves the output argument as it was, so a caller may
    // preset it with a default. The same holds for the numeric form below, where u stays 7.
    EXPECT_FALSE(h.get_helper("missing", s));
    EXPECT_EQ("untouched", s);
    EXPECT_TRUE(h.get_lower("num", &s));
    EXPECT_EQ("42", s);
    EXPECT_EQ("def", h.get_lower("missing", std::string("def")));
    int i = 0;
    EXPECT_TRUE(h.get("NUM", &i));
    EXPECT_EQ(42, i);
    uint64_t u = 7;
    EXPECT_FALSE(h.get("missing", &u));
    EXPECT_EQ(7u, u);
    // The result tells whether the line exists, not whether its value is a number: "abc" is found
    // and gives true with 0. Starting from 9 shows that the 0 was really written.
    unsigned long text_as_number = 9;
    EXPECT_TRUE(h.get<unsigned long>("text", &text_as_number));
    EXPECT_EQ(0u, text_as_number);
    EXPECT_EQ(3, h.get("missing", 3));
    EXPECT_EQ("", h.get<std::string>("missing"));
    EXPECT_TRUE(h.exists_lower("text"));
    // The value is compared whole and without regard to case, so "ABC" matches "abc" while the
    // prefix "ab" does not.
    EXPECT_TRUE(h.has_value_lower("text", "ABC"));
    EXPECT_FALSE(h.has_value_lower("text", "ab"));
}

TEST(HttpHeader2, CopiesAreDeepAndIndexTheirOwnLines) {
    HttpHeader2 a;
    // The content length and the connection type set here are fields beside the lines. They add no
    // text to the serialized block, but a copy has to carry them.
    a.set("A", "1").set("B", "2").set_content_length(10).set_connection_close();
    HttpHeader2 b(a);
    // The source is changed after the copy was taken. Lines shared between the two blocks would
    // show up in b as "changed" or as a missing B.
    a.set("a", "changed");
    a.erase("B");
    EXPECT_EQ("A: 1\r\nB: 2\r\n", serialized(b));
    // The lookup must lead to the copy's own line B. If it still led into a, whose B is gone, this
    // call could not replace "2" with "3" in place.
    b.set("b", "3");
    EXPECT_EQ("A: 1\r\nB: 3\r\n", serialized(b));
    EXPECT_EQ(10u, b.get_content_length());
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, b.get_transfer_encoding());
    EXPECT_EQ(vorn::HTTPCONNECTIONTYPE_CLOSE, b.get_connection_type());
    b = a;
    // Self-assignment must not empty the block before reading from it.
    b = b;
    EXPECT_EQ("A: changed\r\n", serialized(b));
    // Clearing resets the transfer fields together with the lines, so a reused block does not
    // inherit the framing of the message before it.
    b.clear();
    EXPECT_EQ(0u, b.count());
    EXPECT_EQ(1u, b.serialize_size());
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_UNDEFINED, b.get_transfer_encoding());
    EXPECT_EQ(0u, b.get_content_length());
}

// Short blocks are scanned, long ones go through an index built when the
// block grows past the scan size: every line stays findable in any case while
// lines come and go across that size, in copies too.
TEST(HttpHeader2, LinesStayFindableAsABlockGrowsAndShrinksAcrossItsIndexSize) {
    HttpHeader2 h;
    const auto name = [](int i) { return "X-Line-" + std::to_string(i); };
    const auto all_found = [&](const HttpHeader2& block, int first, int last) {
        for (int i = first; i <= last; ++i) {
            std::string upper = name(i);
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // A missing line reads as an empty string, which never equals a number, so this one
            // comparison catches both a lost line and a lookup that lands on the wrong one.
            if (block.get<std::string>(upper) != std::to_string(i)) return false;
        }
        return !block.exists_lower("x-line-0") && !block.exists_lower(name(last + 1).c_str());
    };
    // Growing by one line at a time checks the block on both sides of the size where lookup
    // changes over, whatever that size is. Each copy is checked as well, since it needs a working
    // lookup of its own.
    for (int i = 1; i <= 12; ++i) {
        h.set(name(i), std::to_string(i));
        ASSERT_TRUE(all_found(h, 1, i)) << i << " lines";
        ASSERT_TRUE(all_found(HttpHeader2(h), 1, i)) << "copy of " << i << " lines";
    }
    h.set("x-line-3", "3");  // replaced in place, not added
    EXPECT_EQ(12u, h.count());
    // Lines go from the front, so each erase shifts the place of every line that remains. After
    // erasing i of them, lines i + 1 to 12 must be found at their new places.
    for (int i = 1; i <= 11; ++i) {
        h.erase(("x-LINE-" + std::to_string(i)).c_str());
        ASSERT_TRUE(all_found(h, i + 1, 12)) << "after erasing " << i;
        ASSERT_EQ(static_cast<size_t>(12 - i), h.count());
    }
    // Only X-Line-12 is left at this point. The ten new lines go in behind it, which is why the
    // expected text begins with 12 and then continues with 1 and 2.
    for (int i = 1; i <= 10; ++i) h.set(name(i), std::to_string(i));
    const std::string head = "X-Line-12: 12\r\nX-Line-1: 1\r\nX-Line-2: 2\r\n";
    EXPECT_EQ(head, serialized(h).substr(0, head.size()));
    EXPECT_EQ("10", h.get<std::string>("x-line-10"));
    EXPECT_EQ("12", h.get<std::string>("X-LINE-12"));
}

// A line erased from the middle of a short (scanned) and a long (indexed)
// block: the lines after it are still found, in their order, with the size.
TEST(HttpHeader2, ErasingAMiddleLineKeepsTheLinesAfterItFindableInOrder) {
    for (int lines : {5, 12}) {
        HttpHeader2 h;
        for (int i = 1; i <= lines; ++i) h.set("X-Line-" + std::to_string(i), std::to_string(i));
        h.erase("x-line-3");
        std::string expected;
        for (int i = 1; i <= lines; ++i) {
            const std::string name = "X-Line-" + std::to_string(i);
            if (i == 3) {
                EXPECT_FALSE(h.exists(name)) << lines;
                continue;
            }
            EXPECT_EQ(std::to_string(i), h.get<std::string>("x-line-" + std::to_string(i)))
                << lines;
            expected += name + ": " + std::to_string(i) + "\r\n";
        }
        EXPECT_EQ(expected, serialized(h)) << lines;
        EXPECT_EQ(expected.size() + 1, h.serialize_size()) << lines;
        // The last line now stands one place earlier than when it was added. A lookup that kept
        // the old place would add a second line or change another one, and the count or the value
        // below would show it.
        h.set("x-line-" + std::to_string(lines), "last");  // replaces the moved line
        EXPECT_EQ(static_cast<size_t>(lines - 1), h.count());
        EXPECT_EQ("last", h.get<std::string>("X-LINE-" + std::to_string(lines)));
    }
}

TEST(HttpHeader2, DeserializeTakesLinesUpToTheEmptyLine) {
    HttpHeader2 h;
    size_t consumed = 0;
    const std::string text = "Host: x\r\nAccept: a\r\nAccept: b\r\n\r\nBODY";
    EXPECT_EQ(0, parse(h, text, &consumed));
    // The 33 bytes are 9 for the Host line, 11 for each Accept line and 2 for the empty line.
    // "BODY" is left to the caller, who continues reading from this offset.
    EXPECT_EQ(33u, consumed);
    EXPECT_EQ(2u, h.count());
    EXPECT_EQ("a,b", h.get<std::string>("accept"));
    // Once the empty line is reached with neither framing line present, the encoding is set to
    // this value rather than left undefined.
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH, h.get_transfer_encoding());
}

// Blanks and tabs between the colon and the value are dropped, while those after the value are
// kept: "X:  v  " gives "v  ". Blanks before the name belong to the name, and an empty name is
// accepted.
TEST(HttpHeader2, DeserializeValueAndNameEdges) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
    } cases[] = {
        {"X:  v  \r\n\r\n", "X", "v  "},    {"X:\r\n\r\n", "X", ""},
        {"X: \t \r\n\r\n", "X", ""},        {":v\r\n\r\n", "", "v"},
        {" Lead: y\r\n\r\n", " Lead", "y"},
    };
    for (const Case& c : cases) {
        HttpHeader2 h;
        size_t consumed = 0;
        EXPECT_EQ(0, parse(h, c.text, &consumed)) << c.text;
        EXPECT_EQ(std::strlen(c.text), consumed);
        ASSERT_EQ(1u, h.count()) << c.text;
        EXPECT_EQ(c.name, h.begin()->first);
        EXPECT_EQ(c.value, h.begin()->second);
    }
}

TEST(HttpHeader2, DeserializeIncompleteAndMalformedInput) {
    HttpHeader2 h;
    size_t consumed = 9;
    // A result of 1 asks for more input. The offset is written in that case too, replacing the 9
    // with 0.
    EXPECT_EQ(1, parse(h, "", &consumed));
    EXPECT_EQ(0u, consumed);
    // Complete lines are stored even though the header is unfinished. The 6 bytes of "A: 1" with
    // its CRLF count as consumed, and "B: 2" has to be passed again along with the rest of its
    // line.
    EXPECT_EQ(1, parse(h, "A: 1\r\nB: 2", &consumed));
    EXPECT_EQ(6u, consumed);
    EXPECT_EQ(1u, h.count());
    h.clear();
    EXPECT_EQ(1, parse(h, "A: 1\r\n", &consumed));
    EXPECT_EQ(6u, consumed);

    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    h.clear();
    // A line without a colon stops the parse with -1. The lines before it stay stored, and the
    // offset points at the start of the bad line, so a failed parse does not leave the block as it
    // was before the call.
    EXPECT_EQ(-1, parse(h, "A: 1\r\nbad\r\n\r\n", &consumed));
    EXPECT_EQ(6u, consumed);
    EXPECT_EQ("1", h.get<std::string>("a"));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("Cannot deserialize HttpHeader2. Malformed header.", log.lines()[0]);
}

TEST(HttpHeader2, BareCarriageReturnOrLineFeedInALineIsMalformed) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    // The four texts put a lone LF and a lone CR into the value, then into the name. The bad line
    // is the first in each, so nothing is stored or consumed, and each parse logs one message, 4
    // in all.
    for (const char* text :
         {"X: a\nb\r\n\r\n", "X: a\rb\r\n\r\n", "X\n: a\r\n\r\n", "X\r: a\r\n\r\n"}) {
        HttpHeader2 h;
        size_t consumed = 9;
        EXPECT_EQ(-1, parse(h, text, &consumed)) << text;
        EXPECT_EQ(0u, consumed);
        EXPECT_EQ(0u, h.count());
    }
    EXPECT_EQ(4u, log.lines().size());
}

TEST(HttpHeader2, NamesAndValuesWithLineBreaksOrNulAreNeverStored) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    HttpHeader2 h;
    h.set("Good", "1");
    EXPECT_FALSE(h.set_helper("X", "a\r\nInjected: yes"));
    // The length 3 is given explicitly because the string constructor would otherwise stop at the
    // NUL and produce the harmless value "a". The refused replacement must leave "1" in place.
    EXPECT_FALSE(h.set_helper("Good", std::string("a\0b", 3)));
    EXPECT_FALSE(h.append_helper("Good", "\n"));
    EXPECT_FALSE(h.set_helper("Bad\r\nName", "v"));
    // The chaining form returns the block and not a result, so a refusal shows only in the log and
    // in the unchanged lines.
    h.set("Y", "x\ry");
    EXPECT_EQ("Good: 1\r\n", serialized(h));
    ASSERT_EQ(5u, log.lines().size());
    EXPECT_EQ("Cannot set HttpHeader2 header X. CR, LF or NUL in the value.", log.lines()[0]);
    // Entry 3 belongs to the name with the line break. Its message leaves the name out, where a
    // refused value is reported with the name of its header, so the break cannot split the log
    // line.
    EXPECT_EQ("Cannot set HttpHeader2 header. CR, LF or NUL in the name.", log.lines()[3]);
}

TEST(HttpHeader2, TransferEncodingChunkedOnlyAsTheWholeValue) {
    struct Case {
        const char* text;
        vorn::HttpTransferEncoding te;
    } cases[] = {
        {"Transfer-Encoding: gzip, chunked\r\n\r\n", vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH},
        {"Transfer-Encoding: CHUNKED\r\nContent-Length: 5\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_CHUNK},
        {"Content-Length: 5\r\n\r\n", vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH},
    };
    // Two Transfer-Encoding lines are joined before the comparison, so gzip followed by chunked is
    // not the bare word and does not count as chunked. When a chunked line and a Content-Length
    // are both present, chunked decides the framing.
    for (const Case& c : cases) {
        HttpHeader2 h;
        size_t consumed = 0;
        EXPECT_EQ(0, parse(h, c.text, &consumed)) << c.text;
        EXPECT_EQ(c.te, h.get_transfer_encoding()) << c.text;
        EXPECT_EQ(c.te == vorn::HTTPTRANSFERENCODING_CHUNK, h.is_chunked());
    }
}

namespace {

// The length is compared only when result is 0; refused cases carry a 0 there that is not looked
// at.
struct LengthCase {
    std::string value;
    int result;
    uint64_t length;
};

// Parses one Content-Length line into the given block and checks the outcome. The block should
// hold no such line beforehand, because repeated lines are joined and the value would no longer be
// the one in the case. The log capture is made anew on each call, so the count of messages starts
// from zero.
void expect_lengths(HttpHeader2& h, const LengthCase& c) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    size_t consumed = 0;
    const std::string text = "Content-Length: " + c.value + "\r\n\r\n";
    EXPECT_EQ(c.result, parse(h, text, &consumed)) << c.value;
    // The value is judged after the whole header has been read, so a refused length still consumes
    // everything up to and including the empty line, unlike a malformed line.
    EXPECT_EQ(text.size(), consumed);
    if (c.result == 0) {
        EXPECT_EQ(vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, h.get_transfer_encoding());
        EXPECT_EQ(c.length, h.get_content_length()) << c.value;
        EXPECT_TRUE(log.lines().empty());
    } else {
        EXPECT_EQ(vorn::HTTPTRANSFERENCODING_UNDEFINED, h.get_transfer_encoding()) << c.value;
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ("Content length too large, or negative length: " + c.value, log.lines()[0]);
    }
}

}  // namespace

// A block of the user's own reads the leading number, as fast_atoi64 does:
// blanks and a sign before it, anything after it; a negative length is
// refused.
TEST(HttpHeader2, ContentLengthReadsTheLeadingNumber) {
    // Reading is decimal and stops at the first character that does not fit: "0x10" gives 0, and
    // "abc" gives 0 without an error. The largest value here is 2^63 - 1.
    const LengthCase cases[] = {
        {"0", 0, 0},
        {"5x", 0, 5},
        {"+5", 0, 5},
        {"5 ", 0, 5},
        {"abc", 0, 0},
        {"0x10", 0, 0},
        {"9223372036854775807", 0, 9223372036854775807ull},
        {"-1", -1, 0},
        {"-5x", -1, 0},
    };
    for (const LengthCase& c : cases) {
        HttpHeader2 h;
        expect_lengths(h, c);
    }
}

// A request's own block takes a number of digits within range only.
TEST(HttpHeader2, ARequestsBlockTakesDigitsOnly) {
    // A joined list passes only if its parts are the same length: "5, 5" gives 5, while "5,6" and
    // the empty second part of "5," are refused. The upper limit is 2^63 - 1, so
    // 9223372036854775808, one more, is refused rather than wrapped.
    const LengthCase cases[] = {
        {"0", 0, 0},
        {"5 ", 0, 5},
        {"9223372036854775807", 0, 9223372036854775807ull},
        {"5, 5", 0, 5},  // the same length on two lines
        {"-1", -1, 0},
        {"+5", -1, 0},
        {"5x", -1, 0},
        {"0x10", -1, 0},
        {"5,6", -1, 0},
        {"5,", -1, 0},
        {"9223372036854775808", -1, 0},
        {"99999999999999999999999", -1, 0},
    };
    for (const LengthCase& c : cases) {
        vorn::HttpRequest2 r;
        expect_lengths(r.header(), c);
    }
}

// The request's block stays strict through copy, assignment and clear; a
// plain block assigned from it stays plain.
TEST(HttpHeader2, ARequestsBlockStaysStrict) {
    // One value tells the two ways of reading apart: "5x" is refused by a strict block and read as
    // 5 by a plain one.
    const LengthCase strict{"5x", -1, 0}, plain{"5x", 0, 5};
    vorn::HttpRequest2 r;
    HttpHeader2 copy(r.header());
    expect_lengths(copy, strict);
    // Assigning a plain block replaces the lines of the request's block but not its strictness.
    r.header() = HttpHeader2();
    expect_lengths(r.header(), strict);
    r.header().clear();
    expect_lengths(r.header(), strict);
    r.clear();
    expect_lengths(r.header(), strict);
    // The check before left a Content-Length line in the request. It is cleared here so that the
    // copies below start without one.
    r.clear();
    vorn::HttpRequest2 copied(r);
    expect_lengths(copied.header(), strict);
    vorn::HttpRequest2 assigned;
    assigned = r;
    expect_lengths(assigned.header(), strict);
    HttpHeader2 other;
    // Assignment takes over the lines only and the target keeps its own way of reading, whereas
    // the copy construction above took the strictness along.
    other = r.header();
    expect_lengths(other, plain);
}

TEST(HttpHeader2, ConnectionTypeFromTheWholeValue) {
    struct Case {
        const char* value;
        vorn::HttpConnectionType ct;
    } cases[] = {
        {"Keep-Alive", vorn::HTTPCONNECTIONTYPE_KEEP_ALIVE},
        {"close", vorn::HTTPCONNECTIONTYPE_CLOSE},
        {"keep-alive, Upgrade", vorn::HTTPCONNECTIONTYPE_UNDEFINED},
    };
    for (const Case& c : cases) {
        HttpHeader2 h;
        // The block starts as "close" so that the parse has to overwrite it. For the list value, a
        // parser that merely ignored what it does not know would leave CLOSE instead of UNDEFINED.
        h.set_connection_close();
        size_t consumed = 0;
        EXPECT_EQ(0, parse(h, std::string("Connection: ") + c.value + "\r\n\r\n", &consumed));
        EXPECT_EQ(c.ct, h.get_connection_type()) << c.value;
    }
}

namespace {

struct BodyStep {
    int result;
    size_t consumed;
    std::string chunk;
    bool complete;
};

// Feeds bytes to the body parser once and gathers its outputs. The 999 exposes a call that leaves
// the consumed count unwritten. A null chunk is reported as an empty string, so the two look the
// same to the tests.
BodyStep body_step(HttpHeader2& h, const std::string& bytes) {
    BodyStep s{0, 999, "", false};
    const char* chunk = nullptr;
    size_t chunk_len = 0;
    s.result = h.deserialize_body(bytes.data(), bytes.size(), &s.consumed, &chunk, &chunk_len,
                                  &s.complete);
    // The bytes are copied because callers pass temporaries, which are gone by the time the step
    // is examined.
    if (chunk != nullptr) s.chunk.assign(chunk, chunk_len);
    return s;
}

}  // namespace

TEST(HttpHeader2, ChunkedBodyOneChunkPerCall) {
    struct Case {
        std::string bytes;
        int result;
        size_t consumed;
        std::string chunk;
        bool complete;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 0, 15, "hello", true},
        {"5\r\nhel", 4, 0, "", false},
        {"5;name=value\r\nhello\r\n", 0, 21, "hello", false},
        {"5;x\r\nhello\r\n", 0, 12, "hello", false},
        {"5\r\nhelloXY", -2, 0, "hello", false},
        {"0\r\nExpires: 0\r\n\r\n", 0, 17, "", true},
        {"0\r\n", 1, 0, "", false},
        {"5", 1, 0, "", false},
        {"1A\r\n", 28, 0, "", false},
    };
    // A positive result is how many more bytes are needed at least. "5\r\nhel" holds 6 of the 10
    // bytes of its chunk and gives 4; "1A\r\n" needs 26 data bytes and a CRLF, so 28. Nothing is
    // consumed until a chunk is whole. A last chunk that directly follows the data is taken in the
    // same call: 10 + 5 = 15 bytes, complete. Wrong bytes after the data give -2, with the chunk
    // already handed out but nothing consumed.
    for (const Case& c : cases) {
        HttpHeader2 h;
        h.set_chunked();
        const BodyStep s = body_step(h, c.bytes);
        EXPECT_EQ(c.result, s.result) << c.bytes;
        EXPECT_EQ(c.consumed, s.consumed) << c.bytes;
        EXPECT_EQ(c.chunk, s.chunk) << c.bytes;
        EXPECT_EQ(c.complete, s.complete) << c.bytes;
    }
}

// A request's own block takes hex digits and an extension only.
TEST(HttpHeader2, ARequestsChunkSizeLinesThatAreNotPlainHexAreRefused) {
    // The last two sizes test the range: 8000000000000000 is 2^63, one past the largest accepted,
    // and 10000000000000005 has 17 hex digits, so cutting it to 64 bits would leave 5 and let
    // "hello" pass as its data.
    for (const char* line : {"-5\r\nhello\r\n", "+5\r\nhello\r\n", "0x5\r\nhello\r\n", "\r\n\r\n",
                             ";x\r\n\r\n", " 5\r\nhello\r\n", "zz\r\n\r\n", "5 junk\r\nhello\r\n",
                             "8000000000000000\r\n\r\n", "10000000000000005\r\nhello\r\n"}) {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        vorn::HttpRequest2 r;
        HttpHeader2& h = r.header();
        h.set_chunked();
        const BodyStep s = body_step(h, line);
        EXPECT_EQ(-1, s.result) << line;
        EXPECT_FALSE(s.complete) << line;
        EXPECT_EQ(0u, s.consumed) << line;
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ("Cannot deserialize HttpHeader2 body. Bad chunk size line.", log.lines()[0]);
    }
    // The largest size accepted asks for more input without overflowing.
    vorn::HttpRequest2 r;
    r.header().set_chunked();
    // Adding the 2 bytes of the closing CRLF to this size would exceed a signed 64-bit number, and
    // the result is an int, so the request for more input is capped at INT_MAX.
    EXPECT_EQ(INT_MAX, body_step(r.header(), "7fffffffffffffff\r\n").result);
}

// A plain block and a response's read a size line as strtol base 16 does
// and the Content-Length by the leading number; both refuse a negative value.
TEST(HttpHeader2, PlainAndResponseBlocksReadNumbersAsStrtolDoes) {
    for (const char* line : {" 5\r\nhello\r\n", "+5\r\nhello\r\n", "5x\r\nhello\r\n",
                             "0x5\r\nhello\r\n", "5;ext\r\nhello\r\n"}) {
        vorn::HttpResponse2 r;
        HttpHeader2 plain;
        // The response's block and a plain one go through the same checks, which ties their
        // reading of numbers together.
        for (HttpHeader2* h : {&r.header(), &plain}) {
            h->set_chunked();
            const BodyStep s = body_step(*h, line);
            EXPECT_EQ(0, s.result) << line;
            EXPECT_EQ("hello", s.chunk) << line;
            EXPECT_EQ(std::strlen(line), s.consumed) << line;
        }
    }
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    // "zz" and the empty line hold no digits. strtol returns 0 for them, which would look like the
    // last chunk and end the body early, so they have to be refused separately.
    for (const char* line : {"-5\r\nhello\r\n", "zz\r\n\r\n", "\r\n\r\n"}) {
        vorn::HttpResponse2 r;
        HttpHeader2 plain;
        for (HttpHeader2* h : {&r.header(), &plain}) {
            h->set_chunked();
            EXPECT_EQ(-1, body_step(*h, line).result) << line;
        }
    }
    vorn::HttpResponse2 r, negative;
    size_t consumed = 0;
    EXPECT_EQ(0, parse(r.header(), "Content-Length: 5abc\r\n\r\n", &consumed));
    EXPECT_EQ(5u, r.header().get_content_length());
    EXPECT_EQ(-1, parse(negative.header(), "Content-Length: -5\r\n\r\n", &consumed));
}

TEST(HttpHeader2, ContentLengthAndUnframedBodies) {
    HttpHeader2 h;
    // The block keeps count of the body across calls. After "abcd" 6 of the 10 bytes are due, so
    // the next call takes "efghij" and leaves "klmn" unconsumed, as it lies past this body.
    h.set_content_length(10);
    BodyStep s = body_step(h, "abcd");
    EXPECT_EQ(0, s.result);
    EXPECT_EQ(4u, s.consumed);
    EXPECT_EQ("abcd", s.chunk);
    EXPECT_FALSE(s.complete);
    s = body_step(h, "efghijklmn");
    EXPECT_EQ(6u, s.consumed);
    EXPECT_EQ("efghij", s.chunk);
    EXPECT_TRUE(s.complete);

    HttpHeader2 empty;
    // A body of length 0 is complete at once, without any input.
    empty.set_content_length(0);
    s = body_step(empty, "");
    EXPECT_EQ(0, s.result);
    EXPECT_TRUE(s.complete);

    HttpHeader2 until_close;
    // Without a length the parser takes all it is given and never reports completion; the caller
    // has to decide when the body ends.
    until_close.set_transfer_encoding(vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH);
    s = body_step(until_close, "all of it");
    EXPECT_EQ(9u, s.consumed);
    EXPECT_EQ("all of it", s.chunk);
    EXPECT_FALSE(s.complete);

    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    HttpHeader2 unknown;
    s = body_step(unknown, "x");
    EXPECT_EQ(-1, s.result);
    EXPECT_EQ(0u, s.consumed);
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("unknown transfer encoding: unknown", log.lines()[0]);
}

TEST(HttpHeader2, SerializeChunkFramesDataAndTheLastChunk) {
    const std::string data = "abcdefghijklmnopqrstuvwxyz";
    std::vector<char> buf(HttpHeader2::max_chunk_size(data.size()), 'Z');
    size_t n = HttpHeader2::serialize_chunk(buf.data(), data.data(), data.size(), true);
    // The 37 bytes are 4 for "1a" and its CRLF (26 in hex), 26 of data, 2 for the closing CRLF and
    // 5 for the last chunk.
    EXPECT_EQ(37u, n);
    EXPECT_EQ("1a\r\n" + data + "\r\n0\r\n\r\n", std::string(buf.data(), n));
    n = HttpHeader2::serialize_chunk(buf.data(), data.data(), data.size(), false);
    EXPECT_EQ("1a\r\n" + data + "\r\n", std::string(buf.data(), n));
    // A size of 0 is itself the mark of the last chunk, so empty data ends the body whatever the
    // flag says, and with the flag set the mark is written only once.
    for (bool complete : {false, true}) {
        n = HttpHeader2::serialize_chunk(buf.data(), "", 0, complete);
        EXPECT_EQ("0\r\n\r\n", std::string(buf.data(), n));
    }
}

// A name or value read from the same block is used as if it had been copied
// first, in the set and the append forms, and the recorded size follows.
TEST(HttpHeader2, SetAndAppendWithTextsOfTheSameBlock) {
    // This fallback is returned only when the lookup fails, so "none" in a result would point to a
    // lost line.
    const std::string def = "none";
    struct Case {
        const char* name;
        // The lambdas capture nothing and therefore convert to plain function pointers, which is
        // why the fallback is passed as an argument.
        void (*change)(HttpHeader2& h, const std::string& def);
        const char* expected;
    };
    const Case cases[] = {
        {"set a new line to a value",
         [](HttpHeader2& h, const std::string& d) { h.set("E", h.get_lower("a", d)); },
         "A: value-of-a-longer-than-sso\r\nE: value-of-a-longer-than-sso\r\n"},
        {"set the line to its own value",
         [](HttpHeader2& h, const std::string& d) { h.set("a", h.get_lower("a", d)); },
         "A: value-of-a-longer-than-sso\r\n"},
        {"append a line to itself",
         [](HttpHeader2& h, const std::string& d) { h.append("a", h.get_lower("a", d)); },
         "A: value-of-a-longer-than-sso,value-of-a-longer-than-sso\r\n"},
        {"append a new line with a value",
         [](HttpHeader2& h, const std::string& d) { h.append("E", h.get_lower("a", d)); },
         "A: value-of-a-longer-than-sso\r\nE: value-of-a-longer-than-sso\r\n"},
        {"a value as a new name",
         [](HttpHeader2& h, const std::string& d) { h.set(h.get_lower("a", d), "1"); },
         "A: value-of-a-longer-than-sso\r\nvalue-of-a-longer-than-sso: 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeader2 h;
        // At 26 characters the value is too long for the inline storage of common std::string
        // implementations, so it lives on the heap. Changing the line or growing the block while
        // still reading from it would then touch moved or freed memory.
        h.set("A", "value-of-a-longer-than-sso");
        c.change(h, def);
        EXPECT_EQ(c.expected, serialized(h));
        // The size is kept as a running total, so it is checked against the text itself: two lines
        // of 31 bytes each have to report 63 with the NUL.
        EXPECT_EQ(std::strlen(c.expected) + 1, h.serialize_size());
    }
}
