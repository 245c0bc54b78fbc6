// The request context and the handler base without a connection or a
// service: what the context takes from the request (key headers, chain id,
// client address), its once-only header and its refusal to send once no
// connection holds the request, the reference count and URL parameters; the
// handler base's Content-Length rule, method dispatch and default answers,
// and a body that arrives in pieces. A probe handler records the answers
// that go through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpUrlHandler.h"

namespace {

using vorn::HttpContext;
using vorn::HttpRequest2;

// Records every answer sent through it as "<status> <reason>" and counts
// the calls that reach handle_request and handle_post.
class CtxProbeHandler : public vorn::HttpUrlHandler {
public:
    CtxProbeHandler() : vorn::HttpUrlHandler("CtxProbeHandler") {}
    std::vector<std::string> answers;
    int requests = 0;
    int posts = 0;

    // Counts the call, then lets the base do its work, since the 411 and 405 answers and the call
    // to handle_post come from there. Without forwarding, the dispatch tests would see neither an
    // answer nor a post.
    void handle_request(HttpContext& ctx) override {
        ++requests;
        vorn::HttpUrlHandler::handle_request(ctx);
    }
    // Ends the chain here: no answer is sent and the base is not called, so an accepted POST shows
    // as one post and an empty answers list.
    void handle_post(HttpContext& ctx) override {
        (void)ctx;
        ++posts;
    }
    // Takes the place of the real sending step. It leaves ctx alone and reports 0, so the base
    // goes on as after a successful send although no connection exists.
    int send_response_header(const vorn::HttpResponse2& rsp, vorn::HttpContentStatus status,
                             HttpContext& ctx) override {
        (void)ctx;
        // An answer whose status is not COMPLETE gets the suffix " (open)", so a row expecting
        // "405 METHOD NOT ALLOWED" also checks that the answer was finished in one go.
        answers.push_back(std::to_string(static_cast<int>(rsp.status())) + " " + rsp.reason() +
                          (status == vorn::HTTPCONTENTSTATUS_COMPLETE ? "" : " (open)"));
        return 0;
    }
};

// Builds a request whose body counts as complete from the start; a test that wants the body to
// arrive later has to set the status back itself.
HttpRequest2 ctx_request(vorn::HttpMethod method, vorn::HttpVersion version,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    HttpRequest2 req;
    req.method(method).version(version);
    req.url().path("/ctx/path");
    for (const auto& h : headers) req.header().append_helper(h.first, h.second);
    // handle_request_header goes on to handle_request at once only when the body is complete. With
    // CONTINUE the request would wait for handle_request_body and the dispatch rows would count 0
    // requests.
    req.body().status(vorn::HTTPCONTENTSTATUS_COMPLETE);
    return req;
}

TEST(HttpContextUnit, ValidationAndMethodDispatchOfTheHandlerBase) {
    struct Case {
        const char* name;
        vorn::HttpMethod method;
        vorn::HttpVersion version;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string answer;  // empty: reached handle_post
    };
    // Only the 1.0 rows meet the length rule: a missing length and "-1" each get 411 with a
    // different reason, while "0" and "abc" pass on to handle_post. The 1.1 POST passes without a
    // length. The last row casts 42 to the method type to show that a value outside the named
    // methods also ends in 405.
    const Case cases[] = {
        {"POST 1.0 without length",
         vorn::HTTPMETHOD_POST,
         vorn::HTTPVERSION_10,
         {},
         "411 Content-Length header required"},
        {"POST 1.0 with length -1",
         vorn::HTTPMETHOD_POST,
         vorn::HTTPVERSION_10,
         {{"content-length", "-1"}},
         "411 Valid Content-Length header value required"},
        {"POST 1.0 with a length that is no number",
         vorn::HTTPMETHOD_POST,
         vorn::HTTPVERSION_10,
         {{"Content-Length", "abc"}},
         ""},
        {"POST 1.0 with length 0",
         vorn::HTTPMETHOD_POST,
         vorn::HTTPVERSION_10,
         {{"Content-Length", "0"}},
         ""},
        {"POST 1.1 without length",
         vorn::HTTPMETHOD_POST,
         vorn::HTTPVERSION_11,
         {{"Transfer-Encoding", "chunked"}},
         ""},
        {"GET", vorn::HTTPMETHOD_GET, vorn::HTTPVERSION_11, {}, "405 METHOD NOT ALLOWED"},
        {"PUT", vorn::HTTPMETHOD_PUT, vorn::HTTPVERSION_11, {}, "405 METHOD NOT ALLOWED"},
        {"OPTIONS", vorn::HTTPMETHOD_OPTIONS, vorn::HTTPVERSION_11, {}, "405 METHOD NOT ALLOWED"},
        {"CONNECT", vorn::HTTPMETHOD_CONNECT, vorn::HTTPVERSION_11, {}, "405 METHOD NOT ALLOWED"},
        {"no method",
         vorn::HTTPMETHOD_UNDEFINED,
         vorn::HTTPVERSION_11,
         {},
         "405 METHOD NOT ALLOWED"},
        {"out of range",
         static_cast<vorn::HttpMethod>(42),
         vorn::HTTPVERSION_11,
         {},
         "405 METHOD NOT ALLOWED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new probe for each row, because the counters and the answers are expected to start
        // from nothing.
        CtxProbeHandler h;
        // The probe is both the handler that is called and the context's current handler. The
        // second role is what brings default answers back to its send_response_header.
        HttpContext ctx(nullptr, &h, ctx_request(c.method, c.version, c.headers), "K1");
        h.handle_request_header(ctx);
        // Rows refused with 411 expect 1 here as well: a refused length still passes through
        // handle_request, and posts is what tells refusal from acceptance.
        EXPECT_EQ(h.requests, 1);
        if (c.answer.empty()) {
            EXPECT_EQ(h.posts, 1);
            EXPECT_TRUE(h.answers.empty());
        } else {
            EXPECT_EQ(h.posts, 0);
            EXPECT_EQ(h.answers, std::vector<std::string>{c.answer});
            // The answer changed status and reason only: no body, no header.
            EXPECT_EQ(ctx.response().body().size(), 0u);
            // The one header is the request key, which the context puts into its response when it
            // is built.
            EXPECT_EQ(ctx.response().header().count(), 1u);
        }
    }
}

TEST(HttpContextUnit, ABodyInThreePiecesIsHandledOnceWhenComplete) {
    CtxProbeHandler h;
    HttpRequest2 req = ctx_request(vorn::HTTPMETHOD_POST, vorn::HTTPVERSION_11, {});
    // Undoes the COMPLETE set by ctx_request and must come before the context is built, which
    // works on its own copy of the request.
    req.body().status(vorn::HTTPCONTENTSTATUS_CONTINUE);
    HttpContext ctx(nullptr, &h, req, "K1");
    h.handle_request_header(ctx);
    const char* pieces[] = {"a", "b", "c"};
    const vorn::HttpContentStatus statuses[] = {vorn::HTTPCONTENTSTATUS_CONTINUE,
                                                vorn::HTTPCONTENTSTATUS_CONTINUE,
                                                vorn::HTTPCONTENTSTATUS_COMPLETE};
    for (int i = 0; i < 3; ++i) {
        // Checked before each piece, so it covers the header alone, then "a", then "ab". Only the
        // third piece carries COMPLETE and lets the request through.
        EXPECT_EQ(h.requests, 0);
        // The piece goes into the context's request, not into req, and before the handler is told,
        // since the handler decides by the body status it finds there.
        ctx.request().body().append(pieces[i], 1, statuses[i]);
        h.handle_request_body(ctx);
    }
    EXPECT_EQ(h.requests, 1);
    EXPECT_EQ(h.posts, 1);
    EXPECT_EQ(std::string(ctx.request().body().c_str()), "abc");
}

TEST(HttpContextUnit, ADefaultAnswerWithoutCurrentHandlerGoesThroughTheContext) {
    CtxProbeHandler h;
    // The context names no current handler, so the 405 made by h has nowhere to go but the
    // context's own send_header, and the probe records nothing.
    HttpContext ctx(nullptr, nullptr, ctx_request(vorn::HTTPMETHOD_GET, vorn::HTTPVERSION_11, {}),
                    "K2");
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    h.handle_request(ctx);
    EXPECT_TRUE(h.answers.empty());
    // The refused attempt still counts as the one header: the flag is set although no byte left.
    EXPECT_TRUE(ctx.header_sent());
    EXPECT_EQ(static_cast<int>(ctx.response().status()), 405);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"K2 send_header() after connection was closed."});
}

