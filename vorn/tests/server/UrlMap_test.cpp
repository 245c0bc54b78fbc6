// The route map with plain text values (each route's value is its own text):
// lookups with wildcards, parameters and the prefix fallback; insertion that
// refuses an occupied route; erasure with pruning; node paths; iteration in
// post order.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "vorn/server/vorn_UrlMap.h"

namespace {

typedef vorn::UrlMap<std::string> RouteTextMap;

void add_route_texts(RouteTextMap& map, std::initializer_list<const char*> routes) {
    for (const char* r : routes) ASSERT_TRUE(map.insert(r, r).second) << r;
}

std::map<std::string, std::string> sorted_params(const vorn::HttpUrlParamMap& p) {
    return std::map<std::string, std::string>(p.begin(), p.end());
}

std::vector<std::string> visited_routes(const RouteTextMap& map) {
    std::vector<std::string> out;
    for (RouteTextMap::const_iterator it = map.begin(); it != map.end(); ++it) out.push_back(*it);
    return out;
}

struct RouteLookupCase {
    std::vector<const char*> routes;
    const char* path;
    const char* found;  // the serving route, or null for none
    std::map<std::string, std::string> params;
};

TEST(UrlMapLookup, ChoosesRouteAndCapturesParameters) {
    const std::vector<RouteLookupCase> cases = {
        {{"/_/:command"}, "/_/status", "/_/:command", {{"command", "status"}}},
        {{"/_/:command"}, "/_/status/more", "/_/:command", {{"command", "status"}}},
        {{"/_/:command"}, "/_", nullptr, {}},
        {{"/checkstatus"}, "/CHECKSTATUS", "/checkstatus", {}},
        // The root's value serves the empty path, "/" and whatever nothing
        // else takes; without one they find nothing.
        {{"/"}, "", "/", {}},
        {{"/"}, "/", "/", {}},
        {{"/"}, "//x/y", "/", {}},
        {{}, "", nullptr, {}},
        {{}, "/", nullptr, {}},
        {{"/a"}, "/a/", "/a", {}},
        {{"/a"}, "//a", "/a", {}},
        {{"/a"}, "/a/b/c", "/a", {}},
        {{"/api/users"}, "/API/Users", "/api/users", {}},
        {{"/api/:who"}, "/API/Users", "/api/:who", {{"who", "Users"}}},
        // An exact child wins over the wildcard and is never given up for it.
        {{"/a/b", "/a/:x"}, "/a/b", "/a/b", {}},
        {{"/a/b", "/a/:x"}, "/a/c", "/a/:x", {{"x", "c"}}},
        {{"/a/b/c", "/a/:x"}, "/a/b", nullptr, {}},
        {{"/a/b/c", "/a/*/d"}, "/a/b/d", nullptr, {}},
        {{"/a", "/a/b/c"}, "/a/b/x", "/a", {}},
        {{"/a/:id"}, "/a/42", "/a/:id", {{"id", "42"}}},
        {{"/a/:id"}, "/a/42/more", "/a/:id", {{"id", "42"}}},
        {{"/a/:id"}, "/a", nullptr, {}},
        // Parameter names come from the route that gave the node its value.
        {{"/v/:x/y", "/v/:z/w"}, "/v/1/w", "/v/:z/w", {{"z", "1"}}},
        {{"/a/*"}, "/a/q", "/a/*", {}},
        {{"/a/*"}, "/a/*", "/a/*", {}},
        {{"/r/:n/:n"}, "/r/1/2", "/r/:n/:n", {{"n", "2"}}},
    };
    for (const RouteLookupCase& c : cases) {
        SCOPED_TRACE(c.path);
        RouteTextMap map;
        for (const char* r : c.routes) ASSERT_TRUE(map.insert(r, r).second) << r;
        vorn::HttpUrlParamMap params;
        params["kept"] = "1";  // a lookup adds to the map, never clears it
        RouteTextMap::iterator it = map.find(c.path, params);
        std::map<std::string, std::string> want = c.params;
        want["kept"] = "1";
        EXPECT_EQ(sorted_params(params), want);
        if (c.found == nullptr) {
            EXPECT_TRUE(it == map.end());
            EXPECT_TRUE(map.find(c.path) == map.end());
        } else {
            ASSERT_TRUE(it != map.end());
            EXPECT_EQ(*it, c.found);
            const RouteTextMap& const_map = map;
            RouteTextMap::const_iterator cit = const_map.find(c.path);
            ASSERT_TRUE(cit != const_map.end());
            EXPECT_EQ(*cit, c.found);
        }
    }
}

// The walk itself, on segments the caller cut: from the root or from any
// node, over the first `count` segments only.
TEST(UrlMapLookup, NodeFindWalksTheGivenSegments) {
    RouteTextMap map;
    add_route_texts(map, {"/a", "/a/b/c/d", "/a/:x/e"});
    RouteTextMap::Node* root = map.root();
    const std::string walked[] = {"A", "b", "c", "zz"};
    const struct {
        std::size_t count;
        const char* found;  // null for none
    } cases[] = {{0, nullptr}, {1, "/a"}, {2, "/a"}, {3, "/a"}, {4, "/a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        RouteTextMap::Node* n = root->find(walked, c.count);
        if (c.found == nullptr) {
            EXPECT_EQ(n, nullptr);
        } else {
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(*n->value(), c.found);
        }
    }
    const std::string deep[] = {"a", "b", "c", "d", "more"};
    ASSERT_NE(root->find(deep, 5), nullptr);
    EXPECT_EQ(*root->find(deep, 5)->value(), "/a/b/c/d");
    // The exact child b is kept although only the wildcard leads to "e".
    const std::string by_wildcard[] = {"a", "b", "e"};
    EXPECT_EQ(*root->find(by_wildcard, 3)->value(), "/a");
    const std::string other[] = {"a", "q", "e"};
    EXPECT_EQ(*root->find(other, 3)->value(), "/a/:x/e");
    // Below a node: the segments after it; the node's own value serves.
    RouteTextMap::Node* a = root->find(walked, 1);
    EXPECT_EQ(a->find(deep + 1, 4), root->find(deep, 5));
    EXPECT_EQ(a->find(deep + 1, 0), a);
    EXPECT_EQ(map.find("/a/b/c/d/more").node(), root->find(deep, 5));
}

TEST(UrlMapLookup, ParameterNamesIgnoreCase) {
    RouteTextMap map;
    add_route_texts(map, {"/item/:Id"});
    vorn::HttpUrlParamMap params;
    ASSERT_TRUE(map.find("/item/7", params) != map.end());
    EXPECT_EQ(params["id"], "7");
    EXPECT_EQ(params["ID"], "7");
}

TEST(UrlMapInsert, OccupiedRouteKeepsFirstValueAndNames) {
    // Case, trailing and doubled slashes and parameter names do not make a
    // second route.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/checkstatus", "/CheckStatus/"},
        {"/A/b", "//a/b"},
        {"/a/:x", "/a/:y"},
        {"/a/*", "/a/:z"},
        {"/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        RouteTextMap map;
        std::pair<RouteTextMap::iterator, bool> first = map.insert(c.first, c.first);
        ASSERT_TRUE(first.second);
        std::pair<RouteTextMap::iterator, bool> again = map.insert(c.second, c.second);
        EXPECT_FALSE(again.second);
        EXPECT_TRUE(again.first == first.first);
        EXPECT_EQ(*again.first, c.first);
        EXPECT_EQ(visited_routes(map), std::vector<std::string>{c.first});
    }
    RouteTextMap named;
    add_route_texts(named, {"/a/:x"});
    named.insert("/a/:y", "/a/:y");
    vorn::HttpUrlParamMap params;
    named.find("/a/1", params);
    EXPECT_EQ(sorted_params(params), (std::map<std::string, std::string>{{"x", "1"}}));
}

// The exact lookup finds a route only by its own path; the subscript inserts
// an empty value where there is none; the node-level insert is the map's.
TEST(UrlMapInsert, ExactLookupSubscriptAndNodeInsert) {
    RouteTextMap map;
    add_route_texts(map, {"/a/:x", "/a/b/c"});
    const std::vector<std::pair<const char*, const char*>> exact = {
        {"/a/:x", "/a/:x"}, {"/A/:other", "/a/:x"}, {"/a/*", "/a/:x"},     {"/a/b/c/", "/a/b/c"},
        {"/a/1", nullptr},  {"/a/b", nullptr},      {"/a/b/c/d", nullptr}, {"/", nullptr},
    };
    for (const auto& c : exact) {
        SCOPED_TRACE(c.first);
        const RouteTextMap& cmap = map;
        RouteTextMap::const_iterator it = cmap.find_exact(c.first);
        if (c.second == nullptr) {
            EXPECT_TRUE(it == cmap.end());
        } else {
            ASSERT_TRUE(it != cmap.end());
            EXPECT_EQ(*it, c.second);
        }
    }
    EXPECT_EQ(map["/a/:x"], "/a/:x");
    map["/a/b"] = "set";
    EXPECT_EQ(*map.find_exact("/a/b"), "set");
    EXPECT_EQ(map["/new"], "");
    EXPECT_TRUE(map.find_exact("/new") != map.end());

    RouteTextMap nodes;
    const std::string segs[] = {"u", ":id"};
    std::pair<RouteTextMap::Node*, bool> r = nodes.root()->insert(segs, 2, "/u/:id");
    ASSERT_TRUE(r.second);
    EXPECT_EQ(r.first->path(), "/u/*");
    EXPECT_FALSE(nodes.root()->insert(segs, 2, "again").second);
    EXPECT_EQ(nodes.root()->find_exact(segs, 1)->path(), "/u");
    vorn::HttpUrlParamMap params;
    EXPECT_EQ(*nodes.find("/u/7", params), "/u/:id");
    EXPECT_EQ(sorted_params(params), (std::map<std::string, std::string>{{"id", "7"}}));
}

TEST(UrlMapInsert, NodePathsShowFirstSpellingAndWildcards) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/", "/"}, {"", "/"}, {"/Api//Users/", "/Api/Users"}, {"/a/:x/c", "/a/*/c"}, {"x", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RouteTextMap map;
        RouteTextMap::iterator it = map.insert(c.first, c.first).first;
        EXPECT_EQ(it.node()->path(), c.second);
        std::string out = "prefix";
        it.node()->build_path(out, 0);
        EXPECT_EQ(out, std::string("prefix") + (std::string(c.second) == "/" ? "" : c.second));
    }
    RouteTextMap map;
    add_route_texts(map, {"/A/b"});
    EXPECT_EQ(map.insert("/a/B/c", "/a/B/c").first.node()->path(), "/A/b/c");
    EXPECT_EQ(map.insert("/", "/").first.node(), map.root());
}

