// Caller authentication against a real service on an ephemeral loopback
// port, one service per process: users and realms loaded from container
// text (escapes, trimming, nested parentheses, text outside the outer pair
// ignored, the first entry winning, values without a user name skipped,
// passwords masked in the log), and the decision for every kind of route
// (flags 0, 32, 2, 33, 34, 3, 1 and other bits) against valid, invalid and
// missing tickets and Basic credentials (decoded as the framework's base64
// decoder reads them), with the exact 401 answers, the order of their
// challenges, no log line for a refused credential and the connection kept
// throughout. Tickets are signed here with a DSA-1024 key made at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http_service_test_util.h"
#include "qv_log_capture.h"
#include "qv_ticket_signer.h"
#include "vorn/api/vorn_TarnVerifier.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"

using qv_test::HttpReply;
using qv_test::HttpTestClient;
using qv_test::SvcArgv;
using vorn::HttpHandlerRegistration;
using vorn::HttpService;
using vorn::TarnVerifier;

namespace {

// Answers "<auth type> <user>\n" from the request's principal.
class AuthEchoHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override {
        const vorn::HttpPrincipal& who = context().request().principal();
        const std::string body =
            std::to_string(static_cast<int>(who.auth_type())) + " " + who.user() + "\n";
        context().send_body(body.data(), body.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

std::string auth_b64(const std::string& bytes) {
    return qv_test::ticket_base64(bytes.data(), bytes.size());
}

std::string basic(const std::string& credentials) {
    return "Authorization: Basic " + auth_b64(credentials) + "\r\n";
}

// Header lines of a ticket for `user` signed by `key`; `tamper` changes the
// user after signing.
std::string auth_ticket(EVP_PKEY* key, const std::string& user, bool tamper = false) {
    qv_test::TicketHeaders t = {{"x-tarn-expiration", std::to_string(::time(nullptr) + 100000)},
                                {"x-tarn-username", user},
                                {"x-tarn-serial", "4711"},
                                {"x-tarn-usertype", "EMPLOYEE"}};
    qv_test::sign_ticket(key, &t);
    if (tamper) t["x-tarn-username"] = user + "x";
    return qv_test::ticket_header_lines(t);
}

// A new ticket key, installed as the verifier's only key for good (the key
// URL is never fetched).
qv_test::TicketPkey auth_installed_key() {
    qv_test::TicketPkey key = qv_test::dsa1024_key();
    std::set<std::string> pems = {qv_test::public_pem(key.get())};
    EXPECT_EQ(TarnVerifier::swap_keys(pems), 0);
    TarnVerifier::set_key_cache_ttl(TarnVerifier::TTL_FOREVER);
    TarnVerifier::set_key_url("http://127.0.0.1:1/keys");
    return key;
}

// A service named "authsvc" whose configuration is `text`.
struct AuthConfiguredService {
    explicit AuthConfiguredService(const std::string& text) {
        std::istringstream in(text);
        config.read(in, false, false);
        HttpService::Options options(argv.argc(), argv.argv());
        options.default_config(config);
        svc = std::make_unique<HttpService>(options);
    }
    SvcArgv argv{"authsvc"};
    vorn::ConfigFile config;
    std::unique_ptr<HttpService> svc;
};

class HttpServiceAuthTest : public qv_test::HttpServiceFixture {};

}  // namespace

TEST_F(HttpServiceAuthTest, DecidesTheCallerOfEveryKindOfRoute) {
    const qv_test::TicketPkey key = auth_installed_key();

    // A password long enough that its credentials leave the stack buffer.
    const std::string long_pw(300, 'k');
    std::istringstream text(
        "USERS = \"(alice|s3cret)\", \"  ( bob  |  pw b  )\", \"(alice|other)\", "
        "\"no parentheses\", \"(  |orphan)\", \"(c\\(x\\)\\|y|p\\|q)\", \"(eve|)\", \"(a|)\", "
        "\"(paren|pa(ss)wd)\", \"said (out|side) after\", \"(long|" +
        long_pw +
        ")\"\n"
        "REALMS = \"(desk|[{alice}{c\\(x\\)\\|y}])\", \"( ops |[{bob}])\", "
        "\"(desk|[{bob}])\", \"(spaced|[{ bob }])\"\n");
    vorn::ConfigFile config;
    config.read(text, false, false);

    auto log = std::make_unique<qv_test::LogCapture>(vorn::VORN_LOG_INFO);
    SvcArgv a{"authsvc"};
    HttpService::Options options(a.argc(), a.argv());
    options.default_config(config);
    HttpService svc{options};

    // The tables: escapes gone, white space trimmed (not from realm
    // members), parentheses inside the outer pair kept, text around it
    // ignored, the first entry winning, nameless values skipped.
    ASSERT_NE(svc.lookup_user("", "alice"), nullptr);
    EXPECT_EQ(*svc.lookup_user("", "alice"), "s3cret");
    ASSERT_NE(svc.lookup_user("ops", "bob"), nullptr);
    EXPECT_EQ(*svc.lookup_user("ops", "bob"), "pw b");
    ASSERT_NE(svc.lookup_user("desk", "c(x)|y"), nullptr);
    EXPECT_EQ(*svc.lookup_user("desk", "c(x)|y"), "p|q");
    ASSERT_NE(svc.lookup_user("", "paren"), nullptr);
    EXPECT_EQ(*svc.lookup_user("", "paren"), "pa(ss)wd");
    ASSERT_NE(svc.lookup_user("", "out"), nullptr);
    EXPECT_EQ(*svc.lookup_user("", "out"), "side");
    EXPECT_EQ(svc.lookup_user("desk", "bob"), nullptr);    // the second "desk" is ignored
    EXPECT_EQ(svc.lookup_user("spaced", "bob"), nullptr);  // the member is " bob "
    EXPECT_EQ(svc.lookup_user("nowhere", "alice"), nullptr);
    EXPECT_EQ(svc.lookup_user("", "nobody"), nullptr);
    EXPECT_EQ(svc.lookup_user("", ""), nullptr);  // "no parentheses" and "(  |orphan)"
    EXPECT_EQ(svc.lookup_user("", "orphan"), nullptr);
    EXPECT_EQ(std::count(log->lines().begin(), log->lines().end(),
                         "USERS: a value that names no user is skipped"),
              1);
    // The printed configuration shows no password.
    EXPECT_TRUE(qv_test::log_has_part(log->lines(), "(alice|***)"));
    for (const std::string& secret : {std::string("s3cret"), long_pw, std::string("pa(ss)wd")})
        EXPECT_FALSE(qv_test::log_has_part(log->lines(), secret)) << secret;

    const auto echo = &vorn::hxqa_handler_factory<AuthEchoHandler>;
    const struct {
        const char* route;
        int flags;
        const char* realm;
    } routes[] = {{"/f0", 0, ""},   {"/f32", 32, ""},     {"/f2", 2, ""},    {"/f2desk", 2, "desk"},
                  {"/f33", 33, ""}, {"/f34", 34, "desk"}, {"/f3", 3, "ops"}, {"/f1", 1, ""},
                  {"/f64", 64, ""}, {"/f65", 65, ""}};
    for (const auto& r : routes)
        ASSERT_TRUE(svc.register_handler(HttpHandlerRegistration(r.route)
                                             .auth(static_cast<vorn::HttpAuthType>(r.flags))
                                             .realm(r.realm)
                                             .factory(echo)));
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);

