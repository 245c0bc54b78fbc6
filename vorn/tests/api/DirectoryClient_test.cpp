// The directory client against a scripted loopback directory: the method,
// URL, headers and body of every operation's request (the system ticket
// included), escaping of names, ids and query values, the bulk-update
// bodies, the judgement of answers (failures leave records as they were),
// the trace without the ticket, and the label operations: reads with their
// list rules, writes with the list removal, pushes, pops and the deployment
// lookup along a label's parents.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/api/internal/vorn_DirectoryClient.h"
#include "vorn/api/vorn_Directory.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/proc/vorn_Process.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/text/vorn_HexDump.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace {

using qv_test::HttpScriptServer;
using vorn::HxqaLabel;
using vorn::HxqaService;
using vorn::HxqaServiceDeployment;
using vorn::HxqaServiceRegistration;
using vorn::HxqaVersionSet;

// The stream's state is not checked, so a name that cannot be opened gives an empty string; the
// failure then shows up in the test that parses or serves the text.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QV_FIXTURES_DIR) + "/directory/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The answer announces that the connection ends with it, which fits serve(): one scripted
// connection holds one answer, so the next request has to open a new one.
std::string answer(const std::string& status_line, const std::string& body) {
    return HttpScriptServer::response(status_line, {"Connection: close"}, body);
}
std::string ok(const std::string& body) { return answer("HTTP/1.1 200 OK", body); }
const std::string kNotFound = answer("HTTP/1.1 404 Not Found", "");
// The 500 carries a body, unlike the 404, so that tests can check which log messages quote the
// answer's body.
const std::string kServerError = answer("HTTP/1.1 500 Internal Server Error", "oops");

// One recorded request split into its parts.
struct Request {
    std::string line;
    std::string head;  // header lines, each ending in CR LF
    std::string body;
};

// Needs a raw request with its complete header block, blank line included. The length end - eol
// keeps the CR LF that closes the last header line: for "GET / HTTP/1.1\r\nA: b\r\n\r\n", eol is
// 14 and end is 20, so head is the 6 characters from 16, "A: b\r\n", and the body starts at 24.
// Searches for "Name: value\r\n" therefore also match the last header.
Request split(const std::string& raw) {
    Request r;
    const size_t eol = raw.find("\r\n");
    const size_t end = raw.find("\r\n\r\n");
    r.line = raw.substr(0, eol);
    r.head = raw.substr(eol + 2, end - eol);
    r.body = raw.substr(end + 4);
    return r;
}

// A test calls serve() with its answers, runs operations of the client and then looks at
// requests(). Operations find the loopback server through the environment variable that serve()
// sets, so nothing about the server is passed to them.
class DirectoryClientTest : public ::testing::Test {
protected:
    // Done for the suite and not per test, because the variables have to stand before the first
    // request of the process; a later change would not be seen. The last argument 1 replaces
    // values inherited from the caller's environment.
    static void SetUpTestSuite() {
        // Read once per process by the ticket code.
        ::setenv("GKX_TOKEN_BINARY", QV_TESTING_DIR "/fake_token_program.sh", 1);
        ::setenv("FAKE_TOKEN_MODE", "block", 1);
    }
    // The returned list is dropped here; the call is made for the expectations inside it, so a
    // test that never looks at its requests still has them checked. The network threads are shut
    // down while m_srv still exists, since members are destroyed after TearDown().
    void TearDown() override {
        requests();  // checks the ticket and host of every request
        vorn::NetThreadManager::cleanup();
    }

    // Serves one answer per connection and points the directory at it.
    void serve(const std::vector<std::string>& answers) {
        // Connections are answered in the order scripted, so a test has to list its answers in the
        // order its operations send requests. An operation that is refused early or has nothing to
        // send uses up no answer.
        for (const std::string& a : answers) m_srv.on_connection().respond(a).close();
        m_srv.start();
        // Set after start(), when the server's port is known, and kept in a member so that the
        // setting outlasts this function and covers the operations the test runs afterwards.
        m_host.reset(new qv_test::ScopedEnv("HXQA_DIRECTORY_HOST", m_srv.host_port()));
    }
    // The recorded requests; every one names the directory and carries the
    // system ticket.
    std::vector<Request> requests() {
        // Built anew from the server's record on each call, so it can be called more than once;
        // the header checks then simply run again.
        std::vector<Request> out;
        for (const std::string& raw : m_srv.requests()) {
            out.push_back(split(raw));
            const std::string& head = out.back().head;
            // The searches are case-sensitive and include the CR LF, so they pin the spelling of
            // each header name and the end of its value.
            EXPECT_NE(head.find("Host: " + m_srv.host_port() + "\r\n"), std::string::npos);
            EXPECT_NE(head.find("x-tarn-system: svc_test\r\n"), std::string::npos) << head;
            EXPECT_NE(head.find("X-TarnSig-Sig: SECRETSIGNATURE\r\n"), std::string::npos);
        }
        return out;
    }

    // Declared before m_host, and so destroyed after it: the environment setting goes away while
    // the server it names is still there.
    HttpScriptServer m_srv;
    std::unique_ptr<qv_test::ScopedEnv> m_host;
};

