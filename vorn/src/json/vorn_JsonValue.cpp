// vorn_JsonValue: construction, lookup, change, merge, comparison and
// conversion of value trees, and reading, writing and printing them. Touches
// only the values given; null_value is built once and never changed.
#include "vorn/json/vorn_JsonValue.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

// Keeps JSON data as a tree in which each value is a type tag plus a union, holding scalars
// directly and owning strings, arrays and objects through heap pointers. Const lookups that find
// nothing return a reference to the shared null_value, while the non-const ones create what is
// missing. Changes that replace a whole value mostly build the new content aside and swap it in,
// so a failed allocation or an argument living inside the old tree does no harm. Reading turns
// reader tokens into such a tree, and writing walks the tree back into a writer.
const JsonValue JsonValue::null_value;

// ---- array elements -----------------------------------------------------------

JsonArray::JsonArray(const JsonArray& other) {
    m_slots.reserve(other.m_slots.size());
    // Each element is cloned through JsonValue's copy constructor, so the whole subtree is
    // duplicated. Every slot must hold a value, as this loop and the comparison dereference them
    // without a check.
    for (const std::unique_ptr<JsonValue>& e : other.m_slots)
        m_slots.push_back(std::make_unique<JsonValue>(*e));
}

JsonArray& JsonArray::operator=(const JsonArray& other) {
    if (&other != this) {
        // The copy is complete before the old slots go, so a failed allocation changes nothing and
        // other may even lie inside one of this array's own elements.
        JsonArray copy(other);
        m_slots.swap(copy.m_slots);
    }
    return *this;
}

// Destroying the slots needs JsonValue to be a complete type, which it is here.
JsonArray::~JsonArray() = default;

// Each element has its own allocation, so when the vector grows only the pointers move, and
// references to elements stay valid.
void JsonArray::push_back(JsonValue&& v) {
    m_slots.push_back(std::make_unique<JsonValue>(std::move(v)));
}

// Shrinking destroys the elements past n; growing adds null values. If an allocation fails while
// growing, the array returns to its former length before the exception goes on.
void JsonArray::resize(size_t n) {
    const size_t held = m_slots.size();
    if (n <= held) {
        m_slots.resize(n);
        return;
    }
    m_slots.reserve(n);
    try {
        while (m_slots.size() < n) m_slots.push_back(std::make_unique<JsonValue>());
    } catch (...) {
        m_slots.resize(held);
        throw;
    }
}

JsonArray::iterator JsonArray::erase(const_iterator pos) {
    return iterator(m_slots.erase(pos.m_it));
}

// Compares the values behind the slots, since comparing the slots themselves would compare
// addresses.
bool JsonArray::operator==(const JsonArray& o) const {
    if (m_slots.size() != o.m_slots.size()) return false;
    for (size_t i = 0; i < m_slots.size(); ++i)
        if (!(*m_slots[i] == *o.m_slots[i])) return false;
    return true;
}

JsonValue::JsonValue(Type type) : m_type(type) {
    // Clears the payload for the types that the switch leaves alone. The string, array and object
    // cases then get an empty container, so their pointer is not null while the tag is set; the
    // other methods rely on that.
    m_value.u = 0;
    switch (type) {
        case type_string:
            m_value.s = new JsonString();
            break;
        case type_array:
            m_value.a = new JsonArray();
            break;
        case type_object:
            m_value.o = new JsonObject();
            break;
        case type_boolean:
            m_value.b = false;
            break;
        case type_decimal:
            m_value.d = 0.0;
            break;
        default:
            break;
    }
}

JsonValue::JsonValue(const JsonString& s) : m_type(type_string) { m_value.s = new JsonString(s); }

JsonValue::JsonValue(const char* s) : m_type(type_string) { m_value.s = new JsonString(s); }

