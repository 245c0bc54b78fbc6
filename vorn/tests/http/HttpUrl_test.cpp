// URL: splitting a text into parts, the rebuilt full and relative texts,
// setters, the request-line form and the check for line-breaking bytes.
#include <gtest/gtest.h>

#include <string>

#include "vorn/http/vorn_HttpUrl.h"

using vorn::HttpUrl;

namespace {

// One row of the splitting table: the input text, the five parts expected from it, and the two
// texts rebuilt from those parts. An empty host also means the row expects absolute() to be false.
struct Parts {
    const char* text;
    const char* protocol;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
    const char* full;
    const char* relative;
};

}  // namespace

TEST(HttpUrl, ResetSplitsAndRebuilds) {
    // Without "://" nothing is taken as a host, so "host:80/p" becomes the path "/host:80/p". User
    // info is dropped from both the host and the rebuilt text. Only the fragment shows decoding
    // here: "a%20b" turns into "a b", while "%20" in a query stays escaped.
    const Parts cases[] = {
        {"https://svc.example:8443/a/b?x=1&y=%20#frag", "https", "svc.example:8443", "/a/b",
         "x=1&y=%20", "frag", "https://svc.example:8443/a/b?x=1&y=%20#frag", "/a/b?x=1&y=%20#frag"},
        {"/only/path?q=1", "", "", "/only/path", "q=1", "", "/only/path?q=1", "/only/path?q=1"},
        {"http://host", "http", "host", "/", "", "", "http://host/", "/"},
        {"host:80/p", "", "", "/host:80/p", "", "", "/host:80/p", "/host:80/p"},
        {"", "", "", "/", "", "", "/", "/"},
        {"http://user:pw@host:1/p", "http", "host:1", "/p", "", "", "http://host:1/p", "/p"},
        {"http://h/p#a%20b", "http", "h", "/p", "", "a b", "http://h/p#a b", "/p#a b"},
    };
    for (const Parts& c : cases) {
        HttpUrl u(c.text);
        EXPECT_EQ(c.protocol, u.protocol()) << c.text;
        EXPECT_EQ(c.host, u.host()) << c.text;
        EXPECT_EQ(c.path, u.path()) << c.text;
        EXPECT_EQ(c.query, u.query()) << c.text;
        EXPECT_EQ(c.fragment, u.fragment()) << c.text;
        EXPECT_EQ(c.full, u.to_string()) << c.text;
        EXPECT_EQ(c.relative, u.relative_path()) << c.text;
        EXPECT_EQ(*c.host != '\0', u.absolute()) << c.text;
    }
}

TEST(HttpUrl, SettersRebuildBothTexts) {
    HttpUrl u;
    EXPECT_EQ("/", u.to_string());
    EXPECT_EQ("/", u.relative_path());
    u.protocol("https");
    EXPECT_EQ("/", u.to_string());  // no host: the scheme does not show
    // An emptied protocol falls back to "http" once a host is set. The path gains its leading
    // slash, and spaces given to setters stay unescaped in both texts.
    u.protocol("").host("my host:81").path("x y").query("a=1").fragment("f g");
    EXPECT_EQ("/x y", u.path());
    EXPECT_EQ("http://my host:81/x y?a=1#f g", u.to_string());
    EXPECT_EQ("/x y?a=1#f g", u.relative_path());
    // Emptying the parts also removes their "?" and "#", and the path falls back to "/".
    u.query(std::string()).fragment("").path("");
    EXPECT_EQ("http://my host:81/", u.to_string());

    HttpUrl a("http://h/p?q=1");
    a.clear();
    EXPECT_EQ("/", a.to_string());
    EXPECT_EQ("/", a.relative_path());
    EXPECT_FALSE(a.absolute());
}

TEST(HttpUrl, AbsolutePathIsTheFullUrlOrThePathWithItsQuery) {
    // With a host the fragment is kept; without one it is cut, so "/p?q=1#f" gives "/p?q=1".
    EXPECT_EQ("http://h:1/p?q=1#f", HttpUrl("http://h:1/p?q=1#f").absolute_path());
    EXPECT_EQ("/p?q=1", HttpUrl("/p?q=1#f").absolute_path());
    EXPECT_EQ("/p", HttpUrl("/p").absolute_path());
}

TEST(HttpUrl, DecodedLineBreaksMakeTheUrlUnfitForTheWire) {
    EXPECT_TRUE(HttpUrl("http://h/p?q=%0D%0A#ok").wire_safe());  // path and query stay escaped
    // The host is decoded after "u@" is dropped, so its %0D%0A become real line-break bytes.
    EXPECT_FALSE(HttpUrl("http://u@h%0D%0AX:%201/p").wire_safe());
    EXPECT_FALSE(HttpUrl("http://h/p#a%0Ab").wire_safe());
    // The explicit length of 4 keeps the zero byte and the "b" after it; a plain literal would end
    // at "/a".
    EXPECT_FALSE(HttpUrl().path(std::string("/a\0b", 4)).wire_safe());
    EXPECT_FALSE(HttpUrl().query("a\r").wire_safe());
}

// A reset with one of the URL's own texts splits that text as if it had been
// copied first.
TEST(HttpUrl, ResetWithItsOwnParts) {
    // The getters return references, so reset() receives the URL's own storage rather than a
    // temporary copy.
    typedef const std::string& (HttpUrl::*Part)() const;
    struct Case {
        const char* name;
        Part part;
        const char* full;
        const char* path;
        const char* query;
    };
    // A part alone has lost its context: the query "x=1&y=2" has no "?", so it is split as the
    // path "/x=1&y=2".
    const Case cases[] = {
        {"host", &HttpUrl::host, "/svc.example:8443", "/svc.example:8443", ""},
        {"path", &HttpUrl::path, "/a/b", "/a/b", ""},
        {"query", &HttpUrl::query, "/x=1&y=2", "/x=1&y=2", ""},
        {"relative", &HttpUrl::relative_path, "/a/b?x=1&y=2#frag", "/a/b", "x=1&y=2"},
        {"full", &HttpUrl::to_string, "https://svc.example:8443/a/b?x=1&y=2#frag", "/a/b",
         "x=1&y=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpUrl u("https://svc.example:8443/a/b?x=1&y=2#frag");
        // Passing the reference straight through matters: copying it to a local string first would
        // no longer test the aliasing.
        u.reset((u.*c.part)());
        EXPECT_EQ(c.full, u.to_string());
        EXPECT_EQ(c.path, u.path());
        EXPECT_EQ(c.query, u.query());
    }
}
