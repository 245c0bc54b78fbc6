// Query map: parsing query text into case-insensitive parameters with value
// lists, writing them back percent-encoded, the state the request relies on,
// and the truth values of get<bool>.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/http/vorn_HttpQueryMap.h"

using vorn::HttpQueryMap;

namespace {

// The text replaces whatever the map held, since append is false. The length is passed on its own,
// and the default delimiter '\0' stands for no splitting of values.
HttpQueryMap parsed(const std::string& text, char delim = '\0') {
    HttpQueryMap m;
    m.deserialize(text.data(), text.size(), delim, false);
    return m;
}

// Tells an absent name, reported as "<absent>", from a name present with an empty value, which
// comes back as one empty string.
std::vector<std::string> values(const HttpQueryMap& m, const std::string& name) {
    HttpQueryMap::const_iterator it = m.find(name);
    return it == m.end() ? std::vector<std::string>{"<absent>"} : it->second;
}

// serialize appends, so the text starts empty here. With the delimiter '\0' a list is written as
// one pair per value, such as ids=1&ids=2.
std::string written(const HttpQueryMap& m, char delim = '\0') {
    std::string q;
    m.serialize(q, delim);
    return q;
}

}  // namespace

TEST(HttpQueryMap, NamesAreCaseInsensitiveAndStoredLowerCase) {
    // Name and NAME fall under one key, and their values join one list in the order of the text:
    // A, then b. The case of values is kept, and get answers with the first of the list.
    HttpQueryMap m = parsed("Name=A&NAME=b&other=X");
    EXPECT_EQ(HttpQueryMap::QUERY_MAP_INITIALIZED, m.state());
    EXPECT_EQ((std::vector<std::string>{"A", "b"}), values(m, "nAmE"));
    EXPECT_EQ("name", m.find("NAME")->first);
    EXPECT_EQ("A", m.get("name", "def"));
    EXPECT_EQ("def", m.get("missing", "def"));
    HttpQueryMap one = parsed("Key=Value");
    EXPECT_EQ("key=Value", written(one));
}

TEST(HttpQueryMap, DecodesAndReencodesValues) {
    // Both %20 and + decode to a space, but a space is written back as %20, so the text need not
    // come back byte for byte.
    HttpQueryMap m = parsed("q=a%20b+c&e=%41");
    EXPECT_EQ("a b c", m.get("q", ""));
    EXPECT_EQ("A", m.get("e", ""));
    HttpQueryMap one = parsed("q=a%20b+c");
    EXPECT_EQ("q=a%20b%20c", written(one));
    // The text is split before it is decoded: %26 and %3D do not cut the pair, and must be escaped
    // again on writing or a&b=x=y would parse as two pairs.
    HttpQueryMap odd = parsed("a%26b=x%3Dy");
    EXPECT_EQ("x=y", odd.get("a&b", ""));
    EXPECT_EQ("a%26b=x%3Dy", written(odd));
}

TEST(HttpQueryMap, PairsWithoutValuesAndEmptyPairs) {
    HttpQueryMap m = parsed("flag&other=");
    EXPECT_EQ((std::vector<std::string>{""}), values(m, "flag"));
    EXPECT_EQ((std::vector<std::string>{""}), values(m, "other"));
    // The order of different names is not fixed, so either one is accepted.
    const std::string q = written(m);
    EXPECT_TRUE(q == "flag=&other=" || q == "other=&flag=") << q;

    // The nothing between the two ampersands counts as a pair with an empty name and an empty
    // value, which makes three entries.
    HttpQueryMap e = parsed("a=1&&b=2");
    EXPECT_EQ((std::vector<std::string>{""}), values(e, ""));
    EXPECT_EQ(3u, std::distance(e.begin(), e.end()));
}

TEST(HttpQueryMap, DelimiterSplitsValuesAndJoinsThemBack) {
    HttpQueryMap m = parsed("ids=1,2", ',');
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), values(m, "ids"));
    EXPECT_EQ("ids=1,2", written(m, ','));
    EXPECT_EQ("ids=1&ids=2", written(m));

    // A trailing delimiter yields a last empty value, and an empty text yields one empty value
    // rather than an empty list.
    EXPECT_EQ((std::vector<std::string>{"1", "2", ""}), values(parsed("ids=1,2,", ','), "ids"));
    EXPECT_EQ((std::vector<std::string>{""}), values(parsed("ids=", ','), "ids"));
    // The cut comes before decoding: an escaped delimiter stays in the value.
    EXPECT_EQ((std::vector<std::string>{"a,b", "c"}), values(parsed("ids=a%2Cb,c", ','), "ids"));
}

