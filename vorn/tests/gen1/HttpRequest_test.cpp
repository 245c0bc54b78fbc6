// First-generation header block and request: exact-case names, arrival
// order against name order, appended values, typed reads, target splitting,
// query decoding (and what of it reaches the log), method words, clearing.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/gen1/vorn_HttpRequest.h"

using vorn::HttpHeader;
using vorn::HttpRequest;

namespace {

// Walking the block's iterators gives the names in byte order, while header_names() gives them in
// arrival order, so tests compare the two lists to check both orders.
std::vector<std::string> map_order(const HttpHeader& h) {
    std::vector<std::string> names;
    for (HttpHeader::const_iterator it = h.begin(); it != h.end(); ++it) names.push_back(it->first);
    return names;
}

// get_parameters() writes every value of the name through the iterator and returns false when the
// name is absent. The marker keeps an absent name apart from one that is present with an empty
// value, which gives a single "".
std::vector<std::string> params(const HttpRequest& r, const std::string& name) {
    std::vector<std::string> v;
    if (!r.get_parameters(name, std::back_inserter(v))) v.push_back("<absent>");
    return v;
}

typedef std::vector<std::string> Texts;

// Restores the process-wide level and debug word after a test that sets them.
struct LogSettings {
    // Both settings are read at construction, so an object of this type has to be declared before
    // the test changes either of them.
    LogSettings()
        : level(vorn::g_currloglevel),
          flags(__atomic_load_n(&vorn::g_logDebugFlags, __ATOMIC_RELAXED)) {}
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT, so
    // later tests in the process don't inherit a changed level or debug word.
    ~LogSettings() {
        vorn::Logger::log_level(level);
        __atomic_store_n(&vorn::g_logDebugFlags, static_cast<uint32_t>(flags), __ATOMIC_RELAXED);
    }
    vorn::LogLevel level;
    uint32_t flags;
};

}  // namespace

TEST(HttpHeader, NamesAreCaseSensitiveWithArrivalAndByteOrder) {
    HttpHeader h;
    // Names that differ only in case are two separate headers; neither call overwrites the other.
    h.set_header("Host", std::string("a"));
    h.set_header("host", std::string("b"));
    EXPECT_EQ((Texts{"Host", "host"}), h.header_names());
    EXPECT_EQ((Texts{"Host", "host"}), map_order(h));
    // A number is stored as its decimal text, so 1ul reads back below as "1".
    h.set_header("zeta", 1ul);
    h.set_header("Alpha", "abcdef");
    EXPECT_EQ((Texts{"Host", "host", "zeta", "Alpha"}), h.header_names());
    // Byte order puts capitals before small letters: 'A' is 0x41, 'H' 0x48, 'h' 0x68 and 'z' 0x7A.
    // Alpha therefore comes first here although it arrived last.
    EXPECT_EQ((Texts{"Alpha", "Host", "host", "zeta"}), map_order(h));
    std::string v;
    EXPECT_TRUE(h.get_header("zeta", v));
    EXPECT_EQ("1", v);
    EXPECT_FALSE(h.has_header("HOST"));
}

TEST(HttpHeader, SetKeepsPlaceEraseAndSetMovesToEnd) {
    HttpHeader h;
    h.set_header("A", std::string("1"));
    h.set_header("B", std::string("2"));
    // Setting a name that is already present replaces its value but keeps its arrival place, so A
    // stays ahead of B.
    h.set_header("A", std::string("3"));
    EXPECT_EQ((Texts{"A", "B"}), h.header_names());
    // Erasing gives up the arrival place as well. When A is set again further down it counts as
    // new and lands behind B.
    h.erase_header("A");
    // Erasing a name that isn't there changes nothing and is allowed.
    h.erase_header("missing");
    EXPECT_FALSE(h.has_header("A"));
    h.set_header("A", std::string("4"));
    EXPECT_EQ((Texts{"B", "A"}), h.header_names());
    h.clear();
    EXPECT_TRUE(h.header_names().empty());
    EXPECT_TRUE(h.begin() == h.end());
}

