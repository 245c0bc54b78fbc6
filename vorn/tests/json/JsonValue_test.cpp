// JSON value tree: construction, lookup (an index of any integer type, one
// with no room after it or outside the size range refused), change, merge, comparison,
// conversion (with not-a-number and out-of-range decimals), reading from a
// reader, writing to a writer and printing on a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "qv_json_chunk_reader.h"
#include "vorn/json/vorn_JsonValue.h"

using vorn::JsonMemoryReader;
using vorn::JsonValue;

namespace {

// Returns whatever was read, even after an error; a caller that passes no error pointer gets no
// sign of a failure.
JsonValue parse(const std::string& doc, std::string* error = nullptr) {
    JsonMemoryReader r(doc.data(), doc.size());
    JsonValue v;
    r >> v;
    if (error) *error = r.error() ? r.error_description() : "";
    return v;
}

// Each use also checks that the writer accepted the value. The text is taken after the writer's
// scope has ended.
std::string write_value(const JsonValue& v) {
    std::ostringstream os;
    {
        vorn::JsonStreamWriter w(os);
        w << v;
        w.close();
        EXPECT_FALSE(w.error()) << w.error_description();
    }
    return os.str();
}

}  // namespace

TEST(JsonValue, ConstructionFromKindsAndScalars) {
    EXPECT_EQ(JsonValue::type_null, JsonValue().type());
    // A value made from a kind holds that kind's empty content: false, no members, no text.
    JsonValue b(JsonValue::type_boolean);
    EXPECT_EQ(JsonValue::type_boolean, b.type());
    EXPECT_FALSE(b.to_boolean());
    JsonValue o(JsonValue::type_object);
    EXPECT_EQ(JsonValue::type_object, o.type());
    EXPECT_EQ(0u, o.size());
    EXPECT_EQ(JsonValue::type_string, JsonValue(JsonValue::type_string).type());
    // Width does not matter, signedness does: 32-bit and 64-bit signed integers share one kind,
    // and the unsigned ones share another.
    EXPECT_EQ(JsonValue::type_integer, JsonValue(int32_t{-1}).type());
    EXPECT_EQ(JsonValue::type_integer, JsonValue(int64_t{-1}).type());
    EXPECT_EQ(JsonValue::type_uinteger, JsonValue(uint32_t{1}).type());
    EXPECT_EQ(JsonValue::type_uinteger, JsonValue(uint64_t{1}).type());
    EXPECT_EQ(JsonValue::type_decimal, JsonValue(1.5).type());
    // A text literal is a pointer, which C++ would convert to bool if no constructor took text.
    EXPECT_EQ(JsonValue::type_string, JsonValue("x").type());
    EXPECT_EQ(JsonValue::type_boolean, JsonValue(true).type());
}

// A kind converts implicitly and wins over the integer forms, so neither a
// copy-initialisation nor an argument turns it into the integer 6 or 7.
static_assert(std::is_convertible<JsonValue::Type, JsonValue>::value, "a kind converts to a value");

TEST(JsonValue, AKindConvertsToThatKindNotToAnInteger) {
    // Copy-initialization needs an implicit conversion, so an explicit constructor would not do
    // here.
    JsonValue a = JsonValue::type_array;
    EXPECT_EQ(JsonValue::type_array, a.type());
    EXPECT_EQ(0u, a.size());
    // The argument must arrive as an empty object; taken as an integer it would be written as a
    // number and break the text below.
    a.push_back(JsonValue::type_object);
    a.push_back(JsonValue::type_string);
    ASSERT_EQ(2u, a.size());
    EXPECT_EQ(JsonValue::type_object, a[0].type());
    EXPECT_EQ(JsonValue::type_string, a[1].type());
    a[1] = JsonValue::type_boolean;
    EXPECT_EQ(JsonValue(false), a[1]);
    EXPECT_EQ("[{},false]", write_value(a));
}

TEST(JsonValue, ReadOnlyLookups) {
    const JsonValue five(int32_t{5});
    // A scalar acts as its own element 0. The test compares addresses, which shows that no copy is
    // made and that a miss yields the one shared null_value.
    EXPECT_EQ(&five, &five[0]);
    EXPECT_EQ(&JsonValue::null_value, &five[1]);
    EXPECT_EQ(&JsonValue::null_value, &five["k"]);
    EXPECT_EQ(five, five.get(0, JsonValue("d")));
    // A null value has no element 0, so get returns the default, unlike the 5 above.
    EXPECT_EQ(JsonValue("d"), JsonValue().get(0, JsonValue("d")));
    const JsonValue doc = parse(R"({"a":[1,2],"b":null})");
    // A member holding null still exists. Comparing doc["b"] with null could not tell it from a
    // missing member.
    EXPECT_TRUE(doc.exists("b"));
    EXPECT_FALSE(doc.exists("c"));
    EXPECT_EQ(JsonValue(int64_t{2}), doc["a"][1]);
    EXPECT_EQ(&JsonValue::null_value, &doc["a"][2]);
    EXPECT_EQ(JsonValue(int64_t{9}), doc.get("c", JsonValue(int64_t{9})));
    EXPECT_EQ(2u, doc.size());
    // Index 0 works on a scalar although its size is 0, so size() is no bound for that lookup.
    EXPECT_EQ(0u, five.size());
}

