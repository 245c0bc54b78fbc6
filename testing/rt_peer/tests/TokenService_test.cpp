// TokenService_test: the loopback token service asked over verified HTTPS
// (its CA trusted through QUILLORA_CA_FILE) for each answer it gives, and the
// record consumer's whole login against the record server that names it:
// a token login that logs no ERROR line.
// Threads: the test thread, the service's and the record server's threads,
// and the consumer's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "rt_record_server.h"
#include "rt_token_service.h"
#include "vorn/http/vorn_HttpClient2.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"

namespace {

rt_peer::TokenAccount ts_account() {
    rt_peer::TokenAccount a;
    a.user = "alice";
    a.serial = "77";
    a.password = "pw";
    return a;
}

struct TsCase {
    const char* what;
    const char* method;
    const char* path;
    const char* user;  // null: no X-Hxq-* headers at all
    const char* serial;
    const char* password;
    int status;
    const char* reason;
    bool token;  // the body is the token
};

TEST(TokenService, AnswersEachRequest) {
    rt_peer::TokenService service(ts_account());
    ASSERT_TRUE(service.start());
    ASSERT_EQ(service.token().size(), 32u);
    qv_test::ScopedEnv ca("QUILLORA_CA_FILE", service.ca_file());

    const TsCase cases[] = {
        {"the account", "GET", "/QuillOraTokenAuth/getToken", "alice", "77", "pw", 200, "OK", true},
        {"a query is ignored", "GET", "/QuillOraTokenAuth/getToken?x=1", "alice", "77", "pw", 200,
         "OK", true},
        {"wrong password", "GET", "/QuillOraTokenAuth/getToken", "alice", "77", "px", 401,
         "Unauthorized", false},
        {"wrong serial", "GET", "/QuillOraTokenAuth/getToken", "alice", "", "pw", 401,
         "Unauthorized", false},
        {"no credentials", "GET", "/QuillOraTokenAuth/getToken", nullptr, nullptr, nullptr, 401,
         "Unauthorized", false},
        {"another path", "GET", "/QuillOraTokenAuth/other", "alice", "77", "pw", 404, "Not Found",
         false},
        {"another method", "POST", "/QuillOraTokenAuth/getToken", "alice", "77", "pw", 404,
         "Not Found", false},
    };
    for (const TsCase& c : cases) {
        SCOPED_TRACE(c.what);
        vorn::HttpRequest2 request;
        request
            .method(std::string(c.method) == "GET" ? vorn::HTTPMETHOD_GET : vorn::HTTPMETHOD_POST)
            .version(vorn::HTTPVERSION_11);
        request.url().protocol("https").host(service.host()).path(c.path);
        if (c.user != nullptr) {
            request.header().set("X-Hxq-Username", c.user);
            request.header().set("X-Hxq-Serial", c.serial);
            request.header().set("X-Hxq-Password", c.password);
        }
        vorn::HttpResponse2 response;
        vorn::HttpClient2 client;
        ASSERT_EQ(client.send_request(response, request, 5), 0);
        EXPECT_EQ(static_cast<int>(response.status()), c.status);
        EXPECT_EQ(response.reason(), c.reason);
        const std::string body(reinterpret_cast<const char*>(response.content()),
                               response.content_size());
        if (c.token)
            EXPECT_EQ(body, service.token());
        else
            EXPECT_EQ(body.find(service.token()), std::string::npos);
    }
}

// The record server names the service in its init message; a consumer that
// trusts the service's CA logs in with the token, and nothing on that path
// is logged at ERROR (no "Server sent invalid init msg", no fallback).
TEST(TokenServiceLogin, ConsumerLogsInWithTokenAndNoError) {
    rt_peer::TokenService service(ts_account());
    ASSERT_TRUE(service.start());
    qv_test::ScopedEnv ca("QUILLORA_CA_FILE", service.ca_file());
    rt_peer::LoginScript script;
    script.user = "alice";
    script.serial = "77";
    script.password = "pw";
    script.token_host = service.host();
    script.token = service.token();
    script.services = {"SVC"};
    rt_peer::RecordServer server(script);
    ASSERT_TRUE(server.start());

    std::vector<std::string> errors;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        vorn::RT_Consumer consumer;
        ASSERT_EQ(consumer.set_connection_info(server.host().c_str(), "alice-77", "pw"),
                  vorn::RT_NO_ERROR);
        EXPECT_EQ(consumer.connect(false, "2.1", "gcc7_x86_linux64"), vorn::RT_NO_ERROR);
        consumer.disconnect(false);
        errors = log.snapshot();
    }
    ASSERT_EQ(server.logins().size(), 1u);
    EXPECT_TRUE(server.logins()[0].token_login);
    EXPECT_TRUE(server.logins()[0].accepted) << server.logins()[0].failure;
    EXPECT_EQ(errors, std::vector<std::string>());
}

}  // namespace
