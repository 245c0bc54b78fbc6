// vorn_UrlCoding: percent-encoding of URL parts and the splitting of URLs,
// URIs, paths and query strings. Stateless and reentrant; reads only the text
// it is given (never past its terminator or end) and writes only the caller's
// strings.
#pragma once

#include <cstddef>
#include <string>

namespace vorn {

// True when a byte of `url` is outside the unreserved set (letters, digits
// and ! ( ) * - . _ ` ~).
bool url_needs_escape(const std::string& url);
// Replaces every byte outside the unreserved set with '%' and two upper-case
// hex digits; returns `url`.
std::string& escape_url(std::string& url);

// In place: '+' becomes a blank, '%' and the two characters after it become
// one byte (not validated: a non-hex digit counts as -1); a '%' with fewer
// than two characters after it stays. Returns the new length.
size_t unescape_url(std::string& str);
// The same, folding every resulting character but the blanks from '+' to
// lower case (`to_lower`) or upper case.
size_t unescape_url(std::string& str, bool to_lower);
// The same on a terminated text, which is shortened and re-terminated.
size_t unescape_url(char* str);

// Splitting. Each output is optional (null: not wanted); an output that gets
// no value is cleared. The protocol, the authority's parts (host and port,
// user, password) and the fragment are unescaped; path and query stay raw.
// split_uri keeps query and fragment in the path.
void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query, std::string* fragment);
void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path);

// One segment of a path: `dest` gets the unescaped text up to the next '/'
// or the end; returns the position after that '/' (or the terminator), or
// null when `ptr` is at the terminator.
const char* parse_path_variable(const char* ptr, std::string* dest);

// One variable of the query text [start, end): name and value ranges, raw.
// Returns where the next variable starts, or null when none is left.
const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                 const char** name_end, const char** val_beg, const char** val_end);

}  // namespace vorn