TEST(JsonValue, ChangingAccessConvertsTheValue) {
    JsonValue n;
    // The lookup alone changes the value: on a changeable value, index 2 makes an array of three
    // nulls.
    n[2];
    EXPECT_EQ("[null,null,null]", write_value(n));
    JsonValue five(int32_t{5});
    // The old scalar moves to element 0, and the gap at index 1 is filled with null.
    five[2] = JsonValue(true);
    EXPECT_EQ("[5,null,true]", write_value(five));
    JsonValue arr = parse("[1,2]");
    // Turning an array into an object drops its elements, whereas indexing a scalar keeps it.
    arr["k"];
    EXPECT_EQ(R"({"k":null})", write_value(arr));
    JsonValue obj = parse(R"({"a":1})");
    obj.convert_to_array();
    EXPECT_EQ(R"([{"a":1}])", write_value(obj));
    JsonValue p;
    // push_back returns the value itself, so the second call pushes p into p. The new element is p
    // as it stood after the first call, ["x"].
    p.push_back(JsonValue("x")).push_back(p);
    EXPECT_EQ(R"(["x",["x"]])", write_value(p));
}

// Whether v[i] compiles (and is unambiguous) for a value of type V and an
// index of type I.
template <class V, class I, class = void>
struct JsonIndexable : std::false_type {};
// Chosen when the indexing expression compiles; an ambiguous overload counts as a failure too. The
// cast to void makes the type match the primary template's default argument, without which this
// form would not be picked.
template <class V, class I>
struct JsonIndexable<V, I, decltype((void)(std::declval<V>()[std::declval<I>()]))>
    : std::true_type {};

// Runs the same lookups with an index of type I.
template <class I>
void json_index_with(const char* name) {
    SCOPED_TRACE(name);
    // These two checks come before the if constexpr, so an index type that does not compile shows
    // up as a failed test and not as a broken build.
    EXPECT_TRUE((JsonIndexable<const JsonValue&, I>::value));
    EXPECT_TRUE((JsonIndexable<JsonValue&, I>::value));
    if constexpr (JsonIndexable<const JsonValue&, I>::value &&
                  JsonIndexable<JsonValue&, I>::value) {
        JsonValue v = parse("[7,8]");
        const JsonValue& c = v;
        EXPECT_EQ(&c[I{1}], &c[size_t{1}]);
        // Index 2 is one past the end of [7,8]: the read-only form yields the shared null and adds
        // nothing.
        EXPECT_EQ(&JsonValue::null_value, &c[I{2}]);
        // Index 3 on two elements grows the array to four, with null at index 2.
        v[I{3}] = JsonValue(true);
        EXPECT_EQ("[7,8,null,true]", write_value(v));
    }
}

TEST(JsonValue, AnIndexOfAnyIntegerType) {
    json_index_with<int>("int");
    json_index_with<unsigned>("unsigned");
    json_index_with<uint32_t>("uint32_t");
    json_index_with<long>("long");
    json_index_with<int64_t>("int64_t");
    json_index_with<uint64_t>("uint64_t");
    json_index_with<unsigned short>("unsigned short");
    json_index_with<size_t>("size_t");
#ifdef __SIZEOF_INT128__
    json_index_with<__int128>("__int128");
    json_index_with<unsigned __int128>("unsigned __int128");
#endif
    // Literal 0 is an index (index 0 of an object is the object itself),
    // texts are keys.
    JsonValue doc = parse(R"({"0":1})");
    const JsonValue& c = doc;
    // Literal 0 is also a null pointer constant and could be taken for a text key. The member
    // named "0" tells the two apart: c[0] is the object, c["0"] is 1.
    EXPECT_EQ(&doc, &c[0]);
    EXPECT_EQ(JsonValue(int64_t{1}), c["0"]);
    EXPECT_EQ(JsonValue(int64_t{1}), c[std::string("0")]);
    JsonValue arr;
    // The first pass turns null into an array, and each later one grows it by one element.
    for (unsigned i = 0; i < 3; ++i) arr[i] = JsonValue(int64_t{i});
    EXPECT_EQ("[0,1,2]", write_value(arr));
}

