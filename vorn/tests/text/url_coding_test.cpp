// URL codings: escaping, unescaping (three forms), URL and URI splitting,
// path segments and query variables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/text/vorn_UrlCoding.h"

// Pins down the exact text that the URL helpers produce, mostly from tables of input and expected
// output. Escaping and unescaping rewrite a string in place, the two splitters fill separate
// output strings, and the path and query readers are called in a loop, each call returning the
// position for the next until it returns null. Several tests let input and output share storage,
// or use exact-size buffers, because callers may rely on both.
TEST(UrlCoding, EscapesBytesOutsideTheUnreservedSet) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b/c~", "a%20b%2Fc~"},
        {"x'y", "x%27y"},
        {"x`y", "x`y"},
        {"AZaz09!()*-._`~", "AZaz09!()*-._`~"},
        {std::string("\x00\xff+%", 4), "%00%FF%2B%25"},
        {"", ""},
    };
    for (Case& c : cases) {
        // The predicate must agree with the rewrite: it is true exactly when escaping would change
        // the text, so "x`y" gives false and "x'y" gives true.
        EXPECT_EQ(c.in != c.out, vorn::url_needs_escape(c.in)) << c.in;
        std::string s = c.in;
        // The call returns a reference to its own argument, not to a copy.
        EXPECT_EQ(&s, &vorn::escape_url(s));
        EXPECT_EQ(c.out, s);
    }
}

TEST(UrlCoding, UnescapesInPlaceInAllThreeForms) {
    // One input with its result for each form: no case change, lower case (flag true) and upper
    // case (flag false). Case is applied after decoding, so "%41" becomes 'a' in the lower form.
    // An escape needs two characters after '%', otherwise it stays as it is; with two characters
    // that are not hex digits it is still replaced by one byte, as "%zz" shows.
    struct Case {
        std::string in, plain, lower, upper;
    } cases[] = {
        {"a+b%41%", "a bA%", "a ba%", "A BA%"},
        {"%zz", "\xef", "\xef", "\xef"},
        {"%4", "%4", "%4", "%4"},
        {"%", "%", "%", "%"},
        {"x%2", "x%2", "x%2", "X%2"},
        {"%4a%4A", "JJ", "jj", "JJ"},
        {"%00z", std::string("\0z", 2), std::string("\0z", 2), std::string("\0Z", 2)},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(c.plain.size(), vorn::unescape_url(s)) << c.in;
        EXPECT_EQ(c.plain, s) << c.in;
        s = c.in;
        EXPECT_EQ(c.lower.size(), vorn::unescape_url(s, true)) << c.in;
        EXPECT_EQ(c.lower, s) << c.in;
        s = c.in;
        EXPECT_EQ(c.upper.size(), vorn::unescape_url(s, false)) << c.in;
        EXPECT_EQ(c.upper, s) << c.in;

        // The terminated form works on an exact-size copy (ASan checks reads).
        std::unique_ptr<char[]> t(new char[c.in.size() + 1]);
        std::memcpy(t.get(), c.in.c_str(), c.in.size() + 1);
        const size_t n = vorn::unescape_url(t.get());
        EXPECT_EQ(c.plain.size(), n) << c.in;
        // The string is built from the returned length because "%00z" decodes to a zero byte
        // followed by 'z', which a terminator search would cut to nothing.
        EXPECT_EQ(c.plain, std::string(t.get(), n)) << c.in;
        EXPECT_EQ('\0', t[n]);
    }
}

namespace {

// Every field starts as "?", so an output that a splitter leaves alone can be told from one it set
// to empty.
struct Parts {
    std::string protocol = "?", host = "?", user = "?", pwd = "?", path = "?", query = "?",
                fragment = "?";
};

Parts url(const char* text) {
    Parts p;
    vorn::split_url(text, &p.protocol, &p.host, &p.user, &p.pwd, &p.path, &p.query, &p.fragment);
    return p;
}

// The URI form has no query or fragment outputs, so those two fields keep their "?".
Parts uri(const char* text) {
    Parts p;
    vorn::split_uri(text, &p.protocol, &p.host, &p.user, &p.pwd, &p.path);
    return p;
}

// Compares all seven fields as one list, so a failure prints the whole split; the wanted list must
// follow the order used here.
void expect_parts(const Parts& got, const std::vector<std::string>& want, const char* text) {
    const std::vector<std::string> have{got.protocol, got.host,  got.user,    got.pwd,
                                        got.path,     got.query, got.fragment};
    EXPECT_EQ(want, have) << text;
}

}  // namespace

