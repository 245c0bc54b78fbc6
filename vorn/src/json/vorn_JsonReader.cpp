// vorn_JsonReader: the lexer and grammar checks of the pull parser, tokens
// split across refills, errors, scalar extraction and the stream and memory
// readers. Touches only the reader's own state and its input window.
#include "vorn/json/vorn_JsonReader.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

using T = JsonToken;

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline bool is_ws(char c) {
    // The cast keeps bytes above 127 positive: 0xE9 compares as 233, not as a negative number. The
    // pair of comparisons covers codes 9 to 13.
    unsigned u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r');
}

// Tests one byte and says nothing about order; lex_number uses it to find where a number's run of
// bytes stops.
inline bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

}  // namespace

JsonReader::JsonReader() { reset(); }

JsonReader::~JsonReader() {}

// Puts the reader back before its first token, which also lifts an error: parse refuses to work
// while m_token is an error token.
JsonReader& JsonReader::reset() {
    // An empty window with m_eos false makes the next next_token or peek_token call underflow
    // before looking at any byte.
    m_pp = nullptr;
    m_pe = nullptr;
    m_eos = false;
    // The bottom entry stands for the document itself. after_value recognises the top level by a
    // stack size of 1, so this entry has to stay beneath every container pushed later.
    m_allowed_tokens.assign(1, json_token_begin);
    m_token = JsonToken();
    m_line_number = 1;
    m_comments = false;
    return *this;
}

// A reader without a source ends at once. The end mark matters as much as the empty window:
// without it next_token would call underflow again and again.
void JsonReader::underflow() { set_buffer(nullptr, nullptr, true); }

JsonString JsonReader::error_description() const {
    JsonToken t = m_token;
    return t.string();
}

// Moves the grammar on once a value is complete, by rewriting the innermost state. In "[1" the 1
// turns the array's state into the after-element one, where the comma case or the closing bracket
// takes over. At stack size 1 the value was the whole document. A key does not come here;
// lex_string sets the colon state for it.
void JsonReader::after_value() {
    uint32_t& top = m_allowed_tokens.back();
    if (m_allowed_tokens.size() == 1)
        top = kJsonStateEnd;
    else if (top & json_token_object_item)
        top = kJsonStateAfterMember;
    else if (top & json_token_array_item)
        top = kJsonStateAfterElement;
}

// Turns m_token into the error token, with the message in m_tbuff and the token's view on the
// unread input from `at`. Returning `end` makes the caller count the rest of the window as
// consumed.
const char* JsonReader::parse_error(const JsonString& message, const char* at, const char* end) {
    size_t rest = static_cast<size_t>(end - at);
    std::ostringstream os;
    os << message << " - ...|";
    // Quotes at most 16 bytes of the input: with 40 left it shows 16, with 5 left it shows 5.
    if (rest != 0) os.write(at, static_cast<std::streamsize>(rest < 16 ? rest : 16));
    os << "|... at line: " << m_line_number;
    m_token.m_tbuff = os.str();
    m_token.assign(T::json_token_error, at, rest);
    m_token.m_integer = 0;
    m_token.m_uinteger = 0;
    m_token.m_decimal = 0.0;
    // With the end mark set, a later next_token goes to parse, which returns 0 for an error token,
    // and so reports false without another refill.
    m_eos = true;
    return end;
}

// The message is built as a temporary from m_tbuff before parse_error overwrites that buffer, so
// callers append the last piece of the token first.
const char* JsonReader::partial_eof(const char* end) {
    return parse_error("unexpected EOF/EOS partial token[" + m_token.m_tbuff + "]", end, end);
}

// Marks a token cut by the window's end. The text so far stays in m_tbuff, and `partial` tells the
// next parse call which lexer resumes; the token's own view covers just the piece from this
// window.
void JsonReader::continue_token(const char* data, size_t size, JsonToken::Type partial) {
    m_token.assign(T::json_token_continue, data, size);
    m_token.m_partial_token_type = partial;
    m_token.m_integer = 0;
    m_token.m_uinteger = 0;
    m_token.m_decimal = 0.0;
}

void JsonReader::eof_token(const char* end) {
    m_token.assign(T::json_token_eof, end, 0);
    m_token.m_integer = 0;
    m_token.m_uinteger = 0;
    m_token.m_decimal = 0.0;
}