// The changing index whose index + 1 wraps, or that passes what an array
// can hold, is refused; the value stays.
TEST(JsonValue, AnIndexWithNoRoomAfterItIsRefused) {
    // The written form of each parsed document equals its text, so the same string serves to check
    // that nothing changed.
    const char* const docs[] = {"5", "[1,2]", R"({"a":1})", "null"};
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        JsonValue v = parse(doc);
        // Here index + 1 wraps to 0, so a growth to that size would ask for an empty array and
        // then access far outside it.
        EXPECT_THROW(v[std::numeric_limits<size_t>::max()], std::length_error);
        EXPECT_EQ(doc, write_value(v));
        EXPECT_THROW(v[-1], std::length_error);
        EXPECT_EQ(doc, write_value(v));
        EXPECT_THROW(v[int64_t{-1}], std::length_error);
        EXPECT_EQ(doc, write_value(v));
        // Past what an array can hold, though index + 1 fits.
        EXPECT_THROW(v[-2], std::length_error);
        EXPECT_EQ(doc, write_value(v));
        // Elements are held through pointers. With 8 bytes each, 2^62 of them take 2^65 bytes,
        // more than a 64-bit address space.
        EXPECT_THROW(v[size_t{1} << 62], std::length_error);
        EXPECT_EQ(doc, write_value(v));
    }
}

// An index counts by its value, whatever its type: a negative one, or one
// above SIZE_MAX, is refused like one past the limit (the read-only form
// gives the null value, get the default, erase nothing), never cut to a
// size_t.
template <class I>
void check_out_of_range_index(I index, const char* name) {
    SCOPED_TRACE(name);
    const char* const docs[] = {"5", "[1,2]", R"({"a":1})", "null"};
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        JsonValue v = parse(doc);
        const JsonValue& c = v;
        // An index cut to size_t would show here: 2^64 becomes 0, and element 0 of the document 5
        // is the value itself, not the shared null.
        EXPECT_EQ(&JsonValue::null_value, &c[index]);
        EXPECT_EQ(JsonValue("default"), c.get(index, JsonValue("default")));
        EXPECT_THROW(v[index], std::length_error);
        EXPECT_FALSE(v.erase(index));
        // One check covers the four calls above: neither the refused lookup nor erase may have
        // turned the value into an array.
        EXPECT_EQ(doc, write_value(v));
    }
}

TEST(JsonValue, AnIndexOutsideTheSizeRangeIsRefusedForEveryIntegerType) {
    check_out_of_range_index(-1, "int -1");
    check_out_of_range_index(int64_t{-2}, "int64_t -2");
    // Narrower than int, so the sign has to survive the widening.
    check_out_of_range_index(static_cast<signed char>(-1), "signed char -1");
    check_out_of_range_index(std::numeric_limits<long long>::min(), "long long min");
#ifdef __SIZEOF_INT128__
    // Built by a shift because C++ has no integer literal of this width.
    const unsigned __int128 two_to_64 = static_cast<unsigned __int128>(1) << 64;
    check_out_of_range_index(two_to_64, "unsigned __int128 2^64");
    // Its low 64 bits are 1, which would be a valid index into [1,2] if the upper bits were lost.
    check_out_of_range_index(two_to_64 + 1, "unsigned __int128 2^64 + 1");
    // The cast comes before the minus: negating the unsigned value would wrap to a huge positive
    // number.
    check_out_of_range_index(-static_cast<__int128>(two_to_64), "__int128 -(2^64)");
    check_out_of_range_index(static_cast<__int128>(two_to_64), "__int128 2^64");
    check_out_of_range_index(static_cast<__int128>(-1), "__int128 -1");
#endif
}

TEST(JsonValue, ResizeAndErase) {
    JsonValue a = parse(R"(["a","b","c"])");
    a.resize(1);
    EXPECT_EQ(R"(["a"])", write_value(a));
    // Growing fills with null; the elements cut off by resize(1) do not come back.
    a.resize(3);
    EXPECT_EQ(R"(["a",null,null])", write_value(a));
    // The result tells whether an element was removed, and later elements move down by one.
    EXPECT_TRUE(a.erase(size_t{1}));
    EXPECT_FALSE(a.erase(size_t{5}));
    EXPECT_EQ(R"(["a",null])", write_value(a));
    // Returns the position after the removed element, here the remaining null.
    auto it = a.erase(a.begin());
    EXPECT_EQ(JsonValue(), *it);
    EXPECT_EQ(1u, a.size());

    JsonValue o = parse(R"({"a":1,"b":2,"c":3})");
    EXPECT_TRUE(o.erase(std::string("a")));
    EXPECT_FALSE(o.erase(std::string("a")));
    // With "a" gone, begin() is "b", so the returned iterator stands on "c".
    auto oi = o.erase(o.begin());
    EXPECT_EQ("c", oi.key());
    EXPECT_EQ(R"({"c":3})", write_value(o));
    JsonValue s("text");
    // A text has no elements, so begin() equals end(); erase accepts that and returns end().
    EXPECT_TRUE(s.erase(s.begin()) == s.end());
}