TEST(HttpQueryMap, StateFollowsChanges) {
    HttpQueryMap m;
    EXPECT_EQ(HttpQueryMap::QUERY_MAP_UNINITIALIZED, m.state());
    EXPECT_TRUE(m.empty());
    EXPECT_EQ("", written(m));
    m.set("n", 5).set("s", std::string("x y")).set("c", "lit");
    EXPECT_EQ(HttpQueryMap::QUERY_MAP_DIRTY, m.state());
    EXPECT_EQ("5", m.get("N", ""));
    // The state is put back by hand so that the next two erasures show their own effect: a name
    // that is absent changes nothing, one that is present marks the map dirty.
    m.state(HttpQueryMap::QUERY_MAP_INITIALIZED);
    m.erase("absent");
    EXPECT_EQ(HttpQueryMap::QUERY_MAP_INITIALIZED, m.state());
    m.erase("n");
    EXPECT_EQ(HttpQueryMap::QUERY_MAP_DIRTY, m.state());
    EXPECT_FALSE(m.exists("n"));

    // An appending parse keeps what was set but marks the map as matching.
    const std::string more = "t=1";
    m.deserialize(more.data(), more.size(), '\0', true);
    EXPECT_EQ(HttpQueryMap::QUERY_MAP_INITIALIZED, m.state());
    EXPECT_TRUE(m.exists("s"));
    EXPECT_TRUE(m.exists("t"));
    m.deserialize(more.data(), more.size(), '\0', false);
    EXPECT_FALSE(m.exists("s"));

    // Clearing counts as a change: the state becomes dirty, not uninitialized as in a new map.
    m.clear();
    EXPECT_EQ(HttpQueryMap::QUERY_MAP_DIRTY, m.state());
    EXPECT_TRUE(m.empty());

    HttpQueryMap copy(parsed("a=1"));
    HttpQueryMap assigned;
    assigned = copy;
    EXPECT_EQ("1", assigned.get("A", ""));
    EXPECT_EQ(HttpQueryMap::QUERY_MAP_INITIALIZED, assigned.state());
}

TEST(HttpQueryMap, SerializeAppendsToTheText) {
    HttpQueryMap m = parsed("a=1");
    std::string q = "x=0&";
    m.serialize(q, '\0');
    // No separator is put between the existing text and the pairs, so a caller who needs an
    // ampersand must add it.
    m.serialize(q, '\0');
    EXPECT_EQ("x=0&a=1a=1", q);
}

TEST(HttpQueryMap, BooleanValues) {
    HttpQueryMap m = parsed("y=YES&t=True&n=no&f=FALSE&z=0&two=2&neg=-3&word=maybe&e=");
    struct Case {
        const char* name;
        bool value;
    } cases[] = {{"y", true},   {"t", true},   {"n", false},    {"f", false}, {"z", false},
                 {"two", true}, {"neg", true}, {"word", false}, {"e", false}};
    for (const Case& c : cases) {
        // Starting from the opposite value makes a get that reports success without storing
        // anything fail the test.
        bool v = !c.value;
        EXPECT_TRUE(m.get(c.name, &v)) << c.name;
        EXPECT_EQ(c.value, v) << c.name;
    }
    // For a missing name get returns false and leaves the caller's value alone, so a default set
    // beforehand survives.
    bool untouched = true;
    EXPECT_FALSE(m.get("missing", &untouched));
    EXPECT_TRUE(untouched);
    int n = 0;
    EXPECT_TRUE(m.get("two", &n));
    EXPECT_EQ(2, n);
    std::string text;
    EXPECT_TRUE(parsed("s=a+b").get("s", &text));
    EXPECT_EQ("a b", text);
}

// Query text held in one of the map's own values reads as if it had been
// copied first, whether the map is cleared or appended to.
TEST(HttpQueryMap, DeserializeOfTextHeldInTheMap) {
    struct Case {
        const char* start;
        bool append;
        const char* name;
        std::vector<std::string> expected;
    };
    // The first three rows hold a=1&b=222... as the decoded value of q, and parsing that replaces
    // q by a and b. The last holds q=1&q=2 and appends 1 and 2 to the very list the text lives in.
    const Case cases[] = {
        {"q=a%3D1%26b%3D22222222222222222222", false, "a", {"1"}},
        {"q=a%3D1%26b%3D22222222222222222222", false, "b", {"22222222222222222222"}},
        {"q=a%3D1%26b%3D22222222222222222222", false, "q", {"<absent>"}},
        {"q=q%3D1%26q%3D2", true, "q", {"q=1&q=2", "1", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + (c.append ? " appended" : " replaced"));
        HttpQueryMap m = parsed(c.start);
        // This is a reference into the map, not a copy: clearing the map destroys the string, and
        // growing the list may move it while it is being parsed.
        const std::string& held = m.find("q")->second.front();
        m.deserialize(held.data(), held.size(), '\0', c.append);
        EXPECT_EQ(c.expected, values(m, c.name));
    }
}
