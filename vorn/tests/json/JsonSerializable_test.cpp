// Bound records: writing and reading every member type, null input, unknown
// keys, errors with their texts, copies, rebinding, custom member functions
// and keyed maps of records that learn their keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/json/vorn_JsonSerializable.h"

using vorn::JsonMemoryReader;
using vorn::JsonReader;
using vorn::JsonSerializable;
using vorn::JsonWriter;

namespace {

// The map key is not a member of the written object: name goes through bind_parent_key, so
// "m1":{"cores":8,"os":"linux"} has no "name", and reading it into a map sets name to "m1".
struct Machine : JsonSerializable {
    std::string name;  // the map key
    std::string os;
    int cores = 0;
    Machine() {
        bind("os", os).bind("cores", cores);
        bind_parent_key(name);
    }
};

using Groups = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The defaults differ from what null or zero would give (id -1, port 1, one tag), so a test can
// tell an untouched member from one that was read.
struct Service : JsonSerializable {
    std::string name = "unset";
    long id = -1;
    int count = -1;
    unsigned short port = 1;
    unsigned int flags = 1;
    std::vector<std::string> tags{"t"};
    Groups groups;
    std::map<std::string, Machine> machines;
    vorn::JsonValue extra;
    Service() {
        // Binding order does not decide output order: "name" is bound first, yet kService, which
        // is sorted by key, has "count" first.
        bind("name", name)
            .bind("id", id)
            .bind("count", count)
            .bind("port", port)
            .bind("flags", flags)
            .bind("tags", tags)
            .bind("groups", groups)
            .bind("machines", machines)
            .bind("extra", extra);
    }
};

struct Empty : JsonSerializable {};

// Serializes one record and can hand back the writer's error text. That text is fetched after
// close() but while the writer still lives; the stream is read once the writer is gone.
template <typename R>
std::string write(const R& record, std::string* error = nullptr) {
    std::ostringstream os;
    {
        vorn::JsonStreamWriter w(os);
        w << record;
        w.close();
        if (error) *error = w.error_description();
    }
    return os.str();
}

// Reads `doc` into `record`; returns the reader's error text, empty when none.
std::string read(JsonSerializable& record, const std::string& doc, bool comments = false) {
    JsonMemoryReader r(doc.data(), doc.size());
    // Must be set before reading starts. With it on, a comment arrives as a token, which a record
    // refuses where it expects a key or the object's end.
    r.comment_tokens(comments);
    r >> record;
    return r.error() ? r.error_description() : "";
}

// Serves both as input and as expected output, so it has to match the writer byte for byte: keys
// sorted at each level and no spaces. The id lies outside 32 bits and flags is the largest 32-bit
// unsigned value.
const char kService[] =
    R"({"count":3,"extra":{"any":[1]},"flags":4294967295,"groups":{"g":{"a":["x","y"],"b":[]}},)"
    R"("id":-9000000000,"machines":{"m1":{"cores":8,"os":"linux"}},"name":"svc","port":8080,)"
    R"("tags":["a","b"]})";

}  // namespace

TEST(JsonSerializable, WritesEveryMemberTypeInKeyOrder) {
    Service s;
    s.name = "svc";
    // Needs a platform whose long has 64 bits.
    s.id = -9000000000;
    s.count = 3;
    s.port = 8080;
    s.flags = 4294967295u;
    s.tags = {"a", "b"};
    s.groups["g"]["a"] = {"x", "y"};
    // Creates the entry "b" with an empty list, which is written as "b":[] and not left out.
    s.groups["g"]["b"] = {};
    s.machines["m1"].os = "linux";
    s.machines["m1"].cores = 8;
    // Each step converts a null: the key turns extra into an object, and index 0 turns its new
    // member into an array.
    s.extra["any"][0] = vorn::JsonValue(int32_t{1});
    std::string err;
    EXPECT_EQ(kService, write(s, &err));
    EXPECT_EQ("", err);
}

TEST(JsonSerializable, ReadsWhatItWrites) {
    Service s;
    EXPECT_EQ("", read(s, kService));
    EXPECT_EQ("svc", s.name);
    EXPECT_EQ(-9000000000, s.id);
    EXPECT_EQ(8080, s.port);
    EXPECT_EQ(4294967295u, s.flags);
    EXPECT_EQ("m1", s.machines["m1"].name);
    EXPECT_EQ("linux", s.machines["m1"].os);
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), s.groups["g"]["a"]);
    // The operator[] lookups above found existing entries. A mistyped key there would add an entry
    // and change this output.
    EXPECT_EQ(kService, write(s));
}

TEST(JsonSerializable, EmptyRecords) {
    Empty e;
    EXPECT_EQ("{}", write(e));
    EXPECT_EQ("", read(e, "{}"));
    // Empty binds no key, so each value here, nested or not, is skipped whole without an error.
    EXPECT_EQ("", read(e, R"({"a":{"b":[1,{"c":null}]},"d":2})"));
}