// Every element is held by an allocation of its own: a reference to one
// stays valid, and names the same element, while the array grows, loses
// other elements or becomes an element itself.
TEST(JsonValue, ElementReferencesSurviveChangesToTheArray) {
    // The size goes from 100 to 1000 to 1501, and three removals leave 1498. They all lie before
    // the element named by last, which moves from index 99 to 96.
    JsonValue v = parse("[0]");
    JsonValue& first = v[0];
    for (int32_t i = 1; i < 100; ++i) v.push_back(JsonValue(i));
    first = JsonValue(int32_t{-1});
    JsonValue& last = v[99];
    v.resize(1000);
    v[1500] = JsonValue("grown");
    last = JsonValue("end");
    EXPECT_TRUE(v.erase(size_t{1}));
    // The array now starts -1, 2, 3, so this removes the 2 and leaves the 3 at index 1.
    v.erase(++v.begin());  // the third element, second by now
    JsonValue& fourth = v[1];
    EXPECT_EQ(3, fourth.to_int64());
    v.erase(v.begin());
    fourth = JsonValue(true);
    EXPECT_EQ(JsonValue(true), v[0]);
    EXPECT_EQ(JsonValue("end"), v[96]);
    EXPECT_EQ(1498u, v.size());
    // An array is wrapped as well, not left as it is: the old array becomes element 0 of a new
    // one, and fourth is now reached as v[0][0].
    v.convert_to_array();
    fourth = JsonValue(false);
    EXPECT_EQ(JsonValue(false), v[0][0]);

    // Copies stay deep.
    JsonValue copy = v;
    // Elements held by pointer would be shared if copying took just the pointers; this change must
    // not show in v.
    copy[0][0] = JsonValue("copy");
    EXPECT_EQ(JsonValue(false), v[0][0]);
    EXPECT_TRUE(copy != v);
    copy[0][0] = JsonValue(false);
    EXPECT_TRUE(copy == v);
}

TEST(JsonValue, IteratorsWalkElementsAndMembers) {
    // Members come in key order, not in document order, so the keys join to "ab".
    JsonValue o = parse(R"({"b":2,"a":1})");
    std::string keys;
    int64_t sum = 0;
    for (auto it = o.begin(); it != o.end(); ++it) {
        keys += it.key();
        sum += it->to_int64();
    }
    EXPECT_EQ("ab", keys);
    EXPECT_EQ(3, sum);
    const JsonValue a = parse("[1,2,3]");
    // Array elements have no key, and key() gives an empty text instead of failing.
    for (auto it = a.begin(); it != a.end(); ++it) EXPECT_EQ("", it.key());
    const JsonValue five(int32_t{5});
    EXPECT_TRUE(five.begin() == five.end());
}

// The value's iterators are forward iterators: the standard algorithms take
// them, and a changing iterator converts to a read-only one.
TEST(JsonValue, IteratorsAreForwardIterators) {
    static_assert(std::is_same<std::iterator_traits<JsonValue::iterator>::iterator_category,
                               std::forward_iterator_tag>::value,
                  "forward iterator");
    static_assert(std::is_same<std::iterator_traits<JsonValue::const_iterator>::reference,
                               const JsonValue&>::value,
                  "read-only reference");
    // Conversion goes one way: the reverse would allow changes through a read-only value.
    static_assert(std::is_convertible<JsonValue::iterator, JsonValue::const_iterator>::value,
                  "iterator to const_iterator");
    static_assert(!std::is_convertible<JsonValue::const_iterator, JsonValue::iterator>::value,
                  "never const_iterator to iterator");

    JsonValue o = parse(R"({"a":1,"b":2,"c":3})");
    EXPECT_EQ(3, std::distance(o.begin(), o.end()));
    // The predicate receives the values. The matching member's name is available through the
    // iterator's key().
    JsonValue::iterator found =
        std::find_if(o.begin(), o.end(), [](const JsonValue& v) { return v.to_int64() == 2; });
    ASSERT_TRUE(found != o.end());
    EXPECT_EQ("b", found.key());
    JsonValue::const_iterator read_only = found;
    EXPECT_EQ("b", read_only.key());
    EXPECT_EQ(2, read_only->to_int64());
    const JsonValue& co = o;
    EXPECT_TRUE(read_only != co.end());
    EXPECT_TRUE(JsonValue::const_iterator(o.end()) == co.end());

    const JsonValue a = parse("[5,6,7]");
    EXPECT_EQ(3, std::distance(a.begin(), a.end()));
    // Using the result without an end check is fine here because 7 satisfies the condition.
    EXPECT_EQ(7, std::find_if(a.begin(), a.end(), [](const JsonValue& v) {
                     return v.to_int64() > 6;
                 })->to_int64());
    const JsonValue five(int32_t{5});
    EXPECT_EQ(0, std::distance(five.begin(), five.end()));
}