TEST(HttpContextUnit, KeyHeadersChainAndClientAddressComeFromTheRequest) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string chain;         // chain_id() for key "C"
        std::string chain_header;  // the request copy's "X-Hxq-Chain-Id", "-" for none
        std::string client_ip;
    };
    // The key is appended to the incoming chain unless the chain already ends with it: "A,B" with
    // key "C" gives "A,B,C", but "A,C" stays. For the client address the first header present
    // wins, in the order x-forwarded-for, orig-client-addr, x-orig-client-addr. Present but empty
    // counts as present, so that row yields "" and not 10.9.9.9. Header names match in any case.
    const Case cases[] = {
        {"nothing", {}, "C", "C", ""},
        {"chain of two", {{"X-Hxq-Chain-Id", "A,B"}}, "A,B,C", "A,B,C", ""},
        {"chain ending with the key", {{"x-hxq-chain-id", "A,C"}}, "A,C", "A,C", ""},
        {"forwarded list taken whole",
         {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"orig-client-addr", "10.9.9.9"}},
         "C",
         "C",
         "10.0.0.1, 10.0.0.2"},
        {"forwarded but empty",
         {{"x-forwarded-for", ""}, {"orig-client-addr", "10.9.9.9"}},
         "C",
         "C",
         ""},
        {"orig-client-addr",
         {{"Orig-Client-Addr", "10.1.1.1"}, {"x-orig-client-addr", "10.2.2.2"}},
         "C",
         "C",
         "10.1.1.1"},
        {"x-orig-client-addr", {{"X-Orig-Client-Addr", "10.2.2.2"}}, "C", "C", "10.2.2.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpContext ctx(nullptr, nullptr,
                        ctx_request(vorn::HTTPMETHOD_GET, vorn::HTTPVERSION_11, c.headers), "C");
        EXPECT_EQ(ctx.chain_id(), c.chain);
        EXPECT_EQ(ctx.request().header().get<std::string>("x-hxq-chain-id"), c.chain_header);
        EXPECT_EQ(ctx.client_ip(), c.client_ip);
        EXPECT_EQ(ctx.request_key(), "C");
        // The key travels in the response and in the request copy.
        EXPECT_EQ(ctx.response().header().get<std::string>("x-hxqa-request-key"), "C");
        EXPECT_EQ(ctx.request().header().get<std::string>("X-Hxqa-Request-Key"), "C");
        EXPECT_EQ(static_cast<int>(ctx.response().status()), 200);
        EXPECT_EQ(ctx.response().reason(), "OK");
        EXPECT_EQ(ctx.response().version(), vorn::HTTPVERSION_11);
        EXPECT_EQ(ctx.request_version(), vorn::HTTPVERSION_UNDEFINED);
        EXPECT_GT(ctx.request_tstamp(), 0);
        // No HTTP service in this process: no log event.
        EXPECT_EQ(ctx.release_log(), nullptr);
    }
    // A key the request carried already stays as it was in the copy.
    HttpContext given(
        nullptr, nullptr,
        ctx_request(vorn::HTTPMETHOD_GET, vorn::HTTPVERSION_11, {{"x-hxqa-request-key", "OWN"}}),
        "OWN");
    // Adding the key a second time would make this 3.
    EXPECT_EQ(given.request().header().count(), 2u);  // the key and the new chain
}

