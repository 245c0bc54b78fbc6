// Container strings: writes strings (with backslash escapes), pairs and
// containers as one line of text that reads back, and reads pairs and
// containers from such text; also reads hex byte text into a DynBuffer.
// Stateless; the caller's streams and buffers belong to the calling thread.
// The readers take text from outside: they only ever append to the caller's
// strings and buffer and never index beyond what they read.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

class DynBuffer;

namespace detail {
// The characters a container string escapes with a backslash.
inline bool is_container_special(char ch) {
    switch (ch) {
        case '(':
        case ')':
        case '[':
        case '\\':
        case ']':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}
}  // namespace detail

// Writes val with a backslash before each of ( ) [ \ ] { | }.
std::ostream& escape_container_string(std::ostream& os, const std::string& val);
// Copies src, dropping each backslash that has a character after it.
std::string unescape_container_string(const std::string& src);

// Reads "(first|second)", appending the members (still escaped) to *s1 and
// *s2.
void parse_pair(std::istream& is, std::string* s1, std::string* s2);
// Reads `text` as exactly "(first|second)", white space allowed around it:
// no unescaped ( ) | inside either member, nothing else after the closing
// parenthesis. On true *s1 and *s2 hold the members (still escaped); on
// false their content is unspecified.
bool parse_exact_pair(const std::string& text, std::string* s1, std::string* s2);
// Reads "[ {item}, {item} ]", appending each item (still escaped) to *dest.
void parse_vector(std::istream& is, std::vector<std::string>* dest);

// Reads lines of hex byte tokens ("4a", "0x7", "0x4A") up to an empty line
// and appends the bytes to db.
std::istream& operator>>(std::istream& is, DynBuffer& db);

// ---- writers --------------------------------------------------------------

namespace detail {
template <typename T>
struct is_std_pair : std::false_type {};
template <typename A, typename B>
struct is_std_pair<std::pair<A, B>> : std::true_type {};
}  // namespace detail

// A text escaped, a pair as "(first|second)" with each member in this form,
// any other value as the stream writes it. One template that chooses by the
// value's type, so that a call spelled with its template arguments writes
// what the deduced call writes.
template <typename CharT, typename T>
std::basic_ostream<CharT>& to_escaped_string(std::basic_ostream<CharT>& os, const T& val) {
    if constexpr (std::is_same_v<T, std::string>) {
        if constexpr (std::is_same_v<CharT, char>) {
            return escape_container_string(os, val);
        } else {
            // Same escapes on a wide stream, each byte widened.
            for (char ch : val) {
                if (detail::is_container_special(ch)) os.put(os.widen('\\'));
                os.put(os.widen(ch));
            }
            return os;
        }
    } else if constexpr (detail::is_std_pair<T>::value) {
        os.put(os.widen('('));
        to_escaped_string(os, val.first);
        os.put(os.widen('|'));
        to_escaped_string(os, val.second);
        os.put(os.widen(')'));
        return os;
    } else {
        return os << val;
    }
}

// "[ {a}, {b} ]", each element in its escaped form; "[  ]" when empty.
template <typename CharT, typename Container>
std::basic_ostream<CharT>& print_container(std::basic_ostream<CharT>& os, const Container& c) {
    os << "[ ";
    bool first = true;
    for (const auto& item : c) {
        os << (first ? "{" : ", {");
        first = false;
        to_escaped_string(os, item);
        os << "}";
    }
    os << " ]";
    return os;
}

}  // namespace vorn
