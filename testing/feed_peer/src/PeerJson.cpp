// Reading and writing the feed's flat JSON messages for the peer, on rapidjson.
#include "feed_peer/PeerJson.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <ctime>

namespace feed_peer {

// A missing field and one whose value is not a string both come back empty, so callers cannot tell
// them from an empty string. login() relies on this when keyId is left out.
std::string JsonFields::text(const std::string& name) const {
    auto it = strings.find(name);
    return it == strings.end() ? std::string() : it->second;
}

// UTC in 15 characters without a zone mark: eight for the date, a T, six for the time.
std::string json_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &utc);
    return buf;
}

// Writes the three fixed fields first, then the members in the order given, all of them as
// strings. Explicit lengths keep zero bytes inside a value from cutting it short.
std::string json_message(const std::string& type, const JsonMembers& members) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    auto string = [&w](const std::string& s) {
        w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    };
    w.StartObject();
    w.Key("message_type");
    string(type);
    w.Key("protocol_version");
    w.Int(2);
    w.Key("message_timestamp");
    string(json_timestamp());
    for (const auto& m : members) {
        w.Key(m.first.data(), static_cast<rapidjson::SizeType>(m.first.size()));
        string(m.second);
    }
    w.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

// Sorts the members by JSON type. Nulls, nested values, fractions and integers beyond 64 signed
// bits are left out without an error: 5 is kept, 5.0 is not.
std::optional<JsonFields> parse_json_object(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());  // refuses text after the root value
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    JsonFields fields;
    for (const auto& m : doc.GetObject()) {
        std::string name(m.name.GetString(), m.name.GetStringLength());
        if (m.value.IsString())
            fields.strings.emplace(name,
                                   std::string(m.value.GetString(), m.value.GetStringLength()));
        else if (m.value.IsBool())
            fields.bools.emplace(name, m.value.GetBool());
        else if (m.value.IsInt64())
            fields.integers.emplace(name, m.value.GetInt64());
    }
    return fields;
}

}  // namespace feed_peer