// Decides what running out of bytes between tokens means. At the end of input it is a clean end if
// the document's value is complete, and an error otherwise, as for "[1". Before the end it asks
// for more input under the whitespace type, which has no text to resume.
void JsonReader::end_of_window(const char* end, bool eos) {
    m_token.m_tbuff.clear();
    if (eos) {
        if (m_allowed_tokens.back() == kJsonStateEnd)
            eof_token(end);
        else
            parse_error("unexpected EOF/EOS", end, end);
        return;
    }
    continue_token(end, 0, T::json_token_whitespace);
}

// Starts just past the opening quote, or at the start of a new window when `resume` is set. Pieces
// are gathered in m_tbuff still escaped and unescaped once, at the closing quote, so an escape
// sequence may be split across windows.
const char* JsonReader::lex_string(const char* p, const char* end, bool eos, bool resume) {
    JsonString& buf = m_token.m_tbuff;
    bool had_backslash = false;
    const char* start = p;
    if (resume) {
        size_t n = 0;
        while (n < buf.size() && buf[buf.size() - 1 - n] == '\\') ++n;
        // The flag is local and lost between calls, so it is found again from the kept text.
        had_backslash = buf.find('\\') != JsonString::npos;
        if ((n & 1) != 0 && p != end) ++p;  // the character the backslash escapes
    }
    for (;;) {
        while (p != end && *p != '"' && *p != '\\') ++p;
        if (p == end || *p == '"') break;
        had_backslash = true;
        if (++p == end) break;  // the escaped character lies in the next window
        ++p;
    }
    if (p == end) {
        // Appended before the end check, so that the error message can show the whole partial
        // text.
        buf.append(start, static_cast<size_t>(p - start));
        if (eos) return partial_eof(end);
        continue_token(start, static_cast<size_t>(p - start), T::json_token_string);
        return end;
    }
    const char* close = p;
    // Three ways to finish: escaped text is unescaped in m_tbuff, text split across windows is
    // joined there, and a plain string lying in one window is not copied. The last kind views the
    // window, so its data lasts no longer than the window's bytes.
    if (had_backslash) {
        buf.append(start, static_cast<size_t>(close - start));
        if (json_unescape_string(buf) != 0) return parse_error("unexpected backslash", start, end);
        m_token.assign(T::json_token_string, buf.data(), buf.size());
    } else if (!buf.empty()) {
        buf.append(start, static_cast<size_t>(close - start));
        m_token.assign(T::json_token_string, buf.data(), buf.size());
    } else {
        m_token.assign(T::json_token_string, start, static_cast<size_t>(close - start));
    }
    // The same lexer serves keys and values; the grammar state decides. In key position the
    // token's type is changed and a colon must come next.
    uint32_t& top = m_allowed_tokens.back();
    if (top & T::json_token_object_key) {
        m_token.m_type = T::json_token_object_key;
        top = kJsonStateColon;
    } else {
        after_value();
    }
    return close + 1;
}

// Gathers the number in m_tbuff, where parse has already put a leading sign. `decimal` carries
// over from an earlier window: "1." followed by "5" resumes as a decimal though the second piece
// has no point.
const char* JsonReader::lex_number(const char* p, const char* end, bool eos, bool decimal) {
    JsonString& buf = m_token.m_tbuff;
    const char* start = p;
    while (p != end && is_number_char(*p)) {
        if (*p == '.' || *p == 'e' || *p == 'E') decimal = true;
        ++p;
    }
    buf.append(start, static_cast<size_t>(p - start));
    // A run touching the window's end may go on: "12" and then "3," must give 123. The number is
    // complete at a foreign byte or at the end of input.
    if (p == end && !eos) {
        continue_token(start, static_cast<size_t>(p - start),
                       decimal ? T::json_token_decimal : T::json_token_integer);
        return end;
    }
    m_token.m_uinteger = 0;
    if (decimal) {
        // strtod needs the terminating NUL that c_str supplies, one reason the digits are copied
        // out of the window. The integer field gets the same value clamped to the int64 range.
        m_token.m_decimal = std::strtod(buf.c_str(), nullptr);
        m_token.m_integer = json_saturate_int64(m_token.m_decimal);
        m_token.assign(T::json_token_decimal, buf.data(), buf.size());
    } else {
        // Reads the digits as signed, then a positive value as unsigned too. If the two agree, as
        // for 42, the token is an integer and m_uinteger stays 0. If they differ, the value does
        // not fit the signed type and the token becomes json_token_uinteger, with m_integer 0.
        int64_t v = fast_atoi64(buf.data(), buf.size());
        uint64_t u = 0;
        if (v > 0) {
            // The unsigned conversion is given the digits without a leading plus.
            size_t skip = (!buf.empty() && buf[0] == '+') ? 1 : 0;
            u = fast_atoui64(buf.data() + skip, buf.size() - skip);
        }
        if (v > 0 && u != static_cast<uint64_t>(v)) {
            m_token.m_integer = 0;
            m_token.m_uinteger = u;
            m_token.m_decimal = static_cast<double>(u);
            m_token.assign(T::json_token_uinteger, buf.data(), buf.size());
        } else {
            m_token.m_integer = v;
            m_token.m_decimal = static_cast<double>(v);
            m_token.assign(T::json_token_integer, buf.data(), buf.size());
        }
    }
    // `p` stays on the byte that ended the number, such as a comma, for the next parse call to
    // judge.
    after_value();
    return p;
}

