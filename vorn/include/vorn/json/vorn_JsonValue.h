// vorn_JsonValue: an in-memory JSON document. A value is null, a boolean, a
// signed or unsigned 64-bit integer, a double, a text, an array or an object
// (members ordered by key bytes); it owns its content and copies deeply.
// Values are read from a JsonReader and written to a JsonWriter in one call.
//
// Plain data without locks: one thread at a time per value. The shared
// null_value that read-only lookups return for missing entries is never
// changed, so every thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <type_traits>
#include <vector>

#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonToken.h"
#include "vorn/json/vorn_JsonWriter.h"

namespace vorn {

class JsonValue;

// The elements of an array value in order, each held by an allocation of
// its own: a reference to an element stays valid, and names the same
// element, while the array grows or loses other elements. Copies are deep.
class JsonArray {
    using Slots = std::vector<std::unique_ptr<JsonValue>>;

public:
    // Walks the elements themselves (never the holders).
    template <typename SlotIter, typename Value>
    class basic_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = JsonValue;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        basic_iterator() = default;
        explicit basic_iterator(SlotIter it) : m_it(it) {}
        // iterator to const_iterator.
        template <typename I, typename V>
        basic_iterator(const basic_iterator<I, V>& o) : m_it(o.m_it) {}
        Value& operator*() const { return **m_it; }
        Value* operator->() const { return m_it->get(); }
        basic_iterator& operator++() {
            ++m_it;
            return *this;
        }
        basic_iterator operator++(int) { return basic_iterator(m_it++); }
        basic_iterator& operator--() {
            --m_it;
            return *this;
        }
        basic_iterator operator--(int) { return basic_iterator(m_it--); }
        bool operator==(const basic_iterator& o) const { return m_it == o.m_it; }
        bool operator!=(const basic_iterator& o) const { return m_it != o.m_it; }

    private:
        friend class JsonArray;
        template <typename I, typename V>
        friend class basic_iterator;
        SlotIter m_it{};
    };
    using iterator = basic_iterator<Slots::iterator, JsonValue>;
    using const_iterator = basic_iterator<Slots::const_iterator, const JsonValue>;

    JsonArray() = default;
    JsonArray(const JsonArray& other);
    JsonArray& operator=(const JsonArray& other);
    JsonArray(JsonArray&& other) noexcept = default;
    JsonArray& operator=(JsonArray&& other) noexcept = default;
    ~JsonArray();

    size_t size() const { return m_slots.size(); }
    bool empty() const { return m_slots.empty(); }
    JsonValue& operator[](size_t i) { return *m_slots[i]; }
    const JsonValue& operator[](size_t i) const { return *m_slots[i]; }
    JsonValue& back() { return *m_slots.back(); }
    const JsonValue& back() const { return *m_slots.back(); }

    iterator begin() { return iterator(m_slots.begin()); }
    iterator end() { return iterator(m_slots.end()); }
    const_iterator begin() const { return const_iterator(m_slots.begin()); }
    const_iterator end() const { return const_iterator(m_slots.end()); }

    // Appends the value, moved into an allocation of its own.
    void push_back(JsonValue&& v);
    // Grows with new null elements, or releases the elements past n. A
    // growth that cannot be allocated throws and leaves the array as it was.
    void resize(size_t n);
    // Releases the element; the iterator is at the next one.
    iterator erase(const_iterator pos);
    void clear() { m_slots.clear(); }

    bool operator==(const JsonArray& o) const;
    bool operator!=(const JsonArray& o) const { return !(*this == o); }

private:
    Slots m_slots;  // never a null holder
};

using JsonObject = std::map<JsonString, JsonValue>;

namespace json_detail {

// The integer types a value takes as an index: the standard ones and, where
// the compiler has them, the 128-bit ones (which strict modes leave out of
// std::is_integral).
template <class I>
struct is_index : std::is_integral<I> {};
#ifdef __SIZEOF_INT128__
__extension__ typedef __int128 index_int128;
__extension__ typedef unsigned __int128 index_uint128;
template <>
struct is_index<index_int128> : std::true_type {};
template <>
struct is_index<index_uint128> : std::true_type {};
#endif

// The index as a size_t; a negative one, or one above SIZE_MAX, as SIZE_MAX,
// which no array reaches.
template <class I>
constexpr size_t size_index(I index) {
    constexpr size_t beyond = std::numeric_limits<size_t>::max();
    if constexpr (static_cast<I>(-1) < static_cast<I>(0)) {
        if (index < 0) return beyond;
    }
    if constexpr (sizeof(I) > sizeof(size_t)) {
        if (index > static_cast<I>(beyond)) return beyond;
    }
    return static_cast<size_t>(index);
}

}  // namespace json_detail

