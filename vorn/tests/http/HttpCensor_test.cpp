// Credential headers censored for logs: which names count, how each value is
// shown, and the trace-text and header-block forms.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "vorn/http/internal/vorn_HttpCensor.h"
#include "vorn/http/vorn_HttpHeader2.h"

namespace {

using vorn::http_detail::censored_lines;
using vorn::http_detail::censored_value;
using vorn::http_detail::is_credential_header;

// A row whose shown text equals its value stands for a header that is not a credential.
struct ValueCase {
    const char* name;
    const char* value;
    const char* shown;
};

TEST(HttpCensor, CredentialHeadersAndHowTheirValuesAreShown) {
    // Three forms of censoring appear: the ticket keeps its first five characters, an
    // authorization value keeps the scheme before its blank, and everything else becomes "..."
    // whole. "opaque" has no blank, so nothing of it is shown. "X-Pass" shows that a mere "pass"
    // in a name does not count.
    const ValueCase cases[] = {
        {"X-TarnSig-Ticket", "0123456789", "01234..."},
        {"Authorization", "Bearer abc", "Bearer ..."},
        {"proxy-authorization", "opaque", "..."},
        {"Cookie", "HxqSessionId=s1", "..."},
        {"SET-COOKIE", "HxqSessionId=s1; Path=/", "..."},
        {"X-Hxq-Auth-Token", "t1", "..."},
        {"x-hxq-auth-token", "t1", "..."},
        {"X-Hxq-HxqSessionId", "s1", "..."},
        // Any name that holds password, token, secret or session, in any case.
        {"X-Hxq-Password", "pw1", "..."},
        {"x-hxq-password", "pw1", "..."},
        {"X-Hxq-Auth-Tokens", "t1", "..."},
        {"X-Client-SECRET", "s1", "..."},
        {"Sessionid", "s1", "..."},
        {"X-Pass", "p1", "p1"},
        {"X-Request-Id", "42", "42"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected answer is derived from the row, so a credential row must never use a value
        // that reads the same once censored.
        EXPECT_EQ(std::string(c.value) != c.shown, is_credential_header(std::string(c.name)));
        EXPECT_EQ(c.shown, censored_value(c.name, c.value));
    }
}

TEST(HttpCensor, TraceLinesKeepEverythingButTheCredentialValues) {
    // The request line contains "token" but is no header, so it stays. Blanks after the colon are
    // kept as sent, including none at all.
    const std::string sent =
        "GET /token HTTP/1.1\r\nHost: 127.0.0.1:80\r\nX-Hxq-HxqSessionId: s1\r\n"
        "X-Hxq-Auth-Token:t1\r\nAuthorization: Basic dXNlcjpw\r\nAccept: */*\r\n\r\n";
    EXPECT_EQ(
        "GET /token HTTP/1.1\r\nHost: 127.0.0.1:80\r\nX-Hxq-HxqSessionId: ...\r\n"
        "X-Hxq-Auth-Token:...\r\nAuthorization: Basic ...\r\nAccept: */*\r\n\r\n",
        censored_lines(sent.data(), sent.size()));
    // The cookie's attributes go too, not just the part before the semicolon.
    const std::string one = "Set-Cookie: HxqSessionId=s1; Path=/\r\n";
    EXPECT_EQ("Set-Cookie: ...\r\n", censored_lines(one.data(), one.size()));
    // Without a line end the value runs to the end of the data, and no line end is added.
    const std::string unterminated = "Cookie:  a=1";
    EXPECT_EQ("Cookie:  ...", censored_lines(unterminated.data(), unterminated.size()));
    const std::string text = "Connected to 127.0.0.1 (127.0.0.1) port 80\n";
    EXPECT_EQ(text, censored_lines(text.data(), text.size()));
}

TEST(HttpCensor, HeaderBlockPrintsLikeTheHeaderWithValuesCensored) {
    vorn::HttpHeader2 h;
    h.set("Set-Cookie", "HxqSessionId=s1").set("X-Hxq-Auth-Token", "t1").set("Accept", "*/*");
    std::ostringstream os;
    // Lines end in a bare "\n" here, unlike the trace form, which keeps the line ends it is given.
    os << vorn::http_detail::CensoredHeader{h};
    EXPECT_EQ("Set-Cookie: ...\nX-Hxq-Auth-Token: ...\nAccept: */*\n", os.str());
}

}  // namespace
