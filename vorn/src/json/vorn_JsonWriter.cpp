// vorn_JsonWriter: the grammar checks, separators, string escapes and number
// texts of the JSON writer, and the stream writer's buffer. Touches only the
// writer's own window and state; the stream writer also its stream.
#include "vorn/json/vorn_JsonWriter.h"

#include <cmath>

#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

// For each byte: 0 copied as it is, 1 a two-character escape, 2 "\u00XX".
// Built by the compiler: the HTTP archive is still written at exit.
struct EscapeTable {
    unsigned char kind[256];
    char short_form[256];
    constexpr EscapeTable() : kind(), short_form() {
        // The order matters: all 32 control bytes first get kind 2, then the pairs below lower
        // five of them, such as newline, to kind 1. Swapped, this loop would turn those five back
        // into six-character escapes.
        for (int c = 0; c < 32; ++c) kind[c] = 2;
        const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                 {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
        for (const auto& p : pairs) {
            kind[static_cast<unsigned char>(p[0])] = 1;
            short_form[static_cast<unsigned char>(p[0])] = p[1];
        }
    }
};
constexpr EscapeTable kEscapes;

// Appends the escaped form of byte c (kind 1 or 2) to dest; returns its length.
size_t escape_byte(char* dest, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    dest[0] = '\\';
    if (kEscapes.kind[c] == 1) {
        dest[1] = kEscapes.short_form[c];
        return 2;
    }
    dest[1] = 'u';
    dest[2] = '0';
    dest[3] = '0';
    dest[4] = kHex[c >> 4];
    dest[5] = kHex[c & 0xF];
    return 6;
}

}  // namespace

void json_escape_string(JsonString& text) {
    JsonString out;
    out.reserve(text.size() + 8);
    char esc[6];
    // The element type must stay unsigned, since a negative char would index before the table.
    for (unsigned char c : text) {
        if (kEscapes.kind[c] == 0)
            out.push_back(static_cast<char>(c));
        else
            out.append(esc, escape_byte(esc, c));
    }
    // The caller's string is replaced only once the result is complete, so an allocation failure
    // above leaves it as it was.
    text.swap(out);
}

JsonWriter::JsonWriter() { reset(); }

JsonWriter::~JsonWriter() {}

JsonWriter& JsonWriter::reset() {
    // The bottom entry stands for the document itself; after_value() recognises the root by a
    // stack size of 1.
    m_allowed_tokens.assign(1, json_token_begin);
    m_error.clear();
    // An empty null window makes the next write_complete() call overflow() before it copies
    // anything.
    m_dest = nullptr;
    m_dest_end = nullptr;
    return *this;
}

// Commas are written late, when the next key or value arrives, so none precedes a closing bracket.
// For [1,2], the 1 leaves the comma bit set; the 2 then writes the comma and narrows the state to
// "value required" before its own check. A refused token sets m_error and the caller returns
// without writing that token's text.
bool JsonWriter::prologue(uint32_t allowed, const char* error_text) {
    uint32_t top = m_allowed_tokens.back();
    if (top & JsonToken::json_token_comma) {
        put(',');
        // The end bit in the state tells an object from an array: after a comma an object needs a
        // key, an array a value.
        top = (top & JsonToken::json_token_object_end) ? kJsonStateKeyOnly : json_token_array_val;
        m_allowed_tokens.back() = top;
    }
    if (top & allowed) return true;
    m_error = error_text;
    return false;
}

void JsonWriter::after_value() {
    uint32_t& top = m_allowed_tokens.back();
    if (m_allowed_tokens.size() == 1)
        top = kJsonStateEnd;
    else if (top & json_token_object_item)
        top = kJsonStateAfterMember;
    else if (top & json_token_array_item)
        top = kJsonStateAfterElement;
}