// select: a read-only lookup along a path of member names and indexes.
TEST(JsonValue, SelectLooksUpAPath) {
    // The document holds a real null in "n", so the table can tell a member that is null from a
    // path that leads nowhere.
    const JsonValue v = parse(R"({"a":{"b":[10,{"c":"deep"}]},"n":null})");
    struct Case {
        const char* path;
        const char* expected;  // written form; "<null_value>" for the shared null
    };
    // A numeric step indexes an array. A name or a negative number applied to an array finds
    // nothing, and so does a step below null.
    const Case cases[] = {
        {"a.b.0", "10"},         {"a.b.1.c", "\"deep\""},   {"a.b.2", "<null_value>"},
        {"a.x", "<null_value>"}, {"a.b.x", "<null_value>"}, {"a.b.-1", "<null_value>"},
        {"n", "null"},           {"n.x", "<null_value>"},
    };
    for (const Case& c : cases) {
        const JsonValue& got = v.select(c.path);
        // Compares the address, since the shared null and the member "n" are both written as null.
        if (std::string(c.expected) == "<null_value>")
            EXPECT_EQ(&JsonValue::null_value, &got) << c.path;
        else
            EXPECT_EQ(c.expected, write_value(got)) << c.path;
    }
    // An empty path has no steps and yields the value itself.
    EXPECT_EQ(&v, &v.select(""));
}

TEST(JsonValue, MergeJoinsObjectsAndReplacesTheRest) {
    JsonValue target = parse(R"({"a":{"c":2},"l":[1,2]})");
    // Objects are joined member by member at each level, so "c" survives beside "b". Arrays are
    // not joined: [3] replaces [1,2].
    target.merge(parse(R"({"a":{"b":1},"l":[3]})"));
    EXPECT_EQ(R"({"a":{"b":1,"c":2},"l":[3]})", write_value(target));
    JsonValue five(int32_t{5});
    // Merging an empty object brings no members and leaves the 5; an object with a member replaces
    // it.
    five.merge(JsonValue(JsonValue::type_object));
    EXPECT_EQ(JsonValue(int32_t{5}), five);
    five.merge(parse(R"({"x":1})"));
    EXPECT_EQ(R"({"x":1})", write_value(five));
    JsonValue t = parse("[1]");
    t.merge(JsonValue("s"));
    EXPECT_EQ(JsonValue("s"), t);
}