class JsonValue {
public:
    enum Type : int32_t {
        type_null = 0,
        type_boolean = 1,
        type_integer = 2,
        type_uinteger = 3,
        type_decimal = 4,
        type_string = 5,
        type_array = 6,
        type_object = 7,
    };

    static const JsonValue null_value;

    // Forward iterators over the elements or members of a container value.
    template <typename ArrayIter, typename ObjectIter, typename Ref>
    class basic_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = JsonValue;
        using difference_type = std::ptrdiff_t;
        using pointer = std::remove_reference_t<Ref>*;
        using reference = Ref;

        basic_iterator() = default;
        basic_iterator(ArrayIter a) : m_array_iter(a), m_type(type_array) {}
        basic_iterator(ObjectIter o) : m_object_iter(o), m_type(type_object) {}
        // iterator to const_iterator (never the other way).
        template <typename A, typename O, typename R,
                  typename = std::enable_if_t<std::is_convertible<A, ArrayIter>::value &&
                                              std::is_convertible<O, ObjectIter>::value &&
                                              !std::is_same<R, Ref>::value>>
        basic_iterator(const basic_iterator<A, O, R>& o)
            : m_array_iter(o.m_array_iter), m_object_iter(o.m_object_iter), m_type(o.m_type) {}
        Ref operator*() const {
            return m_type == type_object ? m_object_iter->second : *m_array_iter;
        }
        auto operator->() const { return &**this; }
        // The member's key; the empty text for array elements.
        const JsonString& key() const {
            return m_type == type_object ? m_object_iter->first : m_empty;
        }
        basic_iterator& operator++() {
            if (m_type == type_object)
                ++m_object_iter;
            else if (m_type == type_array)
                ++m_array_iter;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const basic_iterator& o) const {
            if (m_type != o.m_type) return false;
            if (m_type == type_object) return m_object_iter == o.m_object_iter;
            if (m_type == type_array) return m_array_iter == o.m_array_iter;
            return true;
        }
        bool operator!=(const basic_iterator& o) const { return !(*this == o); }

