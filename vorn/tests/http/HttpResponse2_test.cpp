// Response writers: the whole response, chunk by chunk, and the server's
// writer that agrees the transfer headers with the connection's framing;
// every output checked byte for byte and against the size the response
// reports for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/text/vorn_HexDump.h"

using vorn::HttpResponse2;

namespace {

// The content length that hxqa_serialize hands back when the framing carries no length, that is
// for chunked bodies and bodies that end with the connection. It is also the largest length to
// write, with 20 digits.
constexpr uint64_t ALL_BITS = std::numeric_limits<uint64_t>::max();
// An overrun of up to 64 bytes lands in memory the test owns and can be reported as a failed
// check.
constexpr size_t RESPONSE_GUARD = 64;

// A destination of approx_serialize_size() bytes followed by guard bytes
// that no writer may touch.
struct Dest {
    // Takes the size from the response as it is now, so a Dest must be made after the last change
    // to header, reason or body. The 'Z' fill lets text() tell untouched guard bytes from written
    // ones.
    explicit Dest(const HttpResponse2& r)
        : reserved(r.approx_serialize_size()), buf(reserved + RESPONSE_GUARD, 'Z') {}
    char* data() { return buf.data(); }
    // The written text; checks the NUL after it and the guard.
    std::string text(size_t n) {
        // Strictly less, because the NUL after the text has to fit into the reported size as well.
        EXPECT_LT(n, reserved);
        EXPECT_EQ('\0', buf[n]);
        // The guard starts at reserved and not at n: a writer may use the whole reported size, but
        // nothing behind it.
        for (size_t i = reserved; i < buf.size(); ++i)
            EXPECT_EQ('Z', buf[i]) << "written past the reserve at " << i;
        return std::string(buf.data(), n);
    }
    // Must stay declared before buf. Members are initialized in the order of their declaration,
    // and the size of buf is computed from this one.
    size_t reserved;
    std::vector<char> buf;
};

// Runs serialize() into a guarded buffer and returns the text. With a nonzero expect_rc it checks
// the refusal instead and returns an empty string.
std::string serialized(const HttpResponse2& r, int expect_rc = 0) {
    Dest d(r);
    // A start value other than 0, so the check after a refusal proves that the writer set the size
    // to 0 itself.
    size_t n = 99;
    EXPECT_EQ(expect_rc, r.serialize(d.data(), &n));
    if (expect_rc != 0) {
        EXPECT_EQ(0u, n);
        return "";
    }
    return d.text(n);
}

// The same checks for serialize_chunk(). With first set the output starts with the status line and
// headers; without it there is just the chunk.
std::string chunk(const HttpResponse2& r, bool first, int expect_rc = 0) {
    Dest d(r);
    size_t n = 99;
    EXPECT_EQ(expect_rc, r.serialize_chunk(d.data(), &n, first));
    if (expect_rc != 0) {
        EXPECT_EQ(0u, n);
        return "";
    }
    return d.text(n);
}

// The arguments of one hxqa_serialize call. The defaults describe a complete, empty response on a
// connection that stays open, so a case names only what differs. te and content_length go in and
// come out: after the call they hold the framing that was chosen.
struct HxqaCall {
    uint64_t content_size = 0;
    bool forbidden = false;
    bool close = false;
    // True means that no more body follows after this call. Clearing it is what turns undefined
    // framing into chunked coding.
    bool complete = true;
    vorn::HttpTransferEncoding te = vorn::HTTPTRANSFERENCODING_UNDEFINED;
    uint64_t content_length = 0;
    vorn::HttpVersion version = vorn::HTTPVERSION_11;

