// Text and number utilities: hex and decimal conversions without streams,
// joining, splitting, case folding, delimited lists and truth values.
// Owns only constant tables; every function is reentrant and may be called
// from any thread. Touches nothing but the caller's buffers and strings.
#pragma once

#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {

// Value of hex digit c (either case), -1 for any other byte.
extern const int g_private_hex_translate_buffer[256];
// Powers of ten 1 .. 1,000,000,000, indexed by a count of fraction digits.
extern const double _denom[10];

// ---- hexadecimal ----------------------------------------------------------

// -1 for an odd length, else the number of bytes the hex text decodes to.
int hex_to_binary_buffer_size(size_t input_length);
// Converts pairs of hex digits to bytes; false for an odd size or at the
// first pair holding a non-hex character (bytes before it are written).
bool hex_to_binary(void* dest_buf, const char* input, size_t input_size);
std::string to_hex_lower(const void* buff, size_t size);
// Upper/lower-case hex of num, no leading zeros, terminated; dest needs 17
// bytes. Returns the digit count.
size_t itoa_base16(char* dest, uint64_t num);
size_t itoa_base16_lower(char* dest, uint64_t num);

// ---- decimal text out -----------------------------------------------------

// Decimal digits and a terminator; dest needs 21 (64-bit) or 11 (32-bit)
// bytes. Returns the digit count.
size_t itoa(char* dest, uint64_t num);
size_t itoa(char* dest, uint32_t num);

// The text `std::ostringstream << val` gives with default formatting.
template <typename T>
std::string to_string(const T& val) {
    std::ostringstream os;
    os << val;
    return os.str();
}
// A null pointer gives an empty text.
template <>
inline std::string to_string<const char*>(const char* const& val) {
    return val ? std::string(val) : std::string();
}

// ---- decimal text in ------------------------------------------------------
// Built for trusted, length-delimited fields: short texts are computed digit
// by digit without validation, long ones go to the C library.

uint32_t fast_atoui32(const char* c, size_t size);
uint64_t fast_atoui64(const char* c, size_t size);
int64_t fast_atoi64(const char* c, size_t size);
double fast_atof(const char* ptr, size_t size);

inline int fast_atoi32(const char* c, size_t size) {
    while (size > 0 && std::isspace(static_cast<unsigned char>(*c))) {
        ++c;
        --size;
    }
    if (size == 0) return 0;
    if (*c == '-') return static_cast<int>(0u - fast_atoui32(c + 1, size - 1));
    if (*c == '+') return static_cast<int>(fast_atoui32(c + 1, size - 1));
    return static_cast<int>(fast_atoui32(c, size));
}

// Reads one T with `std::istringstream >>`; a text that is not a number
// gives 0 for arithmetic types.
template <typename T>
T from_string(const std::string& val) {
    std::istringstream is(val);
    T result{};
    is >> result;
    return result;
}

// "false"/"no" (any case) give false, "true"/"yes" true, else atoi != 0.
bool to_bool_helper(const char* c);

// ---- strings --------------------------------------------------------------

using ::ffs;
using ::strcasecmp;
using ::strncasecmp;

// get_basename, the base name of a path, is declared with the log records
// in vorn/log/vorn_Logger.h, which carry it.

void join(std::string* dest, const std::vector<std::string>& tokens, char delim);
std::string join(const std::vector<std::string>& tokens, char delim);

// Emits each piece of the terminated text `src` between delimiters to dest.
// With trim_ws, white space is trimmed from both ends of a piece before the
// empty test; with skip_empty, empty pieces are not emitted. Returns the
// number of pieces emitted.
template <typename InsertIterator>
size_t split(InsertIterator dest, const char* src, char delim, bool trim_ws, bool skip_empty) {
    size_t count = 0;
    const char* p = src;
    for (;;) {
        const char* start = p;
        while (*p != '\0' && *p != delim) ++p;
        const char* end = p;
        if (trim_ws) {
            while (start < end && std::isspace(static_cast<unsigned char>(*start))) ++start;
            while (end > start && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
        }
        if (!(skip_empty && start == end)) {
            *dest = std::string(start, end);
            ++dest;
            ++count;
        }
        if (*p == '\0') break;
        ++p;
    }
    return count;
}

std::string to_upper(const std::string& s);

// `text` made safe to log when it comes from outside: line feed, carriage
// return and tab become "\n", "\r" and "\t", a backslash "\\", and the other
// control bytes (below 0x20, and 0x7F) "\xHH" in upper-case hex, so that it
// can neither end a log line nor start one that looks like the logger's own.
// Every other byte, UTF-8 included, is kept.
std::string escape_control_chars(const std::string& text);

struct AppendToListConfig {
    char delimiter = ',';
    bool allow_repeat = false;

    AppendToListConfig& Delimiter(char d) {
        delimiter = d;
        return *this;
    }
    AppendToListConfig& AllowRepeat(bool allow) {
        allow_repeat = allow;
        return *this;
    }
};

// Appends `element` to a delimited list; without allow_repeat an element equal
// to the whole list or to its last entry is not added. Returns the new length,
// or 0 when nothing was added.
size_t append_to_list(std::string* list, const std::string& element,
                      const AppendToListConfig& config);

}  // namespace vorn
