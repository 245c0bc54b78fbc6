// Response parsing: status line and header block, the body by its framing
// through deserialize, and header plus chunk-by-chunk body through
// deserialize_header and deserialize_body; results, consumed counts and the
// refusal of malformed or hostile input.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpResponse2.h"

using vorn::HttpResponse2;

namespace {

// The parsers read the byte after the input: copy it with a NUL behind.
int parse(HttpResponse2& r, const std::string& in, size_t* consumed, bool parse_body = true) {
    // The size passed on leaves out the terminating NUL, so a NUL inside the input still counts as
    // a byte of it; HeaderBlockLimitAndIncompleteInput relies on this.
    const std::string copy = in;
    return r.deserialize(copy.c_str(), copy.size(), consumed, parse_body);
}

int parse_header(HttpResponse2& r, const std::string& in, size_t* consumed) {
    const std::string copy = in;
    return r.deserialize_header(copy.c_str(), copy.size(), consumed);
}

// dest receives the data of chunked bodies. With length or close framing the bytes go into the
// response itself, so those tests look at body(r) instead of dest.
int parse_body(HttpResponse2& r, const std::string& in, vorn::DynBuffer* dest, size_t* consumed) {
    const std::string copy = in;
    return r.deserialize_body(copy.c_str(), dest, copy.size(), consumed);
}

// Builds the string from pointer and size, so the stored content needs no terminator and an empty
// body compares equal to "".
std::string body(const HttpResponse2& r) {
    return std::string(reinterpret_cast<const char*>(r.content()), r.content_size());
}

// A status line without the empty line that ends the head; callers append header lines and the
// final CRLF. It is 17 bytes long, which the literal consumed counts below include.
const std::string OK_HEAD = "HTTP/1.1 200 OK\r\n";

}  // namespace

// Shows the result convention the other tests build on: 0 for a complete message, a negative value
// for a refused one, and a positive value for the least number of bytes still missing.
TEST(HttpResponseParsing, WholeResponse) {
    HttpResponse2 r;
    size_t consumed = 0;
    const std::string in = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(0, parse(r, in, &consumed));
    EXPECT_EQ(in.size(), consumed);
    EXPECT_EQ(vorn::HTTPVERSION_11, r.version());
    EXPECT_EQ(vorn::HTTPSTATUS_OK, r.status());
    EXPECT_EQ("OK", r.reason());
    EXPECT_EQ("hello", body(r));
    EXPECT_EQ("5", r.header().get<std::string>("content-length"));

    // Split after "hel": the missing count, then the rest.
    r.clear();
    // The head and "hel" are taken although the message is incomplete, so consumed covers the
    // whole input and the result is 5 - 3 = 2.
    EXPECT_EQ(2, parse(r, in.substr(0, in.size() - 2), &consumed));
    EXPECT_EQ(in.size() - 2, consumed);
    // The response remembers that its head is done, so this call passes body bytes only. consumed
    // counts from the start of this input, not from the start of the message.
    EXPECT_EQ(0, parse(r, "lo", &consumed));
    EXPECT_EQ(2u, consumed);
    EXPECT_EQ("hello", body(r));

    // Blank lines before the status line count as consumed; the length
    // framing leaves the next response's bytes alone.
    r.clear();
    // The blank lines are 2 + 3 = 5 bytes, the middle one holding a space. The 8 bytes of the next
    // "HTTP/1.1" must stay unconsumed so that the caller can hand them to the next parse.
    EXPECT_EQ(0, parse(r, "\r\n \r\n" + in + "HTTP/1.1", &consumed));
    EXPECT_EQ(in.size() + 5, consumed);
}

