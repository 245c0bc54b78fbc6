// vorn_JsonToken: the token kinds and grammar masks shared by the JSON writer
// and reader, and the reader's current token.
//
// The kinds are bits so that a mask of the tokens allowed next is one word;
// the writer and the reader keep a stack of such masks, one entry for the
// document and one per open object or array. A token is plain data owned by
// one reader (one thread); its text may point into the reader's input window
// and stays valid until the reader's next token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace vorn {

// The framework's byte string: texts in the JSON layer are bytes, never
// checked as UTF-8.
using JsonString = std::string;

// Masks the writer and the reader store on their state stacks; they combine
// the kinds of JsonToken::Type.
enum JsonTokenTypeInternal : uint32_t {
    json_token_any_number = 66304,     // integer, decimal, uinteger
    json_token_any_string = 3072,      // string, object key
    json_token_begin = 88000,          // any value, object begin, array begin
    json_token_object_item = 1048576,  // marker: the entry belongs to an object
    json_token_object_val = 1136576,   // a member value is due
    json_token_array_item = 2097152,   // marker: the entry belongs to an array
    json_token_array_val = 2185152,    // an element is due
};

// State-stack entries with no name of their own.
constexpr uint32_t kJsonStateEnd = 2;               // the document's value is complete
constexpr uint32_t kJsonStateObjectOpen = 10240;    // after "{": a key or "}"
constexpr uint32_t kJsonStateArrayOpen = 2217920;   // after "[": an element or "]"
constexpr uint32_t kJsonStateColon = 32;            // reader: after a key
constexpr uint32_t kJsonStateAfterMember = 8208;    // "," or "}"
constexpr uint32_t kJsonStateAfterElement = 32784;  // "," or "]"
constexpr uint32_t kJsonStateKeyOnly = 2048;        // after a member's ","

// Open objects and arrays the reader accepts inside each other; one more is
// a parse error, so a document from a peer cannot exhaust the stack of a
// recursive consumer (value trees, bound records).
constexpr size_t kJsonMaxDepth = 512;

class JsonToken {
public:
    enum Type : int32_t {
        json_token_error = -1,
        json_token_continue = 1,
        json_token_eof = 2,
        json_token_whitespace = 4,
        json_token_comment = 8,
        json_token_comma = 16,
        json_token_colon = 32,
        json_token_null = 64,
        json_token_bool = 128,
        json_token_integer = 256,
        json_token_decimal = 512,
        json_token_string = 1024,
        json_token_object_key = 2048,
        json_token_object_begin = 4096,
        json_token_object_end = 8192,
        json_token_array_begin = 16384,
        json_token_array_end = 32768,
        json_token_uinteger = 65536,
        json_token_any_value = 67520,
    };

    JsonToken() = default;

    Type type() const { return m_type; }
    Type continuation_type() const { return m_partial_token_type; }
    const char* data() const { return m_token_data; }
    size_t size() const { return m_token_size; }
    void assign(Type type, const char* data, size_t size) {
        m_type = type;
        m_token_data = data;
        m_token_size = size;
    }

    // The token's own text, filled from data() when still empty.
    const JsonString& string();
    // For a string token its text read as a number (base 10), else the
    // value the lexer stored.
    int64_t integer() const;
    uint64_t uinteger() const;
    double decimal() const;
    // For a string "false"/"no" and "true"/"yes" (any case), else the
    // text's leading integer; for other tokens m_integer != 0.
    bool boolean() const;

    Type m_type = json_token_continue;
    Type m_partial_token_type = json_token_whitespace;
    JsonString m_tbuff;
    int64_t m_integer = 0;
    uint64_t m_uinteger = 0;
    double m_decimal = 0.0;
    const char* m_token_data = nullptr;
    size_t m_token_size = 0;
};

// One token in the form used in error messages, e.g. "int[5] = 5".
std::ostream& operator<<(std::ostream& os, const JsonToken& token);

// Replaces the escapes of a string's content in place ("\n", "\u00e9", ...),
// "\u" escapes decoded into UTF-8. 0 on success, -1 on an unknown escape
// (the text is then unchanged).
int json_unescape_string(JsonString& text);
// Escapes a text as the writer does inside quotes (quotes not added).
void json_escape_string(JsonString& text);

// The writer's text for a decimal: 16 significant digits in the general
// form, ".0" appended when it holds neither "." nor "e". Non-finite values
// give "nan", "inf" or "-inf". Returns the length; dest needs 32 bytes.
size_t json_format_decimal(char* dest, double value);

// Decimal digits of a signed value, the most negative one exact; dest
// needs 21 bytes. Returns the length.
size_t json_format_int64(char* dest, int64_t value);

// A double converted to a 64-bit integer without undefined behaviour:
// not-a-number gives 0, values beyond the range saturate.
int64_t json_saturate_int64(double value);

}  // namespace vorn
