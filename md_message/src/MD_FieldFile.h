// MD_FieldFile: reads a field-dictionary file into memory for the loaders,
// refusing what is not a regular file, and readies XML text for the parser
// (its own newline handling, a bound on element nesting checked before the
// recursive parser runs). Private to the dictionary loader and, in the
// toolkit library, the ticket verifier's key reader; no state, any thread;
// touches nothing but the file it reads.
#pragma once

#include <cstddef>
#include <string>

namespace MD {

// The whole content of the regular file `path`; false when it cannot be
// opened or read, or is not a regular file (a directory, a FIFO, a device).
bool read_regular_file(const std::string& path, std::string& content);

// Deepest element nesting accepted in an XML dictionary file; the format
// itself needs four levels.
inline constexpr std::size_t kMaxXmlNesting = 64;

// Prepares `text` as the XML parser reads a file (up to the first zero byte,
// CR LF and lone CR as LF) and checks, with the parser's own tokenising, that
// no element nests deeper than `max_depth`: the parser recurses once per
// level. False refuses the text as a malformed document. On true, parse
// `text.c_str()`: the text carries zero bytes beyond its end as a guard.
bool prepare_xml_text(std::string& text, std::size_t max_depth = kMaxXmlNesting);

// The same check for a text parsed with its line ends as they are: `text` is
// cut at its first zero byte and padded, and its nesting is checked on those
// very bytes (a CR LF is two bytes to the parser's steps, so a copy with LF
// line ends could be read otherwise). On true, parse `text.c_str()`.
bool check_xml_text(std::string& text, std::size_t max_depth);

}  // namespace MD
