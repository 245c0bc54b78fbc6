// The libcurl client against the scripted server on 127.0.0.1: completed
// exchanges of every status, the request bytes it sends per method, refused
// methods and versions, transport failures and time-outs, the response size
// bound set by the caller (none by default), connection reuse (the kept
// connection close-on-exec), proxies from the environment, opt-in verbose
// output with credentials censored, and HTTPS verified against a test CA.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/http/vorn_HttpClient2.h"

namespace {

using qv_test::HttpScriptServer;
using vorn::HttpClient2;
using vorn::HttpRequest2;
using vorn::HttpResponse2;

// Looks for the text anywhere within a captured line, so callers need not know what the logger
// puts around the message.
bool any_line_has(qv_test::LogCapture& log, const std::string& text) {
    for (const std::string& l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Sets nothing but the URL; method and version stay as a new request has them. The version a new
// request starts with must be a usable one, since the client refuses an undefined version.
HttpRequest2 request_to(const std::string& url) {
    HttpRequest2 r;
    r.url().reset(url);
    return r;
}

// Built with the explicit size, so a body that contains zero bytes is compared whole.
std::string body_of(const HttpResponse2& r) {
    return std::string(r.body().c_str(), r.body().size());
}

// The raw bytes the server sends and what the client must make of them.
struct ExchangeCase {
    const char* name;
    std::string wire;
    vorn::HttpStatus status;
    std::string reason;
    std::string body;
};

TEST(HttpClient2, CompletedExchangesReturnZeroWhateverTheStatus) {
    // The interim case puts a complete "100 Continue" block before the real answer, and only the
    // final status, reason and body may remain. In the chunked case the sizes 3 and 4 frame "abc"
    // and "defg", which must arrive joined as "abcdefg" without the framing.
    const ExchangeCase cases[] = {
        {"ok", HttpScriptServer::response("HTTP/1.1 200 OK", {"Content-Type: text/plain"}, "hello"),
         vorn::HTTPSTATUS_OK, "OK", "hello"},
        {"unauthorized", HttpScriptServer::response("HTTP/1.1 401 Unauthorized", {}, "no"),
         vorn::HTTPSTATUS_UNAUTHORIZED, "Unauthorized", "no"},
        {"interim 100 then 500",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" +
             HttpScriptServer::response("HTTP/1.1 500 Internal Server Error", {}, "boom"),
         vorn::HTTPSTATUS_INTERNAL_SERVER_ERROR, "Internal Server Error", "boom"},
        {"empty reason phrase", HttpScriptServer::response("HTTP/1.1 200", {}, "x"),
         vorn::HTTPSTATUS_OK, "", "x"},
        {"chunked in pieces",
         "HTTP/1.0 200 Fine\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
         vorn::HTTPSTATUS_OK, "Fine", "abcdefg"},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpScriptServer server;
        server.on_connection().read_request().send(c.wire, 7, 5);
        server.start();
        HttpClient2 client;
        HttpResponse2 rsp;
        // 0 says only that the exchange completed. The 401 and 500 rows return it too, so a caller
        // has to look at the status as well.
        ASSERT_EQ(0, client.send_request(rsp, request_to(server.url("/t")), 10));
        EXPECT_EQ(c.status, rsp.status());
        EXPECT_EQ(c.reason, rsp.reason());
        EXPECT_EQ(c.body, body_of(rsp));
        // Only the interim row sends this header, with its 100 block; headers of an interim answer
        // must not mix with those of the final one.
        EXPECT_FALSE(rsp.header().exists("X-Interim"));
    }
}

TEST(HttpClient2, RepeatedHeadersJoinAndLookUpInAnyCase) {
    HttpScriptServer server;
    server.on_connection().respond(HttpScriptServer::response(
        "HTTP/1.1 200 OK", {"Set-Cookie: a=1", "Set-Cookie: b=2", "X-Id:   7", "X-Ws:\v\f \t8 9 "},
        ""));
    server.start();
    HttpClient2 client;
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.get(server.url("/c"), &rsp, 10));
    // Repeated headers are joined with a comma and no blank, in the order they arrived. The lookup
    // name is in lower case on purpose.
    EXPECT_EQ("a=1,b=2", rsp.header().get<std::string>("set-cookie"));
    EXPECT_EQ("7", rsp.header().get<std::string>("X-ID"));
    // Every white-space character before a value is skipped; trailing
    // blanks go with the line end.
    EXPECT_EQ("8 9", rsp.header().get<std::string>("x-ws"));
    EXPECT_EQ(vorn::HTTPVERSION_11, rsp.version());
    ASSERT_EQ(1u, server.requests().size());
    // A find result of 0 means that the request begins with this text, not merely that it contains
    // it.
    EXPECT_EQ(0u, server.requests()[0].find("GET /c HTTP/1.1\r\n"));
}

TEST(HttpClient2, SendsMethodHeadersAndBody) {
    struct MethodCase {
        vorn::HttpMethod method;
        const char* request_line;
        bool has_body;
    };
    const MethodCase cases[] = {
        {vorn::HTTPMETHOD_POST, "POST /login HTTP/1.1\r\n", true},
        {vorn::HTTPMETHOD_PUT, "PUT /login HTTP/1.1\r\n", true},
        {vorn::HTTPMETHOD_DELETE, "DELETE /login HTTP/1.1\r\n", false},
        {vorn::HTTPMETHOD_HEAD, "HEAD /login HTTP/1.1\r\n", false},
    };
    const std::string json = "{\"user\":\"u\",\"otp\":\"123456\"}";
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.request_line);
        HttpScriptServer server;
        // An answer to HEAD carries no body, so that row gets a hand-written answer without one.
        // Stray body bytes would otherwise be left on the connection.
        server.on_connection().respond(
            c.method == vorn::HTTPMETHOD_HEAD
                ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                : HttpScriptServer::response("HTTP/1.1 200 OK", {}, "{}"));
        server.start();
        HttpRequest2 req = request_to(server.url("/login"));
        req.method(c.method);
        req.header().set_helper("Content-Type", "application/json");
        req.header().set_helper("X-Session", "s1");
        req.header().set_helper("X-Empty", "");  // "X-Empty: ": left out by libcurl
        if (c.has_body) req.set_content(json.data(), json.size());
        HttpClient2 client;
        HttpResponse2 rsp;
        ASSERT_EQ(0, client.send_request(rsp, req, 10));
        ASSERT_EQ(1u, server.requests().size());
        const std::string sent = server.requests()[0];
        EXPECT_EQ(0u, sent.find(c.request_line)) << sent;
        // The leading line end in the search text ties the match to the start of a header line.
        EXPECT_NE(std::string::npos, sent.find("\r\nContent-Type: application/json\r\n"));
        EXPECT_NE(std::string::npos, sent.find("\r\nX-Session: s1\r\n"));
        EXPECT_EQ(std::string::npos, sent.find("X-Empty")) << sent;
        if (c.has_body) {
            // The body is the last thing in the request, so the tail of the same length must equal
            // the JSON exactly.
            EXPECT_EQ(json, sent.substr(sent.size() - json.size()));
        }
    }
}