// Text larger than the window goes out in pieces: with 3 bytes of room and n = 5, it copies 3,
// calls overflow(), then copies 2. An overflow() that returned without making room would leave
// this loop spinning.
void JsonWriter::write_complete(const char* text, size_t n) {
    while (n != 0) {
        if (m_dest == m_dest_end) overflow();
        size_t room = static_cast<size_t>(m_dest_end - m_dest);
        size_t k = room < n ? room : n;
        std::memcpy(m_dest, text, k);
        m_dest += k;
        text += k;
        n -= k;
    }
}

void JsonWriter::write_quoted(const char* text, size_t n) {
    put('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + n;
    while (p != end) {
        // Bytes needing no escape are gathered and copied as one run; a"b becomes the run a, the
        // escape \", and the run b.
        const unsigned char* run = p;
        while (p != end && kEscapes.kind[*p] == 0) ++p;
        if (p != run) put_text(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        // The run may have stopped at the end of the text, where *p must not be read.
        if (p == end) break;
        char esc[6];
        put_text(esc, escape_byte(esc, *p));
        ++p;
    }
    put('"');
}

JsonWriter& JsonWriter::object_begin() {
    if (!prologue(JsonToken::json_token_object_begin, "unexpected object begin")) return *this;
    // The parent's entry stays as it is while the object is open; close_container() advances it.
    m_allowed_tokens.push_back(kJsonStateObjectOpen);
    put('{');
    return *this;
}

JsonWriter& JsonWriter::array_begin() {
    if (!prologue(JsonToken::json_token_array_begin, "unexpected array begin")) return *this;
    m_allowed_tokens.push_back(kJsonStateArrayOpen);
    put('[');
    return *this;
}

JsonWriter& JsonWriter::close_container(uint32_t end_bit, char c, const char* error_text) {
    // Tested directly instead of through prologue(), which would write the pending comma before
    // the bracket.
    if (!(m_allowed_tokens.back() & end_bit)) {
        m_error = error_text;
        return *this;
    }
    put(c);
    // The pop must precede after_value(), so that the parent's state advances: in [[1],2], closing
    // the inner array makes the outer one expect a comma before 2.
    m_allowed_tokens.pop_back();
    after_value();
    return *this;
}

JsonWriter& JsonWriter::object_end() {
    return close_container(JsonToken::json_token_object_end, '}', "unexpected object end");
}

JsonWriter& JsonWriter::array_end() {
    return close_container(JsonToken::json_token_array_end, ']', "unexpected array end");
}

JsonWriter& JsonWriter::object_array_end() {
    uint32_t top = m_allowed_tokens.back();
    if (top & JsonToken::json_token_array_end) return array_end();
    if (top & JsonToken::json_token_object_end) return object_end();
    m_error = "unexpected array/object not allowed";
    return *this;
}

JsonWriter& JsonWriter::key(const char* text, size_t size) {
    if (!prologue(JsonToken::json_token_object_key, "unexpected object key")) return *this;
    write_quoted(text, size);
    put(':');
    // Only a value may follow now, and its after_value() call makes the member complete. Names are
    // not compared, so duplicate keys are written as given.
    m_allowed_tokens.back() = json_token_object_val;
    return *this;
}

JsonWriter& JsonWriter::value(const char* text, size_t size) {
    if (!prologue(JsonToken::json_token_string, "unexpected string")) return *this;
    write_quoted(text, size);
    after_value();
    return *this;
}

JsonWriter& JsonWriter::write_value_helper(const char* text, size_t size) {
    if (!prologue(JsonToken::json_token_any_value, "unexpected value token")) return *this;
    // The text goes out unescaped and unquoted, so callers must pass a finished literal or number.
    put_text(text, size);
    after_value();
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    return b ? write_value_helper("true", 4) : write_value_helper("false", 5);
}

JsonWriter& JsonWriter::null() { return write_value_helper("null", 4); }

JsonWriter& JsonWriter::value(int32_t v) { return value(static_cast<int64_t>(v)); }

JsonWriter& JsonWriter::value(uint32_t v) { return value(static_cast<uint64_t>(v)); }

JsonWriter& JsonWriter::value(int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters.
    char buf[24];
    return write_value_helper(buf, json_format_int64(buf, v));
}

JsonWriter& JsonWriter::value(uint64_t v) {
    char buf[24];
    return write_value_helper(buf, itoa(buf, v));
}

JsonWriter& JsonWriter::value(double v) {
    // JSON has no NaN or infinity; null keeps the element or member in place.
    if (!std::isfinite(v)) return null();
    char buf[32];
    return write_value_helper(buf, json_format_decimal(buf, v));
}

JsonWriter& JsonWriter::token(const JsonToken& t) {
    switch (t.m_type) {
        case JsonToken::json_token_continue:
        case JsonToken::json_token_whitespace:
        case JsonToken::json_token_comment:
        case JsonToken::json_token_comma:
        case JsonToken::json_token_colon:
            // Separators are dropped because the writer produces its own commas and colons, so a
            // parser's tokens can be replayed here unfiltered.
            return *this;
        case JsonToken::json_token_eof:
            return close();
        case JsonToken::json_token_null:
            return null();
        case JsonToken::json_token_bool:
            return value(t.m_integer != 0);
        case JsonToken::json_token_integer:
            return value(static_cast<int64_t>(t.m_integer));
        case JsonToken::json_token_decimal:
            return value(t.m_decimal);
        case JsonToken::json_token_uinteger:
            return value(static_cast<uint64_t>(t.m_uinteger));
        case JsonToken::json_token_string:
            return value(t.data(), t.size());
        case JsonToken::json_token_object_key:
            return key(t.data(), t.size());
        case JsonToken::json_token_object_begin:
            return object_begin();
        case JsonToken::json_token_object_end:
            return object_end();
        case JsonToken::json_token_array_begin:
            return array_begin();
        case JsonToken::json_token_array_end:
            return array_end();
        case JsonToken::json_token_error:
            // An error token writes nothing; its own buffer is preferred as the message, with the
            // data range used when that is empty.
            m_error = t.m_tbuff.empty() ? JsonString(t.data(), t.size()) : t.m_tbuff;
            return *this;
        default:
            m_error = "bad token type";
            return *this;
    }
}

JsonWriter& JsonWriter::flush() {
    do_flush();
    return *this;
}

JsonWriter& JsonWriter::endl() {
    // Bypasses the grammar state, so a newline between tokens leaves a pending comma pending.
    put('\n');
    return flush();
}

JsonWriter& JsonWriter::close() {
    // An unclosed container is reported here, yet the partial text is still flushed.
    if (m_allowed_tokens.back() != kJsonStateEnd) m_error = "unexpected eof/eos";
    return flush();
}

// ---- stream writer ----------------------------------------------------------

JsonStreamWriter::JsonStreamWriter(std::ostream& os) : m_os(os), m_buff(new char[BUFFER_SIZE]) {
    set_buffer(m_buff.get(), m_buff.get() + BUFFER_SIZE);
}

JsonStreamWriter::~JsonStreamWriter() {
    // Pending bytes must reach the stream before it is flushed, so the stream has to outlive this
    // writer. Completeness is checked only by close(), not here.
    deliver();
    m_os.flush();
}

void JsonStreamWriter::deliver() {
    // The window is null after reset(), when there is nothing to write; the buffer is then
    // installed again below.
    if (m_dest != nullptr && m_dest != m_begin)
        m_os.write(m_begin, static_cast<std::streamsize>(m_dest - m_begin));
    set_buffer(m_buff.get(), m_buff.get() + BUFFER_SIZE);
}

// Hands the bytes to the stream without flushing it, unlike do_flush(), and leaves the whole
// buffer free for write_complete() to continue.
void JsonStreamWriter::overflow() { deliver(); }

void JsonStreamWriter::do_flush() {
    deliver();
    m_os.flush();
}

}  // namespace vorn
