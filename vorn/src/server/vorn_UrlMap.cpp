// vorn_UrlMap: the path splitting that route insertion, removal and lookup
// share. No state; any thread.
#include "vorn/server/vorn_UrlMap.h"

namespace vorn {
namespace detail {

bool next_url_segment(const std::string& path, std::size_t* pos, std::size_t* start,
                      std::size_t* length) {
    while (*pos <= path.size()) {
        std::size_t end = path.find('/', *pos);
        if (end == std::string::npos) end = path.size();
        const std::size_t begin = *pos;
        *pos = end + 1;
        if (end > begin) {
            *start = begin;
            *length = end - begin;
            return true;
        }
    }
    return false;
}

std::vector<std::string> split_url_path(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t pos = 0, start = 0, length = 0;
    while (next_url_segment(path, &pos, &start, &length))
        segments.emplace_back(path, start, length);
    return segments;
}

const std::string& url_wildcard_key() {
    static const std::string key("*");
    return key;
}

}  // namespace detail
}  // namespace vorn