// A client that asks for it sends a header with an empty value.
TEST(HttpClient2, EmptyHeadersSentWhenAskedFor) {
    HttpScriptServer server;
    const std::string ok = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "x");
    // Both answers are scripted on one connection, so the second request is expected to reuse it.
    server.on_connection().respond(ok).respond(ok);
    server.start();
    HttpRequest2 req = request_to(server.url("/token"));
    req.header().set_helper("X-Empty", "");
    req.header().set_helper("X-Set", "v");
    HttpClient2 client;
    HttpResponse2 rsp;
    // The same client and the same request are used with the setting on and then off, which shows
    // that it is looked at for each send and does not stick from the earlier one.
    client.set_send_empty_headers(true);
    ASSERT_EQ(0, client.send_request(rsp, req, 10));
    client.set_send_empty_headers(false);
    ASSERT_EQ(0, client.send_request(rsp, req, 10));
    ASSERT_EQ(2u, server.requests().size());
    // The empty header goes out with nothing after the colon, not even a blank, and keeps its
    // place before X-Set.
    EXPECT_NE(std::string::npos, server.requests()[0].find("\r\nX-Empty:\r\nX-Set: v\r\n"))
        << server.requests()[0];
    EXPECT_EQ(std::string::npos, server.requests()[1].find("X-Empty")) << server.requests()[1];
    EXPECT_NE(std::string::npos, server.requests()[1].find("\r\nX-Set: v\r\n"));
}