TEST(HttpResponseParsing, HeaderOnly) {
    struct Case {
        std::string in;
        bool parse_body;
        int status;
        size_t consumed;
    };
    const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
    // 204, 304, 100 and 101 end at the empty line whatever follows or is announced: the 304 has
    // Content-Length 5 and still completes after 27 + 19 + 2 = 48 bytes. The last case gets the
    // same effect for a 200 by turning body parsing off.
    const Case cases[] = {
        {no_content + "more bytes", true, 204, no_content.size()},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, 304, 48},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", true, 100, 25},
        {"HTTP/1.1 101 Switching\r\n\r\nxx", true, 101, 26},
        {OK_HEAD + "Content-Length: 5\r\n\r\nhello", false, 200, 38},
    };
    for (const Case& c : cases) {
        HttpResponse2 r;
        size_t consumed = 0;
        EXPECT_EQ(0, parse(r, c.in, &consumed, c.parse_body)) << c.in;
        EXPECT_EQ(c.status, r.status());
        EXPECT_EQ(c.consumed, consumed) << c.in;
        EXPECT_EQ(0u, r.content_size());
    }
}

TEST(HttpResponseParsing, StatusLines) {
    struct Case {
        const char* line;
        int rc;
        vorn::HttpVersion version;
        int status;
        const char* reason;
    };
    // Version, status and reason are those expected afterwards. A refused line leaves the defaults
    // and "Before" in place, even where its version was readable, as in "HTTP/1.0 099 Low". An
    // accepted line without a reason also keeps the old one. Statuses run from 100 to 999, and
    // 4294967496 is 2^32 + 200, which would pass as 200 if it were cut to 32 bits.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 0, vorn::HTTPVERSION_11, 200, "OK"},
        {"HTTP/1.0 404 Not  Found ", 0, vorn::HTTPVERSION_10, 404, "Not  Found "},
        {"HTTP/1 200 OK", 0, vorn::HTTPVERSION_11, 200, "OK"},
        {"H 999 Top", 0, vorn::HTTPVERSION_11, 999, "Top"},
        {"HTTP/1.1 200", 0, vorn::HTTPVERSION_11, 200, "Before"},
        {"HTTP/1.1 200 ", 0, vorn::HTTPVERSION_11, 200, "Before"},
        {"HTTP/1.0 099 Low", -1, vorn::HTTPVERSION_11, 200, "Before"},
        {"HTTP/1.1 1000 High", -1, vorn::HTTPVERSION_11, 200, "Before"},
        {"HTTP/1.1 4294967496 Wraps", -1, vorn::HTTPVERSION_11, 200, "Before"},
        {"HTTP/1.1 -200 Neg", -1, vorn::HTTPVERSION_11, 200, "Before"},
        {"HTTP/1.1 OK", -1, vorn::HTTPVERSION_11, 200, "Before"},
        {"HTTP/2 200 OK", -1, vorn::HTTPVERSION_11, 200, "Before"},
        {"HTTP/1.10 200 OK", -1, vorn::HTTPVERSION_11, 200, "Before"},
        {"http/1.1 200 OK", -1, vorn::HTTPVERSION_11, 200, "Before"},
    };
    for (const Case& c : cases) {
        HttpResponse2 r;
        r.reason("Before");
        // A value no case expects, so that a refused parse has to write the 0 itself.
        size_t consumed = 99;
        const std::string in = std::string(c.line) + "\r\nX-A: 1\r\n\r\n";
        // Created inside the loop so that the record count checked below belongs to one case
        // alone.
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        // Body parsing is off because a 200 without a length is framed by the close of the
        // connection, and such a body reports 1 rather than 0.
        EXPECT_EQ(c.rc, parse(r, in, &consumed, false)) << c.line;
        EXPECT_EQ(c.rc == 0 ? in.size() : 0u, consumed) << c.line;
        EXPECT_EQ(c.version, r.version()) << c.line;
        EXPECT_EQ(c.status, r.status()) << c.line;
        EXPECT_EQ(c.reason, r.reason()) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ("1", r.header().get<std::string>("x-a"));
            EXPECT_TRUE(log.lines().empty());
        } else {
            // ASSERT rather than EXPECT, since the next line indexes the first record.
            ASSERT_EQ(1u, log.lines().size()) << c.line;
            const std::string& rec = log.lines()[0];
            // rfind with position 0 can match only at the start, which makes it a prefix test; the
            // record may go on with details after this text.
            const bool version_refused =
                rec.rfind("Cannot deserialize HttpResponse2. Version not recognized.", 0) == 0;
            const bool status_refused =
                rec.rfind("Cannot deserialize HttpResponse2. Bad Status code.", 0) == 0;
            EXPECT_TRUE(version_refused || status_refused) << rec;
        }
    }
}