TEST(HttpHeader, AppendJoinsWithCommaAndTypedReads) {
    HttpHeader h;
    // Appending to an absent name creates it without a leading comma; only the second append adds
    // the separator.
    h.append_header("Accept", std::string("a"));
    h.append_header("Accept", std::string("b"));
    std::string s;
    EXPECT_TRUE(h.get_header("Accept", s));
    EXPECT_EQ("a,b", s);

    // A read into an int skips leading blanks, takes the digits it finds and ignores the rest, so
    // "12abc" gives 12. Text without a leading number gives 0, and a number too large for int is
    // held at 2147483647.
    const struct {
        const char* text;
        int value;
    } cases[] = {{"12abc", 12}, {"abc", 0}, {" -7", -7}, {"99999999999", 2147483647}};
    for (const auto& c : cases) {
        h.set_header("N", std::string(c.text));
        // The start value 55 matches none of the expected results, so a 0 for "abc" proves that
        // the read wrote to the output.
        int n = 55;
        // The return value tells whether the header is present, not whether its text is a number:
        // "abc" also returns true.
        EXPECT_TRUE(h.get_header("N", n)) << c.text;
        EXPECT_EQ(c.value, n) << c.text;
    }
    int untouched = 55;
    EXPECT_FALSE(h.get_header("missing", untouched));
    EXPECT_EQ(55, untouched);
    std::string text_untouched = "x";
    EXPECT_FALSE(h.get_header("missing", text_untouched));
    EXPECT_EQ("x", text_untouched);
}

// Names and values taken from the same block are used as if copied first.
TEST(HttpHeader, TextsOfTheSameBlock) {
    HttpHeader h;
    h.set_header("A", "value-of-a-longer-than-sso");
    h.set_header("B", "b");
    // The appended text is the very value being extended. If the value grew before the argument
    // was taken, the argument could refer to freed or changed storage; the result must be the old
    // text twice with one comma.
    h.append_header("A", h.begin()->second);
    EXPECT_EQ("value-of-a-longer-than-sso,value-of-a-longer-than-sso", h.begin()->second);
    h.set_header("C", h.begin()->second);
    // The arrival order is now A, B, C, so index 1 names B, and index 0 in the next call names A,
    // the entry being erased.
    h.set_header(h.header_names()[1], "b2");
    h.erase_header(h.header_names()[0]);
    EXPECT_EQ((Texts{"B", "C"}), h.header_names());
    std::string c;
    EXPECT_TRUE(h.get_header("C", c));
    EXPECT_EQ("value-of-a-longer-than-sso,value-of-a-longer-than-sso", c);
    EXPECT_TRUE(h.get_header("B", c));
    EXPECT_EQ("b2", c);
}

// Removing a header by its own stored name (the map's key) works as if the
// name had been copied first.
TEST(HttpHeader, EraseByTheStoredName) {
    HttpHeader h;
    h.set_header("A-name-longer-than-the-short-text-room", "1");
    h.set_header("B", "2");
    // The name belongs to the entry that the call destroys, so any use of it after the map removal
    // would read freed memory. The arrival list must still lose the name too.
    h.erase_header(h.begin()->first);
    EXPECT_EQ((Texts{"B"}), h.header_names());
    EXPECT_FALSE(h.has_header("A-name-longer-than-the-short-text-room"));
    EXPECT_TRUE(h.has_header("B"));
}