// A source inside the target merges as if it had been copied first.
TEST(JsonValue, MergeOfAValueInsideTheTarget) {
    // Each case merges part of a document into the whole, so the merge can overwrite its own
    // source while reading it.
    struct Case {
        const char* doc;
        const char* source;  // the member or element merged in, "0" for element 0
        const char* nested;  // a second step into the source, or null
        const char* expected;
    };
    // In the first case, member "a" is the source and is itself overwritten by 1; "b" must still
    // arrive although the object that held it is gone. In the third, the source {"c":1} lies two
    // levels down and adds "c" at the top.
    const Case cases[] = {
        {R"({"a":{"a":1,"b":2}})", "a", nullptr, R"({"a":1,"b":2})"},
        {R"({"a":{"a":{"a":1}}})", "a", nullptr, R"({"a":{"a":1}})"},
        {R"({"a":{"b":{"c":1}}})", "a", "b", R"({"a":{"b":{"c":1}},"c":1})"},
        {R"([{"x":1}])", "0", nullptr, R"({"x":1})"},
        {R"([[1,2]])", "0", nullptr, "[1,2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        JsonValue t = parse(c.doc);
        // The casts choose between the index and the key overload. Both lookups find existing
        // entries, so they leave the document as it is.
        JsonValue* source =
            std::string(c.source) == "0" ? &t[size_t{0}] : &t[vorn::JsonString(c.source)];
        if (c.nested) source = &(*source)[vorn::JsonString(c.nested)];
        // The pointer leads into t and may dangle once the merge has replaced that part, so it is
        // not used afterwards.
        t.merge(*source);
        EXPECT_EQ(c.expected, write_value(t));
    }
}

// A key taken from the value that the changing lookup replaces.
TEST(JsonValue, KeyTakenFromTheReplacedValue) {
    // Text beyond the string's inline buffer lives on the heap and is freed when the value turns
    // into an object. The key must therefore be copied before the conversion.
    JsonValue s("a-key-longer-than-sso");
    s[s.string_ref()] = JsonValue(int32_t{1});
    EXPECT_EQ(R"({"a-key-longer-than-sso":1})", write_value(s));
    JsonValue a = parse(R"(["another-key-longer-than-sso"])");
    // Here the key belongs to an element, which goes away when the array becomes an object.
    a[a[size_t{0}].string_ref()] = JsonValue(true);
    EXPECT_EQ(R"({"another-key-longer-than-sso":true})", write_value(a));
}

TEST(JsonValue, EqualityAndOrder) {
    // Values of different kinds are not equal even when the numbers are: signed 1, unsigned 1 and
    // 1.0 are distinct.
    EXPECT_NE(JsonValue(int64_t{1}), JsonValue(uint64_t{1}));
    EXPECT_NE(JsonValue(int64_t{1}), JsonValue(1.0));
    // The kind is compared before the number, so the largest signed integer still sorts below
    // unsigned 0.
    EXPECT_LT(JsonValue(std::numeric_limits<int64_t>::max()), JsonValue(uint64_t{0}));
    EXPECT_LT(JsonValue(), JsonValue(false));
    EXPECT_FALSE(JsonValue() < JsonValue());
    EXPECT_LT(JsonValue(false), JsonValue(true));
    EXPECT_LT(JsonValue(int64_t{-1}), JsonValue(int64_t{0}));
    EXPECT_LT(JsonValue("ab"), JsonValue("abc"));
    EXPECT_LT(JsonValue("\x7f"), JsonValue("\x80"));  // bytes compare unsigned
    // A sequence sorts before a longer one that it begins, for arrays as for texts.
    EXPECT_LT(parse("[1,2]"), parse("[1,2,0]"));
    EXPECT_LT(parse("[1,2]"), parse("[1,3]"));
    EXPECT_LT(parse(R"({"a":1})"), parse(R"({"a":2})"));
    // Keys are compared before values: "a" is less than "b", so 9 against 0 does not matter.
    EXPECT_LT(parse(R"({"a":9})"), parse(R"({"b":0})"));
    EXPECT_EQ(parse(R"({"a":[1,{"b":null}]})"), parse(R"({ "a" : [ 1 , { "b" : null } ] })"));
    JsonValue nan(std::nan(""));
    // Comparing a value with itself must not be cut short by an address check, because
    // not-a-number differs from itself.
    EXPECT_FALSE(nan == nan);
    JsonValue a("a"), b("b");
    // Orders by the values pointed to, not by the addresses.
    EXPECT_TRUE(vorn::JsonValuePointerCompare(&a, &b));
    EXPECT_FALSE(vorn::JsonValuePointerCompare(&b, &a));
}

TEST(JsonValue, Conversions) {
    // Rounds to the nearest integer with halves going up, as floor(x + 0.5) does: 2.5 gives 3 and
    // -2.5 gives -2.
    EXPECT_EQ(3, JsonValue(2.5).to_int64());
    EXPECT_EQ(-2, JsonValue(-2.5).to_int64());
    // The prefix sets the base: "0x10" is hexadecimal 16 and "010" is octal 8. Reading stops at
    // the first character that does not fit, so "-5xyz" gives -5.
    EXPECT_EQ(16, JsonValue("0x10").to_int64());
    EXPECT_EQ(8, JsonValue("010").to_int64());
    EXPECT_EQ(-5, JsonValue("-5xyz").to_int64());
    // Between the two integer kinds the bits are kept: -1 and 2^64 - 1 turn into each other, with
    // no saturation.
    EXPECT_EQ(uint64_t(-1), JsonValue(int64_t{-1}).to_uint64());
    EXPECT_EQ(-1, JsonValue(std::numeric_limits<uint64_t>::max()).to_int64());
    // The fraction stays in the text, so a whole decimal does not look like an integer.
    EXPECT_EQ("2.0", JsonValue(2.0).to_string());
    EXPECT_EQ("", parse("[1]").to_string());
    EXPECT_EQ("-9223372036854775808", JsonValue(std::numeric_limits<int64_t>::min()).to_string());
    EXPECT_EQ("18446744073709551615", JsonValue(std::numeric_limits<uint64_t>::max()).to_string());
    EXPECT_EQ("true", JsonValue(true).to_string());
    // Null converts to an empty text here, whereas a bound std::string member that reads null
    // becomes "null".
    EXPECT_EQ("", JsonValue().to_string());
    EXPECT_FALSE(JsonValue("No").to_boolean());
    EXPECT_TRUE(JsonValue("YES").to_boolean());
    // A text that starts with a nonzero number counts as true, while "abc", neither such a number
    // nor a known word, is false.
    EXPECT_TRUE(JsonValue("12abc").to_boolean());
    EXPECT_FALSE(JsonValue("abc").to_boolean());
    EXPECT_TRUE(JsonValue(std::nan("")).to_boolean());
    // An object is false even when it has members.
    EXPECT_FALSE(parse(R"({"a":1})").to_boolean());
    EXPECT_TRUE(std::isnan(parse("[]").to_decimal()));
    EXPECT_EQ(2.5, JsonValue("2.5e0x").to_decimal());
    EXPECT_EQ(1.0, JsonValue(true).to_decimal());
}

TEST(JsonValue, DecimalsOutsideTheIntegerRangeSaturate) {
    const double inf = std::numeric_limits<double>::infinity();
    // Converting not-a-number or an out-of-range double to an integer is undefined in C++, so
    // these must be caught before the cast.
    EXPECT_EQ(0, JsonValue(std::nan("")).to_int64());
    EXPECT_EQ(0u, JsonValue(std::nan("")).to_uint64());
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), JsonValue(inf).to_int64());
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), JsonValue(-inf).to_int64());
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), JsonValue(1e300).to_int64());
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), JsonValue(-1e300).to_int64());
    // No double equals 2^63 - 1: the literal rounds to 2^63, one past the largest int64_t, and so
    // saturates.
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), JsonValue(9223372036854775807.0).to_int64());
}

