// vorn_JsonMemoryWriter: the growing write window of the memory writers
// over a text and over an HTTP body, and to_json_string. Touches only the
// writer's own target.
#include "vorn/json/vorn_JsonMemoryWriter.h"

namespace vorn {

namespace {

// Size, resize and the writable bytes of each target type. A body's size
// waits for a body still being streamed by another thread.
size_t target_size(const std::string& s) { return s.size(); }
size_t target_size(const HttpBody& b) { return b.size(); }
void target_resize(std::string& s, size_t n) { s.resize(n); }
void target_resize(HttpBody& b, size_t n) { b.resize(n); }
char* target_data(std::string& s) { return &s[0]; }
char* target_data(HttpBody& b) { return reinterpret_cast<char*>(b.data()); }

constexpr size_t kFirstWindow = 4;

}  // namespace

template <typename T>
JsonMemoryWriter<T>::JsonMemoryWriter()
    : m_resize_increment(kFirstWindow), m_current_cap(kFirstWindow) {
    reset();
    target_resize(m_buff, kFirstWindow);
    char* d = target_data(m_buff);
    set_buffer(d, d + kFirstWindow);
}

template <typename T>
JsonMemoryWriter<T>::~JsonMemoryWriter() {}

template <typename T>
size_t JsonMemoryWriter<T>::committed() {
    size_t size = target_size(m_buff);
    if (m_current_cap == 0) return size;
    size_t in_window = m_dest != nullptr ? static_cast<size_t>(m_dest - m_begin) : 0;
    return size - m_current_cap + in_window;
}

template <typename T>
void JsonMemoryWriter<T>::overflow() {
    size_t text = committed();
    if (m_current_cap != 0) m_resize_increment *= 2;
    target_resize(m_buff, text + m_resize_increment);
    m_current_cap = m_resize_increment;
    char* d = target_data(m_buff);
    set_buffer(d + text, d + text + m_resize_increment);
}

template <typename T>
void JsonMemoryWriter<T>::do_flush() {
    target_resize(m_buff, committed());
    m_current_cap = 0;
    m_begin = m_dest = m_dest_end = nullptr;
}

template <typename T>
T& JsonMemoryWriter<T>::json() {
    do_flush();
    return m_buff;
}

template class JsonMemoryWriter<std::string>;
template class JsonMemoryWriter<HttpBody>;

std::string to_json_string(const std::map<std::string, JsonValue>& values) {
    JsonStringWriter w;
    w.object_begin();
    for (const auto& entry : values) {
        w.key(entry.first);
        w << entry.second;
    }
    w.object_end();
    return w.json();
}

}  // namespace vorn
