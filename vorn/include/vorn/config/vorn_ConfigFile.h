// vorn_ConfigFile: the framework's parameter set. Named parameters, each an
// ordered list of text values, read from a line-oriented text format (a
// stream, a local file or an "http:" URL), merged, expanded (%NAME% against
// other parameters and the environment), written back and printed. Values
// are stored as text and converted on access.
//
// Text format: `name = "v1", "v2"`; a line without "=" continues the last
// parameter; "//" outside quotes starts a comment, "#" in the first column
// makes the line one; there is no escape inside quotes. Problems in the
// text are WARN lines naming the source and line; parsing goes on.
//
// Reading and expansion are bounded (Limits, a setting of each set): a line
// or a source past its bound is refused whole (27, ERROR, set unchanged), a
// parameter whose expansion would pass the expansion budget or nest too
// deep keeps its values as read (ERROR naming it). Running out of memory
// fails the read (12) instead of throwing.
//
// Secret keys ("USERS" and any the program adds) are masked wherever the
// set is printed: "(alice|***)" for container pairs, "***" otherwise.
//
// No lock: reading, writing, merging and expansion must not run with any
// other use of the same object; concurrent const use of an unchanging object
// is safe. The "http:" source blocks the calling thread (10 s inactivity,
// the whole exchange within Limits::http_deadline_sec: 110 past it).
#pragma once

#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/text/vorn_StreamUtils.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

class ConfigFile {
public:
    typedef std::map<std::string, std::vector<std::string>> ParamMap;

    // Bounds on reading and expansion; copied with the set.
    struct Limits {
        size_t max_line_bytes = size_t(1) << 20;       // one line, without its line feed
        size_t max_source_bytes = size_t(16) << 20;    // one file, stream or "http:" body
        size_t max_expansion_bytes = size_t(4) << 20;  // what one expansion run may add
        size_t max_expansion_depth = 64;               // references followed within one another
        unsigned http_deadline_sec = 60;               // a whole "http:" exchange (0: none)
    };

    ConfigFile();

    // Reads a plain path, "file:" URI or "http:" URL. Without `append` the
    // read replaces the set, with it the read merges into it; either happens
    // only once the whole source has been read (for "http:" a complete 200
    // answer): any failure leaves the set unchanged. With `expand`,
    // expand_variables runs after a successful read.
    // Result: 0; errno (-1 when 0) for a file that cannot be opened (silent);
    // 22 for an unsupported scheme (ERROR) or "reg:" (silent); 27 for a line
    // or a source past its bound and 12 when memory runs out (ERROR both);
    // the HTTP client's error or the HTTP status otherwise.
    int read(const std::string& uri, bool append, bool expand);
    int read(const char* uri, bool append, bool expand);
    // Parses the stream, named "stream" in messages: 0, or 27 or 12 as above.
    int read(std::istream& is, bool append, bool expand);

    const Limits& limits() const { return m_limits; }
    ConfigFile& limits(const Limits& limits) {
        m_limits = limits;
        return *this;
    }

    // One line per parameter in first-seen order: `name = "v1", "v2"`.
    // Refuses (22, ERROR naming the parameter, nothing written) a set whose
    // names hold a double quote, CR or LF or whose values hold a double
    // quote or LF: they would not read back. errno (-1 when 0) when the file
    // cannot be opened, and when a write or the close fails (ERROR "Unable
    // to write", for example a full disk: the lines before may be there).
    int write(const std::string& file_name, bool append) const;

    void expand_variables();

    bool exists(const std::string& name) const { return params.count(name) != 0; }
    bool empty() const { return params.empty(); }
    std::vector<std::string>::const_iterator keys_begin() const { return m_param_names.begin(); }
    std::vector<std::string>::const_iterator keys_end() const { return m_param_names.end(); }
    void clear();
    // Every value of the parameter, or null when the name is absent.
    const std::vector<std::string>* values(const std::string& name) const {
        ParamMap::const_iterator it = params.find(name);
        return it == params.end() ? nullptr : &it->second;
    }

