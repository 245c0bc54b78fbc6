// First-generation response parser and request writer: incremental header
// and body phases, the header limit, the body length rules, bytes that stay
// unread, input the parser must not read or copy beyond, and the request
// text the writer builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/gen1/vorn_HttpRequest.h"
#include "vorn/gen1/vorn_ResponseParser.h"

using vorn::DynBuffer;
using vorn::HttpRequest;
using vorn::HttpResponse;
using vorn::ResponseParser;

namespace {

typedef std::vector<std::string> Texts;

// One response being received, as a client keeps it between calls.
struct Receiver {
    // The starting capacity of 64 shows up in the log text that WaitingForHeaderLogsBufferAtInfo
    // expects.
    Receiver() : buffer(64) {}
    // Each call uses a new parser object, so all progress lives in the response, the buffer and
    // skip_header. The result is the number of bytes to drop, or 0 while more input is needed;
    // nothing is erased here.
    size_t feed(const std::string& bytes) {
        buffer.append(bytes.data(), bytes.size());
        return ResponseParser()(response, buffer, skip_header);
    }
    // Drops a completed response, as a client does before the next one.
    void next(size_t used) {
        // All three resets are needed before another response: the used bytes would be parsed
        // again, old headers would mix with the new ones, and a set flag would make the parser
        // take the next header block as already read.
        buffer.erase(used);
        response.clear();
        skip_header = false;
    }
    std::string content() const {
        return std::string(reinterpret_cast<const char*>(response.content().data()),
                           response.content().size());
    }
    // A failed get_header() leaves its output alone, so the marker survives when the header is
    // absent.
    std::string header(const std::string& name) const {
        std::string v = "<absent>";
        response.get_header(name, v);
        return v;
    }

    HttpResponse response;
    DynBuffer buffer;
    // Set by the parser once the header block is stored, and handed back on the next call so that
    // the block isn't parsed twice.
    bool skip_header = false;
};

}  // namespace

TEST(ResponseParser, BodyArrivesInPieces) {
    Receiver r;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    // The header block is complete but only 3 of 5 body bytes are here. The headers are stored and
    // the flag is set, yet the result is 0 and the content stays empty until the whole body has
    // arrived.
    EXPECT_EQ(0u, r.feed(head + "hel"));
    EXPECT_TRUE(r.skip_header);
    EXPECT_EQ("HTTP/1.1", r.response.protocol());
    EXPECT_EQ(200, static_cast<int>(r.response.status().code()));
    EXPECT_EQ("OK", r.response.reason());
    EXPECT_EQ("5", r.header("Content-Length"));
    EXPECT_EQ("", r.content());
    // The header block was never removed from the buffer, so the count covers it too: 38 bytes of
    // head and 5 of body make 43.
    EXPECT_EQ(head.size() + 5, r.feed("lo"));
    EXPECT_EQ("hello", r.content());
    EXPECT_EQ((Texts{"Content-Length"}), r.response.header_names());
}

TEST(ResponseParser, HeaderBlockWithoutLengthCompletesAtItsEnd) {
    Receiver r;
    // The status line has 23 characters and the two line ends add 4, which gives 27. Without a
    // length there is no body, so "trailing" stays unread.
    EXPECT_EQ(27u, r.feed("HTTP/1.1 204 No Content\r\n\r\ntrailing"));
    EXPECT_TRUE(r.skip_header);
    EXPECT_EQ("No Content", r.response.reason());
    EXPECT_EQ("", r.content());

    Receiver lower;
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n";
    EXPECT_EQ(head.size(), lower.feed(head + "abc"));
    EXPECT_EQ("", lower.content());
}

TEST(ResponseParser, HeaderLimitIs4096Bytes) {
    Receiver waiting;
    // Exactly 4096 bytes without the end of a header block is still a wait; one byte more, below,
    // is refused.
    EXPECT_EQ(0u, waiting.feed(std::string(4096, 'x')));
    EXPECT_FALSE(waiting.skip_header);

    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    Receiver r;
    // A header left in the response beforehand shows that the refusal clears the response before
    // it fills in the 413 status.
    r.response.set_header("Old", std::string("1"));
    // The result is everything in the buffer, so a caller that erases the returned count discards
    // the oversized input whole.
    EXPECT_EQ(4097u, r.feed(std::string(4097, 'x')));
    EXPECT_FALSE(r.skip_header);
    EXPECT_EQ(413, static_cast<int>(r.response.status().code()));
    EXPECT_EQ("Header is too large", r.response.reason());
    EXPECT_EQ("HTTP/1.1", r.response.protocol());
    EXPECT_TRUE(r.response.header_names().empty());
    EXPECT_EQ((Texts{"Header is too large. Size: 4097"}), log.lines());
}

