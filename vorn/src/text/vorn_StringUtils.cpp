// Text and number utilities: hex and decimal conversions, string chores.
// Owns the constant digit tables only; reentrant, any thread. The parsers
// never read past the length they are given.
#include "vorn/text/vorn_StringUtils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vorn {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Two characters for each byte value, with no terminator. Byte 0x4A is 74, so its digits 4 and a
// sit at positions 148 and 149.
struct HexPairTable {
    char pairs[512];
    constexpr HexPairTable() : pairs() {
        for (int i = 0; i < 256; ++i) {
            pairs[2 * i] = kHexLower[i >> 4];
            pairs[2 * i + 1] = kHexLower[i & 0xF];
        }
    }
};
// "00", "01", ... "ff" back to back.
constexpr HexPairTable kHexPairs;

// Copies up to N - 1 characters into buf and terminates it, for the C
// library fallbacks of the parsers. A longer text keeps its first characters.
template <size_t N>
const char* terminated_copy(char (&buf)[N], const char* c, size_t n) {
    // One place is kept for the terminator, so n may be any length without overrunning buf.
    n = std::min(n, N - 1);
    std::memcpy(buf, c, n);
    buf[n] = '\0';
    return buf;
}

// Sum of (character - '0') x its power of ten; no validation, wraps.
template <typename U>
U digits_value(const char* c, size_t n) {
    // For "205" v runs through 2, 20 and 205. A character that is not a digit still enters the
    // sum: "1a" gives 10 + 49 = 59, so callers must pass digits only.
    U v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v * 10 + static_cast<U>(static_cast<unsigned char>(c[i]) - '0');
    return v;
}

// Leading '0's and white space are skipped; up to kDirect characters are
// computed directly, longer texts go to the C library on a terminated copy.
template <typename U, size_t kDirect, size_t kBuf, typename Fallback>
U parse_unsigned(const char* c, size_t size, Fallback fallback) {
    // Leading zeros go before the length is tested, so padding neither forces the slower path nor
    // uses up room in the buffer.
    while (size > 0 && (*c == '0' || std::isspace(static_cast<unsigned char>(*c)))) {
        ++c;
        --size;
    }
    // Empty, blank and all-zero texts end here.
    if (size == 0) return 0;
    if (size <= kDirect) return digits_value<U>(c, size);
    char buf[kBuf];
    // Unlike the direct sum, the C library stops at the first character that is not a digit.
    return fallback(terminated_copy(buf, c, size));
}

template <typename U>
size_t itoa_hex(char* dest, U num, const char* digits) {
    // Zero needs its own branch, since the counting loop below would find no digits and leave an
    // empty text.
    if (num == 0) {
        dest[0] = '0';
        dest[1] = '\0';
        return 1;
    }
    size_t n = 0;
    for (U v = num; v != 0; v >>= 4) ++n;
    dest[n] = '\0';
    // Digits are counted first and then filled in from the right: for 0x1F n is 2, F goes to
    // position 1 and 1 to position 0. The return value leaves out the terminator.
    for (size_t i = n; i > 0; --i) {
        dest[i - 1] = digits[num & 0xF];
        num >>= 4;
    }
    return n;
}

template <typename U>
size_t itoa_dec(char* dest, U num) {
    // Numbers below 1000 are written directly, front to back, without the reversal used for longer
    // ones.
    if (num < 10) {
        dest[0] = static_cast<char>('0' + num);
        dest[1] = '\0';
        return 1;
    }
    if (num < 100) {
        dest[0] = static_cast<char>('0' + num / 10);
        dest[1] = static_cast<char>('0' + num % 10);
        dest[2] = '\0';
        return 2;
    }
    if (num < 1000) {
        dest[0] = static_cast<char>('0' + num / 100);
        dest[1] = static_cast<char>('0' + (num / 10) % 10);
        dest[2] = static_cast<char>('0' + num % 10);
        dest[3] = '\0';
        return 3;
    }
    size_t n = 0;
    while (num != 0) {
        // Digits come out lowest first: 1234 is stored as 4321 and then reversed in place.
        dest[n++] = static_cast<char>('0' + num % 10);
        num /= 10;
    }
    std::reverse(dest, dest + n);
    dest[n] = '\0';
    return n;
}

}  // namespace