TEST(JsonSerializable, NullReadsEveryMemberFromNull) {
    Service s;
    // These two lookups create entries, so the empty() checks below show that null clears a map.
    s.groups["x"];
    s.machines["m"];
    // A null document is no error, though a record otherwise demands an object. Each bound member
    // is read as if its own value were null: text becomes "null", numbers become 0, and lists and
    // maps become empty.
    EXPECT_EQ("", read(s, "null"));
    EXPECT_EQ("null", s.name);
    EXPECT_EQ(0, s.id);
    EXPECT_EQ(0, s.count);
    EXPECT_EQ(0, s.port);
    EXPECT_TRUE(s.tags.empty());
    EXPECT_TRUE(s.groups.empty());
    EXPECT_TRUE(s.machines.empty());
    EXPECT_EQ(vorn::JsonValue(), s.extra);
}

TEST(JsonSerializable, UnknownKeysAreSkippedAndAbsentOnesKept) {
    Service s;
    // Skipping must consume nested values completely, otherwise the reader would take "b" or an
    // inner bracket for the record's next key.
    EXPECT_EQ("", read(s, R"({"skip":{"a":[1,2,{"b":"c"}]},"arr":[[]],"count":7,"id":5,"id":6})"));
    EXPECT_EQ(7, s.count);
    EXPECT_EQ(6, s.id);  // the later value wins
    EXPECT_EQ("unset", s.name);
    EXPECT_EQ(std::vector<std::string>{"t"}, s.tags);
}

TEST(JsonSerializable, ErrorTexts) {
    // An integer too large for long is refused, as the id case shows, while a port of 70000 is cut
    // to 16 bits without an error in the scalar test below.
    const std::pair<const char*, const char*> cases[] = {
        {"[1]", "Expected object begin got (ARRAY_BEGIN) at line: 1"},
        {"5", "Expected object begin got (int[5] = 5) at line: 1"},
        {R"({"tags":{}})", "Expected array begin got (OBJ_BEGIN[{]) at line: 1"},
        {R"({"tags":[["a"]]})",
         "Expected value[int,string,bool,decimal,null] got (ARRAY_BEGIN) at line: 1"},
        {R"({"id":18446744073709551615})",
         "Expected value[int,string,bool,decimal,null] got (uint[18446744073709551615] = "
         "18446744073709551615) at line: 1"},
        {R"({"groups":[]})", "Expected object begin got (ARRAY_BEGIN) at line: 1"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, so nothing read earlier carries over.
        Service s;
        EXPECT_EQ(c.second, read(s, c.first)) << c.first;
    }
    Service s;
    // Reading is not undone on error: count was stored before the comment token came up, and id,
    // which follows it, keeps its default.
    EXPECT_EQ(
        "Expected object end or object key for JsonSerializable got (comment[/*x*/]) at line: 1",
        read(s, R"({"count":2,/*x*/"id":3})", true));
    EXPECT_EQ(2, s.count);  // read before the error
    EXPECT_EQ(-1, s.id);
    Service m;
    // A map has its own reading loop, so its text says "for map" where the record's says "for
    // JsonSerializable".
    EXPECT_EQ("Expected object end or object key for map got (comment[/*y*/]) at line: 1",
              read(m, R"({"groups":{/*y*/}})", true));
}

TEST(JsonSerializable, IntegerAndTextMembersFromEveryScalar) {
    struct Case {
        const char* doc;
        long id;
        unsigned short port;
        std::string name;
    };
    // Port 70000 wraps to 70000 - 65536 = 4464. Decimals are cut toward zero, so 3.9 gives 3 and
    // -3.9 gives -3, unlike JsonValue::to_int64, which rounds. Text without a number gives 0, and
    // a text member keeps the number's spelling, "1.50".
    const Case cases[] = {
        {R"({"id":"42","port":"42","name":42})", 42, 42, "42"},
        {R"({"id":"abc","port":70000,"name":1.50})", 0, 4464, "1.50"},
        {R"({"id":3.9,"port":true,"name":true})", 3, 1, "true"},
        {R"({"id":-3.9,"port":false,"name":null})", -3, 0, "null"},
        {R"({"id":null,"port":null,"name":"\u0041"})", 0, 0, "A"},
    };
    for (const Case& c : cases) {
        Service s;
        EXPECT_EQ("", read(s, c.doc)) << c.doc;
        EXPECT_EQ(c.id, s.id) << c.doc;
        EXPECT_EQ(c.port, s.port) << c.doc;
        EXPECT_EQ(c.name, s.name) << c.doc;
    }
}

TEST(JsonSerializable, ListsAndMapsFromNullAndRepeatedKeys) {
    Service s;
    s.tags = {"x"};
    // Inside the first "g" the second "a" replaces the first. The second "g" then replaces the
    // whole inner map, leaving just "b".
    EXPECT_EQ("", read(s, R"({"tags":null,"groups":{"g":{"a":["1"],"a":["2"]},"g":{"b":[]}}})"));
    EXPECT_TRUE(s.tags.empty());
    // Checked before groups["g"] below, because that lookup would itself add a missing entry.
    ASSERT_EQ(1u, s.groups.size());
    // The repeated outer key reads into the same entry again: the last one wins.
    EXPECT_EQ((std::map<std::string, std::vector<std::string>>{{"b", {}}}), s.groups["g"]);
}

TEST(JsonSerializable, CopiesAddressTheirOwnMembers) {
    Service a;
    EXPECT_EQ("", read(a, kService));
    // The copy's binders must reach b's members. If they still pointed at a, the read below would
    // change a.name.
    Service b(a);
    EXPECT_EQ(write(a), write(b));
    EXPECT_EQ("", read(b, R"({"name":"copy","tags":[]})"));
    EXPECT_EQ("svc", a.name);
    EXPECT_EQ("copy", b.name);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), a.tags);
    Service c;
    c = a;  // the derived assignment copies values; c keeps its own binders
    EXPECT_EQ("", read(c, R"({"name":"assigned"})"));
    EXPECT_EQ("svc", a.name);
    EXPECT_EQ("assigned", c.name);
}