TEST(JsonValue, ReadingBuildsTheTree) {
    std::string err;
    // The later "a" replaces the earlier 1, leaving two members. The integer above the int64_t
    // maximum becomes unsigned, and -3 is signed.
    JsonValue v = parse(R"({"a":1,"a":[true,2.5,"s",18446744073709551615,-3],"o":{}})", &err);
    EXPECT_EQ("", err);
    EXPECT_EQ(2u, v.size());
    EXPECT_EQ(JsonValue::type_array, v["a"].type());
    EXPECT_EQ(JsonValue(std::numeric_limits<uint64_t>::max()), v["a"][3]);
    EXPECT_EQ(JsonValue(int64_t{-3}), v["a"][4]);
    EXPECT_EQ(JsonValue(2.5), v["a"][1]);
    EXPECT_EQ(R"({"a":[true,2.5,"s",18446744073709551615,-3],"o":{}})", write_value(v));
}

TEST(JsonValue, ReadingStopsAfterOneValue) {
    // The size passed below leaves out the literal's terminating zero. Reading ends at the closing
    // bracket, so the rest of the text raises no error.
    const char doc[] = "[1] garbage";
    JsonMemoryReader r(doc, sizeof doc - 1);
    JsonValue v;
    r >> v;
    EXPECT_FALSE(r.error());
    EXPECT_EQ(1u, v.size());
}

TEST(JsonValue, ReadingErrorsLeaveTheTargetUnchanged) {
    // These inputs break the grammar or hold no value, and the target stays as it was. Input that
    // ends inside a container behaves differently, as the next test shows.
    const std::pair<const char*, const char*> cases[] = {
        {"[1,]", "unexpected array end - ...|]|... at line: 1"},
        {"]", "unexpected array end - ...|]|... at line: 1"},
        {"", "unexpected EOF/EOS - ...||... at line: 1"},
    };
    for (const auto& c : cases) {
        JsonMemoryReader r(c.first, std::strlen(c.first));
        JsonValue v("before");
        r >> v;
        EXPECT_EQ(c.second, r.error_description()) << c.first;
        EXPECT_EQ(JsonValue("before"), v) << c.first;
    }
    const char comment_in_object[] = "{/*c*/}";
    JsonMemoryReader r(comment_in_object, sizeof comment_in_object - 1);
    r.comment_tokens(true);
    JsonValue v(int32_t{1});
    r >> v;
    EXPECT_EQ("Expected object end or object key got (comment[/*c*/]) at line: 1",
              r.error_description());
    EXPECT_EQ(JsonValue(int32_t{1}), v);
}