    // The setters return the object itself, so a case can chain them on a temporary. The chain
    // must be copied within the same expression, as the case tables do, because the temporary is
    // gone after it.
    HxqaCall& size(uint64_t n) {
        content_size = n;
        return *this;
    }
    HxqaCall& forbid() {
        forbidden = true;
        return *this;
    }
    HxqaCall& closing() {
        close = true;
        return *this;
    }
    HxqaCall& incomplete() {
        complete = false;
        return *this;
    }
    HxqaCall& framing(vorn::HttpTransferEncoding t) {
        te = t;
        return *this;
    }
    HxqaCall& length(uint64_t n) {
        content_length = n;
        return *this;
    }
    HxqaCall& at(vorn::HttpVersion v) {
        version = v;
        return *this;
    }
};

// Takes the call by non-const reference so that the caller can read te and content_length
// afterwards. There is no result code to check: this writer replaces what serialize() would refuse
// and returns the number of bytes written.
std::string hxqa(const HttpResponse2& r, HxqaCall& c) {
    Dest d(r);
    const size_t n = r.hxqa_serialize(d.data(), c.content_size, c.forbidden, c.close, c.complete,
                                      c.te, c.content_length, c.version);
    return d.text(n);
}

// A setup that stores one header line (none for an empty name) and a body.
std::function<void(HttpResponse2&)> line_and_body(const std::string& name, const std::string& value,
                                                  const std::string& body) {
    // Captures by value, because the setup runs later from a table, when the strings passed in may
    // be gone.
    return [=](HttpResponse2& r) {
        if (!name.empty()) r.header().set(name, value);
        r.set_content(body.data(), body.size());
    };
}

// A default response with a body, for tests that go on to change the header or the content
// themselves.
HttpResponse2 with_body(const std::string& body) {
    HttpResponse2 r;
    r.set_content(body.data(), body.size());
    return r;
}

}  // namespace

TEST(HttpResponse2, NewResponseValues) {
    HttpResponse2 r;
    EXPECT_EQ(vorn::HTTPVERSION_11, r.version());
    EXPECT_EQ(vorn::HTTPSTATUS_OK, r.status());
    EXPECT_EQ("OK", r.reason());
    EXPECT_EQ(0u, r.content_size());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_UNDEFINED, r.body().status());
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_UNDEFINED, r.get_transfer_encoding());
    EXPECT_EQ(0u, r.current_chunk_size());
    // This adds up to 515 bytes, so a Dest for a new response has 579 with its guard.
    EXPECT_EQ(2u + 1u + 0u + 512u, r.approx_serialize_size());

    // Gives each of these parts a value other than its default, so that the checks after clear()
    // can tell a reset from a value that was never changed.
    r.version(vorn::HTTPVERSION_10).status(vorn::HTTPSTATUS_NOT_FOUND).reason("Gone away");
    r.header().set("X", "1");
    r.set_content("abc", 3);
    r.body().status(vorn::HTTPCONTENTSTATUS_COMPLETE);
    r.clear();
    EXPECT_EQ(vorn::HTTPVERSION_11, r.version());
    EXPECT_EQ(vorn::HTTPSTATUS_OK, r.status());
    EXPECT_EQ("OK", r.reason());
    EXPECT_EQ(0u, r.header().count());
    EXPECT_EQ(0u, r.content_size());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, r.body().status());  // the content status stays
}