// Matches null, true or false without regard to case, across windows if need be. With "tr" kept
// from the last window, two bytes are missing and "ue" completes the word. Spelling is compared
// once the full length is there.
const char* JsonReader::lex_literal(const char* word, JsonToken::Type kind, const char* p,
                                    const char* end, bool eos) {
    JsonString& buf = m_token.m_tbuff;
    size_t len = std::strlen(word);
    // Keeps the unsigned subtraction below from wrapping round and ensures that at least one byte
    // is still wanted.
    if (buf.size() >= len) return parse_error("invariant violated parsing null|true|false", p, end);
    size_t missing = len - buf.size();
    size_t avail = static_cast<size_t>(end - p);
    if (avail < missing) {
        buf.append(p, avail);
        if (eos) return partial_eof(end);
        continue_token(p, avail, kind);
        return end;
    }
    buf.append(p, missing);
    if (strncasecmp(buf.c_str(), word, len) != 0)
        return parse_error("parse error null|true|false", p, end);
    m_token.assign(kind, buf.data(), buf.size());
    // Looks at `word`, which is lower case, rather than at the input, so TRUE also yields 1. null
    // and false yield 0.
    bool is_true = word[0] == 't';
    m_token.m_integer = is_true ? 1 : 0;
    m_token.m_decimal = is_true ? 1.0 : 0.0;
    after_value();
    return p + missing;
}

// Starts at the opening slash and stores each byte in m_tbuff. The kept text is the entire state,
// so a comment may be cut at any byte and resumed by calling this again.
const char* JsonReader::lex_comment(const char* p, const char* end, bool eos) {
    JsonString& buf = m_token.m_tbuff;
    while (p != end) {
        char c = *p++;
        size_t n = buf.size();
        buf.push_back(c);
        if (n == 1) {
            if (c != '*' && c != '/') return parse_error("parsing comment", p - 1, end);
            continue;
        }
        if (n < 2) continue;
        // A block comment's "*/" needs a "*" after the opening "/*".
        bool ends = buf[1] == '*' ? (c == '/' && n >= 3 && buf[n - 1] == '*') : c == '\n';
        if (ends) {
            m_token.assign(T::json_token_comment, buf.data(), buf.size());
            return p;
        }
    }
    if (eos) return partial_eof(end);
    continue_token(end, 0, T::json_token_comment);
    return end;
}

