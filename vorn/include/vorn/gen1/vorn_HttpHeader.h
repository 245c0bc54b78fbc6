// vorn_HttpHeader: the first-generation HTTP header block, a map from header
// name to value text plus the names in order of arrival. Names match exactly
// and case-sensitively ("Host" and "host" are two headers); iteration runs in
// byte order of the names. Base of the first-generation request and response.
// A plain value without locks: one thread at a time.
#pragma once

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vorn {

class HttpHeader {
public:
    typedef std::map<std::string, std::string> HeaderCollection;
    typedef std::vector<std::string> HeaderNames;
    typedef HeaderCollection::const_iterator const_iterator;

    // Stores the text of `value` as an output stream writes it; an existing
    // name keeps its place in the arrival order.
    template <class T>
    void set_header(const std::string& name, const T& value) {
        store(name, text_of(value));
    }

    // Joins the text of `value` to an existing value with ","; else as
    // set_header.
    template <class T>
    void append_header(const std::string& name, const T& value) {
        HeaderCollection::iterator it = m_headers.find(name);
        if (it == m_headers.end()) {
            store(name, text_of(value));
            return;
        }
        // The value may be this header's own text: only its length before
        // the comma is appended.
        const std::string& text = text_of(value);
        const size_t n = text.size();
        it->second.reserve(it->second.size() + 1 + n);
        it->second += ',';
        it->second.append(text, 0, n);
    }

    // False with `value` untouched when absent. When present: a text gets the
    // whole value; another type is read with an input stream (0 when the text
    // does not begin with a number, the type's limit when it overflows); true
    // either way.
    // The template serves an explicit get_header<std::string> as well.
    template <class T>
    bool get_header(const std::string& name, T& value) const {
        const_iterator it = m_headers.find(name);
        if (it == m_headers.end()) return false;
        if constexpr (std::is_same<T, std::string>::value) {
            value = it->second;
        } else {
            std::istringstream is(it->second);
            T v = T();
            is >> v;
            value = v;
        }
        return true;
    }
    bool get_header(const std::string& name, std::string& value) const {
        return get_header<std::string>(name, value);
    }

    bool has_header(const std::string& name) const {
        return m_headers.find(name) != m_headers.end();
    }

    // Removes the header and its name; absent names are ignored. The name may
    // be the stored one, which the removal frees: it is copied first.
    void erase_header(const std::string& stored_or_other) {
        const std::string name(stored_or_other);
        if (m_headers.erase(name) == 0) return;
        m_header_names.erase(std::remove(m_header_names.begin(), m_header_names.end(), name),
                             m_header_names.end());
    }

    void clear() {
        m_headers.clear();
        m_header_names.clear();
    }

    const_iterator begin() const { return m_headers.begin(); }
    const_iterator end() const { return m_headers.end(); }
    const HeaderNames& header_names() const { return m_header_names; }

protected:
    // The text an output stream writes for `value`; a text is taken as is.
    template <class T>
    static std::string text_of(const T& value) {
        std::ostringstream os;
        os << value;
        return os.str();
    }
    static const std::string& text_of(const std::string& value) { return value; }

private:
    void store(const std::string& name, const std::string& value) {
        std::pair<HeaderCollection::iterator, bool> r = m_headers.insert({name, value});
        if (r.second)
            m_header_names.push_back(name);
        else
            r.first->second = value;
    }

    HeaderCollection m_headers;
    HeaderNames m_header_names;
};

}  // namespace vorn