// Index it with an unsigned char, as a negative char would read before the table. A negative entry
// means the character is no hex digit.
const int g_private_hex_translate_buffer[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  -1, -1, -1, -1, -1, -1, -1, 10, 11, 12, 13, 14, 15, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

// Entry f is ten to the power f; fast_atof uses it to scale f decimal places, so f must stay
// within 0 to 9.
const double _denom[10] = {1.0,      10.0,      100.0,      1000.0,      10000.0,
                           100000.0, 1000000.0, 10000000.0, 100000000.0, 1000000000.0};

// ---- hexadecimal ----------------------------------------------------------

int hex_to_binary_buffer_size(size_t input_length) {
    int len = static_cast<int>(input_length);
    // An odd length cannot form whole bytes and is reported as -1, while an empty input gives 0.
    if (len & 1) return -1;
    return len / 2;
}

// The destination needs input_size / 2 bytes. No 0x prefix is accepted.
bool hex_to_binary(void* dest_buf, const char* input, size_t input_size) {
    if (input_size & 1) return false;
    unsigned char* out = static_cast<unsigned char*>(dest_buf);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
    for (size_t i = 0; i < input_size; i += 2) {
        int hi = g_private_hex_translate_buffer[in[i]];
        int lo = g_private_hex_translate_buffer[in[i + 1]];
        // Must come before the digits are combined, as -1 would spoil the byte. Bytes decoded
        // before the bad pair have already been stored, so on false the destination may be partly
        // written.
        if (hi < 0 || lo < 0) return false;
        *out++ = static_cast<unsigned char>((hi << 4) | lo);
    }
    return true;
}

std::string to_hex_lower(const void* buff, size_t size) {
    std::string out(size * 2, '\0');
    const unsigned char* in = static_cast<const unsigned char*>(buff);
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kHexPairs.pairs[2 * in[i]];
        out[2 * i + 1] = kHexPairs.pairs[2 * in[i] + 1];
    }
    return out;
}

// Up to 16 digits and the terminator are written, so dest needs 17 bytes.
size_t itoa_base16(char* dest, uint64_t num) { return itoa_hex(dest, num, kHexUpper); }

size_t itoa_base16_lower(char* dest, uint64_t num) { return itoa_hex(dest, num, kHexLower); }

// ---- decimal text out -----------------------------------------------------

size_t itoa(char* dest, uint64_t num) { return itoa_dec(dest, num); }

// At most ten digits and the terminator, 11 bytes; the 64-bit overload can need 21.
size_t itoa(char* dest, uint32_t num) { return itoa_dec(dest, num); }

// ---- decimal text in ------------------------------------------------------

uint32_t fast_atoui32(const char* c, size_t size) {
    // Nine digits cannot overflow 32 bits, ten can. Where unsigned long has 64 bits, 4294967296 is
    // cut to 0; where it has 32, strtoul stops at the largest value.
    return parse_unsigned<uint32_t, 9, 32>(c, size, [](const char* t) {
        return static_cast<uint32_t>(std::strtoul(t, nullptr, 10));  // truncated to 32 bits
    });
}

uint64_t fast_atoui64(const char* c, size_t size) {
    // Thirteen digits fit easily in 64 bits. Longer texts go to strtoull, which gives the largest
    // value when the number is out of range.
    return parse_unsigned<uint64_t, 13, 64>(c, size, [](const char* t) {
        return static_cast<uint64_t>(std::strtoull(t, nullptr, 10));
    });
}

int64_t fast_atoi64(const char* c, size_t size) {
    // White space has to go first, because the sign is looked for only in the first character.
    while (size > 0 && std::isspace(static_cast<unsigned char>(*c))) {
        ++c;
        --size;
    }
    if (size == 0) return 0;
    if (size <= 13) {
        // The sign is taken off here since the unsigned parser would count it as a digit. Negating
        // in unsigned arithmetic wraps in a defined way, and the cast then gives the negative
        // number.
        if (*c == '-') return static_cast<int64_t>(0ull - fast_atoui64(c + 1, size - 1));
        if (*c == '+') return static_cast<int64_t>(fast_atoui64(c + 1, size - 1));
        return static_cast<int64_t>(fast_atoui64(c, size));
    }
    char buf[64];
    // strtoll reads the sign itself and clamps to the ends of the 64-bit range.
    return static_cast<int64_t>(std::strtoll(terminated_copy(buf, c, size), nullptr, 10));
}

