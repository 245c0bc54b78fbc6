// Request parsing: what a server gets from received bytes (method, version,
// target, headers, body by length or chunked coding, bytes consumed), the
// head size limits, and the refusal of every request another reader could
// frame differently.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/text/vorn_HexDump.h"

using vorn::HttpRequest2;

namespace {

// The result is 0 for a finished request, negative for a refused one and positive while bytes are
// missing, with 1 also standing for "at least one more". consumed starts at 12345, a value that no
// test expects, so a 0 seen afterwards was written by deserialize and is not left over from the
// caller.
int parse(HttpRequest2& r, const std::string& in, size_t* consumed) {
    *consumed = 12345;
    // The size is passed with the pointer because some inputs hold NUL bytes, and a length found
    // by searching for the terminator would cut them short.
    return r.deserialize(in.c_str(), in.size(), consumed);
}

// The request parser's own ERROR record, up to its hex dump.
std::string refusal(qv_test::LogCapture& log) {
    // Takes the first record that starts with the parser's prefix and skips the others, so an
    // unrelated ERROR record does not hide the one a test asks for.
    for (const std::string& l : log.lines()) {
        // 32 is the length of the prefix, so only the start of the record is compared. A record
        // without a line break comes back whole, because find then gives npos.
        if (l.compare(0, 32, "Cannot deserialize HttpRequest2.") == 0)
            return l.substr(0, l.find('\n'));
    }
    // The empty string means that nothing was refused. Tests with accepted or unfinished input
    // compare against it.
    return "";
}

// Builds the string from content_size and not from a terminator, so extra or missing body bytes
// show up in the comparison.
std::string parsed_body_of(const HttpRequest2& r) {
    return std::string(r.content(), r.content_size());
}

// A complete head of 48 bytes with no body. Tests append chunks to it, so a call that takes the
// head but no chunk reports 48 bytes consumed.
const char* const CHUNKED = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

}  // namespace