    const std::string good_ticket = auth_ticket(key.get(), "carol");
    const std::string bad_ticket = auth_ticket(key.get(), "carol", true);
    const std::string alice = basic("alice:s3cret");
    const std::string ticket_user = "32 carol-4711\n";
    const std::string ticket_challenge = "Tervane-Ticket";
    const std::string basic_challenge = "Basic realm=\"\"";
    const std::string desk_challenge = "Basic realm=\"desk\"";
    const std::string both_challenges = "Tervane-Ticket,Basic realm=\"desk\"";
    const std::string kNone;
    // A 200 row names the body; a 401 row names its challenge ("" none).
    const struct {
        std::string path;
        std::string headers;
        int status;
        std::string expected;
    } rows[] = {
        // Flags 0: untouched, whatever is offered.
        {"/f0", "", 200, "0 \n"},
        {"/f0", bad_ticket + basic("alice:wrong"), 200, "0 \n"},
        // Ticket only.
        {"/f32", good_ticket, 200, ticket_user},
        {"/f32", bad_ticket, 401, ticket_challenge},
        {"/f32", "", 401, ticket_challenge},
        {"/f32", alice, 401, ticket_challenge},
        // Basic only, any configured user without a realm.
        {"/f2", alice, 200, "2 alice\n"},
        {"/f2", basic("bob:pw b"), 200, "2 bob\n"},
        {"/f2", "Authorization: BASIC " + auth_b64("alice:s3cret") + "\r\n", 200, "2 alice\n"},
        {"/f2", "authorization: basic " + auth_b64("alice:s3cret") + "\r\n", 200, "2 alice\n"},
        {"/f2", basic("eve"), 200, "2 eve\n"},  // no ':': an empty password
        {"/f2", basic("long:" + long_pw), 200, "2 long\n"},
        {"/f2", basic("paren:pa(ss)wd"), 200, "2 paren\n"},
        {"/f2", basic("out:side"), 200, "2 out\n"},
        // The decoder passes over bytes outside the alphabet, and ends at a
        // lone '=' in a group's third place with that group's one byte.
        {"/f2", "Authorization: Basic YWxp.Y2U6-czNjcmV0\r\n", 200, "2 alice\n"},
        {"/f2", "Authorization: Basic YQ=x\r\n", 200, "2 a\n"},
        {"/f2", "Authorization: Basic ZXZlOg=xyz!\r\n", 200, "2 eve\n"},
        {"/f2", "Authorization: Basic YQ=.=\r\n", 200, "2 a\n"},
        {"/f2", basic("long:" + long_pw + "!"), 401, basic_challenge},
        {"/f2", basic("alice:s3creT"), 401, basic_challenge},
        {"/f2", basic("alice:s3cret!"), 401, basic_challenge},
        {"/f2", basic("alice:s3cre"), 401, basic_challenge},
        {"/f2", basic("alice:other"), 401, basic_challenge},  // the second entry
        {"/f2", basic("ALICE:s3cret"), 401, basic_challenge},
        {"/f2", basic(":"), 401, basic_challenge},
        {"/f2", basic(":orphan"), 401, basic_challenge},
        {"/f2", good_ticket, 401, basic_challenge},
        {"/f2", "", 401, basic_challenge},
        // Malformed: another scheme, base64 the decoder refuses, no ':', no
        // space.
        {"/f2", "Authorization: Bearer abc\r\n", 401, basic_challenge},
        {"/f2", "Authorization: Basic YWxp!2U6czNjcmV0\r\n", 401, basic_challenge},
        {"/f2", "Authorization: Basic YWxpY2U6czNjcmV\r\n", 401, basic_challenge},
        {"/f2", "Authorization: Basic YQ=\r\n", 401, basic_challenge},
        {"/f2", "Authorization: Basic\r\n", 401, basic_challenge},
        {"/f2", basic("alice"), 401, basic_challenge},
        {"/f2", "Authorization: Basic" + auth_b64("alice:s3cret") + "\r\n", 401, basic_challenge},
        // Basic within a realm: members only.
        {"/f2desk", alice, 200, "2 alice\n"},
        {"/f2desk", basic("c(x)|y:p|q"), 200, "2 c(x)|y\n"},
        {"/f2desk", basic("bob:pw b"), 401, desk_challenge},
        // Ticket or anonymous.
        {"/f33", good_ticket, 200, ticket_user},
        {"/f33", bad_ticket, 200, "1 \n"},
        {"/f33", "", 200, "1 \n"},
        // Ticket or Basic: the ticket first, both challenges in that order.
        {"/f34", good_ticket + basic("alice:s3cret"), 200, ticket_user},
        {"/f34", bad_ticket + alice, 200, "2 alice\n"},
        {"/f34", alice, 200, "2 alice\n"},
        {"/f34", bad_ticket + basic("bob:pw b"), 401, both_challenges},
        {"/f34", "", 401, both_challenges},
        {"/f34", "Authorization: Negotiate xyz\r\n", 401, both_challenges},
        // Basic or anonymous.
        {"/f3", basic("bob:pw b"), 200, "2 bob\n"},
        {"/f3", alice, 200, "1 \n"},  // not in "ops"
        {"/f3", "", 200, "1 \n"},
        {"/f3", "Authorization: Bearer abc\r\n", 200, "1 \n"},
        // Anonymous, also beside other bits; other bits alone are refused.
        {"/f1", good_ticket + alice, 200, "1 \n"},
        {"/f65", alice, 200, "1 \n"},
        {"/f64", good_ticket + alice, 401, kNone},
        {"/f64", "", 401, kNone},
    };

