// vorn_SimpleXMLParser: the line-based element scanner and its element type.
// Owns its input stream (a file, or a copy of text given in memory) and the
// current line; touches nothing else. Lines are read whole, so a long line is
// never cut or taken for the end of the input.
#include "vorn/text/vorn_SimpleXMLParser.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/text/internal/vorn_PointsInto.h"

namespace vorn {

namespace {

// The cast matters: std::isspace is undefined for negative values, which a plain char holding a
// byte above 0x7F can give.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* skip_space(const char* p, const char* end) {
    while (p < end && is_space(*p)) ++p;
    return p;
}

const char* find_space(const char* p, const char* end) {
    while (p < end && !is_space(*p)) ++p;
    return p;
}

}  // namespace

void SimpleXMLElement::clear() {
    name.clear();
    text.clear();
    attributes.clear();
}

// Compares names exactly, case included, and returns the first match; load_attributes keeps
// duplicates, so a later one with the same name stays hidden here. The pointer leads into the
// attribute list and is good only until that list changes.
const std::string* SimpleXMLElement::find_attribute(const char* attr_name) const {
    for (const auto& a : attributes)
        if (a.first == attr_name) return &a.second;
    return nullptr;
}

void SimpleXMLElement::load_attributes(const char* e) { load_attributes(e, e + std::strlen(e)); }

void SimpleXMLElement::load_attributes(const char* p, const char* end) {
    // Text held in one of our attributes moves when the list grows.
    for (const auto& a : attributes) {
        // The remaining text is copied before the list is touched, because emplace_back may
        // reallocate and clear the ground under p. The second call reads from the local copy, so
        // it takes the normal path.
        if (p < end && (detail::points_into(a.first, p) || detail::points_into(a.second, p))) {
            const std::string copy(p, end);
            load_attributes(copy.data(), copy.data() + copy.size());
            return;
        }
    }
    while (p < end) {
        p = skip_space(p, end);
        const char* eq = static_cast<const char*>(std::memchr(p, '=', end - p));
        // Text without a further '=' is dropped, which is how the lone slash in <a x="1" />
        // disappears. It also ends the loop when only white space was left.
        if (eq == nullptr) return;
        const char* name_end = eq;
        while (name_end > p && is_space(name_end[-1])) --name_end;
        // The name is everything up to the '=' less the white space on both sides, so spaces
        // inside it are kept.
        std::string attr_name(p, name_end);

        const char* v = skip_space(eq + 1, end);
        const char* v_end;
        // A quoted value may hold spaces and '=' and ends at the same kind of quote that opened
        // it. Without a closing quote it takes the rest of the text. An unquoted value ends at the
        // next white space and may be empty.
        if (v < end && (*v == '"' || *v == '\'')) {
            const char quote = *v++;
            const char* close = static_cast<const char*>(std::memchr(v, quote, end - v));
            v_end = close != nullptr ? close : end;
            p = close != nullptr ? close + 1 : end;
        } else {
            v_end = find_space(v, end);
            p = v_end;
        }
        attributes.emplace_back(std::move(attr_name), std::string(v, v_end));
    }
}

// Values and text are written as stored, with no escaping and no closing tag.
std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& element) {
    os << '<' << element.name;
    for (const auto& a : element.attributes) os << ' ' << a.first << "=\"" << a.second << '"';
    return os << ">\n" << element.text;
}

SimpleXMLParser::SimpleXMLParser() : parse_state(0), r_pos(std::string::npos), m_failed(false) {}

SimpleXMLParser::~SimpleXMLParser() {}

int SimpleXMLParser::open(const char* file_name) {
    infile.reset(new std::ifstream(file_name, std::ios::in | std::ios::binary));
    return init();
}

// The stream holds its own copy, so the caller's text may change or go away while elements are
// being read.
int SimpleXMLParser::open_string(const std::string& text) {
    infile.reset(new std::istringstream(text));
    return init();
}

int SimpleXMLParser::open_c_str(const char* data, size_t size) {
    infile.reset(new std::istringstream(std::string(data, size)));
    return init();
}