TEST(HttpClient2, RefusesUnsupportedMethodAndUnsetVersionWithoutSending) {
    HttpScriptServer server;
    // No connection is scripted, because the client must refuse both requests before it connects
    // at all.
    server.start();
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    HttpClient2 client;
    HttpResponse2 rsp;
    HttpRequest2 req = request_to(server.url("/"));
    req.method(vorn::HTTPMETHOD_OPTIONS);
    EXPECT_EQ(-1, client.send_request(rsp, req, 10));
    EXPECT_TRUE(any_line_has(log, "HTTP request method not supported: OPTIONS"));
    // The method goes back to a supported one, so the unset version is the only reason left for
    // the refusal.
    req.method(vorn::HTTPMETHOD_GET).version(vorn::HTTPVERSION_UNDEFINED);
    EXPECT_EQ(-1, client.send_request(rsp, req, 10));
    EXPECT_TRUE(any_line_has(log, "HTTP request version has not been set"));
    // Stopped before the count is read, so the count is final.
    server.stop();
    EXPECT_EQ(0, server.accept_count());
}

TEST(HttpClient2, TransportFailuresReturnLibcurlCodesAndLeaveClearedResponse) {
    // A bound socket that does not listen: connections are refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back. The socket
    // remains open during the request, which keeps another program from taking the port and
    // answering.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    HttpClient2 client;
    HttpResponse2 rsp;
    // A leftover status from an earlier exchange, which the failed call must not leave behind.
    rsp.status(vorn::HTTPSTATUS_NOT_FOUND);
    // 7 is libcurl's code for a connection that could not be made.
    EXPECT_EQ(7,
              client.get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", &rsp, 10));
    // After a failed connect the response reads 200 "OK", as a cleared one does. The return value
    // is therefore the only sign of the failure, and callers must check it first.
    EXPECT_EQ(vorn::HTTPSTATUS_OK, rsp.status());
    EXPECT_EQ("OK", rsp.reason());
    ::close(fd);
}

TEST(HttpClient2, OverallTimeLimit) {
    const std::string ok = HttpScriptServer::response("HTTP/1.1 200 OK", {}, "late");
    {  // a limit that passes ends the transfer with libcurl's time-out code
        HttpScriptServer server;
        // The answer comes after 2.5 seconds while the limit below is 1 second, so the transfer
        // ends with 28 before any of it is sent.
        server.on_connection().read_request().pause_ms(2500).send(ok);
        server.start();
        HttpClient2 client;
        HttpResponse2 rsp;
        EXPECT_EQ(28, client.get(server.url(), &rsp, 1));
    }
    {  // a negative limit waits as long as it takes
        HttpScriptServer server;
        // Longer than the one-second limit used above, so a negative limit wrongly taken as one
        // second would show up as a failure.
        server.on_connection().read_request().pause_ms(1200).send(ok);
        server.start();
        HttpClient2 client;
        HttpResponse2 rsp;
        EXPECT_EQ(0, client.get(server.url(), &rsp, -1));
        EXPECT_EQ("late", body_of(rsp));
    }
    {  // 0 is no limit either: a server slower than any small bound is waited for
        HttpScriptServer server;
        server.on_connection().read_request().pause_ms(300).send(ok);
        server.start();
        HttpClient2 client;
        HttpResponse2 rsp;
        EXPECT_EQ(0, client.get(server.url(), &rsp, 0));
        EXPECT_EQ("late", body_of(rsp));
    }
}

// Only a caller that sets a size limit has one: by default a body of any
// size (here past 64 MiB) arrives whole.
TEST(HttpClient2, ResponseSizeIsBoundOnlyWhenTheCallerSetsALimit) {
    // One byte more than 64 MiB, 67108865 bytes, so a hidden bound of exactly 64 MiB would also be
    // noticed.
    const std::string big((size_t(64) << 20) + 1, 'b');
    HttpScriptServer server;
    // Two connections are scripted, one for each client below: the limited client gets the
    // 100-byte answer and the unlimited one the big body.
    server.on_connection().respond(
        HttpScriptServer::response("HTTP/1.1 203 Partial", {}, std::string(100, 'x')));
    server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, big));
    server.start();
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        HttpClient2 client;
        client.set_max_response_size(10);
        HttpResponse2 rsp;
        // 23 is libcurl's write error, the code it returns when the receiving side does not take
        // the data. 100 bytes against a limit of 10 lead to it.
        EXPECT_EQ(23, client.get(server.url(), &rsp, 10));
        EXPECT_EQ(rsp.status(), 203);  // the status that came with the cut-off answer
        EXPECT_TRUE(any_line_has(log, "HTTP response body exceeds the limit of 10 bytes"));
    }
    // A new client, so the limit set on the first one does not apply.
    HttpClient2 client;
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.get(server.url(), &rsp, 60));
    EXPECT_EQ(big.size(), rsp.body().size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a mismatch.
    EXPECT_TRUE(body_of(rsp) == big);
}