TEST(HttpContextUnit, TheHeaderGoesOnceAndNothingIsSentWithoutConnection) {
    HttpContext ctx(nullptr, nullptr, ctx_request(vorn::HTTPMETHOD_GET, vorn::HTTPVERSION_11, {}),
                    "K3");
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    // No header has gone out yet, so send_body first tries to send one. That attempt fails for
    // want of a connection, which gives the first log line, and its result 32 comes back; the body
    // itself is not tried.
    EXPECT_EQ(ctx.send_body("x", 1, vorn::HTTPCONTENTSTATUS_CONTINUE), 32);
    EXPECT_TRUE(ctx.header_sent());
    // The result is 22, not 32: the check for a second header comes before the check for a
    // connection.
    EXPECT_EQ(ctx.send_header(ctx.response(), vorn::HTTPCONTENTSTATUS_COMPLETE), 22);
    // The header now counts as sent, so this call gets as far as the body's own connection check
    // and logs the send_body line.
    EXPECT_EQ(ctx.send_body("y", 1, vorn::HTTPCONTENTSTATUS_COMPLETE), 32);
    // An error answer goes through send_header too and is dropped as a second header.
    ctx.send_error(vorn::HTTPSTATUS_NOT_FOUND, std::string("gone"));
    // One line for each of the four calls above, in call order.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "K3 send_header() after connection was closed.",
                               "K3 invariant violated: send_header()  called twice, dropping "
                               "response",
                               "K3 send_body() after connection was closed.",
                               "K3 invariant violated: send_header()  called twice, dropping "
                               "response",
                           }));
}