namespace {

// Reading and writing functions are passed along with the member, and binding a key again replaces
// its earlier binder.
struct Custom : JsonSerializable {
    int value = 0;
    std::string text;
    // Reads the number into the member first, then doubles it in place: 21 becomes 42.
    static void read_doubled(JsonReader& r, int* v) {
        r >> *v;
        *v *= 2;
    }
    // Writes a text, not a number: 4 becomes "v4".
    static void write_tagged(JsonWriter& w, const int& v) { w.value("v" + std::to_string(v)); }
    Custom() {
        bind("text", value);  // replaced below
        bind("value", value, &Custom::read_doubled, &Custom::write_tagged);
        bind("text", text);
    }
};

}  // namespace

TEST(JsonSerializable, CustomFunctionsAndRebinding) {
    Custom c;
    c.value = 4;
    c.text = "t";
    EXPECT_EQ(R"({"text":"t","value":"v4"})", write(c));
    EXPECT_EQ("", read(c, R"({"value":21,"text":"u"})"));
    EXPECT_EQ(42, c.value);
    EXPECT_EQ("u", c.text);
    // Three bind calls leave two binders, since "text" was bound twice.
    EXPECT_EQ(2u, c.binders().size());
}

namespace {

// A member type whose binder the program supplies itself: written as the
// text "x,y".
struct Point {
    int x = 0;
    int y = 0;
};
std::string g_point_key;  // the key the last read was found under

}  // namespace

namespace vorn {
// The specialization has to be declared before Shape binds a Point, because that use would
// otherwise instantiate the general template.
template <>
class JsonSerializable::binder_impl<Point> : public JsonSerializable::binder {
public:
    binder_impl(off_t offset, void (*)(JsonReader&, Point*), void (*)(JsonWriter&, const Point&))
        : m_offset(offset) {}
    void serialize(const void* object, JsonWriter& writer) override {
        // The offset counts from the address passed as object, so callers must pass the address of
        // the record's JsonSerializable base.
        const Point& p =
            *reinterpret_cast<const Point*>(static_cast<const char*>(object) + m_offset);
        writer.value(std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void deserialize(void* object, JsonReader& reader, const JsonString& key) override {
        Point& p = *reinterpret_cast<Point*>(static_cast<char*>(object) + m_offset);
        JsonString text;
        reader >> text;
        // For "7,9" the stream yields 7, then the comma as a character, then 9.
        std::istringstream in(text);
        char comma = 0;
        in >> p.x >> comma >> p.y;
        g_point_key = key;
    }
    // A plain copy suffices because the binder holds an offset and no address. The caller owns the
    // new binder.
    binder* clone() const override { return new binder_impl(*this); }

private:
    off_t m_offset;
};
}  // namespace vorn

namespace {

struct Shape : JsonSerializable {
    std::string name;
    Point at;
    Shape() { bind("name", name).bind("at", at); }
};

}  // namespace

TEST(JsonSerializable, ProgramSuppliedBinderWritesAndReadsItsMember) {
    Shape s;
    s.name = "dot";
    s.at = {3, -4};
    EXPECT_EQ(R"({"at":"3,-4","name":"dot"})", write(s));

    Shape r;
    EXPECT_EQ("", read(r, R"({"name":"box","at":"7,9"})"));
    EXPECT_EQ("box", r.name);
    EXPECT_EQ(7, r.at.x);
    EXPECT_EQ(9, r.at.y);
    EXPECT_EQ("at", g_point_key);

    // A copy's binder (cloned) addresses the copy's member.
    Shape copy(r);
    copy.at.x = 1;
    EXPECT_EQ(R"({"at":"1,9","name":"box"})", write(copy));
    // The binder called directly with the record's address.
    std::ostringstream os;
    {
        vorn::JsonStreamWriter w(os);
        // The cast gives the base address that serialize() adds its offset to. The binder writes
        // the value without its key, hence the bare text below.
        s.binders().at("at")->serialize(static_cast<const JsonSerializable*>(&s), w);
        w.close();
    }
    EXPECT_EQ(R"("3,-4")", os.str());
}
