// HTTP request: defaults, copies and reset, the query map written back into
// the URL, both writers (exact bytes, refusals, the framing fixes of the
// client fast path, never a byte past the reported size) and the log
// printer with its censoring.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/text/vorn_HexDump.h"

using vorn::HttpRequest2;

namespace {

// Bytes placed after the reported size and filled with 'Z', so that a writer running over the end
// changes them instead of foreign memory, up to this many bytes.
constexpr size_t GUARD = 32;

// Writes with serialize into a buffer of exactly approx_serialize_size()
// bytes followed by a guard; "" on failure.
std::string write(const HttpRequest2& r, bool for_proxy, int* rc_out = nullptr) {
    const size_t cap = r.approx_serialize_size();
    std::vector<char> buf(cap + GUARD, 'Z');
    // A value no failure should leave behind: the zero expected after a refusal must have been
    // stored by serialize itself.
    size_t n = 999;
    const int rc = r.serialize(buf.data(), &n, for_proxy);
    if (rc_out != nullptr) *rc_out = rc;
    // Checked before the result is looked at, so a refused request is held to the same bound as a
    // written one.
    for (size_t i = cap; i < buf.size(); ++i)
        EXPECT_EQ('Z', buf[i]) << "written past the reported size";
    if (rc != 0) {
        EXPECT_EQ(0u, n);
        return "";
    }
    // Strictly less, because the closing NUL is not counted in n but must still fit within the
    // reported size.
    EXPECT_LT(n, cap);
    EXPECT_EQ('\0', buf[n]);
    return std::string(buf.data(), n);
}

struct Fast {
    int rc;
    std::string bytes;
    uint64_t content;
};

// Takes the request by non-const reference because the fast path changes its headers; callers that
// need the original pass a copy. The content count covers body bytes without chunk framing: hello
// sent as a chunk counts 5.
Fast write_fast(HttpRequest2& r, bool complete) {
    const size_t cap = r.approx_serialize_size();
    std::vector<char> buf(cap + GUARD, 'Z');
    size_t n = 999;
    uint64_t content = 999;
    const int rc = r.hxqa_serialize(buf.data(), &n, &content, complete);
    for (size_t i = cap; i < buf.size(); ++i)
        EXPECT_EQ('Z', buf[i]) << "written past the reported size";
    // A refusal must reset both counts, which start at 999 to make a missing store visible.
    if (rc != 0) {
        EXPECT_EQ(0u, n);
        EXPECT_EQ(0u, content);
        return {rc, "", content};
    }
    EXPECT_LT(n, cap);
    EXPECT_EQ('\0', buf[n]);
    return {rc, std::string(buf.data(), n), content};
}

// Goes through the constructor that takes URL text, so the scheme is whatever the text says:
// to("/p") has none, unlike a default-constructed request.
HttpRequest2 to(const char* url, vorn::HttpMethod m = vorn::HTTPMETHOD_GET) {
    HttpRequest2 r{std::string(url)};
    r.method(m);
    return r;
}

std::string printed(const vorn::HttpRequestPrinter& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

}  // namespace

TEST(HttpRequest2, DefaultsAndClear) {
    HttpRequest2 r;
    EXPECT_EQ(vorn::HTTPMETHOD_GET, r.method());
    EXPECT_EQ(vorn::HTTPVERSION_11, r.version());
    EXPECT_EQ("http", r.url().protocol());
    EXPECT_EQ("/", r.url().path());
    EXPECT_EQ(8192u, r.max_header_len());
    EXPECT_EQ(5u, r.connect_timeout());
    EXPECT_EQ(600u, r.request_timeout());
    EXPECT_EQ(1u, r.retry_count());
    EXPECT_EQ('\0', r.query_value_delim());
    EXPECT_FALSE(r.header_deserialized() || r.get_expect_continue() || r.compression());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_UNDEFINED, r.body().status());

    EXPECT_EQ("", HttpRequest2(std::string("//h/x")).url().protocol());  // URL text alone decides

