// vorn_HttpHeader2: the header block of a request or response: header lines
// in insertion order, found by name without regard to case, the size of the
// serialised lines kept up to date at every change, and the message's three
// transfer fields (announced content length, body framing, connection type).
// Parses header text and body bytes from the wire (chunked coding included)
// and writes header lines and chunks for sending.
//
// A plain value: no threads, no locks; one thread at a time. A name or value
// holding CR, LF or NUL is never stored, so every line it writes stays one
// line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/text/vorn_HashMap.h"

namespace vorn {

class HttpHeader2 {
public:
    typedef std::pair<std::string, std::string> Header;
    typedef std::vector<Header> HeaderList;
    typedef HeaderList::iterator nc_iterator;
    typedef HeaderList::const_iterator const_iterator;
    typedef HashMap<std::string, size_t, hash_ci, equal_ci> SearchMap;

    HttpHeader2();
    HttpHeader2(const HttpHeader2& other);
    HttpHeader2& operator=(const HttpHeader2& other);
    ~HttpHeader2();

    // Removes the header of that name (any case); nothing when absent.
    void erase(const std::string& name);
    void erase_lower(const char* lower) { erase(std::string(lower)); }
    // No headers; every transfer field back to its initial value.
    void clear();

    // Replaces the value of a present header (its name keeps the case it was
    // first written in) or appends the line. A name or value holding CR, LF
    // or NUL is refused with an ERROR record; the result tells.
    bool set_helper(const std::string& name, const std::string& value);
    // As set_helper, but a present header gets "," and the value appended.
    bool append_helper(const std::string& name, const std::string& value);

    template <class T>
    HttpHeader2& set(const std::string& name, const T& value) {
        set_helper(name, format(value));
        return *this;
    }
    template <class T>
    HttpHeader2& append(const std::string& name, const T& value) {
        append_helper(name, format(value));
        return *this;
    }

    // Copies the value and returns true when present; false, value untouched.
    bool get_helper(std::string_view name, std::string& value) const;
    bool get_lower(std::string_view name_lower, std::string* value) const {
        return value != nullptr && get_helper(name_lower, *value);
    }
    // The stored value, or `def_value`; valid until the block changes.
    const std::string& get_lower(std::string_view name_lower, const std::string& def_value) const;

    // Reads the stored text into *value with stream extraction (a plain copy
    // for a text); true whenever the header is present.
    template <class T>
    bool get(const std::string& name, T* value) const {
        const std::string* v = find_value(name);
        if (v == nullptr) return false;
        read_value(*v, value);
        return true;
    }
    // The value read as above, or `def` when absent.
    template <class T>
    T get(const std::string& name, const T& def) const {
        T value = def;
        get(name, &value);
        return value;
    }
    // The value read as above; a default T (empty text) when absent.
    template <class T>
    T get(const std::string& name) const {
        T value{};
        get(name, &value);
        return value;
    }

    bool exists(std::string_view name) const { return find_value(name) != nullptr; }
    bool exists_lower(const char* lower) const { return exists(std::string_view(lower)); }
    // Present and its whole value equals `value` without regard to case.
    bool has_value_lower(const char* lower, const char* value) const;
    size_t count() const { return m_headers.size(); }
    const_iterator begin() const { return m_headers.begin(); }
    const_iterator end() const { return m_headers.end(); }

    // Transfer fields; the header lines are not touched.
    HttpHeader2& set_content_length(uint64_t n) {
        m_transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
        m_content_length = n;
        return *this;
    }
    HttpHeader2& set_chunked() { return set_transfer_encoding(HTTPTRANSFERENCODING_CHUNK); }
    HttpHeader2& set_transfer_encoding(HttpTransferEncoding te) {
        m_transfer_encoding = te;
        return *this;
    }
    HttpHeader2& set_connection_type(HttpConnectionType ct) {
        m_connection_type = ct;
        return *this;
    }
    HttpHeader2& set_connection_close() { return set_connection_type(HTTPCONNECTIONTYPE_CLOSE); }
    HttpTransferEncoding get_transfer_encoding() const { return m_transfer_encoding; }
    HttpConnectionType get_connection_type() const { return m_connection_type; }
    uint64_t get_content_length() const { return m_content_length; }
    bool is_chunked() const { return m_transfer_encoding == HTTPTRANSFERENCODING_CHUNK; }
    // Exactly the bytes serialize and hxqa_serialize write, their final NUL
    // included.
    size_t serialize_size() const { return m_len; }