TEST(HttpResponseParsing, HeaderBlockLimitAndIncompleteInput) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    size_t consumed = 99;
    {
        HttpResponse2 r;
        EXPECT_EQ(1, parse(r, std::string(4096, 'a'), &consumed));
        EXPECT_EQ(0u, consumed);
        EXPECT_EQ(-1, parse(r, std::string(4097, 'a'), &consumed));
        EXPECT_EQ(0u, consumed);
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ(0u,
                  log.lines()[0].rfind("Cannot deserialize HttpResponse2. Header is too long.", 0));
    }
    // Exactly 4096 bytes before the empty line are accepted; one more is not.
    const std::string line = "X-Pad: ";
    // total counts the bytes ahead of the closing "\r\n\r\n": 17 for the status line, 7 for
    // "X-Pad: " and the padding, which is 4072 for a total of 4096.
    for (size_t total : {size_t(4096), size_t(4097)}) {
        HttpResponse2 r;
        const std::string in =
            OK_HEAD + line + std::string(total - OK_HEAD.size() - line.size(), 'p') + "\r\n\r\n";
        EXPECT_EQ(total == 4096 ? 0 : -1, parse(r, in, &consumed, false)) << total;
    }
    // Incomplete heads and a NUL inside the block: wait for more.
    for (const std::string& in :
         {std::string("HTTP/1.1 200 OK\r\n"), std::string("HTTP/1.1 200 OK\r\nX: 1\r\n\r"),
          std::string("HTTP/1.1 200 OK\r\nX: ") + '\0' + "\r\n\r\n", std::string("  \r\n")}) {
        // One object goes through both entry points, so the second call also shows that an
        // incomplete head leaves no state behind. Nothing is consumed, and the caller has to
        // present the same bytes again with more behind them.
        HttpResponse2 r;
        EXPECT_EQ(1, parse(r, in, &consumed));
        EXPECT_EQ(0u, consumed);
        EXPECT_EQ(1, parse_header(r, in, &consumed));
        EXPECT_EQ(0u, r.header().count());
    }
}

// Header lines are stored as they are read, so X-A survives the failure while X-B, behind the line
// without a colon, is not reached. Status and reason keep their earlier values, so a failed parse
// can leave a response with new headers and an old status.
TEST(HttpResponseParsing, MalformedHeaderKeepsTheLinesBefore) {
    HttpResponse2 r;
    r.reason("Before");
    size_t consumed = 99;
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(-1, parse(r, "HTTP/1.0 404 Nope\r\nX-A: 1\r\nBad line\r\nX-B: 2\r\n\r\n", &consumed));
    EXPECT_EQ(0u, consumed);
    EXPECT_EQ("1", r.header().get<std::string>("x-a"));
    EXPECT_FALSE(r.header().exists("x-b"));
    EXPECT_EQ(200, r.status());
    EXPECT_EQ("Before", r.reason());
    // The header parser logs first, then the response parser adds its own record, so one bad line
    // gives two records in this order.
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_EQ("Cannot deserialize HttpHeader2. Malformed header.", log.lines()[0]);
    EXPECT_EQ(0u, log.lines()[1].rfind("Cannot deserialize HttpResponse2. Bad Header.", 0));

    // A length that reads negative or beyond 2^63 is refused.
    for (const char* length : {"-1", "18446744073709551615"}) {
        // 18446744073709551615 is 2^64 - 1, which turns into -1 when read as a signed 64-bit
        // number. Both entry points must refuse it, so a caller that reads only the header learns
        // of the bad length before any body arrives.
        HttpResponse2 bad;
        EXPECT_GT(0, parse(bad, OK_HEAD + "Content-Length: " + length + "\r\n\r\n", &consumed))
            << length;
        EXPECT_GT(0,
                  parse_header(bad, OK_HEAD + "Content-Length: " + length + "\r\n\r\n", &consumed))
            << length;
    }
}