    // Each setting is moved off its default first, so that the checks after clear cannot pass
    // merely because nothing had changed.
    r.method(vorn::HTTPMETHOD_PUT)
        .version(vorn::HTTPVERSION_10)
        .proxy("p:1")
        .retry_count(3)
        .max_header_len(9);
    r.url().reset("https://h/a?b=1");
    r.header().set("X", "1");
    r.append_content("abc", 3);
    r.body().status(vorn::HTTPCONTENTSTATUS_COMPLETE);
    r.query_map().set("c", "2");
    r.principal().basic_auth("u");
    // The result differs from a new request in two ways: the URL loses its "http" scheme, and the
    // body keeps its status although its content is gone.
    r.clear();
    EXPECT_EQ(vorn::HTTPMETHOD_GET, r.method());
    EXPECT_EQ(vorn::HTTPVERSION_11, r.version());
    EXPECT_EQ("", r.proxy());
    EXPECT_EQ("", r.url().protocol());  // not "http" after clear
    EXPECT_EQ("/", r.url().to_string());
    EXPECT_EQ(0u, r.header().count());
    EXPECT_EQ(0u, r.content_size());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, r.body().status());
    EXPECT_EQ("", r.principal().user());
    EXPECT_EQ(1u, r.retry_count());
    EXPECT_EQ(8192u, r.max_header_len());
    EXPECT_TRUE(r.query_map().empty());
}

TEST(HttpRequest2, CopyIsDeepAndItsPrincipalReadsItsOwnHeader) {
    HttpRequest2 a = to("http://h/p?x=1", vorn::HTTPMETHOD_POST);
    a.header().set("x-tarn-usertype", "CLIENT").set("x-tarn-username", "alice");
    a.set_content("body", 4);
    // One copy is constructed and the other assigned over an existing request, since each route
    // has to bind the principal to the header of its own request.
    HttpRequest2 b(a);
    HttpRequest2 c;
    c = a;
    EXPECT_EQ(write(a, false), write(b, false));
    EXPECT_EQ(write(a, false), write(c, false));
    for (HttpRequest2* r : {&b, &c}) {
        // The user type copied from the original is CLIENT, so the ticket puts the username into
        // client(). A principal still bound to the original's header would read alice here.
        r->header().set("x-tarn-username", "bob");
        r->principal().ticket_from_header();
        EXPECT_EQ("bob", r->principal().client());
    }
    // The original still reads alice, so neither copy wrote into its header block.
    a.principal().ticket_from_header();
    EXPECT_EQ("alice", a.principal().client());
}

