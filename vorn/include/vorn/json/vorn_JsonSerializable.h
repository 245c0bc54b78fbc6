// vorn_JsonSerializable: records that bind their members to JSON keys. A
// record derives from JsonSerializable and calls bind() once per member in
// its constructor; writing the record gives one JSON object with a member
// per binding in key order, reading fills the bound members from one object
// and skips keys without a binding.
//
// A binder holds its member's offset from the record's JsonSerializable
// part, never a pointer, so a copied record's binders address the copy's
// members. Typed binders exist for long, int, unsigned int, unsigned short,
// texts, lists of texts, JsonValue, bound records, maps from text to any of
// these, and types with their own JsonReader and JsonWriter operators (such
// as enums written as texts); a binding may carry its own reader and writer
// functions instead. Plain data: one thread at a time per record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonValue.h"
#include "vorn/json/vorn_JsonWriter.h"

namespace vorn {

class JsonSerializable {
public:
    class binder {
    public:
        virtual ~binder();
        // Writes the member of `object` (the record's JsonSerializable
        // part) as one JSON value.
        virtual void serialize(const void* object, JsonWriter& writer) = 0;
        // Reads one JSON value into the member of `object`; `key` is the key
        // it was found under.
        virtual void deserialize(void* object, JsonReader& reader, const JsonString& key) = 0;
        virtual binder* clone() const = 0;
    };
    template <typename T>
    class binder_impl;

    JsonSerializable() = default;
    // Clones every binder; the copy's binders address the copy's members.
    JsonSerializable(const JsonSerializable& other);
    // Keeps this record's own binders, which address its own members; the
    // derived record's assignment copies the member values.
    JsonSerializable& operator=(const JsonSerializable&) { return *this; }
    ~JsonSerializable();

    // Binds `member` (a member of the derived record) to `key`, replacing an
    // earlier binding of that key. The optional functions read or write the
    // member instead of the built-in rule of its type.
    template <typename T>
    JsonSerializable& bind(const JsonString& key, T& member,
                           void (*deserializer)(JsonReader&, T*) = nullptr,
                           void (*serializer)(JsonWriter&, const T&) = nullptr);
    // The text member that receives the record's key when the record is read
    // as a value of a keyed map.
    JsonSerializable& bind_parent_key(JsonString& member);
    void set_key(const JsonString& key);

    const std::map<JsonString, std::unique_ptr<binder>>& binders() const { return m_binders; }

private:
    off_t offset_of(const void* member) const {
        return static_cast<off_t>(static_cast<const char*>(member) -
                                  reinterpret_cast<const char*>(this));
    }