// The initializer copies the raw union, which is enough for scalars. For the owning types that
// pointer still belongs to other, and the switch replaces it with a fresh copy to avoid a double
// delete.
JsonValue::JsonValue(const JsonValue& other) : m_value(other.m_value), m_type(other.m_type) {
    switch (m_type) {
        case type_string:
            m_value.s = new JsonString(*other.m_value.s);
            break;
        case type_array:
            m_value.a = new JsonArray(*other.m_value.a);
            break;
        case type_object:
            m_value.o = new JsonObject(*other.m_value.o);
            break;
        default:
            break;
    }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    // Relies on the order of the enum: the types up to type_decimal own no memory, so the union
    // can be overwritten. A new owning type must come after type_decimal.
    if (m_type <= type_decimal && other.m_type <= type_decimal) {
        m_value = other.m_value;
        m_type = other.m_type;
        return *this;
    }
    // Copying first allows assigning a part of a tree to its own root, as in v = v[0] on an array,
    // because the old content is still there while it is being copied.
    JsonValue copy(other);
    return swap(copy);
}

void JsonValue::release() noexcept {
    switch (m_type) {
        case type_string:
            delete m_value.s;
            break;
        case type_array:
            delete m_value.a;
            break;
        case type_object:
            delete m_value.o;
            break;
        default:
            break;
    }
    // Resetting to null means a second release deletes nothing.
    m_type = type_null;
    m_value.u = 0;
}

// Null counts as empty, but 0 and false do not.
bool JsonValue::empty() const {
    switch (m_type) {
        case type_null:
            return true;
        case type_string:
            return m_value.s->empty();
        case type_array:
            return m_value.a->empty();
        case type_object:
            return m_value.o->empty();
        default:
            return false;
    }
}

// ---- lookup -------------------------------------------------------------------

const JsonValue& JsonValue::operator[](size_t index) const {
    if (m_type == type_array) return index < m_value.a->size() ? (*m_value.a)[index] : null_value;
    // A value that is not an array acts as its own element 0, so the number 5 gives 5 at index 0
    // and null_value at index 1. The same holds for an object.
    return index == 0 ? *this : null_value;
}

// A missing key adds nothing, unlike the non-const form, and null_value is also the answer when
// this is not an object.
const JsonValue& JsonValue::operator[](const JsonString& key) const {
    if (m_type != type_object) return null_value;
    auto it = m_value.o->find(key);
    return it == m_value.o->end() ? null_value : it->second;
}

// Follows steps parted by dots: "a.2.b" takes member a, then element 2, then member b. An empty
// path gives this value itself, and a single trailing dot changes nothing.
const JsonValue& JsonValue::select(const JsonString& path) const {
    const JsonValue* at = this;
    // The address test stops at a failed lookup. A null stored in the tree has another address,
    // but a further step into it fails in turn.
    for (size_t begin = 0; begin < path.size() && at != &null_value;) {
        size_t end = path.find('.', begin);
        if (end == JsonString::npos) end = path.size();
        const JsonString step = path.substr(begin, end - begin);
        if (at->m_type == type_array) {
            const bool digits =
                !step.empty() && step.find_first_not_of("0123456789") == JsonString::npos;
            // Only pure digits are accepted, because strtoull would turn "x" into 0 and select the
            // first element by mistake. A number too large for it becomes its maximum, which then
            // fails the size check.
            const size_t index = digits ? std::strtoull(step.c_str(), nullptr, 10) : 0;
            at = digits && index < at->m_value.a->size() ? &(*at->m_value.a)[index] : &null_value;
        } else {
            // at points to const, so this picks the lookup that inserts nothing.
            at = &(*at)[step];
        }
        begin = end + 1;
    }
    return *at;
}

// True also for a member that holds null, which a lookup by key cannot tell apart from a missing
// one by type alone.
bool JsonValue::exists(const JsonString& key) const {
    return m_type == type_object && m_value.o->count(key) != 0;
}

JsonValue JsonValue::get(size_t index, const JsonValue& def) const {
    if (m_type == type_array) return index < m_value.a->size() ? (*m_value.a)[index] : def;
    // A null value gives the default here, whereas the const index operator returns the value
    // itself. A null stored inside an array is still returned as an element.
    return (index == 0 && m_type != type_null) ? *this : def;
}

// The default replaces only a missing key; a member that is present with a null value comes back
// as null.
JsonValue JsonValue::get(const JsonString& key, const JsonValue& def) const {
    if (m_type != type_object) return def;
    auto it = m_value.o->find(key);
    return it == m_value.o->end() ? def : it->second;
}

// Strings and scalars report 0, even though index 0 on them gives the value itself.
size_t JsonValue::size() const {
    if (m_type == type_array) return m_value.a->size();
    if (m_type == type_object) return m_value.o->size();
    return 0;
}

