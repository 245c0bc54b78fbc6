// Container strings and hex byte text: the escaped-string writer, the pair
// and container readers, the unescaper and the hex byte reader. Stateless;
// the caller's streams belong to the calling thread. Input comes from
// outside: each reader takes one character at a time from the stream and
// only appends to the caller's strings or buffer.
#include "vorn/text/vorn_StreamUtils.h"

#include <cctype>
#include <sstream>

#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

std::ostream& escape_container_string(std::ostream& os, const std::string& val) {
    for (char ch : val) {
        if (detail::is_container_special(ch)) os.put('\\');
        os.put(ch);
    }
    return os;
}

std::string unescape_container_string(const std::string& src) {
    std::string out;
    out.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == '\\' && i + 1 < src.size()) ++i;
        out.push_back(src[i]);
    }
    return out;
}

namespace {

// Characters of a container string one at a time. A backslash and the
// character after it are never markup; both stay in the text, so the
// readers return members and items still escaped.
class EscapedReader {
public:
    explicit EscapedReader(std::istream& is) : m_is(is) {}

    bool next(char* ch, bool* markup) {
        if (!m_is.get(*ch)) return false;
        *markup = !m_escaped && *ch != '\\';
        m_escaped = !m_escaped && *ch == '\\';
        return true;
    }

private:
    std::istream& m_is;
    bool m_escaped = false;
};

}  // namespace

void parse_pair(std::istream& is, std::string* s1, std::string* s2) {
    long long level = 0;  // wide enough for any input a stream can hold
    std::string* target = nullptr;
    EscapedReader in(is);
    char ch;
    bool markup;
    while (in.next(&ch, &markup)) {
        bool text = true;
        if (!markup) {
            // escaped: text whatever it is
        } else if (ch == '(') {
            if (++level == 1) {
                target = s1;
                text = false;
            }
        } else if (ch == '|') {
            if (level == 1) {
                target = s2;
                text = false;
            }
        } else if (ch == ')') {
            if (--level == 0) return;
        }
        if (text && target != nullptr) target->push_back(ch);
    }
}

bool parse_exact_pair(const std::string& text, std::string* s1, std::string* s2) {
    std::istringstream is(text);  // before the outputs, which `text` may be
    s1->clear();
    s2->clear();
    EscapedReader in(is);
    enum { kBefore, kFirst, kSecond, kAfter } state = kBefore;
    char ch;
    bool markup;
    while (in.next(&ch, &markup)) {
        const bool space = std::isspace(static_cast<unsigned char>(ch)) != 0;
        switch (state) {
            case kBefore:
                if (markup && ch == '(')
                    state = kFirst;
                else if (!space)
                    return false;
                break;
            case kFirst:
            case kSecond:
                if (markup && (ch == '(' || (ch == '|' && state == kSecond))) return false;
                if (markup && ch == '|') {
                    state = kSecond;
                } else if (markup && ch == ')') {
                    if (state == kFirst) return false;
                    state = kAfter;
                } else {
                    (state == kFirst ? s1 : s2)->push_back(ch);
                }
                break;
            case kAfter:
                if (!space) return false;
                break;
        }
    }
    return state == kAfter;
}

void parse_vector(std::istream& is, std::vector<std::string>* dest) {
    long long level = 0;  // wide enough for any input a stream can hold
    std::string item;
    bool in_item = false;
    EscapedReader in(is);
    char ch;
    bool markup;
    while (in.next(&ch, &markup)) {
        bool text = true;
        if (!markup) {
            // escaped: text whatever it is
        } else if (ch == '[') {
            if (level++ == 0) text = false;
        } else if (ch == ']') {
            if (level-- == 1) return;
        } else if (ch == '{') {
            if (level == 1) {
                in_item = true;
                text = false;
            }
        } else if (ch == '}') {
            if (level == 1) {
                dest->push_back(item);
                item.clear();
                in_item = false;
                text = false;
            }
        }
        if (text && in_item) item.push_back(ch);
    }
}

namespace {

int hex_value(char ch) { return g_private_hex_translate_buffer[static_cast<unsigned char>(ch)]; }

// One byte from "4a", "0x7" or "0x4A"; false for any other token.
bool hex_token_byte(const std::string& tok, unsigned char* out) {
    size_t digits = 0;
    if (tok.size() == 2) {
        digits = 0;
    } else if ((tok.size() == 3 || tok.size() == 4) && tok[0] == '0' &&
               (tok[1] == 'x' || tok[1] == 'X')) {
        digits = 2;
    } else {
        return false;
    }
    int value = 0;
    for (size_t i = digits; i < tok.size(); ++i) {
        int v = hex_value(tok[i]);
        if (v < 0) return false;
        value = value * 16 + v;
    }
    *out = static_cast<unsigned char>(value);
    return true;
}

void trim_ws(std::string* s) {
    size_t b = 0;
    size_t e = s->size();
    while (b < e && std::isspace(static_cast<unsigned char>((*s)[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>((*s)[e - 1]))) --e;
    *s = s->substr(b, e - b);
}

}  // namespace

std::istream& operator>>(std::istream& is, DynBuffer& db) {
    std::string line;
    bool first = true;
    while (std::getline(is, line)) {
        trim_ws(&line);
        if (line.empty()) {
            if (first) {
                first = false;
                continue;  // a leading empty line is skipped
            }
            break;
        }
        first = false;
        std::istringstream tokens(line);
        std::string tok;
        while (tokens >> tok) {
            unsigned char byte;
            if (hex_token_byte(tok, &byte)) db.append(&byte, 1);
        }
    }
    return is;
}

}  // namespace vorn
