// vorn_UrlMap: the path splitting that route insertion, removal and lookup
// share. No state; any thread.
#include "vorn/server/vorn_UrlMap.h"

namespace vorn {
namespace detail {

std::vector<std::string> split_url_path(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) segments.emplace_back(path, start, end - start);
        start = end + 1;
    }
    return segments;
}

const std::string& url_wildcard_key() {
    static const std::string key("*");
    return key;
}

}  // namespace detail
}  // namespace vorn
