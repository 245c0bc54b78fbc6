// vorn_JsonSerializable: the binder table of a bound record, and reading and
// writing a record as one JSON object. Touches only the record and the
// reader or writer given.
#include "vorn/json/vorn_JsonSerializable.h"

namespace vorn {

// The map forms the reader's header declares as made here.
template JsonReader& JsonReader::parse_map(std::map<JsonString, std::vector<JsonString>>&);
template JsonReader& JsonReader::parse_map(
    std::map<JsonString, std::map<JsonString, std::vector<JsonString>>>&);

JsonSerializable::binder::~binder() {}

JsonSerializable::JsonSerializable(const JsonSerializable& other)
    : m_key_offset(other.m_key_offset) {
    for (const auto& entry : other.m_binders) m_binders[entry.first].reset(entry.second->clone());
}

JsonSerializable::~JsonSerializable() {}

JsonSerializable& JsonSerializable::bind_parent_key(JsonString& member) {
    m_key_offset = offset_of(&member);
    return *this;
}

void JsonSerializable::set_key(const JsonString& key) {
    if (m_key_offset == -1) return;
    *reinterpret_cast<JsonString*>(reinterpret_cast<char*>(this) + m_key_offset) = key;
}

JsonWriter& operator<<(JsonWriter& writer, const JsonSerializable& record) {
    writer.object_begin();
    for (const auto& entry : record.binders()) {
        writer.key(entry.first.data(), entry.first.size());
        entry.second->serialize(&record, writer);
    }
    return writer.object_end();
}

JsonReader& operator>>(JsonReader& reader, JsonSerializable& record) {
    using T = JsonToken;
    const JsonToken& tok = reader.current_token();
    bool got = reader.next_token();
    if (got && tok.m_type == T::json_token_object_begin) {
        while (reader.next_token()) {
            if (tok.m_type == T::json_token_object_end) break;
            if (tok.m_type != T::json_token_object_key) {
                reader.set_error("Expected object end or object key for JsonSerializable");
                continue;  // the error ends the input
            }
            JsonString key(tok.data(), tok.size());
            auto it = record.binders().find(key);
            if (it != record.binders().end()) {
                it->second->deserialize(&record, reader, key);
            } else {
                JsonValue skipped;  // any well-formed value is passed over
                reader >> skipped;
            }
        }
    } else if (got && tok.m_type == T::json_token_null) {
        static const char kNull[] = "null";
        for (const auto& entry : record.binders()) {
            JsonMemoryReader null_reader(kNull, sizeof kNull - 1);
            entry.second->deserialize(&record, null_reader, JsonString());
        }
    } else {
        reader.set_error("Expected object begin");
    }
    return reader;
}

}  // namespace vorn
