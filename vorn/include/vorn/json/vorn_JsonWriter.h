// vorn_JsonWriter: compact JSON written one token at a time into an output
// window that a derived writer owns, with commas and colons inserted from a
// stack of allowed-token masks. A refused token records an error text (the
// last one wins) and writes nothing; the writer never throws.
//
// JsonStreamWriter passes the text to an output stream through a 256 KiB
// buffer. A writer belongs to one thread at a time and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vorn/json/vorn_JsonToken.h"

namespace vorn {

class JsonWriter {
public:
    JsonWriter();
    virtual ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Starts a new document: one value of any kind may follow; the error is
    // cleared and the window unset (the next write asks for one).
    JsonWriter& reset();
    JsonWriter& open() { return reset(); }

    JsonWriter& object_begin();
    JsonWriter& object_end();
    JsonWriter& array_begin();
    JsonWriter& array_end();
    // Closes whichever of object and array is innermost.
    JsonWriter& object_array_end();

    JsonWriter& key(const char* text, size_t size);
    JsonWriter& key(const char* text) { return key(text, std::strlen(text)); }
    JsonWriter& key(const JsonString& text) { return key(text.data(), text.size()); }

    JsonWriter& value(const char* text, size_t size);
    JsonWriter& value(const char* text) { return value(text, std::strlen(text)); }
    JsonWriter& value(const JsonString& text) { return value(text.data(), text.size()); }
    JsonWriter& value(bool b);
    JsonWriter& value(int32_t v);
    JsonWriter& value(uint32_t v);
    JsonWriter& value(int64_t v);
    JsonWriter& value(uint64_t v);
    JsonWriter& value(long long v) { return value(static_cast<int64_t>(v)); }
    JsonWriter& value(unsigned long long v) { return value(static_cast<uint64_t>(v)); }
    // Infinity and not-a-number are written as null: JSON has no text for them.
    JsonWriter& value(double v);
    JsonWriter& value() { return null(); }
    JsonWriter& null();
    // The characters, unquoted, as one value.
    JsonWriter& write_value_helper(const char* text, size_t size);

    // Passes one reader token on (brackets, keys, values; a reader's error
    // becomes the writer's error).
    JsonWriter& token(const JsonToken& token);

    JsonWriter& flush();
    // A line feed (no grammar check), then flush.
    JsonWriter& endl();
    // Records "unexpected eof/eos" unless the document is complete; flushes.
    JsonWriter& close();

    bool error() const { return !m_error.empty(); }
    const JsonString& error_description() const { return m_error; }
    JsonWriter& write_error(const JsonString& text) {
        m_error = text;
        return *this;
    }

    // Copies n characters into the window, asking overflow for room.
    void write_complete(const char* text, size_t n);
    // Makes [begin, end) the output window.
    void set_buffer(char* begin, char* end) {
        m_begin = begin;
        m_dest = begin;
        m_dest_end = end;
    }

protected:
    // Called when the window is full and a character must be written: must
    // leave room for at least one, keeping or delivering m_begin..m_dest.
    virtual void overflow() = 0;
    // Delivers m_begin..m_dest and leaves a usable (or unset) window.
    virtual void do_flush() = 0;

    JsonString m_error;
    std::vector<uint32_t> m_allowed_tokens;
    char* m_begin = nullptr;
    char* m_dest = nullptr;
    char* m_dest_end = nullptr;

private:
    void put(char c) {
        if (m_dest == m_dest_end) overflow();
        *m_dest++ = c;
    }
    void put_text(const char* text, size_t n) {
        if (static_cast<size_t>(m_dest_end - m_dest) >= n && m_dest != nullptr) {
            std::memcpy(m_dest, text, n);
            m_dest += n;
        } else {
            write_complete(text, n);
        }
    }
    bool prologue(uint32_t allowed, const char* error_text);
    void after_value();
    void write_quoted(const char* text, size_t n);
    JsonWriter& close_container(uint32_t end_bit, char c, const char* error_text);
};

class JsonStreamWriter : public JsonWriter {
public:
    static constexpr size_t BUFFER_SIZE = 262144;

    JsonStreamWriter(std::ostream& os);
    // Delivers what is pending and flushes the stream.
    ~JsonStreamWriter() override;

protected:
    void overflow() override;
    void do_flush() override;

private:
    void deliver();

    std::ostream& m_os;
    // Left uninitialised: only the bytes written before a delivery are read.
    std::unique_ptr<char[]> m_buff;
};

}  // namespace vorn