// Every operation's request line, content type and body.
TEST_F(DirectoryClientTest, EachOperationSendsItsRequest) {
    // Setting the owner makes the record dirty; a service with no changes would send nothing and
    // leave its scripted answer unused.
    HxqaService written("quote-feed");
    written.set_owner("ops@example.invalid");
    HxqaVersionSet vs;
    vs.set_deployment("app", "d1");  // addressed under its digest
    HxqaLabel label("prod-east_2");
    // Parent and list are both set so that the write shows each of them in its body. The first
    // version set added, v1, becomes the current one and the second does not replace it.
    label.parent("base");
    label.add_version_set("v1");
    label.add_version_set("v2");
    // The label stamps its own creation time, so the expected body takes the value from the object
    // and not from a literal.
    const std::string created = std::to_string(label.created());
    std::vector<std::string> paths;

    // One row ties together the operation, the answer served to it and the request expected from
    // it. An empty content_type and body stand for a request that sends none.
    struct Case {
        // The operations run later, in the loop after serve(). Those that capture by reference use
        // the locals above, which therefore have to outlive that loop.
        std::function<int()> op;
        std::string answer;
        std::string line;
        std::string content_type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {[&] { return vorn::hxqa_directory_find(&paths, "/apps", "owner", "ops"); },
         ok(R"(["/apps/a","/apps/b"])"), "GET /hxqa/apps?_method=find&owner=ops HTTP/1.1", "", ""},
        {[] { return HxqaService("quote-feed").read_from_directory(); },
         ok(fixture("service.json")), "GET /hxqa/apps/quote-feed?_depth=5 HTTP/1.1", "", ""},
        {[&] { return written.write_to_directory(); }, ok(""),
         "POST /hxqa/apps/quote-feed?_method=bulkUpdate HTTP/1.1", "application/directory+json",
         R"(["?name=quote-feed&owner=ops%40example.invalid&cluster-affinity=none&deployer=manual"])"},
        {[] { return HxqaServiceDeployment().read_from_directory("quote-feed", "online-1.2"); },
         ok(R"({"version":"1.2"})"),
         "GET /hxqa/apps/quote-feed/deployments/online-1.2?_depth=6 HTTP/1.1", "", ""},
        {[] { return vorn::erase_deployment_from_directory("quote-feed", "cmdline-1.2.3"); },
         ok(""), "DELETE /hxqa/apps/quote-feed/deployments/cmdline-1.2.3 HTTP/1.1", "", ""},
        {[] { return vorn::erase_version_set_from_directory("0123abcd"); }, ok(""),
         "DELETE /hxqa/version-sets/0123abcd HTTP/1.1", "", ""},
        {[] { return vorn::erase_label_from_directory("prod"); }, ok(""),
         "DELETE /hxqa/app-groups/tervane-server/labels/prod HTTP/1.1", "", ""},
        {[] { return vorn::erase_label_from_directory("prod", "batch"); }, ok(""),
         "DELETE /hxqa/app-groups/batch/labels/prod HTTP/1.1", "", ""},
        {[] { return HxqaVersionSet().read_from_directory("0123abcd"); },
         ok(R"({"apps":{"app":{"deployment-id":"d1"}}})"),
         "GET /hxqa/version-sets/0123abcd?_depth=5 HTTP/1.1", "", ""},
        {[&] { return vs.write_to_directory(); }, ok(""),
         "POST /hxqa/version-sets/975717216ab4d4b6111d12f7a6ecad29?_method=bulkUpdate HTTP/1.1",
         "application/json", R"({"apps":{"app":{"deployment-id":"d1"}}})"},
        {[] { return HxqaLabel("prod-east_2").read_from_directory(); },
         ok(R"({"version-sets":["v1"]})"),
         "GET /hxqa/app-groups/tervane-server/labels/prod-east_2?_depth=5 HTTP/1.1", "", ""},
        {[] { return HxqaLabel("prod").read_from_directory("batch"); }, ok("{}"),
         "GET /hxqa/app-groups/batch/labels/prod?_depth=5 HTTP/1.1", "", ""},
        {[&] { return label.write_to_directory(); }, ok(""),
         "POST /hxqa/app-groups/tervane-server/labels/prod-east_2?_method=bulkUpdate HTTP/1.1",
         "application/directory+json",
         R"(["?version-set=v1&version-sets=v1&version-sets=v2&created=)" + created +
             R"(&parent=base"])"},
        {[] { return vorn::HxqaMachine("box1").read_from_directory(); }, ok(R"({"cluster":"c"})"),
         "GET /hxqa/machines/box1?_depth=5 HTTP/1.1", "", ""},
    };
    std::vector<std::string> answers;
    // The server's script comes from the same rows as the operations, so answer i meets operation
    // i as long as each one sends exactly one request. A new row needs no other change.
    for (const Case& c : cases) answers.push_back(c.answer);
    serve(answers);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].op(), 0) << cases[i].line;
    // Filled by the first row's find; no later row touches the vector.
    EXPECT_EQ(paths, (std::vector<std::string>{"/apps/a", "/apps/b"}));

    const std::vector<Request> reqs = requests();
    // An ASSERT, since the loop below indexes both lists with the same i. Equal sizes also show
    // that no operation sent a second request.
    ASSERT_EQ(reqs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Request& r = reqs[i];
        EXPECT_EQ(r.line, cases[i].line);
        const std::string ct = "Content-Type: " + cases[i].content_type + "\r\n";
        // Compares two booleans: a row with a type needs that exact header line, and a row without
        // one needs the line with an empty value to be absent.
        EXPECT_EQ(r.head.find(ct) != std::string::npos, !cases[i].content_type.empty())
            << cases[i].line << "\n"
            << r.head;
        EXPECT_EQ(r.body, cases[i].body) << cases[i].line;
    }
}