    private:
        friend class JsonValue;
        template <typename A, typename O, typename R>
        friend class basic_iterator;
        ArrayIter m_array_iter{};
        ObjectIter m_object_iter{};
        JsonString m_empty;
        Type m_type = type_null;
    };
    using iterator = basic_iterator<JsonArray::iterator, JsonObject::iterator, JsonValue&>;
    using const_iterator =
        basic_iterator<JsonArray::const_iterator, JsonObject::const_iterator, const JsonValue&>;

    JsonValue() : m_type(type_null) { m_value.u = 0; }
    // Implicit so that a kind wins over the integer forms: JsonValue a =
    // JsonValue::type_array is an empty array, not the integer 6.
    JsonValue(Type type);
    JsonValue(const JsonString& s);
    JsonValue(const char* s);
    JsonValue(int32_t v) : m_type(type_integer) { m_value.i = v; }
    JsonValue(int64_t v) : m_type(type_integer) { m_value.i = v; }
    JsonValue(long long v) : m_type(type_integer) { m_value.i = v; }
    JsonValue(uint32_t v) : m_type(type_uinteger) { m_value.u = v; }
    JsonValue(uint64_t v) : m_type(type_uinteger) { m_value.u = v; }
    JsonValue(unsigned long long v) : m_type(type_uinteger) { m_value.u = v; }
    JsonValue(double v) : m_type(type_decimal) { m_value.d = v; }
    JsonValue(bool v) : m_type(type_boolean) { m_value.b = v; }
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept : m_value(other.m_value), m_type(other.m_type) {
        other.m_type = type_null;
        other.m_value.u = 0;
    }
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept {
        swap(other);
        return *this;
    }
    ~JsonValue() { release(); }

    JsonValue& swap(JsonValue& other) noexcept {
        std::swap(m_value, other.m_value);
        std::swap(m_type, other.m_type);
        return *this;
    }

    Type type() const { return m_type; }
    bool is_numeric() const {
        return m_type == type_integer || m_type == type_uinteger || m_type == type_decimal;
    }
    // No content: null, or an empty text, array or object.
    bool empty() const;

    const JsonValue& operator[](size_t index) const;
    const JsonValue& operator[](const JsonString& key) const;
    const JsonValue& operator[](const char* key) const { return (*this)[JsonString(key)]; }
    // Grows the array to index + 1 elements when needed; an index whose
    // index + 1 does not fit a size_t or passes the most elements an array
    // can hold throws std::length_error, and growth that cannot be allocated
    // std::bad_alloc, the value unchanged either way.
    JsonValue& operator[](size_t index);
    JsonValue& operator[](const JsonString& key);
    JsonValue& operator[](const char* key) { return (*this)[JsonString(key)]; }
    // An index of any other integer type (int literals, unsigned, long,
    // int64_t, the 128-bit types) counts by its value: a negative one, or
    // one above SIZE_MAX, is refused like one past the limit (the read-only
    // form gives null_value).
    template <class I, std::enable_if_t<json_detail::is_index<I>::value, int> = 0>
    const JsonValue& operator[](I index) const {
        return (*this)[json_detail::size_index(index)];
    }
    template <class I, std::enable_if_t<json_detail::is_index<I>::value, int> = 0>
    JsonValue& operator[](I index) {
        return (*this)[json_detail::size_index(index)];
    }

    // A read-only lookup along a path of steps joined by ".": a step names an
    // object's member, or an array's element by its decimal index. The empty
    // path is the value itself; a step that finds nothing gives null_value.
    const JsonValue& select(const JsonString& path) const;

    bool exists(const JsonString& key) const;
    JsonValue get(size_t index, const JsonValue& def) const;
    JsonValue get(const JsonString& key, const JsonValue& def) const;
    // get and erase take an index of any other integer type by its value,
    // as the index operators do.
    template <class I, std::enable_if_t<json_detail::is_index<I>::value, int> = 0>
    JsonValue get(I index, const JsonValue& def) const {
        return get(json_detail::size_index(index), def);
    }
    size_t size() const;

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    // These three, like the changing index, build a new array aside first:
    // growth that cannot be allocated throws and leaves the value as it was.
    JsonValue& convert_to_array();
    JsonValue& push_back(const JsonValue& v);
    JsonValue& resize(size_t n);
    bool erase(size_t index);
    bool erase(const JsonString& key);
    template <class I, std::enable_if_t<json_detail::is_index<I>::value, int> = 0>
    bool erase(I index) {
        return erase(json_detail::size_index(index));
    }
    iterator erase(iterator pos);
    // Objects merge key by key at every depth; any other source replaces.
    JsonValue& merge(const JsonValue& source);

    bool operator==(const JsonValue& o) const;
    bool operator!=(const JsonValue& o) const { return !(*this == o); }
    bool operator<(const JsonValue& o) const;
    bool operator>(const JsonValue& o) const { return o < *this; }
    bool operator<=(const JsonValue& o) const { return !(o < *this); }
    bool operator>=(const JsonValue& o) const { return !(*this < o); }

    bool to_boolean() const;
    // Decimals round half up; not-a-number gives 0, values beyond the range
    // saturate.
    int64_t to_int64() const;
    uint64_t to_uint64() const;
    int32_t to_int() const { return static_cast<int32_t>(to_int64()); }
    uint32_t to_uint() const { return static_cast<uint32_t>(to_uint64()); }
    double to_decimal() const;
    JsonString to_string() const;

    // Text content of a string value (only valid for type_string).
    const JsonString& string_ref() const { return *m_value.s; }
    const JsonArray& array_ref() const { return *m_value.a; }
    const JsonObject& object_ref() const { return *m_value.o; }

private:
    void release() noexcept;
    // Becomes an array of n elements whose first is the former value
    // (dropped when n is 0; none for null), the rest null.
    void become_array(size_t n);
    static int compare(const JsonValue& a, const JsonValue& b);

    union Slot {
        bool b;
        int64_t i;
        uint64_t u;
        double d;
        JsonString* s;
        JsonArray* a;
        JsonObject* o;
    } m_value;
    Type m_type;
};

// Orders value pointers by the values they point to.
bool JsonValuePointerCompare(const JsonValue* a, const JsonValue* b);

// Reads one value into the target; on a reader error the target is left
// unchanged (an object cut short is stored as far as it was read).
JsonReader& operator>>(JsonReader& reader, JsonValue& target);
JsonWriter& operator<<(JsonWriter& writer, const JsonValue& value);
// Scalars in the stream's own format, texts raw, containers as compact JSON.
std::ostream& operator<<(std::ostream& os, const JsonValue& value);

}  // namespace vorn