TEST(HttpClient2, ConsecutiveRequestsReuseTheConnection) {
    HttpScriptServer server;
    // Both answers belong to one connection, and the count of 1 at the end shows that the second
    // request opened no other.
    server.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "one"))
        .respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "two"));
    server.start();
    HttpClient2 client;
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.get(server.url("/1"), &rsp, 10));
    EXPECT_EQ("one", body_of(rsp));
    ASSERT_EQ(0, client.get(server.url("/2"), &rsp, 10));
    EXPECT_EQ("two", body_of(rsp));
    EXPECT_EQ(1, server.accept_count());
}

// The connection the client keeps for the next request is its own: a
// program the process starts meanwhile does not hold it.
TEST(HttpClient2, KeptConnectionIsCloseOnExec) {
    HttpScriptServer server;
    server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "one"));
    server.start();
    HttpClient2 client;
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.get(server.url("/1"), &rsp, 10));
    EXPECT_EQ("one", body_of(rsp));
    // Checked while the client is still alive, because the kept connection exists only as long as
    // its owner does. An empty result means that no socket or pipe found by the helper would pass
    // to a started program.
    EXPECT_TRUE(qv_test::inheritable_sockets_and_pipes(server.port()).empty());
}

TEST(HttpClient2, EmptyProxyGoesDirectWhateverTheEnvironmentSays) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    HttpScriptServer server;
    server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "direct"));
    server.start();
    HttpClient2 client;
    // An empty proxy is a setting of its own and differs from never calling set_proxy: as in
    // libcurl, it switches off the proxy variables of the environment.
    client.set_proxy("", "", "");
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.get(server.url("/p"), &rsp, 10));
    EXPECT_EQ("direct", body_of(rsp));
    // The request line has only the path. A request sent through a proxy names the absolute URL,
    // as the next test shows.
    EXPECT_EQ(0u, server.requests()[0].find("GET /p HTTP/1.1\r\n"));
}

TEST(HttpClient2, ProxyReceivesTheAbsoluteUrl) {
    HttpScriptServer proxy;
    proxy.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "via proxy"));
    proxy.start();
    HttpClient2 client;
    client.set_proxy(proxy.host_port(), "", "");
    HttpResponse2 rsp;
    // Nothing needs to listen at the target address, since the client connects to the proxy and
    // the proxy gives the answer itself.
    ASSERT_EQ(0, client.get("http://127.0.0.1:1/x", &rsp, 10));
    EXPECT_EQ("via proxy", body_of(rsp));
    EXPECT_EQ(0u, proxy.requests()[0].find("GET http://127.0.0.1:1/x HTTP/1.1\r\n"));
}

// What one GET of "/v" writes on standard error. The verbose setting is read
// once per process, so each case below runs in a process of its own.
std::string stderr_of_one_get() {
    HttpScriptServer server;
    server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, ""));
    server.start();
    HttpClient2 client;
    HttpResponse2 rsp;
    // Capturing starts just before the request, so what is compared is the output of the exchange
    // and not of the set-up.
    testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
    // function that returns a string, and the capture below must be ended in either case.
    EXPECT_EQ(0, client.get(server.url("/v"), &rsp, 10));
    return testing::internal::GetCapturedStderr();
}

TEST(HttpClient2, VerboseOutputOnlyWhenTheEnvironmentAsks) {
    ::setenv("CURLOPT_VERBOSE", "", 1);  // present, empty: on
    EXPECT_NE(std::string::npos, stderr_of_one_get().find("GET /v HTTP/1.1"));
}

TEST(HttpClient2, QuietWithoutVerboseVariable) {
    ::unsetenv("CURLOPT_VERBOSE");
    // Looks for a shorter text than the test above, so even a partial trace of the request would
    // fail it.
    EXPECT_EQ(std::string::npos, stderr_of_one_get().find("GET /v"));
}