// Names, ids and labels go into the URL as given; only the bytes that
// would move them out of their place in the request's target are encoded:
// '/', '?', '#', blanks and a NUL, and "." and ".." segments whole. '%', '+',
// '&', '=', a quote and a backslash pass. The search's parameter and value
// are encoded as the next test shows.
TEST_F(DirectoryClientTest, NamesGoAsGivenButStayInTheirSegment) {
    serve({ok(""), ok(""), ok(""), ok("[]"), ok("{}"), ok("")});
    std::vector<std::string> paths;
    // The slash is encoded, so "../a b" becomes "..%2Fa%20b", one segment. Its dots can then stay
    // as they are, because the segment is no longer just "..".
    EXPECT_EQ(vorn::erase_deployment_from_directory("quote-feed", "../a b?c&d\"e\\f#g"), 0);
    // Here the dots are the whole segment and would climb out of version-sets, so they are sent as
    // %2E%2E.
    EXPECT_EQ(vorn::erase_version_set_from_directory(".."), 0);
    // The arguments are label, then group, while the URL puts the group first: "a/b" ends up after
    // labels/ and "t?x" after app-groups/.
    EXPECT_EQ(vorn::erase_label_from_directory("a/b", "t?x"), 0);
    // The first path argument is a path, so its slashes stay separators and each segment is
    // encoded by itself: x%3Fy, %2E%2E, z. In the parameter's name the percent sign is encoded
    // too, so "%41" goes out as "%2541" and cannot be decoded to "A"; in the value '=', '/', '?'
    // and dots pass, while the blank, '#', CR and LF are encoded.
    EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps/x?y/../z", "a&b+%41", "c=d e/..?#\r\n"), 0);
    EXPECT_EQ(HxqaServiceDeployment().read_from_directory("svc", "."), 0);
    // The length is given because a plain literal would end at the NUL; the 11 bytes include it
    // and the "y" behind it. The "%25" in the id is passed on unchanged, while the tab becomes %09
    // and the NUL %00.
    EXPECT_EQ(vorn::erase_version_set_from_directory(std::string("50%25+1\tx\0y", 11)), 0);
    const std::vector<Request> reqs = requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].line,
              "DELETE /hxqa/apps/quote-feed/deployments/..%2Fa%20b%3Fc&d\"e\\f%23g HTTP/1.1");
    EXPECT_EQ(reqs[1].line, "DELETE /hxqa/version-sets/%2E%2E HTTP/1.1");
    EXPECT_EQ(reqs[2].line, "DELETE /hxqa/app-groups/t%3Fx/labels/a%2Fb HTTP/1.1");
    EXPECT_EQ(reqs[3].line,
              "GET /hxqa/apps/x%3Fy/%2E%2E/z?_method=find&a%26b%2B%2541=c=d%20e/..?%23%0D%0A "
              "HTTP/1.1");
    EXPECT_EQ(reqs[4].line, "GET /hxqa/apps/svc/deployments/%2E?_depth=6 HTTP/1.1");
    EXPECT_EQ(reqs[5].line, "DELETE /hxqa/version-sets/50%25+1%09x%00y HTTP/1.1");
}

// A find's parameter and value stay one parameter and one value: '&', ';',
// '+' are encoded in both, '=' and '%' in the name too, other bytes go as
// given. A parameter that names the request's method (after decoding,
// whatever its case) would turn the find into another operation: refused
// with 22 and an ERROR line, nothing sent.
TEST_F(DirectoryClientTest, FindParameterAndValueStayInTheirPlace) {
    // Three answers for eight finds: the five refused ones must not reach the server, which the
    // count of requests below confirms.
    serve({ok("[]"), ok("[]"), ok("[]")});
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    std::vector<std::string> paths;
    // An ampersand left as it is would end the value and start a second _method parameter; encoded
    // as %26, the text stays part of the value.
    EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps", "own&er", "a=b&_method=delete"), 0);
    EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps", "a=b;c+d%41", "x;y+z%41=/?"), 0);
    // The name is compared as a whole, so one that merely begins with "_method" is let through.
    EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps", "_methods", "find"), 0);
    // The plain name, then an encoded underscore, another case, both together, and an encoded
    // letter in the middle: %5F is '_' and %6D is 'm'.
    for (const char* name : {"_method", "%5Fmethod", "_METHOD", "%5fMeThOd", "_%6Dethod"}) {
        SCOPED_TRACE(name);
        // Filled anew on each pass, so that the empty vector afterwards shows that a refused find
        // clears its output as well.
        paths = {"stale"};
        EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps", name, "delete"), 22);
        EXPECT_TRUE(paths.empty());
    }
    const std::vector<Request> reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].line, "GET /hxqa/apps?_method=find&own%26er=a=b%26_method=delete HTTP/1.1");
    EXPECT_EQ(reqs[1].line,
              "GET /hxqa/apps?_method=find&a%3Db%3Bc%2Bd%2541=x%3By%2Bz%41=/? HTTP/1.1");
    EXPECT_EQ(reqs[2].line, "GET /hxqa/apps?_method=find&_methods=find HTTP/1.1");
    // One line for each refused name. The two compared in full show that the message quotes the
    // name as it was given, not as decoded.
    ASSERT_EQ(log.lines().size(), 5u);
    EXPECT_EQ(log.lines()[0], "directory find parameter _method names the request's method");
    EXPECT_EQ(log.lines()[1], "directory find parameter %5Fmethod names the request's method");
}

