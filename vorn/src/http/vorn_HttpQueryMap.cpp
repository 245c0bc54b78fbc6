// vorn_HttpQueryMap: query parameters and their percent-encoded text. Touches
// nothing but the map and the caller's strings; one thread at a time.
#include "vorn/http/vorn_HttpQueryMap.h"

#include "vorn/text/internal/vorn_PointsInto.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

// Appends to out rather than replacing it. Text that needs no escaping is added directly;
// otherwise escape_url works on a local copy, so the caller's const text stays as it is.
void append_escaped(std::string& out, const std::string& text) {
    if (!url_needs_escape(text)) {
        out += text;
        return;
    }
    std::string escaped = text;
    out += escape_url(escaped);
}

// Decodes a copy of the range, so the text being parsed is never altered and the scan can go on
// through it.
std::string decoded(const char* begin, const char* end) {
    std::string s(begin, end);
    unescape_url(s);
    return s;
}

}  // namespace

// Most requests never look at their query: the table comes with the first
// parameter.
HttpQueryMap::HttpQueryMap() : m_params(ParamMap::Lazy()), m_state(QUERY_MAP_UNINITIALIZED) {}

// A name whose value list is empty counts as absent. The pointer leads into the map, so it must
// not be kept across a change to that entry.
const std::string* HttpQueryMap::first_value(const std::string& name) const {
    const_iterator it = m_params.find(name);
    if (it == m_params.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

std::string HttpQueryMap::get(const std::string& name, const std::string& def) const {
    const std::string* v = first_value(name);
    return v != nullptr ? *v : def;
}

void HttpQueryMap::set_value(const std::string& name, const std::string& value) {
    m_state = QUERY_MAP_DIRTY;
    m_params.reserve_initial();
    ValueList& values = m_params[name];
    values.assign(1, value);
}

void HttpQueryMap::erase(const std::string& name) {
    // Erasing a name that is not there leaves the state as it was.
    if (m_params.erase(name) != 0) m_state = QUERY_MAP_DIRTY;
}

void HttpQueryMap::clear() {
    m_state = QUERY_MAP_DIRTY;
    m_params.clear();
}

// Appends to query and puts no '&' before the first name. With values a and b under tag, a zero
// delim gives "tag=a&tag=b" and ',' gives "tag=a,b".
void HttpQueryMap::serialize(std::string& query, char delim) const {
    if (m_params.empty()) return;
    query.reserve(query.size() + 32 * m_params.size());
    bool first_name = true;
    for (const ParamMap::value_type& param : m_params) {
        if (!first_name) query += '&';
        first_name = false;
        // Escaped once per parameter, since a zero delim repeats the name before each further
        // value.
        std::string name;
        append_escaped(name, param.first);
        query += name;
        query += '=';
        bool first_value = true;
        for (const std::string& value : param.second) {
            if (!first_value) {
                if (delim == '\0') {
                    query += '&';
                    query += name;
                    query += '=';
                } else {
                    query += delim;
                }
            }
            first_value = false;
            append_escaped(query, value);
        }
    }
}

void HttpQueryMap::deserialize(const char* p, size_t size, char delim, bool append) {
    // Text held in one of our own names or values goes with the change.
    for (const ParamMap::value_type& param : m_params) {
        bool held = detail::points_into(param.first, p);
        for (const std::string& value : param.second) held = held || detail::points_into(value, p);
        if (held) {
            // Clearing the map or growing a value list could free the text while it is being read.
            // The copy lies outside the map, so the nested call finds nothing held and goes no
            // deeper.
            const std::string text(p, size);
            deserialize(text.data(), text.size(), delim, append);
            return;
        }
    }
    if (!append) clear();
    const char* end = p + size;
    const char *nb, *ne, *vb, *ve;
    for (const char* next = p;
         (next = parse_query_variable(next, end, &nb, &ne, &vb, &ve)) != nullptr;) {
        std::string name(nb, ne);
        unescape_url(name, true);
        m_params.reserve_initial();
        ValueList& values = m_params[name];
        if (delim == '\0') {
            values.push_back(decoded(vb, ve));
            continue;
        }
        // Cuts the raw value before decoding, so a percent-encoded delimiter stays inside its
        // piece. With ',' the value "1,,2" yields "1", "" and "2", and an empty value yields one
        // empty string.
        for (const char* piece = vb;;) {
            const char* cut = piece;
            while (cut < ve && *cut != delim) ++cut;
            values.push_back(decoded(piece, cut));
            // Tested before stepping past the delimiter, so piece never passes ve; a trailing
            // delimiter still adds a last empty value.
            if (cut == ve) break;
            piece = cut + 1;
        }
    }
    m_state = QUERY_MAP_INITIALIZED;
}

}  // namespace vorn