JsonValue::iterator JsonValue::begin() {
    if (m_type == type_array) return iterator(m_value.a->begin());
    if (m_type == type_object) return iterator(m_value.o->begin());
    return iterator();
}

JsonValue::iterator JsonValue::end() {
    if (m_type == type_array) return iterator(m_value.a->end());
    if (m_type == type_object) return iterator(m_value.o->end());
    return iterator();
}

JsonValue::const_iterator JsonValue::begin() const {
    // The union's pointer leads to a non-const array even in a const method, so begin() gives a
    // changeable iterator that has to be converted explicitly.
    if (m_type == type_array) return const_iterator(JsonArray::const_iterator(m_value.a->begin()));
    if (m_type == type_object)
        return const_iterator(JsonObject::const_iterator(m_value.o->begin()));
    return const_iterator();
}

JsonValue::const_iterator JsonValue::end() const {
    if (m_type == type_array) return const_iterator(JsonArray::const_iterator(m_value.a->end()));
    if (m_type == type_object) return const_iterator(JsonObject::const_iterator(m_value.o->end()));
    return const_iterator();
}

// ---- change -------------------------------------------------------------------

void JsonValue::become_array(size_t n) {
    // Every allocation happens before this value changes.
    JsonValue arr(type_array);
    arr.m_value.a->resize(n);
    // The old value becomes element 0: 5 with n = 3 turns into [5, null, null]. With n = 0 it is
    // dropped, and a null is not carried over.
    if (n != 0 && m_type != type_null) (*arr.m_value.a)[0].swap(*this);
    swap(arr);
}

// Null becomes an empty array and 5 becomes [5]. A value that is already an array is wrapped too,
// so [1] becomes [[1]].
JsonValue& JsonValue::convert_to_array() {
    become_array(m_type == type_null ? 0 : 1);
    return *this;
}

JsonValue& JsonValue::operator[](size_t index) {
    // index + 1 would wrap to 0, or pass what an array can hold: refused
    // before anything changes.
    if (index >= std::vector<std::unique_ptr<JsonValue>>().max_size())
        throw std::length_error("JsonValue index too large");
    // Writing to index 2 of the number 5 first makes [5, null, null]. An existing array grows only
    // when the index lies past its end, with nulls in the gap.
    if (m_type != type_array)
        become_array(index + 1);
    else if (index >= m_value.a->size())
        m_value.a->resize(index + 1);
    return (*m_value.a)[index];
}

JsonValue& JsonValue::operator[](const JsonString& key) {
    if (m_type == type_object) return (*m_value.o)[key];
    // The key may be a text inside the value being replaced: the old value
    // lives until the member is made.
    JsonValue old(type_object);
    // The previous content moves into old and is destroyed on return. Setting a key thus discards
    // a non-object value, while setting an index keeps it as element 0.
    swap(old);
    return (*m_value.o)[key];
}

JsonValue& JsonValue::push_back(const JsonValue& v) {
    JsonValue copy(v);  // v may live inside this value
    if (m_type == type_array) {
        m_value.a->push_back(std::move(copy));
        return *this;
    }
    // A null makes way for v, and anything else stays in front of it: pushing 6 onto 5 makes [5,
    // null], and the swap below then puts 6 into the second place.
    const size_t last = m_type == type_null ? 0 : 1;
    become_array(last + 1);
    (*m_value.a)[last].swap(copy);
    return *this;
}

// A value that is not an array is kept as element 0 when n is at least 1; resizing it to 0 leaves
// an empty array.
JsonValue& JsonValue::resize(size_t n) {
    if (m_type == type_array)
        m_value.a->resize(n);
    else
        become_array(n);
    return *this;
}

// Out of range, or not an array, returns false and changes nothing. Later elements move down by
// one, so a loop over indexes must not advance after a removal.
bool JsonValue::erase(size_t index) {
    if (m_type != type_array || index >= m_value.a->size()) return false;
    m_value.a->erase(std::next(m_value.a->begin(), static_cast<std::ptrdiff_t>(index)));
    return true;
}

bool JsonValue::erase(const JsonString& key) {
    return m_type == type_object && m_value.o->erase(key) != 0;
}