TEST(UrlMapErase, DropsValueAndPrunesEmptyNodes) {
    struct EraseCase {
        std::vector<const char*> routes;
        const char* erased;
        std::vector<std::string> left;         // routes still valued, in visiting order
        std::vector<const char*> now_missing;  // paths that find nothing afterwards
    };
    const std::vector<EraseCase> cases = {
        {{"/a/b/c"}, "/a/b/c", {}, {"/a/b/c"}},
        {{"/a/b/c"}, "/A/B/C/", {}, {"/a/b/c"}},
        {{"/a/:x"}, "/a/:y", {}, {"/a/1"}},
        {{"/a/:x"}, "/a/*", {}, {"/a/1"}},
        {{"/a", "/a/b"}, "/a", {"/a/b"}, {"/a", "/a/c"}},
        {{"/a", "/a/b"}, "/a/b", {"/a"}, {}},
        {{"/", "/a"}, "/", {"/a"}, {"/", "/b"}},
        {{"/a"}, "/zz", {"/a"}, {"/zz"}},
        {{"/a/b"}, "/a/b/c", {"/a/b"}, {}},
        // A wildcard route is erased by its own text, not by a path it serves.
        {{"/a/:x"}, "/a/1", {"/a/:x"}, {}},
    };
    for (const EraseCase& c : cases) {
        SCOPED_TRACE(c.erased);
        RouteTextMap map;
        for (const char* r : c.routes) ASSERT_TRUE(map.insert(r, r).second) << r;
        map.erase(c.erased);
        EXPECT_EQ(visited_routes(map), c.left);
        for (const char* p : c.now_missing) EXPECT_TRUE(map.find(p) == map.end()) << p;
        if (c.left.empty()) {
            EXPECT_TRUE(map.root()->first_leaf() == map.root());
        }
    }
}