TEST(HttpResponseParsing, ChunkedBody) {
    const std::string head = OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string body;
        int rc;
        size_t consumed;  // of the body part
        std::string content;
    };
    const std::string letters(26, 'z');
    // A chunk is taken only as a whole, with its size line and the two bytes after the data.
    // "5\r\nhello" therefore lacks 2 bytes and consumes none, while "5\r\nhello\r\n" consumes 10
    // and waits for the next size line. The last chunk is held back in the same way until its
    // empty line is there, so a trailing "0\r\n" stays unconsumed. In the case with an extension,
    // 1a is 26: 15 + 26 + 2 + 5 = 48 bytes.
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 0, 15, "hello"},
        {"5\r\nhello", 2, 0, ""},
        {"5\r\nhello\r\n", 1, 10, "hello"},
        {"5\r\nhello\r\n0\r\n", 1, 10, "hello"},
        {"5\r\nhello\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\nnext", 0, 31, "helloabc"},
        {"1a;name=value\r\n" + letters + "\r\n0\r\n\r\n", 0, 48, letters},
        {"3\r\nabcXY0\r\n\r\n", 0, 13, "abc"},  // the two bytes after the data are skipped
        {"A \r\n0123456789\r\n0\r\n\r\n", 0, 21, "0123456789"},
    };
    for (const Case& c : cases) {
        HttpResponse2 r;
        size_t consumed = 0;
        EXPECT_EQ(c.rc, parse(r, head + c.body, &consumed)) << c.body;
        EXPECT_EQ(head.size() + c.consumed, consumed) << c.body;
        EXPECT_EQ(c.content, body(r)) << c.body;
        EXPECT_TRUE(r.header().exists("transfer-encoding"));
        EXPECT_FALSE(r.header().exists("x-t"));  // trailers are skipped
    }

    // Later calls continue with the body.
    HttpResponse2 r;
    size_t consumed = 0;
    // Two data bytes and the CRLF are missing, which makes 4. Only the head is consumed, so the
    // following calls must start again at the size line "5\r\n".
    EXPECT_EQ(4, parse(r, head + "5\r\nhel", &consumed));
    EXPECT_EQ(head.size(), consumed);
    EXPECT_EQ(4, parse(r, "5\r\nhel", &consumed));
    EXPECT_EQ(0u, consumed);
    EXPECT_EQ(0, parse(r, "5\r\nhello\r\n0\r\n\r\n", &consumed));
    EXPECT_EQ(15u, consumed);
    EXPECT_EQ("hello", body(r));
}

// "chunked" in any letter case is chunked framing.
TEST(HttpResponseParsing, ChunkedInAnyCase) {
    for (const char* value : {"chunked", "Chunked", "CHUNKED"}) {
        // The Content-Length of 99 is a decoy: the chunked body has only 12 bytes, so a parser
        // that followed the length would ask for more instead of returning 0.
        const std::string in = OK_HEAD + "Transfer-Encoding: " + value +
                               "\r\nContent-Length: 99\r\n\r\n2\r\nab\r\n0\r\n\r\n";
        HttpResponse2 r;
        size_t consumed = 0;
        EXPECT_EQ(0, parse(r, in, &consumed)) << value;
        EXPECT_EQ(in.size(), consumed);
        EXPECT_EQ("ab", body(r));
        HttpResponse2 h;
        EXPECT_EQ(0, parse_header(h, in, &consumed));
        EXPECT_TRUE(h.is_chunked()) << value;
    }
}