JsonValue::iterator JsonValue::erase(iterator pos) {
    // The iterator has to come from this very value; only its kind is checked, and a mismatch
    // removes nothing and gives end(). Otherwise the result points after the removed item, which
    // lets a loop erase as it goes.
    if (m_type == type_array && pos.m_type == type_array)
        return iterator(m_value.a->erase(pos.m_array_iter));
    if (m_type == type_object && pos.m_type == type_object)
        return iterator(m_value.o->erase(pos.m_object_iter));
    return end();
}

namespace {

void merge_members(JsonValue& target, const JsonObject& members) {
    for (const auto& member : members) {
        // Objects are merged key by key: {"a":{"x":1}} with {"a":{"y":2}} gives
        // {"a":{"x":1,"y":2}}. Any other type, arrays and null included, replaces the target's
        // member as a whole.
        if (member.second.type() == JsonValue::type_object)
            merge_members(target[member.first], member.second.object_ref());
        else
            target[member.first] = member.second;
    }
}

}  // namespace

JsonValue& JsonValue::merge(const JsonValue& source) {
    // A source that is not an object has no members to merge, so it replaces this value entirely,
    // even when it is null.
    if (source.m_type != type_object) return *this = source;
    if (&source == this) return *this;
    // The source may live inside this value, which the merge changes.
    const JsonValue copy(source);
    merge_members(*this, *copy.m_value.o);
    return *this;
}

// ---- comparison ---------------------------------------------------------------

bool JsonValue::operator==(const JsonValue& o) const {
    // Numbers of different types are unequal whatever their amount: integer 1 equals neither
    // unsigned 1 nor decimal 1.0.
    if (m_type != o.m_type) return false;
    switch (m_type) {
        case type_null:
            return true;
        case type_boolean:
            return m_value.b == o.m_value.b;
        case type_integer:
            return m_value.i == o.m_value.i;
        case type_uinteger:
            return m_value.u == o.m_value.u;
        case type_decimal:
            return m_value.d == o.m_value.d;
        case type_string:
            return *m_value.s == *o.m_value.s;
        case type_array:
            return *m_value.a == *o.m_value.a;
        case type_object:
            return *m_value.o == *o.m_value.o;
    }
    return false;
}