// Ids in a bulk body's paths are encoded as in a request target before the
// JSON escaping, so that each names its own object: a '/', '?', '#', blank
// or NUL is encoded, a "." or ".." segment whole.
TEST_F(DirectoryClientTest, BulkBodyPathsEncodeTheirIds) {
    HxqaService s("odd");
    s.insert_deployment("..", HxqaServiceDeployment::TYPE_MANUAL, "1");
    // The explicit length keeps the NUL inside the id: seven bytes stand before it and three after
    // it, 11 in all.
    vorn::HxqaServiceDeployment& d = s.insert_deployment(std::string("a/b?c#d\0e f", 11),
                                                         HxqaServiceDeployment::TYPE_MANUAL, "1");
    HxqaServiceRegistration reg;
    // The registration's id is made of host and port, "h/..:81". As a single segment it becomes
    // "h%2F..:81"; the dots are not the whole segment and stay.
    reg.host("h/..").port(81);
    ASSERT_EQ(d.registrations().insert(reg), 0);
    serve({ok("")});
    EXPECT_EQ(s.write_to_directory(), 0);
    const std::vector<Request> reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& body = reqs[0].body;
    // The leading quote, comma, quote shows that the path begins a new string of the JSON array.
    // The match stops after "service=", so the rest of the entry is left to the next test.
    EXPECT_NE(body.find(R"(","/deployments/%2E%2E?&service=)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"(","/deployments/a%2Fb%3Fc%23d%00e%20f?&service=)"), std::string::npos)
        << body;
    EXPECT_NE(body.find(R"(","/deployments/a%2Fb%3Fc%23d%00e%20f/uris/h%2F..:81?host=)"),
              std::string::npos)
        << body;
}

// Only what is dirty goes out: here one registration inserted through the
// modifiable lookups sends the name, its deployment and itself. Values are
// percent-encoded; the ids in the paths are encoded as path segments, then
// JSON-escaped so that each stays inside its string.
TEST_F(DirectoryClientTest, BulkUpdateBodySendsWhatIsDirty) {
    // Loaded through the JSON reader, not built with setters, so that what the fixture brought
    // counts as unchanged and only the two registrations added below are dirty.
    HxqaService s("quote-feed");
    {
        const std::string text = fixture("service.json");
        vorn::JsonMemoryReader r(text.data(), text.size());
        r >> s;
        ASSERT_FALSE(r.error());
    }
    // Has to be the modifiable lookup: the registrations are inserted through this pointer, and
    // the service must still find them when it is written.
    HxqaServiceDeployment* d = s.find_deployment("online-1.2");
    ASSERT_NE(d, nullptr);
    HxqaServiceRegistration on8080;
    on8080.host("h2").port(8080).user("svc").pid(7).cluster("c2").location("b");
    HxqaServiceRegistration on80;
    on80.host("h3").port(80).user("a b&c").zone("z1").location("x").cluster("y");
    ASSERT_EQ(d->registrations().insert(on8080), 0);
    ASSERT_EQ(d->registrations().insert(on80), 0);

    // The id goes through two encodings, in this order: as a path segment, '/' becomes %2F and the
    // blank %20; then JSON puts a backslash before the quote and the backslash. The values in the
    // query part are percent-encoded more strictly: "v 1&2" becomes "v%201%262".
    HxqaService hostile("odd");
    vorn::HxqaServiceDeployment& odd =
        hostile.insert_deployment("x\"y\\z/.. %+", HxqaServiceDeployment::TYPE_MANUAL, "v 1&2");
    odd.env({"K=\"v\""});
    HxqaServiceRegistration odd_reg;
    odd_reg.host("h 1?").port(81);
    ASSERT_EQ(odd.registrations().insert(odd_reg), 0);

    HxqaService clean("quote-feed");
    // Two answers for three writes, because the clean service returns 0 without opening a
    // connection.
    serve({ok(""), ok("")});
    EXPECT_EQ(clean.write_to_directory(), 0);  // nothing to send
    EXPECT_EQ(s.write_to_directory(), 0);
    EXPECT_EQ(hostile.write_to_directory(), 0);
    const std::vector<Request> reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The service's own entry has just the name, since none of its own fields changed. The
    // deployment is sent with all the fields shown, although only its registrations are new.
    EXPECT_EQ(reqs[0].body,
              R"(["?name=quote-feed",)"
              R"("/deployments/online-1.2?&service=quote-feed&version=1.2&owner=builder)"
              R"(&type=online&scale=2&path=%2Fopt%2Fqf&env=A%3D1&args=-v",)"
              R"("/deployments/online-1.2/uris/h2:8080?host=h2&location=b&cluster=c2&user=svc)"
              R"(&state=ready&port=8080&pid=7&uri=http://h2:8080",)"
              R"("/deployments/online-1.2/uris/h3:80?host=h3&location=x&cluster=y&zone=z1)"
              R"(&user=a%20b%26c&state=ready&port=80&pid=0&uri=http://h3"])");
    // The deployment's owner and the registration's user were not set above and default to the
    // current user, so the expected text is worked out at run time and escaped as in a query.
    const std::string owner = vorn::sys_getusername();
    std::string esc_owner(owner);
    vorn::escape_url(esc_owner);
    // Not set by the test either, so the value is taken from the record itself.
    const std::string location = odd.registrations().get().front().location();
    EXPECT_EQ(reqs[1].body,
              R"(["?name=odd","/deployments/x\"y\\z%2F..%20%+?&service=odd&version=)"
              R"(v%201%262&owner=)" +
                  esc_owner +
                  R"(&type=manual&scale=0&path=&env=K%3D%22v%22",)"
                  R"("/deployments/x\"y\\z%2F..%20%+/uris/h%201%3F:81?host=h%201%3F&location=)" +
                  location + R"(&cluster=&user=)" + esc_owner +
                  R"(&state=ready&port=81&pid=0&uri=http://h%201%3F:81"])");
    // Both stay JSON arrays of strings.
    for (const Request& r : reqs) {
        // Parsing the bodies back guards against an id or value whose quote or backslash would end
        // its string early.
        vorn::JsonMemoryReader jr(r.body.data(), r.body.size());
        std::vector<std::string> parts;
        jr >> parts;
        EXPECT_FALSE(jr.error()) << r.body;
    }
}