double fast_atof(const char* ptr, size_t size) {
    if (size == 0) return 0.0;
    const char* dot = static_cast<const char*>(std::memchr(ptr, '.', size));
    if (dot == nullptr) return static_cast<double>(fast_atoi32(ptr, size));
    // d characters stand before the dot and f after it; "-12.5" has d = 3 and f = 1.
    size_t d = static_cast<size_t>(dot - ptr);
    size_t f = size - d - 1;
    // More than nine decimals would run past the end of _denom.
    if (f > 9) {
        char buf[256];
        return std::strtod(terminated_copy(buf, ptr, size), nullptr);
    }
    double denom = _denom[f];
    // f comes from the length, not the value, so zeros after the dot count: "1.05" gives 5 / 100.
    double frac = static_cast<double>(fast_atoui32(dot + 1, f));
    // The fraction is subtracted so that it moves away from zero with the whole part: -12 - 5 / 10
    // = -12.5. A leading sign puts the dot at position 1 or later, so d - 1 cannot wrap; for "-.5"
    // it is 0 and the whole part is 0.
    if (ptr[0] == '-') return -static_cast<double>(fast_atoui32(ptr + 1, d - 1)) - frac / denom;
    if (ptr[0] == '+') return static_cast<double>(fast_atoui32(ptr + 1, d - 1)) + frac / denom;
    return static_cast<double>(fast_atoui32(ptr, d)) + frac / denom;
}

bool to_bool_helper(const char* c) {
    if (vorn::strcasecmp(c, "false") == 0 || vorn::strcasecmp(c, "no") == 0) return false;
    if (vorn::strcasecmp(c, "true") == 0 || vorn::strcasecmp(c, "yes") == 0) return true;
    // Other texts count by their leading number: "2" is true, while "0", an empty text and unknown
    // words are false.
    return std::atoi(c) != 0;
}

// ---- strings --------------------------------------------------------------

void join(std::string* dest, const std::vector<std::string>& tokens, char delim) {
    // The destination may be one of the tokens, which the join changes.
    for (const std::string& token : tokens) {
        if (&token == dest) {
            // The strings in the copy have addresses of their own, so the second call cannot end
            // up here again.
            const std::vector<std::string> copy(tokens);
            join(dest, copy, delim);
            return;
        }
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The delimiter goes only between tokens, and the destination is not cleared first: "x"
        // joined with a and b by a comma becomes "xa,b".
        if (i > 0) dest->push_back(delim);
        dest->append(tokens[i]);
    }
}

std::string join(const std::vector<std::string>& tokens, char delim) {
    std::string out;
    join(&out, tokens, delim);
    return out;
}

std::string to_upper(const std::string& s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

std::string escape_control_chars(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char b = static_cast<unsigned char>(ch);
        switch (b) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // The backslash is doubled so that a real one in the text can be told from the start
            // of an escape.
            case '\\':
                out += "\\\\";
                break;
            default:
                // Remaining control characters become \x and two digits, such as \x1F. Bytes from
                // 0x80 up pass unchanged, which keeps UTF-8 text intact.
                if (b < 0x20 || b == 0x7F) {
                    out += "\\x";
                    out += kHexUpper[b >> 4];
                    out += kHexUpper[b & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// Returns the new length of the list, or 0 when nothing was added.
size_t append_to_list(std::string* list, const std::string& element,
                      const AppendToListConfig& config) {
    if (element.empty()) return 0;
    if (list->empty()) {
        *list = element;
        return list->size();
    }
    if (!config.allow_repeat) {
        // A list with a single entry has no delimiter in front of it, so the tail test below would
        // miss it.
        if (*list == element) return 0;
        // Only the last entry is compared: "<delimiter><element>" at the end.
        size_t tail = element.size() + 1;
        // The length test guards the unsigned subtraction. For "a,b" and b, tail is 2 and position
        // 1 holds the comma, so b is a repeat; in "ab" that position holds a, and b is appended.
        if (list->size() >= tail && (*list)[list->size() - tail] == config.delimiter &&
            list->compare(list->size() - element.size(), element.size(), element) == 0) {
            return 0;
        }
    }
    // The element may be the list itself: only its length before the
    // delimiter is appended.
    const size_t n = element.size();
    list->push_back(config.delimiter);
    list->append(element, 0, n);
    return list->size();
}

}  // namespace vorn
