// vorn_JsonHttpContentReader: a JSON reader that pulls its input from an
// HTTP body 256 KiB at a time. The body may still be filled by another
// thread (the blocking HTTP client streaming a response): each refill then
// blocks inside the body's read until bytes, the end or a failure arrive.
// The reader itself takes no lock and belongs to one thread; it does not own
// the body, which must outlive it.
#pragma once

#include <string>

#include "vorn/http/vorn_HttpBody.h"
#include "vorn/json/vorn_JsonReader.h"

namespace vorn {

class JsonHttpContentReader : public JsonReader {
public:
    static constexpr size_t STREAM_READ_SIZE = 262144;

    JsonHttpContentReader(HttpBody& content);
    ~JsonHttpContentReader() override;

    // A failed body ends the input with "content stream closed prematurely".
    void underflow() override;

private:
    HttpBody& m_content;
    std::string m_buff;
};

}  // namespace vorn