TEST(UrlCoding, SplitsUrls) {
    // A protocol is recognised only when '/' follows the colon, so "h:80/x" and "a:" go wholly
    // into the path. Protocol, host, user, password and fragment come out unescaped, while path
    // and query keep their escapes: "/p%20q" stays as written but "b%40b" becomes "b@b". The first
    // '#' starts the fragment, and any later '?' or '#' belongs to it.
    struct Case {
        const char* text;
        std::vector<std::string> parts;  // protocol, host_port, user, passwd, path, query, fragment
    } cases[] = {
        {"tcp://h:80/x/y?q=1#f%20g", {"tcp", "h:80", "", "", "/x/y", "q=1", "f g"}},
        {"http://bob@host/p", {"http", "host", "bob", "", "/p", "", ""}},
        {"http://b%40b:p%3Aw@h%2Dx:1/p%20q?a=%20#",
         {"http", "h-x:1", "b@b", "p:w", "/p%20q", "a=%20", ""}},
        {"h:80/x", {"", "", "", "", "h:80/x", "", ""}},
        {"//h/x", {"", "", "", "", "//h/x", "", ""}},
        {"file:/etc/x", {"file", "", "", "", "/etc/x", "", ""}},
        {"ht%41:/a", {"htA", "", "", "", "/a", "", ""}},
        {"tcp://host", {"tcp", "host", "", "", "", "", ""}},
        {"tcp://host?q#", {"tcp", "host", "", "", "", "q", ""}},
        {"tcp://host#a?b#c", {"tcp", "host", "", "", "", "", "a?b#c"}},
        {"/p?x#y?z", {"", "", "", "", "/p", "x", "y?z"}},
        {"", {"", "", "", "", "", "", ""}},
        {"a:", {"", "", "", "", "a:", "", ""}},
    };
    for (const Case& c : cases) expect_parts(url(c.text), c.parts, c.text);

    // Outputs not wanted may be null.
    std::string path;
    vorn::split_url("tcp://u:p@h/x?q#f", nullptr, nullptr, nullptr, nullptr, &path, nullptr,
                    nullptr);
    EXPECT_EQ("/x", path);
}

TEST(UrlCoding, SplitsUris) {
    struct Case {
        const char* text;
        std::vector<std::string> parts;  // query and fragment stay untouched ("?")
    } cases[] = {
        {"h:80/x", {"h", "", "", "", "80/x", "?", "?"}},
        {"//h/x", {"", "h", "", "", "/x", "?", "?"}},
        {":x", {"", "", "", "", "x", "?", "?"}},
        {"mailto:bob@x", {"mailto", "", "", "", "bob@x", "?", "?"}},
        {"http://u:p@h:8/a?b#c", {"http", "h:8", "u", "p", "/a?b#c", "?", "?"}},
        {"urn://h?x", {"urn", "h", "", "", "?x", "?", "?"}},
        {"/a:b", {"", "", "", "", "/a:b", "?", "?"}},
        {"", {"", "", "", "", "", "?", "?"}},
    };
    for (const Case& c : cases) expect_parts(uri(c.text), c.parts, c.text);
}

// A text that is one of the outputs is split as if it had been copied first.
TEST(UrlCoding, SplitsATextThatIsOneOfItsParts) {
    const char* text = "http://user:pw@a-host-longer-than-sso:8080/a/b?q=1#f";
    // Each output in turn holds the source text, so whichever one is written first, the pointer
    // passed in refers to a string that the call itself overwrites.
    for (int target = 0; target < 7; ++target) {
        Parts p;
        std::string* outputs[] = {&p.protocol, &p.host,  &p.user,    &p.pwd,
                                  &p.path,     &p.query, &p.fragment};
        *outputs[target] = text;
        vorn::split_url(outputs[target]->c_str(), &p.protocol, &p.host, &p.user, &p.pwd, &p.path,
                        &p.query, &p.fragment);
        expect_parts(p, {"http", "a-host-longer-than-sso:8080", "user", "pw", "/a/b", "q=1", "f"},
                     text);
    }
    for (int target = 0; target < 5; ++target) {
        Parts p;
        std::string* outputs[] = {&p.protocol, &p.host, &p.user, &p.pwd, &p.path};
        *outputs[target] = text;
        vorn::split_uri(outputs[target]->c_str(), &p.protocol, &p.host, &p.user, &p.pwd, &p.path);
        expect_parts(
            p, {"http", "a-host-longer-than-sso:8080", "user", "pw", "/a/b?q=1#f", "?", "?"}, text);
    }
}

