// HTTP vocabulary: enumeration values, log printers, the fixed wire texts
// and the byte checks the codecs share.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/text/vorn_StringUtils.h"

namespace {

// Pins down numbers and strings that other code may depend on, so that changing one fails here
// first. Printed forms go through a helper that streams a value into a fresh string stream:
// overload resolution picks the enumeration's own printer where there is one, and otherwise the
// value prints as an integer. The remaining cases compare constants, tables and predicates
// directly. No state is shared, so the cases can run in any order.
template <class T>
std::string utils_printed(T v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

TEST(HttpUtils, PrintersWriteTheirTextsAndAFallback) {
    using namespace vorn;
    // Indexed by the enumeration's number; slot 9 lies one past the last method and expects the
    // same fallback text as slot 0.
    const char* methods[] = {"NO METHOD", "GET",     "POST", "HEAD",  "CONNECT",
                             "DELETE",    "OPTIONS", "PUT",  "TRACE", "NO METHOD"};
    for (int m = 0; m <= 9; ++m) EXPECT_EQ(methods[m], utils_printed(static_cast<HttpMethod>(m)));
    // Covers the lower bound: a printer that checked only the upper one would index before its
    // table.
    EXPECT_EQ("NO METHOD", utils_printed(static_cast<HttpMethod>(-1)));
    EXPECT_EQ("OPTIONS", vorn::to_string(HTTPMETHOD_OPTIONS));

    EXPECT_EQ("NO VERSION", utils_printed(HTTPVERSION_UNDEFINED));
    EXPECT_EQ("HTTP/1.0", utils_printed(HTTPVERSION_10));
    EXPECT_EQ("HTTP/1.1", utils_printed(HTTPVERSION_11));
    EXPECT_EQ("NO VERSION", utils_printed(static_cast<HttpVersion>(3)));

    EXPECT_EQ("unknown", utils_printed(HTTPCONTENTSTATUS_UNDEFINED));
    EXPECT_EQ("error", utils_printed(HTTPCONTENTSTATUS_ERROR));
    EXPECT_EQ("continue", utils_printed(HTTPCONTENTSTATUS_CONTINUE));
    EXPECT_EQ("complete", utils_printed(HTTPCONTENTSTATUS_COMPLETE));

    EXPECT_EQ("unknown", utils_printed(HTTPTRANSFERENCODING_UNDEFINED));
    EXPECT_EQ("no-length", utils_printed(HTTPTRANSFERENCODING_NO_CONTENT_LENGTH));
    EXPECT_EQ("length", utils_printed(HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH));
    EXPECT_EQ("chunk", utils_printed(HTTPTRANSFERENCODING_CHUNK));

    EXPECT_EQ("unknown", utils_printed(HTTPCONNECTIONTYPE_UNDEFINED));
    EXPECT_EQ("keep-alive", utils_printed(HTTPCONNECTIONTYPE_KEEP_ALIVE));
    EXPECT_EQ("close", utils_printed(HTTPCONNECTIONTYPE_CLOSE));

    // No printer of their own: numbers.
    EXPECT_EQ("599", utils_printed(HTTPSTATUS_BAD_STATUS));
    EXPECT_EQ("32", utils_printed(HTTPAUTHTYPE_TERVANE_TICKET));
}

TEST(HttpUtils, OwnStatusCodesAndAuthTypes) {
    using namespace vorn;
    EXPECT_EQ(11, HTTPSTATUS_RESOLVE_ERROR);
    EXPECT_EQ(15, HTTPSTATUS_PROTOCOL_ERROR);
    EXPECT_EQ(23, HTTPSTATUS_INVALID_URL);
    EXPECT_EQ(357, HTTPSTATUS_PROXY_REDIRECT);
    EXPECT_EQ(451, HTTPSTATUS_INVALID_HOMECLUSTER);
    EXPECT_EQ(422, HTTPSTATUS_UNPROCESSABLE_ENTITY);
    EXPECT_EQ(33, HTTPAUTHTYPE_TERVANE_TICKET_OPTIONAL);
    EXPECT_EQ(4u, sizeof(HttpStatus));
}

TEST(HttpUtils, WireTextsMatchTheirLengths) {
    using namespace vorn::http_detail;
    for (int m = 0; m <= 8; ++m) EXPECT_EQ(method_names_len[m], std::strlen(method_names[m]));
    EXPECT_STREQ("OPTIONS", method_names[vorn::HTTPMETHOD_OPTIONS]);
    // On the wire an undefined version goes out as HTTP/1.1, whereas its printer writes "NO
    // VERSION".
    EXPECT_STREQ("HTTP/1.1", version_names[vorn::HTTPVERSION_UNDEFINED]);
    EXPECT_STREQ("HTTP/1.0", version_names[vorn::HTTPVERSION_10]);
    EXPECT_STREQ("HTTP/1.1", version_names[vorn::HTTPVERSION_11]);
    // Both version texts have eight characters, so one length constant can serve either.
    EXPECT_EQ(VERSION_NAME_LEN, std::strlen(HTTP10_NAME));
    EXPECT_STREQ("\r\n\r\n", HEADER_DELIM);
    EXPECT_FALSE(method_in_table(static_cast<vorn::HttpMethod>(9)));
    EXPECT_FALSE(version_in_table(static_cast<vorn::HttpVersion>(-1)));
}

TEST(HttpUtils, LineBreakCheckSeesCrLfAndNul) {
    using vorn::http_detail::has_line_break;
    // The length counts 11 characters of text and space, the tab and the three of "%0D", leaving
    // out the terminator, which would count as a NUL. A tab and a percent-escaped CR both pass.
    EXPECT_FALSE(has_line_break("plain text \t%0D", 15));
    EXPECT_TRUE(has_line_break(std::string("a\rb")));
    EXPECT_TRUE(has_line_break(std::string("a\nb")));
    // The explicit length keeps the NUL and the "b"; without it the string would end at "a".
    EXPECT_TRUE(has_line_break(std::string("a\0b", 3)));
}
