// vorn_JsonMemoryWriter: a JSON writer that writes straight into the free
// tail of a text (JsonStringWriter) or of an HTTP body. The target holds the
// committed text followed by the current write window; each overflow adds
// a window twice as large as the previous one (4, 8, 16, ... bytes), and a
// flush cuts the target back to the committed text, so `reset` and a further
// document may follow. Belongs to one thread at a time; no lock of its own
// (an HTTP body still being streamed is waited for by the body itself).
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "vorn/http/vorn_HttpBody.h"
#include "vorn/json/vorn_JsonValue.h"
#include "vorn/json/vorn_JsonWriter.h"

namespace vorn {

template <typename T>
class JsonMemoryWriter : public JsonWriter {
public:
    JsonMemoryWriter();
    ~JsonMemoryWriter() override;

    // Flushes (cuts the target to the text written) and returns the target.
    T& json();

protected:
    void overflow() override;
    void do_flush() override;

    T m_buff;
    size_t m_resize_increment;
    size_t m_current_cap;

private:
    size_t committed();
};

using JsonStringWriter = JsonMemoryWriter<std::string>;

extern template class JsonMemoryWriter<std::string>;
extern template class JsonMemoryWriter<HttpBody>;

// The map as one JSON object, members in key order. The writer's error
// state is not consulted.
std::string to_json_string(const std::map<std::string, JsonValue>& values);

}  // namespace vorn