    // Only WARN and above from here: no row may leave any.
    log.reset();
    log = std::make_unique<qv_test::LogCapture>(vorn::VORN_LOG_WARN);
    qv_test::drive_service(svc, [&] {
        HttpTestClient c(port);  // one connection for every row
        for (const auto& row : rows) {
            const std::string what = row.path + " with [" + row.headers + "]";
            const HttpReply r = c.get(row.path, row.headers);
            ASSERT_EQ(r.status, row.status) << what;
            if (row.status == 200) {
                EXPECT_EQ(r.body, row.expected) << what;
                EXPECT_FALSE(r.has_header("WWW-Authenticate")) << what;
                continue;
            }
            EXPECT_EQ(r.reason, "Not authorized") << what;
            EXPECT_EQ(r.body, "") << what;
            int challenges = 0;
            for (const auto& h : r.headers)
                if (h.first == "WWW-Authenticate") ++challenges;
            EXPECT_EQ(challenges, row.expected.empty() ? 0 : 1) << what;
            EXPECT_EQ(r.header("WWW-Authenticate"), row.expected) << what;
        }
    });
    svc.stop();

    // A refused credential is answered, never logged (not even by the
    // decoder): any client could fill the log with them.
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
}

// "USERS" values in the container text form: a pair left open reads to the
// end of the value, the first ')' at the outer level ends it (what follows is
// ignored), a second '|' goes on with the password, nested parentheses and
// escapes belong to the text; no password reaches the log.
TEST_F(HttpServiceAuthTest, UsersValuesReadInTheContainerTextForm) {
    qv_test::LogCapture log(vorn::VORN_LOG_INFO);
    AuthConfiguredService service(
        "USERS = \"(bob(|SECRETXYZ)\", \"(carl|p)w)\", \"(dan|SECRETQ\", "
        "\"(erin|SECRETR|x)\", \" (fay|ok) \", \"(gus|)\", \"(hal\\|x|y\\)z)\", "
        "\"(ivy|(a|b))\"\n");
    HttpService& svc = *service.svc;

    const std::pair<const char*, const char*> loaded[] = {
        {"bob(|SECRETXYZ)", ""}, {"carl", "p"}, {"dan", "SECRETQ"}, {"erin", "SECRETRx"},
        {"fay", "ok"},           {"gus", ""},   {"hal|x", "y)z"},   {"ivy", "(a|b)"}};
    for (const auto& user : loaded) {
        const std::string* password = svc.lookup_user("", user.first);
        ASSERT_NE(password, nullptr) << user.first;
        EXPECT_EQ(*password, user.second) << user.first;
    }
    EXPECT_EQ(svc.lookup_user("", "bob"), nullptr);
    for (const char* secret : {"SECRETXYZ", "SECRETQ", "SECRETR", "p)w", "(a|b)"})
        EXPECT_FALSE(qv_test::log_has_part(log.lines(), secret)) << secret;
}

namespace {

// The log as a reader could take it apart: every record's text, the
// characters and the bytes of its hex dumps each run together across dump
// lines.
struct AuthLogViews {
    std::string text;
    std::string dumped_chars;
    std::string dumped_bytes;
};

AuthLogViews auth_log_views(const std::vector<std::string>& records) {
    static const std::regex dump_line(R"(^ *[0-9a-fA-F]+    ((?:[0-9a-fA-F]{2}  ?)+) *\|(.*)\|$)");
    AuthLogViews v;
    for (const std::string& record : records) {
        v.text += record + "\n";
        std::istringstream lines(record);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, dump_line)) continue;
            v.dumped_chars += m[2].str();
            std::istringstream hex(m[1].str());
            std::string byte;
            while (hex >> byte)
                v.dumped_bytes.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
        }
    }
    return v;
}