TEST(ResponseParser, WaitingForHeaderLogsBufferAtInfo) {
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    Receiver r;
    EXPECT_EQ(0u, r.feed("HTTP/1.1 200"));
    ASSERT_EQ(1u, log.lines().size());
    // Only the start of the line is compared: 64 is the capacity the receiver starts with and 12
    // is the length of "HTTP/1.1 200".
    EXPECT_EQ(0u, log.lines()[0].find("Waiting on more input for header. Buffer so far: DynBuff "
                                      "cap:64 sz:12"))
        << log.lines()[0];
}

TEST(ResponseParser, StatusLineVariants) {
    // A missing reason reads as empty and a code that isn't a number as 0, while a code too large
    // is held at 2147483647. Blanks before the reason are dropped, but those inside and after it
    // stay. An empty line ahead of the status line is skipped and still counted in the result.
    const struct {
        const char* head;
        int code;
        const char* reason;
        const char* protocol;
    } cases[] = {
        {"HTTP/1.1 200\r\nA: 1\r\nB: 2\r\n\r\n", 200, "", "HTTP/1.1"},
        {"HTTP/1.1 abc Odd\r\n\r\n", 0, "Odd", "HTTP/1.1"},
        {"HTTP/1.0 404  Not  Found \r\n\r\n", 404, "Not  Found ", "HTTP/1.0"},
        {"\r\nHTTP/1.1 301 Moved\r\n\r\n", 301, "Moved", "HTTP/1.1"},
        {"HTTP/1.1 99999999999 Big\r\n\r\n", 2147483647, "Big", "HTTP/1.1"},
    };
    for (const auto& c : cases) {
        Receiver r;
        EXPECT_EQ(std::string(c.head).size(), r.feed(c.head)) << c.head;
        EXPECT_EQ(c.code, static_cast<int>(r.response.status().code())) << c.head;
        EXPECT_EQ(c.reason, r.response.reason()) << c.head;
        EXPECT_EQ(c.protocol, r.response.protocol()) << c.head;
    }
    // With no reason on the status line, the lines after it must still be read as headers and not
    // be taken for the reason.
    Receiver no_reason;
    no_reason.feed(cases[0].head);
    EXPECT_EQ((Texts{"A", "B"}), no_reason.response.header_names());
}

TEST(ResponseParser, RepeatedHeadersJoinAndValuesKeepTheirBlanks) {
    Receiver r;
    // One blank after the colon belongs to the separator. "X:  padded " has two, so the value
    // keeps the second one and its trailing blank.
    r.feed("HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nSet-Cookie: b\r\nX:  padded \r\n\r\n");
    EXPECT_EQ("a,b", r.header("Set-Cookie"));
    EXPECT_EQ(" padded ", r.header("X"));
    EXPECT_EQ((Texts{"Set-Cookie", "X"}), r.response.header_names());
}

TEST(ResponseParser, TwoResponsesInOneBuffer) {
    Receiver r;
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab";
    const std::string second = "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc";
    // The count stops at the end of the first body, so dropping it puts the second status line at
    // the start of the buffer.
    const size_t used = r.feed(first + second);
    EXPECT_EQ(first.size(), used);
    EXPECT_EQ("ab", r.content());
    r.next(used);
    // The parser is called directly because the second response is already in the buffer and no
    // new bytes have to be fed.
    EXPECT_EQ(second.size(), ResponseParser()(r.response, r.buffer, r.skip_header));
    EXPECT_EQ(201, static_cast<int>(r.response.status().code()));
    EXPECT_EQ("c", r.content());
}

TEST(ResponseParser, LengthValues) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // The length is read as a leading number: " 2x" gives 2, "junk" gives 0, and "5,5", the form
    // two repeated headers would take once joined, gives 5. Negative values, down to the smallest
    // int, mean no body.
    const struct {
        const char* length;
        const char* rest;
        size_t extra;  // bytes of the body taken beyond the header block
        const char* content;
    } cases[] = {
        {"3", "abcdef", 3, "abc"},     {" 2x", "abc", 2, "ab"}, {"junk", "abc", 0, ""},
        {"0", "abc", 0, ""},           {"-5", "abcdef", 0, ""}, {"-2147483648", "x", 0, ""},
        {"5,5", "abcdef", 5, "abcde"},
    };
    for (const auto& c : cases) {
        Receiver r;
        const std::string block = head + c.length + "\r\n\r\n";
        EXPECT_EQ(block.size() + c.extra, r.feed(block + c.rest)) << c.length;
        EXPECT_EQ(c.content, r.content()) << c.length;
    }
    Receiver huge;
    // The header block is accepted, but the announced length is far beyond the three bytes held,
    // so the parser waits for the body.
    EXPECT_EQ(0u, huge.feed(head + "99999999999\r\n\r\nabc"));
    EXPECT_TRUE(huge.skip_header);
}