TEST_F(DirectoryClientTest, ServiceReadReplacesTheRecordOnlyOnSuccess) {
    serve(
        {ok(R"({"pool":"green","owner":"new"})"), ok(R"({"pool":"red","hostnames":[)"), kNotFound});
    // The three changes serve different checks: the pool is overwritten by the answer, the host
    // names are missing from it and vanish, and the environments are missing too but stay. They
    // also make the record dirty, which causes the warning about discarded changes.
    HxqaService s("quote-feed");
    s.set_pool("blue");
    s.add_hostname("h1");
    s.set_environments({{"prod", {{"A", {"1"}}}}});
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    EXPECT_EQ(s.read_from_directory(), 0);
    EXPECT_EQ(s.pool(), "green");
    EXPECT_EQ(s.owner(), "new");
    EXPECT_TRUE(s.hostnames().empty());      // emptied before the read
    EXPECT_EQ(s.environments().size(), 1u);  // absent from the answer: kept
    EXPECT_FALSE(s.dirty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "Changes to configuration for quote-feed are being discarded and reloaded from "
              "directory");

    // Makes the record dirty again, so that the failed read has a local change to preserve.
    s.add_hostname("h9");
    log.clear();
    // The cut-off answer names the pool "red" before the text breaks off. A read that filled the
    // record directly would leave it red and without h9; the whole answer has to parse before the
    // record changes.
    EXPECT_EQ(s.read_from_directory(), 22);
    EXPECT_EQ(s.pool(), "green");  // as it was
    EXPECT_EQ(s.hostnames(), std::vector<std::string>{"h9"});
    EXPECT_TRUE(s.dirty());
    ASSERT_EQ(log.lines().size(), 2u);
    // Just the start is compared and the quoted JSON is searched for separately, which leaves the
    // parser's own wording in between open.
    EXPECT_EQ(log.lines()[1].rfind("Bad json for service: quote-feed error: ", 0), 0u);
    EXPECT_NE(log.lines()[1].find(R"( json: {"pool":"red","hostnames":[)"), std::string::npos)
        << log.lines()[1];

    log.clear();
    // Two lines again: the failed read before left the record dirty, so the warning about
    // discarded changes comes first.
    EXPECT_EQ(s.read_from_directory(), 404);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "Unable to fetch quote-feed from directory, status: 404 - Not Found");
}

TEST_F(DirectoryClientTest, RefusalsAndFailures) {
    // In order of use: the service write, two deployment reads, three finds, then the removals of
    // the deployment, a version set, the label and the version set again. The operations on
    // Bad_Name take none of them, as their names are refused before a connection is made.
    serve({kServerError, kNotFound, ok(R"({"version":)"), ok(R"({"a":1})"), ok("null"),
           kServerError, kNotFound, kNotFound, kNotFound, kServerError});
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    HxqaService bad("Bad_Name");
    // Makes the record dirty, so the read first logs the discard warning and then the refusal: the
    // name is checked after that warning. The write logs the refusal alone.
    bad.set_pool("x");
    EXPECT_EQ(bad.read_from_directory(), 22);
    EXPECT_EQ(bad.write_to_directory(), 22);
    EXPECT_EQ(m_srv.accept_count(), 0);
    const std::string rule =
        "service Bad_Name does not conform to standards, please use lowercased alphanumeric, "
        "and '-' only";
    // Collects the expected lines in the order of the operations. The one comparison at the end
    // also proves the silent cases, as a line too many would shift the list.
    std::vector<std::string> want = {
        "Changes to configuration for Bad_Name are being discarded and reloaded from directory",
        rule, rule};

    HxqaService s("quote-feed");
    s.set_pool("x");
    EXPECT_EQ(s.write_to_directory(), 500);
    want.push_back(
        "Unable to write service: quote-feed to directory,  status: 500 - Internal Server Error "
        "body: oops");

    // A new record is clean, so its first read logs just the fetch failure. Setting the path makes
    // it dirty, and the second read adds the discard warning. That warning shows a bare "/"
    // because it uses the record's own names, which the failed read did not fill from the
    // arguments.
    HxqaServiceDeployment d;
    EXPECT_EQ(d.read_from_directory("svc", "dep"), 404);
    want.push_back("Unable to fetch svc/dep from directory, s: 404 - Not Found");
    d.path("/kept");
    EXPECT_EQ(d.read_from_directory("svc", "dep"), 22);
    EXPECT_EQ(d.path(), "/kept");
    EXPECT_TRUE(d.dirty());
    want.push_back(
        "Changes to configuration for / are being discarded and reloaded from directory");
    want.push_back(
        "Bad json for service: svc/deperror: unexpected EOF/EOS - ...||... at line: 1 json: "
        "{\"version\":");

    std::vector<std::string> paths{"stale"};
    // Valid JSON, but an object where an array is expected, so it is judged like unreadable text:
    // 22 and an empty result.
    EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps", "p", "v"), 22);
    EXPECT_TRUE(paths.empty());
    want.push_back(
        "invalid json from directory e: Expected array begin got (OBJ_BEGIN[{]) at line: 1 "
        "body: {\"a\":1}");
    paths = {"stale"};
    // A JSON null counts as an empty list and not as an error.
    EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps", "p", "v"), 0);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps", "p", "v"), 500);
    want.push_back("directory read err: 500 rsn: Internal Server Error b: oops");

    EXPECT_EQ(vorn::erase_deployment_from_directory("svc", "dep"), 404);
    want.push_back("Error removing deployment service svc id: dep status: 404");
    // A missing version set or label is already gone, so the 404 is returned but not logged. The
    // same removal answered with 500 further down does log a line; for a deployment even the 404
    // does.
    EXPECT_EQ(vorn::erase_version_set_from_directory("vs"), 404);  // silent
    EXPECT_EQ(vorn::erase_label_from_directory("l"), 404);         // silent
    EXPECT_EQ(vorn::erase_version_set_from_directory("vs"), 500);
    want.push_back("Error removing version-set id: vs status: 500 rsn: Internal Server Error");
    EXPECT_EQ(log.lines(), want);
}