    // Merges `other` in its first-seen order; its values replace ours for
    // names both have (WARN "Duplicate paramater name"). Secret keys merge too.
    ConfigFile& append(const ConfigFile& other, bool expand);

    // Secret keys: their values are masked when printed.
    ConfigFile& add_secret_key(const std::string& name);
    bool is_secret_key(const std::string& name) const { return m_secret_keys.count(name) != 0; }
    // The value as it may be shown for `name`: masked when the name is secret.
    std::string printable_value(const std::string& name, const std::string& value) const;
    // "(key|***)" for a container pair, "***" for anything else.
    static std::string mask_value(const std::string& value);

    // First value converted to T (std::string copied, numbers through
    // from_string); false when the name is absent or has no values.
    template <typename T>
    bool get(const std::string& name, T* value) const {
        ParamMap::const_iterator it = params.find(name);
        if (it == params.end() || it->second.empty()) return false;
        if constexpr (std::is_same<T, std::string>::value)
            *value = it->second.front();
        else
            *value = from_string<T>(it->second.front());
        return true;
    }
    template <typename T>
    T get(const std::string& name, const T& default_value) const {
        T value = default_value;
        get(name, &value);
        return value;
    }

    template <typename T>
    ConfigFile& set(const std::string& name, const T& value) {
        // Converted first: the value may be one of the values replaced.
        std::string text = to_string(value);
        std::vector<std::string>& values = entry(name);
        values.clear();
        values.push_back(std::move(text));
        return *this;
    }
    template <typename T>
    ConfigFile& set_all(const std::string& name, const T& container) {
        std::vector<std::string> copy(std::begin(container), std::end(container));
        entry(name).swap(copy);
        return *this;
    }

    // Fills a hash map (string to string, or string to a set of strings) from
    // values of the form "(key|second)"; the first pair with a key wins.
    // Without `append` the destination is emptied first. False when the name
    // is absent.
    template <typename T>
    bool get_all(const std::string& name, T* dest, bool append) const {
        if (!append) dest->clear();
        ParamMap::const_iterator it = params.find(name);
        if (it == params.end()) return false;
        for (const std::string& value : it->second) {
            std::string first, second;
            std::istringstream is(value);
            parse_pair(is, &first, &second);
            std::string key = trim_ws(unescape_container_string(first));
            if (dest->count(key) != 0) continue;
            if constexpr (std::is_same<typename T::mapped_type, std::string>::value) {
                (*dest)[key] = trim_ws(unescape_container_string(second));
            } else {
                std::vector<std::string> list;
                std::istringstream ls(second);
                parse_vector(ls, &list);
                typename T::mapped_type& set = (*dest)[key];
                for (const std::string& element : list)
                    set.insert(unescape_container_string(element));
            }
        }
        return true;
    }

    friend std::ostream& operator<<(std::ostream& os, const ConfigFile& config);

private:
    struct Expansion;

    // Parses the whole stream into a copy of the set (an empty one without
    // `append`) and takes the copy only when the stream was read to its end.
    int read_stream(std::istream& is, const std::string& source, bool append);
    // Parses the stream into this set (the text format's rules).
    int parse_lines(std::istream& is, const std::string& source);
    // The read forms' common end: expansion, and std::bad_alloc as 12.
    template <typename Read>
    int guarded_read(const std::string& source, bool expand, Read read);
    int read_file(const std::string& file_name, bool append);
    int read_http(const std::string& url, bool append);
    int read_registry(const std::string& path, bool append);
    // The parameter's values, entering a new name in first-seen order.
    std::vector<std::string>& entry(const std::string& name);
    std::string expand_name(const std::string& name, Expansion& run);
    // White space (C locale isspace) removed at both ends.
    static std::string trim_ws(const std::string& text);

    ParamMap params;
    std::vector<std::string> m_param_names;
    std::set<std::string> m_secret_keys;
    Limits m_limits;
};

// "ConfigFile:" then "  name = v1,v2" per parameter, secret values masked.
std::ostream& operator<<(std::ostream& os, const ConfigFile& config);

}  // namespace vorn