// A text output gets the whole stored value, blanks included, whether the
// call names the type or lets the argument choose it.
TEST(HttpHeader, TextReadGetsTheWholeValueInEitherForm) {
    HttpHeader h;
    h.set_header("Accept", std::string("text/html, app/x"));
    // A read that stopped at the first blank, as stream extraction into a string does, would give
    // only "text/html,".
    std::string deduced;
    EXPECT_TRUE(h.get_header("Accept", deduced));
    EXPECT_EQ("text/html, app/x", deduced);
    std::string named;
    EXPECT_TRUE(h.get_header<std::string>("Accept", named));
    EXPECT_EQ("text/html, app/x", named);
    std::string untouched = "x";
    EXPECT_FALSE(h.get_header<std::string>("missing", untouched));
    EXPECT_EQ("x", untouched);
}

TEST(HttpRequest, UriSplitsPathFragmentAndDecodesQuery) {
    HttpRequest r;
    // The path keeps its escapes, while query texts are decoded: %41 becomes A and + becomes a
    // blank. The second x adds a value under the existing name, so the name list holds x once, at
    // its first place.
    r.uri("/p/a%20b?x=1&y=%41+b&x=2#top");
    EXPECT_EQ("/p/a%20b", r.path());
    EXPECT_EQ("top", r.fragment());
    EXPECT_EQ((Texts{"x", "y"}), r.parameter_names());
    EXPECT_EQ((Texts{"1", "2"}), params(r, "x"));
    EXPECT_EQ((Texts{"A b"}), params(r, "y"));
    EXPECT_FALSE(r.has_header("Host"));
    EXPECT_EQ((Texts{"<absent>"}), params(r, "X"));
}

TEST(HttpRequest, AbsoluteUriSetsHostHeader) {
    HttpRequest r;
    r.set_header("Host", std::string("old"));
    // The authority, port included, replaces the earlier Host value instead of being joined to it,
    // and the path starts at the slash after it.
    r.uri("http://h:81/q");
    std::string host;
    EXPECT_TRUE(r.get_header("Host", host));
    EXPECT_EQ("h:81", host);
    EXPECT_EQ("/q", r.path());
}

TEST(HttpRequest, EmptyPairsAndParametersAccumulate) {
    HttpRequest r;
    // This query holds three pairs: a without an equals sign, an empty name between the two
    // ampersands, and b with nothing after its equals sign. Each is stored with the value "".
    r.uri("/?a&&b=");
    EXPECT_EQ((Texts{"a", "", "b"}), r.parameter_names());
    for (const char* n : {"a", "", "b"}) EXPECT_EQ((Texts{""}), params(r, n)) << n;
    // A second uri() call adds to the parameters already held. The new value of a follows the
    // empty one from the first call, and the other names stay.
    r.uri("/?a=2");
    EXPECT_EQ((Texts{"", "2"}), params(r, "a"));
    // Erasing a parameter drops all its values, here both "" and "2", together with its place in
    // the name list.
    r.erase_parameter("a");
    EXPECT_FALSE(r.has_parameter("a"));
    EXPECT_EQ((Texts{"", "b"}), r.parameter_names());
}

TEST(HttpRequest, MethodWordsAreExact) {
    HttpRequest::Method m(HttpRequest::Method::UNDEFINED);
    EXPECT_EQ("UNDEFINED", m.name());
    m.name("get");
    EXPECT_EQ(HttpRequest::Method::UNDEFINED, m.code());
    m.name("UNDEFINED");
    EXPECT_EQ(HttpRequest::Method::UNDEFINED, m.code());
    const struct {
        const char* word;
        HttpRequest::Method::MethodCode code;
    } words[] = {{"GET", HttpRequest::Method::GET},
                 {"POST", HttpRequest::Method::POST},
                 {"HEAD", HttpRequest::Method::HEAD},
                 {"CONNECT", HttpRequest::Method::CONNECT},
                 {"DELETE", HttpRequest::Method::fixmeDELETE},
                 {"OPTIONS", HttpRequest::Method::OPTIONS},
                 {"PUT", HttpRequest::Method::PUT},
                 {"TRACE", HttpRequest::Method::fixmeTRACE}};
    // The same object goes through all the words, so each assignment must replace the code left by
    // the turn before.
    for (const auto& w : words) {
        m.name(w.word);
        EXPECT_EQ(w.code, m.code()) << w.word;
        EXPECT_EQ(w.word, m.name());
    }
    EXPECT_EQ(5, static_cast<int>(HttpRequest::Method::fixmeDELETE));
    // Words that match no method leave the code as it was, so TRACE from the last turn of the loop
    // survives both calls.
    m.name("TRACEX");
    m.name("");
    EXPECT_EQ(HttpRequest::Method::fixmeTRACE, m.code());
    m.code(static_cast<HttpRequest::Method::MethodCode>(42));
    EXPECT_EQ("UNDEFINED", m.name());
}