// Produces at most one token in m_token and returns how many bytes from `begin` it used. It first
// finishes a token cut by the previous window, then passes over blanks, commas, colons and
// unreported comments until something must be returned.
size_t JsonReader::parse(const char* begin, const char* end, bool eos) {
    // An error is final: nothing more is consumed until reset.
    if (m_token.m_type == T::json_token_error) return 0;
    const char* p = begin;
    auto used = [&]() { return static_cast<size_t>(p - begin); };

    if (m_token.m_type == T::json_token_continue) {
        switch (m_token.m_partial_token_type) {
            case T::json_token_whitespace:
                break;
            case T::json_token_comment:
                p = lex_comment(p, end, eos);
                // Returns if the comment is still unfinished, is malformed or was asked for
                // through m_comments. Otherwise it is dropped and the main loop looks for the next
                // token.
                if (m_token.m_type != T::json_token_comment || m_comments) return used();
                break;
            case T::json_token_null:
                p = lex_literal("null", T::json_token_null, p, end, eos);
                return used();
            case T::json_token_bool:
                if (m_token.m_tbuff.empty()) {
                    p = parse_error("bool continue", p, end);
                } else {
                    // The first letter, kept from the earlier window, tells which of the two words
                    // to resume.
                    bool t = m_token.m_tbuff[0] == 't' || m_token.m_tbuff[0] == 'T';
                    p = lex_literal(t ? "true" : "false", T::json_token_bool, p, end, eos);
                }
                return used();
            case T::json_token_integer:
            case T::json_token_uinteger:
            case T::json_token_decimal:
                p = lex_number(p, end, eos, m_token.m_partial_token_type == T::json_token_decimal);
                return used();
            case T::json_token_string:
                if (!(m_allowed_tokens.back() & json_token_any_string))
                    p = parse_error("unexpected quote", p, end);
                else
                    p = lex_string(p, end, eos, true);
                return used();
            default:
                break;
        }
    }

    for (;;) {
        // The lexers expect an empty buffer for a fresh token; lex_string would take leftovers for
        // an earlier piece. This also ends the life of a previous token's text that lay in this
        // buffer.
        m_token.m_tbuff.clear();
        while (p != end && is_ws(*p)) {
            if (*p == '\n') ++m_line_number;
            ++p;
        }
        if (p == end) {
            end_of_window(end, eos);
            return used();
        }
        // Cleared so that a string or bracket does not carry the numbers of the token before it.
        m_token.m_integer = 0;
        m_token.m_uinteger = 0;
        m_token.m_decimal = 0.0;
        // Refers into the state stack, so it must not be used after the push_back or pop_back
        // further down.
        uint32_t& top = m_allowed_tokens.back();
        char c = *p;
        switch (c) {
            case '"':
                if (!(top & json_token_any_string))
                    p = parse_error("unexpected quote", p, end);
                else
                    p = lex_string(p + 1, end, eos, false);
                return used();
            case '+':
            case '-':
                if (!(top & json_token_any_number)) {
                    p = parse_error("unexpected plus/minus", p, end);
                } else {
                    // Stored before the digits are read, so the sign survives a window that ends
                    // right after it.
                    m_token.m_tbuff.push_back(c);
                    p = lex_number(p + 1, end, eos, false);
                }
                return used();
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (!(top & json_token_any_number))
                    p = parse_error("unexpected digits", p, end);
                else
                    p = lex_number(p, end, eos, false);
                return used();
            case ',':
                if (!(top & T::json_token_comma)) {
                    p = parse_error("unexpected comma", p, end);
                    return used();
                }
                // The closing-brace bit tells an object from an array. After the comma in {"a":1,
                // the state becomes the key-only one; in an array it asks for another value.
                top = (top & T::json_token_object_end) ? kJsonStateKeyOnly : json_token_array_val;
                ++p;
                continue;
            case ':':
                // Compares the whole state instead of testing a bit: a colon fits just the state
                // that lex_string leaves after a key.
                if (top != kJsonStateColon) {
                    p = parse_error("unexpected colon", p, end);
                    return used();
                }
                top = json_token_object_val;
                ++p;
                continue;
            case 'f':
            case 'F':
            case 'n':
            case 'N':
            case 't':
            case 'T': {
                // Token types double as bits of the grammar mask, so `kind` both checks that the
                // word is allowed here and names the resulting token.
                bool is_null = c == 'n' || c == 'N';
                T::Type kind = is_null ? T::json_token_null : T::json_token_bool;
                if (!(top & static_cast<uint32_t>(kind)))
                    p = parse_error("unexpected token", p, end);
                else
                    p = lex_literal(is_null                  ? "null"
                                    : (c == 'f' || c == 'F') ? "false"
                                                             : "true",
                                    kind, p, end, eos);
                return used();
            }
            case '[':
            case '{': {
                bool array = c == '[';
                uint32_t bit = array ? T::json_token_array_begin : T::json_token_object_begin;
                if (!(top & bit)) {
                    p = parse_error(array ? "unexpected array start" : "unexpected obj start", p,
                                    end);
                } else if (m_allowed_tokens.size() > kJsonMaxDepth) {
                    // The stack size includes the document's own entry, so 512 open containers
                    // make 513 entries and the next opening bracket is refused.
                    p = parse_error("nesting deeper than 512 levels", p, end);
                } else {
                    // The parent's state stays unchanged underneath until the container closes.
                    m_allowed_tokens.push_back(array ? kJsonStateArrayOpen : kJsonStateObjectOpen);
                    m_token.assign(array ? T::json_token_array_begin : T::json_token_object_begin,
                                   p, 1);
                    ++p;
                }
                return used();
            }
            case ']':
            case '}': {
                bool array = c == ']';
                uint32_t bit = array ? T::json_token_array_end : T::json_token_object_end;
                if (!(top & bit)) {
                    p = parse_error(array ? "unexpected array end" : "unexpected obj end", p, end);
                } else {
                    // The pop must come first: after_value then acts on the parent, for which the
                    // whole container counts as one finished value. Closing the outermost
                    // container leaves size 1 and so ends the document.
                    m_allowed_tokens.pop_back();
                    after_value();
                    m_token.assign(array ? T::json_token_array_end : T::json_token_object_end, p,
                                   1);
                    ++p;
                }
                return used();
            }
            case '/':
                // The slash itself is passed on, unlike a string's opening quote, because
                // lex_comment counts positions from it.
                p = lex_comment(p, end, eos);
                if (m_token.m_type == T::json_token_comment && !m_comments) continue;
                return used();
            default:
                p = parse_error("unexpected character", p, end);
                return used();
        }
    }
}