TEST_F(DirectoryClientTest, TransportFailureIsAStatusAndTheTraceHidesTheTicket) {
    serve({ok(R"({"pool":"p"})"), ok("")});
    // The call sets the new level and returns the old one, which is put back below. Level and
    // trace filter belong to the whole process and would otherwise carry over into later tests.
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    vorn::Logger::set_debug(vorn::DEB_TRACE, "HxqaService");
    // Declared outside the block so that the lines outlive the capture, which ends before the
    // trace is turned off.
    std::vector<std::string> lines;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_DEBUG);
        HxqaService s("quote-feed");
        EXPECT_EQ(s.read_from_directory(), 0);
        s.set_pool("blue");
        EXPECT_EQ(s.write_to_directory(), 0);
        lines = log.lines();
    }
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(old_level);
    std::string read_trace, write_trace;
    for (const std::string& l : lines) {
        // One trace entry is a single log line with line breaks inside, so its start identifies it
        // and the searches below run within that one string.
        if (l.rfind("cat:TRACE flt:HxqaService read:\n", 0) == 0) read_trace = l;
        if (l.rfind("cat:TRACE flt:HxqaService write:\n", 0) == 0) write_trace = l;
    }
    ASSERT_FALSE(read_trace.empty());
    EXPECT_NE(
        read_trace.find("\nGET http://" + m_srv.host_port() + "/hxqa/apps/quote-feed?_depth=5"),
        std::string::npos)
        << read_trace;
    EXPECT_NE(read_trace.find("\nrsp:\n"), std::string::npos) << read_trace;
    // The request's header, its ticket signature censored, and its body.
    ASSERT_FALSE(write_trace.empty());
    EXPECT_NE(write_trace.find("\nx-tarn-system: svc_test"), std::string::npos) << write_trace;
    const std::vector<Request> reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::ostringstream body_dump;
    // Dumped with the settings the trace is expected to use, so that the text can be searched for
    // as a whole. The "\nrsp:\n" behind it shows that the body is the last part of the request
    // before the answer begins.
    body_dump << vorn::hex_dump(reqs[1].body.data(), reqs[1].body.size(), 0, 0xFFFFFFFFu, "");
    EXPECT_NE(write_trace.find(body_dump.str() + "\nrsp:\n"), std::string::npos) << write_trace;
    // Looks through every captured line, not just the two traces. requests() has checked that the
    // signature was really sent, so its absence here means that it was censored and not that the
    // header was missing.
    for (const std::string& l : lines) EXPECT_EQ(l.find("SECRETSIGNATURE"), std::string::npos);

    unsigned short dead_port;
    {
        // Started just to obtain a free port. The server is destroyed at the end of the block, so
        // nothing listens there when the next operation connects.
        HttpScriptServer tmp;
        tmp.start();
        dead_port = tmp.port();
    }
    // Overrides the address set by serve() for the rest of the test. The checks in TearDown() are
    // not affected, since they take the address from m_srv.
    qv_test::ScopedEnv dead("HXQA_DIRECTORY_HOST", "127.0.0.1:" + std::to_string(dead_port));
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    // No HTTP answer exists here; the transport's error comes back through the same return value
    // as the HTTP status does elsewhere.
    EXPECT_EQ(vorn::erase_deployment_from_directory("svc", "dep"), 12);
    ASSERT_FALSE(log.lines().empty());  // the client's own lines come first
    EXPECT_EQ(log.lines().back(), "Error removing deployment service svc id: dep status: 12");
}

// A directory that never stops answering is cut off at the answer bound:
// the operation fails with 7 after one ERROR naming the host and the bound,
// and the record stays as it was. The caller holds vorn_global_lock_r, as
// callers may: taking the body and abandoning the request wait for the
// network thread, which must not need it.
TEST_F(DirectoryClientTest, AnAnswerPastTheBoundIsAbandoned) {
    // 32 MiB per answer against a bound of 1 MiB, so the bound is passed long before the server is
    // done.
    const size_t flood = size_t(32) << 20;
    // One connection for each of the three reads below. The header gives no Content-Length, so the
    // body lasts until the connection closes and the client can notice its size only while
    // receiving.
    for (int i = 0; i < 3; ++i)
        m_srv.on_connection()
            .read_request()
            .send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            .flood(flood)
            .close();
    m_srv.start();
    qv_test::ScopedEnv host("HXQA_DIRECTORY_HOST", m_srv.host_port());
    // The bound applies to the whole process, so the old one is kept and put back after the reads.
    // 1 << 20 is the 1048576 that the expected log lines name.
    const size_t old_bound = vorn::directory::max_answer_bytes();
    vorn::directory::set_max_answer_bytes(size_t(1) << 20);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    std::promise<void> done;
    // The reads run in a thread of their own so that the test can wait with a time limit; a
    // deadlock would otherwise hang the whole run without a message.
    std::thread caller([&] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        HxqaService s("quote-feed");
        s.set_pool("kept");
        EXPECT_EQ(s.read_from_directory(), 7);
        EXPECT_EQ(s.pool(), "kept");
        std::vector<std::string> paths{"stale"};
        EXPECT_EQ(vorn::hxqa_directory_find(&paths, "/apps", "p", "v"), 7);
        EXPECT_TRUE(paths.empty());
        HxqaLabel label("prod");
        EXPECT_EQ(label.read_from_directory(), 7);
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        // The last step, after the unlock: once the future is ready the thread has nothing left to
        // wait for, and the join below is short.
        done.set_value();
    });
    if (done.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the reads did not end with vorn_global_lock_r held";
        caller.detach();
        // Ends the process at once. The stuck thread still refers to locals of this function and
        // holds the lock, so returning or running destructors could crash or hang.
        std::_Exit(1);
    }
    caller.join();
    vorn::directory::set_max_answer_bytes(old_bound);
    // Each of the three reads logs exactly one line, with no second message of its own about the
    // failure.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>(3, "directory answer from " + m_srv.host_port() +
                                              " larger than 1048576 bytes; "
                                              "request abandoned"));
    // The server counts what it really sent. Less than 96 MiB in total shows that the client
    // stopped receiving and did not just throw the excess away.
    EXPECT_LT(m_srv.flooded_bytes(), 3 * flood);
}

// ---- version sets, labels and machines --------------------------------------------

