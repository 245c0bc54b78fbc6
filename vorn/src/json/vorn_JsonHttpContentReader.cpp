// vorn_JsonHttpContentReader: refills the reader's window from an HTTP
// body. Touches the body only through its read, which does the waiting.
#include "vorn/json/vorn_JsonHttpContentReader.h"

namespace vorn {

JsonHttpContentReader::JsonHttpContentReader(HttpBody& content)
    : m_content(content), m_buff(STREAM_READ_SIZE, '\0') {}

JsonHttpContentReader::~JsonHttpContentReader() {}

void JsonHttpContentReader::underflow() {
    int n = m_content.read(&m_buff[0], m_buff.size());
    if (n < 0) {
        set_error("content stream closed prematurely");
        set_buffer(nullptr, nullptr, true);
    } else if (n == 0) {
        set_buffer(nullptr, nullptr, true);
    } else {
        set_buffer(m_buff.data(), m_buff.data() + n, false);
    }
}

}  // namespace vorn