TEST(HttpRequestParse, CompleteRequests) {
    struct Case {
        const char* name;
        std::string in;
        // Counts the whole request, including skipped leading line ends and the chunk framing, but
        // not what follows it. For "chunked body" that is the head plus 10 bytes for the first
        // chunk, 15 for the second with its extension and 5 for the last chunk, which gives the 30
        // in the table; "GET /next" stays with the caller.
        size_t consumed;
        vorn::HttpMethod method;
        vorn::HttpVersion version;
        const char* url;
        const char* body;
    };
    // A std::string, because two string literals or pointers cannot be joined with +.
    const std::string chunked = CHUNKED;
    const Case cases[] = {
        {"GET with query", "GET /p?a=1&b=2 HTTP/1.1\r\nHost: h\r\n\r\n", 36, vorn::HTTPMETHOD_GET,
         vorn::HTTPVERSION_11, "/p?a=1&b=2", ""},
        {"leading line ends skipped and counted", "\r\n\r\nDELETE /x HTTP/1.0\r\n\r\n", 26,
         vorn::HTTPMETHOD_DELETE, vorn::HTTPVERSION_10, "/x", ""},
        {"next request stays", "HEAD /a HTTP/1.1\r\n\r\nGET /b", 20, vorn::HTTPMETHOD_HEAD,
         vorn::HTTPVERSION_11, "/a", ""},
        {"body by length", "PUT /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET", 43,
         vorn::HTTPMETHOD_PUT, vorn::HTTPVERSION_11, "/f", "hello"},
        {"length 0", "POST /f HTTP/1.1\r\nContent-Length: 0\r\n\r\nX", 39, vorn::HTTPMETHOD_POST,
         vorn::HTTPVERSION_11, "/f", ""},
        {"equal repeated lengths",
         "POST /f HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", 60,
         vorn::HTTPMETHOD_POST, vorn::HTTPVERSION_11, "/f", "ok"},
        {"chunked body", chunked + "5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\nGET /next",
         chunked.size() + 30, vorn::HTTPMETHOD_POST, vorn::HTTPVERSION_11, "/c", "hello world"},
        {"chunked in any case, with trailer",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n", 68,
         vorn::HTTPMETHOD_POST, vorn::HTTPVERSION_11, "/c", "ok"},
        {"leading part of the 1.0 version", "GET /v HTTP/1.\r\n\r\n", 18, vorn::HTTPMETHOD_GET,
         vorn::HTTPVERSION_10, "/v", ""},
        {"absolute target", "OPTIONS http://h:81/x?y=1 HTTP/1.1\r\n\r\n", 38,
         vorn::HTTPMETHOD_OPTIONS, vorn::HTTPVERSION_11, "http://h:81/x?y=1", ""},
    };
    // Each case gets a new request, since a completed one ignores further input until it is
    // cleared.
    for (const Case& c : cases) {
        HttpRequest2 r;
        size_t consumed = 0;
        EXPECT_EQ(0, parse(r, c.in, &consumed)) << c.name;
        EXPECT_EQ(c.consumed, consumed) << c.name;
        EXPECT_TRUE(r.header_deserialized()) << c.name;
        EXPECT_EQ(c.method, r.method()) << c.name;
        EXPECT_EQ(c.version, r.version()) << c.name;
        EXPECT_EQ(c.url, r.url().to_string()) << c.name;
        EXPECT_EQ(c.body, parsed_body_of(r)) << c.name;
        // A completed request takes nothing more.
        EXPECT_EQ(0, parse(r, "GET / HTTP/1.1\r\n\r\n", &consumed)) << c.name;
        // The next request's bytes stay unconsumed, so a caller must use another object or call
        // clear() before it passes them on.
        EXPECT_EQ(0u, consumed) << c.name;
    }

    HttpRequest2 r;
    size_t consumed = 0;
    // Parses the first case again to look at the parts the table does not cover: header lookup
    // that ignores case ("HOST" finds "Host"), the path without its query, and a single query
    // value.
    ASSERT_EQ(0, parse(r, cases[0].in, &consumed));
    EXPECT_EQ("h", r.header().get<std::string>("HOST"));
    EXPECT_EQ("/p", r.url().path());
    EXPECT_EQ("2", r.query_map().get("b", ""));
}