TEST_F(DirectoryClientTest, VersionSetAndMachineReads) {
    // Three answers for the version set, then three for the machine, each time in the order
    // success, cut-off JSON, 404.
    serve({ok(R"({"apps":{"x":{"deployment-id":"dx"}}})"), ok(R"({"apps":{)"), kNotFound,
           ok(R"({"pool":["p"],"path":["/a","/b"]})"), ok(R"({"zone":)"), kNotFound});
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    HxqaVersionSet vs;
    vs.set_deployment("old", "d0");
    // The set had an unsaved change, yet no warning is logged for it: the first line captured is
    // the failure of vs2.
    EXPECT_EQ(vs.read_from_directory("vs1"), 0);
    EXPECT_EQ(vs.id(), "vs1");
    EXPECT_EQ(vs.get_deployment("old"), nullptr);  // emptied before the read
    ASSERT_NE(vs.get_deployment("x"), nullptr);
    // The given id is the set's id before the request, also when it fails.
    EXPECT_EQ(vs.read_from_directory("vs2"), 22);
    EXPECT_EQ(vs.id(), "vs2");
    ASSERT_NE(vs.get_deployment("x"), nullptr);
    // The request still goes to vs2, as reqs[2] shows, while the log message quotes the argument
    // as given and so has nothing between its two blanks.
    EXPECT_EQ(vs.read_from_directory(""), 404);  // the stored id
    EXPECT_EQ(vs.id(), "vs2");
    vorn::HxqaMachine m("box1");
    EXPECT_EQ(m.read_from_directory(), 0);
    EXPECT_EQ(m.valid_paths(), (std::vector<std::string>{"/a", "/b"}));
    // The cut-off answer changes nothing: the pool "p" from the first read stays.
    EXPECT_EQ(m.read_from_directory(), 22);
    EXPECT_EQ(m.pools(), std::vector<std::string>{"p"});
    EXPECT_EQ(m.read_from_directory(), 404);

    const std::vector<Request> reqs = requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[1].line, "GET /hxqa/version-sets/vs2?_depth=5 HTTP/1.1");
    EXPECT_EQ(reqs[2].line, "GET /hxqa/version-sets/vs2?_depth=5 HTTP/1.1");
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines()[0].rfind("Bad json for version-set: vs2 error: ", 0), 0u);
    EXPECT_EQ(log.lines()[1],
              "Unable to fetch version-set  from directory, status: 404 - Not Found");
    EXPECT_EQ(log.lines()[2].rfind("Bad json for machine: box1 error: ", 0), 0u);
    EXPECT_EQ(log.lines()[3],
              "Unable to fetch machine: box1 from directory:  status: 404 - Not Found");
}

TEST_F(DirectoryClientTest, LabelReadMakesListAndCurrentAgree) {
    serve({ok(fixture("label.json")), ok(R"({"version-set":"only"})"),
           ok(R"({"parent":"p2","version-sets":[)"), kNotFound});
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    HxqaLabel a("a");
    // An unsaved change, so that the first read logs the discard warning. Label b is never changed
    // locally and gets no such line.
    a.parent("was");
    EXPECT_EQ(a.read_from_directory(), 0);
    EXPECT_EQ(a.get_version_sets(), std::vector<std::string>{"vs-one"});
    EXPECT_EQ(a.version_set(), "vs-one");
    EXPECT_EQ(a.parent(), "base");
    EXPECT_EQ(a.created(), 1700000000);
    EXPECT_FALSE(a.dirty());
    HxqaLabel b("b");
    // The answer has a current version set but no list; the list is then made from it, so both
    // agree.
    EXPECT_EQ(b.read_from_directory(), 0);
    EXPECT_EQ(b.get_version_sets(), std::vector<std::string>{"only"});
    // The parent "p2" stands before the point where the text breaks off and must not reach the
    // label.
    EXPECT_EQ(b.read_from_directory(), 22);
    EXPECT_EQ(b.parent(), "");  // as it was
    EXPECT_EQ(b.get_version_sets(), std::vector<std::string>{"only"});
    EXPECT_EQ(b.read_from_directory(), 404);
    EXPECT_EQ(HxqaLabel("").read_from_directory(), 22);
    // Five reads but four connections: the label without a name is refused before anything is
    // sent.
    EXPECT_EQ(m_srv.accept_count(), 4);
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines()[0], "Changes to label:  a discarded from read");
    EXPECT_EQ(log.lines()[1].rfind("Bad json for label: b error: ", 0), 0u);
    EXPECT_EQ(log.lines()[2], "Unable to fetch label: b from directory:  status: 404 - Not Found");
    EXPECT_EQ(log.lines()[3], "empty label");
}

TEST_F(DirectoryClientTest, LabelWriteOfAnEmptyListRemovesItFirst) {
    serve({kServerError, answer("HTTP/1.1 409 Conflict", "no")});
    HxqaLabel l("prod");
    EXPECT_EQ(l.write_to_directory(), 0);  // clean: nothing sent
    // Leaves the list empty and marks the label as changed, so that the next write has something
    // to send.
    l.clear();
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    // The body has no version-sets value for an empty list, so a DELETE for the list goes out
    // first and the POST follows. The 500 of the DELETE is logged but does not stop the POST, and
    // the returned 409 is that of the POST.
    EXPECT_EQ(l.write_to_directory("batch"), 409);
    const std::string body =
        R"(["?version-set=&created=)" + std::to_string(l.created()) + R"(&parent="])";
    const std::vector<Request> reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].line, "DELETE /hxqa/app-groups/batch/labels/prod?version-sets HTTP/1.1");
    EXPECT_EQ(reqs[1].line, "POST /hxqa/app-groups/batch/labels/prod?_method=bulkUpdate HTTP/1.1");
    EXPECT_EQ(reqs[1].body, body);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Unable to delete vs for label: prod status: 500 - Internal Server Error body: "
                  "oops",
                  "Unable to write label: prod to directory,  status: 409 - Conflict body: "
                  "no\nSent:\n" +
                      body}));
    // A failed write keeps the mark, so a later write sends the change again.
    EXPECT_TRUE(l.dirty());
}