    // Each line as name, ": ", value, CR LF in insertion order, then a NUL
    // that is not counted. No empty line is written. serialize returns 0.
    int serialize(char* dest, size_t* bytes_written) const;
    size_t hxqa_serialize(char* buff) const;

    // Parses header lines from NUL-terminated text that starts at the first
    // line: 0 when the empty line ended the block (the transfer fields then
    // follow the special headers), 1 when more text is needed, -1 for a
    // malformed line or a refused content length. *consumed covers the
    // complete lines taken; the lines taken stay in the block.
    int deserialize(const char* src, size_t* consumed);
    // Sets the transfer fields from "transfer-encoding", "content-length"
    // and "connection"; 0, or -1 for a refused content length: one that
    // reads negative or beyond 2^63 (the leading number counts, none reads
    // as 0); in a request's own block anything but a number of digits
    // within range.
    int apply_special_headers();

    // Takes body bytes by the transfer encoding: 0 progress (*chunk and
    // *chunk_len give the data, *complete the end of the body), a positive
    // count of bytes still needed, -1 for an unknown framing or a bad chunk
    // size line, -2 for chunk data not followed by CR LF. A size line is
    // read as strtol base 16 does (see HttpWire); a request's own block
    // takes hex digits and an extension only, and refuses a trailer with a
    // CR, LF or NUL inside a line (-2).
    int deserialize_body(const char* src, size_t src_len, size_t* consumed, const char** chunk,
                         size_t* chunk_len, bool* complete);

    // One chunk: size in lower-case hex, CR LF, the data, CR LF, and the last
    // chunk "0\r\n\r\n" when `complete` and len > 0 (len 0 writes only the
    // last chunk). Not NUL-terminated. `dest` needs max_chunk_size(len).
    static size_t serialize_chunk(void* dest, const void* chunk, size_t len, bool complete);
    static size_t max_chunk_size(size_t len);

private:
    template <class T>
    static std::string format(const T& value) {
        std::ostringstream os;
        os << value;
        return os.str();
    }
    static const std::string& format(const std::string& value) { return value; }
    static std::string format(const char* value) {
        return value != nullptr ? std::string(value) : std::string();
    }

    template <class T>
    static void read_value(const std::string& text, T* value) {
        std::istringstream is(text);
        is >> *value;
    }
    static void read_value(const std::string& text, std::string* value) { *value = text; }

    // The position of the line of that name (any case), else NONE. A short
    // block is scanned (no hashing, no key text made); a longer one goes
    // through the index.
    static constexpr size_t NONE = static_cast<size_t>(-1);
    size_t locate(std::string_view name) const;
    const std::string* find_value(std::string_view name) const;
    bool refuse_line_break(const std::string& name, const std::string& value) const;
    // Rebuilds the index; a short block keeps none (and no table).
    void index_all();
    // Room for `lines` lines at once: a response takes it for its framing
    // lines, which would otherwise regrow the array line by line.
    void reserve_lines(size_t lines) { m_headers.reserve(lines); }
    friend class HttpResponse2;
    friend class HttpRequest2;

    // The lines in one array: a block keeps its room when cleared, so a
    // reused block adds lines without allocating.
    HeaderList m_headers;
    // Every line's position by name while the block is longer than the scan
    // size, otherwise empty.
    SearchMap m_searcher;
    uint64_t m_content_length;
    uint64_t m_body_bytes_read;
    size_t m_len;
    HttpTransferEncoding m_transfer_encoding;
    HttpConnectionType m_connection_type;
    // Set by the request that owns the block (kept through assignment and
    // clear, taken by a copy): a request's Content-Length and chunk sizes
    // must be plain digits, so that it is framed alike by every reader; any
    // other block reads the leading number.
    bool m_strict = false;
};

std::ostream& operator<<(std::ostream& os, const HttpHeader2& val);

}  // namespace vorn