// Input outside what the parser understands: it never reads past the buffer
// and never reports more bytes than it holds.
TEST(ResponseParser, MalformedInputStaysWithinTheBuffer) {
    Receiver no_sep;
    // Lines without a colon followed by a blank give no header, and they don't stop the ones after
    // them from being read. All their bytes are still counted.
    const std::string odd = "HTTP/1.1 200 OK\r\nNoSeparator:x\r\nGood: 1\r\n:\r\n\r\n";
    EXPECT_EQ(odd.size(), no_sep.feed(odd));
    EXPECT_EQ((Texts{"Good"}), no_sep.response.header_names());

    Receiver empty_lines;
    // The two leading line ends look just like the end of a header block, so they must be skipped
    // before that end is searched for.
    const std::string leading = "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz";
    EXPECT_EQ(leading.size(), empty_lines.feed(leading));
    EXPECT_EQ(200, static_cast<int>(empty_lines.response.status().code()));
    EXPECT_EQ("z", empty_lines.content());

    Receiver blank_only;
    // Line ends alone hold no status line, so the parser goes on waiting and doesn't report an
    // empty response.
    EXPECT_EQ(0u, blank_only.feed("\r\n\r\n\r\n"));
    EXPECT_FALSE(blank_only.skip_header);

    Receiver flag_without_header;
    // The flag claims that the headers were read, but the buffer has no end of a header block to
    // find the body after. The result must be 0, not a count based on a failed search.
    flag_without_header.skip_header = true;
    EXPECT_EQ(0u, flag_without_header.feed("HTTP/1.1 200 OK\r\n"));

    Receiver nul_inside;
    // The explicit length of 22 keeps the zero byte and what follows it: 17 bytes of status line,
    // the zero and two line ends. Built from the literal alone, the string would stop at the zero.
    EXPECT_EQ(0u, nul_inside.feed(std::string("HTTP/1.1 200 OK\r\n\0\r\n\r\n", 22)));
}

TEST(SerializeRequest, GetCarriesParametersOnTheRequestLine) {
    HttpRequest r;
    r.method(HttpRequest::Method::GET);
    r.uri("/p");
    r.protocol("HTTP/1.1");
    r.append_parameter("a", std::string("1"));
    // The blank is written as %20, not as +, because an unescaped blank would end the target on
    // the request line.
    r.append_parameter("b", std::string("x y"));
    EXPECT_EQ("GET /p?a=1&b=x%20y HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
              vorn::serialize_request(r));

    HttpRequest frag;
    frag.method(HttpRequest::Method::GET);
    // uri() takes the query apart into parameters, and the writer builds it again from them, ahead
    // of the fragment.
    frag.uri("/f?n=1&n=2#top");
    frag.protocol("HTTP/1.0");
    EXPECT_EQ("GET /f?n=1&n=2#top HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
              vorn::serialize_request(frag));
}

TEST(SerializeRequest, PostBodyOrParameters) {
    HttpRequest r;
    r.method(HttpRequest::Method::POST);
    // %26 is decoded to & when the target is split, so it has to be escaped again in the body or w
    // would read as a second pair. Without content the parameters form the body, "k=v%26w", which
    // is 7 bytes long.
    r.uri("/form?k=v%26w");
    r.protocol("HTTP/1.1");
    EXPECT_EQ("POST /form HTTP/1.1\r\nContent-Length: 7\r\n\r\nk=v%26w",
              vorn::serialize_request(r));
    std::string length;
    // The writer stores the length in the request it is given, so the header can be read back
    // afterwards.
    EXPECT_TRUE(r.get_header("Content-Length", length));
    EXPECT_EQ("7", length);

    // Content takes precedence over the parameters, and the length from the first call is
    // replaced: 3, not a joined "7,3".
    r.content("raw");
    EXPECT_EQ("POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\nraw", vorn::serialize_request(r));
}

TEST(SerializeRequest, HeadersInNameOrderAndOtherMethodsDropParameters) {
    HttpRequest r;
    r.method(HttpRequest::Method::PUT);
    r.uri("/x?dropped=1");
    r.protocol("HTTP/1.1");
    // User-Agent is set first but written last, because the writer goes through the headers in
    // name order. The dropped parameter appears neither on the request line nor in the body.
    r.set_header("User-Agent", std::string("t"));
    r.set_header("Accept", std::string("*/*"));
    r.content("data");
    EXPECT_EQ("PUT /x HTTP/1.1\r\nAccept: */*\r\nContent-Length: 4\r\nUser-Agent: t\r\n\r\ndata",
              vorn::serialize_request(r));

    HttpRequest empty;
    // The blanks around the target are written even when the path and the protocol are empty,
    // which explains the two blanks in a row.
    EXPECT_EQ("UNDEFINED  \r\nContent-Length: 0\r\n\r\n", vorn::serialize_request(empty));
}