TEST_F(DirectoryClientTest, PushAndPop) {
    // A push or pop reads the label first and writes it only if there is something to change. A
    // 404 on that read is fine for a push, which creates the label, but ends a pop. Popping a set
    // that the label does not hold returns 0 without a write, so the six answers cover four calls.
    serve({kNotFound, ok(""),                                              // push onto a new label
           kNotFound,                                                      // pop from a missing one
           ok(R"({"version-sets":["a"],"version-set":"a","created":5})"),  // pop one not held
           ok(R"({"version-sets":["a","b"],"version-set":"a","created":5,"parent":"p"})"), ok("")});
    // Taken before the push, as a lower limit for the creation time that the new label gets.
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(vorn::push_version_set_to_label("vs1", "fresh"), 0);
    EXPECT_EQ(vorn::pop_version_set_from_label("vs1", "missing"), 404);
    EXPECT_EQ(vorn::pop_version_set_from_label("zz", "prod"), 0);
    EXPECT_EQ(vorn::pop_version_set_from_label("a", "prod"), 0);
    const std::vector<Request> reqs = requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].line, "GET /hxqa/app-groups/tervane-server/labels/fresh?_depth=5 HTTP/1.1");
    EXPECT_EQ(reqs[1].line,
              "POST /hxqa/app-groups/tervane-server/labels/fresh?_method=bulkUpdate HTTP/1.1");
    std::smatch m;
    // An ASSERT, because the group read below exists only after a match; being digits, it can be
    // converted to a number.
    ASSERT_TRUE(std::regex_match(
        reqs[1].body, m,
        std::regex(R"(\["\?version-set=vs1&version-sets=vs1&created=(\d+)&parent="\])")))
        << reqs[1].body;
    EXPECT_GE(std::stol(m[1].str()), static_cast<long>(before));
    EXPECT_EQ(reqs[2].line, "GET /hxqa/app-groups/tervane-server/labels/missing?_depth=5 HTTP/1.1");
    EXPECT_EQ(reqs[5].line,
              "POST /hxqa/app-groups/tervane-server/labels/prod?_method=bulkUpdate HTTP/1.1");
    // With "a" removed from the list a, b, the current version set moves on to the remaining "b".
    // The creation time 5 and the parent "p" come from the label just read and are written back
    // unchanged.
    EXPECT_EQ(reqs[5].body, R"(["?version-set=b&version-sets=b&created=5&parent=p"])");
}

TEST_F(DirectoryClientTest, DeploymentLookupAlongTheLabelChain) {
    const std::string app_in = [](const char* dep) {
        return ok(std::string(R"({"apps":{"app":{"deployment-id":")") + dep + R"("}}})");
    }("d2");
    // One answer per request, in the order the lookup makes them: a label, then its version sets
    // from the last to the first, then the parent label. The search ends at the first set that has
    // the app, so vs1 is never asked for.
    std::vector<std::string> answers = {
        // the last entry of the list wins
        ok(R"({"version-sets":["vs1","vs2"]})"), app_in,
        // nothing in the label (one set unreadable), found in its parent
        ok(R"({"version-sets":["vs3","vs4"],"parent":"base"})"), kNotFound,
        ok(R"({"apps":{"other":{"deployment-id":"o"}}})"), ok(R"({"version-sets":["vs5"]})"),
        app_in,
        // nowhere
        ok(R"({"version-sets":[]})"),
        // an unreadable label
        kServerError};
    // a label that is its own parent: entered as the eighth of the chain,
    // the ninth to eleventh reads follow, then the loop ends
    for (int i = 0; i < 3; ++i) answers.push_back(ok(R"({"parent":"self"})"));
    serve(answers);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    std::string dep;
    EXPECT_EQ(vorn::hxqa_find_deployment("app", "prod", &dep), 0);
    EXPECT_EQ(dep, "d2");
    // Emptied so that the second "d2" has to come from the second lookup.
    dep.clear();
    EXPECT_EQ(vorn::hxqa_find_deployment("app", "child", &dep), 0);
    EXPECT_EQ(dep, "d2");
    EXPECT_EQ(vorn::hxqa_find_deployment("app", "empty", &dep), 404);
    EXPECT_EQ(dep, "");
    EXPECT_EQ(vorn::hxqa_find_deployment("app", "broken", &dep), 500);
    // The last argument is the position in the chain. Starting at 8 reaches the limit after three
    // reads, where starting at the beginning would need an answer for each step.
    EXPECT_EQ(vorn::find_deployment_impl("app", "self", &dep, 8), 22);

    const std::vector<Request> reqs = requests();
    // Twelve requests for twelve answers: no set is read after a hit and no label after the limit.
    ASSERT_EQ(reqs.size(), answers.size());
    EXPECT_EQ(reqs[1].line, "GET /hxqa/version-sets/vs2?_depth=5 HTTP/1.1");
    EXPECT_EQ(reqs[3].line, "GET /hxqa/version-sets/vs4?_depth=5 HTTP/1.1");
    EXPECT_EQ(reqs[4].line, "GET /hxqa/version-sets/vs3?_depth=5 HTTP/1.1");
    EXPECT_EQ(reqs[5].line, "GET /hxqa/app-groups/tervane-server/labels/base?_depth=5 HTTP/1.1");
    // The unreadable set vs4 leaves two lines, one from the read and one from the lookup, and the
    // search still goes on with vs3. An unreadable label ends the search with its status. The
    // lookup that finds nothing returns 404 and logs nothing.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Unable to fetch version-set vs4 from directory, status: 404 - Not Found",
                  "read version-set: vs4 e: 404",
                  "unable to read label: broken e: 500",
                  "infinite loop for find_deployment app: app label: self",
              }));
}

}  // namespace