TEST(HttpResponse2, SerializeWritesTheWholeResponse) {
    struct Case {
        const char* name;
        // A function and not a ready response, so each case can be applied to a new object.
        std::function<void(HttpResponse2&)> setup;
        std::string expected;
    };
    // Content-Length is added unless the status is 100, a length is stored already or Connection
    // is exactly "close". The two lookups differ: the header name is found in any case, so
    // "content-length" is not doubled, while the value "Close" does not match and a length is
    // added. An undefined version is written as HTTP/1.1. The lowest status is spelt -2147483647 -
    // 1 because 2147483648 does not fit an int before the minus applies.
    const std::vector<Case> cases = {
        {"new", [](HttpResponse2&) {}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"continue",
         [](HttpResponse2& r) { r.status(vorn::HTTPSTATUS_CONTINUE).reason("Continue"); },
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"body", line_and_body("Content-Type", "text/plain", "abc"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
        {"connection close", line_and_body("Connection", "close", "abc"),
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"},
        {"connection Close", line_and_body("Connection", "Close", "abc"),
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 3\r\n\r\nabc"},
        {"stored length", line_and_body("content-length", "3", "abc"),
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc"},
        {"http/1.0",
         [](HttpResponse2& r) {
             // A 1.0 response still gets a Content-Length, so the version changes the status line
             // only.
             r.version(vorn::HTTPVERSION_10).status(vorn::HTTPSTATUS_NOT_FOUND).reason("Not Found");
         },
         "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"no version", [](HttpResponse2& r) { r.version(vorn::HTTPVERSION_UNDEFINED); },
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"negative status",
         [](HttpResponse2& r) { r.status(static_cast<vorn::HttpStatus>(-2147483647 - 1)); },
         "HTTP/1.1 -2147483648 OK\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        HttpResponse2 r;
        c.setup(r);
        EXPECT_EQ(c.expected, serialized(r)) << c.name;
    }
}

TEST(HttpResponse2, SerializeRefusals) {
    struct Case {
        std::function<void(HttpResponse2&)> setup;
        const char* record;
    };
    // In the first case the reason is empty too, and the record names the status, so the status is
    // checked first. A reason with a line break is refused because it would add a header line of
    // its own to the output. The NUL case needs the explicit length, or the string would end after
    // "O".
    const std::vector<Case> cases = {
        {[](HttpResponse2& r) { r.status(vorn::HTTPSTATUS_UNDEFINED).reason(""); },
         "Cannot serialize HttpResponse2. Status has not been set."},
        {[](HttpResponse2& r) { r.reason(""); },
         "Cannot serialize HttpResponse2. Reason has not been set."},
        {[](HttpResponse2& r) { r.reason("OK\r\nSet-Cookie: x=1"); },
         "Cannot serialize HttpResponse2. Reason holds CR, LF or NUL."},
        {[](HttpResponse2& r) { r.reason(std::string("O\0K", 3)); },
         "Cannot serialize HttpResponse2. Reason holds CR, LF or NUL."},
    };
    for (const Case& c : cases) {
        HttpResponse2 r;
        c.setup(r);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        // The whole-response writer and both forms of the chunk writer apply the same checks. Each
        // logs one record, which gives the three expected below.
        serialized(r, -1);
        chunk(r, true, -1);
        chunk(r, false, -1);
        ASSERT_EQ(3u, log.lines().size());
        for (const std::string& line : log.lines()) EXPECT_EQ(c.record, line);
    }

    HttpResponse2 r = with_body("abc");
    // The stored length is 5 and the body has 3 bytes. serialize() refuses this and does not
    // choose between them, whereas hxqa_serialize corrects such a length and goes on.
    r.header().set("content-length", "5");
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    serialized(r, -1);
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(
        "Cannot serialize HttpResponse2. Content-Length does not equal given content size. "
        "Content-Length = 5, given content size = 3",
        log.lines()[0]);
}

TEST(HttpResponse2, SerializeChunkWritesUpperCaseChunks) {
    HttpResponse2 r = with_body("hello");
    r.header().set("Transfer-Encoding", "chunked");
    // The first call writes the head and the first chunk together. The Transfer-Encoding header is
    // the one set by the test.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
              chunk(r, true));

    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    r.set_content(letters.data(), letters.size());
    const std::string c = chunk(r, false);
    // 26 is 1A in hexadecimal, with an upper-case letter. The output has 2 + 2 + 26 + 2 = 32
    // bytes.
    EXPECT_EQ("1A\r\n" + letters + "\r\n", c);
    EXPECT_EQ(32u, c.size());

    r.clear_content();
    // Empty content gives the last chunk, which ends the body. A caller with nothing to send yet
    // must therefore not call the writer.
    EXPECT_EQ("0\r\n\r\n", chunk(r, false));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", chunk(r, true));

    r.status(static_cast<vorn::HttpStatus>(-5));
    // This writer prints the status as an unsigned 32-bit number, so -5 becomes 2^32 - 5 =
    // 4294967291. serialize() prints the sign.
    EXPECT_EQ("HTTP/1.1 4294967291 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
              chunk(r, true));
}

TEST(HttpResponse2, HxqaSerializeChoosesAndWritesTheFraming) {
    struct Case {
        const char* name;
        std::function<void(HttpResponse2&)> setup;
        HxqaCall call;
        std::string expected;
        // The framing and length handed back, which the caller needs for the rest of the body.
        // They start from the values in call.
        vorn::HttpTransferEncoding te_out;
        uint64_t length_out;
    };
    const auto body_abc = line_and_body("", "", "abc");
    // Undefined framing becomes a length for a complete body and chunked for an incomplete one.
    // The final "0" chunk is written only when the body is complete; with nothing to send yet only
    // the head goes out. The version argument is what the status line shows, but the response's
    // own version 1.0 makes the connection close. In these cases a line the writer adds stands
    // before a line stored with set(), as Connection does before the stored length of 3.
    const std::vector<Case> cases = {
        {"new response", [](HttpResponse2&) {}, HxqaCall(),
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"incomplete goes chunked", body_abc, HxqaCall().size(3).incomplete(),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
         "keep-alive\r\n\r\n3\r\nabc\r\n",
         vorn::HTTPTRANSFERENCODING_CHUNK, ALL_BITS},
        {"chunked and complete", body_abc,
         HxqaCall().size(3).framing(vorn::HTTPTRANSFERENCODING_CHUNK),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
         "keep-alive\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_CHUNK, ALL_BITS},
        {"chunked, empty and complete", [](HttpResponse2&) {},
         HxqaCall().framing(vorn::HTTPTRANSFERENCODING_CHUNK),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_CHUNK, ALL_BITS},
        {"version argument", [](HttpResponse2&) {}, HxqaCall().at(vorn::HTTPVERSION_10),
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"own version 1.0 closes", [](HttpResponse2& r) { r.version(vorn::HTTPVERSION_10); },
         HxqaCall(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"close asked", [](HttpResponse2&) {}, HxqaCall().closing(),
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"empty reason", [](HttpResponse2& r) { r.reason(""); }, HxqaCall(),
         "HTTP/1.1 200 UNKNOWN\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"stored keep-alive in another case",
         [](HttpResponse2& r) { r.header().set("Connection", "Keep-Alive"); }, HxqaCall(),
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"forbidden body with a stored length of 0",
         [](HttpResponse2& r) {
             // For a forbidden body "xyz" is not written, and te and the length of 77 come back as
             // they went in. A stored length of 0 is kept without a repair; a stored 10 is
             // removed, as the next test shows.
             r.status(vorn::HTTPSTATUS_NO_CONTENT).reason("No Content");
             r.header().set("Content-Length", "0");
             r.set_content("xyz", 3);
         },
         HxqaCall().forbid().length(77),
         "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_UNDEFINED, 77},
        {"announced length, body still coming",
         [](HttpResponse2& r) {
             // The head announces 10 while 4 bytes are at hand. That is no contradiction as long
             // as the body is incomplete, so the length stays and the remaining 6 bytes can follow
             // without framing.
             r.header().set_content_length(10);
             r.set_content("abcd", 4);
         },
         HxqaCall().size(4).incomplete().framing(vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH),
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\nabcd",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 10},
        {"stored length taken", line_and_body("Content-Length", "3", "abc"), HxqaCall().size(3),
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 3},
        {"until close", body_abc,
         HxqaCall().size(3).incomplete().framing(vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH),
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc",
         vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH, ALL_BITS},
        {"nothing yet, not complete", [](HttpResponse2&) {}, HxqaCall().incomplete(),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_CHUNK, ALL_BITS},
    };
    // A copy of the case, because hxqa() writes the chosen framing into its call and the table is
    // const.
    for (Case c : cases) {
        HttpResponse2 r;
        c.setup(r);
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        EXPECT_EQ(c.expected, hxqa(r, c.call)) << c.name;
        EXPECT_EQ(c.te_out, c.call.te) << c.name;
        EXPECT_EQ(c.length_out, c.call.content_length) << c.name;
        // No record at WARN level means that none of these headers needed a repair, which sets
        // them apart from the cases in the next test.
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
}

TEST(HttpResponse2, HxqaSerializeRepairsContradictionsOnACopy) {
    struct Case {
        const char* name;
        std::function<void(HttpResponse2&)> setup;
        HxqaCall call;
        // The number that the log record must carry. It shows which repair took place, and two
        // repairs with the same output would be told apart by it. It is part of the expected text,
        // so a changed number in the record fails the case.
        int line;
        std::string expected;
        vorn::HttpTransferEncoding te_out;
        uint64_t length_out;
    };
    // The framing asked for wins over stored headers that contradict it. One exception is "until
    // close" with a stored length: if the body is complete, the writer changes to length framing
    // and keeps the connection open; if it is incomplete, it drops the length and closes. With
    // undefined framing a stored length that is no number or differs from the content is replaced
    // by the real size.
    const std::vector<Case> cases = {
        {"forbidden body with a stored length",
         [](HttpResponse2& r) {
             r.status(vorn::HTTPSTATUS_NOT_MODIFIED).reason("Not Modified");
             r.header().set("Content-Length", "10");
         },
         HxqaCall().forbid(), 250, "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_UNDEFINED, 0},
        {"chunked spelt in another case",
         [](HttpResponse2& r) {
             // The value is replaced where it stands, so the line keeps its place between X-A and
             // X-B. The added Connection line comes after the stored ones here.
             r.header().set("X-A", "1").set("Transfer-Encoding", "Chunked").set("X-B", "2");
             r.set_content("abc", 3);
         },
         HxqaCall().size(3).framing(vorn::HTTPTRANSFERENCODING_CHUNK), 272,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\nConnection: "
         "keep-alive\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_CHUNK, ALL_BITS},
        {"connection names another header",
         [](HttpResponse2& r) {
             // A header named in Connection concerns this connection only, so X-Drop is removed
             // along with its name in the list, and X-Keep remains.
             r.header()
                 .set("Connection", "keep-alive, X-Drop")
                 .set("X-Drop", "1")
                 .set("X-Keep", "2");
         },
         HxqaCall(), 398,
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nX-Keep: 2\r\nContent-Length: 0\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"close wanted, keep-alive stored",
         [](HttpResponse2& r) { r.header().set("Connection", "keep-alive"); }, HxqaCall().closing(),
         412, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"stored length is no number",
         [](HttpResponse2& r) { r.header().set("Content-Length", "abc"); }, HxqaCall(), 360,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 0},
        {"stored length differs from the content", line_and_body("Content-Length", "9", "abc"),
         HxqaCall().size(3), 360,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 3},
        {"transfer-encoding with undefined framing, incomplete",
         [](HttpResponse2& r) { r.header().set("Transfer-Encoding", "gzip"); },
         HxqaCall().incomplete(), 351,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_CHUNK, ALL_BITS},
        {"length framing with a transfer-encoding",
         [](HttpResponse2& r) {
             // Only one framing may be announced. With length framing asked for, the stored
             // Transfer-Encoding goes and the body is written without chunks.
             r.header().set("Transfer-Encoding", "chunked");
             r.header().set_content_length(3);
             r.set_content("abc", 3);
         },
         HxqaCall().size(3).framing(vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH), 290,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 3},
        {"length framing, complete with another size",
         [](HttpResponse2& r) {
             // The body is complete with 3 bytes, so a reader told to expect 10 would wait for 7
             // that never come. The length is corrected to 3, both in the header and in the value
             // handed back.
             r.header().set_content_length(10);
             r.set_content("abc", 3);
         },
         HxqaCall().size(3).framing(vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH), 297,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 3},
        {"chunked framing with a stored length",
         [](HttpResponse2& r) { r.header().set("Content-Length", "3"); },
         HxqaCall().incomplete().framing(vorn::HTTPTRANSFERENCODING_CHUNK), 262,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
         vorn::HTTPTRANSFERENCODING_CHUNK, ALL_BITS},
        {"until close with a stored length, complete", line_and_body("Content-Length", "3", "abc"),
         HxqaCall().size(3).framing(vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH), 336,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc",
         vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 3},
        {"until close with a stored length, incomplete", line_and_body("Content-Length", "3", "ab"),
         HxqaCall().size(2).incomplete().framing(vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH), 336,
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nab",
         vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH, ALL_BITS},
    };
    for (Case c : cases) {
        HttpResponse2 r;
        c.setup(r);
        // Counted before the call to show that the repair does not remove or add lines in the
        // caller's response.
        const size_t header_lines = r.header().count();
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        EXPECT_EQ(c.expected, hxqa(r, c.call)) << c.name;
        EXPECT_EQ(c.te_out, c.call.te) << c.name;
        EXPECT_EQ(c.length_out, c.call.content_length) << c.name;
        // One call gives one record, even where the repair changes more than one header.
        ASSERT_EQ(1u, log.lines().size()) << c.name;
        // The blank at the end keeps a shorter number from matching a longer one: "25 " is not the
        // start of "250 ". The rest of the record is checked in the next test.
        const std::string prefix =
            "PERFORMANCE - fixing header serialization. line: " + std::to_string(c.line) + " ";
        EXPECT_EQ(prefix, log.lines()[0].substr(0, prefix.size())) << c.name;
        EXPECT_EQ(header_lines, r.header().count()) << c.name;  // the response is untouched
    }
}

TEST(HttpResponse2, HxqaSerializeRepairRecord) {
    HttpResponse2 r;
    r.header().set("Content-Length", "10");
    HxqaCall c;
    c.forbidden = true;
    c.content_length = 5;
    c.content_size = 2;
    // At WARN a repair gives one record, as in the test before. At RAW a second one follows with
    // the stored headers, so both the logger and the capture have to be set to RAW.
    vorn::Logger::log_level(vorn::VORN_LOG_RAW);
    qv_test::LogCapture log(vorn::VORN_LOG_RAW);
    hxqa(r, c);
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_EQ(
        "PERFORMANCE - fixing header serialization. line: 250 hdr_encoding: unknown hdr_length: 0 "
        "encoding: unknown len: 5 size: 2 headers:",
        log.lines()[0]);
    // Shows the header as it was stored, with the 10 that the repair takes out.
    EXPECT_EQ("Content-Length: 10\n", log.lines()[1]);
}

TEST(HttpResponse2, HxqaSerializeStatusOutsideTheProtocol) {
    struct Case {
        int status;
        const char* written;
        bool record;
    };
    // 100 and 599 are the ends of the accepted range and pass unchanged. Values outside it are
    // written as 599 with an ERROR record, so the status line has three digits in each case;
    // serialize() prints such a status as it is.
    const Case cases[] = {{42, "599", true},
                          {600, "599", true},
                          {-1, "599", true},
                          {599, "599", false},
                          {100, "100", false}};
    for (const Case& c : cases) {
        HttpResponse2 r;
        r.status(static_cast<vorn::HttpStatus>(c.status)).reason("X");
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        HxqaCall call;
        // 16 bytes cover the status line: 9 for "HTTP/1.1 ", 3 for the status and 4 for " X" with
        // its CR LF.
        EXPECT_EQ(std::string("HTTP/1.1 ") + c.written + " X\r\n", hxqa(r, call).substr(0, 16))
            << c.status;
        if (c.record) {
            ASSERT_EQ(1u, log.lines().size());
            EXPECT_EQ("serializing response, bad status: " + std::to_string(c.status) +
                          " coverting to 599",
                      log.lines()[0]);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }

    HttpResponse2 r;
    // A line break in the reason would start a header line of its own. Here the reason is replaced
    // by UNKNOWN and one record is logged, where serialize() refuses the response.
    r.reason("A\r\nB: c");
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    HxqaCall call;
    EXPECT_EQ("HTTP/1.1 200 UNKNOWN\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
              hxqa(r, call));
    EXPECT_EQ(1u, log.lines().size());
}

// Every writer stays within approx_serialize_size() whatever it has to add:
// the longest status, 20-digit lengths, both added lines, chunk framing.
TEST(HttpResponse2, WritersStayWithinTheReportedSize) {
    // Most combinations below are contradictory on purpose and would fill the log with repair
    // records.
    qv_test::LogCapture quiet(vorn::VORN_LOG_NONE);
    // Headers that force the writers to add, replace or remove lines: none, a wrong length, an
    // unknown coding, an odd Connection with an empty length, and the typed setters with a
    // 19-digit length.
    const std::vector<std::function<void(HttpResponse2&)>> headers = {
        [](HttpResponse2&) {},
        [](HttpResponse2& r) { r.header().set("Content-Length", "1"); },
        [](HttpResponse2& r) { r.header().set("Transfer-Encoding", "x"); },
        [](HttpResponse2& r) { r.header().set("Connection", "k").set("Content-Length", ""); },
        [](HttpResponse2& r) {
            r.header()
                .set_content_length(ALL_BITS / 2)
                .set_connection_type(vorn::HTTPCONNECTIONTYPE_KEEP_ALIVE);
        },
    };
    // These sizes are only claimed in the call; the real body has 0 or 1 byte. Large values make
    // the writer print long lengths without needing a body of that size.
    const uint64_t sizes[] = {0, 1, ALL_BITS / 2, ALL_BITS};
    const vorn::HttpTransferEncoding framings[] = {
        vorn::HTTPTRANSFERENCODING_UNDEFINED, vorn::HTTPTRANSFERENCODING_NO_CONTENT_LENGTH,
        vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, vorn::HTTPTRANSFERENCODING_CHUNK};
    for (const auto& setup : headers) {
        for (const char* reason : {"", "R"}) {
            for (const char* body : {"", "x"}) {
                HttpResponse2 r;
                setup(r);
                // -2147483648 is the longest status text, with 11 characters.
                r.reason(reason).status(static_cast<vorn::HttpStatus>(-2147483647 - 1));
                r.set_content(body, std::strlen(body));
                // Made after the setup is finished, since the reported size depends on the reason,
                // headers and body.
                Dest whole(r), chunked(r);
                size_t n = 0;
                // Some combinations are refused, for instance an empty reason or a stored length
                // that differs from the body. Only output that was really written can be checked
                // against the size.
                if (r.serialize(whole.data(), &n) == 0) whole.text(n);
                if (r.serialize_chunk(chunked.data(), &n, true) == 0) chunked.text(n);
                for (uint64_t size : sizes)
                    for (vorn::HttpTransferEncoding te : framings)
                        for (int flags = 0; flags < 8; ++flags) {
                            // The three low bits of flags switch the three booleans, so 0 to 7
                            // covers each combination. With 20 responses, 4 sizes and 4 framings
                            // that makes 2560 calls, each checked for its NUL and guard inside
                            // hxqa().
                            HxqaCall c;
                            c.content_size = size;
                            c.forbidden = flags & 1;
                            c.close = flags & 2;
                            c.complete = flags & 4;
                            c.te = te;
                            hxqa(r, c);
                        }
            }
        }
    }
}

TEST(HttpResponse2, Printer) {
    HttpResponse2 r;
    r.version(vorn::HTTPVERSION_UNDEFINED).status(vorn::HTTPSTATUS_NOT_FOUND).reason("Not Found");
    r.header().set("X-A", "1");
    r.set_content("hi", 2);
    std::ostringstream expected_dump;
    // The expected dump comes from hex_dump itself, so this test fixes the arguments and the place
    // of the dump, not its layout.
    expected_dump << vorn::hex_dump("hi", 2, 0, 0xFFFFFFFFu, "");
    std::ostringstream os;
    os << r;
    // An undefined version prints as "NO VERSION" here, though the writers send HTTP/1.1 for it.
    // Lines end in a plain LF, as this is output for people and not for the wire.
    EXPECT_EQ("NO VERSION 404 Not Found\nX-A: 1\n" + expected_dump.str(), os.str());
}

// The content appended to itself, and a streamed body's own bytes appended to
// it, read as if copied first (each append grows the body).
TEST(HttpResponse2, AppendOfItsOwnContent) {
    HttpResponse2 resp;
    std::string text(40, 'x');
    // A repeating alphabet, so bytes copied from a wrong place change the text; equal letters
    // would hide that.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    resp.append_content(text.data(), text.size());
    for (int round = 0; round < 6; ++round) {
        // The source is the body's own storage, which may move when the body grows. Six doublings
        // take the 40 bytes to 2560, so growth happens at several sizes.
        resp.append_content(resp.content(), resp.content_size());
        text += text;
    }
    EXPECT_EQ(text,
              std::string(reinterpret_cast<const char*>(resp.content()), resp.content_size()));
    vorn::HttpBody& body = resp.body();
    // The source starts inside the body and not at its beginning: the 8 bytes from index 4 are
    // "efghijkl", and they must arrive unchanged at the end.
    body.append(&body[4], 8);
    EXPECT_EQ(text + text.substr(4, 8), std::string(body.c_str(), body.size()));
}