// Returns true with a complete token, and false at the end of input or on an error. Types ordered
// above json_token_eof are the real tokens.
bool JsonReader::next_token() {
    for (;;) {
        // At the end of input even an empty window is parsed, so that end_of_window can tell a
        // finished document from a cut one.
        if (m_pp != m_pe || m_eos) {
            size_t n = parse(m_pp, m_pe, m_eos);
            if (n != 0) m_pp += n;
            int t = m_token.m_type;
            if (t > T::json_token_eof) return true;
            if (t != T::json_token_continue) return false;
        }
        // Reached with the window used up. A cut token's text is already in m_tbuff, so the refill
        // may replace the old bytes.
        underflow();
    }
}

// Reports an error found outside the lexer. The first error stays: a call on a reader already in
// error changes nothing, so callers may report a general message without hiding the precise one.
void JsonReader::set_error(const char* message) {
    if (error()) return;
    std::ostringstream os;
    // Prints the current token, so it has to run before m_tbuff and the type are replaced.
    os << message << " got (" << m_token << ") at line: " << m_line_number;
    const char* old = m_token.m_tbuff.data();
    if (m_token.m_token_data >= old && m_token.m_token_data <= old + m_token.m_tbuff.size())
        m_token.m_token_data = nullptr, m_token.m_token_size = 0;  // would dangle
    m_token.m_tbuff = os.str();
    m_token.m_type = T::json_token_error;
    // Drops the unread input; together with the end mark this keeps next_token from refilling.
    m_pp = m_pe;
    m_eos = true;
}

// Turns comment reporting on for one call. With it off, next_token would pass the comment and also
// consume the token behind it, which the peeking callers must leave in place.
bool JsonReader::skip_comment_token() {
    bool saved = m_comments;
    m_comments = true;
    bool ok = next_token();
    m_comments = saved;
    return ok && m_token.m_type == T::json_token_comment;
}

// Tells the kind of the next value from its first byte and leaves that value unread. Blanks,
// comments, commas and colons before it are consumed. Strings, numbers, booleans and unknown bytes
// all give json_token_any_value; whether the value is valid or allowed here is settled when
// next_token reads it. A misplaced separator or bad comment gives -1.
int JsonReader::peek_token() {
    for (;;) {
        if (m_pp == m_pe) {
            if (m_eos) {
                set_error("unexpected EOF in peek token");
                return T::json_token_eof;
            }
            underflow();
            continue;
        }
        char c = *m_pp;
        if (is_ws(c)) {
            if (c == '\n') ++m_line_number;
            ++m_pp;
            continue;
        }
        uint32_t& top = m_allowed_tokens.back();
        switch (c) {
            case ',':
                if (!(top & T::json_token_comma)) {
                    set_error("unexpected comma");
                    return -1;
                }
                // The comma is consumed here and parse will not see it, so the state must make the
                // same move as in parse.
                top = (top & T::json_token_object_end) ? kJsonStateKeyOnly : json_token_array_val;
                ++m_pp;
                continue;
            case ':':
                if (top != kJsonStateColon) {
                    set_error("unexpected colon");
                    return -1;
                }
                top = json_token_object_val;
                ++m_pp;
                continue;
            case '/':
                if (skip_comment_token()) continue;
                return -1;
            case 'n':
            case 'N':
                return T::json_token_null;
            case '[':
                return T::json_token_array_begin;
            case ']':
                return T::json_token_array_end;
            case '{':
                return T::json_token_object_begin;
            case '}':
                return T::json_token_object_end;
            default:
                return T::json_token_any_value;
        }
    }
}

