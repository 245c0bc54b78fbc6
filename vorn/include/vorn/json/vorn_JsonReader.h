// vorn_JsonReader: the incremental JSON pull parser. The caller asks for one
// token at a time; the reader lexes from an input window that a derived
// reader refills through underflow(), so a token may span refills. Grammar
// is checked with the writer's stack of allowed-token masks; every violation
// becomes a final error token whose message ends with " at line: " and the
// line number. Nothing throws.
//
// JsonStreamReader reads an input stream 256 KiB at a time, JsonMemoryReader
// a caller's memory range (which must outlive it). A reader belongs to one
// thread at a time and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "vorn/json/vorn_JsonToken.h"

namespace vorn {

class JsonReader {
public:
    JsonReader();
    virtual ~JsonReader();
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // Back to the start: no window, expecting one value, line 1, comments off.
    JsonReader& reset();
    JsonReader& reset2() { return reset(); }
    // With true, comments are delivered as tokens instead of skipped.
    JsonReader& comment_tokens(bool on) {
        m_comments = on;
        return *this;
    }

    // True when a token other than end of document and error is current.
    bool next_token();
    const JsonToken& current_token() const { return m_token; }
    JsonToken& current_token() { return m_token; }
    int line_number() const { return m_line_number; }

    // Kind of the next value or bracket without reading it: 64 for null,
    // the bracket kinds, 67520 for any other value; -1 on a misplaced comma
    // or colon or a non-comment "/", 2 at the end of the input.
    int peek_token();
    // Inside an array: true when another element follows; false at "]"
    // (which is read) or at the end of the input (an error).
    bool seek_to_next_array_element();

    // The first error only: the current token becomes an error whose message
    // is `message`, " got (", the token, ") at line: " and the line.
    void set_error(const char* message);
    bool error() const { return m_token.m_type == JsonToken::json_token_error; }
    JsonString error_description() const;

    // One scalar (null, bool, integer, decimal or string) into the target; any
    // other token is an error. Integers are narrowed to the target's width.
    JsonReader& operator>>(JsonString& target);
    JsonReader& operator>>(int32_t& target);
    JsonReader& operator>>(uint32_t& target);
    JsonReader& operator>>(int64_t& target);
    JsonReader& operator>>(uint16_t& target);
    // A JSON array of scalars into the list; null empties it.
    JsonReader& operator>>(std::vector<JsonString>& target);

    // An object into a map keyed by its member names; each value is read by
    // the member rules of vorn_JsonSerializable.h (defined there). Null
    // empties the map. The library holds the forms for lists of texts and
    // for maps of those (declared after the class), so they link with this
    // header alone; other value types need vorn_JsonSerializable.h.
    template <typename V>
    JsonReader& parse_map(std::map<JsonString, V>& target);

    // Sets the window and whether input exists beyond it.
    void set_buffer(const char* begin, const char* end, bool eos) {
        m_pp = begin;
        m_pe = end;
        m_eos = eos;
    }
    // Lexes at most one token from [begin, end); returns the characters used.
    size_t parse(const char* begin, const char* end, bool eos);

    // Refills the window or marks the end of input; the base marks the end.
    virtual void underflow();

protected:
    JsonToken m_token;
    std::vector<uint32_t> m_allowed_tokens;
    int m_line_number = 1;
    const char* m_pp = nullptr;
    const char* m_pe = nullptr;
    bool m_comments = false;
    bool m_eos = false;

private:
    bool scalar_token();
    void after_value();
    // Turns the token into a parse error at `at`; returns `end` (the rest of
    // the window counts as consumed).
    const char* parse_error(const JsonString& message, const char* at, const char* end);
    const char* partial_eof(const char* end);
    // The token becomes continue (or end of document) with all three numbers 0.
    void continue_token(const char* data, size_t size, JsonToken::Type partial);
    void eof_token(const char* end);
    void end_of_window(const char* end, bool eos);
    const char* lex_string(const char* p, const char* end, bool eos, bool resume);
    const char* lex_number(const char* p, const char* end, bool eos, bool decimal);
    const char* lex_literal(const char* word, JsonToken::Type kind, const char* p, const char* end,
                            bool eos);
    const char* lex_comment(const char* p, const char* end, bool eos);
    // Reads a comment met by peek_token or seek_to_next_array_element.
    bool skip_comment_token();
};

// Made in the library (vorn_JsonSerializable.cpp).
extern template JsonReader& JsonReader::parse_map(std::map<JsonString, std::vector<JsonString>>&);
extern template JsonReader& JsonReader::parse_map(
    std::map<JsonString, std::map<JsonString, std::vector<JsonString>>>&);

class JsonStreamReader : public JsonReader {
public:
    static constexpr size_t BUFFER_SIZE = 262144;
    JsonStreamReader(std::istream& is);

    void underflow() override;

private:
    std::istream& m_is;
    std::vector<char> m_buff;
};

class JsonMemoryReader : public JsonReader {
public:
    JsonMemoryReader(const char* data, size_t size);
    JsonMemoryReader(const char* begin, const char* end);
};

}  // namespace vorn