TEST(HttpContextUnit, HandlesShareOneCountedStateAndItsParameters) {
    // The count covers the whole process, so the test compares with the value at its start instead
    // of with a fixed number.
    const long live_before = HttpContext::live_count();
    HttpContext a(nullptr, nullptr, ctx_request(vorn::HTTPMETHOD_GET, vorn::HTTPVERSION_11, {}),
                  "K4");
    EXPECT_EQ(a.refcount(), 1);
    {
        HttpContext b(a);
        EXPECT_EQ(a.refcount(), 2);
        EXPECT_TRUE(b == a);
        HttpContext c(nullptr, nullptr, ctx_request(vorn::HTTPMETHOD_GET, vorn::HTTPVERSION_11, {}),
                      "K5");
        c = b;  // K5's state goes with its only handle
        EXPECT_EQ(a.refcount(), 3);
        EXPECT_EQ(c.request_key(), "K4");
        // Three handles but a single state: K5's state is already gone, and b and c add nothing to
        // the count of live states.
        EXPECT_EQ(HttpContext::live_count(), live_before + 1);
    }
    EXPECT_EQ(a.refcount(), 1);
    // A reference taken by hand has to be given back by hand. Without the matching decrement the
    // count would not reach zero when a goes, and the state would stay alive.
    a.increment_reference();
    EXPECT_EQ(a.refcount(), 2);
    a.decrement_reference();
    EXPECT_EQ(a.refcount(), 1);

    vorn::HttpUrlParamMap params(0);
    params["Id"] = "42";
    params["name"] = "Ann";
    // The maps change places: the context's map was empty, so params comes back empty.
    a.swap_url_param_map(params);
    EXPECT_TRUE(params.empty());
    int id = 0;
    // The lookup ignores case, so "ID" finds "Id", and the text "42" is converted to the type of
    // the target.
    EXPECT_TRUE(a.get_url_param("ID", &id));
    EXPECT_EQ(id, 42);
    std::string name;
    EXPECT_TRUE(a.get_url_param("name", &name));
    EXPECT_EQ(name, "Ann");
    int missing = 7;
    EXPECT_FALSE(a.get_url_param("other", &missing));
    // A failed lookup leaves the target alone, so a caller may preset a default, here 7.
    EXPECT_EQ(missing, 7);
    std::string peer = "unchanged";
    EXPECT_FALSE(a.get_peer_addr(&peer));
    EXPECT_EQ(peer, "unchanged");
}

// A routed connection hands its request key over: a key moved into the
// context is kept in its own buffer, not copied (one allocation fewer per
// request); a key passed by reference is copied and left as it was.
TEST(HttpContextUnit, AMovedKeyKeepsItsBufferAndAKeyByReferenceIsCopied) {
    const HttpRequest2 req = ctx_request(vorn::HTTPMETHOD_GET, vorn::HTTPVERSION_11, {});
    // Forty characters are too long for the short-string storage of the common standard libraries.
    // The text therefore lies on the heap, and a move hands over that buffer; a short key would be
    // copied even by a move, and the address check would fail.
    std::string moved(40, 'M');
    // The address has to be noted before the move, as moved no longer owns the buffer afterwards.
    const char* const bytes = moved.data();
    HttpContext taken(nullptr, nullptr, req, std::move(moved));
    EXPECT_EQ(std::string(40, 'M'), taken.request_key());
    // The casts make a failing check print addresses; a plain char pointer would be printed as
    // text.
    EXPECT_EQ(static_cast<const void*>(bytes),
              static_cast<const void*>(taken.request_key().data()));
    EXPECT_EQ(std::string(40, 'M'),
              taken.response().header().get<std::string>("x-hxqa-request-key"));

    const std::string kept(40, 'R');
    HttpContext copied(nullptr, nullptr, req, kept);
    EXPECT_EQ(std::string(40, 'R'), kept);
    EXPECT_EQ(kept, copied.request_key());
    EXPECT_NE(static_cast<const void*>(kept.data()),
              static_cast<const void*>(copied.request_key().data()));
}

}  // namespace