namespace {

template <typename N>
int compare_numbers(N a, N b) {
    // Compares instead of subtracting, because a difference could overflow, or wrap for unsigned
    // values.
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Three-way, so that each level of nesting is visited once (a pair of "<"
// per level would double the work at every level).
int JsonValue::compare(const JsonValue& a, const JsonValue& b) {
    // The type decides first, in enum order, so an integer and a decimal are ordered by their tags
    // and not by their amounts.
    if (a.m_type != b.m_type) return a.m_type < b.m_type ? -1 : 1;
    switch (a.m_type) {
        case type_null:
            return 0;
        case type_boolean:
            return compare_numbers<int>(a.m_value.b, b.m_value.b);
        case type_integer:
            return compare_numbers(a.m_value.i, b.m_value.i);
        case type_uinteger:
            return compare_numbers(a.m_value.u, b.m_value.u);
        case type_decimal:
            return compare_numbers(a.m_value.d, b.m_value.d);
        case type_string:
            return a.m_value.s->compare(*b.m_value.s);  // bytes compared unsigned
        case type_array: {
            const JsonArray& x = *a.m_value.a;
            const JsonArray& y = *b.m_value.a;
            for (size_t i = 0; i < x.size() && i < y.size(); ++i)
                if (int c = compare(x[i], y[i])) return c;
            // Reached when the shorter array is a prefix of the other, which sorts it first: [1,2]
            // comes before [1,2,3].
            return compare_numbers(x.size(), y.size());
        }
        case type_object: {
            auto x = a.m_value.o->begin(), xe = a.m_value.o->end();
            auto y = b.m_value.o->begin(), ye = b.m_value.o->end();
            for (; x != xe && y != ye; ++x, ++y) {
                // At each position the key decides before the value, so {"a":2} comes before
                // {"b":1}.
                if (int c = x->first.compare(y->first)) return c;
                if (int c = compare(x->second, y->second)) return c;
            }
            // With all shared positions equal, the object that runs out first is the smaller.
            return x == xe ? (y == ye ? 0 : -1) : 1;
        }
    }
    return 0;
}

bool JsonValue::operator<(const JsonValue& o) const { return compare(*this, o) < 0; }

// Lets containers of pointers order by content instead of address. Both pointers must be non-null,
// as they are dereferenced without a check.
bool JsonValuePointerCompare(const JsonValue* a, const JsonValue* b) { return *a < *b; }

// ---- conversion ---------------------------------------------------------------

bool JsonValue::to_boolean() const {
    switch (m_type) {
        case type_boolean:
            return m_value.b;
        case type_integer:
            return m_value.i != 0;
        case type_uinteger:
            return m_value.u != 0;
        case type_decimal:
            return m_value.d != 0.0;  // not-a-number is true
        // The four words match in any letter case. Other text goes by its leading decimal number:
        // "2 items" is true, while "abc" and an empty string are false.
        case type_string: {
            const char* s = m_value.s->c_str();
            if (strcasecmp(s, "false") == 0 || strcasecmp(s, "no") == 0) return false;
            if (strcasecmp(s, "true") == 0 || strcasecmp(s, "yes") == 0) return true;
            return static_cast<int32_t>(std::strtol(s, nullptr, 10)) != 0;
        }
        // Null, arrays and objects are false, even when an array or object has content.
        default:
            return false;
    }
}

int64_t JsonValue::to_int64() const {
    switch (m_type) {
        case type_boolean:
            return m_value.b ? 1 : 0;
        case type_integer:
            return m_value.i;
        case type_uinteger:
            // Values above the int64_t maximum wrap to negative: 18446744073709551615 becomes -1.
            return static_cast<int64_t>(m_value.u);
        case type_decimal:
            // Rounds to the nearest whole number with halves going up: 2.5 gives 3 and -2.5 gives
            // -2. The helper then clamps what does not fit and turns not-a-number into 0.
            return json_saturate_int64(std::floor(m_value.d + 0.5));
        case type_string:
            // Base 0 follows the prefix, so "0x1F" gives 31 and "010" gives 8, unlike
            // JsonToken::integer(), which reads base 10.
            return static_cast<int64_t>(std::strtoll(m_value.s->c_str(), nullptr, 0));
        default:
            return 0;
    }
}

uint64_t JsonValue::to_uint64() const {
    if (m_type == type_uinteger) return m_value.u;
    // Everything else goes through the signed conversion: -1 becomes 18446744073709551615, and
    // large decimals or texts stop at the int64_t maximum.
    return static_cast<uint64_t>(to_int64());
}

double JsonValue::to_decimal() const {
    switch (m_type) {
        case type_boolean:
            return m_value.b ? 1.0 : 0.0;
        case type_integer:
            return static_cast<double>(m_value.i);
        case type_uinteger:
            return static_cast<double>(m_value.u);
        case type_decimal:
            return m_value.d;
        case type_string:
            return std::strtod(m_value.s->c_str(), nullptr);
        case type_array:
        case type_object:
            // Containers give not-a-number, so they can be told apart from null, which gives 0.
            return std::numeric_limits<double>::quiet_NaN();
        default:
            return 0.0;
    }
}

JsonString JsonValue::to_string() const {
    // Large enough for the longest results: a signed 64-bit number takes 20 characters, and
    // json_format_decimal stops its digits at 30.
    char buf[32];
    switch (m_type) {
        case type_boolean:
            return m_value.b ? "true" : "false";
        case type_integer:
            return JsonString(buf, json_format_int64(buf, m_value.i));
        case type_uinteger:
            return JsonString(buf, itoa(buf, m_value.u));
        case type_decimal:
            return JsonString(buf, json_format_decimal(buf, m_value.d));
        case type_string:
            return *m_value.s;
        // Null, arrays and objects give an empty string; their JSON text comes from the stream
        // operator below.
        default:
            return JsonString();
    }
}

// ---- reading, writing, printing ------------------------------------------------

namespace {

// One value from the reader into `out`; false leaves `out` unchanged. The
// reader refuses documents nested deeper than kJsonMaxDepth, which bounds
// the recursion.
bool read_value(JsonReader& r, JsonValue& out) {
    using T = JsonToken;
    // Bound once and read after each next_token(), so this relies on the reader updating the same
    // token in place. Text needed later must be copied out before reading on.
    const JsonToken& tok = r.current_token();
    for (;;) {
        if (!r.next_token()) return false;
        // Separators are skipped here, so a caller may stop just before the colon of a member or
        // the comma of a list.
        T::Type t = tok.m_type;
        if (t != T::json_token_whitespace && t != T::json_token_comment &&
            t != T::json_token_comma && t != T::json_token_colon)
            break;
    }
    JsonValue built;
    switch (tok.m_type) {
        case T::json_token_null:
            break;
        case T::json_token_bool:
            built = JsonValue(tok.m_integer != 0);
            break;
        case T::json_token_integer:
            built = JsonValue(static_cast<int64_t>(tok.m_integer));
            break;
        case T::json_token_uinteger:
            built = JsonValue(static_cast<uint64_t>(tok.m_uinteger));
            break;
        case T::json_token_decimal:
            built = JsonValue(tok.m_decimal);
            break;
        case T::json_token_string:
            built = JsonValue(JsonString(tok.data() ? tok.data() : "", tok.size()));
            break;
        case T::json_token_object_begin: {
            JsonValue obj(JsonValue::type_object);
            while (r.next_token()) {
                if (tok.m_type == T::json_token_object_end) break;
                if (tok.m_type != T::json_token_object_key) {
                    r.set_error("Expected object end or object key");
                    return false;
                }
                // The key is copied into the map before the value is read, since that read
                // overwrites the token. A repeated key finds the same member again, so its last
                // value wins.
                JsonValue& member = obj[JsonString(tok.data(), tok.size())];
                read_value(r, member);
            }
            built.swap(obj);
            break;
        }
        case T::json_token_array_begin: {
            JsonValue arr(JsonValue::type_array);
            while (r.seek_to_next_array_element()) {
                JsonValue element;
                read_value(r, element);
                // Checked before the element is added, so a failed one does not enter the array.
                if (r.error()) return false;
                // Adding a null and swapping the element in moves a large subtree without copying
                // it.
                arr.push_back(JsonValue());
                arr[arr.size() - 1].swap(element);
            }
            built.swap(arr);
            break;
        }
        // Reached by tokens that cannot start a value, such as a stray closing bracket.
        default:
            r.set_error("Unexpected token type");
            return false;
    }
    // The only place where out changes; its former content leaves with built.
    out.swap(built);
    return true;
}

}  // namespace

// The result of the read is not returned, so callers must ask the reader whether an error
// occurred.
JsonReader& operator>>(JsonReader& reader, JsonValue& target) {
    read_value(reader, target);
    return reader;
}

JsonWriter& operator<<(JsonWriter& w, const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::type_null:
            return w.null();
        case JsonValue::type_boolean:
            return w.value(v.to_boolean());
        case JsonValue::type_integer:
            return w.value(v.to_int64());
        // Kept apart from the signed case so that values above the int64_t maximum are written in
        // full.
        case JsonValue::type_uinteger:
            return w.value(v.to_uint64());
        case JsonValue::type_decimal:
            return w.value(v.to_decimal());
        case JsonValue::type_string:
            return w.value(v.string_ref());
        case JsonValue::type_array:
            w.array_begin();
            for (const JsonValue& e : v.array_ref()) w << e;
            return w.array_end();
        case JsonValue::type_object:
            w.object_begin();
            for (const auto& m : v.object_ref()) {
                // The key has to come before its value, which may itself be a whole nested object.
                w.key(m.first);
                w << m.second;
            }
            return w.object_end();
    }
    return w;
}

// Scalars go straight to the stream and follow its settings, so true prints as 1 unless boolalpha
// is set. A string at the top is printed without quotes or escapes, while arrays and objects come
// out as JSON.
std::ostream& operator<<(std::ostream& os, const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::type_null:
            return os << "null";
        case JsonValue::type_boolean:
            return os << v.to_boolean();
        case JsonValue::type_integer:
            return os << v.to_int64();
        case JsonValue::type_uinteger:
            return os << v.to_uint64();
        case JsonValue::type_decimal:
            return os << v.to_decimal();
        case JsonValue::type_string:
            return os << v.string_ref();
        default: {
            JsonStreamWriter w(os);
            w << v;
            return os;  // the writer delivers and flushes as it goes out of scope
        }
    }
}

}  // namespace vorn