TEST(HttpRequest2, SerializeWritesCompleteRequests) {
    struct Case {
        const char* name;
        HttpRequest2 req;
        bool proxy;
        const char* bytes;
    };
    // A default request already has the scheme http, the path / and the method GET, so a host is
    // enough to make it complete.
    HttpRequest2 host_only;
    host_only.url().host("example.com");
    // Derived from the request above with its host taken away again: HTTP/1.0 is written without a
    // Host line where HTTP/1.1 would be refused.
    HttpRequest2 http10 = host_only;
    http10.version(vorn::HTTPVERSION_10).url().host("").path("/a");
    // Used for both forms. The direct form starts with the path, the proxy form with scheme, host
    // and port; both keep the query and the fragment, and the port also appears in the Host line.
    HttpRequest2 query = to("http://h:8080/p/q?a=1&b=2#frag");
    query.header().set("Accept", "*/*");
    HttpRequest2 post = to("http://h/submit", vorn::HTTPMETHOD_POST);
    post.header().set("Content-Type", "application/json");
    post.set_content("{\"a\":1}", 7);
    // A POST with a query but no content: the query leaves the request line and becomes the body,
    // so x=1&y=2 gives a Content-Length of 7.
    HttpRequest2 form = to("http://h/form?x=1&y=2", vorn::HTTPMETHOD_POST);
    HttpRequest2 given = to("/only/path", vorn::HTTPMETHOD_PUT);
    // Headers the caller gave are kept as spelled and not added a second time; the lower-case name
    // still counts as the length, and it agrees with the two bytes of content.
    given.header().set("Host", "given").set("content-length", "2");
    given.set_content("ok", 2);
    HttpRequest2 no_scheme;
    no_scheme.url().clear();
    no_scheme.url().host("h").path("/x");

    const Case cases[] = {
        {"host only", host_only, false,
         "GET / HTTP/1.1\r\nHost: example.com\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.0 needs no host", http10, false, "GET /a HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
        {"query and fragment", query, false,
         "GET /p/q?a=1&b=2#frag HTTP/1.1\r\nAccept: */*\r\nHost: h:8080\r\nContent-Length: "
         "0\r\n\r\n"},
        {"post with body", post, false,
         "POST /submit HTTP/1.1\r\nContent-Type: application/json\r\nHost: h\r\nContent-Length: "
         "7\r\n\r\n"
         "{\"a\":1}"},
        {"form post sends the query as body", form, false,
         "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\nx=1&y=2"},
        {"host and length given", given, false,
         "PUT /only/path HTTP/1.1\r\nHost: given\r\ncontent-length: 2\r\n\r\nok"},
        {"proxy form", query, true,
         "GET http://h:8080/p/q?a=1&b=2#frag HTTP/1.1\r\nAccept: */*\r\nHost: "
         "h:8080\r\nContent-Length: 0\r\n\r\n"},
        {"proxy form without scheme", no_scheme, true,
         "GET http://h/x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        const size_t headers_before = c.req.header().count();
        EXPECT_EQ(c.bytes, write(c.req, c.proxy)) << c.name;
        EXPECT_EQ(headers_before, c.req.header().count())
            << c.name;  // serialize never adds headers
    }
}

TEST(HttpRequest2, WritersRefuseWhatCannotBeSent) {
    struct Case {
        const char* name;
        HttpRequest2 req;
        bool proxy;
        const char* error;
    };
    HttpRequest2 no_method = to("http://h/");
    no_method.method(vorn::HTTPMETHOD_UNDEFINED);
    // The plain writer compares the announced length with the content and refuses 10 against 4.
    // The fast path adjusts the header instead, so this request is not among its refusals below.
    HttpRequest2 mismatch = to("http://h/", vorn::HTTPMETHOD_POST);
    mismatch.header().set("Content-Length", "10");
    mismatch.set_content("abcd", 4);
    // Written as it stands, the CR LF would end the line and turn the rest of the host into a
    // header of its own.
    HttpRequest2 cr_host = to("http://h/");
    cr_host.url().host("h\r\nX-Injected: 1");
    HttpRequest2 lf_fragment = to("http://h/");
    lf_fragment.url().fragment("a\nb");
    // The escape %00 becomes a real NUL when the URL is parsed, so the check has to look at the
    // decoded host and not at the original text.
    HttpRequest2 nul_host = to("/");
    nul_host.url().reset("http://a%00b/");

    const Case cases[] = {
        {"no method", no_method, false, "Cannot serialize HttpRequest2. Method has not been set."},
        {"no host", HttpRequest2(), false, "Cannot serialize HttpRequest2. No host info provided."},
        {"proxy without full url", to("/p"), true,
         "Cannot serialize HttpRequest2 for proxy. Full url not given"},
        {"length mismatch", mismatch, false,
         "Cannot serialize HttpRequest2. Content-Length does not equal given content size. "
         "Content-Length = 10, "
         "given content size = 4"},
        {"CR LF in host", cr_host, false,
         "Cannot serialize HttpRequest2. CR, LF or NUL in the URL."},
        {"LF in fragment", lf_fragment, false,
         "Cannot serialize HttpRequest2. CR, LF or NUL in the URL."},
        {"decoded NUL in host", nul_host, false,
         "Cannot serialize HttpRequest2. CR, LF or NUL in the URL."},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of one line holds for this case alone.
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        int rc = 0;
        write(c.req, c.proxy, &rc);
        EXPECT_EQ(-1, rc) << c.name;
        ASSERT_EQ(1u, log.lines().size()) << c.name;
        EXPECT_EQ(c.error, log.lines()[0]) << c.name;
    }

    // The fast path refuses the same faults (a proxy setting needs a full URL).
    HttpRequest2 to_proxy = to("/p");
    // The fast path takes no proxy argument: a proxy set on the request selects the full-URL form,
    // which a bare path cannot supply.
    to_proxy.proxy("proxy:3128");
    // Paired by index with the messages that follow, so the two arrays must keep the same order.
    HttpRequest2 fast_cases[] = {no_method, HttpRequest2(), to_proxy, cr_host};
    const char* fast_errors[] = {"Cannot serialize HttpRequest2. Method has not been set.",
                                 "Cannot serialize HttpRequest2. No host info provided.",
                                 "Cannot serialize HttpRequest2 for proxy. Full url not given",
                                 "Cannot serialize HttpRequest2. CR, LF or NUL in the URL."};
    for (size_t i = 0; i < 4; ++i) {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(-1, write_fast(fast_cases[i], true).rc) << fast_errors[i];
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ(fast_errors[i], log.lines()[0]);
    }
}

TEST(HttpRequest2, FastPathChoosesFramingAndConnection) {
    struct Case {
        const char* name;
        HttpRequest2 req;
        bool complete;
        const char* bytes;
        uint64_t content;
    };
    HttpRequest2 plain = to("http://h/up", vorn::HTTPMETHOD_POST);
    plain.set_content("hello", 5);
    // Both framings are asked for at once. Chunked wins and the Content-Length is dropped, as a
    // message must not carry the two together.
    HttpRequest2 chunked = plain;
    chunked.header().set("Content-Length", "5").set_chunked();
    HttpRequest2 chunked_empty = to("http://h/up", vorn::HTTPMETHOD_POST);
    chunked_empty.header().set_chunked();
    HttpRequest2 http10 = to("/old");
    http10.version(vorn::HTTPVERSION_10);
    // Compression asks for a gzip answer through Accept-Encoding, and a close chosen by the caller
    // is not replaced by keep-alive.
    HttpRequest2 proxied = to("http://h/p?q=1#f");
    proxied.proxy("proxy:3128").compression(true);
    proxied.header().set_connection_close();
    // The call says the body is not complete, so the announced 3 stays although no byte is there
    // yet; the rest may follow later.
    HttpRequest2 empty_incomplete = to("http://h/up", vorn::HTTPMETHOD_POST);
    empty_incomplete.header().set_content_length(3);

    // A chunked body is written as its size, the data and a CR LF each. The closing chunk 0
    // follows just when the body is complete, since it would tell the receiver that nothing more
    // comes.
    const Case cases[] = {
        {"length of the body", plain, false,
         "POST /up HTTP/1.1\r\nContent-Length: 5\r\nConnection: keep-alive\r\nHost: h\r\n\r\nhello",
         5},
        {"one chunk and the last", chunked, true,
         "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\nHost: "
         "h\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         5},
        {"one chunk, more to come", chunked, false,
         "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\nHost: "
         "h\r\n\r\n5\r\nhello\r\n",
         5},
        {"empty complete chunked body", chunked_empty, true,
         "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\nHost: "
         "h\r\n\r\n0\r\n\r\n",
         0},
        {"HTTP/1.0 closes, no host", http10, true,
         "GET /old HTTP/1.0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0},
        {"proxy, close, gzip", proxied, true,
         "GET http://h/p?q=1#f HTTP/1.1\r\nContent-Length: 0\r\nConnection: "
         "close\r\nAccept-Encoding: gzip\r\n"
         "Host: h\r\n\r\n",
         0},
        {"announced length, nothing yet", empty_incomplete, false,
         "POST /up HTTP/1.1\r\nContent-Length: 3\r\nConnection: keep-alive\r\nHost: h\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        // A copy, because the writer stores its framing and connection choices in the request and
        // the table is const.
        HttpRequest2 r = c.req;
        const Fast f = write_fast(r, c.complete);
        EXPECT_EQ(0, f.rc) << c.name;
        EXPECT_EQ(c.bytes, f.bytes) << c.name;
        EXPECT_EQ(c.content, f.content) << c.name;
    }

    // The fixes stay in the request; a second call writes the same head.
    HttpRequest2 r = chunked;
    const std::string first = write_fast(r, true).bytes;
    EXPECT_EQ("chunked", r.header().get<std::string>("transfer-encoding"));
    EXPECT_FALSE(r.header().exists("content-length"));
    EXPECT_EQ(vorn::HTTPCONNECTIONTYPE_KEEP_ALIVE, r.header().get_connection_type());
    EXPECT_EQ(first, write_fast(r, true).bytes);

    // With HTTP/1.0 the choice is stored as close, together with framing by length.
    HttpRequest2 old = http10;
    write_fast(old, true);
    EXPECT_EQ(vorn::HTTPCONNECTIONTYPE_CLOSE, old.header().get_connection_type());
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, old.header().get_transfer_encoding());
}

TEST(HttpRequest2, FastPathAnnouncedLengthAndBody) {
    HttpRequest2 r = to("http://h/up", vorn::HTTPMETHOD_POST);
    r.header().set_content_length(10);
    r.set_content("abcd", 4);
    // Each call gets its own copy, since a complete write replaces the announced 10 in the header
    // and would spoil the other case.
    HttpRequest2 more = r;
    Fast f = write_fast(more, false);
    EXPECT_EQ(
        "POST /up HTTP/1.1\r\nContent-Length: 10\r\nConnection: keep-alive\r\nHost: h\r\n\r\nabcd",
        f.bytes);
    EXPECT_EQ(4u, f.content);
    HttpRequest2 done = r;
    // Now the body is declared complete, so 4 bytes are all there will be and the announced 10 is
    // lowered to 4, in the output and in the request.
    f = write_fast(done, true);
    EXPECT_EQ(
        "POST /up HTTP/1.1\r\nContent-Length: 4\r\nConnection: keep-alive\r\nHost: h\r\n\r\nabcd",
        f.bytes);
    EXPECT_EQ(4u, done.header().get_content_length());

    // Here the body already exceeds the announced length. Even while incomplete, the header is
    // raised from 2 to 4, and a warning names both numbers.
    HttpRequest2 over = to("http://h/up", vorn::HTTPMETHOD_POST);
    over.header().set_content_length(2);
    over.set_content("abcd", 4);
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    f = write_fast(over, false);
    EXPECT_EQ(
        "POST /up HTTP/1.1\r\nContent-Length: 4\r\nConnection: keep-alive\r\nHost: h\r\n\r\nabcd",
        f.bytes);
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("request http://h/up body size: 4 exceeds Content-Length: 2", log.lines()[0]);
}

TEST(HttpRequest2, FastPathExpectContinue) {
    HttpRequest2 r = to("http://h/up", vorn::HTTPMETHOD_PUT);
    // With an expectation the head goes out alone: it announces 4 bytes, but none are written and
    // the content count is 0, because the body waits for the server's answer.
    r.set_expect_continue(true).set_content("data", 4);
    Fast f = write_fast(r, true);
    EXPECT_EQ(
        "PUT /up HTTP/1.1\r\nContent-Length: 4\r\nConnection: keep-alive\r\nExpect: "
        "100-continue\r\nHost: h\r\n\r\n",
        f.bytes);
    EXPECT_EQ(0u, f.content);
    EXPECT_TRUE(r.get_expect_continue());

    struct Case {
        const char* name;
        HttpRequest2 req;
        const char* bytes;
        const char* warning;
    };
    // Both the flag and an explicit header are set. Without a body there is nothing to wait for,
    // so both are withdrawn.
    HttpRequest2 empty = to("http://h/up", vorn::HTTPMETHOD_PUT);
    empty.set_expect_continue(true).header().set("Expect", "100-continue");
    // This copy comes from a request that was already written, so its headers hold keep-alive and
    // the Expect line. They are cleared to let the writer choose again for HTTP/1.0, while the
    // body and the expectation flag remain.
    HttpRequest2 http10 = r;
    http10.version(vorn::HTTPVERSION_10).header().clear();
    const Case cases[] = {
        {"no content", empty,
         "PUT /up HTTP/1.1\r\nContent-Length: 0\r\nConnection: keep-alive\r\nHost: h\r\n\r\n",
         "Expect header unset for no content http://h/up"},
        {"HTTP/1.0", http10,
         "PUT /up HTTP/1.0\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndata",
         "Expect header unset for HTTP/1.0 url: http://h/up"},
    };
    for (const Case& c : cases) {
        HttpRequest2 req = c.req;
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        EXPECT_EQ(c.bytes, write_fast(req, true).bytes) << c.name;
        // The flag itself is dropped, not just the header line, so the caller can tell that the
        // body has gone out without waiting.
        EXPECT_FALSE(req.get_expect_continue()) << c.name;
        ASSERT_EQ(1u, log.lines().size()) << c.name;
        EXPECT_EQ(c.warning, log.lines()[0]) << c.name;
    }
}

TEST(HttpRequest2, ChangedQueryMapIsWrittenBack) {
    HttpRequest2 r = to("http://h/s?a=1&b=x%20y");
    // The first access parses the query into the map, and the state then says that map and URL
    // agree.
    EXPECT_EQ("x y", r.query_map().get("B", ""));
    EXPECT_EQ(vorn::HttpQueryMap::QUERY_MAP_INITIALIZED, r.query_map().state());
    r.url().query("a=2");  // parsed once: the map keeps what it read
    EXPECT_EQ("1", r.query_map().get("a", ""));

    HttpRequest2 s = to("http://h/s?a=1");
    // Setting a parameter marks the map dirty, which is what makes the writer rebuild the query
    // from it.
    s.query_map().set("a", "2");
    // The change must reach the output through a const request too. Afterwards the URL holds a=2
    // and the state is back to initialized.
    const HttpRequest2& view = s;
    EXPECT_EQ("GET /s?a=2 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", write(view, false));
    EXPECT_EQ("a=2", s.url().query());
    EXPECT_EQ(vorn::HttpQueryMap::QUERY_MAP_INITIALIZED, s.query_map().state());

    // A form body joins the parameters of the query.
    HttpRequest2 f = to("http://h/f?a=1", vorn::HTTPMETHOD_POST);
    // The body is added to the parsed query, not put in its place: a holds 1 from the URL and then
    // 3 from the body.
    f.set_content("b=2&a=3", 7);
    f.process_body_into_query_map();
    EXPECT_EQ("2", f.query_map().get("b", ""));
    const auto a = f.query_map().find("a");
    // Stops the test here if the name is absent, since the next check dereferences the iterator.
    ASSERT_NE(f.query_map().end(), a);
    EXPECT_EQ((std::vector<std::string>{"1", "3"}), a->second);
}

TEST(HttpRequest2, SizeCoversTheLongestAdditions) {
    // Every line the fast path may add, at its longest, with an empty block,
    // a 20-digit announced length and the chunk framing.
    HttpRequest2 r = to("http://h/");
    // The largest 64-bit value, for the longest possible length line. The write below is marked
    // incomplete, as a complete one would replace it by the body's size, 0.
    r.header().set_content_length(18446744073709551615ull);
    r.set_expect_continue(false).compression(true);
    const Fast f = write_fast(r, false);
    EXPECT_EQ(
        "GET / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\nConnection: keep-alive\r\n"
        "Accept-Encoding: gzip\r\nHost: h\r\n\r\n",
        f.bytes);

    HttpRequest2 c = to("http://h/", vorn::HTTPMETHOD_OPTIONS);
    // The block starts with very short or empty values, so a size taken from the present text
    // alone would leave no room for longer ones written in their place.
    c.header().set("Transfer-Encoding", "x").set("Connection", "").set("Expect", "").set_chunked();
    c.compression(true);
    // Chunk sizes are written in hexadecimal, so 70000 becomes 11170 and the size line takes five
    // digits.
    std::string big(70000, 'b');
    c.set_content(big.data(), big.size());
    // The same request with its body held back, so the Expect line is covered as well. Just the
    // result is checked for both; the bound is tested by the guard inside write_fast.
    HttpRequest2 waiting = c;
    waiting.set_expect_continue(true);
    EXPECT_EQ(0, write_fast(c, true).rc);
    EXPECT_EQ(0, write_fast(waiting, true).rc);
}

TEST(HttpRequest2, PrinterCensorsCredentials) {
    HttpRequest2 r = to("http://h/p?a=1", vorn::HTTPMETHOD_POST);
    r.header()
        .set("x-tarnsig-abc", "0123456789")
        .set("Authorization", "Basic dXNlcjpwYXNz")
        .set("Proxy-Authorization", "Bearer tok")
        .set("Cookie", "session=secret")
        .set("Set-Cookie", "id=1")
        .set("Accept", "text/plain");
    // The printed URL must show this change as well, a=2 and not the a=1 it was built from.
    r.query_map().set("a", "2");
    // How much stays visible depends on the header: the signature keeps its first five characters,
    // the two authorization headers keep their scheme, and the cookies keep nothing. Other headers
    // print whole, and no newline follows the last one.
    EXPECT_EQ(
        "POST http://h/p?a=2 HTTP/1.1\nx-tarnsig-abc: 01234...\nAuthorization: Basic ...\n"
        "Proxy-Authorization: Bearer ...\nCookie: ...\nSet-Cookie: ...\nAccept: text/plain",
        printed(vorn::HttpRequestPrinter(r).body(false)));
    EXPECT_EQ("POST http://h/p?a=2 HTTP/1.1",
              printed(vorn::HttpRequestPrinter(r).header(false).body(false)));

    r.set_content("hello", 5);
    std::ostringstream dump;
    // The expected text comes from hex_dump itself, so this checks that the printer appends
    // exactly that dump, whatever its layout.
    dump << vorn::hex_dump("hello", 5, 0, 0xFFFFFFFFu, "");
    EXPECT_EQ("POST http://h/p?a=2 HTTP/1.1" + dump.str(),
              printed(vorn::HttpRequestPrinter(r).header(false)));

    // Without a host the URL prints as its path alone, and an undefined method or version shows as
    // words instead of leaving a gap.
    HttpRequest2 none;
    none.method(vorn::HTTPMETHOD_UNDEFINED).version(vorn::HTTPVERSION_UNDEFINED);
    EXPECT_EQ("NO METHOD / NO VERSION", printed(vorn::HttpRequestPrinter(none).body(false)));
}