TEST(HttpRequestParse, RefusedRequests) {
    struct Case {
        const char* name;
        // A std::string and not a pointer, because inputs with an embedded NUL are built from a
        // literal and an explicit length; without the length the text would end at the NUL.
        std::string in;
        const char* error;
    };
    const std::string chunked = CHUNKED;
    // The error text tells which check refused the input, and so fixes the order of the checks
    // where several could apply. A head with both a length and chunked coding is reported as the
    // combination, not as a bad length. A length of 0 is stricter than others: "00" and a repeated
    // "0" are refused, while two equal lines of 2 are accepted in CompleteRequests.
    const Case cases[] = {
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", "Method not recognized."},
        {"unknown method", "FETCH / HTTP/1.1\r\n\r\n", "Method not recognized."},
        {"no target", "GET\r\n\r\n", "No URL found."},
        {"no version", "GET /\r\n\r\n", "Version not recognized."},
        {"blank after version", "GET / HTTP/1.1 \r\n\r\n", "Version not recognized."},
        {"other version", "GET / HTTP/2.0\r\n\r\n", "Version not recognized."},
        {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "Bad Header."},
        {"blank before colon", "POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", "Bad Header."},
        {"empty header name", "GET / HTTP/1.1\r\n: v\r\n\r\n", "Bad Header."},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
         "Bad Content-Length."},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "Bad Content-Length."},
        {"length 0 written 00", "POST / HTTP/1.1\r\nContent-Length: 00\r\n\r\n",
         "Bad Content-Length."},
        {"length 0 on two lines",
         "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
         "Bad Content-Length."},
        {"length with trailing text", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello",
         "Bad Content-Length."},
        {"length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "Bad Content-Length."},
        {"length of 2^31", "POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\nab",
         "Bad Content-Length."},
        {"length of 2^63 - 1", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n",
         "Bad Content-Length."},
        {"differing lengths",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "Bad Content-Length."},
        {"length and chunked",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "Both Content-Length and Transfer-Encoding."},
        {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "Unsupported Transfer-Encoding."},
        {"line folding", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", "Obsolete line folding."},
        {"tab folding", "GET / HTTP/1.1\r\nX-A: a\r\n\tContent-Length: 5\r\n\r\n",
         "Obsolete line folding."},
        {"bare CR in a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n",
         "CR, LF or NUL inside a line."},
        {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\n\r\n",
         "CR, LF or NUL inside a line."},
        {"bare LF", "GET / HTTP/1.1\nContent-Length: 5\r\n\r\nhello",
         "CR, LF or NUL inside a line."},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 29),
         "CR, LF or NUL inside a line."},
        {"decoded line break in the target", "GET http://a%0d%0aX:%20y/ HTTP/1.1\r\n\r\n",
         "CR, LF or NUL in the URL."},
        {"chunk size not hex", chunked + "zz\r\n", "Bad chunked body."},
        {"chunk size with sign", chunked + "-5\r\nhello\r\n0\r\n\r\n", "Bad chunked body."},
        {"chunk size with 0x", chunked + "0x5\r\nhello\r\n0\r\n\r\n", "Bad chunked body."},
        {"chunk size with trailing text", chunked + "5x\r\nhello\r\n0\r\n\r\n",
         "Bad chunked body."},
        {"chunk size after a blank", chunked + " 5\r\nhello\r\n0\r\n\r\n", "Bad chunked body."},
        {"chunk size beyond 63 bits", chunked + "8000000000000000\r\n", "Bad chunked body."},
        {"chunk data too long", chunked + "5\r\nhelloXX\r\n0\r\n\r\n", "Bad chunked body."},
        // A bare CR or LF, or a NUL, in chunk framing: a reader that ends a
        // line there would find another body and another next request.
        {"bare LF in a chunk extension", chunked + "5;a\nb\r\nhello\r\n0\r\n\r\n",
         "Bad chunked body."},
        {"bare CR in a chunk extension", chunked + "5;a\rb\r\nhello\r\n0\r\n\r\n",
         "Bad chunked body."},
        {"NUL in a chunk extension", chunked + std::string("5;a\0b\r\nhello\r\n0\r\n\r\n", 19),
         "Bad chunked body."},
        {"last chunk ended by a bare LF", chunked + "0\r\n\nGET /x HTTP/1.1\r\n\r\n",
         "Bad chunked body."},
        {"bare CR in a trailer", chunked + "0\r\nX: a\rb\r\n\r\n", "Bad chunked body."},
        {"NUL in a trailer", chunked + std::string("0\r\nX: a\0b\r\n\r\n", 13),
         "Bad chunked body."},
    };
    for (const Case& c : cases) {
        HttpRequest2 r;
        // Created anew for each case, so refusal() cannot pick up the record of the case before.
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        size_t consumed = 0;
        // The expected value stands first, so this asks for a negative result; a positive one
        // would mean that the parser is still waiting for bytes.
        EXPECT_GT(0, parse(r, c.in, &consumed)) << c.name;
        // In the chunk cases the head is well formed and the fault comes after it. Even so nothing
        // counts as consumed and the header does not count as read, so a caller sees the same
        // state for a bad body as for a bad head.
        EXPECT_EQ(0u, consumed) << c.name;
        EXPECT_FALSE(r.header_deserialized()) << c.name;
        EXPECT_EQ(std::string("Cannot deserialize HttpRequest2. ") + c.error, refusal(log))
            << c.name;
    }

    // A refused length leaves no header behind; other header faults keep
    // the lines read before them.
    HttpRequest2 r;
    size_t consumed = 0;
    parse(r, "POST / HTTP/1.1\r\nA: 1\r\nContent-Length: x\r\n\r\n", &consumed);
    // "A: 1" was read before the faulty length and is gone again.
    EXPECT_EQ(0u, r.header().count());
    // The same object is used again without clear(), which works because the last parse was
    // refused and not completed. The count of 1 is the line "A: 1" in front of the bad one.
    parse(r, "POST / HTTP/1.1\r\nA: 1\r\nBad\r\n\r\n", &consumed);
    EXPECT_EQ(1u, r.header().count());
}