// Returns true with an element still to be read, and false at the closing bracket or on an error,
// which callers tell apart with error(). A comma also returns true and stays unread: in ["a","b"]
// the extraction of "b" passes it through parse.
bool JsonReader::seek_to_next_array_element() {
    for (;;) {
        if (m_pp == m_pe) {
            if (m_eos) {
                set_error("unexpected EOF when parsing array");
                return false;
            }
            underflow();
            continue;
        }
        char c = *m_pp;
        if (is_ws(c)) {
            if (c == '\n') ++m_line_number;
            ++m_pp;
            continue;
        }
        if (c == '/') {
            if (skip_comment_token()) continue;
            return false;
        }
        if (c == ']') {
            // Reads the bracket as a token, so the array's state is popped and the parent moves
            // on.
            next_token();
            return false;
        }
        return true;
    }
}

// ---- scalar extraction --------------------------------------------------------

bool JsonReader::scalar_token() {
    // The result is ignored because the token's type, tested below, tells more than true or false.
    next_token();
    switch (m_token.m_type) {
        case T::json_token_null:
        case T::json_token_bool:
        case T::json_token_integer:
        case T::json_token_decimal:
        case T::json_token_string:
            return true;
        default:
            return false;
    }
}

namespace {
const char kExpectedValue[] = "Expected value[int,string,bool,decimal,null]";
}

// Takes any accepted scalar as its text, so the number 12.50 gives "12.50". After a parse error
// the target keeps its old value; a token of the wrong kind, such as an opening bracket, is copied
// before the error is set.
JsonReader& JsonReader::operator>>(JsonString& target) {
    bool ok = scalar_token();
    if (m_token.m_type != T::json_token_error)
        target.assign(m_token.data() ? m_token.data() : "", m_token.size());
    if (!ok) set_error(kExpectedValue);
    return *this;
}

// Narrowing goes through uint64_t and is not range-checked: an integer() of -1 stored in a
// uint16_t gives 65535. The target is left alone after a parse error.
#define VORN_JSON_INTEGER_EXTRACTION(type)                                        \
    JsonReader& JsonReader::operator>>(type& target) {                            \
        bool ok = scalar_token();                                                 \
        if (m_token.m_type != T::json_token_error)                                \
            target = static_cast<type>(static_cast<uint64_t>(m_token.integer())); \
        if (!ok) set_error(kExpectedValue);                                       \
        return *this;                                                             \
    }
VORN_JSON_INTEGER_EXTRACTION(int32_t)
VORN_JSON_INTEGER_EXTRACTION(uint32_t)
VORN_JSON_INTEGER_EXTRACTION(int64_t)
VORN_JSON_INTEGER_EXTRACTION(uint16_t)
#undef VORN_JSON_INTEGER_EXTRACTION

JsonReader& JsonReader::operator>>(std::vector<JsonString>& target) {
    // Accepts an array of scalars, or null as an empty list. For any other token the target keeps
    // its contents.
    next_token();
    if (m_token.m_type == T::json_token_array_begin) {
        target.clear();
        while (seek_to_next_array_element()) {
            // The slot is added first and filled in place, so when an element fails the target
            // ends with that element's slot.
            target.emplace_back();
            *this >> target.back();
            if (error()) break;
        }
    } else if (m_token.m_type == T::json_token_null) {
        target.clear();
    } else {
        set_error("Expected array begin");
    }
    return *this;
}

// ---- stream and memory readers -----------------------------------------------

JsonStreamReader::JsonStreamReader(std::istream& is) : m_is(is), m_buff(BUFFER_SIZE) {}

// A short read clears good(), so the last bytes and the end mark arrive together. If the input
// ends exactly at a full buffer, the next call delivers an empty window with the mark. Each refill
// overwrites the bytes that tokens viewing the window point to.
void JsonStreamReader::underflow() {
    m_is.read(m_buff.data(), static_cast<std::streamsize>(m_buff.size()));
    size_t n = static_cast<size_t>(m_is.gcount());
    // A stream that fails without reaching its end ends the input as well,
    // so an empty window is never refilled again and again.
    set_buffer(m_buff.data(), m_buff.data() + n, !m_is.good());
}

// The whole input is one window already marked as the end, so no refill takes place. The bytes are
// not copied here: they must outlive the reader and any string token that views them.
JsonMemoryReader::JsonMemoryReader(const char* data, size_t size) {
    set_buffer(data, data + size, true);
}

JsonMemoryReader::JsonMemoryReader(const char* begin, const char* end) {
    set_buffer(begin, end, true);
}

}  // namespace vorn
