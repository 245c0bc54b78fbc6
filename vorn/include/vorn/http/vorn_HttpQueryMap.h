// vorn_HttpQueryMap: the parameters of a query (or of a form body) as a map
// from name, matched without regard to case, to the list of its values, and
// the conversion between them and percent-encoded query text. The state
// tells the owning request whether the map still matches its URL's query.
// A plain value; one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vorn/text/vorn_HashMap.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

class HttpQueryMap {
public:
    typedef std::vector<std::string> ValueList;
    typedef HashMap<std::string, ValueList, hash_ci, equal_ci> ParamMap;
    typedef ParamMap::iterator iterator;
    typedef ParamMap::const_iterator const_iterator;

    enum State {
        QUERY_MAP_UNINITIALIZED = -1,  // not filled from the query text yet
        QUERY_MAP_INITIALIZED = 0,     // matches the query text
        QUERY_MAP_DIRTY = 1,           // changed; to be written back before use
    };

    HttpQueryMap();

    iterator find(const std::string& name) { return m_params.find(name); }
    const_iterator find(const std::string& name) const { return m_params.find(name); }
    iterator begin() { return m_params.begin(); }
    iterator end() { return m_params.end(); }
    const_iterator begin() const { return m_params.begin(); }
    const_iterator end() const { return m_params.end(); }

    // The first value of `name`, or `def` when absent or without values.
    std::string get(const std::string& name, const std::string& def) const;
    std::string get(const std::string& name, const char* def) const {
        return get(name, std::string(def));
    }
    // Reads the first value into *value and returns true; false with *value
    // untouched when absent or without values. For bool, "false"/"no" and
    // "true"/"yes" (any case) count, any other text as a decimal int != 0.
    template <class T>
    bool get(const std::string& name, T* value) const {
        const std::string* v = first_value(name);
        if (v == nullptr) return false;
        *value = from_string<T>(*v);
        return true;
    }

    bool exists(const std::string& name) const { return m_params.find(name) != m_params.end(); }
    bool empty() const { return m_params.empty(); }

    // Replaces the name's values with the text of `value`; marks the map dirty.
    template <class T>
    HttpQueryMap& set(const std::string& name, const T& value) {
        set_value(name, vorn::to_string(value));
        return *this;
    }
    HttpQueryMap& set(const std::string& name, const std::string& value) {
        set_value(name, value);
        return *this;
    }
    HttpQueryMap& set(const std::string& name, const char* value) {
        set_value(name, value != nullptr ? std::string(value) : std::string());
        return *this;
    }
    // Removes the name and marks the map dirty when it was there.
    void erase(const std::string& name);
    // Removes every parameter; marks the map dirty.
    void clear();

    State state() const { return m_state; }
    void state(State s) { m_state = s; }

    // Appends the map to `query` as percent-encoded text in table order,
    // pairs joined by "&". With delim NUL every value forms its own pair;
    // otherwise the values of one name are joined by delim.
    void serialize(std::string& query, char delim) const;
    // Reads `size` bytes of query text (clearing the map first unless
    // `append`): names are decoded and lower-cased, values decoded and, with
    // a delim other than NUL, cut at every delim. The map then matches.
    void deserialize(const char* p, size_t size, char delim, bool append);

private:
    const std::string* first_value(const std::string& name) const;
    void set_value(const std::string& name, const std::string& value);

    ParamMap m_params;
    State m_state;
};

template <>
inline bool HttpQueryMap::get<bool>(const std::string& name, bool* value) const {
    const std::string* v = first_value(name);
    if (v == nullptr) return false;
    *value = to_bool_helper(v->c_str());
    return true;
}

// A text is copied whole, blanks included.
template <>
inline bool HttpQueryMap::get<std::string>(const std::string& name, std::string* value) const {
    const std::string* v = first_value(name);
    if (v == nullptr) return false;
    *value = *v;
    return true;
}

}  // namespace vorn
