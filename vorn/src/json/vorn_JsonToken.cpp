// vorn_JsonToken: token accessors and printing, the "\u" unescaper and the
// decimal text shared by the writer and the value tree. Pure functions over
// the caller's token and texts.
#include "vorn/json/vorn_JsonToken.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

// Gives a token's text and its value in several types, prints tokens for diagnosis, decodes
// backslash escapes and turns numbers into text. The typed accessors return the number stored in
// the token, except for a string token, whose text they parse through token_text, so a quoted
// number can still be read as one. The unescaper builds its result in a separate string and swaps
// it in at the end, so a failure leaves the caller's text as it was. The number formatters write
// into a buffer the caller owns and return the length written.
const JsonString& JsonToken::string() {
    // The bytes are copied only while m_tbuff is empty, so later calls return the same text. A
    // token pointed at new bytes needs m_tbuff emptied first, or the old text comes back.
    if (m_tbuff.empty() && m_token_size != 0) m_tbuff.assign(m_token_data, m_token_size);
    return m_tbuff;
}

namespace {

// Unlike string(), this leaves the token unchanged, so the const accessors and the printer can use
// it. The owned copy also gives the strto* calls the ending zero byte they need.
JsonString token_text(const JsonToken& t) {
    if (!t.m_tbuff.empty()) return t.m_tbuff;
    return JsonString(t.data() ? t.data() : "", t.size());
}

}  // namespace

// A string is parsed in base 10 up to the first character that does not fit: "42abc" gives 42,
// "abc" gives 0, and "010" gives 10. Out-of-range text gives the nearest int64_t limit.
int64_t JsonToken::integer() const {
    if (m_type != json_token_string) return m_integer;
    return static_cast<int64_t>(std::strtoll(token_text(*this).c_str(), nullptr, 10));
}

uint64_t JsonToken::uinteger() const {
    if (m_type != json_token_string) return m_uinteger;
    return static_cast<uint64_t>(std::strtoull(token_text(*this).c_str(), nullptr, 10));
}

double JsonToken::decimal() const {
    if (m_type != json_token_string) return m_decimal;
    return std::strtod(token_text(*this).c_str(), nullptr);
}

// The truth of a token that is not a string is kept in m_integer; read_value in the value tree
// reads the same field.
bool JsonToken::boolean() const {
    if (m_type != json_token_string) return m_integer != 0;
    return to_bool_helper(token_text(*this).c_str());
}

