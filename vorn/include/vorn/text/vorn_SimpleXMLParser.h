// vorn_SimpleXMLParser: a line-based scanner of small XML-like files that
// hands them out one element at a time.
//
// It builds no tree, pairs no tags, decodes no entities and checks no
// well-formedness: every tag (closing tags, comments and declarations
// included) comes out as an element named by its first word, with its
// attributes and the text after it up to the next "<"; the caller skips what
// it does not want. Lines of any length are read whole. A read error of the
// input is logged and reported by failed(), so a caller can refuse a file
// that was not read to its end.
// Threads: one thread at a time per parser; no lock, no global state.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

struct SimpleXMLElement {
    std::string name;  // the tag's first word, any leading "/" or "!" included
    std::string text;  // after the tag's ">" up to the next "<", lines joined
    std::vector<std::pair<std::string, std::string>> attributes;  // as written

    void clear();
    // The value of the first attribute named exactly `attr_name`, or null.
    const std::string* find_attribute(const char* attr_name) const;
    // Appends the name=value pairs found in `e` (values quoted with " or ',
    // or unquoted up to white space); stops at text without "=".
    void load_attributes(const char* e);
    void load_attributes(const char* begin, const char* end);
};

// "<name attr="value" ...>\n" followed by the text; nothing is escaped.
std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& element);

class SimpleXMLParser {
public:
    enum { LOOK_FOR_START_TAG = 1, LOOK_FOR_END_TAG = 2, LOOK_FOR_TEXT = 3, DONE_WITH_ELEMENT = 4 };

    SimpleXMLParser();
    ~SimpleXMLParser();
    SimpleXMLParser(const SimpleXMLParser&) = delete;
    SimpleXMLParser& operator=(const SimpleXMLParser&) = delete;

    // Each replaces any previous input; 0, or -1 when the input cannot be read.
    int open(const char* file_name);
    int open_string(const std::string& text);
    int open_c_str(const char* data, size_t size);

    // Fills `element` with the next element; false when there is none (also
    // before a successful open).
    bool get_next_element(SimpleXMLElement& element);

    // True when reading stopped on an input error instead of at the end.
    bool failed() const { return m_failed; }

private:
    int init();
    bool read_line();
    void finish_element(SimpleXMLElement& element);

    std::unique_ptr<std::istream> infile;
    std::string buff;     // the current line, without its newline
    std::string element;  // tag text between "<" and ">", may span lines
    int parse_state;
    size_t r_pos;  // where scanning of `buff` resumes; npos: read the next line
    bool m_failed;
};

}  // namespace vorn
