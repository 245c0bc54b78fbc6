// First-generation response record: the new and cleared state, status names,
// and clearing that keeps the content's storage.
#include <gtest/gtest.h>

#include <string>

#include "vorn/gen1/vorn_HttpResponse.h"

using vorn::HttpResponse;
typedef HttpResponse::Status Status;

namespace {

// New and cleared responses must be indistinguishable, so both go through this check. The default
// reason is "Success", which differs from the status name "OK".
void expect_cleared_state(const HttpResponse& r) {
    EXPECT_EQ("HTTP/1.1", r.protocol());
    EXPECT_EQ(Status::OK, r.status().code());
    EXPECT_EQ("Success", r.reason());
    EXPECT_EQ(0u, r.content().size());
    EXPECT_TRUE(r.header_names().empty());
}

}  // namespace

TEST(HttpResponse, NewAndClearedResponsesReadSuccess) {
    EXPECT_EQ(200, static_cast<int>(vorn::DEFAULT_STATUS.code()));
    HttpResponse r;
    expect_cleared_state(r);
    EXPECT_GE(r.content().capacity(), 512u);

    r.protocol("HTTP/1.0");
    r.status(Status(Status::NOT_FOUND), "whatever");
    r.set_header("X", std::string("y"));
    // 10000 bytes go well past the initial room of at least 512, so the capacity noted below is
    // that of grown storage. The equal capacity after clear() shows that only the size was reset.
    const std::string body(10000, 'b');
    r.content().append(body.data(), body.size());
    const size_t capacity = r.content().capacity();
    r.clear();
    expect_cleared_state(r);
    EXPECT_EQ(capacity, r.content().capacity());
}

TEST(HttpResponse, StatusKeepsAnyCodeAndNamesKnownOnes) {
    HttpResponse r;
    // The reason is kept exactly as given, while name() depends on the code alone.
    r.status(Status(Status::NOT_FOUND), "Gone fishing");
    EXPECT_EQ(404, static_cast<int>(r.status().code()));
    EXPECT_EQ("Gone fishing", r.reason());
    EXPECT_EQ("NOT_FOUND", r.status().name());

    // Code 0 has a name of its own, UNDEFINED; codes without a name give an empty text. 306 lies
    // in a gap, and 506 is just past the last named code listed here.
    const struct {
        int code;
        const char* name;
    } cases[] = {{0, "UNDEFINED"},
                 {100, "CONTINUE"},
                 {200, "OK"},
                 {307, "TEMPORARY_REDIRECT"},
                 {413, "REQUEST_ENTITY_TOO_LARGE"},
                 {505, "HTTP_VERSION_NOT_SUPPORTED"},
                 {306, ""},
                 {599, ""},
                 {12, ""},
                 {-1, ""},
                 {506, ""}};
    for (const auto& c : cases) {
        Status s(static_cast<Status::StatusCode>(c.code));
        EXPECT_EQ(c.code, static_cast<int>(s.code())) << c.code;
        EXPECT_EQ(c.name, s.name()) << c.code;
    }
    // status() gives access to the stored status itself, so the change is visible in the next
    // read.
    r.status().code(static_cast<Status::StatusCode>(599));
    EXPECT_EQ(599, static_cast<int>(r.status()));
}