namespace {

void print_token(std::ostream& os, JsonToken::Type type, const JsonToken& t,
                 const JsonString& text) {
    switch (type) {
        case JsonToken::json_token_continue: {
            // The unfinished token is rebuilt from its partial type and the text gathered so far,
            // then printed by the same switch. A string stopped after ab prints as CONTINUE
            // str[ab].
            JsonToken pending;
            pending.m_type = t.m_partial_token_type;
            pending.m_tbuff = t.m_tbuff;
            os << "CONTINUE ";
            print_token(os, pending.m_type, pending, pending.m_tbuff);
            return;
        }
        case JsonToken::json_token_eof:
            os << "EOF";
            return;
        case JsonToken::json_token_whitespace:
            os << "ws[" << text << "]";
            return;
        case JsonToken::json_token_comment:
            os << "comment[" << text << "]";
            return;
        case JsonToken::json_token_comma:
            os << "comma[" << text << "]";
            return;
        case JsonToken::json_token_colon:
            os << "colon[" << text << "]";
            return;
        case JsonToken::json_token_null:
            os << "null[" << text << "]";
            return;
        case JsonToken::json_token_bool:
            os << "bool[" << text << "] = " << (t.boolean() ? "true" : "false");
            return;
        case JsonToken::json_token_integer:
            os << "int[" << text << "] = " << t.integer();
            return;
        case JsonToken::json_token_decimal:
            os << "dec[" << text << "] = " << t.decimal();
            return;
        case JsonToken::json_token_string:
            os << "str[" << text << "]";
            return;
        case JsonToken::json_token_object_key:
            os << "OBJ_KEY[" << text << "]";
            return;
        case JsonToken::json_token_object_begin:
            os << "OBJ_BEGIN[" << text << "]";
            return;
        case JsonToken::json_token_object_end:
            os << "OBJ_END";
            return;
        case JsonToken::json_token_array_begin:
            os << "ARRAY_BEGIN";
            return;
        case JsonToken::json_token_array_end:
            os << "ARRAY_END";
            return;
        case JsonToken::json_token_uinteger:
            os << "uint[" << text << "] = " << t.uinteger();
            return;
        case JsonToken::json_token_error:
            os << "ERROR[" << text << "]";
            return;
        default:
            os << "???[" << static_cast<int32_t>(type) << "]";
            return;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const JsonToken& token) {
    print_token(os, token.m_type, token, token_text(token));
    return os;
}

// ---- unescaping ---------------------------------------------------------------

namespace {

// Reads exactly four bytes, so the caller must have checked that they are there. The digits 00e9
// give 0x00E9, which is 233.
unsigned hex_unit(const char* p) {
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast keeps bytes above 0x7F from becoming negative table indexes.
        int d = g_private_hex_translate_buffer[static_cast<unsigned char>(p[i])];
        u = (u << 4) | static_cast<unsigned>(d < 0 ? 0 : d);  // a non-hex digit counts as 0
    }
    return u;
}

// Writes one to four bytes by the size of the code point; 0x20AC takes the three-byte branch and
// gives E2 82 AC. The largest value a surrogate pair can produce is 0x10FFFF, which fits the last
// branch.
void append_utf8(JsonString& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The UTF-8 form of U+FFFD, put in place of surrogates that form no pair. Its three bytes are why
// the appends below pass a length of 3.
const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

// Returns 0 on success, also when there was nothing to decode, and -1 on an unknown escape or a
// lone final backslash.
int json_unescape_string(JsonString& text) {
    size_t first = text.find('\\');
    if (first == JsonString::npos) return 0;
    JsonString out(text, 0, first);
    out.reserve(text.size());
    const char* p = text.data() + first;
    const char* end = text.data() + text.size();
    while (p != end) {
        if (*p != '\\') {
            const char* run = p;
            while (p != end && *p != '\\') ++p;
            out.append(run, static_cast<size_t>(p - run));
            continue;
        }
        if (end - p < 2) return -1;  // a backslash at the end
        char c = p[1];
        switch (c) {
            case '"':
            case '/':
            case '\\':
                out.push_back(c);
                p += 2;
                continue;
            case 'b':
                out.push_back('\b');
                p += 2;
                continue;
            case 'f':
                out.push_back('\f');
                p += 2;
                continue;
            case 'n':
                out.push_back('\n');
                p += 2;
                continue;
            case 'r':
                out.push_back('\r');
                p += 2;
                continue;
            case 't':
                out.push_back('\t');
                p += 2;
                continue;
            case 'u':
                // Leaves only the switch, to reach the four-digit handling below; the simple
                // escapes have already continued the outer loop.
                break;
            default:
                return -1;
        }
        const char* u = p + 2;  // first of the four digits
        if (end - u < 4) {      // too short: copied as it stands
            out.append(p, static_cast<size_t>(end - p));
            break;
        }
        unsigned unit = hex_unit(u);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // a high surrogate pairs with a "\uXXXX" right after it
            if (end - u >= 10 && u[4] == '\\' && u[5] == 'u') {
                // Ten bytes are required from u: four digits, the backslash, the u and four more
                // digits, so the second group starts at u + 6. For D83D and DE00 the sum is
                // 0x10000 + 0x3D * 1024 + 0x200, which is 0x1F600.
                unsigned low = hex_unit(u + 6);
                if (low >= 0xDC00 && low <= 0xDFFF)
                    append_utf8(out, 0x10000 + (unit - 0xD800) * 1024 + (low - 0xDC00));
                else
                    out.append(kReplacement, 3);
                p = u + 10;
            } else {
                out.append(kReplacement, 3);
                p = u + 4;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate met here has no high one before it to pair with.
            out.append(kReplacement, 3);
            p = u + 4;
        } else {
            append_utf8(out, unit);
            p = u + 4;
        }
    }
    text.swap(out);
    return 0;
}

// ---- numbers ------------------------------------------------------------------

size_t json_format_decimal(char* dest, double value) {
    if (std::isnan(value)) {
        std::memcpy(dest, "nan", 4);
        return 3;
    }
    if (std::isinf(value)) {
        const char* t = value < 0 ? "-inf" : "inf";
        size_t n = std::strlen(t);
        std::memcpy(dest, t, n + 1);
        return n;
    }
    // Sixteen significant digits hide most rounding noise: 0.1 + 0.2 prints as 0.3. The bound of
    // 30 leaves room in a 32-byte buffer for the ending zero byte.
    auto r = std::to_chars(dest, dest + 30, value, std::chars_format::general, 16);
    size_t n = static_cast<size_t>(r.ptr - dest);
    // A whole number gets ".0" so that its text still reads as a decimal: 3 becomes 3.0. Text with
    // an exponent, such as 1e+20, is left alone.
    if (std::memchr(dest, '.', n) == nullptr && std::memchr(dest, 'e', n) == nullptr) {
        dest[n++] = '.';
        dest[n++] = '0';
    }
    dest[n] = '\0';
    return n;
}

size_t json_format_int64(char* dest, int64_t value) {
    if (value >= 0) return itoa(dest, static_cast<uint64_t>(value));
    dest[0] = '-';
    // The sign is removed in unsigned arithmetic, because negating the smallest int64_t would
    // overflow; here it gives 9223372036854775808.
    return 1 + itoa(dest + 1, uint64_t{0} - static_cast<uint64_t>(value));
}

int64_t json_saturate_int64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; every double below it converts safely.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // The lower limit itself is a valid int64_t, so only smaller values are clamped. Converting an
    // out-of-range double directly would be undefined behaviour.
    if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace vorn