TEST(JsonValue, AContainerCutShortKeepsWhatWasRead) {
    std::string err;
    // The error is set and the elements read so far are still stored, so a caller must check the
    // error and not judge by the value.
    JsonValue a = parse("[1,2", &err);
    EXPECT_EQ("unexpected EOF when parsing array got (int[2] = 2) at line: 1", err);
    EXPECT_EQ("[1,2]", write_value(a));
    // The key was read but its value was not, so "b" remains with null.
    JsonValue v = parse(R"({"a":1,"b":)", &err);
    EXPECT_EQ("unexpected EOF/EOS - ...||... at line: 1", err);
    EXPECT_EQ(R"({"a":1,"b":null})", write_value(v));
}

TEST(JsonValue, DeepDocumentsAreRefusedNotOverflowed) {
    // Without a limit, reading 200000 nested arrays by recursion could exhaust the stack.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    std::string err;
    JsonValue v = parse(deep, &err);
    // Position 0 means that the text starts with this phrase; what follows it is not compared.
    EXPECT_EQ(0u, err.find("nesting deeper than 512 levels"));
    EXPECT_EQ(JsonValue::type_null, v.type());
    // Exactly 512 levels are still accepted, which pins the limit from the other side.
    std::string ok = std::string(512, '[') + std::string(512, ']');
    v = parse(ok, &err);
    EXPECT_EQ("", err);
    EXPECT_EQ(ok, write_value(v));
    // Order visits each level once: deep trees compare in linear time.
    JsonValue w = v;
    // The two trees are equal, the slowest case. An order that asked both a < b and b < a at each
    // level would double the work each time, to about 2^512 steps here.
    EXPECT_FALSE(v < w);
    EXPECT_FALSE(w < v);
    EXPECT_EQ(v, w);
}

TEST(JsonValue, ReadsAcrossRefills) {
    const std::string doc = R"({"key":"value with \u00e9","n":[1,-2.5e3,null]})";
    JsonValue whole = parse(doc);
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
        qv_test::JsonChunkReader r(qv_test::json_cut(doc, {cut, cut + 3}));
        JsonValue v;
        r >> v;
        ASSERT_FALSE(r.error()) << cut;
        ASSERT_EQ(whole, v) << cut;
    }
}

TEST(JsonValue, WritingChecksTheGrammar) {
    std::ostringstream os;
    vorn::JsonStreamWriter w(os);
    w.object_begin();
    // An open object expects a key, so a bare value is refused. The writer records the error and
    // does not throw.
    w << JsonValue(int32_t{1});
    EXPECT_EQ("unexpected value token", w.error_description());
    JsonValue nan(std::nan(""));
    std::ostringstream os2;
    {
        vorn::JsonStreamWriter w2(os2);
        // push_back returns a reference to the temporary array, which lives until the end of this
        // statement. JSON has no not-a-number, so null is written.
        w2 << parse("[1]").push_back(nan);
    }
    EXPECT_EQ("[1,null]", os2.str());
}

TEST(JsonValue, PrintsOnStreams) {
    std::ostringstream os;
    // Scalars print as C++ streams print them: true as 1, 1.0 / 3 with the default six digits, and
    // text without quotes or escapes. Arrays and objects print as JSON.
    os << JsonValue() << ' ' << JsonValue(true) << ' ' << JsonValue(1.0 / 3) << ' '
       << JsonValue("raw \"text\"") << ' ' << parse(R"({"a":[1,"x"]})");
    EXPECT_EQ("null 1 0.333333 raw \"text\" {\"a\":[1,\"x\"]}", os.str());
    std::ostringstream alpha;
    // The stream's own flags apply to a boolean.
    alpha << std::boolalpha << JsonValue(false);
    EXPECT_EQ("false", alpha.str());
}

TEST(JsonValue, CopiesAreDeepAndSelfAssignmentIsSafe) {
    JsonValue a = parse(R"({"l":[1,2]})");
    JsonValue b = a;
    // If the copy shared its nested array, this change would show up in a.
    b["l"][0] = JsonValue("changed");
    EXPECT_EQ(R"({"l":[1,2]})", write_value(a));
    a = a;
    EXPECT_EQ(R"({"l":[1,2]})", write_value(a));
    // The source is a member of the target, so its content must be secured before the old object
    // is destroyed.
    a = a["l"];
    EXPECT_EQ("[1,2]", write_value(a));
    JsonValue s(int32_t{3});
    // Assignment replaces the kind along with the content, here integer by decimal.
    s = JsonValue(2.0);
    EXPECT_EQ(JsonValue(2.0), s);
}