// Content-Length is read as a stream reads a number: its leading number
// counts, none reads as 0.
TEST(HttpResponseParsing, ContentLengthIsItsLeadingNumber) {
    // "0x10" gives 0 because the number is read as decimal and stops at the x, unlike a chunk
    // size, where the 0x prefix is accepted.
    struct Case {
        const char* value;
        size_t length;
    } cases[] = {{"5abc", 5}, {"+5", 5}, {"5, 6", 5}, {"0x10", 0}, {"abc", 0}};
    for (const Case& c : cases) {
        const std::string head = OK_HEAD + "Content-Length: " + c.value + "\r\n\r\n";
        HttpResponse2 r;
        size_t consumed = 0;
        EXPECT_EQ(0, parse(r, head + "helloXYZ", &consumed)) << c.value;
        // Eight body bytes are offered and only the parsed length is taken, so with a length of 0
        // the message ends at its head.
        EXPECT_EQ(head.size() + c.length, consumed) << c.value;
        EXPECT_EQ(std::string("hello", c.length), body(r)) << c.value;

        HttpResponse2 h;
        vorn::DynBuffer dest(64);
        EXPECT_EQ(0, parse_header(h, head, &consumed)) << c.value;
        // A value without digits still selects length framing, with length 0. It does not fall
        // back to reading until the connection closes.
        EXPECT_EQ(vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, h.get_transfer_encoding());
        EXPECT_EQ(0, parse_body(h, "helloXYZ", &dest, &consumed)) << c.value;
        EXPECT_EQ(c.length, consumed) << c.value;
    }
}

// A chunk-size line is read as strtol base 16 reads it: white space, a sign
// and a 0x prefix are skipped, whatever follows the digits is ignored.
TEST(HttpResponseParsing, ChunkSizeIsReadAsBase16Number) {
    const std::string head = OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n";
    for (const char* line : {" 5", "5x", "0x5", "5;ext", "+5", "\t5 x", "0X05"}) {
        const std::string chunks = std::string(line) + "\r\nhello\r\n0\r\n\r\n";
        HttpResponse2 r;
        size_t consumed = 0;
        EXPECT_EQ(0, parse(r, head + chunks, &consumed)) << line;
        EXPECT_EQ(head.size() + chunks.size(), consumed) << line;
        EXPECT_EQ("hello", body(r)) << line;

        HttpResponse2 h;
        vorn::DynBuffer dest(64);
        EXPECT_EQ(0, parse_header(h, head, &consumed));
        EXPECT_EQ(0, parse_body(h, chunks, &dest, &consumed)) << line;
        // deserialize_body takes one chunk per call, so the closing "0\r\n\r\n", 5 bytes, is left
        // for the next call. deserialize above ran through to the end in a single call.
        EXPECT_EQ(chunks.size() - 5, consumed) << line;
        EXPECT_EQ(5u, h.current_chunk_size()) << line;
    }
}

// A size line without digits, or with a negative size, is an error, never
// the last chunk; so is a size that does not fit below 2^63.
TEST(HttpResponseParsing, BadChunkSizesAreRefused) {
    const std::string head = OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n";
    // 8000000000000000 is exactly 2^63, the first size that no longer fits. The lines without
    // digits matter because a plain strtol returns 0 for them, which is also the size of the last
    // chunk.
    for (const char* line :
         {"-5", "zz", "", " ", ";ext", "-", "8000000000000000", "fffffffffffffffff"}) {
        const std::string chunks = std::string(line) + "\r\nhello\r\n0\r\n\r\n";
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        HttpResponse2 r;
        size_t consumed = 0;
        EXPECT_EQ(-1, parse(r, head + chunks, &consumed)) << line;
        // The head was accepted before the chunk failed and stays counted, whereas a refused head
        // reports 0.
        EXPECT_EQ(head.size(), consumed);

        HttpResponse2 h;
        vorn::DynBuffer dest(64);
        EXPECT_EQ(0, parse_header(h, head, &consumed));
        EXPECT_EQ(-1, parse_body(h, chunks, &dest, &consumed)) << line;
        EXPECT_EQ(0u, consumed);
        // One record from each of the two parsers, which shows that both paths log the refusal.
        ASSERT_EQ(2u, log.lines().size());
        EXPECT_EQ(0u, log.lines()[0].rfind("Cannot deserialize HttpResponse2. Bad chunk size.", 0));
    }
}