// Found in the log as text, as base64 or in a hex dump (as bytes or as the
// dump's characters).
bool auth_log_shows(const AuthLogViews& v, const std::string& secret) {
    for (const std::string& form : {secret, auth_b64(secret)})
        for (const std::string* where : {&v.text, &v.dumped_chars, &v.dumped_bytes})
            if (where->find(form) != std::string::npos) return true;
    return false;
}

}  // namespace

// With every debug category on (every subject), requests with Basic
// credentials and with a ticket leave neither secret in the log.
TEST_F(HttpServiceAuthTest, EveryDebugCategoryOnShowsNoCredential) {
    const qv_test::TicketPkey key = auth_installed_key();
    qv_test::TicketHeaders ticket = {{"x-tarn-expiration", std::to_string(::time(nullptr) + 1000)},
                                     {"x-tarn-username", "carol"},
                                     {"x-tarn-serial", "4711"}};
    qv_test::sign_ticket(key.get(), &ticket);
    const std::string signature = ticket["x-tarnsig-dsa1024"];
    ASSERT_GT(signature.size(), 20u);

    AuthConfiguredService service("USERS = \"(alice|Pa55w0rdXyz)\"\n");
    HttpService& svc = *service.svc;
    const auto echo = &vorn::hxqa_handler_factory<AuthEchoHandler>;
    ASSERT_TRUE(svc.register_handler(
        HttpHandlerRegistration("/basic").auth(vorn::HTTPAUTHTYPE_BASIC).factory(echo)));
    ASSERT_TRUE(svc.register_handler(
        HttpHandlerRegistration("/ticket").auth(vorn::HTTPAUTHTYPE_TERVANE_TICKET).factory(echo)));
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);

    qv_test::LogCapture log(vorn::VORN_LOG_ALL);
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    for (int bit = 0; bit < 32; ++bit)
        vorn::Logger::set_debug(static_cast<vorn::DebugCategory>(1u << bit), ">");
    qv_test::drive_service(svc, [&] {
        HttpTestClient c(port);
        EXPECT_EQ(c.get("/basic", basic("alice:Pa55w0rdXyz")).body, "2 alice\n");
        EXPECT_EQ(c.get("/ticket", qv_test::ticket_header_lines(ticket)).body, "32 carol-4711\n");
    });
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(old_level);
    svc.stop();

    const AuthLogViews views = auth_log_views(log.snapshot());
    // The capture saw the traffic, dumps included.
    ASSERT_NE(views.text.find("on_header()"), std::string::npos);
    ASSERT_NE(views.dumped_bytes.find("GET /ticket HTTP/1.1"), std::string::npos);
    EXPECT_FALSE(auth_log_shows(views, "Pa55w0rdXyz"));
    EXPECT_FALSE(auth_log_shows(views, "alice:Pa55w0rdXyz"));
    EXPECT_FALSE(auth_log_shows(views, signature));
}

namespace {

// Declares a set_principal of its own that lets everyone in.
class AuthOwnNameService : public HttpService {
public:
    using HttpService::HttpService;
    bool set_principal(const HttpHandlerRegistration&, vorn::HttpContext&) {
        ++calls;
        return true;
    }
    int calls = 0;
};

}  // namespace

// The route entry asks the service's own decision: a subclass function of
// the same name does not replace it.
TEST_F(HttpServiceAuthTest, RouteEntryCallsTheServicesOwnDecision) {
    SvcArgv a{"authsvc"};
    AuthOwnNameService svc{HttpService::Options(a.argc(), a.argv())};
    ASSERT_TRUE(svc.register_handler(HttpHandlerRegistration("/b")
                                         .auth(vorn::HTTPAUTHTYPE_BASIC)
                                         .factory(&vorn::hxqa_handler_factory<AuthEchoHandler>)));
    ASSERT_EQ(svc.start(), 0);
    const unsigned short port = svc.port(0);
    qv_test::drive_service(svc, [&] {
        const HttpReply r = HttpTestClient(port).get("/b");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"\"");
    });
    svc.stop();
    EXPECT_EQ(svc.calls, 0);
}