TEST(HttpRequest, ParseQueryDecodesPostBodyOnly) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    HttpRequest r;
    r.method(HttpRequest::Method::GET);
    r.content("a=1");
    r.parse_query();
    EXPECT_TRUE(r.parameter_names().empty());
    // The size is asserted first because the next line indexes the captured lines.
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("Cannot parse query for method GET", log.lines()[0]);

    r.method(HttpRequest::Method::POST);
    r.content("a=1&b=x+y");
    // With POST the body is decoded like a query, so + becomes a blank. The same request is used
    // again, which shows that the refused GET attempt left no parameters behind.
    r.parse_query();
    EXPECT_EQ((Texts{"1"}), params(r, "a"));
    EXPECT_EQ((Texts{"x y"}), params(r, "b"));
}

// Query values may carry credentials: they reach the log only as debug
// records, with the APP category on and the level at debug.
TEST(HttpRequest, QueryPairsAreLoggedOnlyAtDebug) {
    // Declared before the capture so that it is destroyed after it, which makes these restored
    // values the last ones written.
    LogSettings restore;
    qv_test::LogCapture log;
    // Only lines that mention the parameter name count, so unrelated records can't upset the
    // checks.
    auto pair_lines = [&log] {
        Texts found;
        for (const std::string& l : log.lines())
            if (l.find("password") != std::string::npos) found.push_back(l);
        return found;
    };
    vorn::Logger::set_debug(vorn::DEB_APP);
    // First half of the condition: the category is on but the level stops at info, so no pair is
    // recorded.
    vorn::Logger::log_level(vorn::VORN_LOG_INFO);
    HttpRequest r;
    r.uri("/?user=u&password=s%65cret");
    EXPECT_TRUE(pair_lines().empty());

    vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    // Second half: the level is debug but no category is on, so again nothing is recorded.
    vorn::Logger::clear_debug();
    r.uri("/?password=secret");
    EXPECT_TRUE(pair_lines().empty());

    vorn::Logger::set_debug(vorn::DEB_APP);
    // With both conditions met there is exactly one record, and it shows the value as written in
    // the target, with %65 not decoded.
    r.uri("/?password=s%65cret");
    EXPECT_EQ((Texts{"cat:APP password: s%65cret"}), pair_lines());
}

TEST(HttpRequest, ClearReturnsToEmptyState) {
    HttpRequest r;
    r.method(HttpRequest::Method::POST);
    r.protocol("HTTP/1.1");
    r.content("body");
    r.uri("/x?a=1#f");
    r.set_header("H", std::string("v"));
    r.clear();
    EXPECT_EQ(HttpRequest::Method::UNDEFINED, r.method().code());
    EXPECT_EQ("", r.content());
    EXPECT_EQ("", r.path());
    EXPECT_EQ("", r.fragment());
    EXPECT_EQ("", r.protocol());
    EXPECT_TRUE(r.parameter_names().empty());
    // The name list and the lookup by name are asked separately, as a clear that emptied only one
    // of them would leave the request inconsistent.
    EXPECT_FALSE(r.has_parameter("a"));
    EXPECT_TRUE(r.header_names().empty());
}