// The verbose trace is for sharing when a connection fails: it shows every
// header sent and received, the feed session's token and id and every cookie
// by name only.
TEST(HttpClient2, VerboseOutputCensorsCredentialHeaders) {
    ::setenv("CURLOPT_VERBOSE", "1", 1);
    HttpScriptServer server;
    // The credential values in both directions contain "SECRET", so one search of the trace covers
    // them all. X-Request-Id and X-Trace are the counter-examples that must stay readable.
    server.on_connection().respond(HttpScriptServer::response(
        "HTTP/1.1 200 OK",
        {"X-Hxq-Auth-Token: SECRET-TOKEN-2",
         "Set-Cookie: HxqSessionId=SECRET-SID-2; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Path=/",
         "X-Request-Id: 42"},
        "{}"));
    server.start();
    HttpRequest2 req = request_to(server.url("/token"));
    req.header()
        .set("X-Hxq-HxqSessionId", "SECRET-SID-1")
        .set("X-Hxq-Auth-Token", "SECRET-TOKEN-1")
        .set("X-Hxq-Password", "SECRET-PW-1")
        .set("Cookie", "HxqSessionId=SECRET-SID-1")
        .set("X-Trace", "visible");
    HttpClient2 client;
    HttpResponse2 rsp;
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, client.send_request(rsp, req, 10));
    const std::string trace = testing::internal::GetCapturedStderr();
    // Censoring touches only the trace: the caller still gets the real token from the response.
    EXPECT_EQ("SECRET-TOKEN-2", rsp.header().get<std::string>("X-Hxq-Auth-Token"));
    EXPECT_EQ(std::string::npos, trace.find("SECRET")) << trace;
    // ">" marks what was sent and "<" what was received. The sent headers are traced as one block,
    // so only the request line carries the mark, whereas received headers are traced line by line,
    // each with its own mark. The search texts differ for that reason.
    for (const char* shown :
         {"> GET /token HTTP/1.1\r\n", "\r\nX-Hxq-HxqSessionId: ...\r\n",
          "\r\nX-Hxq-Auth-Token: ...\r\n", "\r\nX-Hxq-Password: ...\r\n", "\r\nCookie: ...\r\n",
          "\r\nX-Trace: visible\r\n", "< HTTP/1.1 200 OK\r\n", "< X-Hxq-Auth-Token: ...\r\n",
          "< Set-Cookie: ...\r\n", "< X-Request-Id: 42\r\n"})
        EXPECT_NE(std::string::npos, trace.find(shown)) << shown << " in\n" << trace;
}

TEST(HttpClient2, HttpsVerifiesAgainstTheCaFromTheEnvironment) {
    HttpScriptServer server(HttpScriptServer::Tls::Trusted);
    server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "secure"));
    server.start();
    ::setenv("QUILLORA_CA_FILE", server.ca_file().c_str(), 1);
    HttpClient2 client;
    ::unsetenv("QUILLORA_CA_FILE");  // read when the client was made
    // The variable is gone by now, so the client must have kept its own copy of the path.
    EXPECT_EQ(server.ca_file(), client.ca_file());
    HttpRequest2 req = request_to(server.url("/otp"));
    req.method(vorn::HTTPMETHOD_POST).header().set_helper("Content-Type", "application/json");
    req.set_content("{}", 2);
    HttpResponse2 rsp;
    // The negative limit means no time limit, over HTTPS as well.
    ASSERT_EQ(0, client.send_request(rsp, req, -1));
    EXPECT_EQ("secure", body_of(rsp));
    EXPECT_EQ(0u, server.requests()[0].find("POST /otp HTTP/1.1\r\n"));
}

TEST(HttpClient2, HttpsRefusesUntrustedCertificateAndWrongHostName) {
    for (HttpScriptServer::Tls mode :
         {HttpScriptServer::Tls::Untrusted, HttpScriptServer::Tls::WrongHost}) {
        HttpScriptServer server(mode);
        server.on_connection().respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "secret"));
        server.start();
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        HttpClient2 client;
        // The CA file is set in both modes, so the refusal cannot come from a client that was
        // given no CA.
        client.set_ca_file(server.ca_file());
        HttpResponse2 rsp;
        // An untrusted certificate and a wrong host name both give 60, so the return value does
        // not tell them apart.
        EXPECT_EQ(60, client.get(server.url(), &rsp, 10));  // peer verification failed
        EXPECT_TRUE(any_line_has(log, "TLS failure during HTTP transfer"));
        EXPECT_EQ("", body_of(rsp));
        // The handshake fails before any HTTP is sent, so the server never sees the request or the
        // headers in it.
        EXPECT_TRUE(server.requests().empty());
    }
}

}  // namespace