// Sizes beyond 32 bits are read in full: the missing count is capped, never
// wrapped into a small or negative value.
TEST(HttpResponseParsing, LargeSizesAreCountedIn64Bits) {
    struct Case {
        std::string head;
        std::string body;
        int rc;
    };
    const std::string chunked = OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n";
    // The values sit where narrower arithmetic would go wrong. Hex 100000003 is 2^32 + 3 and
    // 4294967301 is 2^32 + 5, which cut to 32 bits would match the 3 and 5 bytes supplied and look
    // complete. The last three lengths, less the 5 bytes of "hello", leave 2^31, which is capped,
    // then INT_MAX exactly, then INT_MAX - 1. For 7ffffffd the sum with the CRLF is just INT_MAX,
    // so the expected value is computed without overflow.
    const Case cases[] = {
        {chunked, "100000003\r\nabc", INT_MAX},
        {chunked, "7ffffffd\r\nabc", 0x7ffffffd + 2 - 3},
        {chunked, "80000000\r\n", INT_MAX},
        {OK_HEAD + "Content-Length: 4294967301\r\n\r\n", "hello", INT_MAX},
        {OK_HEAD + "Content-Length: 2147483653\r\n\r\n", "hello", INT_MAX},
        {OK_HEAD + "Content-Length: 2147483652\r\n\r\n", "hello", INT_MAX},
        {OK_HEAD + "Content-Length: 2147483651\r\n\r\n", "hello", 2147483646},
    };
    for (const Case& c : cases) {
        HttpResponse2 r;
        size_t consumed = 0;
        EXPECT_EQ(c.rc, parse(r, c.head + c.body, &consumed)) << c.head << c.body;
        EXPECT_LE(consumed, c.head.size() + c.body.size());
    }
}

TEST(HttpResponseParsing, HeaderThenBodyInChunks) {
    HttpResponse2 r;
    size_t consumed = 0;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The header call stops behind the empty line even though body bytes follow; the caller passes
    // those to deserialize_body.
    EXPECT_EQ(0, parse_header(r, head + "5\r\nhello", &consumed));
    EXPECT_EQ(head.size(), consumed);
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_CHUNK, r.get_transfer_encoding());
    EXPECT_TRUE(r.is_chunked());

    vorn::DynBuffer dest(64);
    struct Step {
        std::string in;
        int rc;
        size_t consumed;
        uint64_t chunk_size;
        std::string dest;
    };
    // chunk_size changes only when a chunk is taken completely: it stays 0 while the first one is
    // partial, and stays 5 while "0\r\n" waits for its empty line. Since a data chunk and the last
    // chunk both return 0, a current_chunk_size of 0 after such a result is what tells the caller
    // that the body has ended.
    const Step steps[] = {
        {"5\r\nhel", 4, 0, 0, ""},
        {"5\r\nhello", 2, 0, 0, ""},
        {"5\r\nhello\r\n0\r\n\r\n", 0, 10, 5, "hello"},
        {"0\r\n", 1, 0, 5, ""},
        {"0\r\n\r\n", 0, 5, 0, ""},
    };
    for (const Step& s : steps) {
        // Emptied before the call so that the comparison sees the bytes of this step alone.
        dest.clear();
        EXPECT_EQ(s.rc, parse_body(r, s.in, &dest, &consumed)) << s.in;
        EXPECT_EQ(s.consumed, consumed) << s.in;
        EXPECT_EQ(s.chunk_size, r.current_chunk_size()) << s.in;
        EXPECT_EQ(s.dest, std::string(reinterpret_cast<const char*>(dest.data()), dest.size()))
            << s.in;
    }
    // The chunks went to dest and were not collected in the response as well.
    EXPECT_EQ(0u, r.content_size());
}