TEST(UrlCoding, WalksPathSegments) {
    std::vector<std::string> segs;
    std::string seg;
    // The leading '/' ends an empty first segment, which is why the lists start with "". The
    // closing '/' adds no empty segment, so "/a/b/" and "/a/b" give the same number of segments.
    for (const char* p = "/a/b%20c/"; (p = vorn::parse_path_variable(p, &seg)) != nullptr;)
        segs.push_back(seg);
    EXPECT_EQ((std::vector<std::string>{"", "a", "b c"}), segs);

    segs.clear();
    for (const char* p = "/a/b"; (p = vorn::parse_path_variable(p, &seg)) != nullptr;)
        segs.push_back(seg);
    EXPECT_EQ((std::vector<std::string>{"", "a", "b"}), segs);
    EXPECT_EQ(nullptr, vorn::parse_path_variable("", &seg));

    // Walking the text held by the destination itself: each segment is
    // stored over the text already read.
    std::string path = "/a/b%20c/d";
    segs.clear();
    // Here p points into the string being assigned, so the walk works only while storing a segment
    // neither moves the buffer nor touches text still to be read.
    for (const char* p = path.c_str(); (p = vorn::parse_path_variable(p, &path)) != nullptr;)
        segs.push_back(path);
    EXPECT_EQ((std::vector<std::string>{"", "a", "b c", "d"}), segs);
    // An escaped '/' is part of its segment, in a longer path too.
    path = "/x%2Fy%2f%2F/" + std::string(40, 'z') + "%2F/%41";
    segs.clear();
    for (const char* p = path.c_str(); (p = vorn::parse_path_variable(p, &path)) != nullptr;)
        segs.push_back(path);
    EXPECT_EQ((std::vector<std::string>{"", "x/y//", std::string(40, 'z') + "/", "A"}), segs);
}

namespace {

// Collects the raw name and value ranges of a query until the reader returns null.
std::vector<std::pair<std::string, std::string>> query_vars(const std::string& q) {
    std::vector<std::pair<std::string, std::string>> vars;
    // An exact-size copy, so a read past `end` is caught.
    std::unique_ptr<char[]> text(new char[q.size() ? q.size() : 1]);
    q.copy(text.get(), q.size());
    const char* p = text.get();
    const char* end = p + q.size();
    const char *nb, *ne, *vb, *ve;
    while ((p = vorn::parse_query_variable(p, end, &nb, &ne, &vb, &ve)) != nullptr)
        vars.emplace_back(std::string(nb, ne), std::string(vb, ve));
    // The pointers start uninitialised, so for an empty query these checks require the call that
    // returns null to set its outputs to the end as well.
    EXPECT_EQ(nb, end);
    EXPECT_EQ(ve, end);
    return vars;
}

}  // namespace

TEST(UrlCoding, ReadsQueryVariables) {
    using V = std::vector<std::pair<std::string, std::string>>;
    // A name without '=' gets an empty value, and a missing name is kept as an empty one.
    EXPECT_EQ((V{{"a", "1"}, {"b", ""}, {"", "2"}}), query_vars("a=1&b&=2"));
    EXPECT_EQ((V{{"", ""}, {"x", "1"}}), query_vars("&x=1"));
    // Only the first '=' separates, so the value is "b=c". The first '&' ends that pair and the
    // second ends an empty one; nothing follows it, so no third pair appears.
    EXPECT_EQ((V{{"a", "b=c"}, {"", ""}}), query_vars("a=b=c&&"));
    // Values are handed back still escaped, so decoding is left to the caller.
    EXPECT_EQ((V{{"k", "%20"}}), query_vars("k=%20"));
    EXPECT_EQ(V{}, query_vars(""));
}