TEST(UrlMapErase, KeepsNodesThatStillLeadToValues) {
    RouteTextMap map;
    add_route_texts(map, {"/a/b/c", "/a/b/d"});
    map.erase("/a/b/c");
    EXPECT_EQ(visited_routes(map), std::vector<std::string>{"/a/b/d"});
    EXPECT_EQ(map.root()->first_leaf()->path(), "/a/b/d");
    // A failed insertion leaves its new nodes; a later erase on that way
    // prunes them.
    RouteTextMap pruned;
    add_route_texts(pruned, {"/"});
    pruned.insert("/x/y", "/x/y");
    pruned.erase("/x/y");
    pruned.erase("/");
    EXPECT_TRUE(pruned.begin() == pruned.end());
    EXPECT_TRUE(pruned.root()->first_leaf() == pruned.root());
}

TEST(UrlMapIterate, VisitsEveryValuedNodeOnceChildrenFirst) {
    RouteTextMap map;
    add_route_texts(map, {"/a", "/a/b", "/c", "/", "/d/e/f", "/d/e/g", "/a/x/y"});
    map.insert("/d/h", "/d/h");  // a second way through the valueless /d
    std::vector<std::string> seen = visited_routes(map);
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"/", "/a", "/a/b", "/a/x/y", "/c", "/d/e/f",
                                                "/d/e/g", "/d/h"}));
    auto pos = [&seen](const char* r) {
        return std::find(seen.begin(), seen.end(), r) - seen.begin();
    };
    EXPECT_LT(pos("/a/b"), pos("/a"));
    EXPECT_LT(pos("/a/x/y"), pos("/a"));
    EXPECT_EQ(seen.back(), "/");
    // Mutable iteration reaches the stored values.
    for (std::string& v : map) v += "!";
    EXPECT_EQ(*map.find("/c/deeper"), "/c!");
}

TEST(UrlMapIterate, EmptyAndClearedMapsHaveNothing) {
    RouteTextMap map;
    EXPECT_TRUE(map.begin() == map.end());
    add_route_texts(map, {"/", "/a/b"});
    map.clear();
    EXPECT_TRUE(map.begin() == map.end());
    EXPECT_TRUE(map.find("/") == map.end());
    EXPECT_EQ(map.root()->path(), "/");
    EXPECT_TRUE(map.insert("/a/b", "again").second);
}

}  // namespace