    std::map<JsonString, std::unique_ptr<binder>> m_binders;
    off_t m_key_offset = -1;
};

// One JSON object with one member per binding, in key order.
JsonWriter& operator<<(JsonWriter& writer, const JsonSerializable& record);
// One object (or null, which reads every member from null) into the record.
JsonReader& operator>>(JsonReader& reader, JsonSerializable& record);

// The built-in rules for each member type.
namespace json_member {

inline void write(JsonWriter& w, long v) { w.value(static_cast<int64_t>(v)); }
inline void write(JsonWriter& w, int v) { w.value(static_cast<int32_t>(v)); }
inline void write(JsonWriter& w, unsigned short v) { w.value(static_cast<int32_t>(v)); }
inline void write(JsonWriter& w, unsigned int v) { w.value(static_cast<uint32_t>(v)); }
inline void write(JsonWriter& w, const JsonString& v) { w.value(v.data(), v.size()); }
inline void write(JsonWriter& w, const JsonValue& v) { w << v; }
inline void write(JsonWriter& w, const std::vector<JsonString>& v) {
    w.array_begin();
    for (const JsonString& s : v) w.value(s.data(), s.size());
    w.array_end();
}
template <typename R>
typename std::enable_if<std::is_base_of<JsonSerializable, R>::value>::type write(JsonWriter& w,
                                                                                 const R& r) {
    w << static_cast<const JsonSerializable&>(r);
}
// Any other type (an enum, a list with its own object form) brings its own
// `JsonWriter <<` and `JsonReader >>`, found by argument-dependent lookup.
template <typename T>
typename std::enable_if<!std::is_base_of<JsonSerializable, T>::value>::type write(JsonWriter& w,
                                                                                  const T& v) {
    w << v;
}
template <typename V>
void write(JsonWriter& w, const std::map<JsonString, V>& m) {
    w.object_begin();
    for (const auto& entry : m) {
        w.key(entry.first.data(), entry.first.size());
        write(w, entry.second);
    }
    w.object_end();
}

inline void read(JsonReader& r, long& v) {
    int64_t x = 0;
    r >> x;
    v = static_cast<long>(x);
}
inline void read(JsonReader& r, int32_t& v) { r >> v; }
inline void read(JsonReader& r, uint16_t& v) { r >> v; }
inline void read(JsonReader& r, uint32_t& v) { r >> v; }
inline void read(JsonReader& r, JsonString& v) { r >> v; }
inline void read(JsonReader& r, JsonValue& v) { r >> v; }
inline void read(JsonReader& r, std::vector<JsonString>& v) { r >> v; }
template <typename R>
typename std::enable_if<std::is_base_of<JsonSerializable, R>::value>::type read(JsonReader& r,
                                                                                R& rec) {
    r >> static_cast<JsonSerializable&>(rec);
}
template <typename T>
typename std::enable_if<!std::is_base_of<JsonSerializable, T>::value>::type read(JsonReader& r,
                                                                                 T& v) {
    r >> v;
}
template <typename V>
void read(JsonReader& r, std::map<JsonString, V>& m) {
    r.parse_map(m);
}

// A record read as a map value first learns its key.
template <typename V>
void set_key(V& v, const JsonString& key) {
    if constexpr (std::is_base_of<JsonSerializable, V>::value) v.set_key(key);
    (void)v;
    (void)key;
}

}  // namespace json_member

template <typename T>
class JsonSerializable::binder_impl : public JsonSerializable::binder {
public:
    using Deserializer = void (*)(JsonReader&, T*);
    using Serializer = void (*)(JsonWriter&, const T&);

    binder_impl(off_t offset, Deserializer deserializer, Serializer serializer)
        : m_offset(offset), m_deserializer(deserializer), m_serializer(serializer) {}

    void serialize(const void* object, JsonWriter& writer) override {
        const T& member = *reinterpret_cast<const T*>(static_cast<const char*>(object) + m_offset);
        if (m_serializer != nullptr)
            m_serializer(writer, member);
        else
            json_member::write(writer, member);
    }
    void deserialize(void* object, JsonReader& reader, const JsonString&) override {
        T* member = reinterpret_cast<T*>(static_cast<char*>(object) + m_offset);
        if (m_deserializer != nullptr)
            m_deserializer(reader, member);
        else
            json_member::read(reader, *member);
    }
    binder* clone() const override {
        return new binder_impl(m_offset, m_deserializer, m_serializer);
    }

    off_t m_offset;
    Deserializer m_deserializer;
    Serializer m_serializer;
};

template <typename T>
JsonSerializable& JsonSerializable::bind(const JsonString& key, T& member,
                                         void (*deserializer)(JsonReader&, T*),
                                         void (*serializer)(JsonWriter&, const T&)) {
    m_binders[key].reset(new binder_impl<T>(offset_of(&member), deserializer, serializer));
    return *this;
}

template <typename V>
JsonReader& JsonReader::parse_map(std::map<JsonString, V>& target) {
    next_token();
    if (m_token.m_type == JsonToken::json_token_object_begin) {
        target.clear();
        while (next_token()) {
            if (m_token.m_type == JsonToken::json_token_object_end) break;
            if (m_token.m_type != JsonToken::json_token_object_key) {
                set_error("Expected object end or object key for map");
                continue;  // the error ends the input
            }
            JsonString key(m_token.data(), m_token.size());
            V& value = target[key];
            json_member::set_key(value, key);
            json_member::read(*this, value);
        }
    } else if (m_token.m_type == JsonToken::json_token_null) {
        target.clear();
    } else {
        set_error("Expected object begin");
    }
    return *this;
}

}  // namespace vorn