TEST(HttpRequestParse, DumpsOfRefusedHeadsHideCredentials) {
    // Ends without the blank line because the dump covers the head only up to there. The closing
    // CR LF CR LF is added in the parse call.
    const std::string head =
        "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: k=v\r\nContent-Length: x";
    // Each byte after the colon of a credential header becomes one star, the blank included: 15
    // for the Authorization value and 4 for " k=v". The lengths stay the same, so the offsets in
    // the dump still match the received head. The faulty Content-Length stays readable, since it
    // is what the record is about.
    const std::string masked =
        "GET / HTTP/1.1\r\nAuthorization:***************\r\nCookie:****\r\nContent-Length: x";
    HttpRequest2 r;
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    size_t consumed = 0;
    EXPECT_EQ(-1, parse(r, head + "\r\n\r\n", &consumed));
    std::ostringstream expected;
    // The dump follows the message with nothing between them, so the whole record is compared
    // here, not just the part that refusal() returns.
    expected << "Cannot deserialize HttpRequest2. Bad Content-Length."
             << vorn::hex_dump(masked.data(), masked.size());
    // Stops the test when nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(expected.str(), log.lines().back());
}

TEST(HttpRequestParse, HeadSizeLimits) {
    const std::string line = "GET / HTTP/1.1\r\n";
    // Builds a head of exactly n bytes without its closing blank line: 16 for the request line, 3
    // for "X: " and n - 19 letters. n must be at least 19, or the unsigned subtraction wraps
    // round.
    auto head_of = [&](size_t n) { return line + "X: " + std::string(n - line.size() - 3, 'a'); };
    struct Case {
        const char* name;
        std::string in;
        int rc;
        const char* error;
    };
    // The default limit is 8192 bytes, counted without the closing CR LF CR LF and without leading
    // blanks. An unfinished head is refused as soon as it passes the limit, so a sender cannot
    // make the parser wait for ever more header bytes. The two messages differ: "too large" for an
    // unfinished head, "too long" for a complete one.
    const Case cases[] = {
        {"incomplete, at the limit", head_of(8192), 1, ""},
        {"incomplete, one byte over", head_of(8193), -1,
         "Cannot deserialize HttpRequest2. Header is too large."},
        {"incomplete after blanks", "  \r\n" + head_of(8192), 1, ""},
        {"complete, at the limit", head_of(8192) + "\r\n\r\n", 0, ""},
        {"complete, one byte over", head_of(8193) + "\r\n\r\n", -1,
         "Cannot deserialize HttpRequest2. Header is too long."},
    };
    for (const Case& c : cases) {
        HttpRequest2 r;
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        size_t consumed = 0;
        EXPECT_EQ(c.rc, parse(r, c.in, &consumed)) << c.name;
        // A finished request has used its whole input here, while an unfinished or refused head
        // uses none of it.
        EXPECT_EQ(c.rc == 0 ? c.in.size() : 0u, consumed) << c.name;
        EXPECT_EQ(c.error, refusal(log)) << c.name;
    }
    HttpRequest2 small;
    // The limit can be set for each request. This head has 15 + 2 + 5 = 22 bytes before its blank
    // line, two more than allowed.
    small.max_header_len(20);
    size_t consumed = 0;
    EXPECT_EQ(-1, parse(small, "GET /a HTTP/1.1\r\nX: 12\r\n\r\n", &consumed));
}

