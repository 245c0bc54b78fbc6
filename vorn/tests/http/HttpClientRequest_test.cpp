// The own-socket client's request side as installed: the host a request goes
// to, its serialisation with the failures set on the response, and the
// request statistics' debug text.
#include <gtest/gtest.h>

#include <string>

#include "qv_log_capture.h"
#include "vorn/http/detail/vorn_HttpClientRequest.h"

namespace {

using vorn::HttpRequest2;
using vorn::HttpResponse2;

// A host in the URL wins over the Host header, and a port is kept with it in both cases. With
// neither, the call returns -1 and describes the failure in the response.
TEST(HttpClientRequest, HostFromTheUrlElseTheHostHeader) {
    HttpRequest2 by_url;
    by_url.url().reset("http://example.test:8080/a");
    by_url.header().set("Host", "other.test");
    HttpRequest2 by_header;
    by_header.url().reset("/a");
    by_header.header().set("host", "other.test:81");
    HttpRequest2 neither;
    neither.url().reset("/a");
    HttpResponse2 rsp;
    std::string host;
    ASSERT_EQ(0, vorn::detail::get_host(&host, &rsp, by_url));
    EXPECT_EQ("example.test:8080", host);
    ASSERT_EQ(0, vorn::detail::get_host(&host, &rsp, by_header));
    EXPECT_EQ("other.test:81", host);
    // The response is shared by all three calls; two successes must leave its status at OK, so the
    // change below comes from the failed call.
    EXPECT_EQ(vorn::HTTPSTATUS_OK, rsp.status());
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(-1, vorn::detail::get_host(&host, &rsp, neither));
    EXPECT_EQ(vorn::HTTPSTATUS_BAD_REQUEST, rsp.status());
    EXPECT_EQ("No host header or URL", rsp.reason());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_NE(std::string::npos,
              log.lines()[0].find("Cannot send HttpResponse2. No host info provided."));
}

TEST(HttpClientRequest, SerializeAppendsTheRequestOrSetsTheFailure) {
    HttpRequest2 req;
    req.url().reset("http://example.test/path?q=1");
    vorn::DynBuffer buf(512);
    // A byte already in the buffer shows that the request is appended after it and does not
    // replace it: the text then starts with "xGET".
    buf.append("x", 1);
    HttpResponse2 rsp;
    ASSERT_EQ(0, vorn::detail::serialize_request(&buf, &rsp, req));
    const std::string text(reinterpret_cast<const char*>(buf.data()), buf.size());
    EXPECT_EQ(0u, text.find("xGET /path?q=1 HTTP/1.1\r\n")) << text;

    HttpRequest2 bad = req;
    // Announces 5 bytes for a body of 2. This mismatch makes serialisation fail, and the output
    // buffer must stay empty so that no half-written request can be sent.
    bad.header().set("Content-Length", "5");
    bad.body().append(std::string("ab"));
    vorn::DynBuffer out(512);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    const int err = vorn::detail::serialize_request(&out, &rsp, bad);
    EXPECT_NE(0, err);
    EXPECT_EQ(0u, out.size());
    EXPECT_EQ(vorn::HTTPSTATUS_BAD_REQUEST, rsp.status());
    EXPECT_EQ("failed to seralize request", rsp.reason());
    // The log line has to carry the same error number that the call returned, whatever that number
    // is.
    bool logged = false;
    for (const std::string& line : log.lines())
        logged |=
            line.find("HttpRequest::serialize() err = " + std::to_string(err)) != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(HttpClientRequest, StatisticsText) {
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    // Lives outside the inner block because the lines are copied out before the capture ends; the
    // checks run after the logger settings are restored.
    std::vector<std::string> lines;
    {
        qv_test::LogCapture log;
        vorn::Logger::set_debug(vorn::DEB_TRACE, "HTTP.STATS.CLIENT.REQUESTS");
        // Printed before any count is made, to fix the text for zero requests and an empty
        // response list.
        vorn::detail::RequestStats empty;
        empty.print();
        vorn::detail::RequestStats stats;
        stats.increment_success_count();
        stats.increment_success_count();
        stats.increment_error_count();
        // 503 is counted before 200, yet the expected text lists 200 first: the output goes by
        // status code and not by arrival. The total, 2 + 1 = 3, comes from the success and error
        // counts.
        stats.response_status(vorn::HTTPSTATUS_SERVICE_UNAVAILABLE);
        stats.response_status(vorn::HTTPSTATUS_OK);
        stats.response_status(vorn::HTTPSTATUS_OK);
        stats.print();
        lines = log.lines();
    }
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(old_level);
    const std::string head = "\nHTTP Request Statistics\n-----------------------\nrequest counts\n";
    const std::string expected[] = {
        head + "     success: 0\n      failed: 0\n       total: 0\nresponse counts: [  ]\n",
        head +
            "     success: 2\n      failed: 1\n       total: 3\n"
            "response counts: [ {(200|2)}, {(503|1)} ]\n",
    };
    // Moves past each match, so the second text has to be found in a later line than the first. If
    // a text is missing, it reaches the end of the list and the check below fails.
    size_t at = 0;  // in this order
    for (const std::string& text : expected) {
        while (at < lines.size() && lines[at].find(text) == std::string::npos) ++at;
        EXPECT_LT(at, lines.size()) << text;
        ++at;
    }
}

}  // namespace
