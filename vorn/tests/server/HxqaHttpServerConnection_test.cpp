// The routed server connection of a real HttpService on an ephemeral port,
// driven by raw loopback clients: request keys (given, refused, made) and
// their chain, the client address, the 404 with its headers and the four
// service hooks in order, the method defaults through a route, a body in
// pieces, "X-Hxqa-Log", the 500 for a handler that keeps nothing (and no
// answer while the body still arrives), an exception escaping a handler,
// requests pipelined behind an unanswered one, and the PANIC of a header
// sent with no response pending.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hxqa_test_client.h"
#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"
#include "vorn/server/vorn_HxqaHttpServerConnection.h"
#include "vorn/server/vorn_LogEvent.h"
#include "vorn/server/vorn_WuxLogger.h"

namespace {

using qv_hxqa_test::Client;
using qv_hxqa_test::Reply;
using vorn::HttpAsyncHandler;
using vorn::HttpContext;

// Records the service hooks as short texts.
class HxcService : public vorn::HttpService {
public:
    explicit HxcService(const Options& o) : vorn::HttpService(o) {}
    // Grows with each hook call until a test clears it. The order of the entries is the order of
    // the calls, so one comparison of the whole list checks order, count and contents.
    std::vector<std::string> hooks;

    void on_begin_request(HttpContext& ctx) override {
        hooks.push_back("begin_request " + ctx.request().url().path());
    }
    // The status is noted as a number, such as "begin_response 404", so that it can be compared
    // with the three digits cut from the client's status line.
    void on_begin_response(HttpContext& ctx, vorn::HttpResponse2& rsp) override {
        (void)ctx;
        hooks.push_back("begin_response " + std::to_string(static_cast<int>(rsp.status())));
    }
    void on_end_response(HttpContext& ctx) override {
        (void)ctx;
        hooks.push_back("end_response");
    }
    void on_end_request(HttpContext& ctx) override {
        (void)ctx;
        hooks.push_back("end_request");
    }
};

// Answers what the context knows and adds one field to the log event.
class HxcEchoHandler : public HttpAsyncHandler {
public:
    using HttpAsyncHandler::HttpAsyncHandler;
    // The log field has to be set before send_body: the X-Hxqa-Log header that carries it back
    // stands in the answer's head, ahead of the body.
    void on_get() override {
        HttpContext& c = context();
        (*c.event_log())["handlerField"] = vorn::JsonValue("v");
        const std::string body =
            "key=" + c.request_key() + " ip=" + c.client_ip() + " chain=" + c.chain_id() +
            " hdr=" + c.request().header().get<std::string>("x-hxqa-request-key") + "\n";
        c.send_body(body.data(), body.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

// Implements POST only, answering the body's size and how often
// on_request ran.
class HxcPostOnlyHandler : public HttpAsyncHandler {
public:
    using HttpAsyncHandler::HttpAsyncHandler;
    // Static, so the count outlives each handler object and runs on through the whole process.
    // Tests compare it with a value read beforehand, not with a fixed number.
    static int requests;
    // Counts first and then lets the base pick the method handler, because on_post puts the count
    // into its answer and must already see this request in it.
    void on_request() override {
        ++requests;
        HttpAsyncHandler::on_request();
    }
    // The body's size shows that the handler runs with the body complete: three single-byte pieces
    // give "3", not "1".
    void on_post() override {
        const std::string body =
            std::to_string(context().request().body().size()) + " " + std::to_string(requests);
        context().send_body(body.data(), body.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};
int HxcPostOnlyHandler::requests = 0;

// Throws before anything was sent, so the connection is still free to answer with a 500 of its
// own. HxcThrowAfterHeaderHandler is the counterpart that throws once the header is out.
class HxcThrowingHandler : public HttpAsyncHandler {
public:
    using HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override { throw std::runtime_error("boom"); }
};

// A route entry that neither answers nor keeps the context.
class HxcSilentEntry : public vorn::HttpUrlHandler {
public:
    HxcSilentEntry() : vorn::HttpUrlHandler("HxcSilentEntry") {}
    // Neither callback answers or copies the context, so after the body callback nobody is left
    // who could respond. HxcHoldEntry differs in just this point: it stores a copy.
    void handle_request_header(HttpContext& ctx) override { (void)ctx; }
    void handle_request_body(HttpContext& ctx) override { (void)ctx; }
};

// Returns void because ASSERT_TRUE needs that. A failed registration is reported and ends this
// helper alone; the caller carries on, and its requests to that route then miss their expected
// answers.
void hxc_register(vorn::HttpService& svc, const char* route, vorn::HttpHandlerFactory factory) {
    vorn::HttpHandlerRegistration reg(route);
    reg.factory(factory);
    ASSERT_TRUE(svc.register_handler(reg));
}

std::unique_ptr<HxcService> hxc_service() {
    // The routes are added to a service that start_service has already returned, so they must all
    // be in place before a test connects its first client.
    std::unique_ptr<HxcService> svc = qv_hxqa_test::start_service<HxcService>();
    hxc_register(*svc, "/echo", &vorn::hxqa_handler_factory<HxcEchoHandler>);
    hxc_register(*svc, "/post", &vorn::hxqa_handler_factory<HxcPostOnlyHandler>);
    hxc_register(*svc, "/throw", &vorn::hxqa_handler_factory<HxcThrowingHandler>);
    return svc;
}

// Every answer's bytes with "{KEY}" standing for its request key and
// "{LEN}" for the length of the body that follows the header.
std::string hxc_with_key(std::string text, const std::string& key) {
    const std::string mark = "{KEY}";
    // The search resumes where the key was put in, so the key must not contain the mark itself. An
    // empty key works: the mark vanishes and the search goes on from the same place.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, mark.size(), key);
    // Comes after the keys are filled in, because the body holds keys too and its length depends
    // on theirs. Templates without this mark, such as the 404, pass unchanged.
    const size_t len_at = text.find("{LEN}");
    if (len_at != std::string::npos) {
        const size_t body_size = text.size() - (text.find("\r\n\r\n") + 4);
        text.replace(len_at, 5, std::to_string(body_size));
    }
    return text;
}

// A key the service made: its 4-character hash and 12 upper-case hex digits.
bool hxc_made_key(const std::string& key) {
    // Checked first, so the indexes 4 to 15 below are within the string. The four leading
    // characters may be anything.
    if (key.size() != 16) return false;
    for (size_t i = 4; i < 16; ++i)
        if (!((key[i] >= '0' && key[i] <= '9') || (key[i] >= 'A' && key[i] <= 'F'))) return false;
    return true;
}

// Ends after the key header without the closing blank line, which hxc_ok adds behind any extra
// headers. Answers are compared byte for byte, so the order of the headers counts.
const char kHxcHead200[] =
    "HTTP/1.1 200 OK\r\nContent-Length: {LEN}\r\nConnection: keep-alive\r\n"
    "X-Hxqa-Request-Key: {KEY}\r\n";

// Each header in extra_headers must bring its own line end; an empty string leaves just the blank
// line before the body.
std::string hxc_ok(const std::string& extra_headers, const std::string& body) {
    return kHxcHead200 + extra_headers + "\r\n" + body;
}

// The whole answer for a method the handler does not override. Its length is a literal 0, as there
// is no body to measure.
const char kHxc405[] =
    "HTTP/1.1 405 METHOD NOT ALLOWED\r\nContent-Length: 0\r\nConnection: keep-alive\r\n"
    "X-Hxqa-Request-Key: {KEY}\r\n\r\n";

// Runs each request on a connection of its own, reads the key from the answer and puts it into the
// expected template. The same key must therefore turn up in the header and everywhere in the body.
void hxc_keys_and_default_answers(HxcService* svc) {
    // Must outlive the table, whose given_key for this case points into this string. At 300
    // characters it shows that a long key comes back uncut.
    const std::string long_key(300, 'k');
    const std::string log_header = "X-Hxqa-Log: {\"handlerField\":\"v\"}\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* given_key;  // null: the service makes one
        std::string answer;
    };
    // The address cases show X-Forwarded-For winning over Orig-Client-Addr, its list passed on
    // whole, and an empty X-Forwarded-For giving an empty address instead of the peer's. For the
    // chain, "A1,B2" with key "two words" becomes "A1,B2,two words", while "A1,C3" with key "C3"
    // stays as it is because it already ends with that key.
    const Case cases[] = {
        {"no route", "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", nullptr,
         "HTTP/1.1 404 NOT FOUND\r\nContent-Length: 0\r\nConnection: keep-alive\r\n"
         "X-Hxqa-Request-Key: {KEY}\r\nContent-Type: text/plain\r\nExpires: 0\r\n\r\n"},
        {"caller's key, forwarded list",
         "GET /echo HTTP/1.1\r\nx-hxqa-request-key: Caller-Key_1\r\n"
         "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\nOrig-Client-Addr: 10.9.9.9\r\n\r\n",
         "Caller-Key_1",
         hxc_ok(log_header, "key={KEY} ip=10.0.0.1, 10.0.0.2 chain={KEY} hdr={KEY}\n")},
        {"a long key",
         "GET /echo HTTP/1.1\r\nX-Hxqa-Request-Key: " + long_key +
             "\r\nx-orig-client-addr: 10.2.2.2\r\n\r\n",
         long_key.c_str(), hxc_ok(log_header, "key={KEY} ip=10.2.2.2 chain={KEY} hdr={KEY}\n")},
        {"a key with a blank",
         "GET /echo HTTP/1.1\r\nX-Hxqa-Request-Key: two words\r\nX-Hxq-Chain-Id: A1,B2\r\n"
         "orig-client-addr: 10.1.1.1\r\n\r\n",
         "two words", hxc_ok(log_header, "key={KEY} ip=10.1.1.1 chain=A1,B2,{KEY} hdr={KEY}\n")},
        // An empty key adds nothing to the chain.
        {"an empty key",
         "GET /echo HTTP/1.1\r\nX-Hxqa-Request-Key: \r\nX-Forwarded-For: 10.3.3.3\r\n\r\n", "",
         hxc_ok(log_header, "key= ip=10.3.3.3 chain= hdr=\n")},
        {"a key with a control byte is replaced",
         "GET /echo HTTP/1.1\r\nX-Hxqa-Request-Key: a\x01z\r\nx-forwarded-for:\r\n\r\n", nullptr,
         hxc_ok(log_header, "key={KEY} ip= chain={KEY} hdr={KEY}\n")},
        {"chain ending with the caller's key",
         "GET /echo HTTP/1.1\r\nX-Hxqa-Request-Key: C3\r\nX-Hxq-Chain-Id: A1,C3\r\n"
         "X-Forwarded-For: 10.4.4.4\r\n\r\n",
         "C3", hxc_ok(log_header, "key={KEY} ip=10.4.4.4 chain=A1,C3 hdr={KEY}\n")},
        {"GET to a POST-only handler", "GET /post HTTP/1.1\r\n\r\n", nullptr, kHxc405},
        {"OPTIONS without on_options", "OPTIONS /post HTTP/1.1\r\n\r\n", nullptr, kHxc405},
        {"CONNECT", "CONNECT /post HTTP/1.1\r\n\r\n", nullptr, kHxc405},
    };
    std::vector<std::string> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's entries, so the list compared below belongs to this one
        // request.
        svc->hooks.clear();
        Client client(*svc, svc->port(0));
        const Reply r = client.exchange(c.request);
        const std::string key = r.header("X-Hxqa-Request-Key");
        // Null and the empty string differ here: null expects a made key, while "" expects the
        // caller's empty key to be kept.
        if (c.given_key == nullptr) {
            EXPECT_TRUE(hxc_made_key(key)) << key;
            made.push_back(key);
        } else {
            EXPECT_EQ(key, c.given_key);
        }
        EXPECT_EQ(r.raw, hxc_with_key(c.answer, key));
        // Cuts from the first slash to the next blank: in "GET /echo HTTP/1.1" these are at 4 and
        // 9, which gives the five characters "/echo".
        const std::string path = c.request.substr(
            c.request.find('/'), c.request.find(' ', c.request.find('/')) - c.request.find('/'));
        // All four hooks are expected for every case, the 404 without a route included. "HTTP/1.1
        // " is 9 characters long, so the status digits start at index 9.
        EXPECT_EQ(svc->hooks,
                  (std::vector<std::string>{"begin_request " + path,
                                            "begin_response " + r.status_line.substr(9, 3),
                                            "end_response", "end_request"}));
    }
    // Compares neighbours: the key has to change from one made key to the next.
    for (size_t i = 1; i < made.size(); ++i) EXPECT_NE(made[i], made[i - 1]);

    // Without forwarding headers the client is the socket's peer; two
    // requests on one connection get a context and a key each.
    Client client(*svc, svc->port(0));
    const Reply first = client.exchange("GET /echo HTTP/1.1\r\n\r\n");
    const Reply second = client.exchange("GET /echo HTTP/1.1\r\n\r\n");
    EXPECT_NE(first.header("X-Hxqa-Request-Key"), second.header("X-Hxqa-Request-Key"));
    // The peer's address carries the client's port, which differs from run to run, so the match
    // stops at the colon.
    EXPECT_NE(first.body.find(" ip=127.0.0.1:"), std::string::npos) << first.body;
    EXPECT_NE(second.body.find(" ip=127.0.0.1:"), std::string::npos) << second.body;
}

// Sends a 3-byte body one byte at a time and expects silence after the header, after "a" and after
// "b". Only the last byte may bring the answer.
void hxc_body_in_three_pieces(HxcService* svc) {
    // Earlier checks in the same process may have raised the counter already, so the expectations
    // are relative to this value.
    const int requests_before = HxcPostOnlyHandler::requests;
    Client client(*svc, svc->port(0));
    client.send("POST /post HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    for (const char* piece : {"a", "b"}) {
        EXPECT_EQ(client.quiet_for(30), "");
        client.send(piece);
    }
    EXPECT_EQ(client.quiet_for(30), "");
    const Reply r = client.exchange("c");
    EXPECT_EQ(r.body, "3 " + std::to_string(requests_before + 1));
    // One call for the whole request, not one for each piece of the body.
    EXPECT_EQ(HxcPostOnlyHandler::requests, requests_before + 1);
}

const char kHxcNoAnswerText[] =
    "The handler did not respond to the request, and failed to store a reference to the "
    "context, so it will be impossible to respond later.  The framework sends an error "
    "response on behalf of the service to prevent the client from hanging.";

void hxc_keeps_nothing_gets_500(HxcService* svc) {
    // The subtraction leaves out the terminating null. The expected answer below spells its
    // Content-Length as 234, so an edit to the text stops here first, with a clearer failure.
    ASSERT_EQ(sizeof(kHxcNoAnswerText) - 1, 234u);

    // Must exist before the request is sent, or the line logged for it would be missed.
    qv_test::LogCapture log(vorn::VORN_LOG_PANIC);
    Client client(*svc, svc->port(0));
    const Reply r = client.exchange("GET /silent HTTP/1.1\r\n\r\n");
    const std::string key = r.header("X-Hxqa-Request-Key");
    EXPECT_EQ(r.raw,
              "HTTP/1.1 500 Service can't respond\r\nContent-Length: 234\r\n"
              "Connection: keep-alive\r\nX-Hxqa-Request-Key: " +
                  key + "\r\nContent-Type: text/plain\r\nExpires: 0\r\n\r\n" + kHxcNoAnswerText);
    // The whole snapshot is compared, so there must be exactly one line, and it must start with
    // the same key the client received.
    EXPECT_EQ(log.snapshot(),
              std::vector<std::string>{
                  key + " User deferred but did not store reference to context. Returning error."});

    // With the body still on its way nothing is answered yet.
    Client partial(*svc, svc->port(0));
    // Two of the five announced bytes arrive, so the request stays incomplete for as long as the
    // client lives.
    partial.send("POST /silent HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
    EXPECT_EQ(partial.quiet_for(150), "");
    // Still the single line of the first request: the unfinished one has not been judged as left
    // without an answer.
    EXPECT_EQ(log.snapshot().size(), 1u);
}

// Notes, when each request ends, the response fields its log event holds
// (as "name=json" texts) or "no event".
class HxcFieldsService : public vorn::HttpService {
public:
    explicit HxcFieldsService(const Options& o) : vorn::HttpService(o) {}
    // One entry per finished request, so comparing the whole list also shows that the end hook ran
    // once.
    std::vector<std::string> seen;
    void on_end_request(HttpContext& ctx) override {
        // Null when the request holds no log event at its end, which the cases below expect
        // wherever the caller sent a key.
        const vorn::HttpLogEvent* event = ctx.impl()->m_log_message.get();
        if (event == nullptr) {
            seen.push_back("no event");
            return;
        }
        std::string text;
        // The prefix keeps other fields, such as the handler's own, out of the text. Each entry
        // ends with a blank, which is why the expected strings do too.
        for (const auto& field : event->fields())
            if (field.first.compare(0, 3, "rsp") == 0)
                text += field.first + "=" + vorn::to_json_string(field.second) + " ";
        seen.push_back(text);
    }
};

// Answers with the status the query asks for and a 4-byte body, the
// response's version left undefined when asked.
class HxcStatusHandler : public HttpAsyncHandler {
public:
    using HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override {
        std::string code, undefined_version;
        const vorn::HttpQueryMap& q = context().request().query_map();
        q.get("code", &code);
        vorn::HttpResponse2& rsp = context().response();
        // The number is cast unchecked on purpose of the cases: 99 and 600 have to reach the
        // response as they are for the log's own limit to show.
        rsp.status(static_cast<vorn::HttpStatus>(std::atoi(code.c_str()))).reason("Why");
        // Tests whether the parameter is there; the value read is not used.
        if (q.get("undef", &undefined_version)) rsp.version(vorn::HTTPVERSION_UNDEFINED);
        context().send_body("abcd", 4, vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
};

TEST(HxqaConnection, ResponseFieldsGoToTheShipperOrBackInTheLogHeader) {
    qv_test::HttpScriptServer sink;
    const std::string ok = qv_test::HttpScriptServer::response("HTTP/1.1 200 OK", {}, "");
    // Three answers on one connection, as many as the cases below in which the service makes the
    // key.
    sink.on_connection().respond(ok).respond(ok).respond(ok);
    sink.start();
    // The sink has to be running first, since its URL goes into the service's options.
    std::unique_ptr<HxcFieldsService> svc = qv_hxqa_test::start_service<HxcFieldsService>(
        {"--wux", sink.url("/idx/type") + "?latency=1"});
    // Without a logger the cases that expect an event would not test shipping at all, so the test
    // stops here.
    ASSERT_NE(svc->logger(), nullptr);
    hxc_register(*svc, "/echo", &vorn::hxqa_handler_factory<HxcEchoHandler>);
    hxc_register(*svc, "/status", &vorn::hxqa_handler_factory<HxcStatusHandler>);
    struct Case {
        const char* name;
        std::string request;
        std::string fields;  // at the end of the request
        std::string log_header;
    };
    // Statuses 99 and 600 are both logged as 599, while 201 is logged unchanged. With the
    // response's version undefined the request's own is logged, which is why that case speaks
    // HTTP/1.0.
    const Case cases[] = {
        {"made key: shipped", "GET /status?code=201 HTTP/1.1\r\n\r\n",
         "rspCode=201 rspContentLength=4 rspHttpVer=\"HTTP/1.1\" rspReason=\"Why\" ", ""},
        {"status above 599", "GET /status?code=600 HTTP/1.1\r\n\r\n",
         "rspCode=599 rspContentLength=4 rspHttpVer=\"HTTP/1.1\" rspReason=\"Why\" ", ""},
        {"status below 100, version of the request",
         "GET /status?code=99&undef=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "rspCode=599 rspContentLength=4 rspHttpVer=\"HTTP/1.0\" rspReason=\"Why\" ", ""},
        {"caller's key: fields come back", "GET /echo HTTP/1.1\r\nX-Hxqa-Request-Key: MINE\r\n\r\n",
         "no event", "{\"handlerField\":\"v\"}"},
        // A key with a control byte is replaced; its request is still
        // routed as one that came with a key.
        {"caller's key with a control byte: replaced, fields come back",
         "GET /echo HTTP/1.1\r\nX-Hxqa-Request-Key: MI\x01NE\r\n\r\n", "no event",
         "{\"handlerField\":\"v\"}"},
        {"caller's key, no fields: no header",
         "GET /status?code=200 HTTP/1.1\r\nX-Hxqa-Request-Key: MINE2\r\n\r\n", "no event", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        svc->seen.clear();
        Client client(*svc, svc->port(0));
        const Reply r = client.exchange(c.request);
        EXPECT_FALSE(r.status_line.empty());
        // Read straight after the exchange, so it relies on the end hook having run by the time
        // the client has its reply.
        EXPECT_EQ(svc->seen, std::vector<std::string>{c.fields});
        EXPECT_EQ(r.header("X-Hxqa-Log"), c.log_header);
        // A missing header also reads as an empty string above; this check tells an absent header
        // from an empty one.
        EXPECT_EQ(r.has("X-Hxqa-Log"), !c.log_header.empty());
    }
}

class HxcThrowAfterHeaderHandler : public HttpAsyncHandler {
public:
    using HttpAsyncHandler::HttpAsyncHandler;
    void on_get() override {
        // CONTINUE announces more to come, so the response is begun but unfinished when the
        // exception leaves the handler.
        context().send_header(context().response(), vorn::HTTPCONTENTSTATUS_CONTINUE);
        // An int is no std::exception and has no text to log, so the log line has to fall back to
        // "unknown exception".
        throw 7;
    }
};

void hxc_exception_ends_only_its_request(HxcService* svc) {
    hxc_register(*svc, "/half", &vorn::hxqa_handler_factory<HxcThrowAfterHeaderHandler>);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);

    Client client(*svc, svc->port(0));
    const Reply r = client.exchange("GET /throw HTTP/1.1\r\n\r\n");
    const std::string key = r.header("X-Hxqa-Request-Key");
    // Same status line as for a handler that keeps nothing, but with an empty body and no
    // Content-Type or Expires.
    EXPECT_EQ(r.raw, hxc_with_key("HTTP/1.1 500 Service can't respond\r\nContent-Length: 0\r\n"
                                  "Connection: keep-alive\r\nX-Hxqa-Request-Key: {KEY}\r\n\r\n",
                                  key));
    // The connection and the service go on.
    EXPECT_EQ(client.exchange("GET /echo HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");

    // After a header went out the connection is closed instead.
    Client half(*svc, svc->port(0));
    half.send("GET /half HTTP/1.1\r\n\r\n");
    // Reads until the connection closes, because the half-sent response never completes as a
    // reply.
    const std::string raw = half.until_close();
    EXPECT_TRUE(half.eof());
    EXPECT_EQ(raw.find("HTTP/1.1 200 OK\r\n"), 0u) << raw;
    // The blank line is the last thing received: no body and no second, 500 response behind the
    // header already sent.
    EXPECT_EQ(raw.find("\r\n\r\n") + 4, raw.size()) << raw;

    ASSERT_TRUE(qv_test::wait_until([&] { return log.snapshot().size() >= 2; }));
    ASSERT_EQ(log.snapshot().size(), 2u);
    EXPECT_EQ(log.snapshot()[0].find(key + " handler "), 0u) << log.snapshot()[0];
    EXPECT_NE(log.snapshot()[0].find("HxcThrowingHandler"), std::string::npos) << log.snapshot()[0];
    EXPECT_NE(log.snapshot()[0].find(" threw: boom"), std::string::npos) << log.snapshot()[0];
    EXPECT_NE(log.snapshot()[1].find(" threw: unknown exception"), std::string::npos)
        << log.snapshot()[1];
}

// A route entry that keeps every request's context for the test to answer.
class HxcHoldEntry : public vorn::HttpUrlHandler {
public:
    HxcHoldEntry() : vorn::HttpUrlHandler("HxcHoldEntry") {}
    std::vector<HttpContext> held;
    // Storing a copy keeps the request answerable after this callback has returned, so the test
    // can respond whenever it likes.
    void handle_request_header(HttpContext& ctx) override { held.push_back(ctx); }
    void handle_request_body(HttpContext& ctx) override { (void)ctx; }
};

// Requests pipelined behind an unanswered one wait in the connection and
// are then answered in order, each with a context and key of its own: none
// is refused.
void hxc_pipelined_requests_wait_their_turn(HxcService* svc, HxcHoldEntry* hold) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    Client client(*svc, svc->port(0));
    // All three requests go out in one send, so the later two reach the service while the first is
    // still unanswered.
    client.send("GET /hold HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n\r\n");
    // Exactly one context is held, as only the first request goes to /hold. Asserted, because
    // held[0] is used below.
    ASSERT_TRUE(qv_hxqa_test::pump_until(*svc, [&] { return hold->held.size() == 1; }));
    // The two /echo requests could be answered at once, yet nothing may overtake the held one.
    EXPECT_EQ(client.quiet_for(0), "");

    // Status and reason must be set before send_response; 202 also tells this reply from the two
    // 200s behind it.
    hold->held[0].response().status(vorn::HTTPSTATUS_ACCEPTED).reason("Held");
    hold->held[0].send_response();
    // Gives up the test's copy of the context once its response is sent.
    hold->held.clear();
    const Reply held = client.next_reply();
    const Reply first = client.next_reply();
    const Reply second = client.next_reply();
    EXPECT_EQ(held.status_line, "HTTP/1.1 202 Held");
    EXPECT_EQ(first.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(second.status_line, "HTTP/1.1 200 OK");
    const std::string keys[] = {held.header("X-Hxqa-Request-Key"),
                                first.header("X-Hxqa-Request-Key"),
                                second.header("X-Hxqa-Request-Key")};
    for (const std::string& key : keys) EXPECT_TRUE(hxc_made_key(key)) << key;
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    // The key in the body equals the one in the same reply's header, so the reply was made from
    // its own request's context.
    EXPECT_EQ(first.body.find("key=" + keys[1] + " "), 0u) << first.body;
    EXPECT_FALSE(client.eof());
    // The base logs the pipelining client at PANIC.
    const std::string tail = " using req pipelining!";
    // Looks for "Client ", some text, then the tail. The size test comes before the last compare,
    // so that its start position cannot wrap below zero, and it also demands something between the
    // two parts.
    const auto warned = [&] {
        for (const std::string& line : log.snapshot())
            if (line.compare(0, 7, "Client ") == 0 && line.size() > 7 + tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(qv_test::wait_until(warned));
    // Checked once the expected line has arrived, so the log is known to have been capturing while
    // these requests were handled.
    for (const std::string& line : log.snapshot())
        EXPECT_EQ(line.find("pipelined request detected"), std::string::npos) << line;
}

// One service for the checks of the plain routed answers (each case costs a
// process).
TEST(HxqaConnection, KeysDefaultAnswersAndTheFrameworksOwnAnswers) {
    // Both entries are declared before the service because its handler map is given their plain
    // addresses. Locals are destroyed in reverse order, so the service goes first and never
    // outlives them.
    HxcSilentEntry silent;
    HxcHoldEntry hold;
    std::unique_ptr<HxcService> svc = hxc_service();
    // insert reports false in second when the path is already taken, in which case the entry would
    // not be reached.
    ASSERT_TRUE(svc->handler_map()->insert("/silent", &silent).second);
    ASSERT_TRUE(svc->handler_map()->insert("/hold", &hold).second);
    {
        SCOPED_TRACE("keys, addresses and default answers");
        // A fatal failure inside a helper ends that helper and not this test, so the blocks after
        // it still run against the same service.
        hxc_keys_and_default_answers(svc.get());
    }
    {
        SCOPED_TRACE("a body in three pieces");
        hxc_body_in_three_pieces(svc.get());
    }
    {
        SCOPED_TRACE("500 for a handler that keeps nothing");
        hxc_keeps_nothing_gets_500(svc.get());
    }
    {
        SCOPED_TRACE("exceptions");
        hxc_exception_ends_only_its_request(svc.get());
    }
    {
        SCOPED_TRACE("pipelined requests");
        hxc_pipelined_requests_wait_their_turn(svc.get(), &hold);
    }
}

TEST(HxqaConnectionDeathTest, AHeaderWithNoResponsePendingEndsTheProcess) {
    // In this style the child process runs the test binary anew up to this statement instead of
    // continuing from a bare fork, which matters in a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The connection is built by hand and has never received a request, so it has no response
    // pending and its very first send_header already breaks the contract. The process must exit
    // with code 1, not by a signal. The text is a regular expression matched against stderr, hence
    // the escaped parentheses.
    EXPECT_EXIT(
        {
            vorn::HXQA_HttpServerConnection conn(nullptr, nullptr, 0);
            vorn::HttpResponse2 rsp;
            conn.send_header(rsp, nullptr, 0, vorn::HTTPCONTENTSTATUS_COMPLETE, nullptr);
        },
        ::testing::ExitedWithCode(1),
        "Contract violated: you cannot call connection.send_header\\(\\) twice on the same "
        "connection!");
}

}  // namespace