TEST(HttpRequestParse, BodyByLengthOverSeveralCalls) {
    const std::string head = "POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    HttpRequest2 r;
    size_t consumed = 0;
    // An unfinished head is not stored: 1 asks for more and 0 bytes are consumed. The caller has
    // to keep those 20 bytes and pass the head again from its start, as the next call does.
    EXPECT_EQ(1, parse(r, head.substr(0, 20), &consumed));
    EXPECT_EQ(0u, consumed);
    EXPECT_FALSE(r.header_deserialized());
    // Once the head is complete, body bytes are taken as they come. Four of the ten are here, so
    // the answer is 6 and the consumed count is 40 + 4.
    EXPECT_EQ(6, parse(r, head + "abcd", &consumed));
    EXPECT_EQ(head.size() + 4, consumed);
    EXPECT_TRUE(r.header_deserialized());

    // A copy carries the half-read state, so one parsed beginning can be continued in several
    // ways. Here the copy finishes the body from "abcd" and "efghij".
    HttpRequest2 exact = r;
    EXPECT_EQ(0, parse(exact, "efghij", &consumed));
    EXPECT_EQ(6u, consumed);
    EXPECT_EQ("abcdefghij", parsed_body_of(exact));

    HttpRequest2 more = r;
    // Only the six missing bytes are taken; "GE" belongs to the next request.
    EXPECT_EQ(0, parse(more, "efghijGE", &consumed));
    EXPECT_EQ(6u, consumed);

    EXPECT_EQ(1, parse(r, "efghi", &consumed));  // one body byte missing
    EXPECT_TRUE(r.header_deserialized());
    EXPECT_EQ(5u, consumed);

    // The length is read as a 32-bit signed number: 2^31 - 1 is the largest.
    HttpRequest2 large;
    // The answer is the exact number of missing body bytes, so it still fits an int at the largest
    // length. 2^31, one more, is among the refused requests.
    EXPECT_EQ(2147483647 - 2,
              parse(large, "PUT / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nab", &consumed));
}

