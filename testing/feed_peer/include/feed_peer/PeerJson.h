// The flat JSON objects of the feed's client messages, as the peer reads and
// writes them (rapidjson): an envelope of "message_type", "protocol_version"
// (2) and "message_timestamp" (UTC, "%Y%m%dT%H%M%S"), then string members.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace feed_peer {

using JsonMembers = std::vector<std::pair<std::string, std::string>>;

// The members of one flat object, by JSON type; the first of a name counts.
struct JsonFields {
    std::map<std::string, std::string> strings;
    std::map<std::string, bool> bools;
    std::map<std::string, long long> integers;

    // The string member `name`, empty when absent or not a string.
    std::string text(const std::string& name) const;
};

// Compact JSON: the envelope for `type`, then `members` as strings, in order.
std::string json_message(const std::string& type, const JsonMembers& members);

// Nothing when `text` is not exactly one JSON object.
std::optional<JsonFields> parse_json_object(const std::string& text);

// The envelope's time stamp for now.
std::string json_timestamp();

}  // namespace feed_peer