// Each open function replaces the stream first and then comes here, so leftovers of an earlier
// input cannot leak into the new one. On -1 the reset is not reached.
int SimpleXMLParser::init() {
    if (!infile || infile->fail()) return -1;
    element.clear();
    buff.clear();
    parse_state = LOOK_FOR_START_TAG;
    r_pos = std::string::npos;
    m_failed = false;
    return 0;
}

// Next line that is not empty and does not start with "#"; false at the end
// of the input or on a read error (logged, and failed() then reports it).
bool SimpleXMLParser::read_line() {
    for (;;) {
        if (!std::getline(*infile, buff)) {
            if (infile->bad()) {
                m_failed = true;
                VORN_ERROR("SimpleXMLParser: read error, the input is incomplete");
            }
            return false;
        }
        // The test applies in every state, so '#' lines inside a tag or its text vanish too. The
        // stream is binary: an otherwise blank line ending in CR LF still holds the CR and is not
        // empty.
        if (!buff.empty() && buff[0] != '#') return true;
    }
}

// At this point element holds the raw characters between '<' and '>'. For a x="1" the name becomes
// a and the rest goes to load_attributes. The buffer must be emptied afterwards, since the next
// tag is appended to it.
void SimpleXMLParser::finish_element(SimpleXMLElement& out) {
    const char* p = skip_space(element.data(), element.data() + element.size());
    const char* end = element.data() + element.size();
    const char* name_end = find_space(p, end);
    out.name.assign(p, name_end);
    out.load_attributes(name_end, end);
    element.clear();
}

// Closing tags count as elements of their own: <a x="1">hi</a> gives first a with text hi, then /a
// with whatever text follows it. The caller loops until false and can then ask failed() whether
// the input broke off.
bool SimpleXMLParser::get_next_element(SimpleXMLElement& out) {
    out.clear();
    // Any other state on entry means there is nothing more to give, for example after the input
    // ended inside a tag or the last element was handed out.
    if (parse_state != LOOK_FOR_START_TAG) return false;
    for (;;) {
        if (parse_state == DONE_WITH_ELEMENT) {
            finish_element(out);
            parse_state = LOOK_FOR_START_TAG;
            return true;
        }
        // Both conditions mean the line is used up: npos after a search that found nothing, or a
        // position just past a '>' that was the last character.
        if (r_pos == std::string::npos || r_pos >= buff.size()) {
            if (!read_line()) {
                if (parse_state != LOOK_FOR_TEXT) return false;
                // The last element's text ran to the end: returned once, and
                // the state stays so that later calls find nothing.
                finish_element(out);
                return true;
            }
            r_pos = 0;
        }
        size_t found;
        switch (parse_state) {
            case LOOK_FOR_START_TAG:
                found = buff.find('<', r_pos);
                if (found == std::string::npos) {
                    r_pos = std::string::npos;
                } else {
                    r_pos = found + 1;
                    parse_state = LOOK_FOR_END_TAG;
                }
                break;
            case LOOK_FOR_END_TAG:
                found = buff.find('>', r_pos);
                if (found == std::string::npos) {
                    // The tag goes on in the next line. Pieces are joined without the line break,
                    // which std::getline has removed.
                    element.append(buff, r_pos, std::string::npos);
                    r_pos = std::string::npos;
                } else {
                    element.append(buff, r_pos, found - r_pos);
                    r_pos = found + 1;
                    parse_state = LOOK_FOR_TEXT;
                }
                break;
            case LOOK_FOR_TEXT:
                found = buff.find('<', r_pos);
                if (found == std::string::npos) {
                    out.text.append(buff, r_pos, std::string::npos);
                    r_pos = std::string::npos;
                } else {
                    out.text.append(buff, r_pos, found - r_pos);
                    // Stays on the '<' instead of stepping over it, so that the next call finds it
                    // again as the start of the following element.
                    r_pos = found;
                    parse_state = DONE_WITH_ELEMENT;
                }
                break;
            default:
                return false;
        }
    }
}

}  // namespace vorn