// An unfinished data chunk answers the bytes still missing: the rest of its
// data, its CR LF and the last chunk; the input it needs stays unconsumed.
TEST(HttpRequestParse, AnUnfinishedChunkAnswersTheBytesStillMissing) {
    struct Case {
        const char* body;
        int missing;
    };
    // The size is hexadecimal: "10" announces 16 bytes, of which ten are here, so 6 + 2 + 5 = 13
    // are missing. After "hello\r" it is one LF and the 5 bytes of the last chunk. An extension
    // such as ";x=1" does not change the count.
    const Case cases[] = {
        {"10\r\n0123456789", 13},
        {"10;x=1\r\n0123456789", 13},
        {"5\r\nhello\r", 6},
        {"3\r\nabc\r\n5\r\n", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpRequest2 r;
        size_t consumed = 0;
        const std::string head = CHUNKED;
        EXPECT_EQ(c.missing, parse(r, head + c.body, &consumed));
        // rfind with position 0 tests whether the body starts with a finished chunk. Those 8 bytes
        // are consumed; an unfinished chunk is not, so the caller must pass it again from its size
        // line.
        const size_t kept = std::string(c.body).rfind("3\r\nabc\r\n", 0) == 0 ? 8 : 0;
        EXPECT_EQ(head.size() + kept, consumed);
    }
}

// A last chunk whose size line has blanks after the 0 is no data chunk: its
// blank line is all that is missing.
TEST(HttpRequestParse, ALastChunkWithBlanksAfterItsSizeNeedsOnlyItsBlankLine) {
    // "00" shows that the value decides and not the spelling, unlike Content-Length, where "00" is
    // refused.
    const char* const lines[] = {"0 \r\n", "00\t\r\n", "0 ;x=1\r\n"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        HttpRequest2 r;
        size_t consumed = 0;
        const std::string head = CHUNKED;
        EXPECT_EQ(1, parse(r, head + line, &consumed));
        EXPECT_EQ(head.size(), consumed);
        // The size line was left unconsumed, so it is passed again together with the blank line it
        // lacked.
        EXPECT_EQ(0, parse(r, std::string(line) + "\r\n", &consumed));
    }
}

// Chunk framing has a bound of its own, whatever the body: a size line
// (without its CR LF), or the last chunk with its trailer, of more than 1024
// bytes is refused, as soon as the bytes held show it.
TEST(HttpRequestParse, ChunkFramingPast1KiBIsRefused) {
    // A size line of exactly n bytes for a chunk of one byte; the extension after the semicolon is
    // only filler.
    const auto size_line = [](size_t n) { return "1;" + std::string(n - 2, 'x'); };
    // "0", CR LF, one trailer line, the blank line: n bytes in all.
    const auto last_chunk = [](size_t n) {
        // 3 bytes for "0" and its CR LF, 3 for "X: ", n - 10 letters and 4 for the two line ends
        // make n.
        return "0\r\nX: " + std::string(n - 10, 't') + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string body;
        int rc;
    };
    // A size line of 1024 bytes may still wait for its CR LF, which does not count. In the last
    // chunk the blank line does count: with 1023 bytes held, one more can end it at 1024, but with
    // 1024 held and the blank line unfinished it must pass the limit, so it is refused at once.
    const Case cases[] = {
        {"size line of 1024", size_line(1024) + "\r\nA\r\n0\r\n\r\n", 0},
        {"size line of 1025", size_line(1025) + "\r\nA\r\n0\r\n\r\n", -1},
        {"1024 bytes of a size line, its end still to come", size_line(1024), 1},
        {"1024 bytes of a size line and its CR", size_line(1024) + "\r", 1},
        {"1025 bytes of a size line", size_line(1025), -1},
        {"size line of 1025 behind a chunk", "1\r\nA\r\n" + size_line(1025), -1},
        {"last chunk and trailer of 1024", "1\r\nA\r\n" + last_chunk(1024), 0},
        {"last chunk and trailer of 1025", "1\r\nA\r\n" + last_chunk(1025), -1},
        {"1023 bytes of a last chunk, its blank line still to come",
         last_chunk(1024).substr(0, 1023), 1},
        {"1024 bytes of a last chunk, its blank line still to come",
         last_chunk(1025).substr(0, 1024), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest2 r;
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        size_t consumed = 0;
        const std::string head = CHUNKED;
        EXPECT_EQ(c.rc, parse(r, head + c.body, &consumed));
        EXPECT_EQ(
            c.rc < 0 ? "Cannot deserialize HttpRequest2. Chunk size line or trailer too long." : "",
            refusal(log));
        if (c.rc == 0) {
            EXPECT_EQ("A", parsed_body_of(r));
        }
    }
}

TEST(HttpRequestParse, ChunkedBodyOverSeveralCalls) {
    const std::string head = CHUNKED;
    HttpRequest2 r;
    size_t consumed = 0;
    // The unfinished chunk stays in the input; the result is the bytes still
    // missing: "lo\r\n" and the last chunk "0\r\n\r\n".
    EXPECT_EQ(9, parse(r, head + "5\r\nhel", &consumed));
    // Only the head is consumed, so the next call starts again at "5\r\n" and not at the missing
    // "lo".
    EXPECT_EQ(head.size(), consumed);
    EXPECT_TRUE(r.header_deserialized());
    // The last chunk's blank line: at least one more byte.
    EXPECT_EQ(1, parse(r, "5\r\nhello\r\n0\r\n", &consumed));
    // The finished data chunk is 3 + 5 + 2 = 10 bytes. Its data is in the body already, although
    // the last chunk stays in the input until its blank line arrives.
    EXPECT_EQ(10u, consumed);
    EXPECT_EQ("hello", parsed_body_of(r));
    EXPECT_EQ(0, parse(r, "0\r\n\r\nGET / HTTP/1.1\r\n\r\n", &consumed));
    // The last chunk takes 5 bytes, and the request behind it is left for the caller.
    EXPECT_EQ(5u, consumed);
    EXPECT_EQ(0, parse(r, "3\r\nabc\r\n", &consumed));  // the body is over
    EXPECT_EQ(0u, consumed);
    EXPECT_EQ("hello", parsed_body_of(r));

    // Without this the finished request would go on answering 0 and consuming nothing, as the call
    // above shows.
    r.clear();
    EXPECT_EQ(0, parse(r, "GET / HTTP/1.1\r\n\r\n", &consumed));
    EXPECT_EQ("/", r.url().to_string());
}