TEST(HttpResponseParsing, HeaderThenLengthOrCloseFramedBody) {
    vorn::DynBuffer unused(16);
    size_t consumed = 0;

    HttpResponse2 r;
    EXPECT_EQ(0, parse_header(r, OK_HEAD + "Content-Length: 5\r\n\r\n", &consumed));
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, r.get_transfer_encoding());
    // Length framing takes partial data at once, unlike chunks, so the next call continues with
    // "llo" and must not repeat "he".
    EXPECT_EQ(3, parse_body(r, "he", &unused, &consumed));
    EXPECT_EQ(2u, consumed);
    EXPECT_EQ(0, parse_body(r, "llo and more", &unused, &consumed));
    EXPECT_EQ(3u, consumed);
    EXPECT_EQ("hello", body(r));
    // Once the length is reached further calls succeed without taking anything, so the bytes of a
    // following response are not swallowed.
    EXPECT_EQ(0, parse_body(r, "x", &unused, &consumed));
    EXPECT_EQ(0u, consumed);

    HttpResponse2 c;
    EXPECT_EQ(0, parse_header(c, OK_HEAD + "X-A: 1\r\n\r\n", &consumed));
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH, c.get_transfer_encoding());
    // Without a length the parser cannot tell where the body ends. It takes all bytes offered and
    // returns 1, and the caller has to treat the closed connection as the end.
    EXPECT_EQ(1, parse_body(c, "abc", &unused, &consumed));
    EXPECT_EQ(3u, consumed);
    EXPECT_EQ("abc", body(c));

    HttpResponse2 w;
    EXPECT_EQ(1, parse(w, OK_HEAD + "\r\nuntil close", &consumed));
    // 2 bytes for the empty line and 11 for "until close".
    EXPECT_EQ(OK_HEAD.size() + 2 + 11, consumed);
    EXPECT_EQ("until close", body(w));
}

// What the writers produce, the parser reads back.
TEST(HttpResponseParsing, ReadsWhatTheWritersWrite) {
    HttpResponse2 out;
    out.status(vorn::HTTPSTATUS_CREATED).reason("Created");
    out.header().set("X-Id", "7");
    out.set_content("payload", 7);
    // serialize is given no capacity, so the buffer must be sized from approx_serialize_size
    // beforehand.
    std::vector<char> buf(out.approx_serialize_size());
    size_t n = 0;
    ASSERT_EQ(0, out.serialize(buf.data(), &n));
    HttpResponse2 in;
    size_t consumed = 0;
    // The result 0 shows that serialize wrote a framing for the body; a close-framed message would
    // give 1.
    EXPECT_EQ(0, in.deserialize(buf.data(), n, &consumed, true));
    EXPECT_EQ(n, consumed);
    EXPECT_EQ(201, in.status());
    EXPECT_EQ("Created", in.reason());
    EXPECT_EQ("7", in.header().get<std::string>("x-id"));
    EXPECT_EQ("payload", body(in));

    vorn::HttpTransferEncoding te = vorn::HTTPTRANSFERENCODING_UNDEFINED;
    uint64_t length = 0;
    // Overwrites the first message in the same buffer, and n becomes the new length.
    n = out.hxqa_serialize(buf.data(), 7, false, false, false, te, length, vorn::HTTPVERSION_11);
    // in still holds the finished first response and has to be reset before it can parse another
    // head.
    in.clear();
    // The parser treats this message as framed by the close of the connection: all n bytes are
    // consumed and the payload is complete, yet the result is 1.
    EXPECT_EQ(1, in.deserialize(buf.data(), n, &consumed, true));
    EXPECT_EQ(n, consumed);
    EXPECT_EQ("payload", body(in));
}
