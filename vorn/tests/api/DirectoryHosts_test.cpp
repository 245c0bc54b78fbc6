// The directory's hosts by system type and settings, and promotion from the
// non-production to the production directory (both played by one loopback
// directory named through the settings). The system type and the two
// built-in hosts are read once per process, so each case runs in its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/api/vorn_Directory.h"
#include "vorn/http/vorn_NetThreadManager.h"

namespace {

using qv_test::HttpScriptServer;
using qv_test::ScopedEnv;

// Holds the four host settings absent for the length of each case, so that a value in the caller's
// environment can't decide a result. A case's own settings and its server are locals of the test
// body, so they are gone before TearDown cleans up the network threads, and the members here go
// last.
class DirectoryHostsTest : public ::testing::Test {
protected:
    void TearDown() override { vorn::NetThreadManager::cleanup(); }

    ScopedEnv m_dir{"HXQA_DIRECTORY_HOST", std::nullopt};
    ScopedEnv m_prod{"HXQA_DIRECTORY_PROD_HOST", std::nullopt};
    ScopedEnv m_nonprod{"HXQA_DIRECTORY_NONPROD_HOST", std::nullopt};
    ScopedEnv m_pubsub{"HXQA_PUBSUB_HOST", std::nullopt};
};

TEST_F(DirectoryHostsTest, ProductionSystemUsesTheProductionHosts) {
    // Must be set before the first call below, because the system type is read once per process.
    // "PROD" here and "prod" in a later case both select production, so case doesn't matter.
    ScopedEnv type("HXQ_SYS_TYPE", "PROD");
    EXPECT_EQ(vorn::hxqa_directory_host(), "directory.prod.invalid");
    EXPECT_TRUE(vorn::hxqa_is_prod_system());
    EXPECT_EQ(vorn::hxqa_pubsub_host(), "pubsub.prod.invalid");
    EXPECT_EQ(vorn::hxqa_directory_url("/apps/x"), "http://directory.prod.invalid/hxqa/apps/x");
}

TEST_F(DirectoryHostsTest, OtherSystemsUseTheNonProductionHostsUnlessNamed) {
    ScopedEnv type("HXQ_SYS_TYPE", "stage");
    EXPECT_EQ(vorn::hxqa_directory_host(), "directory.nonprod.invalid");
    EXPECT_FALSE(vorn::hxqa_is_prod_system());
    EXPECT_EQ(vorn::hxqa_pubsub_host(), "pubsub.nonprod.invalid");
    {
        // The answer follows the directory host in use and not the system type: the type is still
        // "stage", yet naming the production host makes this a production system.
        ScopedEnv named("HXQA_DIRECTORY_HOST", "directory.prod.invalid");
        EXPECT_TRUE(vorn::hxqa_is_prod_system());
    }
    ScopedEnv empty("HXQA_DIRECTORY_HOST", "");
    EXPECT_EQ(vorn::hxqa_directory_host(), "");  // used as it is
    // This host is looked up on each call: the built-in one was returned earlier in this same
    // process, and the setting still takes effect.
    ScopedEnv pubsub("HXQA_PUBSUB_HOST", "bus.example.invalid");
    EXPECT_EQ(vorn::hxqa_pubsub_host(), "bus.example.invalid");
}

TEST_F(DirectoryHostsTest, SettingsReplaceBothBuiltInHostsReadOnce) {
    ScopedEnv type("HXQ_SYS_TYPE", "prod");
    {
        // Both settings have to be in place before the first lookup, which fixes the two built-in
        // hosts for the rest of the process.
        ScopedEnv prod("HXQA_DIRECTORY_PROD_HOST", "dir-a.example.invalid");
        ScopedEnv nonprod("HXQA_DIRECTORY_NONPROD_HOST", "dir-b.example.invalid");
        EXPECT_EQ(vorn::hxqa_directory_host(), "dir-a.example.invalid");
        EXPECT_EQ(vorn::hxqa_directory_nonprod_host(), "dir-b.example.invalid");
        EXPECT_TRUE(vorn::hxqa_is_prod_system());
    }
    // The two settings have gone out of scope here, yet the names stay, which shows that they were
    // kept from the first read.
    EXPECT_EQ(vorn::hxqa_directory_prod_host(), "dir-a.example.invalid");
    EXPECT_EQ(vorn::hxqa_directory_nonprod_host(), "dir-b.example.invalid");
}

TEST_F(DirectoryHostsTest, PromoteReadsNonProductionAndPutsToProduction) {
    ::setenv("GKX_TOKEN_BINARY", QV_TESTING_DIR "/fake_token_program.sh", 1);
    ::setenv("FAKE_TOKEN_MODE", "block", 1);
    HttpScriptServer srv;
    // Each reply closes its connection, so every request opens a new one and the scripted
    // connections match the requests one to one, in order.
    const auto ok = [](const std::string& body) {
        return HttpScriptServer::response("HTTP/1.1 200 OK", {"Connection: close"}, body);
    };
    srv.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 404 Not Found", {"Connection: close"}, ""))
        .close();
    // Two rounds of a GET and a PUT: the first PUT is accepted, the second is answered with 500.
    for (int i = 0; i < 2; ++i) {
        srv.on_connection()
            .respond(ok(R"({"pool":"blue","owner":"o","hostnames":["h"],)"
                        R"("deployments":{"d":{"version":"1"}}})"))
            .close();
        srv.on_connection()
            .respond(i == 0 ? ok("")
                            : HttpScriptServer::response("HTTP/1.1 500 Internal Server Error",
                                                         {"Connection: close"}, "x"))
            .close();
    }
    srv.start();
    // Promotion names the two built-in hosts, whatever the directory host is.
    ScopedEnv dir("HXQA_DIRECTORY_HOST", "elsewhere.invalid");
    // Both hosts lead to the same server, so its single request list shows the order of reads and
    // writes across the two directories.
    ScopedEnv prod("HXQA_DIRECTORY_PROD_HOST", srv.host_port());
    ScopedEnv nonprod("HXQA_DIRECTORY_NONPROD_HOST", srv.host_port());

    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    vorn::HxqaService missing("quote-feed");
    EXPECT_EQ(missing.promote(), 404);  // no PUT follows
    vorn::HxqaService s("quote-feed");
    // Success is 0; a refused read or write gives the HTTP status instead.
    EXPECT_EQ(s.promote(), 0);
    EXPECT_TRUE(s.dirty());
    EXPECT_FALSE(s.deployments_dirty());
    // The old entry "x" must go, and the deployment "d" from the reply must not appear: promotion
    // carries the configuration without deployments.
    std::vector<std::string> ids{"x"};
    s.get_deployment_ids(&ids);
    EXPECT_TRUE(ids.empty());
    // The service is still dirty from the first promotion, so this one logs that changes are
    // discarded before it reads again.
    EXPECT_EQ(s.promote(), 500);

    const std::vector<std::string> reqs = srv.requests();
    // One GET for the missing service, then two rounds of GET and PUT: 1 + 2 + 2 = 5.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].rfind("GET /hxqa/apps/quote-feed?_depth=2 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(reqs[1].rfind("GET /hxqa/apps/quote-feed?_depth=2 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(reqs[2].rfind("PUT /hxqa/apps/quote-feed HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(reqs[2].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(reqs[2].find("\r\nx-tarn-system: svc_test\r\n"), std::string::npos);
    // Pool, owner and hostnames come from the GET reply, the name from the service object, and the
    // other members are written with their defaults.
    const std::string body =
        R"({"cluster-affinity":"none","deployer":"manual","deployments":{},"environments":{},)"
        R"("hostnames":["h"],"name":"quote-feed","notify":"","owner":"o","pool":"blue",)"
        R"("source":""})";
    EXPECT_EQ(reqs[2].substr(reqs[2].size() - body.size()), body);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], "Unable to fetch quote-feed from directory, status: 404 - Not Found");
    EXPECT_EQ(log.lines()[1],
              "Changes to configuration for quote-feed are being discarded and reloaded from "
              "directory");
    EXPECT_EQ(log.lines()[2],
              "Unable to write quote-feed to directory, s 500 - Internal Server Error");
}

}  // namespace
